"""The payload reader's key admission: keys that share a hash for the interpreter's own
reasons read as pickle.loads reads them, keys aimed at one hash refused by the work they
cost, and the counts of one container never passed to another."""
import itertools
import pickle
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
