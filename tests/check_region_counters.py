#!/usr/bin/env python3
"""Checks the region_counters preload (bench/region_counters.cpp) against programs whose timed
regions are known, and rejects it unless its record says what they hold.

- known-count: a fixture runs a loop of known length in each region; the record must count its
  instructions within the stated overhead. Needs a PMU: skipped only when the preload recorded
  that perf_event_open refused the counters, with the kernel's reason.
- stand-in: the same plumbing on software events, which every Linux host has: page faults stand
  in for cycles and major faults (none) for instructions; skipped only where perf_event_open is
  not allowed at all (EACCES or EPERM: perf_event_paranoid 3, say). Under it a clock that faults on one
  fresh page per read, and a fixture that faults on K fresh pages per region: a preload that
  reads its counters outside the clock reads counts K + 2, one inside them K. ns must be the
  difference of the readings the fixture printed, which the tries clock (below) sets behind the
  faulting one, none of them a whole number of microseconds apart.
- estimate: the clock estimate, on any host: a fixture whose region 1 is a chain of dependent
  64-bit adds and region 2 one of dependent 64-bit imuls (latency 1 and 3); the middle of 25
  runs' estimates, of the runs whose record says the clock held over the region (the estimate
  the report gives unmarked), must be the adds within 2% and three times the imuls within 3% (a
  set of runs whose middle is off, or in which the clock held in fewer than a third, is taken
  again, twice at most: a busy machine can disturb most of a set, and a wrong estimate is wrong
  in every set), and an empty
  region must estimate fewer cycles than the clock's own shorter chain (which it would hold if the
  chains ran inside it). Every record read here must be arithmetic the record's own: estimated
  cycles the ns times the mean of the two clocks, and "clock changed" where they differ by more
  than the share it states.
- clock-change: the same fixture with a scaled clock preloaded after the preload, which runs at
  twice its rate from the end of region 2's work on: the clock measured after region 2 must be
  half the one before it (a preload that never measures it after the region reads the same).
- tries: the fixture's empty regions with a clock preloaded after the preload that never reads
  the time (tests/fixtures/tries_clock.cpp): every reading is set by its place among the
  preload's reads, so the clock each chain measures is known exactly. One try of a chain made
  slow, as a preemption would make it, whichever try and chain it is, must leave the estimate
  where it is without it: each chain is the least of its tries. A clock 3% slower after a region
  than before it must be marked "clock changed", one 1% slower must not (the record's threshold
  is 2%), on every machine alike; and where a read of a chain fails, the region has no clock on
  that side and no estimate.
- refused: the benchmark where a seccomp policy refuses perf_event_open (EACCES): the record must
  name it, and the program's report and status must be as without the preload.
- program: the benchmark with the preload, on the host's counters and on the stand-in: a
  well-formed report whose per-pass figures are the record's ns / 1000, truncated; without
  REGION_COUNTERS_OUT nothing written and no counter opened; a failing write still fails as
  without the preload.

Exit status: 0 accepted, 1 rejected, 77 skipped (with the reason on stdout).
"""

import argparse
import os
import statistics
import re
import shutil
import signal
import subprocess
import sys
from collections import namedtuple
from pathlib import Path

SKIP = 77
TIMEOUT = 120
PASS_COUNT = 1000
REPORT = re.compile(r"int\[1000\] average traversal \(ns\): (0|[1-9][0-9]*)\n"
                    r"char\[1000\] average traversal \(ns\): (0|[1-9][0-9]*)\n")
FIXTURE_LINE = re.compile(r"region ([12]) opened (\d+) (\d+) closed (\d+) (\d+)")
LOOP_ITERATIONS = (100000, 250000)  # two instructions each
FRESH_PAGES = (5, 9)
CLOCK_FAULTS = 2  # the faulting clock's, one per read, both inside the window
# The fixture's own instructions between its reads (a call's setup, the loop count) and the
# difference between its call and the preload's through a pointer at load.
OWN_INSTRUCTIONS = 64
STAND_IN = {"REGION_COUNTERS_STAND_IN": "page-faults"}
CHAINS = (400000, 200000)  # adds in region 1, imuls in region 2: 400000 and 600000 cycles
CHAIN_RUNS = 9
# The estimate's runs a set: its middle moves less from set to set the more runs it has. Of 600
# runs on the 15-CPU guest at a load average of 46 to 73, a set's middle was off in 9.7% of sets
# of 9 drawn from them, and in 1.0% of sets of 25 whose clock held.
ESTIMATE_RUNS = 25
CHAIN_SETS = 3
SCALED_RATE = 2.0  # the scaled clock's rate after region 2's work
# The tries clock's region: no whole number of microseconds, so that a truncated reading shows.
SCRIPTED_REGION_NS = 123457

# One region line: counted cycles and instructions None where refused; the clocks (GHz) and the
# estimate None where not measured.
Region = namedtuple("Region", "ns cycles instructions before after estimated changed")
# The estimate line: the two chains' adds, the tries, the share above which the clock changed.
Chain = namedtuple("Chain", "short long tries changed_percent")
ESTIMATE_LINE = re.compile(r"estimate clock by (\d+) and (\d+) dependent adds, least of (\d+) "
                           r"tries; clock changed above ([0-9.]+)%")
CLOCK = r"([0-9]+\.[0-9]{4}|-)"
# Then the region's placement, which tests/check_placement.py checks (the cut-down faulty preload
# has none).
ESTIMATE = (rf" clock {CLOCK} {CLOCK} GHz estimated cycles ([0-9]+|-)( clock changed)?"
            r"(?: placement (?:[0-9]+|-))?")


class Rejected(Exception):
    pass


def parse_record(text, chain_out=None):
    """(refusal or None, overhead (cycles, instructions) or None, [Region]), where a refused record
    has None for the counts; chain_out, a list, gets the estimate line's Chain. Any line out of the
    format, or an estimate that is not its own line's arithmetic, rejects."""
    lines = text.splitlines()
    if not lines:
        raise Rejected("the record is empty")
    refusal, overhead, start = None, None, 1
    if lines[0] == "counters ok":
        match = re.fullmatch(r"overhead cycles (\d+) instructions (\d+)",
                             lines[1] if len(lines) > 1 else "")
        if not match:
            raise Rejected(f"record line 2 is not the overhead: {lines[1:2]}")
        overhead, start = (int(match[1]), int(match[2])), 2
    elif lines[0].startswith("counters refused ") and len(lines[0]) > len("counters refused "):
        refusal = lines[0][len("counters refused "):]
    else:
        raise Rejected(f"record line 1 is neither 'counters ok' nor a refusal: '{lines[0]}'")
    match = ESTIMATE_LINE.fullmatch(lines[start] if len(lines) > start else "")
    if not match:
        raise Rejected(f"record line {start + 1} is not the estimate's: {lines[start:start + 1]}")
    chain = Chain(int(match[1]), int(match[2]), int(match[3]), float(match[4]))
    if chain_out is not None:
        chain_out.append(chain)
    start += 1
    counts = r"cycles (\d+) instructions (\d+)" if refusal is None else r"cycles - instructions -"
    regions = []
    for number, line in enumerate(lines[start:], 1):
        match = re.fullmatch(rf"region {number} ns (-?\d+) {counts}{ESTIMATE}", line)
        if not match:
            raise Rejected(f"record line {start + number}: '{line}'")
        values = [None if value in (None, "-") else float(value) if "." in value else int(value)
                  for value in match.groups()[:-1]]
        if refusal is not None:
            values[1:1] = [None, None]
        region = Region(*values, match.groups()[-1] is not None)
        expect_own_arithmetic(number, region, chain)
        regions.append(region)
    return refusal, overhead, regions


def expect_own_arithmetic(number, region, chain):
    if None in (region.before, region.after):
        if region.estimated is not None:
            raise Rejected(f"region {number}: estimated {region.estimated} cycles without both "
                           "clocks")
        return
    mean = (region.before + region.after) / 2
    # The clocks are printed to 0.0001 GHz: the estimate, made from the unrounded ones, may
    # differ from their product by the ns times that.
    if abs(region.estimated - region.ns * mean) > region.ns * 0.0001 + 1:
        raise Rejected(f"region {number}: estimated {region.estimated} cycles, but {region.ns} ns "
                       f"at the clocks' mean, {mean:.4f} GHz, is {region.ns * mean:.0f}")
    gap = abs(region.before - region.after) - mean * chain.changed_percent / 100
    if abs(gap) > 0.0002 and (gap > 0) != region.changed:
        raise Rejected(f"region {number}: clocks {region.before} and {region.after} GHz "
                       f"{'marked' if region.changed else 'not marked'} \"clock changed\", "
                       f"whose threshold is {chain.changed_percent:g}%")


def run(command, work, preload, extra_env=None, stdout=None, record=True):
    """Runs `command` with the preload (None: the command loads it); (process, record text or
    None)."""
    out = work / "record"
    if out.exists():
        out.unlink()
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("REGION_COUNTERS_")}
    env.update(extra_env or {})
    if preload is not None:
        env["LD_PRELOAD"] = preload
    if record:
        env["REGION_COUNTERS_OUT"] = str(out)
    result = subprocess.run(command, env=env, cwd=work, stdout=stdout or subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
    return result, out.read_text() if out.exists() else None


def expect_clean_exit(result, what):
    if result.returncode != 0 or result.stderr:
        raise Rejected(f"{what} exited with status {result.returncode}, stderr '{result.stderr}'")


def fixture_nanos(stdout):
    """Each region's ns from the readings the fixture printed."""
    regions = [FIXTURE_LINE.fullmatch(line) for line in stdout.splitlines()]
    if len(regions) != 2 or None in regions:
        raise Rejected(f"the fixture printed '{stdout}'")
    return [(int(m[4]) - int(m[2])) * 1000000000 + int(m[5]) - int(m[3]) for m in regions]


def expect_regions(regions, count, what):
    if len(regions) != count:
        raise Rejected(f"{len(regions)} regions recorded, {what} has {count}")


def expect_program_nanos(regions, nanos):
    failures = [f"region {number}: ns {ns}, the program's readings differ by {expected}"
                for number, (ns, expected) in enumerate(
                    zip((region.ns for region in regions), nanos), 1)
                if ns != expected]
    if failures:
        raise Rejected("; ".join(failures))


def check_known_count(args, work):
    result, record = run([args.fixture, "loop", *map(str, LOOP_ITERATIONS)], work, args.preload)
    expect_clean_exit(result, "the fixture")
    refusal, overhead, regions = parse_record(record or "")
    if refusal is not None:
        if refusal.startswith("perf_event_open "):
            print(f"{args.name}: skipped: the kernel refused the counters: {refusal}")
            return SKIP
        raise Rejected(f"the counters were refused, not by perf_event_open: {refusal}")
    expect_regions(regions, 2, "the fixture")
    expect_program_nanos(regions, fixture_nanos(result.stdout))
    failures = []
    for number, (region, iterations) in enumerate(zip(regions, LOOP_ITERATIONS), 1):
        cycles, instructions = region.cycles, region.instructions
        loop = instructions - overhead[1]
        # The estimate beside the count, wherever a PMU counts.
        print(f"{args.name}: region {number}: {instructions} instructions, {cycles} cycles "
              f"(estimated {region.estimated} at {region.before} and {region.after} GHz), "
              f"overhead {overhead[1]} and {overhead[0]}, loop of {2 * iterations}")
        if not 2 * iterations - 8 <= loop <= 2 * iterations + OWN_INSTRUCTIONS:
            failures.append(f"region {number}: {loop} instructions past the overhead, "
                            f"the loop runs {2 * iterations}")
        # Zen 4 takes one branch a cycle; none takes four.
        if cycles - overhead[0] < iterations // 4:
            failures.append(f"region {number}: {cycles - overhead[0]} cycles past the overhead "
                            f"for {iterations} taken branches")
    if failures:
        raise Rejected("; ".join(failures))
    return 0


def check_stand_in(args, work):
    # Behind the faulting clock, readings set by a script rather than the time: each step
    # between two reads 457 ns past a whole microsecond, from a reading 500 ns past one, so that
    # a truncated reading changes every region's ns in every run, not in all but those whose
    # ns happens to fall on a whole microsecond.
    preload = f"{args.preload} {args.clock} {args.tries_clock}"
    result, record = run([args.fixture, "pages", *map(str, FRESH_PAGES)], work, preload,
                         {**STAND_IN, "TRIES_CLOCK_STEPS": f"{SCRIPTED_REGION_NS} 1000"})
    expect_clean_exit(result, "the fixture")
    refusal, overhead, regions = parse_record(record or "")
    if refusal is not None:
        # Software events exist on every kernel: only a policy against this user refuses them.
        if re.fullmatch(r"perf_event_open cycles: .* \((EACCES|EPERM)\)", refusal):
            print(f"{args.name}: skipped: perf events are not allowed here: {refusal}")
            return SKIP
        raise Rejected(f"software events refused: {refusal}")
    expect_regions(regions, 2, "the fixture")
    expected = (CLOCK_FAULTS, 0)
    failures = [] if overhead == expected else [
        f"overhead: cycles {overhead[0]} instructions {overhead[1]}, "
        f"expected {expected[0]} and {expected[1]}: one fault in each of two clock reads"]
    for number, ((_, faults, major, *_), pages) in enumerate(zip(regions, FRESH_PAGES), 1):
        if (faults, major) != (pages + CLOCK_FAULTS, 0):
            failures.append(f"region {number}: cycles {faults} instructions {major}, expected "
                            f"{pages + CLOCK_FAULTS} and 0: {pages} pages and the clock's "
                            f"{CLOCK_FAULTS} faults")
    if failures:
        raise Rejected("; ".join(failures))
    expect_program_nanos(regions, fixture_nanos(result.stdout))
    print(f"{args.name}: overhead {overhead}, regions {regions}")
    return 0


def chain_records(args, work, counts, preload, runs):
    """The regions of `runs` runs of the chains fixture, and the record's Chain."""
    chains, records = [], []
    for _ in range(runs):
        result, record = run([args.fixture, "chains", *map(str, counts)], work, preload)
        expect_clean_exit(result, "the fixture")
        _, _, regions = parse_record(record or "", chains)
        expect_regions(regions, 2, "the fixture")
        expect_program_nanos(regions, fixture_nanos(result.stdout))
        if any(region.estimated is None for region in regions):
            raise Rejected(f"a region without an estimate: {record!r}")
        records.append(regions)
    return records, chains[0]


def in_sets(args, work, failures_of):
    """Passes on the first of CHAIN_SETS sets of runs that failures_of finds nothing wrong with;
    rejects with the last set's failures."""
    for attempt in range(1, CHAIN_SETS + 1):
        failures = failures_of(args, work)
        if not failures:
            return 0
        print(f"{args.name}: set {attempt} of {CHAIN_SETS}: {'; '.join(failures)}")
    raise Rejected("; ".join(failures))


def check_estimate(args, work):
    return in_sets(args, work, estimate_failures)


def estimate_failures(args, work):
    records, chain = chain_records(args, work, CHAINS, args.preload, ESTIMATE_RUNS)
    # A disturbance moves a few runs: up where an interrupt or a stolen slice lands in the region,
    # either way where the core's clock moves inside it (on a busy machine it wanders by a few
    # percent within a region). A run whose clocks before and after the region differ by more
    # than the record's threshold is marked so, and its estimate is not the one the report
    # gives unmarked; of the others, the middle run is the least disturbed.
    held = [[regions[k].estimated for regions in records if not regions[k].changed]
            for k in range(2)]
    failures = [f"region {k + 1}: the clock held over it in {len(held[k])} of {ESTIMATE_RUNS} "
                "runs, fewer than a third: too disturbed to judge the estimate"
                for k in range(2) if len(held[k]) < ESTIMATE_RUNS / 3]
    if failures:
        return failures
    middle = [statistics.median_low(held[k]) for k in range(2)]
    empty, _ = chain_records(args, work, (0, 0), args.preload, CHAIN_RUNS)
    # An empty region can only be lengthened: its least is the least disturbed.
    least_empty = min(region.estimated for regions in empty for region in regions)
    clocks = [region.before for regions in records for region in regions]
    print(f"{args.name}: the middle of the runs whose clock held ({len(held[0])} and "
          f"{len(held[1])} of {ESTIMATE_RUNS}): {CHAINS[0]} adds {middle[0]} cycles, "
          f"{CHAINS[1]} imuls {middle[1]} cycles; the least empty region {least_empty} cycles; "
          f"clock {min(clocks)} to {max(clocks)} GHz")
    if least_empty >= chain.short:
        failures.append(f"an empty region: estimated {least_empty} cycles, no fewer than the "
                        f"{chain.short} adds of the clock's shorter chain: the chains ran inside "
                        "the region")
    for number, (what, count, latency, within) in enumerate(
            (("adds", CHAINS[0], 1, 0.02), ("imuls", CHAINS[1], 3, 0.03)), 1):
        each = middle[number - 1] / count
        if abs(each - latency) > latency * within:
            failures.append(f"region {number}, {count} dependent {what}: estimated "
                            f"{middle[number - 1]} cycles, {each:.3f} each, {latency} within "
                            f"{100 * within:g}% expected")
    return failures


def check_clock_change(args, work):
    return in_sets(args, work, clock_change_failures)


def clock_change_failures(args, work):
    records, _ = chain_records(args, work, (CHAINS[0] // 4, CHAINS[1] // 4),
                               f"{args.preload} {args.scaled_clock}", CHAIN_RUNS)
    # The clock runs at twice its rate after region 2's work, so the clock after it is half; the
    # core's own clock moves a few percent between the two on a busy machine, as in the estimate.
    ratios = [regions[1].after / regions[1].before for regions in records]
    ratio = statistics.median(ratios)
    print(f"{args.name}: region 2's clock after over before, in {CHAIN_RUNS} runs: "
          f"{', '.join(f'{r:.3f}' for r in ratios)}")
    failures = []
    if abs(ratio - 1 / SCALED_RATE) > 0.05 / SCALED_RATE:
        failures.append(f"region 2: the clock after it is {ratio:.3f} of the one before (median "
                        f"of {CHAIN_RUNS} runs), where the clock ran at {SCALED_RATE:g} times its "
                        f"rate after it: {1 / SCALED_RATE:g} expected; the closing clock was not "
                        "measured after the region")
    if not all(regions[1].changed for regions in records):
        failures.append("region 2: its clocks differ by half, not marked \"clock changed\"")
    return failures


def scripted_clock(chain, ns):
    """The clock in GHz that a chain's tries of `ns` ns (shorter, longer) give: the adds of the
    longer past the shorter over the ns between them."""
    return (chain.long - chain.short) / (ns[1] - ns[0])


def check_tries(args, work):
    preload = f"{args.preload} {args.tries_clock}"
    before = (1000, 4000)  # ns of each try, shorter and longer: 3.3333 GHz
    slow = 50000  # a preempted try: 50 us more
    first = tries_run(args, work, preload, {})
    tries = first[1].tries
    # what, the clock's environment, the tries' ns after the region, whether the clock changed
    cases = [("no try slow", {}, before, False)]
    # The longer chain first: a slow shorter try taken alone leaves no clock at all.
    for chain, which in ((1, "longer"), (0, "shorter")):
        for attempt in range(1, tries + 1):
            cases.append((f"try {attempt} of {tries} of the {which} chain {slow} ns slow, as a "
                          "preemption would make it",
                          {"TRIES_CLOCK_SLOW": f"{attempt} {chain} {slow}"}, before, False))
    # The longer chain's extra 3000 ns made 3% and 1% longer after the region.
    for percent, changed in ((3, True), (1, False)):
        after = (before[0], before[0] + (before[1] - before[0]) * (100 + percent) // 100)
        cases.append((f"the clock {percent}% slower after the region than before it",
                      {"TRIES_CLOCK_AFTER": f"{after[0]} {after[1]}"}, after, changed))
    # A chain's read that fails: no clock before the region, and so no estimate (None). The
    # last read of the chains, after which the preload reads no more of them either way.
    cases.append(("the chains' last read before each region failing",
                  {"TRIES_CLOCK_FAIL": str(4 * tries - 1)}, None, False))
    failures = []
    for what, env, after, changed in cases:
        env = {"TRIES_CLOCK_TRIES": str(tries), "TRIES_CLOCK_BEFORE": f"{before[0]} {before[1]}",
               "TRIES_CLOCK_REGION": str(SCRIPTED_REGION_NS), **env}
        regions, chain = tries_run(args, work, preload, env)
        wanted = (scripted_clock(chain, before), scripted_clock(chain, after)) if after \
            else (None, scripted_clock(chain, before))
        for number, region in enumerate(regions, 1):
            for side, got, want in zip(("before", "after"), (region.before, region.after),
                                       wanted):
                # printed to 0.0001 GHz
                if (got is None) != (want is None) or got is not None and abs(got - want) > 6e-5:
                    shown = lambda clock: "none" if clock is None else f"{clock:.4f} GHz"  # noqa: E731
                    failures.append(f"{what}: region {number}: clock {shown(got)} {side} it, "
                                    f"{shown(want)} expected")
            if None in wanted:
                if region.estimated is not None:
                    failures.append(f"{what}: region {number}: estimated {region.estimated} "
                                    "cycles without a clock before it")
                continue
            estimate = SCRIPTED_REGION_NS * sum(wanted) / 2
            if abs(region.estimated - estimate) > SCRIPTED_REGION_NS * 0.0001 + 1:
                failures.append(f"{what}: region {number}: estimated {region.estimated} cycles, "
                                f"{estimate:.0f} expected")
            if region.changed != changed:
                failures.append(f"{what}: region {number}: "
                                f"{'marked' if region.changed else 'not marked'} "
                                f"\"clock changed\", the record's threshold is "
                                f"{chain.changed_percent:g}%")
        if failures:  # the first case that fails: a later one may leave no record to read
            raise Rejected("; ".join(failures))
    print(f"{args.name}: {len(cases)} cases, each chain the least of {tries} tries: "
          f"{scripted_clock(first[1], before):.4f} GHz whichever try was slow")
    return 0


def tries_run(args, work, preload, env):
    """The regions of one run of the fixture's empty regions under the tries clock, and the
    record's Chain."""
    result, record = run([args.fixture, "chains", "0", "0"], work, preload, env)
    expect_clean_exit(result, "the fixture")
    chains = []
    _, _, regions = parse_record(record or "", chains)
    expect_regions(regions, 2, "the fixture")
    expect_program_nanos(regions, fixture_nanos(result.stdout))
    return regions, chains[0]


def report_nanos(result):
    """The program's two per-pass figures, from a report that must be well-formed."""
    expect_clean_exit(result, "the program")
    match = REPORT.fullmatch(result.stdout)
    if not match:
        raise Rejected(f"the program's report is '{result.stdout}'")
    return int(match[1]), int(match[2])


def expect_per_pass(result, regions):
    per_pass = report_nanos(result)
    expect_regions(regions, 2, "the program")
    for member, shown, ns in zip(("int", "char"), per_pass, (r.ns for r in regions)):
        if shown != ns // PASS_COUNT:
            raise Rejected(f"{member}: the program shows {shown} ns a pass, the record {ns} ns "
                           f"over {PASS_COUNT} passes")


def check_refused(args, work):
    # Preloaded into the program alone, not into the launcher that installs the policy.
    result, record = run([args.launcher, shutil.which("env"), f"LD_PRELOAD={args.preload}",
                          args.program], work, None)
    refusal, _, regions = parse_record(record or "")
    expect_per_pass(result, regions)
    expected = "perf_event_open cycles: Permission denied (EACCES)"
    if refusal != expected:
        raise Rejected(f"the record says '{refusal}', not '{expected}'")
    print(f"{args.name}: {record.splitlines()}")
    return 0


def check_program_with(args, work, preload):
    for extra_env in ({}, STAND_IN):
        result, record = run([args.program], work, preload, extra_env)
        refusal, overhead, regions = parse_record(record or "")
        expect_per_pass(result, regions)
        print(f"{args.name}: {extra_env or 'host counters'}: {result.stdout.split()} "
              f"{refusal or overhead} {regions}")

    # Without a record asked for, nothing at all: no file, and no perf_event_open, which kills.
    result, record = run([args.launcher, "--kill", shutil.which("env"), f"LD_PRELOAD={preload}",
                          args.program], work, None, record=False)
    if result.returncode < 0:
        raise Rejected(f"without REGION_COUNTERS_OUT the program was killed by "
                       f"{signal.Signals(-result.returncode).name}, as perf_event_open is")
    report_nanos(result)
    if record is not None or sorted(os.listdir(work)) != sorted(args.expected_files):
        raise Rejected(f"without REGION_COUNTERS_OUT the work folder holds {os.listdir(work)}")

    with open("/dev/full", "w") as full:
        result, record = run([args.program], work, preload, stdout=full)
    error = "struct_array_traverse: write error: No space left on device\n"
    if result.returncode != 1 or result.stderr != error:
        raise Rejected(f"stdout on /dev/full: status {result.returncode}, '{result.stderr}'")
    expect_regions(parse_record(record or "")[2], 2, "the program")


def check_program(args, work):
    args.expected_files = []
    check_program_with(args, work, args.preload)
    if args.cxx:
        # As bench/compare-builds builds it: the one file, no project flags, no -ldl.
        standalone = work / "region_counters.so"
        subprocess.run([args.cxx, "-std=c++17", "-O2", "-fPIC", "-shared", args.source, "-o",
                        str(standalone)], check=True, timeout=TIMEOUT)
        args.expected_files = [standalone.name]
        check_program_with(args, work, str(standalone))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("check", choices=("known-count", "stand-in", "estimate", "clock-change",
                                          "tries", "refused", "program"))
    parser.add_argument("--name", required=True)
    parser.add_argument("--preload", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--fixture", help="known_region")
    parser.add_argument("--clock", help="the faulting clock, preloaded after the preload")
    parser.add_argument("--scaled-clock", help="the scaled clock, preloaded after the preload")
    parser.add_argument("--tries-clock", help="the tries clock, preloaded after the preload")
    parser.add_argument("--launcher", help="refuse_perf_events")
    parser.add_argument("--program", help="the benchmark")
    parser.add_argument("--cxx", help="also build --source as bench/compare-builds does")
    parser.add_argument("--source")
    args = parser.parse_args()
    args.preload = str(Path(args.preload).resolve())
    work = Path(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    check = {"known-count": check_known_count, "stand-in": check_stand_in,
             "estimate": check_estimate, "clock-change": check_clock_change, "tries": check_tries,
             "refused": check_refused, "program": check_program}[args.check]
    try:
        return check(args, work)
    except Rejected as rejection:
        print(f"{args.name}: rejected: {rejection}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
