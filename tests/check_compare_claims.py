#!/usr/bin/env python3
"""Checks what bench/compare-builds says about how it measured, each claim against the tool's
own code or its results record: the paired ratio is the median of the per-round ratios with the
order statistics of those same ratios as its interval, to the default and to each reference
pass; --pick writes the compiler that was shown faster, and `cmake --workflow --preset fastest`
builds with it; every round runs every build once, in an order that rotates from round to round;
--precision stops on the interval the record gives, and waits on every ratio it gives an
interval; --budget ends the rounds before N where it runs out first; the progress's time left,
and its line a proof; the record's and the JSON's proof of each member its own; the JSON's
context from sysfs; the default build's and each preset's flags as the docs state them.

    check_compare_claims.py paired|distance|pick|pick-end-to-end|rotation|rotation-cases|
        stopping-interval|watched-ratios|budget-with-most|progress-lines|own-proof|
        json-context|json-aggregates|default-flags|preset-flags|proof-progress
        --source DIR --workdir DIR --cxx CXX [--fault NAME]

--fault runs the check on a copy of the tree with one line of the tool (or of the build's own
files, CMakeLists.txt and CMakePresets.json) changed (FAULTS below),
to show the check rejecting that fault. Exit status: 0 passed, 1 failed.
"""

import argparse
import csv
import json
import math
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import SimpleNamespace

sys.dont_write_bytecode = True

from check_compare_compilers import copy_tree as copy_project  # noqa: E402
from loaded_tool import tool_module  # noqa: E402
from pinned_cpus import cpu_args  # noqa: E402

# One line of bench/compare_builds/ each, as it is and as the fault has it.
FAULTS = {
    # The headline figure unpaired: the two builds' medians divided (the interval left as it was).
    "RATIO_OF_MEDIANS": (
        "stats.py",
        "return per_round, statistics.median(per_round), median_interval(per_round)",
        "return per_round, statistics.median(build) / statistics.median(default), "
        "median_interval(per_round)"),
    "MEAN_RATIO": (
        "stats.py",
        "return per_round, statistics.median(per_round), median_interval(per_round)",
        "return per_round, statistics.mean(per_round), median_interval(per_round)"),
    # One order statistic further out than the binomial tail allows.
    "INTERVAL_ONE_WIDER": ("stats.py", "k = i + 1", "k = i"),
    # The ranking's own median, taken of each build's round figures rather than of the ratios.
    "RANKED_BY_RATIO_OF_MEDIANS": (
        "compilers.py",
        "rows.append((name, cxx, statistics.median(ratios), interval, said, proven))",
        "rows.append((name, cxx, statistics.median(math.prod(r) for r in results[name]) ** 0.5"
        " / statistics.median(math.prod(r) for r in results[DEFAULT]) ** 0.5, interval, said,"
        " proven))"),
    "PICKS_THE_DEFAULT": (
        "compilers.py",
        "path = compiler_path(settings, row[1])",
        "path = compiler_path(settings, builds[0][1])"),
    # How far from the machine: the sentence's figure unpaired, the ratio of the medians.
    "DISTANCE_RATIO_OF_MEDIANS": (
        "words.py",
        "_, median, _ = ratios(view.per_pass(DEFAULT, unit, member),",
        "_, median, _ = (None, __import__('statistics').median(view.per_pass(DEFAULT, unit, "
        "member)) / __import__('statistics').median(view.per_pass(reference, unit, member)), "
        "None) if True else ratios(view.per_pass(DEFAULT, unit, member),"),
    # A reference ranked with the compilers, so that --pick could write it.
    "RANKS_A_REFERENCE": ("compilers.py", "continue  # not a compiler: never ranked, never picked",
                          "pass"),
    # Every round in the same order, the first build always first.
    "UNROTATED": (
        "runs.py",
        "name, _, _, program = builds[(round_number + k) % len(builds)]",
        "name, _, _, program = builds[k]"),
    # The proofs' progress counting the builds rather than the proofs ended.
    "PROOF_COUNT_STUCK": ("proofs.py", "done = len(proofs)", "done = len(builds)"),
    # A proof read from the cache without a word of it on the progress.
    "CACHE_READ_SILENT": (
        "proofs.py", 'say(f"proving: {name} read from the cache (proven {found[3]})")', "pass"),
    # One build fewer each round: the last of the round's order sits it out.
    "ROUND_SHORT": ("runs.py", "for k in range(len(builds)):",
                    "for k in range(len(builds) - 1):"),
    # The stopping rule's width measured on the order statistics one step inside the interval
    # the record gives: it stops while that interval is still wider than asked.
    "RULE_ONE_INSIDE": (
        "stopping.py",
        "return max(median - ordered[k - 1], ordered[n - k] - median) / median",
        "return max(median - ordered[k], ordered[n - k - 1] - median) / median"),
    # The budget ignored whenever N is given, in the rule or in what the tool hands it.
    "BUDGET_IGNORED_WITH_N": (
        "stopping.py",
        "if budget is not None and elapsed + elapsed / rounds > budget:",
        "if budget is not None and most is None and elapsed + elapsed / rounds > budget:"),
    "TOOL_DROPS_BUDGET_WITH_N": (
        "../compare-builds", "settings.budget, settings.rounds)",
        "None if settings.rounds else settings.budget, settings.rounds)"),
    # Fewer rounds than --help and docs/measuring.md give N by default.
    "DEFAULT_ROUNDS_FEWER": ("../compare-builds", "FIXED_ROUNDS = 30", "FIXED_ROUNDS = 20"),
    # Aggregates of a single repetition, whose stddev has no n - 1.
    "AGGREGATES_OF_ONE": ("gbench_json.py", "if len(times) < 2:", "if len(times) < 1:"),
    # Scaling taken as enabled by the powersave governor alone.
    "SCALING_POWERSAVE_ONLY": (
        "host.py", 'if governor.read_text().strip() != "performance":',
        'if governor.read_text().strip() == "powersave":'),
    # A cache's K and M taken as thousands.
    "CACHE_SIZE_DECIMAL": (
        "host.py",
        'return int(found.group(1)) * 1024 ** " KMG".index(found.group(2) or " ") if found else 0',
        'return int(found.group(1)) * 1000 ** " KMG".index(found.group(2) or " ") if found else 0'),
    # The control's ratio left out of the ratios the rule waits on.
    "CONTROL_NOT_WATCHED": (
        "stopping.py", "self.names = [name for name in names if name != DEFAULT]",
        'self.names = [name for name in names if name not in (DEFAULT, "control")]'),
    # --pick's own measure without its budget: the default 10 min in place of its 5.
    "PICK_WITHOUT_BUDGET": (
        "../compare-builds", "precision, budget = PICK_PRECISION, PICK_BUDGET",
        "precision = PICK_PRECISION"),
    # The progress's time left from every round the widest interval needs, those run included.
    "LEFT_COUNTS_ROUNDS_RUN": (
        "progress.py", "left.append(max(0.0, needed - rounds) * mean)",
        "left.append(needed * mean)"),
    # The char entries' elements_read from the int proof.
    "CHAR_READ_FROM_INT": (
        "gbench_json.py",
        'figures["elements_read"] = [float(read[family])] * len(times)',
        'figures["elements_read"] = [float(read[0])] * len(times)'),
    # The portable preset's build made for this machine after all.
    "PORTABLE_PRESET_NATIVE": (
        "../../CMakePresets.json",
        '"cacheVariables": { "STRUCT_ARRAY_TRAVERSE_NATIVE": "OFF" }',
        '"cacheVariables": { "STRUCT_ARRAY_TRAVERSE_NATIVE": "ON" }'),
    # The default build type no longer the one the README's figures are of: -O2 -g.
    "DEFAULT_RELWITHDEBINFO": (
        "../../CMakeLists.txt",
        'set(CMAKE_BUILD_TYPE Release CACHE STRING '
        '"${STRUCT_ARRAY_TRAVERSE_KEPT_HELP_CMAKE_BUILD_TYPE}" FORCE)',
        'set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING '
        '"${STRUCT_ARRAY_TRAVERSE_KEPT_HELP_CMAKE_BUILD_TYPE}" FORCE)'),
}


def copy_tree(source, target, fault):
    """The project as a user has it (see check_compare_compilers), with the fault in."""
    copy_project(source, target)
    if fault:
        name, line, faulty = FAULTS[fault]
        module = target / "bench" / "compare_builds" / name
        lines = module.read_text().split("\n")
        places = [i for i, old in enumerate(lines) if old.strip() == line]
        if len(places) != 1:
            sys.exit(f"--fault {fault}: the line {line!r} is in {name} {len(places)} times, "
                     "not once: the fault no longer applies")
        indent = lines[places[0]][:len(lines[places[0]]) - len(lines[places[0]].lstrip())]
        lines[places[0]] = indent + faulty
        module.write_text("\n".join(lines))
    return target


def modules(tree):
    sys.path.insert(0, str(tree / "bench"))
    from compare_builds import compilers, report, stats
    return compilers, report, stats


PROVEN = SimpleNamespace(status="valid", read=(1000, 1000), why="")  # a made-up build's proof


def recorded_ratios(builds, results):
    """The paired ratios the run's record holds, made as the tool makes them from its runs:
    {(build, to, member): (median, (low, high))} by ns (these runs have no counts)."""
    from made_up_record import record_of
    return {(entry["build"], entry["to"], entry["member"]):
            (entry["median"], None if entry["interval"] is None else tuple(entry["interval"]))
            for entry in record_of(builds, results, {name: PROVEN for name, *_ in builds})
            ["ratios"] if entry["unit"] == "ns"}


def ratio_said(figure):
    """A (median, (low, high)) as a failure message gives it."""
    median, interval = figure
    return "n/a" if median is None else f"{median:.3f}" + (
        "" if interval is None else f" [{interval[0]:.3f}, {interval[1]:.3f}]")


# ---- The paired ratio and its interval ------------------------------------------------------

# Eleven rounds on a machine that drifts, each with its own ratio, so that the median of the
# per-round ratios, the ratio of the medians and the mean ratio are all far apart: int 0.820,
# 0.950 and 1.141; char 1.020, 1.100 and 1.093.
INT_RATIOS = [0.82, 2.00, 0.70, 0.86, 0.60, 1.90, 0.78, 0.84, 2.50, 0.75, 0.80]
CHAR_RATIOS = [1.10, 0.95, 1.30, 0.90, 1.05, 1.20, 0.98, 1.60, 1.02, 1.00, 0.92]
INT_DEFAULT = [100 + 10 * k for k in range(11)]  # ns per pass, slower every round
CHAR_DEFAULT = [130 - 5 * k for k in range(11)]  # faster every round
# The 95% interval of a median of 11 is x(2)..x(10): P(B <= 1) = 12/2048 stays within 2.5%,
# P(B <= 2) = 67/2048 does not (B ~ Bin(11, 1/2)).
LOW, HIGH = 2, 10


def expected(ratios, build, default):
    ordered = sorted(ratios)
    return {"median": ordered[len(ordered) // 2],
            "interval": (ordered[LOW - 1], ordered[HIGH - 1]),
            "ratio of the medians": statistics.median(build) / statistics.median(default),
            "mean ratio": statistics.mean(ratios)}


def compare(where, got, want, places=9):
    """What is wrong with a (median, (low, high)) against the expected figures, if anything."""
    close = lambda a, b: abs(a - b) <= 0.6 * 10 ** -places  # noqa: E731
    failures = []
    median, interval = got
    if median is None or not close(median, want["median"]):
        said = next((f": it is the {name}" for name in ("ratio of the medians", "mean ratio")
                     if median is not None and close(median, want[name])), "")
        shown = "none" if median is None else f"{median:.3f}"
        failures.append(f"{where}: the point estimate {shown} is not the median of the "
                        f"per-round ratios, {want['median']:.3f}{said}")
    if interval is None or not all(map(close, interval, want["interval"])):
        shown = "none" if interval is None else f"[{interval[0]:.3f}, {interval[1]:.3f}]"
        low, high = want["interval"]
        failures.append(f"{where}: the interval {shown} is not x({LOW}), x({HIGH}) of the "
                        f"per-round ratios, [{low:.3f}, {high:.3f}]")
    return failures


def check_paired(tree, work, args):
    compilers, report, stats = modules(tree)
    from compare_builds.runs import Run
    figures = {}
    for member, ratios, default in (("int", INT_RATIOS, INT_DEFAULT),
                                    ("char", CHAR_RATIOS, CHAR_DEFAULT)):
        build = [r * d for r, d in zip(ratios, default)]
        figures[member] = (build, default, expected(ratios, build, default))
    failures = []

    # The statistics module itself, each member on its own.
    for member, (build, default, want) in figures.items():
        per_round, median, interval = stats.ratios(build, default)
        if not all(map(math.isclose, per_round, [b / d for b, d in zip(build, default)])):
            failures.append(f"stats.ratios: {member}: per-round ratios {per_round}, not each "
                            "round's figure over the default's in the same round")
        failures += compare(f"stats.ratios: {member}", (median, interval), want)

    # The record's ratios, from runs as the tool records them: the region's ns of 1000 passes.
    def runs(int_ns, char_ns):
        # No counts and no clock: the tables by ns alone.
        return [Run((round(i), round(c)), (round(1000 * i), round(1000 * c)), None, None, None,
                    ((None, None), (None, None)), (None, None), (False, False))
                for i, c in zip(int_ns, char_ns)]

    builds = [("default", args.cxx, [], None), ("other", args.cxx, [], None)]
    results = {"default": runs(figures["int"][1], figures["char"][1]),
               "other": runs(figures["int"][0], figures["char"][0])}
    recorded = recorded_ratios(builds, results)
    for member in ("int", "char"):
        failures += compare(f"the record's ratios: {member}",
                            recorded.get(("other", "default", member), (None, None)),
                            figures[member][2])

    # The ranking of --compilers: by each round's geometric mean of the int and char ratios.
    rounds = {name: list(zip(*(figures[m][k] for m in ("int", "char"))))
              for name, k in (("other", 0), ("default", 1))}
    means = [math.sqrt(i * c) for i, c in zip(INT_RATIOS, CHAR_RATIOS)]
    want = expected(means, [math.prod(r) ** 0.5 for r in rounds["other"]],
                    [math.prod(r) ** 0.5 for r in rounds["default"]])
    row = next(row for row in compilers.rank(builds, rounds) if row[0] == "other")
    failures += compare("compilers.rank", (row[2], row[3]), want)
    return failures


# ---- How far from the machine: each build's paired ratio to each reference ------------------

def check_distance(tree, work, args):
    """The default's rounds over each reference's, as made-up runs: its ratios to each in the
    record are the median of the per-round ratios with their order statistics, the report's
    sentence gives those medians, and no reference is ranked."""
    compilers, report, _ = modules(tree)
    from compare_builds.runs import Run

    def runs(int_ns, char_ns):
        return [Run((round(i), round(c)), (round(1000 * i), round(1000 * c)), None, None, None,
                    ((None, None), (None, None)), (None, None), (False, False))
                for i, c in zip(int_ns, char_ns)]

    # The default over hand-vectorised: the paired check's ratios; over loads-only, the same
    # swapped between the members.
    over = {"hand-vectorised": {"int": INT_RATIOS, "char": CHAR_RATIOS},
            "loads-only": {"int": CHAR_RATIOS, "char": INT_RATIOS}}
    default = {"int": INT_DEFAULT, "char": CHAR_DEFAULT}
    results = {"default": runs(INT_DEFAULT, CHAR_DEFAULT)}
    want = {}
    for reference, ratios in over.items():
        figures = {m: [d / r for d, r in zip(default[m], ratios[m])] for m in default}
        results[reference] = runs(figures["int"], figures["char"])
        for member in default:
            want[(member, reference)] = expected(ratios[member], default[member],
                                                 figures[member])
    builds = [(name, args.cxx, [], None) for name in results]
    recorded = recorded_ratios(builds, results)
    failures = []
    for (member, reference), figures in want.items():
        failures += compare(f"the record's ratios: {member} to {reference}",
                            recorded.get(("default", reference, member), (None, None)), figures,
                            places=4)  # the references' ns of 1000 passes rounded to whole ns
    # The sentence a reader is given first: the report's rendering of those medians.
    from compare_builds.words import times
    from made_up_record import view_of
    text = report.tables(view_of(builds, results, {name: PROVEN for name in results}))
    said = {(member, reference): times(want[(member, reference)]["median"])
            for member, reference in want}
    sentence = (f"On this machine the default's char pass takes {said[('char', 'hand-vectorised')]}"
                f" the hand-vectorised pass and {said[('char', 'loads-only')]} the loads-only "
                f"pass; its int pass takes {said[('int', 'hand-vectorised')]} the "
                f"hand-vectorised pass and {said[('int', 'loads-only')]} the loads-only pass.")
    if sentence not in text.splitlines():
        found = [line for line in text.splitlines() if line.startswith("On this machine")]
        failures.append(f"the sentence on the default says {found[0] if found else 'nothing'!r}"
                        f", expected {sentence!r}")
    # Faster than the default by far, and still never ranked: --pick writes only compilers.
    rounds = {name: [(run.region_ns[0], run.region_ns[1]) for run in results[name]]
              for name in results}
    ranked = [row[0] for row in compilers.rank(builds, rounds)]
    if ranked != ["default"]:
        failures.append(f"the compilers' ranking holds {', '.join(ranked)}: a reference "
                        "is ranked, and --pick could write it")
    return failures


# ---- The stopping rule stops on the interval the record gives --------------------------------

def made_up_run(int_ns, char_ns):
    """A run as the tool records it, by ns alone: no counts, no clock."""
    from compare_builds.runs import Run
    return Run((int_ns // 1000, char_ns // 1000), (int_ns, char_ns), None, None, None,
               ((None, None), (None, None)), (None, None), (False, False))


def recorded_spread(figure):
    """The farther end of a ratio's interval from its median, as a share of the median; None
    where the record gives no interval."""
    median, interval = figure
    return None if interval is None else max(median - interval[0], interval[1] - median) / median


def check_stopping_interval(tree, work, args):
    """Round by round, the rule stops on --precision exactly when the interval the record gives
    (and the report prints) for every ratio is within ±P: on int ratios whose interval is, for
    some rounds, just wider than ±1% while the order statistics one step inside it are within,
    and just narrower, while the ones one step outside are not."""
    modules(tree)
    from compare_builds import stopping
    precision = 0.01
    # The first rounds' int ratios, then 1 in every round after: the printed interval's ends
    # step inward from the outermost ratios as the rounds add up.
    cases = {"just wider than ±1%": [0.95, 1.05] + [0.989, 1.011] * 2,
             "just narrower than ±1%": [0.95, 1.05] + [0.991, 1.009] * 2}
    failures = []
    for name, first in cases.items():
        failures += stopping_interval_case(stopping, args, precision, name, first)
    return failures


def stopping_interval_case(stopping, args, precision, name, first):
    """One case, round by round: the first round at which the rule and the record's interval
    disagree, or nothing."""
    builds = [("default", args.cxx, [], None), ("other", args.cxx, [], None)]
    tracked = stopping.Ratios(builds, ranked=False)
    results = {"default": [], "other": []}
    within = []
    for rounds, ratio in enumerate(first + [1.0] * 30, 1):
        runs = {"default": made_up_run(100000, 100000),
                "other": made_up_run(round(100000 * ratio), 100000)}
        tracked.add(runs)
        for build, run in runs.items():
            results[build].append(run)
        decision = stopping.decide(tracked.current(), rounds, float(rounds), precision)
        recorded = recorded_ratios(builds, results)
        cells = {member: recorded[("other", "default", member)] for member in ("int", "char")}
        spreads = [recorded_spread(cell) for cell in cells.values()]
        within.append(all(spread is not None and spread <= precision + 1e-9
                          for spread in spreads))
        resolved = decision.stop and decision.why == "resolved"
        if resolved != within[-1]:
            said = ("stops: every ratio within ±1%" if resolved
                    else "goes on: " + ", ".join(f"{label} ±{width:.1%}" for label, width in
                                                 decision.unresolved if width is not None))
            return [f"{name}: round {rounds}: the record gives int {ratio_said(cells['int'])}, "
                    f"char {ratio_said(cells['char'])}, and the rule {said}"]
    # The printed interval must reach ±1% some rounds after the rule may first stop, or a rule
    # that stops a round early has no round to do it in.
    reached = within.index(True) + 1 if any(within) else None
    if reached is None or reached <= stopping.MIN_ROUNDS:
        return [f"{name}: the record's interval is within ±1% at round {reached}, not after "
                f"round {stopping.MIN_ROUNDS}: the case tells nothing apart"]
    print(f"compare_claims.stopping-interval: {name}: the rule and the record's interval both "
          f"reach ±1% at round {reached}")
    return []


def check_watched_ratios(tree, work, args):
    """Every ratio whose interval the record gives (each one the report prints) is one the
    stopping rule waits on: the paired ratio of each build, the control and the references to
    the default, int and char, and each build's to each reference; on made-up rounds by ns."""
    modules(tree)
    from compare_builds import stopping
    names = ["default", "control", "portable", "hand-vectorised", "loads-only"]
    builds = [(name, args.cxx, [], None) for name in names]
    tracked = stopping.Ratios(builds, ranked=False)
    results = {name: [] for name in names}
    for k in range(8):
        runs = {name: made_up_run(50000 + 1000 * n + 37 * k * n, 40000 + 500 * n + 11 * k)
                for n, name in enumerate(names)}
        tracked.add(runs)
        for name, run in runs.items():
            results[name].append(run)
    # Labelled as the rule labels them: "control char", "portable int to loads-only".
    printed = {f"{build} {member}" + ("" if to == "default" else f" to {to}")
               for (build, to, member), (_, interval) in recorded_ratios(builds, results).items()
               if interval is not None}
    watched = set(tracked.current())
    failures = [f"the record gives the interval of {label}, which the rule does not wait on"
                for label in sorted(printed - watched)]
    failures += [f"the rule waits on {label}, whose interval the record does not give"
                 for label in sorted(watched - printed)]
    if len(printed) < 20:
        failures.append(f"the record gives {len(printed)} intervals, not the 20 of 4 builds "
                        "to the default and 3 to 2 references, int and char: the case shows "
                        "nothing")
    return failures


# ---- The JSON's context from sysfs, as Google Benchmark reads it ------------------------------

def check_json_context(tree, work, args):
    """cpu_scaling_enabled and caches from made-up sysfs folders: scaling is enabled where any
    CPU's governor is other than performance, and not where there is no cpufreq; each cache's
    size in bytes (K and M of 1024) and the CPUs that share it, from its shared_cpu_list."""
    modules(tree)
    from compare_builds import host
    failures = []
    for governors, enabled in ((["performance", "performance"], False),
                               (["performance", "schedutil"], True), (["powersave"], True),
                               ([], False)):
        root = work / "cpus" / "-".join(governors or ["no-cpufreq"])
        for cpu, governor in enumerate(governors):
            (root / f"cpu{cpu}" / "cpufreq").mkdir(parents=True)
            (root / f"cpu{cpu}" / "cpufreq" / "scaling_governor").write_text(governor + "\n")
        (root / "cpu9").mkdir(parents=True)  # a CPU without cpufreq says nothing
        if host.scaling_enabled(root) != enabled:
            failures.append(f"cpu_scaling_enabled with governors {governors}: "
                            f"{host.scaling_enabled(root)}, {enabled} expected")
    root = work / "cache"
    made = [("Data", "1", "48K", "0-1"), ("Instruction", "1", "32K", "0-1"),
            ("Unified", "2", "1024K", "0-1"), ("Unified", "3", "32M", "0-7,16-23")]
    for k, (kind, level, size, shared) in enumerate(made):
        (root / f"index{k}").mkdir(parents=True)
        for name, value in (("type", kind), ("level", level), ("size", size),
                            ("shared_cpu_list", shared)):
            (root / f"index{k}" / name).write_text(value + "\n")
    wanted = [{"type": "Data", "level": 1, "size": 48 * 1024, "num_sharing": 2},
              {"type": "Instruction", "level": 1, "size": 32 * 1024, "num_sharing": 2},
              {"type": "Unified", "level": 2, "size": 1024 * 1024, "num_sharing": 2},
              {"type": "Unified", "level": 3, "size": 32 * 1024 * 1024, "num_sharing": 16}]
    if host.caches(root) != wanted:
        failures.append(f"caches: {host.caches(root)}, {wanted} expected")
    return failures


def check_json_aggregates(tree, work, args):
    """After each benchmark's repetitions, its mean, median, stddev and cv where there are two
    or more, as Google Benchmark's reporter writes them; none after a run of one round, whose
    file `bench/compare-builds 1 --json` writes all the same."""
    modules(tree)
    from compare_builds import gbench_json
    from made_up_record import view_of
    builds = [("default", args.cxx, [], None), ("portable", args.cxx, [], None)]
    failures = []
    for rounds in (1, 2, 5):
        results = {name: [made_up_run(50000 + 100 * k + n, 40000 + 10 * k) for k in range(rounds)]
                   for n, (name, _, _, _) in enumerate(builds)}
        view = view_of(builds, results, {"default": PROVEN, "portable": PROVEN})
        try:
            entries = gbench_json.benchmarks(view)
        except Exception as error:  # noqa: BLE001 -- whatever it is, the file is not written
            failures.append(f"{rounds} round(s): the JSON's benchmarks failed: "
                            f"{type(error).__name__}: {error}")
            continue
        for member in ("int", "char"):
            for name, _, _, _ in builds:
                mine = [entry for entry in entries if entry["run_name"] == f"{member}/{name}"]
                shown = [entry.get("aggregate_name", "repetition") for entry in mine]
                wanted = ["repetition"] * rounds + (
                    ["mean", "median", "stddev", "cv"] if rounds >= 2 else [])
                if shown != wanted:
                    failures.append(f"{rounds} round(s): {member}/{name} holds {shown}, "
                                    f"{wanted} expected")
    return failures


# ---- N with --budget: the budget ends the rounds before N when it runs out first --------------

class Ticks:
    """The controlled clock the tool's rule reads in place of time.monotonic."""

    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now


class Lines:
    """The progress, kept rather than shown."""

    def __init__(self):
        self.lines = []

    def update(self, text, final=False):
        self.lines.append(text)


def check_budget_with_most(tree, work, args):
    """The tool's own rule, from its command line, on rounds of a set length read from a
    controlled clock, whose ratios never resolve: the rounds stop on the budget where it ends
    before N, and say so; on N where N comes first, or where no budget is given."""
    modules(tree)
    tool = tool_module(tree)
    ticks = Ticks()
    tool.time = SimpleNamespace(monotonic=ticks.monotonic)
    builds = [("default", args.cxx, [], None), ("portable", args.cxx, [], None)]
    # the command line, seconds a round, the rounds run, why they stopped and the budget, as
    # the record keeps them
    cases = [
        ("300 --precision 1% --budget 5m", 2.0, 150, ("budget", 300)),
        ("300 --budget 5m", 2.0, 150, ("budget", 300)),
        ("300 --precision 1%", 3.0, 200, ("budget", 600)),
        ("300 --precision 1% --budget 5m", 0.5, 300, ("most", 300)),
        ("300 --precision 1%", 1.0, 300, ("most", 600)),
        ("300", 2.0, 300, ("most", None)),
        ("", 2.0, 30, ("most", None)),  # N's default, as --help and docs/measuring.md give it
        # --pick with none of the three measures with --precision 1% --budget 5m
        ("--compilers --pick", 2.0, 150, ("budget", 300)),
    ]
    failures = []
    for command, seconds, wanted, stopped in cases:
        sys.argv = ["compare-builds", *command.split()]
        parsed = tool.parse_arguments(sys.argv[1:])
        ticks.now += 900.0  # the builds and the proofs, which the budget does not count
        after_round, outcome = tool.rounds_rule(parsed, builds, Lines())
        rounds = 0
        while rounds < 1000:
            rounds += 1
            ticks.now += seconds
            wide = 0.9 if rounds % 2 else 1.1  # ±10%: never resolved
            if after_round(rounds, {"default": made_up_run(100000, 100000),
                                    "portable": made_up_run(round(100000 * wide), 100000)}):
                break
        # What the record's stopping holds: why the rounds stopped, and the budget.
        why = (outcome["decision"].why, parsed.budget)
        where = f"bench/compare-builds {command}, rounds of {seconds:g} s"
        if rounds != wanted:
            failures.append(f"{where}: stopped after {rounds} rounds, {wanted} expected "
                            f"(why {why[0]!r}, the budget {why[1]} s)")
        elif why != stopped:
            failures.append(f"{where}: stopped on {why[0]!r} with the budget {why[1]} s, "
                            f"expected {stopped[0]!r} with {stopped[1]} s")
    return failures


# ---- The progress's round line: the round, the widest interval, the time left ----------------

def check_progress_lines(tree, work, args):
    """The round's line of the progress, on made-up rounds of 2 s each: the time left is the
    least of the budget's rest, the rounds left to N, and with --precision the rounds the
    widest interval needs if it narrows as 1/sqrt(rounds)."""
    modules(tree)
    from compare_builds.progress import round_line
    widest = ("portable int", 0.02)
    # rounds run, seconds, N, precision, budget, widest; the line expected
    cases = [
        ((10, 20.0, 30), "round 10 of 30, about 40 s left"),
        ((10, 20.0, None, None, 300), "round 10, about 4 min 40 s left"),
        ((10, 20.0, 300, None, 300), "round 10 (at most 300), about 4 min 40 s left"),
        # ±2% for ±1% needs 4 times the rounds: 30 more, 60 s
        ((10, 20.0, 300, 0.01, 300, widest),
         "round 10 (at most 300), widest interval ±2.0% (portable int) for ±1%, about 60 s left"),
        ((10, 20.0, 12, 0.01, 300, widest),
         "round 10 (at most 12), widest interval ±2.0% (portable int) for ±1%, about 4 s left"),
        ((3, 6.0, None, 0.01, 600), "round 3, no interval yet, about 9 min 54 s left"),
        ((50, 100.0, None, 0.01, 600, ("portable int", 0.005)),
         "round 50, widest interval ±0.5% (portable int) for ±1%, about 0 s left"),
    ]
    failures = []
    for given, wanted in cases:
        line = round_line(*given)
        if line != wanted:
            failures.append(f"the progress after round {given[0]} in {given[1]:g} s: {line!r}, "
                            f"expected {wanted!r}")
    return failures


# ---- Each member's own proof, in the record and the JSON --------------------------------------

# What each build's proof reads in every pass, int and char: one skips chars, one ints; one is
# rejected for its char array not found, before any element is counted.
READ_COUNTS = {"default": (1000, 1000), "skips-chars": (1000, 992), "skips-ints": (996, 1000),
               "chars-two": None}
STAND_IN_PROOF = """import sys
counts = {counts!r}
name = sys.argv[sys.argv.index("--name") + 1]
read = counts[name]
if read is None:
    print(f"{{name}}: rejected: char: the array was not found: the longest run holding the "
          "fill is 1 bytes, 1000 expected")
    sys.exit(1)
print(f"{{name}}: per pass, by debug registers: int {{read[0]}} of 1000 elements read; "
      f"char {{read[1]}} of 1000 elements read")
for member, got in zip(("int", "char"), read):
    if got != 1000:
        print(f"{{name}}: rejected: {{member}}: {{1000 - got}} of 1000 elements not read "
              "in every pass")
sys.exit(0 if read == (1000, 1000) else 1)
"""


def check_own_proof(tree, work, args):
    """Builds whose int and char passes read different counts, proven through the tool's own
    reading of the proof's output (a stand-in for the debug registers' check that prints known
    counts): the record's proof of X, and the JSON's elements_read of int/X and char/X, each
    give X's count for that member."""
    modules(tree)
    from compare_builds import assemble, gbench_json
    from compare_builds import proofs as tool_proofs
    from compare_builds.view import View
    from made_up_record import record_of
    stand_in = work / "watched_bytes.py"
    stand_in.write_text(STAND_IN_PROOF.format(counts=READ_COUNTS))
    tool_proofs.WATCHED_BYTES = stand_in
    builds = [(name, args.cxx, [], Path("/nonexistent") / name) for name in READ_COUNTS]
    proofs = tool_proofs.prove(builds, Path("/nonexistent/clock.so"), work / "proofs",
                             cached=False)  # the stand-in's counts, not a cache's
    results = {name: [made_up_run(50000 + 100 * k, 40000 + 10 * k) for k in range(7)]
               for name in READ_COUNTS}
    failures = []
    path = work / "runs.json"
    times = ({"cpu0": [0] * 8}, {"cpu0": [1000, 0, 0, 0, 0, 0, 0, 0]})
    record = record_of(builds, results, proofs, times=times, cpu="0")
    path.write_text(gbench_json.render(View(record)))
    entries = json.loads(path.read_text())["benchmarks"]
    for name, read in READ_COUNTS.items():
        for member, count in zip(("int", "char"), read or (None, None)):
            # each repetition, and the mean and median over them (a spread of one count is 0)
            mine = [entry for entry in entries if entry["run_name"] == f"{member}/{name}"
                    and entry.get("aggregate_name") in (None, "mean", "median")]
            shown = sorted({entry.get("elements_read") for entry in mine}, key=str)
            if not mine or shown != [None if count is None else float(count)]:
                failures.append(f"the JSON's {member}/{name}: elements_read {shown}, the "
                                f"{member} proof read {count}")
        kept = assemble.proof_fields(proofs[name])
        wanted = None if read is None else dict(zip(("int", "char"), read))
        status = "valid" if read == (1000, 1000) else "invalid"
        if kept["read"] != wanted or kept["status"] != status:
            failures.append(f"the record's proof of {name}: {kept['status']}, read "
                            f"{kept['read']}; the proof: {status}, read {wanted}")
    return failures


# ---- The progress while proving ---------------------------------------------------------------

PROVEN_LINE = re.compile(r"proving ([0-9]+) of ([0-9]+): (\S+) proven"
                         r"(, about [0-9]+ s left|, estimating the time left)?")
CACHED_LINE = re.compile(r"proving: (\S+) read from the cache \(proven "
                         r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC\)")


def check_proof_progress(tree, work, args):
    """A line a build as its proof ends, counting the proofs ended up to the builds' number, with
    the time left on each but the last; then, for the same bytes again, a line a build read from
    the cache, with when its proof was made. Through the tool's own proving loop, with a stand-in
    for the debug registers' check and a cache of its own."""
    modules(tree)
    from compare_builds import proofs as tool_proofs
    names = ["default", "portable", "gcc-O2-x86-64"]
    stand_in = work / "watched_bytes.py"
    stand_in.write_text(STAND_IN_PROOF.format(counts={name: (1000, 1000) for name in names}))
    tool_proofs.WATCHED_BYTES = stand_in
    os.environ["XDG_CACHE_HOME"] = str(work / "cache")
    clock = work / "clock.so"
    clock.write_text("a clock")
    builds = []
    for name in names:
        (work / name).write_text(f"the {name} binary")
        builds.append((name, args.cxx, [], work / name))
    failures = []
    for attempt in ("made", "read"):
        lines = []
        tool_proofs.prove(builds, clock, work / "proofs", progress=lines.append)
        if attempt == "made":
            found = [PROVEN_LINE.fullmatch(line) for line in lines]
            wanted = [(str(k), str(len(names)), k < len(names)) for k in range(1, len(names) + 1)]
            got = [(f.group(1), f.group(2), f.group(4) is not None) if f else line
                   for f, line in zip(found, lines)]
            named = sorted(f.group(3) for f in found if f)
        else:
            found = [CACHED_LINE.fullmatch(line) for line in lines]
            wanted = [True] * len(names)
            got = [bool(f) or line for f, line in zip(found, lines)]
            named = sorted(f.group(1) for f in found if f)
        if got != wanted or named != sorted(names):
            failures.append(f"the proofs {attempt}: the progress {lines}, expected a line a "
                            f"build ({', '.join(names)})" + (
                                ", counting the proofs ended, the time left on all but the "
                                "last" if attempt == "made" else
                                ", read from the cache, with when it was proven"))
    return failures


# ---- The default build: the flags the README and docs/building.md state ----------------------

def stated_build_flags(tree):
    """What the README and docs/building.md state of the builds' flags: the README's words for
    the default build; each option's default and what it gives, from the table; the hardening's
    compile flags and the FORTIFY level passed."""
    readme = (tree / "README.md").read_text()
    building = (tree / "docs" / "building.md").read_text()
    found = re.search(r"The default build \(the distribution's `clang\+\+`, clang [0-9]+, "
                      r"`([^`]+)`\)", readme)
    options = {row[0]: row[1:] for row in re.findall(
        r"^\| `([A-Z_]+)` \| `([^`]+)` \| `?([^`|.]*)`?", building, re.M)}
    portable = re.search(r"`OFF` passes `(-march=[^`]+)`", building)
    hardening = re.search(r"hardened\s+as\s+Debian\s+builds\s+its\s+packages\s+\(`([^`]+)`,"
                          r"\s+`([^`]+)`", building)
    fortify = re.search(r"`-D_FORTIFY_SOURCE=([0-9])` is passed\s+with\s+both\s+\(([0-9])\s+with"
                        r"\s+g\+\+\s+before\s+([0-9]+)", building)
    if not (found and portable and hardening and fortify and "CMAKE_BUILD_TYPE" in options
            and options.get("STRUCT_ARRAY_TRAVERSE_NATIVE", ("",))[0] == "ON"
            and options.get("STRUCT_ARRAY_TRAVERSE_TESTS", ("",))[0] == "OFF"):
        return None
    build_type, level = options["CMAKE_BUILD_TYPE"]
    return SimpleNamespace(readme=found.group(1).split(), build_type=build_type,
                           level=level.strip(), native=options["STRUCT_ARRAY_TRAVERSE_NATIVE"][1],
                           portable=portable.group(1), hardening=list(hardening.groups()),
                           fortify=tuple(map(int, fortify.groups())))


def configured(tree, build):
    """A configured build directory's compile command of the benchmark, its compiler's id and
    version, its build type, and whether it builds the tests."""
    commands = json.loads((build / "compile_commands.json").read_text())
    command = next(shlex.split(entry["command"]) for entry in commands
                   if " CMakeFiles/struct_array_traverse.dir/" in entry["command"])
    tests = any(Path(entry["file"]).is_relative_to(tree / "tests") for entry in commands)
    compiler = next(build.glob("CMakeFiles/*/CMakeCXXCompiler.cmake")).read_text()
    identity = [re.search(rf'^set\(CMAKE_CXX_COMPILER_{key} "([^"]*)"\)', compiler, re.M).group(1)
                for key in ("ID", "VERSION")]
    cached = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", (build / "CMakeCache.txt").read_text(),
                       re.M)
    return command, identity, cached.group(1) if cached else None, tests


def check_default_flags(tree, work, args):
    """Configure with no options, as the README's first command does, and with the default
    preset: see check_build_flags."""
    return check_build_flags(tree, presets=("default",))


def check_preset_flags(tree, work, args):
    """The same of every other preset's configure: portable, gcc, clang and test."""
    return check_build_flags(tree, presets=("portable", "gcc", "clang", "test"))


def check_build_flags(tree, presets):
    """Configure with no options, as the README's first command does, or with presets (in a
    copy of the tree: the presets build under it): the benchmark's compile command holds the
    README's flags, the optimisation level of docs/building.md's default build type, the -march
    of each preset's NATIVE, the hardening and the FORTIFY level the page states, and no -g;
    the build type is the table's, the presets gcc and clang name their compiler, and only the
    test preset builds the tests."""
    stated = stated_build_flags(tree)
    if stated is None:
        return ["README.md or docs/building.md no longer states the default build's flags, "
                "its options' defaults, its hardening or its FORTIFY level"]
    # the configure's arguments, what a failure calls it, the -march stated, the compiler a
    # preset names, whether it builds the tests
    cases = [([], "the default build", stated.native, None, False),
             (["--preset", "default"], "the default preset's build", stated.native, None, False),
             (["--preset", "portable"], "the portable preset's build", stated.portable, None,
              False),
             (["--preset", "gcc"], "the gcc preset's build", stated.native, "g++", False),
             (["--preset", "clang"], "the clang preset's build", stated.native, "clang++", False),
             (["--preset", "test"], "the test preset's build", stated.native, None, True)]

    def configure(case):
        options, name, march, compiler, tests = case
        build = tree / "build" / (options[-1] if options else "no-options")
        command = ["cmake", *options] if options else \
            ["cmake", "-S", str(tree), "-B", str(build), "-G", "Ninja"]
        # No options means none from the environment's CXXFLAGS either.
        env = {k: v for k, v in os.environ.items() if k != "CXXFLAGS"}
        result = subprocess.run(command, cwd=tree, env=env, capture_output=True, text=True,
                                timeout=300)
        if result.returncode != 0:
            return [f"{name}: configure failed: {result.stderr.strip()[-300:]}"]
        return build_flag_failures(stated, configured(tree, build), name, march, compiler, tests)

    cases = [case for case in cases
             if (case[0][-1] in presets if case[0] else "default" in presets)]
    with ThreadPoolExecutor(3) as pool:
        return [failure for failures in pool.map(configure, cases) for failure in failures]


def build_flag_failures(stated, found, name, march, compiler, tests):
    command, (compiler_id, version), build_type, built_tests = found
    levels = [word for word in command if re.fullmatch(r"-O[0-9sgz]?", word)]
    marches = [word for word in command if word.startswith("-march=")]
    debug = [word for word in command if re.fullmatch(r"-g[0-9a-z]*", word)]
    fortify = [word for word in command if word.startswith("-D_FORTIFY_SOURCE=")]
    level, older, before = stated.fortify
    if compiler_id == "GNU" and int(version.split(".")[0]) < before:
        level = older
    failures = []
    if levels != [stated.level] or marches != [march]:
        failures.append(f"{name} compiles with {' '.join(levels + marches)}, not README.md's "
                        f"{' '.join(stated.readme)}, docs/building.md's {stated.level} and "
                        f"{march}")
    if march == stated.native and any(word not in command for word in stated.readme):
        failures.append(f"{name}'s command {' '.join(command)} lacks some of README.md's "
                        f"{' '.join(stated.readme)}")
    if debug:
        failures.append(f"{name} compiles with {' '.join(debug)}: debug information no document "
                        "states")
    if build_type != stated.build_type:
        failures.append(f"{name}'s build type is {build_type}, not docs/building.md's "
                        f"{stated.build_type}")
    if any(flag not in command for flag in stated.hardening):
        failures.append(f"{name} lacks some of docs/building.md's hardening, "
                        f"{' '.join(stated.hardening)}: {' '.join(command)}")
    if fortify != [f"-D_FORTIFY_SOURCE={level}"]:
        failures.append(f"{name} passes {fortify or 'no FORTIFY'}, not docs/building.md's "
                        f"-D_FORTIFY_SOURCE={level} for {compiler_id} {version}")
    if compiler and Path(command[0]).name != compiler:
        failures.append(f"{name} compiles with {command[0]}, not the {compiler} it names")
    if built_tests != tests:
        failures.append(f"{name} {'builds' if built_tests else 'does not build'} the tests: "
                        "docs/building.md says only the test preset turns them on")
    return failures


# ---- --pick when another compiler wins --------------------------------------------------------

def make_stand_in(work, cxx):
    """A compiler of its own to the tool: the real one behind a script, named as a versioned
    compiler is, which logs its calls."""
    family = re.match(r"(g\+\+|clang\+\+)?", Path(cxx).name).group(1) or "c++"
    folder = work / "stand-in"
    folder.mkdir()
    stand_in, log = folder / f"{family}-0", work / "stand-in.log"
    stand_in.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{log}"\nexec "{cxx}" "$@"\n')
    stand_in.chmod(0o755)
    return stand_in, log


def fastest_failures(tree, text, stand_in, log):
    """What is wrong with --pick's say and its preset fastest, when stand_in won: the preset
    must name it, and `cmake --workflow --preset fastest` must configure and compile with it."""
    failures = []
    if f"--pick: {stand_in.name} is faster than the default" not in text:
        failures.append(f"the report does not say {stand_in.name} won: {text[-400:]!r}")
    user = tree / "CMakeUserPresets.json"
    configure = [p for p in json.loads(user.read_text())["configurePresets"]
                 if p.get("name") == "fastest"] if user.exists() else []
    compiler = configure[0].get("cacheVariables", {}).get("CMAKE_CXX_COMPILER") \
        if len(configure) == 1 else None
    if compiler != str(stand_in):
        failures.append(f"the preset fastest builds with {compiler}, not {stand_in.name}, which "
                        "was shown faster")
        return failures
    log.unlink(missing_ok=True)  # the calls of this build alone
    workflow = subprocess.run(["cmake", "--workflow", "--preset", "fastest"], cwd=tree,
                              capture_output=True, text=True, timeout=600)
    build = tree / "build" / "fastest"
    if workflow.returncode != 0:
        return failures + [f"cmake --workflow --preset fastest failed (status "
                           f"{workflow.returncode}):\n{workflow.stdout}{workflow.stderr}"]
    cache = (build / "CMakeCache.txt").read_text()
    built_with = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache, re.M).group(1)
    if os.path.realpath(built_with) != os.path.realpath(stand_in):
        failures.append(f"build/fastest was configured with {built_with}, not {stand_in}")
    calls = log.read_text().splitlines() if log.exists() else []
    if not any(" -c " in f" {call} " and "struct_array_traverse.cpp" in call for call in calls):
        failures.append(f"{stand_in.name} never compiled struct_array_traverse.cpp: {calls}")
    output = subprocess.run([str(build / "struct_array_traverse")], capture_output=True,
                            text=True).stdout
    if not re.fullmatch(r"int\[1000\] average traversal \(ns\): [0-9]+\n"
                        r"char\[1000\] average traversal \(ns\): [0-9]+\n", output):
        failures.append(f"build/fastest printed {output!r}")
    return failures


def check_pick(tree, work, args):
    """Ten rounds in which the stand-in compiler is 20% faster, fed to the ranking and to
    --pick's writing."""
    compilers, _, _ = modules(tree)
    stand_in, log = make_stand_in(work, args.cxx)
    builds = [("default", args.cxx, [], None), (stand_in.name, str(stand_in), [], None)]
    default = [(100 + k, 80 + 2 * k) for k in range(10)]
    figures = {"default": default, stand_in.name: [(0.8 * i, 0.8 * c) for i, c in default]}
    options = SimpleNamespace(pick=True, presets_file=tree / "CMakeUserPresets.json",
                              installed_compilers=[(Path(args.cxx).name, args.cxx),
                                                   (stand_in.name, str(stand_in))])
    outputs = []
    ranked = compilers.rank(builds, figures, {n: True for n, *_ in builds})
    text = compilers.pick(options, builds, ranked, outputs)
    from compare_builds.whole_file import write_all
    write_all(outputs)  # as the tool writes them, once the report is ready
    return fastest_failures(tree, text, stand_in, log)


def check_pick_end_to_end(tree, work, args):
    """bench/compare-builds --compilers --pick as a user runs it, with the stand-in compiler
    first on PATH and the counting preload of check_compare_builds.py standing in for the
    counters, here with the default's figures the doubled ones: the stand-in's build is shown
    twice as fast, in cycles and ns, in every round."""
    stand_in, log = make_stand_in(work, args.cxx)
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from check_compare_builds import PLACED_ROUNDS, STAND_IN
    line = 'std::strstr(exe, "/default/") != nullptr ? 1 : 2;'
    if STAND_IN.count(line) != 1:
        sys.exit(f"check_compare_builds.py's stand-in preload no longer has {line!r}")
    counters = work / "stand_in_counters.cpp"
    counters.write_text("#define REFUSED 0\n" + STAND_IN.replace(line, line.replace("1 : 2",
                                                                                  "2 : 1")))
    env = dict(os.environ, PATH=f"{stand_in.parent}{os.pathsep}{os.environ['PATH']}")
    kept = work / "record.json"
    run = subprocess.run([str(tree / "bench" / "compare-builds"), str(PLACED_ROUNDS), *cpu_args(),
                          "--compilers",
                          "--pick", "--match", f"^{re.escape(stand_in.name)}$", "--counters",
                          str(counters), "--record", str(kept)], capture_output=True, text=True,
                         env=env, timeout=600)
    if run.returncode != 0:
        return [f"compare-builds {PLACED_ROUNDS} --compilers --pick failed (status "
                f"{run.returncode}): {run.stderr}"]
    failures = []
    ranked = [(str(row["rank"]), row["build"])
              for row in json.loads(kept.read_text())["ranking"]]
    if ranked[:1] != [("1", stand_in.name)]:
        failures.append(f"the ranking is {ranked}, expected {stand_in.name} first")
    return failures + fastest_failures(tree, run.stdout, stand_in, log)


# ---- Every round runs every build once, in rotating order ------------------------------------

ROUNDS = 5


def rotation_failures(rounds, rows, builds):
    """What the CSV's rows (in the order they were written, which is the order of the runs)
    show against the run's record, its rounds and the builds it lists: that number of rounds,
    one after another, each running every build once, each in the order of the one before
    started one build further on."""
    order = []  # each round's builds, as run
    for number, row in enumerate(rows, 2):
        current = int(row["round"])
        if current == len(order) + 1:
            order.append([])
        elif current != len(order):
            return [f"CSV line {number}: round {current} after round {len(order)}: the rounds "
                    "do not run one after another"]
        order[-1].append(row["build"])
    failures = []
    if len(order) != rounds:
        failures.append(f"the CSV has {len(order)} rounds, the record says {rounds}")
    whole = [sorted(names) == sorted(builds) for names in order]
    for number, names in enumerate(order, 1):
        if not whole[number - 1]:
            failures.append(f"round {number} runs {', '.join(names)}, not every build of the "
                            f"record ({', '.join(builds)}) once")
    for number, (before, now) in enumerate(zip(order, order[1:]), 2):
        if not (whole[number - 2] and whole[number - 1]):
            continue
        if now[0] == before[0]:
            failures.append(f"round {number} runs {now[0]} first, as round {number - 1} did: "
                            "the order does not rotate")
        elif now != before[1:] + before[:1]:
            failures.append(f"round {number} runs {', '.join(now)} after round {number - 1}'s "
                            f"{', '.join(before)}: not that order started one build further on")
    return failures


def check_rotation_cases(tree, work, args):
    """The same reading of made-up CSVs: what each way of not rotating or not interleaving
    looks like in the file."""
    rows = lambda *rounds: [{"round": str(r), "build": b, "int_ns": "1"}  # noqa: E731
                            for r, names in rounds for b in names.split()]
    # name, rows in the order written, the message expected (None: none)
    cases = [
        ("rotating", rows((1, "default a b"), (2, "a b default"), (3, "b default a")), None),
        ("unrotated", rows((1, "default a b"), (2, "default a b"), (3, "default a b")),
         "round 2 runs default first, as round 1 did: the order does not rotate"),
        ("reversed", rows((1, "default a b"), (2, "a default b"), (3, "b default a")),
         "round 2 runs a, default, b after round 1's default, a, b: not that order started"),
        ("a build left out", rows((1, "default a"), (2, "a b"), (3, "b default")),
         "round 1 runs default, a, not every build of the record (default, a, b) once"),
        ("a build twice", rows((1, "default a b a"), (2, "a b default"), (3, "b default a")),
         "round 1 runs default, a, b, a, not every build"),
        ("each build's runs together", rows((1, "default"), (2, "default"), (3, "default"),
                                            (1, "a"), (2, "a"), (3, "a")),
         "CSV line 5: round 1 after round 3: the rounds do not run one after another"),
        ("a round short", rows((1, "default a b"), (2, "a b default")),
         "the CSV has 2 rounds, the record says 3"),
    ]
    failures = []
    for name, written, message in cases:
        found = rotation_failures(3, written, ["default", "a", "b"])
        if (message is None and found) or (message is not None and not any(
                said.startswith(message) for said in found)):
            failures.append(f"{name}: {found}, expected {message or 'nothing'}")
    return failures


def check_rotation(tree, work, args):
    """The tool end to end, with the control, the portable build and one variant."""
    out, kept = work / "runs.csv", work / "record.json"
    run = subprocess.run([str(tree / "bench" / "compare-builds"), str(ROUNDS), *cpu_args(),
                          "--control", "--match", "^gcc-O2-x86-64$", "--csv", str(out),
                          "--record", str(kept)], capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        return [f"compare-builds {ROUNDS} failed (status {run.returncode}): {run.stderr}"]
    with out.open(newline="") as file:  # by the columns' names: more may come
        rows = list(csv.DictReader(file))
    record = json.loads(kept.read_text())
    failures = rotation_failures(record["stopping"]["rounds"], rows,
                                 [b["name"] for b in record["builds"]])
    if record["stopping"]["rounds"] != ROUNDS:
        failures.append(f"the record says {record['stopping']['rounds']} rounds, {ROUNDS} asked")
    # The record's own account of each run's place in its round: the CSV's order, round by round.
    placed = [(run["round"], run["position"], run["build"]) for run in record["runs"]]
    counted = {}
    written = []
    for row in rows:
        counted[row["round"]] = counted.get(row["round"], 0) + 1
        written.append((int(row["round"]), counted[row["round"]], row["build"]))
    if placed != written:
        failures.append(f"the record's rounds and positions {placed[:6]}... are not the "
                        f"CSV's order {written[:6]}...")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    checks = {"paired": check_paired, "distance": check_distance, "pick": check_pick,
              "pick-end-to-end": check_pick_end_to_end, "rotation": check_rotation,
              "rotation-cases": check_rotation_cases, "stopping-interval": check_stopping_interval,
              "budget-with-most": check_budget_with_most, "own-proof": check_own_proof,
              "default-flags": check_default_flags, "preset-flags": check_preset_flags,
              "progress-lines": check_progress_lines, "watched-ratios": check_watched_ratios,
              "json-context": check_json_context, "json-aggregates": check_json_aggregates,
              "proof-progress": check_proof_progress}
    parser.add_argument("what", choices=checks)
    parser.add_argument("--source", required=True, help="the project's source tree")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    parser.add_argument("--cxx", required=True, help="the compiler the tests are built with")
    parser.add_argument("--fault", choices=FAULTS, help="check a copy with this fault in it")
    args = parser.parse_args()
    work = Path(args.workdir).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    source = Path(args.source).resolve()
    # A copy where the check writes into the tree (the presets file) or a fault goes in.
    tree = copy_tree(source, work / "tree", args.fault) \
        if args.fault or args.what.startswith("pick") or args.what.endswith("-flags") else source
    failures = checks[args.what](tree, work, args)
    name = f"compare_claims.{args.what}" + (f" with {args.fault}" if args.fault else "")
    for failure in failures:
        print(f"{name}: rejected: {failure}")
    print(f"{name}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
