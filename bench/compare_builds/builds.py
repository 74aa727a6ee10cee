"""Builds the benchmark as a user would (CMake) and as each variant says (one compiler call),
and the two preloads the tool runs the builds with: the counters and the controlled clock."""

import os
import re
import shlex
import shutil
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from compare_builds import Failure, inputs, interrupts

ROOT = Path(__file__).resolve().parent.parent.parent
PASSES_FILE = Path(__file__).resolve().parent.parent / "passes.txt"  # beside the package: bench/
# A line of it: definitions a tuple, what the text the reports print.
Pass = namedtuple("Pass", "name kind source definitions what")


def read_passes(path=PASSES_FILE):
    """bench/passes.txt, the table CMake reads too: what CMake builds, by name, in its order.
    Read as every input is (inputs.py): a regular file, never waited on, of at most TEXT bytes."""
    data = inputs.read_bytes(path, inputs.TEXT)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Failure(f"{path}: not UTF-8: byte {error.start}", 2) from None
    passes = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split(None, 4)
        if (len(fields) != 5 or fields[1] not in ("build", "reference") or ";" in line
                or not re.fullmatch(r"[A-Za-z0-9_-]+", fields[0]) or fields[0] in passes):
            raise Failure(f"{path}:{number}: expected a new name (letters, digits, - and _), "
                          "build or reference, a source, definitions and what it is, no ;", 2)
        name, kind, source, definitions, what = fields
        # The first build is the README's, which its preset and every record call default;
        # control is the tool's A/A copy of it.
        first = kind == "build" and not any(one.kind == "build" for one in passes.values())
        if first != (name == DEFAULT_NAME) or name == CONTROL:
            raise Failure(f"{path}:{number}: the name {name}: the first build, and it alone, "
                          f"is named {DEFAULT_NAME}, and no line {CONTROL}", 2)
        passes[name] = Pass(name, kind, source,
                            () if definitions == "-" else tuple(definitions.split(",")), what)
    if not any(one.kind == "build" for one in passes.values()):
        raise Failure(f"{path}: no build line: the first is the default, every other build's "
                      "measure", 2)
    return passes


DEFAULT_NAME = "default"  # the README's preset, and what every record calls the default build
CONTROL = "control"  # the default binary once more, under another name: an A/A comparison
PASS_TABLE = read_passes()
# The benchmark's builds, the first the default, which every other is compared with.
DEFAULT, *OTHER_BUILDS = (name for name, one in PASS_TABLE.items() if one.kind == "build")
# The reference passes, built by the default build beside the benchmark with its compiler and
# flags: what the machine could do for the same pass.
REFERENCES = tuple(name for name, one in PASS_TABLE.items() if one.kind == "reference")
# The one whose pass loads every byte and adds nothing, by its source's method: the floor for
# reading the array, which the report holds against the L1 floor.
LOADS_ONLY = next((name for name in REFERENCES if "LOADS_ONLY" in PASS_TABLE[name].definitions),
                  None)
PROGRAM = "struct_array_traverse"


def read_variants(path, match):
    """The variants whose names --match selects; none is an error unless it selects a
    reference. A line that is not UTF-8, whose flags do not parse or that names a build the tool
    makes itself (one of bench/passes.txt's, or control) is one line, status 2."""
    data = inputs.read_bytes(path, inputs.TEXT)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        # The line the bad byte is on: the lines before it, and one more.
        number = len((data[:error.start].decode("utf-8") + "x").splitlines())
        raise Failure(f"{path}:{number}: not UTF-8: byte 0x{data[error.start]:02x}", 2) from None
    variants = []
    for number, line in enumerate(text.splitlines(), 1):
        if line.strip() and not line.startswith("#"):
            fields = line.split(None, 2)
            if len(fields) != 3:
                raise Failure(f"{path}:{number}: expected a name, a compiler and flags", 2)
            name, cxx, flags = fields
            if name in PASS_TABLE or name == CONTROL:
                raise Failure(f"{path}:{number}: the name {name} is one of the tool's own builds "
                              f"({', '.join([*PASS_TABLE, CONTROL])}): a variant needs another",
                              2)
            try:
                words = shlex.split(flags)
            except ValueError as error:  # a quote left open, a backslash at the end
                raise Failure(f"{path}:{number}: the flags do not parse as the shell's words "
                              f"({str(error).lower()}): {flags}", 2) from None
            if re.search(match, name):
                variants.append((name, cxx, words))
    if not variants and not chosen_references(match):
        raise Failure(f"--match {match!r} matches no build in {path} and no reference", 2)
    return variants


def first_error(output):
    """The line that says what went wrong: a compiler's first error, with its file and line,
    rather than the last line, which is often a caret or a count of errors."""
    lines = [line for line in output.splitlines() if line.strip()]
    errors = [line for line in lines if re.search(r"\berror:", line)]
    return (errors or lines or ["no output"])[0 if errors else -1].strip()


def run_checked(command, what):
    try:
        result = interrupts.run(command, hook="build")
    except OSError as error:  # not installed, or not a program: cmake, say, not on PATH
        raise Failure(f"{what}: cannot run {command[0]}: {error.strerror}") from None
    if result.returncode != 0:
        raise Failure(f"{what} failed (status {result.returncode}): "
                      f"{first_error(result.stderr + result.stdout)}")
    return result.stdout


def cached_compiler(build):
    """The compiler a configured CMake build directory keeps, or None where there is none."""
    cache = build / "CMakeCache.txt"
    found = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache.read_text(), re.M) \
        if cache.exists() else None
    return found.group(1) if found else None


def cmake_build(work, name, options):
    """A CMake build of the benchmark as a user makes it; returns (program, compiler, flags)."""
    return cmake_targets(work, name, options, (PROGRAM,))[0]


def cmake_targets(work, name, options, targets):
    """The same build, and of each of its targets named: (program, compiler, flags)."""
    build = work / name
    run_checked(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", *options],
                f"configuring the {name} build")
    # Only the targets asked for: a compiler's or the portable build times the benchmark alone,
    # and its references' compiles were two thirds of its build.
    log = run_checked(["cmake", "--build", str(build), "--verbose", "--target", *targets],
                      f"the {name} build")
    compiler = cached_compiler(build)
    # The compile and link commands exactly as ninja ran them.
    commands = [line for line in log.splitlines() if compiler in line]

    def words(line):
        return shlex.split(next(part for part in line.split("&&") if compiler in part))

    def target(name):
        compile_line = next(line for line in commands
                            if " -c " in line and f" CMakeFiles/{name}.dir/" in line)
        link_line = next(line for line in commands
                         if " -c " not in line and re.search(rf" -o {re.escape(name)}( |$)", line))
        flags = [w for w in words(compile_line) if w.startswith("-")
                 and w not in ("-c", "-o", "-MD", "-MT", "-MF")]
        link = [w for w in words(link_line) if w.startswith("-Wl") or w in ("-pie", "-fPIE")]
        return build / name, compiler, flags + link

    return [target(name) for name in targets]


def default_and_references(work, references):
    """The default build and the reference passes its build makes beside it: (name, compiler,
    flags, program) of each, the default first."""
    made = cmake_targets(work, DEFAULT, [], (PROGRAM, *references))
    return [(name, cxx, flags, program)
            for name, (program, cxx, flags) in zip((DEFAULT, *references), made)]


def chosen_references(match):
    return [name for name in REFERENCES if re.search(match, name)]


def build_all(settings, variants, work):
    """The default build (and its copy, the control), the references --match selects, the other
    CMake builds (portable) and the variants: (name, compiler, flags, program) each. The
    variants are built first, one compiler call each, all at once, so that a broken one fails
    the run before the CMake builds (the first broken one in the list, where there are several);
    then the CMake builds, at once."""
    for name, cxx, _ in variants:
        if shutil.which(cxx) is None:
            raise Failure(f"the {name} build needs {cxx}, which is not installed")

    def variant(entry):
        name, cxx, flags = entry
        program = work / name
        run_checked([cxx, "-std=c++17", *flags, str(settings.source), "-o", str(program)],
                    f"the {name} build ({cxx})")
        return name, cxx, flags, program

    with ThreadPoolExecutor(max(1, min(len(variants), os.cpu_count() or 1))) as pool:
        built = list(pool.map(variant, variants))
    with ThreadPoolExecutor(1 + len(OTHER_BUILDS)) as pool:
        made = pool.submit(default_and_references, work, chosen_references(settings.match))
        others = {name: pool.submit(cmake_build, work, name,
                                    [f"-D{entry}" for entry in PASS_TABLE[name].definitions])
                  for name in OTHER_BUILDS}
        builds = made.result()
        for name, other in others.items():
            program, cxx, flags = other.result()
            others[name] = (name, cxx, flags, program)
    if settings.control:
        _, cxx, flags, program = builds[0]
        copy = work / CONTROL / program.name
        copy.parent.mkdir()
        shutil.copy2(program, copy)
        builds.insert(1, (CONTROL, cxx, flags, copy))
    return [*builds, *others.values(), *built]


def build_preload(cxx, source, library, what):
    """A preload built as its source says, with the default build's compiler, and its C++
    runtime linked in: no libstdc++ to load in each of the thousand runs of a proof."""
    run_checked([cxx, "-std=c++17", "-O2", "-fPIC", "-shared", "-static-libstdc++",
                 "-static-libgcc", str(source), "-o", str(library)],
                f"building {what} ({Path(source).name})")
    return library
