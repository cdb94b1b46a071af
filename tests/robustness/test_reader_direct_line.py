"""Odd bytes for the direct line's result reader: no payload may take the server down.

The cases are pickles: the reader's own round trips of real values (numbers, texts, byte
strings, containers, numpy arrays of many dtypes, numpy's own object-array pickles, dtypes
and scalars) under protocols 0 to 5, then the same streams mutated (truncated, bytes
flipped, sized fields replaced by huge or wrapping numbers, streams spliced) and crafted
ones (object dtypes over payload bytes, huge shapes and strides, nested and repeated BUILD,
far memo indices, huge declared lengths; memo indices written padded or signed, call
arguments that are no tuple, arrays of zero-size and unsized items, sets over large arrays,
lists and dtypes shared many times over). Every case goes through the server's own routes
in a child process (this file run as a script, confined as the odd-input sweep's children
are, sandbox.py): POST /upload_result decodes it with the restricted reader, and when the
reader takes it, GET /get_result pickles the stored value again, which reads all of it, and
the standard library reads that back. A round trip of a real value must come back equal.

The payloads that built far beyond their size (found_payloads.py: constructors without their
data argument, containers and dtypes repeated through the memo and handed to calls, copying
constructors over views, tuples nested deeper than CPython's hash recursion survives, shared
references that the client's Result expands) and random opcode programs over the allowed
globals with memo GETs (random_programs) also go through the client's route: the direct
line's client `get_result` over a stand-in session, which reads the payload and turns it
into a Result.

Before each case the child writes its index to a pipe, so a child that dies (a signal,
"Fatal Python error") or hangs names the case; a new child goes on after it. A case that
grows the child's peak resident size (reset before each case and route) by more than its
budget (what the reader lets it allocate: its decoded length times the reader's factor and
its constant) and SLACK_MEMORY, or takes more than SLOW_LIMIT seconds of processor time on
a route, fails as well. Each failure is printed with a one-line reproduction (`--repro
BASE64` runs one case; `--case N` the case N of the seed, for a long one).

Seeded (SOLVARIN_SWEEP_SEED=N for another choice); a few thousand cases by default,
SOLVARIN_LONG_SWEEP=1 for about ten times as many.
"""
import base64
import concurrent.futures
import io
import json
import os
import pickle
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(HERE))  # found_payloads and sweep_children, beside this file
from sweep_children import PYTHON, SweepChild, add_child_arguments  # noqa: E402
LONG = os.environ.get("SOLVARIN_LONG_SWEEP") == "1"
SEED = int(os.environ.get("SOLVARIN_SWEEP_SEED", "0"))
MUTANTS_PER_VALUE = 120 if LONG else 12
WORKERS = min(4, os.cpu_count() or 1)
HANG_LIMIT = 20.0  # seconds without an answer: the child is taken for hung
SLOW_LIMIT = 2.0  # seconds of processor time a case may take on one route
SLACK_MEMORY = 64 << 20  # growth of the peak resident size past its budget a case may cause
CRASH_MARKS = ("Fatal Python error", "terminate called")
RANDOM_PROGRAMS = 3000 if LONG else 300


def budget(size):
    """What the reader lets a payload of `size` decoded bytes allocate."""
    from solvarin_probe import plain_pickle

    return plain_pickle.FACTOR * size + plain_pickle.CONSTANT


# --- the values and their pickles --------------------------------------------------------

class Reduced:
    """Pickles as `call(*args)`, then BUILD with `state` when one is given."""

    def __init__(self, call, args, state=None):
        self.call, self.args, self.state = call, args, state

    def __reduce__(self):
        return (self.call, self.args) if self.state is None else (self.call, self.args, self.state)


def real_values():
    """(name, value) of plain data and numpy values as results hold them."""
    import numpy as np

    rng = np.random.default_rng(SEED)
    values = [
        ("numbers", [0, 1, -1, 255, 256, 65535, 2**31, -2**31 - 1, 2**63, -2**64, 10**40,
                     0.5, -0.0, float("inf"), float("nan"), 1e308, 5e-324, 1 + 2j, True, None]),
        ("texts", ["", "a", "é", "量子比特", "\U0001f600", "x" * 300, "line\nbreak"]),
        ("bytes", [b"", b"\x00\xff", bytes(range(256)), bytearray(b"xy")]),
        ("containers", {"a": [1, (2, 3)], "b": {"c": {4, 5}}, "d": frozenset({6}), (7,): [],
                        "e": ((), [[]], {})}),
        ("shared", (lambda item: [item, item, {"again": item}])([1, 2])),
        ("nested", [[[[[[[[1]]]]]]]]),
        ("dtypes", [np.dtype(code) for code in ["f8", ">i4", "U3", "S2", "O", "V4", "M8[ms]"]]),
        ("scalars", [np.float64(1.5), np.int8(-3), np.complex64(1j), np.bool_(True),
                     np.str_("s"), np.bytes_(b"b"), np.datetime64("2020-01-01")]),
        ("objects", np.array([1, "x", None, [2], {"k": 3}, 4.5], dtype=object)),
        ("object matrix", np.array([[1, "a"], [None, (2,)]], dtype=object)),
        ("records with objects", np.array([(1.0, "a"), (2.0, [1])], dtype=[("x", "<f8"), ("o", "O")])),
        ("object sub-arrays", np.zeros(2, dtype=[("s", "O", (2,))])),
        ("empty", np.zeros((0, 3))),
        ("zero-d", np.array(3.25)),
        ("fortran", np.asfortranarray(np.arange(12.0).reshape(3, 4))),
        ("sliced", np.arange(20)[::3]),
        ("result", {"amp": rng.random(16), "iq": rng.random(8) + 1j * rng.random(8),
                    "counts": rng.integers(0, 100, (4, 4)), "final": True, "item_id_end": 3}),
    ]
    for code in ["<f8", ">f4", "<i2", ">u8", "c16", "?", "S5", "<U3", "M8[ns]", "<m8[s]", "V16",
                 "g", "e"]:
        values.append((f"array {code}", np.zeros(5, dtype=code)))
    for spec in [[("x", "<f8"), ("y", ">i2")], [("a", "u1", (3,)), ("b", [("c", ">i4")])],
                 ("u1", (2, 3)), {"names": ["a", "b"], "formats": ["u1", "f8"],
                                  "offsets": [0, 8], "itemsize": 24}]:
        dtype = np.dtype(spec)
        values.append((f"array {dtype}", np.zeros(3, dtype=dtype)))
    values.append(("aligned", np.zeros(2, dtype=np.dtype([("a", "u1"), ("b", "f8")], align=True))))
    return values


def round_trips():
    """(name, pickle) of every real value under every protocol."""
    return [(f"{name}, protocol {protocol}", pickle.dumps(value, protocol))
            for name, value in real_values() for protocol in range(6)]


def crafted():
    """(name, pickle) of payloads made to make numpy read outside its memory or allocate
    far beyond their size."""
    import numpy as np

    ndarray, frombuffer = np.ndarray, np.core.numeric._frombuffer
    reconstruct = np.core.multiarray._reconstruct
    cases = [("ndarray((2,), 'O', 16 bytes) by hand", b"\x80\x02cnumpy\nndarray\n((K\x02tX\x01\x00"
              b"\x00\x00OC\x10" + b"\x11" * 16 + b"tR.")]
    objects = [np.dtype("O"), np.dtype([("a", "<u8"), ("o", "O")]), np.dtype(("O", (2,))),
               np.dtype([("s", [("o", "O")], (1,))])]
    for protocol in range(6):
        buffer = b"\x11" * 16 if protocol >= 3 else Reduced(bytearray, ("\x11" * 16, "latin-1"))

        def add(name, value):
            cases.append((f"{name}, protocol {protocol}",
                          pickle.dumps(value, protocol, fix_imports=False)))

        for dtype in objects:
            add(f"ndarray over bytes of {dtype}", Reduced(ndarray, ((1,), dtype, buffer)))
            add(f"_frombuffer of {dtype}", Reduced(frombuffer, (buffer, dtype, (1,), "C")))
            add(f"_reconstruct of {dtype} with a bytes state",
                Reduced(reconstruct, (ndarray, (0,), b"b"), (1, (1,), dtype, False, buffer)))
            add(f"_reconstruct of {dtype} with too few items",
                Reduced(reconstruct, (ndarray, (0,), b"b"), (1, (3,), dtype, False, [1])))
        for shape in [(2**62,), (2**31, 2**31, 4), (2**64 + 1,), (-1,), (2**40, 0, 2**40)]:
            add(f"ndarray of shape {shape}", Reduced(ndarray, (shape, "f8")))
            add(f"_reconstruct of shape {shape}", Reduced(reconstruct, (ndarray, shape, "u1")))
        for strides in [(2**62 + 2,), (-(2**62 + 2),), (2**63 - 1,), (2**64,), (1, 1)]:
            add(f"ndarray with strides {strides}",
                Reduced(ndarray, ((5,), "u1", buffer, 0, strides)))
        add("ndarray at a far offset", Reduced(ndarray, ((1,), "u1", buffer, 2**62)))
        for offset in (-1, -(2**56)):  # numpy reads before the buffer
            add(f"ndarray at offset {offset}", Reduced(ndarray, ((1,), "u1", buffer, offset)))
        # numpy reads the pointers of a zeroed item of its own, or of bytes.
        for dtype in objects:
            add(f"scalar of {dtype} without data", Reduced(np.core.multiarray.scalar, (dtype,)))
            add(f"scalar of {dtype} over bytes",
                Reduced(np.core.multiarray.scalar, (dtype, b"\x11" * dtype.itemsize)))
        add("bytearray of 2**40", Reduced(bytearray, (2**40,)))
        add("a state of a huge shape", Reduced(reconstruct, (ndarray, (0,), b"b"),
                                               (1, (2**62,), np.dtype("u1"), False, buffer)))
        add("a state of a wrapping shape", Reduced(reconstruct, (ndarray, (0,), b"b"),
                                                   (1, (2**32, 2**32), np.dtype("u1"), False, buffer)))
        add("a dtype state of a huge size", Reduced(np.dtype, ("V16", False, True),
                                                    (3, "|", None, None, None, 2**62, 1, 0)))
        add("nested BUILD: a record dtype inside an array's state",
            Reduced(reconstruct, (ndarray, (0,), b"b"),
                    (1, (1,), Reduced(np.dtype, ("V16", False, True),
                                      (3, "|", None, ("x",), {"x": (np.dtype("O"), 0)}, 16, 1, 27)),
                     False, buffer)))
    cases += [
        ("far LONG_BINPUT", b"\x80\x02K\x01r\x00\x00\x00\x04."),
        ("far PUT", b"I1\np67108864\n."),
        ("far FRAME", b"\x80\x04\x95\xff\xff\xff\xff\xff\xff\xff\x7fK\x01."),
        ("huge BINBYTES8", b"\x80\x04\x8e\xff\xff\xff\xff\xff\x00\x00\x00."),
        ("scalar over a dtype built after", scalar_then_built()),
        ("an array built twice", built_twice()),
        # Arguments nested 100,000 deep while a fresh dtype may still be built: the reader
        # walks what a call is handed.
        ("deeply nested arguments", b"\x80\x04cnumpy\ndtype\n(" + _text("V16") +
         b"\x89\x88tR0cnumpy\nndarray\n" + b"]" * 100_000 + b"a" * 99_999 + b"\x85R."),
    ]
    return cases + unbounded_work()


def _text(value):
    data = value.encode()
    return b"X" + len(data).to_bytes(4, "little") + data


def _get(index):
    return b"j" + index.to_bytes(4, "little")


def _put(index):
    return b"r" + index.to_bytes(4, "little")


def _int(n):
    return b"J" + n.to_bytes(4, "little", signed=True)


NDARRAY = b"cnumpy\nndarray\n"
# A BUILD of an empty dictionary's state after the call: it sends the stream to the
# pure-Python reader.
BUILD_AFTER = b"}}b0"


def padded_numbers():
    """Memo indices in lines that int() reads but pickle never writes."""
    cases = []
    for index in (5, 100_000_000, 2**28):
        for form in (" {}", "+{}", "-{}", "\t{}", "{} ", "{}\r", "0{}", "{}\x00", "{:_}",
                     "\x0b{}\x0c"):
            line = form.format(index).encode()
            cases.append((f"PUT {line!r}", b"I1\np" + line + b"\n."))
            cases.append((f"PUT {line!r} then GET, protocol 2",
                          b"\x80\x02K\x01p" + line + b"\ng" + line + b"\n."))
    return cases


def call_arguments():
    """REDUCE, NEWOBJ and NEWOBJ_EX of arguments that are no tuple, read by either reader."""
    cases = []
    callees = {"complex": b"cbuiltins\ncomplex\n", "set": b"cbuiltins\nset\n",
               "ndarray": NDARRAY}
    arguments = {"a list": b"]K\x01aK\x02a", "a dict": b"}K\x01K\x02s", "a text": _text("12"),
                 "ndarray((3, 0))": NDARRAY + b"K\x03K\x00\x86\x85R",
                 "ndarray((10**7, 0))": NDARRAY + _int(10**7) + b"K\x00\x86\x85R"}
    for callee, named in callees.items():
        for argument, made in arguments.items():
            for tail, route in ((BUILD_AFTER, "pure-Python"), (b"", "C")):
                for opcode, ops in (("REDUCE", made + b"R"), ("NEWOBJ", made + b"\x81"),
                                    ("NEWOBJ_EX", made + b"}\x92")):
                    cases.append((f"{opcode} {callee}(*{argument}), {route} reader",
                                  b"\x80\x04" + named + ops + tail + b"."))
    return cases


def unsized_items():
    """Arrays of zero-size and unsized items, and of rows of no elements, as each allowed
    global makes them."""
    import numpy as np

    ndarray, frombuffer = np.ndarray, np.core.numeric._frombuffer
    reconstruct = np.core.multiarray._reconstruct
    cases = []
    dtypes = [np.dtype(code) for code in ("S", "U", "V")] + [
        np.dtype([]), np.dtype(("f8", (0,))), np.dtype(("u1", (2**20, 0))), np.dtype("u1")]
    codes = ["S", "U", "V", "S0"]
    for shape in [(2**31 - 1,), (2**30, 0), (2**20, 2**10, 0), (0, 2**40), (2**62, 0)]:
        for protocol in (2, 4):
            def add(name, value):
                cases.append((f"{name}, protocol {protocol}", pickle.dumps(value, protocol)))

            for dtype in dtypes:
                add(f"ndarray({shape}, {dtype})", Reduced(ndarray, (shape, dtype)))
                add(f"_frombuffer(b'', {dtype}, {shape})",
                    Reduced(frombuffer, (b"", dtype, shape, "C")))
                add(f"a state of {shape}, {dtype}", Reduced(reconstruct, (ndarray, (0,), b"b"),
                                                             (1, shape, dtype, False, b"")))
            for code in codes:
                add(f"_reconstruct({shape}, {code!r})",
                    Reduced(reconstruct, (ndarray, shape, code)))
                add(f"ndarray({shape}, {code!r}) over b''", Reduced(ndarray, (shape, code, b"")))
    return cases


def containers_over_arrays():
    """Sets, frozensets and byte arrays made from arrays that hold many items or rows."""
    import numpy as np

    reconstruct = np.core.multiarray._reconstruct
    arrays = {"2**30 items 'S0'": Reduced(np.ndarray, ((2**30,), "S0")),
              "2**30 items 'V0'": Reduced(np.ndarray, ((2**30,), "V0")),
              "2**30 rows": Reduced(np.ndarray, ((2**30, 0), "f8")),
              "10**5 items 'S0'": Reduced(np.ndarray, ((10**5,), "S0")),
              "2**30 items 'S'": Reduced(reconstruct, (np.ndarray, (2**30,), "S"))}
    cases = []
    for name, array in arrays.items():
        for container in (set, frozenset, bytearray):
            for protocol in (2, 4):
                cases.append((f"{container.__name__} over {name}, protocol {protocol}",
                              pickle.dumps(Reduced(container, (array,)), protocol)))
    return cases


def shared_lists(levels):
    """A fresh dtype kept aside, then lists that each hold the one before twice, handed to a
    call: 2**levels items as a tree."""
    data = b"\x80\x02cnumpy\ndtype\nU\x03V16\x89\x88\x87R]" + _put(0)
    for k in range(levels):
        data += b"(" + _get(k) + _get(k) + b"l" + _put(k + 1)
    return (data + b"0cnumpy.core.multiarray\nscalar\ncnumpy\ndtype\nU\x01O\x89\x88\x87R" +
            _get(levels) + b"\x86R0.")


def shared_fields(levels):
    """dtypes that each have two fields of the one before, then an array state of the last:
    2**levels fields as a tree."""
    data = b"\x80\x02cnumpy\ndtype\n]\x85R" + _put(0)
    for k in range(levels):
        data += (b"cnumpy\ndtype\n(U\x01a" + _get(k) + b"\x86U\x01b" + _get(k) + b"\x86l\x85R" +
                 _put(k + 1) + b"0")
    return (data + b"cnumpy.core.multiarray\n_reconstruct\n" + NDARRAY +
            b"K\x00\x85C\x01b\x87R(K\x01K\x00\x85" + _get(levels) + b"\x89C\x00tb.")


def unbounded_work():
    """The classes of payloads that made a few bytes allocate gigabytes or compute for
    minutes."""
    shared = [(f"lists shared {n} deep", shared_lists(n)) for n in (20, 40)]
    shared += [(f"dtypes shared {n} deep", shared_fields(n)) for n in (12, 40)]
    return padded_numbers() + call_arguments() + unsized_items() + containers_over_arrays() + shared


def _fast(value):
    """A protocol-2 pickle body without memo opcodes (to splice into other streams)."""
    stream = io.BytesIO()
    pickler = pickle.Pickler(stream, 2)
    pickler.fast = True
    pickler.dump(value)
    return stream.getvalue()[2:-1]


def scalar_then_built():
    """A dtype "V8" makes a scalar of 8 payload bytes, then gets the state of [("o", "O")]."""
    import numpy as np

    state = _fast((3, "|", None, ("o",), {"o": (np.dtype("O"), 0)}, 8, 1, 27))
    return (b"\x80\x04cnumpy\ndtype\n(" + _text("V8") + b"\x89\x88tRq\x00"
            b"cnumpy.core.multiarray\nscalar\nh\x00C\x08" + b"\x11" * 8 + b"\x86Rq\x01"
            b"0h\x00" + state + b"bh\x01.")


def built_twice():
    """An array that gets an object state, then a raw one over it."""
    import numpy as np

    objects = _fast((1, (2,), np.dtype("O"), False, [1, 2]))
    raw = _fast((1, (2,), np.dtype("u8"), False, b"\x11" * 16))
    return (b"\x80\x04cnumpy.core.multiarray\n_reconstruct\ncnumpy\nndarray\nK\x00\x85C\x01b"
            b"\x87Rq\x00" + objects + b"bh\x00" + raw + b"b.")


# --- mutations ------------------------------------------------------------------------------

NUMBERS = [0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
           2**62 + 2, 2**63 - 1, 2**63, 2**64 - 1]


def mutants(data, rng, count):
    """`count` seeded mutations of one pickle: (what was done, bytes)."""
    found = []
    for _ in range(count):
        kind = rng.randrange(5)
        if kind == 0 and len(data) > 2:
            at = rng.randrange(1, len(data))
            found.append((f"truncated at {at}", data[:at]))
        elif kind == 1:
            out = bytearray(data)
            spots = sorted(rng.randrange(len(out)) for _ in range(rng.randint(1, 3)))
            for at in spots:
                out[at] ^= rng.randrange(1, 256)
            found.append((f"bytes flipped at {spots}", bytes(out)))
        elif kind == 2:
            width = rng.choice([1, 2, 4, 8])
            at = rng.randrange(len(data))
            value = rng.choice(NUMBERS) & ((1 << (8 * width)) - 1)
            out = data[:at] + value.to_bytes(width, "little") + data[at + width:]
            found.append((f"{width} bytes at {at} set to {value:#x}", out))
        elif kind == 3:
            # A sized opcode's length or a memo index replaced, where the stream has one.
            spots = [i for i, op in enumerate(data) if op in b"BTX\x8d\x8e\x96\x95rjJ"]
            if not spots:
                continue
            at = rng.choice(spots) + 1
            width = 8 if data[at - 1] in b"\x8d\x8e\x96\x95" else 4
            value = rng.choice(NUMBERS) & ((1 << (8 * width)) - 1)
            out = data[:at] + value.to_bytes(width, "little") + data[at + width:]
            found.append((f"field of opcode {data[at - 1]:#x} at {at} set to {value:#x}", out))
        else:
            cut = rng.randrange(len(data))
            again = rng.randrange(len(data))
            found.append((f"spliced {cut}/{again}", data[:cut] + data[again:]))
    return found


def cases():
    """Every case: {"name", "data" (Base64), "same" (a real value's round trip)}."""
    rng = random.Random(SEED)
    found = []
    trips = round_trips()
    for name, data in trips:
        found.append({"name": name, "data": data, "same": True})
    for name, data in trips + crafted():
        if not any(case["data"] == data for case in found[-1:]):
            found.append({"name": name, "data": data, "same": False})
        for how, mutant in mutants(data, rng, MUTANTS_PER_VALUE):
            found.append({"name": f"{name}, {how}", "data": mutant, "same": False})
    import found_payloads

    for name, data, _ in found_payloads.found():
        found.append({"name": name, "data": data, "same": False, "client": True})
    for name, data in random_programs(rng, RANDOM_PROGRAMS):
        found.append({"name": name, "data": data, "same": False, "client": True})
    for case in found:
        case["data"] = base64.b64encode(case["data"]).decode()
    return found


# --- random opcode programs -------------------------------------------------------------------

SIZES = [0, 1, 2, 3, 255, 4096, 65536, 10**6, 2**20, 2**28, 2**30, 2**31 - 1, -1]
CODES = ["u1", "f8", "O", "V8", "S", "U", "V1048576", "S65536", "U16384", "(1000,)u1",
         "(64,64)V64", "V0", "S0"]
NDARRAY_G = b"cnumpy\nndarray\n"
CALLS = {  # a global and how its arguments are usually made
    "ndarray": (NDARRAY_G, ["shape", "code"], ["shape", "code", "bytes", "int", "shape"]),
    "dtype": (b"cnumpy\ndtype\n", ["code", "false", "true"], ["code"]),
    "scalar": (b"cnumpy.core.multiarray\nscalar\n", ["dtype"], ["dtype", "bytes"]),
    "_reconstruct": (b"cnumpy.core.multiarray\n_reconstruct\n", ["ndarray", "shape", "bytes"],
                     ["ndarray", "shape", "code"]),
    "_frombuffer": (b"cnumpy.core.numeric\n_frombuffer\n", ["bytes", "dtype", "shape", "order"],
                    ["any", "dtype", "shape", "order"]),
    "bytearray": (b"cbuiltins\nbytearray\n", ["any"], ["text", "latin1"]),
    "set": (b"cbuiltins\nset\n", ["any"], ["container"]),
    "frozenset": (b"cbuiltins\nfrozenset\n", ["any"], ["container"]),
    "complex": (b"cbuiltins\ncomplex\n", ["int", "int"], ["text"]),
    "encode": (b"c_codecs\nencode\n", ["text", "latin1"], ["any", "latin1"]),
}


class Program:
    """A protocol 2 program being written: values made, some stored in the memo and read
    again, many times over."""

    def __init__(self, rng):
        self.rng, self.out, self.memo = rng, bytearray(b"\x80\x02]"), 0

    def value(self, kind, level=0):
        """Writes one value of `kind` (or, at times, a memo GET of anything)."""
        rng = self.rng
        if self.memo and rng.random() < 0.3:
            self.out += _get(rng.randrange(self.memo))
            return
        if kind == "any":
            kind = rng.choice(["int", "text", "bytes", "container", "call", "shape", "dtype"])
        if kind == "int":
            self.out += _int(rng.choice(SIZES))
        elif kind == "code":
            self.out += _text(rng.choice(CODES))
        elif kind == "text":
            self.out += _text(rng.choice(["x" * rng.choice([1, 100, 4096]), "12", "1e5"]))
        elif kind == "latin1":
            self.out += _text("latin1")
        elif kind == "order":
            self.out += _text("C")
        elif kind in ("false", "true"):
            self.out += b"\x89" if kind == "false" else b"\x88"
        elif kind == "bytes":
            size = rng.choice([0, 1, 8, 256, 4096, 70000])
            self.out += (b"C" + bytes([size]) if size < 256 else b"B" + size.to_bytes(4, "little"))
            self.out += b"\x01" * size
        elif kind == "ndarray":
            self.out += NDARRAY_G
        elif kind == "shape":
            self.out += b"(" + b"".join(_int(rng.choice(SIZES)) for _ in range(rng.randint(0, 3)))
            self.out += b"t"
        elif kind == "dtype":
            self.call("dtype", level)
        elif kind == "container" or level > 3:
            opener, closer = rng.choice([(b"(", b"l"), (b"(", b"t"), (b"(", b"\x91")])
            self.out += opener
            for _ in range(rng.randint(0, 4)):
                self.value("any" if level < 3 else "int", level + 1)
            self.out += closer
        else:
            self.call(rng.choice(list(CALLS)), level)
        if rng.random() < 0.5:
            self.out += _put(self.memo)
            self.memo += 1

    def call(self, name, level):
        glob, usual, other = CALLS[name]
        self.out += glob + b"("
        for kind in (usual if self.rng.random() < 0.7 else other):
            self.value(kind, level + 1)
        self.out += b"tR"

    def statement(self):
        """One value appended to the program's list, or one call repeated over a memo GET."""
        rng = self.rng
        if self.memo and rng.random() < 0.3:
            glob = CALLS[rng.choice(list(CALLS))][0]
            item = rng.randrange(self.memo)
            self.out += glob + _put(self.memo) + b"0"
            self.memo += 1
            for _ in range(rng.choice([2, 50, 2000])):
                self.out += _get(self.memo - 1) + _get(item) + b"\x85Ra"
        else:
            self.value("any")
            self.out += b"a"


def random_programs(rng, count):
    """(name, pickle) of `count` programs over the allowed globals: values, calls of the
    allowed globals with arguments of the kinds they take (now and then of any kind),
    containers, the memo written and read again, calls repeated over one memo GET."""
    programs = []
    for number in range(count):
        program = Program(rng)
        for _ in range(rng.randint(1, 12)):
            program.statement()
        programs.append((f"random program {number}", bytes(program.out) + b"."))
    return programs


# --- the child --------------------------------------------------------------------------------

def reader_routes():
    """The upload and result routes of a DirectLineServer's application, called directly."""
    import types

    from solvarin_host_client.server import direct_line

    made = {}
    direct_line.uvicorn = types.SimpleNamespace(run=lambda app, **options: made.update(app=app))
    direct_line.DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port=1).start_server()
    routes = {route.path: route.endpoint for route in made["app"].routes}
    model = direct_line.UploadResultRequest

    def decode(text):
        """("refused", detail) or ("accepted", the stored value pickled again and read back)."""
        request = model(group_name="G", direct_exp_id=1, result=text, status="RUNNING")
        try:
            routes["/upload_result"](request=request)
        except direct_line.HTTPException as error:
            return "refused", f"{error.status_code} {error.detail}"
        try:
            record = routes["/get_result"](direct_exp_id=1, group_name="G")
        except direct_line.HTTPException as error:  # taken, but not to be pickled again
            return "not pickled again", f"{error.status_code} {error.detail}"
        try:
            return "accepted", pickle.loads(base64.b64decode(record.result))
        except Exception as error:  # pickled again in a form the library does not read
            return "not read back", f"{type(error).__name__}: {error}"

    return decode


def peak_and_resident():
    """VmHWM and VmRSS of this process, in bytes."""
    with open("/proc/self/status") as file:
        text = file.read()
    return [int(text.split(field + ":")[1].split()[0]) << 10 for field in ("VmHWM", "VmRSS")]


def child_main(args):
    import resource

    import sandbox

    # Kept open: writing "5" to it starts the peak resident size again from the current one
    # (the confined child may open no file for writing).
    clear_refs = os.open("/proc/self/clear_refs", os.O_WRONLY)
    sandbox.confine(args.root)
    progress = os.dup2(args.progress_fd, 1000 + args.progress_fd)
    os.close(args.progress_fd)
    import warnings

    warnings.simplefilter("ignore")
    import found_payloads

    decode = reader_routes()
    client_decode = found_payloads.client_route()

    def report(line):
        data = (json.dumps(line) + "\n").encode()
        while data:
            data = data[os.write(progress, data):]

    with open(args.cases) as file:
        all_cases = json.load(file)
    for index in range(args.start, args.stop):
        case = all_cases[index]
        report({"k": "case", "i": index})
        allowed = budget(len(base64.b64decode(case["data"]))) + SLACK_MEMORY
        line = {"k": "outcome", "i": index}
        for route, reader in [("server", decode), ("client", client_decode)]:
            if route == "client" and not case.get("client"):
                continue
            os.write(clear_refs, b"5")
            resident = peak_and_resident()[1]
            used = resource.getrusage(resource.RUSAGE_SELF)
            answer = reader(case["data"])
            done = resource.getrusage(resource.RUSAGE_SELF)
            grown = peak_and_resident()[0] - resident
            seconds = done.ru_utime + done.ru_stime - used.ru_utime - used.ru_stime
            if route == "server":
                outcome, value = answer
                line["o"] = outcome
            del answer
            if grown > allowed:
                line["grown"] = grown
                line["route"] = route
            if seconds > SLOW_LIMIT:
                line["seconds"] = seconds
                line["route"] = route
        if case["same"]:
            # What the library's reader makes of the value once the server pickled it again.
            expected = pickle.loads(pickle.dumps(pickle.loads(base64.b64decode(case["data"]))))
            if outcome != "accepted" or pickle.dumps(value, 4) != pickle.dumps(expected, 4):
                line["unequal"] = str(value)[:200]
        report(line)
        del value
    report({"k": "end"})
    sys.stdout.flush()
    sandbox.exit_now(0)


def repro_main(text):
    """Runs one case, unconfined, and prints what the reader answered."""
    import found_payloads

    outcome, value = reader_routes()(text)
    print("server:", outcome, value if outcome == "refused" else type(value).__name__)
    print("client:", *found_payloads.client_route()(text))


# --- the parent -------------------------------------------------------------------------------

def Child(case_file, start, stop):
    """One child running cases [start, stop) of the case file."""
    return SweepChild(Path(__file__).resolve(), "solvarin-reader-sweep-",
                      ["--cases", str(case_file), "--start", str(start), "--stop", str(stop)],
                      BUILD, HANG_LIMIT, CRASH_MARKS)


def reproduction(index, case):
    """One line that runs the case again: its Base64 text, or, for a long one, its index
    among the cases of this seed."""
    command = f"PYTHONPATH={BUILD}/python {PYTHON} {Path(__file__).resolve()}"
    if len(case["data"]) <= 4000:
        return f"{command} --repro {case['data']}"
    return (f"SOLVARIN_SWEEP_SEED={SEED} SOLVARIN_LONG_SWEEP={int(LONG)} {command} "
            f"--case {index}")


def sweep_slice(case_file, all_cases, start, stop):
    """Runs cases [start, stop) in children, a new child after each failure: (failures,
    figures)."""
    failures = []
    figures = {"accepted": 0, "refused": 0, "not pickled again": 0, "not read back": 0,
               "children": 0}
    while start < stop:
        child = Child(case_file, start, stop).wait()
        figures["children"] += 1
        for line in child.lines:
            if line["k"] == "outcome":
                figures[line["o"]] += 1
                case = all_cases[line["i"]]
                if "grown" in line:
                    failures.append(f"case {line['i']} ({case['name']}): the peak memory grew by "
                                    f"{line['grown'] >> 20} MiB on the {line['route']} route\n  "
                                    f"{reproduction(line['i'], case)}")
                if "seconds" in line:
                    failures.append(f"case {line['i']} ({case['name']}): the answer took "
                                    f"{line['seconds']:.1f} s on the {line['route']} route\n  "
                                    f"{reproduction(line['i'], case)}")
                if "unequal" in line:
                    failures.append(f"case {line['i']} ({all_cases[line['i']]['name']}): the "
                                    f"round trip of a real value gives {line['o']} "
                                    f"{line['unequal']}")
        trouble = child.trouble()
        if trouble is None:
            break
        cases_seen = [line["i"] for line in child.lines if line["k"] == "case"]
        failing = cases_seen[-1] if cases_seen else start
        case = all_cases[failing]
        tail = [line for line in child.stderr if line.strip()][-3:]
        failures.append(f"case {failing} ({case['name']}): {trouble}\n  "
                        f"{reproduction(failing, case)}" +
                        "".join(f"\n  | {line}" for line in tail))
        start = failing + 1
    return failures, figures


def run_sweep():
    all_cases = cases()
    folder = Path(tempfile.mkdtemp(prefix="solvarin-reader-cases-"))
    try:
        case_file = folder / "cases.json"
        case_file.write_text(json.dumps(all_cases))
        bounds = [len(all_cases) * k // WORKERS for k in range(WORKERS + 1)]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(lambda k: sweep_slice(case_file, all_cases, bounds[k],
                                                          bounds[k + 1]), range(WORKERS)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    failures = [f for found, _ in results for f in found]
    figures = {key: sum(f[key] for _, f in results) for key in results[0][1]}
    figures["cases"] = len(all_cases)
    figures["round trips"] = sum(case["same"] for case in all_cases)
    return failures, figures


def test_no_payload_takes_the_reader_down():
    started = time.monotonic()
    failures, figures = run_sweep()
    seconds = time.monotonic() - started
    print(f"\ndirect-line reader sweep (seed {SEED}{', long' if LONG else ''}): "
          f"{figures['cases']} cases ({figures['round trips']} round trips of real values), "
          f"{figures['accepted']} read, {figures['refused']} refused, "
          f"{figures['not pickled again']} read but not to be pickled again, "
          f"{figures['not read back']} pickled again in a form the library does not read, "
          f"{len(failures)} failures, "
          f"{figures['children']} children, {seconds:.1f} s")
    for failure in failures:
        print(failure)
    assert not failures, f"{len(failures)} failures:\n" + "\n".join(failures[:20])


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser()
    add_child_arguments(parser)
    parser.add_argument("--cases")
    parser.add_argument("--repro")
    parser.add_argument("--case", type=int)
    options = parser.parse_args()
    if options.case is not None:
        repro_main(cases()[options.case]["data"])
    elif options.repro:
        repro_main(options.repro)
    else:
        child_main(options)
