#!/usr/bin/env python3
"""Configures the project in fresh build directories, one per case, and checks which compiler
each picks and that configure's message says why."""

import argparse
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

MESSAGE = re.compile(r"^-- struct_array_traverse: \S+ \S+ \((.*?)\), (.*); ", re.M)
CLANG = "clang++" if shutil.which("clang++") else None

# name, environment added, configure arguments, (compiler's name, reason) expected; a case with
# "then" configures its build directory once more, with that environment, and expects a refusal.
CASES = [
    ("no compiler named", {}, [], (CLANG or "g++", "no compiler named")),
    ("CXX=g++", {"CXX": "g++"}, [], ("g++", "named by CXX")),
    ("-DCMAKE_CXX_COMPILER=g++", {}, ["-DCMAKE_CXX_COMPILER=g++"],
     ("g++", "named by CMAKE_CXX_COMPILER")),
    ("toolchain file", {}, ["--toolchain", "{work}/gcc.cmake"], ("g++", "set by the toolchain file")),
    # The default build directory, then another compiler named: once kept silently.
    ("cached, then a new CXX", {}, [], (CLANG or "g++", "no compiler named"),
     {"CXX": "g++" if CLANG else "c++-not-installed"}),
    ("cached, configured again", {"CXX": "g++"}, [], ("g++", "named by CXX"), {}),
]


def configure(cmake, source, build, env, args):
    clean = {k: v for k, v in os.environ.items() if k not in ("CXX", "CC", "CMAKE_TOOLCHAIN_FILE")}
    return subprocess.run([cmake, "-S", source, "-B", str(build), "-G", "Ninja", *args],
                          env=dict(clean, **env), capture_output=True, text=True)


def check_case(cmake, source, work, case):
    name, env, args, (compiler, reason), *then = case
    build = work / re.sub(r"[^A-Za-z0-9]+", "_", name)
    shutil.rmtree(build, ignore_errors=True)
    args = [arg.format(work=work) for arg in args]
    run = configure(cmake, source, build, env, args)
    found = MESSAGE.search(run.stdout)
    if run.returncode != 0 or not found:
        return [f"{name}: configure failed or said nothing of its compiler:\n{run.stdout}{run.stderr}"]
    used, said = found.groups()
    failures = []
    if not Path(used).name.startswith(compiler):
        failures.append(f"{name}: configured {used}, expected {compiler}")
    if not said.startswith(reason):
        failures.append(f"{name}: configure said {said!r}, expected {reason!r}")
    if then:
        again = configure(cmake, source, build, then[0], [])
        if "CXX" in then[0]:
            if again.returncode == 0 or "cannot change the compiler" not in again.stderr:
                failures.append(f"{name}: CXX={then[0]['CXX']} on a configured build directory "
                                f"was not refused:\n{again.stdout}{again.stderr}")
        else:
            kept = MESSAGE.search(again.stdout)
            if again.returncode != 0 or not kept or "kept from this build directory" not in kept[2]:
                failures.append(f"{name}: configuring again did not say the compiler was kept:\n"
                                f"{again.stdout}{again.stderr}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--source", required=True)
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    work = Path(args.workdir)
    work.mkdir(parents=True, exist_ok=True)
    (work / "gcc.cmake").write_text("set(CMAKE_CXX_COMPILER g++)\n")
    with ThreadPoolExecutor(len(CASES)) as pool:
        results = list(pool.map(lambda case: check_case(args.cmake, args.source, work, case), CASES))
    failures = [failure for result in results for failure in result]
    for (name, *_), result in zip(CASES, results):
        print(f"compiler_choice: {name}: {'ok' if not result else 'FAILED'}")
    for failure in failures:
        print(f"compiler_choice: {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
