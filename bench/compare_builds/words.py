"""The words a build and its distance from the machine go by in every rendering: a build's label
in a table, a ratio as a sentence gives it, what each reference pass is, and the sentence on the
default's distance from the reference passes. Shared by the report and the machines page."""

from compare_builds.builds import PASS_TABLE, REFERENCES
from compare_builds.markup import md
from compare_builds.stats import ratios
from compare_builds.view import DEFAULT

REFERENCE_MARK = " (reference)"


def label(name):
    if name in REFERENCES:
        return md(name) + REFERENCE_MARK
    return f"**{md(name)}**" if name == DEFAULT else md(name)


def times(ratio):
    """4.0x, 10x: a ratio to a reference as the sentence gives it."""
    return f"{ratio:.1f}×" if ratio < 10 else f"{ratio:.0f}×"


def told(references, name=str):
    """What each reference is, as bench/passes.txt says: "hand-vectorised, the benchmark's exact
    sum ...; loads-only, ..."; name gives the name as the text shows it."""
    return "; ".join(f"{name(reference)}, {PASS_TABLE[reference].what}"
                     for reference in references)


def distance_sentence(view, references, unit, where="this machine"):
    """The default's distance from the machine, in one sentence: "On this machine the default's
    char pass takes 4.0x the hand-vectorised pass and 10x the loads-only pass; its int pass
    takes ..."; view a record's view.View, where names the machine."""
    said = []
    for member in ("char", "int"):
        parts = []
        for reference in references:
            _, median, _ = ratios(view.per_pass(DEFAULT, unit, member),
                                  view.per_pass(reference, unit, member))
            if median is not None:
                parts.append(f"{times(median)} the {reference} pass")
        if parts:
            whose = "its" if said else "the default's"
            said.append(f"{whose} {member} pass takes {' and '.join(parts)}")
    return f"On {where} {'; '.join(said)}." if said else None


ESTIMATED = "estimated at the measured clock"


def cycles_label(unit):
    return "counted" if unit == "cycles" else ESTIMATED
