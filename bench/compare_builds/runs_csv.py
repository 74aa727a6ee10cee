"""Every run of a results record as CSV, a row a run in the order they ran: the program's own
whole ns, then the preload's ns, cycles and instructions of each region of 1000 passes, raw, and
the counting's own cost in that run; then each region's clock before and after in GHz, its
estimated cycles, and whether its clock changed. An empty cell: not measured."""

import csv

COLUMNS = ["round", "build", "int_ns", "char_ns", "int_region_ns", "char_region_ns",
           "int_cycles", "char_cycles", "int_instructions", "char_instructions",
           "overhead_cycles", "overhead_instructions", "int_clock_before_ghz",
           "int_clock_after_ghz", "char_clock_before_ghz", "char_clock_after_ghz",
           "int_estimated_cycles", "char_estimated_cycles", "int_clock_changed",
           "char_clock_changed"]
MEMBERS = ("int", "char")


def rows(record):
    """The CSV's rows, its header first."""
    made = [COLUMNS]
    for run in record["runs"]:
        overhead = run["overhead"] or {}
        row = [run["round"], run["build"], *(run["printed_ns"][m] for m in MEMBERS),
               *(run[m][key] for key in ("ns", "cycles", "instructions") for m in MEMBERS),
               overhead.get("cycles"), overhead.get("instructions"),
               *(run[m][f"clock_{at}_ghz"] for m in MEMBERS for at in ("before", "after")),
               *(run[m]["estimated_cycles"] for m in MEMBERS),
               *("yes" if run[m]["clock_changed"] else "no" for m in MEMBERS)]
        made.append(["" if cell is None else cell for cell in row])
    return made


def render(file, record):
    csv.writer(file).writerows(rows(record))
