#!/usr/bin/env python3
"""Every sentence the tools write for a reader holds at most 40 words, as the docs' do: each
report rendered from a committed record (tests/fixtures/*.json, docs/machines/*/, the idle and
busy runs of docs/load-*.md), the machines page, the stopping rule's and --pick's sentences,
and the four tools' --help.

    check_rendered_prose.py --source DIR --workdir DIR [--fault NAME]

Sentences are split and counted by tests/check_prose.py, the docs' check: a list item, a heading
and, here, an option's help are each a unit of their own; a table row, a code block and --help's
usage are not prose; inline code counts as one word.

--fault plants one fault in a copy of the renderers first, for the test that shows the check
failing on it. Exit status: 0 passed, 1 failed.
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

from check_prose import MOST_WORDS, long_sentences, sentences, units  # noqa: E402
from planted_fault import package_with_fault  # noqa: E402

TOOLS = ("compare-builds", "render", "machines-table", "timed-loop")
# --fault: a module, its line, and what the fault makes of it.
FAULTS = {
    # The causes of a shared core joined, the consequence after them: one sentence too long.
    "CONSEQUENCE_LAST": ("report.py", '                 + ", and ".join(shared))] if shared else []',
                         '                 * 0 + " and ".join(shared) + ", so the pinned CPU likely '
                         'shared its core and caches with that work")] if shared else []'),
    # The reasons loads-only is not at the floor run into one sentence.
    "REASONS_IN_ONE": ("floor.py", '            + "\\n".join(f"- {one}" for one in said))',
                       '            + "; ".join(said))'),
}

LIST_ITEM = re.compile(r"^\s*(?:[-*+]|\d+[.)])\s+")


OPTION = re.compile(r"^  (?:-\S+|[A-Z]+)(?:[ ,]+-?\S+)*?(?:  +(\S.*))?$")


def help_units(text):
    """An argparse --help's prose: its description and epilog paragraphs and each option's help,
    the usage and the section titles left out."""
    unit, usage = [], False
    for line in text.splitlines() + [""]:
        if line.startswith("usage:"):
            usage = True
        if not line.strip():
            usage = False
        option = OPTION.match(line)
        if usage or not line.strip() or re.fullmatch(r"\S.*:", line) or option or \
                LIST_ITEM.match(line):
            if unit:
                yield " ".join(unit)
            unit = [option.group(1)] if option and option.group(1) else []
            if LIST_ITEM.match(line) and not option and not usage:
                unit = [LIST_ITEM.sub("", line)]
            continue
        unit.append(line.strip())


def records(source):
    """(name, record) of every committed record a report is rendered from, and the fixture's
    record as a run with its counters refused and as one too short for intervals would make it."""
    sys.path.insert(1, str(source / "tests"))
    from check_render import ratios_again, refused, too_few
    found = []
    for path in sorted([*(source / "tests" / "fixtures").glob("*record*.json"),
                        *(source / "docs").glob("**/*.record.json")]):
        one = json.loads(path.read_text())
        if one.get("runs"):  # a record, and not one converted from a report older than records: its ranking alone
            found.append((str(path.relative_to(source)), one))
    fixture = json.loads((source / "tests" / "fixtures" / "record.json").read_text())
    found += [("record.json, its counters refused", refused(fixture)),
              ("record.json, 3 rounds", too_few(fixture, 3))]
    # The Zen 5's record with loads-only 1.3 times as slow: beyond the floor in both members, so
    # that the report says why, with the busy machine and the model among its reasons.
    slowed = json.loads((source / "tests" / "fixtures" / "znver5-model.record.json").read_text())
    for run in slowed["runs"]:
        if run["build"] == "loads-only":
            for member in ("int", "char"):
                run[member]["ns"] = round(1.3 * run[member]["ns"])
                run[member]["estimated_cycles"] *= 1.3
    slowed["ratios"] = ratios_again(slowed)
    return found + [("znver5-model.record.json, loads-only beyond the floor", slowed)]


def stopping_sentences():
    """stopping.summary's line for each way the rounds stop, with and without --precision."""
    from compare_builds import stopping
    unresolved = [(f"build-{k} int to hand-vectorised", 0.021 + k / 1000) for k in range(12)]
    said = []
    for why, precision in (("resolved", 0.01), ("budget", 0.01), ("budget", None),
                           ("most", 0.01), ("most", None)):
        decision = stopping.Decision(True, why, None, [] if why == "resolved" else unresolved)
        said.append(stopping.summary(decision, 300, 612.5, precision, 600))
    return said


def pick_sentences(work):
    """--pick's sentence for each winner: a faster compiler, the default first, and none faster."""
    from types import SimpleNamespace
    from compare_builds import compilers
    ranked = [("clang++-19", "/usr/bin/clang++-19", 0.912, (0.901, 0.925), "faster", True),
              ("default", "/usr/bin/clang++", 1.0, None, "", True),
              ("g++", "/usr/bin/g++", 1.004, (0.990, 1.020), "no difference", True)]
    settings = SimpleNamespace(pick=True, presets_file=work / "CMakeUserPresets.json",
                               installed_compilers=[(name, path) for name, path, *_ in ranked])
    said = []
    for rows in (ranked, ranked[1:], [ranked[2], ranked[1]]):
        said.append(compilers.pick(settings, [], rows, []))
    return said


def texts(source, work):
    """(where, its units of prose) of everything this check holds to the limit."""
    from compare_builds import machines, machines_page, report
    from compare_builds.view import View
    found = [(name, report.render(View(one))) for name, one in records(source)]
    page = machines_page.page(machines.read_machines(source / "docs" / "machines"))
    found.append(("the machines page", page))
    found.append(("stopping.summary", "\n\n".join(stopping_sentences())))
    found.append(("--pick's sentence", "\n\n".join(pick_sentences(work))))
    for tool in TOOLS:
        made = subprocess.run([sys.executable, str(source / "bench" / tool), "--help"],
                              capture_output=True, text=True, env={**os.environ, "COLUMNS": "100"})
        if made.returncode != 0 or not made.stdout:
            sys.exit(f"bench/{tool} --help: status {made.returncode}: {made.stderr.strip()}")
        found.append((f"bench/{tool} --help", "\n\n".join(help_units(made.stdout))))
    return [(where, text.splitlines()) for where, text in found]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=Path, required=True, help="the project's source tree")
    parser.add_argument("--workdir", type=Path, required=True, help="scratch folder, emptied")
    parser.add_argument("--fault", choices=sorted(FAULTS))
    args = parser.parse_args()
    source = args.source.resolve()
    shutil.rmtree(args.workdir, ignore_errors=True)
    args.workdir.mkdir(parents=True)
    module, line, faulty = FAULTS.get(args.fault, (None, None, None))
    package_with_fault(source / "bench", args.workdir, module or "report.py", args.fault,
                       {args.fault: (line, faulty)} if args.fault else {})
    shutil.copy2(source / "bench" / "record.schema.json", args.workdir)  # the copy's schema
    failures = []
    counted = 0
    for where, lines in texts(source, args.workdir):
        counted += sum(len(sentences(text)) for _, text in units(lines))
        for _, count, sentence in long_sentences(lines):
            shown = sentence if len(sentence) <= 110 else sentence[:109] + "…"
            failures.append(f"{where}: a sentence of {count} words, over {MOST_WORDS}: {shown!r}")
    for failure in failures:
        print(f"rejected: {failure}")
    print(f"{'FAILED' if failures else 'passed'}: {counted} sentences, "
          f"{len(failures)} over {MOST_WORDS} words")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
