"""What clang's -march=native calls a CPU, by its vendor, family and model: the short name a
machine goes by in the tables (znver3, say)."""

# clang's own host detection for AMD (getHostCPUName, in LLVM's Host.cpp), so that a machine is
# called what -march=native calls its CPU: per family, the name of a model no range claims
# (clang names every model of a family it knows), then the ranges of models named otherwise.
AMD_CPU_NAMES = {
    0x17: ("znver1", [(0x30, 0x3f, "znver2"), (0x47, 0x47, "znver2"), (0x60, 0x7f, "znver2"),
                      (0x84, 0x87, "znver2"), (0x90, 0xaf, "znver2")]),
    0x19: ("znver3", [(0x10, 0x1f, "znver4"), (0x60, 0x7f, "znver4"), (0xa0, 0xaf, "znver4")]),
    0x1a: ("znver5", []),
}


def cpu_family_name(vendor, family, model):
    """What clang's -march=native calls a CPU of this vendor (as /proc/cpuinfo's vendor_id),
    family and model, or None where the table does not know it."""
    known = AMD_CPU_NAMES.get(int(family)) if vendor == "AuthenticAMD" else None
    if known is None:
        return None
    other, ranges = known
    return next((name for first, last, name in ranges if first <= int(model) <= last), other)
