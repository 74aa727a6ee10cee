#!/usr/bin/env python3
"""The tables' short name for a CPU (bench/compare_builds/cpu_names.py) is the one clang's
-march=native gives it, for every AMD family and model clang tells apart, on any host: a table of
(vendor, family, model) -> name, each range's first and last model and the models just outside
it, as LLVM's host detection (getHostCPUName in Host.cpp) names them; a CPU the table does not
know is None, whatever its family and model.

    check_cpu_names.py --bench bench [--fault NAME]

--fault plants, in a copy of the module, the fault a rejects test shows this check failing on.
Exit status: 0 passed, 1 failed.
"""

import argparse
import sys
import tempfile

from planted_fault import package_with_fault

AMD, INTEL, HYGON = "AuthenticAMD", "GenuineIntel", "HygonGenuine"
# vendor, family, model, what clang names it, the part (or why the case is here)
CASES = [
    # Family 17h: Zen and Zen+ are znver1, Zen 2 znver2, and a model no range claims znver1.
    (AMD, 0x17, 0x01, "znver1", "Naples, Summit Ridge"),
    (AMD, 0x17, 0x08, "znver1", "Pinnacle Ridge (Zen+)"),
    (AMD, 0x17, 0x18, "znver1", "Picasso (Zen+)"),
    (AMD, 0x17, 0x20, "znver1", "Dali (Raven2)"),
    (AMD, 0x17, 0x2f, "znver1", "the last before Zen 2's first range"),
    (AMD, 0x17, 0x30, "znver2", "Rome"),
    (AMD, 0x17, 0x31, "znver2", "Castle Peak"),
    (AMD, 0x17, 0x3f, "znver2", "the first range's last"),
    (AMD, 0x17, 0x40, "znver1", "past the first range"),
    (AMD, 0x17, 0x46, "znver1", "just before Cardinal"),
    (AMD, 0x17, 0x47, "znver2", "Cardinal"),
    (AMD, 0x17, 0x48, "znver1", "just after Cardinal"),
    (AMD, 0x17, 0x5f, "znver1", "just before Renoir"),
    (AMD, 0x17, 0x60, "znver2", "Renoir"),
    (AMD, 0x17, 0x68, "znver2", "Lucienne"),
    (AMD, 0x17, 0x71, "znver2", "Matisse"),
    (AMD, 0x17, 0x7f, "znver2", "Matisse's range's last"),
    (AMD, 0x17, 0x80, "znver1", "past Matisse"),
    (AMD, 0x17, 0x84, "znver2", "ProjectX"),
    (AMD, 0x17, 0x87, "znver2", "ProjectX's last"),
    (AMD, 0x17, 0x88, "znver1", "past ProjectX"),
    (AMD, 0x17, 0x90, "znver2", "VanGogh"),
    (AMD, 0x17, 0x98, "znver2", "Mero"),
    (AMD, 0x17, 0xa0, "znver2", "Mendocino"),
    (AMD, 0x17, 0xaf, "znver2", "Mendocino's last"),
    (AMD, 0x17, 0xb0, "znver1", "past Mendocino"),
    # Family 19h: Zen 3 is znver3, Zen 4 znver4, and a model no range claims znver3.
    (AMD, 0x19, 0x00, "znver3", "Genesis"),
    (AMD, 0x19, 0x01, "znver3", "Milan"),
    (AMD, 0x19, 0x08, "znver3", "Chagall"),
    (AMD, 0x19, 0x0f, "znver3", "the last before Genoa"),
    (AMD, 0x19, 0x10, "znver4", "Genoa"),
    (AMD, 0x19, 0x18, "znver4", "Storm Peak"),
    (AMD, 0x19, 0x1f, "znver4", "Genoa's range's last"),
    (AMD, 0x19, 0x20, "znver3", "Vermeer, Ryzen 5000 desktop"),
    (AMD, 0x19, 0x21, "znver3", "Vermeer, Ryzen 5000 desktop"),
    (AMD, 0x19, 0x2f, "znver3", "Vermeer's range's last"),
    (AMD, 0x19, 0x30, "znver3", "Badami"),
    (AMD, 0x19, 0x44, "znver3", "Rembrandt (Zen 3+), Ryzen 6000 mobile"),
    (AMD, 0x19, 0x50, "znver3", "Cezanne, Ryzen 5000 mobile"),
    (AMD, 0x19, 0x5f, "znver3", "the last before Raphael"),
    (AMD, 0x19, 0x60, "znver4", "Raphael"),
    (AMD, 0x19, 0x61, "znver4", "Raphael, Ryzen 7000 desktop"),
    (AMD, 0x19, 0x74, "znver4", "Phoenix"),
    (AMD, 0x19, 0x78, "znver4", "Phoenix 2"),
    (AMD, 0x19, 0x7f, "znver4", "Phoenix 2's range's last"),
    (AMD, 0x19, 0x80, "znver3", "past Phoenix 2"),
    (AMD, 0x19, 0x9f, "znver3", "just before Bergamo"),
    (AMD, 0x19, 0xa0, "znver4", "Bergamo, Siena (Stones-Dense)"),
    (AMD, 0x19, 0xaf, "znver4", "Stones-Dense's last"),
    (AMD, 0x19, 0xb0, "znver3", "past Stones-Dense"),
    # Family 1Ah: every model znver5.
    (AMD, 0x1a, 0x02, "znver5", "Turin"),
    (AMD, 0x1a, 0x11, "znver5", "Turin Dense"),
    (AMD, 0x1a, 0x24, "znver5", "Strix Point"),
    (AMD, 0x1a, 0x44, "znver5", "Granite Ridge, Ryzen 9000 desktop"),
    # Not known to the table: another vendor, or a family before Zen, whatever the model.
    (AMD, 0x16, 0x30, None, "Jaguar, before Zen"),
    (AMD, 0x15, 0x02, None, "Piledriver, before Zen"),
    (INTEL, 0x06, 0x55, None, "Skylake-SP: family 6, not AMD's"),
    (INTEL, 0x19, 0x21, None, "another vendor with a Zen 3's numbers"),
    (HYGON, 0x18, 0x01, None, "Dhyana: Hygon's, not AMD's"),
]
FAULTS = {
    # Zen 3 desktop and mobile parts (models 20h-2Fh) named znver4, with the Zen 4 below them.
    "ZEN3_AS_ZNVER4": ('(0x10, 0x1f, "znver4")', '(0x10, 0x2f, "znver4")'),
    # The vendor never asked: an Intel CPU with a Zen family's numbers named as AMD's.
    "VENDOR_IGNORED": ('if vendor == "AuthenticAMD" else None', "if vendor else None"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", required=True, help="the folder holding compare_builds/")
    parser.add_argument("--fault", choices=FAULTS)
    args = parser.parse_args()
    sys.dont_write_bytecode = True
    with tempfile.TemporaryDirectory() as work:
        package_with_fault(args.bench, work, "cpu_names.py", args.fault, FAULTS)
        from compare_builds.cpu_names import cpu_family_name
        failures = []
        for vendor, family, model, name, part in CASES:
            # As /proc/cpuinfo and the reports give them: in decimal.
            ours = cpu_family_name(vendor, str(family), str(model))
            if ours != name:
                failures.append(f"{vendor} family {family} model {model} (0x{family:x}/0x{model:x}"
                                f", {part}): the table names it {ours}, clang names it {name}")
    for failure in failures:
        print(f"cpu_names: {failure}")
    print(f"cpu_names: {len(CASES)} CPUs, " + ("FAILED" if failures else "passed"))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
