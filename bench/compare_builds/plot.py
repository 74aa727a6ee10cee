"""The picture: every run of every build, int and char side by side, one row of panels a unit
(cycles when counted, and ns), in one SVG."""

import logging
import statistics
import warnings

from compare_builds.builds import REFERENCES
from compare_builds.report import busy_text
from compare_builds.stats import LINE, grouped, ratios
from compare_builds.view import DEFAULT, MEMBERS
from compare_builds.words import ESTIMATED, REFERENCE_MARK, times

DISTURBED = "The machine was busy: these numbers are disturbed (the report says why)."


def beside(name, median, values, default, unit):
    """What a row says beside it, as the report says it: its median with its unit, then the
    default's "x1", a build's time over the default's ("x2.000", as the ratio table), or the
    default's time over a reference pass's ("the default takes 7.5x", as the report's first
    sentence)."""
    shown = f"{median:.1f} {unit}"
    if name == DEFAULT:
        return f"{shown}  ×1, the default"
    if name in REFERENCES:
        _, ratio, _ = ratios(default, values)
        return f"{shown}  the default takes " + ("n/a" if ratio is None else times(ratio))
    _, ratio, _ = ratios(values, default)
    return f"{shown}  " + ("×n/a" if ratio is None else f"×{ratio:.3f}")


def plot(path, view, title):
    # What matplotlib says of itself (a cache folder it cannot write, a font it falls back from)
    # is no line of the tool's: its standard error holds the run's own lines alone.
    logging.getLogger("matplotlib").setLevel(logging.ERROR)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        drawn(path, view, title)


def drawn(path, view, title):
    import matplotlib
    matplotlib.use("svg")
    matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text: smaller, and searchable
    matplotlib.rcParams["svg.hashsalt"] = "compare-builds"  # the same ids from run to run
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    names = list(view.names)
    cycles = view.cycle_unit()
    units = ("ns",) if cycles is None else (cycles, "ns")
    height = len(units) * (0.32 * len(names) + 1.0) + 0.9
    figure, grid = plt.subplots(len(units), 2, figsize=(13, height), squeeze=False,
                                sharex="row")
    for axes, unit in zip(grid, units):
        for axis, member in zip(axes, MEMBERS):
            figures = {name: view.per_pass(name, unit, member) for name in names}
            medians = {name: statistics.median(values) for name, values in figures.items()}
            shown = "cycles" if unit == "estimated" else unit
            # One order in every panel, the report's: the default, the reference passes, then
            # the builds; a row stays at its height from panel to panel.
            order = names
            for row, name in enumerate(order):
                values = figures[name]
                # A fixed, even spread around each row keeps the picture the same from run to run.
                spread = [row + 0.3 * ((k * 0.618) % 1 - 0.5) for k in range(len(values))]
                colour = "tab:red" if name == DEFAULT else "tab:blue"
                # Drawn as an image inside the SVG: thousands of dots as vectors weigh too much.
                dots(axis, values, spread, colour,
                     view.placements(name, member) if view.placed() else None)
                axis.plot([medians[name]] * 2, [row - 0.4, row + 0.4], color="black")
                axis.annotate(beside(name, medians[name], values, figures[DEFAULT], shown),
                              xy=(1.01, row),
                              xycoords=("axes fraction", "data"), va="center", fontsize=8)
            axis.set_yticks(range(len(order)),
                            [tick_label(name, view.proof(name)) for name in order])
            axis.get_yticklabels()[order.index(DEFAULT)].set_color("tab:red")
            axis.set_ylim(len(order) - 0.5, -0.5)
            kind = {"estimated": f", {ESTIMATED}", "cycles": ", counted"}.get(unit, "")
            axis.set_title(f"{member}[1000]: {shown} per pass{kind}", fontsize=10)
            axis.set_xlabel(f"{shown} per pass, log scale")
            axis.set_xscale("log")  # builds differ by 10x, and outliers by more
            axis.xaxis.set_major_locator(matplotlib.ticker.LogLocator(subs=(1, 2, 5)))
            # 1k, not 1000: outliers stretch the axis to 20k and longer labels run together.
            axis.xaxis.set_major_formatter(matplotlib.ticker.EngFormatter(sep=""))
            axis.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
            axis.grid(axis="x", which="both", alpha=0.3)
            axis.tick_params(axis="y", labelsize=8)
    _, warnings = busy_text(view.busy, view.machine.cpus)  # as the report decides it
    figure.suptitle(f"{title}\nEach dot a run; black: the median; beside each row: its median "
                    "and its paired ratio to the default (red, ×1), or beside a reference pass "
                    "the default's time over its. In the report's order."
                    + (marks_said() if view.placed() else "")
                    + (f"\n{DISTURBED}" if warnings else ""), fontsize=9)
    figure.tight_layout()
    figure.savefig(path, format="svg", dpi=150, metadata={"Date": None})


# Where a run's array started within a 64-byte line (its address modulo 64), by the dot's mark.
MARKS = {0: ("o", "○"), 16: ("s", "□"), 32: ("^", "△"), 48: ("D", "◇")}
OTHER_MARK = ("*", "✱")


def dots(axis, values, rows, colour, places):
    """Each run a dot at its figure; with places (each run's array's address), each dot marked by
    where its array started within a line."""
    if places is None:
        axis.scatter(values, rows, s=8, alpha=0.5, color=colour, linewidths=0, rasterized=True)
        return
    for place, (figures, heights) in grouped([place % LINE for place in places], values, rows):
        axis.scatter(figures, heights, s=12, alpha=0.6, color=colour, linewidths=0,
                     marker=MARKS.get(place, OTHER_MARK)[0], rasterized=True)


def marks_said():
    marks = ", ".join(f"{glyph} at {place}" for place, (_, glyph) in MARKS.items())
    return (f"\nEach dot's mark: where its array started in a 64-byte line (modulo 64): {marks}, "
            f"{OTHER_MARK[1]} elsewhere.")


def tick_label(name, proof):
    """A row's name, a reference pass marked as one, and its proof where it did not pass."""
    shown = name + REFERENCE_MARK if name in REFERENCES else name
    if proof.status == "invalid":
        return f"{shown}: NOT A VALID RESULT"
    if proof.status == "not proven":
        return f"{shown} (not proven)"
    return shown


def render(path, view):
    """The picture of a results record (a view.View), titled with its machine, date, rounds
    and CPU."""
    title = (f"{view.machine_line()}\n{view.date}, {view.rounds} interleaved runs of each build, "
             f"{view.pinned()}")
    plot(path, view, title)
