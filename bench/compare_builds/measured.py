"""What a run's results hold, and where they were measured: each figure of a build's runs, which
cycles the runs have, the clocks the preload measured; the CPU, the system and the compilers.
The report, the JSON, the picture, the stopping rule and the machines' table all read a run
through these."""

import os
import platform
import re
import shutil
from pathlib import Path

from compare_builds import interrupts
from compare_builds.runs import ELEMENTS, PASSES
from compare_builds.stats import percentiles

NUMBERS = ("int", "char")


ESTIMATED = "estimated at the measured clock"


def per_pass(results, name, unit, member):
    """One figure of every run of a build, per pass: exact ns from the record; cycles or
    instructions less the counting's own overhead in that run; or ("estimated") the region's ns
    times the clock measured around it."""
    runs, k = results[name], NUMBERS.index(member)
    if unit == "ns":
        return [run.region_ns[k] / PASSES for run in runs]
    if unit == "estimated":
        return [run.estimated[k] / PASSES for run in runs]
    if unit == "cycles":
        return [(run.cycles[k] - run.overhead[0]) / PASSES for run in runs]
    return [(run.instructions[k] - run.overhead[1]) / PASSES for run in runs]


def have_counters(results):
    return all(run.cycles is not None for runs in results.values() for run in runs)


def have_estimates(results):
    return all(None not in run.estimated for runs in results.values() for run in runs)


def cycle_unit(results):
    """Which cycles a report shows: "cycles" where counted, "estimated" where only the clock
    was measured, None where neither is known for every run."""
    return "cycles" if have_counters(results) else "estimated" if have_estimates(results) else None


def cycles_label(unit):
    return "counted" if unit == "cycles" else ESTIMATED


def measured_clocks(results):
    """Every clock the preload measured, in GHz: each region's before and after."""
    return [clock for runs in results.values() for run in runs for pair in run.clocks
            for clock in pair if clock is not None]


def cpu_description():
    info = {}
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        key, _, value = line.partition(":")
        info.setdefault(key.strip(), value.strip())
    text = (f"{info.get('model name', platform.processor() or 'unknown CPU')} (family "
            f"{info.get('cpu family', '?')}, model {info.get('model', '?')}), "
            f"{os.cpu_count()} vCPUs")
    if "hypervisor" in info.get("flags", "").split():
        vendor = "a virtual machine"
        if shutil.which("lscpu"):
            found = re.search(r"^Hypervisor vendor:\s*(.+)$", interrupts.run(["lscpu"]).stdout,
                              re.M)
            vendor = f"a {found.group(1)} guest" if found else vendor
        text += f", {vendor}"
    return text


def os_description():
    release = Path("/etc/os-release")
    found = re.search(r'^PRETTY_NAME="?([^"\n]*)', release.read_text(), re.M) if release.exists() else None
    return f"{found.group(1) if found else platform.system()}, Linux {platform.release()}"


def compiler_version(cxx):
    return interrupts.run([cxx, "--version"]).stdout.splitlines()[0]


def compilers_named(builds):
    """Each compiler the builds used and its version, once however many names it was called by:
    "clang++: Debian clang version 14.0.6; g++: ..."."""
    compilers = {}
    for _, cxx, _, _ in builds:
        compilers.setdefault(os.path.realpath(shutil.which(cxx) or cxx), cxx)
    return "; ".join(f"{Path(cxx).name}: {compiler_version(cxx)}"
                     for cxx in sorted(compilers.values()))


def cpu_shares(times, cpu):
    """Over the timed rounds, from /proc/stat at their start and end: the pinned CPU's stolen
    share of its time in percent, its ticks, and the other CPUs' busy share (a fraction, None
    where they spent no tick); None where the pinned CPU is not known."""
    start, end = times
    own = f"cpu{cpu}"
    if cpu is None or own not in start or own not in end:
        return None
    spent = [after - before for before, after in zip(start[own], end[own])]
    steal = 100 * spent[7] / sum(spent) if sum(spent) else 0.0
    others = [name for name in end if re.fullmatch(r"cpu[0-9]+", name) and name != own
              and name in start]
    total = sum(after - before for name in others for before, after in zip(start[name],
                                                                           end[name]))
    idle = sum(end[name][k] - start[name][k] for name in others for k in (3, 4))
    return steal, spent, (total - idle) / total if total else None


def cycles_per_element(results, name, unit, member):
    """The median over the runs of cycles per pass, over the elements a pass reads."""
    return percentiles(per_pass(results, name, unit, member))[2] / ELEMENTS
