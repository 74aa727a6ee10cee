#!/usr/bin/env python3
"""Checks that the hand-vectorised reference pass's multiply-adds stay in independent chains in
the machine code its compiler emits, so that no single chain of dependent instructions holds the
pass back: builds bench/reference_passes.cpp with the compiler and flags given, disassembles it
(objdump), finds the int and the char timed region (the code between two clock reads) and counts
the chains of each multiply-add named: a multiply-add starts a new chain unless its accumulator
comes from another of the same mnemonic, directly or through register copies, in one pass. Each
loop inside the pass is read twice, so that a sum carried from one iteration to the next stays
one chain.

    check_reference_chains.py --name NAME --cxx CXX --flags FLAGS --source SOURCE --workdir DIR \
        MEMBER:MNEMONIC:LEAST...

Exit status: 0 accepted, 1 rejected (each member's count on stdout), 2 bad arguments or a
binary without two timed regions.
"""

import argparse
import re
import shlex
import subprocess
import sys
from pathlib import Path

CLOCK_CALL = re.compile(r"<(clock_gettime@plt|[^>]*nanos[^>]*)>")
LINE = re.compile(r"\s+([0-9a-f]+):\s+(\S+)\s*(.*)$")
FUNCTION = re.compile(r"[0-9a-f]+ <(.+)>:$")
VECTOR = re.compile(r"%[xyz]mm(\d+)")


def disassemble(binary):
    """{function: [(address, mnemonic, operands)]}"""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(binary)], check=True,
                         capture_output=True, text=True).stdout
    functions, current = {}, None
    for line in out.splitlines():
        if m := FUNCTION.match(line):
            current = functions.setdefault(m.group(1), [])
        elif (m := LINE.match(line)) and current is not None:
            current.append((int(m.group(1), 16), m.group(2), m.group(3).split("#")[0].strip()))
    return functions


def timed_regions(functions):
    """The instructions between each two consecutive clock calls of one function that hold vector
    code, in the order of the functions' addresses."""
    found = []
    for name, code in sorted(functions.items(), key=lambda item: item[1][0][0] if item[1] else 0):
        if "nanos" in name and "mean_pass" not in name:
            continue  # the clock's own function
        calls = [i for i, (_, mnemonic, operands) in enumerate(code)
                 if mnemonic == "call" and CLOCK_CALL.search(operands)]
        for first, second in zip(calls, calls[1:]):
            region = code[first + 1:second]
            if any(VECTOR.search(operands) for _, _, operands in region):
                found.append(region)
    return found


def in_order(region):
    """The region's instructions with each loop inside the pass read twice: a backward branch,
    but the widest (the loop of the passes), is followed once more through its body."""
    by_index = {address: i for i, (address, _, _) in enumerate(region)}
    loops = []
    for i, (_, mnemonic, operands) in enumerate(region):
        target = re.match(r"([0-9a-f]+) <", operands)
        if mnemonic.startswith("j") and target and by_index.get(int(target.group(1), 16), i + 1) <= i:
            loops.append((by_index[int(target.group(1), 16)], i))
    passes = max(loops, key=lambda loop: loop[1] - loop[0], default=None)
    order = []
    for i, instruction in enumerate(region):
        order.append(instruction)
        for start, end in loops:
            if end == i and (start, end) != passes:
                order.extend(region[start:end + 1])
    return order


def chains(region, mnemonic):
    """How many independent chains the region's instructions named mnemonic form."""
    chain_of = {}  # vector register number -> the chain whose sum it holds
    count = 0
    for _, name, operands in in_order(region):
        registers = VECTOR.findall(operands)
        if not registers:
            continue
        destination = registers[-1]
        if name == mnemonic:
            if destination not in chain_of:
                count += 1
                chain_of[destination] = count
        elif re.match(r"v?movdq[au]\d*$|v?movap[sd]$|v?movups$", name) and len(registers) == 2 \
                and "(" not in operands:
            if registers[0] in chain_of:
                chain_of[destination] = chain_of[registers[0]]
            else:
                chain_of.pop(destination, None)
        else:
            chain_of.pop(destination, None)
    return count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--flags", required=True)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--workdir", required=True, type=Path)
    parser.add_argument("expected", nargs="+", metavar="MEMBER:MNEMONIC:LEAST")
    args = parser.parse_args()
    wanted = []
    for item in args.expected:
        member, mnemonic, least = item.split(":")
        wanted.append((member, mnemonic, int(least)))
    args.workdir.mkdir(parents=True, exist_ok=True)
    binary = args.workdir / "reference_passes"
    subprocess.run([args.cxx, "-std=c++17", *shlex.split(args.flags), str(args.source), "-o",
                    str(binary)], check=True)
    regions = dict(zip(("int", "char"), timed_regions(disassemble(binary))))
    if len(regions) != 2:
        print(f"{args.name}: {binary}: {len(regions)} timed regions found, expected 2")
        return 2
    failures = []
    for member, mnemonic, least in wanted:
        count = chains(regions[member], mnemonic)
        print(f"{args.name}: {member}: {count} independent chains of {mnemonic}")
        if count < least:
            failures.append(f"{member}: {count} chains of {mnemonic}, fewer than {least}")
    if failures:
        print(f"{args.name}: rejected: {'; '.join(failures)}")
        return 1
    print(f"{args.name}: accepted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
