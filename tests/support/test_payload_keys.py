"""The payload reader's key admission: keys that share a hash for the interpreter's own
reasons read as pickle.loads reads them, keys aimed at one hash refused by the work they
cost (frozensets compared through their items among them), and the counts of one container
never passed to another."""
import io
import itertools
import pickle
import random
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from payload_streams import P2, read, refusal  # noqa: E402

KEY_WORK = "steps to hash and compare in all"
P = 2**61 - 1  # the modulus of numeric hashes


@pytest.mark.parametrize("dims", [3, 4, 5])
def test_a_table_keyed_by_offsets_reads(dims):
    # hash(-1) == hash(-2): with 4 dimensions, 16 of the 625 tuple keys share one hash.
    value = {k: sum(k) for k in itertools.product(range(-2, 3), repeat=dims)}
    for protocol in (2, 4):
        assert read(pickle.dumps(value, protocol)) == value


@pytest.mark.parametrize("name, value", [
    ("-1 and -2 as keys", {-1: "a", -2: "b", (-1,): 1, (-2,): 2}),
    ("ints a modulus apart, a few", {1 + i * P: i for i in range(20)}),
    ("floats and ints of one hash", {1.5: 0, 1: 1, 2.0**61: 2, 1 + P: 3}),
    ("a frozenset of colliding ints", frozenset(1 + i * P for i in range(20))),
    ("edges between signed nodes", {frozenset({i, j}) for i in range(-9, 10) for j in range(-9, 10)}),
    ("frozensets of offsets as keys", {frozenset({(i, -1), (i, -2), (-1, i)}): i for i in range(-5, 60)}),
])
def test_keys_sharing_a_hash_read_as_pickle_reads_them(name, value):
    for protocol in (0, 2, 4):
        assert read(pickle.dumps(value, protocol)) == value


@pytest.mark.parametrize("under", ["dict", "set"])
def test_many_keys_of_one_hash_are_refused_by_their_work(under):
    keys = [1 + i * P for i in range(20000)]
    value = dict.fromkeys(keys) if under == "dict" else set(keys)
    started = time.process_time()  # the work, whatever the machine's load
    assert KEY_WORK in refusal(pickle.dumps(value, 4))
    assert time.process_time() - started < 2


def test_the_counts_of_a_freed_dict_pass_to_no_other():
    # Nine dicts, each made, given one key and dropped: each may take the last one's address.
    data = P2 + b"}K\x01Ns0" * 9 + b"N."
    assert read(data) is pickle.loads(data) is None
    again = P2 + b"(" + b"}K\x01Ns" * 30 + b"l."
    assert read(again) == pickle.loads(again)


def one_hash(levels, width, count):
    """`count` distinct frozensets that share one hash: pairs of the members of the level below
    (`levels` levels of `width`), which share one too, over -1 and -2. Two of them compare
    through their items, each looked up among the other's, and so on down: each level doubles
    what a comparison costs, while the stream, every member named again through the memo,
    grows by a few bytes."""
    rng = random.Random(1)
    members = [frozenset({-1, -2}), frozenset({frozenset({-1}), frozenset({-2})})]
    while len(members) < width:  # pairs of members share the hash, and pairs of their singletons
        ones = [frozenset({m}) for m in members]
        members = list(dict.fromkeys(members + [frozenset(p) for p in itertools.combinations(members, 2)] +
                                     [frozenset(p) for p in itertools.combinations(ones, 2)]))
    members = members[:width]
    for level in range(levels + 1):
        pairs = list(itertools.combinations(members, 2))
        rng.shuffle(pairs)
        members = [frozenset(pair) for pair in pairs[:count if level == levels else width]]
    return members


class _Items(list):
    pass


class _Pairs(list):
    pass


class _Writer(pickle._Pickler):
    """pickle's writer, writing the keys as a dict's, a set's or set()'s over a list without
    inserting them here (which would take as long as reading them)."""

    dispatch = pickle._Pickler.dispatch.copy()
    dispatch[_Items] = pickle._Pickler.save_set

    def save_pairs(self, obj):
        self.write(pickle.EMPTY_DICT)
        self.memoize(obj)
        self._batch_setitems(iter(obj))

    dispatch[_Pairs] = save_pairs


def written(keys, under):
    """The stream of `keys` in a dict, in a set, or through set() of a list."""
    if under == "set()":
        return b"\x80\x02cbuiltins\nset\n" + pickle.dumps(list(keys), 2)[2:-1] + b"\x85R."
    out = io.BytesIO()
    _Writer(out, 4).dump(_Pairs((key, None) for key in keys) if under == "dict" else _Items(keys))
    return out.getvalue()


@pytest.mark.parametrize("levels, width, count, under", [
    (8, 24, 256, "dict"), (6, 40, 700, "set"), (6, 24, 256, "set()")])
def test_frozensets_of_one_hash_are_charged_by_what_they_hold(levels, width, count, under):
    # pickle.loads takes from 0.3 s to seconds over each stream of 3 KB to 11 KB
    assert KEY_WORK in refusal(written(one_hash(levels, width, count), under))
