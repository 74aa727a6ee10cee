"""Runs the builds in interleaved rounds, each pinned to one CPU, and reads their reports."""

import re
import subprocess
import sys

from compare_builds import Failure

REPORT = re.compile(r"int\[1000\] average traversal \(ns\): (0|[1-9][0-9]*)\n"
                    r"char\[1000\] average traversal \(ns\): (0|[1-9][0-9]*)\n")


def run_once(program, pin, label):
    result = subprocess.run([*pin, str(program)], capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure(f"{label}: the program exited with status {result.returncode}: "
                      f"{result.stderr.strip() or 'no message'}")
    found = REPORT.fullmatch(result.stdout)
    if not found:
        raise Failure(f"{label}: the program printed a malformed report: {result.stdout!r}")
    return int(found.group(1)), int(found.group(2))


def measure(args, builds, pin, writer):
    results = {name: [] for name, _, _, _ in builds}
    progress = sys.stderr.isatty()
    for round_number in range(args.runs):
        if progress:
            print(f"\rround {round_number + 1} of {args.runs}", end="", file=sys.stderr, flush=True)
        # Each round starts one build further along, so a slow drift of the machine falls on
        # every build alike.
        for k in range(len(builds)):
            name, _, _, program = builds[(round_number + k) % len(builds)]
            int_ns, char_ns = run_once(program, pin, f"round {round_number + 1}, {name}")
            results[name].append((int_ns, char_ns))
            if writer:
                writer(round_number + 1, name, int_ns, char_ns)
    if progress:
        print(file=sys.stderr)
    return results
