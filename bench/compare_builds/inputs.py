"""Every file the tools read, read the one way: opened without waiting on a FIFO's writer, held
to a regular file before a byte is read, and read to a stated cap. A JSON document is strict
both ways: no NaN or Infinity read, none written, and its nesting bounded.

Each failure is a Failure of one line, status 2 (for a write, 1)."""

import errno
import itertools
import json
import math
import os
import re
import stat

from compare_builds import Failure

MB = 1 << 20
# A results record: 32 MB holds 72,000 runs, which render in 9.5 s; twice that is still
# read, and anything larger was not written by the tool.
RECORD = 64 * MB
# A table (bench/passes.txt, a variants file), a README or a page of the docs.
TEXT = 4 * MB
# A binary to disassemble: the benchmark is some tens of KB, a static one a few MB.
BINARY = 256 * MB
# The deepest a record nests is 6 (the record, builds, a build, anatomy, a pass, its loads): 64
# leaves room for any document a tool reads, and no deep recursion is asked of the parser.
DEPTH = 64
KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a character device",
         stat.S_IFBLK: "a block device", stat.S_IFSOCK: "a socket"}


def opened(path):
    """A descriptor of path, a regular file: opened without blocking (a FIFO with no writer
    returns at once) and checked before a byte is read. A symbolic link the user named is
    followed, and what it names is held to the same."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        handle = os.open(path, flags)
    except OSError as error:
        raise Failure(f"{path}: cannot read it: {error.strerror}", 2) from None
    try:
        mode = os.fstat(handle).st_mode
    except OSError as error:
        os.close(handle)
        raise Failure(f"{path}: cannot read it: {error.strerror}", 2) from None
    if not stat.S_ISREG(mode):
        os.close(handle)
        if stat.S_ISDIR(mode):
            raise Failure(f"{path}: cannot read it: {os.strerror(errno.EISDIR)}", 2)
        what = KINDS.get(stat.S_IFMT(mode), "not a regular file")
        raise Failure(f"{path}: cannot read it: {what}, not a file", 2)
    # Blocking again for the read: a regular file never waits, and a short read is not an end.
    os.set_blocking(handle, True)
    return handle


def check_file(path, cap=BINARY, head=0):
    """That path is a regular file of at most cap bytes, which another program may then read;
    returns its first head bytes."""
    handle = opened(path)
    try:
        size = os.fstat(handle).st_size
        if size > cap:
            raise Failure(f"{path}: cannot read it: {size} bytes, more than the {cap} a file it "
                          "reads can be", 2)
        return os.read(handle, head) if head else b""
    except OSError as error:
        raise Failure(f"{path}: cannot read it: {error.strerror}", 2) from None
    finally:
        os.close(handle)


def read_bytes(path, cap):
    """path's bytes, at most cap of them, or a Failure saying why not."""
    handle = opened(path)
    try:
        with os.fdopen(handle, "rb") as file:
            data = file.read(cap + 1)
    except OSError as error:
        raise Failure(f"{path}: cannot read it: {error.strerror}", 2) from None
    if len(data) > cap:
        raise Failure(f"{path}: cannot read it: more than the {cap} bytes a file it reads can "
                      "be", 2)
    return data


def decoded(data, where):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Failure(f"{where}: not UTF-8: byte 0x{data[error.start]:02x} at offset "
                      f"{error.start}", 2) from None


def read_text(path, cap=TEXT):
    """path's text, which must be UTF-8, at most cap bytes."""
    return decoded(read_bytes(path, cap), path)


def refused(constant):
    raise ValueError(f"{constant} is not a number JSON has")


def finite(text):
    value = float(text)
    if not math.isfinite(value):  # 1e400: a literal too large for a double
        raise ValueError(f"{text} is beyond a double's range")
    return value


LARGEST_INT = (1 << 63) - 1  # a 64-bit counter's: no count of a run is larger


def whole(text):
    value = int(text)
    if abs(value) > LARGEST_INT:  # past it, a figure made a float overflows
        raise ValueError(f"{text[:30]} is past a 64-bit integer")
    return value


# The bytes kept to find the nesting: the quotes that open and close strings, and the brackets.
NOT_STRUCTURE = bytes(code for code in range(256) if code not in b'"[]{}')
ESCAPE = re.compile(rb"\\.", re.S)  # an escaped character of a string: \" and \\ among them
STEP = [{ord("["): 1, ord("{"): 1, ord("]"): -1, ord("}"): -1}.get(code, 0)
        for code in range(256)]


def depth(data):
    """How deep data's arrays and objects nest (bytes of JSON), its strings left out: with the
    escapes gone, every other quote opens a string."""
    bare = ESCAPE.sub(b"", data) if b"\\" in data else data
    outside = b"".join(bare.translate(None, NOT_STRUCTURE).split(b'"')[::2])
    return max(itertools.accumulate(map(STEP.__getitem__, outside)), default=0)


def parsed(text, where, data=None):
    """text as strict JSON: no NaN, Infinity or number beyond a double, no integer past 64 bits,
    nesting at most DEPTH.
    data: text's UTF-8 bytes, where the caller has them."""
    data = text.encode("utf-8") if data is None else data
    deepest = depth(data)
    if deepest > DEPTH:
        raise Failure(f"{where}: not a JSON document a tool reads: nested {deepest} deep, "
                      f"more than {DEPTH}", 2)
    try:
        return json.loads(text, parse_constant=refused, parse_float=finite, parse_int=whole)
    except (ValueError, RecursionError) as error:
        raise Failure(f"{where}: not a JSON document: {error}", 2) from None


def load_json(path, cap=RECORD):
    """The JSON document at path, at most cap bytes of UTF-8, strictly parsed."""
    data = read_bytes(path, cap)
    return parsed(decoded(data, path), path, data)


def dumps(value, what, **options):
    """value as JSON, refusing NaN and Infinity: what a tool writes is read back strictly."""
    try:
        return json.dumps(value, allow_nan=False, **options)
    except ValueError:
        raise Failure(f"cannot write {what}: a number in it is not finite (NaN or "
                      "Infinity), which JSON has no word for", 1) from None
