#!/usr/bin/env python3
"""Passes when an object file defines no symbol with external linkage but main."""

import argparse
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--nm", default="nm", help="the nm to run")
    parser.add_argument("object")
    args = parser.parse_args()
    symbols = subprocess.run([args.nm, "--demangle", "--defined-only", "--extern-only",
                              "--format=posix", args.object],
                             check=True, capture_output=True, text=True).stdout
    names = sorted(line.split()[0] for line in symbols.splitlines())
    if names != ["main"]:
        print(f"{args.object} defines with external linkage: {', '.join(names)} (only main may be)")
        sys.exit(1)
    print(f"{args.object}: only main has external linkage")


if __name__ == "__main__":
    main()
