#!/usr/bin/env python3
"""Checks bench/compare-builds --json: that it is Google Benchmark's JSON, with the runs' own
figures and their aggregates, and that Google Benchmark's own compare.py reads it, both ways,
with its U test, and agrees with our verdict on a difference not in doubt.

    check_gbench_json.py written --tool bench/compare-builds --cxx CXX --workdir DIR [--plant F]
    check_gbench_json.py tool --tool bench/compare-builds --workdir DIR

written: runs of known figures through the writer itself, no build (--plant spoils the file it
wrote with one fault, which the checks must reject), and --json to a file that cannot be
written; tool: the tool end to end, twice with the
stand-in preload of check_compare_builds.py (counted, then refused) and once with the real one.
Exit status: 0 passed, 1 failed, 77 skipped (compare.py is not installed; the file's own checks
run before that).
"""

import argparse
import csv
import json
import math
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime
from pathlib import Path

from pinned_cpus import cpu_args

SKIP = 77
TESTS = Path(__file__).resolve().parent
COMPARE_PY = Path("/usr/share/benchmark/compare.py")  # Debian's libbenchmark-tools
PYTHON = "/usr/bin/python3"  # Debian's, which has the python3-scipy that compare.py's U test needs
MEMBERS = ("int", "char")
AGGREGATES = ("mean", "median", "stddev", "cv")
VARIANT = "gcc-O2-x86-64"


# ---- What the file must hold, computed here apart from the writer ----------------------------

def statistic(name, values):
    n = len(values)
    mean = sum(values) / n
    ordered = sorted(values)
    median = (ordered[(n - 1) // 2] + ordered[n // 2]) / 2
    stddev = math.sqrt(sum((v - mean) ** 2 for v in values) / (n - 1))
    return {"mean": mean, "median": median, "stddev": stddev,
            "cv": stddev / mean if mean else 0.0}[name]


def close(a, b):
    return isinstance(a, (int, float)) and math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)


def check_context(failures, context, mhz, own, within=0):
    """Google Benchmark's fields, typed as its reporter writes them, and ours; own: the values
    of our fields that are known."""
    kinds = {"date": str, "host_name": str, "executable": str, "num_cpus": int,
             "cpu_scaling_enabled": bool, "caches": list, "load_avg": list,
             "library_build_type": str, "cpu_vendor": str, "cpu_family": int, "cpu_model": int,
             "compilers": str, "load_avg_1min_start": float, "load_avg_1min_end": float}
    for key, kind in kinds.items():
        if not isinstance(context.get(key), kind):
            failures.append(f"context: {key} is {context.get(key)!r}, expected a {kind.__name__}")
    try:
        datetime.fromisoformat(context.get("date", ""))
    except (TypeError, ValueError):
        failures.append(f"context: date {context.get('date')!r} is not an ISO 8601 time")
    # within: 1 where mhz comes from the report's median clock, in GHz to three decimals; the
    # JSON's whole MHz, rounded from the same median, may lie 1 from it (3.2425: "3.243", 3242).
    found = context.get("mhz_per_cpu")
    if (mhz is None) != (found is None) or (mhz is not None and not (
            isinstance(found, int) and abs(found - mhz) <= within)):
        failures.append(f"context: mhz_per_cpu {found!r}, expected {mhz}"
                        + (f" (within {within})" if within else ""))
    if context.get("library_build_type") != "release":
        failures.append(f"context: library_build_type {context.get('library_build_type')!r}")
    for cache in context.get("caches") or []:
        if sorted(cache) != ["level", "num_sharing", "size", "type"] or not all(
                isinstance(cache[key], int) and cache[key] > 0
                for key in ("level", "size", "num_sharing")) or cache["type"] not in (
                "Data", "Instruction", "Unified"):
            failures.append(f"context: a cache {cache!r} is not as Google Benchmark writes one")
    for key, value in own.items():
        if context.get(key) != value:
            failures.append(f"context: {key} is {context.get(key)!r}, expected {value!r}")


def check_benchmarks(failures, benchmarks, expected, rounds):
    """expected: {name: {"real_time": [per round], counter: [per round]}} in the order the
    benchmarks must come; each one's rounds, then its four aggregates."""
    names = [entry.get("name") for entry in benchmarks]
    order = [f"{name}{suffix}" for name in expected
             for suffix in [""] * rounds + ([f"_{a}" for a in AGGREGATES] if rounds > 1 else [])]
    if names != order:
        failures.append(f"benchmarks named {names}, expected {order}")
        return
    entries = iter(benchmarks)
    for family, (name, figures) in enumerate(expected.items()):
        counters = sorted(key for key in figures if key != "real_time")
        common = {"run_name": name, "threads": 1, "repetitions": rounds, "time_unit": "ns"}
        for index in range(rounds):
            entry = next(entries)
            label = f"{name} repetition {index}"
            fixed = {**common, "run_type": "iteration", "repetition_index": index,
                     "iterations": 1000}
            if {key: entry.get(key) for key in fixed} != fixed:
                failures.append(f"{label}: {entry}, expected it to hold {fixed}")
            for key in ("real_time", "cpu_time"):
                if not close(entry.get(key), figures["real_time"][index]):
                    failures.append(f"{label}: {key} {entry.get(key)!r}, expected "
                                    f"{figures['real_time'][index]!r} ns per pass")
            extra = sorted(set(entry) - {*fixed, "name", "family_index",
                                         "per_family_instance_index", "real_time", "cpu_time"})
            if extra != counters:
                failures.append(f"{label}: counters {extra}, expected {counters}")
            for counter in counters:
                if not close(entry.get(counter), figures[counter][index]):
                    failures.append(f"{label}: {counter} {entry.get(counter)!r}, expected "
                                    f"{figures[counter][index]!r}")
        for aggregate in AGGREGATES if rounds > 1 else ():
            entry = next(entries)
            label = f"{name}_{aggregate}"
            fixed = {**common, "run_type": "aggregate", "aggregate_name": aggregate,
                     "aggregate_unit": "percentage" if aggregate == "cv" else "time",
                     "iterations": rounds}
            if {key: entry.get(key) for key in fixed} != fixed or "repetition_index" in entry:
                failures.append(f"{label}: {entry}, expected it to hold {fixed} and no "
                                "repetition_index")
            for key in ("real_time", "cpu_time", *counters):
                want = statistic(aggregate, figures["real_time" if key == "cpu_time" else key])
                if not close(entry.get(key), want):
                    failures.append(f"{label}: {key} {entry.get(key)!r}, expected {want!r} from "
                                    "the repetitions")


# ---- compare.py, the real client -------------------------------------------------------------

def compare_py(*args):
    return subprocess.run([PYTHON, str(COMPARE_PY), "--no-color", *args], capture_output=True,
                          text=True, timeout=300)


def check_compare_py(failures, first, second, rounds, names, baseline, contender, verdict):
    """benchmarks first second: a row and a U test for every benchmark; filters first baseline
    contender: the same for the pair, whose change must go the way our verdict does."""
    run = compare_py("benchmarks", str(first), str(second))
    if run.returncode != 0:
        failures.append(f"compare.py benchmarks: status {run.returncode}: {run.stderr.strip()}")
    for name in names:
        if not re.search(rf"^{re.escape(name)} +[-+][0-9.]+ +[-+][0-9.]+ ", run.stdout, re.M):
            failures.append(f"compare.py benchmarks: no row for {name}")
        if not re.search(rf"^{re.escape(name)}_pvalue +[0-9.]+ +[0-9.]+ +U Test, Repetitions: "
                         rf"{rounds} vs {rounds}", run.stdout, re.M):
            failures.append(f"compare.py benchmarks: no U test for {name}: {run.stdout}")
    run = compare_py("filters", str(first), baseline, contender)
    pair = re.escape(f"[{baseline} vs. {contender}]")
    if run.returncode != 0:
        failures.append(f"compare.py filters: status {run.returncode}: {run.stderr.strip()}")
    if not re.search(rf"^{pair}_pvalue +[0-9.]+ +[0-9.]+ +U Test, Repetitions: {rounds} vs "
                     rf"{rounds}", run.stdout, re.M):
        failures.append(f"compare.py filters: no U test for {baseline} against {contender}: "
                        f"{run.stdout}")
    found = re.search(rf"^{pair}_median +([-+][0-9.]+) +([-+][0-9.]+) ", run.stdout, re.M)
    if not found:
        failures.append(f"compare.py filters: no median row: {run.stdout}")
    elif verdict in ("slower", "faster"):
        change = float(found.group(1))
        if (change > 0) != (verdict == "slower") or change == 0:
            failures.append(f"compare.py: {contender} changes the median time by {change:+.4f} "
                            f"against {baseline}, but our verdict is {verdict}")


def compare_py_missing():
    if COMPARE_PY.exists():
        return None
    return f"compare.py is not installed (Debian: libbenchmark-tools): no {COMPARE_PY}"


# ---- written: known runs through the writer ---------------------------------------------------

# Each fault --plant spoils a file with, and whether only compare.py's reading catches it.
FAULTS = {"POPULATION_STDDEV": False, "MICROSECONDS": False, "SWAPPED_FIGURES": True}


def spoil(document, fault):
    """One fault planted in a written file, as a writer could get it wrong."""
    entries = document["benchmarks"]
    if fault == "POPULATION_STDDEV":  # over n, not n - 1
        for entry in entries:
            if entry.get("aggregate_name") in ("stddev", "cv"):
                n = entry["repetitions"]
                for key in ("real_time", "cpu_time"):
                    entry[key] *= math.sqrt((n - 1) / n)
    elif fault == "MICROSECONDS":  # the figure in µs, the unit still "ns"
        for entry in entries:
            if entry["run_type"] == "iteration":
                entry["real_time"] /= 1000
                entry["cpu_time"] /= 1000
    elif fault == "SWAPPED_FIGURES":  # the default's figures under the portable build's name
        defaults = [entry for entry in entries if entry["run_name"] == "int/default"]
        portables = [entry for entry in entries if entry["run_name"] == "int/portable"]
        for one, other in zip(defaults, portables):
            for key in ("real_time", "cpu_time"):
                one[key], other[key] = other[key], one[key]


def known_runs(tool, counted):
    """Runs of three builds over 9 rounds with made-up figures: the portable build four times
    the default, a third build 10% and a round's noise above it; the clock 3.6 to 3.8 GHz."""
    sys.path.insert(0, str(Path(tool).resolve().parent))
    from compare_builds.proofs import Proof
    from compare_builds.runs import Run

    builds = ["default", "portable", "clang++-19"]
    scale = {"default": 1.0, "portable": 4.0, "clang++-19": 1.1}
    results, expected = {}, {f"{member}/{name}": {"real_time": []}
                             for member in MEMBERS for name in builds}
    for name in builds:
        results[name] = []
        for r in range(9):
            ns = (round(scale[name] * (50500 + 37 * r * r)), round(scale[name] * 40400) + 11 * r)
            clocks = ((3.6, 3.8), (3.7 + 0.01 * r, 3.7))
            estimated = tuple(round(n * sum(pair) / 2) for n, pair in zip(ns, clocks))
            cycles = tuple(4 * n + 120 for n in ns) if counted else None
            instructions = (250050, 125050) if counted else None
            results[name].append(Run((ns[0] // 1000, ns[1] // 1000), ns, cycles, instructions,
                                     (120, 50) if counted else None, clocks, estimated,
                                     (False, False)))
            for k, member in enumerate(MEMBERS):
                figures = expected[f"{member}/{name}"]
                figures["real_time"].append(ns[k] / 1000)
                if counted:
                    figures.setdefault("counted_cycles_per_pass", []).append(4 * ns[k] / 1000)
                    figures.setdefault("instructions_per_pass", []).append(
                        (250000, 125000)[k] / 1000)
                else:
                    figures.setdefault("estimated_cycles_per_pass", []).append(
                        estimated[k] / 1000)
                if name != "clang++-19":  # not proven: no elements_read
                    figures.setdefault("elements_read", []).append(1000.0)
    proofs = {"default": Proof("valid", (1000, 1000), ""),
              "portable": Proof("valid", (1000, 1000), ""),
              "clang++-19": Proof("not proven", None, "no watchpoints here")}
    return builds, results, proofs, expected


def check_written(tool, work, cxx, fault):
    from compare_builds import gbench_json
    from compare_builds.stats import paired_ratio
    from compare_builds.view import View
    from compare_builds.whole_file import write_text
    from made_up_record import record_of

    failures, files = [], []
    # /proc/stat over the rounds: CPU 0 pinned, 10 of its 1000 ticks stolen; CPU 1 25% busy.
    times = ({"cpu0": [0] * 8, "cpu1": [0] * 8},
             {"cpu0": [990, 0, 0, 0, 0, 0, 0, 10], "cpu1": [250, 0, 0, 750, 0, 0, 0, 0]})
    own = {"pinned_cpu": 0, "pinned_cpu_steal_percent": 1.0, "other_cpus_busy_percent": 25.0,
           "load_avg_1min_start": 0.5, "load_avg_1min_end": 0.75, "executable": "compare-builds"}
    for counted in (True, False):
        names, results, proofs, expected = known_runs(tool, counted)
        builds = [(name, cxx, [], None) for name in names]
        path = work / f"{'counted' if counted else 'estimated'}.json"
        # As the tool writes it: rendered from the run's record, written whole.
        write_text(path, gbench_json.render(View(record_of(
            builds, results, proofs, loads=(0.5, 0.75), times=times, cpu="0",
            executable="compare-builds"))))
        document = json.loads(path.read_text())
        if fault:
            spoil(document, fault)
            path.write_text(json.dumps(document))
        check_context(failures, document["context"], 3700, {
            **own, "cycles": "counted" if counted else "estimated at the measured clock"})
        check_benchmarks(failures, document["benchmarks"], expected, 9)
        files.append(path)
    # A file that cannot be written stops the run before any build, which here would fail.
    bad = work / "bad.cpp"
    bad.write_text("int main() { return undeclared; }\n")
    for target, why in (("/nonexistent/x.json", "there is no folder /nonexistent"),
                        (str(work), "it is a folder")):
        run = subprocess.run([tool, "1", "--match", f"^{VARIANT}$", "--source", str(bad),
                              "--json", target], capture_output=True, text=True, timeout=60)
        said = f"compare-builds: --json {target}: cannot write it: {why}"
        if run.returncode != 2 or run.stderr.strip() != said:
            failures.append(f"--json {target}: status {run.returncode}, stderr "
                            f"{run.stderr.strip()!r}, expected 2 and {said!r}")
    # Our verdict on the portable build, from the same runs, as the report gives it.
    verdict = paired_ratio([run.region_ns[0] for run in results["portable"]],
                           [run.region_ns[0] for run in results["default"]])[1]
    if verdict != "slower":
        failures.append(f"our verdict on the portable build is {verdict!r}, expected slower")
    missing = compare_py_missing()
    if missing:  # a fault only compare.py catches cannot be shown caught without it
        return ([] if FAULTS.get(fault) else failures), missing
    check_compare_py(failures, files[0], files[1], 9, list(expected), "int/default",
                     "int/portable", verdict)
    return failures, None


# ---- tool: bench/compare-builds end to end ----------------------------------------------------

def expected_from_csv(path, proofs, counted):
    """Each benchmark's figures per round, from the tool's CSV of the same run."""
    with path.open(newline="") as file:
        rows = list(csv.DictReader(file))
    builds = list(dict.fromkeys(row["build"] for row in rows))
    expected = {}
    for member in MEMBERS:
        for name in builds:
            mine = sorted((row for row in rows if row["build"] == name),
                          key=lambda row: int(row["round"]))
            figures = {"real_time": [int(row[f"{member}_region_ns"]) / 1000 for row in mine]}
            if counted:
                figures["counted_cycles_per_pass"] = [
                    (int(row[f"{member}_cycles"]) - int(row["overhead_cycles"])) / 1000
                    for row in mine]
                figures["instructions_per_pass"] = [
                    (int(row[f"{member}_instructions"]) - int(row["overhead_instructions"]))
                    / 1000 for row in mine]
            elif all(row[f"{member}_estimated_cycles"] for row in mine):
                figures["estimated_cycles_per_pass"] = [
                    int(row[f"{member}_estimated_cycles"]) / 1000 for row in mine]
            if proofs[name] is not None:
                figures["elements_read"] = [float(proofs[name][MEMBERS.index(member)])] * len(mine)
            expected[f"{member}/{name}"] = figures
    return expected


def proofs_and_verdict(document):
    """Each build's proven reads (None where not proven) and the portable build's int verdict by
    ns, from the run's results record."""
    proofs = {build["name"]: None if build["proof"]["read"] is None else
              (build["proof"]["read"]["int"], build["proof"]["read"]["char"])
              for build in document["builds"]}
    verdict = next((entry["verdict"] for entry in document["ratios"]
                    if (entry["build"], entry["to"], entry["member"], entry["unit"])
                    == ("portable", "default", "int", "ns")), None)
    return proofs, verdict


def median_clock(document):
    """The median of every clock the record's runs measured, in GHz, or None."""
    clocks = sorted(run[member][f"clock_{at}_ghz"] for run in document["runs"]
                    for member in MEMBERS for at in ("before", "after")
                    if run[member][f"clock_{at}_ghz"] is not None)
    if not clocks:
        return None
    middle = len(clocks) // 2
    return clocks[middle] if len(clocks) % 2 else (clocks[middle - 1] + clocks[middle]) / 2


def check_tool(tool, work):
    sys.path.insert(0, str(TESTS))
    from check_compare_builds import PLACED_ROUNDS, stand_in

    # name, rounds, counters source (None: the real preload), counted (None: as the run says);
    # the real run with the reference passes, as every report has them by default
    runs = [("counted", PLACED_ROUNDS, stand_in(work, False), True),
            ("refused", PLACED_ROUNDS, stand_in(work, True), False), ("real", 3, None, None)]
    sys.path.insert(0, str(Path(tool).resolve().parent))
    from compare_builds.builds import REFERENCES as references

    def one(number, case):
        name, rounds, counters, _ = case
        match = f"^{VARIANT}$" + (f"|^({'|'.join(references)})$" if counters is None else "")
        return subprocess.run(
            [tool, str(rounds), *cpu_args(number), "--match", match, "--json",
             str(work / f"{name}.json"),
             "--csv", str(work / f"{name}.csv"), "--record", str(work / f"{name}.record.json"),
             *(["--counters", str(counters)] if counters else [])],
            capture_output=True, text=True, timeout=900)

    with ThreadPoolExecutor(len(runs)) as pool:
        done = list(pool.map(one, range(len(runs)), runs))
    failures = []
    for (name, rounds, counters, counted), run in zip(runs, done):
        if run.returncode != 0:
            failures.append(f"{name}: compare-builds failed (status {run.returncode}): "
                            f"{run.stderr.strip()}")
            continue
        document = json.loads((work / f"{name}.json").read_text())
        kept = json.loads((work / f"{name}.record.json").read_text())
        if counted is None:
            counted = kept["counting"]["counted"]
        proofs, verdict = proofs_and_verdict(kept)
        expected = expected_from_csv(work / f"{name}.csv", proofs, counted)
        clock = median_clock(kept)
        check_context(failures, document["context"], None if clock is None else 1000 * clock,
                      {} if counters is None else {"mhz_per_cpu": 4000}, within=1)
        check_benchmarks(failures, document["benchmarks"], expected, rounds)
        if counters is None:  # each reference a benchmark of its own, with its own proof
            for bench in (f"{member}/{reference}" for member in MEMBERS for reference in references):
                if "elements_read" not in expected.get(bench, {}):
                    failures.append(f"{name}: the JSON and the CSV have no proven {bench}")
        if counters is not None:  # the stand-in's figures: the portable build twice the default
            if verdict != "slower":
                failures.append(f"{name}: our verdict on the portable build is {verdict!r}")
            for bench, key, want in (("int/default", "real_time", 50.5),
                                     ("char/portable", "real_time", 80.8),
                                     ("int/default", "counted_cycles_per_pass" if counted
                                      else "estimated_cycles_per_pass", 250 if counted else 202)):
                got = expected.get(bench, {}).get(key, [None])[0]
                if got != want:
                    failures.append(f"{name}: {bench} {key} {got!r}, the stand-in's {want!r}")
        missing = compare_py_missing()
        if missing:
            return failures, missing
        # The real run against itself; the stand-in's two against each other.
        other = work / ("refused.json" if name == "counted" else f"{name}.json")
        if name != "refused":
            check_compare_py(failures, work / f"{name}.json", other, rounds, list(expected),
                             "int/default", "int/portable", verdict)
    return failures, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("written", "tool"))
    parser.add_argument("--tool", required=True, help="bench/compare-builds")
    parser.add_argument("--cxx", default="c++", help="a compiler the context can name")
    parser.add_argument("--plant", choices=FAULTS, help="written: the fault to plant in the file")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    args = parser.parse_args()
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(Path(args.tool).resolve().parent))
    work = Path(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    name = f"gbench_json.{args.what}"
    if args.what == "written":
        failures, skipped = check_written(args.tool, work, args.cxx, args.plant)
    else:
        failures, skipped = check_tool(args.tool, work)
    for failure in failures:
        print(f"{name}: rejected: {failure}")
    if skipped and not failures:
        print(f"{name}: skipped: {skipped}")
        sys.exit(SKIP)
    print(f"{name}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
