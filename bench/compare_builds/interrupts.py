"""What stops the tool from outside: SIGINT, SIGTERM and SIGHUP end every process it started at
once, then unwind it through its clean-up as one exception, Interrupted, so that the scratch
folder goes and every output stays whole or untouched.

Every child runs in a session of its own (a build's compilers, a proof's runs under watch and
the timed runs are its members), so that the tool can end all of it, even the processes that
moved to a group of their own (ninja puts each compiler in one), and so that a terminal's Ctrl-C
reaches the tool alone: the tool, not the terminal, ends them. Where the tool dies without a
word (SIGKILL), its watcher ends them (reaper.py)."""

import contextlib
import os
import signal
import subprocess
import threading

from compare_builds import reaper

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# A test's hook: COMPARE_BUILDS_SIGNAL_AT=STAGE[,STAGE...] (build, proof, rounds, write:NAME once
# the output file NAME's new file is ready, rename:NAME once it is renamed, sync:FOLDER once the
# outputs' folder is synced, or clean-up) has the tool send itself COMPARE_BUILDS_SIGNAL (default
# TERM) at each, once: as a signal from outside would arrive, with the stage's children running.
HOOK_AT, HOOK_SIGNAL = "COMPARE_BUILDS_SIGNAL_AT", "COMPARE_BUILDS_SIGNAL"


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


_lock = threading.RLock()  # the signal handler runs on the main thread, which may hold it
_children = set()
_state = {"signal": None, "deferring": 0, "raised": False, "stage": None, "hooked": set()}


def install():
    for signum in SIGNALS:
        signal.signal(signum, _on_signal)


def _on_signal(signum, _frame):
    if _state["signal"] is not None:
        return  # already stopping: a second signal must not cut the clean-up short
    _state["signal"] = signum
    end_children()
    if not _state["deferring"]:
        _state["raised"] = True
        raise Interrupted(signum)


def end_children():
    """Ends every running child's whole session."""
    with _lock:
        _kill_sessions(list(_children))


def _kill_sessions(children):
    for child in children:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass  # the group has already gone
    reaper.end_sessions(child.pid for child in children)  # and the groups it holds


@contextlib.contextmanager
def deferred():
    """A block that a signal does not cut in two (removing a folder, renaming the outputs): a
    signal that arrives within it ends the tool when it is done."""
    _state["deferring"] += 1
    try:
        yield
    finally:
        _state["deferring"] -= 1
    if not _state["deferring"] and _state["signal"] is not None and not _state["raised"]:
        _state["raised"] = True
        raise Interrupted(_state["signal"])


def stage(name):
    """Names what the tool is doing, for the line an interrupt prints and for the test's hook."""
    _state["stage"] = name


def current_stage():
    return _state["stage"]


def checkpoint(where):
    """The test's hook: here, once, the signal it names, as from outside."""
    if where in os.environ.get(HOOK_AT, "").split(",") and where not in _state["hooked"]:
        _state["hooked"].add(where)
        name = os.environ.get(HOOK_SIGNAL, "TERM")
        os.kill(os.getpid(), signal.Signals[f"SIG{name}"])


def run(command, hook=None, input=None, timeout=None, **options):
    """subprocess.run(command, capture_output=True, text=True, input=input, timeout=timeout,
    **options), in a session of its own that an interrupt, the tool's death or the timeout
    (subprocess.TimeoutExpired) ends whole. hook: the checkpoint this child's start is."""
    child = None
    # On the main thread a signal could land between the start and the bookkeeping, and leave
    # a child nobody ends; the worker threads' starts are kept whole by the lock.
    on_main = threading.current_thread() is threading.main_thread()
    try:
        with _lock:
            if _state["signal"] is not None:  # stopping: no child starts any more
                raise Interrupted(_state["signal"])
            with deferred() if on_main else contextlib.nullcontext():
                child = subprocess.Popen(command, stdin=subprocess.DEVNULL if input is None
                                         else subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, start_new_session=True,
                                         preexec_fn=reaper.child_setup(), **options)
                _children.add(child)
        if hook:
            checkpoint(hook)
        out, err = child.communicate(input, timeout)
    except BaseException:
        if child is not None:
            _kill_sessions([child])
            child.wait()
        raise
    finally:
        if child is not None:
            with _lock:
                _children.discard(child)
            if child.returncode is not None:
                reaper.over(child.pid)
    return subprocess.CompletedProcess(command, child.returncode, out, err)
