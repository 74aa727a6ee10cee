#!/usr/bin/env python3
"""Checks, with the CPU's debug registers, that every timed pass of one build of the benchmark
reads every byte of its array, and that sink ends with the right total: the per-byte check of
check_timed_region.py for builds that valgrind cannot run (AVX-512 ones, say).

The preloaded controlled clock finds each array by its fill at the opening read, watches four of
its bytes until the closing read (x86 has four debug registers), and logs each byte's hits: the
instructions that read or wrote it. One run a group of four bytes covers the largest array.
Nothing here sees the calls or the clock reads in the region: check_timed_region.py does that.

Exit status: 0 accepted, 1 rejected, 77 skipped (with the reason on stdout).
"""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from check_timed_region import (ELEM_COUNT, MEMBERS, PASS_COUNT, SKIP, TOTAL, build_arguments,
                                load_failures, parse_build_arguments, prepare)

WATCHED = 4  # bytes a run: the debug registers


def watch(program, preload, work, first):
    """One run watching bytes first..first+3 of each array: {region: (width, bytes, hits, sink)}."""
    log = work / f"watch.{first}"
    widths = ",".join(str(width) for _, width in MEMBERS)
    env = dict(os.environ, LD_PRELOAD=preload, CONTROLLED_CLOCK_SINK=str(TOTAL),
               CONTROLLED_CLOCK_WATCH=f"{first} {widths} {log}")
    subprocess.run([program], env=env, check=True, stdout=subprocess.DEVNULL, timeout=60)
    regions = {}
    for line in log.read_text().splitlines():
        fields = line.split()
        hits = [int(hit) for hit in fields[fields.index("hits") + 1:][:WATCHED]]
        regions[int(fields[1])] = (int(fields[3]), int(fields[5]), hits, int(fields[-1]))
    return regions


def best_window(width, hits):
    """The most elements read in every pass in any ELEM_COUNT-element stretch of the run: the run
    of ones may reach past the array into bytes that merely hold 1."""
    read = [all(hit >= PASS_COUNT for hit in hits[at:at + width])
            for at in range(0, len(hits) - width + 1, width)]
    if len(read) < ELEM_COUNT:
        return 0, 0
    window = best = sum(read[:ELEM_COUNT])
    start = 0
    for at in range(ELEM_COUNT, len(read)):
        window += read[at] - read[at - ELEM_COUNT]
        if window > best:
            best, start = window, at - ELEM_COUNT + 1
    stretch = hits[start * width:(start + ELEM_COUNT) * width]
    return best, min(stretch)


def check(args):
    work, program = prepare(args)
    probe = watch(program, args.preload, work, 0)
    refused = [-hit for _, _, hits, _ in probe.values() for hit in hits if hit < 0]
    if refused:
        print(f"{args.name}: skipped: the kernel gives no hardware watchpoint here: "
              f"{os.strerror(refused[0])}")
        return SKIP
    largest = max(run_bytes for _, run_bytes, _, _ in probe.values())
    with ThreadPoolExecutor(args.jobs) as pool:
        runs = [probe, *pool.map(lambda first: watch(program, args.preload, work, first),
                                 range(WATCHED, largest, WATCHED))]

    failures, per_pass = [], []
    for number, (member, width) in enumerate(MEMBERS, 1):
        run_bytes = probe[number][1] if number in probe else 0
        hits = [0] * run_bytes
        sink_words = min(run[number][3] for run in runs)
        for first, run in zip(range(0, largest, WATCHED), runs):
            # Bytes past the run are never watched (the clock logs them as -ERANGE).
            for k, hit in enumerate(run[number][2][:max(0, run_bytes - first)]):
                if hit < 0:
                    failures.append(f"{member}: watching byte {first + k}: {os.strerror(-hit)}")
                hits[first + k] = hit
        read, least = best_window(width, hits)
        array_bytes = ELEM_COUNT * width
        if run_bytes < array_bytes:
            failures.append(f"{member}: the array was not found: the longest run holding the "
                            f"fill is {run_bytes} bytes, {array_bytes} expected")
        else:
            region = {"bytes": array_bytes, "fill": run_bytes, "elems-every-pass": read,
                      "min-byte-loads": least, "sink-words": sink_words}
            failures += load_failures(member, width, region, counted="accessed")
        per_pass.append(f"{member} {read} of {ELEM_COUNT} elements read")

    print(f"{args.name}: per pass, by debug registers: {'; '.join(per_pass)}")
    for failure in failures:
        print(f"{args.name}: rejected: {failure}")
    return 1 if failures else 0


def main():
    parser = build_arguments(__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="runs at once")
    sys.exit(check(parse_build_arguments(parser)))


if __name__ == "__main__":
    main()
