#!/usr/bin/env python3
"""Runs bench/compare-builds as a user would and checks what it writes: the report's tables, the
CSV of every run, the SVG picture, and one line and the right status for each bad input.

    check_compare_builds.py report|plot|bad-input --tool bench/compare-builds --workdir DIR

Exit status: 0 passed, 1 failed, 77 skipped (plot, when Debian's python3 has no matplotlib).
"""

import argparse
import csv
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SKIP = 77
VARIANT = "gcc-O2-x86-64"
BUILDS = ["default", "portable", VARIANT]
COLUMNS = ["build"] + [f"{n} {s}" for n in ("int", "char")
                       for s in ("min", "p10", "median", "p90", "max")]
FIXTURE = Path(__file__).resolve().parent / "fixtures" / "faulty_traverse.cpp"


def compare(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=600)


def table_rows(text, first_column):
    """The rows of the Markdown table whose header starts with first_column, as cell lists."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"| {first_column}"))
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows[0], rows[2:]


def check_report(tool, work):
    out = work / "runs.csv"
    run = compare(tool, "2", "--match", f"^{VARIANT}$", "--csv", str(out))
    if run.returncode != 0:
        return [f"compare-builds 2 failed (status {run.returncode}): {run.stderr}"]
    failures = []
    for needed in ("Machine: ", "vCPUs", "Compilers: ", "rounds", "pinned to CPU",
                   "- default: `", "-march=native", "- portable: `", "-march=x86-64",
                   f"- {VARIANT}: `g++ -O2 -march=x86-64`"):
        if needed not in run.stdout:
            failures.append(f"the header lacks {needed!r}")
    header, rows = table_rows(run.stdout, "build | int min")
    if header != COLUMNS:
        failures.append(f"distribution columns {header}, expected {COLUMNS}")
    if [row[0].strip("*") for row in rows] != BUILDS:
        failures.append(f"distribution rows {[row[0] for row in rows]}, expected {BUILDS}")
    for row in rows:
        values = [float(cell) for cell in row[1:]]
        if values[0:5] != sorted(values[0:5]) or values[5:10] != sorted(values[5:10]):
            failures.append(f"{row[0]}: min, p10, median, p90, max out of order: {row}")
    _, ratios = table_rows(run.stdout, "build | int ratio")
    if [row[0].strip("*") for row in ratios] != BUILDS:
        failures.append(f"ratio rows {[row[0] for row in ratios]}, expected {BUILDS}")
    elif ratios[0][1:] != ["1", "the reference", "1", "the reference"] or any(
            "too few rounds for a 95% interval (2)" not in row[2] for row in ratios[1:]):
        failures.append(f"ratio rows: {ratios}")
    with out.open(newline="") as file:
        records = list(csv.reader(file))
    if records[0] != ["round", "build", "int_ns", "char_ns"]:
        failures.append(f"CSV header {records[0]}")
    expected = sorted((str(r), b) for r in (1, 2) for b in BUILDS)
    if sorted((row[0], row[1]) for row in records[1:]) != expected or not all(
            re.fullmatch(r"[0-9]+", cell) for row in records[1:] for cell in row[2:]):
        failures.append(f"CSV rows {records[1:]}, expected one per round and build")
    return failures


def check_plot(tool, work):
    probe = subprocess.run([tool, "1", "--plot", str(work / "probe.svg"), "--match", "^$"],
                           capture_output=True, text=True)
    if "needs matplotlib" in probe.stderr:
        print(f"compare_builds.plot: skipped: {probe.stderr.strip()}")
        return None
    picture = work / "runs.svg"
    run = compare(tool, "2", "--match", f"^{VARIANT}$", "--plot", str(picture))
    if run.returncode != 0:
        return [f"compare-builds 2 --plot failed (status {run.returncode}): {run.stderr}"]
    root = ElementTree.parse(picture).getroot()  # raises on a malformed file
    text = " ".join(root.itertext())
    failures = []
    if not root.tag.endswith("svg"):
        failures.append(f"{picture}: the root element is {root.tag}, not svg")
    for needed in (*BUILDS, "int[1000]", "char[1000]", "vCPUs", "pinned to CPU"):
        if needed not in text:
            failures.append(f"{picture}: the picture does not show {needed!r}")
    return failures


def bad_input_cases(work):
    broken = work / "broken.txt"
    broken.write_text("broken  g++  -fno-such-flag\n")
    exits = work / "exits.txt"
    exits.write_text("exits  g++  -O2 -DEXITS_NONZERO\n")
    guard = work / "guard.txt"
    guard.write_text("guard  g++  -O2 -DGUARD_FIRES\n")
    fixture = ["--source", str(FIXTURE)]
    # name, arguments, status, message, CSV rows expected to survive (None: no CSV asked for)
    return [
        ("N zero", ["0"], 2, r"N must be a positive integer, not '0'", None),
        ("N not a number", ["ten"], 2, r"N must be a positive integer, not 'ten'", None),
        ("CPU not here", ["--cpu", "100000"], 2, r"--cpu 100000 is not a CPU", None),
        ("CPU not a number", ["--cpu", "last"], 2, r"--cpu last is not a CPU", None),
        ("bad regex", ["--match", "("], 2, r"--match '\(' is not a regular expression", None),
        ("regex matches nothing", ["--match", "^nothing$"], 2, r"matches no build", None),
        ("build fails", ["1", "--variants", str(broken), "--match", "."], 1,
         r"the broken build \(g\+\+\) failed \(status 1\): .*no-such-flag", None),
        ("run exits non-zero", ["1", "--variants", str(exits), "--match", ".", *fixture], 1,
         r"round 1, exits: the program exited with status 3", 2),
        ("malformed report", ["1", "--variants", str(guard), "--match", ".", *fixture], 1,
         r"round 1, guard: the program printed a malformed report: 'unused: 0", 2),
    ]


def check_bad_input(tool, work):
    def one(case):
        name, args, status, message, rows = case
        csv_path = work / (re.sub(r"\W+", "_", name) + ".csv")
        run = compare(tool, *args, *(["--csv", str(csv_path)] if rows is not None else []))
        lines = run.stderr.splitlines()
        failures = []
        if run.returncode != status:
            failures.append(f"{name}: status {run.returncode}, expected {status}")
        if len(lines) != 1 or not (lines[0].startswith("compare-builds: ") and re.search(message, lines[0])):
            failures.append(f"{name}: stderr {run.stderr!r}, expected one line matching "
                            f"{message!r}")
        if rows is not None:
            kept = csv_path.read_text().splitlines() if csv_path.exists() else []
            if len(kept) != 1 + rows:
                failures.append(f"{name}: the CSV kept {kept}, expected a header and {rows} rows")
        return failures

    cases = bad_input_cases(work)
    with ThreadPoolExecutor(len(cases)) as pool:
        return [failure for result in pool.map(one, cases) for failure in result]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("report", "plot", "bad-input"))
    parser.add_argument("--tool", required=True, help="bench/compare-builds")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    args = parser.parse_args()
    work = Path(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    check = {"report": check_report, "plot": check_plot, "bad-input": check_bad_input}[args.what]
    failures = check(args.tool, work)
    if failures is None:
        sys.exit(SKIP)
    for failure in failures:
        print(f"compare_builds.{args.what}: {failure}")
    print(f"compare_builds.{args.what}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
