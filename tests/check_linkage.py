#!/usr/bin/env python3
"""Passes when an object file defines no symbol with external linkage but main."""

import subprocess
import sys


def main():
    (obj,) = sys.argv[1:]
    symbols = subprocess.run(["nm", "--demangle", "--defined-only", "--extern-only", "--format=posix", obj],
                             check=True, capture_output=True, text=True).stdout
    names = sorted(line.split()[0] for line in symbols.splitlines())
    if names != ["main"]:
        print(f"{obj} defines with external linkage: {', '.join(names)} (only main may be)")
        sys.exit(1)
    print(f"{obj}: only main has external linkage")


if __name__ == "__main__":
    main()
