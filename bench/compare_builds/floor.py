"""The L1 floor: the fewest cycles a pass can take to load its array from the L1 data cache, at
the rate the CPU's vendor publishes, and each reference pass's cycles over it.

The rate is the core's own peak: its load pipes each taking one load of the widest width it
loads whole, every cycle, from L1. A pass cannot read its 4000 or 1000 bytes in fewer cycles;
loop control, the pass's result and anything the machine shares with other work add to it.
"""

import statistics
from collections import namedtuple
from pathlib import Path

from compare_builds.builds import LOADS_ONLY
from compare_builds.cpu_names import cpu_family_name
from compare_builds.timed_region import ELEM_COUNT, MEMBERS
from compare_builds.view import MEMBERS as NUMBERS

BYTES = {name: size * ELEM_COUNT for name, size in MEMBERS}  # a pass reads: 4000, 1000

# Bytes a cycle the core loads from L1, by the short name clang's -march=native gives the CPU
# (cpu_names.py's table), from each family's Software Optimization Guide, section "Load-Store
# Unit" of the microarchitecture chapter.
L1_LOADS = {
    "znver3": (64, "AMD, Software Optimization Guide for AMD EPYC 7003 Processors (publication "
                   "56665), Load-Store Unit: two 256-bit loads a cycle"),
    "znver4": (64, "AMD, Software Optimization Guide for the AMD Zen4 Microarchitecture "
                   "(publication 57647), Load-Store Unit: two 256-bit loads a cycle, a 512-bit "
                   "load taking two"),
    "znver5": (128, "AMD, Software Optimization Guide for the AMD Zen5 Microarchitecture "
                    "(publication 58455), Load-Store Unit: two 512-bit loads a cycle"),
}

# loads-only within these of the floor, by its least disturbed run, on an idle machine; beyond
# them the report says why it is not.
WITHIN = {"int": 1.10, "char": 1.25}

Floor = namedtuple("Floor", "cpu bytes_per_cycle source cycles")  # cycles: {member: cycles}


def floor(cpu):
    """The Floor of a CPU by its short name (None where not even that is known); bytes_per_cycle,
    source and cycles are None for a CPU not in the table."""
    if cpu not in L1_LOADS:
        return Floor(cpu, None, None, None)
    rate, source = L1_LOADS[cpu]
    return Floor(cpu, rate, source, {member: BYTES[member] / rate for member in NUMBERS})


def host_cpu(cpuinfo="/proc/cpuinfo"):
    """(vendor_id, family, model) of the first CPU in cpuinfo, None for a field not found."""
    info = {}
    try:
        text = Path(cpuinfo).read_text()
    except OSError:
        text = ""
    for line in text.splitlines():
        key, _, value = line.partition(":")
        info.setdefault(key.strip(), value.strip())
    return info.get("vendor_id"), info.get("cpu family"), info.get("model")


def host_name(cpuinfo="/proc/cpuinfo"):
    """The short name of this machine's CPU, as cpu_names.py's table gives it, or None."""
    vendor, family, model = host_cpu(cpuinfo)
    if vendor is None or family is None or model is None:
        return None
    try:
        return cpu_family_name(vendor, int(family), int(model))
    except ValueError:
        return None


Distance = namedtuple("Distance", "reference member least median ratio")  # ratio: least / floor


def distances(the_floor, figures):
    """[Distance] of each reference's member: figures is {reference: {member: [cycles per pass
    of each run]}}; empty where the floor is not known."""
    if the_floor.cycles is None:
        return []
    found = []
    for reference, members in figures.items():
        for member in NUMBERS:
            runs = sorted(members.get(member) or [])
            if not runs:
                continue
            found.append(Distance(reference, member, runs[0], statistics.median(runs),
                                  runs[0] / the_floor.cycles[member]))
    return found


def beyond(found, reference=LOADS_ONLY):
    """The Distances of the reference that are farther from the floor than WITHIN allows."""
    return [one for one in found if one.reference == reference and one.ratio > WITHIN[one.member]]


def number(value):
    return f"{value:.2f}".rstrip("0").rstrip(".") if value != int(value) else f"{int(value)}"


def floor_sentence(the_floor, unit):
    """What the floor is on this machine, or that it is not known."""
    if the_floor.cycles is None:
        named = f"this CPU ({the_floor.cpu})" if the_floor.cpu else "this CPU"
        return (f"The L1 floor: not known: no published load rate for {named} in this tool's "
                "table (bench/compare_builds/floor.py).")
    members = "\n".join(f"- {member} {number(the_floor.cycles[member])} cycles per pass "
                        f"({BYTES[member]} bytes)" for member in NUMBERS)
    said = (f"The L1 floor, at the published rate of {the_floor.bytes_per_cycle} bytes a cycle "
            f"for {the_floor.cpu} ({the_floor.source}):\n\n{members}")
    if unit is None:
        said += "\n\nThis run has no cycles to hold against it."
    return said


def distance_table(found, unit):
    """Each reference's cycles over the floor, by its least disturbed run and its median."""
    kind = "counted" if unit == "cycles" else "estimated"
    lines = [f"| reference | member | cycles per pass, least ({kind}) | median | "
             "least over the floor |", "|---|---|---:|---:|---:|"]
    for one in found:
        lines.append(f"| {one.reference} | {one.member} | {one.least:.1f} | {one.median:.1f} | "
                     f"{one.ratio:.2f}× the floor |")
    return lines


def why_not(far, unit, reasons):
    """The sentence on loads-only beyond WITHIN of the floor, with what this run knows of why:
    reasons, [str], from the run (how busy the machine was, the model's figures)."""
    if not far:
        return None
    members = "\n".join(f"- its {one.member} pass is {one.ratio:.2f}× the floor, beyond "
                        f"{WITHIN[one.member]:.2f}×" for one in far)
    said = list(reasons)
    if unit == "estimated":
        said.append("its cycles are estimated, the region's ns times the clock measured around "
                    "it, so they hold any preemption or stolen time inside the region")
    if not said:
        said.append("nothing this run measured explains it")
    return (f"{LOADS_ONLY} is not at the floor:\n\n{members}\n\nWhy not:\n\n"
            + "\n".join(f"- {one}" for one in said))


def section(the_floor, found, unit, reasons=lambda far: []):
    """The floor's lines of the report's "How far from the machine": found the Distances,
    unit the cycles' ("cycles", "estimated" or None), reasons a function of the Distances beyond
    WITHIN giving what the run knows of why."""
    lines = [floor_sentence(the_floor, unit)]
    if found:
        lines += ["", "Each reference's cycles over the floor:", "", *distance_table(found, unit)]
        far = beyond(found)
        sentence = why_not(far, unit, reasons(far))
        if sentence:
            lines += ["", sentence]
    return lines


# What a report holds the references against: the L1 floor (a Floor), llvm-mca's model of each
# pass ([(build, bound.Prediction)]) and the header's warnings on how busy the machine was.
Limits = namedtuple("Limits", "floor predictions warnings")
