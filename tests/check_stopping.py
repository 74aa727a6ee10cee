#!/usr/bin/env python3
"""The stopping rule of bench/compare-builds --precision, on synthetic rounds: nothing is timed.
Each simulated run draws paired rounds from two-humped, skewed distributions like the portable
build's (most runs about 175 ns, the rest about 260, each hump with a long right tail, and a
drift of the machine shared by both builds of a round), and asks the tool's own rule after every
round whether to stop, as the tool does.

    check_stopping.py coverage [--stop-on-verdict] --tool bench/compare-builds
    check_stopping.py rules --tool bench/compare-builds

coverage: for two identical builds the 95% interval at the stop must hold 1 in at least 93% of
the runs; for a build 2% slower, runs at ±1% must call it slower in at least 90% of them.
--stop-on-verdict stops the first time the interval excludes 1 instead, which the first check
must reject. rules: the rule's own bounds (the fewest rounds, N, the budget) and the report's
line on why it stopped, on made-up ratios. Exit status: 0 passed, 1 failed.
"""

import argparse
import bisect
import sys
from pathlib import Path

try:
    import numpy as np  # Debian's python3-numpy, under the tools' own python3
except ImportError:
    sys.exit("check_stopping.py: failed: needs numpy, Debian's python3-numpy, for "
             f"{sys.executable}")

RUNS = {"identical pair": 1500, "pair 2% slower": 500}  # deterministic, from SEED
SEED = 20261221
PRECISION = 0.01
MOST = 600  # rounds, N's role: a run that has not resolved by then stops
COVERAGE, POWER = 0.93, 0.90


def pass_times(draw, shape):
    """Runs' ns per pass: the portable build's two humps, each skewed to the right."""
    hump = np.where(draw.random(shape) < 0.65, 175.0, 260.0)
    return hump * (1 + draw.gamma(2.0, 0.02, shape))


def paired_ratios(draw, slower, runs):
    """Each simulated run's ratio in each of its rounds, up to MOST: the build's pass over the
    default's, both scaled by the machine's drift, the same for both in a round."""
    drift = draw.lognormal(0.0, 0.01, (runs, MOST))
    build = slower * drift * pass_times(draw, (runs, MOST))
    return (build / (drift * pass_times(draw, (runs, MOST)))).tolist()


def simulate(stopping, median_interval, per_round, resolved):
    """One run of the rule on one pair, asked after every round as the tool asks it: (rounds,
    interval at the stop)."""
    ratios = []
    for rounds, ratio in enumerate(per_round, 1):
        bisect.insort(ratios, ratio)  # kept sorted, as the tool keeps them
        decision = stopping.decide({"pair int": ratios}, rounds, float(rounds), PRECISION,
                                   None, MOST, resolved)
        if decision.stop:
            return rounds, median_interval(ratios)
    raise AssertionError(f"the rule did not stop at N, {MOST} rounds")


def check_coverage(stopping, on_verdict):
    from compare_builds.stats import median_interval  # the report's interval

    def excludes_one(per_round, _):
        interval = median_interval(per_round)
        return interval is not None and (interval[0] > 1 or interval[1] < 1)

    resolved = excludes_one if on_verdict else None  # None: the tool's own rule
    rule = "stopping on the verdict" if on_verdict else f"stopping at ±{PRECISION:.0%}"
    failures = []
    for name, slower, wanted, needed in (
            ("identical pair", 1.0, lambda low, high: low <= 1 <= high, COVERAGE),
            ("pair 2% slower", 1.02, lambda low, high: low > 1, POWER)):
        draw = np.random.default_rng([SEED, int(slower * 100)])
        runs = RUNS[name]
        outcomes = [simulate(stopping, median_interval, per_round, resolved)
                    for per_round in paired_ratios(draw, slower, runs)]
        share = sum(wanted(*interval) for _, interval in outcomes) / runs
        rounds = sorted(rounds for rounds, _ in outcomes)
        said = "held 1" if slower == 1 else "called it slower"
        print(f"stopping: {name}, {rule}: the interval {said} in {share:.1%} of {runs} runs "
              f"(at least {needed:.0%} needed), after {rounds[0]} to {rounds[-1]} rounds "
              f"(median {rounds[runs // 2]})")
        if share < needed:
            failures.append(f"rejected: the {name}'s interval {said} in {share:.1%} of {runs} "
                            f"runs, fewer than {needed:.0%}")
    return failures


def check_rules(stopping):
    wide = [0.9, 0.95, 1.0, 1.05, 1.1, 1.0, 1.0, 0.97]  # [0.9, 1.1] around 1: ±10%
    tight = [1.0] * 8
    # name, ratios, rounds, seconds so far, precision, budget, most, expected stop and reason
    cases = [
        ("too few rounds for an interval", {"a int": tight[:5]}, 5, 5.0, 0.01, 5.0, None,
         (False, "")),
        ("resolved", {"a int": tight, "a char": tight}, 8, 8.0, 0.01, 100.0, None,
         (True, "resolved")),
        ("one ratio still wide", {"a int": tight, "a char": wide}, 8, 8.0, 0.01, 100.0, None,
         (False, "")),
        ("the next round would overrun the budget", {"a int": wide}, 8, 93.0, 0.01, 100.0, None,
         (True, "budget")),
        ("the next round fits the budget", {"a int": wide}, 8, 87.0, 0.01, 100.0, None,
         (False, "")),
        ("the most rounds", {"a int": wide}, 8, 8.0, 0.01, 100.0, 8, (True, "most")),
        ("the most rounds, before an interval", {"a int": tight[:3]}, 3, 3.0, None, None, 3,
         (True, "most")),
        ("the budget, without a precision", {"a int": tight}, 8, 99.0, None, 100.0, None,
         (True, "budget")),
    ]
    failures = []
    for name, ratios, rounds, elapsed, precision, budget, most, expected in cases:
        decision = stopping.decide(ratios, rounds, elapsed, precision, budget, most)
        if (decision.stop, decision.why) != expected:
            failures.append(f"{name}: stop {decision.stop}, {decision.why!r}, expected "
                            f"{expected}")
    decision = stopping.decide({"portable int": [1 + x / 100 for x in range(-3, 4)] * 2,
                                "portable char": tight}, 14, 300.0, 0.01, 300.0, None)
    line = stopping.summary(decision, 14, 300.0, 0.01, 300.0)
    expected = ("Stopped after 14 rounds in 5 min: the budget of 5 min ended. Not resolved to "
                "±1% in 5 min:\n\n- portable int ±2.0%")
    if line != expected:
        failures.append(f"the report's line {line!r}, expected {expected!r}")
    failures += check_ratios(stopping)
    for text, share in (("1%", 0.01), ("0.5%", 0.005), ("1", None), ("0%", None),
                        ("100%", None)):
        if stopping.parse_precision(text) != share:
            failures.append(f"--precision {text}: {stopping.parse_precision(text)}, "
                            f"expected {share}")
    for text, seconds in (("90s", 90), ("5m", 300), ("1h", 3600), ("1m30s", 90), ("45", 45),
                          ("0s", None), ("", None), ("5 min", None)):
        if stopping.parse_budget(text) != seconds:
            failures.append(f"--budget {text!r}: {stopping.parse_budget(text)}, "
                            f"expected {seconds}")
    return failures


def check_ratios(stopping):
    """The ratios the rule watches, from a round's runs: each build's int and char ratio, by
    cycles and ns where counted, and the ranking's geometric mean by cycles (ns without them)."""
    from compare_builds.runs import Run
    builds = [("default", "c++", [], None), ("x", "c++", [], None)]
    # cycles per pass: the default 1 and 1, x 2 and 8 (less the overhead of 100); ns 1 and 3.
    clocks = ((4.0, 4.0), (4.0, 4.0))
    default = Run((1, 1), (1000, 1000), (1100, 1100), (0, 0), (100, 0), clocks, (4000, 4000),
                  (False, False))
    other = Run((3, 3), (3000, 3000), (2100, 8100), (0, 0), (100, 0), clocks, (12000, 12000),
                (False, False))
    failures = []
    for name, counted, expected in (
            ("counted", True, {"x int cycles": 2.0, "x char cycles": 8.0, "x int ns": 3.0,
                               "x char ns": 3.0, "x ranking": 4.0}),
            ("refused", False, {"x int": 3.0, "x char": 3.0, "x ranking": 3.0})):
        tracked = stopping.Ratios(builds, ranked=True)
        for _ in range(3):
            if counted:
                tracked.add({"default": default, "x": other})
            else:
                tracked.add({"default": default._replace(cycles=None, overhead=None),
                             "x": other._replace(cycles=None, overhead=None)})
        found = {label: values for label, values in tracked.current().items()}
        wanted = {label: [value] * 3 for label, value in expected.items()}
        if found.keys() != wanted.keys() or any(
                [round(v, 9) for v in found[label]] != wanted[label] for label in wanted):
            failures.append(f"ratios, {name}: {found}, expected {wanted}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("coverage", "rules"))
    parser.add_argument("--tool", required=True, help="bench/compare-builds")
    parser.add_argument("--stop-on-verdict", action="store_true",
                        help="stop the first time the interval excludes 1 (a rule that fails)")
    args = parser.parse_args()
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(Path(args.tool).resolve().parent))
    from compare_builds import stopping
    if args.what == "coverage":
        failures = check_coverage(stopping, args.stop_on_verdict)
    else:
        failures = check_rules(stopping)
    for failure in failures:
        print(f"stopping.{args.what}: {failure}")
    print(f"stopping.{args.what}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
