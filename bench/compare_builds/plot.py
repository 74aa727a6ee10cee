"""The picture: every run of every build, int and char side by side, one row of panels a unit
(cycles when counted, and ns), in one SVG."""

import logging
import statistics
import warnings

from compare_builds.stats import ratios
from compare_builds.view import DEFAULT, MEMBERS
from compare_builds.words import ESTIMATED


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
            # Sorted by median, fastest on top, so that near ties sit side by side.
            order = sorted(names, key=lambda name: (medians[name], name))
            for row, name in enumerate(order):
                values = figures[name]
                # A fixed, even spread around each row keeps the picture the same from run to run.
                spread = [row + 0.3 * ((k * 0.618) % 1 - 0.5) for k in range(len(values))]
                colour = "tab:red" if name == DEFAULT else "tab:blue"
                # Drawn as an image inside the SVG: thousands of dots as vectors weigh too much.
                axis.scatter(values, spread, s=8, alpha=0.5, color=colour, linewidths=0,
                             rasterized=True)
                axis.plot([medians[name]] * 2, [row - 0.4, row + 0.4], color="black")
                _, ratio, _ = ratios(values, figures[DEFAULT])
                beside = "reference" if name == DEFAULT else \
                    f"×{ratio:.3f}" if ratio is not None else "×n/a"
                axis.annotate(f"{medians[name]:.1f}  {beside}", xy=(1.01, row),
                              xycoords=("axes fraction", "data"), va="center", fontsize=8)
            axis.set_yticks(range(len(order)),
                            [tick_label(name, view.proof(name)) for name in order])
            axis.get_yticklabels()[order.index(DEFAULT)].set_color("tab:red")
            axis.set_ylim(len(order) - 0.5, -0.5)
            shown = "cycles" if unit == "estimated" else unit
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
    figure.suptitle(f"{title}\nEach dot a run; black: the median; beside each row: its median "
                    "and its paired ratio to the default (red). Fastest on top.", fontsize=9)
    figure.tight_layout()
    figure.savefig(path, format="svg", dpi=150, metadata={"Date": None})


def tick_label(name, proof):
    if proof.status == "invalid":
        return f"{name}: NOT A VALID RESULT"
    if proof.status == "not proven":
        return f"{name} (not proven)"
    return name


def render(path, view):
    """The picture of a results record (a view.View), titled with its machine, date, rounds
    and CPU."""
    title = (f"{view.machine_line()}\n{view.date}, {view.rounds} interleaved runs of each build, "
             f"{view.pinned()}")
    plot(path, view, title)
