"""Each binary proven once. A proof is a property of a binary's bytes, of the CPU it ran on and of
the prover's own code, so it is kept under a key made of exactly those: the binary's SHA-256, the
build's compiler and flags as the prover was given them, the CPU (vendor, family, model and its
flags, which select the code paths), and the SHA-256 of every file of the prover. An entry that
cannot be read, or whose key is not the one asked for, is ignored and proven again; an entry is
written whole or not at all. Only verdicts are kept: "not proven" says what the kernel allowed
that time, not what the bytes do."""

import hashlib
import json
import os
from datetime import datetime, timezone
from pathlib import Path

from compare_builds import Failure
from compare_builds.whole_file import write_text

HERE = Path(__file__).resolve().parent
# What decides a proof's verdict besides the binary: the check and every module it loads, its
# preload, and the code that runs the check, reads its lines and keeps them.
PROVER = [*(HERE / name for name in ("watched_bytes.py", "timed_region.py", "__init__.py",
                                     "proofs.py", "proof_cache.py")),
          HERE.parent / "controlled_clock.cpp"]
KEPT = ("valid", "invalid")


def folder():
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "struct_array_traverse" / "proofs"


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def cpu():
    """The first CPU's vendor, family, model and flags, as /proc/cpuinfo gives them."""
    info = {}
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        name, _, value = line.partition(":")
        if not name.strip() and info:
            break
        info.setdefault(name.strip(), value.strip())
    return {field: info.get(field, "") for field in ("vendor_id", "cpu family", "model")} | {
        "flags": " ".join(sorted(info.get("flags", "").split()))}


def prover():
    """{file: its SHA-256} of every file of the prover; one missing is no prover at all."""
    try:
        return {str(path.relative_to(HERE.parent)): sha256(path) for path in PROVER}
    except OSError as error:
        raise Failure(f"the prover's file {error.filename}: {error.strerror}") from None


def keys(builds, clock):
    """{name: the key of its proof, as the fields it is made of}; clock: the preload's binary.
    What every build's key shares (the CPU, the prover, the clock) is read once."""
    shared = {"cpu": cpu(), "prover": prover(), "clock": sha256(clock)}
    return {name: {"binary": sha256(program), "compiler": Path(cxx).name, "flags": list(flags),
                   **shared}
            for name, cxx, flags, program in builds}


def key(build, clock):
    return keys([build], clock)[build[0]]


def entry_path(fields):
    name = hashlib.sha256(json.dumps(fields, sort_keys=True).encode()).hexdigest()
    return folder() / f"{name}.json"


def read(fields):
    """(status, read, why, made) kept for exactly these fields, or None."""
    try:
        entry = json.loads(entry_path(fields).read_text())
        proof = entry["proof"]
        if entry["key"] != fields or proof["status"] not in KEPT:
            return None
        # An invalid proof may have no counts: its build was rejected before they were made.
        read_counts = None if proof["read"] is None and proof["status"] == "invalid" \
            else tuple(proof["read"])
        if read_counts is not None and (
                len(read_counts) != 2 or not all(isinstance(n, int) for n in read_counts)):
            return None
        return proof["status"], read_counts, str(proof["why"]), str(entry["made"])
    except (OSError, UnicodeDecodeError, ValueError, KeyError, TypeError):
        return None


def write(fields, status, read_counts, why):
    """Keeps a verdict; a cache that cannot be written costs a proof next time, not this run."""
    if status not in KEPT:
        return
    made = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    counts = None if read_counts is None else list(read_counts)
    entry = {"key": fields, "made": made,
             "proof": {"status": status, "read": counts, "why": why}}
    path = entry_path(fields)
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        write_text(path, json.dumps(entry, indent=1, sort_keys=True) + "\n")
    except (OSError, Failure):
        pass
