#!/usr/bin/env python3
"""Renders the committed results record tests/fixtures/record.json with each renderer and
compares with its committed rendering (record.md, record.csv, record.gbench.json; and the same
record with its counters refused, record-refused.md), and docs/load-idle.md and docs/load-busy.md
with the reports of the records beside them; then holds
the report to what matters to a reader: the answer within the first 25 lines (the default's ns
and cycles per pass and its ratio to each reference, per member, and the sentence), no line
wider than 120 columns outside a table, each build's flags said once, and a run too short for an
interval giving the median and the range of its rounds instead, saying once what it lacks; the
fastest build named only where shown faster; the default never called the reference; a busy
machine's consequence said once. --plot holds the picture of the same record to the report: one
row order in every panel, the reference passes marked, each median with its unit, each ratio in
the report's direction, and the report's busy mark.

    check_render.py --bench DIR --workdir DIR [--plot] [--fault NAME | --bad-input |
                    --swapped-table]

--fault plants one fault in a copy of the renderers (report.py, markup.py, or plot.py with
--plot) first, for the test that shows the check failing on it. --bad-input runs bench/render on
a missing record, another version,
outputs that name the record or each other, a FIFO and a file of the project (tracked by git,
and in a copy of the project inside another repository's tree): each refused; and a --plot run
whose matplotlib cannot write its cache folder: status 0, nothing on standard error.
--swapped-table renders with bench/passes.txt's two build lines swapped: the renderings as
committed (the default found by the record's kind), or the table refused. Exit status: 0
passed, 1 failed.
"""

import argparse
import copy
import importlib.util
import io
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

from planted_fault import package_with_fault, plant

FIXTURES = Path(__file__).resolve().parent / "fixtures"
DOCS = FIXTURES.parent.parent / "docs"
# The same tool's runs on an idle and a busy machine (docs/measuring.md), each beside its record.
LOAD_DOCS = ("load-idle", "load-busy")
WIDTH = 120
ANSWER_LINES = 25
# --fault: a line of report.py and what the fault makes of it.
FAULTS = {
    "ANSWER_LAST": ('    parts = ["\\n".join(answer(view)), line]',
                    '    parts = [line]'),
    "UNFOLDED": ('        if line.startswith("|") or len(line) <= WIDTH:',
                 '        if True:'),
    "FLAGS_WHOLE": ('    if default is None or build.name == DEFAULT:',
                    '    if True:'),
    "NO_RANGE": ('    return f"{entry.median:.3f} (rounds {entry.lowest:.3f} to {entry.highest:.3f})"',
                 '    return "too few rounds for a 95% interval"'),
    # Each ratio of a short run saying what it lacks, instead of one line saying it once.
    "NO_INTERVAL_EACH": ('    return f"{entry.median:.3f} (rounds {entry.lowest:.3f} to '
                         '{entry.highest:.3f})"',
                         '    return (f"{entry.median:.3f} (no interval: {entry.rounds} rounds, "'
                         '\n            f"{entry.lowest:.3f} to {entry.highest:.3f})")'),
    "SHORT_UNSAID": ("    if rounds >= stopping.MIN_ROUNDS:", "    if True:"),
    # The fastest build by its median alone, whatever its verdict.
    "FASTEST_BY_MEDIAN": ('        if candidate and candidate.verdict == "faster" and (',
                          '        if candidate and candidate.median < 1 and ('),
    "RANKED_UNCHECKED": ('    if row.build == DEFAULT or row.verdict != "faster" or row.ratio is None:',
                         '    if row.build == DEFAULT or row.ratio is None:'),
    # The default, the ratios' base, called the reference: in the ratio table, and in a ranking
    # as an older record stores it.
    "DEFAULT_AS_REFERENCE": ('            row = ["1", "the default"] * 2 * len(units)',
                             '            row = ["1", "the reference"] * 2 * len(units)'),
    "RANK_VERDICT_AS_STORED": ('        verdict = "the default" if name == DEFAULT else row.verdict '
                               'if interval is not None \\',
                               '        verdict = row.verdict if interval is not None \\'),
    # Each cause of a shared core followed by the consequence, said twice where both hold.
    "BUSY_SAID_TWICE": ('    warnings = [("the pinned CPU likely shared its core and caches with '
                        'other work: "',
                        '    warnings = [(", so the pinned CPU likely shared its core and caches '
                        'with other work; ".join(shared + [""]) + ""'),
    # A proof's char count taken from its int count.
    "CHAR_CELL_FROM_INT": ('        counts = f"int {proof.read.int}, char {proof.read.char}"',
                           '        counts = f"int {proof.read.int}, char {proof.read.int}"'),
    # The kernel's refusal of the counters left out of the sentence that says there are none.
    "REFUSAL_UNSAID": ('                    f"({md(view.refusal)}). ns is the region\'s exact length '
                       'from the program\'s own "',
                       '                    f". ns is the region\'s exact length from the '
                       'program\'s own "'),
    # The distance table's cells over the default's figures instead of the reference's.
    "DISTANCE_TO_DEFAULT": ("                            view.per_pass(reference, unit, "
                            "member))[0]",
                            "                            view.per_pass(DEFAULT, unit, "
                            "member))[0]"),
    # The first-ranked compiler's interval printed high end first in the answer.
    "RANKED_HIGH_FIRST": ('        cell += f" [{row.interval[0]:.3f}, {row.interval[1]:.3f}]"',
                          '        cell += f" [{row.interval[1]:.3f}, {row.interval[0]:.3f}]"'),
    # A record's strings put into the report as they are.
    "UNESCAPED": ('    return "".join(MARKDOWN.get(char, char) for char in str(text))',
                  '    return str(text)'),
}


IN_MARKUP = {"UNESCAPED": "markup.py"}  # the faults planted in markup.py, not report.py
# --fault with --plot: a line of plot.py and what the fault makes of it.
PLOT_FAULTS = {
    # A reference pass's ratio as its time over the default's, against the report's sentence.
    "PLOT_RATIO_INVERTED": ("        _, ratio, _ = ratios(default, values)",
                            "        _, ratio, _ = ratios(values, default)"),
    # Each panel's rows sorted by their own medians, as the picture did.
    "PLOT_ORDER_BY_MEDIAN": ("            order = names",
                             "            order = sorted(names, key=lambda name: "
                             "(medians[name], name))"),
    "PLOT_UNITLESS": ('    shown = f"{median:.1f} {unit}"', '    shown = f"{median:.1f}"'),
    "PLOT_REFERENCE_UNMARKED": ("    shown = name + REFERENCE_MARK if name in REFERENCES else name",
                                "    shown = name"),
    "PLOT_UNDISTURBED": ("    _, warnings = busy_text(view.busy, view.machine.cpus)  # as the "
                         "report decides it", "    warnings = []"),
}


# --fault with --bad-input: a line of bench/render and what the fault makes of it.
RENDER_FAULTS = {
    "SAME_FILE_UNCHECKED": ("            if path.resolve() == other_path.resolve():",
                            "            if False:"),
    # The outputs taken as they are: a FIFO found only at the rename, a project file replaced.
    "TARGETS_UNCHECKED": ("        check(option, path, ROOT)", "        pass"),
}


def outside_tables(text):
    return [(number, line) for number, line in enumerate(text.splitlines(), 1)
            if not line.startswith("|")]


def check_answer(text, record, failures, where):
    """The first ANSWER_LINES lines: a row per member with the default's ns per pass (the median
    of its runs, as the record has them) and its ratio to each reference, and the sentence."""
    head = text.splitlines()[:ANSWER_LINES]
    runs = [run for run in record["runs"] if run["build"] == "default"]
    for member in ("int", "char"):
        ns = sorted(run[member]["ns"] / 1000 for run in runs)
        middle = len(ns) // 2
        median = ns[middle] if len(ns) % 2 else (ns[middle - 1] + ns[middle]) / 2
        row = next((line for line in head if line.startswith(f"| {member} | ")), None)
        if row is None:
            failures.append(f"{where}: no row for {member} in the first {ANSWER_LINES} lines")
            continue
        if f"| {median:.3f} |" not in row:
            failures.append(f"{where}: the {member} row {row!r} lacks the default's median "
                            f"{median:.3f} ns")
        for entry in record["ratios"]:
            if entry["build"] == "default" and entry["member"] == member:
                if f"{entry['median']:.3f}" not in row:
                    failures.append(f"{where}: the {member} row lacks the ratio to "
                                    f"{entry['to']}, {entry['median']:.3f}")
    if not any(line.startswith("On this machine the default's char pass takes ") for line in head):
        failures.append(f"{where}: the sentence is not in the first {ANSWER_LINES} lines")


def check_reader(text, record, failures, where):
    check_answer(text, record, failures, where)
    for number, line in outside_tables(text):
        if len(line) > WIDTH:
            failures.append(f"{where}: line {number} is {len(line)} columns wide, outside a "
                            f"table: {line[:60]!r}...")
            break
    default = next(b for b in record["builds"] if b["name"] == "default")
    flags = " ".join(default["flags"])
    said = " ".join(line for _, line in outside_tables(text)).count(flags)
    if said != 1:
        failures.append(f"{where}: the default's flags said {said} times, not once")


def too_few(record, rounds):
    """The record cut to its first `rounds` rounds, its ratios made again from them."""
    cut = copy.deepcopy(record)
    cut["runs"] = [run for run in cut["runs"] if run["round"] <= rounds]
    cut["stopping"]["rounds"] = rounds
    cut["ratios"] = ratios_again(cut)
    return cut


def refused(record):
    """The record as a run where the kernel refused the CPU's counters would make it: no counts,
    the cycles estimated at the measured clock alone, the ratios by ns alone; and where the
    cache of proofs could not be written."""
    made = copy.deepcopy(record)
    made["counting"].update(counted=False, refusal="perf_event_open cycles: Permission denied")
    for build in made["builds"]:  # those proven in this run, which it could not keep
        if build["proof"]["origin"] == "this run":
            build["proof"]["cache_unwritten"] = "XDG_CACHE_HOME and HOME name no absolute folder"
    for run in made["runs"]:
        run["overhead"] = None
        for member in ("int", "char"):
            run[member].update(cycles=None, instructions=None)
    made["ratios"] = ratios_again(made)
    return made


def ratios_again(record):
    """The record's paired ratios made again from its runs, as the tool makes them."""
    from compare_builds.assemble import paired_ratios
    from compare_builds.view import View
    view = View(record)
    return paired_ratios(view.names, view.per_pass, view.cycle_unit())


def renamed(record, old, new):
    """The record with the build old called new in its builds, runs, ratios and ranking."""
    made = copy.deepcopy(record)
    for entry in [*made["builds"], *made["runs"], *made["ratios"], *(made["ranking"] or [])]:
        for key in ("name", "build", "to"):
            if entry.get(key) == old:
                entry[key] = new
    return made


def scaled(record, name, factors):
    """The record with name's runs the default's times factors, round by round, and its ratios
    made again."""
    made = copy.deepcopy(record)
    factors = iter(factors)
    default = [run for run in made["runs"] if run["build"] == "default"]
    for run, own in zip([run for run in made["runs"] if run["build"] == name], default):
        factor = next(factors)
        overhead = own["overhead"]["cycles"]
        for member in ("int", "char"):
            fields = own[member]
            run[member] = dict(fields, ns=round(fields["ns"] * factor),
                               estimated_cycles=round(fields["estimated_cycles"] * factor),
                               cycles=overhead + round((fields["cycles"] - overhead) * factor))
        run["overhead"] = own["overhead"]
    made["ratios"] = ratios_again(made)
    return made


def compilers_of(record):
    """The record as a --compilers run's: portable made clang++-19, 2 to 3% faster than the
    default in every round, so that it ranks first and is shown faster; gcc-O2-x86-64 a compiler
    too; the ranking made from the runs, as the tool makes it."""
    from compare_builds import assemble, compilers
    from compare_builds.view import View
    made = scaled(renamed(record, "portable", "clang++-19"), "clang++-19",
                  [0.97, 0.98, 0.975, 0.98, 0.985, 0.97, 0.98])
    made["kind"] = "compilers"
    for build in made["builds"]:
        if build["kind"] in ("portable", "variant"):
            build["kind"] = "compiler"
    view = View(made)
    figures = {name: list(zip(*(view.per_pass(name, "cycles", member) for member in
                                ("int", "char")))) for name in view.names}
    builds = [(build.name, build.compiler, build.flags, None) for build in view.builds]
    made["ranking"] = assemble.ranking_fields(compilers.rank(builds, figures, {}))
    return made


def hostile(record):
    """The record with Markdown and HTML in every kind of string a report prints: a build named
    <script>...</script>, and |, backticks, <, >, & and a line's end (each followed by @@, which
    would start a line of its own) in the machine, the compilers, a build's flags, a proof's
    reason, an anatomy's fields and the stopping rule's labels."""
    made = renamed(record, "gcc-O2-x86-64", "<script>alert(1)</script>")
    text = "a | b `c` <i>d</i> & e\n@@f"
    made["machine"].update(model_name=f"AMD {text}", short_name=f"zen {text}", os=f"os {text}",
                           kernel=f"6.1 {text}", hypervisor=f"KVM {text}")
    made["compilers"] = [{"name": f"g++ {text}", "version": f"12 {text}"}]
    build = next(b for b in made["builds"] if b["name"].startswith("<script>"))
    build.update(compiler=f"g++ {text}", compiler_version=f"12 {text}",
                 flags=["-O2", f"-DX={text}", "-march=x86-64"])
    build["proof"]["why"] = f"char: 8 not read {text}"
    build["anatomy"][1].update(problem=f"not followed: {text}")
    build["anatomy"][0]["loads"] = {f"vmov{text}": 125}
    next(b for b in made["builds"] if b["proof"]["origin"] == "cache")["proof"].update(
        proven=f"2026-12-20 {text}")
    made["stopping"].update(rule="precision", precision=0.01, unresolved=[
        {"ratio": f"int {text}", "spread": 0.02}])
    # The floor and llvm-mca's model of each pass, a model of another CPU than the one asked for
    # (its lines on a model that does not fit), their words the record's too.
    made["floor"] = {"cpu": f"zen {text}", "bytes_per_cycle": 64, "source": f"a manual {text}",
                     "cycles": {"int": 62.5, "char": 15.625}}
    for build in made["builds"]:
        for one in build["anatomy"]:
            one["model"] = {"member": one["member"], "cycles": 500.0, "kind": "port",
                            "resource": f"Zn4ALU {text}", "pressure": 3.0, "chain": None,
                            "asked": f"znver5 {text}", "model": f"znver4 {text}",
                            "version": f"19.1 {text}", "problem": None}
    build["anatomy"][1]["model"].update(cycles=None, kind=None, resource=None, pressure=None,
                                        problem=f"not modelled {text}")
    return made


def markup_problems(text, where):
    """What in a report is Markdown or HTML that no renderer wrote: a table row whose cells are
    not its header's, a < or & outside code that is not an entity, or a line a string's line end
    started (a block of code and the page's markers aside)."""
    problems = []
    header = None
    fenced = False  # inside a block of code the page shows as it is (its commands)
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
        if fenced or re.fullmatch(r"<!-- [^<>]* -->", line):  # the page's own markers
            continue
        if line.startswith("@@"):
            problems.append(f"{where}: line {number} starts with a string's second line: "
                            f"{line[:60]!r}")
        bare = re.sub(r"(`+).*?\1", "", line)  # code spans show what they hold
        if re.search(r"<|&(?!(amp|lt|gt);)", bare):
            problems.append(f"{where}: line {number} holds raw HTML: {line[:80]!r}")
        if not line.startswith("|"):
            header = None
            continue
        cells = len(re.findall(r"(?<!\\)\|", line))
        if header is None:
            header = cells
        elif cells != header:
            problems.append(f"{where}: line {number} has {cells - 1} cells, its table's header "
                            f"{header - 1}: {line[:80]!r}")
    return problems[:3]


def intervals_in_order(text, where):
    """Every "median [low, high]" printed low end first, around its median."""
    return [f"{where}: {median} [{low}, {high}] is not low end first, around its median"
            for median, low, high in re.findall(r"([0-9.]+) \[([0-9.]+), ([0-9.]+)\]", text)
            if not float(low) <= float(median) <= float(high)][:3]


def swapped_table(bench, work):
    """bench/passes.txt with its two build lines swapped, portable's first: the fixture's
    renderings must stay the committed ones (the default is the record's own, by its kind), or
    the table be refused with its one line; never portable's figures published as the
    default's."""
    package_with_fault(bench, work, None, None, {})
    table = work / "passes.txt"
    lines = table.read_text().splitlines(keepends=True)
    builds = [k for k, line in enumerate(lines)
              if not line.startswith("#") and line.split()[1:2] == ["build"]]
    lines[builds[0]], lines[builds[1]] = lines[builds[1]], lines[builds[0]]
    table.write_text("".join(lines))
    shutil.copy2(bench / "record.schema.json", work)
    from compare_builds import Failure
    try:
        from compare_builds import gbench_json, report, runs_csv
        from compare_builds.view import View
    except Failure as failure:
        said = str(failure)
        return [] if said.startswith(f"{table}:") and failure.status == 2 else [
            f"the table swapped: refused as {said!r}, status {failure.status}, not by its line"]
    view = View(json.loads((FIXTURES / "record.json").read_text()))
    csv_file = io.StringIO(newline="")
    runs_csv.render(csv_file, view)
    failures = []
    for name, made in (("record.md", report.render(view)), ("record.csv", csv_file.getvalue()),
                       ("record.gbench.json", gbench_json.render(view))):
        committed = (FIXTURES / name).read_bytes().decode("utf-8")
        if made != committed:
            line, old, new = next((k, a, b) for k, (a, b) in enumerate(zip(
                committed.splitlines() + [""], made.splitlines() + [""]), 1) if a != b)
            failures.append(f"the table swapped: {name} line {line} is {new!r}, not the "
                            f"committed {old!r}")
    return failures


def short_run(document, failures):
    """A run of 5 rounds, one fewer than an interval needs: one line says so, "no interval" at
    most twice in the whole report, and no build named fastest without a verdict."""
    from compare_builds import report, stopping
    from compare_builds.view import View
    rounds = stopping.MIN_ROUNDS - 1
    short = too_few(document, rounds)
    text = report.render(View(short))
    line = f"{rounds} rounds: an interval needs {stopping.MIN_ROUNDS}"
    said = " ".join(text.split()).count(line)
    if said != 1:
        failures.append(f"{rounds} rounds: the line {line!r} said {said} times, not once")
    lacks = text.count("no interval")
    if lacks > 2:
        failures.append(f"{rounds} rounds: 'no interval' said {lacks} times, at most 2")
    check_reader(text, short, failures, f"{rounds} rounds")


def with_ratio(document, build, member, median, interval, verdict):
    """The record with one ratio of build to the default (by the answer's unit) as given."""
    made = copy.deepcopy(document)
    unit = "cycles" if made["counting"]["counted"] else "ns"
    for entry in made["ratios"]:
        if (entry["build"], entry["to"], entry["member"], entry["unit"]) == (
                build, "default", member, unit):
            entry.update(median=median, interval=interval, verdict=verdict)
            if interval is None:  # the rounds' range about the median
                entry.update(lowest=round(median * 0.98, 3), highest=round(median * 1.03, 3))
    return made


def answer_cell(text, member):
    row = next((line for line in text.splitlines() if line.startswith(f"| {member} | ")), None)
    return None if row is None else row.rstrip(" |").rsplit(" | ", 1)[1]


def fastest_cells(document, failures):
    """The answer's fastest build: named only where its ratio's verdict is "faster", the lowest
    of those; no build otherwise, whatever its median. The same for a compilers' run's first."""
    from compare_builds import report
    from compare_builds.view import View
    none = "no build found faster than the default"
    cases = [  # what, the ratios changed, the int cell expected
        ("below 1, no difference", [("portable", 0.99, [0.95, 1.02], "no difference")], none),
        ("below 1, no interval", [("portable", 0.97, None, None)], none),
        ("faster, and lower but no difference", [
            ("portable", 0.98, [0.96, 0.99], "faster"),
            ("gcc-O2-x86-64", 0.90, [0.85, 1.01], "no difference")],
         "portable, 0.980 [0.960, 0.990], faster"),
    ]
    for what, changes, expected in cases:
        made = document
        for change in changes:
            made = with_ratio(made, change[0], "int", *change[1:])
        cell = answer_cell(report.render(View(made)), "int")
        if cell != expected:
            failures.append(f"fastest build, {what}: {cell!r}, expected {expected!r}")
    # A compilers' run whose first-ranked is no faster, its default ranked as an older record
    # stores it ("the reference"), and one without an interval.
    ranked = copy.deepcopy(document)
    ranked["ranking"] = [
        {"rank": 1, "build": "portable", "compiler": "g++", "ratio": 0.99,
         "interval": [0.95, 1.02], "verdict": "no difference", "proven": True},
        {"rank": 2, "build": "default", "compiler": "g++", "ratio": 1.0, "interval": [1.0, 1.0],
         "verdict": "the reference", "proven": True},
        {"rank": 3, "build": "gcc-O2-x86-64", "compiler": "g++", "ratio": 4.2, "interval": None,
         "verdict": "too few rounds for a 95% interval (5)", "proven": False}]
    text = report.render(View(ranked))
    cell = answer_cell(text, "int")
    if cell != "no compiler found faster than the default's":
        failures.append(f"fastest compiler, the first ranked no faster: {cell!r}")
    rows = [line for line in text.splitlines() if re.match(r"\| [0-9]+ \| ", line)]
    verdicts = [line.split(" | ")[4] for line in rows]
    if verdicts != ["no difference", "the default", "no verdict"]:
        failures.append(f"the ranking's verdicts {verdicts}, expected the default's said from "
                        "its name and none without an interval")
    check_reference_word(text, failures, "a compilers' run")


def check_reference_word(text, failures, where):
    """"reference" for the reference passes only: no row of the default, and no ratio to it,
    calls it the reference."""
    for line in text.splitlines():
        if re.search(r"\bthe reference\b(?! pass)", line) or (
                line.startswith("| **default** |") and "reference" in line):
            failures.append(f"{where}: the default called the reference: {line[:100]!r}")
            return


def busy_once(document, failures):
    """A machine busy both ways that make the pinned CPU share its core: the consequence said
    once."""
    from compare_builds import report
    from compare_builds.view import View
    busy = copy.deepcopy(document)
    busy["busy"].update(load_average_start=float(busy["machine"]["cpus"]),
                        other_cpus_busy_percent=90.0)
    text = " ".join(report.render(View(busy)).split())
    said = text.count("shared its core and caches")
    if "The machine was busy" not in text or said != 1:
        failures.append(f"a busy machine: 'shared its core and caches' said {said} times, not "
                        "once")


def check_plot(document, failures):
    """The picture of the record, as plot.py draws it, read back from its SVG's text, against the
    report: in each panel the rows in the report's order, the reference passes marked, each
    median with its panel's unit, beside the default x1, beside a build its ratio to the default,
    beside a reference pass the default's time over its, as the report's sentence gives it; the
    report's busy mark on a busy machine's picture alone."""
    from xml.etree import ElementTree
    from compare_builds import plot, report
    from compare_builds.builds import DEFAULT, REFERENCES
    from compare_builds.stats import ratios
    from compare_builds.view import View
    from compare_builds.words import times
    busy = copy.deepcopy(document)
    busy["busy"]["load_average_start"] = float(busy["machine"]["cpus"])
    for what, made in (("record.json", document), ("record.json, its machine busy", busy)):
        view = View(made)
        svg = Path(WORK) / "picture.svg"
        plot.render(svg, view)
        texts = [one for one in ElementTree.parse(svg).getroot().itertext() if one.strip()]
        names = list(view.names)
        marked = [name + " (reference)" if name in REFERENCES else name for name in names]
        sentence = next(line for line in report.render(view).split("\n\n")
                        if line.startswith("On this machine"))
        said = dict(re.findall(r"([0-9.]+×) the ([a-z-]+) pass", " ".join(
            sentence.split()).split("; ")[-1]))  # the int pass's, said last
        panels = [k for k, one in enumerate(texts) if re.match(r"(int|char)\[1000\]: ", one)]
        if len(panels) != 4:
            failures.append(f"{what}: {len(panels)} panels, 4 expected")
            continue
        n = len(names)
        for at in panels:
            title = texts[at]
            member, unit = re.match(r"(int|char)\[1000\]: (\S+) per pass", title).groups()
            ticks, beside = texts[at - 2 * n:at - n], texts[at - n:at]
            if [tick.split(":")[0].replace(" (not proven)", "") for tick in ticks] != marked:
                failures.append(f"{what}: {title}: rows {ticks}, expected {marked}: the "
                                "report's order, the reference passes marked")
                continue
            kind = ("cycles" if view.cycle_unit() == "cycles" else "estimated") \
                if unit == "cycles" else "ns"
            default = view.per_pass(DEFAULT, kind, member)
            for name, text in zip(names, beside):
                values = view.per_pass(name, kind, member)
                if name == DEFAULT:
                    ratio = "×1, the default"
                elif name in REFERENCES:
                    ratio = "the default takes " + times(ratios(default, values)[1])
                else:
                    ratio = f"×{ratios(values, default)[1]:.3f}"
                expected = f"{statistics.median(values):.1f} {unit}  {ratio}"
                if text != expected:
                    failures.append(f"{what}: {title}: beside {name} {text!r}, expected "
                                    f"{expected!r}")
                if member == "int" and unit == ("cycles" if view.cycle_unit() == "cycles"
                                                else "ns") and name in said \
                        and not text.endswith(said[name]):
                    failures.append(f"{what}: {title}: beside {name} {text!r}, where the report "
                                    f"says the default's int pass takes {said[name]} its pass")
        disturbed = any(plot.DISTURBED in one for one in texts)
        warned = "**The machine was busy" in report.render(view)
        if disturbed != warned:
            failures.append(f"{what}: the picture {'says' if disturbed else 'does not say'} "
                            f"{plot.DISTURBED!r}, where the report "
                            f"{'warns' if warned else 'does not warn'} of a busy machine")


WORK = None


def check_bad_input(bench, work):
    """bench/render's refusals: one line, status 2, nothing written, the record untouched."""
    kept = work / "record.json"
    shutil.copyfile(FIXTURES / "record.json", kept)
    other = work / "other.json"
    other.write_text(json.dumps({**json.loads(kept.read_text()), "version": 3}))
    # A record whose rounds were never kept, as one converted from a report older than records
    # holds its ranking alone, no runs and so no ratios: valid, and nothing to take a report's
    # figures from.
    ranking_only = work / "ranking-only.json"
    ranking_only.write_text(json.dumps({**json.loads(kept.read_text()), "runs": [],
                                        "ratios": []}))
    csv_file = work / "runs.csv"
    fifo = work / "fifo"
    os.mkfifo(fifo)
    # A file of the scratch project, which git tracks: its copy of the table of passes.
    project_file = bench / "passes.txt"
    cases = [  # arguments, the line expected
        ([str(work / "missing.json")], r"render: \S*missing\.json: cannot read it: No such file "
                                       r"or directory"),
        ([str(other)], r"render: \S*other\.json: not a results record: version 3, this tool "
                       r"reads versions 1 and 2"),
        ([str(ranking_only), "--report", str(csv_file)],
         r"render: \S*ranking-only\.json: no timed runs to render: a record converted from a "
         r"report older than records holds its ranking alone"),
        ([str(kept), "--csv", str(kept)], r"render: --csv \S*record\.json: the same file as "
                                          r"RECORD \S*record\.json"),
        ([str(kept), "--csv", str(csv_file), "--json", str(csv_file)],
         r"render: --json \S*runs\.csv: the same file as --csv \S*runs\.csv"),
        ([str(kept), "--csv", str(fifo)],
         r"render: --csv \S*fifo: cannot write it: it is a FIFO, not a regular file"),
        ([str(kept), "--report", str(csv_file), "--json", str(project_file)],
         r"render: --json \S*passes\.txt: cannot write it: it is a file of the project "
         r"\(git tracks it\)"),
    ]
    failures = []
    before = kept.read_bytes()
    project_before = project_file.read_bytes()
    for arguments, line in cases:
        got = subprocess.run([str(bench / "render"), *arguments], capture_output=True, text=True)
        if got.returncode != 2 or not re.fullmatch(line + "\n", got.stderr) or got.stdout:
            failures.append(f"{' '.join(arguments[-2:])}: status {got.returncode}, stderr "
                            f"{got.stderr!r}, expected 2 and {line!r}")
    if kept.read_bytes() != before or csv_file.exists():
        failures.append("a refused run wrote a file")
    if not fifo.is_fifo() or project_file.read_bytes() != project_before:
        failures.append("a refused run replaced the FIFO or the project's file")
    # The project copied into an untracked folder of another repository, as CI copies it into
    # its build folder: git's list there says nothing of the copy, whose files are still its own.
    nested = bench.parent / "build" / "copy" / "bench"
    shutil.copytree(bench, nested)
    table = nested / "passes.txt"
    kept_table = table.read_bytes()
    got = subprocess.run([str(nested / "render"), str(kept), "--json", str(table)],
                         capture_output=True, text=True)
    line = r"render: --json \S*passes\.txt: cannot write it: it is a file of the project"
    if got.returncode != 2 or not re.fullmatch(line + "\n", got.stderr) or \
            table.read_bytes() != kept_table:
        failures.append(f"a copy of the project inside another repository: status "
                        f"{got.returncode}, stderr {got.stderr!r}, expected 2 and {line!r}, its "
                        "table as it was")
    # A run that succeeds says nothing on standard error, whatever matplotlib would say of its
    # cache folder (here one it cannot make).
    if importlib.util.find_spec("matplotlib") is not None:
        got = subprocess.run([str(bench / "render"), str(kept), "--report", str(work / "r.md"),
                              "--plot", str(work / "r.svg")], capture_output=True, text=True,
                             env={**os.environ, "MPLCONFIGDIR": "/proc/version/matplotlib"})
        if got.returncode != 0 or got.stderr:
            failures.append(f"--plot, matplotlib's cache folder not writable: status "
                            f"{got.returncode}, stderr {got.stderr[:200]!r}, expected 0 and "
                            "nothing")
    else:
        print("render.bad-input: the --plot case skipped: no matplotlib (python3-matplotlib)")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", type=Path, required=True)
    parser.add_argument("--workdir", type=Path, required=True)
    parser.add_argument("--fault", choices=sorted({**FAULTS, **RENDER_FAULTS, **PLOT_FAULTS}))
    parser.add_argument("--bad-input", action="store_true",
                        help="check bench/render's refusals instead")
    parser.add_argument("--swapped-table", action="store_true",
                        help="render with bench/passes.txt's two build lines swapped instead")
    parser.add_argument("--plot", action="store_true", help="check the picture instead")
    args = parser.parse_args()
    if (args.fault in RENDER_FAULTS) != (args.bad_input and args.fault is not None) or (
            args.fault in PLOT_FAULTS) != (args.plot and args.fault is not None):
        parser.error(f"--fault {args.fault}: a fault of report.py, with --plot of plot.py, or "
                     "with --bad-input of bench/render")
    shutil.rmtree(args.workdir, ignore_errors=True)
    args.workdir.mkdir(parents=True)
    if args.swapped_table:
        failures = swapped_table(args.bench, args.workdir)
        print("\n".join(f"rejected: {failure}" for failure in failures)
              or "passed: with bench/passes.txt's build lines swapped, the renderings as "
                 "committed or the table refused")
        return 1 if failures else 0
    if args.plot:
        if importlib.util.find_spec("matplotlib") is None:
            print("skipped: the picture needs matplotlib (python3-matplotlib)")
            return 77
        global WORK
        WORK = args.workdir
        package_with_fault(args.bench, args.workdir, "plot.py", args.fault, PLOT_FAULTS)
        failures = []
        check_plot(json.loads((FIXTURES / "record.json").read_text()), failures)
        print("\n".join(f"rejected: {failure}" for failure in failures)
              or "passed: the picture's rows in the report's order in every panel, the "
                 "references marked, units beside the medians, the ratios as the report gives "
                 "them, the busy mark where the report warns")
        return 1 if failures else 0
    if args.bad_input:
        # A copy of bench/ in a scratch project of its own that git tracks, so that a check that
        # fails replaces the copy's file, never the project's.
        project = args.workdir / "project"
        bench = project / "bench"
        shutil.copytree(args.bench.resolve(), bench,
                        ignore=shutil.ignore_patterns("__pycache__"))
        for command in (["init", "-q"], ["add", "bench"]):
            subprocess.run(["git", "-C", str(project), *command], check=True,
                           capture_output=True)
        if args.fault in RENDER_FAULTS:  # in the copy of bench/render, its line changed
            plant(bench / "render", *RENDER_FAULTS[args.fault], args.fault)
        failures = check_bad_input(bench, args.workdir)
        print("\n".join(f"rejected: {failure}" for failure in failures)
              or "passed: each bad input refused, with one line and status 2")
        return 1 if failures else 0
    package_with_fault(args.bench, args.workdir, IN_MARKUP.get(args.fault, "report.py"),
                       args.fault, FAULTS)
    shutil.copy2(args.bench / "record.schema.json", args.workdir)  # where record.py reads it
    from compare_builds import gbench_json, report, runs_csv
    from compare_builds.view import View
    document = json.loads((FIXTURES / "record.json").read_text())
    view = View(document)
    failures = []
    csv_file = io.StringIO(newline="")
    runs_csv.render(csv_file, view)
    estimated = refused(document)
    loads = [(DOCS / f"{name}.md", report.render(View(json.loads(
        (DOCS / f"{name}.record.json").read_text()))), f"docs/{name}.record.json")
        for name in LOAD_DOCS]
    for name, made, of in (
            *loads,
            ("record.md", report.render(view), "record.json"),
            ("record.csv", csv_file.getvalue(), "record.json"),
            ("record.gbench.json", gbench_json.render(view), "record.json"),
            # ... and as a run whose counters the kernel refused: the cycles estimated, the
            # refusal said, the ratios by ns alone.
            ("record-refused.md", report.render(View(estimated)),
             "record.json with its counters refused")):
        committed = (FIXTURES / name).read_bytes().decode("utf-8")  # the CSV's CRLF kept
        name = Path(name).name
        if made != committed:
            pairs = list(zip(committed.splitlines() + [""], made.splitlines() + [""]))
            line, old, new = next((k, a, b) for k, (a, b) in enumerate(pairs, 1) if a != b)
            failures.append(f"{name}: line {line} is not what the renderer makes of {of}: "
                            f"{old!r}, made {new!r}")
    check_reader(report.render(view), document, failures, "record.md")
    check_reader(report.render(View(estimated)), estimated, failures,
                 "record-refused.md")
    short = too_few(document, 3)
    text = report.render(View(short))
    check_reader(text, short, failures, "3 rounds")
    answer = "\n".join(text.splitlines()[:ANSWER_LINES])
    cells = re.findall(r"[0-9.]+ \(rounds [0-9.]+ to [0-9.]+\)", answer)
    if "too few rounds" in answer or len(cells) != 4:
        failures.append(f"3 rounds: the answer gives {len(cells)} ratios as a median and the "
                        "range of the rounds, 4 expected (int and char to each reference)")
    short_run(document, failures)
    fastest_cells(document, failures)
    check_reference_word(report.render(view), failures, "record.md")
    busy_once(document, failures)
    # A --compilers run's report, a compiler ranked first; and every string of the record
    # Markdown and HTML: each shown as it is, in a table's cell or a line.
    from compare_builds import record
    ranked = compilers_of(document)
    for what, made in (("compilers", ranked), ("hostile", hostile(document)),
                       ("hostile compilers", hostile(ranked)),
                       ("hostile, refused", refused(hostile(document)))):
        problem = record.invalid(made)
        if problem:
            failures.append(f"{what}: the record is refused: {problem}")
            continue
        text = report.render(View(made))
        failures += intervals_in_order(text, what) + markup_problems(text, what)
    first = next((line for line in report.render(View(ranked)).splitlines()
                  if line.startswith("| int |")), "")
    if not first.endswith("| clang++-19, 0.980 [0.970, 0.985], faster |"):
        failures.append(f"compilers: the answer's int row {first!r}, expected the first-ranked "
                        "clang++-19, 0.980 [0.970, 0.985], faster")
    if failures:
        print("\n".join(f"rejected: {failure}" for failure in failures))
        return 1
    print("passed: each rendering of record.json as committed; the answer first, lines within "
          f"{WIDTH} columns, the flags said once, a short run's ratios as their range and its "
          "lack said once, the fastest build by its verdict, the default never the reference, "
          "a busy machine's consequence said once")
    return 0


if __name__ == "__main__":
    sys.exit(main())
