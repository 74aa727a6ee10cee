#!/usr/bin/env python3
"""Checks bench/compare-builds' progress while it proves the builds, all at once: the time left
within 3x of the truth, and a line at least every 10 s naming the builds being proven and how
many are done.

    check_proof_progress.py estimate|ticker|stops --source DIR --workdir DIR [--fault NAME]

estimate: the tool's own estimate and ticker's loop on scripted proofs, each prover's progress
file written as its runs go, with a controlled clock: nothing waits. ticker: the same, for the
ticker's interval and what its lines say. stops: the tool's proving loop with stand-in provers,
through a proof that ends, one that fails and an interrupt: the ticker says lines while they run
and none once the loop has returned or raised, its thread gone. --fault runs the check on a copy
of bench/compare_builds with one line changed (FAULTS below), to show it rejecting that fault.
Exit status: 0 passed, 1 failed.
"""

import argparse
import bisect
import os
import re
import shutil
import signal
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True

from planted_fault import package_with_fault  # noqa: E402

FAULTS = {
    # The time left as if the proofs ran one after another: the mean time of those ended so far
    # for each of the others.
    "ONE_AFTER_ANOTHER": (
        "progress.py",
        "return share, time_to_make(left, self.cpus, self.jobs, self.paced[1] / self.paced[0])",
        "return share, (self.paced[0] / self.busy(len(self.files)) / len(self.ended) "
        "* (len(self.files) - len(self.ended)) if self.ended else None)"),
    # The ticker's line every 30 s: half a minute without a word.
    "TICK_30S": ("progress.py", "PROOFS_EVERY = 5.0", "PROOFS_EVERY = 30.0"),
    # The ticker stopped only where the proofs all end well: a failed proof or an interrupt
    # leaves it saying lines after the loop.
    "TICKER_LEFT_RUNNING": ("progress.py", "    try:\n        yield ticker\n    finally:\n",
                            "    yield ticker\n    if True:\n"),
}
WITHIN = 3  # the time left, at most this many times the truth and at least its third
COMPARED = 5.0  # seconds: with less left, a whole second's rounding is past the factor
FIRST_BY = 0.4  # the first time left comes within this share of the proofs' time
GAP = 10.0  # seconds, at most, between two lines while the proofs run
TICKER_LINE = re.compile(r"proving ([0-9]+) builds: ([0-9]+) proven(?:, ([0-9]+)% of their runs "
                         r"done)?, (estimating the time left|about (.+) left)")
PROVEN_LINE = re.compile(r"proving ([0-9]+) of ([0-9]+): (\S+) proven"
                         r"(?:, (estimating the time left|about (.+) left))?")


def seconds(text):
    """'13 min 23 s', '90 s', '1 h 5 min' (stopping.duration's words) in seconds."""
    units = {"h": 3600, "min": 60, "s": 1}
    words = text.split()
    if len(words) % 2 or any(unit not in units for unit in words[1::2]):
        raise ValueError(f"not a duration: {text!r}")
    return sum(int(count) * units[unit] for count, unit in zip(words[::2], words[1::2]))


# ---- Scripted proofs: each prover's runs as time goes, with a controlled clock -----------------

class Prover:
    """A scripted prover: its plan appears at `plan_at` (the probe found the arrays), then its
    runs are made as `made_by` has them (a function of the time: by default at a steady pace)
    until its proof ends at `end_at`; with no plan (None), it ends at `end_at` without one, as a
    build rejected for its arrays or skipped does."""

    def __init__(self, name, plan_at, end_at, planned=1006, made_by=None):
        self.name, self.plan_at, self.end_at, self.planned = name, plan_at, end_at, planned
        self.made_by = made_by or (lambda now: 1 + (planned - 1) * (now - plan_at)
                                   / (end_at - plan_at))

    def made(self, now):
        if self.plan_at is None or now < self.plan_at:
            return None
        return min(self.planned, int(self.made_by(now)))


def sharing(cpus, jobs, plan_at, builds, step=0.01):
    """Provers that share `cpus` CPUs, each with up to `jobs` runs at once, from their plans
    at `plan_at`: builds is [(name, runs planned, CPU-seconds a run)]. While m proofs are left,
    each gets its share of min(cpus, m * jobs) CPUs, as the proofs do on this machine."""
    made = {name: 1.0 for name, _, _ in builds}
    trace = {name: [(plan_at, 1.0)] for name, _, _ in builds}
    ends, now = {}, plan_at
    while len(ends) < len(builds):
        alive = [build for build in builds if build[0] not in ends]
        each = min(cpus, len(alive) * jobs) / len(alive)
        now += step
        for name, planned, cost in alive:
            made[name] = min(planned, made[name] + each * step / cost)
            trace[name].append((now, made[name]))
            if made[name] >= planned:
                ends[name] = now

    def made_by(name):
        times = [when for when, _ in trace[name]]
        return lambda when: trace[name][max(0, bisect.bisect_right(times, when) - 1)][1]

    return [Prover(name, plan_at, ends[name], planned, made_by(name))
            for name, planned, _ in builds]


# {case: (CPUs, jobs, provers)}: the CPUs and each prover's jobs as prove_afresh gives them.
CASES = {
    # The issue's first run: twelve builds on 2 CPUs, a run at a time each, some builds' runs
    # dearer than others', so that the first proof ends 73 s in and the last 25 s later.
    "12 builds on 2 CPUs, a first run": (2, 1, sharing(2, 1, 2.0, [
        (f"build-{k}", 1006, 0.0118 * (1 + 0.7 * k / 11)) for k in range(12)])),
    # The Zen 5 guest: 15 CPUs, 3 runs at once each; one build's proof of twice the runs ends
    # alone, at the 3 runs a time of its own jobs.
    "12 builds on 15 CPUs, one of twice the runs": (15, 3, sharing(15, 3, 1.0, [
        ("long", 2012, 0.05), *((f"build-{k}", 1006, 0.05) for k in range(11))])),
    # A proof rejected at its arrays ends at once, with no plan; the others go on.
    "3 builds on 2 CPUs, one rejected at its arrays": (2, 2, [
        Prover("rejected", None, 1.5), *sharing(2, 2, 1.0, [
            ("default", 1006, 0.06), ("portable", 1006, 0.066)])]),
    # One prover finds its arrays late: no time left until every prover has its plan. On CPUs
    # enough for every run at once, each proof keeps its own pace.
    "4 builds on 64 CPUs, one late to its plan": (64, 32, [
        Prover("slow", 12.0, 60.0), *(Prover(f"build-{k}", 1.0, 55.0 + k) for k in range(3))]),
}


class Script:
    """The controlled clock and the provers' files: wait(timeout) is the ticker's stop event,
    which moves the clock on by timeout, ending each proof due on the way as the proving loop
    does (its line through the tool's own ProofRuns), and is set once every proof has ended."""

    def __init__(self, progress, case, work):
        cpus, jobs, provers = case
        self.provers, self.now = provers, 0.0
        self.files = {p.name: work / p.name for p in provers}
        self.written = {p.name: None for p in provers}
        self.runs = progress.ProofRuns(self.files, cpus, jobs, clock=lambda: self.now)
        self.lines = []  # (time, line)
        self.asked = []  # each timeout the ticker waited for
        self.last = max(p.end_at for p in provers)
        self.ended = []

    def move_to(self, now):
        self.now = now
        for prover in self.provers:
            made = prover.made(now)
            if made is not None and made != self.written[prover.name]:
                with open(self.files[prover.name], "a") as file:
                    file.write(f"{made} {prover.planned}\n")
                self.written[prover.name] = made

    def wait(self, timeout):
        self.asked.append(timeout)
        until = self.now + timeout
        for prover in sorted(self.provers, key=lambda p: p.end_at):
            if prover.name not in self.ended and prover.end_at <= until:
                self.move_to(prover.end_at)
                self.ended.append(prover.name)
                self.lines.append((self.now, self.runs.proven(prover.name, len(self.ended))))
        if len(self.ended) == len(self.provers):
            return True
        self.move_to(until)
        return False

    def say(self, line):
        self.lines.append((self.now, line))

    def share(self):
        """The share of all the runs made, as the ticker's line should say it."""
        made = planned = 0
        for prover in self.provers:
            runs = prover.made(self.now) or 0
            if prover.name in self.ended:
                made, planned = made + runs, planned + runs
            else:
                made, planned = made + runs, planned + prover.planned
        return made / planned


def scripted(progress, case, work):
    """The scripted proofs through the tool's ticker loop: (script, ticker lines' shares)."""
    work.mkdir(parents=True)
    script = Script(progress, case, work)
    shares = []

    def say(line):
        script.say(line)
        shares.append((script.now, script.share()))

    script.move_to(0.0)
    progress.tick(script.runs, say, script, progress.PROOFS_EVERY)
    return script, shares


def estimate_failures(case, script):
    """Every time left given with COMPARED seconds or more to go within WITHIN of the truth,
    the first by FIRST_BY of the proofs' time."""
    failures, first = [], None
    for now, line in script.lines:
        found = TICKER_LINE.fullmatch(line) or PROVEN_LINE.fullmatch(line)
        if not found:
            failures.append(f"{case}: at {now:g} s, {line!r}: not a line of the proofs")
            continue
        left = found.groups()[-1]
        if left is None:
            continue
        first = now if first is None else first
        truth = script.last - now
        if truth >= COMPARED and not truth / WITHIN <= seconds(left) <= truth * WITHIN:
            failures.append(f"{case}: at {now:g} s, {line!r} with {truth:g} s to go: more than "
                            f"{WITHIN}x off")
    if first is None or first > FIRST_BY * script.last:
        failures.append(f"{case}: the first time left at {first} s, of {script.last:g} s of "
                        f"proofs: expected by {FIRST_BY * script.last:g} s")
    return failures


def check_estimate(progress, work):
    failures = []
    for number, (case, script_of) in enumerate(CASES.items()):
        script, _ = scripted(progress, script_of, work / str(number))
        failures += estimate_failures(case, script)
    return failures


def check_ticker(progress, work):
    """The ticker waits at most GAP between lines; each names the builds being proven, how many
    are proven and the share of their runs made, as the scripted files have it then."""
    failures = []
    for number, (case, script_of) in enumerate(CASES.items()):
        provers = script_of[2]
        script, shares = scripted(progress, script_of, work / str(number))
        if max(script.asked) > GAP:
            failures.append(f"{case}: the ticker waits {max(script.asked):g} s between lines, "
                            f"more than {GAP:g} s")
        times = [0.0] + [now for now, _ in script.lines]
        gap = max(later - earlier for earlier, later in zip(times, times[1:]))
        if gap > GAP:
            failures.append(f"{case}: {gap:g} s without a line, more than {GAP:g} s")
        ticks = [(now, line) for now, line in script.lines if line.startswith("proving ")
                 and " builds: " in line]
        if not ticks:
            failures.append(f"{case}: the ticker said nothing in {script.last:g} s of proofs")
        for (now, line), (_, share) in zip(ticks, shares):
            found = TICKER_LINE.fullmatch(line)
            proven = sum(1 for p in provers if p.end_at <= now)
            planned = all(p.made(now) is not None for p in provers if p.end_at > now)
            wanted = (str(len(provers)), str(proven), str(int(100 * share)) if planned else None)
            if not found or found.groups()[:3] != wanted:
                failures.append(f"{case}: at {now:g} s, {line!r}: expected "
                                f"{len(provers)} builds, {proven} proven"
                                + (f", {wanted[2]}% of their runs done" if planned else ""))
    return failures


# ---- The ticker through the tool's own proving loop, with stand-in provers ---------------------

# Says its plan, 1 run of 4 made, then waits for the go the test gives (a file) to end, or fails.
STAND_IN = """import sys, time
from pathlib import Path
name = sys.argv[sys.argv.index("--name") + 1]
progress = Path(sys.argv[sys.argv.index("--progress") + 1])
progress.parent.mkdir(parents=True, exist_ok=True)
progress.write_text("1 4\\n")
go = Path({go!r})
for _ in range(600):
    if go.exists():
        break
    time.sleep(0.05)
if name == "fails" and go.exists():
    sys.exit(3)
with progress.open("a") as file:
    file.write("4 4\\n")
print(f"{{name}}: per pass, by debug registers: int 1000 of 1000 elements read; "
      "char 1000 of 1000 elements read")
"""
STOP_CASES = {"proven": ("default", "portable"), "a proof fails": ("default", "fails"),
              "interrupted": ("default", "portable")}
TICKS = 2  # ticker lines seen before the go (or the interrupt), each this one:
WAITING = "proving 2 builds: 0 proven, 25% of their runs done, estimating the time left"


def check_stops(progress, work):
    """Each case through prove_afresh, the ticker every 0.05 s: TICKS lines WAITING, then the
    go (or the interrupt); then no thread left and no line said after the loop returned or
    raised."""
    from compare_builds import Failure, interrupts, proofs
    progress.PROOFS_EVERY = 0.05
    interrupts.install()
    failures = []
    for number, (case, names) in enumerate(STOP_CASES.items()):
        folder = work / str(number)
        folder.mkdir(parents=True)
        go = folder / "go"
        proofs.WATCHED_BYTES = folder / "watched_bytes.py"
        proofs.WATCHED_BYTES.write_text(STAND_IN.format(go=str(go)))
        lines, finished = [], threading.Event()

        def say(line):
            if finished.is_set():
                lines.append(f"after the loop: {line}")
                return
            lines.append(line)
            if lines.count(WAITING) == TICKS:
                if case == "interrupted":
                    os.kill(os.getpid(), signal.SIGTERM)
                else:
                    go.touch()

        builds = [(name, "c++", [], folder / name) for name in names]
        try:
            proofs.prove_afresh(builds, folder / "clock.so", folder / "proofs", say)
            outcome = "returned"
        except Failure:
            outcome = "failed"
        except interrupts.Interrupted:
            outcome = "interrupted"
        finished.set()
        wanted = {"proven": "returned", "a proof fails": "failed"}.get(case, "interrupted")
        if outcome != wanted:
            failures.append(f"{case}: the proving loop {outcome}, expected it {wanted}")
        time.sleep(10 * progress.PROOFS_EVERY)  # long enough for a ticker left running to say
        ticks = [line for line in lines if " builds: " in line and "after" not in line]
        found = [TICKER_LINE.fullmatch(line) for line in ticks]
        if ticks.count(WAITING) < TICKS or not all(f and f.group(1) == "2" for f in found):
            failures.append(f"{case}: the ticker said {ticks}, expected lines of the 2 builds, "
                            f"{TICKS} of them {WAITING!r}")
        after = [line for line in lines if line.startswith("after the loop")]
        others = [thread.name for thread in threading.enumerate()
                  if thread is not threading.main_thread()]
        if after or others:
            failures.append(f"{case}: once the loop had {outcome}: {after[:2]} said, "
                            f"threads {others} left running")
        if case == "interrupted":
            break  # the tool is stopping: nothing starts any more
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    checks = {"estimate": check_estimate, "ticker": check_ticker, "stops": check_stops}
    parser.add_argument("what", choices=checks)
    parser.add_argument("--source", required=True, help="the project's source tree")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    parser.add_argument("--fault", choices=FAULTS, help="check a copy with this fault in it")
    args = parser.parse_args()
    work = Path(args.workdir).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    bench = Path(args.source).resolve() / "bench"
    if args.fault:
        module, line, faulty = FAULTS[args.fault]
        package_with_fault(bench, work / "package", module, args.fault,
                           {args.fault: (line, faulty)})
    else:
        sys.path.insert(0, str(bench))
    from compare_builds import progress
    failures = checks[args.what](progress, work)
    name = f"proof_progress.{args.what}" + (f" with {args.fault}" if args.fault else "")
    for failure in failures:
        print(f"{name}: rejected: {failure}")
    print(f"{name}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
