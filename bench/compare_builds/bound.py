"""What bounds each pass, as LLVM's machine-code analyser, llvm-mca, models it: the pass's own
instructions, as anatomy.py follows them through one pass, fed to the newest llvm-mca installed
with its model of this CPU; its cycles per pass and the bottleneck it finds, either the most
pressed resource (an execution port, the load pipes) or the loop-carried dependency chain.

These are a model's figures, never measured ones: llvm-mca simulates the instructions on the
CPU's scheduling model, with every load hitting L1, every branch predicted and nothing else on
the core.
"""

import json
import os
import re
import subprocess
from collections import Counter, namedtuple
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from compare_builds import interrupts
from compare_builds.markup import md

# Zen models in the order LLVM added them: a CPU is modelled by the newest LLVM knows that is
# no newer than itself.
ZEN = ("znver1", "znver2", "znver3", "znver4", "znver5")
# The model is throughput-bound where its cycles are within this of the most pressed resource's
# (or of the dispatch width's): more than that, and the resources wait on a chain.
THROUGHPUT_SLACK = 1.2
# A simulation of at least this many instructions: enough iterations of a short pass for the
# steady state, few enough of a long one (a pass of 5000 instructions) to take a second.
SIMULATED = 20_000
MIN_ITERATIONS, MAX_ITERATIONS = 10, 200
# A model of another CPU than the one asked for fits this one where its cycles for a pass are
# within these of the least measured: beyond them, the report says it does not fit.
FITS = (0.67, 1.5)
# What a model of an older CPU gets wrong of the CPU asked for, where it is known: by (the model
# LLVM used, the CPU asked for), from each family's Software Optimization Guide.
DIFFERENCES = {
    ("znver4", "znver5"): "Zen 4 runs each 512-bit operation as two 256-bit halves, and Zen 5 "
                          "runs it whole",
}

LLVM = namedtuple("LLVM", "path version major cpus")  # cpus: the -mcpu names it knows
Prediction = namedtuple("Prediction",
                        "member cycles kind resource pressure chain asked model version problem")
# kind: "chain" (a loop-carried dependency chain), "port" (the most pressed resource, named in
# resource with its cycles a pass in pressure), "dispatch" (the dispatch width); or None with a
# problem, why there is no prediction.


def version_of(path):
    """(version, major) of an llvm-mca, from its --version, or None."""
    try:
        result = interrupts.run([path, "--version"], timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    found = re.search(r"LLVM version ([0-9]+)(\.[0-9.]+)?", result.stdout + result.stderr)
    return (found.group(1) + (found.group(2) or ""), int(found.group(1))) if found else None


def known_cpus(path):
    """The -mcpu names an llvm-mca knows for x86-64."""
    try:
        result = interrupts.run([path, "-mtriple=x86_64-unknown-linux-gnu", "-mcpu=help"],
                                timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return frozenset()
    text = result.stdout + result.stderr
    listed = text.split("Available CPUs for this target:", 1)[-1]
    listed = listed.split("Available features for this target:", 1)[0]
    return frozenset(re.findall(r"^\s+([a-z0-9_-]+)\s+- ", listed, re.M))


def every_llvm_mca(search_path=None):
    """[LLVM] of each llvm-mca on the search path (llvm-mca-N or llvm-mca, each program once),
    newest first."""
    found = {}
    for folder in (search_path if search_path is not None else
                   os.environ.get("PATH", "")).split(os.pathsep):
        try:
            names = sorted(os.listdir(folder or "."))
        except OSError:
            continue
        for name in names:
            path = Path(folder or ".") / name
            if re.fullmatch(r"llvm-mca(-[0-9]+)?", name) and os.access(path, os.X_OK) and \
                    path.is_file():
                found.setdefault(path.resolve(), path)
    every = []
    for path in found.values():
        version = version_of(str(path))
        if version:
            every.append(LLVM(str(path), version[0], version[1], known_cpus(str(path))))
    return sorted(every, key=lambda llvm: -llvm.major)


def find_llvm_mca(search_path=None):
    """The newest llvm-mca on the search path, as LLVM, or None."""
    every = every_llvm_mca(search_path)
    return every[0] if every else None


def mcpu_for(llvm, host):
    """The -mcpu to ask for: the host's own name where LLVM knows it, else the newest Zen
    model LLVM knows that is older than the host, else native (LLVM's own pick of the host)."""
    if host in ZEN:
        for name in reversed(ZEN[:ZEN.index(host) + 1]):
            if name in llvm.cpus:
                return name
    return "native"


def modelled_as(target):
    """The model LLVM's scheduling used, read from the names of its resources (Zn3ALU0 and so
    on; znver1's are ZnALU0): a newer CPU it knows by name may be scheduled with an older one's
    model."""
    names = target.get("Resources") or []
    found = [re.match(r"Zn([0-9]?)[A-Z]", name) for name in names]
    generations = {match.group(1) or "1" for match in found if match}
    if names and all(found) and len(generations) == 1:
        return "znver" + generations.pop()
    return target.get("CPUName") or "generic"


def assembly(trace):
    """The pass's instructions as assembler llvm-mca reads: objdump's AT&T text, with each
    branch's target (an address and a symbol) turned into the pass's own label."""
    lines = [".Lpass:"]
    for instruction in trace:
        if instruction.target is not None:
            lines.append(f"\t{instruction.mnemonic} .Lpass")
        else:
            lines.append(f"\t{instruction.mnemonic} {','.join(instruction.operands)}".rstrip())
    return "\n".join(lines) + "\n"


def run_mca(llvm, mcpu, text, iterations, *options):
    """llvm-mca's run on the text; one that cannot start or takes ten minutes fails as llvm-mca
    does, status 1 and the reason on stderr. In a session of its own, as every child of the tool
    is: an interrupt, or the tool's death, ends it."""
    command = [llvm.path, "-mtriple=x86_64-unknown-linux-gnu", f"-mcpu={mcpu}",
               f"-iterations={iterations}", *options, "-"]
    try:
        return interrupts.run(command, input=text, timeout=600)
    except (OSError, subprocess.TimeoutExpired) as error:
        return subprocess.CompletedProcess(command, 1, "", f"error: {error}")


def why_failed(result):
    """llvm-mca's first error, with the instruction it names where it names one."""
    lines = [re.sub(r"\s+", " ", line).strip() for line in result.stderr.splitlines()
             if line.strip()]
    errors = [line for line in lines if "error" in line]
    said = (errors or lines or [f"exit status {result.returncode}"])[0]
    named = next((line for line in lines if line.startswith("note: instruction:")), None)
    return f"{said} ({named[len('note: '):]})" if named else said


def pressures(view, instructions):
    """{resource unit's index: its cycles a pass}, from the JSON's resource pressure of each
    instruction (per iteration: per pass)."""
    used = Counter()
    for entry in view.get("ResourcePressureInfo", []):
        if entry["InstructionIndex"] < instructions:
            used[entry["ResourceIndex"]] += entry["ResourceUsage"]
    return used


def unit_name(name):
    """A unit of a resource group (Zn3Load.\\x01) by its group's name."""
    return re.sub(r"\..*$", "", name, flags=re.S)


def critical_chain(text):
    """The loop-carried chain -bottleneck-analysis names, as 'N dependent MNEMONIC ... (through
    %reg, ...)', or None where it names none."""
    part = text.split("Critical sequence based on the simulation:", 1)
    if len(part) < 2:
        return None
    part = part[1].split("Instruction Info:", 1)[0]
    # Each instruction of the chain once: the sequence starts with the link carried over
    # from the iteration before, which it shows again in its place.
    links = dict((index, (mnemonic, where)) for index, mnemonic, where in re.findall(
        r"^\s*[+|]---->\s*([0-9]+)\.\s+(\S+)[^#\n]*## (?:REGISTER|MEMORY) dependency:\s*(\S+)",
        part, re.M))
    if not links:
        return None
    mnemonics = Counter(mnemonic for mnemonic, _ in links.values())
    through = sorted({where for _, where in links.values()})
    said = ", ".join(f"{count} {mnemonic}" for mnemonic, count in mnemonics.most_common())
    return f"{said} (through {', '.join(through)})"


def predict(member, trace, llvm, mcpu):
    """The Prediction for one pass, whose instructions are trace."""
    def failed(problem):
        return Prediction(member, None, None, None, None, None, mcpu, None,
                          llvm.version if llvm else None, problem)

    if llvm is None:
        return failed("no llvm-mca installed")
    if not trace:
        return failed("no instructions of the pass")
    text = assembly(trace)
    iterations = max(MIN_ITERATIONS, min(MAX_ITERATIONS, SIMULATED // len(trace)))
    result = run_mca(llvm, mcpu, text, iterations, "-json")
    if result.returncode != 0:
        return failed(f"llvm-mca cannot read the pass: {why_failed(result)}")
    try:
        data = json.loads(result.stdout)
        region = data["CodeRegions"][0]
        summary = region["SummaryView"]
        resources = data["TargetInfo"]["Resources"]
        done = summary["Iterations"]
        cycles = summary["TotalCycles"] / done  # one iteration of the pass's instructions
        used = pressures(region.get("ResourcePressureView", {}), len(region["Instructions"]))
        busiest, pressure = max(used.items(), key=lambda item: item[1], default=(None, 0.0))
        dispatch = summary["TotaluOps"] / done / summary["DispatchWidth"]
        model = modelled_as(data["TargetInfo"])
    except (ValueError, KeyError, IndexError, TypeError, ZeroDivisionError) as error:
        return failed(f"llvm-mca's JSON is not what this tool reads ({error!r})")
    if cycles > THROUGHPUT_SLACK * max(pressure, dispatch):
        chain = critical_chain(run_mca(llvm, mcpu, text, iterations,
                                       "-bottleneck-analysis").stdout)
        return Prediction(member, cycles, "chain", None, pressure, chain, mcpu, model,
                          llvm.version, None)
    if pressure >= dispatch:
        return Prediction(member, cycles, "port", unit_name(resources[busiest]), pressure, None,
                          mcpu, model, llvm.version, None)
    return Prediction(member, cycles, "dispatch", None, dispatch, None, mcpu, model,
                      llvm.version, None)


def predict_all(rows, host, llvm=None, search=True):
    """[(label, Prediction)] of each (label, anatomy.Pass) row, side by side; llvm: the
    llvm-mca to use, found on the search path where search."""
    if llvm is None and search:
        llvm = find_llvm_mca()
    mcpu = mcpu_for(llvm, host) if llvm else None

    def one(row):
        label, found = row
        if found.problem:
            return label, Prediction(found.member, None, None, None, None, None, mcpu, None,
                                     llvm.version if llvm else None, found.problem)
        return label, predict(found.member, found.trace, llvm, mcpu)

    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        return list(pool.map(one, rows))


# ---- in words ---------------------------------------------------------------------------------

def bound_cell(prediction):
    if prediction.kind == "chain":
        return "chain-bound: a loop-carried dependency chain" + (
            f", {prediction.chain}" if prediction.chain else "")
    if prediction.kind == "port":
        return (f"port-bound: {prediction.resource}, {prediction.pressure:.1f} cycles a pass of "
                "its work")
    return f"dispatch-bound: {prediction.pressure:.1f} cycles a pass of dispatch width"


def model_line(predictions):
    """Which llvm-mca and which model, or that there is none."""
    made = [p for _, p in predictions if p.version]
    if not made:
        return ("llvm-mca's model of each pass: none, no llvm-mca is installed (Debian: llvm), "
                "so no pass's bound is modelled.")
    first = next((p for p in made if p.model), made[0])
    if first.model is None:
        return (f"llvm-mca's model of each pass, by LLVM {md(first.version)} for -mcpu="
                f"{md(first.asked)}: no pass was modelled.")
    asked = "" if first.asked == first.model else f" (asked for -mcpu={md(first.asked)})"
    return (f"llvm-mca's model of each pass, modelled as {md(first.model)} by LLVM "
            f"{md(first.version.split('.')[0])}{asked}: a model's figures, not measured ones. Its cycles per pass "
            "assume every load hits L1, every branch is predicted and nothing else runs on the "
            "core. Its bound is the most pressed resource where the model's cycles are within "
            f"{THROUGHPUT_SLACK:g}× of that resource's work, and otherwise the loop-carried "
            "dependency chain its bottleneck analysis finds.")


def table(predictions, least=None, kind="measured"):
    """The Markdown lines of [(label, Prediction)]; least: {(label, member): the least cycles
    measured}, where the report has cycles, for the lines on a model that does not fit; kind:
    how they were measured ("counted", "estimated")."""
    lines = [model_line(predictions)]
    if not any(p.version for _, p in predictions):
        return lines
    lines += ["", "| build | member | modelled cycles per pass | modelled bound |",
              "|---|---|---:|---|"]
    for label, prediction in predictions:
        if prediction.problem:
            lines.append(f"| {label} | {md(prediction.member)} | | not modelled: "
                         f"{md(prediction.problem)} |")
        else:
            lines.append(f"| {label} | {md(prediction.member)} | {prediction.cycles:.1f} | "
                         f"{md(bound_cell(prediction))} |")
    return lines + misfit_lines(predictions, least or {}, kind)


def misfit(prediction, least):
    """The model's cycles over the least measured, where the model is of another CPU than the one
    asked for and beyond FITS; else None."""
    if prediction.problem or prediction.model in (None, prediction.asked) or not least:
        return None
    over = prediction.cycles / least
    return over if not FITS[0] <= over <= FITS[1] else None


def misfit_lines(predictions, least, kind="measured"):
    """The lines saying that a model of another CPU does not fit the cycles measured: each pass
    beyond FITS, and what differs between the two CPUs where it is known."""
    far = [(label, p, least.get((label, p.member)), misfit(p, least.get((label, p.member))))
           for label, p in predictions]
    far = [one for one in far if one[3] is not None]
    if not far:
        return []
    first = far[0][1]
    low, high = FITS
    lines = ["", "**This model does not fit this CPU.** "
             f"LLVM {md(first.version.split('.')[0])} modelled -mcpu={md(first.asked)} with its "
             f"{md(first.model)} model. For these passes its "
             f"cycles are outside {low:g}× to {high:g}× the least cycles measured "
             f"({kind}):", ""]
    lines += [f"- {label} {md(p.member)}: {p.cycles:.1f} modelled, {measured:.1f} {kind}, "
              f"{over:.2f}×" for label, p, measured, over in far]
    differs = DIFFERENCES.get((first.model, first.asked))
    lines += ["", (f"What differs: {differs}." if differs else
                   f"What differs between {md(first.model)} and {md(first.asked)} is not in this "
                   "tool's table (bench/compare_builds/bound.py).")
              + f" Its bounds are the {md(first.model)} model's, not this CPU's."]
    return lines


def reason(predictions, reference, member, floor, least=None):
    """What the model says of a reference's pass held above the floor (a floor.Floor), or
    None where it did not model the pass; least: the pass's least cycles measured, against
    which a model of another CPU may not fit."""
    found = next((p for label, p in predictions if label == reference and p.member == member
                  and not p.problem), None)
    if found is None:
        return None
    other = (f" (of {found.model}, not of this {floor.cpu})"
             if floor.cpu and found.model != floor.cpu else "")
    over = misfit(found, least)
    if over is not None:
        return (f"llvm-mca's model{other} does not fit its {member} pass: it gives "
                f"{found.cycles:.1f} cycles, {over:.2f}× the least measured, so its bound is "
                f"the {found.model} model's, not this CPU's")
    said = (f"llvm-mca's model{other} puts its {member} pass at {found.cycles:.1f} cycles, "
            f"{found.cycles / floor.cycles[member]:.2f}× the floor")
    return said + (f", {bound_cell(found)}" if found.cycles > 1.05 * floor.cycles[member] else
                   ": its instructions alone do not hold it above the floor")
