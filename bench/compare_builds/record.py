"""The results record: one JSON document per run, holding what the run measured and what it
found, the machine, the builds and their proofs, every timed run, the stopping rule's decision,
the paired ratios and each build's anatomy; its words are left to the renderers. Its fields, and
their units, are in docs/record.md; bench/record.schema.json is its schema.

This module writes a record's text, reads one back and holds it to the schema. It imports
nothing that measures or renders: assemble.py makes a record, view.py reads one for the
renderers."""

import functools
import json
import math
from pathlib import Path

from compare_builds import Failure, inputs
from compare_builds.stats import LINE, grouped, placed_verdict, ratios, verdict
from compare_builds.view import DEFAULT, View

VERSION = 2  # the first whose runs hold their placement
READS = (1, VERSION)  # a version 1 record, older than placements, is read as it is
SCHEMA = Path(__file__).resolve().parent.parent / "record.schema.json"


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
    for k, build in enumerate(document["builds"]):
        if (build["kind"] == "default") != (build["name"] == DEFAULT):
            return (f"builds/{k}: {build['name']}, of kind {build['kind']}: the default build, "
                    f"and it alone, is of kind default and named {DEFAULT}")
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
    most = document["stopping"]["most"]
    if most is not None and document["stopping"]["rounds"] > most:
        return (f"stopping: {document['stopping']['rounds']} rounds, past the most asked, "
                f"{most}")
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
    return unheld(document)


def unheld(document):
    """Each stored paired ratio made again from the runs it is of, as the tool makes it: its
    median, interval, rounds, lowest, highest and verdict must be what the runs give, since the
    tables print the stored ratio and the sentences the runs' own. None where every one holds."""
    view = View(document)
    for k, entry in enumerate(document["ratios"]):
        pair, unit, member = (entry["build"], entry["to"]), entry["unit"], entry["member"]
        missing = [name for name in pair if name not in view.names]
        if missing:
            return f"ratios/{k}: a ratio of {missing[0]}, which builds does not list"
        if unit not in ("ns", "cycles"):  # no figure of the runs: the schema's to refuse
            continue
        if unit == "cycles" and not all(run.counted for name in pair
                                        for run in view.runs_of[name]):
            return f"ratios/{k}: by cycles, which a run of {' or '.join(pair)} lacks"
        own, other = (view.per_pass(name, unit, member) for name in pair)
        per_round, median, interval = ratios(own, other)
        made = {"median": median, "interval": None if interval is None else list(interval),
                "rounds": len(per_round), "lowest": min(per_round, default=None),
                "highest": max(per_round, default=None), "verdict": said(median, interval)}
        if "placements" in entry:  # its rounds at each pair of the two arrays' placements
            places = [view.placements(name, member) for name in pair]
            if None in places:
                return f"ratios/{k}: placements, where a run of {' or '.join(pair)} has none"
            made["placements"] = [
                {"placement": {"build": key[0], "to": key[1]}, "median": median,
                 "interval": None if interval is None else list(interval),
                 "rounds": len(rounds), "verdict": said(median, interval)}
                for key, (mine, theirs) in grouped(
                    [(a % LINE, b % LINE) for a, b in zip(*places)], own, other)
                for rounds, median, interval in [ratios(mine, theirs)]]
            made["verdict"] = placed_verdict(made["verdict"], [
                one["verdict"] for one in made["placements"]])
        stored = dict(entry)
        if "placements" in made and len(entry["placements"]) == len(made["placements"]):
            # Said by the pair that differs, not as the whole list.
            for n, one in enumerate(made.pop("placements")):
                stored[f"placements/{n}"], made[f"placements/{n}"] = entry["placements"][n], one
        for key, value in made.items():
            if not same(stored[key], value):
                return (f"ratios/{k}: {entry['build']} to {entry['to']}, {member} by {unit}: "
                        f"{key} {stored[key]!r}, where its runs give {value!r}")
    return None


def said(median, interval):
    """A ratio's verdict by its interval, as the tool records it; None without one."""
    return None if median is None or interval is None else verdict(interval)


def same(stored, made):
    """A stored figure is the one made again: floats to the last few bits (a record's JSON keeps
    every digit), everything else exactly."""
    if isinstance(stored, list) and isinstance(made, list):
        return len(stored) == len(made) and all(map(same, stored, made))
    if isinstance(stored, dict) and isinstance(made, dict):
        return stored.keys() == made.keys() and all(same(stored[key], made[key])
                                                     for key in stored)
    numbers = [isinstance(value, (int, float)) and not isinstance(value, bool)
               for value in (stored, made)]
    if all(numbers):
        return math.isclose(stored, made, rel_tol=1e-12)
    return stored == made and not any(numbers)
