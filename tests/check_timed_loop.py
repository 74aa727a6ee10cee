#!/usr/bin/env python3
"""Checks bench/timed-loop, the static count of one pass of each timed loop.

    check_timed_loop.py dynamic ...  its counts against valgrind's for one build
    check_timed_loop.py native ...   the widest register of a build against its flags
    check_timed_loop.py errors ...   its bad inputs and outputs: message and status

dynamic: check_timed_region.py runs the build under lackey and callgrind and prints the loads
and instructions of the whole timed region over the passes, one decimal place. That also counts,
once, the rest of the opening clock read and the call of the closing one: at most a few hundred
instructions in 1000 passes. So the tool's count S and valgrind's D must satisfy S <= D <= S + 0.2
for each member; a count that is wrong by one instruction a pass is off by 1.0.

Exit status: 0 passed, 1 failed, 77 skipped (with the reason on stdout).
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # nothing left behind in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
from compare_builds.timed_region import MEMBERS, SKIP, predefined_macros  # noqa: E402

SLACK = 0.2  # valgrind's once-only part of the region, per pass, and its rounding
VALGRIND_LINE = re.compile(r"(int|char) [0-9]+ of [0-9]+ elements read, ([0-9.]+) loads, "
                           r"([0-9.]+) instructions")


def timed_loop(tool, *binaries, as_json=True):
    return subprocess.run([sys.executable, tool, *(["--json"] if as_json else []),
                           *map(str, binaries)], capture_output=True, text=True)


def rows(output):
    """{member: (instructions, loads, widest bits)} of the tool's JSON rows; counts None where
    it could not count."""
    found = {}
    for row in json.loads(output):
        counted = row["problem"] is None
        found[row["member"]] = (row["instructions"] if counted else None,
                                sum(row["loads"].values()) if counted else None,
                                row["widest_bits"])
    return found


def dynamic(args):
    work = Path(args.workdir)
    run = subprocess.run(
        [sys.executable, str(Path(__file__).with_name("check_timed_region.py")),
         "--name", args.name, "--cxx", args.cxx, f"--flags={args.flags}", "--source", args.source,
         "--preload", args.preload, "--count-loads", args.count_loads, "--valgrind",
         args.valgrind, "--workdir", str(work / "valgrind")], capture_output=True, text=True)
    print(run.stdout.strip())
    if run.returncode == SKIP:
        return SKIP
    if run.returncode != 0:
        print(f"{args.name}: failed: the valgrind check did not pass (status {run.returncode}):"
              f" {run.stderr.strip()}")
        return 1
    counted = {member: (float(loads), float(instructions))
               for member, loads, instructions in VALGRIND_LINE.findall(run.stdout)}
    program = work / "valgrind" / "program"
    if args.static_flags is not None:  # the fixture: another build than valgrind's
        program = work / "other-program"
        subprocess.run([args.cxx, "-std=c++17", *shlex.split(args.static_flags), args.source,
                        "-o", str(program)], check=True)
    tool = timed_loop(args.tool, program)
    print(tool.stdout.strip())
    if tool.returncode != 0:
        print(f"{args.name}: failed: timed-loop exited with {tool.returncode}: "
              f"{tool.stderr.strip()}")
        return 1
    static = rows(tool.stdout)
    failures = []
    for member, _ in MEMBERS:
        if member not in counted or member not in static:
            missing = "valgrind" if member not in counted else "timed-loop"
            failures.append(f"{member}: no count from {missing}")
            continue
        instructions, loads, _ = static[member]
        if instructions is None:
            failures.append(f"{member}: timed-loop could not count it")
            continue
        dynamic_loads, dynamic_instructions = counted[member]
        for what, mine, theirs in (("loads", loads, dynamic_loads),
                                   ("instructions", instructions, dynamic_instructions)):
            if not mine <= theirs <= mine + SLACK:
                failures.append(f"{member}: {what}: timed-loop counts {mine} a pass, "
                                f"valgrind {theirs}")
    for failure in failures:
        print(f"{args.name}: rejected: {failure}")
    if not failures:
        print(f"{args.name}: timed-loop agrees with valgrind within {SLACK} a pass")
    return 1 if failures else 0


def native(args):
    program = args.program
    if program is None:  # a fixture: the source built with other flags than --flags says
        program = Path(args.workdir) / "program"
        program.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([args.cxx, "-std=c++17", *shlex.split(args.build_flags), args.source,
                        "-o", str(program)], check=True)
    avx512 = "__AVX512F__" in predefined_macros(args.cxx, shlex.split(args.flags))
    tool = timed_loop(args.tool, program)
    print(tool.stdout.strip())
    if tool.returncode != 0:
        print(f"failed: timed-loop exited with {tool.returncode}: {tool.stderr.strip()}")
        return 1
    found = rows(tool.stdout)
    failures = []
    for member, _ in MEMBERS:
        widest = found.get(member, (None, None, None))[2]
        if avx512 != (widest == 512):
            said = "no row" if widest is None else f"{widest}-bit" if widest else "none"
            failures.append(f"{member}: widest register {said}, but the build's flags "
                            f"{'define' if avx512 else 'do not define'} __AVX512F__")
    for failure in failures:
        print(f"rejected: {failure}")
    if not failures:
        print(f"the widest register agrees with __AVX512F__ "
              f"({'defined' if avx512 else 'not defined'}) under '{args.flags}'")
    return 1 if failures else 0


def errors(args):
    work = Path(args.workdir)
    work.mkdir(parents=True, exist_ok=True)
    text = work / "not-a-binary.txt"
    text.write_text("int[1000] average traversal (ns): 50\n")
    cases = [  # (what, arguments, the one line expected on stderr)
        ("no argument", [], r"timed-loop: usage: bench/timed-loop \[--json\] BINARY\.\.\."),
        ("a missing file", [work / "missing"],
         r"timed-loop: .*missing: cannot read it: No such file or directory"),
        ("a folder", [work], r"timed-loop: .*: cannot read it: Is a directory"),
        ("not an ELF file", [text], r"timed-loop: .*not-a-binary\.txt: not an ELF file"),
        ("no clock reads", [args.no_clock],
         r"timed-loop: .*: 0 timed regions \(pairs of clock_gettime or nanos calls\) found, "
         r"expected 2"),
        ("a good binary, then a missing one", [args.benchmark, work / "missing"],
         r"timed-loop: .*missing: cannot read it: No such file or directory"),
    ]
    failures = []
    for what, arguments, expected in cases:
        run = timed_loop(args.tool, *arguments)
        lines = run.stderr.splitlines()
        if run.returncode != 2 or len(lines) != 1 or not re.fullmatch(expected, lines[0]):
            failures.append(f"{what}: status {run.returncode}, stderr {run.stderr!r}, "
                            f"expected status 2 and one line matching {expected!r}")
        elif run.stdout:
            failures.append(f"{what}: printed rows for a failed run: {run.stdout!r}")
    # Standard output that cannot take the rows: one line and status 1, never status 0 with
    # nothing printed. (how stdout is given, --json or not, the end of the line expected)
    reader, writer = os.pipe()
    os.close(reader)  # a pipe whose reader is gone: EPIPE at the first write
    full = open("/dev/full", "w")
    outputs = [("stdout closed", "closed", False, "the table: Bad file descriptor"),
               ("stdout /dev/full", full, False, "the table: No space left on device"),
               ("--json into /dev/full", full, True, "the rows: No space left on device"),
               ("--json into a closed pipe", writer, True, "the rows: Broken pipe")]
    for what, stdout, as_json, expected in outputs:
        closing = ["sh", "-c", 'exec "$@" >&-', "sh"] if stdout == "closed" else []
        run = subprocess.run([*closing, sys.executable, args.tool,
                              *(["--json"] if as_json else []), str(args.benchmark)],
                             stdout=None if closing else stdout, stderr=subprocess.PIPE,
                             text=True, timeout=60)
        lines = run.stderr.splitlines()
        line = f"timed-loop: standard output: cannot write {expected}"
        if run.returncode != 1 or lines != [line]:
            failures.append(f"{what}: status {run.returncode}, stderr {run.stderr!r}, expected "
                            f"status 1 and the one line {line!r}")
    full.close()
    os.close(writer)
    # A pass it cannot follow is said so in its row, not given a number: here a call in it.
    fixture = work / "call-in-region"
    subprocess.run([args.cxx, "-std=c++17", "-O2", "-DCALL_IN_REGION", args.fixture, "-o",
                    str(fixture)], check=True)
    run = timed_loop(args.tool, fixture)
    expected = "cannot count: a call inside the pass (fflush"
    problems = {row["member"]: row["problem"] or ""
                for row in (json.loads(run.stdout) if run.returncode == 0 else [])}
    if not problems.get("int", "").startswith(expected):
        failures.append(f"a call in the pass: status {run.returncode}, output {run.stdout!r}, "
                        f"expected status 0 and an int row whose problem starts {expected!r}")
    # The table for people: a row for each of the JSON's, in its order.
    table = timed_loop(args.tool, fixture, as_json=False)
    members = [line.split(" | ")[1] for line in table.stdout.splitlines()
               if line.startswith(f"| {fixture} | ")]
    if table.returncode != 0 or members != list(problems):
        failures.append(f"the table: status {table.returncode}, rows of {members}, expected "
                        f"{list(problems)}, as --json gives them")
    for failure in failures:
        print(f"failed: {failure}")
    print(f"{len(cases) + len(outputs) + 2 - len(failures)} of {len(cases) + len(outputs) + 2} "
          "bad inputs and outputs answered as expected")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="bench/timed-loop")
    parser.add_argument("--workdir", required=True, help="scratch folder")
    checks = parser.add_subparsers(dest="check", required=True)
    check = checks.add_parser("dynamic")
    check.add_argument("--name", required=True)
    check.add_argument("--cxx", required=True)
    check.add_argument("--flags", required=True)
    check.add_argument("--source", required=True)
    check.add_argument("--preload", required=True)
    check.add_argument("--count-loads", required=True)
    check.add_argument("--valgrind", required=True)
    check.add_argument("--static-flags",
                       help="count the source built with these flags instead (a fixture)")
    check = checks.add_parser("native")
    check.add_argument("--cxx", required=True)
    check.add_argument("--flags", required=True, help="the flags the build is said to use")
    check.add_argument("--program", help="the build; without it, --source built with --build-flags")
    check.add_argument("--source")
    check.add_argument("--build-flags", default="")
    check = checks.add_parser("errors")
    check.add_argument("--no-clock", required=True, help="an ELF binary that reads no clock")
    check.add_argument("--benchmark", required=True, help="a build of the benchmark")
    check.add_argument("--cxx", required=True, help="the compiler of the fixture")
    check.add_argument("--fixture", required=True, help="the faulty traversal's source")
    args = parser.parse_args()
    sys.exit({"dynamic": dynamic, "native": native, "errors": errors}[args.check](args))


if __name__ == "__main__":
    main()
