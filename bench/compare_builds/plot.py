"""The picture: every run of every build, int and char side by side, in one SVG."""

import statistics

from compare_builds.builds import DEFAULT
from compare_builds.report import NUMBERS


def plot(path, builds, results, title):
    import matplotlib
    matplotlib.use("svg")
    matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text: smaller, and searchable
    matplotlib.rcParams["svg.hashsalt"] = "compare-builds"  # the same ids from run to run
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    names = [name for name, _, _, _ in builds]
    figure, axes = plt.subplots(1, 2, figsize=(12, 0.45 * len(names) + 1.8), sharey=True)
    for column, (axis, label) in enumerate(zip(axes, NUMBERS)):
        for row, name in enumerate(names):
            values = [run[column] for run in results[name]]
            # A fixed, even spread around each row keeps the picture the same from run to run.
            spread = [row + 0.3 * ((k * 0.618) % 1 - 0.5) for k in range(len(values))]
            colour = "tab:red" if name == DEFAULT else "tab:blue"
            # Drawn as an image inside the SVG: thousands of dots as vectors weigh too much.
            axis.scatter(values, spread, s=8, alpha=0.5, color=colour, linewidths=0,
                         rasterized=True)
            axis.plot([statistics.median(values)] * 2, [row - 0.4, row + 0.4], color="black")
        axis.set_title(f"{label}[1000]: ns per pass, log scale (black: median)")
        axis.set_xscale("log")  # builds differ by 10x, and outliers by more
        axis.xaxis.set_major_locator(matplotlib.ticker.LogLocator(subs=(1, 2, 5)))
        axis.xaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
        axis.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        axis.grid(axis="x", which="both", alpha=0.3)
    axes[0].set_yticks(range(len(names)), names)
    axes[0].get_yticklabels()[names.index(DEFAULT)].set_color("tab:red")
    axes[0].invert_yaxis()
    figure.suptitle(title, fontsize=9)
    figure.tight_layout()
    figure.savefig(path, format="svg", dpi=150, metadata={"Date": None})
