"""The payload reader's one nesting bound: every path (lists, tuples, dicts, sets, frozensets,
arrays of objects directly and through structured and sub-array dtypes, dtypes) counted as
pickle's writer recurses over it, refused past 600 levels before it is made; whatever is read
pickle.dumps writes again under the interpreter's default recursion limit; and no cycle
through numpy's objects, which the collector cannot free, read or left behind."""
import gc
import pickle
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from payload_streams import J, NDARRAY, NESTING, P2, RECONSTRUCT, dtype, read, refusal  # noqa: E402


def nested(levels, wrap):
    value = 1
    for _ in range(levels):
        value = wrap(value)
    return value


def object_array(item):
    made = np.empty(1, object)
    made[0] = item
    return made


def structured(item):
    made = np.empty(1, [("a", "O")])
    made[0] = (item,)
    return made


def pickled(value, protocol):
    """pickle.dumps of `value` on a thread with room for the writer's own recursion."""
    out = {}

    def run():
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(200000)
        try:
            out["data"] = pickle.dumps(value, protocol)
        finally:
            sys.setrecursionlimit(limit)

    threading.stack_size(256 << 20)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join(120)
    finally:
        threading.stack_size(0)
    return out["data"]


# (path, wrapper, levels read, levels refused): as deep as the bound lets the path go, and
# past it.
PATHS = [
    ("lists", lambda v: [v], 250, 320),
    ("tuples", lambda v: (v,), 550, 620),
    ("dicts", lambda v: {"k": v}, 250, 320),
    ("sets of frozensets", lambda v: frozenset({v}), 550, 620),
    ("arrays of objects", object_array, 100, 200),
    ("structured object fields", structured, 80, 200),
]


@pytest.mark.parametrize("path, wrap, fits, past", PATHS, ids=[p[0] for p in PATHS])
def test_each_path_reads_to_the_bound_and_is_refused_past_it(path, wrap, fits, past):
    # Protocol 4, as the server writes a value again (in protocols 0 to 3 a set is a call of
    # set() over a list: four levels).
    protocol = 4
    value = nested(fits, wrap)
    made = read(pickled(value, protocol))
    # What was read is written again by pickle.dumps at the default recursion limit, from
    # some frames down.
    def down(k):
        return down(k - 1) if k else pickle.dumps(made, 4)
    assert pickle.loads(down(100)) is not None
    assert NESTING in refusal(pickled(nested(past, wrap), protocol))


@pytest.mark.parametrize("levels, refused", [(550, False), (620, True), (10**5, True)])
def test_a_tuple_key_is_bounded_before_it_is_hashed(levels, refused):
    data = pickled({nested(levels, lambda v: (v,)): 0}, 4)
    if refused:
        assert NESTING in refusal(data)
    else:
        assert read(data) == pickle.loads(data)


def test_sub_array_dtypes_are_bounded_before_they_are_hashed():
    # dtype((dtype((... "u1" ...), (1,))), (1,)) as a dict key: hashing recursed in C.
    for levels, refused in [(150, False), (200000, True)]:
        head = P2 + b"}" + b"cnumpy\ndtype\n" * levels + b"cnumpy\ndtype\nU\x02u1\x89\x88\x87R"
        data = head + b"K\x01\x85\x86\x89\x88\x87R" * levels + b"K\x01s."
        if refused:
            assert NESTING in refusal(data)
        else:
            assert len(read(data)) == 1


def deepened_after_naming(levels):
    """A list stored in the memo, nested in another list, then filled through the memo with
    a chain `levels` deep: the depth kept when it was nested is short."""
    inner = b"]q\x00"  # L, memo 0
    outer = b"(h\x00l"  # [L]
    chain = b"h\x00" + b"]" * levels + b"N" + b"a" * levels + b"a"  # L.append([[...]])
    return P2 + inner + b"0" + outer + chain + b"0."


def test_a_container_filled_after_it_was_named_again_is_measured_at_the_end():
    assert read(deepened_after_naming(50)) == pickle.loads(deepened_after_naming(50))
    assert NESTING in refusal(deepened_after_naming(400))
    # 602 levels only once the chain is in the list: refused where the value holds them, read
    # where it no longer does
    assert NESTING in refusal(deepened_after_naming(299))
    dropped = deepened_after_naming(299)[:-2] + b"00N."
    assert read(dropped) is pickle.loads(dropped) is None


CYCLE = "cycle the garbage collector cannot free"


def left_behind(data, reads=200):
    """The fewest blocks the interpreter holds more after each of three rounds of `reads`
    refused readings of `data`, as many read first: a cycle left behind grows every round (by
    objects the collector may not track: arrays, dicts that hold only them), where the caches
    and free lists of numpy and the interpreter fill once, or now and then."""
    for _ in range(reads):
        refusal(data)
    grown = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(reads):
            refusal(data)
        gc.collect()
        grown.append(sys.getallocatedblocks() - before)
    return min(grown)


def holding_itself(through_a_list):
    made = np.empty(1, object)
    made[0] = [made] if through_a_list else made
    return made


CYCLES = [
    ("an array holding a list that holds it", lambda: (lambda a, l: (a.__setitem__(0, l), l.append(a), l)[-1])(np.empty(1, object), [])),
    ("through a dict", lambda: (lambda a, d: (a.__setitem__(0, d), d.__setitem__("a", a), [d])[-1])(np.empty(1, object), {})),
    ("through a structured field", lambda: (lambda a, l: (a.__setitem__(0, (l,)), l.append(a), l)[-1])(np.empty(1, [("a", "O")]), [])),
    # numpy names the array again inside its own state, before its BUILD
    ("an array holding itself", lambda: holding_itself(False)),
    ("an array holding a list holding it, the array first", lambda: holding_itself(True)),
]


@pytest.mark.parametrize("name, make", CYCLES, ids=[c[0] for c in CYCLES])
def test_an_array_of_objects_in_a_cycle_is_refused(name, make):
    for protocol in (2, 4):
        data = pickle.dumps(make(), protocol)
        assert CYCLE in refusal(data)
        assert left_behind(data) < 50


EMPTY_ARRAY = RECONSTRUCT + NDARRAY + b"K\x00\x85C\x01b\x87R"  # _reconstruct(ndarray, (0,), b'b')
LIST, GET_LIST = b"]q\x00", b"h\x00"  # a list in memo slot 0, and that list named again


def array_state(dtype_part, data):
    """The BUILD of (1, (1,), dtype, False, data) on the array below it."""
    return b"(K\x01K\x01\x85" + dtype_part + b"\x89" + data + b"tb"


def with_metadata(code, order, flags, value):
    """dtype(code) built with numpy's state of version 4, its metadata {'m': value}."""
    return (dtype(code) + b"(K\x04U\x01" + order + b"NNN" + J(-1) + J(-1) + b"K" + bytes([flags]) +
            b"}U\x01m" + value + b"stb")


HOLDING_THE_LIST = EMPTY_ARRAY + array_state(dtype(b"O"), b"]" + GET_LIST + b"a")


def appended_through_metadata(code, order, flags, items):
    """The list, a dtype holding it in its metadata (memo slot 1), then an array of that dtype
    appended to the list; both dropped."""
    return (P2 + LIST + with_metadata(code, order, flags, GET_LIST) + b"q\x010" + GET_LIST +
            EMPTY_ARRAY + array_state(b"h\x01", items) + b"a00N.")


# Cycles through numpy's objects as pickle.loads reads them (and never frees them): (name, the
# stream, the refusal's words).
CYCLE_STREAMS = [
    ("an array and a list holding each other, dropped", P2 + LIST + HOLDING_THE_LIST + b"a0N.",
     CYCLE),
    ("an array and a list holding each other, returned", P2 + LIST + HOLDING_THE_LIST + b"a.",
     CYCLE),
    ("through an object dtype's metadata, dropped",
     appended_through_metadata(b"O", b"|", 63, b"]Na"), CYCLE),
    ("an array of numbers through its dtype's metadata",
     appended_through_metadata(b"f8", b"<", 0, b"C\x08" + bytes(8)), CYCLE),
    ("a dtype whose metadata holds it",
     P2 + LIST + GET_LIST + with_metadata(b"f8", b"<", 0, GET_LIST) + b"a0N.", CYCLE),
    ("a cycle made, then a forbidden global",
     P2 + LIST + HOLDING_THE_LIST + b"acos\nsystem\n.", "global 'os.system' is forbidden"),
]


@pytest.mark.parametrize("name, data, words", CYCLE_STREAMS, ids=[c[0] for c in CYCLE_STREAMS])
def test_a_cycle_through_numpys_objects_is_refused_and_broken(name, data, words):
    assert words in refusal(data)
    assert left_behind(data) < 50


def test_cycles_the_collector_frees_still_read():
    looped = [1]
    looped.append(looped)
    table = {"rows": [np.arange(3)]}
    table["self"] = table
    made = read(pickle.dumps([looped, table, object_array(looped[:1])], 4))
    assert made[0][1] is made[0] and made[1]["self"] is made[1]
    assert read(P2 + LIST + GET_LIST + b"a0N.") is None  # a list holding itself, dropped
