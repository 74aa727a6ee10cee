#!/usr/bin/env python3
"""Checks what one build of the benchmark does between each pair of clock reads, and rejects the
build unless every timed region reads every byte of its array in each of its passes, leaves the
right total in sink, and runs nothing but the passes.

Two valgrind runs, side by side, both with the controlled clock preloaded:
- lackey's memory trace (--trace-mem=yes), marked by the clock at each read and counted by
  count_loads: how often each byte of the array is loaded in each region. The array is found by
  its contents (the fill), not by the loads being checked; sink by its own contract (each pass
  loads it once and stores it once), not by its total, which is then checked.
- callgrind, which the clock switches on at the end of each opening read and off (with a dump) at
  the start of each closing read, so dump N is measurement N alone: what ran, and what was called.

Exit status: 0 accepted, 1 rejected, 77 skipped (with the reason on stdout).
"""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
from compare_builds.timed_region import (ELEM_COUNT, MEMBERS, PASS_COUNT, SKIP,  # noqa: E402
                                         TOTAL, array_not_found, build_arguments,
                                         parse_build_arguments, prepare, sink_failures,
                                         skip_reason, unread_failures)

TIMEOUT = 600
REPORT_LINE = re.compile(r"(int|char)\[1000\] average traversal \(ns\): (0|[1-9][0-9]*)")


class Profile:
    """The parts of one callgrind dump that the checks need; any line not understood is an error,
    so that a format it does not read (compressed positions, say) cannot pass unseen."""

    CONTEXT_KEYS = {"ob", "fl", "fi", "fe", "fn", "cob", "cfi", "cfl", "cfn", "calls", "jump", "jcnd"}
    HEADERS = {"version", "creator", "pid", "cmd", "part", "desc", "positions", "events",
               "summary", "totals"}
    COST = re.compile(r"[0-9]+(?: [0-9]+)*")

    def __init__(self, path):
        self.totals = {}
        self.self_cost = {}  # (object, function) -> instructions run in the function itself
        self.callers = {}  # (callee object, callee function) -> {(object, function)}
        positions = events = None
        obj = fn = callee_obj = callee = None
        call_cost_next = False
        for number, line in enumerate(path.read_text().splitlines(), 1):
            key, equals, value = line.partition("=")
            header, colon, fields = line.partition(":")
            if not line.strip() or line.startswith("#"):
                continue
            if equals and key in self.CONTEXT_KEYS:
                if key == "ob":
                    obj = value
                elif key == "fn":
                    fn = value
                elif key == "cob":
                    callee_obj = value
                elif key == "cfn":
                    callee = (callee_obj or obj, value)
                elif key == "calls":
                    call_cost_next = True
            elif colon and header in self.HEADERS:
                if header == "positions":
                    positions = fields.split()
                elif header == "events":
                    events = fields.split()
                elif header in ("summary", "totals"):
                    self.totals = dict(zip(events or [], map(int, fields.split())))
            elif self.COST.fullmatch(line) and positions and events:
                costs = dict(zip(events, map(int, line.split()[len(positions):])))
                if call_cost_next:
                    self.callers.setdefault(callee, set()).add((obj, fn))
                    call_cost_next = False
                    callee_obj = None
                elif costs.get("Ir", 0) > 0:
                    self.self_cost[(obj, fn)] = self.self_cost.get((obj, fn), 0) + costs["Ir"]
            else:
                raise ValueError(f"{path}:{number}: a line this check does not read: {line!r}")


def stray_functions(profile, clock_library):
    """Functions that ran in the region but are neither the closing clock read nor on its path.

    Allowed: the clock library itself, the function that calls its clock_gettime (nanos, or the
    measuring function when nanos is inlined) and that function's caller (the measuring
    function, when nanos is not inlined). Anything else that ran was called from the region.
    """
    readers = profile.callers.get((clock_library, "clock_gettime"), set())
    allowed = set(readers)
    for reader in readers:
        allowed |= profile.callers.get(reader, set())
    return sorted(fn for (obj, fn) in profile.self_cost
                  if obj != clock_library and (obj, fn) not in allowed)


def start_load_count(valgrind, program, env, counter, work):
    """lackey's trace of the program, streamed through count_loads: returns both processes."""
    read_end, write_end = os.pipe()
    lackey = subprocess.Popen(
        [valgrind, "--tool=lackey", "--trace-mem=yes", f"--log-fd={write_end}", program],
        env=dict(env, CONTROLLED_CLOCK_MARK="1"), pass_fds=(write_end,),
        stdout=subprocess.DEVNULL, stderr=(work / "lackey.stderr").open("w"))
    count = subprocess.Popen([counter, str(PASS_COUNT), *(str(width) for _, width in MEMBERS)],
                             stdin=read_end, stdout=subprocess.PIPE, text=True)
    os.close(read_end)
    os.close(write_end)
    return lackey, count


LOADED_ONCE = "loaded once and stored once in each pass"


def load_failures(member, width, region):
    """What is wrong with one region's per-byte counts and its sink, as messages."""
    array_bytes = ELEM_COUNT * width
    if region["bytes"] != array_bytes:
        return [array_not_found(
            member, region["other-fill"],
            f"{region['bytes']} bytes of the run of {region['fill']} holding the fill were stored "
            f"since the previous clock read, {array_bytes} expected")]
    failures = unread_failures(member, region["elems-every-pass"], region["min-byte-loads"],
                               "loaded")
    sinks = [None if value == "unchanged" else int(value) if re.fullmatch(r"-?[0-9]+", value)
             else value for value in str(region["sink-values"]).split(",") if value != "-"]
    return failures + sink_failures(member, sinks, TOTAL, LOADED_ONCE)


def check(args):
    reason = skip_reason(args.cxx, shlex.split(args.flags))
    if reason:
        print(f"{args.name}: skipped: {reason}")
        return SKIP
    work, program = prepare(args)

    clock_library = str(Path(args.preload).resolve())
    env = dict(os.environ, LD_PRELOAD=clock_library)
    lackey, count = start_load_count(args.valgrind, program, env, args.count_loads, work)

    clock_log = work / "clock_reads"
    run = subprocess.run(
        [args.valgrind, "--tool=callgrind", "--cache-sim=yes", "--collect-atstart=no",
         "--compress-strings=no", "--compress-pos=no", f"--log-file={work / 'valgrind.log'}",
         f"--callgrind-out-file={work / 'callgrind.out'}", *args.callgrind_option, program],
        env=dict(env, CONTROLLED_CLOCK_LOG=str(clock_log)), capture_output=True, text=True,
        timeout=TIMEOUT)

    failures = []
    if run.returncode != 0:
        failures.append(f"the program exited with status {run.returncode}: {run.stderr.strip()}")
    for line in run.stdout.splitlines():
        if line.startswith("unused:"):
            failures.append(f"the guard line was printed: {line!r}")
        elif not REPORT_LINE.fullmatch(line):
            failures.append(f"unexpected output: {line!r}")

    reads = clock_log.read_text().count("\n") if clock_log.exists() else 0
    dumps = sorted(work.glob("callgrind.out.*"), key=lambda p: int(p.suffix[1:]))
    if reads != 2 * len(MEMBERS) or len(dumps) != len(MEMBERS):
        failures.append(f"clock reads: {reads} reads in {len(dumps)} regions, expected two "
                        f"reads for each of {len(MEMBERS)} measurements")

    counted, _ = count.communicate(timeout=TIMEOUT)
    if lackey.wait(timeout=TIMEOUT) != 0 or count.returncode != 0:
        failures.append(f"the memory trace failed: lackey status {lackey.returncode}, "
                        f"count_loads status {count.returncode}")
    regions = []
    for line in counted.splitlines():
        fields = line.split()
        regions.append({key: int(value) if re.fullmatch(r"-?[0-9]+", value) else value
                        for key, value in zip(fields[::2], fields[1::2])})
    if len(regions) != len(MEMBERS):
        failures.append(f"the memory trace has {len(regions)} timed regions, "
                        f"expected {len(MEMBERS)}")

    per_pass, sinks = [], []
    for (member, width), dump, region in zip(MEMBERS, dumps, regions):
        try:
            profile = Profile(dump)
        except ValueError as error:
            failures.append(f"{member}: callgrind: {error}")
            continue
        per_pass.append(f"{member} {region['elems-every-pass']} of {ELEM_COUNT} elements read, "
                        f"{region['loads'] / PASS_COUNT:.1f} loads, "
                        f"{profile.totals.get('Ir', 0) / PASS_COUNT:.1f} instructions")
        sinks.append(f"{member} {region['sinks']} found, holding {region['sink-values']}")
        failures += load_failures(member, width, region)
        stray = stray_functions(profile, clock_library)
        if stray:
            failures.append(f"{member}: a call inside the timed region: {', '.join(stray)}")

    print(f"{args.name}: per pass: {'; '.join(per_pass)}")
    print(f"{args.name}: sink, the location each pass loads and stores once: {'; '.join(sinks)}")
    for failure in failures:
        print(f"{args.name}: rejected: {failure}")
    return 1 if failures else 0


def main():
    parser = build_arguments(__doc__.splitlines()[0])
    parser.add_argument("--count-loads", required=True, help="the trace counter, count_loads")
    parser.add_argument("--valgrind", default="valgrind", help="the valgrind to run")
    parser.add_argument("--callgrind-option", action="append", default=[],
                        help="one more option for callgrind (the tests give it one it cannot read)")
    sys.exit(check(parse_build_arguments(parser)))


if __name__ == "__main__":
    main()
