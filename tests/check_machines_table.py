#!/usr/bin/env python3
"""Checks bench/machines-table: that docs/machines.md and the README's copy of its tables are
what the tool makes of the committed docs/machines/ folders (so that no figure in them is typed
by hand), its arithmetic on two synthetic machines of known figures, the folder names it gives
from a report's header, the name it calls this machine by, against clang's -march=native, and,
case by case, that each file it writes is whole or as it was and each damaged folder refused.

    check_machines_table.py committed --source DIR --workdir DIR [--type-figure page|readme|results]
    check_machines_table.py plots --source DIR --workdir DIR [--type-figure plot]
    check_machines_table.py synthetic|folder-for|wrong-folder --source DIR --workdir DIR
    check_machines_table.py host-name --source DIR --workdir DIR [--as-cpu VENDOR/FAMILY/MODEL]
    check_machines_table.py case-fixture --source DIR --workdir FIXTURE
    check_machines_table.py case --case NAME --full-disk PRELOAD --fixture FIXTURE --source DIR
                            --workdir DIR

committed --type-figure changes one figure, as a hand would, in a copy of the page or of the
README before comparing: the comparison must reject it. wrong-folder runs the tool on the
synthetic machines with one folder renamed, and prints what it says. host-name --as-cpu asks
the tool's table of another CPU than this one, as a table with a wrong range would answer: the
comparison must reject it. case-fixture makes the cases' undamaged folders and the page the
tool makes of them, once; case runs one case of the table CASES on a copy of them, PRELOAD
being tests/fixtures/full_disk.cpp built. Exit status: 0 passed, 1 failed, 77 skipped (host-name,
where no clang++ here names this CPU a znver, or the one that does is older than the table's
name).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True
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
        "loads-only": ([50, 60, 50, 70, 40, 50], [10] * 6),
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
# hand-vectorised (so 2.25, though the ratio of medians would be 150/50), int 2 3.33 2 2.86 2.5 4
# and char 10 to loads-only; cycles per pass the median ns times 2.5. The L1 floor of a znver4 is
# 62.5 and 15.625 cycles, and loads-only's least run, 40 ns int (100 cycles, though its median is
# 125) and 10 ns char, is 1.6 times it. The Xeon has no reference runs and no known floor.
EXPECTED = [
    ("distances", "| machine | pass | default, cycles per pass | hand-vectorised, cycles per pass "
                  "| loads-only, cycles per pass | L1 floor, cycles per pass | loads-only least / "
                  "floor, ratio | default / hand-vectorised, ratio by ns [95% CI] | default / "
                  "loads-only, ratio by ns [95% CI] |"),
    ("commands", f"- {ZEN_CALLED}, 2026-01-02: `bench/compare-builds`"),
    ("distances", f"| {ZEN_CALLED} | int | 375.0 | 125.0 | 125.0 | 62.50 | 1.60 | "
                  "2.250 [2.000, 4.000] | 2.679 [2.000, 4.000] |"),
    ("distances", f"| {ZEN_CALLED} | char | 250.0 | 62.5 | 25.0 | 15.62 | 1.60 | "
                  "4.000 [4.000, 5.000] | 10.000 [10.000, 10.000] |"),
    ("distances", f"| {XEON} | int | not known | not measured | not measured | not known | "
                  "not known | not measured | not measured |"),
    ("median ns", f"| build | {ZEN_CALLED} int, ns per pass | {ZEN_CALLED} char, ns per pass | "
                  f"{XEON} int, ns per pass | {XEON} char, ns per pass |"),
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
    # The default's row said from its name, though these records store "the reference" there.
    ("ranking", "| 1 | clang++-19 | 0.924 [0.918, 0.931] | faster | **default** | 1.000 | "
                "the default |"),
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


def machine_fields(cpu):
    """A record's machine from a report's way of naming it: "NAME (family F, model M)"."""
    name, family, model = re.fullmatch(r"(.+) \(family ([0-9]+), model ([0-9]+)\)", cpu).groups()
    return {"vendor": "AuthenticAMD" if name.startswith("AMD") else "GenuineIntel",
            "model_name": name, "family": int(family), "model": int(model), "short_name": None,
            "cpus": 4, "hypervisor": "KVM", "flags": None, "os": "Debian GNU/Linux 12 (bookworm)",
            "kernel": "6.1.0"}


def record_of(cpu, kind, builds, runs, rounds, ranking=None):
    return {"version": 1, "tool": "compare-builds", "kind": kind, "date": "2026-01-02",
            "command": ["bench/compare-builds"], "machine": machine_fields(cpu),
            "busy": {"load_average_start": 0.1, "load_average_end": 0.2, "pinned_cpu": 3,
                     "steal_percent": 0.0, "steal_ticks": 0, "ticks": 100,
                     "other_cpus_busy_percent": 1.0},
            "compilers": [{"name": "c++", "version": "some version"}],
            "counting": {"counted": False, "refusal": "perf_event_open cycles: none here",
                         "clock_changed_above_percent": None},
            "builds": [{"name": name, "kind": "default" if name == "default" else "reference"
                        if name in ("hand-vectorised", "loads-only") else
                        "compiler" if kind == "compilers" else "variant",
                        "compiler": "c++", "compiler_version": "some version", "flags": ["-O2"],
                        "proof": {"status": "valid", "read": {"int": 1000, "char": 1000},
                                  "why": "", "origin": "this run", "proven": None},
                        "anatomy": []} for name in builds],
            "runs": runs,
            "stopping": {"rule": "fixed", "most": rounds, "precision": None,
                         "budget_seconds": None, "rounds": rounds, "seconds": None,
                         "why": "most", "unresolved": []},
            "ratios": [], "ranking": ranking}


def write_machine(folder, cpu, estimated, builds, ranking):
    """A machine's folder of two records: the builds' runs of known ns (with estimated cycles at
    2.5 GHz, or no clock at all), each build's runs at its own place in the round, and the
    compilers' ranking rows."""
    folder.mkdir(parents=True)
    runs = []
    names = list(builds)
    rounds = len(next(iter(builds.values()))[0])
    for index in range(rounds):
        for position, name in enumerate(names[index % len(names):] + names[:index % len(names)],
                                        1):
            i, c = builds[name][0][index], builds[name][1][index]

            def member(ns):
                return {"ns": ns * 1000, "cycles": None, "instructions": None,
                        "clock_before_ghz": 2.5 if estimated else None,
                        "clock_after_ghz": 2.5 if estimated else None,
                        "estimated_cycles": ns * 2500 if estimated else None,
                        "clock_changed": False}
            runs.append({"round": index + 1, "position": position, "build": name,
                         "printed_ns": {"int": i, "char": c}, "int": member(i),
                         "char": member(c), "overhead": None})
    (folder / "builds.record.json").write_text(json.dumps(record_of(cpu, "builds", names, runs,
                                                                    rounds)))
    ranked = [{"rank": int(rank), "build": build.strip("*"), "compiler": "some version",
               "ratio": float(ratio.split()[0]),
               "interval": [float(x) for x in re.findall(r"[0-9.]+", ratio)[1:]] or [1.0, 1.0],
               "verdict": verdict, "proven": True} for rank, build, ratio, verdict in ranking]
    (folder / "compilers.record.json").write_text(json.dumps(record_of(
        cpu, "compilers", [row["build"] for row in ranked], [], rounds, ranked)))


def synthetic_docs(work):
    docs = work / "docs"
    for name, machine in MACHINES.items():
        write_machine(docs / "machines" / name, *machine)
    return docs


def figure_typed(text):
    """text with its first figure in a table, a decimal cell of a row, one digit up in its last
    place: a figure typed by hand instead of made."""
    at = 0
    for line in text.splitlines(keepends=True):
        if line.startswith("| ") and "---" not in line:
            cell_at = at
            for cell in line.split("|"):
                value = cell.strip()
                whole, point, places = value.partition(".")
                if point and whole.isdigit() and places.isdigit():
                    last = cell_at + cell.index(value) + len(value) - 1
                    return text[:last] + str((int(text[last]) + 1) % 10) + text[last + 1:]
                cell_at += len(cell) + 1
        at += len(line)
    raise ValueError("no figure in a table")


class Skipped(Exception):
    pass


def check_committed(source, work, args):
    """The committed page and the README's copy of its tables, against what the tool makes of
    the committed folders now (in a copy of the two files where a figure is to be typed)."""
    typed = args.type_figure
    page, readme = source / "docs" / "machines.md", source / "README.md"
    if typed == "results":  # a figure typed into a rendering: that check alone
        return check_renderings(source, work, True)
    made = run([source / "bench" / "machines-table", "--docs", source / "docs"])
    if made.returncode != 0:
        return [f"bench/machines-table: status {made.returncode}: {made.stderr.strip()}"]
    (work / "machines.md").write_text(made.stdout)
    if typed:
        copy = work / ("typed-" + (page if typed == "page" else readme).name)
        # The first machine's first figure in its tables, one digit up.
        copy.write_text(figure_typed((page if typed == "page" else readme).read_text()))
        page, readme = (copy, readme) if typed == "page" else (page, copy)
    # A figure typed into the page or the README: the page's check alone.
    failures = [] if typed else check_renderings(source, work, False)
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


def check_renderings(source, work, typed):
    """Each machine's results.md is what bench/render makes of its builds' record, and its
    compilers.md of its compilers' record where that holds its runs (a record converted from an
    older report holds its ranking alone, beside that report); typed: one figure of the first
    machine's results.md typed in by hand, in a copy, first."""
    failures = []
    pairs = []
    for folder in sorted((source / "docs" / "machines").iterdir()):
        pairs.append((folder, "results.md", "builds.record.json"))
        if json.loads((folder / "compilers.record.json").read_text())["runs"]:
            pairs.append((folder, "compilers.md", "compilers.record.json"))
    for folder, rendering, kept in pairs:
        committed = folder / rendering
        if typed:
            text = committed.read_text()
            committed = work / f"typed-{folder.name}.md"
            committed.write_text(figure_typed(text))
            typed = False
        made = run([source / "bench" / "render", folder / kept])
        if made.returncode != 0:
            failures.append(f"bench/render {folder.name}/{kept}: status {made.returncode}: "
                            f"{made.stderr.strip()}")
            continue
        for number, (old, new) in enumerate(zip(committed.read_text().splitlines() + [""],
                                                made.stdout.splitlines() + [""]), 1):
            if old != new:
                failures.append(f"rejected: {folder.name}/{rendering} line {number} is not what "
                                f"bench/render makes of its record: {old!r}, made {new!r}")
                break
    return failures


def check_plots(source, work, args):
    """Each machine's results.svg is what bench/render --plot makes of its builds' record, byte
    for byte (matplotlib keeps its ids from run to run; skipped where the renderer has none). With --type-figure
    plot, one figure of the first picture's text is typed in, in a copy, first."""
    failures = []
    typed = args.type_figure == "plot"
    for folder in sorted((source / "docs" / "machines").iterdir()):
        committed = folder / "results.svg"
        if typed:
            text = committed.read_text()
            found = re.search(r">[^<0-9]*[0-9]+\.([0-9])", text)
            digit = found.start(1)
            committed = work / f"typed-{folder.name}.svg"
            committed.write_text(text[:digit] + str((int(text[digit]) + 1) % 10)
                                 + text[digit + 1:])
            typed = False
        made = work / f"{folder.name}.svg"
        got = run([source / "bench" / "render", folder / "builds.record.json", "--report",
                   work / f"{folder.name}.md", "--plot", made])
        if got.returncode == 2 and "--plot needs matplotlib" in got.stderr:
            raise Skipped(got.stderr.strip())
        if got.returncode != 0:
            failures.append(f"bench/render --plot {folder.name}: status {got.returncode}: "
                            f"{got.stderr.strip()}")
        elif made.read_bytes() != committed.read_bytes():
            failures.append(f"rejected: {folder.name}/results.svg is not what bench/render "
                            "--plot makes of its record")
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
    sources = f"[builds.record.json](machines/{XEON}/builds.record.json)"
    if sources not in page:
        failures.append(f"the page does not name {sources} as a source")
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
    heads = (f"| build | {TWIN[0]} int, ns per pass | {TWIN[0]} char, ns per pass | {ZEN} int, "
             f"ns per pass | {ZEN} char, ns per pass |")
    if got.returncode != 0 or heads not in got.stdout.splitlines():
        failures.append(f"two machines of one family and model: status {got.returncode}, no line "
                        f"{heads!r}")
    # ... in the sentences too: each machine's own, by its folder.
    said = [line for line in joined(got.stdout).splitlines()
            if line.startswith("- On ") and "char pass takes" in line]
    if sorted(line.split(" the default's")[0] for line in said) != sorted(
            f"- On {name}" for name in (ZEN, TWIN[0])) or ZEN_CALLED in got.stdout:
        failures.append(f"two machines of one family and model: the sentences {said}, expected "
                        f"one on {ZEN} and one on {TWIN[0]}, none on {ZEN_CALLED}")
    failures += hostile_page(tool, work)
    return failures


def hostile_page(tool, work):
    """Markdown and HTML in a machine's CPU name, a build's name and a ranking's verdict: each
    shown as it is on the page, no table split, no line of its own."""
    from check_render import markup_problems
    estimated, builds, ranking = MACHINES[ZEN][1:]
    name = "AMD <b>EPYC</b> | `x` & y"
    builds = {("<script>alert(1)</script>" if build == "fast" else build): runs
              for build, runs in builds.items()}
    ranking = [(rank, build, ratio, "faster | <i>x</i>\n@@" if rank == "1" else verdict)
               for rank, build, ratio, verdict in ranking]
    docs = work / "hostile"
    write_machine(docs / "machines" / "amd-b-epyc-b-x-y-family-25-model-17",
                  f"{name} (family 25, model 17)", estimated, builds, ranking)
    got = run([tool, "--docs", docs])
    if got.returncode != 0:
        return [f"hostile strings: status {got.returncode}: {got.stderr.strip()}"]
    return [f"hostile strings: {problem}" for problem in markup_problems(got.stdout, "the page")]


# A machine whose cycles the CPU's counters counted: the committed fixture record, counted
# cycles beside a higher estimate in every run (the clock measured at 4.2 GHz, the counts at 4).
COUNTED = "amd-ryzen-9-7950x-16-core-processor-family-25-model-97"
COUNTED_FAULTS = {  # --fault: a module, a line of it and what the fault makes of it
    "COUNTED_AS_ESTIMATED": ("machines.py", '"counted" if kind == "cycles"',
                             '"estimated" if kind == "cycles"'),
    "ESTIMATE_FOR_COUNT": ("machines.py", "else view.per_pass(name, kind, member),",
                           'else view.per_pass(name, "estimated", member),'),
    # The distances' columns without their units, as the README's block had them.
    "UNITS_UNSAID": ("machines_page.py",
                     '    heads = [*(f"{name}, cycles per pass" for name in passes), '
                     '"L1 floor, cycles per pass",', '    heads = [*passes, "L1 floor",'),
    # The block without the command that made each machine's figures.
    "COMMAND_UNSAID": ("machines_page.py",
                       '            *distances(machines), "", *commands(machines), "", END]',
                       '            *distances(machines), "", END]'),
    # The default's ranking row as the committed records store it: "the reference".
    "DEFAULT_AS_REFERENCE": ("machines.py",
                             '        verdict = "the default" if row["build"] == DEFAULT else '
                             'row["verdict"]', '        verdict = row["verdict"]'),
}
# Every column of a figure names its unit: one of these.
UNITS = ("cycles per pass", "ns per pass", "cycles per element", "ratio")


def check_counted(source, work, args):
    """A machine whose cycles were counted is described as counted, its cycles per pass the
    counts less the counting's cost (the record's median), never the estimate beside them."""
    from planted_fault import package_with_fault
    module = COUNTED_FAULTS[args.fault][0] if args.fault else "machines.py"
    package_with_fault(source / "bench", work / "package", module, args.fault,
                       {name: fault[1:] for name, fault in COUNTED_FAULTS.items()})
    shutil.copyfile(source / "bench" / "record.schema.json", work / "package" /
                    "record.schema.json")  # beside the package, where the tool keeps it
    from compare_builds import machines, machines_page
    folder = work / "docs" / "machines" / COUNTED
    folder.mkdir(parents=True)
    fixture = Path(__file__).resolve().parent / "fixtures" / "record.json"
    shutil.copyfile(fixture, folder / machines.BUILDS_RECORD)
    document = json.loads(fixture.read_text())
    ranked = [{"rank": 1, "build": "default", "compiler": "g++", "ratio": 1.0,
               "interval": [1.0, 1.0], "verdict": "the reference", "proven": True}]
    compilers = {**document, "kind": "compilers", "runs": [], "ratios": [], "ranking": ranked,
                 "builds": [build for build in document["builds"] if build["name"] == "default"]}
    (folder / machines.COMPILERS_RECORD).write_text(json.dumps(compilers))
    lines = machines_page.page(machines.read_machines(work / "docs" / "machines")).splitlines()
    runs = [run for run in document["runs"] if run["build"] == "default"]
    failures = []
    for member in ("int", "char"):
        counted = sorted((run[member]["cycles"] - run["overhead"]["cycles"]) / 1000
                         for run in runs)[len(runs) // 2]
        row = next((line for line in lines if line.startswith(f"| znver4 (25/97) | {member} |")),
                   "")
        if not row.startswith(f"| znver4 (25/97) | {member} | {counted:.1f} |"):
            failures.append(f"rejected: the default's {member} cycles per pass: {row!r}, the "
                            f"record's counted median {counted:.1f} expected")
    machine = next((line for line in lines if line.startswith("| znver4 (25/97) | " + COUNTED)),
                   "")
    if not machine.endswith("| counted |"):
        failures.append(f"rejected: the machines' table says {machine!r}, of a machine whose "
                        "cycles were counted")
    return failures + units_named(lines) + command_named(lines, document) + [
        f"rejected: the default called the reference: {line!r}" for line in lines
        if re.search(r"\bthe reference\b(?! pass)", line)]


def units_named(lines):
    """Each column of figures in the page's tables names its unit in its head."""
    failures = []
    for number, line in enumerate(lines[:-2]):
        if not (line.startswith("| ") and lines[number + 1].startswith("|---")):
            continue
        heads = [cell.strip() for cell in line.strip("|").split("|")]
        cells = [cell.strip() for cell in lines[number + 2].strip("|").split("|")]
        for head, cell in zip(heads, cells):
            if re.match(r"[0-9]+\.[0-9]+\b", cell) and not any(unit in head for unit in UNITS):
                failures.append(f"rejected: the column {head!r} of figures ({cell}) names no unit")
    return failures


def command_named(lines, document):
    """The block names the command that made each machine's figures, and when its run ended."""
    from compare_builds.machines import BEGIN, END
    block = " ".join(lines[lines.index(BEGIN):lines.index(END)])
    command = " ".join(document["command"])
    day, time = document["date"][:10], document["date"][11:16]
    if f"`{command}`" not in block or f"{day} {time} UTC" not in block:
        return [f"rejected: the block does not name the command `{command}` that made the "
                f"figures, or when it ended ({day} {time} UTC)"]
    return []


def check_folder_for(source, work, _):
    tool = source / "bench" / "machines-table"
    cases = [  # the record's CPU, the folder name or the error expected (status 2)
        ("AMD EPYC (family 25, model 1)", "amd-epyc-family-25-model-1"),
        ("AMD EPYC 9R14 96-Core Processor (family 25, model 17)",
         "amd-epyc-9r14-96-core-processor-family-25-model-17"),
        ("Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz (family 6, model 142)",
         "intel-core-i7-8650u-family-6-model-142"),
        (None, "machines-table: .*: not a whole results record: machine: 'model_name' is a "
               "required property"),
    ]
    failures = []
    for number, (cpu, expected) in enumerate(cases):
        document = record_of(cpu or "unknown (family 1, model 1)", "builds", ["default"], [], 1)
        if cpu is None:
            del document["machine"]["model_name"]
        path = work / f"record-{number}.json"
        path.write_text(json.dumps(document))
        got = run([tool, "--folder-for", path])
        if expected.startswith("machines-table: "):
            if got.returncode != 2 or not re.fullmatch(expected + "\n", got.stderr):
                failures.append(f"{cpu!r}: status {got.returncode}, stderr {got.stderr!r}, "
                                f"expected 2 and {expected!r}")
        elif got.returncode != 0 or got.stdout != expected + "\n":
            failures.append(f"{cpu!r}: status {got.returncode}, {got.stdout!r}{got.stderr!r}, "
                            f"expected {expected!r}")
    # The committed Zen 3 record names its own folder.
    zen3 = source / "docs" / "machines" / "amd-epyc-family-25-model-1" / "builds.record.json"
    got = run([tool, "--folder-for", zen3])
    if got.stdout != "amd-epyc-family-25-model-1\n":
        failures.append(f"{zen3.name} of amd-epyc-family-25-model-1: {got.stdout!r}")
    # A folder without its compilers' record: one line, status 2.
    docs = synthetic_docs(work)
    (docs / "machines" / ZEN / "compilers.record.json").unlink()
    got = run([tool, "--docs", docs])
    if got.returncode != 2 or not re.fullmatch(r"machines-table: .*compilers\.record\.json: "
                                               r"cannot read it: No such file or directory\n",
                                               got.stderr):
        failures.append(f"no compilers.record.json: status {got.returncode}, stderr "
                        f"{got.stderr!r}")
    return failures


def check_wrong_folder(source, work, _):
    """Prints what the tool says of a folder whose reports name another machine."""
    docs = synthetic_docs(work)
    (docs / "machines" / XEON).rename(docs / "machines" / "intel-xeon-family-6-model-106")
    got = run([source / "bench" / "machines-table", "--docs", docs])
    print(got.stderr, end="")
    return [] if got.returncode == 2 else [f"status {got.returncode}, expected 2"]


# ---- What the tool writes, and what it refuses: a table of cases on a copy of two committed
# machines' folders (the Zen 3's runs from before the clock was measured, the Zen 5's with it),
# each run with docs/machines.md and a README already there, to be kept or replaced whole.
OLD_MACHINE = "amd-epyc-family-25-model-1"
NEW_MACHINE = "amd-epyc-family-26-model-2"
ZEN4 = "amd-epyc-family-25-model-17"
ROUNDS_KEPT = 12  # of each copied builds' record: every case reads them twice, whole


def cut(name, fraction):
    """Cuts a file at this share of its bytes, as a writer stopped mid-way leaves it."""
    def damage(folder):
        path = folder / name
        data = path.read_bytes()
        path.write_bytes(data[:int(len(data) * fraction)])
    return damage


def cut_after_line(name, pattern):
    """Cuts a file just after its first line matching pattern, a line boundary."""
    def damage(folder):
        path = folder / name
        lines = path.read_text().splitlines(keepends=True)
        end = next(n for n, line in enumerate(lines) if re.search(pattern, line))
        path.write_text("".join(lines[:end + 1]))
    return damage


def edit_record(name, change):
    """A record with change(document) made to it, written back as the tool writes one."""
    def damage(folder):
        path = folder / name
        document = json.loads(path.read_text())
        change(document)
        path.write_text(json.dumps(document))
    return damage


def set_field(run, member, field, value):
    def change(document):
        document["runs"][run][member][field] = value
    return change


def drop_rounds(first):
    def change(document):
        document["runs"] = [run for run in document["runs"] if run["round"] < first]
    return change


def cut_ranking(kept):
    def change(document):
        document["ranking"] = document["ranking"][:kept]
    return change


def from_other(name, other):
    """A file of this folder replaced by the same file of another committed machine's."""
    def damage(folder):
        shutil.copyfile(folder.parent.parent.parent / "source" / other / name, folder / name)
    return damage


def linked_from_outside(name):
    """A folder's record moved out of it, a link to it left in its place."""
    def damage(folder):
        outside = folder.parent.parent / "elsewhere.json"
        (folder / name).rename(outside)
        (folder / name).symlink_to(outside)
    return damage


def not_utf8(name):
    def damage(folder):
        path = folder / name
        data = path.read_bytes()
        at = data.index(b"AMD EPYC")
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
    "RECORD_CUT_MID_RUN": ((OLD_MACHINE, cut("builds.record.json", 0.6)), ["--readme", "README"],
                           "pipe", "pipe", None, 2, f"machines-table: .*{OLD_MACHINE}/builds"
                           r"\.record\.json: not a JSON document: .*", "", UNTOUCHED),
    "RECORD_CUT_AT_A_RUN": ((OLD_MACHINE, cut_after_line("builds.record.json", '"round":7,')),
                            ["--readme", "README"], "pipe", "pipe", None, 2,
                            f"machines-table: .*{OLD_MACHINE}/builds" r"\.record\.json: not a "
                            "JSON document: .*", "", UNTOUCHED),
    "RECORD_ROUNDS_MISSING": ((OLD_MACHINE, edit_record("builds.record.json", drop_rounds(7))),
                              ["--readme", "README"], "pipe", "pipe", None, 2,
                              f"machines-table: .*{OLD_MACHINE}/builds" r"\.record\.json: not a "
                              "whole results record: runs: round 7 has no run of default, .*, "
                              f"of the {ROUNDS_KEPT} rounds stopping states", "", UNTOUCHED),
    "RECORD_NOT_A_NUMBER": ((OLD_MACHINE, edit_record("builds.record.json",
                                                      set_field(4, "int", "ns", "abc"))),
                            ["--readme", "README"], "pipe", "pipe", None, 2,
                            f"machines-table: .*{OLD_MACHINE}/builds" r"\.record\.json: not a "
                            "whole results record: runs/4/int/ns: 'abc' is not of type "
                            "'integer'", "", UNTOUCHED),
    "RECORD_EMPTY_NUMBER": ((OLD_MACHINE, edit_record("builds.record.json",
                                                      set_field(4, "char", "ns", None))),
                            ["--readme", "README"], "pipe", "pipe", None, 2,
                            f"machines-table: .*{OLD_MACHINE}/builds" r"\.record\.json: not a "
                            "whole results record: runs/4/char/ns: None is not of type "
                            "'integer'", "", UNTOUCHED),
    # An estimate missing from one run would turn the machine's cycles into "not known".
    "RECORD_EMPTY_ESTIMATE": ((NEW_MACHINE, edit_record("builds.record.json", set_field(
        39, "int", "estimated_cycles", None))), ["--readme", "README"], "pipe", "pipe", None, 2,
        f"machines-table: .*{NEW_MACHINE}/builds" r"\.record\.json: not a whole results "
        r"record: runs/39/int: estimated cycles None with the clocks [0-9.]+ and [0-9.]+: an "
        "estimate needs both, and both make one", "", UNTOUCHED),
    "COMPILERS_RANKING_SHORT": ((NEW_MACHINE, edit_record("compilers.record.json",
                                                          cut_ranking(3))),
                                ["--readme", "README"], "pipe", "pipe", None, 2,
                                f"machines-table: .*{NEW_MACHINE}/compilers" r"\.record\.json: "
                                r"not a whole results record: ranking: ranks \[.*\], not each "
                                r"compiler of builds once \(.*\)", "", UNTOUCHED),
    "COMPILERS_CUT_SHORT": ((NEW_MACHINE, cut("compilers.record.json", 0.5)),
                            ["--readme", "README"], "pipe", "pipe", None, 2,
                            f"machines-table: .*{NEW_MACHINE}/compilers" r"\.record\.json: not a "
                            "JSON document: .*", "", UNTOUCHED),
    "RECORD_NOT_UTF8": ((OLD_MACHINE, not_utf8("builds.record.json")), ["--readme", "README"],
                        "pipe", "pipe", None, 2, f"machines-table: .*{OLD_MACHINE}/builds"
                        r"\.record\.json: not UTF-8: byte 0xff at offset [0-9]+", "", UNTOUCHED),
    # Every record of a folder names the folder's machine, and is of its own run, or the folder
    # is refused.
    "COMPILERS_OTHER_MACHINE": ((OLD_MACHINE, from_other("compilers.record.json", NEW_MACHINE)),
                                ["--readme", "README"], "pipe", "pipe", None, 2,
                                f"machines-table: {OLD_MACHINE}/compilers.record.json: its "
                                f"machine is {NEW_MACHINE}, not the folder's", "", UNTOUCHED),
    "BUILDS_OTHER_MACHINE": ((NEW_MACHINE, from_other("builds.record.json", ZEN4)),
                             ["--readme", "README"], "pipe", "pipe", None, 2,
                             f"machines-table: {NEW_MACHINE}/builds.record.json: its machine is "
                             f"{ZEN4}, not the folder's", "", UNTOUCHED),
    # A folder's name is said as one line, whatever it holds; a record is the folder's own.
    "FOLDER_NAME_NEWLINE": ((OLD_MACHINE, lambda folder: shutil.copytree(
        folder, folder.with_name(folder.name + "\nx"))), ["--readme", "README"], "pipe", "pipe",
        None, 2,
        f"machines-table: {OLD_MACHINE}\\\\nx/builds.record.json: its machine is {OLD_MACHINE}, "
        "not the folder's", "", UNTOUCHED),
    "RECORD_LINKED_FROM_OUTSIDE": ((OLD_MACHINE, linked_from_outside("builds.record.json")),
                                   ["--readme", "README"], "pipe", "pipe", None, 2,
                                   f"machines-table: {OLD_MACHINE}/builds.record.json: a link to "
                                   r"\S*/elsewhere\.json, outside the folder: a machine's folder "
                                   "holds its own records", "", UNTOUCHED),
    "BUILDS_FROM_COMPILERS": ((NEW_MACHINE, lambda folder: shutil.copyfile(
        folder / "compilers.record.json", folder / "builds.record.json")),
        ["--readme", "README"], "pipe", "pipe", None, 2,
        f"machines-table: .*{NEW_MACHINE}/builds" r"\.record\.json: a record of a compilers "
        "run, not of the builds' run", "", UNTOUCHED),
}


def case_fixture(source, work):
    """Two committed machines' folders (their renderings aside, which the tool does not read, and
    their runs cut to the first ROUNDS_KEPT rounds), the committed page and README as the
    targets, and the undamaged page and README the tool makes of them, from a run on a second
    copy."""
    committed = source / "docs" / "machines"
    copy = work / "source"
    sys.path.insert(0, str(source / "bench"))
    from compare_builds import record
    from check_render import ratios_again
    for name in (OLD_MACHINE, NEW_MACHINE, ZEN4):
        shutil.copytree(committed / name, copy / name,
                        ignore=shutil.ignore_patterns("*.svg", "*.md"))
        # Its first rounds alone, a record of that many rounds, written as the tool writes one:
        # the builds' and the compilers' (whose ranking is kept as the record gives it).
        for file in ("builds.record.json", "compilers.record.json"):
            kept = copy / name / file
            document = json.loads(kept.read_text())
            if not document["runs"]:
                continue
            document["runs"] = [run for run in document["runs"] if run["round"] <= ROUNDS_KEPT]
            document["stopping"]["rounds"] = ROUNDS_KEPT
            document["ratios"] = ratios_again(document)  # of the rounds kept, as they must be
            kept.write_text(record.text(document))
    docs = work / "docs"
    for name in (OLD_MACHINE, NEW_MACHINE):
        shutil.copytree(copy / name, docs / "machines" / name)
    targets = case_targets(docs, work)
    shutil.copyfile(source / "docs" / "machines.md", targets["page"])
    shutil.copyfile(source / "README.md", targets["readme"])
    return docs, targets


def case_targets(docs, work):
    return {"page": docs / "machines.md", "readme": work / "README.md",
            "input": docs / "machines" / OLD_MACHINE / "builds.record.json"}


def leftovers(folders):
    return sorted(str(p) for folder in folders for p in folder.iterdir()
                  if re.fullmatch(r"\..*\.new", p.name))


def check_case_fixture(source, work, _):
    """The cases' undamaged folders, made once for every case (case --fixture), and the page the
    tool makes of them: what a run writes, or nothing."""
    docs, _ = case_fixture(source, work)
    made = run([source / "bench" / "machines-table", "--docs", docs])
    if made.returncode != 0:
        return [f"the undamaged folders: status {made.returncode}: {made.stderr.strip()}"]
    (work / "made.md").write_text(made.stdout)
    return []


def shared_case_fixture(fixture, work):
    """A copy of the folders check_case_fixture made, and the page the tool made of them."""
    for name in ("source", "docs"):
        shutil.copytree(fixture / name, work / name)
    shutil.copyfile(fixture / "README.md", work / "README.md")
    docs = work / "docs"
    return docs, case_targets(docs, work), (fixture / "made.md").read_text()


def check_case(source, work, args):
    damage, options, out, err, disk, status, line, stdout, after = CASES[args.case]
    if not args.fixture:
        return ["case needs --fixture DIR, the folders case-fixture made there"]
    docs, targets, made_page = shared_case_fixture(args.fixture, work)
    tool = [source / "bench" / "machines-table", "--docs", docs]
    sys.path.insert(0, str(source / "bench"))
    from compare_builds.machines_page import block
    readme = targets["readme"].read_text()
    lines = readme.splitlines()
    start = lines.index(block(readme)[0])
    lines[start:start + len(block(readme))] = block(made_page)
    if damage == "README":
        targets["readme"].write_text("# A README without the page's markers\n")
    elif damage:
        folder, how = damage
        how(docs / "machines" / folder)
    # What each file holds before the run: the run must leave it so, or write the new one.
    old = {name: path.read_bytes() for name, path in targets.items()}
    new = {"page": made_page.encode(), "readme": ("\n".join(lines) + "\n").encode(),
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
    from compare_builds.cpu_names import cpu_family_name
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
              "host-name": check_host_name, "case": check_case, "counted": check_counted,
              "case-fixture": check_case_fixture,
              "plots": check_plots}
    parser.add_argument("what", choices=checks)
    parser.add_argument("--source", required=True, type=Path, help="the project's root")
    parser.add_argument("--workdir", required=True, type=Path, help="scratch folder, emptied")
    parser.add_argument("--type-figure", choices=("page", "readme", "results", "plot"),
                        help="committed: first type one figure into a copy of this file")
    parser.add_argument("--as-cpu", metavar="VENDOR/FAMILY/MODEL",
                        help="host-name: ask the table of this CPU instead of this machine's")
    parser.add_argument("--case", choices=CASES, help="case: which of the table's cases")
    parser.add_argument("--fixture", type=Path, metavar="DIR",
                        help="case: a copy of the folders case-fixture made in DIR is damaged")
    parser.add_argument("--fault", choices=COUNTED_FAULTS,
                        help="counted: plant this fault in a copy of machines.py first")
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
