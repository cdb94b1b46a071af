"""What the direct line's payload reader is measured against: the standard library's unpickler
restricted to the reader's allow-list, and a comparison strict enough to tell any difference a
caller could see.

`reference_loads(data)` is `pickle.loads(data)` through a `pickle.Unpickler` whose
`find_class` takes exactly the globals the reader takes (`allowed_global` of
src/solvarin_host_client/plain_pickle.hpp) and refuses any other in the reader's words.

`difference(a, b)` is None when `b` is what `a` is, type for type and value for value, else
the first difference as text: exact types (a bool is no int, a numpy float64 no float), floats
and complex numbers bit for bit (NaN equal to the same NaN, -0.0 not 0.0), dict order, set
items matched by value and then compared by type, numpy arrays by dtype (its whole pickled
state, the memo aside: byte order, fields, offsets, alignment, metadata), shape, contiguity,
writeability, alignment and bytes (object items compared as values), and sharing: wherever
one object (a container, an array) stands in two places of `a`, one object stands in those
places of `b`, and nowhere else.
"""
import io
import pickle
import pickletools
import struct

import numpy as np

_BUILTINS = {"complex", "bytearray", "set", "frozenset", "bytes"}
_CORE_NAMES = {"multiarray": {"_reconstruct", "scalar"}, "numeric": {"_frombuffer"}}


def allowed_global(module, name):
    """The reader's allow-list: plain data's constructors and numpy's arrays, dtypes and
    scalars in the forms numpy writes them."""
    if module in ("builtins", "__builtin__"):
        return name in _BUILTINS
    if module == "_codecs":
        return name == "encode"
    if module == "numpy":
        return name in ("ndarray", "dtype")
    for core in ("numpy.core.", "numpy._core."):
        if module.startswith(core):
            return name in _CORE_NAMES.get(module[len(core):], ())
    return False


class ReferenceUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if not allowed_global(module, name):
            raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden")
        return super().find_class(module, name)


def reference_loads(data):
    return ReferenceUnpickler(io.BytesIO(data)).load()


# The library's unpickler keeps its memo as an array twice as long as the largest index
# stored (PUT 2**28 asks it for 4 GiB), and makes a counted byte array at its declared size
# before it reads its bytes. Where no cap on the process turns that into a MemoryError (the
# fuzz target runs in its own), the reference gives no verdict past these bounds.
MEMO_BOUND = 1 << 20
SIZE_BOUND = 1 << 26


_OPCODES = {op.code.encode("latin-1"): op for op in pickletools.opcodes}
_COUNT_WIDTHS = {pickletools.TAKEN_FROM_ARGUMENT1: (1, False),
                 pickletools.TAKEN_FROM_ARGUMENT4: (4, True),
                 pickletools.TAKEN_FROM_ARGUMENT4U: (4, False),
                 pickletools.TAKEN_FROM_ARGUMENT8U: (8, False)}


def _demands(data):
    """("memo", index) for each index PUT, BINPUT and LONG_BINPUT store and ("size", n) for
    each count a counted opcode declares, each argument read as the library's unpickler reads
    it (a PUT line's digits end at a NUL), until STOP, the end of the bytes, or what it would
    stop at; ("straddle", 1) for an opcode whose argument runs past the end of its frame,
    which the library's unpickler reads from the bytes after the frame instead, dropping the
    frame's last ones (an argument this reading does not follow)."""
    at = start = 0
    frame_end = None
    while at < len(data):
        if frame_end is not None and start < frame_end < at:
            yield "straddle", 1
            return
        start = at
        op = _OPCODES.get(data[at:at + 1])
        at += 1
        if op is None or op.name == "STOP":
            return
        if op.arg is None:
            continue
        width = op.arg.n
        if width == pickletools.UP_TO_NEWLINE:
            for _ in range(2 if op.arg.name == "stringnl_noescape_pair" else 1):
                end = data.find(b"\n", at)
                if end < 0:
                    return
                line, at = data[at:end], end + 1
            if op.name == "PUT":
                try:
                    yield "memo", int(line.split(b"\0")[0])
                except ValueError:
                    return
        elif width > 0:
            if op.name in ("BINPUT", "LONG_BINPUT"):
                yield "memo", int.from_bytes(data[at:at + width], "little")
            if op.name == "FRAME":
                frame_end = at + width + int.from_bytes(data[at:at + width], "little")
            at += width
        else:
            size, signed = _COUNT_WIDTHS[width]
            count = int.from_bytes(data[at:at + size], "little", signed=signed)
            yield "size", count
            at += size + max(count, 0)


def needs_too_much(data):
    """Whether the library's unpickler could allocate past the bounds above for `data`: a
    memo index past MEMO_BOUND, a counted opcode declaring more than SIZE_BOUND bytes, or an
    argument read past its frame's end (whatever it then reads)."""
    bounds = {"memo": MEMO_BOUND, "size": SIZE_BOUND, "straddle": 0}
    return any(value > bounds[kind] for kind, value in _demands(data))


def bounded_reference_loads(data):
    """reference_loads, or MemoryError where it could allocate past the bounds above."""
    if needs_too_much(data):
        raise MemoryError("the library's unpickler could allocate past the reference's bounds")
    return reference_loads(data)


def outcome(call, *args):
    """("read", value) or ("refused", exception) of call(*args)."""
    try:
        return "read", call(*args)
    except Exception as error:  # noqa: BLE001 - every refusal is compared
        return "refused", error


# --- the comparison -----------------------------------------------------------------------------

# Objects whose identity the pickle carries: the memo makes one object of each of them, met
# again wherever the pickle names it again (empty immutable ones are the interpreter's own).
_SHARED_KINDS = (list, dict, set, bytearray, np.ndarray)
_IMMUTABLE_SHARED = (tuple, frozenset)


def _carries_identity(value):
    if isinstance(value, _SHARED_KINDS):
        return True
    return isinstance(value, _IMMUTABLE_SHARED) and len(value) > 0


def difference(a, b):
    return _Comparison().diff(a, b, "value")


def _short(value):
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _float_bits(x):
    return struct.pack("<d", x)


def _dtype_state(dtype):
    """A dtype's whole pickled state, without the memo: which of its equal texts and
    sub-dtypes are one object is no part of its value."""
    out = io.BytesIO()
    pickler = pickle.Pickler(out, 4)
    pickler.fast = True
    pickler.dump(dtype)
    return out.getvalue()


def _canonical(value):
    """A text of `value` that neither a set's order nor a NaN's identity changes (a NaN hashes
    by its identity, so that a set holding one iterates in an order of its own)."""
    if isinstance(value, (set, frozenset)):
        return type(value).__name__ + "{" + ",".join(sorted(map(_canonical, value))) + "}"
    if isinstance(value, tuple):
        return "(" + ",".join(map(_canonical, value)) + ")"
    if isinstance(value, float):
        return "float " + _float_bits(value).hex()
    return repr(value)


class _Comparison:
    def __init__(self):
        self.pairs = {}  # id(a) -> b, for the objects that carry identity
        self.backs = {}  # id(b) -> a
        self.kept = []  # what the pairs name stays alive while they are compared

    def diff(self, a, b, where):
        if type(a) is not type(b):
            return f"{where}: {type(a).__name__} against {type(b).__name__}"
        if _carries_identity(a):
            seen_a, seen_b = self.pairs.get(id(a)), self.backs.get(id(b))
            if seen_a is not None or seen_b is not None:
                if seen_a is b and seen_b is a:
                    return None
                return f"{where}: the sharing differs (one object in one, two in the other)"
            self.pairs[id(a)], self.backs[id(b)] = b, a
            self.kept += [a, b]
        if isinstance(a, np.ndarray):
            return self._array(a, b, where)
        if isinstance(a, np.dtype):
            if _dtype_state(a) != _dtype_state(b):
                return f"{where}: dtype {a!r} against {b!r}"
            return None
        if isinstance(a, np.generic):
            if _dtype_state(a.dtype) != _dtype_state(b.dtype):
                return f"{where}: scalar of {a.dtype!r} against {b.dtype!r}"
            if a.dtype.hasobject:
                return self.diff(a.item(), b.item(), where + ".item()")
            if a.tobytes() != b.tobytes():
                return f"{where}: scalar {_short(a)} against {_short(b)}"
            return None
        if isinstance(a, float):
            return None if _float_bits(a) == _float_bits(b) else f"{where}: {a!r} against {b!r}"
        if isinstance(a, complex):
            same = (_float_bits(a.real), _float_bits(a.imag)) == (_float_bits(b.real),
                                                                  _float_bits(b.imag))
            return None if same else f"{where}: {a!r} against {b!r}"
        if isinstance(a, (list, tuple)):
            if len(a) != len(b):
                return f"{where}: {len(a)} items against {len(b)}"
            for i, (x, y) in enumerate(zip(a, b)):
                found = self.diff(x, y, f"{where}[{i}]")
                if found:
                    return found
            return None
        if isinstance(a, dict):
            if len(a) != len(b):
                return f"{where}: {len(a)} keys against {len(b)}"
            for i, ((ka, va), (kb, vb)) in enumerate(zip(a.items(), b.items())):
                found = self.diff(ka, kb, f"{where}.keys()[{i}]") or \
                    self.diff(va, vb, f"{where}[{_short(ka)}]")
                if found:
                    return found
            return None
        if isinstance(a, (set, frozenset)):
            return self._set(a, b, where)
        if a != b:
            return f"{where}: {_short(a)} against {_short(b)}"
        return None

    def _set(self, a, b, where):
        """Items matched by value (then compared type for type); NaNs, which match no value,
        by their bits."""
        if len(a) != len(b):
            return f"{where}: {len(a)} items against {len(b)}"
        by_value = {item: item for item in b}
        unmatched = []
        for item in a:
            if item in by_value:
                found = self.diff(item, by_value.pop(item), f"{where}{{{_short(item)}}}")
                if found:
                    return found
            else:
                unmatched.append(item)
        rest = sorted(by_value, key=_canonical)
        for x, y in zip(sorted(unmatched, key=_canonical), rest):
            found = self.diff(x, y, f"{where}{{{_short(x)}}}")
            if found:
                return found
        if len(unmatched) != len(rest):
            return f"{where}: the items differ"
        return None

    def _array(self, a, b, where):
        if _dtype_state(a.dtype) != _dtype_state(b.dtype):
            return f"{where}: dtype {a.dtype!r} against {b.dtype!r}"
        if a.shape != b.shape:
            return f"{where}: shape {a.shape} against {b.shape}"
        for flag in ("C_CONTIGUOUS", "F_CONTIGUOUS", "WRITEABLE", "ALIGNED"):
            if a.flags[flag] != b.flags[flag]:
                return f"{where}: {flag} {a.flags[flag]} against {b.flags[flag]}"
        if a.dtype.hasobject:
            return self.diff(a.tolist(), b.tolist(), where + ".tolist()")
        if a.tobytes("A") != b.tobytes("A"):
            return f"{where}: the arrays' bytes differ"
        return None

