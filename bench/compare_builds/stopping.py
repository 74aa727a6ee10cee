"""When to stop adding rounds: every paired ratio's 95% interval narrow enough (--precision), the
time of the rounds spent (--budget), or the most rounds (N).

The rule looks at each interval's width, never at its verdict: stopping the first time an interval
excludes 1 would call identical builds different far more often than 1 time in 20, since every
round would be one more chance for a chance excursion to end the run
(tests/check_stopping.py shows both)."""

import bisect
import math
import re
from collections import namedtuple

from compare_builds.builds import DEFAULT, REFERENCES
from compare_builds.measured import NUMBERS, per_pass
from compare_builds.stats import order_index

# The fewest rounds with a 95% interval of the median.
MIN_ROUNDS = next(n for n in range(1, 100) if order_index(n))
# A run of --precision without --budget still ends.
DEFAULT_BUDGET = 10 * 60

# stop: whether to end the rounds now; why: the reason, when it stops; widest: (label, spread)
# of the widest interval left, None before there is one; unresolved: [(label, spread)] of every
# ratio not resolved to the precision (its spread None where it has no interval yet).
Decision = namedtuple("Decision", "stop why widest unresolved")


def spread(per_round):
    """The interval's farther end from the median, as a share of the median (0.031 for ±3.1%);
    None without an interval. The same median and interval as stats.ratios, from one sort."""
    ordered = sorted(per_round)
    n = len(ordered)
    k = order_index(n)
    if not k:
        return None
    median = (ordered[(n - 1) // 2] + ordered[n // 2]) / 2
    return max(median - ordered[k - 1], ordered[n - k] - median) / median


def narrow(width, precision):
    """The rule: resolved once the interval lies within ±precision of the median, width being
    its spread."""
    return width is not None and width <= precision


def decide(ratios, rounds, elapsed, precision=None, budget=None, most=None, resolved=None):
    """Whether to stop after `rounds` rounds that took `elapsed` seconds. ratios: per ratio's
    label, each round's ratio so far (sorted or not); precision: the share asked (0.01 for 1%)
    or None; budget: seconds of rounds, or None; most: the most rounds, or None. Never stops
    before MIN_ROUNDS, unless most is fewer; before the budget ends, stops where one more round
    of the mean length so far would overrun it. A ratio needs no more rounds once narrow (on the
    spread already found); resolved(per_round, precision), where given, decides in its place,
    for the tests to try another rule."""
    widths = {label: spread(values) for label, values in ratios.items()}
    known = [(label, width) for label, width in widths.items() if width is not None]
    widest = max(known, key=lambda entry: entry[1]) if known else None
    unresolved = [] if precision is None else [
        (label, widths[label]) for label, values in ratios.items()
        if not (narrow(widths[label], precision) if resolved is None
                else resolved(values, precision))]

    def stop(why):
        return Decision(True, why, widest, unresolved)

    if most is not None and rounds >= most:
        return stop("most")
    if rounds < MIN_ROUNDS:
        return Decision(False, "", widest, unresolved)
    if precision is not None and not unresolved:
        return stop("resolved")
    if budget is not None and elapsed + elapsed / rounds > budget:
        return stop("budget")
    return Decision(False, "", widest, unresolved)


def percent(share):
    """A precision as given (1%, 0.5%); an interval's spread to a tenth (3.1%)."""
    return f"{100 * share:.1f}%"


def asked(precision):
    return f"{round(100 * precision, 6):g}%"


def duration(seconds):
    """5 min, 90 s, 1 h 30 min: the way --budget takes it."""
    seconds = round(seconds)
    if seconds < 120:
        return f"{seconds} s"
    minutes, seconds = divmod(seconds, 60)
    if minutes < 60:
        return f"{minutes} min" + (f" {seconds} s" if seconds else "")
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h" + (f" {minutes} min" if minutes else "")


def parse_precision(text):
    """'1%' or '0.5%' -> 0.01, 0.005; None when it is not a percentage above 0 and below 100."""
    found = re.fullmatch(r"([0-9]+(\.[0-9]*)?|\.[0-9]+)%", text)
    share = float(found.group(1)) / 100 if found else 0
    return share if 0 < share < 1 else None


def parse_budget(text):
    """'90s', '5m', '1h', '1m30s' or plain seconds -> seconds; None when it is not a time above
    0."""
    found = re.fullmatch(r"(?:([0-9]+)h)?(?:([0-9]+)m)?(?:([0-9]+)s?)?", text)
    if not text or not found:
        return None
    hours, minutes, seconds = (int(part or 0) for part in found.groups())
    total = 3600 * hours + 60 * minutes + seconds
    return total or None


def summary(decision, rounds, elapsed, precision, budget):
    """The report's line on how many rounds ran and why they stopped."""
    ran = f"{rounds} round{'' if rounds == 1 else 's'} in {duration(elapsed)}"
    if decision.why == "resolved":
        return (f"Stopped after {ran}: every ratio's 95% interval was within ±{asked(precision)} "
                "of its ratio.")
    why = (f"the budget of {duration(budget)} ended" if decision.why == "budget"
           else f"{rounds} rounds, the most asked, were run")
    text = f"Stopped after {ran}: {why}"
    if precision is None:
        return text + "."
    left = "\n".join(f"- {label} " + ("no interval" if width is None else f"±{percent(width)}")
                      for label, width in sorted(decision.unresolved,
                                                 key=lambda entry: -(entry[1] or math.inf)))
    limit = f"in {duration(budget)}" if decision.why == "budget" else f"in {rounds} rounds"
    return f"{text}. Not resolved to ±{asked(precision)} {limit}:\n\n{left}"


class Ratios:
    """Each ratio the report gives, round by round, kept sorted so that asking the rule after
    every round stays cheap: each build's int and char ratio to the default and to each reference
    pass, by ns and, while every run has counted them, by cycles; with ranked, also each compiler
    build's ranking ratio (the geometric mean of the round's int and char ratios, by cycles where
    counted)."""

    def __init__(self, builds, ranked):
        names = [name for name, _, _, _ in builds]
        self.names = [name for name in names if name != DEFAULT]
        self.references = [name for name in REFERENCES if name in names]
        self.measured = [name for name in self.names if name not in REFERENCES] + [DEFAULT]
        self.ranked = ranked
        self.counted = True
        self.by_unit = {"cycles": {}, "ns": {}}

    def add(self, runs):
        """One round: {build name: its run}."""
        self.counted = self.counted and all(run.cycles is not None for run in runs.values())
        for unit in ("cycles", "ns") if self.counted else ("ns",):
            def figure(name, member):
                return per_pass({name: [runs[name]]}, name, unit, member)[0]
            for reference in self.references:  # how far each build is from the machine
                below = [figure(reference, member) for member in NUMBERS]
                for name in self.measured:
                    for member, ref in zip(NUMBERS, below):
                        if ref > 0:
                            self._insert(unit, f"{name} {member} to {reference}",
                                         figure(name, member) / ref)
            reference = [figure(DEFAULT, member) for member in NUMBERS]
            if not all(value > 0 for value in reference):
                continue  # no ratio this round, as the tables have none
            for name in self.names:
                mine = [figure(name, member) / ref for member, ref in zip(NUMBERS, reference)]
                for member, ratio in zip(NUMBERS, mine):
                    self._insert(unit, f"{name} {member}", ratio)
                if self.ranked and name not in REFERENCES:
                    self._insert(unit, f"{name} ranking", math.prod(mine) ** (1 / len(mine)))

    def _insert(self, unit, label, ratio):
        bisect.insort(self.by_unit[unit].setdefault(label, []), ratio)

    def current(self):
        """{label: sorted per-round ratios}: by ns alone, or by cycles and ns, each labelled
        with its unit; the ranking by cycles where counted, else by ns."""
        if not self.counted:
            return dict(self.by_unit["ns"])
        both = {f"{label} {unit}": values for unit in ("cycles", "ns")
                for label, values in self.by_unit[unit].items()
                if not label.endswith(" ranking")}
        both.update({label: values for label, values in self.by_unit["cycles"].items()
                     if label.endswith(" ranking")})
        return both
