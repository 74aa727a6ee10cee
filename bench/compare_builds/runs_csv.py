"""Every run of a results record as CSV, a row a run in the order they ran: the program's own
whole ns, then the preload's ns, cycles and instructions of each region of 1000 passes, raw, and
the counting's own cost in that run; then each region's clock before and after in GHz, its
estimated cycles, and whether its clock changed. An empty cell: not measured."""

import csv

from compare_builds.view import MEMBERS

COLUMNS = ["round", "build", "int_ns", "char_ns", "int_region_ns", "char_region_ns",
           "int_cycles", "char_cycles", "int_instructions", "char_instructions",
           "overhead_cycles", "overhead_instructions", "int_clock_before_ghz",
           "int_clock_after_ghz", "char_clock_before_ghz", "char_clock_after_ghz",
           "int_estimated_cycles", "char_estimated_cycles", "int_clock_changed",
           "char_clock_changed"]


def rows(view):
    """The CSV's rows, its header first."""
    made = [COLUMNS]
    for run in view.runs:
        members = [run.member(m) for m in MEMBERS]
        overhead = run.overhead
        row = [run.round, run.build, *run.printed_ns,
               *(getattr(m, key) for key in ("ns", "cycles", "instructions") for m in members),
               None if overhead is None else overhead.cycles,
               None if overhead is None else overhead.instructions,
               *(getattr(m, f"clock_{at}_ghz") for m in members for at in ("before", "after")),
               *(m.estimated_cycles for m in members),
               *("yes" if m.clock_changed else "no" for m in members)]
        made.append(["" if cell is None else cell for cell in row])
    return made


def render(file, view):
    csv.writer(file).writerows(rows(view))
