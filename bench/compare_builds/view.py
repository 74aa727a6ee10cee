"""A results record read back as typed, read-only values that mirror its schema's fields
(docs/record.md), and the figures every renderer takes from its runs.

The renderers read a run only through this: the record's own names and units, never the
measuring code's shapes, so that a record written by an older run renders as it did."""

from collections import namedtuple
from dataclasses import dataclass
from types import MappingProxyType

from compare_builds.stats import percentiles
from compare_builds.timed_region import ELEM_COUNT, PASS_COUNT
from compare_builds.timed_region import MEMBERS as SIZED

MEMBERS = tuple(name for name, _ in SIZED)  # "int", "char": in the order the program runs them
# What every record calls its default build, the one of kind "default" (record.py holds the two
# together): the renderers find the default by it, never by bench/passes.txt's order.
DEFAULT = "default"
ByMember = namedtuple("ByMember", MEMBERS)  # a figure of each member: printed ns, a proof's read


@dataclass(frozen=True)
class Machine:
    vendor: str
    model_name: str
    family: object
    model: object
    short_name: object
    cpus: int
    hypervisor: object
    flags: object  # tuple of the CPU's code-path flags, or None where not kept
    os: str
    kernel: str
    host_name: str = ""  # absent from records older than it, as are the caches and governor
    caches: tuple = ()
    cpu_scaling_enabled: bool = False


@dataclass(frozen=True)
class Busy:
    load_average_start: float
    load_average_end: float
    pinned_cpu: object
    steal_percent: object
    steal_ticks: object
    ticks: object
    other_cpus_busy_percent: object
    load_averages: tuple = ()


@dataclass(frozen=True)
class Compiler:
    name: str
    version: str


@dataclass(frozen=True)
class Counting:
    counted: bool
    refusal: object
    clock_changed_above_percent: object


@dataclass(frozen=True)
class Proof:
    status: str  # "valid", "invalid" or "not proven"
    read: object  # ByMember of the elements each pass read, or None
    why: str
    origin: object  # "this run", "cache", or None where not proven
    proven: object
    cache_note: object = None
    cache_unwritten: object = None


@dataclass(frozen=True)
class Model:
    """llvm-mca's model of a pass: a bound.Prediction's fields, as the record keeps them."""
    member: str
    cycles: object
    kind: object
    resource: object
    pressure: object
    chain: object
    asked: object
    model: object
    version: object
    problem: object


@dataclass(frozen=True)
class Pass:
    """A pass's anatomy: what one pass of a member executes, or why it could not be counted."""
    member: str
    instructions: int
    loads: MappingProxyType
    adds: int
    widest_bits: int
    problem: object
    model: object = None  # a Model, where llvm-mca modelled the pass
    # Its instructions' fingerprint, code addresses aside (anatomy.fingerprint), or None in a
    # record older than it.
    fingerprint: object = None


@dataclass(frozen=True)
class Build:
    name: str
    kind: str
    compiler: str
    compiler_version: str
    flags: tuple
    proof: Proof
    anatomy: tuple  # of Pass


@dataclass(frozen=True)
class Member:
    ns: int
    cycles: object
    instructions: object
    clock_before_ghz: object
    clock_after_ghz: object
    estimated_cycles: object
    clock_changed: bool


@dataclass(frozen=True)
class Overhead:
    cycles: int
    instructions: int


@dataclass(frozen=True)
class Run:
    round: int
    position: int
    build: str
    printed_ns: ByMember
    int: Member
    char: Member
    overhead: object  # an Overhead, or None
    counted: bool  # the counting counted and this run holds every count
    # Where each array started, its first element's address modulo 4096: a ByMember, or None in
    # a record older than placements (version 1).
    placement: object = None

    def member(self, name):
        return self.int if name == "int" else self.char


@dataclass(frozen=True)
class Unresolved:
    ratio: str
    spread: float


@dataclass(frozen=True)
class Stopping:
    rule: str
    most: object
    precision: object
    budget_seconds: object
    rounds: int
    seconds: object
    why: str
    unresolved: tuple


@dataclass(frozen=True)
class Placed:
    """A paired ratio of the rounds at one pair of placements modulo a line."""
    build: int  # where the build's array started, modulo 64
    to: int  # and the other's
    median: object
    interval: object
    rounds: int
    verdict: object


@dataclass(frozen=True)
class Ratio:
    build: str
    to: str
    member: str
    unit: str
    median: object
    interval: object  # (low, high), or None
    rounds: int
    lowest: object
    highest: object
    verdict: object  # "mixed" too, where placements disagree
    placements: tuple = ()  # of Placed; none in a record older than placements
    same_code: object = None  # True where both passes are the same instructions; None unknown


@dataclass(frozen=True)
class Ranking:
    rank: int
    build: str
    compiler: str
    ratio: object
    interval: object
    verdict: str
    proven: object


@dataclass(frozen=True)
class Floor:
    cpu: object
    bytes_per_cycle: object
    source: object
    cycles: object  # {member: cycles}, read-only, or None


def pair(fields):
    return None if fields is None else ByMember(fields["int"], fields["char"])


def ratio_of(fields):
    placed = tuple(Placed(one["placement"]["build"], one["placement"]["to"], one["median"],
                          interval(one["interval"]), one["rounds"], one["verdict"])
                   for one in fields.get("placements", ()))
    return Ratio(**{**fields, "interval": interval(fields["interval"]), "placements": placed})


def interval(values):
    """A list of the record's (an interval, the flags) as a tuple; None stays None."""
    return None if values is None else tuple(values)


def proof_of(fields):
    return Proof(fields["status"], pair(fields["read"]), fields["why"], fields["origin"],
                 fields["proven"], fields.get("cache_note"), fields.get("cache_unwritten"))


def pass_of(fields):
    model = fields.get("model")  # absent from records older than the model
    return Pass(fields["member"], fields["instructions"], MappingProxyType(dict(fields["loads"])),
                fields["adds"], fields["widest_bits"], fields["problem"],
                None if model is None else Model(**model), fields.get("fingerprint"))


def build_of(fields):
    return Build(fields["name"], fields["kind"], fields["compiler"], fields["compiler_version"],
                 tuple(fields["flags"]), proof_of(fields["proof"]),
                 tuple(pass_of(one) for one in fields["anatomy"]))


def run_of(fields, counted):
    members = [Member(**fields[member]) for member in MEMBERS]
    overhead = fields["overhead"]
    whole = counted and overhead is not None and None not in [
        getattr(m, key) for m in members for key in ("cycles", "instructions")]
    return Run(fields["round"], fields["position"], fields["build"], pair(fields["printed_ns"]),
               *members, None if overhead is None else Overhead(**overhead), whole,
               None if "placement" not in fields else pair(fields["placement"]))


def floor_of(fields):
    if fields is None:  # a record older than the floor
        return None
    cycles = fields["cycles"]
    return Floor(fields["cpu"], fields["bytes_per_cycle"], fields["source"],
                 None if cycles is None else MappingProxyType(dict(cycles)))


def stopping_of(fields):
    return Stopping(fields["rule"], fields["most"], fields["precision"],
                    fields["budget_seconds"], fields["rounds"], fields["seconds"], fields["why"],
                    tuple(Unresolved(**one) for one in fields["unresolved"]))


class View:
    """A record (a dict, as record.load gives it) as typed fields; the figures of its runs by
    build, member and unit."""

    def __init__(self, record):
        m = record["machine"]
        self.tool, self.kind = record["tool"], record["kind"]
        self.stamp = record["date"]  # when the run ended, to the second, with its offset
        self.date = self.stamp[:10]
        self.command = tuple(record["command"])
        self.machine = Machine(**{**m, "flags": interval(m["flags"]),
                                  "caches": tuple(m.get("caches", ()))})
        self.busy = Busy(**{**record["busy"],
                            "load_averages": tuple(record["busy"].get("load_averages", ()))})
        self.compilers = tuple(Compiler(**one) for one in record["compilers"])
        self.counting = Counting(**record["counting"])
        self.builds = tuple(build_of(one) for one in record["builds"])
        self.runs = tuple(run_of(one, self.counting.counted) for one in record["runs"])
        self.stopping = stopping_of(record["stopping"])
        self.ratios = tuple(ratio_of(one) for one in record["ratios"])
        self.ranking = None if record["ranking"] is None else tuple(
            Ranking(**{**one, "interval": interval(one["interval"])})
            for one in record["ranking"])
        self.floor = floor_of(record.get("floor"))
        self.names = tuple(build.name for build in self.builds)
        self.by_name = {build.name: build for build in self.builds}
        self.runs_of = {name: [] for name in self.names}
        for run in self.runs:
            self.runs_of[run.build].append(run)
        # Each pass, and llvm-mca's model of it where there is one, by build: as the tables
        # list them.
        self.passes = [(build.name, one) for build in self.builds for one in build.anatomy]
        self.predictions = [(name, one.model) for name, one in self.passes if one.model]

    @property
    def rounds(self):
        return self.stopping.rounds

    @property
    def refusal(self):
        return self.counting.refusal

    def proof(self, name):
        return self.by_name[name].proof

    def machine_line(self):
        """The machine as the report's first lines name it."""
        m = self.machine
        text = (f"{m.model_name} (family {m.family}, model {m.model}), "
                f"{m.cpus} vCPUs")
        if m.hypervisor is not None:
            text += f", a {m.hypervisor} guest" if m.hypervisor else ", a virtual machine"
        return f"{text}; {m.os}, Linux {m.kernel}"

    def pinned(self):
        cpu = self.busy.pinned_cpu
        return "not pinned (no taskset: util-linux)" if cpu is None else f"pinned to CPU {cpu}"

    # ---- the figures of the runs: what every table, the JSON and the picture are made of ----

    def per_pass(self, name, unit, member):
        """One figure of every run of a build, per pass: exact ns; cycles or instructions less
        the counting's own overhead in that run; or ("estimated") the region's ns times the
        clock measured around it."""
        runs = self.runs_of[name]
        if unit == "ns":
            return [run.member(member).ns / PASS_COUNT for run in runs]
        if unit == "estimated":
            return [run.member(member).estimated_cycles / PASS_COUNT for run in runs]
        if unit == "cycles":
            return [(run.member(member).cycles - run.overhead.cycles) / PASS_COUNT
                    for run in runs]
        return [(run.member(member).instructions - run.overhead.instructions) / PASS_COUNT
                for run in runs]

    def placements(self, name, member):
        """Where a build's array of member started in each run, modulo 4096, in the order of
        per_pass; None in a record older than placements."""
        runs = self.runs_of[name]
        if not runs or any(run.placement is None for run in runs):
            return None
        return [getattr(run.placement, member) for run in runs]

    def placed(self):
        """Whether the record says where its runs' arrays started (version 2 on)."""
        return bool(self.runs) and all(run.placement is not None for run in self.runs)

    def per_element(self, name, unit, member):
        """The median over the runs of a figure per pass, over the elements a pass reads."""
        return percentiles(self.per_pass(name, unit, member))[2] / ELEM_COUNT

    def have_counters(self):
        return all(run.counted for run in self.runs)

    def have_estimates(self):
        return all(run.member(member).estimated_cycles is not None for run in self.runs
                   for member in MEMBERS)

    def cycle_unit(self):
        """Which cycles a report shows: "cycles" where counted, "estimated" where only the
        clock was measured, None where neither is known for every run."""
        return "cycles" if self.have_counters() else "estimated" if self.have_estimates() \
            else None

    def clocks(self):
        """Every clock the preload measured, in GHz: each region's before and after."""
        return [clock for run in self.runs for member in MEMBERS
                for clock in (run.member(member).clock_before_ghz,
                              run.member(member).clock_after_ghz) if clock is not None]

    def ratio(self, build, to, member, unit):
        """The record's paired ratio of build to `to`, or None where it holds none."""
        return next((one for one in self.ratios if one.build == build and one.to == to
                     and one.member == member and one.unit == unit), None)
