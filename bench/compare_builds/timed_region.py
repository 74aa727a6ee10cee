"""What every timed region of the benchmark must do, and the words for each way a build fails
it: shared by the per-byte proof (watched_bytes.py) and by the tests' checks of the same region
under valgrind and with chosen values. Also what says which build is checked, and when it cannot
be checked here."""

import argparse
import shlex
import shutil
import subprocess
from pathlib import Path

PASS_COUNT = 1000
ELEM_COUNT = 1000
TOTAL = PASS_COUNT * ELEM_COUNT  # what sink holds after a member's passes
MEMBERS = (("int", 4), ("char", 1))  # in the order the program measures them
SKIP = 77


def predefined_macros(cxx, flags):
    # Only the flags that can define a macro: a build's link flags (-Wl,..., -pie) are unused in
    # preprocessing, which -Werror turns into an error.
    defining = [flag for flag in flags if flag.startswith(("-m", "-O", "-D", "-U", "-f", "-std"))]
    result = subprocess.run([cxx, *defining, "-dM", "-E", "-x", "c++", "/dev/null"],
                            check=True, capture_output=True, text=True)
    return set(line.split()[1] for line in result.stdout.splitlines())


def skip_reason(cxx, flags, under_valgrind=True):
    """Why this build cannot be checked here, or None: its compiler is missing, it uses AVX-512
    and is to run under valgrind, or it uses an instruction set this host lacks."""
    if shutil.which(cxx) is None:
        return f"{cxx} is not installed"
    macros = predefined_macros(cxx, flags)
    if under_valgrind and "__AVX512F__" in macros:
        return "the build uses AVX-512, which valgrind 3.19 cannot run"
    cpu_flags = Path("/proc/cpuinfo").read_text().split()
    for macro, flag, name in (("__AVX512F__", "avx512f", "AVX-512"),
                              ("__AVX512BW__", "avx512bw", "AVX-512BW"),
                              ("__AVX512VNNI__", "avx512_vnni", "AVX-512 VNNI"),
                              ("__AVX2__", "avx2", "AVX2")):
        if macro in macros and flag not in cpu_flags:
            return f"the build uses {name} and this host has none"
    return None


def array_not_found(member, other_bytes, detail):
    """The message for a region whose array was not found: `detail` says what was found, and
    `other_bytes` is the longest run holding the fill at the other member's width."""
    other, other_width = next((name, width) for name, width in MEMBERS if name != member)
    message = f"{member}: the array was not found: {detail}"
    if other_bytes >= ELEM_COUNT * other_width:
        message += (f" (but a run of {other_bytes} bytes of {other_width}-byte elements holds "
                    f"it: the region may traverse the {other} array)")
    return message


def unread_failures(member, read, least, counted):
    """The message for elements not read in every pass, if any."""
    unread = ELEM_COUNT - read
    if not unread:
        return []
    return [f"{member}: {unread} of {ELEM_COUNT} elements not read in every pass (the least-read "
            f"byte was {counted} {least} times in {PASS_COUNT} passes)"]


def sink_failures(member, sinks, expected, contract):
    """What is wrong with sink: `sinks` holds the value at the closing read of each location that
    keeps sink's `contract` (None where it did not change in the region)."""
    if not sinks:
        return [f"{member}: sink not found: no location is {contract}"]
    if expected in sinks:
        return []  # where a spilled register keeps the contract too, sink is one of them
    if len(sinks) > 1:
        held = ", ".join("unchanged" if value is None else str(value) for value in sinks)
        return [f"{member}: sink does not hold {expected} at the closing read: the "
                f"{len(sinks)} locations {contract} hold {held}"]
    if sinks[0] is None:
        return [f"{member}: sink does not hold {expected} at the closing read: it did not change "
                f"in the region"]
    return [f"{member}: sink does not hold {expected} at the closing read: it holds {sinks[0]}"]


def prepare(args):
    """An emptied work folder and the program to check (built there from --source if given)."""
    work = Path(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    program = args.program
    if program is None:
        program = str(work / "program")
        subprocess.run([args.cxx, "-std=c++17", *shlex.split(args.flags), args.source,
                        "-o", program], check=True)
    return work, program


def build_arguments(description):
    """The options that say which build to check: the prover's, and the tests' valgrind check's."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--name", required=True, help="label of the build in the output")
    parser.add_argument("--cxx", required=True, help="compiler of the build")
    parser.add_argument("--flags", default="", help="compiler flags of the build")
    parser.add_argument("--source", help="source file to build with --cxx and --flags")
    parser.add_argument("--program", help="an already built program (flags only decide skips)")
    parser.add_argument("--preload", required=True, help="the controlled clock library")
    parser.add_argument("--workdir", required=True, help="scratch folder, emptied first")
    return parser


def parse_build_arguments(parser):
    args = parser.parse_args()
    if (args.source is None) == (args.program is None):
        parser.error("give exactly one of --source and --program")
    return args
