"""The Markdown report: the machine, the compilers, each build's flags, and the tables."""

import os
import platform
import re
import shutil
import subprocess
from datetime import date
from pathlib import Path

from compare_builds.builds import DEFAULT
from compare_builds.stats import paired_ratio, percentiles

NUMBERS = ("int", "char")


def number(value):
    return f"{value:g}" if isinstance(value, int) or value == int(value) else f"{value:.1f}"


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
            found = re.search(r"^Hypervisor vendor:\s*(.+)$",
                              subprocess.run(["lscpu"], capture_output=True, text=True).stdout,
                              re.M)
            vendor = f"a {found.group(1)} guest" if found else vendor
        text += f", {vendor}"
    return text


def os_description():
    release = Path("/etc/os-release")
    found = re.search(r'^PRETTY_NAME="?([^"\n]*)', release.read_text(), re.M) if release.exists() else None
    return f"{found.group(1) if found else platform.system()}, Linux {platform.release()}"


def compiler_version(cxx):
    return subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0]


def header(builds, args, machine, pinned):
    # One line per compiler, however many names it was called by.
    compilers = {}
    for _, cxx, _, _ in builds:
        compilers.setdefault(os.path.realpath(shutil.which(cxx) or cxx), cxx)
    lines = [f"Machine: {machine}.",
             "Compilers: " + "; ".join(f"{Path(cxx).name}: {compiler_version(cxx)}"
                                       for cxx in sorted(compilers.values())) + ".",
             f"{date.today().isoformat()}: {args.runs} round{'' if args.runs == 1 else 's'}, "
             f"each running every build once in rotating order, {pinned}; numbers are the "
             "program's own, ns per pass.",
             "", "Builds:"]
    for name, cxx, flags, _ in builds:
        lines.append(f"- {name}: `{Path(cxx).name} {' '.join(flags)}`")
    return "\n".join(lines)


def tables(builds, results):
    cells = " | ".join(f"{n} {s}" for n in NUMBERS for s in ("min", "p10", "median", "p90", "max"))
    lines = ["| build | " + cells + " |", "|---|" + "---:|" * 10]
    for name, _, _, _ in builds:
        row = [number(v) for numbers in zip(*results[name]) for v in percentiles(list(numbers))]
        lines.append(f"| {'**' + name + '**' if name == DEFAULT else name} | {' | '.join(row)} |")
    lines += ["", "| build | int ratio to default [95% CI] | int | char ratio to default "
              "[95% CI] | char |", "|---|---:|---|---:|---|"]
    default = list(zip(*results[DEFAULT]))
    for name, _, _, _ in builds:
        if name == DEFAULT:
            lines.append(f"| **{name}** | 1 | the reference | 1 | the reference |")
            continue
        ratios = [paired_ratio(list(own), list(ref))
                  for own, ref in zip(zip(*results[name]), default)]
        lines.append(f"| {name} | {' | '.join(cell for pair in ratios for cell in pair)} |")
    return "\n".join(lines)


def ranking_table(ranked, versions, with_proof):
    """The builds of --compilers, fastest first: rows from compilers.rank, each build's
    compiler version, and a proof column where the proofs are known."""
    lines = ["| rank | build | compiler | ratio to default [95% CI] | verdict |"
             + (" proof |" if with_proof else ""),
             "|---:|---|---|---:|---|" + ("---|" if with_proof else "")]
    for place, (name, _, ratio, interval, verdict, proven) in enumerate(ranked, 1):
        cell = "n/a" if ratio == float("inf") else f"{ratio:.3f}"
        if interval is not None and name != DEFAULT:
            cell += f" [{interval[0]:.3f}, {interval[1]:.3f}]"
        proof = f" {({True: 'passed', False: 'FAILED'}).get(proven, 'not checked')} |" \
            if with_proof else ""
        shown = f"**{name}**" if name == DEFAULT else name
        lines.append(f"| {place} | {shown} | {versions[name]} | {cell} | {verdict} |{proof}")
    return "\n".join(lines + ["", "The ratio is the median over the rounds of each round's "
                              "geometric mean of the int and char ratios to the default."])
