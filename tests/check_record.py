#!/usr/bin/env python3
"""Holds a results record to its schema (bench/record.schema.json, by python3-jsonschema) and to
what the schema cannot say (every round ran every build once): the committed fixture, or the
records named, and, with --fault, the fixture with one fault planted, which must be refused.
--held holds the stored figures to the runs instead: the fixture's paired ratios damaged as a
cut record, a typed figure or a stale count would leave them, and a round left short, each
refused; a build whose ratio's interval holds 1 recorded as no difference, named faster nowhere.
--planted plants one fault of the tool's in a copy of its package first (under --workdir), for
the test that shows --held failing on it.

    check_record.py --bench DIR [--fault NAME] [RECORD...]
    check_record.py --bench DIR --held [--planted NAME --workdir DIR]

Exit status: 0 passed, 1 failed.
"""

import argparse
import copy
import importlib.util
import json
import re
import shutil
import sys
from pathlib import Path

from check_render import scaled
from planted_fault import package_with_fault

FIXTURE = Path(__file__).resolve().parent / "fixtures" / "record.json"
# --planted: the module, its line and what the fault makes of it.
PLANTED = {
    # A ratio's "faster" judged by its interval's low end: [0.96, 1.02] called faster.
    "VERDICT_BY_LOW_END": ("assemble.py", '"faster" if interval[1] < 1 else',
                           '"faster" if interval[0] < 1 else'),
    # The last round not checked for a run of every build.
    "LAST_ROUND_UNCHECKED": ("record.py", 'range(1, document["stopping"]["rounds"] + 1 if',
                             'range(1, document["stopping"]["rounds"] if'),
}


def plant(record, fault):
    """The fixture with one fault a record can have."""
    damaged = copy.deepcopy(record)
    if fault == "NS_AS_TEXT":  # a figure written as a string
        damaged["runs"][0]["int"]["ns"] = str(damaged["runs"][0]["int"]["ns"])
    elif fault == "VALID_WITHOUT_COUNTS":  # a proof that passed with no elements counted
        damaged["builds"][0]["proof"]["read"] = None
    elif fault == "CACHED_WITHOUT_DATE":  # a proof from the cache that says not when it was made
        cached = next(b for b in damaged["builds"] if b["proof"]["origin"] == "cache")
        cached["proof"]["proven"] = None
    elif fault == "UNKNOWN_KIND":
        damaged["builds"][-1]["kind"] = "experimental"
    elif fault == "ROUND_SHORT":  # one run lost: a round without every build
        del damaged["runs"][len(damaged["runs"]) // 2]
    elif fault == "OTHER_VERSION":
        damaged["version"] = 3
    elif fault == "UNPLACED_RUN":  # a record of placements, one of whose runs has none
        damaged["version"] = 2
        for k, run in enumerate(damaged["runs"]):
            if k != len(damaged["runs"]) // 2:
                run["placement"] = {"int": 16 * k % 4096, "char": 16 * k % 4096}
    else:
        sys.exit(f"check_record: no fault {fault}")
    return damaged


def cut(record, rounds):
    """The record cut to its first rounds, as a hand would cut it: the ratios left as they were."""
    damaged = copy.deepcopy(record)
    damaged["runs"] = [run for run in damaged["runs"] if run["round"] <= rounds]
    damaged["stopping"]["rounds"] = rounds
    return damaged


def edited(record, change):
    damaged = copy.deepcopy(record)
    change(damaged)
    return damaged


def with_placements(record):
    """The fixture as a version 2 record: each run's arrays placed (int 16 bytes further each run,
    char each second run), its ratios made again with their pairs of placements, as the tool
    makes them."""
    from compare_builds.assemble import paired_ratios
    from compare_builds.view import View
    made = copy.deepcopy(record)
    made["version"] = 2
    for k, run in enumerate(made["runs"]):
        run["placement"] = {"int": 16 * k % 4096, "char": 16 * (k // 2) % 4096}
    view = View(made)
    made["ratios"] = paired_ratios(view.names, view.per_pass, view.cycle_unit(), view.placements)
    return made


def check_held(record):
    """The stored figures held to the runs: each damaged record refused with its line, and an
    interval that holds 1 no difference in the record and in the report."""
    from compare_builds import report
    from compare_builds.view import View
    document = json.loads(FIXTURE.read_text())
    placed = with_placements(document)
    first = "hand-vectorised to default, int by cycles"
    cases = [  # what, the record, the refusal expected
        ("cut to 3 rounds", cut(document, 3),
         rf"ratios/0: {first}: median 0\.499[0-9]*, where its runs give 0\.498[0-9]*"),
        ("a ratio of 999999 rounds",
         edited(document, lambda d: d["ratios"][0].update(rounds=999999)),
         rf"ratios/0: {first}: rounds 999999, where its runs give 7"),
        ("a median typed in", edited(document, lambda d: d["ratios"][20].update(median=1.396)),
         r"ratios/20: gcc-O2-x86-64 to hand-vectorised, int by cycles: median 1\.396, where its "
         r"runs give 8\.51[0-9]*"),
        ("a verdict typed in", edited(document, lambda d: d["ratios"][8].update(
            verdict="no difference")), r"ratios/8: portable to default, int by cycles: verdict "
         r"'no difference', where its runs give 'slower'"),
        ("a ratio by cycles of uncounted runs", edited(document, lambda d: d["counting"].update(
            counted=False, refusal="refused")),
         r"ratios/0: by cycles, which a run of hand-vectorised or default lacks"),
        ("a placement's rounds typed in", edited(placed, lambda d: d["ratios"][0][
            "placements"][0].update(rounds=5)), r"ratios/0: hand-vectorised to default, int by "
         r"cycles: placements/0 \{'placement': \{'build': 16, 'to': 0\}, .*'rounds': 5, .*\}, "
         r"where its runs give \{.*'rounds': 1, .*\}"),
        ("a verdict over placements typed in", edited(placed, lambda d: d["ratios"][0].update(
            verdict="faster")), r"ratios/0: hand-vectorised to default, int by cycles: verdict "
         r"'faster', where its runs give 'no difference'"),
        # Without ratios to give it away, the round itself must be found short.
        ("the last round short", edited(document, lambda d: (d["runs"].pop(), d.update(
            ratios=[]))), r"runs: round 7 has no run of [a-z0-9-]+, of the 7 rounds stopping "
         r"states"),
        ("a ratio of a build not listed", edited(document, lambda d: d["ratios"][0].update(
            to="other")), r"ratios/0: a ratio of other, which builds does not list"),
        ("more rounds than the most asked", edited(document, lambda d: d["stopping"].update(
            most=5)), r"stopping: 7 rounds, past the most asked, 5"),
        # The default is the record's own, by its kind: never another build by a table's order.
        ("the kinds of default and portable swapped", edited(document, lambda d: (
            d["builds"][0].update(kind="portable"), d["builds"][3].update(kind="default"))),
         r"builds/0: default, of kind portable: the default build, and it alone, is of kind "
         r"default and named default"),
    ]
    failures = [] if record.invalid(placed) is None else [
        f"the fixture with placements: refused: {record.invalid(placed)}"]
    for what, damaged, expected in cases:
        problem = record.invalid(damaged)
        if problem is None or not re.fullmatch(expected, problem):
            failures.append(f"{what}: {'accepted' if problem is None else repr(problem)}, "
                            f"expected a refusal matching {expected!r}")
    # portable's runs the default's times, round by round: its ratios' median 0.99, their interval
    # of 7 rounds [0.96, 1.02] (the least and the most), which holds 1.
    made = scaled(document, "portable", [0.97, 0.98, 0.99, 0.995, 1.01, 1.02, 0.96])
    problem = record.invalid(made)
    entries = [entry for entry in made["ratios"] if entry["build"] == "portable"
               and entry["to"] == "default"]
    for entry in entries:
        low, high = entry["interval"]
        if not low < 1 < high or entry["verdict"] != "no difference":
            failures.append(f"an interval across 1: portable's {entry['member']} ratio by "
                            f"{entry['unit']}, {entry['median']:.3f} [{low:.3f}, {high:.3f}], "
                            f"recorded {entry['verdict']!r}, expected 'no difference'")
    if problem is not None:
        failures.append(f"an interval across 1: refused: {problem}")
    else:
        answer = report.answer(View(made))
        rows = [line for line in answer if line.startswith(("| int |", "| char |"))]
        if len(rows) != 2 or not all(row.endswith(" | no build found faster than the default |")
                                     for row in rows):
            failures.append(f"an interval across 1: the answer's rows {rows}, expected no build "
                            "named faster than the default")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", type=Path, required=True)
    parser.add_argument("--fault")
    parser.add_argument("--held", action="store_true")
    parser.add_argument("--planted", choices=sorted(PLANTED))
    parser.add_argument("--workdir", type=Path)
    parser.add_argument("records", nargs="*", type=Path)
    args = parser.parse_args()
    if args.planted:
        if not (args.held and args.workdir):
            parser.error("--planted goes with --held and --workdir")
        shutil.rmtree(args.workdir, ignore_errors=True)
        args.workdir.mkdir(parents=True)
        module, line, faulty = PLANTED[args.planted]
        package_with_fault(args.bench, args.workdir, module, args.planted,
                           {args.planted: (line, faulty)})
        shutil.copy2(args.bench / "record.schema.json", args.workdir)  # where record.py finds it
    else:
        sys.path.insert(0, str(args.bench))
    from compare_builds import record
    if args.held:
        failures = check_held(record)
        print("\n".join(f"record.held: {failure}" for failure in failures) or
              "record.held: passed: each damaged figure refused, an interval across 1 no "
              "difference")
        return 1 if failures else 0
    if importlib.util.find_spec("jsonschema") is None:  # without it, the schema holds nothing
        sys.exit("check_record: needs python3-jsonschema (Debian: python3-jsonschema)")
    paths = args.records or [FIXTURE]
    failures = []
    for path in paths:
        document = json.loads(path.read_text())
        if args.fault:
            document = plant(document, args.fault)
        problem = record.invalid(document)
        if problem:
            failures.append(f"{path.name}: {problem}")
    if failures:
        print("\n".join(f"rejected: {failure}" for failure in failures))
        return 1
    print(f"passed: {len(paths)} record{'s' if len(paths) > 1 else ''} of a version this "
          f"tool reads ({', '.join(map(str, record.READS))}), each whole")
    return 0


if __name__ == "__main__":
    sys.exit(main())
