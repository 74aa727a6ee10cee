"""Distributions and paired ratios with distribution-free intervals."""

import functools
import statistics


def percentiles(values):
    """min, p10, median, p90, max; p10 and p90 interpolated between neighbouring runs."""
    if len(values) == 1:
        return [values[0]] * 5
    deciles = statistics.quantiles(values, n=10, method="inclusive")
    return [min(values), deciles[0], statistics.median(values), deciles[8], max(values)]


@functools.lru_cache(maxsize=None)
def order_index(n, confidence=0.95):
    """The largest k whose binomial tail P(B <= k-1), B ~ Bin(n, 1/2), stays within (1-c)/2,
    or 0 when there is none. In whole numbers, term by term (C(n, i+1) from C(n, i)), and kept
    for each n: the stopping rule asks for every n as the rounds grow, to thousands."""
    share, whole = (1 - confidence).as_integer_ratio()  # the float's exact value
    limit = share * 2 ** n  # tail / 2^n > share / (2 whole), all in whole numbers
    term, tail, k = 1, 0, 0
    for i in range(n + 1):
        tail += term
        if 2 * whole * tail > limit:
            break
        k = i + 1
        term = term * (n - i) // (i + 1)
    return k


def median_interval(values, confidence=0.95):
    """A distribution-free interval for the median: the order statistics x(k) and x(n+1-k) with
    the largest k whose binomial tail P(B <= k-1), B ~ Bin(n, 1/2), stays within (1-c)/2. None
    when n is too small for any such k."""
    ordered = sorted(values)
    n = len(ordered)
    k = order_index(n, confidence)
    return (ordered[k - 1], ordered[n - k]) if k else None


def ratios(build, default):
    """The per-round ratios to the default, its median and the median's interval; None for the
    median when the default never gave a positive figure."""
    per_round = [b / d for b, d in zip(build, default) if d > 0]
    if not per_round:
        return per_round, None, None
    return per_round, statistics.median(per_round), median_interval(per_round)


# Placements are grouped modulo a cache line: where an array starts within one decides whether a
# vector load is split, and a 16-byte aligned stack gives four places in it.
LINE = 64


def grouped(keys, *series):
    """The rounds split by their key (each round's placement): [(key, [each series' values of the
    rounds of that key])], by key in order."""
    groups = {}
    for key, *values in zip(keys, *series):
        held = groups.setdefault(key, [[] for _ in series])
        for column, value in zip(held, values):
            column.append(value)
    return sorted(groups.items())


def placed_verdict(pooled, verdicts):
    """A ratio's verdict over its placements' (pooled: that of all its rounds at once): "faster"
    or "slower" only where every placement says so (a placement of too few rounds for an
    interval says neither); "mixed" where some say one or the other and not all say the same."""
    if len(verdicts) <= 1:
        return pooled
    for uniform in ("faster", "slower"):
        if all(one == uniform for one in verdicts):
            return uniform
    if "faster" in verdicts or "slower" in verdicts:
        return "mixed"
    return None if pooled is None else "no difference"


def verdict(interval):
    """"faster" or "slower" where the 95% interval of a ratio excludes 1, else "no difference"."""
    low, high = interval
    return "faster" if high < 1 else "slower" if low > 1 else "no difference"


def paired_ratio(build, default):
    """Median per-round ratio to the default, its interval and the verdict, as table cells."""
    per_round, median, interval = ratios(build, default)
    if median is None:
        return "n/a", "the default gave no figure above 0"
    cell = f"{median:.3f}"
    if interval is None:  # the range of the rounds' ratios; the report says once why
        return f"{cell} (rounds {min(per_round):.3f} to {max(per_round):.3f})", "no verdict"
    return f"{cell} [{interval[0]:.3f}, {interval[1]:.3f}]", verdict(interval)
