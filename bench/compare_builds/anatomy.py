"""What one pass of each timed loop of a built benchmark executes, read from its machine code.

The timed region of a member is the code between its two clock reads: two calls of
clock_gettime, or of the function that makes that call (nanos, when it is not inlined). The pass
loop is the region's outermost loop. One pass is followed instruction by instruction, tracking
the integer registers and stack slots that loop control uses, so inner loops run their real trip
count; a branch that depends on anything else ends the count with the reason.
"""

import bisect
import hashlib
import re
from collections import Counter
from pathlib import Path

from compare_builds import Failure, inputs, interrupts
from compare_builds.view import MEMBERS
CLOCK = "clock_gettime"
MAX_STEPS = 1_000_000  # per pass: far above any build's, and ends a loop that never exits

LINE = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
PREFIXES = {"data16", "cs", "ds", "es", "ss", "lock", "notrack", "bnd", "addr32", "rex", "rex.W"}
WIDTHS = {"xmm": 128, "ymm": 256, "zmm": 512}
MASK64 = (1 << 64) - 1


class Instruction:
    def __init__(self, address, mnemonic, operands, comment):
        self.address = address
        self.mnemonic = mnemonic
        self.operands = operands
        self.comment = comment
        self.next = None  # address of the following instruction
        target = re.fullmatch(r"([0-9a-f]+) <(.+)>", " ".join(operands))
        self.target = int(target.group(1), 16) if target else None
        self.target_name = target.group(2) if target else None
        if self.target_name is None and comment:  # call *0x...(%rip) # <clock_gettime@...>
            named = re.search(r"<(.+)>", comment)
            self.target_name = named.group(1) if named else None

    def __repr__(self):
        return f"{self.address:x}: {self.mnemonic} {','.join(self.operands)}"


def split_operands(text):
    operands, depth, current = [], 0, ""
    for char in text:
        if char == "," and depth == 0:
            operands.append(current)
            current = ""
            continue
        depth += char == "("
        depth -= char == ")"
        current += char
    if current:
        operands.append(current)
    return [operand.strip() for operand in operands]


def disassemble(path):
    """{function name: [Instruction]} of the binary's code, in address order."""
    path = Path(path)
    # A regular file of a binary's size before objdump is given it: a FIFO would hang both.
    magic = inputs.check_file(path, inputs.BINARY, head=4)
    if magic != b"\x7fELF":
        raise Failure(f"{path}: not an ELF file", 2)
    try:
        result = interrupts.run(["objdump", "-d", "--no-show-raw-insn", "-w", str(path)])
    except FileNotFoundError:
        raise Failure("objdump is not installed (Debian: binutils)", 2)
    if result.returncode != 0:
        detail = result.stderr.strip().splitlines()
        raise Failure(f"{path}: objdump failed: {detail[-1] if detail else 'no output'}", 2)
    functions, current = {}, None
    for line in result.stdout.splitlines():
        header = FUNCTION.match(line)
        if header:
            current = functions.setdefault(header.group(2), [])
            continue
        instruction = LINE.match(line)
        if not instruction or current is None:
            continue
        text, _, comment = instruction.group(2).partition("#")
        words = text.split(None, 1)
        while words and words[0] in PREFIXES:
            words = words[1].split(None, 1) if len(words) > 1 else []
        if not words or words[0] == "(bad)":
            continue
        current.append(Instruction(int(instruction.group(1), 16), words[0],
                                   split_operands(words[1]) if len(words) > 1 else [],
                                   comment.strip()))
    for instructions in functions.values():
        for here, following in zip(instructions, instructions[1:]):
            here.next = following.address
    return functions


def is_call(instruction):
    return instruction.mnemonic.startswith("call")


def clock_function(name):
    """clock_gettime through the PLT or GOT, or linked in (static glibc's __clock_gettime)."""
    return name is not None and name.lstrip("_").split("@")[0] == CLOCK


def regions(functions):
    """[(function name, opening call, closing call)] of every member, in the order main runs
    them: the pairs of clock reads, where a function that reads the clock once and returns the
    reading (nanos) counts as a clock read where it is called."""
    starts = {instructions[0].address: name for name, instructions in functions.items()
              if instructions}
    readers = set()
    for name, instructions in functions.items():
        calls = [i for i in instructions if is_call(i) and clock_function(i.target_name)]
        if len(calls) == 1:
            readers.add(name)

    def reads(instruction):
        return is_call(instruction) and (clock_function(instruction.target_name) or
                                         starts.get(instruction.target) in readers)

    found = {}
    for name, instructions in functions.items():
        sites = [i for i in instructions if reads(i)]
        if len(sites) >= 2:
            found[name] = [(name, sites[k], sites[k + 1]) for k in range(0, len(sites) - 1, 2)]
    ordered, seen = [], set()

    def visit(name):  # main's calls in address order, each function once
        if name in seen or name not in functions:
            return
        seen.add(name)
        ordered.extend(found.get(name, []))
        for instruction in functions[name]:
            if is_call(instruction) and instruction.target in starts:
                visit(starts[instruction.target])

    visit("main")
    if not ordered:  # no main to start from (a stripped binary): in address order
        ordered = sorted((region for pairs in found.values() for region in pairs),
                         key=lambda region: region[1].address)
    return ordered


# ---- the registers, as far as loop control needs them -------------------------------------

def _register_names():
    names = {}
    for letter in "abcd":
        full = f"r{letter}x"
        names.update({full: (full, 8), f"e{letter}x": (full, 4), f"{letter}x": (full, 2),
                      f"{letter}l": (full, 1), f"{letter}h": (full, 1)})
    for base in ("si", "di", "bp", "sp"):
        names.update({"r" + base: ("r" + base, 8), "e" + base: ("r" + base, 4),
                      base: ("r" + base, 2), base + "l": ("r" + base, 1)})
    for number in range(8, 16):
        full = f"r{number}"
        names.update({full: (full, 8), full + "d": (full, 4), full + "w": (full, 2),
                      full + "b": (full, 1)})
    return names


REGISTERS = _register_names()
CALLER_SAVED = ("rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11")
# [segment:]displacement(base,index,scale), AT&T
MEMORY = re.compile(r"^(?:%(\w+):)?(-?0x[0-9a-f]+|-?[0-9]+)?"
                    r"(?:\((%\w+)?(?:,(%\w+)(?:,([1248]))?)?\))?$")
SUFFIX_WIDTH = {"b": 1, "w": 2, "l": 4, "q": 8}


# The condition codes of jcc, setcc and cmovcc that name another's test.
CONDITION_SYNONYMS = {"z": "e", "nz": "ne", "c": "b", "nae": "b", "ae": "nb", "nc": "nb",
                      "na": "be", "a": "nbe", "nge": "l", "ge": "nl", "ng": "le", "g": "nle"}


class Unknown(Exception):
    """A branch or address the tracked values do not decide."""


def add_values(a, b):
    """Values are ints (64-bit), (symbol, offset) pairs, or None for unknown."""
    if a is None or b is None:
        return None
    if isinstance(a, int) and isinstance(b, int):
        return (a + b) & MASK64
    if isinstance(a, int):
        a, b = b, a
    if isinstance(b, int):
        return (a[0], a[1] + to_signed(b, 8))
    return None


def sub_values(a, b):
    if a is None or b is None:
        return None
    if isinstance(b, int):
        return add_values(a, (-b) & MASK64)
    if isinstance(a, tuple) and a[0] == b[0]:
        return (a[1] - b[1]) & MASK64
    return None


def to_signed(value, width):
    bits = 8 * width
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


class Machine:
    """The tracked state: registers, stack slots, flags."""

    def __init__(self, clock_returns_zero):
        self.registers = {full: (full, 0) for full, _ in REGISTERS.values()}
        for name in CALLER_SAVED:
            self.registers[name] = None
        if clock_returns_zero:  # clock_gettime returned 0: it succeeded, as every run needs
            self.registers["rax"] = 0
        self.memory = {}  # address value -> (value, width)
        self.flags = None  # ("cmp", left, right, width) or ("result", value, width)

    # operands
    def register(self, operand):
        name = operand.lstrip("%")
        return REGISTERS.get(name)

    def address(self, operand, instruction):
        match = MEMORY.match(operand)
        if not match or operand.startswith("$") or "(" not in operand and match.group(1) is None:
            return None
        segment, displacement, base, index, scale = match.groups()
        if segment:
            return None
        value = int(displacement, 0) & MASK64 if displacement else 0
        if base == "%rip":
            return (instruction.next + to_signed(value, 8)) & MASK64
        if base:
            value = add_values(self.read_register(base), value)
        if index:
            index_value = self.read_register(index)
            if not isinstance(index_value, int):
                return None
            value = add_values(value, (index_value * int(scale or 1)) & MASK64)
        return value

    def read_register(self, operand):
        full, width = self.register(operand)
        value = self.registers.get(full)
        if width == 8 or value is None:
            return value
        if isinstance(value, int) and operand.lstrip("%") not in ("ah", "bh", "ch", "dh"):
            return value & ((1 << (8 * width)) - 1)
        return None

    def write_register(self, operand, value):
        full, width = self.register(operand)
        if width == 4:
            value = value & 0xFFFFFFFF if isinstance(value, int) else None
        elif width < 4:
            value = None  # the upper bytes stay: not tracked
        self.registers[full] = value

    def read(self, operand, instruction, width):
        if operand.startswith("$"):
            return int(operand[1:], 0) & MASK64
        if operand.startswith("%"):
            if self.register(operand) is None:
                return None
            return self.read_register(operand)
        address = self.address(operand, instruction)
        slot = self.memory.get(address)
        return slot[0] if slot and slot[1] == width else None

    def write(self, operand, instruction, value, width):
        if operand.startswith("%"):
            if self.register(operand) is not None:
                self.write_register(operand, value)
            return
        address = self.address(operand, instruction)
        if address is None:
            self.memory.clear()  # it may have hit any slot
            return
        for other in list(self.memory):
            if overlaps(other, self.memory[other][1], address, width):
                del self.memory[other]
        if isinstance(value, int):
            value &= (1 << (8 * width)) - 1
        self.memory[address] = (value, width)

    def condition(self, code):
        if self.flags is None:
            raise Unknown("flags")
        kind, left, right, width = self.flags
        if kind == "cmp":
            difference = sub_values(left, right)
            if not isinstance(difference, int):  # unknown, or a pointer against a number
                raise Unknown("compare")
            if isinstance(left, tuple):  # two pointers into one object: ordered by offset
                unsigned_less = signed_less = to_signed(difference, 8) < 0
            else:
                mask = (1 << (8 * width)) - 1
                unsigned_less = (left & mask) < (right & mask)
                signed_less = to_signed(left, width) < to_signed(right, width)
            zero = difference & ((1 << (8 * width)) - 1) == 0
            negative = to_signed(difference, width) < 0
        else:
            if not isinstance(left, int):
                raise Unknown("result")
            zero = left & ((1 << (8 * width)) - 1) == 0
            negative = to_signed(left, width) < 0
            unsigned_less = signed_less = None
        # Six base conditions; every other code is a synonym of one, or of its negation "n...".
        base = {"e": zero, "s": negative, "b": unsigned_less,
                "be": None if unsigned_less is None else unsigned_less or zero,
                "l": signed_less, "le": None if signed_less is None else signed_less or zero}
        code = CONDITION_SYNONYMS.get(code, code)
        negated = code[:1] == "n" and code[1:] in base
        outcome = base.get(code[1:] if negated else code)
        if outcome is None:
            raise Unknown("condition")
        return outcome != negated


def overlaps(a, a_width, b, b_width):
    if isinstance(a, int) and isinstance(b, int):
        return a < b + b_width and b < a + a_width
    if isinstance(a, tuple) and isinstance(b, tuple) and a[0] == b[0]:
        return a[1] < b[1] + b_width and b[1] < a[1] + a_width
    return False  # different bases: assumed apart, as a frame and the globals are


def is_memory(operand):
    return not operand.startswith(("$", "%")) and ("(" in operand or ":" in operand)


STORE_ONLY = re.compile(r"^(v?mov|set|v?extract|v?pextr|v?movnt|vpmov[qdw][bdw]|vpscatter|stos)")
NO_ACCESS = re.compile(r"^(lea|nop|prefetch|endbr)")
KEEPS_FLAGS = re.compile(r"^(?!v?ptest|v?u?comis)"
                         r"(v|mov|p(?!opf)|cvt|lea|nop|set|cmov|bswap|prefetch|endbr|unpck|shuf)")


def reads_memory(instruction):
    """Whether the instruction reads memory, as lackey records it (once per instruction)."""
    mnemonic, operands = instruction.mnemonic, instruction.operands
    if NO_ACCESS.match(mnemonic) or mnemonic == "xchg" and operands[0] == operands[1]:
        return False
    if mnemonic.startswith(("pop", "ret", "leave")):
        return True
    if mnemonic.startswith(("push", "call", "jmp")) or mnemonic.startswith("j"):
        return any(is_memory(operand.lstrip("*")) for operand in operands)
    memory = [k for k, operand in enumerate(operands) if is_memory(operand)]
    if not memory:
        return False
    if memory != [len(operands) - 1]:
        return True  # a memory source
    if mnemonic.startswith(("cmp", "test", "bt", "ucomi", "comi", "vucomi", "vcomi", "vptest")):
        return True
    return not STORE_ONLY.match(mnemonic)  # a read-modify-write destination


def operand_width(instruction, operands):
    for operand in operands:
        if operand.startswith("%") and operand.lstrip("%") in REGISTERS:
            return REGISTERS[operand.lstrip("%")][1]
    suffix = instruction.mnemonic[-1]
    return SUFFIX_WIDTH.get(suffix, 8)


BINARY = {
    "add": lambda a, b: add_values(b, a),
    "sub": lambda a, b: sub_values(b, a),
    "and": lambda a, b: a & b if isinstance(a, int) and isinstance(b, int) else None,
    "or": lambda a, b: a | b if isinstance(a, int) and isinstance(b, int) else None,
    "xor": lambda a, b: a ^ b if isinstance(a, int) and isinstance(b, int) else None,
    "shl": lambda a, b: (b << a) & MASK64 if isinstance(a, int) and isinstance(b, int) else None,
    "shr": lambda a, b: b >> a if isinstance(a, int) and isinstance(b, int) else None,
    "imul": lambda a, b: (a * b) & MASK64 if isinstance(a, int) and isinstance(b, int) else None,
}


def base_mnemonic(mnemonic, table):
    if mnemonic in table:
        return mnemonic
    if mnemonic[:-1] in table and mnemonic[-1] in SUFFIX_WIDTH:
        return mnemonic[:-1]
    return None


def step(machine, instruction):
    """Carries out the instruction on the tracked state; returns the next address."""
    mnemonic, operands = instruction.mnemonic, instruction.operands
    if mnemonic.startswith("j") and mnemonic != "jmp":
        taken = machine.condition(mnemonic[1:])
        return instruction.target if taken else instruction.next
    if mnemonic == "jmp":
        if instruction.target is None:
            raise Unknown("an indirect jump")
        return instruction.target
    if is_call(instruction):
        raise Unknown(f"a call inside the pass ({instruction.target_name or operands})")
    if mnemonic.startswith("ret"):
        raise Unknown("a return inside the region")
    if mnemonic in ("cltq", "cdqe"):  # the implicit sign extension of eax into rax
        value = machine.read_register("%eax")
        machine.registers["rax"] = (to_signed(value, 4) & MASK64 if isinstance(value, int)
                                    else None)
        return instruction.next
    if mnemonic in ("cqto", "cqo", "cltd", "cdq", "cwtl", "cbw", "cwde"):
        machine.registers["rdx" if mnemonic in ("cqto", "cqo", "cltd", "cdq") else "rax"] = None
        return instruction.next
    if mnemonic == "xchg" and operands[0] == operands[1]:
        return instruction.next  # a two-byte nop
    width = operand_width(instruction, operands)
    binary = base_mnemonic(mnemonic, BINARY)
    if base_mnemonic(mnemonic, {"mov": 0, "movabs": 0}) and len(operands) == 2:
        value = machine.read(operands[0], instruction, width)
        machine.write(operands[1], instruction, value, width)
    elif base_mnemonic(mnemonic, {"lea": 0}):
        machine.write(operands[1], instruction, machine.address(operands[0], instruction), width)
    elif base_mnemonic(mnemonic, {"cmp": 0}):
        machine.flags = ("cmp", machine.read(operands[1], instruction, width),
                         machine.read(operands[0], instruction, width), width)
    elif base_mnemonic(mnemonic, {"test": 0}):
        left = machine.read(operands[1], instruction, width)
        right = machine.read(operands[0], instruction, width)
        if operands[0] == operands[1]:
            value = left
        else:
            value = BINARY["and"](left, right)
        machine.flags = ("result", value, None, width)
    elif binary and len(operands) == 2:
        source = machine.read(operands[0], instruction, width)
        before = machine.read(operands[1], instruction, width)
        if binary == "xor" and operands[0] == operands[1]:
            before = source = 0
        result = BINARY[binary](source, before)
        machine.write(operands[1], instruction, result, width)
        if binary == "sub":
            machine.flags = ("cmp", before, source, width)
        else:
            machine.flags = ("result", result, None, width)
    elif base_mnemonic(mnemonic, {"inc": 0, "dec": 0}):
        value = machine.read(operands[0], instruction, width)
        result = add_values(value, 1 if mnemonic.startswith("inc") else MASK64)
        machine.write(operands[0], instruction, result, width)
        machine.flags = ("result", result, None, width)
    else:
        # Anything else: its destination and, unless it keeps them, the flags are unknown.
        if operands and not mnemonic.startswith(("cmp", "test", "ucomi", "comi", "vucomi",
                                                  "vcomi", "bt")):
            destination = operands[-1]
            if destination.startswith("%"):
                if machine.register(destination) is not None:
                    machine.write_register(destination, None)
            elif is_memory(destination) and not mnemonic.startswith(("push",)):
                machine.write(destination, instruction, None, width)
        if mnemonic.startswith(("push", "pop")):
            machine.registers["rsp"] = None
        if not KEEPS_FLAGS.match(mnemonic):
            machine.flags = None
    return instruction.next


READ_ONLY = ("cmp", "test", "j", "bt", "ucomi", "comi", "vucomi", "vcomi", "vptest", "nop")
CALLEE_SAVED = ("rbx", "rbp", "r12", "r13", "r14", "r15")


def changes_stack_pointer(instruction):
    operands = instruction.operands
    return (instruction.mnemonic.startswith(("push", "pop", "leave", "enter")) or
            bool(operands) and operands[-1] == "%rsp")


def set_before(instructions, opening):
    """What the callee-saved registers hold at the opening read, where the code just before it
    sets them from the stack pointer or a constant (a loop bound set up before the clock read):
    {register: value}. The latest write before the read, found walking back; where the stack
    pointer moves in between, or the write is anything else, the register stays unknown."""
    before = [i for i in instructions if i.address < opening.address]

    def resolve(full, upto):
        for index in range(upto - 1, -1, -1):
            instruction = before[index]
            if changes_stack_pointer(instruction) and full != "rsp":
                return None
            operands = instruction.operands
            if (not operands or not operands[-1].startswith("%") or
                    instruction.mnemonic.startswith(READ_ONLY)):
                continue
            written = REGISTERS.get(operands[-1].lstrip("%"))
            if written is None or written[0] != full:
                continue
            if len(operands) != 2 or written[1] != 8:
                return None
            source = operands[0]
            if instruction.mnemonic == "lea":
                match = MEMORY.match(source)
                if match and match.group(3) == "%rsp" and not match.group(4):
                    return ("rsp", to_signed(int(match.group(2) or "0", 0) & MASK64, 8))
                return None
            if instruction.mnemonic in ("mov", "movq", "movabs"):
                if source.startswith("$"):
                    return int(source[1:], 0) & MASK64
                named = REGISTERS.get(source.lstrip("%"))
                if named and named[1] == 8:
                    return ("rsp", 0) if named[0] == "rsp" else resolve(named[0], index)
            return None
        return None

    known = {}
    for full in CALLEE_SAVED:
        value = resolve(full, len(before))
        if value is not None:
            known[full] = value
    return known


RIP_RELATIVE = re.compile(r"^-?(0x)?[0-9a-f]*\(%rip\)$")


def is_padding(instruction):
    """A nop, of whichever length, that aligns the code after it: no part of what a pass does."""
    return instruction.mnemonic.startswith("nop") or (
        instruction.mnemonic == "xchg" and instruction.operands in (["%ax", "%ax"],
                                                                      ["%eax", "%eax"]))


def fingerprint(region):
    """What a region's instructions are, code addresses aside: 16 hex digits of a hash of each
    instruction, padding left out, in order, where a branch into the region names the instruction
    it lands on by its place, a call or branch out of it names its target function, and a
    displacement from %rip names the symbol it reaches (objdump's comment), or none. Two builds'
    loops have the same fingerprint where they are the same instructions at other addresses."""
    kept = [one for one in region if not is_padding(one)]
    starts = [one.address for one in kept]
    said = []
    for one in kept:
        if one.target is not None:
            place = bisect.bisect_left(starts, one.target)
            inside = starts and starts[0] <= one.target <= starts[-1]
            # Out of the region: the function it reaches, not where in it.
            operands = [f"@{place}" if inside else
                        f"<{re.sub(r'[+]0x[0-9a-f]+$', '', one.target_name or '')}>"]
        else:
            named = re.search(r"<(.+)>", one.comment or "")
            symbol = f"<{named.group(1)}>" if named else ""
            operands = [f"{symbol}(%rip)" if RIP_RELATIVE.match(operand) else operand
                        for operand in one.operands]
        said.append(f"{one.mnemonic} {','.join(operands)}")
    return hashlib.sha256("\n".join(said).encode()).hexdigest()[:16]


class Pass:
    """The counts of one pass, or why there are none."""

    def __init__(self, member):
        self.member = member
        self.instructions = 0
        self.loads = Counter()
        self.adds = 0
        self.widest = 0
        self.problem = None
        self.trace = []  # the instructions of the pass, in the order it executes them
        self.fingerprint = None  # of the region's instructions, code addresses aside

    def count(self, instruction):
        self.instructions += 1
        self.trace.append(instruction)
        if reads_memory(instruction):
            self.loads[instruction.mnemonic] += 1
        mnemonic = instruction.mnemonic
        if base_mnemonic(mnemonic, {"add": 0, "inc": 0}) or re.match(r"v?padd[bwdq]$", mnemonic):
            self.adds += 1
        for operand in instruction.operands:
            for kind, bits in WIDTHS.items():
                if f"%{kind}" in operand:
                    self.widest = max(self.widest, bits)


def follow_pass(member, instructions, opening, closing):
    """One pass of the region between the two clock calls (the second pass, so that code the
    compiler put before the loop and any peeled first pass stay out of it)."""
    result = Pass(member)
    region = [i for i in instructions if opening.address < i.address < closing.address]
    result.fingerprint = fingerprint(region)
    by_address = {i.address: i for i in region}
    backward = [i for i in region if i.target is not None and not is_call(i)
                and opening.address < i.target <= i.address]
    if not backward:
        result.problem = "no loop between the clock reads"
        return result
    head = max(backward, key=lambda i: i.address - i.target).target
    machine = Machine(clock_function(opening.target_name))
    machine.registers.update(set_before(instructions, opening))
    address, arrivals, steps = opening.next, 0, 0
    try:
        while True:
            if address == head:
                arrivals += 1
                if arrivals == 3:
                    return result
            instruction = by_address.get(address)
            if instruction is None:
                raise Unknown(f"the pass left the region at {address:#x}")
            if arrivals == 2:
                result.count(instruction)
            steps += 1
            if steps > 3 * MAX_STEPS:
                raise Unknown(f"no end of the pass in {MAX_STEPS} instructions")
            address = step(machine, instruction)
    except Unknown as why:
        where = f" at {instruction.address:#x} ({instruction.mnemonic})"
        what = str(why)
        if what in ("flags", "compare", "result", "condition"):
            what = "a branch on a value the code does not show (no readable trip count)"
        result.problem = f"cannot count: {what}{where}"
        return result


def anatomy(path):
    """[Pass] of each member of the binary at path."""
    functions = disassemble(path)
    found = regions(functions)
    if len(found) != len(MEMBERS):
        raise Failure(f"{path}: {len(found)} timed regions (pairs of {CLOCK} or nanos calls) "
                      f"found, expected {len(MEMBERS)}", 2)
    return [follow_pass(member, functions[name], opening, closing)
            for member, (name, opening, closing) in zip(MEMBERS, found)]
