#!/usr/bin/env python3
"""Runs bench/compare-builds as a user would and checks what it writes: its results record (the
figures, the proofs, the ratios and the stopping rule's decision, read from the record, of which
the report is bench/render's rendering), the CSV of every run, the SVG picture, the counters'
figures through a stand-in preload, the busy-machine warnings, one line and the right status for
each bad input, the progress on standard error (the report the same without it), and
--precision's and --budget's stops.

    check_compare_builds.py report|counters|proof|busy|plot|bad-input|progress|budget
        --tool bench/compare-builds --workdir DIR [--fault leak|unlimited]

Exit status: 0 passed, 1 failed, 77 skipped (plot, when Debian's python3 has no matplotlib; proof,
when the kernel gives no hardware watchpoints).
"""

import argparse
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from pinned_cpus import cpu_args

SKIP = 77
FAULTS = {}  # --fault: the fault a rejects test injects
VARIANT = "gcc-O2-x86-64"
BUILDS = ["default", "portable", VARIANT]
FIXTURE = Path(__file__).resolve().parent / "fixtures" / "faulty_traverse.cpp"
# The CSV's header, as the committed rendering of the fixed record has it (render.fixture holds
# that rendering to the renderer): one place for its columns.
CSV_COLUMNS = (Path(__file__).resolve().parent / "fixtures" / "record.csv").read_text(
    ).splitlines()[0].split(",")
PROGRESS = re.compile(r"progress: (building|proving|timing|round [0-9]+)")

# A stand-in for the counting preload, for hosts with or without a PMU: a fixed record, whose
# figures are twice the default's (and its instructions four times) for every other build. The
# clock is 4 GHz around the int region, 3.5 and 4.5 around the char region (a changed clock), so
# that the estimates are ns times 4 and the clock's median 4, its range 3.5 to 4.5. It marks a
# change above 20%, not the preload's 2%, so that the header must state what the record says.
# Its placement is its own frame's address modulo 4096, which moves with the child's environment.
# A ratio is faster or slower only where it is so at each place; a place needs 6 rounds for an
# interval, and the stand-in's frame takes four places in turn.
PLACED_ROUNDS = 24
STAND_IN = r"""
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
__attribute__((destructor)) static void write_record() {
    const char *out = std::getenv("REGION_COUNTERS_OUT");
    char exe[4096] = {};
    if (out == nullptr || readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return;
    const long f = std::strstr(exe, "/default/") != nullptr ? 1 : 2;
    FILE *file = std::fopen(out, "w");
    if (file == nullptr) return;
    const long placement = static_cast<long>(
        reinterpret_cast<unsigned long>(__builtin_frame_address(0)) % 4096);
    const char *clocks[2] = {" clock 4.0000 4.0000 GHz estimated cycles %ld placement %ld\n",
                             " clock 3.5000 4.5000 GHz estimated cycles %ld clock changed"
                             " placement %ld\n"};
    const char *estimate = "estimate clock by 2000 and 12000 dependent adds, least of 4 tries; "
                           "clock changed above 20%\n";
    if (REFUSED) {
        std::fprintf(file, "counters refused perf_event_open cycles: stand-in (ENOENT)\n%s",
                     estimate);
        std::fprintf(file, "region 1 ns %ld cycles - instructions -", 50500 * f);
        std::fprintf(file, clocks[0], 4 * 50500 * f, placement);
        std::fprintf(file, "region 2 ns %ld cycles - instructions -", 40400 * f);
        std::fprintf(file, clocks[1], 4 * 40400 * f, placement);
    } else {
        std::fprintf(file, "counters ok\noverhead cycles 100 instructions 50\n%s", estimate);
        std::fprintf(file, "region 1 ns %ld cycles %ld instructions %ld", 50500 * f,
                     250000 * f + 100, 125000 * f * f + 50);
        std::fprintf(file, clocks[0], 4 * 50500 * f, placement);
        std::fprintf(file, "region 2 ns %ld cycles %ld instructions %ld", 40400 * f,
                     200000 * f + 100, 100000 * f * f + 50);
        std::fprintf(file, clocks[1], 4 * 40400 * f, placement);
    }
    std::fclose(file);
}
"""


# A counting preload that prints a line of its own after the program's report, as a build whose
# guard fires would: the report the tool reads is malformed.
GARBLING_COUNTERS = r"""
#include <cstdio>
__attribute__((destructor)) static void garble() { std::printf("unused: 0\n"); }
"""


def stand_in(work, refused):
    source = work / f"stand_in_{'refused' if refused else 'ok'}.cpp"
    source.write_text(f"#define REFUSED {int(refused)}\n{STAND_IN}")
    return source


def compare(tool, *args, run=0, env=None):
    """The tool's run, its rounds on this test's CPU number `run` (its own --cpu, if any, comes
    after and wins)."""
    return subprocess.run([tool, *cpu_args(run), *args], capture_output=True, text=True,
                          timeout=600, env=env)


def path_without(work, program):
    """A PATH of one folder holding every program of this PATH but `program`, as a machine
    without it has."""
    folder = work / f"path-without-{program}"
    folder.mkdir()
    for directory in reversed(os.environ["PATH"].split(os.pathsep)):
        for entry in (Path(directory).iterdir() if Path(directory).is_dir() else []):
            if entry.name != program and os.access(entry, os.X_OK):
                (folder / entry.name).unlink(missing_ok=True)
                (folder / entry.name).symlink_to(entry)
    return str(folder)


def check_report(tool, work):
    """Two rounds with the control and the real counting preload, whichever way the kernel
    answers it, from the run's record: what the header says, each build's proof and pass, the
    ratios of two rounds, and the exact ns against the CSV."""
    out = work / "runs.csv"
    kept = work / "record.json"
    run = compare(tool, "2", "--control", "--match", f"^{VARIANT}$", "--csv", str(out),
                  "--record", str(kept))
    if run.returncode != 0:
        return [f"compare-builds 2 failed (status {run.returncode}): {run.stderr}"]
    failures = []
    builds = ["default", "control", "portable", VARIANT]
    failures += check_record(tool, kept, out, builds)
    # The report is a rendering of the record: bench/render makes the same of it, timing nothing.
    again = subprocess.run([str(Path(tool).resolve().parent / "render"), str(kept)],
                           capture_output=True, text=True)
    if again.returncode != 0 or again.stdout != run.stdout:
        failures.append(f"bench/render of the record (status {again.returncode}) is not the "
                        f"report the run printed: {again.stderr.strip()}")
    # What the header says, read from the record the report is a rendering of (render.fixture
    # holds the rendering's words): the machine, how busy, each build's flags, the counting.
    document = json.loads(kept.read_text())
    machine, busy = document["machine"], document["busy"]
    if not machine["model_name"] or machine["cpus"] < 1 or not machine["kernel"]:
        failures.append(f"the record's machine {machine}")
    if busy["pinned_cpu"] is None or busy["steal_percent"] is None or busy["ticks"] is None \
            or not 0 <= busy["steal_percent"] <= 100:
        failures.append(f"the record does not say how busy the machine was: {busy}")
    flags = {b["name"]: b["flags"] for b in document["builds"]}
    for name, flag in (("default", "-march=native"), ("control", "-march=native"),
                       ("portable", "-march=x86-64")):
        if flag not in flags.get(name, []):
            failures.append(f"the record's {name} flags {flags.get(name)} lack {flag}")
    if flags.get(VARIANT) != ["-O2", "-march=x86-64"]:
        failures.append(f"the record's {VARIANT} flags {flags.get(VARIANT)}")
    counting = document["counting"]
    counted = counting["counted"]
    if counted == bool(counting["refusal"]):
        failures.append(f"the record says neither that cycles were counted nor why not: "
                        f"{counting}")
    clocks = [document_run[member][f"clock_{at}_ghz"] for document_run in document["runs"]
              for member in ("int", "char") for at in ("before", "after")]
    if len(clocks) != 2 * 2 * len(builds) * 2 or not all(clock and clock > 0 for clock in clocks):
        failures.append(f"the record's clocks around each region: {clocks}")
    # Each build's pass as its machine code has it: the variant is scalar for char at -O2.
    passes = {(b["name"], one["member"]): one for b in document["builds"] for one in b["anatomy"]}
    for name in builds:
        for member in ("int", "char"):
            one = passes.get((name, member))
            if one is None or one["problem"] or one["instructions"] < 1 or not one["loads"]:
                failures.append(f"{name} {member}: no counted pass in the record: {one}")
    scalar = passes.get((VARIANT, "char"), {})
    if sum(scalar.get("loads", {}).values()) != 1001 or scalar["loads"].get("movsbq") != 1000:
        failures.append(f"{VARIANT} char: the record's pass is not its scalar loop: {scalar}")
    # Each build's proof, and its paired ratios: two rounds give each one no interval.
    for build in document["builds"]:
        if build["proof"]["status"] != "valid" or build["proof"]["read"] != {"int": 1000,
                                                                            "char": 1000}:
            failures.append(f"{build['name']}: the record's proof {build['proof']}, expected "
                            "all read")
    units = ["cycles", "ns"] if counted else ["ns"]
    found = {(r["build"], r["unit"], r["member"]): r for r in document["ratios"]
             if r["to"] == "default"}
    wanted = [(name, unit, member) for name in builds[1:] for unit in units
              for member in ("int", "char")]
    if sorted(found) != sorted(wanted):
        failures.append(f"the record's ratios to the default {sorted(found)}, expected "
                        f"{sorted(wanted)}")
    for key, ratio in found.items():
        if ratio["rounds"] != 2 or ratio["interval"] is not None or ratio["verdict"] is not None \
                or not ratio["lowest"] <= ratio["median"] <= ratio["highest"]:
            failures.append(f"{' '.join(key)}: the record's ratio {ratio}, expected 2 rounds' "
                            "median between their lowest and highest, no interval, no verdict")
    with out.open(newline="") as file:
        reader = csv.DictReader(file)
        records = list(reader)
    if reader.fieldnames != CSV_COLUMNS:
        failures.append(f"CSV columns {reader.fieldnames}, expected {CSV_COLUMNS}")
        return failures
    if sorted((row["round"], row["build"]) for row in records) != sorted(
            (str(r), b) for r in (1, 2) for b in builds):
        failures.append(f"CSV rows {records}, expected one per round and build")
    for member in ("int", "char"):
        for row in records:
            # The program prints the record's own region, truncated.
            if int(row[f"{member}_region_ns"]) // 1000 != int(row[f"{member}_ns"]):
                failures.append(f"{row['build']}, round {row['round']}: {member} region "
                                f"{row[f'{member}_region_ns']} ns, printed {row[f'{member}_ns']}")
            if (row[f"{member}_cycles"] != "") != counted:
                failures.append(f"{row['build']}: {member}_cycles {row[f'{member}_cycles']!r}")
            # The estimate is the region's ns at the mean of the clocks beside it.
            clock = sum(float(row[f"{member}_clock_{at}_ghz"]) for at in ("before", "after")) / 2
            region = int(row[f"{member}_region_ns"])
            if abs(int(row[f"{member}_estimated_cycles"]) - region * clock) > region * 1e-4 + 1:
                failures.append(f"{row['build']}, round {row['round']}: {member} estimated "
                                f"{row[f'{member}_estimated_cycles']} cycles, {region} ns at "
                                f"{clock:.4f} GHz")
    return failures


def check_record(tool, kept, out, builds):
    """The run's record: whole by its schema (tests/check_record.py), its builds those the run
    made, of their kinds, and its runs the CSV's, run for run."""
    checked = subprocess.run([sys.executable, str(Path(__file__).resolve().parent /
                                                  "check_record.py"),
                              "--bench", str(Path(tool).resolve().parent), str(kept)],
                             capture_output=True, text=True)
    if checked.returncode != 0:
        return [f"the record: {checked.stdout.strip() or checked.stderr.strip()}"]
    document = json.loads(kept.read_text())
    failures = []
    kinds = [(b["name"], b["kind"]) for b in document["builds"]]
    expected = list(zip(builds, ["default", "control", "portable", "variant"]))
    if kinds != expected:
        failures.append(f"the record's builds {kinds}, expected {expected}")
    with out.open(newline="") as file:
        rows = [(int(row["round"]), row["build"], int(row["int_region_ns"]),
                 int(row["char_region_ns"])) for row in csv.DictReader(file)]
    runs = [(run["round"], run["build"], run["int"]["ns"], run["char"]["ns"])
            for run in document["runs"]]
    if runs != rows:
        failures.append(f"the record's runs {runs}, the CSV's {rows}")
    return failures


def tool_modules(tool):
    """The tool's own reader of a record, whose view gives the figures of a run."""
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(Path(tool).resolve().parent))
    from compare_builds import view
    return view


def check_counters(tool, work):
    """The counters' figures through a stand-in preload, for a record that says ok and one that
    says refused, read from the run's record: the raw counts and clocks as the preload gave
    them, the figures a pass the tool makes of them (cycles and instructions less the overhead,
    the estimate, the exact ns) and its ratios, by both units where counted."""
    views = tool_modules(tool)

    def one(refused):
        out, kept = work / f"runs_{int(refused)}.csv", work / f"record_{int(refused)}.json"
        # 6 rounds at each of the four places the stand-in's frame takes: an interval at each.
        run = compare(tool, str(PLACED_ROUNDS), "--match", f"^{VARIANT}$", "--csv", str(out),
                      "--counters", str(stand_in(work, refused)), "--record", str(kept),
                      run=int(refused))
        if run.returncode != 0:
            return [f"refused={refused}: compare-builds {PLACED_ROUNDS} failed (status "
                    f"{run.returncode}): "
                    f"{run.stderr}"]
        failures = []
        where = f"refused={refused}"
        document = json.loads(kept.read_text())
        counting = document["counting"]
        # The change above which the stand-in marks a clock changed is its own 20%, not the
        # preload's 2%: the record must say what the preload's record says.
        expected = {"counted": not refused, "clock_changed_above_percent": 20.0,
                    "refusal": "perf_event_open cycles: stand-in (ENOENT)" if refused else None}
        if counting != expected:
            failures.append(f"{where}: the record's counting {counting}, expected {expected}")
        # Every region's clocks as the stand-in measured them: 4 GHz around int, 3.5 and 4.5
        # around char (a changed clock); 18 of the 36 regions changed.
        for document_run in document["runs"]:
            clocks = [(document_run[m]["clock_before_ghz"], document_run[m]["clock_after_ghz"],
                       document_run[m]["clock_changed"]) for m in ("int", "char")]
            if clocks != [(4.0, 4.0, False), (3.5, 4.5, True)]:
                failures.append(f"{where}: {document_run['build']}, round "
                                f"{document_run['round']}: clocks {clocks}")
                break
        if len(document["runs"]) != PLACED_ROUNDS * len(BUILDS):
            failures.append(f"{where}: {len(document['runs'])} runs, expected {PLACED_ROUNDS} of "
                            f"each of {BUILDS}")
        # The figures a pass, as the report and the other outputs have them from the record.
        view = views.View(document)
        units = {"ns": [("default", 50.5, 40.4), (VARIANT, 101.0, 80.8)],
                 "estimated": [("default", 202.0, 161.6), (VARIANT, 404.0, 323.2)]}
        if not refused:
            units.update({"cycles": [("default", 250.0, 200.0), (VARIANT, 500.0, 400.0)],
                          "instructions": [("default", 125.0, 100.0), (VARIANT, 500.0, 400.0)]})
        if view.cycle_unit() != ("estimated" if refused else "cycles"):
            failures.append(f"{where}: the record's cycles are {view.cycle_unit()}")
        for unit, rows in units.items():
            for name, *figures in rows:
                for member, figure in zip(("int", "char"), figures):
                    got = view.per_pass(name, unit, member)
                    if len(got) != PLACED_ROUNDS or any(abs(value - figure) > 1e-9
                                                        for value in got):
                        failures.append(f"{where}: {name} {member}: {unit} per pass {got}, "
                                        f"expected {figure} in each of {PLACED_ROUNDS} rounds "
                                        "(the record less the overhead, over 1000)")
        # Twice the default in every round, by ns and, where counted, by cycles: exactly 2 only
        # where the counting's overhead comes off both.
        ratios = {(r["unit"], r["member"]): r for r in document["ratios"]
                  if (r["build"], r["to"]) == (VARIANT, "default")}
        wanted_units = ["ns"] if refused else ["cycles", "ns"]
        if sorted(ratios) != sorted((u, m) for u in wanted_units for m in ("int", "char")):
            failures.append(f"{where}: the record's ratios of {VARIANT} by {sorted(ratios)}, "
                            f"expected by {wanted_units}")
        for key, ratio in ratios.items():
            if [ratio["median"], ratio["interval"], ratio["verdict"]] != [2.0, [2.0, 2.0],
                                                                           "slower"]:
                failures.append(f"{where}: {VARIANT} {' '.join(key)} ratio {ratio['median']} "
                                f"{ratio['interval']} {ratio['verdict']}, expected 2.0 "
                                "[2.0, 2.0] slower")
        with out.open(newline="") as file:
            row = next(row for row in csv.DictReader(file) if row["build"] == "default")
        raw = {"int_region_ns": "50500", "int_cycles": "" if refused else "250100",
               "char_instructions": "" if refused else "100050",
               "overhead_cycles": "" if refused else "100", "char_clock_before_ghz": "3.5",
               "char_clock_after_ghz": "4.5", "int_estimated_cycles": "202000",
               "int_clock_changed": "no", "char_clock_changed": "yes"}
        if {key: row[key] for key in raw} != raw:
            failures.append(f"{where}: the CSV's raw record {row}, expected {raw}")
        return failures

    with ThreadPoolExecutor(2) as pool:
        return [failure for result in pool.map(one, (False, True)) for failure in result]


def check_proof(tool, work):
    """A variant that skips the last 8 ints in every pass is proven in this run and marked not
    valid; the default is valid (its proof read from the test run's cache, where
    proof_cache.shared.variant put it)."""
    variants = work / "tail.txt"
    variants.write_text("tail  g++  -O3 -march=native -DSUMMED_TAIL\n")
    kept = work / "record.json"
    run = compare(tool, "1", "--variants", str(variants), "--match", "^tail$",
                  "--source", str(FIXTURE), "--record", str(kept))
    if run.returncode != 0:
        return [f"compare-builds 1 failed (status {run.returncode}): {run.stderr}"]
    proofs = {build["name"]: build["proof"] for build in json.loads(kept.read_text())["builds"]}
    default = proofs.get("default", {})
    if default.get("status") == "not proven" and all(
            proof == default for proof in proofs.values()):
        print(f"compare_builds.proof: skipped: {default['why']}")
        return None
    failures = []
    if default.get("status") != "valid" or default.get("read") != {"int": 1000, "char": 1000}:
        failures.append(f"default: the record's proof {default}, expected all read")
    tail = proofs.get("tail", {})
    if tail.get("status") != "invalid" or tail.get("read") != {"int": 992, "char": 992} or \
            not tail.get("why", "").startswith("int: 8 of 1000 elements not read in every pass") \
            or tail.get("origin") != "this run":
        failures.append(f"tail: the record's proof {tail}, expected invalid, int 992 and char "
                        "992 read, proven in this run")
    return failures


def check_busy(tool, work):
    """The warnings above the tables, on made-up /proc readings, at and around each threshold."""
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(Path(tool).resolve().parent))
    from compare_builds import host
    from compare_builds.report import busy_text
    from compare_builds.view import Busy

    def busy(loads, times, cpu):  # as a run's record keeps it and its report words it
        return busy_text(Busy(**host.busy(loads, times, cpu)), os.cpu_count())

    cpus = os.cpu_count()

    def times(steal, others_busy):
        # 1000 ticks each: the pinned CPU 0 with this much steal, the other CPUs this busy.
        start = {f"cpu{k}": [0] * 8 for k in range(2)}
        end = {"cpu0": [1000 - steal, 0, 0, 0, 0, 0, 0, steal],
               "cpu1": [others_busy, 0, 0, 1000 - others_busy, 0, 0, 0, 0]}
        return start, end

    # name, load at the start and the end, steal and other CPUs' busy ticks, warnings expected
    cases = [
        ("idle", (0.2, 0.5 * cpus), 9, 499, []),
        ("loaded at the start", (0.5 * cpus, 0), 0, 0, ["load average"]),
        ("stolen", (0, 0), 10, 0, ["steal"]),
        ("others busy", (0, 0), 0, 500, ["other CPUs were 50% busy"]),
        # The load and the other CPUs in one warning, which says the consequence once.
        ("all at once", (cpus, cpus), 50, 900, ["load average.* other CPUs", "steal"]),
    ]
    failures = []
    for name, loads, steal, others, expected in cases:
        line, warnings = busy(loads, times(steal, others), "0")
        if len(warnings) != len(expected) or not all(
                re.search(word, warning) for word, warning in zip(expected, warnings)):
            failures.append(f"{name}: warnings {warnings}, expected ones saying {expected}")
        if f"lost {steal / 10:.1f}% of its time to steal ({steal} of 1000 ticks)" not in line:
            failures.append(f"{name}: the line {line!r} misreads the steal")
    return failures


def check_plot(tool, work):
    probe = subprocess.run([tool, "1", "--plot", str(work / "probe.svg"), "--match", "^$"],
                           capture_output=True, text=True)
    if "needs matplotlib" in probe.stderr:
        print(f"compare_builds.plot: skipped: {probe.stderr.strip()}")
        return None
    def one(refused):
        picture = work / f"runs_{int(refused)}.svg"
        run = compare(tool, "2", "--match", f"^{VARIANT}$", "--plot", str(picture),
                      "--counters", str(stand_in(work, refused)), run=int(refused))
        if run.returncode != 0:
            return [f"compare-builds 2 --plot failed (status {run.returncode}): {run.stderr}"]
        root = ElementTree.parse(picture).getroot()  # raises on a malformed file
        text = " ".join(root.itertext())
        failures = []
        if not root.tag.endswith("svg"):
            failures.append(f"{picture}: the root element is {root.tag}, not svg")
        # Both units, each axis labelled with it, and each row's median and ratio beside it;
        # the cycles counted, or estimated where nothing counts them.
        cycles = (("int[1000]: cycles per pass, estimated at the measured clock",
                   "202.0 cycles  ×1, the default", "404.0 cycles  ×2.000") if refused else
                  ("int[1000]: cycles per pass, counted", "250.0 cycles  ×1, the default",
                   "500.0 cycles  ×2.000"))
        for needed in (*BUILDS, *cycles, "char[1000]: ns per pass", "cycles per pass, log scale",
                       "ns per pass, log scale", "50.5 ns  ×1, the default", "101.0 ns  ×2.000",
                       "vCPUs",
                       "pinned to CPU"):
            if needed not in text:
                failures.append(f"{picture}: the picture does not show {needed!r}")
        return failures

    with ThreadPoolExecutor(2) as pool:
        return [failure for result in pool.map(one, (False, True)) for failure in result]


# Runs the tool with its progress written to stdout as well: the fault the progress check rejects.
LEAK = """
import runpy, sys
sys.path.insert(0, sys.argv[1])
from compare_builds import progress
write = progress.Progress._write
def leak(self, text):
    write(self, text)
    sys.stdout.write(text)
progress.Progress._write = leak
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def on_pty(command, cwd=None):
    """Runs command with its stderr on a terminal: (status, stdout, what the terminal got)."""
    import pty
    import threading
    leader, follower = pty.openpty()
    got = []

    def read():
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # EIO: the last writer has gone
                break
            if not chunk:
                break
            got.append(chunk)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=follower, timeout=600,
                             cwd=cwd)
    finally:
        os.close(follower)
        reader.join()
        os.close(leader)
    return run.returncode, run.stdout, b"".join(got).decode()


def check_progress_lines(tool):
    """The progress on a made-up clock: on a file, a line a step and at most a round's line
    every few seconds; on a terminal, one line rewritten in place."""
    import io
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(Path(tool).resolve().parent))
    from compare_builds import progress

    class Stream(io.StringIO):
        def __init__(self, tty):
            super().__init__()
            self.tty = tty

        def isatty(self):
            return self.tty

    failures = []
    for tty in (False, True):
        stream, now = Stream(tty), [0]
        shown = progress.Progress(stream, clock=lambda: now[0] / 10,
                                  every=0 if FAULTS.get("unlimited") else progress.EVERY)
        shown.step("building")
        times = []
        for tenth in range(1, 301):  # a round every 0.1 s for 30 s
            now[0] = tenth
            before = stream.tell()
            shown.update(f"round {tenth}", final=tenth == 300)
            if stream.tell() != before:
                times.append(tenth / 10)
        shown.done()
        text = stream.getvalue()
        gaps = [later - earlier for earlier, later in zip(times, times[1:-1])]
        least = 0.2 if tty else 5
        if len(times) < 3 or (gaps and min(gaps) < least - 1e-9):
            failures.append(f"rejected: {'terminal' if tty else 'file'}: round lines at "
                            f"{times[:6]}... s, expected at least {least} s apart")
        if tty and ("\n" in text.rstrip("\n") or not text.startswith("\rbuilding")
                    or "\rround 300" not in text):
            failures.append(f"terminal: not one line rewritten in place: {text[:120]!r}")
        if not tty and (text.splitlines()[0] != "progress: building" or "\r" in text
                        or text.splitlines()[-1] != "progress: round 300"):
            failures.append(f"file: lines {text.splitlines()[:3]}..., expected "
                            "'progress: building' first and the last round last")
    return failures


# What a run's record holds that is measured from the machine, different from run to run even
# where the stand-in preload makes every timed figure the same: when and how busy, how long the
# rounds took, and the program's own ns, read from the real clock.
MEASURED = ("date", "busy")


def unmeasured(document):
    """The record without what is measured from the machine."""
    kept = {key: value for key, value in document.items() if key not in MEASURED}
    kept["stopping"] = {**document["stopping"], "seconds": None}
    kept["runs"] = [{**one, "printed_ns": None} for one in document["runs"]]
    return kept


def rendered(tool, kept):
    """bench/render of a record: the report it is the rendering of."""
    return subprocess.run([str(Path(tool).resolve().parent / "render"), str(kept)],
                          capture_output=True, timeout=600).stdout


def check_progress(tool, work):
    """The report is the same, byte for byte, with the progress on a terminal and on a file:
    each the rendering of its run's record, the two records the same but for what is measured
    from the machine (a stand-in preload makes every timed figure the same from run to run);
    and the progress is there. Then --precision's stop, from its record."""
    failures = check_progress_lines(tool)
    if FAULTS.get("unlimited"):
        return failures
    counters = str(stand_in(work, refused=True).resolve())
    tool = str(Path(tool).resolve())
    # Every proof read from the test run's cache, where proof_cache.shared.variant put them
    # before this test started: the reports must be the same byte for byte, and runs side by
    # side that each proved a build would each say it was proven in that run.
    # The file's and the terminal's runs on one CPU, which the report names; --precision's on
    # another where the test was given two.
    builds = ["--match", f"^{VARIANT}$", "--counters", counters]
    # Each run in a folder of its own, its record named alike, so that the two command lines
    # are the same.
    folders = {name: work / name for name in ("file", "terminal", "precision")}
    for folder in folders.values():
        folder.mkdir()
    kept = {name: folder / "record.json" for name, folder in folders.items()}

    def command():
        args = ["8", *cpu_args(0), *builds, "--record", "record.json"]
        if FAULTS.get("leak"):
            return [sys.executable, "-c", LEAK, str(Path(tool).resolve().parent), tool, *args]
        return [tool, *args]

    def to_file():
        with (work / "stderr.txt").open("w+") as stderr:
            run = subprocess.run(command(), stdout=subprocess.PIPE, stderr=stderr,
                                 timeout=600, cwd=folders["file"])
            stderr.seek(0)
            return run.returncode, run.stdout, stderr.read()

    def adaptive():
        return on_pty([tool, "--precision", "1%", *cpu_args(1), *builds, "--record",
                       str(kept["precision"])])

    with ThreadPoolExecutor(3) as pool:
        filed, terminal, resolved = (pool.submit(job) for job in (
            to_file, lambda: on_pty(command(), folders["terminal"]), adaptive))
        filed, terminal, resolved = filed.result(), terminal.result(), resolved.result()
    for name, (status, _, stderr) in (("file", filed), ("terminal", terminal),
                                      ("--precision", resolved)):
        if status != 0:
            failures.append(f"{name}: status {status}: {stderr[-300:]!r}")
    if failures:
        return failures

    for name, (_, stdout, _) in (("file", filed), ("terminal", terminal)):
        made = rendered(tool, kept[name])
        if stdout != made:
            line = next((k for k, (a, b) in enumerate(zip(stdout.splitlines(),
                                                          made.splitlines()), 1) if a != b),
                        min(len(stdout.splitlines()), len(made.splitlines())) + 1)
            failures.append(f"rejected: stdout differs with stderr on a {name}: it is not "
                            f"bench/render of the run's record, from line {line}")
    documents = {name: unmeasured(json.loads(kept[name].read_text()))
                 for name in ("file", "terminal")}
    if documents["file"] != documents["terminal"]:
        differ = [key for key in documents["file"]
                  if documents["file"][key] != documents["terminal"].get(key)]
        failures.append(f"rejected: stdout differs with stderr on a terminal: the two runs' "
                        f"records differ in {differ}")
    if not re.search(r"\rround 8 of 8", terminal[2]) or "progress: " in terminal[2]:
        failures.append(f"terminal: no round line rewritten in place: {terminal[2][-200:]!r}")
    lines = filed[2].splitlines()
    if [line for line in lines if not PROGRESS.match(line)] or len(lines) < 4 or "\r" in filed[2]:
        failures.append(f"file: stderr {lines}, expected progress lines alone")
    # The stand-in's ratios are the same in every round: resolved at the fewest rounds, 6.
    document = json.loads(kept["precision"].read_text())
    stopped = {key: document["stopping"][key] for key in ("rule", "precision", "rounds", "why",
                                                           "unresolved")}
    expected = {"rule": "precision", "precision": 0.01, "rounds": 6, "why": "resolved",
                "unresolved": []}
    if stopped != expected or max(one["round"] for one in document["runs"]) != 6:
        failures.append(f"--precision 1%: the record's stopping {stopped}, expected {expected}")
    if "widest interval ±0.0% (" not in resolved[2]:
        failures.append(f"--precision 1%: the progress lacks the widest interval: "
                        f"{resolved[2]!r}")
    return failures


def check_budget(tool, work):
    """The real preload's noise never resolves to ±0.01%: the budget, and N as the most rounds,
    end the rounds, and the record names every ratio left, with its width."""
    def one(run, args):
        kept = work / f"record_{run}.json"
        return compare(tool, *args, "--precision", "0.01%", "--match", f"^{VARIANT}$",
                       "--record", str(kept), run=run), kept

    with ThreadPoolExecutor(2) as pool:
        budget, most = pool.map(one, (0, 1), (["--budget", "2s"], ["7", "--budget", "1h"]))
    failures = []
    # name, the run, its record, the rounds (None: any), why it stopped, the most and the budget
    for name, (run, kept), rounds, why, most_asked, seconds in (
            ("--budget 2s", budget, None, "budget", None, 2),
            ("7 --budget 1h", most, 7, "most", 7, 3600)):
        if run.returncode != 0:
            failures.append(f"{name}: status {run.returncode}: {run.stderr}")
            continue
        document = json.loads(kept.read_text())
        stopped = document["stopping"]
        expected = {"rule": "precision", "precision": 0.0001, "most": most_asked,
                    "budget_seconds": seconds, "why": why}
        if {key: stopped[key] for key in expected} != expected or (
                rounds is not None and stopped["rounds"] != rounds):
            failures.append(f"{name}: the record's stopping {stopped}, expected {expected}"
                            + (f" after {rounds} rounds" if rounds else ""))
        # Every ratio to the default left unresolved, by ns and, where counted, by cycles too,
        # each with its width, wider than asked.
        left = {entry["ratio"]: entry["spread"] for entry in stopped["unresolved"]}
        units = [" cycles", " ns"] if document["counting"]["counted"] else [""]
        named = {f"{build} {member}{unit}" for build in ("portable", VARIANT)
                 for member in ("int", "char") for unit in units}
        if set(left) != named or any(spread is None or spread <= 0.0001
                                     for spread in left.values()):
            failures.append(f"{name}: the record's unresolved ratios {left}, expected "
                            f"{sorted(named)}, each wider than ±0.01%")
    return failures


def bad_input_cases(work):
    broken = work / "broken.txt"
    broken.write_text("broken  g++  -fno-such-flag\n")
    exits = work / "exits.txt"
    exits.write_text("exits  g++  -O2 -DEXITS_NONZERO\n")
    garbling = work / "garbling_counters.cpp"
    garbling.write_text(GARBLING_COUNTERS)
    fixture = ["--source", str(FIXTURE)]
    bad = work / "bad.cpp"
    bad.write_text("int main() {\n    return undeclared;\n}\n")
    gcc = ["--match", f"^{VARIANT}$"]
    # name, arguments, status, message, whether a CSV is asked for: a failed run leaves it as
    # it was
    return [
        # Every file named is checked before the first build, which here would fail.
        ("plot to nowhere", ["1", *gcc, "--source", str(bad), "--plot", "/nonexistent/x.svg"], 2,
         r"--plot /nonexistent/x.svg: cannot write it: there is no folder /nonexistent$", None),
        ("CSV to nowhere", ["2", *gcc, "--source", str(bad), "--csv", "/nonexistent/x.csv"], 2,
         r"--csv /nonexistent/x.csv: cannot write it: there is no folder /nonexistent$", None),
        ("CSV into a folder", ["1", *gcc, "--source", str(bad), "--csv", str(work)], 2,
         r"--csv .*: cannot write it: it is a folder$", None),
        ("variants unreadable", ["1", "--variants", "/nonexistent"], 2,
         r"--variants /nonexistent: cannot read it: No such file or directory$", None),
        ("source unreadable", ["1", "--source", "/nonexistent.cpp"], 2,
         r"--source /nonexistent.cpp: cannot read it: No such file or directory$", None),
        ("counters unreadable", ["1", "--counters", "/nonexistent.cpp"], 2,
         r"--counters /nonexistent.cpp: cannot read it: No such file or directory$", None),
        ("source fails to build", ["1", *gcc, "--source", str(bad)], 1,
         rf"the {VARIANT} build \(g\+\+\) failed \(status 1\): .*bad\.cpp:2:[0-9]+: error: "
         r".*undeclared", True),
        ("N zero", ["0"], 2, r"N must be a positive integer, not '0'", None),
        ("N not a number", ["ten"], 2, r"N must be a positive integer, not 'ten'", None),
        ("CPU not here", ["--cpu", "100000"], 2, r"--cpu 100000 is not a CPU", None),
        ("CPU not a number", ["--cpu", "last"], 2, r"--cpu last is not a CPU", None),
        ("precision not a percentage", ["--precision", "1"], 2,
         r"--precision '1' is not a percentage above 0 and below 100, such as 1%$", None),
        ("budget not a time", ["--budget", "5 min"], 2,
         r"--budget '5 min' is not a time above 0, such as 90s, 5m or 1h$", None),
        ("too few rounds for the precision", ["4", "--precision", "1%"], 2,
         r"N 4 with --precision: a 95% interval needs at least 6 rounds$", None),
        ("bad regex", ["--match", "("], 2, r"--match '\(' is not a regular expression", None),
        ("regex matches nothing", ["--match", "^nothing$"], 2, r"matches no build", None),
        # Two outputs in one file, or an output over an input: one of them would be lost.
        ("two outputs, one file", ["1", *gcc, "--source", str(bad), "--json", str(work / "x"),
                                   "--csv", str(work / "x")], 2,
         r"--json .*/x: the same file as --csv .*/x$", None),
        ("output over an input", ["1", *gcc, "--source", str(bad), "--json", str(bad)], 2,
         r"--json .*/bad\.cpp: the same file as --source .*/bad\.cpp$", None),
        ("build fails", ["1", "--variants", str(broken), "--match", "^broken$"], 1,
         r"the broken build \(g\+\+\) failed \(status 1\): .*no-such-flag", None),
        # The default is CMake's build: without cmake, one line and nothing timed (its PATH:
        # check_bad_input's `paths`).
        ("no cmake on PATH", ["1", *gcc], 1,
         r"configuring the default build: cannot run cmake: No such file or directory$", True),
        # Its proof runs it first, before any timed round.
        ("program exits non-zero",
         ["1", "--variants", str(exits), "--match", "^exits$", *fixture], 1,
         r"the exits build's proof ended with status 1: .*returned non-zero exit status 3", True),
        # Every build's proof is in the test run's cache (proof_cache.shared.compilers made them).
        ("malformed report", ["1", "--compilers", "--match", r"^g\+\+", "--counters",
                              str(garbling)], 1,
         r"round 1, [^:]+: the program printed a malformed report: 'int\[1000\].*\\nunused: 0",
         True),
    ]


def check_bad_input(tool, work):
    paths = {"no cmake on PATH": path_without(work, "cmake")}  # a case's PATH, if not this one

    def one(case):
        name, args, status, message, csv_asked = case
        csv_path = work / (re.sub(r"\W+", "_", name) + ".csv")
        old = f"round,build\nan older run's rows, {name}\n"
        if csv_asked:
            csv_path.write_text(old)
        env = dict(os.environ, PATH=paths[name]) if name in paths else None
        run = compare(tool, *args, *(["--csv", str(csv_path)] if csv_asked else []), env=env)
        # What the tool says of its progress may come first (a line a step); nothing else.
        lines = [line for line in run.stderr.splitlines() if not PROGRESS.match(line)]
        failures = []
        if run.returncode != status:
            failures.append(f"{name}: status {run.returncode}, expected {status}")
        if len(lines) != 1 or not (lines[0].startswith("compare-builds: ")
                                   and re.search(message, lines[0])):
            failures.append(f"{name}: stderr {run.stderr!r}, expected one line matching "
                            f"{message!r}")
        if csv_asked and csv_path.read_text() != old:
            failures.append(f"{name}: the CSV holds {csv_path.read_text()[:200]!r}, expected "
                            "the older run's, as it was")
        return failures

    cases = bad_input_cases(work)
    with ThreadPoolExecutor(len(cases)) as pool:
        return [failure for result in pool.map(one, cases) for failure in result]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    checks = {"report": check_report, "counters": check_counters, "proof": check_proof,
              "busy": check_busy, "plot": check_plot, "bad-input": check_bad_input,
              "progress": check_progress, "budget": check_budget}
    parser.add_argument("what", choices=checks)
    parser.add_argument("--fault", choices=("leak", "unlimited"),
                        help="progress: write it to stdout too (leak), or every round's line "
                             "to a file (unlimited); the check must reject either")
    parser.add_argument("--tool", required=True, help="bench/compare-builds")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    args = parser.parse_args()
    if args.fault:
        FAULTS[args.fault] = True
    work = Path(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    failures = checks[args.what](args.tool, work)
    if failures is None:
        sys.exit(SKIP)
    for failure in failures:
        print(f"compare_builds.{args.what}: {failure}")
    print(f"compare_builds.{args.what}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
