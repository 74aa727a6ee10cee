#!/usr/bin/env python3
"""Checks that one vector path of the hand-vectorised reference pass is exact over many arrays:
builds tests/fixtures/reference_exact.cpp (which holds bench/reference_passes.cpp) with the
compiler and flags given and runs it: each array's pass result must be the exact sum of its
sign-extended elements, for 20,000 arrays of ints and as many of chars (random bits, all the least
value, all the greatest, each the least or the greatest). check_values.py proves one array through
the built program; this one shows the arithmetic holds for arrays whose totals it never sees.

Exit status: 0 accepted, 1 rejected, 77 skipped (a path this CPU cannot run; the reason on stdout).
"""

import argparse
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from check_timed_region import SKIP, skip_reason


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", required=True, help="label of the path in the output")
    parser.add_argument("--cxx", required=True, help="compiler of the build")
    parser.add_argument("--flags", default="", help="compiler flags of the build")
    parser.add_argument("--harness", required=True, help="tests/fixtures/reference_exact.cpp")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    args = parser.parse_args()
    flags = shlex.split(args.flags)
    reason = skip_reason(args.cxx, flags, under_valgrind=False)
    if reason is not None:
        print(f"{args.name}: skipped: {reason}")
        return SKIP
    work = Path(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    program = work / "reference_exact"
    subprocess.run([args.cxx, "-std=c++17", *flags, args.harness, "-o", str(program)], check=True)
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=300)
    lines = run.stdout.strip().splitlines()
    if run.returncode != 0 or run.stderr or not lines or not lines[-1].startswith("0 of "):
        print(f"{args.name}: rejected: " + "; ".join(lines + run.stderr.splitlines()))
        return 1
    print(f"{args.name}: accepted: {lines[-1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
