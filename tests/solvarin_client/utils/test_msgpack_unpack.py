import gc
import threading
import weakref

import msgpack
import pytest

from solvarin_client.utils import msgpack_unpack as module
from solvarin_client.utils.msgpack_unpack import msgpack_loads, msgpack_unpack

HINT = ("Cannot decode msgpack data, make sure that `msgpack-python` is not installed`, "
        "and install `msgpack` instead.\n")


def test_integer_map_keys_decode_on_the_first_attempt(capsys):
    raw = msgpack.packb({1: [b"x", "y"], "k": {2: 3.5}})
    assert msgpack_loads(raw) == {1: [b"x", "y"], "k": {2: 3.5}}
    assert msgpack_loads(raw_data=raw) == {1: [b"x", "y"], "k": {2: 3.5}}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("raw", [
    msgpack.packb({"a": [1, 2, 3]})[:-1],     # truncated
    msgpack.packb(1) + msgpack.packb(2),      # extra data after the value
    None,
    "text",
], ids=["truncated", "extra-data", "none", "text"])
def test_undecodable_input_prints_the_hint_once_and_raises(raw, capsys):
    with pytest.raises(Exception) as library_err:
        msgpack.loads(raw)
    with pytest.raises(type(library_err.value)) as err:
        msgpack_loads(raw)
    assert str(err.value) == str(library_err.value)
    assert capsys.readouterr().out == HINT
    # Raised while the first attempt's error was being handled.
    assert type(err.value.__context__) is type(library_err.value)


def test_second_attempt_uses_library_defaults_and_returns_unconverted(monkeypatch, capsys):
    calls = []

    class OldLibrary:
        @staticmethod
        def loads(raw_data, **options):
            calls.append(options)
            if options:
                raise TypeError("unexpected keyword argument 'strict_map_key'")
            return {b"key": [b"value"]}

    monkeypatch.setattr(module, "msgpack", OldLibrary)
    result = msgpack_loads(b"\x80")
    assert calls == [{"strict_map_key": False}, {}]
    assert result == {b"key": [b"value"]}
    assert capsys.readouterr().out == HINT


def test_interrupt_during_decoding_is_not_caught(monkeypatch, capsys):
    class Library:
        @staticmethod
        def loads(raw_data, **options):
            raise KeyboardInterrupt

    monkeypatch.setattr(module, "msgpack", Library)
    with pytest.raises(KeyboardInterrupt):
        msgpack_loads(b"\x80")
    assert capsys.readouterr().out == ""


def test_unpack_converts_nested_byte_strings_and_stops_at_tuples():
    inner_tuple = (b"y",)
    data = {b"k": [b"x", inner_tuple], "n": 1}
    result = msgpack_unpack(data)
    assert result == {"k": ["x", (b"y",)], "n": 1}
    assert result["k"][1] is inner_tuple
    assert data == {b"k": [b"x", inner_tuple], "n": 1}  # the argument is left alone


def test_unpack_walks_every_level():
    data = [{b"a": [{b"b": [b"c", {1: b"d"}]}]}, [[b"e"]]]
    assert msgpack_unpack(data) == [{"a": [{"b": ["c", {1: "d"}]}]}, [["e"]]]


def test_colliding_keys_keep_the_first_position_and_the_last_value():
    result = msgpack_unpack({b"a": 1, "z": 0, "a": 2})
    assert list(result.items()) == [("a", 2), ("z", 0)]
    result = msgpack_unpack({b"a": [b"dropped"], "a": [{b"kept": []}]})
    assert result == {"a": [{"kept": []}]}


def test_results_are_left_to_the_garbage_collector():
    class Leaf:
        pass

    leaf = Leaf()
    result = msgpack_unpack([{b"a": [leaf]}, [b"x"]])
    assert all(gc.is_tracked(c) for c in (result, result[0], result[0]["a"], result[1]))
    alive = weakref.ref(leaf)
    result.append(result)  # a cycle made afterwards must still be collectable
    del leaf, result
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("value", [bytearray(b"x"), (b"x",), 12345678901, "text", 1.5, None,
                                   True, msgpack.ExtType(1, b"x")])
def test_other_values_are_returned_as_they_are(value):
    assert msgpack_unpack(value) is value


@pytest.mark.parametrize("value", [{}, [], {"a": 1}, [1, "b"]])
def test_containers_are_always_new(value):
    result = msgpack_unpack(value)
    assert result == value and result is not value


def test_byte_strings_decode_as_strict_utf8():
    assert msgpack_unpack(b"") == ""
    assert msgpack_unpack("µs".encode()) == "µs"
    with pytest.raises(UnicodeDecodeError) as err:
        msgpack_unpack({b"ok": [b"fine", b"\xff"]})
    assert str(err.value) == (
        "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte")


def test_subclasses_are_converted_through_their_own_iteration():
    class Bytes(bytes):
        pass

    class Mapping(dict):
        def items(self):
            return [(b"only", b"this")]

    class Sequence(list):
        def __iter__(self):
            return iter([b"first", Mapping(ignored=1)])

    result = msgpack_unpack(Sequence([b"ignored"]))
    assert result == ["first", {"only": "this"}]
    assert type(result) is list and type(result[1]) is dict
    converted = msgpack_unpack(Bytes(b"abc"))
    assert converted == "abc" and type(converted) is str


def test_bad_items_of_a_mapping_subclass_fail_as_unpacking_would():
    class Mapping(dict):
        def items(self):
            return [(b"a",)]

    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        msgpack_unpack(Mapping())


def test_source_changed_by_nested_code_is_handled_safely():
    outer = [b"a", None, b"c", b"d"]

    class Shrinking(list):
        def __iter__(self):
            del outer[2:]
            return iter([b"x"])

    outer[1] = Shrinking()
    assert msgpack_unpack(outer) == ["a", ["x"]]

    growing = [None]

    class Appending(list):
        def __iter__(self):
            growing.extend([b"late", b"later"])
            return iter([])

    growing[0] = Appending()
    assert msgpack_unpack(growing) == [[], "late", "later"]

    source = {b"a": None}

    class Growing(dict):
        def items(self):
            source[b"b"] = 1
            return []

    source[b"a"] = Growing()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        msgpack_unpack(source)


def nested(wrap, depth):
    value = b"leaf"
    for _ in range(depth):
        value = wrap(value)
    return value


def self_containing(empty, put):
    value = empty()
    put(value)
    return value


@pytest.mark.parametrize("make", [
    lambda: nested(lambda v: [v], 100000),
    lambda: nested(lambda v: {b"k": v}, 100000),
    lambda: self_containing(list, lambda v: v.append(v)),
    lambda: self_containing(dict, lambda v: v.__setitem__(b"me", v)),
], ids=["deep list", "deep dict", "list holding itself", "dict holding itself"])
def test_excessive_nesting_raises_recursion_error(make):
    with pytest.raises(RecursionError, match="while converting msgpack data"):
        msgpack_unpack(make())


def test_moderate_nesting_converts():
    nested = b"leaf"
    for _ in range(200):
        nested = {b"k": [nested]}
    result = msgpack_unpack(nested)
    for _ in range(200):
        result = result["k"][0]
    assert result == "leaf"


def test_threads_decode_independently():
    raw = msgpack.packb({"name": "x", "values": list(range(200))}, use_bin_type=False)
    expected = {"name": "x", "values": list(range(200))}
    failures = []

    def work():
        for _ in range(300):
            if msgpack_unpack(msgpack.unpackb(raw, raw=True)) != expected:
                failures.append(1)
            if msgpack_loads(raw) != expected:
                failures.append(2)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_import_fails_without_the_library(run_snippet):
    proc = run_snippet("""
        import sys
        sys.modules["msgpack"] = None
        try:
            import solvarin_client.utils.msgpack_unpack
        except ImportError as err:
            print("ImportError", err.name)
    """)
    assert proc.stdout.strip() == "ImportError msgpack"
