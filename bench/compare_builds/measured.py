"""A run's figures as the measuring code holds them, while the rounds run and before the record
is made: each figure of a build's runs.Run, and which cycles the runs have. The stopping rule,
the compilers' ranking and the record's paired ratios read the runs through these; a renderer
reads the record's instead (view.View.per_pass)."""

from compare_builds.timed_region import PASS_COUNT
from compare_builds.view import MEMBERS as NUMBERS


def per_pass(results, name, unit, member):
    """One figure of every run of a build, per pass: exact ns from the record; cycles or
    instructions less the counting's own overhead in that run; or ("estimated") the region's ns
    times the clock measured around it."""
    runs, k = results[name], NUMBERS.index(member)
    if unit == "ns":
        return [run.region_ns[k] / PASS_COUNT for run in runs]
    if unit == "estimated":
        return [run.estimated[k] / PASS_COUNT for run in runs]
    if unit == "cycles":
        return [(run.cycles[k] - run.overhead[0]) / PASS_COUNT for run in runs]
    return [(run.instructions[k] - run.overhead[1]) / PASS_COUNT for run in runs]


def have_counters(results):
    return all(run.cycles is not None for runs in results.values() for run in runs)


def have_estimates(results):
    return all(None not in run.estimated for runs in results.values() for run in runs)


def cycle_unit(results):
    """Which cycles a run has: "cycles" where counted, "estimated" where only the clock was
    measured, None where neither is known for every run."""
    return "cycles" if have_counters(results) else "estimated" if have_estimates(results) else None


def placements(results, name, member):
    """Where a build's array of member started in each of its runs (modulo 4096), or None where a
    run does not say (runs made up by the tests)."""
    runs, k = results[name], NUMBERS.index(member)
    if any(run.placement is None for run in runs):
        return None
    return [run.placement[k] for run in runs]
