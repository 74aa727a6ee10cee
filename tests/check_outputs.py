#!/usr/bin/env python3
"""Whatever stops bench/compare-builds, every file it was asked to write is the old one or the
whole new one, and it says so in one line.

    check_outputs.py whole-file --bench bench [--fault NAME]
    check_outputs.py stops|full-disk --tool bench/compare-builds --workdir DIR

whole-file: the one module every output goes through, on a disk that fails on cue (full,
read-only) and with a signal at each step of a set of three files: the set is whole or
untouched, and no new file is left beside them. --fault plants, in a copy of the module, the
fault a rejects test shows this check failing on.

stops: the tool end to end, a table of cases: a signal at each stage (the builds, the proofs,
the rounds, each output's write; delivered by the tool's own test hook, as from outside),
standard output closed, full or a broken pipe, standard error closed or full. Each case checks
the status, the one line, the outputs' bytes (old, or new and valid by their parsers), that no
new file is left beside them, that the scratch folder is gone and that no process the run
started is left. full-disk: the same with the outputs on a tmpfs too small for them (it needs
the right to mount one, and is skipped, with the reason, without it).

Exit status: 0 passed, 1 failed, 77 skipped.
"""

import argparse
import csv
import errno
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
import xml.etree.ElementTree as ElementTree
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from pinned_cpus import cpu_args
from planted_fault import package_with_fault

SKIP = 77
VARIANT = "gcc-O2-x86-64"
PROGRESS = re.compile(r"progress: (building|proving|timing|round [0-9]+)")
MARK = "CHECK_OUTPUTS_CASE"  # in the environment of every process a case's run starts
FAULTS = {
    # The old habit: each file written over the old one in place.
    "IN_PLACE": ("handle, scratch = tempfile.mkstemp(prefix=leftovers.new_file_prefix(path),\n"
                 "                                               suffix=\".new\", dir=path.parent)",
                 "handle, scratch = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), "
                 "str(path)"),
    # The renames open to a signal: it lands between two of them and leaves a mix.
    "NOT_DEFERRED": ("with interrupts.deferred():  # the whole set renamed, or none of it",
                     "if True:"),
}
NAMES = ("runs.csv", "runs.json", "runs.svg")


# ---- The module, on a disk that fails on cue ------------------------------------------------
def load_module(bench, fault, work):
    """bench/compare_builds as a package, from a copy with the fault planted."""
    package_with_fault(bench, work, "whole_file.py", fault, FAULTS)
    from compare_builds import Failure, interrupts, whole_file
    return Failure, interrupts, whole_file


def failing_fill(text, error_number):
    """Writes half, then fails as a disk does."""
    def fill(file):
        file.write(text[:len(text) // 2])
        file.flush()
        raise OSError(error_number, os.strerror(error_number))
    return fill


def check_whole_file(bench, fault, work):
    sys.dont_write_bytecode = True
    Failure, interrupts, whole_file = load_module(bench, fault, work)
    interrupts.install()
    Output = whole_file.Output
    folder = work / "out"
    new = {name: f"the new {name}, " * 40 + "\n" for name in NAMES}
    old = {name: f"the old {name}\n" for name in NAMES}

    def replace_signalling(source, target):
        """os.replace, with a signal after the first rename, as one could land there."""
        real_replace(source, target)
        if not sent:
            sent.append(True)
            os.kill(os.getpid(), signal.SIGTERM)

    real_replace, sent = os.replace, []
    # name, the outputs' fills by file, what is raised (None, Failure or Interrupted), its
    # line, what each file must hold after
    cases = [
        ("all written", {}, None, None, new),
        ("disk full at the second file",
         {"runs.json": failing_fill(new["runs.json"], errno.ENOSPC)}, Failure,
         r".*/runs\.json: cannot write it: No space left on device; .*/runs\.csv, "
         r".*/runs\.json, .*/runs\.svg left as they were$", old),
        ("read-only at the third file",
         {"runs.svg": failing_fill(new["runs.svg"], errno.EROFS)}, Failure,
         r".*/runs\.svg: cannot write it: read-only file system; .* left as they were$", old),
        ("a signal once the first is ready", {}, interrupts.Interrupted, "SIGTERM", old),
        ("a signal during the renames", {}, interrupts.Interrupted, "SIGTERM", new),
    ]
    failures = []
    for name, fills, raised, line, after in cases:
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        for file, text in old.items():
            (folder / file).write_text(text)
        (folder / "runs.json").chmod(0o600)  # a file's permissions are the user's, and stay
        interrupts._state.update(signal=None, raised=False, hooked=set())
        os.environ.pop(interrupts.HOOK_AT, None)
        if name == "a signal once the first is ready":
            os.environ[interrupts.HOOK_AT] = "write:runs.csv"
        sent.clear()
        if name == "a signal during the renames":
            os.replace = replace_signalling
        outputs = [Output(folder / file, fills.get(file, lambda f, t=new[file]: f.write(t)))
                   for file in NAMES]
        try:
            whole_file.write_all(outputs)
            got = None
        except (Failure, interrupts.Interrupted) as error:
            got = error
        finally:
            os.replace = real_replace
        if raised is None and got is not None:
            failures.append(f"{name}: raised {got!r}")
        elif raised is not None and not (isinstance(got, raised) and re.fullmatch(line, str(got))):
            failures.append(f"{name}: raised {got!r}, expected {raised.__name__} saying {line!r}")
        held = {file: (folder / file).read_text() if (folder / file).exists() else None
                for file in NAMES}
        if held != after:
            shown = {file: text and text[:24] for file, text in held.items()}
            failures.append(f"{name}: the files hold {shown}, expected "
                            f"{'the new set' if after is new else 'the old set, untouched'}")
        if held["runs.json"] and (folder / "runs.json").stat().st_mode & 0o777 != 0o600:
            failures.append(f"{name}: runs.json's permissions changed")
        left = sorted(set(os.listdir(folder)) - set(NAMES))
        if left:
            failures.append(f"{name}: left beside the outputs: {left}")
    return failures


# ---- The tool end to end ---------------------------------------------------------------------
def matplotlib_here(tool):
    """Whether the tool's own interpreter can draw the picture."""
    interpreter = Path(tool).read_text().splitlines()[0][2:].split()
    found = subprocess.run([*interpreter, "-c", "import matplotlib"], capture_output=True)
    return found.returncode == 0


def valid(name, data):
    """Whether the bytes are a whole file of that kind, by its own parser."""
    try:
        if name.endswith(".csv"):
            rows = list(csv.reader(io.StringIO(data.decode())))
            return rows[0][:2] == ["round", "build"] and len(rows) > 1 and all(
                len(row) == len(rows[0]) for row in rows)
        if name.endswith(".json"):
            return bool(json.loads(data)["benchmarks"])
        return ElementTree.fromstring(data).tag.endswith("svg")
    except (ValueError, KeyError, IndexError, ElementTree.ParseError):
        return False


def processes_marked(mark):
    """The processes whose environment holds this case's mark."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if f"{MARK}={mark}".encode() in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def streams(how):
    """stdout and stderr for the run, and the shell's redirection that closes one."""
    closing = {"stdout": ">&-", "stderr": "2>&-"}
    stdout = stderr = subprocess.PIPE
    if how.get("stdout") == "full":
        stdout = open("/dev/full", "w")
    elif how.get("stdout") == "broken pipe":
        reader, writer = os.pipe()
        os.close(reader)  # no one reads: the first write fails with EPIPE
        stdout = writer
    if how.get("stderr") == "full":
        stderr = open("/dev/full", "w")
    closed = " ".join(closing[stream] for stream in closing if how.get(stream) == "closed")
    return stdout, stderr, ["sh", "-c", f'exec "$@" {closed}', "sh"]


def run_case(tool, work, case, plot, number=0):
    name, how, status, line, files = case
    folder = work / re.sub(r"\W+", "_", name)
    outputs = folder / "outputs"
    scratch = folder / "tmp"
    outputs.mkdir(parents=True)
    scratch.mkdir()
    if how.get("disk"):
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={how['disk']}", "tmpfs",
                                  str(outputs)], capture_output=True, text=True)
        if mounted.returncode != 0:
            return None, f"cannot mount a small tmpfs here: {mounted.stderr.strip()}"
    names = [n for n in NAMES if plot or not n.endswith(".svg")]
    old = {n: f"an older run's {n}\n".encode() for n in names}
    for n, data in old.items():
        (outputs / n).write_bytes(data)
    mark = uuid.uuid4().hex
    env = dict(os.environ, TMPDIR=str(scratch), **{MARK: mark})
    for key in ("COMPARE_BUILDS_SIGNAL_AT", "COMPARE_BUILDS_SIGNAL"):
        env.pop(key, None)
    if how.get("at"):
        env["COMPARE_BUILDS_SIGNAL_AT"] = how["at"]
        env["COMPARE_BUILDS_SIGNAL"] = how["signal"]
    stdout, stderr, shell = streams(how)
    options = {"--csv": "runs.csv", "--json": "runs.json", "--plot": "runs.svg"}
    args = ["1", *cpu_args(number), "--match", f"^{VARIANT}$",
            *(["--no-cache"] if how.get("fresh") else [])]
    for option, n in options.items():
        if n in names:
            args += [option, str(outputs / n)]
    failures = []
    try:
        run = subprocess.Popen([*shell, tool, *args], stdout=stdout, stderr=stderr, env=env,
                               stdin=subprocess.DEVNULL)
        for stream in (stdout, stderr):
            if isinstance(stream, int) and stream >= 0:
                os.close(stream)
            elif hasattr(stream, "close"):
                stream.close()
        said, complaint = run.communicate(timeout=900)
        if run.returncode != status:
            failures.append(f"status {run.returncode}, expected {status}")
        if complaint is not None:
            lines = [one for one in complaint.decode().splitlines() if not PROGRESS.match(one)]
            expected = [] if line is None else [line]
            if len(lines) != len(expected) or not all(
                    re.fullmatch("compare-builds: " + want, got)
                    for want, got in zip(expected, lines)):
                failures.append(f"stderr said {lines}, expected one line matching "
                                f"{expected}" if expected else f"stderr said {lines}")
        # The report's last section, whole, where stdout is ours to read.
        if said is not None and files == "new" and not (
                b"What one pass executes" in said and said.endswith(b"\n")):
            failures.append(f"the report on stdout is not whole: {said[-200:]!r}")
        for n in names:
            data = (outputs / n).read_bytes() if (outputs / n).exists() else None
            if files == "old" and data != old[n]:
                failures.append(f"{n} holds {data[:100]!r}, expected the older run's, untouched")
            if files == "new" and (data is None or not valid(n, data)):
                failures.append(f"{n} is not a whole new {n.split('.')[-1].upper()}: "
                                f"{(data or b'')[:100]!r}")
        left = sorted(set(os.listdir(outputs)) - set(names))
        if left and how.get("signal") != "KILL":  # a killed run's, until the next one (below)
            failures.append(f"left beside the outputs: {left}")
        left = sorted(os.listdir(scratch))
        if how.get("signal") == "KILL":
            pass
        elif [entry for entry in left if entry.startswith("compare-builds.")]:
            failures.append(f"the scratch folder is left: {left}")
        # Within a second of the tool's end; 2 s where it died without a word, since the
        # watcher that ends its children learns of the death only then.
        for _ in range(20 if how.get("signal") == "KILL" else 10):
            alive = processes_marked(mark)
            if not alive:
                break
            time.sleep(0.1)
        if alive:
            commands = []
            for pid in alive:
                try:
                    commands.append(Path(f"/proc/{pid}/cmdline").read_bytes()
                                    .replace(b"\0", b" ").decode()[:80])
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            failures.append(f"{len(alive)} processes of the run still running: {commands}")
        if how.get("signal") == "KILL":
            failures += reclaimed(tool, args, env, scratch, outputs, names, how["leaves"],
                                  run.pid)
    finally:
        if how.get("disk"):
            subprocess.run(["umount", str(outputs)], capture_output=True)
    return [f"{name}: {failure}" for failure in failures], None


def reclaimed(tool, args, env, scratch, outputs, names, leaves, pid):
    """What a killed run left (leaves: its scratch folder in TMPDIR, or a new file beside an
    output) is removed by the next run, with a line each."""
    folders = sorted(os.listdir(scratch))
    new_files = sorted(set(os.listdir(outputs)) - set(names))
    lines = [f"compare-builds: removed {scratch / entry}: the scratch folder of a run that is "
             f"gone (pid {pid})" for entry in folders]
    for entry in new_files:
        output = [n for n in names if entry.startswith(f".{n}.{pid}.")]
        lines.append(f"compare-builds: removed {outputs / entry}: the new "
                     f"{output[0] if output else '?'} of a run that is gone (pid {pid})")
    if (leaves == "scratch") != bool(folders) or (leaves == "new") != bool(new_files):
        return [f"TMPDIR holds {folders} and beside the outputs {new_files}: expected the killed "
                f"run's {'scratch folder' if leaves == 'scratch' else 'new file'} alone"]
    env = {key: value for key, value in env.items() if not key.startswith("COMPARE_BUILDS_")}
    args = args[:args.index("--match") + 1] + ["^none$"] + args[args.index("--match") + 2:]
    result = subprocess.run([tool, *args], env=env, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=120)
    failures = []
    said = result.stderr.splitlines()
    if result.returncode != 2 or sorted(said[:-1]) != sorted(lines):
        failures.append(f"the next run: status {result.returncode}, stderr {said}, expected "
                        f"status 2 and first {lines}")
    left = sorted(os.listdir(scratch)) + sorted(set(os.listdir(outputs)) - set(names))
    if left:
        failures.append(f"left after the next run: {left}")
    return failures


def stop_cases(plot):
    asked = "runs.csv, runs.json" + (", runs.svg" if plot else "")
    kept = rf"\S*/({asked.replace(', ', '|').replace('.', r'[.]')})"
    untouched = rf"{kept}(, {kept})* left as they were"
    last = "runs.svg" if plot else "runs.json"
    # name, how, status, the one line on stderr (None: none), the outputs after: old or new
    return [
        ("SIGTERM while building", {"at": "build", "signal": "TERM"}, 143,
         rf"interrupted by SIGTERM while building the builds; {untouched}", "old"),
        # Proven afresh: proofs another test made of the same bytes would leave none to stop.
        ("SIGINT while proving", {"at": "proof", "signal": "INT", "fresh": True}, 130,
         rf"interrupted by SIGINT while proving the builds; {untouched}", "old"),
        ("SIGINT while proving, again in the clean-up", {"at": "proof,clean-up", "fresh": True,
                                                         "signal": "INT"}, 130,
         rf"interrupted by SIGINT while proving the builds; {untouched}", "old"),
        # Killed, no clean-up: its proof's processes must end with it all the same, and the
        # next run remove its scratch folder.
        ("SIGKILL while proving", {"at": "proof", "signal": "KILL", "fresh": True,
                                   "leaves": "scratch"}, -9, None, "old"),
        ("SIGHUP while timing", {"at": "rounds", "signal": "HUP"}, 129,
         rf"interrupted by SIGHUP while timing the rounds; {untouched}", "old"),
        ("SIGTERM once the CSV is ready", {"at": "write:runs.csv", "signal": "TERM"}, 143,
         rf"interrupted by SIGTERM while writing the outputs; {untouched}", "old"),
        ("SIGINT once the last is ready", {"at": f"write:{last}", "signal": "INT"}, 130,
         rf"interrupted by SIGINT while writing the outputs; {untouched}", "old"),
        # Killed with the CSV's new file ready: the next run removes it.
        ("SIGKILL once the CSV is ready", {"at": "write:runs.csv", "signal": "KILL",
                                           "leaves": "new"}, -9, None, "old"),
        ("stdout closed", {"stdout": "closed"}, 1,
         r"standard output: cannot write the report: Bad file descriptor", "old"),
        ("stdout full", {"stdout": "full"}, 1,
         r"standard output: cannot write the report: No space left on device; "
         rf"{kept}(, {kept})* were written", "new"),
        ("stdout a broken pipe", {"stdout": "broken pipe"}, 1,
         r"standard output: cannot write the report: Broken pipe; "
         rf"{kept}(, {kept})* were written", "new"),
        ("stderr closed", {"stderr": "closed"}, 0, None, "new"),
        ("stderr full", {"stderr": "full"}, 0, None, "new"),
    ]


def full_disk_cases(_plot):
    # Three old files take a page each: a 16 KiB tmpfs has one page left, enough for the new
    # CSV and not for the JSON after it.
    return [("disk full", {"disk": "16k"}, 1,
             r"\S*/runs[.]json: cannot write it: No space left on device; "
             r"\S*/runs[.]csv, \S*/runs[.]json(, \S*/runs[.]svg)? left as they were", "old")]


def check_end_to_end(tool, work, cases):
    plot = matplotlib_here(tool)
    with ThreadPoolExecutor(4) as pool:
        listed = cases(plot)
        results = list(pool.map(lambda number: run_case(tool, work, listed[number], plot, number),
                                range(len(listed))))
    skipped = [why for failures, why in results if why]
    if skipped:
        print(f"skipped: {skipped[0]}")
        return None
    return [failure for failures, _ in results for failure in failures]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("whole-file", "stops", "full-disk"))
    parser.add_argument("--bench", help="whole-file: the folder holding compare_builds/")
    parser.add_argument("--fault", choices=FAULTS)
    parser.add_argument("--tool", help="bench/compare-builds")
    parser.add_argument("--workdir", help="scratch folder, emptied first")
    args = parser.parse_args()
    if args.what == "whole-file":
        with tempfile.TemporaryDirectory() as work:
            failures = check_whole_file(args.bench, args.fault, Path(work))
    else:
        work = Path(args.workdir)
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        failures = check_end_to_end(args.tool, work,
                                    stop_cases if args.what == "stops" else full_disk_cases)
        if failures is None:
            sys.exit(SKIP)
    for failure in failures:
        print(f"outputs.{args.what}: {failure}")
    print(f"outputs.{args.what}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
