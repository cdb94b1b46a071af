"""The walk of the direct line's result reader over a pickle stream, before either unpickler
reads it: the hashes it works out for numbers and tuples (CPython's own, or the count of
colliding keys would miss them), the work it finds in keys, and the reader it picks."""
import pickle
import random
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import direct_line_payloads  # noqa: E402


@pytest.fixture(scope="module")
def probe():
    from solvarin_probe import plain_pickle

    return plain_pickle


def numbers():
    rng = random.Random(7)
    values = [0, 1, -1, -2, 255, 256, 65535, 65536, -129, 2**31 - 1, -2**31, 2**61 - 2,
              2**61 - 1, 2**61, -(2**61), 2**63, -2**63, 2**64 + 5, 10**40, -10**40,
              -(2**200) + 3, True, False, 0.0, -0.0, 0.5, -1.5, 1e308, -1e-308, 5e-324, 1.0,
              2.0**61, 2.0**-61, 3.141592653589793, float("inf"), float("-inf"), (), (1,),
              (1, 2.5), ((1, 2), (3, (4,))), (True, -1, 2**70), ((), ((),))]
    values += [rng.randint(-2**130, 2**130) for _ in range(200)]
    values += [rng.getrandbits(64) - 2**63 for _ in range(200)]
    values += [rng.uniform(-1e10, 1e10) for _ in range(200)]
    values += [tuple(rng.randint(-2**70, 2**70) for _ in range(rng.randint(0, 5)))
               for _ in range(100)]
    return values


@pytest.mark.parametrize("protocol", range(6))
def test_the_walk_works_out_the_interpreters_hashes(probe, protocol):
    unknown = 0
    for value in numbers():
        found = probe.walk(pickle.dumps(value, protocol))[3]
        if found is None:
            unknown += 1  # left to the counting reader: never wrong, only slower
            continue
        assert found == hash(value), repr(value)
    # Only the infinities of protocols 0 and 1 (text "inf") are left open.
    assert unknown <= (4 if protocol < 2 else 0)


@pytest.mark.parametrize("value", [None, "text", b"bytes", [1], {1: 2}, (1, "a"), (1, [2])])
def test_values_whose_hash_no_payload_chooses_have_none(probe, value):
    assert probe.walk(pickle.dumps(value, 4))[3] is None


@pytest.mark.parametrize("n", [1, 10, 500])
@pytest.mark.parametrize("protocol", [0, 2, 4])
def test_keys_sharing_a_hash_are_counted_by_pairs(probe, n, protocol):
    keys = [i * (2**61 - 1) for i in range(n)]
    for made in (dict.fromkeys(keys), set(keys) if protocol >= 4 else None):
        if made is None:
            continue
        stream, hashing, colliding, _ = probe.walk(pickle.dumps(made, protocol))
        assert (stream, hashing, colliding) == ("plain", n, n * (n - 1) // 2)


def test_ordinary_keys_share_no_hash(probe):
    for value in [{i: 0.5 for i in range(10_000)}, {i * 0.5: i for i in range(10_000)},
                  {(i, i + 1): i for i in range(5_000)}, set(range(10_000))]:
        stream, hashing, colliding, _ = probe.walk(pickle.dumps(value, 4))
        assert stream == "plain" and colliding == 0
        assert hashing <= 3 * len(value)


@pytest.mark.parametrize("width, levels", [(2, 3), (8, 4), (64, 6)])
@pytest.mark.parametrize("under", ["dict key", "set"])
def test_a_shared_tuple_key_counts_the_tree_its_hash_visits(probe, width, levels, under):
    data = direct_line_payloads.tuple_dag(width, levels, under)
    tree = sum(width**k for k in range(levels + 1))
    assert probe.walk(data)[:3] == ("plain", tree, 0)


def test_set_counts_what_its_items_hash(probe):
    # set(list) under protocol 2: the call's argument holds the items set() hashes.
    shared = (1, 2, 3)
    stream, hashing, _, _ = probe.walk(pickle.dumps({shared, (4, 5)}, 2))
    assert stream == "plain" and hashing == 4 + 3


@pytest.mark.parametrize("value", [
    {complex(1, i): 0 for i in range(3)},  # a call's result as a key
    {(complex(1, 2), 1): 0},
])
def test_keys_of_an_open_hash_go_to_the_counting_reader(probe, value):
    assert probe.walk(pickle.dumps(value, 4))[0] == "building"


def test_a_container_from_the_memo_goes_to_the_counting_reader(probe):
    # A dict stored, then filled again through a GET: the walk did not see it made.
    data = b"\x80\x02}q\x00K\x01K\x01s0h\x00K\x02K\x02s."
    assert probe.walk(data)[0] == "building"
    assert pickle.loads(data) == {1: 1, 2: 2}
