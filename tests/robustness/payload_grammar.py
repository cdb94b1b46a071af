"""A structure-aware generator of payloads for the direct line's reader: pickle streams
composed, opcode by opcode, of the forms the reader accepts, with the arguments an adversary
would give them, where flipping bytes of a seed would take for ever to get.

`generated(rng)` is (how it was made, bytes, the forms it is made of). What a payload holds,
each part drawn from `rng` alone (so one seed gives one payload on every run):

- numpy's makers at every argument position: numpy.dtype(code, align, copy) with its BUILD
  state (byte order, sub-array, names and fields, item size, alignment, flags, metadata),
  _reconstruct(class, shape, typecode) with or without its BUILD state (version, shape, dtype,
  fortran flag, data as bytes or as object items), _frombuffer(buffer, dtype or text, shape,
  order), scalar(dtype, data) and scalar(dtype) - each argument as numpy writes it, an odd
  value of its kind, or another value of the payload named again;
- item sizes past what a size holds: codes whose item size numpy gives as negative or far past
  the payload ('U536870912' is -2**31 in numpy 1.24), empty ones, sub-arrays, many fields;
- one value named many times through the memo: a dtype text of thousands of fields, a dtype,
  a list, a big int, given to a maker or a container over and over;
- nesting to the reader's bound (600 levels as pickle's writer counts them) and just past it,
  through lists, tuples, dicts, frozensets, object arrays and sub-array dtypes;
- keys that share one hash: -1 and -2, integral floats, multiples of 2**61 - 1, and tuples and
  frozensets of them, level over level, their parts named through the memo;
- cycles through lists, dicts, object arrays (an array holding itself among them), BUILD
  states and a dtype's metadata, returned, kept in a list, or dropped from the stack (POP)
  before STOP.

Plain values are written as pickle's writer writes them in the stream's protocol (2 to 5);
every payload ends in STOP.
"""
import itertools
import pickle
import struct

import numpy as np

M61 = 2**61 - 1  # an int's hash is its value modulo this prime
MOST_NESTING = 600  # the reader's bound, in the levels pickle's writer spends
MOST_UNSHARED = 256 << 10  # keys written out again, each part of each: past it, named again

CORE = {"multiarray": "numpy.core.multiarray", "numeric": "numpy.core.numeric"}

# Dtype codes by what they try: ordinary ones, empty items, item sizes past what 32 bits hold
# (negative in numpy's answer) or past any payload, sub-arrays, and field lists.
ORDINARY_CODES = ["?", "u1", "i1", "<i2", ">u4", "<i8", ">f8", "<f4", "c16", "<M8[s]", "m8",
                  ">m8[ns]", "S3", "<U2", "V8", "O", "f8", "b1"]
ODD_CODES = ["U536870912", "U268435456", "U1073741824", "S2147483648", "S2147483647",
             "V2147483648", "V4294967296", "V0", "S0", "U0", "(2,)f8", "(0,)f8", "(3,2)<i2",
             "(2,)O", "(1073741824,)u1", "(65536,65536)u1", "u1,U536870912", "u1,u1",
             "O,O", "(2,)f8,u1", "m8", "M8", "V1073741824", "U2147483647"]
# What stands for a size, a count, a flag or a version where numpy writes a small one.
ODD_NUMBERS = [0, 1, 2, 3, -1, -2, 255, 2**31 - 1, 2**31, -2**31, 2**32, 2**63 - 1, 2**63,
               -2**63, 2**64, 2**70, -2**70]
ODD_TEXTS = ["", "C", "F", "A", "K", "<", ">", "|", "=", "latin1", "\ud800", "x" * 300]

# Keys of one hash: -1 and -2 (CPython gives -1 the hash -2), the same as floats, and the
# multiples of 2**61 - 1 (all hash 0) and their floats.
COLLIDING_ATOMS = [[-1, -2, -1.0, -2.0], [0, M61, 2 * M61, 3 * M61, 5 * M61, 0.0]]


def _pack(fmt, value):
    return struct.pack(fmt, value)


class Grammar:
    def __init__(self, rng, protocol=None):
        self.rng = rng
        self.protocol = protocol or rng.choice([2, 3, 4, 4, 5])
        self.memo = 0  # the next memo index: every PUT takes the next one, as MEMOIZE does
        self.named = []  # (index, kind) of values put in the memo, to name again
        self.how = []
        self.forms = []

    # --- opcodes ---------------------------------------------------------------------------

    def put(self, kind):
        """A PUT of the value on top of the stack: (bytes, its memo index). Always with its
        index written out: the parts of a payload are made in another order than they stand
        in the stream, where MEMOIZE would take the index of its place."""
        index = self.memo
        self.memo += 1
        self.named.append((index, kind))
        return (b"q" + bytes([index]) if index < 256 else b"r" + _pack("<I", index)), index

    @staticmethod
    def get(index):
        return b"h" + bytes([index]) if index < 256 else b"j" + _pack("<I", index)

    def kept(self, data, kind):
        """`data` put in the memo: (bytes, index)."""
        opcode, index = self.put(kind)
        return data + opcode, index

    def plain(self, value):
        """`value` as pickle's writer writes it in this protocol (no memo, no frame)."""
        import io

        stream = io.BytesIO()
        pickler = pickle.Pickler(stream, self.protocol)
        pickler.fast = True
        pickler.dump(value)
        body = stream.getvalue()[2:-1]
        if body[:1] == b"\x95" and int.from_bytes(body[1:9], "little") == len(body) - 8:
            body = body[9:]  # the one frame, which counted the STOP cut off
        return body

    def text(self, value):
        data = value.encode("utf-8", "surrogatepass")
        if self.protocol >= 4 and len(data) < 256:
            return b"\x8c" + bytes([len(data)]) + data
        return b"X" + _pack("<I", len(data)) + data

    def int(self, value):
        if 0 <= value < 256:
            return b"K" + bytes([value])
        if 0 <= value < 65536:
            return b"M" + _pack("<H", value)
        if -2**31 <= value < 2**31:
            return b"J" + _pack("<i", value)
        data = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
        if len(data) < 256:
            return b"\x8a" + bytes([len(data)]) + data
        return b"\x8b" + _pack("<I", len(data)) + data

    def glob(self, module, name):
        if self.protocol >= 4:
            return self.text(module) + self.text(name) + b"\x93"
        return b"c" + module.encode() + b"\n" + name.encode() + b"\n"

    def tuple_of(self, items):
        if len(items) <= 3 and self.protocol >= 2:
            return b"".join(items) + [b")", b"\x85", b"\x86", b"\x87"][len(items)]
        return b"(" + b"".join(items) + b"t"

    def list_of(self, items):
        if not items:
            return b"]"
        if len(items) == 1 and self.rng.random() < 0.5:
            return b"]" + items[0] + b"a"
        return b"](" + b"".join(items) + b"e"

    def dict_of(self, pairs):
        return b"}" + (b"(" + b"".join(k + v for k, v in pairs) + b"u" if pairs else b"")

    def set_of(self, items):
        if self.protocol >= 4:
            return b"\x8f" + (b"(" + b"".join(items) + b"\x90" if items else b"")
        return self.glob("builtins", "set") + self.list_of(items) + b"\x85R"

    def frozenset_of(self, items):
        if self.protocol >= 4:
            return b"(" + b"".join(items) + b"\x91"
        return self.glob("builtins", "frozenset") + self.list_of(items) + b"\x85R"

    def call(self, callee, args):
        return callee + self.tuple_of(args) + b"R"

    def bytes_(self, data):
        return self.plain(bytes(data))

    def buffer(self, data):
        """A buffer for _frombuffer: a bytearray as this protocol writes one, or bytes."""
        if self.rng.random() < 0.3:
            return self.bytes_(data)
        if self.protocol >= 5:
            return b"\x96" + _pack("<Q", len(data)) + bytes(data)
        return self.plain(bytearray(data))

    # --- plain values ----------------------------------------------------------------------

    def atom(self):
        rng = self.rng
        value = rng.choice([None, True, False, 0, 1, -1, -2, 255, 2**31, -2**63, 2**64, M61,
                            10**40, 0.0, -0.0, 1.5, -1.0, -2.0, float("inf"), float("nan"),
                            2.0**61, "", "a", "\ud800", "量子", b"", b"\x00\xff", 1 + 2j,
                            bytearray(b"xy"), "x" * 300])
        return self.plain(value)

    def value(self, depth=0):
        """One value of any kind the reader builds, `depth` deep in the payload."""
        rng = self.rng
        if self.named and rng.random() < 0.12:
            return self.get(rng.choice(self.named)[0])
        if depth > 5 or rng.random() < 0.3:
            return self.atom()
        kind = rng.choice(["list", "tuple", "dict", "set", "frozenset", "dtype", "array",
                           "scalar", "frombuffer", "list", "dict"])
        if kind in ("dtype", "array", "scalar", "frombuffer"):
            return getattr(self, kind)(depth + 1)
        items = [self.value(depth + 1) for _ in range(rng.randint(0, 4))]
        if kind == "list":
            made, index = self.kept(b"]", "list")
            return made + (b"(" + b"".join(items) + b"e" if items else b"")
        if kind == "tuple":
            return self.tuple_of(items)
        if kind == "dict":
            made, index = self.kept(b"}", "dict")
            keys = [self.key() for _ in items]
            return made + (b"(" + b"".join(k + v for k, v in zip(keys, items)) + b"u"
                           if items else b"")
        keys = [self.key() for _ in range(rng.randint(0, 4))]
        return self.set_of(keys) if kind == "set" else self.frozenset_of(keys)

    def key(self):
        rng = self.rng
        if rng.random() < 0.3:
            return self.colliding_key(rng.randint(0, 2), rng.randint(1, 3))
        return self.plain(rng.choice([0, 1, -1, -2, -1.0, 2.0**61, "k", b"k", None, (1, -1),
                                      frozenset({-1}), M61, 1j]))

    def colliding_key(self, level, width):
        """One key of a family that shares a hash (see colliding_keys)."""
        return self.write_key(next(iter(self.colliding_keys(level, width, 1, self.rng))), {})

    def colliding_keys(self, level, width, count, rng):
        """Up to `count` distinct keys that share one hash (see `colliding_keys` below), the
        family and the kind of each level drawn from `rng`."""
        # A first level of tuples makes the pool the frozensets above choose from.
        kinds = [rng.choice(["tuple", "tuple", "frozenset"])] if level else []
        kinds += [rng.choice(["tuple", "frozenset", "frozenset"]) for _ in range(level - 1)]
        return colliding_keys(rng.choice(COLLIDING_ATOMS), kinds, width, count)

    def write_key(self, key, shared):
        """A key of tuples, frozensets and atoms; each tuple or frozenset met again is named
        through the memo (`shared`: id of the key -> memo index; the keys of one family are
        made of the same objects of the level below), or written out again where `shared` is
        None, so that no two keys share a part and no comparison ends at an identity."""
        if isinstance(key, (tuple, frozenset)) and key:
            if shared is not None and id(key) in shared:
                return self.get(shared[id(key)])
            items = [self.write_key(item, shared) for item in
                     (key if isinstance(key, tuple) else sorted(key, key=repr))]
            made = self.tuple_of(items) if isinstance(key, tuple) else self.frozenset_of(items)
            if shared is None:
                return made
            made, shared[id(key)] = self.kept(made, "key")
            return made
        if isinstance(key, int) and self.rng.random() < 0.2:
            return self.plain(float(key))  # equal, and of one hash
        return self.plain(key)

    # --- numpy's makers --------------------------------------------------------------------

    def code(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.45:
            return rng.choice(ORDINARY_CODES)
        if roll < 0.85:
            return rng.choice(ODD_CODES)
        return ",".join(rng.choice(["u1", "f8", "O", "U536870912", "S0", "(2,)i2"])
                        for _ in range(rng.randint(2, 40)))

    def dtype(self, depth=0, code=None, state="maybe"):
        """numpy.dtype(code, False, True) and its BUILD state, as numpy writes one (`code` a
        text or a dtype) or with odd parts."""
        rng = self.rng
        code = code if code is not None else self.code()
        written, parts = numpy_reduce(code)
        if rng.random() < 0.2 and isinstance(code, str):
            written = code
        text = self.text(written) if rng.random() < 0.9 else self.position(depth)
        args = [text, self.plain(False), self.plain(True)]
        if rng.random() < 0.1:
            args[rng.randrange(3)] = self.position(depth)
        made = self.call(self.glob("numpy", "dtype"), args)
        if state == "maybe":
            state = rng.random() < 0.85
        if state:
            made += self.dtype_state(parts, depth) + b"b"
        return made

    def dtype_state(self, parts, depth):
        """A dtype's BUILD state: numpy's own (`parts`), parts of it changed now and then."""
        rng = self.rng
        made = list(parts)
        if rng.random() < 0.4:
            spot = rng.randrange(len(made))
            made[spot] = rng.choice([rng.choice(ODD_NUMBERS), rng.choice(ODD_TEXTS), None,
                                     (np.dtype("u1"), (2,)), ("a",), {"a": (np.dtype("u1"), 0)}])
        if rng.random() < 0.2:  # metadata, made a fourth version of the state as numpy does
            made = [4] + made[1:8] + ["METADATA"]
        if rng.random() < 0.05:
            made = made[:rng.randrange(len(made))]
        return self.tuple_of([self.state_part(part, depth) for part in made])

    def state_part(self, part, depth):
        """A part of a state, numpy's dtypes in it written by the dtype maker."""
        if isinstance(part, str) and part == "METADATA":
            return self.dict_of([(self.plain("m"), self.value(depth + 1))])
        if isinstance(part, np.dtype):
            return self.dtype(depth + 1, code=part, state=True)
        if isinstance(part, tuple):
            return self.tuple_of([self.state_part(item, depth) for item in part])
        if isinstance(part, dict):
            return self.dict_of([(self.plain(k), self.state_part(v, depth))
                                 for k, v in part.items()])
        return self.plain(part)

    def position(self, depth):
        """What stands at an argument position instead of what numpy writes there."""
        rng = self.rng
        roll = rng.random()
        if roll < 0.3 and self.named:
            return self.get(rng.choice(self.named)[0])
        if roll < 0.6:
            return self.plain(rng.choice(ODD_NUMBERS + ODD_TEXTS + [None, (), b"b", b""]))
        return self.value(depth + 1) if depth < 5 else self.atom()

    def shape(self):
        rng = self.rng
        if rng.random() < 0.7:
            return tuple(rng.randint(0, 4) for _ in range(rng.choice([0, 1, 1, 2])))
        return tuple(rng.choice(ODD_NUMBERS) for _ in range(rng.randint(1, 3)))

    def array(self, depth=0):
        """_reconstruct(ndarray, (0,), b'b') and its BUILD state (1, shape, dtype, fortran,
        data): bytes of the right length or not, object items, odd flags."""
        rng = self.rng
        args = [self.glob("numpy", "ndarray"), self.plain((0,)), self.plain(b"b")]
        if rng.random() < 0.25:
            spot = rng.randrange(3)
            args[spot] = self.text(self.code()) if spot == 2 and rng.random() < 0.5 else \
                self.position(depth)
        made = self.call(self.glob(CORE["multiarray"], "_reconstruct"), args)
        made, index = self.kept(made, "array")
        if rng.random() < 0.07:
            return made  # never built
        code = rng.choice(["O", "O"] + ORDINARY_CODES + ODD_CODES[:12])
        shape = self.shape()
        count = int(np.prod([n for n in shape if 0 <= n < 2**20], dtype=np.int64)) if \
            shape else 1
        if code == "O" or (code in ODD_CODES and "O" in code):
            items = [self.get(index) if rng.random() < 0.1 else self.value(depth + 1)
                     for _ in range(min(count, 6))]
            data = self.list_of(items)
        else:
            size = item_size(code)
            length = min(size * count, 1 << 16)
            length = rng.choice([length, length, max(length - 1, 0), length + 1, 0])
            data = self.bytes_(bytes(rng.randrange(256) for _ in range(min(length, 64))) +
                               bytes(max(length - 64, 0)))
        fortran = self.plain(rng.choice([False, False, True, 0, 1, 2, 2**70, -2**70, None]))
        parts = [self.plain(1), self.plain(shape), self.dtype(depth + 1, code=code, state=True),
                 fortran, data]
        if rng.random() < 0.15:
            parts[rng.randrange(5)] = self.position(depth)
        return made + self.tuple_of(parts) + b"b"

    def frombuffer(self, depth=0):
        """_frombuffer(buffer, dtype, shape, order), as protocol 5 writes an array."""
        rng = self.rng
        code = self.code()
        shape = self.shape()
        size = item_size(code)
        count = int(np.prod([n for n in shape if 0 <= n < 2**20], dtype=np.int64))
        length = min(size * count, 1 << 16)
        length = rng.choice([length, length, 0, length + 1, max(length - 1, 0)])
        dtype = self.dtype(depth + 1, code=code, state=True) if rng.random() < 0.6 else \
            self.text(code)
        order = self.plain(rng.choice(["C", "C", "F", "A", "K", "", None, 0]))
        args = [self.buffer(bytes(length)), dtype, self.plain(shape), order]
        if rng.random() < 0.15:
            args[rng.randrange(4)] = self.position(depth)
        return self.call(self.glob(CORE["numeric"], "_frombuffer"), args)

    def scalar(self, depth=0):
        """scalar(dtype, data), scalar(dtype('O'), object) or scalar(dtype)."""
        rng = self.rng
        code = rng.choice(["O"] + ORDINARY_CODES + ODD_CODES)
        dtype = self.dtype(depth + 1, code=code)
        size = item_size(code)
        roll = rng.random()
        if roll < 0.15:
            args = [dtype]
        elif code == "O" or roll < 0.3:
            args = [dtype, self.value(depth + 1)]
        else:
            length = rng.choice([size, size, 0, size + 1, max(size - 1, 0)])
            args = [dtype, self.bytes_(bytes(min(length, 1 << 16)))]
        return self.call(self.glob(CORE["multiarray"], "scalar"), args)

    # --- forms that cost past their size ---------------------------------------------------

    def named_many_times(self):
        """One value put once and named `times` times: a dtype text of many fields given to a
        maker, a dtype, a list, a big int."""
        rng = self.rng
        times = rng.choice([2, 8, 64, 64, 140, 300])
        kind = rng.choice(["text", "text", "text", "dtype", "list", "int", "array"])
        if kind == "text":
            fields = rng.choice([100, 1000, 10_000, 10_000, 30_000, 100_000])
            times = min(times, 6_400_000 // fields)  # 64 namings of 100,000 fields at most
            item = rng.choice(["u1", "f8", "O", "S0", "u1"])
            shared, index = self.kept(self.text(",".join([item] * fields)), "text")
            maker = rng.choice(["dtype", "frombuffer", "reconstruct", "scalar", "state"])
            self.how.append(f"a text of {fields} fields named {times} times by {maker}")
            calls = [self.named_maker(maker, self.get(index)) for _ in range(times)]
        else:
            made = {"dtype": lambda: self.dtype(), "list": lambda: self.value(),
                    "int": lambda: self.int(rng.choice([10**4000, -2**30000])),
                    "array": lambda: self.array()}[kind]()
            shared, index = self.kept(made, kind)
            self.how.append(f"a {kind} named {times} times")
            calls = [self.named_maker(rng.choice(["list", "scalar", "dtype", "state"]),
                                      self.get(index)) for _ in range(times)]
        return shared + b"0" + self.list_of(calls)

    def named_maker(self, maker, argument):
        if maker == "dtype":
            return self.call(self.glob("numpy", "dtype"), [argument, self.plain(False),
                                                            self.plain(True)])
        if maker == "frombuffer":
            return self.call(self.glob(CORE["numeric"], "_frombuffer"), [
                self.bytes_(b""), argument, self.plain((0,)), self.plain("C")])
        if maker == "reconstruct":
            return self.call(self.glob(CORE["multiarray"], "_reconstruct"), [
                self.glob("numpy", "ndarray"), self.plain((0,)), argument])
        if maker == "scalar":
            return self.call(self.glob(CORE["multiarray"], "scalar"), [argument])
        if maker == "state":  # as an object array's item
            return self.call(self.glob(CORE["multiarray"], "_reconstruct"), [
                self.glob("numpy", "ndarray"), self.plain((0,)), self.plain(b"b")]) + \
                self.tuple_of([self.plain(1), self.plain((1,)), self.dtype(code="O", state=True),
                               self.plain(False), self.list_of([argument])]) + b"b"
        return self.list_of([argument])

    def nesting(self):
        """A chain of one kind of container to about the reader's bound."""
        rng = self.rng
        kind, levels = rng.choice([("list", 2), ("tuple", 1), ("dict", 2), ("frozenset", 1),
                                   ("set", 2), ("array", 4), ("subarray", 3), ("mixed", 2)])
        count = MOST_NESTING // levels + rng.choice([-3, -1, 0, 0, 1, 2, 5])
        self.how.append(f"{kind} nested {count} deep")
        inner = self.atom()
        if kind == "subarray":
            made = self.text("u1") + b"\x89\x88\x87"
            made = self.glob("numpy", "dtype") + made + b"R" + \
                self.plain((3, "|", None, None, None, -1, -1, 0)) + b"b"
            for _ in range(count):
                state = self.tuple_of([self.plain(3), self.plain("|"),
                                       self.tuple_of([made, self.plain((1,))]), self.plain(None),
                                       self.plain(None), self.plain(1), self.plain(1),
                                       self.plain(0)])
                made = self.call(self.glob("numpy", "dtype"), [
                    self.text("V1"), self.plain(False), self.plain(True)]) + state + b"b"
            return made
        value = inner
        for i in range(count):
            step = kind if kind != "mixed" else rng.choice(["list", "tuple", "dict", "array"])
            if step == "list":
                value = b"]" + value + b"a"
            elif step == "tuple":
                value = value + b"\x85"
            elif step == "dict":
                value = b"}" + self.plain("k") + value + b"s"
            elif step == "frozenset":
                value = self.frozenset_of([self.plain(i) + value + b"\x86"])
            elif step == "set":
                value = self.set_of([self.plain(i) + value + b"\x86"])
            else:
                value = self.call(self.glob(CORE["multiarray"], "_reconstruct"), [
                    self.glob("numpy", "ndarray"), self.plain((0,)), self.plain(b"b")]) + \
                    self.tuple_of([self.plain(1), self.plain((1,)),
                                   self.dtype(code="O", state=True), self.plain(False),
                                   b"]" + value + b"a"]) + b"b"
        return value

    def keys_of_one_hash(self):
        """A dict, set or frozenset of keys that share one hash, their parts named through the
        memo, or one such key named many times."""
        rng = self.rng
        level = rng.choice([0, 1, 2, 2, 3, 3, 4])
        width = rng.choice([2, 3, 4, 8])
        count = rng.choice([16, 64, 256, 700]) if level else 6
        keys = self.colliding_keys(level, width, count, rng)
        where = rng.choice(["dict", "set", "frozenset", "set()"])
        self.how.append(f"{len(keys)} keys of one hash, level {level}, width {width}, "
                        f"in a {where}")
        if rng.random() < 0.5:
            made = self.keys_in(keys, where, share=False)
            if len(made) <= MOST_UNSHARED:
                self.how[-1] += ", no part shared"
                return made
        return self.keys_in(keys, where)

    def keys_in(self, keys, where, share=True):
        """`keys` as a dict's ("dict"), a set's, a frozenset's or set()'s of a list, each part
        met again named through the memo (or, not `share`, written out again)."""
        shared = {} if share else None
        written = [self.write_key(key, shared) for key in keys]
        if where == "dict":
            return self.dict_of([(key, self.plain(None)) for key in written])
        if where == "set":
            return self.set_of(written)
        if where == "frozenset":
            return self.frozenset_of(written)
        return self.glob("builtins", "set") + self.list_of(written) + b"\x85R"

    def cycle(self):
        """Containers that hold each other: returned, kept in a list, or dropped (POP)."""
        rng = self.rng
        kind = rng.choice(["list", "dict", "array and list", "array itself", "metadata",
                           "state", "dtype metadata itself"])
        self.how.append(f"a cycle through {kind}")
        if kind == "list":
            made, index = self.kept(b"]", "list")
            return made + self.get(index) + b"a"
        if kind == "dict":
            made, index = self.kept(b"}", "dict")
            return made + self.plain("self") + self.get(index) + b"s"
        empty, lst = self.kept(b"]", "list")
        array, arr = self.kept(self.call(self.glob(CORE["multiarray"], "_reconstruct"), [
            self.glob("numpy", "ndarray"), self.plain((0,)), self.plain(b"b")]), "array")
        if kind in ("array and list", "array itself", "state"):
            item = self.get(arr) if kind == "array itself" else self.get(lst)
            if kind == "state":
                item = self.tuple_of([self.get(lst)])
            built = array + self.tuple_of([
                self.plain(1), self.plain((1,)), self.dtype(code="O", state=True),
                self.plain(False), self.list_of([item])]) + b"b"
            return empty + b"0" + built + b"0" + self.get(lst) + self.get(arr) + b"a"
        # A list named in an object dtype's metadata, then an array of that dtype appended
        # to the list (or the dtype itself).
        dtype = self.call(self.glob("numpy", "dtype"), [self.text("O"), self.plain(False),
                                                         self.plain(True)])
        dtype += self.tuple_of([self.plain(4), self.plain("|"), self.plain(None),
                                self.plain(None), self.plain(None), self.plain(-1),
                                self.plain(-1), self.plain(63),
                                self.dict_of([(self.plain("m"), self.get(lst))])]) + b"b"
        dtype, dt = self.kept(dtype, "dtype")
        if kind == "dtype metadata itself":
            return empty + b"0" + dtype + b"0" + self.get(lst) + self.get(dt) + b"a"
        built = array + self.tuple_of([self.plain(1), self.plain((1,)), self.get(dt),
                                       self.plain(False), self.list_of([self.plain(None)])])
        return empty + b"0" + dtype + b"0" + built + b"b0" + self.get(lst) + self.get(arr) + \
            b"a"

    # --- the payload -----------------------------------------------------------------------

    FORMS = ["value", "dtype", "array", "frombuffer", "scalar", "named_many_times", "nesting",
             "keys_of_one_hash", "cycle"]
    WEIGHTS = [20, 12, 14, 10, 10, 3, 4, 6, 8]

    def payload(self):
        rng = self.rng
        parts = []
        for _ in range(rng.choice([1, 1, 1, 2, 3])):
            form = rng.choices(self.FORMS, self.WEIGHTS)[0]
            self.forms.append(form)
            if form not in ("named_many_times", "nesting", "keys_of_one_hash", "cycle"):
                self.how.append(form)
            parts.append(getattr(self, form)())
        # The parts in a list, or each but the last dropped from the stack before STOP.
        if len(parts) > 1 and rng.random() < 0.5:
            body = b"".join(part + b"0" for part in parts[:-1]) + parts[-1]
            self.how.append("all but the last popped")
        else:
            body = parts[0] if len(parts) == 1 else self.list_of(parts)
        head = b"\x80" + bytes([self.protocol])
        return f"protocol {self.protocol}: " + ", ".join(self.how), head + body + b"."


def colliding_keys(family, kinds, width, count):
    """Up to `count` distinct keys that share one hash: level 0 the distinct atoms of
    `family`, each level above (its kind in `kinds`) tuples of `width` keys of the level below
    (every choice at every place), or frozensets of `width` distinct keys of the level below
    (fewer where the level has no more): a frozenset's hash is made of its items' hashes, so
    that every frozenset of one size of them shares one, and comparing two compares their
    items with each other, level under level. The keys of a level are made of the same
    objects of the level below, which a writer can name through the memo."""
    pool = list(dict.fromkeys(family))  # -1.0 equals -1: kept once
    for kind in kinds:
        if kind == "tuple":
            made = itertools.product(pool, repeat=width)
        else:
            made = itertools.combinations(pool, max(1, min(width, len(pool) - 1)))
        made = itertools.islice(made, max(count, 64))
        pool = [tuple(items) if kind == "tuple" else frozenset(items) for items in made]
    return pool[:count]


def item_size(code):
    """numpy's item size of dtype `code` where it is one a payload can fill, else 1."""
    try:
        return max(np.dtype(code).itemsize, 0)
    except Exception:  # noqa: BLE001 - a code numpy refuses
        return 1


def numpy_reduce(code):
    """(the text numpy writes, its state) of numpy's pickle of dtype `code`; the text itself
    and a state of plain parts where numpy refuses it."""
    try:
        made = (code if isinstance(code, np.dtype) else np.dtype(code)).__reduce__()
        return made[1][0], made[2]
    except Exception:  # noqa: BLE001 - a code numpy refuses: a state of plain parts
        return str(code), (3, "|", None, None, None, -1, -1, 0)


def generated(rng):
    """(how, bytes, the forms it is made of) of one payload drawn from `rng`."""
    grammar = Grammar(rng)
    how, data = grammar.payload()
    return how, data, grammar.forms
