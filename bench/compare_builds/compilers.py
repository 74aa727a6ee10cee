"""--compilers: the default build made again with every C++ compiler installed, ranked by the
paired ratio to the default; --pick: the winner written into CMakeUserPresets.json."""

import math
import os
import re
import statistics
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from compare_builds import Failure
from compare_builds import user_presets, whole_file
from compare_builds.builds import (DEFAULT, REFERENCES, ROOT, chosen_references, cmake_build,
                                    default_and_references)
from compare_builds.stats import grouped, median_interval, placed_verdict, verdict

NAME = re.compile(r"(g\+\+|clang\+\+)(-[0-9]+(\.[0-9]+)*)?")


def add_options(parser):
    group = parser.add_argument_group(
        "every installed compiler, ranked fastest first (docs/building.md)")
    group.add_argument("--compilers", action="store_true",
                       help="time the default build made with each installed C++ compiler")
    group.add_argument("--pick", action="store_true",
                       help="with --compilers: write the winner into CMakeUserPresets.json "
                            "(given no N, --precision or --budget, measured with --precision 1%% "
                            "--budget 5m)")


def version_key(name):
    family, _, version = name.partition("-")
    return family, [int(part) for part in version.split(".") if part]


def find_compilers(search_path):
    """(name, path) of each real compiler on search_path (a PATH string), once each, sorted by
    name and version. Of a compiler's names the first on PATH that carries a version is kept
    (clang++-14 rather than clang++, which a later install may point elsewhere)."""
    found = {}  # real file -> [(name, path)], in PATH order
    seen = set()  # a name earlier on PATH hides the same name later
    for folder in search_path.split(os.pathsep):
        try:
            names = sorted(os.listdir(folder or "."))
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder or ".", name)
            if name in seen or not NAME.fullmatch(name) or not (
                    os.path.isfile(path) and os.access(path, os.X_OK)):
                continue
            seen.add(name)
            found.setdefault(os.path.realpath(path), []).append((name, os.path.abspath(path)))
    chosen = [([n for n in names if "-" in n[0]] or names)[0] for names in found.values()]
    return sorted(chosen, key=lambda entry: version_key(entry[0]))


def check_arguments(compilers, pick, match):
    """Before any build: (the installed compilers, those --match selects, --pick's file), each
    empty or None without --compilers; ends with status 2 on a bad choice."""
    if pick and not compilers:
        raise Failure("--pick needs --compilers: it writes the compiler they measured fastest", 2)
    if not compilers:
        return (), (), None
    installed = tuple(find_compilers(os.environ.get("PATH", "")))
    chosen = tuple((n, p) for n, p in installed if re.search(match, n))
    if not chosen:
        names = ", ".join(n for n, _ in installed) or "none on PATH"
        raise Failure(f"--match {match!r} matches no installed compiler ({names})", 2)
    presets_file = ROOT / user_presets.FILE_NAME
    if pick:
        # Checked as every other output is, before it is read: a FIFO there would hang the read.
        whole_file.check("--pick", presets_file, ROOT, allowed=[presets_file])
        user_presets.read(presets_file)
    return installed, chosen, presets_file


def build_compilers(settings, work):
    """The default build, then the same CMake build with each other compiler, in parallel: a
    compiler the default already uses is not built twice."""
    builds = default_and_references(work, chosen_references(settings.match))
    default_real = os.path.realpath(builds[0][1])
    others = [(n, p) for n, p in settings.compiler_list if os.path.realpath(p) != default_real]

    def one(entry):
        name, path = entry
        return (name, *cmake_build(work, name, [f"-DCMAKE_CXX_COMPILER={path}"]))

    with ThreadPoolExecutor(max(1, min(len(others), os.cpu_count() or 1))) as pool:
        for name, program, cxx, flags in pool.map(one, others):
            builds.append((name, cxx, flags, program))
    return builds


def round_ratios(own, reference):
    """Each round's geometric mean of the build's ratios to the default, int and char alike."""
    return [math.prod(b / d for b, d in zip(mine, ref)) ** (1 / len(mine))
            for mine, ref in zip(own, reference) if all(d > 0 for d in ref)]


def rank(builds, results, valid=None, places=None):
    """Rows (name, compiler, median ratio, interval or None, verdict, proven), fastest first.
    results: per build, each round's figures (ns here; cycles where the machine counts them).
    valid: per build, whether its proof passed (missing: not known, ranked as passed). A build
    that failed its proof comes after every one that passed, whatever its time. places: per
    build, each round's placement of its arrays modulo a line, (int, char); with them each pair
    of the build's and the default's placements weighs the same (placed_row), and a build slower
    than the default at one of them never ranks above it."""
    rows = []
    behind = set()  # slower than the default at some pair of placements
    for name, cxx, _, _ in builds:
        if name in REFERENCES:
            continue  # not a compiler: never ranked, never picked
        proven = (valid or {}).get(name)
        if name == DEFAULT:
            rows.append((name, cxx, 1.0, (1.0, 1.0), "the default", proven))
            continue
        keys = None if places is None or None in (places.get(name), places.get(DEFAULT)) \
            else list(zip(places[name], places[DEFAULT]))
        groups = [] if keys is None else grouped(keys, results[name], results[DEFAULT])
        if len(groups) > 1:
            ratio, interval, said, slower = placed_row(groups)
            rows.append((name, cxx, ratio, interval, said, proven))
            if slower:
                behind.add(name)
            continue
        ratios = round_ratios(results[name], results[DEFAULT])
        if not ratios:
            rows.append((name, cxx, math.inf, None, "the default printed 0", proven))
            continue
        interval = median_interval(ratios)
        said = (f"too few rounds for a 95% interval ({len(ratios)})" if interval is None
                else verdict(interval))
        rows.append((name, cxx, statistics.median(ratios), interval, said, proven))
    # The default first among equals: a tie is no reason to change compiler.
    return sorted(rows, key=lambda row: (row[5] is False,
                                         max(row[2], 1.0) if row[0] in behind else row[2],
                                         row[0] != DEFAULT))


def placed_text(key):
    """A pair of placements, ((int, char) of the build, (int, char) of the default), in words."""
    (own_int, own_char), (int_default, char_default) = key
    return f"int {own_int}, char {own_char} (the default's {int_default}, {char_default})"


def placed_row(groups):
    """(ratio, interval, verdict, whether slower at some pair) of a build's rounds at several
    pairs of placements modulo 64, each pair weighed the same: the geometric mean of each pair's
    median ratio; the span of their intervals (None where a pair has too few rounds for one);
    "faster" or "slower" only where every pair's interval says so, else at how many pairs it is
    faster and slower, and the slowest pair of those where it is not faster."""
    placed = []
    for key, (own, reference) in groups:
        ratios = round_ratios(own, reference)
        interval = median_interval(ratios) if ratios else None
        placed.append((key, statistics.median(ratios) if ratios else None, interval,
                       len(ratios), None if interval is None else verdict(interval)))
    if any(median is None for _, median, _, _, _ in placed):
        return math.inf, None, "the default printed 0", False
    ratio = math.prod(median for _, median, _, _, _ in placed) ** (1 / len(placed))
    intervals = [interval for _, _, interval, _, _ in placed]
    span = None if None in intervals else (min(low for low, _ in intervals),
                                           max(high for _, high in intervals))
    said = [one for *_, one in placed]
    slower = "slower" in said
    overall = placed_verdict("no difference", said)
    if overall in ("faster", "slower"):
        return ratio, span, overall, slower
    if overall == "no difference":
        short = sum(interval is None for interval in intervals)
        return ratio, span, (f"too few rounds for a 95% interval at {short} of {len(placed)} "
                             "placements" if short else "no difference"), False
    key, median, interval, rounds, one = max((entry for entry in placed if entry[4] != "faster"),
                                             key=lambda entry: entry[1])
    why = (f"too few rounds for a 95% interval ({rounds})" if interval is None else
           f"{median:.3f} [{interval[0]:.3f}, {interval[1]:.3f}], {one}")
    return ratio, span, (f"faster at {said.count('faster')} of {len(placed)} placements, slower "
                         f"at {said.count('slower')}; at {placed_text(key)}: {why}"), slower


def winner(ranked):
    """The row --pick writes, and why: the first-ranked build when it is shown faster than the
    default, else the default."""
    default = next(row for row in ranked if row[0] == DEFAULT)
    if default[5] is False:
        raise Failure("--pick: the default build failed its proof, so no build is picked")
    best = ranked[0]
    if best[0] != DEFAULT and best[5] is not False and best[4] == "faster":
        return best, (f"{best[0]} is faster than the default, ratio {best[2]:.3f} "
                      f"[{best[3][0]:.3f}, {best[3][1]:.3f}]")
    # The next compiler, judged at each placement: the placement where it is not faster said.
    runner = next((row for row in ranked[1:] if row[5] is not False), None)
    if best[0] == DEFAULT and runner is not None and " placements" in runner[4]:
        return default, (f"{runner[0]} ranks below the default: {runner[4]}, so "
                         "fastest builds with the default's compiler")
    if best[0] == DEFAULT:
        return default, "the default ranks first, so fastest builds with the default's compiler"
    return default, (f"no compiler is shown faster than the default's (the first ranked, "
                     f"{best[0]}: {best[4]}), so fastest builds with the default's compiler")


def compiler_path(settings, cxx):
    """The name on PATH of the compiler at cxx, with a version where it has one."""
    real = os.path.realpath(cxx)
    return next((p for _, p in settings.installed_compilers if os.path.realpath(p) == real), cxx)


def pick(settings, builds, ranked, outputs):
    """With --pick, the preset written (its file goes into the run's outputs) and the sentence
    that says so; without it, ""."""
    if not settings.pick:
        return ""
    row, why = winner(ranked)
    path = compiler_path(settings, row[1])
    shown = (f"{Path(path).name}, the default's compiler: none measured faster"
             if row[0] == DEFAULT else f"{Path(path).name}, measured fastest: {why}")
    outputs.append(user_presets.output(settings.presets_file, path, shown))
    build = "cmake --workflow --preset fastest"
    if user_presets.configured_with_other(ROOT / "build" / "fastest", path):
        build += " --fresh"  # that build directory keeps its old compiler otherwise
    return (f"--pick: {why}. {user_presets.FILE_NAME} now builds {Path(path).name} "
            f"({path}) as the preset fastest: `{build}`.")
