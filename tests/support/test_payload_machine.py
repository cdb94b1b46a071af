"""The payload reader's machine: refusals in pickle's classes and words, and the memo as
pickle's memo answers, each stream read beside pickle.loads."""
import pickle
import struct
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from payload_streams import P2, P4, read, refusal  # noqa: E402


@pytest.mark.parametrize("op", [0x99, 0xA0, 0xC3, 0xFF])
def test_an_unknown_opcode_byte_is_refused_in_pickles_words(op):
    data = P2 + bytes([op]) + b"."
    with pytest.raises(pickle.UnpicklingError) as expected:
        pickle.loads(data)
    assert refusal(data) == str(expected.value)


@pytest.mark.parametrize("module, name", [(b"\xed\xa0\x80", b"x"), (b"numpy", b"\xed\xb0\x80")])
def test_a_global_named_with_a_lone_surrogate_is_forbidden(module, name):
    data = (b"\x80\x04\x8c" + bytes([len(module)]) + module + b"\x94\x8c" + bytes([len(name)]) +
            name + b"\x94\x93.")
    words = refusal(data)
    assert "is forbidden" in words
    words.encode("utf-8")  # an answer can carry it


def far_put(index):
    return b"r" + struct.pack("<I", index)


def far_get(index):
    return b"j" + struct.pack("<I", index)


# Streams whose memo indices pickle's own memo answers: far slots, near slots grown past
# them, indices stored twice, MEMOIZE after each.
MEMO_STREAMS = [
    ("a far slot read after the near memo grew past it",
     P2 + b"K\x07" + far_put(2000) + b"0" + b"N\x94" * 1500 + b"0" * 1500 + far_get(2000) + b"."),
    ("a far slot stored again near",
     P2 + b"K\x07" + far_put(1100) + b"0" + b"K\x01\x94" * 1200 + b"0" * 1200 +
     b"(" + far_get(1100) + b"j" + struct.pack("<I", 1100) + b"l."),
    ("MEMOIZE after a far slot",
     P2 + b"K\x05" + far_put(5000) + b"0K\x06\x940(" + far_get(5000) + b"h\x01l."),
    ("MEMOIZE after an index stored near and far",
     P2 + b"K\x05" + far_put(3000) + b"0" + b"K\x08\x94" * 3100 + b"0" * 3100 +
     b"K\x09\x940(" + b"h\x01" + far_get(3000) + far_get(3101) + b"l."),
    ("a PUT far beyond the memo in a line", b"I1\np4000\n0I2\np0\n0(g4000\ng0\nl."),
]


@pytest.mark.parametrize("name, data", MEMO_STREAMS, ids=[name for name, _ in MEMO_STREAMS])
def test_the_memo_answers_as_pickles_memo(name, data):
    try:
        expected = pickle.loads(data)
    except Exception as error:  # the same refusal
        with pytest.raises(type(error)):
            read(data)
        return
    assert read(data) == expected


def frame(length):
    return b"\x95" + struct.pack("<Q", length)


def reference_answer(data):
    """("read", value) or ("refused", class) of pickle's recipe for an allow-list: an
    Unpickler over the bytes as a file."""
    from payload_reference import reference_loads

    try:
        return "read", reference_loads(data)
    except Exception as error:  # noqa: BLE001 - the class is compared
        return "refused", type(error)


# Streams the reader must answer as the unpickler over a file answers them: the bytes of a
# frame, line arguments and names checked in the unpickler's order, Python 2's names.
FILE_STREAMS = [
    ("an argument past a frame's end is read after it",
     P4 + frame(3) + b"]J\x01" + b"\x02\x00\x00\x00a."),
    ("bytes data runs on through a frame's end", P4 + frame(3) + b"C\x04ab" + b"cd."),
    ("a line past a frame's end is read after it", P4 + frame(4) + b"]I12" + b"3\na."),
    ("a frame within the bytes read already", P4 + frame(12) + frame(1) + b"K\x05."),
    ("a frame longer than the stream", P4 + frame(10) + b"K\x05."),
    ("a frame length past the maximum", P4 + frame(1 << 63) + b"K\x05."),
    ("a GET index ending at a NUL", b"I1\np0\n0(g0\x00x\nl."),
    ("a negative GET index", b"I1\np0\ng-1\n."),
    ("an empty GET line", b"I1\np0\ng\n."),
    ("a PUT on an empty stack", b"p1\x10\n."),
    ("a negative PUT index", b"I1\np-3\n."),
    ("__builtin__ in a stream of protocol 2", P2 + b"c__builtin__\nset\n)\x85R."),
    ("__builtin__ after a PROTO of 3", b"\x80\x03c__builtin__\nset\n)\x85R."),
    ("a GLOBAL module that is no UTF-8, then no name", b"c\xff\n"),
    ("an INST without a MARK", b"i\xff\nx\n."),
    ("an INST named in no ASCII", b"(i\xc3\xa9\nx\n."),
    ("a BUILD of None on a tuple", P2 + b"K\x01\x85Nb."),
    ("a BUILD of None on a list", P2 + b"]Nb."),
    ("an empty LONG line", b"L\n."),
    ("an empty FLOAT line", b"F\n."),
    ("a BUILD of an empty dict on a class", P2 + b"c__builtin__\ncomplex\n}b."),
    ("a BUILD of no state and no slots on a class", P2 + b"c__builtin__\ncomplex\n(N}tb."),
    ("a BUILD of an empty dict on a function", b"cnumpy.core.numeric\n_frombuffer\n}b."),
    ("a BUILD of None on a built-in function", b"c_codecs\nencode\nNb."),
]


@pytest.mark.parametrize("name, data", FILE_STREAMS, ids=[name for name, _ in FILE_STREAMS])
def test_streams_read_as_the_unpickler_reads_a_file(name, data):
    expected, answer = reference_answer(data)
    if expected == "read":
        value = read(data)
        assert (type(value), value) == (type(answer), answer)
    else:
        with pytest.raises(answer):
            read(data)
