"""This machine as a run finds it: the CPU and its code-path flags, the hypervisor, the system,
the caches and the clock's governor, each compiler's version, and how busy the CPUs were. The
record keeps what these return, so that every rendering reads the machine from the record, never
from the machine it is rendered on."""

import os
import platform
import re
import shutil
import socket
from pathlib import Path

from compare_builds import interrupts
from compare_builds.cpu_names import cpu_family_name

SYSFS_CPU = Path("/sys/devices/system/cpu")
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


def compiler_version(cxx):
    return interrupts.run([cxx, "--version"]).stdout.splitlines()[0]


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


def busy(loads, times, cpu):
    """How busy the machine was, as the record keeps it: the 1-minute load average at the start
    and the end (loads), all three at the end, and over the timed rounds (times: /proc/stat at
    their start and end) the pinned CPU's ticks and stolen share and the other CPUs' busy share;
    cpu: the pinned CPU, or None."""
    shares = cpu_shares(times, cpu)
    fields = {"load_average_start": loads[0], "load_average_end": loads[1],
              "pinned_cpu": None if cpu is None else int(cpu), "steal_percent": None,
              "steal_ticks": None, "ticks": None, "other_cpus_busy_percent": None}
    if shares is not None:
        steal, spent, share = shares
        fields.update(steal_percent=steal, steal_ticks=spent[7], ticks=sum(spent),
                      other_cpus_busy_percent=None if share is None else 100 * share)
    fields["load_averages"] = [float(value)
                               for value in Path("/proc/loadavg").read_text().split()[:3]]
    return fields


def cpu_times():
    """Each CPU's times and their sum ("cpu") from /proc/stat, in clock ticks: {name: [user,
    nice, system, idle, iowait, irq, softirq, steal]}."""
    times = {}
    with open("/proc/stat") as stat:
        for line in stat:
            fields = line.split()
            if fields and fields[0].startswith("cpu"):
                times[fields[0]] = [int(value) for value in fields[1:9]]
    return times


def load_average():
    with open("/proc/loadavg") as loadavg:
        return float(loadavg.read().split()[0])
