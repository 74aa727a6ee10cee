#!/usr/bin/env python3
"""Every input a tool reads is read bounded and without waiting, and a JSON document strictly:
each bad input is one line on stderr and status 2, never a hang, a traceback or a published NaN.

    check_inputs.py fifo|unbounded|documents|writes --bench DIR --workdir DIR [--fault NAME]

fifo: a FIFO no process writes, as bench/render's record, a record of bench/machines-table's
folder, its --folder-for, bench/timed-loop's binary and bench/compare-builds' --variants and
--source; each tool ends within 30 s (bench/passes.txt as a FIFO: check_passes.py damaged).

unbounded: a record that is a symbolic link to /dev/zero, and one that is a 2 GiB sparse file,
each read by bench/render and bench/machines-table under a 1 GiB address-space limit.

documents: bench/render on the committed fixture record with one thing wrong: 200,000 nested [,
a bare NaN clock, a literal past a double (1e400), Infinity in stopping.seconds, a 1e308 GHz
clock, a count past a 64-bit counter's, a run without its estimated cycles, a ratio in an
unknown unit; and bench/compare-builds with a variant named control beside --control.

writes: the record and Google Benchmark's JSON of a record holding a NaN: one line, status 1,
instead of a bare NaN written.

--fault plants, in a copy of bench/, the fault a rejects test shows the check failing on.
Exit status: 0 passed, 1 failed, 77 skipped (the reason printed).
"""

import argparse
import importlib.util
import json
import math
import os
import re
import resource
import shutil
import subprocess
import sys
from pathlib import Path

from planted_fault import plant

sys.dont_write_bytecode = True  # nothing left behind in the copy
FIXTURE = Path(__file__).resolve().parent / "fixtures" / "record.json"
SKIP = 77
LIMIT = 1 << 30  # the address space each unbounded read runs in
# Each fault: the file of bench/, its line and the line planted in its place.
FAULTS = {
    # The input opened as any path is: a FIFO waits for a writer that never comes.
    "WAITS_ON_FIFO": ("compare_builds/inputs.py",
                      "flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC",
                      "flags = os.O_RDONLY | os.O_CLOEXEC"),
    # A file read whole, whatever its size.
    "READ_WHOLE": ("compare_builds/inputs.py", "data = file.read(cap + 1)", "data = file.read()"),
    # NaN, Infinity, 1e400 and 10**30 taken as Python's json takes them.
    "NOT_STRICT": ("compare_builds/inputs.py",
                   "return json.loads(text, parse_constant=refused, parse_float=finite, "
                   "parse_int=whole)", "return json.loads(text)"),
    # Nesting left to the parser's recursion.
    "ANY_DEPTH": ("compare_builds/inputs.py", "if deepest > DEPTH:", "if False:"),
    # The schema no longer requires a run's estimated cycles.
    "ESTIMATE_OPTIONAL": ("record.schema.json", '"estimated_cycles", "clock_changed"],',
                          '"clock_changed"],'),
    # The schema takes any string as a ratio's unit.
    "ANY_UNIT": ("record.schema.json", '"unit": {"enum": ["cycles", "ns"]},',
                 '"unit": {"type": "string"},'),
    # A clock taken at any height.
    "ANY_CLOCK": ("record.schema.json",
                  '"clock_before_ghz": {"type": ["number", "null"], "exclusiveMinimum": 0, '
                  '"maximum": 100},',
                  '"clock_before_ghz": {"type": ["number", "null"], "exclusiveMinimum": 0},'),
    # A variant may take the name the tool gives the default's copy.
    "CONTROL_UNCHECKED": ("compare_builds/builds.py",
                          "if name in PASS_TABLE or name == CONTROL:", "if name in PASS_TABLE:"),
    # NaN written as Python's json writes it.
    "NAN_WRITTEN": ("compare_builds/inputs.py",
                    "return json.dumps(value, allow_nan=False, **options)",
                    "return json.dumps(value, **options)"),
}


def bench_copy(source, work, fault):
    """bench/ copied into work/tree, the fault planted: what the tools read and write in
    work/cases is then outside the copy's project."""
    bench = work / "tree" / "bench"
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(source, bench, ignore=shutil.ignore_patterns("__pycache__"))
    if fault:
        path, line, faulty = FAULTS[fault]
        plant(bench / path, line, faulty, fault)
    return bench


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def one_line(what, command, status, line, failures, memory=False, timeout=30):
    """command must end within timeout with status and one line on stderr matching line, and
    print nothing."""
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                             stdin=subprocess.DEVNULL, preexec_fn=limited if memory else None)
    except subprocess.TimeoutExpired:
        failures.append(f"{what}: no line and no end in {timeout} s")
        return
    said = run.stderr.splitlines()
    if run.returncode != status or len(said) != 1 or not re.fullmatch(line, said[0]) \
            or run.stdout:
        failures.append(f"{what}: status {run.returncode}, {len(said)} lines on stderr, the "
                        f"last {(said or [''])[-1][:300]!r}, expected {status} and one line "
                        f"matching {line!r}")


def machines_folder(work, builds):
    """A docs folder of one machine whose builds' record is builds (a path made by the caller)
    and whose compilers' record is the fixture."""
    folder = work / "docs" / "machines" / "a-machine"
    folder.mkdir(parents=True)
    shutil.copy(FIXTURE, folder / "compilers.record.json")
    builds(folder / "builds.record.json")
    return work / "docs"


def check_fifo(bench, work):
    failures = []
    fifo = work / "record.json"
    os.mkfifo(fifo)
    said = r"{tool}: {path}: cannot read it: a FIFO, not a file"
    cases = [
        ("render's record", ["render", str(fifo)], fifo),
        ("machines-table --folder-for", ["machines-table", "--folder-for", str(fifo)], fifo),
        ("timed-loop's binary", ["timed-loop", str(fifo)], fifo),
        ("compare-builds --variants", ["compare-builds", "1", "--variants", str(fifo)],
         f"--variants {fifo}"),
        ("compare-builds --source", ["compare-builds", "1", "--source", str(fifo)],
         f"--source {fifo}"),
    ]
    for what, (tool, *arguments), path in cases:
        one_line(what, [str(bench / tool), *arguments], 2,
                 said.format(tool=tool, path=re.escape(str(path))), failures)
    docs = machines_folder(work / "table", os.mkfifo)
    record = docs / "machines" / "a-machine" / "builds.record.json"
    one_line("a machine's folder's record", [str(bench / "machines-table"), "--docs", str(docs)],
             2, said.format(tool="machines-table", path=re.escape(str(record))), failures)
    return failures, f"{len(cases) + 1} FIFOs, each one line and status 2"


def check_unbounded(bench, work):
    failures = []
    zero = work / "zero.json"
    zero.symlink_to("/dev/zero")
    sparse = work / "sparse.json"
    with sparse.open("wb") as file:
        file.truncate(2 << 30)
    cap = r"cannot read it: more than the [0-9]+ bytes a file it reads can be"
    for what, path, line in (("a link to /dev/zero", zero,
                              "cannot read it: a character device, not a file"),
                             ("a 2 GiB sparse file", sparse, cap)):
        one_line(f"render, {what}", [str(bench / "render"), str(path)], 2,
                 f"render: {re.escape(str(path))}: {line}", failures, memory=True)
        one_line(f"machines-table --folder-for, {what}",
                 [str(bench / "machines-table"), "--folder-for", str(path)], 2,
                 f"machines-table: {re.escape(str(path))}: {line}", failures, memory=True)
        docs = machines_folder(work / what.replace(" ", "-"),
                               lambda record, path=path: record.symlink_to(path))
        record = docs / "machines" / "a-machine" / "builds.record.json"
        one_line(f"machines-table's folder, {what}",
                 [str(bench / "machines-table"), "--docs", str(docs)], 2,
                 f"machines-table: {re.escape(str(record))}: {line}", failures, memory=True)
    return failures, (f"a link to /dev/zero and a 2 GiB file, each one line and status 2 in "
                      f"{LIMIT >> 20} MiB")


def first(pattern, replacement):
    """A damage of the fixture's text: the first match of pattern replaced."""
    return lambda text: re.sub(pattern, replacement, text, count=1)


def edited(change):
    """A damage of the fixture's document: change(document) made to it."""
    def damage(text):
        document = json.loads(text)
        change(document)
        return json.dumps(document)
    return damage


def unestimated(document):
    del document["runs"][0]["int"]["estimated_cycles"]


def unit_cycle(document):
    document["ratios"][0]["unit"] = "cycle"


def overflowing(document):
    document["runs"][0]["char"]["ns"] = 10 ** 30


CLOCK = r'"clock_before_ghz": ?[0-9.]+'
# (what, how the fixture's text is damaged, the line expected after "render: PATH: ")
DOCUMENTS = [
    ("200,000 nested [", lambda text: "[" * 200000,
     r"not a JSON document a tool reads: nested 200000 deep, more than 64"),
    ("a NaN clock", first(CLOCK, '"clock_before_ghz": NaN'),
     r"not a JSON document: NaN is not a number JSON has"),
    ("a clock of 1e400", first(CLOCK, '"clock_before_ghz": 1e400'),
     r"not a JSON document: 1e400 is beyond a double's range"),
    ("Infinity in stopping.seconds", first(r'"seconds": ?[0-9.]+', '"seconds": Infinity'),
     r"not a JSON document: Infinity is not a number JSON has"),
    ("a clock of 1e308 GHz", first(CLOCK, '"clock_before_ghz": 1e308'),
     r"not a results record: runs/[0-9]+/[a-z]+/clock_before_ghz: 1e\+308 is greater than the "
     r"maximum of 100"),
    ("ns past a 64-bit counter", edited(overflowing),
     r"not a JSON document: 10{29} is past a 64-bit integer"),
    ("a run without its estimated cycles", edited(unestimated),
     r"not a results record: runs/0/int: 'estimated_cycles' is a required property"),
    ("a ratio in cycle", edited(unit_cycle),
     r"not a results record: ratios/0/unit: 'cycle' is not one of \['cycles', 'ns'\]"),
]


def check_documents(bench, work):
    work.mkdir(parents=True, exist_ok=True)
    text = FIXTURE.read_text()
    failures = []
    for number, (what, damage, line) in enumerate(DOCUMENTS):
        path = work / f"case{number}.json"
        path.write_text(damage(text))
        one_line(what, [str(bench / "render"), str(path), "--json", str(work / "out.json")], 2,
                 f"render: {re.escape(str(path))}: {line}", failures)
        if (work / "out.json").exists():
            failures.append(f"{what}: the refused record's JSON written")
            (work / "out.json").unlink()
    variants = work / "variants.txt"
    variants.write_text("control no-such-compiler -O2\n")
    one_line("a variant named control, with --control",
             [str(bench / "compare-builds"), "1", "--control", "--variants", str(variants),
              "--match", "^control$", "--source", str(FIXTURE), "--counters", str(FIXTURE)], 2,
             rf"compare-builds: {re.escape(str(variants))}:1: the name control is one of the "
             r"tool's own builds \(default, .*, control\): a variant needs another", failures)
    return failures, f"{len(DOCUMENTS) + 1} damaged inputs, each one line and status 2"


def check_writes(bench, work):
    sys.path.insert(0, str(bench))
    from compare_builds import Failure, gbench_json, record
    from compare_builds.view import View
    document = json.loads(FIXTURE.read_text())
    run = next(run for run in document["runs"] if run["int"]["clock_before_ghz"] is not None)
    run["int"]["clock_before_ghz"] = math.nan
    document["busy"]["steal_percent"] = math.nan  # which Google Benchmark's context gives
    failures = []
    for what, write in (("the record", lambda: record.text(document)),
                        ("Google Benchmark's JSON",
                         lambda: gbench_json.render(View(document)))):
        try:
            written = write()
        except Failure as failure:
            if failure.status != 1 or "\n" in str(failure) or "not finite" not in str(failure):
                failures.append(f"{what}: status {failure.status}, said {str(failure)!r}")
            continue
        except Exception as error:  # noqa: B902 -- whatever a writer raises is its failure here
            failures.append(f"{what}: {type(error).__name__}: {error}")
            continue
        found = re.search(r"\b(NaN|-?Infinity)\b", written)
        failures.append(f"{what}: written{' with a bare ' + found.group(1) if found else ''}, "
                        "expected one line and status 1")
    return failures, "a NaN in a record: neither it nor its Google Benchmark JSON written"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=("fifo", "unbounded", "documents", "writes"))
    parser.add_argument("--bench", required=True, type=Path)
    parser.add_argument("--workdir", required=True, type=Path)
    parser.add_argument("--fault", choices=FAULTS)
    args = parser.parse_args()
    work = args.workdir.resolve()
    bench = bench_copy(args.bench.resolve(), work, args.fault)
    if args.what in ("documents", "writes"):
        if importlib.util.find_spec("jsonschema") is None:
            print(f"inputs.{args.what}: skipped: needs python3-jsonschema, which holds a record "
                  "to its schema")
            return SKIP
    check = {"fifo": check_fifo, "unbounded": check_unbounded, "documents": check_documents,
             "writes": check_writes}[args.what]
    (work / "cases").mkdir()
    failures, passed = check(bench, work / "cases")
    print("\n".join(f"inputs.{args.what}: {failure}" for failure in failures)
          or f"inputs.{args.what}: passed: {passed}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
