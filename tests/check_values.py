#!/usr/bin/env python3
"""Checks that each timed pass of one build of the benchmark adds what it loads as the program's
contract says: every element, sign-extended to 64 bits, into a 64-bit sum, so that sink ends
with exactly PASS_COUNT times the sum of the array.

The fill cannot show this: a thousand ones sum to 1000 at any width, signed or not. So the
preloaded controlled clock, at each opening read, writes chosen values over the array that it
found by its fill, before the passes start; the barrier at the start of each pass obliges the
compiler to load whatever the array then holds. Sink is found by its contract, as in the
per-byte proof (bench/compare_builds/watched_bytes.py): the word each pass writes once. Where
the kernel gives no watchpoints, sink is the word that holds the total, and the output says so.
One native run, and one for each two words that changed in the region: no valgrind.

Exit status: 0 accepted, 1 rejected, 77 skipped (with the reason on stdout).
"""

import shlex
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
from compare_builds.timed_region import (ELEM_COUNT, MEMBERS, PASS_COUNT, SKIP,  # noqa: E402
                                         array_not_found, build_arguments,
                                         parse_build_arguments, prepare, sink_failures,
                                         skip_reason)
from compare_builds.watched_bytes import (WRITTEN_ONCE, Runner,  # noqa: E402
                                          region_count_failures, sink_values, sinks_by_contract,
                                          watch_words, word_failures)

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
INT64_MAX = 2**63 - 1


def int_values():
    """INT32_MIN and INT32_MAX themselves first, then two in three near INT32_MAX, the third near
    INT32_MIN, each off by an amount that varies with its position: the pass sum is far outside 32
    bits. No byte holds 1, so that what is left of this array on the stack cannot lengthen the
    char array's run of ones."""
    values = [INT32_MIN, INT32_MAX]
    for i in range(2, ELEM_COUNT):
        value = INT32_MIN + i * 7919 % 65521 if i % 3 == 0 else INT32_MAX - i * 104729 % 65521
        while 1 in value.to_bytes(4, "little", signed=True):
            value += 2 if value < 0 else -2
        values.append(value)
    return values


def char_values():
    """Every value from -128 to 127 about four times, in an order that varies with the position:
    a zero-extended sum adds 256 for each negative one."""
    return [(i * 73 + 41) % 256 - 128 for i in range(ELEM_COUNT)]


VALUES = {"int": int_values(), "char": char_values()}


def telling(member, width, values):
    """Why these values could let a wrong pass through, or None. Each must fit its element; no
    lane of a vector of 2 to 64 elements, and no run of up to 64 elements at either end, may sum
    to 0, so that a pass that drops them is wrong; an int pass sum and its total must not fit 32
    bits, and the char values must hold -128 and -1, so that a narrower or zero-extended sum is
    wrong; the total must fit 64 bits, so that it is exact."""
    low, high = -2**(8 * width - 1), 2**(8 * width - 1) - 1
    total = PASS_COUNT * sum(values)
    if len(values) != ELEM_COUNT or not all(low <= value <= high for value in values):
        return f"{member}: not {ELEM_COUNT} values from {low} to {high}"
    if any(sum(values[lane::stride]) == 0 for stride in (2, 4, 8, 16, 32, 64)
           for lane in range(stride)):
        return f"{member}: a lane of the values sums to 0"
    if any(sum(values[:k]) == 0 or sum(values[-k:]) == 0 for k in range(1, 65)):
        return f"{member}: a run of values at one end sums to 0"
    if width == 4 and any(INT32_MIN <= n <= INT32_MAX for n in (sum(values), total)):
        return f"{member}: the pass sum or the total fits 32 bits"
    if width == 4 and not {INT32_MIN, INT32_MAX} <= set(values):
        return f"{member}: the values lack INT32_MIN or INT32_MAX"
    if width == 1 and not {-128, -1, 127} <= set(values):
        return f"{member}: the values lack -128, -1 or 127"
    if abs(total) > INT64_MAX:
        return f"{member}: the total does not fit 64 bits"
    return None


def check(args):
    for member, width in MEMBERS:
        fault = telling(member, width, VALUES[member])
        if fault:
            raise AssertionError(f"the values cannot tell a wrong pass: {fault}")
    reason = skip_reason(args.cxx, shlex.split(args.flags), under_valgrind=False)
    if reason:
        print(f"{args.name}: skipped: {reason}")
        return SKIP
    work, program = prepare(args)
    values_file = work / "values"
    values_file.write_text("".join(" ".join(str(value) for value in VALUES[member]) + "\n"
                                   for member, _ in MEMBERS))
    run = Runner(program, args.preload, work, VALUES=str(values_file))
    probe = run("values")
    failures = region_count_failures(probe)
    expected = {number: PASS_COUNT * sum(VALUES[member])
                for number, (member, _) in enumerate(MEMBERS, 1)}
    with ThreadPoolExecutor(args.jobs) as pool:
        word_counts, refused = watch_words(run, pool, probe, "words")
    if not refused:
        sinks = {number: sinks_by_contract(word_counts.get(number, {})) for number in probe}
        held = sink_values(run, probe, sinks, expected, "halves")

    sums = []
    for number, (member, width) in enumerate(MEMBERS, 1):
        if number not in probe:
            continue
        region = probe[number]
        total = expected[number]
        if region["written"] != ELEM_COUNT:
            failures.append(array_not_found(
                member, region["other-bytes"],
                f"the longest run holding the fill is {region['bytes']} bytes, "
                f"{ELEM_COUNT * width} expected, and the values were not written"))
            continue
        if refused:
            found = [value for value in region["changed"].values() if value == total]
            if not found:
                changed = ", ".join(str(value) for value in region["changed"].values()) or "none"
                failures.append(f"{member}: sink does not hold {total} at the closing read: no "
                                f"word that changed in the region holds it (they hold {changed})")
        else:
            failures += word_failures(member, word_counts.get(number, {}))
            found = held[number]
            failures += sink_failures(member, found, total, WRITTEN_ONCE)
        sums.append(f"{member} pass sum {sum(VALUES[member])}, sink "
                    f"{', '.join(str(value) for value in found) or '-'} ({total} expected)")

    print(f"{args.name}: written values: {'; '.join(sums)}")
    if refused:
        print(f"{args.name}: sink found by its total alone: the kernel gives no hardware "
              f"watchpoint here: {refused}")
    for failure in failures:
        print(f"{args.name}: rejected: {failure}")
    return 1 if failures else 0


def main():
    parser = build_arguments(__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=4, help="runs at once")
    sys.exit(check(parse_build_arguments(parser)))


if __name__ == "__main__":
    main()
