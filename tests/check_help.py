#!/usr/bin/env python3
"""Checks that every tool's --help is folded at one width, whatever the terminal's: the same text
on a narrow and on a wide terminal, no line wider than WIDTH.

    check_help.py --bench DIR --workdir DIR [--fault NAME]

--fault plants one fault in a copy of bench/ first (its package's help_formatter), for the test
that shows the check failing on it. Exit status: 0 passed, 1 failed.
"""

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

from planted_fault import plant

WIDTH = 100  # the width the tools' docstrings are folded at by hand
TOOLS = ("compare-builds", "render", "machines-table", "timed-loop")
TERMINALS = (60, 250)  # columns: narrower and wider than WIDTH
LINE = "    return argparse.RawDescriptionHelpFormatter(prog, width=HELP_WIDTH, max_help_position=24)"
FAULTS = {  # --fault: a line of compare_builds/__init__.py and what the fault makes of it
    # argparse's lines at the terminal's width, as render and machines-table had them.
    "TERMINAL_WIDTH": (LINE, "    return argparse.RawDescriptionHelpFormatter(prog, "
                             "max_help_position=24)"),
    "WIDER": ("HELP_WIDTH = 100", "HELP_WIDTH = 120"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", type=Path, required=True)
    parser.add_argument("--workdir", type=Path, required=True)
    parser.add_argument("--fault", choices=sorted(FAULTS))
    args = parser.parse_args()
    bench = args.bench.resolve()
    if args.fault:
        shutil.rmtree(args.workdir, ignore_errors=True)
        bench = args.workdir / "bench"
        shutil.copytree(args.bench, bench, ignore=shutil.ignore_patterns("__pycache__"))
        plant(bench / "compare_builds" / "__init__.py", *FAULTS[args.fault], args.fault)
    failures = []
    for tool in TOOLS:
        shown = {}
        for columns in TERMINALS:
            got = subprocess.run([str(bench / tool), "--help"], capture_output=True, text=True,
                                 env={**os.environ, "COLUMNS": str(columns)}, timeout=60)
            if got.returncode != 0 or not got.stdout:
                failures.append(f"{tool} --help: status {got.returncode}, {got.stderr.strip()!r}")
                break
            shown[columns] = got.stdout
        else:
            if shown[TERMINALS[0]] != shown[TERMINALS[1]]:
                failures.append(f"{tool} --help: folded differently on a terminal of "
                                f"{TERMINALS[0]} and of {TERMINALS[1]} columns")
            wide = [line for line in shown[TERMINALS[1]].splitlines() if len(line) > WIDTH]
            if wide:
                failures.append(f"{tool} --help: a line of {len(wide[0])} columns, over "
                                f"{WIDTH}: {wide[0][:60]!r}...")
    print("\n".join(f"rejected: {failure}" for failure in failures)
          or f"passed: each tool's --help folded at most {WIDTH} columns, whatever the terminal")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
