"""Every measured machine side by side: each folder of docs/machines/ read back (its results
records: the builds' run and the compilers') and docs/machines.md made from them alone."""

import re
import statistics

from compare_builds import Failure, floor, inputs, record
from compare_builds.builds import REFERENCES
from compare_builds.cpu_names import cpu_family_name
from compare_builds.stats import paired_ratio
from compare_builds.timed_region import ELEM_COUNT
from compare_builds.view import MEMBERS as NUMBERS
from compare_builds.view import DEFAULT, View
from compare_builds.words import distance_sentence

# A machine's folder: the builds' run's record, and the compilers' (bench/compare-builds
# --record, then --compilers --record); every other file in it is a rendering of them.
BUILDS_RECORD, COMPILERS_RECORD = "builds.record.json", "compilers.record.json"
FILES = (BUILDS_RECORD, COMPILERS_RECORD)
# Between these two lines, the part of docs/machines.md that the README shows as it is.
BEGIN = "<!-- made by bench/machines-table: begin -->"
END = "<!-- made by bench/machines-table: end -->"


def machine_of(document):
    """(CPU name, family, model) of a record's machine."""
    machine = document["machine"]
    return machine["model_name"], str(machine["family"]), str(machine["model"])


def folder_name(document):
    """The machine's folder, from what its record says of it: the CPU's name (its vendor first,
    trademarks and the rated clock left out), family and model."""
    return folder_of(*machine_of(document))


def folder_of(name, family, model):
    name = re.sub(r"\((R|TM|tm)\)|@.*$|\bCPU\b", " ", name)
    slug = "-".join(re.findall(r"[a-z0-9]+", name.lower())) or "unknown-cpu"
    return f"{slug}-family-{family}-model-{model}"


def vendor_of(cpu):
    """The vendor_id of a CPU by the model name a report gives (the reports keep no vendor_id;
    every AMD model name starts with AMD)."""
    return "AuthenticAMD" if re.match(r"AMD\b", cpu) else None


def read_text(path, cap=inputs.TEXT):
    """A file's text, which must be UTF-8 (a report or CSV that is not was damaged on its way):
    a regular file, opened without waiting on a FIFO, of at most cap bytes."""
    return inputs.read_text(path, cap)


def load(path, kind=None):
    """A folder's record, whole by its schema and the rest (record.invalid), of this kind."""
    document = inputs.load_json(path)  # a regular file, bounded, strict JSON; else one line
    problem = record.invalid(document)
    if problem:
        raise Failure(f"{path}: not a whole results record: {problem}", 2)
    if kind is not None and document["kind"] != kind:
        raise Failure(f"{path}: a record of a {document['kind']} run, not of the {kind}' run", 2)
    return document


class Machine:
    def __init__(self, folder):
        self.folder = folder
        self.name = folder.name
        documents = {file: load(folder / file, kind)
                     for file, kind in ((BUILDS_RECORD, "builds"), (COMPILERS_RECORD, "compilers"))}
        for file in FILES:  # a machine's records are its folder's own, never read through a link
            path = folder / file
            if path.is_symlink() and path.resolve().parent != folder.resolve():
                raise Failure(f"{folder.name}/{file}: a link to {path.resolve()}, outside the "
                              "folder: a machine's folder holds its own records", 2)
        # Every record names this folder's machine: one copied in from another machine's folder
        # would publish its figures under this one.
        for file, document in documents.items():
            named = folder_name(document)
            if named != folder.name:
                raise Failure(f"{folder.name}/{file}: its machine is {named}, not the "
                              "folder's", 2)
        builds = documents[BUILDS_RECORD]
        if not builds["runs"]:
            raise Failure(f"{folder.name}/{BUILDS_RECORD}: no runs", 2)
        cpu, self.family, self.model = machine_of(builds)
        self.cpu = f"{cpu} (family {self.family}, model {self.model})"
        short = cpu_family_name(builds["machine"]["vendor"], self.family, self.model)
        # What the tables call it; read_machines falls back to the folder where two would share
        # a name.
        self.called = f"{short} ({self.family}/{self.model})" if short else self.name
        self.date, self.rounds = builds["date"][:10], str(builds["stopping"]["rounds"])
        # When the builds' run ended and the command that made it: what the page says made
        # each machine's figures.
        self.stamp, self.command = builds["date"], tuple(builds["command"])
        self.ranking = ranking(documents[COMPILERS_RECORD], f"{folder.name}/{COMPILERS_RECORD}")
        view = View(builds)
        names = view.names
        if DEFAULT not in names:
            raise Failure(f"{folder.name}/{BUILDS_RECORD}: no run of the build {DEFAULT}", 2)
        kind = view.cycle_unit()
        default = {member: view.per_pass(DEFAULT, "ns", member) for member in NUMBERS}
        self.builds = {}
        for name in names:
            self.builds[name] = {
                member: Build(view.per_pass(name, "ns", member),
                              None if kind is None else view.per_pass(name, kind, member),
                              None if kind is None else "counted" if kind == "cycles"
                              else "estimated", default[member], name == DEFAULT)
                for member in NUMBERS}
        # The default's time over each reference pass's in the same round, by ns.
        self.distance = {name: {member: paired_ratio(default[member],
                                                     view.per_pass(name, "ns", member))
                                for member in NUMBERS}
                         for name in REFERENCES if name in names}
        references = [name for name in REFERENCES if name in names]
        self.said = lambda where: distance_sentence(view, references, "ns", where) \
            if references else None
        self.sentence = self.said(self.called)
        # The L1 floor at the rate the CPU's vendor publishes: a property of the CPU, so known
        # for a record older than the floor too.
        self.floor = floor.floor(short)
        # One run of the default as the program printed it: the run whose int figure is the
        # median (the lower of two), both its lines.
        printed = sorted((tuple(run.printed_ns) for run in view.runs_of[DEFAULT]),
                         key=lambda pair: pair[0])
        self.printed = printed[(len(printed) - 1) // 2]
        self.runs = len(printed)
        # llvm-mca's model of each pass, where the record holds one.
        self.predictions = view.predictions


class Build:
    """One build's member on one machine: median ns per pass, cycles per pass (the median and
    the least) and per element where known, and the paired ratio to the machine's default by ns."""

    def __init__(self, ns, cycles, kind, default_ns, is_default):
        self.ns = statistics.median(ns)
        self.per_pass = None if cycles is None else statistics.median(cycles)
        # The least disturbed run's, as a distance to the L1 floor is judged by it.
        self.least = None if cycles is None else min(cycles)
        self.per_element = None if cycles is None else self.per_pass / ELEM_COUNT
        self.kind = kind
        self.ratio = ("1", "the default") if is_default else paired_ratio(ns, default_ns)


def ranking(document, where):
    """The compilers' record's ranking: (rank, build, ratio cell, verdict), as the report's
    ranking table gives them."""
    rows = []
    for row in document["ranking"] or []:
        cell = "n/a" if row["ratio"] is None else f"{row['ratio']:.3f}"
        if row["interval"] is not None and row["build"] != DEFAULT:
            cell += f" [{row['interval'][0]:.3f}, {row['interval'][1]:.3f}]"
        # The default's row said from its name: older records store "the reference" there.
        verdict = "the default" if row["build"] == DEFAULT else row["verdict"]
        rows.append((str(row["rank"]), row["build"], cell, verdict))
    if not rows:
        raise Failure(f"{where}: no ranking of the compilers", 2)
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
            machine.sentence = machine.said(machine.called)
    return machines
