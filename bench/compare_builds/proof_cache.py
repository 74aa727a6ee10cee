"""Each binary proven once. A proof is a property of a binary's bytes, of the CPU it ran on and
of the prover's own code, so it is kept under a key made of exactly those: the binary's SHA-256, the
build's compiler and flags as the prover was given them, the CPU (vendor, family, model and its
flags, which select the code paths), and the SHA-256 of every file of the prover. An entry is
written whole or not at all. Only verdicts are kept: "not proven" says what the kernel allowed
that time, not what the bytes do, so it is never written, and an entry that says it is ignored.

An entry is trusted for its shape, not for being there: it is read only if it is a regular file
(opened without following a symbolic link and without waiting on a FIFO's writer), no larger than
an entry can be, and its verdict only if every field has the type and range a proof can give.
Anything else at an entry's path is ignored, said, and remade as a new file with the cache's own
mode."""

import errno
import hashlib
import json
import os
import pwd
import re
import stat
from collections import namedtuple
from datetime import datetime, timezone
from pathlib import Path

from compare_builds import Failure, inputs
from compare_builds.timed_region import ELEM_COUNT as ELEMENTS  # of each array: a pass's most
from compare_builds.whole_file import reason, write_text

HERE = Path(__file__).resolve().parent
# What decides a proof's verdict besides the binary: the check and every module it loads, its
# preload, and the code that runs the check, reads its lines and keeps them.
PROVER = [*(HERE / name for name in ("watched_bytes.py", "timed_region.py", "__init__.py",
                                     "proofs.py", "proof_cache.py")),
          HERE.parent / "controlled_clock.cpp"]
KEPT = ("valid", "invalid")
# An entry is its key (mostly the CPU's flags, about 1.5 KB) and a verdict whose reasons are a
# few lines: a file larger than this was not written by the cache.
LARGEST = 64 * 1024
MADE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC")
NO_FOLDER = "XDG_CACHE_HOME and HOME name no absolute folder"
KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device",
         stat.S_IFDIR: "a folder", stat.S_IFSOCK: "a socket"}

# What read() found at an entry's path: verdict, (status, read, why, made) or None; damage, why
# what is there is not an entry that can be trusted, or None where there is nothing there.
Found = namedtuple("Found", "verdict damage")


def home():
    """$HOME as the user set it, even empty; the password database's where it is unset."""
    if "HOME" in os.environ:
        return os.environ["HOME"]
    try:
        return pwd.getpwuid(os.getuid()).pw_dir
    except KeyError:
        return ""


def folder():
    """Where the cache is, by the XDG base directory rules: $XDG_CACHE_HOME, else ~/.cache, each
    only if it is an absolute path (an empty or relative one is ignored); None when neither is."""
    for base, below in ((os.environ.get("XDG_CACHE_HOME", ""), ()), (home(), (".cache",))):
        if os.path.isabs(base):
            return Path(base, *below, "struct_array_traverse", "proofs")
    return None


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


def entry_path(fields, base=None):
    """The entry's file in the cache's folder (base, or the XDG one), named by its key's hash."""
    name = hashlib.sha256(json.dumps(fields, sort_keys=True).encode()).hexdigest()
    return (base or folder()) / f"{name}.json"


def counts_fit(status, counts):
    """Whether counts are what a proof of this status can have: each of the int and the char
    passes' elements read, a whole number from 0 to ELEMENTS (never a boolean), and both of
    them for a valid proof. An invalid proof may have none: rejected before they were made."""
    if counts is None:
        return status == "invalid"
    if not (isinstance(counts, list) and len(counts) == 2
            and all(type(n) is int and 0 <= n <= ELEMENTS for n in counts)):
        return False
    return status == "invalid" or counts == [ELEMENTS, ELEMENTS]


def verdict(entry, fields):
    """(status, read, why, made) from an entry's JSON, or why it is not a proof of these
    fields."""
    if not (isinstance(entry, dict) and set(entry) == {"key", "made", "proof"}
            and isinstance(entry["proof"], dict)
            and set(entry["proof"]) == {"status", "read", "why"}):
        return None, "not an entry of this cache"
    proof, made = entry["proof"], entry["made"]
    if entry["key"] != fields:
        return None, "made for another binary, CPU or prover"
    status, why = proof["status"], proof["why"]
    if status not in KEPT:
        return None, f"a verdict it never keeps ({str(status)[:40]!r})"
    if not counts_fit(status, proof["read"]):
        return None, f"its counts {json.dumps(proof['read'])[:40]} are not what a proof reads"
    if not (isinstance(why, str) and why.isprintable() and (why == "") == (status == "valid")
            and isinstance(made, str) and MADE.fullmatch(made)):
        return None, "its reasons or its date are not what a proof says"
    counts = None if proof["read"] is None else tuple(proof["read"])
    return (status, counts, why, made), None


def read(fields):
    """What the cache holds for exactly these fields, as a Found."""
    base = folder()
    if base is None:
        return Found(None, None)
    try:
        handle = os.open(entry_path(fields, base),
                         os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return Found(None, None)
    except OSError as error:
        if error.errno == errno.ELOOP:
            return Found(None, "a symbolic link, not a file")
        return Found(None, f"unreadable: {reason(error)}")
    try:
        with os.fdopen(handle, "rb") as file:
            info = os.fstat(file.fileno())
            if not stat.S_ISREG(info.st_mode):
                return Found(None, f"{KINDS.get(stat.S_IFMT(info.st_mode), 'not a file')}, "
                                   "not a file")
            data = file.read(LARGEST + 1)
    except OSError as error:
        return Found(None, f"unreadable: {reason(error)}")
    if len(data) > LARGEST:
        return Found(None, f"larger than an entry can be ({max(info.st_size, len(data))} bytes)")
    try:  # strictly, and no deeper than inputs.DEPTH: 64 KB of [ is no entry either
        entry = inputs.parsed(data.decode("utf-8"), "the entry")
    except (UnicodeDecodeError, Failure):
        return Found(None, "not whole JSON")
    return Found(*verdict(entry, fields))


def write(fields, status, read_counts, why):
    """Keeps a verdict as a new entry with the cache's own mode, whatever its path held (an
    entry read() did not trust: a link or a node there is removed, never written through).
    Returns None, or why the cache could not be written: that costs a proof next time, not this
    run."""
    if status not in KEPT:
        return None
    base = folder()
    if base is None:
        return NO_FOLDER
    made = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    counts = None if read_counts is None else list(read_counts)
    entry = {"key": fields, "made": made,
             "proof": {"status": status, "read": counts, "why": why}}
    path = entry_path(fields, base)
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        write_text(path, json.dumps(entry, indent=1, sort_keys=True) + "\n")
    except OSError as error:
        return f"{base}: {reason(error)}"
    except Failure as failure:
        said = str(failure).split("; ", 1)[0]
        return f"{base}: {said.rpartition('cannot write it: ')[2]}"
    return None
