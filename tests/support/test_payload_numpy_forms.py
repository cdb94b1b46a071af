"""numpy's forms in a payload: only as numpy writes them. Every value numpy pickles reads
back equal under protocols 0 to 5; a call of ndarray, an array whose BUILD never comes, an
array over memory the payload did not write are refused; items of no size stay of no size;
dtype states read as pickle.loads reads them; a dtype's fields cost linear work."""
import base64
import pickle
import re
import struct
import sys
import time
import tracemalloc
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
    ("objects, Fortran order", np.asfortranarray(np.array([[1, "a"], [None, [2]], [3.5, "z"]],
                                                          dtype=object))),
    ("a record with objects", np.array([(1, "x")], dtype=[("n", "i4"), ("o", "O")])),
    ("records with objects, Fortran order", np.asfortranarray(np.array(
        [[(1, "x"), (2, None)], [(3, [4]), (5, "y")]], dtype=[("n", "i4"), ("o", "O")]))),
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


# --- numpy's objects, each made and charged by its one maker ------------------------------------

FROMBUFFER = b"cnumpy.core.numeric\n_frombuffer\n"
MAKERS = Path(__file__).resolve().parents[2] / "src" / "support" / "payload_reader"


def text(data):
    return b"X" + struct.pack("<I", len(data)) + data


def budget(data):
    from solvarin_probe import plain_pickle

    return min(plain_pickle.FACTOR * len(data) + plain_pickle.CONSTANT, plain_pickle.CEILING)


def arrays_of_one_text(fields, times, position):
    """One dtype text of `fields` one-byte fields, put in the memo once and named by `times`
    calls: _frombuffer(b'', text, (0,), 'C') kept in a list, or _reconstruct(ndarray, (0,),
    text) without its BUILD, left on the stack or dropped (POP)."""
    code = text(",".join(["u1"] * fields).encode())
    if position == "_frombuffer's dtype":
        call = b"h\x00(C\x00h\x01K\x00\x85U\x01CtR"
        return P2 + FROMBUFFER + b"q\x00" + code + b"q\x010(" + call * times + b"l."
    call = b"h\x00h\x02K\x00\x85h\x01\x87R" + (b"0" if position.endswith("dropped") else b"")
    return P2 + RECONSTRUCT + b"q\x00" + code + b"q\x010" + NDARRAY + b"q\x020" + \
        call * times + b"N."


@pytest.mark.parametrize("position, words", [
    ("_frombuffer's dtype", "would allocate more than"),
    ("_reconstruct's typecode, the arrays never built", "would allocate more than"),
    ("_reconstruct's typecode, each array dropped", "whose state never comes"),
])
def test_a_dtype_of_a_text_is_charged_by_its_fields_where_any_call_takes_it(position, words):
    # 60 calls naming one text of 30,000 fields (91 KB): numpy would build 340 MB of fields.
    data = arrays_of_one_text(30_000, 60, position)
    np.dtype("u1,u1")  # numpy's own parsing of a text made ready, outside the measure
    tracemalloc.start()
    try:
        message = refusal(data)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert words in message
    assert peak <= budget(data), f"{peak / 2**20:.0f} MiB held"


def u_2_31(position):
    """A dtype whose item numpy gives 2**31 bytes (the item size -2**31), at `position`."""
    code = dtype(b"U536870912")
    if position == "scalar":
        return P2 + SCALAR + code + b"\x85R."
    if position == "a field's":
        return P2 + SCALAR + dtype(b"u1,U536870912") + b"\x85R."
    if position == "_frombuffer's dtype":
        return P2 + FROMBUFFER + b"(C\x00U\nU536870912K\x00\x85U\x01CtR."
    if position == "_reconstruct's typecode":
        return P2 + RECONSTRUCT + NDARRAY + b"K\x00\x85U\nU536870912\x87R(K\x01K\x00\x85" + \
            dtype(b"u1") + b"\x89C\x00tb."
    return P2 + RECONSTRUCT + NDARRAY + b"K\x00\x85C\x01b\x87R(K\x01K\x00\x85" + code + \
        b"\x89C\x00tb."


@pytest.mark.parametrize("position", ["scalar", "a field's", "_frombuffer's dtype",
                                      "_reconstruct's typecode", "an array state's"])
def test_an_item_size_numpy_gives_negative_is_refused_as_a_form_numpy_does_not_write(position):
    message = refusal(u_2_31(position))
    assert "item size numpy gives as -214748364" in message
    assert "a form numpy does not write" in message


def fortran_flag(flag):
    """numpy's pickle of a 2x3 array with `flag` as its state's Fortran flag."""
    raw = flag.to_bytes(12, "little", signed=True)
    return altered(np.arange(6, dtype="u1").reshape(2, 3), b"\x89C\x06", b"\x8a\x0c" + raw + b"C\x06", 3)


def other_order(value):
    """numpy's pickle of `value` with its dtype's state in the other byte order."""
    return altered(value, b"X\x01\x00\x00\x00<", b"X\x01\x00\x00\x00>")


NEVER_WRITTEN = [
    ("_frombuffer of a sub-array dtype over its items",
     P2 + FROMBUFFER + b"(C\x10" + bytes(16) + b"U\x06(2,)f8K\x01\x85U\x01CtR.", "refused"),
    ("_frombuffer of a sub-array dtype over no items",
     P2 + FROMBUFFER + b"(C\x00U\x06(2,)f8K\x00\x85U\x01CtR.", "refused"),
    # numpy makes an array of a sub-array dtype, never a scalar (one made reads past its item).
    ("a scalar of a sub-array dtype", P2 + SCALAR + dtype(b"(2,)f8") + b"\x85R.", "refused"),
    ("a scalar of a sub-array dtype from its bytes",
     P2 + SCALAR + dtype(b"(2,)f8") + b"C\x10" + bytes(range(16)) + b"\x86R.", "refused"),
    # The sanitizer fuzzer's: V0 made a sub-array of no size by its BUILD state, then its scalar.
    ("a scalar of a sub-array dtype of no size from a state", base64.b64decode(
        "gASMFW51bXB5LmNvcmUubXVsdGlhcnJheYwGc2NhbGFyk4wFbnVtcHmMBWR0eXBlk4wCVjCJiIdSKEsDlQQAAAAAAAAA"
        "jAF8jAVudW1weYwFZHR5cGWTjAJmOImIh1IoSwOVBAAAAAAAAACMATxOTk6VBgAAAAAAAABK/////5UGAAAAAAAAAEr/"
        "////SwB0YksAhYZOTksASwhLAHRiQwCGUi4="), "refused"),
    ("a scalar of V0 without its bytes", P2 + SCALAR + dtype(b"V0") + b"\x85R.", "refused"),
    # numpy writes a unit tuple as the metadata of dates and time deltas only.
    *[(f"a {code.decode()} dtype state whose metadata is a datetime unit",
       dtype_state(code, b"<", b"}(C\x02nsK\x01K\x01K\x01t\x86"), answer)
      for code, answer in [(b"c8", "refused"), (b"f8", "refused"), (b"M8[ns]", "same")]],
    # The differential fuzzer's: an empty array whose other dimensions multiply past what an
    # array can address, which numpy makes only from a state given by hand.
    ("an empty array whose other dimensions pass what numpy addresses", base64.b64decode(
        "gASMFW51bXB5LmNvcmUubXVsdGlhcnJheYwMX3JlY29uc3RydWN0k4wFbnVtcHmMB25kYXJyYXmTlQQAAAAAAAAA"
        "SwCFlQQAAAAAAAAAQwFih1JxAChLAZUVAAAAAAAAAEsAigUAAAAAAYoI/////////3+HjAVudW1weYwFZHR5cGWT"
        "jAJmOImIh1IoSwOVBAAAAAAAAACMATxOTk6VBgAAAAAAAABK/////5UGAAAAAAAAAEr/////SwB0YolDAHRiLg=="),
     "refused"),
    # numpy would give the dtype an item of one byte, which its second naming shows.
    ("a scalar of S0 without its bytes, its dtype named again",
     P2 + SCALAR + dtype(b"S0") + b"q\x00\x85Rh\x00\x86.", "refused"),
    *[(f"an array state with the Fortran flag {flag}", fortran_flag(flag), "refused")
      for flag in (2**70, -2**70, 2**31)],
    *[(f"an array state with the Fortran flag {flag}", fortran_flag(flag), "same")
      for flag in (-2**31, 2)],
    *[(f"{name} of a dtype state in the other byte order", other_order(value), "same")
      for name, value in [("a 0-d time delta", np.zeros((), "m8")),
                          ("dates", np.zeros(3, "M8")), ("texts", np.array(["ab", "c"])),
                          ("times in seconds", np.zeros(2, "m8[s]")),
                          ("complex numbers", np.arange(3, dtype="c16"))]],
]


@pytest.mark.parametrize("name, data, answer", NEVER_WRITTEN, ids=[c[0] for c in NEVER_WRITTEN])
def test_forms_numpy_never_writes_read_as_pickle_reads_them_or_refused(name, data, answer):
    if answer == "refused":
        assert "numpy does not write" in refusal(data)
        return
    assert same(pickle.loads(data), read(data))


# --- the same payloads through a real server -------------------------------------------------

@pytest.fixture(scope="module")
def server(build_dir):
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "robustness"))
    from test_reader_adversarial import Server  # a DirectLineServer child on 127.0.0.1

    made = Server(build_dir)
    made.ensure()
    yield made
    made.close()


def status_field(pid, name):
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(name + r":\s+(\d+) kB", text).group(1)) << 10


SERVER_CASES = [
    ("64 x _frombuffer of one text of 100,000 fields", arrays_of_one_text(100_000, 64,
                                                                         "_frombuffer's dtype")),
    ("a scalar of an item numpy gives -2**31 bytes", u_2_31("scalar")),
]


@pytest.mark.parametrize("name, data", SERVER_CASES, ids=[case[0] for case in SERVER_CASES])
def test_the_server_refuses_them_within_the_budget_and_answers_on(server, name, data):
    server.upload(1, pickle.dumps([np.zeros(2), np.dtype("u1,u1")], 4))  # numpy made ready
    pid = server.process.pid
    Path(f"/proc/{pid}/clear_refs").write_text("5")  # the peak starts again from here
    base = status_field(pid, "VmRSS")
    code, detail = server.upload(2, data)
    grown = status_field(pid, "VmHWM") - base
    assert code == 400 and detail.endswith(refusal(data)), (code, detail)
    assert grown <= budget(data), f"the server's peak grew by {grown / 2**20:.0f} MiB"
    assert server.upload(3, pickle.dumps([1.5], 4))[0] == 200


# The calls that make numpy's objects: numpy's own objects called, pybind11's array and
# dtype, numpy's C API, the methods that make an array or dtype of another, an index that
# makes a scalar.
NUMPY_MAKING = re.compile(
    r'np\(\)\.\w+\(|numpy_\w+\(\)\)*\(|py::array|py::dtype|PyArray_|npy_api::get\(\)\.|'
    r'\[py::tuple\(\)\]|attr\("(astype|newbyteorder|reshape|view|copy|byteswap|asfortranarray|'
    r'ascontiguousarray|ravel|__setstate__|flat|item|tolist)"\)')


def test_numpys_objects_are_made_only_by_their_makers():
    def code(path):
        return re.sub(r"//[^\n]*", "", path.read_text())

    found = [f"{path.name}: {match.group(0)}" for path in sorted(MAKERS.glob("*.[ch]pp"))
             if not path.name.startswith("numpy_makers")
             for match in NUMPY_MAKING.finditer(code(path))]
    assert not found, "numpy's objects made outside numpy_makers.cpp:\n" + "\n".join(found)
    assert len(NUMPY_MAKING.findall(code(MAKERS / "numpy_makers.cpp"))) >= 10
