"""Ends the tool's children when the tool dies, however it dies (SIGKILL included).

Every child the tool starts leads a session of its own, and the tool tells a small watcher
process, started once, each session's number down a socket as the child starts. The watcher
holds one end of the socket pair and the tool the other, which no other process keeps, so the
end of file the watcher reads is the tool's death: the watcher then ends every process of every
session it was told of and not told was over, and exits. A session, not a process group: ninja
puts each compiler it runs in a group of its own, and the compilers' own children follow them;
all of them stay in the session.

Each child is also given a parent-death signal, SIGKILL, before it runs its command, so that it
dies with the tool's thread that started it even where the watcher itself is gone.

    python3 reaper.py FD    the watcher, reading the sessions from descriptor FD
"""

import ctypes
import fcntl
import os
import signal
import socket
import subprocess
import sys
import threading

PR_SET_PDEATHSIG = 1
_state = {"socket": None, "watcher": None}
_lock = threading.Lock()


def session_members(sessions):
    """The pids of the living processes (zombies left out) whose session is one of these."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue  # gone while we looked
        # After the command's name: state, ppid, pgrp, session, ...
        if fields[0] not in (b"Z", b"X") and int(fields[3]) in sessions:
            found.append(int(entry))
    return found


def end_sessions(sessions):
    """SIGKILL to every process of these sessions, until a look finds none left: one may have
    forked while the last look went through /proc."""
    sessions = set(sessions)
    for _ in range(20):
        members = [pid for pid in session_members(sessions) if pid != os.getpid()]
        if not members:
            return
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


def _watcher_socket():
    """The tool's end of the watcher's socket, the watcher started on the first call."""
    with _lock:
        if _state["socket"] is None:
            ours, its = (_above_streams(end) for end in socket.socketpair())  # neither end is
            # inherited by an exec'd child, nor by the watcher as its standard streams
            _state["watcher"] = subprocess.Popen(
                [sys.executable, "-S", os.path.abspath(__file__), str(its.fileno())],
                pass_fds=(its.fileno(),), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True)
            its.close()
            _state["socket"] = ours
        return _state["socket"]


def _above_streams(end):
    """The socket on a descriptor above 0, 1 and 2: where the tool started with one of its
    streams closed, a new descriptor takes that number, and in each child the stream's pipe is
    put there before child_setup's line goes out, which would then never reach the watcher."""
    if end.fileno() > 2:
        return end
    moved = socket.socket(fileno=fcntl.fcntl(end.fileno(), fcntl.F_DUPFD_CLOEXEC, 3))
    end.close()
    return moved


def _tell(line):
    """One line to the watcher; never a SIGPIPE, which a child has back at its default."""
    try:
        _state["socket"].send(line, socket.MSG_NOSIGNAL)
    except OSError:
        pass  # the watcher is gone: the parent-death signal is all that is left


def child_setup():
    """A preexec_fn for each child (run in the child, after setsid, before its command): the
    watcher told of its session, and SIGKILL on the death of the thread that started it."""
    _watcher_socket()
    parent, libc = os.getpid(), ctypes.CDLL(None, use_errno=True)

    def setup():
        _tell(b"+%d\n" % os.getpid())
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:  # the tool died before the signal was set
            os.kill(os.getpid(), signal.SIGKILL)

    return setup


def over(pid):
    """The tool has waited for the session's leader: the watcher forgets the session."""
    if _state["socket"] is not None:
        _tell(b"-%d\n" % pid)


def watch(reader):
    """The watcher: the sessions the tool names, until the tool dies; then ends them."""
    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(signum, signal.SIG_IGN)
    sessions, pending = set(), b""
    while True:
        try:
            data = os.read(reader, 4096)
        except InterruptedError:
            continue
        if not data:
            break
        *lines, pending = (pending + data).split(b"\n")
        for line in lines:
            if line[1:].isdigit() and line[:1] == b"+":
                sessions.add(int(line[1:]))
            elif line[1:].isdigit() and line[:1] == b"-":
                sessions.discard(int(line[1:]))
    end_sessions(sessions)


if __name__ == "__main__":
    watch(int(sys.argv[1]))
