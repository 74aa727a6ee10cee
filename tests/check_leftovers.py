#!/usr/bin/env python3
"""Nothing of bench/compare-builds is left behind, however it ends, and every bad input it is
given is one line, status 2, before any work.

    check_leftovers.py inputs|reclaim|renderers|deaths|model --tool bench/compare-builds
                       --workdir DIR [--fault NAME]

inputs: a table of TMPDIR cases (missing, a file, on a read-only file system, too small, full:
the last three on a tmpfs of its own, which needs the right to mount one; those cases are
skipped, with the reason, without it) and of damaged --variants files (a byte that is not UTF-8,
a quote left open, a backslash at the end): each one line naming the folder, or the file and
its line, status 2, and nothing made in TMPDIR.

reclaim: what dead runs left, planted: scratch folders in TMPDIR and new files beside an output,
of a run that is gone, of a living run, and of a living pid that a run of the same pid left
before (its start time differs, in the folder's name and in the new file's), and locks beside the outputs, one no process holds and one this
check holds as a living run would: the next run removes the dead runs' with a line each, and
leaves the living run's and what is not named as the tool names its own.

renderers: the same beside the files of bench/machines-table (--page, --readme, from a copy of
docs/machines/, its records cut to their first rounds) and of bench/render (--report, --csv, --json, from tests/fixtures/record.json),
which write through whole_file too: a dead run's new file and a lock no process holds removed
with a line each, a living run's new file, another file's and a lock this check holds left
alone, and the pages written; a dead run's scratch folder in the tool's current folder, run with
TMPDIR unset, left alone too (neither tool makes a scratch folder).

deaths: the tool stopped while a compiler runs, a stand-in that makes its temporary file in
$TMPDIR, starts a child in a process group of its own (as ninja runs each compiler) and waits:
by SIGTERM, by SIGKILL of the tool alone, by SIGKILL of its whole process group, and by SIGKILL
of the tool started with its stderr closed (a descriptor it opens takes that number). The
compiler's temporary file must be in the run's scratch folder, and within 2 s of the tool's end
no process it started may be left; after SIGTERM nothing is left in TMPDIR; after SIGKILL the
next run removes the dead run's scratch folder, with its line, and TMPDIR is empty.

model: the tool killed (SIGKILL) while llvm-mca models a pass: a stand-in llvm-mca-99, first on
PATH, answers --version and -mcpu=help, then, given a pass, starts a child in a process group of
its own and waits. The run is --compilers with one compiler, the default's own under another
name, so that the default's CMake build is the only build. Within 2 s of the tool's end no
process it started may be left.

--fault plants, in a copy of bench/, the fault a rejects test shows this check failing on.
Exit status: 0 passed, 1 failed, 77 skipped.
"""

import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

from planted_fault import plant

SKIP = 77
MARK = "CHECK_LEFTOVERS_CASE"  # in the environment of every process a case's run starts
WITHIN = 2.0  # seconds after the tool's end by which every process it started must be gone
ENDS_WITHIN = 20  # seconds after a signal by which the tool must have ended (it takes under 1)
FAULTS = {
    # The children keep the user's TMPDIR: a compiler killed mid-compile leaves its file there.
    "CHILD_TMPDIR_SHARED": ("compare-builds", 'os.environ["TMPDIR"] = str(scratch / "tmp")',
                            "pass"),
    # No watcher and no parent-death signal: a SIGKILL of the tool leaves every child running.
    "NO_WATCHER": ("compare_builds/interrupts.py", "preexec_fn=reaper.child_setup(), ", ""),
    # A child's process group ended, not its session: what ninja put in a group of its own lives.
    "GROUP_ONLY": ("compare_builds/interrupts.py",
                   "reaper.end_sessions(child.pid for child in children)", "pass"),
    # The watcher's socket on the number of the tool's closed stderr: each child has its stderr
    # pipe put there before it tells the watcher of itself, so the watcher never hears of it.
    "SOCKET_ON_A_STREAM": ("compare_builds/reaper.py",
                           "ours, its = (_above_streams(end) for end in socket.socketpair())",
                           "ours, its = socket.socketpair()"),
    # llvm-mca run as the tool once ran it, outside the sessions the watcher ends: a SIGKILL of
    # the tool leaves it modelling on, with its children.
    "MCA_UNWATCHED": ("compare_builds/bound.py",
                      "return interrupts.run(command, input=text, timeout=600)",
                      "return subprocess.run(command, input=text, capture_output=True, "
                      "text=True, timeout=600)"),
    # A dead run's scratch folder and new files never removed.
    "NO_RECLAIM": ("compare-builds", "leftovers.reclaim(settings.tmp, ", "("),
    # Any scratch folder of a living pid taken as its run's, even one a dead run of that pid left.
    "PID_ONLY": ("compare_builds/leftovers.py", "if start_time(pid) == started:",
                 "if start_time(pid) is not None:"),
    # A new file removed whether or not its run is alive.
    "NEW_FILES_OF_THE_LIVING": ("compare_builds/leftovers.py",
                                "if start_time(pid) is not None and (started is None or "
                                "str(start_time(pid)) == started):", "if False:"),
    # A lock removed without taking it first: a living run's goes, and a second run can start.
    "LOCK_NOT_TAKEN": ("compare_builds/leftovers.py",
                       "fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)", "pass"),
    # bench/machines-table and bench/render never remove what a dead run left beside their files.
    "TABLE_NO_RECLAIM": ("machines-table", "leftovers.reclaim(None, [path for path in (",
                         "(None, [path for path in ("),
    "RENDER_NO_RECLAIM": ("render", "leftovers.reclaim(None, [getattr(args, option)",
                          "(None, [getattr(args, option)"),
    # A folder for the scratch where a tool has none: with TMPDIR unset, Path("") is the current
    # folder, and a dead run's scratch folder there is taken as the tool's own to remove.
    "SCRATCH_IN_THE_CURRENT_FOLDER": ("machines-table",
                                      "leftovers.reclaim(None, [path for path in (",
                                      'leftovers.reclaim(Path(os.environ.get("TMPDIR", "")), '
                                      "[path for path in ("),
    # TMPDIR taken as it is, as the tool once did: the run fails later, blamed on a build.
    "TMPDIR_UNCHECKED": ("compare-builds", "tmp=leftovers.temporary_folder())",
                         'tmp=Path(os.environ.get("TMPDIR") or "/tmp"))'),
    # No room asked for: a run too big for TMPDIR fails on its way, blamed on a build.
    "ROOM_UNCHECKED": ("compare-builds", "leftovers.check_room(settings.tmp, ", "("),
    # The flags split without a guard: a quote left open is a traceback.
    "VARIANTS_UNGUARDED": ("compare_builds/builds.py",
                           "except ValueError as error:  # a quote left open",
                           "except ImportError as error:  # a quote left open"),
}
# A compiler that stalls mid-compile: its temporary file made in $TMPDIR as a compiler makes
# one, a child in a process group of its own, as ninja starts each compiler, and then a wait.
STALLED_COMPILER = """#!/usr/bin/python3
import os, subprocess, tempfile, time
handle, temporary = tempfile.mkstemp(prefix="stalled-compiler-", suffix=".o")
child = subprocess.Popen(["sleep", "300"], process_group=0)
ready = os.environ["STALLED_COMPILER_READY"]
with open(ready + ".new", "w") as file:
    file.write(f"{os.getpid()} {child.pid} {temporary}\\n")
os.rename(ready + ".new", ready)
time.sleep(300)
"""

# An llvm-mca that stalls as it models a pass, after answering the tool's questions of its
# version and its CPUs: a child in a process group of its own, and then a wait.
STALLED_MCA = """#!/usr/bin/python3
import os, subprocess, sys, time
if "--version" in sys.argv:
    print("LLVM (http://llvm.org/):\\n  LLVM version 99.0.0")
    sys.exit(0)
if "-mcpu=help" in sys.argv:
    sys.exit(0)
sys.stdin.read()
child = subprocess.Popen(["sleep", "300"], process_group=0)
ready = os.environ["STALLED_MCA_READY"]
with open(f"{ready}.{os.getpid()}", "w") as file:
    file.write(f"{os.getpid()} {child.pid}\\n")
os.rename(f"{ready}.{os.getpid()}", ready)
time.sleep(300)
"""


def tool_with_fault(tool, work, fault, cmake=False):
    """The tool itself, or a copy of bench/ with the fault planted; cmake: with what a CMake
    build of the copy needs (so that a run of the copy gets as far as the tool's own would)."""
    if not fault:
        return tool
    bench = work / "tree" / "bench"
    shutil.rmtree(bench.parent, ignore_errors=True)
    shutil.copytree(Path(tool).resolve().parent, bench,
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(source_of(tool), bench.parent)
    if cmake:
        project = Path(source_of(tool)).parent
        shutil.copy2(project / "CMakeLists.txt", bench.parent)
        shutil.copytree(project / "cmake", bench.parent / "cmake")
    name, line, faulty = FAULTS[fault]
    plant(bench / name, line, faulty, fault)
    return str(bench / "compare-builds")


def ended_after_stop(run):
    """([the failure, if the stopped tool did not end within ENDS_WITHIN], when it ended): one
    that did not is killed, so that nothing of this check outlives it."""
    try:
        run.wait(timeout=ENDS_WITHIN)
        return [], time.monotonic()
    except subprocess.TimeoutExpired:
        run.kill()
        run.wait()
        return ([f"the tool had not ended {ENDS_WITHIN} s after it was stopped"],
                time.monotonic())


def source_of(tool):
    return str(Path(tool).resolve().parent.parent / "struct_array_traverse.cpp")


def run_tool(tool, args, env, timeout=120):
    return subprocess.run([tool, *args], env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout)


def lines_of(stderr):
    return [line for line in stderr.splitlines() if not line.startswith("progress: ")]


def base_env(tmpdir, mark):
    env = dict(os.environ, TMPDIR=str(tmpdir), **{MARK: mark})
    for key in ("COMPARE_BUILDS_SIGNAL_AT", "COMPARE_BUILDS_SIGNAL"):
        env.pop(key, None)
    return env


def processes_marked(mark):
    """The living processes whose environment holds this case's mark."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if f"{MARK}={mark}".encode() not in (entry / "environ").read_bytes().split(b"\0"):
                continue
            state = (entry / "stat").read_bytes().rsplit(b")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if state not in (b"Z", b"X"):
            found.append(int(entry.name))
    return found


def started(command, env, stderr, ready, mark, seconds, what):
    """The tool started in a session of its own, once the stand-in it runs has written ready:
    (the run, None), or, where that never comes within seconds, the run ended, what it left
    ended, and (the run, the failure)."""
    run = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
    deadline = time.monotonic() + seconds
    while not ready.exists() and run.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    if ready.exists():
        return run, None
    run.kill()
    run.wait()
    left_running(mark, time.monotonic())
    stderr.seek(0)
    return run, (f"{what} never started: the tool's status {run.returncode}, stderr "
                 f"{lines_of(stderr.read())[-3:]}")


def left_running(mark, since):
    """Waits until WITHIN seconds after since for the mark's processes to end; ends and names
    those still running then."""
    while True:
        alive = processes_marked(mark)
        if not alive or time.monotonic() > since + WITHIN:
            break
        time.sleep(0.05)
    commands = []
    for pid in alive:
        try:
            commands.append(Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
                            .decode(errors="replace").strip()[:80])
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return commands


def mount_tmpfs(folder, size, read_only=False):
    """A tmpfs of its own at folder, or why not."""
    folder.mkdir(parents=True)
    options = f"size={size}" + (",ro" if read_only else "")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)],
                             capture_output=True, text=True)
    return None if mounted.returncode == 0 else (
        f"cannot mount a tmpfs here: {mounted.stderr.strip() or mounted.returncode}")


def fill(folder):
    """Writes into folder until its file system is full."""
    handle = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while os.write(handle, b"\0" * 4096):
            pass
    except OSError:
        pass
    finally:
        os.close(handle)


# ---- inputs: TMPDIR and --variants, refused before any work ---------------------------------
def check_inputs(tool, work, _fault):
    folder = work / "folders"
    variants = work / "variants"
    variants.mkdir()
    usable = work / "tmp"
    usable.mkdir()
    (work / "a-file").write_text("not a folder\n")
    good = "# name compiler flags\ngcc-O2 g++ -O2\n"
    # name, TMPDIR (a path, or how to make one), variants text or None (a good one), the line
    tmpdir_cases = [
        ("TMPDIR missing", work / "no-such-folder", None,
         r"TMPDIR {tmp}: cannot hold the run's scratch folder: there is no such folder"),
        ("TMPDIR a file", work / "a-file", None,
         r"TMPDIR {tmp}: cannot hold the run's scratch folder: it is not a folder"),
        ("TMPDIR read-only", ("mount", "1m", True), None,
         r"TMPDIR {tmp}: cannot hold the run's scratch folder: it is on a read-only file system"),
        ("TMPDIR too small", ("mount", "1m", False), None,
         r"TMPDIR {tmp}: cannot hold the run's scratch folder: it has [01]\.[0-9] MiB free, "
         r"and a run of 3 builds needs 24 MiB"),
        ("TMPDIR full", ("mount", "256k", "fill"), None,
         r"TMPDIR {tmp}: cannot hold the run's scratch folder: it is full"),
    ]
    variants_cases = [
        ("--variants not UTF-8", usable, good + "clang-O2 clang++ -O2 -DNAME=caf\xe9\n",
         r"{variants}:3: not UTF-8: byte 0xe9"),
        ("--variants not UTF-8 in a comment", usable, "# caf\xe9\n" + good,
         r"{variants}:1: not UTF-8: byte 0xe9"),
        ("--variants a quote left open", usable, good + "quoted g++ -O2 '-DX=1\n",
         r"{variants}:3: the flags do not parse as the shell's words \(no closing quotation\): "
         r"-O2 '-DX=1"),
        ("--variants a backslash at the end", usable, "\n" + good + "escaped g++ -O2 \\\n",
         r"{variants}:4: the flags do not parse as the shell's words \(no escaped character\): "
         r"-O2 \\"),
    ]
    failures, skipped = [], []
    for number, (name, tmp, text, line) in enumerate(tmpdir_cases + variants_cases):
        how = None
        if isinstance(tmp, tuple):
            _, size, how = tmp
            tmp = folder / f"case{number}"
            why = mount_tmpfs(tmp, size, read_only=how is True)
            if why:
                skipped.append(f"{name}: {why}")
                continue
        try:
            if how == "fill":
                fill(tmp)
            # A run that would make three builds: the variant, the default and portable.
            args = ["1", "--source", source_of(tool), "--match", "^gcc-O2$"]
            path = variants / f"case{number}.txt"
            path.write_bytes((good if text is None else text).encode("latin-1"))
            args += ["--variants", str(path)]
            before = sorted(os.listdir(tmp)) if tmp.is_dir() else None
            result = run_tool(tool, args, base_env(tmp, uuid.uuid4().hex))
            want = "compare-builds: " + line.format(tmp=re.escape(str(tmp)),
                                                    variants=re.escape(str(path)))
            said = lines_of(result.stderr)
            if result.returncode != 2 or len(said) != 1 or not re.fullmatch(want, said[0]):
                failures.append(f"{name}: status {result.returncode}, stderr {said[-3:]}, "
                                f"expected status 2 and one line matching {want!r}")
            after = sorted(os.listdir(tmp)) if tmp.is_dir() else None
            if after != before:
                failures.append(f"{name}: TMPDIR held {before}, and after the run {after}")
        finally:
            if tmp.is_mount():
                subprocess.run(["umount", str(tmp)], capture_output=True)
    return failures, skipped


# ---- reclaim: what dead runs left, removed by the next run ----------------------------------
def start_time(pid):
    with open(f"/proc/{pid}/stat", "rb") as file:
        return int(file.read().rsplit(b")", 1)[1].split()[19])


def dead_pid():
    """The pid of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def check_reclaim(tool, work, _fault):
    tmp, outputs = work / "tmp", work / "outputs"
    tmp.mkdir()
    outputs.mkdir()
    dead, me = dead_pid(), os.getpid()
    mine = start_time(me)
    # name, what is planted (a folder in TMPDIR, or a file beside the output), whether the run
    # removes it
    cases = [
        ("the scratch of a run that is gone", tmp / f"compare-builds.{dead}-12345.abcdefgh",
         True),
        ("the scratch of a living run", tmp / f"compare-builds.{me}-{mine}.ijklmnop", False),
        ("the scratch a dead run of a living pid left", tmp / f"compare-builds.{me}-{mine - 1}."
         "qrstuvwx", True),
        ("a folder named otherwise", tmp / "compare-builds.yz012345", False),
        ("the new file of a run that is gone", outputs / f".runs.csv.{dead}.abcdefgh.new", True),
        ("the new file of a living run", outputs / f".runs.csv.{me}.ijklmnop.new", False),
        # Named by the run's pid and start time: a dead run's of a pid now reused is told apart.
        ("the new file of a living run, by its start", outputs / f".runs.csv.{me}-{mine}."
         "abcdefgh.new", False),
        ("the new file a dead run of a living pid left", outputs / f".runs.csv.{me}-{mine - 1}."
         "ijklmnop.new", True),
        ("another output's new file", outputs / f".other.csv.{dead}.qrstuvwx.new", False),
        ("a lock no process holds", outputs / ".runs.csv.lock", True),
        ("a lock a living run holds", outputs / ".runs.json.lock", False),
    ]
    for _, path, _ in cases:
        if path.parent == tmp:
            (path / "tmp").mkdir(parents=True)
            (path / "tmp" / "struct_array_traverse-123456.o").write_bytes(b"\0" * 100)
        else:
            path.write_text("" if path.suffix == ".lock" else "half a CSV\n")
    held = os.open(outputs / ".runs.json.lock", os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)  # as the run writing runs.json holds it
    try:
        result = run_tool(tool, ["1", "--source", source_of(tool), "--match", "^none$",
                                 "--csv", str(outputs / "runs.csv"),
                                 "--json", str(outputs / "runs.json")],
                          base_env(tmp, uuid.uuid4().hex))
    finally:
        os.close(held)
    said = lines_of(result.stderr)
    failures = []
    if result.returncode != 2 or not said or "matches no build" not in said[-1]:
        failures.append(f"the run: status {result.returncode}, stderr {said}, expected status 2 "
                        "and the line that --match matches no build, last")
    for name, path, removed in cases:
        what = ("the scratch folder" if path.parent == tmp else "the new runs.csv")
        pid = re.search(r"\.([0-9]+)[-.]", path.name)
        line = (f"compare-builds: removed {path}: {what} of a run that is gone "
                f"(pid {pid.group(1) if pid else ''})")
        if path.suffix == ".lock":
            line = (f"compare-builds: removed {path}: the lock of a run that is gone (no process "
                    "holds it)")
        if removed and (os.path.lexists(path) or line not in said):
            failures.append(f"{name}: {'left' if os.path.lexists(path) else 'removed'}, and "
                            f"{'said' if line in said else 'not said'}: expected removed, with "
                            f"the line {line!r}")
        if not removed and not os.path.lexists(path):
            failures.append(f"{name}: removed, expected left alone")
    if [line for line in said[:-1] if not line.startswith("compare-builds: removed ")] or \
            len(said) - 1 != sum(removed for _, _, removed in cases):
        failures.append(f"stderr said {said}, expected a line for each removed and the failure")
    return failures, []


# ---- renderers: bench/machines-table and bench/render, beside the files they write ----------
PROJECT = Path(__file__).resolve().parent.parent
BEGIN = "<!-- made by bench/machines-table: begin -->"
END = "<!-- made by bench/machines-table: end -->"
KEPT_ROUNDS = 3  # of each committed record copied: what the tools write beside, not the figures


def check_renderers(tool, work, _fault):
    bench = Path(tool).resolve().parent
    docs = work / "docs"
    shutil.copytree(PROJECT / "docs" / "machines", docs / "machines",
                    ignore=shutil.ignore_patterns("*.svg", "*.md"))
    sys.path.insert(0, str(bench))
    from check_render import ratios_again
    for kept in (docs / "machines").glob("*/*.record.json"):  # their first rounds are enough
        document = json.loads(kept.read_text())
        if document["runs"]:
            document["runs"] = [run for run in document["runs"] if run["round"] <= KEPT_ROUNDS]
            document["stopping"]["rounds"] = KEPT_ROUNDS
            document["ratios"] = ratios_again(document)  # of the rounds kept, as a reader holds
            kept.write_text(json.dumps(document))
    dead, me = dead_pid(), os.getpid()
    # name, the tool, its arguments given the outputs' folder, its outputs, the output beside
    # which a lock no process holds is planted, and the one beside which this check holds one
    tools = [("machines-table", bench / "machines-table",
              lambda out: ["--docs", docs, "--page", out / "machines.md",
                           "--readme", out / "README.md"], ["machines.md", "README.md"], 0, 1),
             ("render", bench / "render",
              lambda out: [PROJECT / "tests" / "fixtures" / "record.json",
                           "--report", out / "report.md", "--csv", out / "runs.csv",
                           "--json", out / "runs.json"], ["report.md", "runs.csv", "runs.json"],
              1, 2)]
    failures = []
    for name, program, arguments, outputs, unheld, held in tools:
        here, out = work / name, work / name / "outputs"
        out.mkdir(parents=True)
        (out / "README.md").write_text(f"# R\n\n{BEGIN}\nold\n{END}\n")
        first = outputs[0]
        # what is planted, whether the run removes it, and the line it says then
        cases = [
            ("the new file of a run that is gone", out / f".{first}.{dead}.abcdefgh.new",
             f"the new {first} of a run that is gone (pid {dead})"),
            ("the new file of a living run", out / f".{first}.{me}.ijklmnop.new", None),
            ("another file's new file", out / f".other.md.{dead}.qrstuvwx.new", None),
            ("a lock no process holds", out / f".{outputs[unheld]}.lock",
             "the lock of a run that is gone (no process holds it)"),
            ("a lock a living run holds", out / f".{outputs[held]}.lock", None),
            # The tool makes no scratch folder, and its current folder is no TMPDIR.
            ("a dead run's scratch folder in the current folder",
             here / f"compare-builds.{dead}-12345.abcdefgh", None),
        ]
        for _, path, _ in cases:
            if path.name.startswith("compare-builds."):
                (path / "tmp").mkdir(parents=True)
            else:
                path.write_text("" if path.suffix == ".lock" else "half a page\n")
        held_path = out / f".{outputs[held]}.lock"
        held_lock = os.open(held_path, os.O_RDONLY)
        fcntl.flock(held_lock, fcntl.LOCK_EX)  # as a living run writing it holds it
        env = base_env(work / "tmp", uuid.uuid4().hex)
        del env["TMPDIR"]  # neither tool needs one
        # The living run's lock holds the tool back, which says so; what is left then is what
        # the reclaim left, and the lock is released.
        waiting = (f"{name}: waiting for another run writing {out / outputs[held]} (its lock "
                   f"{held_path})")
        run = subprocess.Popen([str(program), *map(str, arguments(out))], env=env, cwd=here,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               stdin=subprocess.DEVNULL)
        said, there = [], None
        try:
            for line in run.stderr:
                said.append(line.rstrip("\n"))
                if line.startswith(f"{name}: waiting for "):
                    there = {path: os.path.lexists(path) for _, path, _ in cases}
                    break
        finally:
            os.close(held_lock)
        try:
            rest = run.communicate(timeout=120)[1]
        except subprocess.TimeoutExpired:
            run.kill()
            rest = run.communicate()[1]
        said += rest.splitlines()
        there = there or {path: os.path.lexists(path) for _, path, _ in cases}
        wanted = [f"{name}: removed {path}: {line}" for _, path, line in cases if line]
        if run.returncode != 0 or sorted(said) != sorted(wanted + [waiting]):
            failures.append(f"{name}: status {run.returncode}, stderr {said}, expected "
                            f"status 0 and the lines {wanted + [waiting]}")
        for what, path, line in cases:
            # A removed lock may be the tool's own again by then: its line says it went.
            if line and (there[path] and path.suffix != ".lock"
                         or f"{name}: removed {path}: {line}" not in said):
                failures.append(f"{name}: {what}: "
                                f"{'left' if there[path] else 'removed'}, and "
                                f"{'said' if line in ''.join(said) else 'not said'}: "
                                f"expected removed, with its line")
            if not line and not there[path]:
                failures.append(f"{name}: {what}: removed, expected left alone")
        for output in outputs:
            if not (out / output).is_file() or not (out / output).stat().st_size:
                failures.append(f"{name}: {output} not written")
    return failures, []


# ---- deaths: however the tool ends, no child and no file left -------------------------------
def check_deaths(tool, work, _fault):
    compiler = work / "stalled-compiler"
    compiler.write_text(STALLED_COMPILER)
    compiler.chmod(0o755)
    variants = work / "variants.txt"
    variants.write_text(f"stalled {compiler} -O2\n")
    args = ["1", "--source", source_of(tool), "--variants", str(variants), "--match", "^stalled$"]
    # name, how the tool is stopped, its status, whether it starts with its stderr closed
    cases = [("SIGTERM", lambda pid: os.kill(pid, signal.SIGTERM), 128 + signal.SIGTERM, False),
             ("SIGKILL of the tool", lambda pid: os.kill(pid, signal.SIGKILL), -signal.SIGKILL,
              False),
             ("SIGKILL of its process group", lambda pid: os.killpg(pid, signal.SIGKILL),
              -signal.SIGKILL, False),
             # A descriptor the tool opens takes the closed stream's number.
             ("SIGKILL of the tool, its stderr closed", lambda pid: os.kill(pid, signal.SIGKILL),
              -signal.SIGKILL, True)]
    failures = []
    for number, (name, stop, status, closed) in enumerate(cases):
        failures += [f"{name}: {failure}" for failure in
                     one_death(tool, work / f"case{number}", args, stop, status, closed)]
    return failures, []


def one_death(tool, work, args, stop, status, closed):
    tmp = work / "tmp"
    tmp.mkdir(parents=True)
    ready = work / "ready"
    mark = uuid.uuid4().hex
    env = dict(base_env(tmp, mark), STALLED_COMPILER_READY=str(ready))
    with open(work / "stderr", "w+") as stderr:
        shell = ["sh", "-c", 'exec "$@" 2>&-', "sh"] if closed else []
        run, never = started([*shell, tool, *args], env, stderr, ready, mark, 120,
                             "the compiler")
        if never:
            return [never]
        _, _, temporary = ready.read_text().split()
        stop(run.pid)
        failures, ended = ended_after_stop(run)
        stderr.seek(0)
        said = lines_of(stderr.read())
    left = left_running(mark, ended)
    if left:
        failures.append(f"{len(left)} processes of the run still running {WITHIN:g} s after "
                        f"its end: {left}")
    if run.returncode != status:
        failures.append(f"status {run.returncode}, expected {status}; stderr {said[-3:]}")
    scratch = [entry for entry in os.listdir(tmp) if entry.startswith("compare-builds.")]
    if Path(temporary).parent.parent.parent != tmp or len(scratch) > 1 or (
            scratch and Path(temporary).parent.parent.name != scratch[0]):
        failures.append(f"the compiler's temporary file was {temporary}, not in the run's "
                        f"scratch folder in {tmp}")
    if status > 0:
        if os.listdir(tmp):
            failures.append(f"TMPDIR holds {sorted(os.listdir(tmp))} after the run, expected "
                            "nothing")
        return failures
    # Killed: the scratch folder stays, until the next run.
    if len(scratch) != 1:
        return failures + [f"TMPDIR holds {sorted(os.listdir(tmp))}, expected the run's scratch "
                           "folder, left by SIGKILL"]
    pid = run.pid
    result = run_tool(tool, args[:-1] + ["^none$"], base_env(tmp, mark))
    line = (f"compare-builds: removed {tmp / scratch[0]}: the scratch folder of a run that is "
            f"gone (pid {pid})")
    said = lines_of(result.stderr)
    if result.returncode != 2 or said[:1] != [line]:
        failures.append(f"the next run: status {result.returncode}, stderr {said}, expected "
                        f"status 2 and first the line {line!r}")
    if os.listdir(tmp):
        failures.append(f"TMPDIR holds {sorted(os.listdir(tmp))} after the next run, expected "
                        "nothing")
    return failures


# ---- model: killed while llvm-mca models a pass ---------------------------------------------
def check_model(tool, work, _fault):
    cxx = shutil.which("g++")
    if cxx is None:
        return [], ["no g++ to make the default build with"]
    cxx = os.path.realpath(cxx)
    path, tmp, ready = work / "path", work / "tmp", work / "ready"
    path.mkdir()
    tmp.mkdir()
    (path / "llvm-mca-99").write_text(STALLED_MCA)
    (path / "llvm-mca-99").chmod(0o755)
    (path / "g++-77").symlink_to(cxx)  # the default's own compiler: no other build is made
    mark = uuid.uuid4().hex
    env = dict(base_env(tmp, mark), PATH=f"{path}{os.pathsep}{os.environ['PATH']}", CXX=cxx,
               STALLED_MCA_READY=str(ready))
    with open(work / "stderr", "w+") as stderr:
        # 300 s: the default's CMake build comes first.
        run, never = started([tool, "1", "--compilers", "--match", r"^g\+\+-77$"], env, stderr,
                             ready, mark, 300, "llvm-mca")
        if never:
            return [never], []
        os.kill(run.pid, signal.SIGKILL)
        failures, ended = ended_after_stop(run)
    left = left_running(mark, ended)
    if left:
        failures.append(f"{len(left)} processes of the run still running {WITHIN:g} s after "
                        f"its end: {left}")
    if run.returncode != -signal.SIGKILL:
        failures.append(f"status {run.returncode}, expected {-signal.SIGKILL}")
    return failures, []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("inputs", "reclaim", "renderers", "deaths", "model"))
    parser.add_argument("--tool", required=True, help="bench/compare-builds")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    parser.add_argument("--fault", choices=FAULTS)
    args = parser.parse_args()
    work = Path(args.workdir).resolve()
    with open("/proc/self/mounts") as mounts:  # a tmpfs an earlier run left mounted
        for line in mounts:
            point = line.split()[1]
            if point.startswith(f"{work}/"):
                subprocess.run(["umount", point], capture_output=True)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    tool = tool_with_fault(args.tool, work, args.fault,
                           cmake=args.what == "model" or args.fault == "ROOM_UNCHECKED")
    check = {"inputs": check_inputs, "reclaim": check_reclaim, "renderers": check_renderers,
             "deaths": check_deaths, "model": check_model}[args.what]
    failures, skipped = check(tool, work, args.fault)
    for failure in failures:
        print(f"leftovers.{args.what}: {failure}")
    for why in skipped:
        print(f"leftovers.{args.what}: skipped: {why}")
    if not failures and skipped:
        print(f"leftovers.{args.what}: passed but for the cases skipped")
        sys.exit(SKIP)
    print(f"leftovers.{args.what}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
