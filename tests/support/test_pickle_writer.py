"""The native writer of plain pickles: exactly pickle.dumps's bytes, or the library's turn."""
import collections
import pickle
import random
import sys

import numpy as np
import pytest

from solvarin_probe import toolkit

encode = toolkit.encode_plain_pickle


def ints_at_every_boundary():
    values = [0, 1, 255, 256, 65535, 65536, -1, -128, -129, -256, -32768, -65536]
    for bits in (31, 32, 39, 40, 47, 48, 55, 56, 63, 64, 65, 127, 128, 1000, 2030):
        values += [2**bits - 1, 2**bits, 2**bits + 1, -2**bits, -2**bits - 1, -2**bits + 1]
    return values


def shared_values():
    shared, text = [1, "s"], "t" * 40
    loop = []
    loop.append(loop)
    mapping = {}
    mapping["me"] = mapping
    short_cycle = ([],)
    short_cycle[0].append(short_cycle)
    long_cycle = ([], 1, 2, 3)
    long_cycle[0].append(long_cycle)
    pair = ("k", 2)
    many = [str(i) for i in range(300)]
    return [
        [shared, shared, (shared,), {"a": shared}], [text, text, {text: text}],
        ["same", "".join(["sa", "me"])],            # equal texts that are two objects
        loop, mapping, short_cycle, long_cycle, [pair, pair, [pair]],
        many + many,                                # memo indices past 255: LONG_BINGET
        {"x": b"", "y": b""}, [b"\x00" * 10] * 3,
    ]


def framed_values():
    return [
        [str(i) for i in range(30000)], [float(i) for i in range(20000)],
        "x" * 65535, "x" * 65536, "é" * 40000, b"y" * 65536, b"y" * 70000,
        ["small", "z" * 70000, "small", b"w" * 80000, 1, [2.5] * 9000],
        {str(i): [i, str(i)] for i in range(7000)},
    ]


TABLE = [
    None, True, False, *ints_at_every_boundary(),
    0.0, -0.0, 1.5, float("nan"), -float("nan"), float("inf"), -float("inf"), 5e-324,
    1.7976931348623157e308, "", "x", "é", "中文", "😀", "a" * 255, "a" * 256, "é" * 128,
    b"", b"x", b"\xff" * 255, b"\xff" * 256, [], [1], [1, 2], (), (1,), (1, 2), (1, 2, 3),
    (1, 2, 3, 4), ((),), [()] * 3, {}, {"a": 1},
    {"a": 1, 2: "b", b"k": None, 1.5: [1], None: True, (1, "t"): (), False: 0.5},
    *[list(range(n)) for n in (999, 1000, 1001, 2000, 2001)],
    *[{str(k): k for k in range(n)} for n in (999, 1000, 1001, 2000, 2001)],
    *shared_values(), *framed_values(),
    {"exp_id": 42, "exp_json": {"title": "t"}, "priority": 1, "pos": [3], "steps": 3,
     "result": {"avg_iq/q01_amp": [0.25], "timing/qhal_timestamp": [1.7e9]},
     "direct_line": False, "direct_exp_id": None},
]


@pytest.mark.parametrize("value", TABLE, ids=lambda v: type(v).__name__)
def test_writes_the_bytes_of_pickle_dumps(value):
    assert encode(value) == pickle.dumps(value)


class Text(str):
    pass


class Number(int):
    pass


class Mapping(dict):
    pass


class Plain:
    pass


@pytest.mark.parametrize("value", [
    2**2040, -2**2040 - 1,                           # LONG4
    "a\ud800b", ["ok", "\udfff"],                    # lone surrogates: the library's encoding
    Text("x"), [Number(3)], {"a": Mapping()}, collections.OrderedDict(a=1), [Plain()],
    np.arange(3), [np.float64(1.0)], {1, 2}, frozenset(), bytearray(b"x"), 3 + 4j, [range(2)],
    [len], [Plain],
])
def test_leaves_everything_else_to_the_library(value):
    assert encode(value) is NotImplemented
    pickle.dumps(value)  # which writes it (or raises its own error)


def random_tree(rng, depth, pool):
    roll = rng.random()
    if pool and roll < 0.1:
        return rng.choice(pool)                      # an object met again
    if depth <= 0 or roll < 0.45:
        kind = rng.randrange(9)
        value = [None, rng.random() < 0.5, rng.randrange(-2**70, 2**70) >> rng.randrange(72),
                 rng.choice([rng.uniform(-1e9, 1e9), float("nan"), -0.0, float("inf")]),
                 "".join(rng.choice("ab é中😀") for _ in range(rng.choice([0, 1, 5, 300]))),
                 bytes(rng.randrange(256) for _ in range(rng.choice([0, 3, 300]))),
                 rng.randrange(-300, 70000), "k%d" % rng.randrange(20), ()][kind]
    else:
        size = rng.choice([0, 1, 2, 3, 4, 7, 12])
        if depth == 1 and rng.random() < 0.05:
            size = 1001                              # a second batch of items
        kind = rng.randrange(3)
        if kind == 0:
            value = [random_tree(rng, depth - 1, pool) for _ in range(size)]
        elif kind == 1:
            value = tuple(random_tree(rng, depth - 1, pool) for _ in range(min(size, 9)))
        else:
            value = {rng.choice([rng.randrange(100), "k%d" % rng.randrange(100), None, 2.5,
                                 (1, "t"), b"b"]): random_tree(rng, depth - 1, pool)
                     for _ in range(size)}
    if not isinstance(value, (bool, type(None))):
        pool.append(value)
    return value


@pytest.mark.parametrize("seed", range(40))
def test_random_plain_trees(seed):
    rng = random.Random(seed)
    for _ in range(10):
        tree = random_tree(rng, rng.randrange(1, 6), [])
        assert encode(tree) == pickle.dumps(tree)


def test_never_writes_what_the_library_refuses_for_depth():
    # Nesting near the recursion limit: where pickle.dumps raises RecursionError, the writer
    # hands over; where it writes, the writer writes the same bytes or hands over.
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(300)
    try:
        for kind in (list, tuple, dict):
            for depth in range(200, 320, 3):
                value = 1
                for _ in range(depth):
                    value = {"k": value} if kind is dict else kind([value])
                try:
                    expected = pickle.dumps(value)
                except RecursionError:
                    expected = NotImplemented
                got = encode(value)
                assert got is NotImplemented or got == expected, (kind, depth)
    finally:
        sys.setrecursionlimit(old)


@pytest.mark.parametrize("count", [0, 1, 2, 12, 1000, 1001, 2000])
def test_items_write_the_bytes_of_their_dict(count):
    keys = [sys.intern("key%d" % i) for i in range(count)]
    shared = [0.5]
    values = [[shared, keys[i - 1]] if i else keys[0] for i in range(count)]
    assert (toolkit.encode_plain_pickle_items(keys, values)
            == pickle.dumps(dict(zip(keys, values))))


def test_items_leave_what_is_not_plain_to_the_library():
    keys = [sys.intern("a"), sys.intern("b")]
    assert toolkit.encode_plain_pickle_items(keys, [1, np.arange(2)]) is NotImplemented
    with pytest.raises(ValueError, match="one value per key"):
        toolkit.encode_plain_pickle_items(keys, [1])
