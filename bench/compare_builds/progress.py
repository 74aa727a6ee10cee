"""How far the tool has got, on standard error: one line rewritten in place on a terminal, and
otherwise a line a step and, during the rounds, at most one every few seconds (a log file or a CI
console keeps every line). The caller writes only between runs, never while one is timed."""

import sys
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
