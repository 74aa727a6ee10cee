"""Every file the tools write is the old one or the new one, never a mix, whatever stops them:
each is written to a new file beside it, flushed and synced, and renamed over it only once every
file of the same run is ready; any failure or interrupt before then removes the new files and
leaves every old one as it was."""

import errno
import os
import tempfile
from collections import namedtuple
from pathlib import Path

from compare_builds import Failure, interrupts, leftovers

# path; fill(file), which writes the whole content; whether the file is opened as bytes.
Output = namedtuple("Output", "path fill binary", defaults=(False,))


def reason(error):
    """strerror's words, as the line of a failure gives them."""
    if error.errno == errno.EROFS:
        return "read-only file system"
    return error.strerror or str(error)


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


def _prepare(output):
    """Writes and syncs output's new file beside it; returns its name."""
    path = Path(output.path)
    scratch = None
    try:
        with interrupts.deferred():  # the new file is named before a signal can end the run
            handle, scratch = tempfile.mkstemp(prefix=leftovers.new_file_prefix(path),
                                               suffix=".new", dir=path.parent)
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


def write_all(outputs):
    """Writes every output whole, or none of them: status 1 and one line naming the file and the
    reason on any failure of the disk, every target left as it was."""
    ready, renamed = [], []
    current = None
    try:
        for output in outputs:
            current = output.path
            ready.append((_prepare(output), Path(output.path)))
            interrupts.checkpoint(f"write:{Path(output.path).name}")
        with interrupts.deferred():  # the whole set renamed, or none of it
            for scratch, path in ready:
                current = path
                os.replace(scratch, path)
                renamed.append(path)
        for folder in {path.parent for _, path in ready}:
            current = folder
            _sync_folder(folder)
    except OSError as error:
        untouched = [output.path for output in outputs if Path(output.path) not in renamed]
        raise Failure(f"{current}: cannot write it: {reason(error)}; "
                      + left_as_they_were(untouched), 1) from None
    finally:
        for scratch, path in ready:
            if path not in renamed:
                try:
                    os.unlink(scratch)
                except FileNotFoundError:
                    pass  # renamed already


def write_text(path, text):
    write_all([Output(path, lambda file: file.write(text))])


def left_as_they_were(paths):
    """The part of a failure's line that says which files it did not touch."""
    if not paths:
        return "no file was written"
    names = ", ".join(str(path) for path in paths)
    return names + (" left as it was" if len(paths) == 1 else " left as they were")
