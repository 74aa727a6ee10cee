#!/usr/bin/env python3
"""Checks bench/machines-table: that docs/machines.md and the README's copy of its tables are
what the tool makes of the committed docs/machines/ folders (so that no figure in them is typed
by hand), its arithmetic on two synthetic machines of known figures, the folder names it gives
from a report's header, the name it calls this machine by, against clang's -march=native, and,
case by case, that each file it writes is whole or as it was and each damaged folder refused.

    check_machines_table.py committed --source DIR --workdir DIR [--type-figure page|readme]
    check_machines_table.py synthetic|folder-for|wrong-folder --source DIR --workdir DIR
    check_machines_table.py host-name --source DIR --workdir DIR [--as-cpu VENDOR/FAMILY/MODEL]
    check_machines_table.py case --case NAME --full-disk PRELOAD --source DIR --workdir DIR

committed --type-figure changes one figure, as a hand would, in a copy of the page or of the
README before comparing: the comparison must reject it. wrong-folder runs the tool on the
synthetic machines with one folder renamed, and prints what it says. host-name --as-cpu asks
the tool's table of another CPU than this one, as a table with a wrong range would answer: the
comparison must reject it. case runs one case of the table CASES, PRELOAD being
tests/fixtures/full_disk.cpp built. Exit status: 0 passed, 1 failed, 77 skipped (host-name,
where no clang++ here names this CPU a znver, or the one that does is older than the table's
name).
"""

import argparse
import csv
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True
COLUMNS = ["round", "build", "int_ns", "char_ns", "int_region_ns", "char_region_ns",
           "int_cycles", "char_cycles", "int_instructions", "char_instructions",
           "overhead_cycles", "overhead_instructions", "int_clock_before_ghz",
           "int_clock_after_ghz", "char_clock_before_ghz", "char_clock_after_ghz",
           "int_estimated_cycles", "char_estimated_cycles", "int_clock_changed",
           "char_clock_changed"]
OLD_COLUMNS = COLUMNS[:12]  # a CSV from before the clock was measured: no cycles at all
ZEN = "amd-epyc-family-25-model-17"
XEON = "intel-xeon-platinum-8375c-family-6-model-106"
ZEN_CALLED = "znver4 (25/17)"  # clang's name for family 0x19 model 0x11; the Xeon has none
# Per machine: its header's CPU, whether its CSV has estimated cycles (at 2.5 GHz), each build's
# int and char ns per pass in rounds 1..6, and its compilers' ranking rows.
MACHINES = {
    ZEN: ("AMD EPYC (family 25, model 17)", True, {
        "default": ([100, 200, 100, 200, 100, 200], [100] * 6),
        "fast": ([50, 120, 40, 100, 60, 100], [100, 101, 99, 100, 102, 98]),
        "slow": ([200, 400, 200, 400, 200, 400], [150] * 6),
        "hand-vectorised": ([25, 100, 50, 50, 40, 100], [20, 25, 20, 25, 25, 25]),
        "loads-only": ([50] * 6, [10] * 6),
    }, [("1", "clang++-19", "0.924 [0.918, 0.931]", "faster"),
        ("2", "**default**", "1.000", "the reference")]),
    XEON: ("Intel(R) Xeon(R) Platinum 8375C CPU @ 2.90GHz (family 6, model 106)", False, {
        "default": ([80] * 6, [80] * 6),
        "fast": ([40, 40, 40, 80, 80, 80], [40] * 6),
        "slow": ([160] * 6, [120] * 6),
        "only-here": ([160] * 6, [240] * 6),
    }, [("1", "**default**", "1.000", "the reference"),
        ("2", "clang++-19", "1.100 [1.050, 1.150]", "slower"),
        ("3", "g++-12", "2.000 [1.900, 2.100]", "slower")]),
}
# What the page must hold, by hand from the figures above: medians of ns (fast on ZEN: 40 50 60
# 100 100 120, so 80, though the ratio of medians would be 80/150), the median of the per-round
# ratios with the order statistics of 6 rounds as its interval (x(1) and x(6)), cycles per
# element from ns times 2.5 over 1000 elements, and the rankings side by side. The default over
# the references on ZEN, round by round: int 4 2 2 4 2.5 2 and char 5 4 5 4 4 4 to
# hand-vectorised (so 2.25, though the ratio of medians would be 150/50), int 2 4 2 4 2 4 and char
# 10 to loads-only; cycles per pass the median ns times 2.5. The Xeon has no reference runs.
EXPECTED = [
    ("distances", "| machine | pass | default | hand-vectorised | loads-only | default / "
                  "hand-vectorised | default / loads-only |"),
    ("distances", f"| {ZEN_CALLED} | int | 375.0 | 125.0 | 125.0 | 2.250 [2.000, 4.000] | "
                  "3.000 [2.000, 4.000] |"),
    ("distances", f"| {ZEN_CALLED} | char | 250.0 | 62.5 | 25.0 | 4.000 [4.000, 5.000] | "
                  "10.000 [10.000, 10.000] |"),
    ("distances", f"| {XEON} | int | not known | " + "not measured | " * 3 + "not measured |"),
    ("median ns", f"| build | {ZEN_CALLED} int | {ZEN_CALLED} char | {XEON} int | {XEON} char |"),
    ("median ns", "| **default** | 150.000 | 100.000 | 80.000 | 80.000 |"),
    ("median ns", "| hand-vectorised (reference) | 50.000 | 25.000 | not measured | "
                  "not measured |"),
    ("median ns", "| fast | 80.000 | 100.000 | 60.000 | 40.000 |"),
    ("median ns", "| slow | 300.000 | 150.000 | 160.000 | 120.000 |"),
    ("median ns", "| only-here | not measured | not measured | 160.000 | 240.000 |"),
    ("cycles per element", "| **default** | 0.375 | 0.250 | not known | not known |"),
    ("cycles per element", "| fast | 0.200 | 0.250 | not known | not known |"),
    ("ratio", "| **default** | 1 | 1 | 1 | 1 |"),
    ("ratio", "| fast | 0.500 [0.400, 0.600], faster | 1.000 [0.980, 1.020], no difference | "
              "0.750 [0.500, 1.000], no difference | 0.500 [0.500, 0.500], faster |"),
    ("ratio", "| slow | 2.000 [2.000, 2.000], slower | 1.500 [1.500, 1.500], slower | "
              "2.000 [2.000, 2.000], slower | 1.500 [1.500, 1.500], slower |"),
    ("ratio", "| only-here | not measured | not measured | 2.000 [2.000, 2.000], slower | "
              "3.000 [3.000, 3.000], slower |"),
    ("machines", f"| {ZEN_CALLED} | {ZEN} | AMD EPYC (family 25, model 17) | 2026-01-02 | 6 | "
                 "estimated |"),
    ("machines", f"| {XEON} | {XEON} | Intel(R) Xeon(R) Platinum 8375C CPU @ 2.90GHz (family 6, "
                 "model 106) | 2026-01-02 | 6 | not known |"),
    ("ranking", "| 1 | clang++-19 | 0.924 [0.918, 0.931] | faster | **default** | 1.000 | "
                "the reference |"),
    ("ranking", "| 3 |  |  |  | g++-12 | 2.000 [1.900, 2.100] | slower |"),
    ("changes", f"- The default build's median pass: 150.000 ns int and 100.000 ns char on "
                f"{ZEN_CALLED} and 80.000 ns int and 80.000 ns char on {XEON}."),
    ("changes", f"- On {XEON} the default's pass takes 0.533 of its time on {ZEN_CALLED} (int) "
                f"and 0.800 of its time on {ZEN_CALLED} (char)."),
    ("changes", "- The first-ranked compiler is not the same on every machine."),
    ("changes", f"  - fast int: faster on {ZEN_CALLED} and no difference on {XEON}"),
    ("changes", f"  - fast char: no difference on {ZEN_CALLED} and faster on {XEON}"),
    ("changes", f"  - clang++-19: faster on {ZEN_CALLED} and slower on {XEON}"),
]
# ... and nothing on the verdicts that agree (slow) or on what one machine alone has.
ABSENT = ["  - slow", "  - only-here", "  - g++-12", "  - hand-vectorised", "  - loads-only"]
# A second machine of ZEN's family and model, under another model name: a name the two would
# share gives way to each one's folder.
TWIN = ("amd-epyc-9r14-96-core-processor-family-25-model-17",
        "AMD EPYC 9R14 96-Core Processor (family 25, model 17)")


def run(command):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          timeout=120)


def joined(text):
    """The page with each wrapped paragraph or list item on one line again."""
    lines = []
    for line in text.splitlines():
        if lines and line.startswith(" ") and not line.lstrip().startswith("- "):
            lines[-1] += " " + line.strip()
        else:
            lines.append(line)
    return "\n".join(lines)


def write_machine(folder, cpu, estimated, builds, ranking):
    folder.mkdir(parents=True)
    header = (f"Machine: {cpu}, 4 vCPUs, a KVM guest; Debian GNU/Linux 12 (bookworm).\n"
              "2026-01-02: 6 rounds, each running every build once in rotating order.\n\n"
              "Builds:\n")
    (folder / "results.md").write_text(
        header + "".join(f"- {name}: `c++ -O2`\n" for name in builds)
        + "\n| build | read per pass |\n|---|---|\n"
        + "".join(f"| {name} | int 1000, char 1000 |\n" for name in builds))
    (folder / "compilers.md").write_text(
        header + "".join(f"- {build.strip('*')}: `{build.strip('*')} -O2`\n"
                         for _, build, _, _ in ranking)
        + "\n| rank | build | compiler | ratio to default [95% CI] | verdict | proof |\n"
        "|---:|---|---|---:|---|---|\n" + "".join(
            f"| {rank} | {build} | some version | {ratio} | {verdict} | passed |\n"
            for rank, build, ratio, verdict in ranking) + "\nThe ratio, by ns per pass.\n")
    rows = []
    for turn, (name, (ints, chars)) in enumerate(builds.items()):
        own = []
        for index, (i, c) in enumerate(zip(ints, chars)):
            row = {"round": index + 1, "build": name, "int_ns": i, "char_ns": c,
                   "int_region_ns": i * 1000, "char_region_ns": c * 1000}
            if estimated:
                row.update(int_estimated_cycles=i * 2500, char_estimated_cycles=c * 2500)
            own.append(row)
        rows += own[turn:] + own[:turn]  # paired by round, not by the order of the rows
    with (folder / "results.csv").open("w", newline="") as handle:
        writer = csv.DictWriter(handle, COLUMNS if estimated else OLD_COLUMNS, restval="")
        writer.writeheader()
        writer.writerows(rows)


def synthetic_docs(work):
    docs = work / "docs"
    for name, machine in MACHINES.items():
        write_machine(docs / "machines" / name, *machine)
    return docs


class Skipped(Exception):
    pass


def check_committed(source, work, args):
    """The committed page and the README's copy of its tables, against what the tool makes of
    the committed folders now (in a copy of the two files where a figure is to be typed)."""
    typed = args.type_figure
    page, readme = source / "docs" / "machines.md", source / "README.md"
    made = run([source / "bench" / "machines-table", "--docs", source / "docs"])
    if made.returncode != 0:
        return [f"bench/machines-table: status {made.returncode}: {made.stderr.strip()}"]
    (work / "machines.md").write_text(made.stdout)
    if typed:
        copy = work / ("typed-" + (page if typed == "page" else readme).name)
        text = (page if typed == "page" else readme).read_text()
        # The first machine's default int cycles per pass, one digit up: a figure typed
        # instead of made.
        found = re.search(r"^\| [^|]+ \| [^|]+ \| [0-9]+\.([0-9]) \|", text, re.M)
        digit = found.start(1)
        copy.write_text(text[:digit] + str((int(text[digit]) + 1) % 10) + text[digit + 1:])
        page, readme = (copy, readme) if typed == "page" else (page, copy)
    failures = []
    committed = page.read_text().splitlines()
    for number, (old, new) in enumerate(zip(committed + [""] * 9999,
                                            made.stdout.splitlines()), 1):
        if old != new:
            failures.append(f"rejected: docs/machines.md line {number} is not what "
                            f"bench/machines-table makes of docs/machines/: {old!r}, made {new!r}")
            break
    else:
        if len(committed) != len(made.stdout.splitlines()):
            failures.append("rejected: docs/machines.md has lines past what bench/machines-table "
                            "makes")
    sys.path.insert(0, str(source / "bench"))
    from compare_builds.machines_page import block
    shown, tables = block(readme.read_text()), block(made.stdout)
    if shown is None:
        failures.append("rejected: README.md has no copy of docs/machines.md's tables")
    elif shown != tables:
        number, old, new = next((n, a, b) for n, (a, b) in
                                enumerate(zip(shown + [""], tables + [""]), 1) if a != b)
        failures.append(f"rejected: README.md's copy of docs/machines.md's tables, line {number} "
                        f"of it, is not what bench/machines-table makes: {old!r}, made {new!r}")
    return failures


def check_synthetic(source, work, _):
    docs = synthetic_docs(work)
    tool = source / "bench" / "machines-table"
    first, second = run([tool, "--docs", docs]), run([tool, "--docs", docs])
    if first.returncode != 0:
        return [f"status {first.returncode}: {first.stderr.strip()}"]
    failures = [] if first.stdout == second.stdout else ["two runs made different pages"]
    page = joined(first.stdout)
    lines = page.splitlines()
    failures += [f"{what}: no line {line!r}" for what, line in EXPECTED if line not in lines]
    failures += [f"a line starting {line!r}" for line in ABSENT
                 if any(one.startswith(line) for one in lines)]
    sources = f"[results.csv](machines/{XEON}/results.csv)"
    if sources not in page:
        failures.append(f"the page does not name {sources} as a source")
    # Counted cycles, less the counting's cost, come before an estimate in the same run.
    sys.path.insert(0, str(source / "bench"))
    from compare_builds.machines import figures
    rows = [{"int_region_ns": "100000", "int_cycles": "5000", "overhead_cycles": "1000",
             "int_estimated_cycles": "900000"}]
    if figures(rows, "int") != ([100.0], [4.0], "counted"):
        failures.append(f"counted cycles: {figures(rows, 'int')}, expected ([100.0], [4.0], "
                        "'counted')")
    # --readme: the lines between the markers replaced, the rest as it was.
    readme = work / "README.md"
    readme.write_text("# Title\n\n<!-- made by bench/machines-table: begin -->\nold\n"
                      "<!-- made by bench/machines-table: end -->\n\nAfter.\n")
    rewrote = run([tool, "--docs", docs, "--readme", readme])
    text = readme.read_text()
    start = first.stdout.index("<!-- made by bench/machines-table: begin -->")
    end = first.stdout.index("<!-- made by bench/machines-table: end -->")
    block = first.stdout[start:end]
    if rewrote.returncode != 0 or text != f"# Title\n\n{block}" \
            "<!-- made by bench/machines-table: end -->\n\nAfter.\n":
        failures.append(f"--readme: status {rewrote.returncode}, README now {text[:200]!r}...")
    twins = work / "twins"
    zen = MACHINES[ZEN]
    write_machine(twins / "machines" / ZEN, *zen)
    write_machine(twins / "machines" / TWIN[0], TWIN[1], *zen[1:])
    got = run([tool, "--docs", twins])
    heads = f"| build | {TWIN[0]} int | {TWIN[0]} char | {ZEN} int | {ZEN} char |"
    if got.returncode != 0 or heads not in got.stdout.splitlines():
        failures.append(f"two machines of one family and model: status {got.returncode}, no line "
                        f"{heads!r}")
    return failures


def check_folder_for(source, work, _):
    tool = source / "bench" / "machines-table"
    cases = [  # the report's Machine: line, the folder name or the error expected (status 2)
        ("AMD EPYC (family 25, model 1), 15 vCPUs, a KVM guest", "amd-epyc-family-25-model-1"),
        ("AMD EPYC 9R14 96-Core Processor (family 25, model 17), 4 vCPUs",
         "amd-epyc-9r14-96-core-processor-family-25-model-17"),
        ("Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz (family 6, model 142), 8 vCPUs",
         "intel-core-i7-8650u-family-6-model-142"),
        ("unknown CPU (family ?, model ?), 2 vCPUs",
         "machines-table: .*: no 'Machine: NAME \\(family F, model M\\)' line in its header"),
    ]
    failures = []
    for number, (line, expected) in enumerate(cases):
        report = work / f"report-{number}.md"
        report.write_text(f"Machine: {line}; Debian GNU/Linux 12.\nBusy-ness: idle.\n")
        got = run([tool, "--folder-for", report])
        if expected.startswith("machines-table: "):
            if got.returncode != 2 or not re.fullmatch(expected + "\n", got.stderr):
                failures.append(f"{line!r}: status {got.returncode}, stderr {got.stderr!r}, "
                                f"expected 2 and {expected!r}")
        elif got.returncode != 0 or got.stdout != expected + "\n":
            failures.append(f"{line!r}: status {got.returncode}, {got.stdout!r}{got.stderr!r}, "
                            f"expected {expected!r}")
    # The committed Zen 3 report names its own folder.
    zen3 = source / "docs" / "machines" / "amd-epyc-family-25-model-1" / "results.md"
    got = run([tool, "--folder-for", zen3])
    if got.stdout != "amd-epyc-family-25-model-1\n":
        failures.append(f"{zen3.name} of amd-epyc-family-25-model-1: {got.stdout!r}")
    # A folder without its compilers' report: one line, status 2.
    docs = synthetic_docs(work)
    (docs / "machines" / ZEN / "compilers.md").unlink()
    got = run([tool, "--docs", docs])
    if got.returncode != 2 or not re.fullmatch(r"machines-table: .*compilers\.md: cannot read "
                                               r"it: No such file or directory\n", got.stderr):
        failures.append(f"no compilers.md: status {got.returncode}, stderr {got.stderr!r}")
    return failures


def check_wrong_folder(source, work, _):
    """Prints what the tool says of a folder whose reports name another machine."""
    docs = synthetic_docs(work)
    (docs / "machines" / XEON).rename(docs / "machines" / "intel-xeon-family-6-model-106")
    got = run([source / "bench" / "machines-table", "--docs", docs])
    print(got.stderr, end="")
    return [] if got.returncode == 2 else [f"status {got.returncode}, expected 2"]


# ---- What the tool writes, and what it refuses: a table of cases on a copy of two committed
# machines' folders (the Zen 3's CSV from before the clock was measured, the Zen 5's with a JSON),
# each run with docs/machines.md and a README already there, to be kept or replaced whole.
OLD_MACHINE = "amd-epyc-family-25-model-1"
NEW_MACHINE = "amd-epyc-family-26-model-2"
ZEN4 = "amd-epyc-family-25-model-17"


def cut(name, fraction):
    """Cuts a file at this share of its bytes, as a writer stopped mid-way leaves it."""
    def damage(folder):
        path = folder / name
        data = path.read_bytes()
        path.write_bytes(data[:int(len(data) * fraction)])
    return damage


def cut_before_line(name, pattern):
    """Cuts a file just before its first line matching pattern, a line boundary."""
    def damage(folder):
        path = folder / name
        lines = path.read_text().splitlines(keepends=True)
        end = next(n for n, line in enumerate(lines) if re.search(pattern, line))
        path.write_text("".join(lines[:end]))
    return damage


def cut_after_line(name, pattern):
    """Cuts a file just after its first line matching pattern, a line boundary."""
    def damage(folder):
        path = folder / name
        lines = path.read_text().splitlines(keepends=True)
        end = next(n for n, line in enumerate(lines) if re.search(pattern, line))
        path.write_text("".join(lines[:end + 1]))
    return damage


def set_cell(column, value, line=5):
    """results.csv with one cell of one row replaced."""
    def damage(folder):
        path = folder / "results.csv"
        with path.open(newline="") as handle:
            rows = list(csv.reader(handle))
        rows[line - 1][rows[0].index(column)] = value
        with path.open("w", newline="") as handle:
            csv.writer(handle).writerows(rows)
    return damage


def from_other(name, other):
    """A file of this folder replaced by the same file of another committed machine's."""
    def damage(folder):
        shutil.copyfile(folder.parent.parent.parent / "source" / other / name, folder / name)
    return damage


def cut_in_row(name, pattern):
    """Cuts a file in the middle of its first line matching pattern."""
    def damage(folder):
        path = folder / name
        text = path.read_text()
        found = re.search(pattern, text, re.M)
        end = text.index("\n", found.start())
        path.write_text(text[:(found.start() + end) // 2])
    return damage


def not_utf8(name):
    def damage(folder):
        path = folder / name
        data = path.read_bytes()
        at = data.index(b"Busy-ness")
        path.write_bytes(data[:at] + b"\xff" + data[at + 1:])
    return damage


# name: (the folder damaged and how, the tool's arguments, stdout, stderr, the full disk (bytes
# written before it fills, and the signal given there instead of ENOSPC), the exit status, the
# one line on stderr (a regex; None: nothing), what stdout holds, and each target afterwards:
# "old" as it was, "new" what the tool makes of the undamaged folders).
PAGE_ONLY = {"page": "new", "readme": "old"}
UNTOUCHED = {"page": "old", "readme": "old"}
BOTH = ["--page", "PAGE", "--readme", "README"]
CASES = {
    # Writing the page and the README.
    "PAGE": (None, ["--page", "PAGE"], "pipe", "pipe", None, 0, None, "", PAGE_ONLY),
    "PAGE_AND_README": (None, BOTH, "pipe", "pipe", None, 0, None, "",
                        {"page": "new", "readme": "new"}),
    "PAGE_FULL_DISK": (None, ["--page", "PAGE"], "pipe", "pipe", (4096, 0), 1,
                       "machines-table: PAGE: cannot write it: No space left on device; "
                       "PAGE left as it was", "", UNTOUCHED),
    "README_FULL_DISK": (None, ["--readme", "README"], "pipe", "pipe", (4096, 0), 1,
                         "machines-table: README: cannot write it: No space left on device; "
                         "README left as it was", "", UNTOUCHED),
    # The page written whole, then the disk full in the README's: neither is replaced.
    "BOTH_FULL_DISK": (None, BOTH, "pipe", "pipe", ("PAGE+100", 0), 1,
                       "machines-table: README: cannot write it: No space left on device; "
                       "PAGE, README left as they were", "", UNTOUCHED),
    # A signal mid-write waits for the rename: the files all new, then the status says it came.
    "PAGE_SIGTERM": (None, ["--page", "PAGE"], "pipe", "pipe", (4096, 15), 143,
                     "machines-table: interrupted by SIGTERM; PAGE written whole", "", PAGE_ONLY),
    "BOTH_SIGINT": (None, BOTH, "pipe", "pipe", ("PAGE+100", 2), 130,
                    "machines-table: interrupted by SIGINT; PAGE, README written whole", "",
                    {"page": "new", "readme": "new"}),
    # A README without the markers: nothing written, the page neither.
    "README_NO_MARKERS": ("README", BOTH, "pipe", "pipe", None, 2,
                          "machines-table: README: no lines between the markers .*", "",
                          UNTOUCHED),
    # Two outputs in one file, or an output over an input: refused before anything is read.
    "SAME_FILE": (None, ["--page", "README", "--readme", "README"], "pipe", "pipe", None, 2,
                  "machines-table: --page and --readme name one file, README", "", UNTOUCHED),
    "PAGE_OVER_INPUT": (None, ["--page", "INPUT"], "pipe", "pipe", None, 2,
                        "machines-table: --page names an input of the page, INPUT", "",
                        UNTOUCHED),
    # The streams.
    "STDOUT_CLOSED": (None, [], "closed", "pipe", None, 1,
                      "machines-table: standard output: cannot write the page: Bad file "
                      "descriptor", None, UNTOUCHED),
    "STDOUT_FULL": (None, [], "full", "pipe", None, 1,
                    "machines-table: standard output: cannot write the page: No space left on "
                    "device", None, UNTOUCHED),
    "STDOUT_BROKEN_PIPE": (None, [], "broken", "pipe", None, 1,
                           "machines-table: standard output: cannot write the page: Broken pipe",
                           None, UNTOUCHED),
    "FOLDER_FOR_FULL": (None, ["--folder-for", "REPORT"], "full", "pipe", None, 1,
                        "machines-table: standard output: cannot write the folder's name: No "
                        "space left on device", None, UNTOUCHED),
    "FOLDER_FOR_CLOSED": (None, ["--folder-for", "REPORT"], "closed", "pipe", None, 1,
                          "machines-table: standard output: cannot write the folder's name: Bad "
                          "file descriptor", None, UNTOUCHED),
    # A closed or full stderr loses the line, never the status, and never puts it on stdout.
    "STDERR_CLOSED": ("README", ["--readme", "README"], "pipe", "closed", None, 2, None, "",
                      UNTOUCHED),
    "STDERR_FULL": ("README", ["--readme", "README"], "pipe", "full", None, 2, None, "",
                    UNTOUCHED),
    "STDERR_CLOSED_PAGE": (None, ["--page", "PAGE"], "pipe", "closed", None, 0, None, "",
                           PAGE_ONLY),
    # Damaged inputs: refused before anything is written.
    "CSV_CUT_MID_ROW": ((OLD_MACHINE, cut("results.csv", 0.6)), ["--readme", "README"], "pipe",
                        "pipe", None, 2, f"machines-table: .*{OLD_MACHINE}/results.csv: line "
                        "[0-9]+ is cut short: [0-9]+ of the header's 12 cells", "", UNTOUCHED),
    "CSV_ROUNDS_MISSING": ((OLD_MACHINE, cut_before_line("results.csv", "^61,")),
                           ["--readme", "README"], "pipe", "pipe", None, 2,
                           f"machines-table: .*{OLD_MACHINE}/results.csv: round 61 has no run "
                           "of default, .*; results.md states 100 rounds of 10 builds", "",
                           UNTOUCHED),
    "CSV_NOT_A_NUMBER": ((OLD_MACHINE, set_cell("int_region_ns", "abc")), ["--readme", "README"],
                         "pipe", "pipe", None, 2, f"machines-table: .*{OLD_MACHINE}/results.csv: "
                         "line 5: int_region_ns is 'abc', not a number", "", UNTOUCHED),
    "CSV_EMPTY_NUMBER": ((OLD_MACHINE, set_cell("char_region_ns", "")), ["--readme", "README"],
                         "pipe", "pipe", None, 2, f"machines-table: .*{OLD_MACHINE}/results.csv: "
                         "line 5: char_region_ns is '', not a number", "", UNTOUCHED),
    # An estimate missing from one run turns the machine's cycles into "not known".
    "CSV_EMPTY_ESTIMATE": ((NEW_MACHINE, set_cell("int_estimated_cycles", "", 40)),
                           ["--readme", "README"],
                           "pipe", "pipe", None, 2, f"machines-table: .*{NEW_MACHINE}/results.csv:"
                           " line 40: int_estimated_cycles is '', not a number", "", UNTOUCHED),
    "COMPILERS_CUT_MID_TABLE": ((NEW_MACHINE, cut_after_line("compilers.md", r"^\| 3 \| ")),
                                ["--readme", "README"], "pipe", "pipe", None, 2,
                                f"machines-table: .*{NEW_MACHINE}/compilers.md: the table at line "
                                "[0-9]+ lacks the builds? .*of its Builds list", "", UNTOUCHED),
    "COMPILERS_CUT_MID_ROW": ((NEW_MACHINE, cut_in_row("compilers.md", r"^\| 4 \| ")),
                              ["--readme", "README"], "pipe", "pipe", None, 2,
                              f"machines-table: .*{NEW_MACHINE}/compilers.md: line [0-9]+ is cut "
                              "short: [0-9]+ of its table's [0-9]+ cells", "", UNTOUCHED),
    "RESULTS_CUT_SHORT": ((OLD_MACHINE, cut_after_line("results.md", "^- clang-O3-x86-64:")),
                          ["--readme", "README"], "pipe", "pipe", None, 2,
                          f"machines-table: .*{OLD_MACHINE}/results.md: no table of the builds",
                          "", UNTOUCHED),
    "RESULTS_NOT_UTF8": ((OLD_MACHINE, not_utf8("results.md")), ["--readme", "README"], "pipe",
                         "pipe", None, 2, f"machines-table: .*{OLD_MACHINE}/results.md: not "
                         "UTF-8: byte 0xff at offset [0-9]+", "", UNTOUCHED),
    # Every file of a folder names the folder's machine, or the folder is refused.
    "COMPILERS_OTHER_MACHINE": ((OLD_MACHINE, from_other("compilers.md", NEW_MACHINE)),
                                ["--readme", "README"], "pipe", "pipe", None, 2,
                                f"machines-table: {OLD_MACHINE}/compilers.md: its header names "
                                f"the machine {NEW_MACHINE}, not the folder's", "", UNTOUCHED),
    "RESULTS_OTHER_MACHINE": ((NEW_MACHINE, from_other("results.md", ZEN4)),
                              ["--readme", "README"], "pipe", "pipe", None, 2,
                              f"machines-table: {NEW_MACHINE}/results.md: its header names the "
                              f"machine {ZEN4}, not the folder's", "", UNTOUCHED),
    "JSON_OTHER_MACHINE": ((NEW_MACHINE, from_other("results.json", ZEN4)),
                           ["--readme", "README"], "pipe", "pipe", None, 2,
                           f"machines-table: {NEW_MACHINE}/results.json: its context names the "
                           f"machine {ZEN4}, not the folder's", "", UNTOUCHED),
}


def case_fixture(source, work):
    """Two committed machines' folders (their svg aside, which the tool does not read), the
    committed page and README as the targets, and the undamaged page and README the tool makes
    of them, from a run on a second copy."""
    committed = source / "docs" / "machines"
    copy = work / "source"
    for name in (OLD_MACHINE, NEW_MACHINE, ZEN4):
        shutil.copytree(committed / name, copy / name, ignore=shutil.ignore_patterns("*.svg"))
    docs = work / "docs"
    for name in (OLD_MACHINE, NEW_MACHINE):
        shutil.copytree(copy / name, docs / "machines" / name)
    targets = {"page": docs / "machines.md", "readme": work / "README.md",
               "input": docs / "machines" / OLD_MACHINE / "results.md"}
    shutil.copyfile(source / "docs" / "machines.md", targets["page"])
    shutil.copyfile(source / "README.md", targets["readme"])
    return docs, targets


def leftovers(folders):
    return sorted(str(p) for folder in folders for p in folder.iterdir()
                  if re.fullmatch(r"\..*\.new", p.name))


def check_case(source, work, args):
    damage, options, out, err, disk, status, line, stdout, after = CASES[args.case]
    docs, targets = case_fixture(source, work)
    tool = [source / "bench" / "machines-table", "--docs", docs]
    made = run(tool)  # the page of the undamaged folders: what a run writes, or nothing
    if made.returncode != 0:
        return [f"the undamaged folders: status {made.returncode}: {made.stderr.strip()}"]
    sys.path.insert(0, str(source / "bench"))
    from compare_builds.machines_page import block
    readme = targets["readme"].read_text()
    lines = readme.splitlines()
    start = lines.index(block(readme)[0])
    lines[start:start + len(block(readme))] = block(made.stdout)
    if damage == "README":
        targets["readme"].write_text("# A README without the page's markers\n")
    elif damage:
        folder, how = damage
        how(docs / "machines" / folder)
    # What each file holds before the run: the run must leave it so, or write the new one.
    old = {name: path.read_bytes() for name, path in targets.items()}
    new = {"page": made.stdout.encode(), "readme": ("\n".join(lines) + "\n").encode(),
           "input": old["input"]}
    names = {"PAGE": str(targets["page"]), "README": str(targets["readme"]),
             "REPORT": str(targets["input"]), "INPUT": str(targets["input"])}
    command = tool + [names.get(part, part) for part in options]
    environment = dict(os.environ)
    if disk:
        room, signal_number = disk
        if room == "PAGE+100":
            room = len(new["page"]) + 100
        environment.update(LD_PRELOAD=str(args.full_disk), FULL_DISK_AFTER=str(room),
                           FULL_DISK_SIGNAL=str(signal_number))
    streams, closing = {}, []
    for which, how in (("stdout", out), ("stderr", err)):
        if how == "pipe":
            streams[which] = subprocess.PIPE
        elif how == "full":
            streams[which] = open("/dev/full", "w")
            closing.append(streams[which])
        elif how == "broken":
            read_end, write_end = os.pipe()
            os.close(read_end)
            streams[which] = write_end
            closing.append(write_end)
    closed = [fd for fd, how in ((1, out), (2, err)) if how == "closed"]

    def close_them():
        for fd in closed:
            os.close(fd)

    got = subprocess.run([str(part) for part in command], env=environment, timeout=120,
                         stdout=streams.get("stdout"), stderr=streams.get("stderr"),
                         preexec_fn=close_them if closed else None)
    for stream in closing:
        stream.close() if hasattr(stream, "close") else os.close(stream)
    said = (got.stderr or b"").decode(errors="replace")
    failures = []
    if got.returncode != status:
        failures.append(f"status {got.returncode}, expected {status}")
    if err == "pipe":
        expected = None if line is None else line
        for name, value in names.items():
            expected = expected and expected.replace(name, re.escape(value))
        if expected is None and said:
            failures.append(f"stderr {said!r}, expected nothing")
        elif expected is not None and not re.fullmatch(expected + "\n", said):
            failures.append(f"stderr {said!r}, expected one line {expected!r}")
    if stdout is not None and out == "pipe" and got.stdout.decode(errors="replace") != stdout:
        failures.append(f"stdout {got.stdout[:200]!r}..., expected {stdout!r}")
    for name, path in targets.items():
        now = path.read_bytes() if path.exists() else None
        # An input is never written to, damaged or not.
        state = after.get(name, "old")
        wanted = old[name] if state == "old" else new[name]
        if now != wanted:
            failures.append(f"{path.name}: {len(now or b'')} bytes, not the {state} "
                            f"{len(wanted)} bytes" + (" (the new ones cut short)" if now and
                                                      len(now) < len(new[name]) and
                                                      new[name].startswith(now) else ""))
    left = leftovers({path.parent for path in targets.values()})
    if left:
        failures.append(f"temporary files left: {', '.join(left)}")
    return failures


def clangs():
    """Every clang++ on the PATH, newest first by its own version."""
    found = {}
    for folder in filter(None, os.environ.get("PATH", "").split(os.pathsep)):
        for path in sorted(Path(folder).glob("clang++*")):
            if re.fullmatch(r"clang\+\+(-[0-9]+)?", path.name) and os.access(path, os.X_OK):
                found.setdefault(path.resolve(), path)
    versions = []
    for path in found.values():
        got = run([path, "-dumpversion"])
        if got.returncode == 0 and re.match(r"[0-9]+", got.stdout):
            versions.append(([int(n) for n in re.findall(r"[0-9]+", got.stdout)], path))
    return [path for _, path in sorted(versions, reverse=True)]


def native_cpu(clang):
    """The CPU that clang's -march=native picks for this machine, or None."""
    got = run([clang, "-march=native", "-###", "-c", "-x", "c++", os.devnull])
    found = re.search(r'"-target-cpu" "([^"]+)"', got.stderr)
    return found.group(1) if found else None


def knows(clang, cpu):
    return run([clang, f"-march={cpu}", "-fsyntax-only", "-x", "c++", os.devnull]).returncode == 0


def first_cpu(text):
    """vendor_id, cpu family and model of the first processor in a /proc/cpuinfo."""
    info = {}
    for line in text.splitlines():
        if not line.strip() and info:
            break
        key, _, value = line.partition(":")
        info.setdefault(key.strip(), value.strip())
    return info.get("vendor_id"), info.get("cpu family"), info.get("model")


def check_host_name(source, work, args):
    """The tool's name for this machine's CPU, against the one that the newest clang++ naming
    it a znver gives -march=native: clang reads the CPU itself, not the table's ranges."""
    cpuinfo = Path("/proc/cpuinfo")
    if args.as_cpu:
        vendor, family, model = args.as_cpu.split("/")
        cpuinfo = work / "cpuinfo"
        cpuinfo.write_text(f"processor\t: 0\nvendor_id\t: {vendor}\ncpu family\t: {family}\n"
                           f"model\t\t: {model}\n")
    try:
        vendor, family, model = first_cpu(cpuinfo.read_text())
    except OSError as error:
        raise Skipped(f"{cpuinfo}: cannot read it: {error.strerror}")
    if family is None or model is None:
        raise Skipped(f"{cpuinfo} gives no cpu family and model")
    sys.path.insert(0, str(source / "bench"))
    from compare_builds.machines import cpu_family_name
    ours = cpu_family_name(vendor, family, model)
    said = []
    for clang in clangs():
        theirs = native_cpu(clang)
        said.append(f"{clang.name} says {theirs}")
        if theirs and theirs.startswith("znver"):
            break
    else:
        raise Skipped("no clang++ names this CPU a znver (" + ("; ".join(said) or "none found")
                      + ")")
    cpu = f"{vendor}, family {family}, model {model}"
    if ours == theirs:
        print(f"machines_table.host-name: {clang.name} -march=native names this CPU ({cpu}) "
              f"{theirs}, as the table does")
        return []
    # An older clang names a newer CPU of a family it knows by that family's oldest name.
    if ours and ours.startswith("znver") and not knows(clang, ours):
        raise Skipped(f"{clang.name} names this CPU ({cpu}) {theirs} and does not know "
                      f"{ours}, the table's name: too old to judge it")
    return [f"rejected: the table names this CPU ({cpu}) {ours}; {clang.name} -march=native "
            f"names it {theirs}"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    checks = {"committed": check_committed, "synthetic": check_synthetic,
              "folder-for": check_folder_for, "wrong-folder": check_wrong_folder,
              "host-name": check_host_name, "case": check_case}
    parser.add_argument("what", choices=checks)
    parser.add_argument("--source", required=True, type=Path, help="the project's root")
    parser.add_argument("--workdir", required=True, type=Path, help="scratch folder, emptied")
    parser.add_argument("--type-figure", choices=("page", "readme"),
                        help="committed: first type one figure into a copy of this file")
    parser.add_argument("--as-cpu", metavar="VENDOR/FAMILY/MODEL",
                        help="host-name: ask the table of this CPU instead of this machine's")
    parser.add_argument("--case", choices=CASES, help="case: which of the table's cases")
    parser.add_argument("--full-disk", type=Path, metavar="PRELOAD",
                        help="case: the preload whose write fills the disk")
    args = parser.parse_args()
    shutil.rmtree(args.workdir, ignore_errors=True)
    args.workdir.mkdir(parents=True)
    try:
        failures = checks[args.what](args.source, args.workdir, args)
    except Skipped as skipped:
        print(f"machines_table.{args.what}: skipped: {skipped}")
        sys.exit(77)
    what = args.what + (f".{args.case}" if args.case else "")
    for failure in failures:
        print(f"machines_table.{what}: {failure}")
    print(f"machines_table.{what}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
