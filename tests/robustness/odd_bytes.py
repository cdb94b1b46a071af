"""Odd bytes for the native readers: seeded mutations of real encodings, and the run of the
cases in sweep children (sweep_child.py --repro, as test_odd_input.py starts them).

Mutators (each takes the bytes and a `random.Random`, returns new bytes):

    truncate(data, rng)                 cut at a random offset
    truncations(data, count)            cuts at `count` offsets spread over the bytes
    flip(data, rng)                     one to three bytes changed
    huge_length(data, rng, fields)      a length, count or size field set to a huge value
    crafted_shape(rng)                  an array shape of odd sizes (a list of ints)

`msgpack_fields(data)` finds the length, count and integer fields of msgpack bytes, for
huge_length. A case is one statement that checks one input and raises `Disagreement` when
the native reader and the library reader answer differently; `run_cases` runs the cases in
children and reports the crashes (with the signal), hangs and disagreements, each with its
one-line reproduction.
"""
import concurrent.futures
import os
import random
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
LONG = os.environ.get("SOLVARIN_LONG_SWEEP") == "1"
SEED = int(os.environ.get("SOLVARIN_SWEEP_SEED", "0"))


class Disagreement(Exception):
    """The native reader and the library reader answered one input differently."""


# --- mutators ------------------------------------------------------------------------------

def truncate(data, rng):
    return data[:rng.randrange(len(data))] if data else data


def truncations(data, count):
    """`data` cut at `count` offsets spread evenly over it (0 included, the whole excluded)."""
    if not data:
        return []
    step = max(1, len(data) // count)
    return [data[:cut] for cut in range(0, len(data), step)][:count]


def flip(data, rng):
    if not data:
        return data
    out = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        at = rng.randrange(len(out))
        out[at] = rng.choice([out[at] ^ (1 << rng.randrange(8)), rng.randrange(256), 0x00, 0xff])
    return bytes(out)


def _huge(width, rng, present):
    """A huge value for a field of `width` bytes (0: the low bits of a lead byte)."""
    top = (1 << (8 * width)) - 1 if width else 0x0f
    return rng.choice([top, top >> 1, (top >> 1) + 1, min(top, present + 1),
                       max(0, present - 1), min(top, present * 2 + 7), top - 7])


def huge_length(data, rng, fields=None):
    """One field (offset, width) of `fields` (from msgpack_fields, or a random place when there
    are none) set to a huge value, big-endian; width 0 is the low four bits of a lead byte."""
    if not data:
        return data
    out = bytearray(data)
    if fields:
        at, width = rng.choice(fields)
    else:
        width = rng.choice([1, 2, 4, 8])
        at = rng.randrange(max(1, len(out) - width + 1))
        width = min(width, len(out) - at)
    if width == 0:
        out[at] = (out[at] & 0xf0) | _huge(0, rng, out[at] & 0x0f)
    else:
        present = int.from_bytes(out[at:at + width], "big")
        out[at:at + width] = _huge(width, rng, present).to_bytes(width, "big")
    return bytes(out)


ODD_SIZES = [0, 1, 2, 3, 7, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 2**59, 2**60,
             2**60 + 1, 2**61, 2**61 + 1, 2**62, 2**63 // 8, 2**63 - 1, 2**63, 2**64 - 1, 2**64,
             -1, -2**63]


def crafted_shape(rng):
    """An array shape of zero to three axes, each small or odd (near a power of two where a
    product with an item size of 8 or 16 wraps around, past 2**63, negative)."""
    return [rng.choice(ODD_SIZES) if rng.random() < 0.6 else rng.randint(0, 4)
            for _ in range(rng.choice([0, 1, 1, 2, 2, 2, 3]))]


# --- msgpack fields ----------------------------------------------------------------------

def msgpack_fields(data):
    """(offset, width) of every length, count and integer field of the msgpack bytes `data`
    (read as far as they are well formed); width 0 for a length in a lead byte's low bits."""
    fields = []
    sized = {0xc4: 1, 0xc5: 2, 0xc6: 4, 0xd9: 1, 0xda: 2, 0xdb: 4}
    counted = {0xdc: (2, 1), 0xdd: (4, 1), 0xde: (2, 2), 0xdf: (4, 2)}
    fixed = {0xca: 4, 0xcb: 8, 0xd4: 2, 0xd5: 3, 0xd6: 5, 0xd7: 9, 0xd8: 17}
    ints = {0xcc: 1, 0xcd: 2, 0xce: 4, 0xcf: 8, 0xd0: 1, 0xd1: 2, 0xd2: 4, 0xd3: 8}
    ext = {0xc7: 1, 0xc8: 2, 0xc9: 4}
    stack = [1]  # values still to read at each level
    at = 0
    while stack and at < len(data):
        stack[-1] -= 1
        b = data[at]
        items = 0
        if b <= 0x7f or b >= 0xe0 or b in (0xc0, 0xc2, 0xc3):
            at += 1
        elif 0xa0 <= b <= 0xbf:
            fields.append((at, 0))
            at += 1 + (b & 0x1f)
        elif 0x90 <= b <= 0x9f or 0x80 <= b <= 0x8f:
            fields.append((at, 0))
            items = (b & 0x0f) * (1 if b >= 0x90 else 2)
            at += 1
        elif b in sized:
            n = sized[b]
            fields.append((at + 1, n))
            at += 1 + n + int.from_bytes(data[at + 1:at + 1 + n], "big")
        elif b in counted:
            n, per = counted[b]
            fields.append((at + 1, n))
            items = per * int.from_bytes(data[at + 1:at + 1 + n], "big")
            at += 1 + n
        elif b in ints:
            fields.append((at + 1, ints[b]))
            at += 1 + ints[b]
        elif b in fixed:
            at += fixed[b]
        elif b in ext:
            n = ext[b]
            fields.append((at + 1, n))
            at += 2 + n + int.from_bytes(data[at + 1:at + 1 + n], "big")
        else:
            break
        if items:
            stack.append(items)
        while stack and stack[-1] == 0:
            stack.pop()
    return [(o, w) for o, w in fields if o + w <= len(data)]


def packed_int(value):
    """msgpack bytes of an integer in its widest form (so it can stand for any value of
    that width), or of the value as msgpack packs it when it does not fit 64 bits."""
    if 0 <= value < 2**64:
        return b"\xcf" + struct.pack(">Q", value)
    if -2**63 <= value < 0:
        return b"\xd3" + struct.pack(">q", value)
    return None


# --- running the cases -------------------------------------------------------------------

def case_count(default):
    """The number of cases of a reader: `default`, ten times as many in the long sweep."""
    return default * 10 if LONG else default


class Finding:
    def __init__(self, name, kind, detail, statement):
        self.name, self.kind, self.detail, self.statement = name, kind, detail, statement

    def describe(self):
        paths = "<build>/python:<build>/test_python:tests/robustness"
        return (f"{self.kind} in case {self.name}: {self.detail}\n"
                f"  reproduction: PYTHONPATH={paths} /usr/bin/python3 -c "
                f"{self.statement!r}")


def _run_part(cases, max_crashes, batch):
    """Runs (name, statement) cases in children, one after another, at most `batch` cases a
    child, a new child after each crash going on with the next case. Returns (findings,
    cases run, children)."""
    import test_odd_input

    findings, done, children, crashes = [], 0, 0, 0
    while done < len(cases) and crashes <= max_crashes:
        children += 1
        part = cases[done:done + batch]
        child = test_odd_input.Child([], repro=[statement for _, statement in part]).wait()
        index = -1  # the case of the lines read: each begins with its "call" line
        for line in child.lines:
            if line["k"] == "call":
                index += 1
            elif line["k"] == "hang":
                findings.append(Finding(part[index][0], "hang", "no answer within the limit",
                                        part[index][1]))
            elif line["k"] == "outcome" and (line["answer"] or "").startswith("Disagreement"):
                findings.append(Finding(part[index][0], "disagreement", line["answer"],
                                        part[index][1]))
        trouble = child.trouble()
        if trouble is None:
            done += len(part)
            continue
        crashes += 1
        if index < 0:  # the child died before its first case
            findings.append(Finding("(start)", "crash", trouble, ""))
            break
        last = [text.strip() for _, text in child.stderr_tail if text.strip()][-1:]
        findings.append(Finding(part[index][0], "crash", ": ".join([trouble] + last),
                                part[index][1]))
        done += index + 1
    return findings, done, children


def run_cases(cases, workers=4, max_crashes=30, batch=2000):
    """Runs the (name, statement) cases in `workers` parts side by side (each given up after
    `max_crashes` crashes). Returns (findings, cases run, children started)."""
    parts = [cases[i::workers] for i in range(workers)]
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(lambda part: _run_part(part, max_crashes, batch), parts))
    findings = [f for found, _, _ in results for f in found]
    return findings, sum(r[1] for r in results), sum(r[2] for r in results)


class Cases:
    """The cases of one reader: (name, statement) each, counted by kind. A case's statement
    is module.function(bytes of the input)."""

    def __init__(self, module, function, kinds):
        self.module, self.function = module, function
        self.cases, self.counts = [], dict.fromkeys(kinds, 0)

    def add(self, kind, name, data):
        self.counts[kind] = self.counts.get(kind, 0) + 1
        self.cases.append((f"{kind} {name}", statement(self.module, self.function, data)))

    def add_mutations(self, name, data, rng, count, fields=None):
        """`data` truncated at `count` offsets, flipped 2 * `count` times and given a huge
        length `count` times (in `fields`, or msgpack_fields(data) when None)."""
        fields = msgpack_fields(data) if fields is None else fields
        for cut in truncations(data, count):
            self.add("truncated", f"{name} at {len(cut)} of {len(data)}", cut)
        for i in range(2 * count):
            self.add("flipped", f"{name} #{i}", flip(data, rng))
        for i in range(count):
            self.add("huge length", f"{name} #{i}", huge_length(data, rng, fields))

    def run_and_check(self, reader):
        """Runs every case in sweep children; prints the figures and fails on any finding."""
        findings, run, children = run_cases(self.cases)
        kinds = ", ".join(f"{kind} {count}" for kind, count in self.counts.items())
        print(f"\n{reader}: {len(self.cases)} cases ({kinds}), {run} run in {children} "
              f"children; findings: {len(findings)}")
        assert findings or run == len(self.cases)
        assert not findings, "\n\n".join(f.describe() for f in findings[:25]) + (
            f"\n\n({len(findings)} findings in all)")


def statement(module, function, data):
    """The one-line statement of a case: module.function(bytes of the input)."""
    return f"__import__({module!r}).{function}(bytes.fromhex({data.hex()!r}))"


def rng_for(reader, seed=SEED):
    return random.Random(f"{reader}:{seed}")


if str(HERE) not in sys.path:  # test_odd_input, for its Child
    sys.path.insert(0, str(HERE))
