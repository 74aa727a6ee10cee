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
started is left. full-disk: the same with the outputs on a tmpfs too small for them, the report
printed whole all the same (it needs the right to mount one; skipped, with the reason, without).

Exit status: 0 passed, 1 failed, 77 skipped.
"""

import argparse
import contextlib
import csv
import errno
import fcntl
import io
import json
import os
import re
import shutil
import signal
import stat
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
    "IN_PLACE": ("handle = os.open(name, NEW_FLAGS, 0o600, dir_fd=self.folder)",
                 "handle, name = os.open(self.file.name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, "
                 "0o600, dir_fd=self.folder), self.file.name"),
    # The new file renamed over the old one without being synced first: a crash just after the
    # run can leave the file empty, the old one gone.
    "NO_FILE_FSYNC": ("            os.fsync(file.fileno())", "            pass"),
    # The new file synced before its buffered text reaches it: the sync covers an empty file,
    # and a crash can leave the output renamed into place cut short.
    "FSYNC_BEFORE_FLUSH": ("            file.flush()\n            os.fsync(file.fileno())",
                           "            os.fsync(file.fileno())\n            file.flush()"),
    # The folder not synced after the renames: a crash can bring the old files back.
    "NO_FOLDER_FSYNC": ("                    _sync_folder(plan.folder)",
                        "                    pass"),
    # Only the first output's folder synced: the outputs in another folder can come back old.
    "FIRST_FOLDER_ONLY": ("                for plan in plans:  # each folder of the set, once",
                          "                for plan in plans[:1]:"),
    # The renames open to a signal: it lands between two of them and leaves a mix.
    "NOT_DEFERRED": ("with interrupts.deferred():  # the whole set renamed and synced, or none "
                     "of it",
                     "if True:"),
}
NAMES = ("runs.csv", "runs.json", "runs.svg")
# Planted in interrupts.py: a second signal raised at once, in the middle of the clean-up.
SIGNAL_FAULTS = {
    "SECOND_RAISES": ("        return  # already stopping: a second signal must not cut the "
                      "clean-up short", "        raise Interrupted(signum)"),
}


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

    def where(name, folder):
        """The path a name relative to a folder's descriptor (or to none) stands for."""
        if folder is not None:
            name = os.path.join(os.readlink(f"/proc/self/fd/{folder}"), name)
        return os.path.realpath(name)

    def rename_recording(source, target, *, src_dir_fd=None, dst_dir_fd=None):
        """os.rename and os.replace, each call recorded with the bytes the new file holds; a
        signal after the first, or a failure at runs.json's, if asked."""
        size = os.stat(source, dir_fd=src_dir_fd, follow_symlinks=False).st_size
        calls.append(("rename", where(source, src_dir_fd), where(target, dst_dir_fd), size))
        if signalling == "fail rename" and Path(target).name == "runs.json":
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        real_replace(source, target, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)
        if not sent and signalling == "rename":
            sent.append(True)
            os.kill(os.getpid(), signal.SIGTERM)

    def fsync_recording(handle):
        """os.fsync, each call recorded by the file's name and the bytes it then holds; a
        signal at a folder's after the renames, or its failure, if asked."""
        name = os.readlink(f"/proc/self/fd/{handle}")
        calls.append(("fsync", name, os.fstat(handle).st_size))
        # A folder's after the renames (the journal's, before them, is another case's).
        after = os.path.isdir(name) and any(call[0] == "rename" for call in calls)
        if signalling == "fail sync" and after:
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        real_fsync(handle)
        if not sent and signalling == "sync" and after:
            sent.append(True)
            os.kill(os.getpid(), signal.SIGTERM)

    real_rename, real_replace, real_fsync, sent, calls = os.rename, os.replace, os.fsync, [], []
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
        ("a signal during the folder's fsync", {}, interrupts.Interrupted, "SIGTERM", new),
        # The line true of a set cut in two by the disk after its first rename, or written and
        # then not synced: it names what was written.
        ("the second rename fails", {}, Failure,
         r".*/runs\.json: cannot write it: Input/output error; .*/runs\.csv was written; "
         r".*/runs\.json, .*/runs\.svg left as they were$", {**old, "runs.csv": new["runs.csv"]}),
        ("the folder's fsync fails", {}, Failure,
         r".*/out: cannot write it: Input/output error; .*/runs\.csv, .*/runs\.json, "
         r".*/runs\.svg were written$", new),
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
        calls.clear()
        record = getattr(whole_file, "WRITTEN", None)  # what the tool's line is made from
        if record is not None:
            record.clear()
        signalling = {"a signal during the renames": "rename",
                      "a signal during the folder's fsync": "sync",
                      "the second rename fails": "fail rename",
                      "the folder's fsync fails": "fail sync"}.get(name)
        os.rename = os.replace = rename_recording
        os.fsync = fsync_recording
        outputs = [Output(folder / file, fills.get(file, lambda f, t=new[file]: f.write(t)))
                   for file in NAMES]
        try:
            whole_file.write_all(outputs)
            got = None
        except (Failure, interrupts.Interrupted) as error:
            got = error
        finally:
            os.rename, os.replace, os.fsync = real_rename, real_replace, real_fsync
        if raised is None and got is not None:
            failures.append(f"{name}: raised {got!r}")
        elif raised is not None and not (isinstance(got, raised) and re.fullmatch(line, str(got))):
            failures.append(f"{name}: raised {got!r}, expected {raised.__name__} saying {line!r}")
        held = {file: (folder / file).read_text() if (folder / file).exists() else None
                for file in NAMES}
        if held != after:
            shown = {file: text and text[:24] for file, text in held.items()}
            mixed = ", ".join(f"{file} {'new' if after[file] == new[file] else 'old'}"
                              for file in NAMES)
            failures.append(f"{name}: the files hold {shown}, expected "
                            + ("the new set" if after is new else
                               "the old set, untouched" if after is old else mixed))
        if held["runs.json"] and (folder / "runs.json").stat().st_mode & 0o777 != 0o600:
            failures.append(f"{name}: runs.json's permissions changed")
        left = sorted(set(os.listdir(folder)) - set(NAMES))
        if left:
            failures.append(f"{name}: left beside the outputs: {left}")
        # What an interrupt's line is made from: every file of a new set, none of an old one.
        recorded = record and [Path(path).name for path in record]
        if record is None or recorded != [file for file in NAMES if after[file] == new[file]]:
            failures.append(f"{name}: the record of the files written says {recorded}")
        if after is new:
            failures += [f"{name}: {failure}" for failure in sync_order(calls)]

    def trace(write):
        nonlocal signalling
        signalling = None
        calls.clear()
        os.rename = os.replace = rename_recording
        os.fsync = fsync_recording
        try:
            write()
        finally:
            os.rename, os.replace, os.fsync = real_rename, real_replace, real_fsync
        return list(calls)

    return failures + check_two_folders(whole_file, Output, work, trace) + check_long_names(
        whole_file, Output, work) + check_lock(Failure, whole_file, Output, work)


def sync_order(calls):
    """Each new file fsynced, once it holds every byte it is renamed with, before it is renamed
    into place, and each folder after the last rename into it: what a crash or a power loss just
    after the run finds otherwise is an empty or cut file, or old files back."""
    failures = []
    for k, call in enumerate(calls):
        if call[0] != "rename":
            continue
        synced = [size for kind, name, size in (c[:3] for c in calls[:k])
                  if kind == "fsync" and name == call[1]]
        if not synced:
            failures.append(f"{Path(call[2]).name} renamed into place before its new file was "
                            "fsynced")
        elif call[3] not in synced:
            failures.append(f"{Path(call[2]).name} renamed into place with {call[3]} bytes, "
                            f"its new file fsynced with {synced[-1]} only")
    renames = [k for k, call in enumerate(calls) if call[0] == "rename"]
    for folder in dict.fromkeys(os.path.dirname(calls[k][2]) for k in renames):
        last = max(k for k in renames if os.path.dirname(calls[k][2]) == folder)
        if not any(call[:2] == ("fsync", folder) for call in calls[last:]):
            failures.append(f"the folder {Path(folder).name} not fsynced after the last rename "
                            "into it")
    return failures


def check_two_folders(whole_file, Output, work, trace):
    """A set across two folders: each folder synced after the renames into it."""
    folders = [work / "first", work / "second"]
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
    outputs = [Output(folders[0] / "runs.csv", lambda file: file.write("a,b\n" * 50)),
               Output(folders[1] / "runs.json", lambda file: file.write("{}\n" * 50))]
    calls = trace(lambda: whole_file.write_all(outputs))
    return [f"a set in two folders: {failure}" for failure in sync_order(calls)]


def check_long_names(whole_file, Output, work):
    """Every legal name written, the longest too: the new file beside it must fit the limit on
    a name as well."""
    failures = []
    for name in ("n" * 238 + ".csv", "n" * 251 + ".csv", "é" * 125 + "n.csv"):
        folder = work / "long"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        (folder / name).write_text("old\n")
        try:
            whole_file.write_all([Output(folder / name, lambda file: file.write("new\n"))])
        except Exception as error:
            failures.append(f"a name of {len(name.encode())} bytes: ...{str(error)[-120:]}")
            continue
        if sorted(os.listdir(folder)) != [name] or (folder / name).read_text() != "new\n":
            failures.append(f"a name of {len(name.encode())} bytes: the folder holds "
                            f"{[(n[:20], len(n.encode())) for n in os.listdir(folder)]}")
    return failures


HOLD = ("import fcntl, os, sys, time\n"
        "handle = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT)\n"
        "fcntl.flock(handle, fcntl.LOCK_EX)\n"
        "print('held', flush=True)\n"
        "time.sleep(600)\n")


def check_lock(Failure, whole_file, Output, work):
    """One run at a time per output set: another run's lock (the lock file .NAME.lock beside
    the first output) refused under no waiting, or waited for, the set written only once it is
    released; the lock file of a run killed while holding it blocks nothing. No lock file left."""
    folder = work / "locked"
    lock = folder / ".runs.csv.lock"
    failures = []
    for case in ("held, not waiting", "held, waiting", "left by a killed run"):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        for file in NAMES:
            (folder / file).write_text(f"the old {file}\n")
        outputs = [Output(folder / file, lambda f, n=file: f.write(f"the new {n}\n"))
                   for file in NAMES]
        holder = subprocess.Popen([sys.executable, "-c", HOLD, str(lock)], stdout=subprocess.PIPE,
                                  text=True)
        holder.stdout.readline()
        if case == "left by a killed run":
            holder.kill()
            holder.wait()
        said, seen = [], []

        def notice(line):
            said.append(line)
            seen.append([(folder / file).read_text() for file in NAMES])
            holder.kill()  # the other run ends: its lock goes with it
            holder.wait()

        try:
            whole_file.write_all(outputs, wait=case != "held, not waiting", notice=notice)
            got = None
        except Failure as failure:
            got = failure
        finally:
            holder.kill()
            holder.wait()
        held = [(folder / file).read_text().split()[1] for file in NAMES]
        if case == "held, not waiting":
            if not (got and got.status == 2 and re.fullmatch(
                    r"\S*/runs\.csv: another run is writing it \(its lock \S*/\.runs\.csv\.lock "
                    r"is held\); \S*/runs\.csv, \S*/runs\.json, \S*/runs\.svg left as they were",
                    str(got))):
                failures.append(f"lock {case}: {got!r}, expected status 2 and the line that "
                                "another run is writing the set")
            if held != ["old"] * 3:
                failures.append(f"lock {case}: the files hold the {held} ones, not the old")
        else:
            if got is not None:
                failures.append(f"lock {case}: {got}")
            if held != ["new"] * 3:
                failures.append(f"lock {case}: the files hold the {held} ones, not the new")
            waited = case == "held, waiting"
            if waited and not (len(said) == 1 and re.fullmatch(
                    r"waiting for another run writing \S*/runs\.csv \(its lock \S*\)", said[0])
                    and seen[0] == [f"the old {file}\n" for file in NAMES]):
                failures.append(f"lock {case}: said {said}, the files then {seen}: expected "
                                "one line, and the old files until the lock was released")
            if not waited and said:
                failures.append(f"lock {case}: waited ({said}) for a lock nobody holds")
        # The holder's own lock file is its to remove; one taken over is the writer's.
        left = sorted(set(os.listdir(folder)) - set(NAMES)
                      - ({lock.name} if case == "held, not waiting" else set()))
        if left:
            failures.append(f"lock {case}: left beside the outputs: {left}")
    return failures


# ---- A second signal: the clean-up ends first --------------------------------------------------
def delivered(signum):
    """Sends the signal to this process and gives its handler the time to run."""
    os.kill(os.getpid(), signum)
    for _ in range(100):
        time.sleep(0.001)


def check_signals(bench, fault, work):
    """The first signal ends the run as Interrupted; a second one, in the clean-up (a deferred
    block, where the scratch folder goes and the new files are removed) or while the tool
    unwinds, must not cut it short: the clean-up runs to its end, and nothing more is raised."""
    sys.dont_write_bytecode = True
    package_with_fault(bench, work, "interrupts.py", fault, SIGNAL_FAULTS)
    from compare_builds import interrupts
    interrupts.install()
    failures, done = [], []
    try:
        delivered(signal.SIGTERM)
        failures.append("the first signal raised nothing")
    except interrupts.Interrupted:
        pass
    for second, where in ((signal.SIGINT, "inside the clean-up"),
                          (signal.SIGHUP, "while the tool unwinds")):
        done.clear()
        try:
            inside = where == "inside the clean-up"
            with interrupts.deferred() if inside else contextlib.nullcontext():
                done.append("begun")
                delivered(second)
                done.append("ended")
        except interrupts.Interrupted as raised:
            failures.append(f"a second signal {where} raised {raised} at once: the clean-up "
                            f"went no further than {done}")
    return failures


# ---- What the tools may write: before any work, and their own files ---------------------------
BEGIN = "<!-- made by bench/machines-table: begin -->"
END = "<!-- made by bench/machines-table: end -->"
# The README's markers, damaged: a stale block or a stray marker would be kept.
MARKERS = {
    "a second block": ["# R", BEGIN, "old", END, "between", BEGIN, "stale", END, "after"],
    "a doubled begin": ["# R", BEGIN, BEGIN, "old", END, "after"],
    "a doubled end": ["# R", BEGIN, "old", END, END, "after"],
    "the end before the begin": ["# R", END, "old", BEGIN, "after"],
    "an end alone": ["# R", "old", END, "after"],
}
FOUND = r"(no '<!--[^']+-->'|'<!--[^']+-->' at lines? [0-9, ]+)"  # what the line says of a marker


def fingerprint(path):
    """What a path is, without following it or reading it: its kind, device and bytes."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(status.st_mode):
        return ("symlink", os.readlink(path))
    if stat.S_ISREG(status.st_mode):
        return ("file", status.st_ino, Path(path).read_bytes())
    return (stat.S_IFMT(status.st_mode), status.st_rdev, status.st_ino)


def project_copy(bench, work):
    """The tools in a project of their own that git tracks, whose files they are asked to
    write over: the project's, never the real one's."""
    root = work / "project"
    shutil.copytree(Path(bench), root / "bench", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copyfile(Path(bench).parent / "struct_array_traverse.cpp",
                    root / "struct_array_traverse.cpp")
    for command in (["init", "-q"], ["add", "-A"]):
        if subprocess.run(["git", "-C", str(root), *command], capture_output=True).returncode:
            return None
    return root


def target_cases(bench, work):
    """name, tool, arguments, status, the one line on stderr (a regex), the paths that must be
    as they were (None: made here), and what each written file must hold afterwards."""
    fifo, link, dead = work / "fifo", work / "link", work / "dead"
    os.mkfifo(fifo)
    link.symlink_to(fifo)
    device = work / "null"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        device = None  # made only with CAP_MKNOD: the case is left out, and says so
    project = project_copy(bench, work)
    bad = work / "bad.cpp"
    bad.write_text("int main() { return undeclared; }\n")
    long_names = {f"{n} bytes": work / ("n" * (n - 3) + ".md") for n in (242, 255, 256)}
    long_names["255 bytes, in two-byte characters"] = work / ("é" * 126 + ".md")
    too_long, longest = long_names["256 bytes"], long_names["255 bytes"]
    page = work / "page.md"
    tool = Path(bench) / "compare-builds"
    table = Path(bench) / "machines-table"
    # Every compare-builds case would be refused next at --precision 1: a run whose outputs
    # pass the checks fails there, before any build.
    refused = ["1", "--match", "^gcc-O2-x86-64$", "--source", str(bad), "--precision", "1"]
    reaches = r"--precision '1' is not a percentage above 0 and below 100, such as 1%"
    cannot = r"\S*: cannot write it: "
    cases = [
        ("compare-builds: a FIFO", tool, [*refused, "--csv", fifo], 2,
         rf"--csv {cannot}it is a FIFO, not a regular file", [fifo], {}),
        ("compare-builds: a symlink to a FIFO", tool, [*refused, "--json", link], 2,
         rf"--json {cannot}it is a FIFO, not a regular file", [fifo, link], {}),
        ("compare-builds: /proc/version", tool, [*refused, "--json", "/proc/version"], 2,
         r"--json /proc/version: cannot write it: /proc is on a proc file system, which takes "
         r"no new files", [], {}),
        ("compare-builds: a name of 256 bytes", tool, [*refused, "--csv", too_long], 2,
         rf"--csv {cannot}a name of 256 bytes, longer than the 255 a file's name may have",
         [], {}),
        ("compare-builds: a name of 255 bytes", tool, [*refused, "--csv", longest], 2, reaches,
         [longest], {}),
        ("machines-table: a FIFO", table, ["--page", fifo], 2,
         rf"--page {cannot}it is a FIFO, not a regular file", [fifo], {}),
        ("machines-table: a name of 256 bytes", table, ["--page", too_long], 2,
         rf"--page {cannot}a name of 256 bytes, longer than the 255 a file's name may have",
         [], {}),
        *[(f"machines-table: a name of {n}", table, ["--page", path], 0, None, [],
           {path: "page"}) for n, path in long_names.items() if n != "256 bytes"],
        ("machines-table: a symlink to the page", table, ["--page", link.with_name("to-page")],
         0, None, [link.with_name("to-page")], {page: "page"}),
        ("machines-table: a README with CRLF line ends", table, ["--readme", work / "crlf.md"],
         0, None, [], {work / "crlf.md": "crlf"}),
        # Taken for the dead run's: removed first, with a line, and never waited for.
        ("machines-table: a lock left by a killed run", table,
         ["--page", dead / "page.md", "--no-wait"], 0,
         r"removed \S*/dead/\.page\.md\.lock: the lock of a run that is gone \(no process "
         r"holds it\)", [], {dead / "page.md": "page"}),
        *[(f"machines-table: a README with {damage}", table, ["--readme", work / f"{n}.md"], 2,
           r"\S*: the page's tables go between one begin marker and one end marker after it; "
           rf"this file has {FOUND} and {FOUND}", [work / f"{n}.md"], {})
          for n, damage in enumerate(MARKERS)],
    ]
    for n, lines in enumerate(MARKERS.values()):
        (work / f"{n}.md").write_text("\n".join(lines) + "\n")
    (work / "crlf.md").write_bytes(f"# R\r\n\r\n{BEGIN}\r\nold\r\n{END}\r\nafter\r\n".encode())
    page.write_text("an older page\n")
    link.with_name("to-page").symlink_to(page.name)
    dead.mkdir()
    (dead / "page.md").write_text("an older page\n")
    holder = subprocess.Popen([sys.executable, "-c", HOLD, str(dead / ".page.md.lock")],
                              stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    holder.kill()  # killed holding its lock: the file stays, the lock goes
    holder.wait()
    for n, name in long_names.items():
        if n != "256 bytes":  # a name no file can have
            name.write_text("older\n")
    if device is not None:
        cases.append(("compare-builds: a character device", tool, [*refused, "--json", device],
                      2, rf"--json {cannot}it is a character device, not a regular file",
                      [device], {}))
    if project is not None:
        cases += [
            ("compare-builds: its own script", project / "bench" / "compare-builds",
             [*refused, "--csv", project / "bench" / "compare-builds"], 2,
             rf"--csv {cannot}it is a file of the project \(git tracks it\)",
             [project / "bench" / "compare-builds"], {}),
            ("compare-builds: a source of the project", project / "bench" / "compare-builds",
             [*refused, "--json", project / "bench" / "reference_passes.cpp"], 2,
             rf"--json {cannot}it is a file of the project \(git tracks it\)",
             [project / "bench" / "reference_passes.cpp"], {}),
            ("machines-table: its own script", project / "bench" / "machines-table",
             ["--docs", Path(bench).parent / "docs", "--page",
              project / "bench" / "machines-table"], 2,
             rf"--page {cannot}it is a file of the project \(git tracks it\)",
             [project / "bench" / "machines-table"], {}),
        ]
    skipped = ([] if device else ["a character device (mknod needs CAP_MKNOD)"]) + (
        [] if project else ["the project's own files (git cannot make a repository here)"])
    return cases, skipped


def lock_cases(bench, work):
    """machines-table beside another run's lock, held by a process of this check: --no-wait
    refuses; without it the tool waits, saying so, and writes once the lock is released; a
    SIGTERM while it waits ends it, the page as it was."""
    table = Path(bench) / "machines-table"
    failures = []
    for wait in (False, True, "SIGTERM"):
        folder = work / {False: "no-wait", True: "waits", "SIGTERM": "stopped"}[wait]
        folder.mkdir()
        page = folder / "page.md"
        page.write_text("an older page\n")
        holder = subprocess.Popen([sys.executable, "-c", HOLD, str(folder / ".page.md.lock")],
                                  stdout=subprocess.PIPE, text=True)
        holder.stdout.readline()
        run = subprocess.Popen([str(table), "--page", str(page),
                                *([] if wait else ["--no-wait"])],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = run.stderr.readline()
        before = page.read_text()
        if wait == "SIGTERM":
            run.terminate()
            try:
                run.wait(timeout=20)
            except subprocess.TimeoutExpired:
                run.kill()
        holder.kill()
        holder.wait()
        out, rest = run.communicate(timeout=120)
        name = {False: "another run's lock, --no-wait", True: "waiting for another run's lock",
                "SIGTERM": "a SIGTERM while waiting for another run's lock"}[wait]
        waiting = (r"machines-table: waiting for another run writing \S*/page\.md \(its lock "
                   r"\S*/\.page\.md\.lock\)\n")
        expected = {False: r"machines-table: \S*/page\.md: another run is writing it \(its lock "
                           r"\S*/\.page\.md\.lock is held\); \S*/page\.md left as it was\n",
                    True: waiting, "SIGTERM": waiting}[wait]
        status, after_line = {False: (2, ""), True: (0, ""), "SIGTERM": (
            143, r"machines-table: interrupted by SIGTERM; \S*/page\.md left as it was\n")}[wait]
        if run.returncode != status or not re.fullmatch(expected, line) or not re.fullmatch(
                after_line, rest):
            failures.append(f"{name}: status {run.returncode}, stderr {line + rest!r}")
        if before != "an older page\n":
            failures.append(f"{name}: the page written while another run held the lock")
        after = page.read_text()
        if (after == "an older page\n") == (wait is True):
            failures.append(f"{name}: the page {'not ' if wait is True else ''}written")
        # The holder's lock file stays where it never let go; one the tool took over goes.
        left = sorted(set(os.listdir(folder)) - {"page.md", ".page.md.lock"} | (
            {".page.md.lock"} & set(os.listdir(folder)) if wait is True else set()))
        if left:
            failures.append(f"{name}: left beside the page: {left}")
    return failures


def check_targets(bench, work):
    sys.dont_write_bytecode = True
    cases, skipped = target_cases(bench, work)
    made = subprocess.run([str(Path(bench) / "machines-table")], capture_output=True, text=True)
    sys.path.insert(0, str(bench))
    from compare_builds.machines_page import block
    tables = block(made.stdout)
    crlf = "".join(line + "\r\n" for line in ["# R", "", *tables, "after"]).encode()
    failures = []
    for name, tool, args, status, line, kept, written in cases:
        before = {path: fingerprint(path) for path in kept}
        run = subprocess.run([str(tool), *map(str, args)], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=120)
        said = run.stderr.splitlines()
        prefix = f"{Path(tool).name}: "
        if run.returncode != status or len(said) != (0 if line is None else 1) or (
                line and not re.fullmatch(re.escape(prefix) + line, said[0])):
            failures.append(f"{name}: status {run.returncode}, stderr {said}; expected status "
                            f"{status} and " + (f"one line matching {line!r}" if line else
                                                "nothing"))
        for path in kept:
            if fingerprint(path) != before[path]:
                failures.append(f"{name}: {path.name[:40]} is {fingerprint(path)!r:.80}, not what "
                                f"it was, {before[path]!r:.80}")
        for path, what in written.items():
            data = path.read_bytes()
            if data != (made.stdout.encode() if what == "page" else crlf):
                failures.append(f"{name}: {path.name[:40]} holds {data[:60]!r}..., not the new "
                                f"{what}")
        folders = {work, *(p.parent for p in written)}
        left = [p.name for folder in folders for p in folder.iterdir()
                if p.name.endswith((".new", ".lock"))]
        if left:
            failures.append(f"{name}: left behind: {left}")
    for why in skipped:
        print(f"outputs.targets: left out, {why}")
    return failures + lock_cases(bench, work)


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
            *(["--no-cache"] if how.get("fresh") else []),
            *(["--no-wait"] if how.get("lock") else [])]
    for option, n in options.items():
        if n in names:
            args += [option, str(outputs / n)]
    failures = []
    lock = None
    try:
        if how.get("lock"):  # another run writing the same set holds its lock all along
            lock = os.open(outputs / ".runs.csv.lock", os.O_RDONLY | os.O_CREAT)
            fcntl.flock(lock, fcntl.LOCK_EX)
        run = subprocess.Popen([*shell, tool, *args], stdout=stdout, stderr=stderr, env=env,
                               stdin=subprocess.DEVNULL)
        for stream in (stdout, stderr):
            if isinstance(stream, int) and stream >= 0:
                os.close(stream)
            elif hasattr(stream, "close"):
                stream.close()
        said, complaint = run.communicate(timeout=900)
        if lock is not None:  # the other run's, not this one's to leave or take
            os.close(lock)
            lock = None
            os.unlink(outputs / ".runs.csv.lock")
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
        if said is not None and (files == "new" or how.get("report")) and not (
                b"What one pass executes" in said and said.endswith(b"\n")):
            failures.append(f"the report on stdout is not whole: {said[-200:]!r}")
        for n in names:
            data = (outputs / n).read_bytes() if (outputs / n).exists() else None
            if files == "old" and data != old[n]:
                failures.append(f"{n} holds {data[:100]!r}, expected the older run's, untouched")
            # "written": the new set, and no report after an interrupt
            if files in ("new", "written") and (data is None or not valid(n, data)):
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
        if lock is not None:
            os.close(lock)
        if how.get("disk"):
            subprocess.run(["umount", str(outputs)], capture_output=True)
    return [f"{name}: {failure}" for failure in failures], None


def reclaimed(tool, args, env, scratch, outputs, names, leaves, pid):
    """What a killed run left (leaves: its scratch folder in TMPDIR, or a new file and the lock
    beside the outputs) is removed by the next run, with a line each."""
    folders = sorted(os.listdir(scratch))
    new_files = sorted(set(os.listdir(outputs)) - set(names))
    lines = [f"compare-builds: removed {scratch / entry}: the scratch folder of a run that is "
             f"gone (pid {pid})" for entry in folders]
    for entry in new_files:
        output = [n for n in names if entry.startswith((f".{n}.{pid}.", f".{n}.{pid}-"))]
        lines.append(f"compare-builds: removed {outputs / entry}: " + (
            "the lock of a run that is gone (no process holds it)" if entry.endswith(".lock")
            else f"the new {output[0] if output else '?'} of a run that is gone (pid {pid})"))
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
    written = (r"\S*/runs[.]csv, \S*/runs[.]json" + (r", \S*/runs[.]svg" if plot else "")
               + " written")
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
        # Killed with the CSV's new file ready: the next run removes it and the set's lock.
        ("SIGKILL once the CSV is ready", {"at": "write:runs.csv", "signal": "KILL",
                                           "leaves": "new"}, -9, None, "old"),
        # From the first rename on, the set is finished and the line says it was written.
        ("SIGTERM during the renames", {"at": "rename:runs.csv", "signal": "TERM"}, 143,
         rf"interrupted by SIGTERM while writing the outputs; {written}", "written"),
        ("SIGINT during the folder's fsync", {"at": "sync:outputs", "signal": "INT"}, 130,
         rf"interrupted by SIGINT while writing the outputs; {written}", "written"),
        # Another run writing the same set: with --no-wait, one line and status 2.
        ("another run's lock, --no-wait", {"lock": True}, 2,
         r"\S*/runs[.]csv: another run is writing it \(its lock \S*/[.]runs[.]csv[.]lock is "
         rf"held\); {untouched}", "old"),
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
    # The report is the run's all the same: printed whole, the line after it.
    return [("disk full", {"disk": "16k", "report": True}, 1,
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
    parser.add_argument("what", choices=("whole-file", "signals", "targets", "stops",
                                         "full-disk"))
    parser.add_argument("--bench", help="whole-file, signals: the folder holding compare_builds/")
    parser.add_argument("--fault", choices={**FAULTS, **SIGNAL_FAULTS})
    parser.add_argument("--tool", help="bench/compare-builds")
    parser.add_argument("--workdir", help="scratch folder, emptied first")
    args = parser.parse_args()
    if args.fault and args.fault not in (FAULTS if args.what == "whole-file" else SIGNAL_FAULTS):
        parser.error(f"--fault {args.fault} is not a fault of {args.what}")
    if args.what in ("whole-file", "signals", "targets"):
        check = {"whole-file": check_whole_file, "signals": check_signals,
                 "targets": lambda bench, _, work: check_targets(bench, work)}[args.what]
        with tempfile.TemporaryDirectory() as work:
            failures = check(args.bench, args.fault, Path(work))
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
