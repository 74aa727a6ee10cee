#!/usr/bin/env python3
"""Passes when an executable needs libc alone and is hardened as Debian builds its packages:
bound now, read-only relocations, position-independent, with stack-protector checks, and with
--fortified, its printf-family calls made through glibc's checked __*_chk forms."""

import argparse
import re
import subprocess
import sys

# The printf family, which glibc's _FORTIFY_SOURCE turns into __*_chk calls when the compiler
# has __builtin_va_arg_pack (g++; not clang++, which keeps the plain call in C++).
FORTIFIABLE = ("printf", "fprintf", "vprintf", "vfprintf", "sprintf", "snprintf", "vsprintf",
               "vsnprintf", "dprintf", "vdprintf")


def readelf(tool, *args):
    return subprocess.run([tool, "--wide", *args], check=True, capture_output=True,
                          text=True).stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readelf", default="readelf", help="the readelf to run")
    parser.add_argument("--fortified", action="store_true",
                        help="require every printf-family call to be a __*_chk one")
    parser.add_argument("program")
    args = parser.parse_args()

    dynamic = readelf(args.readelf, "--dynamic", args.program)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic)
    flags = " ".join(re.findall(r"\(FLAGS(?:_1)?\)\s+(?:Flags: )?(.*)", dynamic)).split()
    segments = readelf(args.readelf, "--segments", args.program)
    imports = readelf(args.readelf, "--dyn-syms", args.program)

    faults = []
    if needed != ["libc.so.6"]:
        faults.append(f"needs {', '.join(needed)}, not libc.so.6 alone")
    if "BIND_NOW" not in flags and "NOW" not in flags:
        faults.append("no BIND_NOW")
    if "GNU_RELRO" not in segments:
        faults.append("no GNU_RELRO")
    if "PIE" not in flags:
        faults.append("not PIE")
    if not re.search(r"\bUND __stack_chk_fail\b", imports):
        faults.append("no __stack_chk_fail")
    if args.fortified:
        undefined = set(re.findall(r"\bUND (\w+)", imports))
        plain = [name for name in FORTIFIABLE if name in undefined]
        checked = sorted(name for name in undefined if re.fullmatch(r"__\w+_chk", name)
                         and name != "__stack_chk_fail")
        if plain or not checked:
            faults.append(f"not fortified: calls plain {', '.join(plain)}"
                          if plain else "not fortified: no __*_chk call")
    if faults:
        print(f"{args.program}: not hardened: {'; '.join(faults)}")
        sys.exit(1)
    fortified = f", fortified ({', '.join(checked)})" if args.fortified else ""
    print(f"{args.program}: needs libc.so.6 alone; BIND_NOW, GNU_RELRO, PIE, stack protector"
          f"{fortified}")


if __name__ == "__main__":
    main()
