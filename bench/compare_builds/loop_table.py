"""The table of what one pass of each build executes, read from its machine code (anatomy.py):
the report's and bench/timed-loop's, from the passes as a results record keeps them."""

from compare_builds.anatomy import WIDTHS
from compare_builds.markup import md

COUNTED = ("Per pass: one run of the pass loop's body, its loop control included, with each "
           "inner loop followed to its exit. instructions: every instruction executed. loads: "
           "the instructions that read memory (a memory source operand, or a memory destination "
           "that is read and written back), each once, as valgrind's lackey counts them. Sink's "
           "volatile read is one of them, and so, at -O0, are the loop variables kept on the "
           "stack. adds: add, inc and the (v)padd instructions, loop counters included. "
           "widest: the widest vector register named (xmm 128-bit, ymm 256-bit, zmm 512-bit).")


def describe_loads(loads):
    return ", ".join(f"{count} {md(mnemonic)}" for mnemonic, count in
                     sorted(loads.items(), key=lambda item: (-item[1], item[0])))


def table(rows):
    """The Markdown table of [(label, view.Pass)]."""
    lines = ["| build | member | instructions | loads | loads by mnemonic | adds | widest |",
             "|---|---|---:|---:|---|---:|---|"]
    for label, one in rows:
        if one.problem:
            lines.append(f"| {md(label)} | {md(one.member)} | {md(one.problem)} | | | | |")
            continue
        widest = next((f"{kind} ({bits}-bit)" for kind, bits in WIDTHS.items()
                       if bits == one.widest_bits), "none")
        lines.append(f"| {md(label)} | {md(one.member)} | {one.instructions} | "
                     f"{sum(one.loads.values())} | {describe_loads(one.loads)} | {one.adds} | "
                     f"{widest} |")
    return "\n".join(lines)
