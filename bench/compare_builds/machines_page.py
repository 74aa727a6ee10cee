"""docs/machines.md: the machines' figures side by side, and what changes between them, every
figure from the machines' own files (compare_builds.machines)."""

import re
import shlex
import textwrap

from compare_builds import Failure
from compare_builds import bound
from compare_builds.builds import LOADS_ONLY, PASS_TABLE, REFERENCES
from compare_builds.machines import BEGIN, END, FILES, NUMBERS
from compare_builds.markup import code, md
from compare_builds.view import DEFAULT
from compare_builds.words import label

COMMAND = "bench/machines-table --page docs/machines.md"
ADDING = """\
One folder under [machines/](machines/) for each machine the Results were made on, named by
what its records say of the CPU (vendor, family, model). Each holds the results records of two
runs, the builds' and the compilers' ([what a record holds](record.md)), and renderings of the
builds' record: its report, results.md, and its picture, results.svg; measuring a machine again
replaces that machine's folder only. To add a machine, or measure one again, on it, from the
project's root after the default workflow:

```sh
bench/compare-builds 300 --precision 1% --budget 5m --control --record builds.record.json
folder=docs/machines/$(bench/machines-table --folder-for builds.record.json) &&
    git rm -rq --ignore-unmatch "$folder" && rm -rf "$folder" && mkdir "$folder" &&
    mv builds.record.json "$folder"
bench/render "$folder/builds.record.json" --report "$folder/results.md" \\
    --plot "$folder/results.svg"
bench/compare-builds --compilers 300 --precision 1% --budget 5m \\
    --record "$folder/compilers.record.json" > "$folder/compilers.md"
bench/machines-table --page docs/machines.md
bench/machines-table --readme README.md
```

That is rounds until every paired ratio is within ±1%, 5 minutes of rounds or 300 rounds,
whichever comes first. `--control` runs the default binary a second time, as the build
`control`: its ratio should hold 1, and where it does not, the machine was too noisy for a
difference of that size. The record is written at the project's root first, since no output may
go into build/, where the project builds. They go into the folder that `bench/machines-table --folder-for RECORD`
names from the record's machine. The `&&`s keep a record it cannot read from removing anything;
`git rm` takes the old files off git's list, whose files no output may replace. A record
keeps every run: 300 rounds keep it near a megabyte, where 5 minutes of the compilers' rounds
made 12 MB, which every test that reads the committed folders would check against the schema.
`bench/render` makes the CSV and Google Benchmark's JSON of every run from the record too, when
wanted. Each report says how many rounds it ran, why it stopped and which ratios did not reach
±1%. The first table sets each machine's default beside the reference passes timed with it
("not measured" for a folder from before they were). The last two commands make this page from
the folders' records alone and copy its tables into the README's Results. A test fails when
either differs from what they make, or when a folder's results.md differs from what
`bench/render` makes of its record."""


WIDTH = 100


def wrapped(text, indent=""):
    """A paragraph or a list item, as lines of at most WIDTH, for a page that reads as plain
    text too; never a break inside a link or a figure's interval."""
    item = re.match(r"( *- )", text)
    later = indent + " " * len(item.group(1)) if item else indent
    kept = re.sub(r"\[([^]\s]+), ([^]\s]+)\]", "[\\1,\0\\2]", text)
    return [line.replace("\0", " ") for line in
            textwrap.wrap(kept, WIDTH, initial_indent=indent, subsequent_indent=later,
                          break_long_words=False, break_on_hyphens=False)]


def build_order(machines):
    """The default, the reference passes, then every other build in the order the machines' CSVs
    first name them (a machine from before the references first does not move them last)."""
    order = []
    for machine in machines:
        order += [name for name in machine.builds if name not in order]
    return [DEFAULT, *(name for name in REFERENCES if name in order),
            *(name for name in order if name != DEFAULT and name not in REFERENCES)]


def member_heads(machines, unit):
    """The heads of a table of a column per machine and member, each naming the unit."""
    cells = [f"{m.called} {member}, {unit}" for m in machines for member in NUMBERS]
    return [f"| build | {' | '.join(cells)} |", "|---|" + "---:|" * len(cells)]


def per_build(machines, show, unit):
    lines = member_heads(machines, unit)
    for name in build_order(machines):
        cells = [show(m.builds[name][member]) if name in m.builds else "not measured"
                 for m in machines for member in NUMBERS]
        lines.append(f"| {label(name)} | {' | '.join(cells)} |")
    return lines


def cycles_cell(build):
    return "not known" if build.per_element is None else f"{build.per_element:.3f}"


def per_pass_cell(build):
    return "not known" if build.per_pass is None else f"{build.per_pass:.1f}"


def floor_cells(machine, member):
    """The L1 floor's cycles per pass, and loads-only's least cycles over it: the least
    disturbed run, by which the report judges the distance too."""
    known = machine.floor.cycles
    if not known:
        return ["not known", "not known"]
    below = known[member]
    loads = machine.builds.get(LOADS_ONLY, {}).get(member)
    over = ("not measured" if loads is None else "not known" if loads.least is None
            else f"{loads.least / below:.2f}")
    return [f"{below:.2f}", over]


def measured_references(machines):
    """The reference passes some machine's record times: one added to the tool shows here once
    a machine has been measured with it."""
    return [name for name in REFERENCES if any(name in m.builds for m in machines)]


def distances(machines):
    """Per machine and member, the default's cycles per pass beside the reference passes' and
    the L1 floor, and its paired ratio to each reference by ns: a row each."""
    references = measured_references(machines)
    passes = (DEFAULT, *references)
    heads = [*(f"{name}, cycles per pass" for name in passes), "L1 floor, cycles per pass",
             f"{LOADS_ONLY} least / floor, ratio",
             *(f"{DEFAULT} / {name}, ratio by ns [95% CI]" for name in references)]
    lines = [f"| machine | pass | {' | '.join(heads)} |", "|---|---|" + "---:|" * len(heads)]
    for m in machines:
        for member in NUMBERS:
            cells = [per_pass_cell(m.builds[name][member]) if name in m.builds
                     else "not measured" for name in passes]
            cells += floor_cells(m, member)
            cells += [m.distance[name][member][0] if name in m.distance else "not measured"
                      for name in references]
            lines.append(f"| {m.called} | {member} | {' | '.join(cells)} |")
    return lines


def printed(machines):
    """What the first command prints, as one run of the default build on the machine measured
    last printed it."""
    m = max(machines, key=lambda machine: machine.date)
    return [*wrapped(f"What the first command printed on {m.called}, an {md(m.cpu)}, on {m.date}: "
                     f"the median run of the {m.runs} in its record."), "",
            "```", f"int[1000] average traversal (ns): {m.printed[0]}",
            f"char[1000] average traversal (ns): {m.printed[1]}", "```"]


def when(stamp):
    """A record's date as the page gives it: the day, and the time where the record has one
    ("2026-12-26 03:02 UTC")."""
    day, _, time = stamp.partition("T")
    if not time:
        return day
    offset = time[8:]
    return f"{day} {time[:5]} " + ("UTC" if offset in ("Z", "+00:00") else offset)


def commands(machines):
    """The command that made each machine's figures, its builds' run, and when that run
    ended."""
    return [*wrapped("The run that made each machine's figures, its builds' run: when it ended, "
                     "and its command:"), "",
            *(part for m in machines for part in wrapped(
                # The command kept on one line, as it is typed.
                f"- {m.called}, {when(m.stamp)}: {code(shlex.join(m.command).replace(' ', chr(0)))}"))]


def found(machines):
    """What was found, a sentence a machine."""
    return [part for m in machines for part in wrapped(
        "- " + (m.sentence or f"On {m.called} the reference passes were not measured: its "
                "record is older than them."))]


def cycles_kind(machine):
    kinds = {b.kind for members in machine.builds.values() for b in members.values()}
    if kinds == {None}:
        return "not known"
    return " and ".join(sorted("counted" if k == "counted" else "estimated"
                               if k == "estimated" else "not known for some builds"
                               for k in kinds))


def ratio_cell(build):
    cell, verdict = build.ratio
    return cell if verdict == "the default" else f"{cell}, {md(verdict)}"


def rankings(machines):
    cells = [f"{m.called} {what}" for m in machines
             for what in ("build", "ratio to default [95% CI]", "verdict")]
    lines = [f"| rank | {' | '.join(cells)} |", "|---:|" + "---|---:|---|" * len(machines)]
    for place in range(max(len(m.ranking) for m in machines)):
        row = []
        for machine in machines:
            if place < len(machine.ranking):
                _, build, ratio, verdict = machine.ranking[place]
                row += [label(build), ratio, md(verdict)]
            else:
                row += ["", "", ""]
        lines.append(f"| {place + 1} | {' | '.join(row)} |")
    return lines


def listing(items):
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def differing_verdicts(machines, verdicts):
    """Each (thing, {machine: verdict}) whose verdict is not the same on every machine."""
    found = []
    for thing, by_machine in verdicts:
        if len(by_machine) == len(machines) and len(set(by_machine.values())) > 1:
            found.append(f"{md(thing)}: " + listing([f"{md(by_machine[m.name])} on {m.called}"
                                                 for m in machines]))
    return found


def changes(machines):
    """What changes between the machines, in sentences made from their figures."""
    lines = []
    default = {m.name: m.builds[DEFAULT] for m in machines}
    lines.append("- The default build's median pass: " + listing([
        f"{default[m.name]['int'].ns:.3f} ns int and {default[m.name]['char'].ns:.3f} ns char "
        f"on {m.called}" for m in machines]) + ".")
    first = machines[0]
    for other in machines[1:]:
        lines.append(f"- On {other.called} the default's pass takes " + " and ".join(
            f"{default[other.name][member].ns / default[first.name][member].ns:.3f}" + f" of its "
            f"time on {first.called} ({member})" for member in NUMBERS) + ".")
    firsts = {m.name: m.ranking[0] for m in machines}
    lines.append("- First in the compilers' ranking: " + listing([
        f"{label(firsts[m.name][1])} on {m.called} ({firsts[m.name][2]}, {md(firsts[m.name][3])})"
        for m in machines]) + ".")
    if len(machines) == 1:
        lines.append(f"- One machine so far, {first.called}: what differs between machines is "
                     "listed here once a second machine's folder is added.")
        return [part for line in lines for part in wrapped(line)]
    same = len({firsts[m.name][1] for m in machines}) == 1
    lines.append("- The first-ranked compiler is " + ("the same on every machine." if same else
                                                      "not the same on every machine."))
    builds = [(f"{name} {member}", {m.name: m.builds[name][member].ratio[1] for m in machines
                                    if name in m.builds})
              for name in build_order(machines) if name != DEFAULT for member in NUMBERS]
    compilers = sorted({row[1] for m in machines for row in m.ranking} - {DEFAULT})
    ranked = [(name, {m.name: row[3] for m in machines for row in m.ranking if row[1] == name})
              for name in compilers]
    for title, found in (("Builds whose verdict against the default differs", builds),
                         ("Compilers whose verdict differs", ranked)):
        differ = differing_verdicts(machines, found)
        lines.append(f"- {title} between machines: " + ("none." if not differ else ""))
        lines += [f"  - {line}" for line in differ]
    return [part for line in lines for part in wrapped(line)]


def tables(machines):
    """The part of the page the README shows too, from its markers to its markers: what the
    first command prints and what was found, no links, since the two sit in different
    folders."""
    return [BEGIN, "", *printed(machines), "",
            *wrapped("What was found: how far the default's pass is from the machine's own "
                     "reference passes, timed in the same rounds. "
                     + " ".join(f"`{name}` is {PASS_TABLE[name].what}."
                                for name in measured_references(machines))),
            "",
            *found(machines), "",
            *wrapped("Cycles per pass are the median run's: counted by the CPU's counters, or "
                     "estimated at the measured clock where the kernel gives none. The L1 floor "
                     "is the array's bytes over the load rate the CPU's vendor publishes, and "
                     "loads-only's least disturbed run is set over it. Each ratio is the median "
                     "of the rounds' ratios by ns, with its 95% interval:"),
            "",
            *distances(machines), "", *commands(machines), "", END]


def machines_table(machines):
    """The machines, as the page lists them below its block."""
    machine_rows = [f"| {m.called} | {md(m.name)} | {md(m.cpu)} | {m.date} | {m.rounds} | "
                    f"{cycles_kind(m)} |" for m in machines]
    return [*wrapped("The machines, as their results records name them; the tables call "
                     "each by the name clang's `-march=native` gives its CPU (from its vendor, "
                     "family and model) and its family/model, or by its folder where that name "
                     "is not known. Cycles are counted by the CPU's counters, or, where the kernel "
                     "gives none, estimated at the core's clock measured around each timed "
                     "region:"), "",
            "| machine | folder | CPU | measured | rounds | cycles |", "|---|---|---|---|---:|---|",
            *machine_rows, "",
            "What changes between machines:", "", *changes(machines)]


def models(machines):
    """llvm-mca's model of each pass, for each machine whose record holds one."""
    lines = []
    for m in machines:
        if m.predictions:
            least = {(label(name), member): one.least for name, by in m.builds.items()
                     for member, one in by.items()}
            lines += [f"On {m.called}:", "", *bound.table(
                [(label(name), p) for name, p in m.predictions], least, cycles_kind(m)), ""]
    if not lines:
        return []
    return [*wrapped("Each pass's bound by llvm-mca, a model's figures and not measured ones, "
                     "as each machine's record holds them:"), "", *lines[:-1]]


def wide_tables(machines):
    """Every build and every compiler on every machine: the page's alone."""
    return [*wrapped("Median ns per pass, each build on each machine (each run's exact ns of "
                     "the timed region over its 1000 passes; the median over the runs):"), "",
            *per_build(machines, lambda b: f"{b.ns:.3f}", "ns per pass"), "",
            *wrapped("Cycles per element (the median over the runs of cycles per pass, over "
                     "the 1000 elements; counted or estimated as the machines' table says):"),
            "", *per_build(machines, cycles_cell, "cycles per element"), "",
            *wrapped("Ratio to that machine's default build by ns: the median of each round's "
                     "ratio, with its 95% interval, recomputed from the CSV; \"faster\" or "
                     "\"slower\" where the interval excludes 1:"), "",
            *per_build(machines, ratio_cell, "ratio by ns [95% CI]"), "",
            *wrapped("The compilers, each building the default build, ranked on each machine "
                     "(from its `--compilers` report: the median over the rounds of each "
                     "round's geometric mean of the int and char ratios to the default):"), "",
            *rankings(machines)]


def page(machines):
    sources = "; ".join(f"{m.name}: " + ", ".join(
        f"[{file}](machines/{m.name}/{file})" for file in FILES) for m in machines)
    return "\n".join(["# Every machine measured", "", ADDING, "",
                      *wrapped(f"Made by `{COMMAND}` from these files alone ({sources})."), "",
                      *tables(machines), "", *machines_table(machines), "",
                      *wrapped("Every build and every compiler, side by side:"), "",
                      *wide_tables(machines), *([""] + models(machines) if models(machines)
                                                else [])]) + "\n"


def block(text):
    """The lines from BEGIN to END, both included, or None where there are none."""
    lines = text.splitlines()
    if BEGIN not in lines or END not in lines[lines.index(BEGIN):]:
        return None
    start = lines.index(BEGIN)
    return lines[start:lines.index(END, start) + 1]


def splice(readme, made, path):
    """readme's text with the lines from its BEGIN to its END replaced by made's (block's lines),
    every other line and every line's end kept as the file has them; the new lines end as the
    BEGIN line does. A README without exactly one BEGIN and one END after it is a Failure,
    status 2: a second block, a doubled or a stray marker would be left stale."""
    lines = re.findall(r"[^\n]*\n|[^\n]+$", readme)
    at = {marker: [n for n, line in enumerate(lines) if line.rstrip("\r\n") == marker]
          for marker in (BEGIN, END)}
    begins, ends = at[BEGIN], at[END]
    if not begins and not ends:
        raise Failure(f"{path}: no lines between the markers {BEGIN!r} and {END!r}", 2)
    if len(begins) != 1 or len(ends) != 1 or ends[0] < begins[0]:
        found = " and ".join(f"{marker!r} at line{'s' if len(found) > 1 else ''} "
                             + ", ".join(str(n + 1) for n in found) if found else
                             f"no {marker!r}" for marker, found in at.items())
        raise Failure(f"{path}: the page's tables go between one begin marker and one end "
                      f"marker after it; this file has {found}", 2)
    ending = lines[begins[0]][len(BEGIN):] or "\n"
    return "".join(lines[:begins[0]] + [line + ending for line in made] + lines[ends[0] + 1:])
