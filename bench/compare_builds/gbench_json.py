"""Every run in Google Benchmark's JSON format, which its compare.py (Debian:
libbenchmark-tools) and the services that track benchmarks over time read.

One benchmark per member and build, named "int/default" as Google Benchmark names an instance
of a family: each round is one repetition of 1000 iterations (the region's passes), real_time
and cpu_time the region's exact ns per pass (the program reads one clock, so both are it), then
the mean, median, stddev and cv over the rounds, as its reporter writes them. Counters per
pass: counted_cycles_per_pass and instructions_per_pass where the CPU's counters counted them,
estimated_cycles_per_pass (ns times the measured clock) where they did not, so a tracker never
mixes an estimate with a count under one name; elements_read where the debug registers proved
it."""

import statistics

from compare_builds import inputs
from compare_builds.timed_region import PASS_COUNT
from compare_builds.view import MEMBERS
from compare_builds.words import ESTIMATED

COUNTERS = {"cycles": (("counted_cycles_per_pass", "cycles"),
                       ("instructions_per_pass", "instructions")),
            "estimated": (("estimated_cycles_per_pass", "estimated"),),
            None: ()}


def mean(values):
    return statistics.fmean(values)


def stddev(values):
    """The sample's, over n - 1, as Google Benchmark's."""
    return statistics.stdev(values)


def cv(values):
    return stddev(values) / mean(values) if mean(values) else 0.0


# Name, statistic and unit, in the order the reporter writes them: cv is a fraction of the mean.
AGGREGATES = (("mean", mean, "time"), ("median", statistics.median, "time"),
              ("stddev", stddev, "time"), ("cv", cv, "percentage"))


def benchmarks(view):
    """Each member's and build's repetitions, then its aggregates where there are two or more,
    as Google Benchmark gives them."""
    entries = []
    counters = COUNTERS[view.cycle_unit()]
    for family, member in enumerate(MEMBERS):
        for instance, build in enumerate(view.builds):
            name = build.name
            times = view.per_pass(name, "ns", member)
            figures = {counter: view.per_pass(name, unit, member)
                       for counter, unit in counters}
            read = build.proof.read
            if read is not None:
                figures["elements_read"] = [float(read[family])] * len(times)
            common = {"name": f"{member}/{name}", "family_index": family,
                      "per_family_instance_index": instance, "run_name": f"{member}/{name}"}
            for index, ns in enumerate(times):
                entries.append({**common, "run_type": "iteration", "repetitions": len(times),
                                "repetition_index": index, "threads": 1, "iterations": PASS_COUNT,
                                "real_time": ns, "cpu_time": ns, "time_unit": "ns",
                                **{counter: values[index] for counter, values in figures.items()}})
            if len(times) < 2:
                continue
            for aggregate, statistic, unit in AGGREGATES:
                value = statistic(times)
                entries.append({**common, "name": f"{member}/{name}_{aggregate}",
                                "run_type": "aggregate", "repetitions": len(times),
                                "threads": 1, "aggregate_name": aggregate,
                                "aggregate_unit": unit, "iterations": len(times),
                                "real_time": value, "cpu_time": value, "time_unit": "ns",
                                **{counter: statistic(values)
                                   for counter, values in figures.items()}})
    return entries


def render(view):
    """The JSON of a results record (a view.View): its context from what the record kept of
    the machine and how busy it was, its benchmarks from the record's runs."""
    m, busy = view.machine, view.busy
    clocks = view.clocks()
    fields = {"date": view.stamp, "host_name": m.host_name,
              "executable": view.command[0] if view.command else "compare-builds",
              "num_cpus": m.cpus}
    if clocks:
        fields["mhz_per_cpu"] = round(1000 * statistics.median(clocks))
    fields.update({"cpu_scaling_enabled": m.cpu_scaling_enabled,
                   "caches": list(m.caches), "load_avg": list(busy.load_averages),
                   "library_build_type": "release", "json_schema_version": 1,
                   "cpu_vendor": m.vendor, "cpu_family": m.family, "cpu_model": m.model,
                   "cpu_model_name": m.model_name,
                   "compilers": "; ".join(f"{c.name}: {c.version}" for c in view.compilers),
                   "pinned_cpu": busy.pinned_cpu,
                   "load_avg_1min_start": busy.load_average_start,
                   "load_avg_1min_end": busy.load_average_end,
                   "pinned_cpu_steal_percent": None if busy.steal_percent is None
                   else round(busy.steal_percent, 3),
                   "other_cpus_busy_percent": None if busy.other_cpus_busy_percent is None
                   else round(busy.other_cpus_busy_percent, 3),
                   "cycles": {"cycles": "counted", "estimated": ESTIMATED,
                              None: "none"}[view.cycle_unit()]})
    document = {"context": fields, "benchmarks": benchmarks(view)}
    return inputs.dumps(document, "Google Benchmark's JSON", indent=2) + "\n"
