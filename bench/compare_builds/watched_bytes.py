#!/usr/bin/env python3
"""Checks, with the CPU's debug registers, that every timed pass of one build of the benchmark
reads every byte of its array, and that sink ends with the right total: the proof that
bench/compare-builds makes of each build before it times it, and the tests' per-byte check of
the builds that valgrind cannot run (AVX-512 ones, say).

The preloaded controlled clock finds each array by its fill at the opening read, watches four of
its bytes until the closing read (x86 has four debug registers), and reports each byte's hits: the
instructions that read or wrote it. One run a group of four bytes covers the largest array.
Sink is found by its own contract, not by its total: each pass reads it once and writes it once.
The clock lists the words of its callers' stack that changed in the region, and further runs
watch those words, two a run (one counter of writes, one of reads or writes each), at the same
offset from the array, which is fixed in a binary. Sink is the one written once in each pass and
accessed once (by one instruction that reads and writes it) or twice in each pass.
Nothing here sees the calls or the clock reads in the region: the tests' valgrind check does
that.
The arrays come first: where one is not found, the check ends there, before the per-byte runs
that are nearly all of its cost and whose counts would be of bytes that are not the array. So a
build rejected for its arrays has no per-pass count.

Exit status: 0 accepted, 1 rejected, 77 skipped (with the reason on stdout): skipped only when
the build's compiler is missing, the build uses an instruction set this host lacks, or the kernel
refuses the first watchpoint asked for.
"""

import errno
import os
import shlex
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

if __name__ == "__main__":  # run as a script: its package is the folder above
    sys.dont_write_bytecode = True  # nothing left behind in the source tree
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from compare_builds.timed_region import (ELEM_COUNT, MEMBERS, PASS_COUNT, SKIP,  # noqa: E402
                                         TOTAL, array_not_found, build_arguments,
                                         parse_build_arguments, prepare, sink_failures,
                                         skip_reason, unread_failures)

WATCHED = 4  # bytes a run: the debug registers
WORDS_A_RUN = 2  # words a run: two counters each
# Runs at once for each CPU it may use: each run waits on its exec and its reaping, and a CPU
# left idle between runs wakes slowly in a guest.
RUNS_A_CPU = 2
# perf_event_open's answers that mean this kernel or machine gives no such watchpoint, rather
# than that the check asked for a wrong one.
REFUSALS = {errno.ENOENT, errno.ENODEV, errno.EOPNOTSUPP, errno.EACCES, errno.EPERM, errno.ENOSYS,
            errno.ENOSPC}
WRITTEN_ONCE = ("written once and accessed once or twice in each pass (of the words that changed "
                "in the region)")
# Each hit of a watchpoint traps: a counter stops here, past anything the checks tell apart.
WATCH_LIMIT = 2 * PASS_COUNT + 1


def parse_report(text):
    """The clock's report lines: {region: {field: number,
    "watch": {(offset, length, "w" or "rw"): count}, "changed": {offset: value}}}."""
    regions = {}
    for line in text.splitlines():
        tokens = line.split()
        region = {"watch": {}, "changed": {}}
        at = 0
        while at + 1 < len(tokens):
            key = tokens[at]
            if key == "watch":
                offset, length, kind, count = tokens[at + 1:at + 5]
                region["watch"][(int(offset), int(length), kind)] = int(count)
                at += 5
            elif key == "changed":
                region[key][int(tokens[at + 1])] = int(tokens[at + 2])
                at += 3
            else:
                region[key] = int(tokens[at + 1])
                at += 2
        regions[region["region"]] = region
    return regions


class Tally:
    """The runs made and planned, for bench/compare-builds' progress line: with a file (its
    --progress), a line "MADE PLANNED" appended to it after each run from the plan on. The plan
    is known once the probe has found the arrays; a run it left out (the halves') raises it."""

    def __init__(self, path=None):
        self.path, self.made, self.planned = path, 0, None
        self.lock = threading.Lock()  # the runs end on the pool's threads

    def plan(self, runs):
        with self.lock:
            self.planned = runs
            self._write()

    def ran(self):
        with self.lock:
            self.made += 1
            if self.planned is not None:
                self._write()

    def _write(self):
        self.planned = max(self.planned, self.made)
        if self.path is None:
            return
        # One write of one short line: a reader sees every line whole or not at all.
        handle = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            os.write(handle, f"{self.made} {self.planned}\n".encode())
        finally:
            os.close(handle)


class Runner:
    """Runs the program under the controlled clock, natively, with the given clock settings;
    each run counted in tally."""

    def __init__(self, program, preload, work, tally=None, **settings):
        self.program, self.work = program, work
        self.tally = tally or Tally()
        widths = ",".join(str(width) for _, width in MEMBERS)
        self.env = dict(os.environ, LD_PRELOAD=preload, CONTROLLED_CLOCK_WIDTHS=widths,
                        CONTROLLED_CLOCK_WATCH_LIMIT=str(WATCH_LIMIT),
                        **{f"CONTROLLED_CLOCK_{key}": value for key, value in settings.items()})

    def __call__(self, tag, **settings):
        """One run: its report, parsed."""
        report = self.work / f"report.{tag}"
        env = dict(self.env, CONTROLLED_CLOCK_REPORT=str(report),
                   **{f"CONTROLLED_CLOCK_{key}": value for key, value in settings.items()})
        subprocess.run([self.program], env=env, check=True, stdout=subprocess.DEVNULL, timeout=60)
        self.tally.ran()
        return parse_report(report.read_text() if report.exists() else "")


def refusal(regions):
    """The kernel's refusal of a watchpoint in one run, as a message, or None."""
    for region in regions.values():
        for count in region["watch"].values():
            if -count in REFUSALS:
                return f"perf_event_open: {errno.errorcode[-count]} ({os.strerror(-count)})"
    return None


def region_count_failures(regions):
    if sorted(regions) == list(range(1, len(MEMBERS) + 1)):
        return []
    return [f"the clock saw {len(regions)} timed regions, {len(MEMBERS)} expected"]


def watch_words(run, pool, probe, tag):
    """Watches every word that changed in each region of `probe`, WORDS_A_RUN a run: returns
    ({region: {offset: (writes, accesses)}}, the refusal of the first of these runs or None)."""
    offsets = {number: sorted(region["changed"]) for number, region in probe.items()}
    rounds = word_runs(probe)

    def one(round_number):
        chunks = []
        for number in range(1, len(MEMBERS) + 1):
            chunk = offsets.get(number, [])[round_number * WORDS_A_RUN:][:WORDS_A_RUN]
            chunks.append(",".join(str(offset) for offset in chunk) or "-")
        return run(f"{tag}.{round_number}", WATCH_WORDS=" ".join(chunks))

    counts = {number: {} for number in probe}
    refused = None
    for round_number, regions in enumerate(pool.map(one, range(rounds))):
        if round_number == 0:
            refused = refusal(regions)
        for number, region in regions.items():
            watched = region["watch"]
            for offset, length, kind in watched:
                if length == 8 and kind == "w":
                    counts.setdefault(number, {})[offset] = (watched[(offset, 8, "w")],
                                                             watched[(offset, 8, "rw")])
    return counts, refused


def word_runs(probe):
    """The runs that watch every word that changed in each region of `probe`."""
    return max([-(-len(region["changed"]) // WORDS_A_RUN) for region in probe.values()] + [0])


def word_failures(member, counts):
    """Watchpoints on words that the kernel did not give, as messages."""
    return [f"{member}: watching the word at offset {offset} from the array: {os.strerror(-n)}"
            for offset, pair in sorted(counts.items()) for n in pair if n < 0]


def sinks_by_contract(counts):
    """The offsets of the changed words that keep sink's contract."""
    return [offset for offset, (writes, accesses) in sorted(counts.items())
            if writes == PASS_COUNT and accesses in (PASS_COUNT, 2 * PASS_COUNT)]


class Half(int):
    """A sink's value read from the one half of its word that each pass writes."""

    def __new__(cls, word, high):
        data = word.to_bytes(8, "little", signed=True)
        value = super().__new__(cls, int.from_bytes(data[4:] if high else data[:4], "little",
                                                    signed=True))
        value.side = "high" if high else "low"
        return value

    def __str__(self):
        return (f"{int(self)} (in the {self.side} 4 bytes of its word, the only ones each pass "
                f"writes)")


def sink_values(run, probe, sinks, expected, tag):
    """The value of each sink word at the closing read, {region: [value]}. Where the one sink of
    a region does not hold `expected`, one more run finds which half of its word each pass
    writes: a narrower sink's value is that half's, and says so."""
    values = {number: [probe[number]["changed"][offset] for offset in offsets]
              for number, offsets in sinks.items()}
    narrow = {number: offsets[0] for number, offsets in sinks.items()
              if len(offsets) == 1 and values[number][0] != expected[number]}
    if not narrow:
        return values
    halves = " ".join(str(narrow.get(number, "-")) for number in range(1, len(MEMBERS) + 1))
    for number, region in run(tag, WATCH_HALVES=halves).items():
        if number not in narrow:
            continue
        offset = narrow[number]
        low, high = (region["watch"].get((at, 4, "w"), 0) > 0 for at in (offset, offset + 4))
        if low != high:
            values[number] = [Half(values[number][0], high)]
    return values


def check(args):
    reason = skip_reason(args.cxx, shlex.split(args.flags), under_valgrind=False)
    if reason:
        print(f"{args.name}: skipped: {reason}")
        return SKIP
    work, program = prepare(args)
    tally = Tally(args.progress)  # opened after prepare(), which empties the work folder
    run = Runner(program, args.preload, work, tally)
    probe = run("bytes.0", WATCH_BYTES="0")
    refused = refusal(probe)
    if refused:
        print(f"{args.name}: skipped: the kernel gives no hardware watchpoint here: {refused}")
        return SKIP
    # Without both arrays there is nothing to count: no later run could make the build sound.
    failures = region_count_failures(probe) + arrays_not_found(probe)
    if failures:
        return rejected(args.name, failures)
    largest = max(region["bytes"] for region in probe.values())
    firsts = range(WATCHED, largest, WATCHED)
    tally.plan(1 + word_runs(probe) + len(firsts))  # the probe's, the words', the bytes'
    with ThreadPoolExecutor(args.jobs) as pool:
        word_counts, _ = watch_words(run, pool, probe, "words")
        sinks = {number: sinks_by_contract(word_counts.get(number, {})) for number in probe}
        found = sink_values(run, probe, sinks, {number: TOTAL for number in probe}, "halves")
        runs = [probe, *pool.map(lambda first: run(f"bytes.{first}", WATCH_BYTES=str(first)),
                                 firsts)]

    per_pass, held = [], []
    for number, (member, width) in enumerate(MEMBERS, 1):
        run_bytes = probe[number]["bytes"]
        hits = [0] * run_bytes
        for regions in runs:
            this_run = regions.get(number, {"watch": {}, "bytes": 0})
            for (offset, length, _), hit in this_run["watch"].items():
                # A byte past the run is never watched (the clock reports -ERANGE). Stale ones
                # past the array may lengthen the run in one run and not in another.
                if length != 1 or offset >= min(run_bytes, this_run["bytes"]):
                    continue
                if hit < 0:
                    failures.append(f"{member}: watching byte {offset}: {os.strerror(-hit)}")
                hits[offset] = hit
        read, least = best_window(width, hits)
        failures += unread_failures(member, read, least, "accessed")
        failures += word_failures(member, word_counts.get(number, {}))
        failures += sink_failures(member, found[number], TOTAL, WRITTEN_ONCE)
        per_pass.append(f"{member} {read} of {ELEM_COUNT} elements read")
        held.append(f"{member} {len(found[number])} found, holding "
                    f"{', '.join(str(value) for value in found[number]) or '-'}")
    print(f"{args.name}: per pass, by debug registers: {'; '.join(per_pass)}")
    print(f"{args.name}: sink, the word each pass writes once: {'; '.join(held)}")
    return rejected(args.name, failures) if failures else 0


def arrays_not_found(probe):
    """A message for each region whose run of the fill is shorter than its array."""
    failures = []
    for number, (member, width) in enumerate(MEMBERS, 1):
        region = probe.get(number)
        if region and region["bytes"] < ELEM_COUNT * width:
            failures.append(array_not_found(
                member, region["other-bytes"], f"the longest run holding the fill is "
                f"{region['bytes']} bytes, {ELEM_COUNT * width} expected"))
    return failures


def rejected(name, failures):
    """Prints each fault found: exit status 1."""
    for failure in failures:
        print(f"{name}: rejected: {failure}")
    return 1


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


def main():
    parser = build_arguments(__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=RUNS_A_CPU * len(os.sched_getaffinity(0)),
                        help=f"runs at once (default: {RUNS_A_CPU} for each CPU it may use)")
    parser.add_argument("--progress", help="file to append the runs made and planned to, a line "
                        "a run, once the arrays are found (it may be in --workdir)")
    sys.exit(check(parse_build_arguments(parser)))


if __name__ == "__main__":
    main()
