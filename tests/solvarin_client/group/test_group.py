import copy
import decimal
import json
import math
import random
import struct
import sys
import time
import types

import numpy as np
import pytest

from solvarin_client.group import group as group_module
from solvarin_client.group.group import Group, read_group_extension_setting

NO_SPACE = "Experiment space ID is not set."
NO_HISTORY = "Historical space parameter query requires CloudFleet"


@pytest.fixture(autouse=True)
def wave_package(monkeypatch):
    """The real WavePackage when its module is built, else a stand-in of the same shape.

    Every value kind after the wave package in the encoder's order needs the class.
    """
    try:
        from solvarin_client.waveform.waveform import WavePackage
        return WavePackage
    except ImportError:
        pass

    class WavePackage:
        def __init__(self):
            self.waves = []

        def serialize(self):
            return {"waves": list(self.waves)}

        @staticmethod
        def deserialize(json_dict):
            package = WavePackage()
            package.waves = list(json_dict.get("waves", []))
            return package

    stand_in = types.ModuleType("solvarin_client.waveform.waveform")
    stand_in.WavePackage = WavePackage
    monkeypatch.setitem(sys.modules, stand_in.__name__, stand_in)
    return WavePackage


# --- state and construction -------------------------------------------------------------

class Bare(Group):
    def __init__(self):
        self.x = 1


STATE_NAMES = [
    "_Group__group_name", "_Group__space_id", "_Group__space_version",
    "_Group__temporary_parameters", "_Group__parameter_description",
    "_Group__space_parameter_waiting_for_submit", "last_download_space_parameter_time",
    "_Group__space_parameters",
]


def test_class_shape():
    assert Group.__doc__ == "Group class"
    statics = [name for name, v in vars(Group).items() if isinstance(v, staticmethod)]
    assert statics == ["list_groups", "create_group", "serialize_parameter",
                       "deserialize_single_parameter", "deserialize_parameter", "list_exps",
                       "get_parameter_history", "get_experiment_msg"]
    members = [n for n in vars(Group) if n not in ("__module__", "__doc__", "__qualname__",
                                                    "__dict__", "__weakref__")]
    assert len(members) == 47
    assert members[:3] == ["__init__", "group_name", "space_id"]
    assert members[-1] == "submit_fitting_result"


def test_state_exists_only_after_group_init():
    f = Bare()
    for name in ("group_name", "space_id", "waiting_for_submit", "space_parameters"):
        with pytest.raises(AttributeError):
            getattr(f, name)
    tp = {"/t": 1}
    Group.__init__(f, "g", None, 3, {"/a": 1}, tp)
    assert list(vars(f)) == ["x"] + STATE_NAMES
    assert f.temporary_parameters is tp
    assert f.parent_space_ids == []  # space parameters without a space id are dropped
    assert f.last_download_space_parameter_time == 0.0
    f.space_id = 4
    assert f.space_parameters == {}
    assert f.parent_space_ids == [4]
    # A second initialisation starts the state afresh, names in the same places.
    Group.__init__(f, "h", 5)
    assert list(vars(f)) == ["x"] + STATE_NAMES
    assert (f.group_name, f.space_id, f.parent_space_ids) == ("h", 5, [5])


def test_constructor_shares_the_given_maps():
    sp, tp = {"/a": 1}, {"/t": 2}
    g = Group("g", 7, 2, sp, tp)
    assert g.space_parameters is sp and g.temporary_parameters is tp
    assert (g.group_name, g.space_id, g.space_version) == ("g", 7, 2)
    assert g.parameter_description == {} and g.waiting_for_submit == {}
    g.clear_temporary_parameters()
    assert tp == {} and g.temporary_parameters is tp


@pytest.mark.parametrize("kwargs, name", [
    ({"group_name": None}, "group_name"),
    ({"group_name": type("S", (str,), {})("g")}, "group_name"),
    ({"group_name": "g", "space_id": "3"}, "space_id"),
    ({"group_name": "g", "space_version": [1]}, "space_version"),
    ({"group_name": "g", "space_parameters": type("D", (dict,), {})()}, "space_parameters"),
    ({"group_name": "g", "temporary_parameters": []}, "temporary_parameters"),
])
def test_constructor_refuses_wrong_types(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        Group(**kwargs)


def test_integer_arguments_take_the_integer_value():
    g = Group("g", 2.7, True)
    assert g.space_id == 2 and type(g.space_id) is int and g.space_version == 1
    assert Group("g", np.int64(5)).space_id == 5


def test_space_selection_keeps_every_map():
    ent = {"q1": 1}
    g = Group("g", 1, None, {"/basic/entities": ent})
    g.space_id = 2
    assert g.space_parameters == {}
    g.space_parameters["/b"] = 3
    g.space_id = 1
    assert g.space_parameters["/basic/entities"] is ent
    assert g.parent_space_ids == [1, 2]
    ids = g.parent_space_ids
    ids.append(9)
    assert g.parent_space_ids == [1, 2]
    g.space_id = 2
    assert g.space_parameters == {"/b": 3}


def test_space_parameters_without_a_space():
    g = Group("g")
    with pytest.raises(RuntimeError) as err:
        g.space_parameters
    assert str(err.value) == NO_SPACE


# --- reading ----------------------------------------------------------------------------

class Counting(Group):
    """A group whose service operations are observable."""

    def __init__(self, *args, history=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.downloads = 0
        self.stamps = []
        self.history = history

    def download_space_parameter(self):
        self.downloads += 1

    def get_history_space_parameter(self, timestamp):
        self.stamps.append(timestamp)
        return self.history


@pytest.fixture
def clock(monkeypatch):
    now = [100.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    return now


def test_freshness_rule_and_overrides_are_reached_at_call_time(clock):
    g = Counting("g", 1, None, {"/a": 1}, history={"/a": 10})
    assert g.get_space_parameter("/a") == 1
    clock[0] = 102.0
    g.get_space_parameter("/a")
    assert g.downloads == 1
    clock[0] = 102.01
    g.get_space_parameter("/a")
    assert g.downloads == 2
    assert g.last_download_space_parameter_time == 102.01
    assert g.get_space_parameter(["/a", "/b"], refresh_cache=True) == {"/a": 1, "/b": None}
    assert g.downloads == 5  # the outer call and one per key
    assert g.get_space_parameter("/a", timestamp=1700000000123) == 10
    assert g.stamps == [1700000000] and g.downloads == 5
    assert read_group_extension_setting(g) is None
    assert g.downloads == 9


def test_a_failing_download_leaves_the_refresh_time(clock):
    class Failing(Group):
        def download_space_parameter(self):
            raise OSError("offline")

    g = Failing("g", 1)
    with pytest.raises(OSError, match="offline"):
        g.get_space_parameter("/a")
    assert g.last_download_space_parameter_time == 0.0


def test_no_space_refreshes_then_fails(clock):
    g = Counting("g")
    with pytest.raises(RuntimeError) as err:
        g.get_space_parameter("/basic/group_extension")
    assert str(err.value) == NO_SPACE and g.downloads == 1
    assert g.get_space_parameter([]) == {}


@pytest.mark.parametrize("space, temps, key, expected", [
    ({"/a": 1}, {}, "/a", 1),
    ({"/a": None}, {}, "/a", "dflt"),
    ({}, {}, "/a", "dflt"),
    ({"/a": 1}, {"/a": 2}, "/a", 2),
    ({"/a": 1}, {"/a": None}, "/a", 1),
    ({}, {"/a": None}, "/a", "dflt"),
    ({}, {"/t": 5}, "/t", 5),
    ({"/a": 1}, {"/b": 2}, ["/a", "/b", "/c", "/a"], {"/a": 1, "/b": 2, "/c": "dflt"}),
    ({("/x", 1): "tuple key"}, {}, ("/x", 1), "tuple key"),
])
def test_single_and_list_reads(space, temps, key, expected):
    g = Group("g", 1, None, space, temps)
    assert g.get_space_parameter(key, "dflt") == expected


def test_whole_space_view_is_a_deep_copy_with_temporaries_over_it():
    ent = {"q1": [1, 2]}
    g = Group("g", 1, None, {"/basic/entities": ent, "/a": 1, "/n": 5},
              {"/n": None, "/t": 3})
    assert g.get_space_parameter("/basic/entities") is ent
    view = g.get_space_parameter()
    assert view == {"/basic/entities": ent, "/a": 1, "/n": None, "/t": 3}
    view["/basic/entities"]["q1"].append(3)
    assert ent == {"q1": [1, 2]}


def test_whole_space_view_copies_arrays_and_wave_packages(wave_package):
    array, package = np.zeros(3), wave_package()
    g = Group("g", 1, None, {"/arr": array, "/wave": package})
    view = g.get_space_parameter()
    view["/arr"][0] = 5.0
    assert array[0] == 0.0
    assert type(view["/wave"]) is wave_package and view["/wave"] is not package


def test_history_reads():
    history = {"/a": 1, "/n": None, "/h": 4}
    g = Counting("g", history=history)
    g.set_temporary_parameter("/h", None)
    g.set_temporary_parameter("/t", 2)
    view = g.get_space_parameter(timestamp=5, refresh_cache=True)
    assert view == {"/a": 1, "/n": None, "/h": 4, "/t": 2} and view is not history
    assert g.get_space_parameter(["/a", "/n", "/t"], "d", timestamp=5) == {
        "/a": 1, "/n": "d", "/t": 2}
    assert g.get_space_parameter("/h", "d", timestamp=5) == 4
    assert g.downloads == 0  # no selected space needed, no refresh


@pytest.mark.parametrize("timestamp, seen", [
    (10**12, 10**12), (10**12 + 1, 10**9), (1e12, 10**12), (1700000000999.9, 1700000000),
    (-5, -5),
])
def test_history_time_stamps(timestamp, seen):
    g = Counting("g", history={})
    g.get_space_parameter("/a", timestamp=timestamp)
    assert g.stamps == [seen] and type(g.stamps[0]) is int


def test_history_needs_a_map():
    g = Counting("g", history=None)
    with pytest.raises(RuntimeError) as err:
        g.get_space_parameter("/a", refresh_cache=True, timestamp=1)
    assert str(err.value) == NO_HISTORY and g.downloads == 0
    with pytest.raises(TypeError, match="'timestamp'"):
        g.get_space_parameter("/a", timestamp="1")


# --- writing ----------------------------------------------------------------------------

@pytest.mark.parametrize("key, ok", [
    ("/a", True), ("/a/b", True), ("/a b/c.d", True), ("/a\n/b", True), ("/é/ü", True),
    ("", False), ("/", False), ("a/b", False), ("/a/", False), ("/a//b", False), ("//a", False),
])
def test_check_key_format(key, ok):
    assert Group("g").check_key_format(key) is ok


def test_check_key_format_refuses_non_text():
    with pytest.raises(TypeError, match="Argument 'key'"):
        Group("g").check_key_format(1)


def test_set_and_submit():
    sp = {"/old": 0}
    g = Group("g", 1, None, sp)
    g.set_space_parameter({"/b": 1, "/a": 2})
    assert list(g.waiting_for_submit.items()) == [("/b", 1), ("/a", 2)]
    assert sp == {"/old": 0}
    with pytest.raises(RuntimeError) as err:
        g.set_space_parameter({"/c": 3, "bad": 4, "/d": 5})
    assert str(err.value) == "The format of key `bad` is invalid for experiment space."
    assert list(g.waiting_for_submit) == ["/b", "/a", "/c"]
    queue = g.waiting_for_submit
    g.submit_space_parameter()
    assert sp == {"/old": 0, "/b": 1, "/a": 2, "/c": 3}
    assert queue == {} and g.waiting_for_submit is queue


def test_set_space_parameter_uses_the_subclass_check():
    class Loose(Group):
        def check_key_format(self, key):
            return True

    g = Loose("g", 1)
    g.set_space_parameter({"no slash": 1})
    assert g.waiting_for_submit == {"no slash": 1}


def test_writing_needs_a_space():
    g = Group("g")
    for call in (lambda: g.set_space_parameter({}), g.submit_space_parameter):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == NO_SPACE
    with pytest.raises(TypeError, match="'parameter_dict'"):
        g.set_space_parameter([("/a", 1)])


def test_queue_and_temporaries_outlive_space_changes():
    g = Group("g", 1)
    g.set_space_parameter({"/a": 1})
    g.set_temporary_parameter("not a key", 2)
    g.space_id = 2
    g.submit_space_parameter()
    assert g.space_parameters == {"/a": 1}
    assert g.get_space_parameter("not a key") == 2


def test_cache_inputs():
    g = Group("g", 1, None, {"/a": 1})
    g.input_space_parameter_from_cache(
        2.0, {"keys": ["/x", "/y"], "values": ["1.5", "[1]"], "types": ["float", "list"]})
    assert g.space_id == 1 and g.space_parameters == {"/a": 1}
    g.space_id = 2
    assert g.space_parameters == {"/x": 1.5, "/y": [1]}
    with pytest.raises(KeyError, match="types"):
        g.input_space_parameter_from_cache(2, {"keys": [], "values": []})
    with pytest.raises(RuntimeError, match="cannot be parsed"):
        g.input_space_parameter_from_cache(2, {"keys": ["/x"], "values": ["x"], "types": ["int"]})
    assert g.space_parameters == {"/x": 1.5, "/y": [1]}
    given = {"/z": 1}
    g.update_space_parameter_from_cache(2, given)
    assert g.space_parameters is given


def test_cache_input_uses_the_base_decoder():
    class Odd(Group):
        @staticmethod
        def deserialize_parameter(_keys, _values, _types):
            raise AssertionError("the base decoder is the one that counts")

    g = Odd("g", 1)
    g.input_space_parameter_from_cache(1, {"keys": ["/a"], "values": ["1"], "types": ["int"]})
    assert g.space_parameters == {"/a": 1}


# --- service calls of the base ------------------------------------------------------------

def test_base_service_calls_return_none_and_change_nothing():
    g = Group("g", 1, None, {"/a": 1}, {"/t": 1})
    calls = [
        lambda: g.terminate_exp(7.9),
        lambda: g.submit_exp(object(), template_name=None),
        lambda: g.submit_exp(object(), 1, 2, "t", "src", {"a": 1}),
        lambda: g.list_spaces(show_hidden="x"),
        lambda: Group.get_experiment_msg(3),
        lambda: g.submit_fitting_result(1, 2, "a.png", "t.csv", False),
        lambda: Group.list_groups(),
        lambda: Group.create_group("n", "d", 3),
        lambda: Group.list_exps(1, page=2.5),
        lambda: Group.get_parameter_history(1, None, 1, 10),
        lambda: g.get_device_parameter(["/a"]),
        lambda: g.remove_space_parameter("/a"),
        lambda: g.get_history_parameter_by_tree(None, ["/a"], "v1"),
        lambda: g.get_space_parameter_by_tree(1, None),
        lambda: g.download_result(1, [{}]),
        lambda: g.get_experiment_detail(1, set_space=0),
        lambda: g.pull_result(1, False, print),
        lambda: g.create_exp("t", "d"),
        lambda: g.create_space("n", "d"),
        lambda: g.hide_space(), lambda: g.show_space(2),
        lambda: g.get_group_detail(), lambda: g.get_local_space_info(),
        lambda: g.load_parameters_from_local_cache(), lambda: g.download_space_parameter(),
    ]
    for call in calls:
        assert call() is None
    assert g.space_parameters == {"/a": 1} and g.temporary_parameters == {"/t": 1}
    assert g.waiting_for_submit == {}


@pytest.mark.parametrize("call, text", [
    (lambda g: g.terminate_exp(None),
     "Argument 'exp_id' has incorrect type (expected int, got NoneType)"),
    (lambda g: g.submit_exp(object(), source=None), "Argument 'source'"),
    (lambda g: g.submit_exp(object(), space_id="1"), "Argument 'space_id'"),
    (lambda g: g.list_spaces(page=None), "Argument 'page'"),
    (lambda g: g.download_result(1, ()), "Argument 'uri_list'"),
    (lambda g: g.create_exp("t", None), "Argument 'desc'"),
    (lambda g: g.get_history_space_parameter(None), "Argument 'timestamp'"),
    (lambda g: Group.list_groups(1), "Group.list_groups()"),
    (lambda g: Group.list_groups(page=1), "Group.list_groups()"),
    (lambda g: g.terminate_exp(), "Group.terminate_exp()"),
    (lambda g: g.terminate_exp(1, exp_id=1), "Group.terminate_exp()"),
])
def test_base_service_call_argument_errors(call, text):
    with pytest.raises(TypeError) as err:
        call(Group("g"))
    assert text in str(err.value)


# --- encoding ---------------------------------------------------------------------------

SERIALIZED = [
    (None, "", "none"), ("abc", "abc", "str"), ("", "", "str"), (True, "True", "bool"),
    (3, "3", "int"), (-17, "-17", "int"), (2.5, "2.5", "float"),
    (0.1 + 0.2, "0.30000000000000004", "float"), (1e-05, "1e-05", "float"),
    (1e16, "1e+16", "float"), (1e15, "1000000000000000.0", "float"), (-0.0, "-0.0", "float"),
    (float("inf"), "inf", "float"), (np.float64(0.5), "0.5", "float"),
    ([1, 2], "[1,2]", "list"), ((1, "a"), '[1,"a"]', "tuple"),
    ({"a": 1, "b": [1.5, None]}, '{"a":1,"b":[1.5,null]}', "dict"),
    ([float("nan"), float("inf"), float("-inf"), 1.0, 1e-07],
     "[NaN,Infinity,-Infinity,1.0,1e-07]", "list"),
    ({1: "x", 2.5: "y", True: "z", None: "w"}, '{"1":"z","2.5":"y","null":"w"}', "dict"),
    (["é\n\"\x01\x7f\\\t"], '["é\\n\\"\\u0001\x7f\\\\\\t"]', "list"),
    (1 + 2j, "(1+2j)", "complex"), (2j, "2j", "complex"), (1.5 - 0.5j, "(1.5-0.5j)", "complex"),
    (complex(0, -1), "-1j", "complex"), (np.array([[1, 2], [3, 4]]), "[[1,2],[3,4]]", "ndarray"),
    (np.array([1.0, 2.5]), "[1.0,2.5]", "ndarray"), (np.array(3.5), "3.5", "ndarray"),
    (10**400, str(10**400), "int"),
]


@pytest.mark.parametrize("value, text, tag", SERIALIZED, ids=lambda v: repr(v)[:20])
def test_serialize(value, text, tag):
    assert Group.serialize_parameter("/k", value) == (text, tag)


@pytest.mark.parametrize("value, text", [
    ([1, 2], "[\n  1,\n  2\n]"),
    ({"a": 1, "b": [1.5, None]}, '{\n  "a": 1,\n  "b": [\n    1.5,\n    null\n  ]\n}'),
    ({"e": [], "o": {}}, '{\n  "e": [],\n  "o": {}\n}'),
    (np.array([[1, 2]]), "[\n  [\n    1,\n    2\n  ]\n]"),
])
def test_serialize_indented(value, text):
    assert Group.serialize_parameter(_key="/k", _value=value, json_compact=False)[0] == text


def test_wave_packages(wave_package):
    assert Group.serialize_parameter("/w", wave_package()) == ('{"waves":[]}', "wave_package")
    assert Group.serialize_parameter("/w", wave_package(), False) == (
        '{\n  "waves": []\n}', "wave_package")
    back = Group.deserialize_single_parameter('{"waves":[]}', "wave_package")
    assert type(back) is wave_package and back.serialize() == {"waves": []}


class Opaque:
    def __str__(self):
        return "opaque"


@pytest.mark.parametrize("value, shown, cause", [
    ([1j], "[1j]", TypeError),
    ([np.array([1])], "[array([1])]", TypeError),
    (np.array([1j]), "[0.+1.j]", TypeError),
    ({(1, 2): 3}, "{(1, 2): 3}", TypeError),
    ({1, 2}, "{1, 2}", RuntimeError),
    (Opaque(), "opaque", RuntimeError),
    (10**5000, None, ValueError),
], ids=["complex", "array", "complex array", "tuple key", "set", "object", "huge int"])
def test_serialize_failures(value, shown, cause):
    with pytest.raises(RuntimeError) as err:
        Group.serialize_parameter("/k", value)
    if shown is not None:
        assert str(err.value) == f"Experiment space parameter `/k` cannot be saved: `{shown}`."
    assert str(err.value).startswith("Experiment space parameter `/k` cannot be saved: `")
    assert type(err.value.__cause__) is cause
    if cause is RuntimeError:
        assert str(err.value.__cause__) == (
            "Unknown parameter type for key `/k` in experiment space.")


def test_serialize_refuses_cycles_with_the_runtime_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RuntimeError) as err:
        Group.serialize_parameter("/k", loop)
    assert isinstance(err.value.__cause__, ValueError)


def random_doubles(count, seed=6):
    rng = random.Random(seed)
    return [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            for _ in range(count)]


def positional_doubles(count, seed=7):
    """Doubles around every decimal exponent where the text changes layout."""
    rng = random.Random(seed)
    values = []
    for _ in range(count):
        digits = rng.choice([1, 2, 5, 12, 16, 17])
        mantissa = rng.randrange(10 ** (digits - 1), 10 ** digits)
        values.append(rng.choice([1, -1]) * mantissa * 10.0 ** (rng.randint(-6, 18) - digits))
    return values + [10.0 ** k for k in range(-6, 18)] + [0.0, -0.0, 5e-324, 1.7976931348623157e308]


def test_random_doubles_round_trip():
    values = random_doubles(100_000) + positional_doubles(20_000)
    for x in values:
        assert Group.serialize_parameter("/k", x)[0] == repr(x)
    assert Group.serialize_parameter("/k", values)[0] == json.dumps(values, separators=(",", ":"))
    a = np.array(values)
    text, tag = Group.serialize_parameter("/k", a)
    assert tag == "ndarray" and text == json.dumps(a.tolist(), separators=(",", ":"))
    back = Group.deserialize_single_parameter(text, "ndarray")
    assert back.dtype == np.float64 and back.shape == a.shape
    assert np.array_equal(back, a, equal_nan=True)


ARRAYS = [
    np.arange(12, dtype=np.int8).reshape(3, 4), np.array([0, 2**64 - 1], dtype=np.uint64),
    np.array([-2**63], dtype=np.int64), np.array([[True], [False]]),
    np.array([0.1, 1e30, np.nan], dtype=np.float32), np.arange(10.0)[::-3],
    np.arange(6).reshape(2, 3).T, np.zeros((2, 0)), np.array(5), np.array(["a", "é"]),
    np.array([1.5, 2.0], dtype=">f8"), np.array([1.0], dtype=np.float16),
    np.array([1, "x", None], dtype=object), np.broadcast_to(np.arange(3), (2, 3)),
]


@pytest.mark.parametrize("array", ARRAYS, ids=lambda a: f"{a.dtype}{a.shape}")
@pytest.mark.parametrize("compact", [True, False])
def test_array_texts_match_the_nested_list(array, compact):
    layout = {"separators": (",", ":")} if compact else {"indent": 2}
    expected = json.dumps(array.tolist(), ensure_ascii=False, **layout)
    assert Group.serialize_parameter("/k", array, compact) == (expected, "ndarray")


ARRAY_TEXTS = [
    "[1,2,3]", "[[1,2],[3,4]]", "[true,false]", "[true,2]", "[true,2.5]", "[1, 2.5]",
    " [ [ -0 ] , [ 5 ] ]\n", "[-0.0, 1E5, 2e-3]", "[NaN, Infinity, -Infinity]",
    "[1e400]", "[5e-324]", "[1e-400]", "[9223372036854775807]", "[9223372036854775808]",
    "[-9223372036854775809]", "[[1],[2,3]]", "[[1],2]", "[1,[2]]", "[]", "[[]]", "5",
    "[1,null]", '["a"]', "[01]", "[1.]", "[.5]", "[+1]", "[1,]", "[1", "[1] x", "[inf]",
    "[-NaN]", "[1 2]",
]


@pytest.mark.parametrize("text", ARRAY_TEXTS)
def test_array_reading_matches_numpy(text):
    try:
        expected = np.array(json.loads(text))
    except Exception as error:  # noqa: BLE001 - the reference's own failure
        with pytest.raises(type(error)):
            Group.deserialize_single_parameter(text, "ndarray")
        return
    got = Group.deserialize_single_parameter(text, "ndarray")
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected, equal_nan=got.dtype.kind == "f")
    if got.dtype.kind == "f":
        assert np.array_equal(np.signbit(got), np.signbit(expected))


def long_numbers(rng, count):
    """17 to 25 significant digits, in every layout, subnormal values included."""
    texts = []
    while len(texts) < count:
        digits = str(rng.randrange(10 ** 16, 10 ** 25))
        exponent = rng.randint(-345, 300)
        point = rng.randint(1, len(digits))
        text = rng.choice([
            f"{digits}e{exponent}", f"-{digits[:point]}.{digits[point:] or '0'}E{exponent:+d}",
            f"0.{'0' * rng.randint(0, 5)}{digits}"])
        if 0 < abs(float(text)) < math.inf:  # overflow and zero are left to the reference
            texts.append(text)
    return texts


def halfway_points(rng, count):
    """The exact midpoints between neighbouring doubles, and texts cut just below and above them."""
    texts = []
    with decimal.localcontext() as context:
        context.prec = 1200
        for _ in range(count):
            x = rng.choice([1, -1]) * rng.choice([
                rng.uniform(1, 10) * 10.0 ** rng.randint(-307, 307),
                math.ldexp(rng.randrange(1, 2 ** 53), -1074)])  # subnormal or the first normals
            midpoint = (decimal.Decimal(x) + decimal.Decimal(math.nextafter(x, math.inf))) / 2
            texts.append(format(midpoint, "e"))
            sign, digits, exponent = midpoint.as_tuple()
            for kept in (17, 19, 20, 25):
                for step in (0, 1):
                    shown = int("".join(map(str, digits[:kept]))) + step
                    texts.append(f"{'-' * sign}{shown}e{exponent + len(digits) - kept}")
    return texts


def short_ties(rng, count):
    """Exact halfway values written with at most 19 digits (round half to even decides them)."""
    texts = []
    while len(texts) < count:
        k = rng.randint(-4, 23)
        if k < 0:  # m * 2^k = m * 5^-k / 10^-k, m odd and of 54 bits
            shown = (rng.randrange(2 ** 53, 2 ** 54) | 1) * 5 ** -k
        else:  # m = t * 5^k odd and of 54 bits; shown * 10^k = m * 2^(k + extra)
            t = rng.randint(-(-2 ** 53 // 5 ** k), 2 ** 54 // 5 ** k) | 1
            if not 2 ** 53 < t * 5 ** k < 2 ** 54:
                continue
            shown = t * 2 ** rng.randint(0, 10)
        if shown < 10 ** 19:
            texts.append(f"{shown}e{k}")
    return texts


@pytest.mark.parametrize("make_texts", [long_numbers, halfway_points, short_ties])
def test_array_reading_of_hard_numbers_is_bit_exact(make_texts, monkeypatch):
    text = "[" + ",".join(make_texts(random.Random(11), 2000)) + "]"
    expected = np.array(json.loads(text))
    reference = json.loads
    fallbacks = []
    monkeypatch.setattr(json, "loads", lambda t: fallbacks.append(t) or reference(t))
    got = Group.deserialize_single_parameter(text, "ndarray")
    assert not fallbacks  # the native reader decided every number
    assert got.dtype == np.float64 and got.shape == expected.shape
    assert np.array_equal(got.view(np.uint64), expected.view(np.uint64))


@pytest.mark.parametrize("text, tag, value", [
    ("anything", "none", None), ("", "str", ""), (" x ", "str", " x "),
    (" 3 ", "int", 3), ("-1_000", "int", -1000), ("1e5", "float", 100000.0),
    ("-inf", "float", float("-inf")), (" .5 ", "float", 0.5),
    ("True", "bool", True), ("TRUE", "bool", True), ("1", "bool", False),
    (" true", "bool", False), ("(1+2j)", "complex", 1 + 2j), ("1+2j", "complex", 1 + 2j),
    (" ( 1+2j ) ", "complex", 1 + 2j), ("j", "complex", 1j), ("nan", "str", "nan"),
    ("[1, [2]]", "list", [1, [2]]), ('{"a": 1, "b": 2}', "list", ["a", "b"]),
    ('"ab"', "list", ["a", "b"]), ("[1, [2]]", "tuple", (1, [2])),
    ('{"b": 1, "a": 2, "b": 3}', "dict", {"b": 3, "a": 2}), ("[[1, 2]]", "dict", {1: 2}),
    ('{"1": "x"}', "dict", {"1": "x"}), ("[1]", "Float", None), ("1", "ndarray ", None),
])
def test_deserialize_single(text, tag, value):
    got = Group.deserialize_single_parameter(text, tag)
    assert got == value and type(got) is type(value)


def test_deserialize_single_keeps_dict_order():
    got = Group.deserialize_single_parameter('{"b": 1, "a": 2}', "dict")
    assert list(got) == ["b", "a"]


@pytest.mark.parametrize("text, tag, error", [
    ("3.0", "int", ValueError), ("0x10", "int", ValueError), ("1 + 2j", "complex", ValueError),
    ("1", "list", TypeError), ("[1", "list", json.JSONDecodeError), ("[1,]", "list", ValueError),
    ("[1, 2, 3]", "dict", TypeError), ("'a'", "dict", ValueError), ("[[1], [2, 3]]", "ndarray", ValueError),
    ('["a\x01"]', "list", ValueError),
])
def test_deserialize_single_failures(text, tag, error):
    with pytest.raises(error):
        Group.deserialize_single_parameter(text, tag)


@pytest.mark.parametrize("args, name", [((1, "int"), "_v"), (("1", None), "_t"),
                                        ((None, "none"), "_v")])
def test_deserialize_single_needs_texts(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        Group.deserialize_single_parameter(*args)


@pytest.mark.parametrize("value, text, tag", SERIALIZED, ids=lambda v: repr(v)[:20])
def test_round_trip_through_the_lists(value, text, tag):
    back = Group.deserialize_parameter(["/k"], [text], [tag])["/k"]
    assert Group.serialize_parameter("/k", back) == (text, tag)
    if isinstance(value, np.ndarray):
        assert back.dtype == value.dtype and back.shape == value.shape
    elif not isinstance(value, dict):
        assert type(back) is (float if isinstance(value, float) else type(value))


def test_deserialize_lists():
    got = Group.deserialize_parameter(
        ["/s", "/i", "/f", "/c", "/b", "/t", "/s"],
        [5, 2.7, True, 3, 1, "true", "again"],
        ["str", "int", "float", "complex", "bool", "bool", "str"])
    assert got == {"/s": "again", "/i": 2, "/f": 1.0, "/c": 3 + 0j, "/b": True, "/t": True}
    assert list(got) == ["/s", "/i", "/f", "/c", "/b", "/t"]
    assert Group.deserialize_parameter(["/a", "/b", "/c"], ["1", "2", "3"], ["int", "int"]) == {
        "/a": 1, "/b": 2}
    assert Group.deserialize_parameter(_keys=[], _values=["x"], _types=[]) == {}


@pytest.mark.parametrize("value, tag, shown, cause", [
    (1.0, "bool", "1.0", TypeError),
    (None, "bool", "None", TypeError),
    ("1", "Float", "1", RuntimeError),
    ("x", "int", "x", ValueError),
    ("[1", "list", "[1", json.JSONDecodeError),
    (5, "list", "5", TypeError),
    ("[[1],[2,3]]", "ndarray", "[[1],[2,3]]", ValueError),
])
def test_deserialize_list_failures(value, tag, shown, cause):
    with pytest.raises(RuntimeError) as err:
        Group.deserialize_parameter(["/ok", "/a"], ["1", value], ["int", tag])
    assert str(err.value) == f"Experiment space parameter `/a` cannot be parsed as {tag}: `{shown}`."
    assert type(err.value.__cause__) is cause
    if cause is RuntimeError:
        assert str(err.value.__cause__) == "Unknown parameter type for key `/a` in experiment space."


@pytest.mark.parametrize("args, name", [
    (((), [], []), "_keys"), (([], None, []), "_values"), (([], [], "x"), "_types")])
def test_deserialize_lists_need_lists(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        Group.deserialize_parameter(*args)


def test_serialized_temporaries(wave_package):
    g = Group("g", 1, None, {"/c": 0})
    packed = {"/w": {"v": '{"waves":[]}', "t": "wave_package"},
              "/c": {"v": "(1+2j)", "t": "complex"}}
    g.set_serialized_temporary_parameters(packed)
    assert g.get_space_parameter("/c") == 1 + 2j
    assert g.get_serialized_temporary_parameters() == packed
    before = dict(g.temporary_parameters)
    with pytest.raises(RuntimeError, match="cannot be parsed as list"):
        g.set_serialized_temporary_parameters(
            {"/x": {"v": "1", "t": "int"}, "/y": {"v": "[1", "t": "list"}})
    with pytest.raises(KeyError, match="t"):
        g.set_serialized_temporary_parameters({"/x": {"v": "1"}})
    assert g.temporary_parameters == before
    with pytest.raises(TypeError, match="Argument 'parameters'"):
        g.set_serialized_temporary_parameters(None)
    g.set_temporary_parameter("/bad", {1, 2})
    with pytest.raises(RuntimeError, match="cannot be saved"):
        g.get_serialized_temporary_parameters()


def test_serialized_temporaries_go_through_the_object():
    seen = []

    class Tracing(Group):
        def set_temporary_parameter(self, key, value):
            seen.append((key, value))

    g = Tracing("g")
    g.set_serialized_temporary_parameters({"/a": {"v": "1", "t": "int"}})
    assert seen == [("/a", 1)] and g.temporary_parameters == {}


# --- extension settings -----------------------------------------------------------------

ROOT = "/basic/group_extension"
GATE = ROOT + "/gate_lowerer"
WAVE = ROOT + "/waveform"


@pytest.mark.parametrize("space, expected", [
    ({}, None),
    ({ROOT: '{"gate_lowerer": "x"}', WAVE: '{"source": "local"}'},
     {"gate_lowerer": "x", "waveform": {"source": "local"}}),
    ({ROOT: {"gate_lowerer": None}, GATE: "name"}, {"gate_lowerer": "name"}),
    ({ROOT: {"gate_lowerer": "a"}, GATE: "b"}, {"gate_lowerer": "a"}),
    ({ROOT: "[1]", GATE: "g"}, {"gate_lowerer": "g"}),
    ({ROOT: 5, GATE: "g"}, {"gate_lowerer": "g"}),
    ({ROOT: "  ", WAVE: "w"}, {"waveform": "w"}),
    ({ROOT: "{bad", GATE: None}, None),
    ({"basic/group_extension": {"waveform": 1}}, {"waveform": 1}),
    ({ROOT: None, "basic/group_extension": '{"waveform": 1}', WAVE: 2}, {"waveform": 1}),
    ({GATE: "{"}, {"gate_lowerer": "{"}),
    ({GATE: " {bad "}, {"gate_lowerer": " {bad "}),
    ({GATE: " [1, 2] "}, {"gate_lowerer": [1, 2]}),
    ({GATE: "{}"}, {"gate_lowerer": {}}),
    ({ROOT: {"z": 1, "gate_lowerer": None}, WAVE: "w"},
     {"z": 1, "gate_lowerer": None, "waveform": "w"}),
])
def test_read_group_extension_setting(space, expected):
    got = read_group_extension_setting(Group("g", 1, None, space))
    assert got == expected
    if expected:
        assert list(got.items()) == list(expected.items())
        assert space.get(ROOT) is not got


class RecordingReads(Group):
    """Answers every read from a plain map and keeps the arguments it was given."""

    def __init__(self, space):
        self.space, self.reads = space, []

    def get_space_parameter(self, key=None, default="unset", refresh_cache="unset",
                            timestamp="unset"):
        self.reads.append((key, default, refresh_cache, timestamp))
        return self.space.get(key)


@pytest.mark.parametrize("space, keys", [
    ({}, [ROOT, "basic/group_extension", GATE, WAVE]),
    ({ROOT: {"gate_lowerer": "a"}, GATE: "b", WAVE: "w"}, [ROOT, GATE, WAVE]),
    ({ROOT: "", "basic/group_extension": '{"waveform": 1}'}, [ROOT, GATE, WAVE]),
    ({ROOT: None, "basic/group_extension": '{"waveform": 1}'},
     [ROOT, "basic/group_extension", GATE, WAVE]),
])
def test_extension_setting_reads(space, keys):
    group = RecordingReads(space)
    read_group_extension_setting(group)
    assert group.reads == [(key, None, True, "unset") for key in keys]


def test_extension_setting_without_a_space():
    with pytest.raises(RuntimeError, match="Experiment space ID is not set."):
        read_group_extension_setting(Group("g"))


@pytest.mark.parametrize("raw, expected", [
    (None, None), ({"a": 1}, {"a": 1}), (' {"a": 1} ', {"a": 1}), ('"x"', None),
    ("null", None), (b'{"a": 1}', None), ([("a", 1)], None),
])
def test_coerce_root_value(raw, expected):
    assert group_module._coerce_root_value_to_dict(raw) == expected


def test_coerced_root_is_a_new_plain_dict():
    from collections import OrderedDict
    raw = OrderedDict(a=1)
    got = group_module._coerce_root_value_to_dict(raw)
    assert type(got) is dict and got == raw
