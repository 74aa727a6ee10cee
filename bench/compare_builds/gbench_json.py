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

import os
import platform
import re
import socket
import statistics
from datetime import datetime
from pathlib import Path

from compare_builds import inputs
from compare_builds.measured import (NUMBERS, compilers_named, cpu_shares, cycle_unit,
                                     measured_clocks, per_pass)
from compare_builds.runs import PASSES
from compare_builds.whole_file import write_text

SYSFS_CPU = Path("/sys/devices/system/cpu")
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


def cache_size(text):
    found = re.fullmatch(r"([0-9]+)([KMG]?)", text.strip())
    return int(found.group(1)) * 1024 ** " KMG".index(found.group(2) or " ") if found else 0


def cpu_count(cpu_list):
    """How many CPUs a sysfs list such as 0-3,8 names."""
    total = 0
    for part in filter(None, cpu_list.strip().split(",")):
        low, _, high = part.partition("-")
        total += int(high or low) - int(low) + 1
    return total


def caches(root=SYSFS_CPU / "cpu0" / "cache"):
    found = []
    for index in sorted(root.glob("index[0-9]*"), key=lambda path: int(path.name[5:])):
        try:
            read = {name: (index / name).read_text().strip()
                    for name in ("type", "level", "size", "shared_cpu_list")}
        except OSError:
            continue
        found.append({"type": read["type"], "level": int(read["level"]),
                      "size": cache_size(read["size"]),
                      "num_sharing": cpu_count(read["shared_cpu_list"])})
    return found


def scaling_enabled(root=SYSFS_CPU):
    """As Google Benchmark decides it: a governor other than "performance" on any CPU; false
    where there is no cpufreq (a guest, often)."""
    for governor in root.glob("cpu[0-9]*/cpufreq/scaling_governor"):
        try:
            if governor.read_text().strip() != "performance":
                return True
        except OSError:
            pass
    return False


def cpu_identity():
    info = {}
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        key, _, value = line.partition(":")
        info.setdefault(key.strip(), value.strip())

    def number(key):
        return int(info[key]) if info.get(key, "").isdigit() else None

    return {"cpu_vendor": info.get("vendor_id", platform.processor() or "unknown"),
            "cpu_family": number("cpu family"), "cpu_model": number("model"),
            "cpu_model_name": info.get("model name", "unknown")}


def context(builds, results, executable, pinned_cpu, loads, times):
    clocks = measured_clocks(results)
    shares = cpu_shares(times, pinned_cpu)
    fields = {"date": datetime.now().astimezone().isoformat(timespec="seconds"),
              "host_name": socket.gethostname(), "executable": executable,
              "num_cpus": os.cpu_count()}
    if clocks:  # the clock the estimate measured, the median over every region's two
        fields["mhz_per_cpu"] = round(1000 * statistics.median(clocks))
    fields.update({"cpu_scaling_enabled": scaling_enabled(), "caches": caches(),
                   "load_avg": [float(value) for value in
                                Path("/proc/loadavg").read_text().split()[:3]],
                   "library_build_type": "release", "json_schema_version": 1})
    # This tool's own fields, after Google Benchmark's.
    fields.update(cpu_identity())
    fields.update({
        "compilers": compilers_named(builds),
        "pinned_cpu": None if pinned_cpu is None else int(pinned_cpu),
        "load_avg_1min_start": loads[0], "load_avg_1min_end": loads[1],
        "pinned_cpu_steal_percent": None if shares is None else round(shares[0], 3),
        "other_cpus_busy_percent": None if shares is None or shares[2] is None
        else round(100 * shares[2], 3),
        "cycles": {"cycles": "counted", "estimated": "estimated at the measured clock",
                   None: "none"}[cycle_unit(results)]})
    return fields


def benchmarks(builds, results, proofs):
    """Each member's and build's repetitions, then its aggregates where there are two or more,
    as Google Benchmark gives them."""
    entries = []
    counters = COUNTERS[cycle_unit(results)]
    for family, member in enumerate(NUMBERS):
        for instance, (name, _, _, _) in enumerate(builds):
            times = per_pass(results, name, "ns", member)
            figures = {counter: per_pass(results, name, unit, member)
                       for counter, unit in counters}
            read = proofs[name].read
            if read is not None:
                figures["elements_read"] = [float(read[family])] * len(times)
            common = {"name": f"{member}/{name}", "family_index": family,
                      "per_family_instance_index": instance, "run_name": f"{member}/{name}"}
            for index, ns in enumerate(times):
                entries.append({**common, "run_type": "iteration", "repetitions": len(times),
                                "repetition_index": index, "threads": 1, "iterations": PASSES,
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


def text(builds, results, proofs, executable, pinned_cpu, loads, times):
    document = {"context": context(builds, results, executable, pinned_cpu, loads, times),
                "benchmarks": benchmarks(builds, results, proofs)}
    return inputs.dumps(document, "Google Benchmark's JSON", indent=2) + "\n"


def write(path, *run):
    """The JSON of one run (text's arguments), written whole or not at all."""
    write_text(path, text(*run))


def render(view):
    """The JSON of a results record (a record.View): its context from what the record kept of
    the machine and how busy it was, its benchmarks from the record's runs."""
    record = view.record
    m, busy = record["machine"], record["busy"]
    clocks = measured_clocks(view.results)
    fields = {"date": record["date"], "host_name": m.get("host_name", ""),
              "executable": record["command"][0] if record["command"] else "compare-builds",
              "num_cpus": m["cpus"]}
    if clocks:
        fields["mhz_per_cpu"] = round(1000 * statistics.median(clocks))
    fields.update({"cpu_scaling_enabled": m.get("cpu_scaling_enabled", False),
                   "caches": m.get("caches", []), "load_avg": busy.get("load_averages", []),
                   "library_build_type": "release", "json_schema_version": 1,
                   "cpu_vendor": m["vendor"], "cpu_family": m["family"], "cpu_model": m["model"],
                   "cpu_model_name": m["model_name"],
                   "compilers": "; ".join(f"{c['name']}: {c['version']}"
                                          for c in record["compilers"]),
                   "pinned_cpu": busy["pinned_cpu"],
                   "load_avg_1min_start": busy["load_average_start"],
                   "load_avg_1min_end": busy["load_average_end"],
                   "pinned_cpu_steal_percent": None if busy["steal_percent"] is None
                   else round(busy["steal_percent"], 3),
                   "other_cpus_busy_percent": None if busy["other_cpus_busy_percent"] is None
                   else round(busy["other_cpus_busy_percent"], 3),
                   "cycles": {"cycles": "counted", "estimated": "estimated at the measured clock",
                              None: "none"}[cycle_unit(view.results)]})
    document = {"context": fields, "benchmarks": benchmarks(view.builds, view.results,
                                                            view.proofs)}
    return inputs.dumps(document, "Google Benchmark's JSON", indent=2) + "\n"
