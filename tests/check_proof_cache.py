#!/usr/bin/env python3
"""A cached proof is reported only for the very bytes, CPU and prover it was made for.

    check_proof_cache.py entries|damaged|notes --bench bench [--fault NAME]
    check_proof_cache.py tool --tool bench/compare-builds --workdir DIR
    check_proof_cache.py shared --tool bench/compare-builds [--set compilers|variant]

entries: the cache itself, on made-up binaries: a proof read back for the same bytes; proven
again for one byte changed, another CPU, another prover; a faulty verdict filed under another
binary's name never read; a damaged entry ignored and made again; an invalid verdict kept with
no counts where its build was rejected before they were made, a valid one never; "not proven"
never written; a cache that cannot be written costing nothing but the proof, and saying why; the
key hashing every file the prover loads.

damaged: what may lie at an entry's exact path in place of an entry (counts no proof can have,
booleans among them, a reason that does not fit its verdict, a date that is not one, a padded
entry, nesting no entry has, a FIFO, symbolic links, mode 000 to a user other than root), each read in a process of its own that must neither hang nor grow: ignored with what it
was, and made again as a regular file with the cache's own mode.

notes: the cache's folder by the XDG base directory rules, and what the report says of a
damaged entry, of a cache that cannot be written and of no folder for it, through the tool's
proving loop with a stand-in prover.

--fault plants, in a copy of the module, the fault a rejects test shows the check failing on.

shared: bench/compare-builds once on the test run's cache, proving the builds the end-to-end
tests make alike, before them (a CTest fixture), so that tests side by side do not each prove
them.

tool: bench/compare-builds twice on an empty cache: every proof made in the first run, every
one read from the cache in the second, with the same counts; then with one variant's source
changed by one string, which only that build's proof is made again for.

Exit status: 0 passed, 1 failed.
"""

import argparse
import contextlib
import io
import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

from pinned_cpus import cpu_args
from planted_fault import package_with_fault

FAULTS = {
    # The key without the binary: any build's proof would do for any other's.
    "KEY_WITHOUT_BINARY": ('return {name: {"binary": sha256(program), ',
                           'return {name: {"binary": None, '),
    # A module the prover loads left out of the key: a change to it would keep every verdict.
    "PROVER_WITHOUT_MODULE": ('("watched_bytes.py", "timed_region.py", "__init__.py",',
                              '("watched_bytes.py", "__init__.py",'),
    # The entry trusted by its file's name alone.
    "NAME_ONLY": ('if entry["key"] != fields:', 'if False:'),
    # An entry without counts taken whatever its verdict.
    "COUNTS_OPTIONAL": ('if counts is None:\n        return status == "invalid"',
                        'if counts is None:\n        return True'),
    # The read counts taken as the entry has them.
    "COUNTS_UNCHECKED": ('if not counts_fit(status, proof["read"]):', 'if False:'),
    # "not proven" written like a verdict (never trusted when read back, but kept for nothing).
    "NOT_PROVEN_KEPT": ('if status not in KEPT:\n        return None\n',
                        'if False:\n        return None\n'),
    # The entry opened as any path is: a FIFO there waits for a writer that never comes.
    "WAITS_ON_FIFO": ("os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK", "os.O_RDONLY | os.O_NOFOLLOW"),
    # A symbolic link followed to whatever it names.
    "FOLLOWS_LINKS": ("os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK", "os.O_RDONLY | os.O_NONBLOCK"),
    # An entry read whatever its size.
    "ANY_SIZE": ("if len(data) > LARGEST:", "if False:"),
    # A boolean taken as a count, as Python's int takes it: [true, false] trusted.
    "BOOLS_AS_COUNTS": ("all(type(n) is int and 0 <= n <= ELEMENTS for n in counts)",
                        "all(isinstance(n, int) and 0 <= n <= ELEMENTS for n in counts)"),
    # The reason no longer tied to the verdict: an invalid entry that says not why, trusted.
    "REASON_UNTIED": ('why.isprintable() and (why == "") == (status == "valid")',
                      "why.isprintable()"),
}
VARIANT = "gcc-O2-x86-64"


def load(bench, fault, work):
    """The cache's module from a copy of the tool's package, beside a copy of the prover's
    preload source, as they lie in bench/."""
    package_with_fault(bench, work, "proof_cache.py", fault, FAULTS)
    shutil.copy(Path(bench) / "controlled_clock.cpp", work)
    from compare_builds import proof_cache
    return proof_cache


# Run as bench/compare-builds runs it, the prover prints its usage once it has loaded every module
# it needs: the files of the copy of the package it loaded, one a line.
LOADED = """import runpy, sys
sys.argv = [sys.argv[1], "--help"]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
except SystemExit:
    pass
print(*sorted({module.__file__ for module in list(sys.modules.values())
               if getattr(module, "__file__", None)}), sep="\\n", file=sys.stderr)
"""


def prover_failures(cache, work, key):
    """The key hashes every file that decides a verdict: each module the prover loads, the
    preload's source, and the modules that run the prover and keep its verdicts; one byte more
    in any of them changes the key."""
    work = work.resolve()
    package = work / "compare_builds"
    script = package / "watched_bytes.py"
    run = subprocess.run([sys.executable, "-c", LOADED, str(script)], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    if run.returncode != 0 or not run.stdout.startswith("usage: "):
        return [f"the prover did not run: status {run.returncode}, {run.stderr[-300:]!r}"]
    loaded = {Path(line).resolve() for line in run.stderr.splitlines()
              if Path(line).resolve().is_relative_to(work)}
    needed = loaded | {script, package / "proofs.py", package / "proof_cache.py",
                       work / "controlled_clock.cpp"}
    hashed = {Path(path).resolve() for path in cache.PROVER}
    failures = [f"the prover needs {path.relative_to(work)}, which its key does not hash"
                for path in sorted(needed - hashed)]
    first = key()
    for path in sorted(hashed & needed):
        before = path.read_bytes()
        path.write_bytes(before + b"\n")
        if key() == first:
            failures.append(f"{path.relative_to(work)} changed: the key is the same")
        path.write_bytes(before)
    return failures


def check_entries(bench, fault, work):
    sys.dont_write_bytecode = True
    cache = load(bench, fault, work)
    os.environ["XDG_CACHE_HOME"] = str(work / "cache")
    binaries = work / "binaries"
    binaries.mkdir()
    a, b, changed, clock = (binaries / name for name in ("a", "b", "a-changed", "clock.so"))
    a.write_bytes(bytes(range(256)) * 64)
    b.write_bytes(bytes(range(255, -1, -1)) * 64)
    changed.write_bytes(a.read_bytes()[:100] + b"\xff" + a.read_bytes()[101:])
    clock.write_bytes(b"the controlled clock")

    def build(path):
        return ("x", "g++", ["-O2"], path)

    key_a = cache.key(build(a), clock)
    verdict = ("invalid", (992, 1000), "int: 992 of 1000")
    failures = prover_failures(cache, work, lambda: cache.key(build(a), clock))

    def expect(name, fields, wanted):
        found = cache.read(fields)
        got = found.verdict[:3] if found.verdict else None
        if got != wanted:
            failures.append(f"{name}: read {got}, expected {wanted}")

    cache.write(key_a, *verdict)
    expect("the same bytes", cache.key(build(a), clock), verdict)
    expect("one byte changed", cache.key(build(changed), clock), None)
    expect("another build's flags", cache.key(("x", "g++", ["-O3"], a), clock), None)
    real_cpu = cache.cpu
    cache.cpu = lambda: dict(real_cpu(), flags=real_cpu()["flags"].replace("sse2", "no-sse2"))
    expect("another CPU's flags", cache.key(build(a), clock), None)
    cache.cpu = real_cpu
    prover = work / "prover.py"
    prover.write_text("# the prover\n")
    real_prover = cache.PROVER
    cache.PROVER = real_prover + [prover]
    before = cache.key(build(a), clock)
    prover.write_text("# the prover, changed\n")
    cache.write(before, *verdict)
    expect("another prover", cache.key(build(a), clock), None)
    cache.PROVER = real_prover
    # A faulty verdict, made for b, filed under the name a's proof is kept by.
    key_b = cache.key(build(b), clock)
    cache.write(key_b, "valid", (1000, 1000), "")
    cache.entry_path(key_b).replace(cache.entry_path(key_a))
    expect("another binary's verdict under this one's name", key_a, None)
    cache.entry_path(key_a).write_text('{"key": ')
    expect("a damaged entry", key_a, None)
    cache.write(key_a, *verdict)
    expect("the damaged entry made again", key_a, verdict)
    # Rejected for an array not found before its elements were counted: kept so; valid needs
    # counts.
    uncounted = ("invalid", None, "char: the array was not found")
    cache.write(key_b, *uncounted)
    expect("an invalid verdict without counts", key_b, uncounted)
    cache.write(key_b, "valid", None, "")
    expect("a valid verdict without counts", key_b, None)
    key_changed = cache.key(build(changed), clock)
    cache.write(key_changed, "not proven", None, "no watchpoints here")
    expect("not proven, never kept", key_changed, None)
    if os.path.lexists(cache.entry_path(key_changed)):
        failures.append("not proven, never kept: an entry was written for it")
    os.environ["XDG_CACHE_HOME"] = str(a)  # a file: no folder can be made in it
    try:
        said = cache.write(key_a, *verdict)
        if not said:
            failures.append(f"an unwritable cache: writing said {said!r}, not why it failed")
    except Exception as error:  # noqa: BLE001 -- any exception is the fault
        failures.append(f"an unwritable cache: writing raised {error!r}")
    expect("an unwritable cache", key_a, None)
    left = [entry.name for entry in (work / "cache").rglob("*") if entry.name.startswith(".")]
    if left:
        failures.append(f"new files left in the cache: {left}")
    return failures


# One read of the cache's entry, in a process of its own that must neither wait nor grow: a
# read that hangs is ended after 10 s, and one that reads on and on runs out of memory at 1 GiB.
READ_ONE = """import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
sys.path.insert(0, sys.argv[1])
from compare_builds import proof_cache
print(json.dumps(proof_cache.read(json.loads(sys.stdin.read()))))
"""
VALID = ("valid", [1000, 1000], "")


def entry_text(fields, status="valid", read=(1000, 1000), why="", made="2026-01-02 03:04 UTC"):
    return json.dumps({"key": fields, "made": made,
                       "proof": {"status": status, "read": read, "why": why}})


def read_apart(work, fields, env, user=()):
    """(verdict, damage) as one read in a process of its own finds them, or a failure's words."""
    try:
        run = subprocess.run([*user, sys.executable, "-c", READ_ONE, str(work)],
                             input=json.dumps(fields), capture_output=True, text=True, env=env,
                             timeout=10)
    except subprocess.TimeoutExpired:
        return None, "the read hung"
    if run.returncode != 0:
        return None, f"the read failed: {(run.stderr.strip().splitlines() or ['?'])[-1]}"
    return tuple(json.loads(run.stdout))


# Each thing that can lie at an entry's path in place of an entry: (case, how it is made from the
# path, the entry's fields and a copy of a whole entry elsewhere, what read() must say of it).
DAMAGED = [
    ("read [999, 1000]", lambda path, fields, _: path.write_text(
        entry_text(fields, read=[999, 1000])), r"its counts \[999, 1000\]"),
    ("read [true, true]", lambda path, fields, _: path.write_text(
        entry_text(fields, read=[True, True])), r"its counts \[true, true\]"),
    ("read [-5, 100000]", lambda path, fields, _: path.write_text(
        entry_text(fields, "invalid", [-5, 100000], "int: 1005 of 1000")),
     r"its counts \[-5, 100000\]"),
    ("read [1000]", lambda path, fields, _: path.write_text(entry_text(fields, read=[1000])),
     r"its counts \[1000\]"),
    ("an invalid verdict read [true, false]", lambda path, fields, _: path.write_text(
        entry_text(fields, "invalid", [True, False], "int: 1 of 1000")),
     r"its counts \[true, false\]"),
    ("an invalid verdict with no reason", lambda path, fields, _: path.write_text(
        entry_text(fields, "invalid", [1000, 992], "")), "its reasons or its date"),
    ("a valid verdict with a reason", lambda path, fields, _: path.write_text(
        entry_text(fields, why="char: 992 of 1000")), "its reasons or its date"),
    ("64 KB of nested [", lambda path, fields, _: path.write_text("[" * 65536),
     "not whole JSON"),
    ('read ["1000", 999.5]', lambda path, fields, _: path.write_text(
        entry_text(fields, "invalid", ["1000", 999.5], "char")), r'its counts \["1000", 999.5\]'),
    ("a verdict of not proven", lambda path, fields, _: path.write_text(
        entry_text(fields, "not proven", None, "no watchpoints")), "a verdict it never keeps"),
    ("a date that is not one", lambda path, fields, _: path.write_text(
        entry_text(fields, made="yesterday\n| forged | row |")), "its reasons or its date"),
    ("1 MiB", lambda path, fields, _: path.write_text(entry_text(fields) + " " * (1 << 20)),
     "larger than an entry can be"),
    ("a FIFO", lambda path, fields, _: os.mkfifo(path), "a FIFO, not a file"),
    ("a symbolic link to /dev/zero", lambda path, fields, _: path.symlink_to("/dev/zero"),
     "a symbolic link, not a file"),
    ("a symbolic link to a copy of the entry",
     lambda path, fields, copy: path.symlink_to(copy),
     "a symbolic link, not a file"),
]


def file_mode(path):
    return stat.S_IMODE(path.lstat().st_mode)


def check_damaged(bench, fault, work):
    """Everything that can lie at an entry's exact path in place of an entry: ignored, with what
    it was, read without waiting or reading on, and remade as a regular file with the cache's own
    mode, with nothing it linked to touched."""
    sys.dont_write_bytecode = True
    cache = load(bench, fault, work)
    env = dict(os.environ, XDG_CACHE_HOME=str(work / "cache"), PYTHONDONTWRITEBYTECODE="1")
    os.environ.update(env)
    program, clock = work / "program", work / "clock.so"
    program.write_bytes(b"a program")
    clock.write_bytes(b"a clock")
    fields = cache.key(("x", "g++", ["-O2"], program), clock)
    path = cache.entry_path(fields)
    cache.write(fields, *VALID)
    own_mode = file_mode(path)
    found = read_apart(work, fields, env)
    failures = [] if found[0] and found[0][:3] == list(VALID) else [
        f"a whole entry: read {found}, expected {VALID}"]
    for case, make, said in DAMAGED:
        scratch = work / "scratch" / case.replace(" ", "-").replace("/", "")
        scratch.mkdir(parents=True)
        if os.path.lexists(path):
            path.unlink()
        cache.write(fields, *VALID)
        copy = Path(shutil.copy(path, scratch / "copy.json"))
        whole = copy.read_bytes()
        path.unlink()
        make(path, fields, copy)
        verdict, damage = read_apart(work, fields, env)
        if verdict is not None or not re.search(said, damage or ""):
            failures.append(f"{case}: read {verdict}, said {damage!r}; expected no verdict and "
                            f"{said!r}")
        said_written = cache.write(fields, *VALID)
        found = cache.read(fields)  # a regular file again, or nothing: read here
        if said_written or not found.verdict or found.verdict[:3] != ("valid", (1000, 1000), ""):
            failures.append(f"{case}: made again, read {found}, writing said {said_written!r}")
        elif not path.is_file() or path.is_symlink() or file_mode(path) != own_mode:
            failures.append(f"{case}: made again as mode {oct(file_mode(path))}, not the "
                            f"cache's {oct(own_mode)} regular file")
        if not Path("/dev/zero").is_char_device():
            failures.append(f"{case}: /dev/zero is no longer a character device")
        if copy.read_bytes() != whole:
            failures.append(f"{case}: the copy of the entry was written through")
    return failures + mode_failures(cache, work, fields)


def mode_failures(cache, work, fields):
    """An entry that cannot be read (mode 000, to a user other than root) is said to be so and
    made again with the cache's own mode, not with its own: else every later run proves it
    again. The tests run as root, whom modes do not stop: the read runs as nobody."""
    user = []
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        user = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                "--clear-groups"]
    home = work / "nobody"
    env = dict(os.environ, XDG_CACHE_HOME=str(home), PYTHONDONTWRITEBYTECODE="1")
    os.environ.update(env)
    cache.write(fields, *VALID)
    path = cache.entry_path(fields)
    own_mode = file_mode(path)
    path.chmod(0)
    work.chmod(0o755)  # the package's copy, for nobody to load
    if user:
        for found in (home, *home.rglob("*")):
            os.chown(found, nobody.pw_uid, nobody.pw_gid)
    verdict, damage = read_apart(work, fields, env, user)
    failures = []
    if verdict is not None or "unreadable: Permission denied" not in (damage or ""):
        failures.append(f"mode 000: read {verdict}, said {damage!r}; expected no verdict and "
                        "'unreadable: Permission denied'")
    remade = subprocess.run([*user, sys.executable, "-c",
                             "import sys, json; sys.path.insert(0, sys.argv[1]); "
                             "from compare_builds import proof_cache; "
                             "print(proof_cache.write(json.loads(sys.stdin.read()), 'valid', "
                             "(1000, 1000), ''))", str(work)],
                            input=json.dumps(fields), capture_output=True, text=True, env=env,
                            timeout=20)
    found = read_apart(work, fields, env, user)
    if remade.returncode != 0 or remade.stdout.strip() != "None":
        failures.append(f"mode 000: made again: status {remade.returncode}, said "
                        f"{remade.stdout.strip() or remade.stderr[-200:]!r}")
    elif found[0] is None or file_mode(path) != own_mode:
        failures.append(f"mode 000: made again as mode {oct(file_mode(path))}, not the cache's "
                        f"{oct(own_mode)}: the next run reads {found}")
    return failures


# The XDG base directory rules: (the environment, where the cache is; None for nowhere).
FOLDERS = [
    ({"XDG_CACHE_HOME": "/x/cache", "HOME": "/home/u"}, "/x/cache"),
    ({"XDG_CACHE_HOME": "", "HOME": "/home/u"}, "/home/u/.cache"),
    ({"XDG_CACHE_HOME": "x/cache", "HOME": "/home/u"}, "/home/u/.cache"),
    ({"HOME": "/home/u"}, "/home/u/.cache"),
    ({"HOME": ""}, None),
    ({"XDG_CACHE_HOME": "x/cache", "HOME": ""}, None),
    ({"XDG_CACHE_HOME": "", "HOME": "home/u"}, None),
]
# Stands in for the debug registers' check: every build read every element.
STAND_IN = """import sys
name = sys.argv[sys.argv.index("--name") + 1]
print(f"{name}: per pass, by debug registers: int 1000 of 1000 elements read; "
      "char 1000 of 1000 elements read")
"""


def check_notes(bench, fault, work):
    """Where the cache is, and what each proof's record says of it (render.fixture holds the
    report's words for them): a damaged entry, per build; a cache that cannot be written; no
    folder for it (an empty HOME, no usable XDG_CACHE_HOME), one line on stderr and no cache at
    all. Through the tool's own proving loop, with a stand-in for the debug registers' check."""
    sys.dont_write_bytecode = True
    cache = load(bench, fault, work)
    from compare_builds import proofs
    from compare_builds.assemble import proof_fields
    failures = []
    for env, wanted in FOLDERS:
        for name in ("XDG_CACHE_HOME", "HOME"):
            os.environ.pop(name, None)
        os.environ.update(env)
        got = cache.folder()
        wanted = wanted and Path(wanted, "struct_array_traverse", "proofs")
        if got != wanted:
            failures.append(f"{env}: the cache in {got}, expected {wanted}")
    os.environ["HOME"] = str(work / "home")
    proofs.WATCHED_BYTES = work / "watched_bytes.py"
    proofs.WATCHED_BYTES.write_text(STAND_IN)
    clock = work / "clock.so"
    clock.write_bytes(b"a clock")
    builds = []
    for name in ("a", "b"):
        (work / name).write_bytes(f"the {name} binary".encode())
        builds.append((name, "g++", ["-O2"], work / name))

    def run(case):
        """Each build's proof as the run's record has it, and what the proving said on stderr."""
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            proven = proofs.prove(builds, clock, work / "proofs" / case.replace(" ", "-"))
        return {name: proof_fields(proof) for name, proof in proven.items()}, said.getvalue()

    def origins(kept):
        return {name: (fields["origin"], fields["cache_note"]) for name, fields in kept.items()}

    os.environ["XDG_CACHE_HOME"] = str(work / "cache")
    run("first")
    fields = cache.key(builds[0], clock)
    cache.entry_path(fields).write_text(entry_text(fields, read=[True, True]))
    kept, _ = run("damaged")
    note = kept["a"]["cache_note"] or ""
    if kept["a"]["origin"] != "this run" or "[true, true]" not in note or \
            "made again" not in note or origins(kept)["b"] != ("cache", None):
        failures.append(f"a's entry damaged: the record's proofs {origins(kept)}, expected a "
                        "proven in this run with a note naming the damage ([true, true]) and "
                        "that it was made again, and b read from the cache")
    kept, _ = run("made again")
    if origins(kept) != {"a": ("cache", None), "b": ("cache", None)}:
        failures.append(f"a's entry made again: the record's proofs {origins(kept)}, expected "
                        "both read from the cache, with no note")
    os.environ["XDG_CACHE_HOME"] = str(clock)  # a file: no folder can be made in it
    kept, _ = run("unwritable")
    if not all(fields["cache_unwritten"] for fields in kept.values()):
        failures.append(f"an unwritable cache: the record's proofs {kept}, expected each to say "
                        "why it could not be kept")
    os.environ.pop("XDG_CACHE_HOME")
    os.environ["HOME"] = ""
    if cache.folder() is not None:  # the cache would be made at /.cache
        return failures + [f"an empty HOME: the cache in {cache.folder()}, not run"]
    kept, stderr = run("no folder")
    if len(stderr.splitlines()) != 1 or "no cache of proofs: " not in stderr:
        failures.append(f"an empty HOME: stderr {stderr!r}, expected one line saying no cache")
    unwritten = {fields["cache_unwritten"] for fields in kept.values()}
    if unwritten != {cache.NO_FOLDER}:
        failures.append(f"an empty HOME: the record's proofs say {unwritten}, expected "
                        f"{cache.NO_FOLDER!r}")
    return failures


def compare(tool, env, *args):
    """The tool's run of one round, with its results record (as run.record) read back."""
    with tempfile.TemporaryDirectory() as scratch:
        kept = Path(scratch) / "record.json"
        run = subprocess.run([tool, "1", *cpu_args(), "--record", str(kept), *args],
                             capture_output=True, text=True, env=env, timeout=900)
        run.record = json.loads(kept.read_text()) if run.returncode == 0 else None
    return run


def origins(record):
    """Each build's proof in the run's record: {name: where it came from}."""
    return {build["name"]: "; proven in this run" if build["proof"]["origin"] == "this run"
            else f"; proof read from the cache (proven {build['proof']['proven']})"
            if build["proof"]["origin"] == "cache" else str(build["proof"]["origin"])
            for build in record["builds"]}


def read_cells(record):
    """Each build's elements read per pass, as the record has them."""
    return {build["name"]: None if build["proof"]["read"] is None else
            "int {int}, char {char}".format(**build["proof"]["read"]) for build in record["builds"]}


def check_tool(tool, work):
    env = dict(os.environ, XDG_CACHE_HOME=str(work / "cache"))
    source = Path(tool).resolve().parent.parent / "struct_array_traverse.cpp"
    changed = work / "changed.cpp"
    changed.write_text(source.read_text() + '\n__attribute__((used)) static const char marker[] = '
                       '"one string more";\n')
    match = ["--match", f"^{VARIANT}$"]
    runs = [compare(tool, env, *match), compare(tool, env, *match),
            compare(tool, env, *match, "--source", str(changed))]
    failures = [f"run {k + 1}: status {run.returncode}: {run.stderr[-300:]}"
                for k, run in enumerate(runs) if run.returncode != 0]
    if failures:
        return failures
    made, read = "; proven in this run", "; proof read from the cache (proven "
    first, second, third = (origins(run.record) for run in runs)
    if len(first) < 3 or set(first.values()) != {made}:
        failures.append(f"first run, on an empty cache: {first}, expected every proof made")
    if set(second) != set(first) or not all(o.startswith(read) for o in second.values()):
        failures.append(f"second run: {second}, expected every proof read from the cache")
    if read_cells(runs[1].record) != read_cells(runs[0].record):
        failures.append(f"the second run's counts {read_cells(runs[1].record)} are not the "
                        f"first's {read_cells(runs[0].record)}")
    want = {name: (made if name == VARIANT else "cached") for name in first}
    got = {name: (made if origin == made else "cached" if origin.startswith(read) else origin)
           for name, origin in third.items()}
    if got != want:
        failures.append(f"the variant's source changed: {got}, expected {want}")
    if not any(line.startswith("progress: proving: ") and "read from the cache" in line
               for line in runs[1].stderr.splitlines()):
        failures.append(f"the second run's progress names no proof read: {runs[1].stderr!r}")
    entries = list((work / "cache").rglob("*.json"))
    for entry in entries:
        try:
            json.loads(entry.read_text())
        except ValueError:
            failures.append(f"{entry.name}: not whole JSON")
    return failures


# The builds the end-to-end tests make alike, by the tool's arguments that make them: the quick
# run's (the default, and the same build with each other g++), and the full check's (the
# default, the portable build, the g++ -O2 variant and the reference passes, as the tool's table
# names them: bench/passes.txt).
SHARED = {"compilers": lambda _: ["--compilers", "--match", r"^g\+\+"],
          "variant": lambda references: ["--match", rf"^{VARIANT}$|^({'|'.join(references)})$"]}


def check_shared(tool, which):
    """One run of the tool on the test run's own cache (XDG_CACHE_HOME, as the tests' environment
    names it), proving one set of SHARED before the tests that make those builds start. Each
    must be proven, in this run or before it."""
    sys.path.insert(0, str(Path(tool).resolve().parent))
    from compare_builds.builds import REFERENCES

    run = compare(tool, dict(os.environ), *SHARED[which](REFERENCES))
    if run.returncode != 0:
        return [f"status {run.returncode}: {run.stderr[-300:]}"]
    found = origins(run.record)
    cells = read_cells(run.record)
    if "default" not in found or any(cells.get(name) != "int 1000, char 1000" for name in found):
        return [f"the builds {found} read {cells}, expected the default and each proven"]
    given = cpu_args()
    if given and run.record["busy"]["pinned_cpu"] != int(given[1]):
        return [f"the record says its rounds were pinned to CPU "
                f"{run.record['busy']['pinned_cpu']}, not {given[1]}, the test's"]
    print(f"proof_cache.shared: proofs of {', '.join(sorted(found))} in the test run's cache"
          + (f"; its round on CPU {given[1]}, as CTest gave it" if given else ""))
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("entries", "damaged", "notes", "tool", "shared"))
    parser.add_argument("--set", choices=SHARED, default="compilers",
                        help="shared: which builds")
    parser.add_argument("--bench", help="entries: the folder holding compare_builds/")
    parser.add_argument("--fault", choices=FAULTS)
    parser.add_argument("--tool", help="bench/compare-builds")
    parser.add_argument("--workdir", help="scratch folder, emptied first")
    args = parser.parse_args()
    if args.what in ("entries", "damaged", "notes"):
        check = {"entries": check_entries, "damaged": check_damaged, "notes": check_notes}
        with tempfile.TemporaryDirectory() as work:
            failures = check[args.what](args.bench, args.fault, Path(work))
    elif args.what == "shared":
        failures = check_shared(args.tool, args.set)
    else:
        work = Path(args.workdir)
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        failures = check_tool(args.tool, work)
    for failure in failures:
        print(f"proof_cache.{args.what}: {failure}")
    print(f"proof_cache.{args.what}: {'FAILED' if failures else 'passed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
