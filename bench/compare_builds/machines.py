"""Every measured machine side by side: each folder of docs/machines/ read back (its report's
header, its CSV, its --compilers ranking) and docs/machines.md made from them alone."""

import csv
import io
import json
import math
import re
import statistics

from compare_builds import Failure
from compare_builds.builds import DEFAULT, REFERENCES
from compare_builds.cpu_names import cpu_family_name
from compare_builds.measured import NUMBERS
from compare_builds.runs import ELEMENTS, PASSES
from compare_builds.stats import paired_ratio

FILES = ("results.md", "results.csv", "compilers.md")
MACHINE_LINE = re.compile(r"^Machine: (.+?) \(family ([0-9]+), model ([0-9]+)\)", re.M)
DATE_LINE = re.compile(r"^([0-9]{4}-[0-9]{2}-[0-9]{2}): ([0-9]+) rounds?,", re.M)
# Between these two lines, the part of docs/machines.md that the README shows as it is.
BEGIN = "<!-- made by bench/machines-table: begin -->"
END = "<!-- made by bench/machines-table: end -->"


def machine_of(text, where):
    """(CPU name, family, model) from a report's `Machine:` line."""
    found = MACHINE_LINE.search(text)
    if not found:
        raise Failure(f"{where}: no 'Machine: NAME (family F, model M)' line in its header", 2)
    return found.group(1), found.group(2), found.group(3)


def folder_name(text, where="the report"):
    """The machine's folder, from what the report's header says of it: the CPU's name (its
    vendor first, trademarks and the rated clock left out), family and model."""
    return folder_of(*machine_of(text, where))


def folder_of(name, family, model):
    name = re.sub(r"\((R|TM|tm)\)|@.*$|\bCPU\b", " ", name)
    slug = "-".join(re.findall(r"[a-z0-9]+", name.lower())) or "unknown-cpu"
    return f"{slug}-family-{family}-model-{model}"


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


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def build_of(cell):
    """The build a table's row names, as `**default**` or `hand-vectorised (reference)`."""
    return re.sub(r" \(reference\)$", "", cell.strip("*"))


def check_report(text, path):
    """The builds a report's header lists and the rounds it states, once its tables are found
    whole: every row with all its table's cells, and every table of the builds naming each of
    them (a reference pass aside in the table that compares the builds to it, and in the
    compilers' ranking, which ranks compilers). A report cut short fails one of these, whatever
    the line it was cut at."""
    lines = text.splitlines()
    dated = DATE_LINE.search(text)
    if not dated:
        raise Failure(f"{path}: no 'DATE: N rounds' line in its header", 2)
    try:
        start = lines.index("Builds:") + 1
    except ValueError:
        raise Failure(f"{path}: no 'Builds:' list in its header", 2)
    builds = []
    for line in lines[start:]:
        listed = re.match(r"- ([^:` ]+): `", line)
        if not listed:
            break
        builds.append(listed.group(1))
    if not builds:
        raise Failure(f"{path}: its 'Builds:' list is empty", 2)
    tables = 0
    at = 0
    while at < len(lines):
        if not (lines[at].startswith("|") and at + 1 < len(lines)
                and lines[at + 1].startswith("|---")):
            at += 1
            continue
        heads = cells(lines[at])
        first, at = at + 1, at + 2
        names = set()
        while at < len(lines) and lines[at].startswith("|"):
            row = cells(lines[at])
            if len(row) != len(heads) or not lines[at].rstrip().endswith("|"):
                raise Failure(f"{path}: line {at + 1} is cut short: {len(row)} of its "
                              f"table's {len(heads)} cells", 2)
            if "build" in heads:
                names.add(build_of(row[heads.index("build")]))
            at += 1
        if "build" in heads:
            tables += 1
            missing = [b for b in builds if b not in names and not (b in REFERENCES and (
                "rank" in heads or any(b in head for head in heads)))]
            if missing:
                raise Failure(f"{path}: the table at line {first} lacks the build"
                              f"{'s' if len(missing) > 1 else ''} {', '.join(missing)} of its "
                              "Builds list", 2)
    if not tables:
        raise Failure(f"{path}: no table of the builds", 2)
    if not text.endswith("\n"):
        raise Failure(f"{path}: cut short: its last line has no end", 2)
    return builds, int(dated.group(2))


# Each run's row holds these for sure; any other number is in every row or in none (a column of
# counted cycles where the kernel gave the counters, of estimates where the clock was measured).
REQUIRED = ("round", *(f"{member}_{what}" for member in NUMBERS for what in ("ns", "region_ns")))


def finite_number(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(text)
    return value


def read_runs(path, builds, rounds):
    """{build: {round: row}}, builds in the order the CSV first names them, once the CSV is found
    to hold one whole run of every build the report lists in each round the report states, and a
    number wherever one must be."""
    text = read_text(path)
    reader = csv.reader(io.StringIO(text, newline=""))
    header = next(reader, None)
    if header is None:
        raise Failure(f"{path}: empty", 2)
    for column in ("build", *REQUIRED):
        if column not in header:
            raise Failure(f"{path}: no column {column} in its header", 2)
    rows = []
    for row in reader:
        if len(row) != len(header):
            raise Failure(f"{path}: line {reader.line_num} is cut short: {len(row)} of the "
                          f"header's {len(header)} cells" if len(row) < len(header) else
                          f"{path}: line {reader.line_num} has {len(row)} cells, the header "
                          f"{len(header)}", 2)
        rows.append((reader.line_num, dict(zip(header, row))))
    if not text.endswith("\n"):
        raise Failure(f"{path}: line {reader.line_num} is cut short: it has no end of line", 2)
    numeric = [c for c in header if c != "build" and not c.endswith("_clock_changed")]
    filled = {c for c in numeric if c in REQUIRED or any(row[c] != "" for _, row in rows)}
    runs = {}
    for line, row in rows:
        for column in numeric:
            if column in filled or row[column] != "":
                try:
                    finite_number(row[column])
                except ValueError:
                    raise Failure(f"{path}: line {line}: {column} is {row[column]!r}, not a "
                                  "number", 2)
        build = row["build"]
        try:
            round_number = int(row["round"])
        except ValueError:
            raise Failure(f"{path}: line {line}: round is {row['round']!r}, not a number", 2)
        if build not in builds:
            raise Failure(f"{path}: line {line}: a run of {build}, which results.md's Builds "
                          "list does not name", 2)
        if not 1 <= round_number <= rounds:
            raise Failure(f"{path}: line {line}: round {round_number}, past the {rounds} rounds "
                          "results.md states", 2)
        if round_number in runs.get(build, {}):
            raise Failure(f"{path}: line {line}: a second run of {build} in round "
                          f"{round_number}", 2)
        runs.setdefault(build, {})[round_number] = row
    for round_number in range(1, rounds + 1):
        missing = [b for b in builds if round_number not in runs.get(b, {})]
        if missing:
            raise Failure(f"{path}: round {round_number} has no run of {', '.join(missing)}; "
                          f"results.md states {rounds} rounds of {len(builds)} builds", 2)
    if DEFAULT not in runs:
        raise Failure(f"{path}: no run of the build {DEFAULT}", 2)
    return runs


def json_machine(path):
    """The folder the JSON's context names (its CPU's name, family and model), or None where it
    names none."""
    try:
        context = json.loads(read_text(path)).get("context", {})
    except (ValueError, AttributeError) as error:
        raise Failure(f"{path}: not a JSON object: {error}", 2)
    fields = [context.get(key) if isinstance(context, dict) else None
              for key in ("cpu_model_name", "cpu_family", "cpu_model")]
    return None if None in fields else folder_of(*(str(field) for field in fields))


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
        texts = {file: read_text(folder / file) for file in FILES if file != "results.csv"}
        # Every file that names a machine names this folder's: one copied in from another
        # machine's folder would publish its figures under this one.
        for file in ("results.md", "compilers.md"):
            named = folder_name(texts[file], f"{folder.name}/{file}")
            if named != folder.name:
                raise Failure(f"{folder.name}/{file}: its header names the machine {named}, "
                              f"not the folder's", 2)
        if (folder / "results.json").exists():
            named = json_machine(folder / "results.json")
            if named is not None and named != folder.name:
                raise Failure(f"{folder.name}/results.json: its context names the machine "
                              f"{named}, not the folder's", 2)
        builds, stated = check_report(texts["results.md"], folder / "results.md")
        check_report(texts["compilers.md"], folder / "compilers.md")
        header = texts["results.md"]
        cpu, self.family, self.model = machine_of(header, folder.name)
        self.cpu = f"{cpu} (family {self.family}, model {self.model})"
        short = cpu_family_name(vendor_of(cpu), self.family, self.model)
        # What the tables call it; read_machines falls back to the folder where two would share
        # a name.
        self.called = f"{short} ({self.family}/{self.model})" if short else self.name
        self.date, self.rounds = DATE_LINE.search(header).groups()
        self.ranking = ranking(texts["compilers.md"], f"{folder.name}/compilers.md")
        self.builds = {}
        runs = read_runs(folder / "results.csv", builds, stated)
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
