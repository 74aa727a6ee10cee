"""The Markdown report: the machine and how busy it was, the compilers, each build's flags and
proof, and the tables."""

import dataclasses
import re
import statistics
import textwrap
from pathlib import Path

from compare_builds import bound, floor, stopping
from compare_builds.builds import PASS_TABLE, REFERENCES
from compare_builds.loop_table import COUNTED, table
from compare_builds.markup import code, md
from compare_builds.stats import LINE, grouped, paired_ratio, percentiles
from compare_builds.timed_region import ELEM_COUNT
from compare_builds.view import DEFAULT
from compare_builds.view import MEMBERS as NUMBERS
from compare_builds.words import ESTIMATED, cycles_label, distance_sentence, label, told

STATISTICS = ("min", "p10", "median", "p90", "max")
# When the machine was too busy for its numbers to be taken at face value, and why.
# Half the CPUs busy: the pinned CPU then likely shares its core (an SMT sibling) and its caches
# with other work, or is handed a task itself, and each such run is slower for it.
BUSY_LOAD_SHARE = 0.5
# 1% of the pinned CPU's time stolen by the host: at least that share of the runs then has a
# stolen slice, which lasts longer than a whole region, inside its region; and a host that
# steals this much runs other guests on the same cores and caches.
BUSY_STEAL_PERCENT = 1.0


def number(value, places=1):
    if value == int(value):
        return f"{int(value)}"
    return f"{value:.{places}f}"


def exact(ns):
    """ns per pass to the last digit the region's whole ns gives."""
    return f"{ns:.3f}"


def clock_line(view):
    """The clock over the run, from every region's two measurements, and the regions it changed
    in."""
    clocks = view.clocks()
    if not clocks:
        return "Clock: not measured (the preload's record has no clock)."
    regions = len(NUMBERS) * len(view.runs)
    changed = sum(run.member(member).clock_changed for run in view.runs for member in NUMBERS)
    # As the record states it: one preload, so one figure.
    percent = view.counting.clock_changed_above_percent
    above = "" if percent is None else f"{percent:g}%"
    return (f"Clock, by the preload's dependent-add chains just before and after each timed "
            f"region: median {statistics.median(clocks):.3f} GHz, min {min(clocks):.3f}, max "
            f"{max(clocks):.3f}; {changed} of {regions} regions had a changed clock (more than "
            f"{above} between before and after).")


def busy_text(fields, cpus):
    """The header's line on how busy the machine was, and the warnings, if any, that go above
    the tables: from the record's busy fields (a view.Busy) on a machine of `cpus` CPUs."""
    start, end = fields.load_average_start, fields.load_average_end
    line = (f"Busy-ness: 1-minute load average {start:.2f} at the start and {end:.2f} at "
            f"the end, on {cpus} CPUs (the end includes this tool's own builds and proofs)")
    # What made the pinned CPU likely share its core and caches, each said, the consequence
    # once; then the steal.
    shared, stolen = [], []
    if start >= BUSY_LOAD_SHARE * cpus:
        shared.append(f"the load average was {start:.2f} at the start, half the {cpus} "
                      "CPUs or more")
    cpu, steal = fields.pinned_cpu, fields.steal_percent
    if steal is not None:
        line += (f". Over the timed rounds CPU {cpu} lost {steal:.1f}% of its time to steal "
                 f"({fields.steal_ticks} of {fields.ticks} ticks)")
        if steal >= BUSY_STEAL_PERCENT:
            stolen.append(f"CPU {cpu} lost {steal:.1f}% of its time to steal, "
                          f"{BUSY_STEAL_PERCENT:g}% or more: a slice the host steals inside a "
                          "region adds its whole length to that run, and the host's other "
                          "guests share the same cores and caches")
        share = fields.other_cpus_busy_percent
        if share is not None:
            line += f", and the other CPUs were {share:.0f}% busy"
            if share >= 100 * BUSY_LOAD_SHARE:
                shared.append(f"the other CPUs were {share:.0f}% busy during the timed "
                              "rounds, half or more")
    else:
        line += ". The steal time is not known (no pinned CPU in /proc/stat)"
    warnings = [("the pinned CPU likely shared its core and caches with other work: "
                 + ", and ".join(shared))] if shared else []
    return line + ".", warnings + stolen


def proof_origin(proof):
    """Where a build's proof comes from: this run, or the cache of proofs of the same bytes; and
    what was wrong with the cache's entry, if anything."""
    if proof is None:
        return ""
    note = f"; {md(proof.cache_note)}" if proof.cache_note else ""
    if proof.status == "not proven":
        return note
    if proof.origin != "cache":
        return "; proven in this run" + note
    return f"; proof read from the cache (proven {md(proof.proven)}, for these very bytes)"


def cache_unwritten(view):
    """The line, once, saying that the cache of proofs could not be written, or none."""
    why = next((build.proof.cache_unwritten for build in view.builds
                if build.proof.cache_unwritten), None)
    return [] if why is None else [
        "", f"The proofs' cache could not be written ({md(why)}): these proofs are made again next "
        "run."]


def proof_cell(proof):
    if proof.status == "not proven":
        text = f"not proven: {proof.why}"
    elif proof.read is None:
        text = f"**NOT A VALID RESULT**: elements not counted; {proof.why}"
    else:
        counts = f"int {proof.read.int}, char {proof.read.char}"
        text = counts if proof.status == "valid" else \
            f"**NOT A VALID RESULT**: {counts} of {ELEM_COUNT}; {proof.why}"
    return md(text)


def distance(view, unit, limits=None):
    """Each build's paired ratio to each reference pass, int and char: how far it is from what
    the machine could do; and with limits (a floor.Limits), the references' cycles over the
    L1 floor."""
    names = view.names
    references = [name for name in REFERENCES if name in names]
    if not references:
        return []
    cells = " | ".join(f"{member} to {reference} [95% CI]" for reference in references
                       for member in NUMBERS)
    lines = [f"| build | read per pass | {cells} |", "|---|---|" + "---:|" * 2 * len(references)]
    for name in names:
        if name in REFERENCES:
            continue
        row = [paired_ratio(view.per_pass(name, unit, member),
                            view.per_pass(reference, unit, member))[0]
               for reference in references for member in NUMBERS]
        lines.append(f"| {label(name)} | {proof_cell(view.proof(name))} | {' | '.join(row)} |")
    sources = ", ".join(dict.fromkeys(PASS_TABLE[name].source for name in references))
    lines = ["How far from the machine: each build's time over a reference pass's in the same "
             f"round, by {'counted cycles' if unit == 'cycles' else 'ns'}, the median of each "
             "round's ratio with a 95% interval. The references, built with the default's "
             f"compiler and flags ({sources}):", "",
             *(f"- {told([reference])}" for reference in references), "", *lines]
    sentence = distance_sentence(view, references, unit) if DEFAULT in names else None
    lines += ["", sentence] if sentence else []
    return lines + (["", *floor_lines(limits, view, references)] if limits else [])


def floor_distances(limits, view, references):
    """(the cycles' unit, [floor.Distance]) of a record's references: what its report says of
    them, as data; no Distance where the record has no cycles or the floor is not known."""
    cycles = view.cycle_unit()
    if cycles is None:
        return None, []
    figures = {name: {member: view.per_pass(name, cycles, member) for member in NUMBERS}
               for name in references}
    return cycles, floor.distances(limits.floor, figures)


def reasons_known(limits, far):
    """What a record knows of why loads-only is beyond the floor's allowance: how busy the
    machine was, and the model's figures of each member beyond it."""
    said = (["the machine was busy, as the warning above the tables says"]
            if limits.warnings else [])
    return said + [why for why in (bound.reason(limits.predictions, one.reference, one.member,
                                                limits.floor, one.least) for one in far) if why]


def floor_lines(limits, view, references):
    """The floor's lines of a record's report, its references' cycles held against it."""
    cycles, found = floor_distances(limits, view, references)
    # Its words, the record's, as Markdown: a record's floor (view.Floor) or the machine's own
    # (floor.Floor, a named tuple).
    words = {key: md(getattr(limits.floor, key)) for key in ("cpu", "source")
             if getattr(limits.floor, key) is not None}
    shown = (limits.floor._replace(**words) if hasattr(limits.floor, "_replace")
             else dataclasses.replace(limits.floor, **words))
    return floor.section(shown, found, cycles,
                         lambda far: [md(why) for why in reasons_known(limits, far)])


def distribution(view, unit, show):
    cells = " | ".join(f"{n} {s}" for n in NUMBERS for s in STATISTICS)
    lines = [f"| build | read per pass | {cells} |", "|---|---|" + "---:|" * 10]
    for build in view.builds:
        row = [show(v) for member in NUMBERS
               for v in percentiles(view.per_pass(build.name, unit, member))]
        lines.append(f"| {label(build.name)} | {proof_cell(build.proof)} | {' | '.join(row)} |")
    return lines


def spread(values, places):
    low, high = min(values), max(values)
    return number(low, places) if low == high else f"{number(low, places)}..{number(high, places)}"


def per_element(view):
    """Counted cycles per element and per instruction, with the estimate beside the count where
    every run has one, so that the two can be held side by side."""
    estimated = view.have_estimates()
    kinds = ("cycles per element", *(("estimated cycles per element",) if estimated else ()),
             "instructions per pass", "instructions per cycle")
    cells = " | ".join(f"{n} {s}" for n in NUMBERS for s in kinds)
    lines = [f"| build | read per pass | {cells} |", "|---|---|" + "---:|" * (2 * len(kinds))]
    for build in view.builds:
        name, row = build.name, []
        for member in NUMBERS:
            cycles = view.per_pass(name, "cycles", member)
            instructions = view.per_pass(name, "instructions", member)
            ipc = [i / c for i, c in zip(instructions, cycles) if c > 0]
            row.append(f"{view.per_element(name, 'cycles', member):.3f}")
            if estimated:
                row.append(f"{view.per_element(name, 'estimated', member):.3f}")
            row += [spread(instructions, 1), f"{percentiles(ipc)[2]:.2f}" if ipc else "n/a"]
        lines.append(f"| {label(name)} | {proof_cell(build.proof)} | {' | '.join(row)} |")
    return lines


def estimated_per_element(view):
    cells = " | ".join(f"{n} cycles per element" for n in NUMBERS)
    lines = [f"| build | read per pass | {cells} |", "|---|---|" + "---:|" * 2]
    for build in view.builds:
        row = [f"{view.per_element(build.name, 'estimated', member):.3f}" for member in NUMBERS]
        lines.append(f"| {label(build.name)} | {proof_cell(build.proof)} | {' | '.join(row)} |")
    return lines


def ratio_table(view, units):
    cells = " | ".join(f"{n} {u} ratio [95% CI] | {n} {u}" for u in units for n in NUMBERS)
    lines = [f"| build | read per pass | {cells} |", "|---|---|" + "---:|---|" * 2 * len(units)]
    for build in view.builds:
        name = build.name
        if name == DEFAULT:
            row = ["1", "the default"] * 2 * len(units)
        else:
            row = [cell for unit in units for member in NUMBERS
                   for cell in placed_cells(view.ratio(name, DEFAULT, member, unit),
                                            paired_ratio(view.per_pass(name, unit, member),
                                                         view.per_pass(DEFAULT, unit, member)))]
        lines.append(f"| {label(name)} | {proof_cell(build.proof)} | {' | '.join(row)} |")
    return lines


def tables(view, limits=None):
    lines = []
    cycles = view.cycle_unit()
    # The ratios by counted cycles and by ns; by ns alone where the cycles are estimated, since
    # those are ns times a clock common to every build.
    units = ("cycles", "ns") if cycles == "cycles" else ("ns",)
    if cycles == "cycles":
        lines += ["Cycles per pass, counted, less the counting's own cost:", "",
                  *distribution(view, "cycles", number), "",
                  "Per element and per instruction (medians over the runs; instructions per "
                  "pass are the same in every run, or given as their range; the estimate at "
                  "the measured clock beside the count):", "",
                  *per_element(view), ""]
    elif cycles == "estimated":
        lines += [f"Cycles per pass, {ESTIMATED} (each region's exact ns times the mean of the "
                  "core's clock measured just before and after it; not counted: preemption and "
                  "a stolen slice count as cycles too):", "",
                  *distribution(view, "estimated", number), "",
                  f"Cycles per element, {ESTIMATED} (the median over the runs, over the 1000 "
                  "elements of a pass):", "",
                  *estimated_per_element(view), ""]
    lines += ["ns per pass, exact (the region's ns over 1000; the program prints it truncated):",
              "", *distribution(view, "ns", exact), "",
              "Paired ratio to the default: the median of each round's ratio, with a 95% "
              "interval; \"faster\" or \"slower\" where the interval excludes 1."
              + (" Compare code by cycles: they leave out what the clock counts but the code "
                 "does not cause (preemption, a stolen slice, the CPU's clock speed). ns is what "
                 "a user's run costs, all of that included." if cycles == "cycles" else "")
              + (" By ns alone: within one run the estimated cycles are each region's ns times "
                 "a clock common to every build, so a ratio by them says nothing the ns ratio "
                 "does not." if cycles == "estimated" else ""), "",
              *ratio_table(view, units)]
    far = distance(view, units[0], limits)
    if far:
        lines += ["", *far]
    return "\n".join(lines)


def ranking_table(view, with_proof, unit="ns", cycles=None):
    """The builds of --compilers, fastest first: the record's ranking, each build's compiler
    version, a proof column where the proofs are known, and cycles per element where known:
    cycles, (label, {name: (int, char)})."""
    element = f" cycles per element ({cycles[0]}), int, char |" if cycles else ""
    lines = ["| rank | build | compiler | ratio to default [95% CI] | verdict |" + element
             + (" proof |" if with_proof else ""),
             "|---:|---|---|---:|---|" + ("---:|" if cycles else "")
             + ("---|" if with_proof else "")]
    for place, row in enumerate(view.ranking, 1):
        name, interval = row.build, row.interval
        cell = "n/a" if row.ratio is None else f"{row.ratio:.3f}"
        if interval is not None and name != DEFAULT:
            cell += f" [{interval[0]:.3f}, {interval[1]:.3f}]"
        proof = f" {({True: 'passed', False: 'FAILED'}).get(row.proven, 'not checked')} |" \
            if with_proof else ""
        shown = f"**{md(name)}**" if name == DEFAULT else md(name)
        per = (" " + ", ".join(f"{value:.3f}" for value in cycles[1][name]) + " |"
               if cycles else "")
        # The default's row said from its name: older records store "the reference" there.
        verdict = "the default" if name == DEFAULT else row.verdict if interval is not None \
            or row.ratio is None else "no verdict"
        lines.append(f"| {place} | {shown} | {md(view.by_name[name].compiler_version)} | "
                     f"{cell} | {md(verdict)} |{per}{proof}")
    return "\n".join(lines + ["", f"The ratio, by {unit} per pass, is the median over the "
                              "rounds of each round's geometric mean of the int and char ratios "
                              "to the default."])


# ---- The report rendered from a results record: the answer first, then how busy, then how --
WIDTH = 120  # the widest line outside a table


def fold(text):
    """Every line outside a table at most WIDTH columns: a paragraph or a list item wrapped, never
    inside a word, a flag or an interval."""
    lines = []
    for line in text.split("\n"):
        if line.startswith("|") or len(line) <= WIDTH:
            lines.append(line)
            continue
        item = re.match(r"( *- )", line)
        later = " " * len(item.group(1)) if item else ""
        kept = re.sub(r"\[([^]\s]+), ([^]\s]+)\]", "[\\1,\0\\2]", line)
        lines += [part.replace("\0", " ") for part in
                  textwrap.wrap(kept, WIDTH, subsequent_indent=later, break_long_words=False,
                                break_on_hyphens=False)]
    return "\n".join(lines)


def ratio_text(entry):
    """A ratio from the record (a view.Ratio): the median with its interval, or, where the rounds
    were too few for one, the median and the range of the rounds' ratios, as the tables give
    it (short_run's line says once why)."""
    if entry is None or entry.median is None:
        return "n/a"
    if entry.interval is not None:
        low, high = entry.interval
        return f"{entry.median:.3f} [{low:.3f}, {high:.3f}]"
    return f"{entry.median:.3f} (rounds {entry.lowest:.3f} to {entry.highest:.3f})"


def short_run(view):
    """The line, once, saying what a run of too few rounds for an interval lacks; None for a run
    long enough."""
    rounds = view.rounds
    if rounds >= stopping.MIN_ROUNDS:
        return None
    return (f"{rounds} round{'' if rounds == 1 else 's'}: an interval needs "
            f"{stopping.MIN_ROUNDS}, so each ratio here is the median with the range of the "
            "rounds' ratios, and no build is called faster or slower.")


NONE_FASTER = "no build found faster than the default"


def fastest(view, member, unit):
    """The build shown faster than the default (its ratio's verdict "faster") of the lowest
    median ratio, and its ratio; a reference pass or the control is not a build to choose.
    Where none is shown faster, NONE_FASTER."""
    best, entry = None, None
    for build in view.builds:
        if build.kind in ("reference", "control", "default"):
            continue
        candidate = view.ratio(build.name, DEFAULT, member, unit)
        if candidate and candidate.verdict == "faster" and (
                entry is None or candidate.median < entry.median):
            best, entry = build.name, candidate
    if entry is None:
        return NONE_FASTER
    return f"{md(best)}, {ratio_text(entry)}, faster"


def answer(view):
    """The report's first section: for each member the default's ns and cycles per pass, its
    paired ratio to each reference pass, the fastest build (or compiler), and the sentence."""
    names = view.names
    references = [name for name in REFERENCES if name in names]
    cycles = view.cycle_unit()
    unit = "cycles" if cycles == "cycles" else "ns"
    m = view.machine
    called = md(m.short_name or m.model_name)
    lines = [f"What this run found on {called} (family {m.family}, model {m.model}), "
             f"{view.date}, {view.rounds} round{'' if view.rounds == 1 else 's'}: the default "
             "build's pass, and its time over each reference pass's in the same round, the "
             "median over the rounds with its 95% interval, by "
             + ("counted cycles." if unit == "cycles" else "ns."), ""]
    short = short_run(view)
    lines += [short, ""] if short else []
    has_default = DEFAULT in names
    if not has_default:
        return lines + ["No default build in this run: nothing to compare with."]
    cycle_head = (f" | default cycles ({'counted' if cycles == 'cycles' else 'estimated'})"
                  if cycles else "")
    ranked = view.ranking is not None
    heads = "".join(f" | default / {name}" for name in references)
    lines += [f"| pass | default ns{cycle_head}{heads} | fastest "
              f"{'compiler' if ranked else 'build'} |",
              "|---|---:|" + ("---:|" if cycles else "") + "---:|" * len(references) + "---|"]
    first = view.ranking[0] if ranked else None
    for member in NUMBERS:
        ns = percentiles(view.per_pass(DEFAULT, "ns", member))[2]
        cells = [member, exact(ns)]
        if cycles:
            cells.append(number(percentiles(view.per_pass(DEFAULT, cycles, member))[2]))
        cells += [ratio_text(view.ratio(DEFAULT, name, member, unit)) for name in references]
        if ranked:
            cells.append(ranked_text(first))
        else:
            cells.append(fastest(view, member, unit))
        lines.append(f"| {' | '.join(cells)} |")
    sentence = distance_sentence(view, references, unit) if references else None
    if sentence:
        lines += ["", sentence]
    return lines


def ranked_text(row):
    """The first-ranked compiler (a view.Ranking), as the answer gives it: named where it is
    shown faster than the default's."""
    if row.build == DEFAULT or row.verdict != "faster" or row.ratio is None:
        return "no compiler found faster than the default's"
    cell = f"{md(row.build)}, {row.ratio:.3f}"
    if row.interval is not None and row.build != DEFAULT:
        cell += f" [{row.interval[0]:.3f}, {row.interval[1]:.3f}]"
    return cell + f", {md(row.verdict)}"


def builds_said(view):
    """The list of builds: each one's compiler and flags, as what differs from the default's, and
    where its proof came from; then, once, why the proofs' cache could not be written."""
    listed = ["Builds, each said as what differs from the default's compiler and flags:"]
    default = view.by_name.get(DEFAULT)
    for build in view.builds:
        listed.append(f"- {md(build.name)}: {flags_said(build, default)}"
                      f"{proof_origin(build.proof)}")
    return listed + cache_unwritten(view)


def flags_said(build, default):
    """A build's compiler and flags (view.Build), said as what differs from the default's."""
    cxx, flags = build.compiler, build.flags
    if default is None or build.name == DEFAULT:
        return code(f"{Path(cxx).name} {' '.join(flags)}")
    own_cxx, own_flags = default.compiler, default.flags
    same_compiler = Path(cxx).name == Path(own_cxx).name
    if same_compiler and list(flags) == list(own_flags):
        return "the default's compiler and flags"
    less = [flag for flag in own_flags if flag not in flags]
    more = [flag for flag in flags if flag not in own_flags]
    if len(less) + len(more) >= len(flags):  # nearly nothing in common: said whole
        return code(f"{Path(cxx).name} {' '.join(flags)}")
    said = [] if same_compiler else [code(Path(cxx).name)]
    if more and less:
        said.append(f"{code(' '.join(more))} in place of {code(' '.join(less))}")
    elif more:
        said.append(f"also {code(' '.join(more))}")
    elif less:
        said.append(f"without {code(' '.join(less))}")
    return "the default's flags, " + ", ".join(said) if said else "the default's"


def render(view, after=""):
    """The Markdown report of a record (a view.View): what the run found, how busy the machine
    was, then how it measured and every table. after: what the tool adds at the end (--pick's
    sentence)."""
    line, warnings = busy_text(view.busy, view.machine.cpus)
    parts = ["\n".join(answer(view)), line]
    if warnings:
        said = "\n".join(f"- {one}" for one in warnings)
        parts.append(f"**The machine was busy: these numbers are disturbed.** Why:\n\n{said}\n\n"
                     "Absolute figures suffer most; the paired ratios less. Repeat on an idle "
                     "machine before trusting a small difference.")
    parts += placement_said(view)
    if view.refusal is None:
        counting = ("Counted: cycles and user-mode instructions of each timed region by the "
                    "CPU's counters, less the counting's own cost (calibrated in each run, on "
                    "empty regions); ns is the region's exact length from the program's own two "
                    "clock reads.")
    else:
        counting = (f"No counted cycles or instructions: the kernel refused the CPU's counters "
                    f"({md(view.refusal)}). ns is the region's exact length from the program's own "
                    "two clock reads. Cycles are estimated at the measured clock: the region's "
                    "ns times the mean of the core's clock measured just before and just after "
                    "it.")
    compilers = "; ".join(f"{md(c.name)}: {md(c.version)}" for c in view.compilers)
    rounds = view.rounds
    lines = [f"Machine: {md(view.machine_line())}.",
             f"Compilers: {compilers}.",
             f"{view.date}: {rounds} round{'' if rounds == 1 else 's'}, each running every build "
             f"once in rotating order, {view.pinned()}; all figures are per pass, the mean over "
             "the region's 1000 passes.",
             counting, clock_line(view),
             "Read per pass: how many of the 1000 elements each pass read, int and char. They "
             "are counted on each build's own binary by the debug registers before the timed "
             "rounds, or read from the cache of proofs, kept for the same binary, CPU and "
             "prover."]
    parts += lines  # a paragraph each: each folds on its own
    parts.append("\n".join(builds_said(view)))
    stopped = stopping_line(view.stopping)
    if stopped:
        parts.append(stopped)
    limits = None if view.floor is None else floor.Limits(view.floor, view.predictions, warnings)
    parts.append(tables(view, limits))
    parts += placement_table(view)
    if view.passes:
        parts.append("\n".join(["What one pass executes, read from each build's machine code "
                                "(bench/timed-loop):", "", table(view.passes), "", COUNTED]))
    if view.predictions:
        counted = "counted" if view.cycle_unit() == "cycles" else "estimated"
        least = {(md(name), member): cycles
                 for (name, member), cycles in least_cycles(view).items()}
        parts.append("\n".join(bound.table([(md(name), p) for name, p in view.predictions],
                                            least, counted)))
    if view.ranking is not None:
        parts.append(ranking_of(view))
    if after:
        parts.append(after)
    return fold("\n\n".join(parts)) + "\n"


def least_cycles(view):
    """{(build, member): its least cycles per pass}, counted or estimated as the report's cycles
    are; empty where the report has none."""
    unit = view.cycle_unit()
    if unit is None:
        return {}
    return {(name, member): min(figures) for name in view.names for member in NUMBERS
            for figures in [view.per_pass(name, unit, member)] if figures}


def stopping_line(fields):
    """The line on how many rounds ran and why they stopped (fields: a view.Stopping), with
    --precision or --budget."""
    if fields.rule == "fixed":
        return None
    decision = stopping.Decision(True, fields.why, None,
                                 [(md(u.ratio), u.spread) for u in fields.unresolved])
    return stopping.summary(decision, fields.rounds, fields.seconds or 0, fields.precision,
                            fields.budget_seconds)


def ranking_of(view):
    """The compilers' ranking from the record, by the unit it was ranked by."""
    cycles = view.cycle_unit()
    unit = "cycles" if cycles == "cycles" else "ns"
    with_proof = any(row.proven is not None for row in view.ranking)
    per_element = None if cycles is None else (cycles_label(cycles), {
        name: tuple(view.per_element(name, cycles, member) for member in NUMBERS)
        for name in view.names})
    return ranking_table(view, with_proof, unit, per_element)


# ---- Where the arrays started: each build at each place within a line, from a record's runs ----
MOVES = 0.05  # a build whose slowest place's median is more than 5% above its fastest's moves


def placement_unit(view):
    return "cycles" if view.cycle_unit() == "cycles" else "ns"


def by_place(view, name, unit, member):
    """[(place modulo 64, the median per pass there, the runs there)] of a build's member, by
    place; none where the record does not say where its runs' arrays started."""
    places = view.placements(name, member)
    if places is None:
        return []
    return [(place, statistics.median(values), len(values)) for place, (values,)
            in grouped([place % LINE for place in places], view.per_pass(name, unit, member))]


def spread_of(placed):
    """The slowest place's median over the fastest's, or None where one is 0 or none is known."""
    medians = [median for _, median, _ in placed]
    return max(medians) / min(medians) if medians and min(medians) > 0 else None


def verdict_said(entry):
    """A ratio's verdict (a view.Ratio): "mixed" said as at how many placements it is faster and
    at how many slower."""
    if entry.verdict != "mixed":
        return md(entry.verdict or "no interval")
    said = [one.verdict for one in entry.placements]
    return (f"faster at {said.count('faster')} of {len(said)} placements, slower at "
            f"{said.count('slower')}")


def placed_cells(entry, cells):
    """The ratio table's two cells of a ratio, its verdict the record's where the ratio was held
    at more than one pair of placements."""
    if entry is None or len(entry.placements) < 2 or entry.verdict is None:
        return cells
    return cells[0], verdict_said(entry)


def placement_said(view):
    """The paragraph, near the top, on where the arrays started: a sentence for each build whose
    time moves by more than 5% with its array's place within a line, and one for each build whose
    timed loops are the default's instructions. None for a record older than placements."""
    if not view.placed():
        return []
    unit = placement_unit(view)
    moved = []
    for name in view.names:
        members = []
        for member in NUMBERS:
            placed = by_place(view, name, unit, member)
            spread = spread_of(placed)
            if spread is not None and spread > 1 + MOVES:
                figures = ", ".join(f"{median:.1f}{f' {unit}' if k == 0 else ''} at {place}"
                                    for k, (place, median, _) in enumerate(placed))
                members.append(f"{member} {figures} (a spread of {spread:.2f})")
        if members:
            moved.append(f"{md(name)} moves with placement: {'; '.join(members)}.")
    lines = ["Placement: where each array started within a 64-byte line, its address modulo 64 "
             "(docs/placement.md). The spread is the slowest place's median over the fastest's; "
             "the table \"Where the arrays started\" gives each build's places."]
    lines += moved or [f"No build's median moves by more than {MOVES:.0%} from one place to "
                       "another."]
    for name in view.names:
        same = [member for member in NUMBERS if getattr(
            view.ratio(name, DEFAULT, member, unit) or view.ratio(name, DEFAULT, member, "ns"),
            "same_code", None)]
        if same:
            loops = "timed loops are" if len(same) == len(NUMBERS) else f"{same[0]} loop is"
            lines.append(f"{md(name)}'s {loops} the default's instructions, addresses aside: "
                         "its difference from the default is placement, not the compiler.")
    return [" ".join(lines)]


def placement_table(view):
    """Each build's median at each place its arrays started within a line, and the spread."""
    if not view.placed():
        return []
    unit = placement_unit(view)
    lines = [f"Where the arrays started: each build's median {unit} per pass at each place its "
             "array started within a 64-byte line (the address modulo 64), with the runs at that "
             "place. The spread is the slowest place's median over the fastest's.", "",
             "| build | pass | at each place: median (runs) | spread |", "|---|---|---|---:|"]
    for name in view.names:
        for member in NUMBERS:
            placed = by_place(view, name, unit, member)
            cells = "; ".join(f"{place}: {median:.1f} ({runs})" for place, median, runs in placed)
            spread = spread_of(placed)
            lines.append(f"| {label(name)} | {member} | {cells} | "
                         f"{'n/a' if spread is None else f'{spread:.3f}'} |")
    return ["\n".join(lines)]
