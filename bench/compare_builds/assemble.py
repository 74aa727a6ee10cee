"""The one place a run's record is made: each measuring module's part (the builds and their
proofs, every timed run, the anatomy and its model, the floor, the stopping rule's outcome, the
ranking) put into the record's fields (docs/record.md), with this machine as host.py finds it.
A record is made once, at the end of a run, from the run's Findings and its Settings."""

import os
import shutil
from collections import Counter
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

from compare_builds import host
from compare_builds.builds import CONTROL, DEFAULT, OTHER_BUILDS, REFERENCES
from compare_builds.measured import NUMBERS, cycle_unit, per_pass, placements
from compare_builds.record import VERSION
from compare_builds.stats import LINE, grouped, placed_verdict, ratios


@dataclass(frozen=True)
class Findings:
    """What a run found, as the measuring modules give it: builds (name, compiler, flags,
    program); proofs {name: proofs.Proof}; results {name: [runs.Run]}; order (round, position,
    name) of each run as they ran; refusal: why the counters were refused, or None; outcome:
    the rounds run, their seconds and the stopping rule's last decision; passes {name:
    [anatomy.Pass]} (a build it could not read: one Pass whose problem says why); predictions
    [(name, bound.Prediction)] of each pass in the same order; loads and times: the load
    average and /proc/stat at the start and the end; ranked: compilers.rank's rows with
    --compilers, else None; floor: the machine's floor.Floor, or None."""
    builds: list
    proofs: dict
    results: dict
    order: list
    refusal: object
    rounds: int
    seconds: float
    decision: object
    passes: dict
    predictions: list
    loads: list
    times: list
    ranked: object
    floor: object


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
              "widest_bits": one.widest, "problem": one.problem,
              "fingerprint": getattr(one, "fingerprint", None)}
    if prediction is not None:
        fields["model"] = prediction._asdict()
    return fields


def build_fields(build, proof, passes, compilers, predictions=()):
    """predictions: llvm-mca's model of each of passes, in their order, or none."""
    name, cxx, flags, _ = build
    modelled = list(predictions) or [None] * len(passes)
    return {"name": name, "kind": kind(name, compilers), "compiler": cxx,
            "compiler_version": host.compiler_version(cxx), "flags": list(flags),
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


def ratio_fields(build, reference, member, unit, own, other, places=None, same_code=None):
    """A paired ratio's fields. places: each round's pair of the two builds' placements modulo a
    line, or None where the runs do not say; with them the ratio holds its figures at each pair,
    and is "faster" or "slower" only where it is so at each. same_code: whether the two passes
    are the same instructions, or None where not known."""
    per_round, median, interval = ratios(own, other)
    fields = {"build": build, "to": reference, "member": member, "unit": unit, "median": median,
              "interval": None if interval is None else list(interval),
              "rounds": len(per_round),
              "lowest": min(per_round) if per_round else None,
              "highest": max(per_round) if per_round else None,
              "verdict": said(median, interval)}
    if places is not None:
        fields["placements"] = [placed_fields(key, *ratios(mine, theirs))
                                for key, (mine, theirs) in grouped(places, own, other)]
        fields["verdict"] = placed_verdict(fields["verdict"],
                                           [one["verdict"] for one in fields["placements"]])
    if same_code is not None:
        fields["same_code"] = same_code
    return fields


def said(median, interval):
    return None if median is None or interval is None else \
        "faster" if interval[1] < 1 else "slower" if interval[0] > 1 else "no difference"


def placed_fields(key, per_round, median, interval):
    """The ratio of the rounds at one pair of placements (the build's, the other's)."""
    return {"placement": {"build": key[0], "to": key[1]}, "median": median,
            "interval": None if interval is None else list(interval), "rounds": len(per_round),
            "verdict": said(median, interval)}


def paired_places(places, name, other, member):
    """Each round's (build's, other's) placement of member modulo a line, or None."""
    if places is None:
        return None
    own, theirs = places(name, member), places(other, member)
    if own is None or theirs is None:
        return None
    return [(mine % LINE, ours % LINE) for mine, ours in zip(own, theirs)]


def same_code(fingerprints, name, other, member):
    """Whether two builds' passes of member are the same instructions; None where either's
    fingerprint is not known."""
    own = fingerprints.get(name, {}).get(member)
    theirs = fingerprints.get(other, {}).get(member)
    return None if own is None or theirs is None else own == theirs


def paired_ratios(names, figures, cycles, places=None, fingerprints=None):
    """Each build's paired ratio to the default by each unit the report compares by, and the
    default's and every build's to each reference pass. figures(name, unit, member): a build's
    figure per pass in each run, in round order (measured.per_pass of a run's results, or a
    record's view.View.per_pass); cycles: the runs' cycles, as measured.cycle_unit says.
    places(name, member): where its array started in each run, in the same order, or None
    (measured.placements, view.View.placements); fingerprints: {name: {member: the pass's
    fingerprint}}, where the anatomy read them."""
    fingerprints = fingerprints or {}

    def ratio(name, other, member, unit):
        return ratio_fields(name, other, member, unit, figures(name, unit, member),
                            figures(other, unit, member),
                            paired_places(places, name, other, member),
                            same_code(fingerprints, name, other, member))

    units = ("cycles", "ns") if cycles == "cycles" else ("ns",)
    found = []
    if DEFAULT not in names:
        return found
    for name in names:
        if name == DEFAULT:
            continue
        for unit in units:
            for member in NUMBERS:
                found.append(ratio(name, DEFAULT, member, unit))
    for reference in (name for name in REFERENCES if name in names):
        for name in names:
            if name in REFERENCES:
                continue
            for member in NUMBERS:
                found.append(ratio(name, reference, member, units[0]))
    return found


def ranking_fields(ranked):
    return [{"rank": place, "build": name, "compiler": cxx,
             "ratio": None if ratio == float("inf") else ratio,
             "interval": None if interval is None else list(interval), "verdict": said,
             "proven": proven}
            for place, (name, cxx, ratio, interval, said, proven) in enumerate(ranked, 1)]


def make(settings, found):
    """The record of one run: settings, the run's Settings; found, its Findings."""
    changed_above = sorted({run.changed_above for runs in found.results.values() for run in runs}
                           - {None})
    names = [name for name, _, _, _ in found.builds]
    seen = Counter()
    runs = []
    for round_number, position, name in found.order:
        runs.append(run_fields(round_number, position, name, found.results[name][seen[name]]))
        seen[name] += 1
    decision = found.decision
    return {
        "version": VERSION,
        "tool": "compare-builds",
        "kind": "compilers" if settings.compilers else "builds",
        "date": datetime.now().astimezone().isoformat(timespec="seconds"),
        "command": list(settings.command),
        "machine": host.machine(),
        "busy": host.busy(found.loads, found.times, settings.pinned_cpu),
        "compilers": compilers_list(found.builds),
        "counting": {"counted": found.refusal is None, "refusal": found.refusal,
                     "clock_changed_above_percent": changed_above[0] if changed_above else None},
        "builds": [build_fields(build, found.proofs[build[0]], found.passes.get(build[0], []),
                                settings.compilers,
                                [p for name, p in found.predictions if name == build[0]])
                   for build in found.builds],
        "runs": runs,
        "stopping": {"rule": "precision" if settings.adaptive else "fixed",
                     "most": settings.rounds, "precision": settings.precision,
                     "budget_seconds": settings.budget, "rounds": found.rounds,
                     "seconds": found.seconds, "why": decision.why,
                     "unresolved": [{"ratio": label, "spread": width}
                                    for label, width in decision.unresolved]},
        "ratios": paired_ratios(names, lambda *asked: per_pass(found.results, *asked),
                                cycle_unit(found.results),
                                lambda *asked: placements(found.results, *asked),
                                {name: {one.member: getattr(one, "fingerprint", None)
                                        for one in passes}
                                 for name, passes in found.passes.items()}),
        "ranking": None if found.ranked is None else ranking_fields(found.ranked),
        "floor": None if found.floor is None else found.floor._asdict(),
    }


def compilers_list(builds):
    """Each compiler once, however many names it was called by, with its version."""
    compilers = {}
    for _, cxx, _, _ in builds:
        compilers.setdefault(os.path.realpath(shutil.which(cxx) or cxx), cxx)
    return [{"name": Path(cxx).name, "version": host.compiler_version(cxx)}
            for cxx in sorted(compilers.values())]
