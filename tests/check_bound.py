#!/usr/bin/env python3
"""Checks what bench/compare-builds says of the machine's limits: llvm-mca's bound of each pass
and the L1 floor beside the reference passes.

    check_bound.py model|report|no-llvm-mca --source DIR --workdir DIR --cxx CXX [--fault NAME]

model: a pass of one long chain of dependent multiplies and the same multiplies over eight
registers (tests/fixtures/bound_pass.cpp, compiled here), read from the binary as the report
reads each build's pass, are told apart by every llvm-mca on PATH: the first chain-bound (its
chain of imul named), the second port-bound (a resource named), the chain's modelled cycles at
least twice the other's (the multiply's latency is 3 cycles on every x86 model, its issue one
a cycle). Skipped where no llvm-mca is installed.

report: the report's words for the floor and the model, on made-up runs: the floor of each CPU
in the table at its published rate and "not known" for one that is not; each reference's least
cycles over the floor; loads-only beyond 1.10x (int) or 1.25x (char) of the floor said, with why,
and within them not; the model named by the scheduling model LLVM used, not by the CPU asked
for; and the model's figures only ever on a line that says they are the model's.

misfit: the report of a record made on a Zen 5 whose passes LLVM modelled with its Zen 4 model
(tests/fixtures/znver5-model.record.json): beside the model's table, each pass whose modelled
cycles are more than 1.5x or less than 0.67x its least measured is named, with what differs
between the two CPUs where it is known; and the floor's reason calls such a model's bound the
model's, not this CPU's. A model of the CPU asked for is never said not to fit.

no-llvm-mca: the tool's section on each build's pass, with a search path holding no llvm-mca,
says that none is installed and models nothing; with the path as it is, it models the fixture.

--fault plants one line of bench/compare_builds/ changed (FAULTS below) to show the check
rejecting that fault. Exit status: 0 passed, 1 failed, 77 skipped (the reason on stdout).
"""

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

sys.dont_write_bytecode = True

from loaded_tool import tool_module  # noqa: E402
from planted_fault import package_with_fault  # noqa: E402

SKIP = 77
FAULTS = {
    # Every pass bound by its most pressed resource, however long its chain.
    "BOUND_BY_PRESSURE": ("bound.py",
                          "if cycles > THROUGHPUT_SLACK * max(pressure, dispatch):",
                          "if False:"),
    # objdump's branch targets (an address and <symbol>) given to llvm-mca as they are.
    "OBJDUMP_TARGETS": ("bound.py",
                        'lines.append(f"\\t{instruction.mnemonic} .Lpass")',
                        'lines.append(f"\\t{instruction.mnemonic} {\' \'.join('
                        'instruction.operands)}")'),
    # The model named by the CPU asked for, not by the scheduling model LLVM used for it.
    "MODEL_BY_NAME": ("bound.py", 'names = target.get("Resources") or []', "names = []"),
    # The distance to the floor by the median run, not by the least disturbed one.
    "FLOOR_BY_MEDIAN": ("floor.py", "runs[0] / the_floor.cycles[member]))",
                        "statistics.median(runs) / the_floor.cycles[member]))"),
    # A busy machine given as the reason whether or not the header warned of one.
    "BUSY_UNWARNED": ("report.py", "if limits.warnings else [])", "if limits else [])"),
    # The two members' allowances swapped.
    "WITHIN_SWAPPED": ("floor.py", 'WITHIN = {"int": 1.10, "char": 1.25}',
                       'WITHIN = {"int": 1.25, "char": 1.10}'),
    # A model of another CPU than the one asked for never said not to fit.
    "MISFIT_UNSAID": ("bound.py",
                      "    return lines + misfit_lines(predictions, least or {}, kind)",
                      "    return lines"),
    # Only a model's cycles above the measured said not to fit, never those below.
    "MISFIT_ONE_SIDED": ("bound.py", "    return over if not FITS[0] <= over <= FITS[1] else None",
                         "    return over if over > FITS[1] else None"),
    # A model of the very CPU asked for said not to fit it.
    "MISFIT_OF_SAME_MODEL": ("bound.py", "prediction.model in (None, prediction.asked)",
                             "prediction.model is None"),
    # The floor's reason giving a model that does not fit as if its bound were this CPU's.
    "REASON_AS_THIS_CPU": ("bound.py", "    if over is not None:", "    if False:"),
    # No line at all where no llvm-mca is installed.
    "SILENT_WITHOUT_LLVM": ("bound.py", "lines = [model_line(predictions)]",
                            "lines = [model_line(predictions)] if any(p.version for _, p in "
                            "predictions) else []"),
}


def plant(source, work, fault):
    """The tool's package, from a copy with the fault in it where one is named."""
    if fault:
        module, line, faulty = FAULTS[fault]
        package_with_fault(source / "bench", work, module, fault, {fault: (line, faulty)})
    else:
        sys.path.insert(0, str(source / "bench"))


def compile_fixture(source, work, cxx):
    binary = work / "bound_pass"
    result = subprocess.run([cxx, "-O2", "-o", str(binary),
                             str(source / "tests" / "fixtures" / "bound_pass.cpp")],
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{cxx} cannot build the fixture: {result.stderr.strip()}")
    return binary


# ---- model: one chain and eight, told apart -----------------------------------------------------

def check_model(source, work, args):
    from compare_builds import anatomy, bound, floor
    binary = compile_fixture(source, work, args.cxx)
    everyone = bound.every_llvm_mca()
    if not everyone:
        print("no llvm-mca on PATH (Debian: llvm): nothing to model")
        sys.exit(SKIP)
    rows = [(name, one) for name, one in zip(("one chain", "eight chains"),
                                             anatomy.anatomy(binary))]
    failures = []
    for llvm in everyone:
        predicted = dict(bound.predict_all(rows, floor.host_name(), llvm))
        print(f"LLVM {llvm.version} ({llvm.path}):", *bound.table(list(predicted.items()))[2:],
              sep="\n")
        where = f"LLVM {llvm.version}"
        chain, eight = predicted["one chain"], predicted["eight chains"]
        for label, got in predicted.items():
            if got.problem:
                failures.append(f"{where}: {label}: not modelled: {got.problem}")
        if failures:
            continue
        if chain.kind != "chain" or "imul" not in (chain.chain or ""):
            failures.append(f"{where}: one chain: {bound.bound_cell(chain)}, expected "
                            "chain-bound with its chain of imul named")
        if eight.kind != "port" or not eight.resource:
            failures.append(f"{where}: eight chains: {bound.bound_cell(eight)}, expected "
                            "port-bound with its resource named")
        if chain.cycles < 2 * eight.cycles:
            failures.append(f"{where}: one chain modelled at {chain.cycles:.1f} cycles a pass, "
                            f"eight chains at {eight.cycles:.1f}: not twice")
    return failures


# ---- report: the floor and the model in words -------------------------------------------------

def made_up_runs(cycles):
    """Runs as the tool records them, by estimated cycles: [(int, char) cycles per pass]."""
    from compare_builds.runs import Run
    return [Run((round(i), round(c)), (round(300 * i), round(300 * c)), None, None, None,
                ((3.3, 3.3), (3.3, 3.3)), (round(1000 * i), round(1000 * c)), (False, False))
            for i, c in cycles]


def prediction(bound, member, cycles, kind, resource=None, chain=None):
    return bound.Prediction(member, cycles, kind, resource, cycles, chain, "znver5", "znver4",
                            "19.1.7", None)


# Each case: the CPU; loads-only's and hand-vectorised's (int, char) cycles of each round, least
# first; which of loads-only's members the report must say are beyond the floor's allowance.
# The even cases have the header's warning of a busy machine, which the reason must give, and
# the odd ones none, which it must not.
REPORT_CASES = [
    # Within 1.10x and 1.25x: int 1.056x, char 1.178x of the floor (31.25 and 7.8125).
    ("znver5", [(33.0, 9.2), (36.0, 9.9), (34.0, 9.5)], [(69.8, 10.8)] * 3, []),
    # int 1.20x, beyond 1.10x though within 1.25x; char within.
    ("znver5", [(37.5, 9.2), (45.0, 12.0), (40.0, 9.4)], [(70.0, 11.0)] * 3, ["int"]),
    # char 1.28x, beyond 1.25x; int 1.02x, within.
    ("znver5", [(32.0, 10.0), (33.0, 10.5), (40.0, 11.0)], [(70.0, 11.0)] * 3, ["char"]),
    # A Zen 3: 64 bytes a cycle, the floor 62.5 and 15.625; int 1.04x, char 1.60x.
    ("znver3", [(65.0, 25.0), (66.0, 26.0), (70.0, 29.0)], [(127.0, 30.0)] * 3, ["char"]),
    # A CPU the table does not have: no floor, nothing held against it.
    ("znver2", [(65.0, 25.0)] * 3, [(127.0, 30.0)] * 3, None),
]
RATES = {"znver3": 64, "znver4": 64, "znver5": 128}  # the vendors' published bytes a cycle
BUSY = "the load average was 9.00 at the start, half the 15 CPUs or more"


def check_report(source, work, args):
    from compare_builds import bound, floor, report
    from made_up_record import view_of
    failures = []
    proof = SimpleNamespace(status="valid", read=(1000, 1000), why="")
    model = [("loads-only", prediction(bound, "int", 34.7, "port", resource="Zn4FP45")),
             ("loads-only", prediction(bound, "char", 12.1, "port", resource="Zn4FP45")),
             ("hand-vectorised", prediction(bound, "int", 130.3, "chain",
                                            chain="31 vpdpwssd (through %zmm1)")),
             ("hand-vectorised", prediction(bound, "char", 16.8, "port", resource="Zn4FP3"))]
    for number, (cpu, loads_only, hand, far) in enumerate(REPORT_CASES, 1):
        where = f"case {number} ({cpu})"
        results = {"default": made_up_runs([(81.8, 79.5)] * 3),
                   "hand-vectorised": made_up_runs(hand), "loads-only": made_up_runs(loads_only)}
        builds = [(name, args.cxx, [], None) for name in results]
        busy = number % 2 == 0  # the header's warning in every other case
        limits = floor.Limits(floor.floor(cpu), model, [BUSY] if busy else [])
        view = view_of(builds, results, {name: proof for name in results})
        text = report.tables(view, limits)
        text += "\n\n" + "\n".join(bound.table(model))
        section = text.split("How far from the machine", 1)[-1]
        if far is None:
            if f"The L1 floor: not known: no published load rate for this CPU ({cpu})" not in \
                    section or "× the floor" in section:
                failures.append(f"{where}: the floor is not said to be not known")
            continue
        rate = RATES[cpu]
        said = (f"The L1 floor, at the published rate of {rate} bytes a cycle for {cpu} (AMD, "
                f"Software Optimization Guide")
        if said not in section:
            failures.append(f"{where}: the floor's sentence lacks {said!r}")
        for member, size in (("int", 4000), ("char", 1000)):
            shown = f"{member} {size / rate:.2f}".rstrip("0").rstrip(".")
            if f"{shown} cycles per pass ({size} bytes)" not in section:
                failures.append(f"{where}: the floor's sentence does not give {member} as "
                                f"{size / rate:.2f} cycles per pass")
        # The figures, as the report has them before it words them.
        _, found = report.floor_distances(limits, view, ["hand-vectorised", "loads-only"])
        distance = {(one.reference, one.member): one for one in found}
        for reference, rounds in (("loads-only", loads_only), ("hand-vectorised", hand)):
            for k, member in enumerate(("int", "char")):
                least = min(one[k] for one in rounds)
                expected = least / (4000 if member == "int" else 1000) * rate
                one = distance.get((reference, member))
                if one is None or f"{one.ratio:.2f}" != f"{expected:.2f}":
                    failures.append(f"{where}: {reference} {member} over the floor: "
                                    f"{f'{one.ratio:.2f}× the floor' if one else 'none'}, "
                                    f"expected {expected:.2f}× (its least cycles over the floor)")
        named = sorted(one.member for one in floor.beyond(found))
        if named != sorted(far):
            failures.append(f"{where}: the report says loads-only's {named or 'no'} members "
                            f"are beyond the floor's allowance, expected {far or 'none'}")
        # Its words: each member beyond the allowance said, with why.
        # The sentence and its lists, up to the model's table.
        why = ("loads-only is not at the floor" + section.split(
            "loads-only is not at the floor", 1)[1].split("\n\nllvm-mca's model of each")[0]
            if "loads-only is not at the floor" in section else None)
        unsaid = [member for member in far if f"its {member} pass is" not in (why or "")]
        if unsaid or (why is not None) != bool(far):
            failures.append(f"{where}: the reason for {far or 'no member'} beyond the floor: "
                            f"{why!r}")
        said_busy = "the machine was busy, as the warning above the tables says" in (why or "")
        if far and why and (said_busy != busy or "llvm-mca's model (of znver4, not of "
                                                 f"this {cpu})" not in why):
            failures.append(f"{where}: the reason {'does not name' if busy else 'names'} a "
                            "busy machine, or does not give the model's figures as a model's: "
                            f"{why!r}")
        # The model's figures, on no line that does not say they are the model's but the
        # model's own table.
        model_rows = bound.table(model)
        for line in text.splitlines():
            for figure in ("34.7", "12.1", "130.3", "16.8"):
                if figure in line and "model" not in line and line not in model_rows:
                    failures.append(f"{where}: the model's {figure} on a line that does not "
                                    f"say it is the model's: {line!r}")
    line = bound.table(model)[0]
    if not line.startswith("llvm-mca's model of each pass, modelled as znver4 by LLVM 19 "
                           "(asked for -mcpu=znver5): a model's figures, not measured ones."):
        failures.append(f"the model's line: {line!r}")
    # The model named by its scheduling model's resources, as each LLVM prints them.
    for target, want in (({"CPUName": "znver5", "Resources": ["Zn4AGU0", "Zn4FP45.\x00"]},
                          "znver4"),
                         ({"CPUName": "znver3", "Resources": ["Zn3AGU0", "Zn3Load.\x01"]},
                          "znver3"),
                         ({"CPUName": "znver1", "Resources": ["ZnAGU0", "ZnALU0"]}, "znver1"),
                         ({"CPUName": "skylake", "Resources": ["SKLDivider", "SKLPort0"]},
                          "skylake")):
        got = bound.modelled_as(target)
        if got != want:
            failures.append(f"-mcpu={target['CPUName']} with the resources "
                            f"{target['Resources']}: modelled as {got}, expected {want}")
    return failures


# ---- misfit: a model of another CPU than this one, held against the cycles measured ----------

MISFIT_FIXTURE = Path(__file__).resolve().parent / "fixtures" / "znver5-model.record.json"
DIFFERENCE = "Zen 4 runs each 512-bit operation as two 256-bit halves, and Zen 5 runs it whole"
AS_MEASURED = ["default int", "default char", "hand-vectorised int", "hand-vectorised char"]


def remodelled(record, **changes):
    """The record with each pass's model changed: model=NAME, or cycles={(build, member): N}."""
    import copy
    made = copy.deepcopy(record)
    for build in made["builds"]:
        for one in build["anatomy"]:
            model = one["model"]
            if "model" in changes:
                model["model"] = changes["model"]
            model["cycles"] = changes.get("cycles", {}).get((build["name"], one["member"]),
                                                            model["cycles"])
    return made


# Each case: what it is, the record's change, the passes said not to fit, and the words on what
# differs ("known": the table's; "unknown": that it is not in the table; None: no words at all).
MISFIT_CASES = [
    ("as measured: Zen 5 modelled as Zen 4", {}, AS_MEASURED, "known"),
    ("modelled as the CPU asked for", {"model": "znver5"}, [], None),
    ("a pass modelled at 0.62x its least", {"cycles": {("loads-only", "int"): 20.0}},
     ["loads-only int", *AS_MEASURED], "known"),
    ("a pair of CPUs the table does not know", {"model": "znver3"}, AS_MEASURED, "unknown"),
]


def check_misfit(source, work, args):
    import json
    from compare_builds import bound, report
    from compare_builds.view import View
    record = json.loads(MISFIT_FIXTURE.read_text())
    failures = []
    for name, changes, named, difference in MISFIT_CASES:
        made = remodelled(record, **changes)
        lines = report.render(View(made)).splitlines()
        # The least cycles of each pass, read from the record's runs as they are.
        least = {(build, member): min(run[member]["estimated_cycles"] / 1000
                                      for run in made["runs"] if run["build"] == build)
                 for build in ("default", "hand-vectorised", "loads-only", "portable")
                 for member in ("int", "char")}
        rows = [n for n, line in enumerate(lines) if line.startswith("| ") and (
            "port-bound" in line or "chain-bound" in line)]
        note = next((n for n, line in enumerate(lines) if "does not fit this CPU" in line), None)
        said = [line for line in lines if line.startswith("- ") and " modelled, " in line]
        if not named:
            if note is not None or said:
                failures.append(f"{name}: said not to fit: {lines[note] if note else said}")
            continue
        if note is None or not rows or note != rows[-1] + 2:
            failures.append(f"{name}: no line beside the model's table says that it does not fit")
            continue
        for build_member in named:
            build, member = build_member.split()
            modelled = next(one["model"]["cycles"] for b in made["builds"] if b["name"] == build
                            for one in b["anatomy"] if one["member"] == member)
            measured = least[build, member]
            want = (f"- {build} {member}: {modelled:.1f} modelled, {measured:.1f} estimated, "
                    f"{modelled / measured:.2f}×")
            if want not in said:
                failures.append(f"{name}: {want!r} not said; said {said}")
        if len(said) != len(named):
            failures.append(f"{name}: {len(said)} passes said not to fit, expected {named}")
        text = "\n".join(lines)
        if (DIFFERENCE in text) != (difference == "known") or \
                ("is not in this tool's table" in text) != (difference == "unknown"):
            failures.append(f"{name}: what differs between the CPUs is not said as "
                            f"{difference}: {lines[-1]!r}")
    # The floor's reason, where the model does not fit the pass, gives its bound as the model's.
    view = View(record)
    limits = view.floor
    for build, member, fits in (("hand-vectorised", "int", False), ("loads-only", "int", True)):
        least = min(view.per_pass(build, "estimated", member))
        why = bound.reason(view.predictions, build, member, limits, least)
        if fits != ("not this CPU's" not in why) or fits != ("bound" in why and "× the floor" in
                                                             why):
            failures.append(f"{build} {member}'s reason beyond the floor, its model "
                            f"{'fitting' if fits else 'not fitting'}: {why!r}")
    return failures


# ---- no-llvm-mca: the report says so -----------------------------------------------------------

def check_no_llvm_mca(source, work, args):
    from compare_builds import bound
    binary = compile_fixture(source, work, args.cxx)
    tool = tool_module(source)
    bare = work / "bin"  # objdump alone, which the tool needs to read the pass
    bare.mkdir()
    objdump = shutil.which("objdump")
    if objdump is None:
        sys.exit("objdump is not installed (Debian: binutils)")
    (bare / "objdump").symlink_to(objdump)
    failures = []
    for path, installed in ((str(bare), False), (os.environ.get("PATH", ""), True)):
        os.environ["PATH"] = path
        if installed and bound.find_llvm_mca() is None:
            print("no llvm-mca on PATH: only the report without one is checked")
            continue
        predictions = tool.modelled(tool.anatomy_passes([("fixture", args.cxx, ["-O2"],
                                                           binary)]))
        text = "\n".join(bound.table(predictions))
        if not installed:
            if "llvm-mca's model of each pass: none, no llvm-mca is installed" not in text or \
                    "modelled cycles per pass" in text:
                failures.append(f"with no llvm-mca on PATH the report says: "
                                f"{text.split(chr(10) * 2)[-1]!r}")
        else:  # the model the record keeps of the fixture's first pass: one chain
            kinds = [(one.member, one.kind) for name, one in predictions if name == "fixture"]
            if ("int", "chain") not in kinds:
                failures.append(f"with llvm-mca on PATH the fixture's passes are modelled as "
                                f"{kinds}, its int pass not chain-bound")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    checks = {"model": check_model, "report": check_report, "misfit": check_misfit,
              "no-llvm-mca": check_no_llvm_mca}
    parser.add_argument("what", choices=checks)
    parser.add_argument("--source", required=True, help="the project's source tree")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    parser.add_argument("--cxx", required=True, help="the compiler the tests are built with")
    parser.add_argument("--fault", choices=FAULTS, help="check a copy with this fault in it")
    args = parser.parse_args()
    work = Path(args.workdir).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    source = Path(args.source).resolve()
    plant(source, work, args.fault)
    failures = checks[args.what](source, work, args)
    name = f"bound.{args.what}" + (f" with {args.fault}" if args.fault else "")
    for failure in failures:
        print(f"{name}: rejected: {failure}")
    print(f"{name}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
