#!/usr/bin/env python3
"""Checks bench/compare-builds --compilers and --pick: which compilers it finds, how it ranks
them and what it picks, what it writes into CMakeUserPresets.json and that
`cmake --workflow --preset fastest` builds from it, and one line and status 2 for bad input.

    check_compare_compilers.py discovery|ranking|pick|bad-input --source DIR --workdir DIR
                               [--fault NAME]

Runs that write CMakeUserPresets.json run in copies of the source tree under --workdir; --fault
plants, in bad-input's copy, the fault its rejects test shows this check failing on.
Exit status: 0 passed, 1 failed.
"""

import argparse
import json
import os
import re
import shutil
import stat
import subprocess
import sys
from pathlib import Path

from pinned_cpus import cpu_args
from planted_fault import plant

sys.dont_write_bytecode = True
FIXTURE_PRESETS = {
    "version": 6,
    "vendor": {"example.org/editor": {"keep": True}},
    "configurePresets": [
        {"name": "mine", "inherits": "default", "binaryDir": "${sourceDir}/build/mine"},
        {"name": "fastest", "inherits": "default", "binaryDir": "${sourceDir}/build/fastest",
         "cacheVariables": {"CMAKE_CXX_COMPILER": "no-such-compiler++"}},
    ],
    "buildPresets": [{"name": "fastest", "configurePreset": "fastest"},
                     {"name": "mine", "configurePreset": "mine"}],
    "testPresets": [{"name": "mine", "configurePreset": "mine"}],
}


FAULTS = {
    # --pick's file read and written unchecked, as the other outputs never are: a FIFO there
    # hangs the read, a device reads as empty, and a read-only folder is found out after the run.
    "PICK_UNCHECKED": ("bench/compare_builds/compilers.py",
                       'whole_file.check("--pick", presets_file, ROOT, '
                       "allowed=[presets_file])", "pass"),
}
REFUSED_WITHIN = 20  # seconds: a refusal takes under one; a read of a FIFO never ends


def copy_tree(source, target):
    """The project as a user has it, without its build directories or a user presets file."""
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(source, target, ignore=shutil.ignore_patterns(
        ".git", "build", "__pycache__", "CMakeUserPresets.json"))
    return target


def run(command, cwd=None, env=None):
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def modules(source):
    sys.path.insert(0, str(Path(source) / "bench"))
    from compare_builds import compilers, Failure
    return compilers, Failure


def check_discovery(source, work):
    """A scratch PATH: each real compiler once, by its first versioned name on PATH."""
    compilers, _ = modules(source)
    real, first, later = work / "real", work / "first", work / "later"
    for folder in (real, first, later):
        folder.mkdir()
    for name in ("clang-14", "clang-9", "gcc-12", "gcc-11", "other-gcc-11"):
        (real / name).write_text("#!/bin/sh\n")
        (real / name).chmod(0o755)
    links = {first / "clang++-14": real / "clang-14",  # clang++ -> clang++-14 -> clang-14
             first / "clang++": first / "clang++-14",
             later / "clang++-9": real / "clang-9",
             first / "g++": first / "g++-12", first / "g++-12": real / "gcc-12",
             first / "g++-11": real / "gcc-11",
             later / "g++-11": real / "other-gcc-11",  # hidden by the g++-11 earlier on PATH
             first / "g++-tidy": real / "gcc-12",  # not a compiler's name
             first / "clang++-17": real / "missing"}  # a dangling link
    for link, target in links.items():
        link.symlink_to(target)
    (first / "clang++-99").write_text("not executable\n")
    search = os.pathsep.join([str(first), str(work / "absent"), str(later)])
    found = compilers.find_compilers(search)
    expected = [("clang++-9", str(later / "clang++-9")), ("clang++-14", str(first / "clang++-14")),
                ("g++-11", str(first / "g++-11")), ("g++-12", str(first / "g++-12"))]
    return [] if found == expected else [f"found {found}, expected {expected}"]


def check_ranking(source, work):
    """What is ranked first and what --pick writes, from made-up rounds."""
    compilers, Failure = modules(source)
    rounds = 10

    def times(ratio):
        return [(round(100 * ratio), round(100 * ratio)) for _ in range(rounds)]

    def mixed(low, high):  # half the rounds each way: the interval holds 1
        return [(low, low) if i % 2 else (high, high) for i in range(rounds)]

    builds = lambda names: [(n, f"{n}-compiler", [], None) for n in names]  # noqa: E731
    # name, results, proofs (None: not known), expected order, expected winner ("!": Failure)
    cases = [
        ("faster one wins", {"default": times(1), "a": times(1.2), "b": times(0.9)}, None,
         ["b", "default", "a"], "b"),
        ("failed proof never first", {"default": times(1), "a": times(0.5), "b": times(0.9)},
         {"default": True, "a": False, "b": True}, ["b", "default", "a"], "b"),
        ("only a failed proof is faster", {"default": times(1), "a": times(0.5)},
         {"default": True, "a": False}, ["default", "a"], "default"),
        ("first but no difference", {"default": times(1), "a": mixed(95, 101)}, None,
         ["a", "default"], "default"),
        ("too few rounds", {"default": times(1)[:2], "a": times(0.5)[:2]}, None,
         ["a", "default"], "default"),
        ("a tie keeps the default", {"default": times(1), "a": times(1)}, None,
         ["default", "a"], "default"),
        ("default's proof failed", {"default": times(1), "a": times(0.9)},
         {"default": False, "a": True}, ["a", "default"], "!"),
    ]
    failures = []
    for name, results, proofs, order, expected in cases:
        ranked = compilers.rank(builds(results), results, proofs)
        if [row[0] for row in ranked] != order:
            failures.append(f"{name}: ranked {[row[0] for row in ranked]}, expected {order}")
        try:
            picked, why = compilers.winner(ranked)
            picked = picked[0]
        except Failure as failure:
            picked, why = "!", str(failure)
        if picked != expected:
            failures.append(f"{name}: picked {picked} ({why}), expected {expected}")
    return failures


def presets_of(path, kind):
    return [p for p in json.loads(path.read_text()).get(kind, []) if p.get("name") == "fastest"]


def check_pick_case(source, work, name, existing):
    """One --compilers --pick run in a copy of the tree, then the workflow preset it wrote."""
    tree = copy_tree(source, work / name)
    user = tree / "CMakeUserPresets.json"
    if existing is not None:
        user.write_text(json.dumps(existing, indent=4))
    kept = work / f"{name}.record.json"
    tool = run([str(tree / "bench" / "compare-builds"), "2", *cpu_args(), "--compilers",
                "--pick", "--match", r"^g\+\+", "--record", str(kept)])
    if tool.returncode != 0:
        return [f"{name}: --compilers --pick failed (status {tool.returncode}): {tool.stderr}"]
    failures = []
    # What the run compared and ranked, from its record: the default's compiler, the ranking.
    record = json.loads(kept.read_text())
    default_cxx = next(b["compiler"] for b in record["builds"] if b["name"] == "default")
    default_real = os.path.realpath(shutil.which(default_cxx) or default_cxx)
    compilers, _ = modules(source)
    expected = ["default"] + [n for n, p in compilers.find_compilers(os.environ["PATH"])
                              if re.search(r"^g\+\+", n) and os.path.realpath(p) != default_real]
    ranked = [row["build"] for row in record["ranking"]]
    if sorted(ranked) != sorted(expected):
        failures.append(f"{name}: ranked {ranked}, expected the builds {expected}")
    # Two rounds give no interval, so no build is shown faster than the default.
    shown = [row for row in record["ranking"]
             if row["build"] != "default" and row["interval"] is not None]
    if shown:
        failures.append(f"{name}: an interval after two rounds: {shown}")
    configure = presets_of(user, "configurePresets")
    if len(configure) != 1 or len(presets_of(user, "buildPresets")) != 1 or len(
            presets_of(user, "workflowPresets")) != 1:
        failures.append(f"{name}: not one preset fastest of each kind: {user.read_text()}")
        return failures
    fastest = configure[0]
    compiler = fastest.get("cacheVariables", {}).get("CMAKE_CXX_COMPILER", "")
    if (fastest.get("inherits") != "default"
            or fastest.get("binaryDir") != "${sourceDir}/build/fastest"):
        failures.append(f"{name}: the configure preset fastest is {fastest}")
    # Nothing shown faster: the default's compiler, and --pick's sentence says why.
    if os.path.realpath(compiler) != default_real or \
            "builds with the default's compiler" not in tool.stdout:
        failures.append(f"{name}: fastest builds with {compiler!r}, expected the default's "
                        f"{default_cxx} and the reason:\n{tool.stdout[-600:]}")
    if existing is not None:  # every other preset and field as it was
        data = json.loads(user.read_text())
        for key, value in existing.items():
            now = data.get(key)
            if key.endswith("Presets"):
                value = [p for p in value if p["name"] != "fastest"]
                now = [p for p in now or [] if p["name"] != "fastest"]
            if now != value:
                failures.append(f"{name}: {key} was {value!r}, is {now!r}")
    workflow = run(["cmake", "--workflow", "--preset", "fastest"], cwd=tree)
    program = tree / "build" / "fastest" / "struct_array_traverse"
    if workflow.returncode != 0 or not program.exists():
        failures.append(f"{name}: cmake --workflow --preset fastest failed "
                        f"(status {workflow.returncode}):\n{workflow.stdout}{workflow.stderr}")
        return failures
    cache = (tree / "build" / "fastest" / "CMakeCache.txt").read_text()
    built_with = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache, re.M).group(1)
    if os.path.realpath(built_with) != os.path.realpath(compiler):
        failures.append(f"{name}: build/fastest was built with {built_with}, not {compiler}")
    output = run([str(program)]).stdout
    if not re.fullmatch(r"int\[1000\] average traversal \(ns\): [0-9]+\n"
                        r"char\[1000\] average traversal \(ns\): [0-9]+\n", output):
        failures.append(f"{name}: build/fastest printed {output!r}")
    return failures


def check_pick(source, work):
    """One case after the other: the second reads the first's proofs of the same bytes from the
    test run's cache, where side by side both would prove every build."""
    cases = [("fresh file", None), ("existing file", FIXTURE_PRESETS)]
    return [failure for case in cases for failure in check_pick_case(source, work, *case)]


def plant_fault(tree, fault):
    name, line, faulty = FAULTS[fault]
    plant(tree / name, line, faulty, fault)


def fifo(user):
    os.mkfifo(user)


def fifo_through_a_link(user):
    os.mkfifo(user.with_name("elsewhere"))
    user.symlink_to("elsewhere")


def device(user):
    """A character device of its own (1, 3, as /dev/null), where the right to mknod is had."""
    try:
        os.mknod(user, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        return "a character device (mknod needs CAP_MKNOD)"
    return None


def read_only(user):
    """The project's folder on a read-only bind mount of itself, where mounting is allowed."""
    tree = str(user.parent)
    for command in (["mount", "--bind", tree, tree], ["mount", "-o", "remount,bind,ro", tree]):
        made = subprocess.run(command, capture_output=True, text=True)
        if made.returncode:
            subprocess.run(["umount", tree], capture_output=True)
            return f"a read-only folder (cannot mount one: {made.stderr.strip()})"
    return None


def mounted(folder):
    """Whether folder is a mount point: a bind mount of a folder of the same file system is one
    that os.path.ismount cannot tell."""
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1] == str(folder) for line in mounts)


def clear(user):
    while mounted(user.parent):
        if subprocess.run(["umount", str(user.parent)], capture_output=True).returncode:
            break
    for path in (user, user.with_name("elsewhere")):
        if os.path.lexists(path):
            path.unlink()


def check_bad_input(source, work, fault=None):
    """Each refused before any build: the scratch PATH holds one compiler and no cmake, so a
    build would fail otherwise, with status 1."""
    tree = copy_tree(source, work / "tree")
    if fault:
        plant_fault(tree, fault)
    path = work / "path"
    path.mkdir()
    (path / "g++-12").symlink_to(shutil.which("g++") or "/bin/true")
    env = dict(os.environ, PATH=str(path))
    user = tree / "CMakeUserPresets.json"
    cannot = r"--pick \S*/CMakeUserPresets\.json: cannot write it: "
    # name, file's text (None: no file; a function: what it makes there, or why it cannot),
    # arguments, message
    cases = [
        ("a FIFO", fifo, ["--compilers", "--pick"], cannot + "it is a FIFO, not a regular file"),
        ("a symlink to a FIFO", fifo_through_a_link, ["--compilers", "--pick"],
         cannot + "it is a FIFO, not a regular file"),
        ("a character device", device, ["--compilers", "--pick"],
         cannot + "it is a character device, not a regular file"),
        ("a read-only folder", read_only, ["--compilers", "--pick"],
         cannot + "read-only file system"),
        ("unparsable file", '{"version": 6, "configurePresets": [', ["--compilers", "--pick"],
         r"CMakeUserPresets.json cannot be read as JSON, so --pick leaves it as it is: "),
        ("not an object", "[]\n", ["--compilers", "--pick"], r"is not a CMake presets file"),
        ("presets not a list", '{"version": 6, "buildPresets": {}}', ["--compilers", "--pick"],
         r"is not a CMake presets file"),
        ("--pick alone", None, ["--pick"], r"--pick needs --compilers"),
        ("no compiler matches", None, ["--compilers", "--match", "clang"],
         r"--match 'clang' matches no installed compiler \(g\+\+-12\)"),
    ]
    failures = []
    for name, text, args, message in cases:
        clear(user)
        try:
            if callable(text):
                why = text(user)
                if why:
                    print(f"compare_compilers.bad-input: left out, {why}")
                    continue
            elif text is not None:
                user.write_text(text)
            before = os.lstat(user) if os.path.lexists(user) else None
            try:
                result = subprocess.run([str(tree / "bench" / "compare-builds"), "1", *args],
                                        env=env, capture_output=True, text=True,
                                        stdin=subprocess.DEVNULL, timeout=REFUSED_WITHIN)
            except subprocess.TimeoutExpired as stopped:
                failures.append(f"{name}: still running {REFUSED_WITHIN} s after its start, "
                                f"stderr {stopped.stderr!r}: expected one line at once")
                continue
            lines = result.stderr.splitlines()
            if result.returncode != 2:
                failures.append(f"{name}: status {result.returncode}, expected 2: "
                                f"{result.stderr}")
            if len(lines) != 1 or not re.match(r"compare-builds: .*" + message, lines[0]):
                failures.append(f"{name}: stderr {result.stderr!r}, expected one line matching "
                                f"{message!r}")
            if isinstance(text, str) and user.read_text() != text:
                failures.append(f"{name}: the file was changed to {user.read_text()!r}")
            after = os.lstat(user) if os.path.lexists(user) else None
            if callable(text) and (before is None) != (after is None) or before and after and (
                    before.st_ino, before.st_mode) != (after.st_ino, after.st_mode):
                failures.append(f"{name}: CMakeUserPresets.json is not what it was")
        finally:
            clear(user)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("discovery", "ranking", "pick", "bad-input"))
    parser.add_argument("--source", required=True, help="the project's source tree")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    parser.add_argument("--fault", choices=FAULTS, help="with bad-input")
    args = parser.parse_args()
    work = Path(args.workdir).resolve()
    tree = work / "tree"
    if mounted(tree):  # left mounted by a run that was stopped
        subprocess.run(["umount", str(tree)], capture_output=True)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    check = {"discovery": check_discovery, "ranking": check_ranking, "pick": check_pick,
             "bad-input": lambda source, work: check_bad_input(source, work, args.fault)}
    failures = check[args.what](Path(args.source).resolve(), work)
    for failure in failures:
        print(f"compare_compilers.{args.what}: {failure}")
    print(f"compare_compilers.{args.what}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
