"""Odd bytes for the toolkit's native msgpack decoder (`support::decode_msgpack`, reached
through the test module solvarin_probe.toolkit): it decodes what it can itself and leaves
the rest to the library (NotImplemented here). Seeded values of every kind msgpack holds
are packed, then truncated, flipped, given huge lengths and counts, and joined by crafted
inputs (nesting at and past the limits, container keys, ext types, huge declared sizes,
bad UTF-8). In a sweep child each input is decoded three ways, each compared with
`msgpack.unpackb`: with a hook for the maps that hold a marker key (msgpack-numpy's
b"nd" and b"complex"), with a hook for every map (the calls compared too) and without a
hook. Where the native decoder answers, the library must give the same value of the same
types. A crash, a hang or a disagreement names its case with a one-line reproduction.

Seeded (SOLVARIN_SWEEP_SEED); about 3,000 inputs by default, ten times as many with
SOLVARIN_LONG_SWEEP=1.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import odd_bytes  # noqa: E402

MODULE = "test_reader_msgpack"
MARKERS = [b"nd", b"complex"]


# --- in the child: one input, decoded both ways ---------------------------------------------

def _same(a, b):
    if isinstance(a, dict):
        return type(b) is dict and len(a) == len(b) and all(
            map(_same, a, b)) and all(map(_same, a.values(), b.values()))
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(_same, a, b))
    return type(a) is type(b) and (a == b or (a != a and b != b))


def _marked():
    """A hook for msgpack-numpy's maps that leaves every other map as it is."""
    return lambda m: ("marked", repr(sorted(map(repr, m)))) if any(
        type(k) is bytes and k in MARKERS for k in m) else m


def _counting(calls):
    def hook(m):
        calls.append(repr(m))
        return ("map", len(calls))
    return hook


def _answer(call):
    try:
        return "value", call()
    except Exception as error:  # the error is the answer compared
        return "error", type(error).__name__


def check_msgpack(data):
    """Decodes `data` natively and with msgpack.unpackb, three ways; raises Disagreement
    where the native decoder answers and the library does not give the same."""
    import msgpack
    from solvarin_probe import toolkit

    def library(hook):
        options = {} if hook is None else {"object_hook": hook}
        return _answer(lambda: msgpack.unpackb(data, strict_map_key=False, **options))

    ours_calls, their_calls = [], []
    ways = [
        ("marked maps", lambda: toolkit.decode_msgpack(data, _marked(), MARKERS),
         lambda: library(_marked()), None),
        ("every map", lambda: toolkit.decode_msgpack(bytearray(data), _counting(ours_calls), []),
         lambda: library(_counting(their_calls)), (ours_calls, their_calls)),
        ("no hook", lambda: toolkit.decode_msgpack(memoryview(data), None, []),
         lambda: library(None), None),
    ]
    for name, native_call, library_call, calls in ways:
        native = _answer(native_call)
        if native == ("value", NotImplemented):
            continue  # left to the library
        theirs = library_call()
        if native[0] != theirs[0] or not _same(native[1], theirs[1]) or (
                calls and calls[0] != calls[1]):
            raise odd_bytes.Disagreement(
                f"{name}: native {str(native)[:120]} / library {str(theirs)[:120]}")


# --- in the test: the inputs -----------------------------------------------------------------

INTS = [0, 1, 127, 128, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1,
        2**63, 2**64 - 1, -1, -32, -33, -128, -129, -2**15, -2**15 - 1, -2**31, -2**31 - 1,
        -2**63]
TEXTS = ["", "k", "x" * 31, "x" * 32, "é", "中文", "ключ" * 70, "\U0001f600", "exp_id", "pos"]


def _value(rng, depth=0):
    roll = rng.random()
    if depth > 4 or roll < 0.45:
        return rng.choice([
            None, True, False, rng.choice(INTS), rng.choice([1.5, float("nan"), float("inf"), -0.0,
                                                             1e300]),
            rng.choice(TEXTS), rng.choice([b"", b"\x00", b"\xff" * 40, b"r" * 300])])
    if roll < 0.6:
        return [_value(rng, depth + 1) for _ in range(rng.choice([0, 1, 3, 16, 17]))]
    if roll < 0.7:  # msgpack-numpy's maps, for the marked-maps hook
        return rng.choice([
            {b"nd": True, b"type": "<f8", b"kind": b"", b"shape": [2], b"data": b"\x00" * 16},
            {b"nd": False, b"type": "<i8", b"data": b"\x05" + b"\x00" * 7},
            {b"complex": True, b"data": "(1+2j)"}])
    keys = [rng.choice(TEXTS + [1, -5, 2**40, None, True, 1.5, b"nd", b"k"])
            for _ in range(rng.choice([0, 1, 2, 5, 16]))]
    return {key: _value(rng, depth + 1) for key in keys}


def _crafted():
    """(name, bytes) of inputs made by hand."""
    cases = []
    for depth in (511, 512, 513, 1023, 1024, 1025, 3000):
        cases.append((f"lists {depth} deep", b"\x91" * depth + b"\x01"))
        cases.append((f"maps {depth} deep", b"\x81\xa1k" * depth + b"\x01"))
        cases.append((f"keys {depth} deep", b"\x81" * depth + b"\x01" + b"\x02" * depth))
    cases += [
        ("list as key", b"\x81\x90\x01"), ("map as key", b"\x81\x80\x01"),
        ("list16 as key", b"\x81\xdc\x00\x01\x01\x02"), ("ext", b"\xd4\x01\x00"),
        ("timestamp", b"\xd6\xff\x00\x00\x00\x01"), ("ext8 empty", b"\xc7\x00\x05"),
        ("unused byte", b"\xc1"), ("array32 of 2**32-1", b"\xdd\xff\xff\xff\xff"),
        ("map32 of 2**32-1", b"\xdf\xff\xff\xff\xff\x01\x01"),
        ("map16 past the bytes", b"\xde\xff\xff" + b"\x01" * 40),
        ("array16 past the bytes", b"\xdc\xff\xff" + b"\x01" * 40),
        ("str32 of 2**32-1", b"\xdb\xff\xff\xff\xffabc"), ("bin32 of 2**31", b"\xc6\x80\x00\x00\x00x"),
        ("bin8 past the end", b"\xc4\x05ab"), ("str8 past the end", b"\xd9\x05ab"),
        ("float64 cut", b"\xcb\x00\x00"), ("uint64 cut", b"\xcf\x00"),
        ("bad utf-8", b"\xa2\xff\xfe"), ("surrogate", b"\xa3\xed\xa0\x80"),
        ("overlong", b"\xa2\xc0\x80"), ("past U+10FFFF", b"\xa4\xf4\x90\x80\x80"),
        ("cut utf-8", b"\xa2\xe4\xb8"), ("surrogate key", b"\x81\xa3\xed\xa0\x80\x01"),
        ("duplicate keys", b"\x82\xa1a\x01\xa1a\x02"), ("trailing", b"\x01\x02"),
        ("empty", b""), ("nil key", b"\x81\xc0\x01"), ("float key", b"\x81\xcb" + b"\x7f\xf8" + b"\x00" * 6 + b"\x01"),
        ("marker map cut", b"\x82\xc4\x02nd\xc3\xc4\x04type"),
        ("marker key in a list key's place", b"\x81\xc4\x02nd\x91\x01"),
    ]
    return cases


def make_cases(per_value):
    import msgpack

    rng = odd_bytes.rng_for("msgpack")
    cases = odd_bytes.Cases(MODULE, "check_msgpack",
                            ["packed", "truncated", "flipped", "huge length", "crafted"])
    for name, data in _crafted():
        cases.add("crafted", name, data)
    for i in range(odd_bytes.case_count(100)):
        packed = msgpack.packb(_value(rng), use_single_float=rng.random() < 0.2)
        cases.add("packed", f"#{i}", packed)
        cases.add_mutations(f"#{i}", packed, rng, per_value)
    return cases


def test_native_msgpack_decoder_answers_odd_bytes_as_the_library_does():
    make_cases(9).run_and_check("native msgpack decoder")
