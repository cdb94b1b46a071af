"""The payload reader's plain globals: complex, bytearray, set, frozenset, bytes and
_codecs.encode read in every form pickle writes for them, as pickle.loads reads them; any
other call of them, and any global off the allow-list, refused with its own text before
anything is made."""
import pickle
import struct
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from payload_streams import P2, read, refusal  # noqa: E402

VALUES = [
    bytearray(), bytearray(b"\x00\xff" * 40), b"", b"\x00\x80\xff", set(), {1, "a", (2, 3)},
    frozenset(), frozenset({"a", 1.5}), complex(1, -2), [complex(0, 1), {frozenset({1})}],
]


@pytest.mark.parametrize("protocol", range(6))
def test_the_plain_globals_read_as_pickle_writes_them(protocol):
    for value in VALUES:
        data = pickle.dumps(value, protocol)
        got = read(data)
        assert got == pickle.loads(data) and type(got) is type(value), (protocol, value)


def text(s):
    """BINUNICODE of `s`."""
    raw = s.encode("utf-8", "surrogatepass")  # as pickle writes a lone surrogate
    return b"X" + struct.pack("<I", len(raw)) + raw


def call(module_name, *args):
    """REDUCE of the global `module_name` with `args` (streams of one value each)."""
    module, name = module_name.rsplit(".", 1)
    return P2 + b"c" + module.encode() + b"\n" + name.encode() + b"\n(" + b"".join(args) + b"tR."


@pytest.mark.parametrize("data, words", [
    (call("__builtin__.bytearray", text("x"), text("utf-8")),
     "global 'builtins.bytearray' is allowed for the byte arrays pickle writes only"),
    (call("__builtin__.bytearray", b"N"), "allowed for the byte arrays pickle writes only"),
    (call("__builtin__.set", b"]", b"]"), "set expected at most 1 argument"),
    (call("__builtin__.frozenset", b"]", b"]"), "frozenset expected at most 1 argument"),
    (call("__builtin__.set", b"K\x05"), "the payload makes a set of int"),
    (call("__builtin__.complex", b"]"), "the payload makes a complex number of list"),
    (call("__builtin__.bytes", b"K\x01"), "global 'builtins.bytes' is allowed without arguments only"),
    (call("_codecs.encode", text("x"), text("utf-8")),
     "global '_codecs.encode' is allowed for the byte strings pickle writes only"),
    (call("_codecs.encode", b"K\x01", text("latin1")), "allowed for the byte strings pickle writes only"),
    # Only the name pickle writes, and no errors' name: encode would look those up, and read
    # the errors' name as a C string (no NUL, no lone surrogate).
    *[(call("_codecs.encode", text("a\xe9"), *map(text, args)),
       "global '_codecs.encode' is allowed for the byte strings pickle writes only")
      for args in [("LATIN-1",), ("l1",), ("iso8859_1",), ("latin1", "strict"),
                   ("latin1", "a\x00"), ("latin1", "\ud800"), ("latin1", "latin1")]],
    (call("builtins.eval", text("1")), "global 'builtins.eval' is forbidden"),
    (call("_codecs.decode", text("x"), text("latin1")), "global '_codecs.decode' is forbidden"),
    (call("numpy.core.multiarray._unknown"), "global 'numpy.core.multiarray._unknown' is forbidden"),
    (P2 + b"c__builtin__\nset\n)}K\x01K\x02s\x92.", "the payload makes an object with keyword arguments"),
    (P2 + b"c__builtin__\nbytes\n)\x81.", "the payload makes bytes through NEWOBJ, a form pickle does not write"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_other_calls_of_the_plain_globals_are_refused(data, words):
    assert words in refusal(data)


def test_a_byte_array_of_a_count_is_charged_before_it_is_made():
    started = time.process_time()  # the work, whatever the machine's load
    assert "would allocate more than" in refusal(call("__builtin__.bytearray", b"\x8a\x05\x00\x00\x00\x00\x01"))
    assert time.process_time() - started < 1
    data = call("__builtin__.bytearray", b"K\x10")
    assert read(data) == pickle.loads(data) == bytearray(16)
    with pytest.raises(ValueError, match="negative count"):
        read(call("__builtin__.bytearray", b"J" + struct.pack("<i", -1)))


@pytest.mark.parametrize("source", [text("abca"), b"C\x03a\x00a", b"}K\x01K\x02s"])
def test_a_set_of_a_text_bytes_or_dict_holds_their_items(source):
    data = call("__builtin__.set", source)
    assert read(data) == pickle.loads(data)
