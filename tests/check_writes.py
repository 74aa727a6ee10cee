#!/usr/bin/env python3
"""What the tools write is checked again where it is written, with one run at a time on any of
its files, and a set is whole or said: each case drives bench/render or bench/machines-table
from its command line, frozen where it writes by its own test hook (SIGSTOP at a stage).

    check_writes.py planted|planted-early|build-trees|shared|rename-rules|pair|names --bench bench
                    --workdir DIR
    check_writes.py race --bench bench --workdir DIR [--fault NAME]

planted: a symlink (to the project's README or source), or another folder, put at an output's
path while the run is frozen after its new file is ready: refused, status 1, one line that says
which files were written, the project's files as they were; a symlink the user named, left as it
was, written through. planted-early: bench/compare-builds frozen while it times, a symlink to
the program's source put at its --record: refused at the write, the report printed all the same.
build-trees: outputs over files of build/ and of the presets' binary
folders (CMakePresets.json, CMakeUserPresets.json), refused before any work, status 2; a folder
of the user's in a build tree written. shared: a second run sharing only a later output of a
frozen run's set waits, saying which, or with --no-wait fails, status 2. rename-rules: a set
whose second file a rename cannot replace (as nobody, root's in a sticky folder; an immutable
file; a file in an append-only folder) refused before any work. pair: bench/machines-table
killed between its page's rename and its README's: the next run finishes the pair and says so;
a journal cut short, or one of its copies missing, its set never renamed: the next run rolls the
set back and says so.
names: an output named with a / at its end, and a lock planted as a symlink. race: the reclaim of
a lock no process holds, while another run removes it and a living run takes a new one at its
path: the living run's lock stays (--fault plants, in a copy of leftovers.py, the fault a rejects
test shows this check failing on).

Exit status: 0 passed, 1 failed, 77 skipped.
"""

import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

from pinned_cpus import cpu_args
from planted_fault import package_with_fault

SKIP = 77
PROJECT = Path(__file__).resolve().parent.parent
RECORD = PROJECT / "tests" / "fixtures" / "record.json"
BEGIN = "<!-- made by bench/machines-table: begin -->"
END = "<!-- made by bench/machines-table: end -->"
HOOK = {"COMPARE_BUILDS_SIGNAL_AT": None, "COMPARE_BUILDS_SIGNAL": None}
FAULTS = {
    # The lock taken is not held to be the file still at its path: a lock another run removed
    # meanwhile is taken, and the living run's new one at the path removed in its place.
    "LOCK_NOT_THE_ONE": ("        if (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino):\n"
                         "            return handle",
                         "        if True:\n            return handle"),
}
HOLD = ("import fcntl, os, sys, time\n"
        "handle = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT)\n"
        "fcntl.flock(handle, fcntl.LOCK_EX)\n"
        "print(os.fstat(handle).st_ino, flush=True)\n"
        "time.sleep(600)\n")


def environment(stage=None, how="STOP"):
    env = {key: value for key, value in os.environ.items() if key not in HOOK}
    if stage:
        env.update(COMPARE_BUILDS_SIGNAL_AT=stage, COMPARE_BUILDS_SIGNAL=how)
    return env


def stopped(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_bytes().rsplit(b")", 1)[1].split()[0] == b"T"
    except OSError:
        return False


def frozen(command, stage):
    """The tool started and stopped by its own hook at stage; None where it ended first."""
    run = subprocess.Popen([str(part) for part in command], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                           env=environment(stage))
    deadline = time.monotonic() + 60
    while not stopped(run.pid) and run.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    return run


def ended(run, timeout=120):
    """(status, stderr's lines) of a run, continued if it is stopped."""
    if run.poll() is None:
        os.kill(run.pid, signal.SIGCONT)
    try:
        _, err = run.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        run.kill()
        _, err = run.communicate()
    return run.returncode, err.splitlines()


def tool(command, env=None, **options):
    run = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, env=env or environment(), timeout=120,
                         **options)
    return run.returncode, run.stderr.splitlines()


def expect(name, got, status, lines):
    """A failure where the status or stderr's lines (regexes, each matched once) differ."""
    code, said = got
    if code != status or len(said) != len(lines) or not all(
            re.fullmatch(line, one) for line, one in zip(lines, said)):
        return [f"{name}: status {code}, stderr {said}; expected status {status} and "
                f"{lines or 'nothing'}"]
    return []


def fingerprint(path):
    """What a path is, without following it: a link's target, or a file's inode and bytes."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(status.st_mode):
        return ("symlink", os.readlink(path))
    return ("file", status.st_ino, status.st_mode, Path(path).read_bytes())


def project_copy(bench, work):
    """The tools in a project of their own that git tracks, with what CMake builds it from and
    a build tree as CMake leaves one: what a run must never replace is the copy's, never the
    real project's."""
    root = work / "project"
    shutil.copytree(bench, root / "bench", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(PROJECT / "cmake", root / "cmake")
    for name in ("struct_array_traverse.cpp", "README.md", "CMakePresets.json", ".gitignore",
                 "CMakeLists.txt"):
        shutil.copy2(PROJECT / name, root / name)
    with open(root / ".gitignore", "a") as ignored:
        ignored.write("out-of-build/\n")
    for command in (["init", "-q"], ["add", "-A"]):
        if subprocess.run(["git", "-C", str(root), *command], capture_output=True).returncode:
            return None
    tree = root / "build" / "default"
    (tree / "CMakeFiles").mkdir(parents=True)
    (tree / "CMakeCache.txt").write_text("CMAKE_BUILD_TYPE:STRING=Release\n")
    (tree / "struct_array_traverse").write_bytes(b"\x7fELF the program\n")
    (tree / "struct_array_traverse").chmod(0o755)
    (root / "CMakeUserPresets.json").write_text(
        '{"version": 6, "configurePresets": [{"name": "mine", "inherits": "base"}, {"name": '
        '"base", "hidden": true, "binaryDir": "${sourceDir}/out-of-build/${presetName}"}]}\n')
    (root / "out-of-build" / "mine" / "CMakeFiles").mkdir(parents=True)
    (root / "out-of-build" / "mine" / "CMakeCache.txt").write_text("CMAKE_BUILD_TYPE:STRING=\n")
    return root


def project_files(root):
    return [root / "README.md", root / "struct_array_traverse.cpp",
            root / "build" / "default" / "CMakeCache.txt",
            root / "build" / "default" / "struct_array_traverse"]


# ---- planted: a symlink or a folder put at an output's path while the run goes on ------------
def check_planted(bench, work):
    root = project_copy(Path(bench), work)
    if root is None:
        return [], ["git cannot make a repository here"]
    render = root / "bench" / "render"
    readme, source = root / "README.md", root / "struct_array_traverse.cpp"
    out = work / "out"

    def link(path, to):
        """path made a symlink to to, in one rename, as a hostile process would."""
        (path.parent / ".planting").symlink_to(to)
        os.rename(path.parent / ".planting", path)

    def swap_folder(folder, to):
        os.rename(folder, folder.with_name(folder.name + ".was"))
        folder.symlink_to(to)

    x, a, b, page, mine = out / "x.md", out / "a.md", out / "b.csv", out / "page.md", out / "link.md"
    sub = out / "sub"
    left = r" left as it was"
    # name, what is there first, the run's outputs, the stage it is frozen at, what is planted,
    # its status and line, and the files that must then hold the new output
    cases = [
        ("a symlink to the README at a new output's path", {}, ["--report", x], "write:x.md",
         lambda: link(x, readme), 1,
         rf"{x}: cannot write it: it is a symlink now, to {readme}, made since the run began; "
         rf"{x}{left}", []),
        ("a symlink to the source over an old output", {x: "old"}, ["--report", x],
         "write:x.md", lambda: link(x, source), 1,
         rf"{x}: cannot write it: it is a symlink now, to {source}, made since the run began; "
         rf"{x}{left}", []),
        ("the user's symlink turned to the README", {page: "old", mine: page},
         ["--report", mine], "write:link.md", lambda: link(mine, readme), 1,
         rf"{mine}: cannot write it: it leads to {readme} now, not to {page} as when the run "
         rf"began; {mine}{left}", []),
        ("the output's folder swapped for a symlink to the project", {sub / "README.md": "old"},
         ["--report", sub / "README.md"], "write:README.md", lambda: swap_folder(sub, root), 1,
         rf"{sub}/README.md: cannot write it: it leads to {readme} now, not to "
         rf"{sub}/README.md as when the run began; {sub}/README.md{left}", []),
        ("the output's folder swapped for another folder", {sub / "README.md": "old"},
         ["--report", sub / "README.md"], "write:README.md",
         lambda: (os.rename(sub, out / "sub.was"), sub.mkdir()), 1,
         rf"{sub}/README.md: cannot write it: its folder {sub} was replaced since the run began; "
         rf"{sub}/README.md{left}", []),
        # After the first rename, the second file refused: the line says which was written.
        ("a symlink at the second output after the first rename", {a: "old", b: "old"},
         ["--report", a, "--csv", b], "rename:a.md", lambda: link(b, readme), 1,
         rf"{b}: cannot write it: it is a symlink now, to {readme}, made since the run began; "
         rf"{a} was written; {b}{left}", [a]),
        # A symlink the user named, as it was at the check: its target is replaced, the link kept.
        ("the user's symlink, left as it was", {page: "old", mine: page}, ["--report", mine],
         "write:link.md", lambda: None, 0, None, [page]),
    ]
    failures = []
    kept = project_files(root)
    for name, before, outputs, stage, plant, status, line, new in cases:
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        for path, what in before.items():
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(what, Path):
                path.symlink_to(what)
            else:
                path.write_text(f"{what}\n")
        was = {path: fingerprint(path) for path in kept}
        run = frozen([render, RECORD, *outputs], stage)
        if not stopped(run.pid):
            failures.append(f"{name}: the run never reached {stage}: {ended(run)}")
            continue
        plant()
        failures += expect(name, ended(run), status, [] if line is None else [
            "render: " + line])
        for path in kept:
            if fingerprint(path) != was[path]:
                failures.append(f"{name}: the project's {path.name} was replaced")
        for path in new:
            if path.read_text() == "old\n":
                failures.append(f"{name}: {path.name} not written")
        if mine in before and name.endswith("as it was") and not mine.is_symlink():
            failures.append(f"{name}: the user's symlink was replaced")
        strays = [p.name for p in out.rglob("*") if p.name.endswith((".new", ".lock", ".journal"))]
        if strays:
            failures.append(f"{name}: left behind: {strays}")
    return failures, []


def check_planted_early(bench, work):
    """bench/compare-builds frozen while it times its rounds, before it writes anything, and a
    symlink to the program's source put at its --record: refused at the write, the source as it
    was, and the report printed all the same."""
    root = project_copy(Path(bench), work)
    if root is None:
        return [], ["git cannot make a repository here"]
    source = root / "struct_array_traverse.cpp"
    out = work / "out"
    out.mkdir()
    record = out / "r.json"
    was = fingerprint(source)
    run = frozen([root / "bench" / "compare-builds", "1", *cpu_args(), "--match",
                  "^gcc-O2-x86-64$", "--record", record], "rounds")
    if not stopped(run.pid):
        return [f"the run never reached its rounds: {ended(run, 600)}"], []
    (out / ".planting").symlink_to(source)
    os.rename(out / ".planting", record)
    os.kill(run.pid, signal.SIGCONT)
    said, err = run.communicate(timeout=600)
    got = (run.returncode, [line for line in err.splitlines() if not line.startswith(
        "progress: ")])
    failures = expect("a symlink to the source at --record", got, 1, [
        rf"compare-builds: {record}: cannot write it: it is a symlink now, to {source}, made "
        rf"since the run began; {record} left as it was"])
    if fingerprint(source) != was:
        failures.append("a symlink to the source at --record: the program's source replaced")
    if "What one pass executes" not in said:
        failures.append("a symlink to the source at --record: the report was not printed")
    return failures, []


# ---- build-trees: the files of the folders the project builds in ------------------------------
def check_build_trees(bench, work):
    root = project_copy(Path(bench), work)
    if root is None:
        return [], ["git cannot make a repository here"]
    render = root / "bench" / "render"
    tree = root / "build" / "default"
    to_program = work / "to-program"
    to_program.symlink_to(tree / "struct_array_traverse")
    (tree / "work").mkdir()  # a folder of the user's in the tree, which CMake never made
    mine = root / "out-of-build" / "mine"
    refused = r"it is in {}/, a folder the project builds in"
    cases = [
        ("build/default/CMakeCache.txt", tree / "CMakeCache.txt", "build/default"),
        ("a symlink to the program CMake built", to_program, "build/default"),
        ("a new file in build/", root / "build" / "report.md", "build"),
        ("a new file in CMakeFiles/", tree / "CMakeFiles" / "report.md", "build/default"),
        ("a user preset's binary folder", mine / "CMakeCache.txt", "out-of-build/mine"),
        ("a folder of the user's in a build tree", tree / "work" / "report.md", None),
    ]
    failures = []
    for name, path, folder in cases:
        kept = project_files(root) + [mine / "CMakeCache.txt"]
        was = {file: fingerprint(file) for file in kept}
        got = tool([render, RECORD, "--report", path])
        failures += expect(name, got, 2 if folder else 0, [
            rf"render: --report {re.escape(str(path))}: cannot write it: "
            + refused.format(re.escape(folder))] if folder else [])
        for file in kept:
            if fingerprint(file) != was[file]:
                failures.append(f"{name}: {file.relative_to(root)} was replaced")
        if folder is None and not path.is_file():
            failures.append(f"{name}: not written")
    return failures, []


# ---- shared: a second run whose set shares a later output --------------------------------------
def check_shared(bench, work):
    bench = Path(bench)
    out = work / "out"
    out.mkdir()
    failures = []
    shared = out / "S.md"
    shared.write_text(f"# R\n\n{BEGIN}\nold\n{END}\n")
    lock = out / ".S.md.lock"
    table = bench / "machines-table"
    first = frozen([table, "--page", out / "a.md", "--readme", shared], "write:a.md")
    if not stopped(first.pid):
        return [f"the first run never reached write:a.md: {ended(first)}"], []
    got = tool([table, "--page", out / "b.md", "--readme", shared, "--no-wait"])
    failures += expect("machines-table, --no-wait", got, 2, [
        rf"machines-table: {shared}: another run is writing it \(its lock {lock} is held\); "
        rf"{out}/b\.md, {shared} left as they were"])
    if (out / "b.md").exists():
        failures.append("machines-table, --no-wait: b.md written while the first run held S.md")
    failures += expect("machines-table, the first run", ended(first), 0, [])

    # bench/render waits, says which file, and writes once the first run is done: the shared
    # CSV is the second run's.
    other = sorted((PROJECT / "docs" / "machines").glob("*/builds.record.json"))[0]
    expected = out / "expected.csv"
    failures += expect("render, the second record alone", tool(
        [bench / "render", other, "--csv", expected]), 0, [])
    first = frozen([bench / "render", RECORD, "--report", out / "a.md", "--csv", out / "S.csv"],
                   "write:a.md")
    if not stopped(first.pid):
        return failures + [f"the first render never reached write:a.md: {ended(first)}"], []
    second = subprocess.Popen([str(bench / "render"), str(other), "--report", str(out / "b.md"),
                               "--csv", str(out / "S.csv")], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                              env=environment())
    line = second.stderr.readline().rstrip("\n")
    waiting = second.poll() is None
    if not re.fullmatch(rf"render: waiting for another run writing {out}/S\.csv \(its lock "
                        rf"{out}/\.S\.csv\.lock\)", line) or not waiting:
        failures.append(f"render: the second run {'waits' if waiting else 'never waited'}, "
                        f"saying {line!r}: expected it to wait, saying it waits for S.csv")
    if (out / "b.md").exists() and waiting:
        failures.append("render: b.md written while the first run held S.csv")
    failures += expect("render, the first run", ended(first), 0, [])
    failures += expect("render, the second run", ended(second), 0, [])
    if (out / "S.csv").read_bytes() != expected.read_bytes():
        failures.append("render: S.csv is not the second run's, which wrote last")
    return failures, []


# ---- rename-rules: what a rename would fail on, checked before any work ------------------------
def chattr(flag, path):
    return subprocess.run(["chattr", flag, str(path)], capture_output=True).returncode == 0


def check_rename_rules(bench, work):
    """A set whose second file a rename cannot replace: as nobody, root's in a sticky folder;
    as root, an immutable file, or a file in an append-only folder. Refused before any work,
    status 2, both files as they were."""
    if os.geteuid() != 0:
        return [], ["running as another user and setting inode flags need root"]
    try:
        import pwd
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        return [], ["there is no user nobody"]
    work.chmod(0o755)
    failures, skipped = [], []
    render = Path(bench) / "render"
    # name, the folder's mode, the second file's owner, a flag for it and one for the folder,
    # whether nobody runs it, the status and line
    cases = [
        ("as nobody, root's file in a sticky folder", 0o1777, 0, None, None, True, 2,
         "--csv {runs}: cannot write it: its folder is sticky and user 0 owns it, so that only "
         "they may replace it"),
        ("as nobody, nobody's own file in a sticky folder", 0o1777, nobody.pw_uid, None, None,
         True, 0, None),
        ("an immutable file", 0o755, 0, "+i", None, False, 2,
         "--csv {runs}: cannot write it: it is immutable \\(chattr\\), which no rename changes"),
        ("a file in an append-only folder", 0o755, 0, None, "+a", False, 2,
         "--csv {runs}: cannot write it: its folder is append-only \\(chattr\\), which no rename "
         "changes"),
    ]
    closed = next((folder for path in (render, RECORD, work) for folder in Path(path).parents
                   if not os.stat(folder).st_mode & 0o001), None)
    for number, (name, mode, owner, flag, folder_flag, as_nobody, status, line) in enumerate(
            cases):
        if as_nobody and closed is not None:
            skipped.append(f"{name}: user nobody cannot reach {closed}, which others may not "
                           "enter (a clone in a private folder)")
            continue
        first = work / f"first{number}"
        folder = work / f"folder{number}"
        first.mkdir(mode=0o1777)
        first.chmod(0o1777)
        folder.mkdir()
        folder.chmod(mode)
        report, runs = first / "a.md", folder / "b.csv"
        runs.write_text("old\n")
        os.chown(runs, owner, nobody.pw_gid if owner else 0)
        if flag and not chattr(flag, runs) or folder_flag and not chattr(folder_flag, folder):
            skipped.append(f"{name}: chattr {flag or folder_flag} is refused here")
            continue
        try:
            options = dict(user=nobody.pw_uid, group=nobody.pw_gid, extra_groups=[]) \
                if as_nobody else {}
            got = tool([render, RECORD, "--report", report, "--csv", runs],
                       env=dict(environment(), HOME="/"), cwd="/", **options)
        finally:
            for path, set_flag in ((runs, flag), (folder, folder_flag)):
                if set_flag:
                    chattr(set_flag.replace("+", "-"), path)
        failures += expect(name, got, status, [
            "render: " + line.format(runs=re.escape(str(runs)))] if line else [])
        if status and (report.exists() or runs.read_text() != "old\n"):
            failures.append(f"{name}: the set is half written: a.md "
                            f"{'new' if report.exists() else 'absent'}, b.csv "
                            f"{'old' if runs.read_text() == 'old' + chr(10) else 'new'}")
    return failures, skipped


# ---- pair: bench/machines-table killed between its two renames ---------------------------------
def check_pair(bench, work):
    table = Path(bench) / "machines-table"
    out = work / "out"
    out.mkdir()
    page, readme = out / "page.md", out / "README.md"
    old_readme = f"# R\n\n{BEGIN}\nold\n{END}\n"
    page.write_text("an older page\n")
    readme.write_text(old_readme)
    whole = work / "whole"
    whole.mkdir()
    (whole / "README.md").write_text(old_readme)
    failures = expect("the pair written whole", tool(
        [table, "--page", whole / "page.md", "--readme", whole / "README.md"]), 0, [])
    got = tool([table, "--page", page, "--readme", readme], env=environment(
        "rename:page.md", "KILL"))
    if got[0] != -signal.SIGKILL or page.read_text() != (whole / "page.md").read_text() or \
            readme.read_text() != old_readme:
        return failures + [f"killed at the page's rename: status {got[0]}, the page "
                           f"{'new' if page.read_text() != 'an older page' + chr(10) else 'old'}"
                           ": expected -9, the page new and the README old"], []
    # The next run, asked for the page alone, finishes the pair, and says so.
    got = tool([table, "--page", page])
    lines = sorted(got[1])
    finished = [line for line in lines if "finished the set" in line]
    expected = (rf"machines-table: finished the set of a run that is gone \(pid [0-9]+\), "
                rf"{page}, {readme}: {readme} renamed into place; 1 renamed by the run itself")
    if got[0] != 0 or len(finished) != 1 or not re.fullmatch(expected, finished[0]):
        failures.append(f"the next run: status {got[0]}, stderr {got[1]}: expected status 0 "
                        f"and a line matching {expected!r}")
    if readme.read_text() != (whole / "README.md").read_text():
        failures.append("the next run: README.md "
                        + ("still old" if readme.read_text() == old_readme else "not the new"))
    others = [line for line in lines if line not in finished and not re.fullmatch(
        rf"machines-table: removed {out}/\.(page|README)\.md\.lock: the lock of a run that is "
        r"gone \(no process holds it\)", line)]
    if others:
        failures.append(f"the next run also said {others}")
    strays = sorted(name for name in os.listdir(out) if name.startswith("."))
    if strays:
        failures.append(f"left beside the pair: {strays}")
    # A journal cut short, as by a death while it was written: no rename had begun, so the set
    # is rolled back, its new files removed, with a line each.
    page.write_text("an older page\n")
    readme.write_text(old_readme)
    dead = subprocess.Popen(["true"])
    dead.wait()
    journal = out / f".{dead.pid}-12345.abcdefgh.journal"
    new = out / f".README.md.{dead.pid}-12345.ijklmnop.new"
    journal.write_text('{"set": [["')
    new.write_text("half a README\n")
    got = tool([table, "--page", page])
    wanted = sorted([
        rf"machines-table: removed {re.escape(str(journal))}: the journal of a run that is gone "
        rf"\(pid {dead.pid}\), which it never finished writing: its set was never renamed",
        rf"machines-table: removed {re.escape(str(new))}: a new file of the set a run now gone "
        rf"\(pid {dead.pid}\) never renamed"])
    said = sorted(got[1])
    if got[0] != 0 or len(said) != 2 or not all(map(re.fullmatch, wanted, said)):
        failures.append(f"a journal cut short: status {got[0]}, stderr {got[1]}, expected "
                        f"status 0 and {wanted}")
    if readme.read_text() != old_readme or os.path.lexists(journal) or os.path.lexists(new):
        failures.append("a journal cut short: the README changed, or the journal or its new "
                        "file left")
    # The copy beside the second folder's file never written: the run died before it, and
    # before any rename, so the first folder's whole copy does not finish the set either.
    second = work / "second"
    second.mkdir()
    (second / "README.md").write_text(old_readme)
    new_page = out / f".page.md.{dead.pid}-12345.qrstuvwx.new"
    new_readme = second / f".README.md.{dead.pid}-12345.yz012345.new"
    new_page.write_text("a new page\n")
    new_readme.write_text("a new README\n")
    journal.write_text(json.dumps({"set": [[str(out), new_page.name, "page.md"],
                                           [str(second), new_readme.name, "README.md"]]}))
    got = tool([table, "--page", page])
    wanted = (rf"machines-table: rolled back the set of a run that is gone \(pid {dead.pid}\), "
              rf"{page}, {second}/README\.md: it died before its first rename; its new files "
              r"removed, every file left as it was")
    if got[0] != 0 or len(got[1]) != 1 or not re.fullmatch(wanted, got[1][0]):
        failures.append(f"a journal copy missing: status {got[0]}, stderr {got[1]}, expected "
                        f"status 0 and {wanted!r}")
    if (second / "README.md").read_text() != old_readme or any(map(os.path.lexists, (
            journal, new_page, new_readme))):
        failures.append("a journal copy missing: the README changed, or a new file or the "
                        "journal left")
    return failures, []


# ---- names: a folder's name, and a lock that is a symlink --------------------------------------
def check_names(bench, work):
    bench = Path(bench)
    out = work / "out"
    out.mkdir()
    page = out / "page.md"
    page.write_text("an older page\n")
    (out / ".page.md.lock").symlink_to(work / "elsewhere")
    failures = expect("an output named with a / at its end", tool(
        [bench / "render", RECORD, "--report", f"{out}/new/"]), 2, [
        rf"render: argument --report: {out}/new/: cannot write it: the name ends in /, a "
        r"folder's, not a file's"])
    if os.path.lexists(out / "new"):
        failures.append(f"an output named with a / at its end: {out}/new made")
    failures += expect("a lock planted as a symlink", tool(
        [bench / "machines-table", "--page", page, "--no-wait"]), 2, [
        rf"machines-table: {out}/\.page\.md\.lock: cannot take the lock of {page}: it is a "
        r"symlink, not a lock file; remove it"])
    if page.read_text() != "an older page\n" or not (out / ".page.md.lock").is_symlink():
        failures.append("a lock planted as a symlink: the page or the link changed")
    return failures, []


# ---- race: the reclaim of a lock another run takes meanwhile ------------------------------------
def check_race(bench, work, fault):
    sys.dont_write_bytecode = True
    package_with_fault(bench, work / "package", "leftovers.py", fault, FAULTS)
    from compare_builds import leftovers
    folder = work / "out"
    failures = []
    for race in (False, True):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        lock = folder / ".runs.csv.lock"
        lock.write_text("")  # a dead run's: no process holds it
        holder, said = [], []
        real = fcntl.flock

        def racing(handle, operation):
            """Before the reclaim takes the dead run's lock: another run's reclaim removes it,
            and a living run takes a new one at its path."""
            if race and not holder and operation & fcntl.LOCK_NB:
                os.unlink(lock)
                holder.append(subprocess.Popen([sys.executable, "-c", HOLD, str(lock)],
                                               stdout=subprocess.PIPE, text=True))
                holder.append(int(holder[0].stdout.readline()))
            return real(handle, operation)

        fcntl.flock = racing
        try:
            leftovers.reclaim(None, [folder / "runs.csv"], said.append)
        finally:
            fcntl.flock = real
            if holder:
                holder[0].kill()
                holder[0].wait()
        name = "a lock another run took meanwhile" if race else "a lock no process holds"
        there = os.path.lexists(lock) and os.lstat(lock).st_ino
        if race and there != holder[1]:
            failures.append(f"{name}: the living run's lock was removed in the race, said {said}")
        if not race and (there or len(said) != 1):
            failures.append(f"{name}: {'left' if there else 'removed'}, said {said}")
    return failures, []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("planted", "planted-early", "build-trees", "shared",
                                         "rename-rules", "pair", "names", "race"))
    parser.add_argument("--bench", required=True, help="the folder holding the tools")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    parser.add_argument("--fault", choices=FAULTS)
    args = parser.parse_args()
    work = Path(args.workdir).resolve()
    if work.exists():  # an inode flag an earlier run left set would keep its files
        subprocess.run(["chattr", "-R", "-i", "-a", str(work)], capture_output=True)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    if args.what == "race":
        failures, skipped = check_race(args.bench, work, args.fault)
    else:
        check = {"planted": check_planted, "planted-early": check_planted_early,
                 "build-trees": check_build_trees,
                 "shared": check_shared, "rename-rules": check_rename_rules, "pair": check_pair,
                 "names": check_names}[args.what]
        failures, skipped = check(Path(args.bench).resolve(), work)
    for failure in failures:
        print(f"writes.{args.what}: {failure}")
    for why in skipped:
        print(f"writes.{args.what}: skipped: {why}")
    if skipped and not failures:
        sys.exit(SKIP)
    print(f"writes.{args.what}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
