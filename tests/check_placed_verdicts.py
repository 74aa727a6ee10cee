#!/usr/bin/env python3
"""Checks what bench/compare-builds says of runs whose arrays started at several places within a
64-byte line, from made-up runs with their placements set (and, for the code, two builds of the
program made with the compiler given), so that nothing depends on this compiler's or CPU's own
placements:

- verdicts: a paired ratio is "faster" or "slower" only where it is so at each pair of the two
  builds' placements; a placement of too few rounds for an interval is not faster there; and the
  report says at how many placements a mixed ratio is faster and at how many slower.
- pick: the compilers' ranking weighs each pair of placements the same, and --pick keeps the
  default where the first-ranked compiler is slower at one placement, naming it.
- same-code: two builds whose timed loops are the same instructions at other addresses carry
  same_code true on their ratio, and builds of other instructions false.
- report: within the report's first 40 lines, a sentence for each build whose median moves by
  more than 5% with placement, naming it, its places and its figures; none for one that does not.

    check_placed_verdicts.py verdicts|pick|same-code|report --bench DIR --workdir DIR
                             [--cxx COMPILER] [--fault NAME]

--fault plants one fault (FAULTS below) in a copy of bench/compare_builds first, for the test
that shows the check failing on it. Exit status: 0 passed, 1 failed.
"""

import argparse
import shutil
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

from planted_fault import package_with_fault

# --fault: (module, a line of it, what the fault makes of it).
FAULTS = {
    # The verdict of all the rounds at once, whatever each placement says.
    "POOLED_VERDICT": ("assemble.py",
                       '        fields["verdict"] = placed_verdict(fields["verdict"],',
                       '        fields["verdict"] = (lambda pooled, _: pooled)(fields["verdict"],'),
    # A placement without an interval taken as agreeing with the others.
    "FEW_ROUNDS_AGREE": ("stats.py",
                         "        if all(one == uniform for one in verdicts):",
                         "        if all(one in (uniform, None) for one in verdicts):"),
    # The ranking by all the rounds at once, as before placements.
    "POOLED_RANK": ("compilers.py", "        if len(groups) > 1:", "        if False:"),
    # The fingerprint of the instructions at their addresses.
    "ADDRESSES_KEPT": ("anatomy.py",
                       "        said.append(f\"{one.mnemonic} {','.join(operands)}\")",
                       "        said.append(f\"{one.address:x} {one.mnemonic} "
                       "{','.join(one.operands)}\")"),
    # A build said to move only where both its passes move.
    "BOTH_MUST_MOVE": ("report.py", "        if members:",
                       "        if len(members) == len(NUMBERS):"),
}
FIRST_LINES = 40
ROUNDS = 24  # 6 at each of four places: the fewest that give a 95% interval at each
PLACES = (0, 16, 32, 48)
VALID = SimpleNamespace(status="valid", read=(1000, 1000), why="")


def made_run(int_ns, char_ns, place, default_place=0):
    """A run of int_ns and char_ns a pass, its arrays at place modulo 64 (on a page at 1024)."""
    from compare_builds.runs import Run
    return Run(printed=(int(int_ns), int(char_ns)),
               region_ns=(round(int_ns * 1000), round(char_ns * 1000)), cycles=None,
               instructions=None, overhead=None, clocks=((None, None), (None, None)),
               estimated=(None, None), changed=(False, False), changed_above=None,
               placement=(1024 + place, 2048 + place))


def made_view(times, places=None):
    """The view of a record of the default and the builds of times {name: [(int ns, char ns)
    each round]}, each build's arrays at places[name] (each round's place), the default's at 0."""
    from made_up_record import view_of
    names = ["default", *(name for name in times if name != "default")]
    results = {name: [made_run(*figures, (places or {}).get(name, [0] * len(times[name]))[k])
                      for k, figures in enumerate(times[name])] for name in names}
    builds = [(name, "c++", ["-O2"], None) for name in names]
    return view_of(builds, results, {name: VALID for name in names})


def wobble(k):
    """A round's small disturbance: a tenth of a percent up or down, so that rounds differ."""
    return 1 + 0.001 * ((k * 7) % 5 - 2)


def by_place(ratios, rounds=ROUNDS):
    """Each round's (int, char) ns a pass where the default takes 20 ns: its ratio at the place
    round k falls at (PLACES in turn), from ratios {place: ratio}."""
    return [(20 * ratios[PLACES[k % 4]] * wobble(k), 20 * wobble(k + 1)) for k in range(rounds)]


def check_verdicts():
    from compare_builds import report
    # name, the ratio at each place (int), rounds, the verdict expected, what the report says
    cases = [
        ("faster at every placement", {0: 0.9, 16: 0.92, 32: 0.9, 48: 0.91}, ROUNDS, "faster",
         "faster"),
        ("slower at every placement", {0: 1.1, 16: 1.2, 32: 1.1, 48: 1.2}, ROUNDS, "slower",
         "slower"),
        ("faster at 3 placements, slower at 1", {0: 0.9, 16: 1.15, 32: 0.9, 48: 0.9}, ROUNDS,
         "mixed", "faster at 3 of 4 placements, slower at 1"),
        ("faster at 3 placements, 5 rounds at the fourth", {0: 0.9, 16: 0.9, 32: 0.9, 48: 0.9},
         23, "no difference", None),
        ("the same at every placement", {0: 1.0, 16: 1.0, 32: 1.0, 48: 1.0}, ROUNDS,
         "no difference", "no difference"),
    ]
    failures = []
    for name, ratios, rounds, expected, said in cases:
        times = {"default": [(20 * wobble(k + 2), 20 * wobble(k + 1)) for k in range(rounds)],
                 "other": by_place(ratios, rounds)}
        places = {"other": [PLACES[k % 4] for k in range(rounds)]}
        view = made_view(times, places)
        ratio = view.ratio("other", "default", "int", "ns")
        if len(ratio.placements) != 4:
            failures.append(f"{name}: the ratio holds {len(ratio.placements)} placements, not 4")
        if expected == "no difference" and rounds < ROUNDS:
            if ratio.verdict == "faster":
                failures.append(f"{name}: verdict 'faster', though one placement has too few "
                                "rounds for an interval")
            continue
        if ratio.verdict != expected:
            failures.append(f"{name}: verdict {ratio.verdict!r}, expected {expected!r} "
                            f"(each placement: {[one.verdict for one in ratio.placements]})")
        row = next(line for line in report.render(view).splitlines()  # the ratios' row
                   if line.startswith("| other | int 1000") and "[" in line)
        if said and f"| {said} |" not in row:
            failures.append(f"{name}: the report's ratio row says {row!r}, not {said!r}")
    return failures, "a paired ratio faster or slower only where every placement says so"


def check_pick():
    from compare_builds import compilers
    builds = [(name, "c++", [], None) for name in ("default", "a", "b")]

    def rounds(ratios, counts):
        """Each round's (int, char) figures at the ratios {place: ratio}, counts[place] rounds
        at each, and each round's places (the build's (int, char), modulo 64)."""
        figures, places = [], []
        for place in sorted(ratios):
            for k in range(counts[place]):
                figures.append((100 * ratios[place] * wobble(k), 100 * ratios[place]))
                places.append((place, place))
        return figures, places

    even = {place: 6 for place in PLACES}
    # name, {build: (ratios, counts)}, the order expected, the build --pick writes, and what
    # its line must name
    cases = [
        ("faster at every placement", {"a": ({0: 0.9, 16: 0.9, 32: 0.92, 48: 0.9}, even),
                                       "b": ({0: 1.1, 16: 1.1, 32: 1.1, 48: 1.1}, even)},
         ["a", "default", "b"], "a", "a is faster"),
        ("slower at one placement", {"a": ({0: 0.8, 16: 1.05, 32: 0.8, 48: 0.8}, even),
                                     "b": ({0: 1.1, 16: 1.1, 32: 1.1, 48: 1.1}, even)},
         ["default", "a", "b"], "default", "int 16, char 16"),
        # a's rounds mostly at its fast place: by all rounds at once it ranks first and is
        # faster; each placement weighed the same, it is 1.01, and b's steady 0.97 ranks first.
        ("placements weighed the same", {"a": ({0: 0.85, 16: 1.2},
                                               {0: 18, 16: 6}),
                                         "b": ({0: 0.97, 16: 0.97}, {0: 12, 16: 12})},
         ["b", "default", "a"], "b", "b is faster"),
    ]
    failures = []
    for name, made, order, picked, named in cases:
        results, places = {}, {}
        for build, (ratios, counts) in made.items():
            results[build], places[build] = rounds(ratios, counts)
        total = len(results["a"])
        results["default"] = [(100 * wobble(k + 3), 100) for k in range(total)]
        places["default"] = [(0, 0)] * total
        ranked = compilers.rank(builds, results, None, places)
        if [row[0] for row in ranked] != order:
            failures.append(f"{name}: ranked {[row[0] for row in ranked]}, expected {order}")
        row, why = compilers.winner(ranked)
        if row[0] != picked or named not in why:
            failures.append(f"{name}: --pick picked {row[0]} ({why}), expected {picked}, saying "
                            f"{named!r}")
    return failures, "the ranking weighs the placements the same, --pick only where faster at each"


def check_same_code(source, work, cxx):
    from compare_builds import anatomy, assemble
    program = Path(source) / "struct_array_traverse.cpp"
    # name, flags: the first two are the same instructions at other addresses (each function
    # aligned to 512 bytes moves main), the third others.
    flags = {"default": ["-O2"], "aligned": ["-O2", "-falign-functions=512"], "other": ["-O1"]}
    found = {}
    for name, more in flags.items():
        binary = Path(work) / name
        built = subprocess.run([cxx, "-std=c++17", *more, str(program), "-o", str(binary)],
                               capture_output=True, text=True)
        if built.returncode != 0:
            return [f"{name}: {cxx} failed: {built.stderr.strip()[-400:]}"], ""
        found[name] = anatomy.anatomy(binary)
        found[name + " at"] = anatomy.regions(anatomy.disassemble(binary))
    openings = [[opening.address for _, opening, _ in found[f"{name} at"]]
                for name in ("default", "aligned")]
    if openings[0] == openings[1]:
        return [f"-falign-functions=512 left the regions at {openings[0]}: nothing to check"], ""
    fingerprints = {name: {one.member: one.fingerprint for one in found[name]} for name in flags}
    figures = {name: [20.0 + k % 3 for k in range(ROUNDS)] for name in flags}
    ratios = assemble.paired_ratios(list(flags), lambda name, unit, member: figures[name], "ns",
                                    None, fingerprints)
    failures = []
    for name, expected in (("aligned", True), ("other", False)):
        for member in ("int", "char"):
            ratio = next(one for one in ratios if one["build"] == name and one["member"] == member)
            if ratio.get("same_code") is not expected:
                failures.append(f"{name}, {member}: same_code {ratio.get('same_code')} for "
                                f"{'the same' if expected else 'other'} instructions "
                                f"(regions at {openings[0]} and {openings[1]})")
    return failures, "same_code true for the same instructions at other addresses, false else"


def check_report():
    from compare_builds import report
    steady = [(20 * wobble(k), 20 * wobble(k + 1)) for k in range(ROUNDS)]
    times = {
        "default": steady,
        # int 16.0 at 0 and 32, 19.8 at 16 and 48: 24%
        "moves": [(16 * (1 + 0.2375 * (k % 2)) * wobble(k), 20 * wobble(k)) for k in range(ROUNDS)],
        # char 20 at three places, 21.6 at 48: 8%
        "char-moves": [(20 * wobble(k), 20 * (1.08 if k % 4 == 3 else 1) * wobble(k + 2))
                       for k in range(ROUNDS)],
        # 2% at 48: within 5%
        "steady": [(20 * (1.02 if k % 4 == 3 else 1) * wobble(k), 20) for k in range(ROUNDS)],
    }
    rotating = [PLACES[k % 4] for k in range(ROUNDS)]
    view = made_view(times, {"moves": rotating, "char-moves": rotating, "steady": rotating})
    first = " ".join(report.render(view).splitlines()[:FIRST_LINES])
    failures = []
    # name, what its sentence must say, in order
    for name, said in (("moves", ["int 16.0 ns at 0", "19.8 at 16", "16.0 at 32",
                                  "19.8 at 48", "1.24"]),
                       ("char-moves", ["char 20.0 ns at 0", "21.6 at 48", "1.08"])):
        start = first.find(f"{name} moves with placement:")
        sentence = first[start:first.find(".", first.find("spread", start) + 15) + 1] \
            if start >= 0 else ""
        missing = [part for part in said if part not in sentence]
        if start < 0 or missing:
            failures.append(f"{name}: no sentence in the first {FIRST_LINES} lines says it moves "
                            f"with placement, with {missing or said}: {sentence!r}")
    if "steady moves" in first:
        failures.append("steady: said to move with placement, though within 5%")
    return failures, f"a sentence in the first {FIRST_LINES} lines for each build that moves"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=("verdicts", "pick", "same-code", "report"))
    parser.add_argument("--bench", type=Path, required=True)
    parser.add_argument("--workdir", type=Path, required=True)
    parser.add_argument("--cxx", default="c++", help="with same-code: the compiler to build with")
    parser.add_argument("--fault", choices=sorted(FAULTS))
    args = parser.parse_args()
    shutil.rmtree(args.workdir, ignore_errors=True)
    args.workdir.mkdir(parents=True)
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    if args.fault:
        module, line, faulty = FAULTS[args.fault]
        package_with_fault(args.bench, args.workdir, module, args.fault,
                           {args.fault: (line, faulty)})
    else:
        sys.path.insert(0, str(args.bench))
    check = {"verdicts": check_verdicts, "pick": check_pick, "report": check_report,
             "same-code": lambda: check_same_code(args.bench.parent, args.workdir, args.cxx)}
    failures, what = check[args.what]()
    if failures:
        print("\n".join(f"rejected: {failure}" for failure in failures))
        return 1
    print(f"passed: {what}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
