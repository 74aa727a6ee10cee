"""Runs the builds in interleaved rounds, each pinned to one CPU with the counting preload, and
reads their reports and the preload's records."""

import os
import re
import shutil
from collections import namedtuple

from compare_builds import Failure, interrupts

REPORT = re.compile(r"int\[1000\] average traversal \(ns\): (0|[1-9][0-9]*)\n"
                    r"char\[1000\] average traversal \(ns\): (0|[1-9][0-9]*)\n")

# One run: each field an (int, char) pair. printed: the program's own whole ns; region_ns: the
# record's exact ns of the 1000 passes; cycles, instructions: the record's raw counts of the
# region, and overhead: (cycles, instructions) of the counting itself in this process; those
# three None where the counters were refused. clocks: each region's (before, after) clock in GHz,
# measured by the preload's add chains; estimated: the region's estimated cycles (its ns at the
# mean of the two clocks), None where a clock was not measured; changed: whether the record
# marked the region "clock changed"; changed_above: the change, in percent, beyond which the
# record marks it, as its estimate's line states (None in runs made up by the tests); placement:
# where each array started, its first element's address modulo 4096, as the preload found it
# (None in a record older than placements and in runs made up by the tests).
Run = namedtuple("Run", "printed region_ns cycles instructions overhead clocks estimated changed "
                 "changed_above placement", defaults=(None, None))
ESTIMATE_LINE = re.compile(r"estimate clock by ([0-9]+) and ([0-9]+) dependent adds, least of "
                           r"([0-9]+) tries; clock changed above ([0-9.]+)%")
CLOCK = r"([0-9]+\.[0-9]+|-)"
REGION_LINE = re.compile(rf"region ([12]) ns ([0-9]+) cycles ([0-9]+|-) instructions ([0-9]+|-) "
                         rf"clock {CLOCK} {CLOCK} GHz estimated cycles ([0-9]+|-)( clock changed)? "
                         r"placement ([0-9]+|-)")
PLACEMENT_MODULUS = 4096
# The rounds' padding of the child's environment: a 16-byte aligned stack puts an array at one of
# four places within a 64-byte line, and round r hands every build the padding of place r mod 4.
PAD_VARIABLE = "STRUCT_ARRAY_TRAVERSE_PAD"
PAD_STEP = 16
PADDINGS = 4


def padding(round_number):
    """The padding variable's value in round round_number (from 0): 0, 16, 32 or 48 bytes."""
    return "x" * (PAD_STEP * (round_number % PADDINGS))


def unrandomized():
    """The prefix that starts a child with address randomisation off (setarch -R, util-linux's),
    so that the padding alone sets where its stack starts; none where setarch is missing or the
    kernel refuses the personality (a container's seccomp policy may): the loader then draws
    each run's placement, which the record keeps all the same."""
    if shutil.which("setarch") is None:
        return []
    probe = interrupts.run(["setarch", "-R", "true"])
    return ["setarch", "-R"] if probe.returncode == 0 else []


def read_record(path, label):
    """The preload's record of one run: (overhead or None, the reason it was refused, regions,
    the clock change in percent that marks a region), each region [ns, cycles, instructions,
    clock before, clock after, estimated, changed, placement]."""
    try:
        lines = path.read_text().splitlines()
    except OSError as error:
        raise Failure(f"{label}: the counting preload left no record: {error.strerror}")
    regions = {}
    start = 2 if lines[:1] == ["counters ok"] else 1
    estimate = ESTIMATE_LINE.fullmatch(lines[start] if len(lines) > start else "")
    if not estimate:
        raise Failure(f"{label}: the counting preload's record lacks the estimate's line after "
                      f"its verdict: {lines[start:start + 1]!r}")
    for line in lines[start + 1:]:
        found = REGION_LINE.fullmatch(line)
        if not found:
            raise Failure(f"{label}: the counting preload's record has a line it cannot be: "
                          f"{line!r}")
        if found.group(9) == "-" or int(found.group(9)) >= PLACEMENT_MODULUS:
            raise Failure(f"{label}: the counting preload found no array of 1000 ones in region "
                          f"{found.group(1)}, or none it could place: placement "
                          f"{found.group(9)}")
        regions[int(found.group(1))] = [
            None if value == "-" else float(value) if "." in value else int(value)
            for value in found.groups()[1:7]] + [found.group(8) is not None,
                                                 int(found.group(9))]
    if lines[:1] == ["counters ok"]:
        found = re.fullmatch(r"overhead cycles ([0-9]+) instructions ([0-9]+)",
                             lines[1] if len(lines) > 1 else "")
        if not found or any(None in values[:3] for values in regions.values()):
            raise Failure(f"{label}: the counting preload's record says ok but lacks a count: "
                          f"{lines!r}")
        overhead, refusal = tuple(map(int, found.groups())), ""
    elif lines[:1] and lines[0].startswith("counters refused "):
        overhead, refusal = None, lines[0][len("counters refused "):]
    else:
        raise Failure(f"{label}: the counting preload's record does not start with its "
                      f"verdict: {lines[:1]!r}")
    if sorted(regions) != [1, 2]:
        raise Failure(f"{label}: the counting preload recorded regions {sorted(regions)}, "
                      "expected 1 (int) and 2 (char)")
    return overhead, refusal, regions, float(estimate.group(4))


def run_once(program, pin, label, preload, record, pad="", prefix=()):
    """One run of program under the counting preload, with the padding variable set to pad and
    started through prefix (unrandomized()'s); (its Run, why the counters were refused or "")."""
    env = dict(os.environ, LD_PRELOAD=str(preload), REGION_COUNTERS_OUT=str(record))
    env[PAD_VARIABLE] = pad
    result = interrupts.run([*prefix, *pin, str(program)], hook="rounds", env=env)
    if result.returncode != 0:
        raise Failure(f"{label}: the program exited with status {result.returncode}: "
                      f"{result.stderr.strip() or 'no message'}")
    found = REPORT.fullmatch(result.stdout)
    if not found:
        raise Failure(f"{label}: the program printed a malformed report: {result.stdout!r}")
    overhead, refusal, regions, changed_above = read_record(record, label)
    ns, cycles, instructions, before, after, estimated, changed, placement = (
        tuple(regions[member][k] for member in (1, 2)) for k in range(8))
    if overhead is None:
        cycles = instructions = None
    return Run((int(found.group(1)), int(found.group(2))), ns, cycles, instructions, overhead,
               tuple(zip(before, after)), estimated, changed, changed_above,
               placement), refusal


def measure(builds, pin, preload, work, after_round, order):
    """Every build's runs, and why the counters were refused in a run, if they were in any.
    after_round(rounds, {name: its run in the last round}) says, between rounds, whether that
    was the last. order, a list, gets (round, position in the round, name) of each run as it
    ran."""
    results = {name: [] for name, _, _, _ in builds}
    refusals = []
    round_number = 0
    prefix = unrandomized()
    while True:
        # Each round starts one build further along, so a slow drift of the machine falls on
        # every build alike.
        this_round = {}
        for k in range(len(builds)):
            name, _, _, program = builds[(round_number + k) % len(builds)]
            # Every build at the same padding in a round, each padding in turn: the rounds
            # rotate every build through the four places of its arrays within a line.
            run, refusal = run_once(program, pin, f"round {round_number + 1}, {name}", preload,
                                     work / f"{name}.record", padding(round_number), prefix)
            results[name].append(run)
            this_round[name] = run
            order.append((round_number + 1, k + 1, name))
            if refusal:
                refusals.append(refusal)
        round_number += 1
        if after_round(round_number, this_round):
            break
    if refusals:  # a table needs every run: one refused run leaves the counts to no build
        for runs in results.values():
            runs[:] = [run._replace(cycles=None, instructions=None, overhead=None)
                       for run in runs]
        return results, refusals[0]
    return results, None
