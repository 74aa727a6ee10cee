"""The tools' two streams. What was asked for goes to standard output, and a closed, full or
broken stdout fails the run. A failure's one line goes to standard error, and is lost quietly
where stderr cannot take it, since the status says the rest."""

import errno
import os
import sys

from compare_builds import Failure
from compare_builds.whole_file import reason


def quiet(stream):
    """Points a failed stream's descriptor at /dev/null, so that what is left in its buffer goes
    nowhere at the exit instead of failing a second time."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, stream.fileno())
        os.close(null)
    except (OSError, ValueError):
        pass


def say(line):
    """The one line on standard error: a line's end inside it (a folder's name may hold one)
    shown as \\n, so that it stays one line."""
    if sys.stderr is None:  # closed before the tool started
        return
    try:
        print(str(line).replace("\r", "\\r").replace("\n", "\\n"), file=sys.stderr,
              flush=True)
    except OSError:
        quiet(sys.stderr)


def emit(text, what, after=""):
    """text, whole, on standard output; what: the words for it in the failure's line, and after
    what that line adds (what was written before)."""
    if sys.stdout is None:  # closed before the tool started
        raise Failure(f"standard output: cannot write {what}: {os.strerror(errno.EBADF)}{after}",
                      1)
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        quiet(sys.stdout)
        raise Failure(f"standard output: cannot write {what}: {reason(error)}{after}", 1) from None
