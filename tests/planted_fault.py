"""The tool's modules from a copy of bench/compare_builds with one fault planted, for the checks
that show themselves failing on it."""

import shutil
import sys
from pathlib import Path


def plant(path, line, faulty, fault):
    """Replaces line with faulty in the file at path, where line is there once; else the fault
    no longer applies, and the check says so rather than pass on the unchanged file."""
    path = Path(path)
    text = path.read_text()
    if text.count(line) != 1:
        sys.exit(f"--fault {fault}: the line {line!r} is in {path.name} {text.count(line)} "
                 "times, not once: the fault no longer applies")
    path.write_text(text.replace(line, faulty))


def package_with_fault(bench, work, module, fault, faults):
    """Copies bench/compare_builds into work, and beside it the table it reads (passes.txt),
    replaces in module the line faults[fault] names (once, or the fault no longer applies), and
    puts the copy first on the import path."""
    package = Path(work) / "compare_builds"
    shutil.copytree(Path(bench) / "compare_builds", package)
    shutil.copy2(Path(bench) / "passes.txt", package.parent)
    if fault:
        plant(package / module, *faults[fault], fault)
    sys.path.insert(0, str(work))
