"""numpy's forms in a payload: only as numpy writes them. Every value numpy pickles reads
back equal under protocols 0 to 5; a call of ndarray, an array whose BUILD never comes, an
array over memory the payload did not write are refused; items of no size stay of no size;
dtype states read as pickle.loads reads them; a dtype's fields cost linear work."""
import pickle
import sys
import time
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from payload_streams import (J, NDARRAY, P2, RECONSTRUCT, SCALAR, dtype, read,  # noqa: E402
                             refusal)


def same(a, b):
    if isinstance(a, np.ndarray):
        if type(b) is not np.ndarray or a.dtype != b.dtype or a.dtype.str != b.dtype.str:
            return False
        if a.dtype.hasobject:  # the items, not their addresses
            return a.shape == b.shape and a.tolist() == b.tolist()
        return a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, np.dtype):
        return isinstance(b, np.dtype) and a == b and a.str == b.str and a.metadata == b.metadata
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    return type(a) is type(b) and (a == b or a != a)


VALUES = [
    ("floats", np.linspace(0, 1, 7)),
    ("complex, Fortran order", np.asfortranarray(np.arange(6, dtype=">c16").reshape(2, 3))),
    ("texts", np.array(["a", "bcd", ""])),
    ("bytes of no size", np.zeros(3, "S0")),
    ("raw bytes", np.zeros(2, "V3")),
    ("a record", np.zeros(2, [("x", "<f8"), ("y", ">i2", (2,)), ("s", "S3")])),
    ("a nested record", np.zeros(1, [("a", [("b", "u1"), ("c", ">f4")])])),
    ("objects", np.array([1, "a", None, [2]], dtype=object)),
    ("a record with objects", np.array([(1, "x")], dtype=[("n", "i4"), ("o", "O")])),
    ("times", np.array(["2026-12-31"], dtype="M8[D]")),
    ("a large array", np.arange(5000, dtype="<u4")),
    ("an empty array", np.zeros((0, 3))),
    ("a dtype with metadata", np.dtype(np.float64, metadata={"unit": "V"})),
    ("a titled record dtype", np.dtype({"names": ["a"], "formats": ["u1"], "titles": ["T"]})),
    ("scalars", [np.float32(1.5), np.int64(-3), np.str_("x"), np.bytes_(b"y"), np.bool_(True),
                 np.datetime64("2026-01-01")]),
]


@pytest.mark.parametrize("name, value", VALUES, ids=[v[0] for v in VALUES])
@pytest.mark.parametrize("protocol", range(6))
def test_numpys_own_pickles_read_back_equal(name, value, protocol):
    data = pickle.dumps(value, protocol)
    assert same(pickle.loads(data), read(data))


@pytest.mark.parametrize("name, data, words", [
    # An array of objects over memory no item of the payload put there.
    ("ndarray of objects with strides", P2 + NDARRAY + b"(K\x0aU\x01ONK\x00K\x04\x85tR.",
     "calls numpy.ndarray with a form numpy does not write"),
    ("ndarray of numbers over an object array", P2 + NDARRAY + b"(K\x02\x85U\x02i8" +
     pickle.dumps(np.array([1, 2], dtype=object), 2)[2:-1] + b"tR.",
     "calls numpy.ndarray with a form numpy does not write"),
    ("ndarray through NEWOBJ", P2 + NDARRAY + b"K\x01\x85\x81.",
     "the payload makes numpy.ndarray through NEWOBJ, a form numpy does not write"),
    ("dtype through NEWOBJ", P2 + b"cnumpy\ndtype\nX\x02\x00\x00\x00f8\x85\x81.",
     "the payload makes numpy.dtype through NEWOBJ, a form numpy does not write"),
    ("_reconstruct of a shape with items", P2 + RECONSTRUCT + NDARRAY + J(40000) +
     b"\x85C\x01B\x87R.", "_reconstruct with a form numpy does not write"),
    ("_reconstruct without its BUILD", P2 + RECONSTRUCT + NDARRAY + b"K\x00\x85C\x01b\x87R.",
     "whose state never comes"),
    ("_reconstruct used before its BUILD", P2 + RECONSTRUCT + NDARRAY + b"K\x00\x85C\x01b\x87R"
     b"\x85.", "whose state never comes"),
])
def test_forms_numpy_does_not_write_are_refused(name, data, words):
    assert words in refusal(data)


def test_items_of_no_size_take_no_bytes():
    state = P2 + RECONSTRUCT + NDARRAY + b"K\x00\x85C\x01b\x87R(K\x01K\x03\x85" + dtype(b"S0")
    made = read(state + b"\x89C\x00tb.")
    assert made.dtype.itemsize == 0 and made.tobytes() == b"" and list(made) == [b""] * 3


@pytest.mark.parametrize("code, data", [(b"U0", b"ab"), (b"S0", b"ab"), (b"U1", b"a\x00\x00\x00"),
                                        (b"S2", b"abc")])
def test_a_scalar_copies_only_the_bytes_it_is_given(code, data):
    stream = P2 + SCALAR + dtype(code) + b"C" + bytes([len(data)]) + data + b"\x86R."
    assert read(stream) == pickle.loads(stream)


def dtype_state(code, order, metadata=b"N", version=4):
    meta = metadata if version == 4 else b""
    return (P2 + dtype(code) + b"(K" + bytes([version]) + b"U\x01" + order +
            b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00" + meta + b"tb.")


@pytest.mark.parametrize("code, order, metadata", [
    (b"i4", b"|", b"N"), (b"?", b">", b"N"), (b"?", b"<", b"N"), (b"f8", b"=", b"N"),
    (b"i2", b">", b"}U\x01kK\x01s"), (b"u1", b"|", b"}"),
])
def test_dtype_states_read_as_pickle_reads_them(code, order, metadata):
    data = dtype_state(code, order, metadata)
    expected, made = pickle.loads(data), read(data)
    assert (made.str, made.byteorder, made.metadata) == (expected.str, expected.byteorder,
                                                         expected.metadata)


def test_a_dtype_of_many_fields_is_checked_in_linear_time():
    data = pickle.dumps(np.dtype([(f"f{i}", "u1") for i in range(50000)]), 4)
    started = time.process_time()  # the work, whatever the machine's load
    assert len(read(data).names) == 50000
    assert time.process_time() - started < 1 + len(data) / 2**20


def test_a_dtype_made_from_a_text_is_charged_by_its_fields():
    # One comma text of 30,000 fields made 60 times from the memo: 90 KB.
    text = ",".join(["u1"] * 30000).encode()
    first = b"cnumpy\ndtype\nX" + len(text).to_bytes(4, "little") + text + b"q\x00\x89\x88\x87R"
    data = P2 + b"(" + first + b"cnumpy\ndtype\nh\x00\x89\x88\x87R" * 59 + b"l."
    started = time.process_time()  # the work, whatever the machine's load
    assert "would allocate more than" in refusal(data)
    assert time.process_time() - started < 1


def altered(value, old, new, protocol=2):
    """numpy's own pickle of `value` with its first `old` made `new`."""
    data = pickle.dumps(value, protocol)
    assert old in data
    return data.replace(old, new, 1)


@pytest.mark.parametrize("name, data, words", [
    ("an array state of a version numpy cannot read",
     altered(np.array([1, 2], "u1"), b"(K\x01K\x02\x85", b"(K\x07K\x02\x85"),
     "gives an array a state numpy does not write"),
    ("a dtype made without a copy, whose state numpy would not take",
     altered(np.array([1, 2], ">i2"), b"\x89\x88\x87", b"\x89\x86"), "without a copy"),
    ("a shape for reshape to infer, which pickle.loads reads",
     altered(np.arange(4, dtype="u1"), b"K\x04\x85", b"J\xff\xff\xff\xff\x85", 5),
     "calls _frombuffer with a form numpy does not write"),
    # numpy's scalars keep no state, so that pickle.loads reads these as the bare scalar.
    *[(f"a scalar given the state {state!r}",
       pickle.dumps(np.float64(1.5), 2)[:-1] + state + b"b.",
       "gives a numpy scalar a state, a form numpy does not write")
      for state in (b"N", b"}", b"K\x01")],
])
def test_other_forms_numpy_does_not_write_are_refused(name, data, words):
    assert words in refusal(data)


def reshaped(protocol):
    """numpy's pickle of a 2x2 array whose shape's second dimension is True."""
    value = np.zeros((2, 2), "u1")
    return altered(value, b"K\x02K\x02\x86", b"K\x02\x88\x86", protocol)


@pytest.mark.parametrize("name, data", [
    ("a dtype text numpy does not understand", P2 + dtype(b"u1q") + b"."),
    ("a bool as a dimension of an array's state", reshaped(2)),
    ("a bool as a dimension of _frombuffer's shape", reshaped(5)),
])
def test_what_numpy_raises_is_refused_in_its_words(name, data):
    with pytest.raises(Exception) as expected:
        pickle.loads(data)
    assert refusal(data) == str(expected.value)


class ObjectArrayState:
    """Pickles as numpy pickles an array of three objects, with `items` as its state's list."""

    def __init__(self, items):
        self.items = items

    def __reduce__(self):
        state = (1, (3,), np.dtype("O"), False, self.items)
        return np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"), state


@pytest.mark.parametrize("items, answer", [
    ([1, 2, 3, 4, 5], [1, 2, 3]),  # numpy's BUILD takes one item a place and leaves the rest
    ([1], None),  # numpy's BUILD would read past the list's end
])
def test_object_items_as_numpys_build_takes_them(items, answer):
    data = pickle.dumps(ObjectArrayState(items), 2)
    if answer is None:
        assert "fewer items than its shape" in refusal(data)
    else:
        assert read(data).tolist() == answer
