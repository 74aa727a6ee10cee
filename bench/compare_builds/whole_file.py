"""Every file the tools write is the old one or the new one, never a mix, whatever stops them:
each is written to a new file beside it, flushed and synced, and renamed over it only once every
file of the same run is ready; any failure or interrupt before then removes the new files and
leaves every old one as it was. Once the first is renamed the set is finished, whatever comes: a
set of more than one file is named first in a journal beside each of its files, so that a run
killed between two renames leaves a half-done set the next run finishes (leftovers.py).

Only a regular file is ever replaced: a device, FIFO or socket, a file of the project's own (one
git tracks, its .git, or a file of a folder CMake builds in: build/ and the presets' binary
folders), a file system that takes no new files (/proc, /sys), a name too long for its folder and
a file in a sticky folder that another user owns are refused before any work (check). A symlink's
target is what is replaced, the link kept. At each rename the output is checked again by the same
rules, relative to a descriptor of the folder that was checked, without following any link: a
symlink, FIFO or folder put at its path since, or a link that now points elsewhere, is refused.

One run at a time writes a file: a lock file beside each output (.NAME.lock), all of a set's taken
in the order of their paths before the first write, held to the last rename, then removed; one
left by a killed run is taken over by the next, since the kernel drops a dead process's lock."""

import argparse
import contextlib
import errno
import fcntl
import functools
import json
import os
import re
import secrets
import stat
import struct
import subprocess
from collections import namedtuple
from pathlib import Path

from compare_builds import Failure, interrupts

# path; fill(file), which writes the whole content; whether the file is opened as bytes.
Output = namedtuple("Output", "path fill binary", defaults=(False,))
# What check found of an output: the option, the project's root and the files allowed, the file
# it replaces, its folder's (device, inode) and whether the path was a symlink.
Checked = namedtuple("Checked", "option root allowed file folder link")

# Every output this process has renamed into place, as named: what an interrupt's line says.
WRITTEN = []
# Every output check passed, by its absolute path as named: the rules its rename is held to.
CHECKED = {}
NAME_MAX = 255  # Linux's, where the folder does not say
# The new file's name: "." + NAME + "." + the run's pid and start time + "." + 8 random
# characters + ".new", the pid's and the start time's bytes and the dash besides these.
NEW_EXTRA, LOCK_EXTRA = 14, 6
RANDOM = "abcdefghijklmnopqrstuvwxyz0123456789_"
JOURNAL = ".{pid}-{start}.{random}.journal"  # a set's journal, the same name in each folder
NEW_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
CAP_FOWNER = 3  # the capability that renames over another user's file in a sticky folder
# The inode flags (FS_IOC_GETFLAGS) under which no rename replaces a file or changes a folder,
# not even root's.
GET_FLAGS, IMMUTABLE, APPEND_ONLY = 0x80086601, 0x10, 0x20
# File systems that take no new files, whose names a rename would only fail on.
NO_NEW_FILES = {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "debugfs", "tracefs",
                "securityfs", "configfs", "pstore", "bpf", "efivarfs", "fusectl", "mqueue",
                "binfmt_misc", "autofs", "nsfs", "rpc_pipefs"}
KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"),
         (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a FIFO"),
         (stat.S_ISSOCK, "a socket"), (stat.S_ISLNK, "a symlink"))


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


def start_time(pid):
    """The process's start time since boot in clock ticks, or None where there is no such
    process: with its pid, what tells a run from a later process of the same pid."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            return int(file.read().rsplit(b")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def run_name(pid=None):
    """PID-START of a run (this one's by default), as its new files and journals are named."""
    pid = os.getpid() if pid is None else pid
    return f"{pid}-{start_time(pid)}"


def new_file_prefix(path, run=None):
    """The name of the new file beside path (the file it replaces) up to its random characters:
    the name, cut to fit the folder's limit, and the run's PID-START (this one's by default;
    a bare pid, as older runs named theirs), by which a later run tells whether the run that
    left it is gone."""
    run = run_name() if run is None else str(run)
    return f".{_short(path.name, NEW_EXTRA + len(run) + 1, path.parent)}.{run}."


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


def _expand(value, name, root, environ):
    """A preset's binaryDir with CMake's macros a path needs, or None where one is unknown."""
    words = {"sourceDir": str(root), "sourceParentDir": str(root.parent),
             "sourceDirName": root.name, "presetName": name, "dollar": "$"}
    value = re.sub(r"\$env\{([^}]*)\}", lambda found: environ.get(found.group(1), ""), value)
    value = re.sub(r"\$penv\{([^}]*)\}", lambda found: environ.get(found.group(1), ""), value)
    value = re.sub(r"\$\{([A-Za-z]+)\}", lambda found: words.get(found.group(1), "\0"), value)
    if "\0" in value or "$" in value.replace(words["dollar"], ""):
        return None
    return Path(os.path.realpath(root / value))


@functools.lru_cache(maxsize=None)
def build_trees(root):
    """The folders CMake builds the project in: build/, and each configure preset's binaryDir in
    CMakePresets.json and CMakeUserPresets.json (inherited ones too)."""
    root = Path(os.path.realpath(root))
    trees = {root / "build"}
    presets = {}
    for file in ("CMakePresets.json", "CMakeUserPresets.json"):
        try:
            with open(root / file, "rb") as handle:
                found = json.loads(handle.read(1 << 20))
        except (OSError, ValueError):
            continue
        listed = found.get("configurePresets") if isinstance(found, dict) else None
        for preset in listed if isinstance(listed, list) else []:
            if isinstance(preset, dict) and isinstance(preset.get("name"), str):
                presets[preset["name"]] = preset

    def binary_dir(preset, seen):
        if isinstance(preset.get("binaryDir"), str):
            return preset["binaryDir"]
        parents = preset.get("inherits", [])
        for parent in [parents] if isinstance(parents, str) else parents:
            if isinstance(parent, str) and parent in presets and parent not in seen:
                found = binary_dir(presets[parent], seen | {parent})
                if found:
                    return found
        return None

    for name, preset in presets.items():
        value = binary_dir(preset, {name})
        tree = value and _expand(value, name, root, os.environ)
        if tree and tree != root and root in tree.parents:
            trees.add(tree)
    return frozenset(trees)


def _in_build_tree(path, root):
    """Why path is a file of a folder CMake builds in, or None: a file of a build tree itself,
    of a folder CMake made in one (it holds CMakeFiles/), or under a CMakeFiles/. A folder of a
    tree's that CMake never made (a test's work folder) is the user's."""
    trees = build_trees(root)
    for tree in sorted(trees, key=lambda tree: -len(tree.parts)):  # the deepest first
        if tree != path and tree not in path.parents:
            continue
        folders = [path.parent, *path.parent.parents]
        inside = folders[:folders.index(tree) + 1] if tree in folders else []
        if path.parent in trees or (path.parent / "CMakeFiles").is_dir() or any(
                folder.name == "CMakeFiles" for folder in inside):
            return f"it is in {tree.relative_to(root)}/, a folder the project builds in"
    return None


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
    """Why path is one of the project's own files, or None: one git tracks, inside its .git, or
    of a folder CMake builds it in. Without git's list, every file that is already there in the
    project, outside build/, counts as one."""
    root = Path(os.path.realpath(root))
    if root != path and root not in path.parents:
        return None
    if (root / ".git") == path or (root / ".git") in path.parents:
        return "it is inside the project's .git"
    built = path != root and _in_build_tree(path, root)
    if built:
        return built
    tracked = _tracked(root)
    if tracked is None:
        if path.exists() and (root / "build") not in path.parents:
            return "it is a file of the project"
        return None
    return "it is a file of the project (git tracks it)" if path in tracked else None


def _capable(number):
    """Whether this process has the capability of that number, by /proc/self/status."""
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as status:
            for line in status:
                if line.startswith("CapEff:"):
                    return bool(int(line.split()[1], 16) >> number & 1)
    except (OSError, ValueError, IndexError):
        pass
    return os.geteuid() == 0


def sticky_refusal(folder_status, status):
    """Why a rename over a file of that status in a folder of that status would fail on the
    sticky bit (the file and the folder another user's, without CAP_FOWNER), or None."""
    if status is None or not folder_status.st_mode & stat.S_ISVTX:
        return None
    user = os.geteuid()
    if user in (status.st_uid, folder_status.st_uid) or _capable(CAP_FOWNER):
        return None
    return (f"its folder is sticky and user {status.st_uid} owns it, so that only they may "
            "replace it")


def _fixed(path, folder):
    """"immutable" or "append-only" where path's inode has that flag, else None (a file system
    that keeps no such flags has none)."""
    try:
        handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC
                         | (os.O_DIRECTORY if folder else 0))
    except OSError:
        return None
    try:
        flags = struct.unpack("l", fcntl.ioctl(handle, GET_FLAGS, bytes(8)))[0]
    except OSError:
        return None
    finally:
        os.close(handle)
    return "immutable" if flags & IMMUTABLE else "append-only" if flags & APPEND_ONLY else None


def _refusal(root, allowed, file, status):
    """Why an output whose file is file (its lstat: status, or None where there is none),
    must not or cannot be written, or None."""
    if status is not None and not_regular(status):
        return f"it is {not_regular(status)}" + ("" if stat.S_ISDIR(status.st_mode) else
                                                 ", not a regular file")
    folder = file.parent
    if not folder.is_dir():
        return f"there is no folder {folder}"
    if len(os.fsencode(file.name)) > _name_max(folder):
        return (f"a name of {len(os.fsencode(file.name))} bytes, longer than the "
                f"{_name_max(folder)} its folder takes")
    kind = _file_system(folder)
    if kind in NO_NEW_FILES:
        return f"{folder} is on a {kind} file system, which takes no new files"
    if os.statvfs(folder).f_flag & os.ST_RDONLY:
        return "read-only file system"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"permission denied in {folder}"
    sticky = sticky_refusal(os.stat(folder), status)
    if sticky:
        return sticky
    for path, kind in ((folder, "its folder"), (file, "it")):
        if (path is folder or status is not None) and _fixed(path, path is folder):
            return f"{kind} is {_fixed(path, path is folder)} (chattr), which no rename changes"
    if root is None or any(file == target(other) for other in allowed):
        return None
    return _projects_own(file, root)


def check(option, path, root, allowed=()):
    """Before any work: a Failure, status 2, where the output path names something a run must
    not or cannot replace. allowed: the project's files this option is for. What it found is
    kept (CHECKED): each rename is held to the same rules, and to the same file and folder."""
    def refuse(why):
        raise Failure(f"{option} {path}: cannot write it: {why}", 2)

    for part in Path(path).parts:
        if len(os.fsencode(part)) > NAME_MAX:
            refuse(f"a name of {len(os.fsencode(part))} bytes, longer than the "
                   f"{NAME_MAX} a file's name may have")
    if len(os.fsencode(str(path))) >= os.pathconf("/", "PC_PATH_MAX"):
        refuse("the path is longer than a path may be")
    file = target(path)
    try:
        status = os.lstat(file)
    except FileNotFoundError:
        status = None
    except OSError as error:
        refuse(reason(error))
    try:
        why = _refusal(root, allowed, file, status)
    except OSError as error:
        why = reason(error)
    if why:
        refuse(why)
    found = os.stat(file.parent)
    CHECKED[os.path.abspath(path)] = Checked(option, root, tuple(allowed), file,
                                             (found.st_dev, found.st_ino), os.path.islink(path))


def output_path(text):
    """argparse's type for an output's FILE, which Path would cut its last / from: a name that
    ends in / (or in /. or /..) names a folder, and is refused rather than written as a file."""
    if text.endswith(("/", "/.", "/..")) or text in (".", ".."):
        raise argparse.ArgumentTypeError(f"{text}: cannot write it: the name ends in "
                                         f"{'/' if text.endswith('/') else text[-2:]}, "
                                         "a folder's, not a file's")
    return Path(text)


def _mode(folder, name):
    """The old file's permissions, or what a new file gets under this process's umask."""
    try:
        found = os.stat(name, dir_fd=folder, follow_symlinks=False)
        if stat.S_ISREG(found.st_mode):
            return found.st_mode & 0o777
    except FileNotFoundError:
        pass
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def _sync_folder(folder):
    """The rename itself survives a crash once the folder (a descriptor of it) is synced."""
    os.fsync(folder)


class _Plan:
    """One output on its way: the file it replaces, a descriptor of that file's folder, and its
    new file's name there once made."""

    def __init__(self, output):
        self.output, self.name = output, output.path
        self.checked = CHECKED.get(os.path.abspath(output.path))
        self.file = self.checked.file if self.checked else target(output.path)
        self.folder, self.scratch = None, None

    def open_folder(self):
        """The folder check found, by a descriptor: a folder put in its place since is refused."""
        self.folder = os.open(self.file.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        found = os.fstat(self.folder)
        if self.checked and (found.st_dev, found.st_ino) != self.checked.folder:
            raise OSError(errno.EEXIST, f"its folder {self.file.parent} was replaced since the "
                                        "run began")

    def recheck(self):
        """Right before the rename: the same rules as check, on what is at the path now, and
        the path still the file check found (a symlink put there since, or changed, refused)."""
        now = target(self.name)
        if now != self.file:
            raise OSError(errno.EEXIST, f"it is a symlink now, to {now}, made since the run "
                          "began" if os.path.islink(self.name) and not (
                              self.checked and self.checked.link) else
                          f"it leads to {now} now, not to {self.file} as when the run began")
        path, held = os.stat(self.file.parent), os.fstat(self.folder)
        if (path.st_dev, path.st_ino) != (held.st_dev, held.st_ino):
            raise OSError(errno.EEXIST, f"its folder {self.file.parent} was replaced since the "
                                        "run began")
        try:
            status = os.stat(self.file.name, dir_fd=self.folder, follow_symlinks=False)
        except FileNotFoundError:
            status = None
        kind = status and not_regular(status)
        if kind:  # made since the run began: never replaced, never followed
            raise OSError(errno.EEXIST, f"it is {kind} now, not a regular file")
        checked = self.checked
        why = _refusal(checked.root, checked.allowed, self.file, status) \
            if checked else None
        if why:
            raise OSError(errno.EPERM, why)

    def prepare(self):
        """Writes, flushes and syncs the new file beside the file it replaces."""
        prefix = new_file_prefix(self.file)
        mode = _mode(self.folder, self.file.name)
        while True:
            name = prefix + "".join(secrets.choice(RANDOM) for _ in range(8)) + ".new"
            try:
                with interrupts.deferred():  # named before a signal can end the run
                    handle = os.open(name, NEW_FLAGS, 0o600, dir_fd=self.folder)
                    self.scratch = name
                break
            except FileExistsError:
                continue
        try:
            os.fchmod(handle, mode)
            file = os.fdopen(handle, "wb") if self.output.binary else os.fdopen(
                handle, "w", encoding="utf-8", newline="")
        except BaseException:
            os.close(handle)
            raise
        with file:
            self.output.fill(file)
            file.flush()
            os.fsync(file.fileno())

    def rename(self):
        os.rename(self.scratch, self.file.name, src_dir_fd=self.folder, dst_dir_fd=self.folder)

    def remove(self):
        if self.scratch is not None:
            try:
                os.unlink(self.scratch, dir_fd=self.folder)
            except FileNotFoundError:
                pass

    def close(self):
        if self.folder is not None:
            os.close(self.folder)
            self.folder = None


class Busy(Exception):
    """Another run holds the lock, and this one was asked not to wait."""


def lock_path(path):
    """The lock file of the output that replaces path."""
    return path.parent / f".{_short(path.name, LOCK_EXTRA, path.parent)}.lock"


def _lock(path, wait, notice, name, folder):
    """Takes the output's lock, path, by its name in folder (a descriptor), waiting for another
    run's (notice(line) once, before waiting); returns its descriptor. A lock removed by the run
    that held it is taken again, afresh."""
    said = False
    while True:
        try:
            handle = os.open(path.name, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK
                             | os.O_CLOEXEC, 0o666, dir_fd=folder)
        except OSError as error:
            if error.errno != errno.ELOOP:
                raise
            raise Failure(f"{path}: cannot take the lock of {name}: it is a symlink, not a "
                          "lock file; remove it", 2) from None
        try:
            kind = not_regular(os.fstat(handle))
            if kind:
                raise Failure(f"{path}: cannot take the lock of {name}: it is {kind}, not a "
                              "lock file; remove it", 2)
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
                now = os.stat(path.name, dir_fd=folder, follow_symlinks=False)
            except FileNotFoundError:
                now = None
            held = os.fstat(handle)
            if now is not None and (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino):
                return handle
        except BaseException:
            os.close(handle)
            raise
        os.close(handle)


def _unlock(path, handle, folder):
    """Removed while still held, so that a run waiting on it takes the next one afresh."""
    try:
        os.unlink(path.name, dir_fd=folder)
    except FileNotFoundError:
        pass
    finally:
        os.close(handle)


def _write_journal(plans):
    """Names the set's new files and the files they replace, in the order they are renamed, in
    a journal beside each file of the set, synced: what a later run finishes the set by where
    this one dies between two renames. Returns the journals' paths."""
    name = JOURNAL.format(pid=os.getpid(), start=start_time(os.getpid()),
                          random="".join(secrets.choice(RANDOM) for _ in range(8)))
    text = json.dumps({"set": [[str(plan.file.parent), plan.scratch, plan.file.name]
                               for plan in plans]}).encode() + b"\n"
    folders = {}
    for plan in plans:
        folders.setdefault(plan.file.parent, plan.folder)
    written = []
    try:
        for folder, handle in folders.items():
            journal = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                              | os.O_CLOEXEC, 0o600, dir_fd=handle)
            written.append((folder / name, handle))
            try:
                os.write(journal, text)
                os.fsync(journal)
            finally:
                os.close(journal)
            _sync_folder(handle)
    except BaseException:
        _remove_journal(written)
        raise
    return written


def _remove_journal(journals):
    for path, handle in journals:
        try:
            os.unlink(path.name, dir_fd=handle)
        except FileNotFoundError:
            pass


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
    from the first rename on, or with finish from the first write (the locks taken)."""
    plans = [_Plan(output) for output in outputs]
    renamed, locks, journals = [], [], []
    current = None
    try:
        for plan in plans:
            current = plan.name
            plan.open_folder()
        if outputs and run_outputs:  # a signal still ends the wait
            for plan in sorted({str(plan.file): plan for plan in plans}.values(),
                               key=lambda plan: str(plan.file)):
                current = plan.name
                lock = lock_path(plan.file)
                locks.append((lock, _lock(lock, wait, notice, plan.name, plan.folder),
                              plan.folder))
        with interrupts.deferred() if finish else contextlib.nullcontext():
            for plan in plans:
                current = plan.name
                plan.prepare()
                interrupts.checkpoint(f"write:{Path(plan.name).name}")
            for plan in plans:  # the whole set checked again before the first rename
                current = plan.name
                plan.recheck()
            if run_outputs and len(plans) > 1:
                current = plans[0].name
                journals = _write_journal(plans)
            with interrupts.deferred():  # the whole set renamed and synced, or none of it
                for plan in plans:
                    current = plan.name
                    plan.recheck()
                    plan.rename()
                    renamed.append(plan.name)
                    if run_outputs:
                        WRITTEN.append(plan.name)
                    interrupts.checkpoint(f"rename:{Path(plan.name).name}")
                synced = set()
                for plan in plans:  # each folder of the set, once
                    found = os.fstat(plan.folder)
                    if (found.st_dev, found.st_ino) in synced:
                        continue
                    synced.add((found.st_dev, found.st_ino))
                    current = plan.file.parent
                    _sync_folder(plan.folder)
                    interrupts.checkpoint(f"sync:{plan.file.parent.name}")
                _remove_journal(journals)
                journals = []
    except Busy as busy:
        raise Failure(f"{current}: {busy}; {left_as_they_were([o.path for o in outputs])}",
                      2) from None
    except OSError as error:
        untouched = [output.path for output in outputs if output.path not in renamed]
        raise Failure(f"{current}: cannot write it: {reason(error)}; "
                      + outcome(renamed, untouched), 1) from None
    finally:
        with interrupts.deferred():
            for plan in plans:
                if plan.name not in renamed:
                    plan.remove()
            _remove_journal(journals)  # alive to the end: the line says what was written
            for lock in reversed(locks):
                _unlock(*lock)
            for plan in plans:
                plan.close()


def write_text(path, text):
    """One file on its own, such as a proof's entry in the cache: no lock, not a run's output."""
    write_all([Output(path, lambda file: file.write(text))], run_outputs=False)


def left_as_they_were(paths):
    """The part of a failure's line that says which files it did not touch."""
    if not paths:
        return "no file was written"
    names = ", ".join(str(path) for path in paths)
    return names + (" left as it was" if len(paths) == 1 else " left as they were")
