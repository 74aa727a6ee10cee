"""The CPUs CTest gave a test for the tool's timed rounds: each test that times rounds asks for
them (RESOURCE_GROUPS "cpus", from the resource file configure writes, a slot a CPU), so that
tests side by side time their rounds on CPUs of their own rather than all on the tool's default,
the last CPU. Run outside CTest, or without the presets' resource file, there are none, and the
tool keeps its default."""

import os
import re


def given():
    """The CPUs of this test's resource groups, each one this process may run on."""
    allowed = sorted(os.sched_getaffinity(0))
    cpus = []
    for group in range(int(os.environ.get("CTEST_RESOURCE_GROUP_COUNT", "0") or 0)):
        found = re.fullmatch(r"id:([0-9]+),slots:1",
                             os.environ.get(f"CTEST_RESOURCE_GROUP_{group}_CPUS", ""))
        if found:
            cpu = int(found.group(1))
            # Configured under other affinity than it runs under: the same place among these.
            cpus.append(cpu if cpu in allowed else allowed[cpu % len(allowed)])
    return cpus


def cpu_args(run=0):
    """--cpu for the tool's run number `run` of those this test makes at once: each on a CPU of
    its own where the test was given as many, else sharing them in turn."""
    cpus = given()
    return ["--cpu", str(cpus[run % len(cpus)])] if cpus else []
