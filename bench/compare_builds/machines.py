"""Every measured machine side by side: each folder of docs/machines/ read back (its report's
header, its CSV, its --compilers ranking) and docs/machines.md made from them alone."""

import csv
import re
import statistics

from compare_builds import Failure
from compare_builds.builds import DEFAULT, REFERENCES
from compare_builds.report import NUMBERS
from compare_builds.runs import ELEMENTS, PASSES
from compare_builds.stats import paired_ratio

FILES = ("results.md", "results.csv", "compilers.md")
MACHINE_LINE = re.compile(r"^Machine: (.+?) \(family ([0-9]+), model ([0-9]+)\)", re.M)
DATE_LINE = re.compile(r"^([0-9]{4}-[0-9]{2}-[0-9]{2}): ([0-9]+) rounds?,", re.M)
# Between these two lines, the part of docs/machines.md that the README shows as it is.
BEGIN = "<!-- made by bench/machines-table: begin -->"
END = "<!-- made by bench/machines-table: end -->"
# clang's own host detection for AMD (getHostCPUName, in LLVM's Host.cpp), so that a machine is
# called what -march=native calls its CPU: per family, the name of a model no range claims
# (clang names every model of a family it knows), then the ranges of models named otherwise.
AMD_CPU_NAMES = {
    0x17: ("znver1", [(0x30, 0x3f, "znver2"), (0x47, 0x47, "znver2"), (0x60, 0x7f, "znver2"),
                      (0x84, 0x87, "znver2"), (0x90, 0xaf, "znver2")]),
    0x19: ("znver3", [(0x10, 0x1f, "znver4"), (0x60, 0x7f, "znver4"), (0xa0, 0xaf, "znver4")]),
    0x1a: ("znver5", []),
}


def machine_of(text, where):
    """(CPU name, family, model) from a report's `Machine:` line."""
    found = MACHINE_LINE.search(text)
    if not found:
        raise Failure(f"{where}: no 'Machine: NAME (family F, model M)' line in its header", 2)
    return found.group(1), found.group(2), found.group(3)


def folder_name(text, where="the report"):
    """The machine's folder, from what the report's header says of it: the CPU's name (its
    vendor first, trademarks and the rated clock left out), family and model."""
    name, family, model = machine_of(text, where)
    name = re.sub(r"\((R|TM|tm)\)|@.*$|\bCPU\b", " ", name)
    slug = "-".join(re.findall(r"[a-z0-9]+", name.lower())) or "unknown-cpu"
    return f"{slug}-family-{family}-model-{model}"


def cpu_family_name(vendor, family, model):
    """What clang's -march=native calls a CPU of this vendor (as /proc/cpuinfo's vendor_id),
    family and model, or None where the table does not know it."""
    known = AMD_CPU_NAMES.get(int(family)) if vendor == "AuthenticAMD" else None
    if known is None:
        return None
    other, ranges = known
    return next((name for first, last, name in ranges if first <= int(model) <= last), other)


def vendor_of(cpu):
    """The vendor_id of a CPU by the model name a report gives (the reports keep no vendor_id;
    every AMD model name starts with AMD)."""
    return "AuthenticAMD" if re.match(r"AMD\b", cpu) else None


def number_or_none(text):
    return float(text) if text not in (None, "") else None


def read_text(path):
    """A file's text, which must be UTF-8: a report or CSV that is not was damaged on its way."""
    try:
        data = path.read_bytes()
    except OSError as error:
        raise Failure(f"{path}: cannot read it: {error.strerror}", 2)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Failure(f"{path}: not UTF-8: byte 0x{data[error.start]:02x} at offset "
                      f"{error.start}", 2)


def read_runs(path):
    """{build: {round: row}}, builds in the order the CSV first names them."""
    try:
        with path.open(newline="") as handle:
            rows = list(csv.DictReader(handle))
    except OSError as error:
        raise Failure(f"{path}: cannot read it: {error.strerror}", 2)
    runs = {}
    for row in rows:
        try:
            runs.setdefault(row["build"], {})[int(row["round"])] = row
        except (KeyError, TypeError, ValueError):
            raise Failure(f"{path}: a row without a build and a round: {row}", 2)
    if DEFAULT not in runs:
        raise Failure(f"{path}: no run of the build {DEFAULT}", 2)
    return runs


def figures(rows, member):
    """Per pass, in round order: exact ns, and cycles counted (less the counting's own cost) or
    estimated at the measured clock where every run has them, with which of the two."""
    ns = [float(row[f"{member}_region_ns"]) / PASSES for row in rows]
    counted = [number_or_none(row.get(f"{member}_cycles")) for row in rows]
    overhead = [number_or_none(row.get("overhead_cycles")) for row in rows]
    estimated = [number_or_none(row.get(f"{member}_estimated_cycles")) for row in rows]
    if None not in counted and None not in overhead:
        return ns, [(c - o) / PASSES for c, o in zip(counted, overhead)], "counted"
    if None not in estimated:
        return ns, [e / PASSES for e in estimated], "estimated"
    return ns, None, None


class Machine:
    def __init__(self, folder):
        self.folder = folder
        self.name = folder.name
        texts = {}
        for file in FILES:
            try:
                texts[file] = (folder / file).read_text()
            except OSError as error:
                raise Failure(f"{folder / file}: cannot read it: {error.strerror}", 2)
        for file in ("results.md", "compilers.md"):
            named = folder_name(texts[file], f"{folder.name}/{file}")
            if named != folder.name:
                raise Failure(f"{folder.name}/{file}: its header names the machine {named}, "
                              f"not the folder's", 2)
        header = texts["results.md"]
        cpu, self.family, self.model = machine_of(header, folder.name)
        self.cpu = f"{cpu} (family {self.family}, model {self.model})"
        short = cpu_family_name(vendor_of(cpu), self.family, self.model)
        # What the tables call it; read_machines falls back to the folder where two would share
        # a name.
        self.called = f"{short} ({self.family}/{self.model})" if short else self.name
        dated = DATE_LINE.search(header)
        self.date, self.rounds = dated.groups() if dated else ("not stated", "not stated")
        self.ranking = ranking(texts["compilers.md"], f"{folder.name}/compilers.md")
        self.builds = {}
        runs = read_runs(folder / "results.csv")
        default = runs[DEFAULT]
        for build, by_round in runs.items():
            rounds = sorted(set(by_round) & set(default))
            self.builds[build] = {
                member: Build(*figures([by_round[r] for r in rounds], member),
                              figures([default[r] for r in rounds], member)[0],
                              build == DEFAULT)
                for member in NUMBERS}
        # The default's time over each reference pass's in the same round, by ns.
        self.distance = {}
        for name in REFERENCES:
            if name in runs:
                rounds = sorted(set(runs[name]) & set(default))
                self.distance[name] = {
                    member: paired_ratio(figures([default[r] for r in rounds], member)[0],
                                         figures([runs[name][r] for r in rounds], member)[0])
                    for member in NUMBERS}


class Build:
    """One build's member on one machine: median ns per pass, cycles per pass and per element
    where known, and the paired ratio to the machine's default by ns."""

    def __init__(self, ns, cycles, kind, default_ns, is_default):
        self.ns = statistics.median(ns)
        self.per_pass = None if cycles is None else statistics.median(cycles)
        self.per_element = None if cycles is None else self.per_pass / ELEMENTS
        self.kind = kind
        self.ratio = ("1", "the reference") if is_default else paired_ratio(ns, default_ns)


def ranking(text, where):
    """The rows of a --compilers report's ranking table: (rank, build, ratio cell, verdict)."""
    lines = text.splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.startswith("| rank | build |"))
    except StopIteration:
        raise Failure(f"{where}: no ranking table ('| rank | build | ...')", 2)
    heads = [cell.strip() for cell in lines[start].strip("|").split("|")]
    try:
        columns = [heads.index(h) for h in ("rank", "build", "ratio to default [95% CI]",
                                            "verdict")]
    except ValueError as error:
        raise Failure(f"{where}: the ranking table lacks a column: {error}", 2)
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        rank, build, ratio, verdict = (cells[c] for c in columns)
        rows.append((rank, build.strip("*"), ratio, verdict))
    if not rows:
        raise Failure(f"{where}: the ranking table has no rows", 2)
    return rows


def read_machines(machines_folder):
    folders = sorted(p for p in machines_folder.iterdir() if p.is_dir()) \
        if machines_folder.is_dir() else []
    if not folders:
        raise Failure(f"{machines_folder}: no machine's folder in it", 2)
    machines = [Machine(folder) for folder in folders]
    called = [machine.called for machine in machines]
    for machine in machines:
        if called.count(machine.called) > 1:
            machine.called = machine.name
    return machines
