#!/usr/bin/env python3
"""bench/passes.txt is the one table of what CMake builds. In a copy of the project whose table
has a third reference row, of a source and two definitions of its own:

    tool   bench/compare-builds knows the third as a reference (its record's kind), selects it
           by default (--help's default --match), and its report marks its rows and says what it
           is, in the table's words; each build of the table configures as the preset of its
           name does (CMakePresets.json, which cannot read the table).
    cmake  the tool's CMake build makes a target of each reference, compiled with each of its
           definitions and no other reference's; and tests/CMakeLists.txt makes, for each, every
           test it makes for two or more of them (but the rejects tests, each of a fault in one
           reference's method), under the same labels.

    damaged  in a copy of bench/ alone, whose table is damaged (a short line, no build line, a
             byte that is not UTF-8, no table at all, a name twice, the default renamed, a build
             named control, a FIFO), each tool says so in one line naming the table, with
             status 2, and prints nothing else.

    check_passes.py tool|cmake|damaged --source ROOT --workdir DIR [--cxx CXX] [--fault NAME]

--fault plants, in the copy, a reference named outside the table or the table ignored: the fault
a rejects test shows this check failing on. Exit status: 0 passed, 1 failed.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

from planted_fault import plant

# The third reference: the hand-vectorised method with fewer sums, definitions with values.
THIRD = ("int-two-sums", "reference", "bench/reference_passes.cpp", "INT_CHAINS=2,CHAR_CHAINS=2",
         "the hand-vectorised pass in two sums of each kind")
COPIED = ("CMakeLists.txt", "CMakePresets.json", "struct_array_traverse.cpp", "cmake", "bench",
          "tests")
# Each fault: the file, its line and the line planted in its place.
FAULTS = {
    "TOOL_TYPED": (
        "bench/compare_builds/builds.py",
        'REFERENCES = tuple(name for name, one in PASS_TABLE.items() if one.kind == "reference")',
        'REFERENCES = ("hand-vectorised", "loads-only")'),
    "MATCH_TYPED": (
        "bench/compare-builds",
        'DEFAULT_MATCH = r"-O[23]-(x86-64|native)$|^(" + "|".join(REFERENCES) + ")$"',
        'DEFAULT_MATCH = r"-O[23]-(x86-64|native)$|^(hand-vectorised|loads-only)$"'),
    "TEXT_TYPED": (
        "bench/compare_builds/words.py",
        '    return "; ".join(f"{name(reference)}, {PASS_TABLE[reference].what}"\n'
        '                     for reference in references)',
        '    return "; ".join(f"{name(reference)}, " + {"hand-vectorised": "by hand", '
        '"loads-only": "loads"}.get(reference, "") for reference in references)'),
    "PRESET_DIFFERS": (
        "CMakePresets.json",
        '"cacheVariables": { "STRUCT_ARRAY_TRAVERSE_NATIVE": "OFF" }',
        '"cacheVariables": { "STRUCT_ARRAY_TRAVERSE_NATIVE": "ON" }'),
    "CMAKE_TYPED": (
        "CMakeLists.txt",
        "foreach(reference IN LISTS STRUCT_ARRAY_TRAVERSE_REFERENCES)",
        "foreach(reference IN ITEMS loads-only hand-vectorised)"),
    "DEFINITIONS_IGNORED": (
        "CMakeLists.txt",
        "    target_compile_definitions(${reference} PRIVATE "
        "${STRUCT_ARRAY_TRAVERSE_DEFINITIONS_${reference}})\n",
        ""),
    # A name given twice taken as it comes: the second line silently replaces the first.
    "NAME_TWICE_UNCHECKED": (
        "bench/compare_builds/builds.py",
        '                or not re.fullmatch(r"[A-Za-z0-9_-]+", fields[0]) or fields[0] in passes):',
        '                or not re.fullmatch(r"[A-Za-z0-9_-]+", fields[0])):'),
    # A table without a build line taken as it is: the default's name is then unpacked from
    # nothing, a traceback.
    "NO_BUILD_UNCHECKED": (
        "bench/compare_builds/builds.py",
        '    if not any(one.kind == "build" for one in passes.values()):',
        "    if False:"),
    "TESTS_TYPED": (
        "tests/CMakeLists.txt",
        "    foreach(reference IN LISTS STRUCT_ARRAY_TRAVERSE_REFERENCES)\n"
        "        separate_arguments(defines",
        "    foreach(reference IN ITEMS loads-only hand-vectorised)\n"
        "        separate_arguments(defines"),
}


def without_builds(table):
    table.write_text("".join(line for line in table.read_text().splitlines(keepends=True)
                             if line.split()[1:2] != ["build"]))


# Each damage of the table: what it is, how it is made, the line expected after the tool's name.
DAMAGES = [
    ("a line of two fields", lambda table: table.open("a").write("default build\n"),
     r"\S*passes\.txt:[0-9]+: expected a new name \(letters, digits, - and _\), build or "
     r"reference, a source, definitions and what it is, no ;"),
    ("no build line", without_builds,
     r"\S*passes\.txt: no build line: the first is the default, every other build's measure"),
    ("a byte not UTF-8", lambda table: table.open("ab").write(b"\xff\n"),
     r"\S*passes\.txt: not UTF-8: byte [0-9]+"),
    ("no table", lambda table: table.unlink(),
     r"\S*passes\.txt: cannot read it: No such file or directory"),
    # CMake builds the first of two lines of a name; the tools would take the second.
    ("a name twice", lambda table: table.open("a").write(
        "portable  build  struct_array_traverse.cpp  -  the default's flags once more\n"),
     r"\S*passes\.txt:[0-9]+: expected a new name \(letters, digits, - and _\), build or "
     r"reference, a source, definitions and what it is, no ;"),
    # Every record calls the default build default, as the README's preset does.
    ("the default renamed", lambda table: table.write_text(
        re.sub(r"^default ", "native  ", table.read_text(), flags=re.M)),
     r"\S*passes\.txt:[0-9]+: the name native: the first build, and it alone, is named "
     r"default, and no line control"),
    ("a build named control", lambda table: table.open("a").write(
        "control  build  struct_array_traverse.cpp  -  the default under the A/A's name\n"),
     r"\S*passes\.txt:[0-9]+: the name control: the first build, and it alone, is named "
     r"default, and no line control"),
    ("a FIFO", lambda table: (table.unlink(), os.mkfifo(table)),
     r"\S*passes\.txt: cannot read it: a FIFO, not a file"),
]


def check_damaged(source, work, fault):
    """Each tool, in a copy of bench/ whose table has each damage: one line, status 2."""
    failures = []
    for what, damage, expected in DAMAGES:
        bench = work / what.replace(" ", "-") / "bench"
        shutil.copytree(source / "bench", bench, ignore=shutil.ignore_patterns("__pycache__"))
        if fault:
            path, line, faulty = FAULTS[fault]
            plant(bench.parent / path, line, faulty, fault)
        damage(bench / "passes.txt")
        for tool in ("compare-builds", "render", "machines-table"):
            try:
                got = subprocess.run([str(bench / tool), "--help"], capture_output=True,
                                     text=True, timeout=30)
            except subprocess.TimeoutExpired:
                failures.append(f"{what}: {tool}: no line and no end in 30 s")
                continue
            if got.returncode != 2 or got.stdout or not re.fullmatch(
                    f"{tool}: {expected}\n", got.stderr):
                lines = got.stderr.splitlines()
                failures.append(f"{what}: {tool}: status {got.returncode}, {len(lines)} lines on "
                                f"stderr, the first {(lines or [''])[0]!r}, expected 2 and one "
                                f"line: {expected}")
    return failures


def copy_project(source, tree, fault):
    """The project's files CMake and the tool read, the fault planted, the third row added."""
    for name in COPIED:
        if (source / name).is_dir():
            shutil.copytree(source / name, tree / name,
                            ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(source / name, tree / name)
    if fault:
        path, line, faulty = FAULTS[fault]
        plant(tree / path, line, faulty, fault)
    with (tree / "bench" / "passes.txt").open("a") as table:
        table.write("  ".join(THIRD) + "\n")


def table_rows(tree):
    """The table's rows, read here apart from the tool: (name, kind, source, definitions,
    what), the definitions a list."""
    rows = []
    for line in (tree / "bench" / "passes.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, kind, source, definitions, what = line.split(None, 4)
            rows.append((name, kind, source,
                         [] if definitions == "-" else definitions.split(","), what))
    return rows


def check_tool(tree, work, args):
    rows = table_rows(tree)
    references = [row[0] for row in rows if row[1] == "reference"]
    sys.path.insert(0, str(tree / "bench"))
    from compare_builds import assemble, builds, report
    from compare_builds.runs import Run
    from made_up_record import view_of

    failures = []
    if list(builds.REFERENCES) != references:
        failures.append(f"the tool's references are {list(builds.REFERENCES)}, the table's "
                        f"{references}")
    kinds = {name: assemble.kind(name, False) for name in references}
    if set(kinds.values()) != {"reference"}:
        failures.append(f"the record's kind of each reference: {kinds}")
    shown = subprocess.run([str(tree / "bench" / "compare-builds"), "--help"],
                           capture_output=True, text=True, check=True).stdout
    # argparse wraps the help and breaks a long pattern too: the lines joined as they were.
    match = re.search(r"\(default ?'([^']+)'\)", re.sub(r"\n +", "", shown))
    chosen = [name for name in references if match and re.search(match.group(1), name)]
    if chosen != references:
        failures.append(f"the default --match {match and match.group(1)!r} selects "
                        f"{chosen} of the references {references}")
    # A report of made-up rounds: each reference half the default's time.
    results = {name: [Run((50, 50), (50000, 50000), None, None, None, ((None, None),) * 2,
                          (None, None), (False, False))] * 6 for name in references}
    results[builds.DEFAULT] = [Run((100, 100), (100000, 100000), None, None, None,
                                   ((None, None),) * 2, (None, None), (False, False))] * 6
    listed = [(name, args.cxx, [], None) for name in results]
    proof = SimpleNamespace(status="valid", read=(1000, 1000), why="")
    text = report.tables(view_of(listed, results, {name: proof for name in results}))
    # Its opening paragraph and the list of the references below it, up to its table.
    section = text[text.find("How far"):].split("\n|")[0] if "How far" in text else ""
    for name, kind, source, _, what in rows:
        if kind != "reference":
            continue
        if not re.search(rf"^\| {re.escape(name)} \(reference\) \|", text, re.M):
            failures.append(f"the report does not mark {name}'s rows as a reference's")
        said = " ".join(section.split())
        if f"{name}, {what}" not in said or source not in said:
            failures.append(f"the report's section on how far from the machine does not say "
                            f"{name + ', ' + what!r} and its source {source}: {said!r}")
        if f"the {name} pass" not in text:
            failures.append(f"the sentence on the default does not name the {name} pass")
    failures += check_presets(tree, rows)
    return failures


def check_presets(tree, rows):
    """Each build of the table: the preset of its name configures with its definitions."""
    presets = {one["name"]: one for one in
               json.loads((tree / "CMakePresets.json").read_text())["configurePresets"]}

    def cache(name):
        preset = presets[name]
        entries = cache(preset["inherits"]) if "inherits" in preset else {}
        return {**entries, **preset.get("cacheVariables", {})}

    failures = []
    for name, kind, _, definitions, _ in rows:
        if kind != "build":
            continue
        wanted = dict(definition.split("=", 1) for definition in definitions)
        given = cache(name) if name in presets else None
        if given != wanted:
            failures.append(f"{name}: the preset configures with {given}, the table's {wanted}")
    return failures


def check_cmake(tree, work, args):
    rows = table_rows(tree)
    references = [row[0] for row in rows if row[1] == "reference"]
    sys.path.insert(0, str(tree / "bench"))
    from compare_builds import Failure, builds

    failures = []
    try:
        made = builds.default_and_references(work, references)
    except (Failure, StopIteration) as error:
        made = []
        failures.append(f"the tool's CMake build of {references}: {type(error).__name__} "
                        f"{error}")
    for name in references:
        if not (work / builds.DEFAULT / name).is_file():
            failures.insert(0, f"{name}: a reference of the table, but no target of the "
                            "CMake build")
    every = {f"-D{d}" for row in rows if row[1] == "reference" for d in row[3]}
    for (name, _, flags, _), row in zip(made[1:], (row for row in rows if row[1] == "reference")):
        wanted = {f"-D{definition}" for definition in row[3]}
        given = {flag for flag in flags if flag in every}
        if given != wanted:
            failures.append(f"{name}: the CMake build compiles it with {sorted(given)} of the "
                            f"references' definitions, not {sorted(wanted)}")
    return failures + check_tests(tree, work, args, references)


def check_tests(tree, work, args, references):
    """tests/CMakeLists.txt configured: every test it names by a reference it makes for each,
    under the same labels."""
    configured = work / "tests"
    run = subprocess.run([args.cmake, "-S", str(tree), "-B", str(configured), "-G", "Ninja",
                          f"-DCMAKE_CXX_COMPILER={args.cxx}", "-DSTRUCT_ARRAY_TRAVERSE_TESTS=ON",
                          "-DSTRUCT_ARRAY_TRAVERSE_VARIANT_TESTS=OFF"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        said = [line.strip() for line in run.stderr.splitlines() if line.strip()]
        return [f"the tests do not configure: {' '.join(said[:3])}"]
    listing = subprocess.run([str(Path(args.cmake).with_name("ctest")), "--show-only=json-v1"],
                             cwd=configured, capture_output=True, text=True, check=True).stdout
    labels = {test["name"]: sorted(next((p["value"] for p in test.get("properties", [])
                                         if p["name"] == "LABELS"), []))
              for test in json.loads(listing)["tests"]}
    # Each test named PREFIX.REFERENCE or PREFIX.REFERENCE.SUFFIX: one of each reference where
    # two references have it (one alone has the tests of its own method); not a rejects test,
    # whose fault is planted in one reference's method.
    shapes = {}
    for name in (name for name in labels if ".rejects." not in name):
        for reference in references:
            found = re.fullmatch(rf"(.+?)\.{re.escape(reference)}(\..+)?", name)
            if found:
                shapes.setdefault((found.group(1), found.group(2) or ""), {})[reference] = name
    failures = []
    for (prefix, suffix), named in sorted(shapes.items()):
        if len(named) < 2:
            continue
        like = labels[next(iter(named.values()))]
        for reference in references:
            wanted = f"{prefix}.{reference}{suffix}"
            if wanted not in labels:
                failures.append(f"no test {wanted}, as there is of each other reference")
            elif labels[wanted] != like:
                failures.append(f"{wanted}: labels {labels[wanted]}, the others' {like}")
    if not any(len(named) > 1 for named in shapes.values()):
        failures.append(f"no test is made for each of the references {references}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=("tool", "cmake", "damaged"))
    parser.add_argument("--source", required=True, type=Path, help="the project's root")
    parser.add_argument("--workdir", required=True, type=Path)
    parser.add_argument("--cxx", default="c++", help="the compiler the tests' configure names")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--fault", choices=FAULTS)
    args = parser.parse_args()
    shutil.rmtree(args.workdir, ignore_errors=True)
    if args.what == "damaged":
        args.workdir.mkdir(parents=True)
        failures = check_damaged(args.source.resolve(), args.workdir, args.fault)
        print("\n".join(f"rejected: {failure}" for failure in failures)
              or f"passed: each tool says in one line, with status 2, what is wrong with a "
                 f"damaged table ({', '.join(what for what, _, _ in DAMAGES)})")
        return 1 if failures else 0
    tree = args.workdir / "tree"
    tree.mkdir(parents=True)
    copy_project(args.source.resolve(), tree, args.fault)
    work = args.workdir / "work"
    work.mkdir()
    failures = (check_tool if args.what == "tool" else check_cmake)(tree, work, args)
    print("\n".join(f"rejected: {failure}" for failure in failures)
          or f"passed: {THIRD[0]}, a third reference row, is "
          + ("known to the tool, selected by default and said in the report's words; each "
             "build configures as its preset" if args.what == "tool" else
             "built by CMake with its definitions alone, and checked by each test of every "
             "reference"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
