"""A results record of made-up runs, made as bench/compare-builds makes its record, for the checks
that feed a renderer known figures: the renderers read nothing but a record's view."""

from collections import Counter


def record_of(builds, results, proofs, loads=(0.5, 0.5), times=({}, {}), cpu=None,
              executable="compare-builds"):
    """The record of builds [(name, compiler, flags, program)], their runs {name: [runs.Run]} in
    rounds (the n-th run of each build in round n, the builds in their order) and their proofs
    {name: a proofs.Proof, or anything with its status, read and why}; this machine as the tool
    finds it, and how busy it was from loads, times and the pinned cpu (host.busy's)."""
    from compare_builds import assemble, host
    from compare_builds.measured import cycle_unit, per_pass, placements
    from compare_builds.record import VERSION
    names = [name for name, _, _, _ in builds]
    rounds = max((len(runs) for runs in results.values()), default=0)
    order = [(number, position, name) for number in range(1, rounds + 1)
             for position, name in enumerate(names, 1) if len(results[name]) >= number]
    # A run made up without a placement: every array at a page's start.
    results = {name: [run if run.placement is not None else run._replace(placement=(0, 0))
                      for run in found] for name, found in results.items()}
    seen = Counter()
    runs = []
    for number, position, name in order:
        runs.append(assemble.run_fields(number, position, name, results[name][seen[name]]))
        seen[name] += 1
    counted = all(run.cycles is not None for found in results.values() for run in found)
    changed = sorted({run.changed_above for found in results.values() for run in found} - {None})
    return {
        "version": VERSION, "tool": "compare-builds", "kind": "builds",
        "date": "2027-01-04T08:00:00+00:00", "command": [executable],
        "machine": host.machine(), "busy": host.busy(list(loads), list(times), cpu),
        "compilers": [],
        "counting": {"counted": counted, "refusal": None if counted else "made up",
                     "clock_changed_above_percent": changed[0] if changed else None},
        "builds": [{"name": name, "kind": assemble.kind(name, False), "compiler": cxx,
                    "compiler_version": "", "flags": list(flags),
                    "proof": proof_fields(proofs[name]), "anatomy": []}
                   for name, cxx, flags, _ in builds],
        "runs": runs,
        "stopping": {"rule": "fixed", "most": rounds, "precision": None, "budget_seconds": None,
                     "rounds": rounds, "seconds": 0.0, "why": "most", "unresolved": []},
        "ratios": assemble.paired_ratios(names, lambda *asked: per_pass(results, *asked),
                                         cycle_unit(results),
                                         lambda *asked: placements(results, *asked)),
        "ranking": None, "floor": None}


def proof_fields(proof):
    """A proof's fields, where the made-up proof has no cache's fields."""
    from compare_builds import assemble
    from compare_builds.proofs import Proof
    if not isinstance(proof, Proof):
        proof = Proof(proof.status, proof.read, proof.why, getattr(proof, "made", None))
    return assemble.proof_fields(proof)


def view_of(builds, results, proofs, **busy):
    """The record_of's view, as a renderer takes it."""
    from compare_builds.view import View
    return View(record_of(builds, results, proofs, **busy))
