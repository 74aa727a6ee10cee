#!/usr/bin/env python3
"""Prints, after a ctest run, every skipped test with the reason it printed, since the console
shows only "***Skipped". A timed_region test skips a build that valgrind cannot run; the line
then says how that build's watched_bytes test, the same per-byte check by the debug registers,
went in this run. A skipped test that printed nothing fails the run: a silent skip hides a
check nobody sees.

    report_skips.py JUNIT_FILE

ctest runs this after the tests (CTestCustom.cmake) with the JUnit file of the test presets; a
run that wrote none (ctest without a preset) has nothing to report.

Exit status: 0 reported, 1 a skip gave no reason.
"""

import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

COVERED = ("timed_region.", "watched_bytes.")  # a skip of the first, the check that covers it


def outcome(case):
    if case.find("skipped") is not None:
        return "skipped"
    if case.find("failure") is not None or case.find("error") is not None:
        return "failed"
    return "passed"


def reason(name, output):
    """The test's own "NAME: skipped: why" line, else its last line that says skip, else its
    last line; None when it printed nothing."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    marked = [line for line in lines if line.startswith(f"{name}: skipped: ")]
    if marked:
        return marked[-1][len(f"{name}: skipped: "):]
    said = [line for line in lines if "skip" in line.lower()]
    return (said or lines or [None])[-1]


def main():
    junit = Path(sys.argv[1])
    if not junit.exists():
        return 0
    cases = {case.get("name"): case for case in ElementTree.parse(junit).iter("testcase")}
    lines, silent = [], []
    for name, case in cases.items():
        if outcome(case) != "skipped":
            continue
        why = reason(name, case.findtext("system-out") or "")
        if why is None:
            silent.append(name)
            continue
        line = f"  {name}: {why}"
        skipped, cover = COVERED
        if name.startswith(skipped):
            other = cover + name[len(skipped):]
            done = outcome(cases[other]) if other in cases else "not in this run"
            line += f"; the same per-byte check by debug registers, {other}: {done}"
        lines.append(line)
    if lines:
        print(f"Skipped, with the reason each printed ({len(lines)}):")
        print("\n".join(lines))
    for name in silent:
        print(f"report_skips: {name} was skipped and printed no reason")
    return 1 if silent else 0


if __name__ == "__main__":
    sys.exit(main())
