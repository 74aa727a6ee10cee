#!/usr/bin/env python3
"""A cached proof is reported only for the very bytes, CPU and prover it was made for.

    check_proof_cache.py entries --bench bench [--fault NAME]
    check_proof_cache.py tool --tool bench/compare-builds --workdir DIR
    check_proof_cache.py shared --tool bench/compare-builds [--set compilers|variant]

entries: the cache itself, on made-up binaries: a proof read back for the same bytes; proven
again for one byte changed, another CPU, another prover; a faulty verdict filed under another
binary's name never read; a damaged entry ignored and made again; an invalid verdict kept with
no counts where its build was rejected before they were made, a valid one never; "not proven"
never kept; a cache that cannot be written costing nothing but the proof. --fault plants, in a
copy of the module, the fault a rejects test shows the check failing on.

shared: bench/compare-builds once on the test run's cache, proving the builds the end-to-end
tests make alike, before them (a CTest fixture), so that tests side by side do not each prove
them.

tool: bench/compare-builds twice on an empty cache: every proof made in the first run, every
one read from the cache in the second, with the same counts; then with one variant's source
changed by one string, which only that build's proof is made again for.

Exit status: 0 passed, 1 failed.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from pinned_cpus import cpu_args
from planted_fault import package_with_fault

FAULTS = {
    # The key without the binary: any build's proof would do for any other's.
    "KEY_WITHOUT_BINARY": ('return {name: {"binary": sha256(program), ',
                           'return {name: {"binary": None, '),
    # The entry trusted by its file's name alone.
    "NAME_ONLY": ('if entry["key"] != fields or proof["status"] not in KEPT:',
                  'if proof["status"] not in KEPT:'),
    # An entry without counts taken whatever its verdict.
    "COUNTS_OPTIONAL": ('proof["read"] is None and proof["status"] == "invalid"',
                        'proof["read"] is None'),
}
VARIANT = "gcc-O2-x86-64"


def load(bench, fault, work):
    package_with_fault(bench, work, "proof_cache.py", fault, FAULTS)
    from compare_builds import proof_cache
    return proof_cache


def check_entries(bench, fault, work):
    sys.dont_write_bytecode = True
    cache = load(bench, fault, work)
    os.environ["XDG_CACHE_HOME"] = str(work / "cache")
    binaries = work / "binaries"
    binaries.mkdir()
    a, b, changed, clock = (binaries / name for name in ("a", "b", "a-changed", "clock.so"))
    a.write_bytes(bytes(range(256)) * 64)
    b.write_bytes(bytes(range(255, -1, -1)) * 64)
    changed.write_bytes(a.read_bytes()[:100] + b"\xff" + a.read_bytes()[101:])
    clock.write_bytes(b"the controlled clock")

    def build(path):
        return ("x", "g++", ["-O2"], path)

    key_a = cache.key(build(a), clock)
    verdict = ("invalid", (992, 1000), "int: 992 of 1000")
    failures = []

    def expect(name, fields, wanted):
        found = cache.read(fields)
        got = found[:3] if found else None
        if got != wanted:
            failures.append(f"{name}: read {got}, expected {wanted}")

    cache.write(key_a, *verdict)
    expect("the same bytes", cache.key(build(a), clock), verdict)
    expect("one byte changed", cache.key(build(changed), clock), None)
    expect("another build's flags", cache.key(("x", "g++", ["-O3"], a), clock), None)
    real_cpu = cache.cpu
    cache.cpu = lambda: dict(real_cpu(), flags=real_cpu()["flags"].replace("sse2", "no-sse2"))
    expect("another CPU's flags", cache.key(build(a), clock), None)
    cache.cpu = real_cpu
    prover = work / "prover.py"
    prover.write_text("# the prover\n")
    real_prover = cache.PROVER
    cache.PROVER = real_prover + [prover]
    before = cache.key(build(a), clock)
    prover.write_text("# the prover, changed\n")
    cache.write(before, *verdict)
    expect("another prover", cache.key(build(a), clock), None)
    cache.PROVER = real_prover
    # A faulty verdict, made for b, filed under the name a's proof is kept by.
    key_b = cache.key(build(b), clock)
    cache.write(key_b, "valid", (1000, 1000), "")
    cache.entry_path(key_b).replace(cache.entry_path(key_a))
    expect("another binary's verdict under this one's name", key_a, None)
    cache.entry_path(key_a).write_text('{"key": ')
    expect("a damaged entry", key_a, None)
    cache.write(key_a, *verdict)
    expect("the damaged entry made again", key_a, verdict)
    # Rejected for an array not found before its elements were counted: kept so; valid needs
    # counts.
    uncounted = ("invalid", None, "char: the array was not found")
    cache.write(key_b, *uncounted)
    expect("an invalid verdict without counts", key_b, uncounted)
    cache.write(key_b, "valid", None, "")
    expect("a valid verdict without counts", key_b, None)
    key_changed = cache.key(build(changed), clock)
    cache.write(key_changed, "not proven", None, "no watchpoints here")
    expect("not proven, never kept", key_changed, None)
    os.environ["XDG_CACHE_HOME"] = str(a)  # a file: no folder can be made in it
    try:
        cache.write(key_a, *verdict)
    except Exception as error:  # noqa: BLE001 -- any exception is the fault
        failures.append(f"an unwritable cache: writing raised {error!r}")
    expect("an unwritable cache", key_a, None)
    left = [entry.name for entry in (work / "cache").rglob("*") if entry.name.startswith(".")]
    if left:
        failures.append(f"new files left in the cache: {left}")
    return failures


def compare(tool, env, *args):
    """The tool's run of one round, with its results record (as run.record) read back."""
    with tempfile.TemporaryDirectory() as scratch:
        kept = Path(scratch) / "record.json"
        run = subprocess.run([tool, "1", *cpu_args(), "--record", str(kept), *args],
                             capture_output=True, text=True, env=env, timeout=900)
        run.record = json.loads(kept.read_text()) if run.returncode == 0 else None
    return run


def origins(record):
    """Each build's proof in the run's record: {name: where it came from}."""
    return {build["name"]: "; proven in this run" if build["proof"]["origin"] == "this run"
            else f"; proof read from the cache (proven {build['proof']['proven']})"
            if build["proof"]["origin"] == "cache" else str(build["proof"]["origin"])
            for build in record["builds"]}


def read_cells(record):
    """Each build's elements read per pass, as the record has them."""
    return {build["name"]: None if build["proof"]["read"] is None else
            "int {int}, char {char}".format(**build["proof"]["read"]) for build in record["builds"]}


def check_tool(tool, work):
    env = dict(os.environ, XDG_CACHE_HOME=str(work / "cache"))
    source = Path(tool).resolve().parent.parent / "struct_array_traverse.cpp"
    changed = work / "changed.cpp"
    changed.write_text(source.read_text() + '\n__attribute__((used)) static const char marker[] = '
                       '"one string more";\n')
    match = ["--match", f"^{VARIANT}$"]
    runs = [compare(tool, env, *match), compare(tool, env, *match),
            compare(tool, env, *match, "--source", str(changed))]
    failures = [f"run {k + 1}: status {run.returncode}: {run.stderr[-300:]}"
                for k, run in enumerate(runs) if run.returncode != 0]
    if failures:
        return failures
    made, read = "; proven in this run", "; proof read from the cache (proven "
    first, second, third = (origins(run.record) for run in runs)
    if len(first) < 3 or set(first.values()) != {made}:
        failures.append(f"first run, on an empty cache: {first}, expected every proof made")
    if set(second) != set(first) or not all(o.startswith(read) for o in second.values()):
        failures.append(f"second run: {second}, expected every proof read from the cache")
    if read_cells(runs[1].record) != read_cells(runs[0].record):
        failures.append(f"the second run's counts {read_cells(runs[1].record)} are not the "
                        f"first's {read_cells(runs[0].record)}")
    want = {name: (made if name == VARIANT else "cached") for name in first}
    got = {name: (made if origin == made else "cached" if origin.startswith(read) else origin)
           for name, origin in third.items()}
    if got != want:
        failures.append(f"the variant's source changed: {got}, expected {want}")
    if not any(line.startswith("progress: proving: ") and "read from the cache" in line
               for line in runs[1].stderr.splitlines()):
        failures.append(f"the second run's progress names no proof read: {runs[1].stderr!r}")
    entries = list((work / "cache").rglob("*.json"))
    for entry in entries:
        try:
            json.loads(entry.read_text())
        except ValueError:
            failures.append(f"{entry.name}: not whole JSON")
    return failures


# The builds the end-to-end tests make alike, by the tool's arguments that make them: the quick
# run's (the default, and the same build with each other g++), and the full check's (the
# default, the portable build, the g++ -O2 variant and the reference passes).
SHARED = {"compilers": ["--compilers", "--match", r"^g\+\+"],
          "variant": ["--match", rf"^{VARIANT}$|^(hand-vectorised|loads-only)$"]}


def check_shared(tool, which):
    """One run of the tool on the test run's own cache (XDG_CACHE_HOME, as the tests' environment
    names it), proving one set of SHARED before the tests that make those builds start. Each
    must be proven, in this run or before it."""
    run = compare(tool, dict(os.environ), *SHARED[which])
    if run.returncode != 0:
        return [f"status {run.returncode}: {run.stderr[-300:]}"]
    found = origins(run.record)
    cells = read_cells(run.record)
    if "default" not in found or any(cells.get(name) != "int 1000, char 1000" for name in found):
        return [f"the builds {found} read {cells}, expected the default and each proven"]
    given = cpu_args()
    if given and run.record["busy"]["pinned_cpu"] != int(given[1]):
        return [f"the record says its rounds were pinned to CPU "
                f"{run.record['busy']['pinned_cpu']}, not {given[1]}, the test's"]
    print(f"proof_cache.shared: proofs of {', '.join(sorted(found))} in the test run's cache"
          + (f"; its round on CPU {given[1]}, as CTest gave it" if given else ""))
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("entries", "tool", "shared"))
    parser.add_argument("--set", choices=SHARED, default="compilers",
                        help="shared: which builds")
    parser.add_argument("--bench", help="entries: the folder holding compare_builds/")
    parser.add_argument("--fault", choices=FAULTS)
    parser.add_argument("--tool", help="bench/compare-builds")
    parser.add_argument("--workdir", help="scratch folder, emptied first")
    args = parser.parse_args()
    if args.what == "entries":
        with tempfile.TemporaryDirectory() as work:
            failures = check_entries(args.bench, args.fault, Path(work))
    elif args.what == "shared":
        failures = check_shared(args.tool, args.set)
    else:
        work = Path(args.workdir)
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        failures = check_tool(args.tool, work)
    for failure in failures:
        print(f"proof_cache.{args.what}: {failure}")
    print(f"proof_cache.{args.what}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
