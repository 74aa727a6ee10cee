#!/usr/bin/env python3
"""Counts, under callgrind, what one build of the benchmark does between each pair of clock
reads, and rejects the build unless every timed region holds all the passes over its array.

The preloaded controlled clock switches callgrind's collection on at the end of each opening
read and off (with a dump) at the start of each closing read, so dump N is measurement N alone.

Exit status: 0 accepted, 1 rejected, 77 skipped (with the reason on stdout).
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

PASS_COUNT = 1000
ELEM_COUNT = 1000
WIDEST_LOAD_BYTES = 32  # a 256-bit AVX2 load: the widest valgrind 3.19 runs
MEMBERS = (("int", 4), ("char", 1))  # in the order the program measures them
SKIP = 77
REPORT_LINE = re.compile(r"(int|char)\[1000\] average traversal \(ns\): (0|[1-9][0-9]*)")


def min_data_reads(elem_bytes):
    """95% of the loads that reading the array PASS_COUNT times takes at the widest load."""
    return PASS_COUNT * ELEM_COUNT * elem_bytes * 95 // (WIDEST_LOAD_BYTES * 100)


def predefined_macros(cxx, flags):
    result = subprocess.run([cxx, *flags, "-dM", "-E", "-x", "c++", "/dev/null"],
                            check=True, capture_output=True, text=True)
    return set(line.split()[1] for line in result.stdout.splitlines())


def skip_reason(cxx, flags):
    """Why this build cannot be counted here, or None."""
    if shutil.which(cxx) is None:
        return f"{cxx} is not installed"
    macros = predefined_macros(cxx, flags)
    if "__AVX512F__" in macros:
        return "the build uses AVX-512, which valgrind 3.19 cannot run"
    if "__AVX2__" in macros:
        cpu_flags = Path("/proc/cpuinfo").read_text().split()
        if "avx2" not in cpu_flags:
            return "the build uses AVX2 and this host has none"
    return None


class Profile:
    """The parts of one callgrind dump that the checks need."""

    def __init__(self, path):
        self.totals = {}
        self.self_cost = {}  # (object, function) -> instructions run in the function itself
        self.callers = {}  # (callee object, callee function) -> {(object, function)}
        events = []
        obj = fn = callee_obj = callee = None
        call_cost_next = False
        for line in path.read_text().splitlines():
            key, _, value = line.partition("=")
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:"):
                self.totals = dict(zip(events, map(int, line.split()[1:])))
            elif key == "ob":
                obj = value
            elif key == "fn":
                fn = value
            elif key == "cob":
                callee_obj = value
            elif key == "cfn":
                callee = (callee_obj or obj, value)
            elif key == "calls":
                call_cost_next = True
            elif line[:1].isdigit():
                cost = line.split()[1:]
                if call_cost_next:
                    self.callers.setdefault(callee, set()).add((obj, fn))
                    call_cost_next = False
                    callee_obj = None
                elif cost and int(cost[0]) > 0:
                    self.self_cost[(obj, fn)] = self.self_cost.get((obj, fn), 0) + int(cost[0])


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


def check(args):
    cxx = args.cxx
    flags = shlex.split(args.flags)
    reason = skip_reason(cxx, flags)
    if reason:
        print(f"{args.name}: skipped: {reason}")
        return SKIP

    work = Path(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    program = args.program
    if program is None:
        program = str(work / "program")
        subprocess.run([cxx, "-std=c++17", *flags, args.source, "-o", program], check=True)

    clock_library = str(Path(args.preload).resolve())
    clock_log = work / "clock_reads"
    env = dict(os.environ, LD_PRELOAD=clock_library, CONTROLLED_CLOCK_LOG=str(clock_log))
    run = subprocess.run(
        [args.valgrind, "--tool=callgrind", "--cache-sim=yes", "--collect-atstart=no",
         "--compress-strings=no", "--compress-pos=no", f"--log-file={work / 'valgrind.log'}",
         f"--callgrind-out-file={work / 'callgrind.out'}", program],
        env=env, capture_output=True, text=True, timeout=300)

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

    per_pass = []
    for (member, elem_bytes), dump in zip(MEMBERS, dumps):
        profile = Profile(dump)
        data_reads = profile.totals.get("Dr", 0)
        bound = min_data_reads(elem_bytes)
        per_pass.append(f"{member} {data_reads / PASS_COUNT:.1f} reads "
                        f"{profile.totals.get('Ir', 0) / PASS_COUNT:.1f} instr")
        if data_reads < bound:
            failures.append(f"{member}: too few data reads: {data_reads} in the timed region, "
                            f"at least {bound} needed for {PASS_COUNT} passes over the array")
        stray = stray_functions(profile, clock_library)
        if stray:
            failures.append(f"{member}: a call inside the timed region: {', '.join(stray)}")

    print(f"{args.name}: per pass: {', '.join(per_pass)} "
          f"(bounds: {', '.join(f'{m} {min_data_reads(b) / PASS_COUNT}' for m, b in MEMBERS)})")
    for failure in failures:
        print(f"{args.name}: rejected: {failure}")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", required=True, help="label of the build in the output")
    parser.add_argument("--cxx", required=True, help="compiler of the build")
    parser.add_argument("--flags", default="", help="compiler flags of the build")
    parser.add_argument("--source", help="source file to build with --cxx and --flags")
    parser.add_argument("--program", help="an already built program (flags only decide skips)")
    parser.add_argument("--preload", required=True, help="the controlled clock library")
    parser.add_argument("--valgrind", default="valgrind", help="the valgrind to run")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    args = parser.parse_args()
    if (args.source is None) == (args.program is None):
        parser.error("give exactly one of --source and --program")
    sys.exit(check(args))


if __name__ == "__main__":
    main()
