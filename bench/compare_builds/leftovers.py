"""What a run keeps on disk while it runs, named for the run, so that a later run can tell when
its run has died and remove it: the scratch folder, compare-builds.PID-START.XXXXXXXX in
$TMPDIR (the run's pid and its start time since boot, in clock ticks, which a later process of
the same pid does not share), and each output's new file, .NAME.PID.XXXXXXXX.new beside it.
The compilers and every other child are given a TMPDIR inside the scratch folder, so that its
removal takes their temporary files with it."""

import errno
import os
import re
import shutil
import stat
import tempfile
from pathlib import Path

from compare_builds import Failure

SCRATCH = "compare-builds."
SCRATCH_NAME = re.compile(r"compare-builds\.([0-9]+)-([0-9]+)\.[a-z0-9_]{8}")
RANDOM = r"[a-z0-9_]{8}"  # tempfile's own names
# What a run's scratch folder takes at its fullest a build (its build folder, its proof's work,
# the compilers' temporary files), twice over: at its fullest it held 48.5 MiB with the default
# --match's 12 builds and 112 MiB with all 28, about 4 MiB a build.
PER_BUILD = 8 << 20
PROBE = 64 << 10  # a probe's bytes, written and synced: a folder that cannot take them is full


def start_time(pid):
    """The process's start time since boot in clock ticks, or None where there is no such
    process."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            return int(file.read().rsplit(b")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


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


def new_file_prefix(path):
    """The name an output's new file starts with, beside it; tempfile adds the rest."""
    return f".{Path(path).name}.{os.getpid()}."


def _ours(path, kind):
    """Whether path is, without following a link, a kind (S_ISDIR, S_ISREG) of ours."""
    try:
        found = os.lstat(path)
    except OSError:
        return False
    return kind(found.st_mode) and found.st_uid == os.geteuid()


def reclaim(parent, outputs, say):
    """Removes the scratch folders in parent and the new files beside each output that a run
    now gone left behind, with a line each (say); a living run's are left alone."""
    try:
        names = os.listdir(parent)
    except OSError:
        names = []
    for name in names:
        found = SCRATCH_NAME.fullmatch(name)
        path = Path(parent) / name
        if not found or not _ours(path, stat.S_ISDIR):
            continue
        pid, started = map(int, found.groups())
        if start_time(pid) == started:
            continue  # its run is still running
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path):
            say(f"removed {path}: the scratch folder of a run that is gone (pid {pid})")
    for output in outputs:
        output = Path(output)
        pattern = re.compile(rf"\.{re.escape(output.name)}\.([0-9]+)\.{RANDOM}\.new")
        try:
            names = os.listdir(output.parent)
        except OSError:
            continue
        for name in names:
            found = pattern.fullmatch(name)
            path = output.parent / name
            if not found or not _ours(path, stat.S_ISREG):
                continue
            pid = int(found.group(1))
            if start_time(pid) is not None:
                continue  # its run may still be writing it
            try:
                path.unlink()
            except OSError:
                continue
            say(f"removed {path}: the new {output.name} of a run that is gone (pid {pid})")
