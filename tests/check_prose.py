#!/usr/bin/env python3
"""Every sentence of the README and of docs/**/*.md holds at most 40 words: what a reader can
take in at once. Prose only: a fenced code block, a table row and an HTML comment are not
prose. A heading and a list item are each a sentence of their own, however they end. And each
doc opens, below its title, with a paragraph saying what it is for.

    check_prose.py --root ROOT                   the README and docs/, less the exemptions
    check_prose.py --root ROOT --exempted        the same count for the exemptions, which passes
    check_prose.py FILE...                       these files, none exempted
    check_prose.py cases                         the splitter's table of cases

A sentence ends at ".", "?" or "!" (and any closing bracket or quote) followed by a space,
unless the word before is an abbreviation ("e.g.", "i.e."). So a decimal (1.5), a version
(3.25), a file name (results.md) or "e.g. the" never ends one, and "clang" may start one. Inline code counts as one word, a link as its text.

The files the tools render are exempt, each with its reason below: their prose is fixed in the
tool that renders it, and the exemption goes once it is. Exit status: 0 passed, 1 failed.
"""

import argparse
import re
import sys
from pathlib import Path

MOST_WORDS = 40

# What the tools render, and where each is fixed. A whole file by its pattern (relative to the
# root), or a part of one between two lines.
RENDERED = "rendered by {tool} from the committed records; its prose is fixed in {where}"
EXEMPT_FILES = {
    "docs/machines.md": RENDERED.format(
        tool="bench/machines-table", where="bench/compare_builds/machines_page.py"),
    "docs/load-idle.md": RENDERED.format(
        tool="bench/render", where="bench/compare_builds/report.py"),
    "docs/load-busy.md": RENDERED.format(
        tool="bench/render", where="bench/compare_builds/report.py"),
    "docs/machines/*/results.md": RENDERED.format(
        tool="bench/render", where="bench/compare_builds/report.py"),
    "docs/machines/*/compilers.md": RENDERED.format(
        tool="bench/render", where="bench/compare_builds/report.py"),
}
EXEMPT_PARTS = {
    ("README.md", "<!-- made by bench/machines-table: begin -->",
     "<!-- made by bench/machines-table: end -->"): RENDERED.format(
        tool="bench/machines-table", where="bench/compare_builds/machines_page.py"),
    ("docs/reference-candidates.md", "<!-- rendered by bench/render: begin -->",
     "<!-- rendered by bench/render: end -->"): "reports of bench/compare-builds as bench/render "
        "renders them; their prose is fixed in bench/compare_builds/report.py",
}

ABBREVIATIONS = {"e.g.", "i.e.", "etc.", "cf.", "vs.", "approx.", "no.", "fig."}
SENTENCE_END = re.compile(r"[.?!][\"'”’)\]*_]*\s+")
LIST_ITEM = re.compile(r"^\s*(?:[-*+]|\d+[.)])\s+")
HEADING = re.compile(r"^\s{0,3}#{1,6}\s")
FENCE = re.compile(r"^\s*(```|~~~)")


def units(lines):
    """The prose of a file's lines as (first line's number, text): a paragraph, a list item or a
    heading each, the code blocks, tables and HTML comments left out. Lines set to None are
    exempted."""
    unit, start = [], 0
    fence = None
    in_comment = False

    def flush():
        nonlocal unit
        if unit:
            yield start, "\n".join(unit)
        unit = []

    for number, line in enumerate(lines, 1):
        if line is None:
            yield from flush()
            continue
        if fence:
            if line.strip().startswith(fence):
                fence = None
            continue
        if in_comment:
            if "-->" in line:
                in_comment = False
                line = line.split("-->", 1)[1]
            else:
                continue
        line = re.sub(r"<!--.*?-->", " ", line)
        if "<!--" in line:
            line, in_comment = line.split("<!--", 1)[0], True
        match = FENCE.match(line)
        if match:
            yield from flush()
            fence = match.group(1)
            continue
        if not line.strip() or line.lstrip().startswith("|"):
            yield from flush()
            continue
        if HEADING.match(line) or LIST_ITEM.match(line):
            yield from flush()
            start = number
            unit = [LIST_ITEM.sub("", line).lstrip("# ")]
            if HEADING.match(line):
                yield from flush()
            continue
        if not unit:
            start = number
        unit.append(line.strip())
    yield from flush()


def plain(text):
    """The text as words are counted in it: each inline code span one word, a link its text,
    emphasis marks gone, its line breaks kept."""
    def breaks(match):
        return "\n" * match.group(0).count("\n")
    text = re.sub(r"(`+)(.+?)\1", lambda match: "CODE" + breaks(match), text, flags=re.S)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", lambda match: match.group(1) + breaks(match), text)
    return text.replace("**", "")


def sentences(text):
    """The sentences of one unit of prose, each as (its line within the unit, from 0, text)."""
    text = plain(text)
    found, begin = [], 0
    for match in SENTENCE_END.finditer(text):
        before = text[:match.start() + 1].split()
        if before and before[-1].lower().lstrip("(") in ABBREVIATIONS:
            continue
        found.append((text.count("\n", 0, begin), " ".join(text[begin:match.end()].split())))
        begin = match.end()
    if text[begin:].strip():
        found.append((text.count("\n", 0, begin), " ".join(text[begin:].split())))
    return found


def words(sentence):
    return [word for word in sentence.split() if re.search(r"\w", word)]


def long_sentences(lines):
    """(line, words, sentence) for every sentence over MOST_WORDS words."""
    for number, text in units(lines):
        for line, sentence in sentences(text):
            count = len(words(sentence))
            if count > MOST_WORDS:
                yield number + line, count, sentence


def spans(path, lines, begin, end):
    """The (first, last) line index of each part of lines from a line begin to a line end."""
    found, first = [], None
    for index, line in enumerate(lines):
        if line == begin and first is None:
            first = index
        elif line == end and first is not None:
            found.append((first, index))
            first = None
    if not found or first is not None:
        sys.exit(f"check_prose: {path} has no whole part between {begin!r} and {end!r} to "
                 "exempt: drop the exemption, or put the lines back")
    return found


def read(path, parts=(), keep=False):
    """The file's lines, those of each exempted part (begin, end) set to None; with keep, the
    exempted parts' lines alone, the others None."""
    lines = path.read_text(encoding="utf-8").splitlines()
    exempt = [False] * len(lines)
    for begin, end in parts:
        for first, last in spans(path, lines, begin, end):
            exempt[first:last + 1] = [True] * (last + 1 - first)
    return [line if exempt[index] == keep else None for index, line in enumerate(lines)]


def shown(sentence, most=110):
    return sentence if len(sentence) <= most else sentence[:most - 1] + "…"


def opening(lines):
    """Where the doc fails to open with a paragraph below its title, and with what: (line,
    what), or None. A doc opens with what it is for, in prose, before any list or table."""
    titled = False
    for number, line in enumerate(lines, 1):
        if line is None or not line.strip():
            continue
        if not titled:
            if not line.startswith("# "):
                return number, "no title"
            titled = True
            continue
        if HEADING.match(line):
            return number, "a heading"
        if LIST_ITEM.match(line):
            return number, "a list"
        if line.lstrip().startswith("|"):
            return number, "a table"
        if FENCE.match(line):
            return number, "a code block"
        if line.lstrip().startswith(("<!--", "![")):
            return number, "a comment" if "<!--" in line else "a picture"
        return None
    return len(lines), "nothing below its title"


def check(paths, root=None, parts=None, keep=False):
    """Prints each long sentence, and a doc that does not open with a paragraph, as FILE:LINE;
    the number of them."""
    failures = 0
    for path in paths:
        name = path.relative_to(root) if root else path
        lines = read(path, (parts or {}).get(path, ()), keep)
        start = None if keep else opening(lines)
        if start:
            print(f"{name}:{start[0]}: the doc opens with {start[1]}, not a paragraph saying "
                  "what it is for")
            failures += 1
        for number, count, sentence in long_sentences(lines):
            print(f"{name}:{number}: a sentence of {count} words, over {MOST_WORDS}: "
                  f"{shown(sentence)!r}")
            failures += 1
    return failures


def project(root, exempted):
    """Checks the project's docs, less the parts exempted; with exempted, counts the long
    sentences of the exemptions alone, each named with its reason. The number found."""
    docs = [root / "README.md", *sorted((root / "docs").rglob("*.md"))]
    whole = set()
    for pattern in EXEMPT_FILES:
        matched = set(root.glob(pattern))
        if not matched:
            sys.exit(f"check_prose: the exemption {pattern} matches no file: drop it")
        whole |= matched
    parts = {}
    for (name, begin, end) in EXEMPT_PARTS:
        parts.setdefault(root / name, []).append((begin, end))
    if not exempted:
        return check([path for path in docs if path not in whole], root, parts)
    for pattern, reason in EXEMPT_FILES.items():
        print(f"exempt: {pattern}: {reason}")
    for (name, begin, end), reason in EXEMPT_PARTS.items():
        print(f"exempt: {name}, from {begin} to {end}: {reason}")
    return check(sorted(whole), root) + check(sorted(parts), root, parts, keep=True)


# text, the sentences expected: what must end a sentence and what must not
CASES = [
    ("One. Two.", ["One.", "Two."]),
    ("Use e.g. this, i.e. that. Next.", ["Use e.g. this, i.e. that.", "Next."]),
    ("Take e.g. Zen 4 and go.", ["Take e.g. Zen 4 and go."]),
    ("It ran 1.5 times as long as 3.25 did.", ["It ran 1.5 times as long as 3.25 did."]),
    ("See results.md and docs/tests.md for it.", ["See results.md and docs/tests.md for it."]),
    ("Say `a. B` once. Then stop.", ["Say CODE once.", "Then stop."]),
    ("It ends (so.) Then more.", ["It ends (so.)", "Then more."]),
    ("Why? Because! Yes.", ["Why?", "Because!", "Yes."]),
    ("A [link. Here](x.md) counts.", ["A link.", "Here counts."]),
    ("The end. `code` starts this.", ["The end.", "CODE starts this."]),
    ("It spilled. clang 14 did.", ["It spilled.", "clang 14 did."]),
]
# lines, the (line, words) of each sentence over 40 words
UNIT_CASES = [
    (["word " * 41], [(1, 41)]),
    (["word " * 40], []),
    (["```", "word " * 50, "```"], []),
    (["| " + "word " * 50 + "|"], []),
    (["<!--", "word " * 50, "-->"], []),
    (["<!-- " + "word " * 50 + "-->"], []),
    (["word " * 20, "word " * 21], [(1, 41)]),
    (["One.", "Two " + "word " * 40], [(2, 41)]),
    (["word " * 20, "", "word " * 21], []),
    (["- " + "word " * 20, "- " + "word " * 21], []),
    (["# " + "word " * 20, "word " * 21], []),
    (["intro:", "- " + "word " * 39, "  " + "word " * 2], [(2, 41)]),
    (["word " * 30 + "`a b c d e f g h i j k`"], []),
    (["ok.", None, "word " * 50], [(3, 50)]),
    (["word " * 20, None, "word " * 21], []),
]


# lines, where and how the doc fails to open with a paragraph
OPENING_CASES = [
    (["# Title", "", "What it is for."], None),
    (["# Title", "What it is for."], None),
    (["# Title", "", "- a list first"], (3, "a list")),
    (["# Title", "", "## A heading first"], (3, "a heading")),
    (["# Title", "", "| a | table |"], (3, "a table")),
    (["# Title", "", "```sh", "code", "```"], (3, "a code block")),
    (["Prose before any title."], (1, "no title")),
    (["# Title", ""], (2, "nothing below its title")),
]


def run_cases():
    failures = []
    for lines, expected in OPENING_CASES:
        got = opening(lines)
        if got != expected:
            failures.append(f"{lines!r}: opens with {got}, not {expected}")
    for text, expected in CASES:
        got = [sentence for _, sentence in sentences(text)]
        if got != expected:
            failures.append(f"{text!r}: split into {got}, not {expected}")
    for lines, expected in UNIT_CASES:
        got = [(number, count) for number, count, _ in long_sentences(lines)]
        if got != expected:
            failures.append(f"{lines!r}: long sentences {got}, not {expected}")
    for failure in failures:
        print(f"check_prose: {failure}")
    cases = len(CASES) + len(UNIT_CASES) + len(OPENING_CASES)
    print(f"check_prose: {cases - len(failures)} of {cases} cases as expected")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", type=Path,
                        help="files to check, none exempted; or `cases`")
    parser.add_argument("--root", type=Path, help="the project: its README.md and docs/")
    parser.add_argument("--exempted", action="store_true",
                        help="count the long sentences of the exemptions instead, and pass")
    args = parser.parse_args()
    if [str(path) for path in args.files] == ["cases"]:
        return run_cases()
    if args.root:
        failures = project(args.root.resolve(), args.exempted)
    else:
        failures = check(args.files)
    print(f"check_prose: {failures} {'fault' if failures == 1 else 'faults'} (a sentence over "
          f"{MOST_WORDS} words, or a doc with no opening paragraph)")
    return 1 if failures and not args.exempted else 0


if __name__ == "__main__":
    sys.exit(main())
