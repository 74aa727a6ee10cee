#!/usr/bin/env python3
"""Checks each run's placement: where the counting preload (bench/region_counters.cpp) says each
array starts, that its search of the stack is never timed, that the tool refuses a run without
one, and that the tool's rounds time every build at each place within a 64-byte line.

    check_placement.py read|preload|rotation --source DIR --workdir DIR [--fault NAME] ...

read: the tool's reader of the preload's record (runs.read_record), on a table of records: a
region line without its placement, with "placement -" or with one past 4095 is refused, and a
whole one read back as it says.

preload: the preload on tests/fixtures/placed_arrays.cpp, whose two arrays and whose own log say
where they start, under the page-faults stand-in (software events, which every Linux host has;
skipped only where perf_event_open is not allowed at all). Each region's placement must be the
fixture's, and the tool must read the record. The fixture gives its spare stack pages back to the
kernel before each opening read, so the search faults on each of them again: the fixture must
see those faults inside the opening read, and the region must count none of them. The counters'
window holds the region's two clock readings, so a search outside it is outside the ns as well.
The benchmark itself, under the same preload, must be placed too, its int array 4-byte aligned.

rotation: runs.measure, the tool's rounds, on two builds of the fixture for 8 rounds: where
address randomisation can be turned off (setarch -R), each build's int and char arrays must sit at
four places modulo 64 in the first four rounds, and at the same place again four rounds later
(the same padding). Skipped, with the reason, where the kernel keeps randomisation on.

--fault plants one line changed (FAULTS below): in bench/compare_builds/runs.py, or, for the
preload's check, in a copy of bench/region_counters.cpp built here with --cxx. Exit status: 0
passed, 1 failed, 77 skipped (the reason on stdout).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True

from pinned_cpus import given  # noqa: E402
from planted_fault import package_with_fault, plant  # noqa: E402

SKIP = 77
TIMEOUT = 120
SPARE_PAGES = 8  # the fixture's
ROUNDS = 8
LINE = 64
PLACES = 4  # a 16-byte aligned stack's places within a 64-byte line
STAND_IN = {"REGION_COUNTERS_STAND_IN": "page-faults"}
SEARCH_LINE = "        region.placement = placement(call / 2, callers);\n"
OPENING_READ = "        const int result = state.real(clock_id, out);\n        region.readings_ok"
FAULTS = {
    # The reader takes a placement past the page for one.
    "RANGE_UNCHECKED": ("runs.py", ' or int(found.group(9)) >= PLACEMENT_MODULUS:', ":"),
    # Every round hands the child the same environment.
    "NO_PADDING": ("runs.py", 'return "x" * (PAD_STEP * (round_number % PADDINGS))',
                   'return ""'),
    # The child starts with address randomisation on, where it could be turned off.
    "RANDOMIZED": ("runs.py", 'return ["setarch", "-R"] if probe.returncode == 0 else []',
                   "return []"),
    # The preload's search dropped: no array is ever found.
    "NO_SEARCH": ("region_counters.cpp", SEARCH_LINE, "        region.placement = -1;\n"),
    # The search made after the real opening read: inside the region.
    "SEARCH_INSIDE": ("region_counters.cpp", SEARCH_LINE + "        region.clock_before",
                      "        region.clock_before"),
    # The placement never written: the region's line ends without it.
    "UNWRITTEN": ("region_counters.cpp", "        write_placement(record, region);\n", ""),
    # Region 2, the char array, searched as 4-byte elements.
    "CHAR_AS_INT": ("region_counters.cpp", "index % 2 == 0 ? 4 : 1", "4"),
}
# Where SEARCH_INSIDE puts the search back: after the real opening read.
SEARCH_AFTER = OPENING_READ.replace("        region.readings_ok",
                                    SEARCH_LINE + "        region.readings_ok")


class Rejected(Exception):
    pass


def record_text(lines):
    return "\n".join(["counters refused perf_event_open cycles: stand-in (ENOENT)",
                      "estimate clock by 2000 and 12000 dependent adds, least of 4 tries; "
                      "clock changed above 2%", *lines]) + "\n"


def region_line(number, ending):
    return (f"region {number} ns 16800 cycles - instructions - clock 4.5000 4.5000 GHz "
            f"estimated cycles 75600{ending}")


def check_read(args, work):
    from compare_builds import Failure, runs
    # what, the two region lines' endings, the placements read (None: refused, with this text)
    cases = [
        ("both placed", (" placement 976", " clock changed placement 4064"), (976, 4064), None),
        ("region 2 without its placement", (" placement 976", ""), None, "a line it cannot be"),
        ("region 1 placed \"-\"", (" placement -", " placement 4064"), None,
         "found no array of 1000 ones in region 1"),
        ("region 2 placed at 4096, past the page", (" placement 976", " placement 4096"), None,
         "found no array of 1000 ones in region 2"),
    ]
    failures = []
    path = work / "record"
    for what, endings, placed, refusal in cases:
        path.write_text(record_text(region_line(k, ending) for k, ending in enumerate(endings, 1)))
        try:
            _, _, regions, _ = runs.read_record(path, what)
        except Failure as failure:
            if refusal is None or refusal not in str(failure):
                failures.append(f"{what}: refused ({failure})"
                                + (f", not for '{refusal}'" if refusal else ""))
            continue
        got = tuple(regions[k][7] for k in (1, 2))
        if refusal is not None:
            failures.append(f"{what}: read, as placements {got}, not refused")
        elif got != placed:
            failures.append(f"{what}: read as placements {got}, the record says {placed}")
    if failures:
        raise Rejected("; ".join(failures))
    print(f"{args.name}: {len(cases)} records read or refused as they should be")
    return 0


def preload_for(args, work):
    """The preload: the one built by CMake, or a copy of its source with the fault, built here."""
    if not args.fault or FAULTS[args.fault][0] != "region_counters.cpp":
        return args.preload
    source = work / "region_counters.cpp"
    shutil.copy2(args.source / "bench" / "region_counters.cpp", source)
    _, line, faulty = FAULTS[args.fault]
    plant(source, line, faulty, args.fault)
    if args.fault == "SEARCH_INSIDE":
        plant(source, OPENING_READ, SEARCH_AFTER, args.fault)
    built = work / "region_counters.so"
    subprocess.run([args.cxx, "-std=c++17", "-O2", "-fPIC", "-shared", str(source), "-o",
                    str(built)], check=True, timeout=TIMEOUT)
    return built


def run_preloaded(command, work, preload, extra_env):
    """(the process, the record's path) of one run of command under the preload."""
    record = work / "record"
    record.unlink(missing_ok=True)
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("REGION_COUNTERS_", "PLACED_ARRAYS_"))}
    env.update(extra_env, LD_PRELOAD=str(preload), REGION_COUNTERS_OUT=str(record))
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    if result.returncode != 0:
        raise Rejected(f"{command[0]} exited with status {result.returncode}: {result.stderr}")
    return result, record


def read_as_the_tool(record, what):
    from compare_builds import Failure, runs
    try:
        return runs.read_record(record, what)
    except Failure as failure:
        raise Rejected(f"the tool refuses the preload's record: {failure}")


def check_preload(args, work):
    preload = preload_for(args, work)
    log = work / "fixture.log"
    _, record = run_preloaded([str(args.fixture)], work, preload,
                              {**STAND_IN, "PLACED_ARRAYS_OUT": str(log)})
    text = record.read_text() if record.exists() else ""
    refused = re.match(r"counters refused (perf_event_open cycles: .* \((EACCES|EPERM)\))", text)
    if refused:
        print(f"{args.name}: skipped: perf events are not allowed here: {refused[1]}")
        return SKIP
    overhead, refusal, regions, _ = read_as_the_tool(record, "the fixture")
    if refusal:
        raise Rejected(f"software events refused: {refusal}")
    fixture = {int(m[1]): (int(m[2]), int(m[3])) for m in re.finditer(
        r"^region ([12]) placement ([0-9]+) faults ([0-9]+)$", log.read_text(), re.M)}
    failures = []
    for number in (1, 2):
        placed, faults = fixture[number]
        recorded = regions[number][7]
        counted = regions[number][1] - overhead[0]  # page faults, under the stand-in
        if recorded != placed:
            failures.append(f"region {number}: placement {recorded} recorded, the fixture's "
                            f"array starts at {placed}")
        if faults < SPARE_PAGES:
            failures.append(f"region {number}: the opening read took {faults} page faults, "
                            f"fewer than the {SPARE_PAGES} spare pages of the callers' stack: "
                            "the search did not read them")
        if counted != 0:
            failures.append(f"region {number}: {counted} page faults counted inside the region, "
                            f"which does none, of the {faults} the opening read took: the "
                            "search of the callers' stack ran inside the region")
    if failures:
        raise Rejected("; ".join(failures))
    _, record = run_preloaded([str(args.program)], work, preload, {})
    _, _, program_regions, _ = read_as_the_tool(record, "the benchmark")
    placements = tuple(program_regions[k][7] for k in (1, 2))
    if placements[0] % 4 != 0:
        raise Rejected(f"the benchmark's int array placed at {placements[0]}, not 4-byte aligned")
    print(f"{args.name}: the fixture's arrays at {fixture[1][0]} and {fixture[2][0]}, as "
          f"recorded; the search's {fixture[1][1]} and {fixture[2][1]} page faults outside "
          f"both regions; the benchmark's arrays at {placements[0]} and {placements[1]}")
    return 0


def check_rotation(args, work):
    probe = subprocess.run(["setarch", "-R", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"{args.name}: skipped: address randomisation cannot be turned off here, so the "
              f"loader draws every placement: setarch -R: {probe.stderr.strip()}")
        return SKIP
    from compare_builds import runs
    # Two builds at paths of two lengths: their stacks start at two places.
    builds = []
    for name in ("default", "other-build"):
        folder = work / name
        folder.mkdir()
        shutil.copy2(args.fixture, folder / "placed_arrays")
        builds.append((name, None, [], folder / "placed_arrays"))
    (work / "records").mkdir()
    cpus = given()
    pin = ["taskset", "-c", str(cpus[0] if cpus else sorted(os.sched_getaffinity(0))[-1])] \
        if shutil.which("taskset") else []
    results, _ = runs.measure(builds, pin, args.preload, work / "records",
                              lambda rounds, _: rounds >= ROUNDS, [])
    failures, shown = [], []
    for name, build_runs in results.items():
        for k, member in enumerate(("int", "char")):
            places = [run.placement[k] for run in build_runs]
            line = sorted({place % LINE for place in places[:PLACES]})
            if len(line) != PLACES:
                failures.append(f"{name}, {member}: the first {PLACES} rounds placed it at "
                                f"{places[:PLACES]}, {line} modulo {LINE}: not each of the "
                                f"{PLACES} places in a line")
            for r in range(PLACES, len(places)):
                if places[r] != places[r - PLACES]:
                    failures.append(f"{name}, {member}: rounds {r - PLACES + 1} and {r + 1}, "
                                    f"the same padding, placed it at {places[r - PLACES]} and "
                                    f"{places[r]}: randomised")
            shown.append(f"{name} {member}: " + ", ".join(
                f"{place} ({run.region_ns[k] / 1000:.1f} ns)"
                for place, run in zip(places[:PLACES], build_runs)))
    print(f"{args.name}: placement (ns a pass) in rounds 1 to {PLACES}: " + "; ".join(shown))
    if failures:
        raise Rejected("; ".join(failures))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("check", choices=("read", "preload", "rotation"))
    parser.add_argument("--name", required=True)
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--workdir", type=Path, required=True)
    parser.add_argument("--preload", type=Path, help="the counting preload, built")
    parser.add_argument("--fixture", type=Path, help="placed_arrays")
    parser.add_argument("--program", type=Path, help="the benchmark")
    parser.add_argument("--cxx", help="builds the preload with a planted fault")
    parser.add_argument("--fault", choices=sorted(FAULTS))
    args = parser.parse_args()
    work = args.workdir
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    if args.fault and FAULTS[args.fault][0] == "runs.py":
        _, line, faulty = FAULTS[args.fault]
        package_with_fault(args.source / "bench", work, "runs.py", args.fault,
                           {args.fault: (line, faulty)})
    else:
        sys.path.insert(0, str(args.source / "bench"))
    check = {"read": check_read, "preload": check_preload, "rotation": check_rotation}
    try:
        return check[args.check](args, work)
    except Rejected as rejection:
        print(f"{args.name}: rejected: {rejection}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
