#!/usr/bin/env python3
"""Configures the project in fresh build directories, one per case, and checks which compiler
each picks, that configure says why exactly once, and what a configured directory keeps."""

import argparse
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

MESSAGE = re.compile(r"^-- struct_array_traverse: \S+ \S+ \((.*?)\), (.*); \S+ (\S+)$", re.M)
CLANG = "clang++" if shutil.which("clang++") else None
DEFAULT = CLANG or "c++"
DEFAULT_REASON = ("no compiler named: the distribution's clang++" if CLANG
                  else "no compiler named and no clang++ on PATH")
HOW_TO_MEASURE = ["bench/compare-builds --compilers", "--pick", "cmake --workflow --preset fastest"]
REFUSED = "cannot change the compiler of an existing build directory"
KEPT_NATIVE = "this build directory keeps STRUCT_ARRAY_TRAVERSE_NATIVE=OFF from an earlier configure"
KEPT_DEBUG = "this build directory keeps CMAKE_BUILD_TYPE=Debug from an earlier configure"


def step(env=None, args=(), uses=None, reason=None, march="-march=native", says=(), not_says=(),
         refused=False, build=False):
    """One configure of a case's build directory (or, with build, a build that configures it
    again), with `env` added, and what must come of it."""
    return dict(env=env or {}, args=list(args), uses=uses, reason=reason, march=march, says=says,
                not_says=not_says, refused=refused, build=build)


# name, steps in one build directory. {work} in an argument or a variable is the work folder,
# {versioned_only} a PATH with no plain clang++ and a clang++-99 that must never be picked.
CASES = [
    ("no compiler named",
     [step(uses=DEFAULT, reason=DEFAULT_REASON, says=HOW_TO_MEASURE if CLANG else ())]),
    # Once the newest versioned clang++, never measured.
    ("only versioned clang++ on PATH",
     [step({"PATH": "{versioned_only}"}, uses="c++",
           reason="no compiler named and no clang++ on PATH: CMake's default",
           says=HOW_TO_MEASURE)]),
    ("CXX=g++", [step({"CXX": "g++"}, uses="g++", reason="named by CXX", not_says=HOW_TO_MEASURE)]),
    ("-DCMAKE_CXX_COMPILER=g++",
     [step(args=["-DCMAKE_CXX_COMPILER=g++"], uses="g++", reason="named by CMAKE_CXX_COMPILER")]),
    # The toolchain file decides every configure, whatever CXX says.
    ("toolchain file",
     [step(args=["--toolchain", "{work}/gcc.cmake"], uses="g++", reason="set by the toolchain file"),
      step({"CXX": DEFAULT}, uses="g++", reason="set by the toolchain file")]),
    # Once "set by the toolchain file", and the build got CMake's c++.
    ("empty CMAKE_TOOLCHAIN_FILE",
     [step({"CMAKE_TOOLCHAIN_FILE": ""}, uses=DEFAULT, reason=DEFAULT_REASON)]),
    ("toolchain file naming no compiler",
     [step(args=["--toolchain", "{work}/system-only.cmake"], uses=DEFAULT,
           reason=DEFAULT_REASON.replace("named", "named (the toolchain file names none)"))]),
    ("no compiler named, then a new CXX",
     [step(uses=DEFAULT, reason=DEFAULT_REASON),
      step({"CXX": "g++" if CLANG else "c++-not-installed"}, refused=True)]),
    ("CXX=g++, configured again",
     [step({"CXX": "g++"}, uses="g++", reason="named by CXX"),
      step(uses="g++", reason="named by CXX, kept from this build directory's cache"),
      step({"CXX": "g++"}, uses="g++", reason="named by CXX, kept from this build directory's cache")]),
    # Once refused the second time: CXX=g++ cmake --workflow --preset clang.
    ("clang preset under CXX=g++, twice",
     [step({"CXX": "g++"}, ["--preset", "clang"], uses="clang++",
           reason="named by CMAKE_CXX_COMPILER")] * 2),
    # Once refused the second time, and then the build's own reconfigure failed.
    ("-DCMAKE_CXX_COMPILER=g++ under CXX=clang++, twice, then a build",
     [step({"CXX": "clang++"}, ["-DCMAKE_CXX_COMPILER=g++"], uses="g++",
           reason="named by CMAKE_CXX_COMPILER")] * 2 +
     [step({"CXX": "clang++"}, uses="g++",
           reason="named by CMAKE_CXX_COMPILER, kept from this build directory's cache", build=True)]),
    # Once "Clang ... kept from this build directory's cache", then "GNU ... named by ...".
    ("another compiler named in a configured directory",
     [step(args=[f"-DCMAKE_CXX_COMPILER={DEFAULT}"], uses=DEFAULT,
           reason="named by CMAKE_CXX_COMPILER"),
      step(args=["-DCMAKE_CXX_COMPILER=g++"], uses="g++", reason="named by CMAKE_CXX_COMPILER")]),
    # Once kept silently by every later configure of the default directory.
    ("NATIVE=OFF given once",
     [step(args=["-DSTRUCT_ARRAY_TRAVERSE_NATIVE=OFF"], march="-march=x86-64",
           not_says=[KEPT_NATIVE]),
      step(march="-march=x86-64", says=[KEPT_NATIVE, "cmake --workflow --preset portable"]),
      step(args=["-DSTRUCT_ARRAY_TRAVERSE_NATIVE=ON"], not_says=[KEPT_NATIVE])]),
    # The same of a build type other than Release, as docs/building.md says.
    ("CMAKE_BUILD_TYPE=Debug given once",
     [step(args=["-DCMAKE_BUILD_TYPE=Debug"], not_says=[KEPT_DEBUG]),
      step(says=[KEPT_DEBUG, "-DCMAKE_BUILD_TYPE=Release or --fresh restores the default"]),
      step(args=["-DCMAKE_BUILD_TYPE=Release"], not_says=[KEPT_DEBUG])]),
    ("portable preset, twice",
     [step(args=["--preset", "portable"], march="-march=x86-64", not_says=[KEPT_NATIVE])] * 2),
]


def versioned_only_path(work):
    """A folder of links to everything on PATH but clang++, and a clang++-99 that fails."""
    folder = work / "versioned_only"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        if not os.path.isdir(directory):
            continue
        for entry in os.scandir(directory):
            link = folder / entry.name
            if entry.name != "clang++" and not link.exists() and not link.is_symlink():
                link.symlink_to(entry.path)
    fake = folder / "clang++-99"
    fake.write_text("#!/bin/sh\necho 'clang++-99 is no compiler' >&2\nexit 1\n")
    fake.chmod(0o755)
    return str(folder)


def run_step(cmake, source, build, work, places, the_step):
    clean = {k: v for k, v in os.environ.items() if k not in ("CXX", "CC", "CMAKE_TOOLCHAIN_FILE")}
    env = dict(clean, **{k: v.format(work=work, **places) for k, v in the_step["env"].items()})
    if the_step["build"]:
        # What a build does after an edit of the cache or a CMakeLists.txt: ninja configures again.
        (build / "CMakeCache.txt").touch()
        command = [cmake, "--build", str(build)]
    else:
        args = [arg.format(work=work, **places) for arg in the_step["args"]]
        command = [cmake, "-S", source, "-B", str(build), "-G", "Ninja", *args]
    return subprocess.run(command, env=env, capture_output=True, text=True)


def check_step(name, number, run, the_step):
    where = f"{name}, step {number}"
    output = " ".join((run.stdout + run.stderr).split())
    if the_step["refused"]:
        if run.returncode == 0 or REFUSED not in output:
            return [f"{where}: a new CXX on a configured build directory was not refused:\n"
                    f"{run.stdout}{run.stderr}"]
        return []
    said = MESSAGE.findall(run.stdout)
    if run.returncode != 0 or len(said) != 1:
        return [f"{where}: configure failed, or did not name its compiler exactly once:\n"
                f"{run.stdout}{run.stderr}"]
    (used, reason, march), = said
    failures = []
    if the_step["uses"] and Path(used).name != the_step["uses"]:
        failures.append(f"{where}: configured {used}, expected {the_step['uses']}")
    if the_step["reason"] and not reason.startswith(the_step["reason"]):
        failures.append(f"{where}: configure said {reason!r}, expected {the_step['reason']!r}")
    if march != the_step["march"]:
        failures.append(f"{where}: configured {march}, expected {the_step['march']}")
    failures += [f"{where}: configure did not say {text!r}:\n{run.stdout}{run.stderr}"
                 for text in the_step["says"] if text not in output]
    failures += [f"{where}: configure said {text!r}:\n{run.stdout}{run.stderr}"
                 for text in the_step["not_says"] if text in output]
    return failures


def check_case(cmake, source, work, places, case):
    name, steps = case
    build = work / re.sub(r"[^A-Za-z0-9]+", "_", name)
    shutil.rmtree(build, ignore_errors=True)
    for number, the_step in enumerate(steps, 1):
        failures = check_step(name, number, run_step(cmake, source, build, work, places, the_step),
                              the_step)
        if failures:
            return failures
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--source", required=True)
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    work = Path(args.workdir).resolve()
    work.mkdir(parents=True, exist_ok=True)
    (work / "gcc.cmake").write_text("set(CMAKE_CXX_COMPILER g++)\n")
    (work / "system-only.cmake").write_text("set(CMAKE_SYSTEM_NAME Linux)\n")
    places = {"versioned_only": versioned_only_path(work)}
    with ThreadPoolExecutor(len(CASES)) as pool:
        results = list(pool.map(lambda case: check_case(args.cmake, args.source, work, places, case),
                                CASES))
    for (name, _), result in zip(CASES, results):
        print(f"compiler_choice: {name}: {'ok' if not result else 'FAILED'}")
    failures = [failure for result in results for failure in result]
    for failure in failures:
        print(f"compiler_choice: {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
