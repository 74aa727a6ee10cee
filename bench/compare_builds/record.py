"""The results record: one JSON document per run, holding what the run measured and what it
found, the machine, the builds and their proofs, every timed run, the stopping rule's decision,
the paired ratios and each build's anatomy; its words are left to the renderers. Its fields, and
their units, are in docs/record.md; bench/record.schema.json is its schema.

make() builds it from a run's parts; View reads one back into the shapes the renderers take."""

import functools
import json
import os
import platform
import re
import shutil
import socket
from collections import Counter
from datetime import datetime
from pathlib import Path

from compare_builds import Failure, anatomy, bound, floor, inputs, interrupts
from compare_builds.builds import CONTROL, DEFAULT, OTHER_BUILDS, REFERENCES
from compare_builds.measured import NUMBERS, compiler_version, cycle_unit, per_pass
from compare_builds.proofs import Proof
from compare_builds.report import busy_fields
from compare_builds.runs import Run
from compare_builds.stats import ratios

VERSION = 2  # the first whose runs hold their placement
READS = (1, VERSION)  # a version 1 record, older than placements, is read as it is
SCHEMA = Path(__file__).resolve().parent.parent / "record.schema.json"
# The /proc/cpuinfo flags that choose a build's code paths: what -march=native turns on, and
# which vector path the reference passes take.
CODE_PATH_FLAGS = ("sse2", "ssse3", "sse4_1", "sse4_2", "popcnt", "avx", "avx2", "fma", "bmi1",
                   "bmi2", "avx512f", "avx512dq", "avx512cd", "avx512bw", "avx512vl",
                   "avx512_vnni", "avx512vbmi", "avx512_vbmi2", "avx512_bf16", "avx_vnni",
                   "hypervisor")


def cpu_info():
    info = {}
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        key, _, value = line.partition(":")
        info.setdefault(key.strip(), value.strip())
    return info


def hypervisor(info):
    """None on bare metal; the hypervisor's vendor as lscpu names it ("KVM"), or "" where the
    CPU says it is virtual and nothing names the vendor."""
    if "hypervisor" not in info.get("flags", "").split():
        return None
    if shutil.which("lscpu"):
        found = re.search(r"^Hypervisor vendor:\s*(.+)$", interrupts.run(["lscpu"]).stdout,
                          re.M)
        if found:
            return found.group(1)
    return ""


def os_name():
    release = Path("/etc/os-release")
    found = re.search(r'^PRETTY_NAME="?([^"\n]*)', release.read_text(), re.M) \
        if release.exists() else None
    return found.group(1) if found else platform.system()


def machine():
    """This machine, as the record gives it."""
    from compare_builds.gbench_json import caches, scaling_enabled
    from compare_builds.machines import cpu_family_name
    info = cpu_info()

    def number(key):
        return int(info[key]) if info.get(key, "").isdigit() else None

    vendor = info.get("vendor_id", "unknown")
    family, model = number("cpu family"), number("model")
    flags = set(info.get("flags", "").split())
    return {"vendor": vendor, "model_name": info.get("model name", platform.processor()
                                                     or "unknown CPU"),
            "family": family, "model": model,
            "short_name": None if family is None or model is None
            else cpu_family_name(vendor, family, model),
            "cpus": os.cpu_count(), "hypervisor": hypervisor(info),
            "flags": [flag for flag in CODE_PATH_FLAGS if flag in flags],
            "os": os_name(), "kernel": platform.release(), "host_name": socket.gethostname(),
            "caches": caches(), "cpu_scaling_enabled": scaling_enabled()}


def busy(loads, times, cpu):
    """How busy the machine was: the 1-minute load average at the start and the end, all three
    at the end, and over the timed rounds the pinned CPU's ticks and stolen share and the other
    CPUs' busy share."""
    fields = busy_fields(loads, times, cpu)
    fields["load_averages"] = [float(value)
                               for value in Path("/proc/loadavg").read_text().split()[:3]]
    return fields


def kind(name, compilers):
    if name == DEFAULT:
        return "default"
    if name == CONTROL:
        return "control"
    if name in REFERENCES:
        return "reference"
    if compilers:
        return "compiler"
    return "portable" if name in OTHER_BUILDS else "variant"


def proof_fields(proof):
    return {"status": proof.status,
            "read": None if proof.read is None else dict(zip(NUMBERS, proof.read)),
            "why": proof.why,
            "origin": None if proof.status == "not proven" else
            "this run" if proof.made is None else "cache",
            "proven": proof.made, "cache_note": proof.cache_note,
            "cache_unwritten": proof.cache_unwritten}


def pass_fields(one, prediction=None):
    """A pass's anatomy, with llvm-mca's model of it (a bound.Prediction) where there is one."""
    fields = {"member": one.member, "instructions": one.instructions,
              "loads": dict(sorted(one.loads.items())), "adds": one.adds,
              "widest_bits": one.widest, "problem": one.problem}
    if prediction is not None:
        fields["model"] = prediction._asdict()
    return fields


def build_fields(build, proof, passes, compilers, predictions=()):
    """predictions: llvm-mca's model of each of passes, in their order, or none."""
    name, cxx, flags, _ = build
    modelled = list(predictions) or [None] * len(passes)
    return {"name": name, "kind": kind(name, compilers), "compiler": cxx,
            "compiler_version": compiler_version(cxx), "flags": list(flags),
            "proof": proof_fields(proof),
            "anatomy": [pass_fields(one, model) for one, model in zip(passes, modelled)]}


def member_fields(run, k):
    return {"ns": run.region_ns[k],
            "cycles": None if run.cycles is None else run.cycles[k],
            "instructions": None if run.instructions is None else run.instructions[k],
            "clock_before_ghz": run.clocks[k][0], "clock_after_ghz": run.clocks[k][1],
            "estimated_cycles": run.estimated[k], "clock_changed": run.changed[k]}


def run_fields(round_number, position, name, run):
    return {"round": round_number, "position": position, "build": name,
            "printed_ns": dict(zip(NUMBERS, run.printed)),
            "placement": dict(zip(NUMBERS, run.placement)),
            **{member: member_fields(run, k) for k, member in enumerate(NUMBERS)},
            "overhead": None if run.overhead is None else
            dict(zip(("cycles", "instructions"), run.overhead))}


def ratio_fields(build, reference, member, unit, own, other):
    per_round, median, interval = ratios(own, other)
    return {"build": build, "to": reference, "member": member, "unit": unit, "median": median,
            "interval": None if interval is None else list(interval), "rounds": len(per_round),
            "lowest": min(per_round) if per_round else None,
            "highest": max(per_round) if per_round else None,
            "verdict": None if median is None or interval is None else
            "faster" if interval[1] < 1 else "slower" if interval[0] > 1 else "no difference"}


def paired_ratios(names, results):
    """Each build's paired ratio to the default by each unit the report compares by, and the
    default's and every build's to each reference pass."""
    unit = cycle_unit(results)
    units = ("cycles", "ns") if unit == "cycles" else ("ns",)
    found = []
    if DEFAULT not in names:
        return found
    for name in names:
        if name == DEFAULT:
            continue
        for unit_ in units:
            for member in NUMBERS:
                found.append(ratio_fields(name, DEFAULT, member, unit_,
                                          per_pass(results, name, unit_, member),
                                          per_pass(results, DEFAULT, unit_, member)))
    for reference in (name for name in REFERENCES if name in names):
        for name in names:
            if name in REFERENCES:
                continue
            for member in NUMBERS:
                found.append(ratio_fields(name, reference, member, units[0],
                                          per_pass(results, name, units[0], member),
                                          per_pass(results, reference, units[0], member)))
    return found


def ranking_fields(ranked):
    return [{"rank": place, "build": name, "compiler": cxx,
             "ratio": None if ratio == float("inf") else ratio,
             "interval": None if interval is None else list(interval), "verdict": said,
             "proven": proven}
            for place, (name, cxx, ratio, interval, said, proven) in enumerate(ranked, 1)]


def make(args, builds, proofs, results, order, refusal, outcome, passes, loads, times, cpu,
         ranked, stopping, predictions=(), the_floor=None):
    """The record of one run. order: (round, position, name) of each run, as they ran; passes:
    {name: [anatomy.Pass]} (a build it could not read: one Pass whose problem says why);
    ranked: compilers.rank's rows with --compilers, else None; stopping: the rule asked, "fixed"
    or "precision", and its most rounds, precision and budget (each None where not asked);
    predictions: [(name, bound.Prediction)] of each pass of passes, in the same order; the_floor:
    the machine's floor.Floor, or None."""
    changed_above = sorted({run.changed_above for runs in results.values() for run in runs}
                           - {None})
    names = [name for name, _, _, _ in builds]
    seen = Counter()
    runs = []
    for round_number, position, name in order:
        runs.append(run_fields(round_number, position, name, results[name][seen[name]]))
        seen[name] += 1
    decision = outcome["decision"]
    return {
        "version": VERSION,
        "tool": "compare-builds",
        "kind": "compilers" if args.compilers else "builds",
        "date": datetime.now().astimezone().isoformat(timespec="seconds"),
        "command": list(args.command),
        "machine": machine(),
        "busy": busy(loads, times, cpu),
        "compilers": compilers_list(builds),
        "counting": {"counted": refusal is None, "refusal": refusal,
                     "clock_changed_above_percent": changed_above[0] if changed_above else None},
        "builds": [build_fields(build, proofs[build[0]], passes.get(build[0], []),
                                args.compilers,
                                [p for name, p in predictions if name == build[0]])
                   for build in builds],
        "runs": runs,
        "stopping": {"rule": stopping["rule"], "most": stopping["most"],
                     "precision": stopping["precision"], "budget_seconds": stopping["budget"],
                     "rounds": outcome["rounds"], "seconds": outcome["elapsed"],
                     "why": decision.why,
                     "unresolved": [{"ratio": label, "spread": width}
                                    for label, width in decision.unresolved]},
        "ratios": paired_ratios(names, results),
        "ranking": None if ranked is None else ranking_fields(ranked),
        "floor": None if the_floor is None else the_floor._asdict(),
    }


def compilers_list(builds):
    """Each compiler once, however many names it was called by, with its version."""
    compilers = {}
    for _, cxx, _, _ in builds:
        compilers.setdefault(os.path.realpath(shutil.which(cxx) or cxx), cxx)
    return [{"name": Path(cxx).name, "version": compiler_version(cxx)}
            for cxx in sorted(compilers.values())]


def text(record):
    """The record as it is written: what fits on a line on one line (a run, a flag list, a
    pass's counts), so that a record of thousands of runs stays readable and diffs by the run."""
    return dumped(record, "") + "\n"


def dumped(value, indent, whole=False):
    """value as JSON, on one line where whole or where it fits in 100 columns."""
    line = inputs.dumps(value, "the record", separators=(",", ":"), ensure_ascii=False)
    flat = isinstance(value, list) and not any(isinstance(item, (dict, list)) for item in value)
    if whole or not isinstance(value, (dict, list)) or not value or flat \
            or len(line) + len(indent) <= 100:
        return line
    inner = indent + " "
    if isinstance(value, dict):
        parts = [f"{inner}{inputs.dumps(key, 'the record')}: {dumped(item, inner)}"
                 if key != "runs" or not item else
                 f"{inner}\"runs\": [\n" + ",\n".join(f"{inner} {dumped(run, '', True)}"
                                                     for run in item) + f"\n{inner}]"
                 for key, item in value.items()]
        return "{\n" + ",\n".join(parts) + f"\n{indent}}}"
    return "[\n" + ",\n".join(inner + dumped(item, inner) for item in value) + f"\n{indent}]"


def load(path):
    """A record read from path, which must be a record of a version this tool reads (its schema
    is checked by the tests and, where python3-jsonschema is installed, here)."""
    document = inputs.load_json(path)  # a regular file, bounded, strict JSON; else one line
    problem = invalid(document)
    if problem:
        raise Failure(f"{path}: not a results record: {problem}", 2)
    return document


def invalid(document):
    """Why a document is not a record of a version this tool reads, or None: by the schema
    (with python3-jsonschema; without it, by its version alone) and by what the schema cannot
    say."""
    version = document.get("version") if isinstance(document, dict) else None
    if version not in READS or isinstance(version, bool):
        return f"version {version!r}, this tool reads versions {READS[0]} and {READS[1]}"
    try:
        import jsonschema
    except ImportError:  # the version is all that can be held to
        try:
            return incomplete(document)
        except (KeyError, TypeError, ValueError) as error:
            return f"lacks or mistypes {error}"
    errors = sorted(validator(jsonschema).iter_errors(document),
                    key=lambda error: [str(part) for part in error.absolute_path])
    if errors:
        where = "/".join(str(part) for part in errors[0].absolute_path) or "the document"
        return f"{where}: {errors[0].message}"
    return incomplete(document)


@functools.lru_cache(maxsize=None)
def validator(jsonschema):
    """The schema's validator, made once: a run of bench/machines-table reads several records."""
    return jsonschema.Draft7Validator(inlined(json.loads(SCHEMA.read_text())))


def inlined(schema):
    """The schema with each reference to its own definitions replaced by the definition: the
    same checks, without resolving a reference at each of a record's thousands of runs (a
    seventh of the validation's time)."""
    definitions = schema.get("definitions", {})

    def resolved(node):
        if isinstance(node, dict):
            reference = node.get("$ref", "")
            if len(node) == 1 and reference.startswith("#/definitions/"):
                return resolved(definitions[reference[len("#/definitions/"):]])
            return {key: resolved(value) for key, value in node.items()}
        if isinstance(node, list):
            return [resolved(value) for value in node]
        return node

    return resolved(schema)


def incomplete(document):
    """What the schema cannot say: every run is of a build the record lists, and each of its
    rounds ran every build once; None where that holds."""
    names = [build["name"] for build in document["builds"]]
    if len(set(names)) != len(names):
        return f"builds: a name twice: {names}"
    rounds = {}
    for k, run in enumerate(document["runs"]):
        if run["build"] not in names:
            return f"runs/{k}: a run of {run['build']}, which builds does not list"
        held = rounds.setdefault(run["round"], [])
        if run["build"] in held:
            return f"runs/{k}: a second run of {run['build']} in round {run['round']}"
        held.append(run["build"])
    for number in range(1, document["stopping"]["rounds"] + 1 if document["runs"] else 1):
        missing = [name for name in names if name not in rounds.get(number, [])]
        if missing:
            return (f"runs: round {number} has no run of {', '.join(missing)}, of the "
                    f"{document['stopping']['rounds']} rounds stopping states")
    if document["runs"] and max(rounds) > document["stopping"]["rounds"]:
        return f"runs: round {max(rounds)}, past the {document['stopping']['rounds']} rounds stated"
    counted = document["counting"]["counted"]
    for k, run in enumerate(document["runs"]):
        if counted and (run["overhead"] is None or None in [
                run[member][key] for member in ("int", "char") for key in ("cycles",
                                                                            "instructions")]):
            return f"runs/{k}: counted, the counting says, but without its counts"
        for member in ("int", "char"):
            fields = run[member]
            clocked = None not in (fields["clock_before_ghz"], fields["clock_after_ghz"])
            if clocked != (fields["estimated_cycles"] is not None):
                return (f"runs/{k}/{member}: estimated cycles {fields['estimated_cycles']} "
                        f"with the clocks {fields['clock_before_ghz']} and "
                        f"{fields['clock_after_ghz']}: an estimate needs both, and both make one")
    if document["kind"] == "compilers":
        ranked = [row["build"] for row in document["ranking"] or []]
        expected = [name for name, build in zip(names, document["builds"])
                    if build["kind"] != "reference"]
        if sorted(ranked) != sorted(expected):
            return f"ranking: ranks {ranked}, not each compiler of builds once ({expected})"
    return None


class View:
    """A record in the shapes the renderers take: builds as (name, compiler, flags, None),
    results {name: [Run]}, proofs {name: Proof}, passes [(name, anatomy.Pass)]."""

    def __init__(self, record):
        self.record = record
        self.builds = [(b["name"], b["compiler"], b["flags"], None) for b in record["builds"]]
        self.kinds = {b["name"]: b["kind"] for b in record["builds"]}
        self.proofs = {b["name"]: proof_of(b["proof"]) for b in record["builds"]}
        self.results = {name: [] for name, _, _, _ in self.builds}
        counted = record["counting"]["counted"]
        changed_above = record["counting"]["clock_changed_above_percent"]
        for run in record["runs"]:
            self.results[run["build"]].append(run_of(run, counted, changed_above))
        self.passes = [(b["name"], pass_of(one)) for b in record["builds"] for one in b["anatomy"]]
        # llvm-mca's model of each pass and the L1 floor: absent from records older than them.
        self.predictions = [(b["name"], bound.Prediction(**one["model"]))
                            for b in record["builds"] for one in b["anatomy"] if "model" in one]
        found = record.get("floor")
        self.floor = None if found is None else floor.Floor(**found)
        self.refusal = record["counting"]["refusal"]
        self.rounds = record["stopping"]["rounds"]
        self.date = record["date"][:10]

    def machine_line(self):
        """The machine as the report's first lines name it."""
        m = self.record["machine"]
        text = (f"{m['model_name']} (family {m['family']}, model {m['model']}), "
                f"{m['cpus']} vCPUs")
        if m["hypervisor"] is not None:
            text += f", a {m['hypervisor']} guest" if m["hypervisor"] else ", a virtual machine"
        return f"{text}; {m['os']}, Linux {m['kernel']}"

    def pinned(self):
        cpu = self.record["busy"]["pinned_cpu"]
        return "not pinned (no taskset: util-linux)" if cpu is None else f"pinned to CPU {cpu}"


def proof_of(fields):
    read = fields["read"]
    return Proof(fields["status"], None if read is None else (read["int"], read["char"]),
                 fields["why"], fields["proven"] if fields["origin"] == "cache" else None,
                 fields.get("cache_note"), fields.get("cache_unwritten"))


def run_of(fields, counted, changed_above):
    members = [fields[member] for member in NUMBERS]
    overhead = fields["overhead"]
    both = counted and overhead is not None and None not in [
        m[key] for m in members for key in ("cycles", "instructions")]
    return Run(tuple(fields["printed_ns"][member] for member in NUMBERS),
               tuple(m["ns"] for m in members),
               tuple(m["cycles"] for m in members) if both else None,
               tuple(m["instructions"] for m in members) if both else None,
               (overhead["cycles"], overhead["instructions"]) if both else None,
               tuple((m["clock_before_ghz"], m["clock_after_ghz"]) for m in members),
               tuple(m["estimated_cycles"] for m in members),
               tuple(m["clock_changed"] for m in members), changed_above,
               None if "placement" not in fields else
               tuple(fields["placement"][member] for member in NUMBERS))


def pass_of(fields):
    one = anatomy.Pass(fields["member"])
    one.instructions = fields["instructions"]
    one.loads = Counter(fields["loads"])
    one.adds = fields["adds"]
    one.widest = fields["widest_bits"]
    one.problem = fields["problem"]
    return one
