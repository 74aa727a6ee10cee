"""Every file the tools write is the old one or the new one, never a mix, whatever stops them:
each is written to a new file beside it, flushed and synced, and renamed over it only once every
file of the same run is ready; any failure or interrupt before then removes the new files and
leaves every old one as it was. Once the first is renamed the set is finished, whatever comes.

Only a regular file is ever replaced: a device, FIFO or socket, a file of the project's own, a
file system that takes no new files (/proc, /sys) and a name too long for its folder are refused
before any work (check). A symlink's target is what is replaced, the link kept. One run at a
time writes a set: a lock file beside the first output, held from the first write to the last
rename, then removed; one left by a killed run is taken over by the next, since the kernel drops
a dead process's lock."""

import contextlib
import errno
import fcntl
import functools
import os
import re
import stat
import subprocess
import tempfile
from collections import namedtuple
from pathlib import Path

from compare_builds import Failure, interrupts

# path; fill(file), which writes the whole content; whether the file is opened as bytes.
Output = namedtuple("Output", "path fill binary", defaults=(False,))

# Every output this process has renamed into place, as named: what an interrupt's line says.
WRITTEN = []
NAME_MAX = 255  # Linux's, where the folder does not say
# The new file's name: "." + NAME + "." + the run's pid + "." + mkstemp's 8 characters + ".new",
# the pid's bytes and its dot besides these.
NEW_EXTRA, LOCK_EXTRA = 14, 6
# File systems that take no new files, whose names a rename would only fail on.
NO_NEW_FILES = {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "debugfs", "tracefs",
                "securityfs", "configfs", "pstore", "bpf", "efivarfs", "fusectl", "mqueue",
                "binfmt_misc", "autofs", "nsfs", "rpc_pipefs"}
KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"),
         (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a FIFO"),
         (stat.S_ISSOCK, "a socket"))


def reason(error):
    """strerror's words, as the line of a failure gives them."""
    if error.errno == errno.EROFS:
        return "read-only file system"
    return error.strerror or str(error)


def target(path):
    """The file a write to path replaces: a symlink's final target, the link itself kept."""
    return Path(os.path.realpath(path))


def _name_max(folder):
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        return NAME_MAX


def _short(name, extra, folder):
    """name, cut (never inside a UTF-8 character) so that extra bytes more fit the folder's
    limit on a name: a new file or lock beside a file of the longest legal name."""
    data = os.fsencode(name)
    room = _name_max(folder) - extra
    if len(data) <= room:
        return name
    while room > 0 and data[room] & 0xC0 == 0x80:
        room -= 1
    return os.fsdecode(data[:room])


def new_file_prefix(path, pid=None):
    """The name of the new file beside path (the file it replaces) up to mkstemp's characters:
    the name, cut to fit the folder's limit, and the pid of the run (this one's by default),
    by which a later run tells whether the run that left it is gone."""
    pid = os.getpid() if pid is None else pid
    return f".{_short(path.name, NEW_EXTRA + len(str(pid)) + 1, path.parent)}.{pid}."


def _file_system(folder):
    """The type of the file system folder is on, from the mount table; None where unknown."""
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as mounts:
            table = [line.split(" - ")[0].split()[4:5] + line.split(" - ")[1].split()[:1]
                     for line in mounts if " - " in line]
    except OSError:
        return None
    best, kind = "", None
    here = str(folder).rstrip("/") + "/"
    for point, found in (row for row in table if len(row) == 2):
        point = re.sub(r"\\([0-7]{3})", lambda code: chr(int(code.group(1), 8)), point)  # \040
        prefix = point.rstrip("/") + "/"
        if here.startswith(prefix) and len(prefix) > len(best):
            best, kind = prefix, found
    return kind


def not_regular(status):
    """What a file that is not a regular file is, or None."""
    for test, kind in KINDS:
        if test(status.st_mode):
            return kind
    return None if stat.S_ISREG(status.st_mode) else "not a regular file"


@functools.lru_cache(maxsize=None)
def _tracked(root):
    """The project's files, as git lists them, which no output may replace; None without git,
    outside a repository, or where the project is a copy inside another one's tree (whose list
    says nothing of the copy's files)."""
    def git(*words):
        return subprocess.run(["git", "-C", str(root), *words], capture_output=True,
                              stdin=subprocess.DEVNULL, check=True).stdout
    try:
        top = os.fsdecode(git("rev-parse", "--show-toplevel").rstrip(b"\n"))
        if Path(os.path.realpath(top)) != root:
            return None
        listed = git("ls-files", "-z")
    except (OSError, subprocess.CalledProcessError):
        return None
    return {root / os.fsdecode(name) for name in listed.split(b"\0") if name}


def _projects_own(path, root):
    """Why path is one of the project's own files, or None. Without git's list, every file that
    is already there in the project, outside build/, counts as one."""
    root = Path(os.path.realpath(root))
    if root != path and root not in path.parents:
        return None
    if (root / ".git") == path or (root / ".git") in path.parents:
        return "it is inside the project's .git"
    tracked = _tracked(root)
    if tracked is None:
        if path.exists() and (root / "build") not in path.parents:
            return "it is a file of the project"
        return None
    return "it is a file of the project (git tracks it)" if path in tracked else None


def check(option, path, root, allowed=()):
    """Before any work: a Failure, status 2, where the output path names something a run must
    not or cannot replace. allowed: the project's files this option is for."""
    def refuse(why):
        raise Failure(f"{option} {path}: cannot write it: {why}", 2)

    for part in Path(path).parts:
        if len(os.fsencode(part)) > NAME_MAX:
            refuse(f"a name of {len(os.fsencode(part))} bytes, longer than the "
                   f"{NAME_MAX} a file's name may have")
    if len(os.fsencode(str(path))) >= os.pathconf("/", "PC_PATH_MAX"):
        refuse("the path is longer than a path may be")
    file = target(path)
    folder = file.parent
    try:
        status = os.lstat(file)
    except FileNotFoundError:
        status = None
    except OSError as error:
        refuse(reason(error))
    if status is not None and not_regular(status):
        refuse(f"it is {not_regular(status)}" + ("" if stat.S_ISDIR(status.st_mode) else
                                                 ", not a regular file"))
    if not folder.is_dir():
        refuse(f"there is no folder {folder}")
    if len(os.fsencode(file.name)) > _name_max(folder):
        refuse(f"a name of {len(os.fsencode(file.name))} bytes, longer than the "
               f"{_name_max(folder)} its folder takes")
    kind = _file_system(folder)
    if kind in NO_NEW_FILES:
        refuse(f"{folder} is on a {kind} file system, which takes no new files")
    if os.statvfs(folder).f_flag & os.ST_RDONLY:
        refuse("read-only file system")
    if not os.access(folder, os.W_OK | os.X_OK):
        refuse(f"permission denied in {folder}")
    own = None if any(file == target(other) for other in allowed) else _projects_own(file, root)
    if own:
        refuse(own)


def _mode(path):
    """The old file's permissions, or what a new file gets under this process's umask."""
    try:
        return path.stat().st_mode & 0o777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _sync_folder(folder):
    """The rename itself survives a crash once the folder is synced."""
    handle = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(handle)
    finally:
        os.close(handle)


def _prepare(output, path):
    """Writes and syncs output's new file beside path, the file it replaces; returns its name."""
    scratch = None
    try:
        prefix = new_file_prefix(path)
        with interrupts.deferred():  # the new file is named before a signal can end the run
            handle, scratch = tempfile.mkstemp(prefix=prefix, suffix=".new", dir=path.parent)
        os.fchmod(handle, _mode(path))
        if output.binary:
            file = os.fdopen(handle, "wb")
        else:
            file = os.fdopen(handle, "w", encoding="utf-8", newline="")
        with file:
            output.fill(file)
            file.flush()
            os.fsync(file.fileno())
    except BaseException:
        if scratch is not None:
            os.unlink(scratch)
        raise
    return scratch


class Busy(Exception):
    """Another run holds the lock, and this one was asked not to wait."""


def lock_path(path):
    """The lock file of a set whose first output replaces path."""
    return path.parent / f".{_short(path.name, LOCK_EXTRA, path.parent)}.lock"


def _lock(path, wait, notice, name):
    """Takes the set's lock, waiting for another run's (notice(line) once, before waiting);
    returns its descriptor. A lock removed by the run that held it is taken again, afresh."""
    said = False
    while True:
        handle = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK
                         | os.O_CLOEXEC, 0o666)
        try:
            kind = not_regular(os.fstat(handle))
            if kind:
                raise OSError(errno.EEXIST, f"its lock {path} is {kind}")
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                if not wait:
                    raise Busy(f"another run is writing it (its lock {path} is held)") from None
                if notice and not said:
                    said = True
                    notice(f"waiting for another run writing {name} (its lock {path})")
                fcntl.flock(handle, fcntl.LOCK_EX)
            try:
                now = os.stat(path, follow_symlinks=False)
            except FileNotFoundError:
                now = None
            held = os.fstat(handle)
            if now is not None and (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino):
                return handle
        except BaseException:
            os.close(handle)
            raise
        os.close(handle)


def _unlock(path, handle):
    """Removed while still held, so that a run waiting on it takes the next one afresh."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    finally:
        os.close(handle)


def outcome(written, untouched):
    """The part of a line that says which files a run wrote and which it left as they were."""
    parts = []
    if written:
        parts.append(", ".join(map(str, written)) + (" was" if len(written) == 1 else " were")
                     + " written")
    if untouched or not written:
        parts.append(left_as_they_were(untouched))
    return "; ".join(parts)


def write_all(outputs, wait=True, notice=None, run_outputs=True, finish=False):
    """Writes every output whole, or none of them: status 1 and one line naming the file and the
    reason on any failure of the disk, every target left as it was. run_outputs: the set is a
    run's outputs, which one run at a time writes (another run's is waited for, notice(line)
    first, or with wait False a failure, status 2) and which WRITTEN records. A signal waits
    from the first rename on, or with finish from the first write (the lock taken)."""
    targets = [target(output.path) for output in outputs]
    ready, renamed = [], []
    current, lock = None, None
    try:
        if outputs and run_outputs:  # a signal still ends the wait
            current = outputs[0].path
            lock = lock_path(targets[0])
            lock = (lock, _lock(lock, wait, notice, current))
        with interrupts.deferred() if finish else contextlib.nullcontext():
            for output, path in zip(outputs, targets):
                current = output.path
                ready.append((_prepare(output, path), output.path, path))
                interrupts.checkpoint(f"write:{Path(output.path).name}")
            for _, name, path in ready:
                try:
                    kind = not_regular(os.lstat(path))
                except FileNotFoundError:
                    kind = None
                if kind:  # made since the run began: never replaced
                    current = name
                    raise OSError(errno.EEXIST, f"it is {kind} now, not a regular file")
            with interrupts.deferred():  # the whole set renamed and synced, or none of it
                for scratch, name, path in ready:
                    current = name
                    os.replace(scratch, path)
                    renamed.append(name)
                    if run_outputs:
                        WRITTEN.append(name)
                    interrupts.checkpoint(f"rename:{Path(name).name}")
                for folder in dict.fromkeys(path.parent for path in targets):
                    current = folder
                    _sync_folder(folder)
                    interrupts.checkpoint(f"sync:{folder.name}")
    except Busy as busy:
        raise Failure(f"{current}: {busy}; {left_as_they_were([o.path for o in outputs])}",
                      2) from None
    except OSError as error:
        untouched = [output.path for output in outputs if output.path not in renamed]
        raise Failure(f"{current}: cannot write it: {reason(error)}; "
                      + outcome(renamed, untouched), 1) from None
    finally:
        with interrupts.deferred():
            for scratch, name, _ in ready:
                if name not in renamed:
                    try:
                        os.unlink(scratch)
                    except FileNotFoundError:
                        pass  # renamed already
            if isinstance(lock, tuple):
                _unlock(*lock)


def write_text(path, text):
    """One file on its own, such as a proof's entry in the cache: no lock, not a run's output."""
    write_all([Output(path, lambda file: file.write(text))], run_outputs=False)


def left_as_they_were(paths):
    """The part of a failure's line that says which files it did not touch."""
    if not paths:
        return "no file was written"
    names = ", ".join(str(path) for path in paths)
    return names + (" left as it was" if len(paths) == 1 else " left as they were")
