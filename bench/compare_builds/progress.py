"""How far the tool has got, on standard error: one line rewritten in place on a terminal, and
otherwise a line a step and, during the proofs and the rounds, about one every few seconds (a log
file or a CI console keeps every line). The caller writes only between runs, never while one is
timed."""

import contextlib
import sys
import threading
import time

from compare_builds.stopping import asked, duration, percent
from compare_builds.streams import quiet

# A file or a pipe gets a round's line at most this often, in seconds; a terminal, whose line is
# rewritten, at most five times a second.
EVERY = 5.0
REPAINT = 0.2
PREFIX = "progress: "


class Progress:
    """Progress is a courtesy: on a closed or failing stream it stops, quietly, and the run goes
    on to the report and the files that were asked for."""

    def __init__(self, stream=None, clock=time.monotonic, every=EVERY):
        self.stream = sys.stderr if stream is None else stream
        try:
            self.tty = self.stream is not None and self.stream.isatty()
        except (OSError, ValueError):
            self.stream, self.tty = None, False
        self.clock = clock
        self.every = REPAINT if self.tty else every
        self.last = None  # when the last line was written
        self.width = 0  # of the line on the terminal, to blank what a shorter one leaves

    def step(self, text):
        """A new step (building, proving, the rounds): always shown."""
        self._write(text)

    def update(self, text, final=False):
        """Within a step: shown where the last line is old enough, or where final."""
        if final or self.last is None or self.clock() - self.last >= self.every:
            self._write(text)

    def done(self):
        """Ends the terminal's line, so that what follows starts on its own."""
        if self.tty and self.width:
            self._put("\n")
            self.width = 0

    def _write(self, text):
        if self.tty:
            self._put(f"\r{text}{' ' * max(0, self.width - len(text))}")
            self.width = len(text)
        else:
            self._put(f"{PREFIX}{text}\n")
        self.last = self.clock()

    def _put(self, text):
        if self.stream is None:
            return
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError):
            if self.stream is sys.stderr:  # nor what stays in its buffer, at the exit
                quiet(sys.stderr)
            self.stream = None


def round_line(rounds, elapsed, most=None, precision=None, budget=None, widest=None):
    """The round's line: its number, the time left, and with --precision the widest interval
    left. The time left is the least of the budget's rest, the rounds left to `most`, and, with
    a precision, the rounds the widest interval needs if it narrows as 1/sqrt(rounds)."""
    mean = elapsed / rounds
    left = []
    if most is not None:
        left.append((most - rounds) * mean)
    if budget is not None:
        left.append(max(0.0, budget - elapsed))
    if precision is not None and widest is not None:
        needed = rounds * (widest[1] / precision) ** 2
        left.append(max(0.0, needed - rounds) * mean)
    text = f"round {rounds}" + (f" of {most}" if most is not None and budget is None else "")
    if most is not None and budget is not None:
        text += f" (at most {most})"
    if precision is not None:
        text += (f", widest interval ±{percent(widest[1])} ({widest[0]}) for ±{asked(precision)}"
                 if widest is not None else ", no interval yet")
    if left:
        text += f", about {duration(min(left))} left"
    return text


# ---- The proofs' progress, while they all run at once ------------------------------------------

# The proofs' line, at least this often in seconds, besides the line each proof's end writes.
PROOFS_EVERY = 5.0
# Seconds of the runs' pace, from when every prover has its plan, before a time left is given.
PACE_AFTER = 3.0


def runs_read(path):
    """(made, planned) from the last line of a prover's progress file (watched_bytes.py
    --progress), or None before its plan: the file is missing or holds no whole line yet."""
    try:
        with open(path, "rb") as file:
            size = file.seek(0, 2)
            file.seek(max(0, size - 64))
            tail = file.read()
    except OSError:
        return None
    lines = tail.split(b"\n")[:-1]  # the last is cut short, or empty after the final newline
    try:
        made, planned = map(int, lines[-1].split())
    except (IndexError, ValueError):
        return None
    return made, planned


def time_to_make(left, cpus, jobs, rate):
    """Seconds to make each proof's runs `left`, all at once, each prover with up to `jobs` runs
    at a time on `cpus` CPUs, a run a CPU making `rate` runs a second: while m proofs are left,
    each makes its share of min(cpus, m * jobs) runs at a time, so the last ones speed up only
    as far as their jobs let them."""
    seconds, made = 0.0, 0
    left = sorted(left)
    for k, runs in enumerate(left):
        alive = len(left) - k
        seconds += (runs - made) * alive / (rate * min(cpus, alive * jobs))
        made = runs
    return seconds


class ProofRuns:
    """How far the proofs have got, where every build's is made at once, each of `jobs` runs
    at once on `cpus` CPUs. Each prover says its runs made and planned once it has found the
    arrays. The pace is the runs made a second for each CPU kept busy, since every prover had
    its plan (so the builds' start does not count); the time left is what the runs still to
    make take at that pace, as the proofs end and fewer share the CPUs (time_to_make). Asked
    from the ticker's thread and from the proving loop's."""

    def __init__(self, files, cpus, jobs, clock=time.monotonic):
        self.files = dict(files)  # {build's name: its prover's progress file}
        self.cpus, self.jobs, self.clock = cpus, jobs, clock
        self.ended = {}  # {name: (made, planned)}: what a proof that ended made is all it makes
        self.last = None  # (time, runs made, proofs running) at the last look, once all planned
        self.paced = [0.0, 0]  # since every prover had its plan: CPU-seconds kept busy, runs made
        self.lock = threading.Lock()

    def end(self, name):
        """A proof ended (proven, rejected or skipped): its runs made are all it makes."""
        with self.lock:
            made = (runs_read(self.files[name]) or (0, 0))[0]
            self.ended[name] = (made, made)

    def busy(self, running):
        return min(self.cpus, running * self.jobs)

    def left(self):
        """(the share of all the proofs' runs made, the seconds left): each None while not
        enough is known: the share until every prover has its plan, the time until PACE_AFTER
        seconds of runs since then."""
        with self.lock:
            now = self.clock()
            runs = {name: self.ended.get(name) or runs_read(path)
                    for name, path in self.files.items()}
            if None in runs.values():
                return None, None
            planned = sum(planned for _, planned in runs.values())
            made = sum(min(done, planned) for done, planned in runs.values())
            share = made / planned if planned else None
            left = [planned - done for name, (done, planned) in runs.items()
                    if name not in self.ended and done < planned]
            if self.last is not None:  # the CPUs kept busy by the proofs running at the last look
                self.paced[0] += (now - self.last[0]) * self.busy(self.last[2])
                self.paced[1] += made - self.last[1]
            first = self.last is None
            self.last = (now, made, len(self.files) - len(self.ended))
            if first or self.paced[0] < PACE_AFTER * self.busy(len(self.files)) \
                    or not self.paced[1]:
                return share, None
            return share, time_to_make(left, self.cpus, self.jobs, self.paced[1] / self.paced[0])

    def time_left(self, left):
        return "estimating the time left" if left is None else f"about {duration(left)} left"

    def line(self):
        """The ticker's line: what is being proven, how many are done, the time left."""
        share, left = self.left()
        return (f"proving {len(self.files)} builds: {len(self.ended)} proven"
                + ("" if share is None else f", {int(100 * share)}% of their runs done")
                + f", {self.time_left(left)}")

    def proven(self, name, done):
        """The line of a proof's end, the done-th: its build, and the time left but at the end."""
        self.end(name)
        return (f"proving {done} of {len(self.files)}: {name} proven"
                + (f", {self.time_left(self.left()[1])}" if done < len(self.files) else ""))


def tick(runs, say, stopped, every):
    """The ticker's loop: runs.line() through say every `every` seconds until stopped (a
    threading.Event, or a test's stand-in with its clock) is set."""
    while not stopped.wait(every):
        say(runs.line())


@contextlib.contextmanager
def ticking(runs, say):
    """A thread that says runs.line() every PROOFS_EVERY seconds within the block, ended with
    it whichever way it ends (a failed proof, an interrupt). say is called from that thread:
    the caller keeps its lines whole."""
    stopped = threading.Event()
    ticker = threading.Thread(target=tick, args=(runs, say, stopped, PROOFS_EVERY),
                              name="proofs' progress", daemon=True)
    ticker.start()
    try:
        yield ticker
    finally:
        stopped.set()
        ticker.join()
