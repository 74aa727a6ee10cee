"""What a run keeps on disk while it runs, named for the run, so that a later run can tell when
its run has died and remove it: the scratch folder, compare-builds.PID-START.XXXXXXXX in
$TMPDIR (the run's pid and its start time since boot, in clock ticks, which a later process of
the same pid does not share), and each output's new file, .NAME.PID-START.XXXXXXXX.new beside
the file it replaces (whole_file.new_file_prefix; NAME cut where the folder's limit needs it);
each output's lock, which no process holds once its run is gone; and a set's journal,
.PID-START.XXXXXXXX.journal beside each of its files, which names the set's new files in the
order they are renamed: a run killed between two renames left a half-done set, which the next
run finishes from it. bench/machines-table and
bench/render write through whole_file too, and remove what a dead run left beside their outputs.
The compilers and every other child are given a TMPDIR inside the scratch folder, so that its
removal takes their temporary files with it."""

import errno
import fcntl
import json
import os
import re
import shutil
import stat
import tempfile
from pathlib import Path

from compare_builds import Failure, whole_file

SCRATCH = "compare-builds."
SCRATCH_NAME = re.compile(r"compare-builds\.([0-9]+)-([0-9]+)\.[a-z0-9_]{8}")
# After the pid (and the start time, but in an older run's), the 8 random characters.
NEW_NAME = re.compile(r"\..*\.([0-9]+)(?:-([0-9]+|None))?\.[a-z0-9_]{8}\.new")
JOURNAL_NAME = re.compile(r"\.([0-9]+)-([0-9]+|None)\.[a-z0-9_]{8}\.journal")
# What a run's scratch folder takes at its fullest a build (its build folder, its proof's work,
# the compilers' temporary files), twice over: at its fullest it held 48.5 MiB with the default
# --match's 12 builds and 112 MiB with all 28, about 4 MiB a build.
PER_BUILD = 8 << 20
PROBE = 64 << 10  # a probe's bytes, written and synced: a folder that cannot take them is full


start_time = whole_file.start_time


def _refusal(folder, why):
    given = os.environ.get("TMPDIR", "")
    name = f"TMPDIR {folder}" if given else f"{folder} (TMPDIR is unset)"
    return Failure(f"{name}: cannot hold the run's scratch folder: {why}", 2)


def temporary_folder():
    """The folder the scratch goes in, $TMPDIR or /tmp where it is unset or empty, checked to
    take a file before any work: a Failure, status 2, that names it where it cannot."""
    folder = Path(os.environ.get("TMPDIR", "") or "/tmp")

    def refuse(why):
        return _refusal(folder, why)

    try:
        if not stat.S_ISDIR(folder.stat().st_mode):
            raise refuse("it is not a folder")
    except FileNotFoundError:
        raise refuse("there is no such folder") from None
    except OSError as error:
        raise refuse(_reason(error)) from None
    try:
        handle, probe = tempfile.mkstemp(prefix=".compare-builds-probe.", dir=folder)
    except OSError as error:
        raise refuse(_reason(error)) from None
    try:
        os.unlink(probe)  # written to unlinked: nothing is left, however the run ends
        os.write(handle, b"\0" * PROBE)
        os.fsync(handle)
    except OSError as error:
        raise refuse(_reason(error)) from None
    finally:
        os.close(handle)
    return folder


def check_room(folder, builds):
    """Before any build: room in folder for the scratch of a run of this many builds."""
    try:
        found = os.statvfs(folder)
    except OSError as error:
        raise _refusal(folder, _reason(error)) from None
    free, needed = found.f_bavail * found.f_frsize, builds * PER_BUILD
    if free < needed:
        raise _refusal(folder, f"it has {free / (1 << 20):.1f} MiB free, and a run of {builds} "
                               f"builds needs {needed >> 20} MiB")


def _reason(error):
    if error.errno == errno.EROFS:
        return "it is on a read-only file system"
    if error.errno in (errno.ENOSPC, errno.EDQUOT):
        return "it is full"
    return error.strerror or str(error)


def scratch_folder(parent):
    """A new scratch folder in parent, named for this run."""
    pid = os.getpid()
    return Path(tempfile.mkdtemp(prefix=f"{SCRATCH}{pid}-{start_time(pid)}.", dir=parent))


def _ours(path, kind):
    """Whether path is, without following a link, a kind (S_ISDIR, S_ISREG) of ours."""
    try:
        found = os.lstat(path)
    except OSError:
        return False
    return kind(found.st_mode) and found.st_uid == os.geteuid()


def reclaim(parent, outputs, say):
    """Removes what a run now gone left behind, with a line each (say): the scratch folders in
    parent, where there is one (None: a tool that makes none, bench/machines-table and
    bench/render, which look only beside their outputs), and the new files and the lock beside
    each output; a living run's are left alone. First, a set a run now gone began to rename is
    finished from its journal beside any of the outputs, and the line says so."""
    if parent is not None:  # never os.listdir(None), which lists the current folder
        _reclaim_scratch(Path(parent), say)
    files = [whole_file.target(output) for output in outputs]  # the files they replace
    for folder in dict.fromkeys(file.parent for file in files):
        _finish_sets(folder, say)
    for file in files:
        _reclaim_beside(file, say)


def _reclaim_scratch(parent, say):
    try:
        names = os.listdir(parent)
    except OSError:
        names = []
    for name in names:
        found = SCRATCH_NAME.fullmatch(name)
        path = parent / name
        if not found or not _ours(path, stat.S_ISDIR):
            continue
        pid, started = map(int, found.groups())
        if start_time(pid) == started:
            continue  # its run is still running
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path):
            say(f"removed {path}: the scratch folder of a run that is gone (pid {pid})")


def _reclaim_beside(output, say):
    try:
        names = os.listdir(output.parent)
    except OSError:
        return
    for name in names:
        found = NEW_NAME.fullmatch(name)
        path = output.parent / name
        if not found or not _ours(path, stat.S_ISREG):
            continue
        pid, started = int(found.group(1)), found.group(2)
        run = pid if started is None else f"{pid}-{started}"
        if not name.startswith(whole_file.new_file_prefix(output, run)):
            continue  # another file's
        if start_time(pid) is not None and (started is None or str(start_time(pid)) == started):
            continue  # its run may still be writing it (a bare pid: an older run's name)
        try:
            path.unlink()
        except OSError:
            continue
        say(f"removed {path}: the new {output.name} of a run that is gone (pid {pid})")
    lock = whole_file.lock_path(output)
    if _ours(lock, stat.S_ISREG) and _unheld_removed(lock):
        say(f"removed {lock}: the lock of a run that is gone (no process holds it)")


def _unheld_removed(lock):
    """Removes a lock file no process holds, taking it first as a run would: a run that opens
    it meanwhile waits, then finds it gone and takes a new one (whole_file._lock)."""
    handle = _taken(lock)
    if handle is None:
        return False
    try:
        os.unlink(lock)
        return True
    except OSError:
        return False
    finally:
        os.close(handle)


def _finish_sets(folder, say):
    """Finishes each set a run now gone began to rename, from its journal in folder: each new
    file still there is renamed over its file, in the journal's order, where that file is still a
    regular file or none, and each folder synced; then the journals go. A journal the run never
    wrote whole was written before any rename: it goes, and the new files with it (below)."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        found = JOURNAL_NAME.fullmatch(name)
        path = folder / name
        if not found or not _ours(path, stat.S_ISREG):
            continue
        pid, started = int(found.group(1)), found.group(2)
        if str(start_time(pid)) == started:
            continue  # its run is still renaming it
        handle = _taken(path)
        if handle is None:
            continue  # another run is finishing it
        pairs = _journal_of(path)
        try:
            if pairs is None:
                path.unlink()
                say(f"removed {path}: the journal of a run that is gone (pid {pid}), which it "
                    "never finished writing: its set was never renamed")
                _roll_back(folder, pid, started, say)
                continue
            if not all(_journal_of(where / name) == pairs for where in {p[0] for p in pairs}):
                # A copy missing or cut: the run died while it wrote them, before any rename.
                say(_roll_back_set(f"{pid}-{started}", pairs, name))
                continue
            say(_finish(f"{pid}-{started}", pairs, name))
            for lock in dict.fromkeys(whole_file.lock_path(where / old) for where, _, old in pairs):
                if _ours(lock, stat.S_ISREG) and _unheld_removed(lock):
                    say(f"removed {lock}: the lock of a run that is gone (no process holds it)")
        finally:
            os.close(handle)


def _journal_of(path):
    """The pairs (folder, new file's name, file's name) a journal names, or None where it is
    missing or cut."""
    try:
        with open(path, "rb") as file:
            pairs = json.loads(file.read(1 << 20))["set"]
        return [(Path(where), str(new), str(old)) for where, new, old in pairs]
    except (OSError, ValueError, KeyError, TypeError):
        return None


def _roll_back_set(run, pairs, journal):
    """Removes the new files and the journals of a set never renamed; the line that says so."""
    for folder, new, old in pairs:
        if "/" not in new + old and new.startswith(whole_file.new_file_prefix(folder / old, run)) \
                and _ours(folder / new, stat.S_ISREG):
            try:
                (folder / new).unlink()
            except OSError:
                pass
    for folder in dict.fromkeys(folder for folder, _, _ in pairs):
        try:
            (folder / journal).unlink()
        except OSError:
            pass
    every = ", ".join(str(folder / old) for folder, _, old in pairs)
    return (f"rolled back the set of a run that is gone (pid {run.split('-')[0]}), {every}: it "
            "died before its first rename; its new files removed, every file left as it was")


def _roll_back(folder, pid, started, say):
    """Removes the new files the run of that pid and start time left in folder, whichever file
    each was for: its set was never renamed."""
    for name in sorted(os.listdir(folder)):
        found = NEW_NAME.fullmatch(name)
        if found and found.groups() == (str(pid), started) and _ours(folder / name, stat.S_ISREG):
            try:
                (folder / name).unlink()
            except OSError:
                continue
            say(f"removed {folder / name}: a new file of the set a run now gone (pid {pid}) "
                "never renamed")


def _taken(path):
    """A descriptor of path with its lock taken, where no other run holds it and it is still
    the file at its path; else None."""
    try:
        handle = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # Still the file at its path: another run may have removed this one meanwhile, and a
        # living run taken a new one there, which is its own.
        now, held = os.stat(path, follow_symlinks=False), os.fstat(handle)
        if (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino):
            return handle
    except OSError:
        pass
    os.close(handle)
    return None


def _finish(run, pairs, journal):
    """Renames what is left of a dead run's set (run: its PID-START), in order; the line that
    says what it did."""
    done, kept = [], []
    folders = {}
    for folder, new, old in pairs:
        target = folder / old
        ours = "/" not in new + old and NEW_NAME.fullmatch(new) and new.startswith(
            whole_file.new_file_prefix(target, run))
        if not ours or not _ours(folder / new, stat.S_ISREG):
            continue  # renamed already, or not a new file of the set's
        try:
            handle = folders.get(folder)
            if handle is None:
                handle = folders[folder] = os.open(folder, os.O_RDONLY | os.O_DIRECTORY
                                                   | os.O_CLOEXEC)
            try:
                status = os.stat(old, dir_fd=handle, follow_symlinks=False)
            except FileNotFoundError:
                status = None
            if status is not None and whole_file.not_regular(status):
                os.unlink(new, dir_fd=handle)
                kept.append(f"{target} ({whole_file.not_regular(status)} now)")
                continue
            os.rename(new, old, src_dir_fd=handle, dst_dir_fd=handle)
            done.append(str(target))
        except OSError as error:
            kept.append(f"{target} ({whole_file.reason(error)})")
    for folder, handle in folders.items():
        try:
            os.fsync(handle)
        except OSError:
            pass
        os.close(handle)
    for folder in dict.fromkeys(folder for folder, _, _ in pairs):
        try:
            os.unlink(folder / journal)
        except OSError:
            pass
    every = ", ".join(str(folder / old) for folder, _, old in pairs)
    line = f"finished the set of a run that is gone (pid {run.split('-')[0]}), {every}: "
    line += (", ".join(done) + " renamed into place") if done else "nothing left to rename"
    before = len(pairs) - len(done) - len(kept)
    if done and before:
        line += f"; {before} renamed by the run itself"
    if kept:
        line += "; left as they are: " + ", ".join(kept)
    return line
