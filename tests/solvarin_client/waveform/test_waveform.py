import copy
import inspect
import json
import pickle
import re

import numpy as np
import pytest

from solvarin_client.waveform import waveform as wm
from solvarin_client.waveform.waveform import (
    Sequence, WaveBase, WaveCircuit, WaveGate, WavePackage, Waveform)


def square(t: float, a: float, dt=0.2) -> np.ndarray:
    square.calls.append(dt)
    return np.full(len(t), a)


@pytest.fixture
def sq(register):
    square.calls = []
    register("square", square)
    return square


@pytest.fixture
def freq_setup(registry, monkeypatch):
    monkeypatch.setitem(registry.waveform_compiler_setup, "freq", "float")


def alone(wave):
    package = WavePackage()
    package.add_wave_obj(wave)
    return package


def example_package():
    p = WavePackage()
    p.add_sequence("q01XY", "s1", 1.0, [1] * 5)
    p.add_sequence("q01XY", "s2", 1.0, [2] * 5, t0=0.5)
    p.add_sequence("q02Z", "s3", 0.5, [5, 5])
    return p


# --- module ------------------------------------------------------------------------------

def test_module_holds_the_six_classes_and_its_collaborators(registry):
    assert [c.__name__ for c in (WaveBase, Sequence, Waveform, WavePackage, WaveGate,
                                 WaveCircuit)] == ["WaveBase", "Sequence", "Waveform",
                                                   "WavePackage", "WaveGate", "WaveCircuit"]
    assert issubclass(Sequence, WaveBase) and issubclass(Waveform, WaveBase)
    assert issubclass(WaveGate, WavePackage)
    assert [WaveBase.__doc__, WaveGate.__doc__] == ["WaveBase class.", "Wave_gate class."]
    assert wm.waveform_registry is registry
    for name in ("lang", "reg_to_hook", "GateObject"):
        assert hasattr(wm, name)


# --- validate_parameters -----------------------------------------------------------------

@pytest.mark.parametrize("declared, given, result", [
    ({}, {"x": "left alone"}, {"x": "left alone"}),
    ({"x": "float|int"}, {"x": " 3 "}, {"x": 3.0}),
    ({"x": "int|float"}, {"x": "3"}, {"x": 3.0}),
    ({"x": "int"}, {"x": " -4 "}, {"x": -4}),
    ({"x": "list"}, {"x": "[1, 2]"}, {"x": [1, 2]}),
    ({"x": "list|float"}, {"x": "2.5"}, {"x": 2.5}),
    ({"x": "int"}, {"x": True}, {"x": True}),
    ({"x": "float"}, {"x": np.float64(1.5)}, {"x": 1.5}),
    ({"x": "str|dict|bool"}, {"x": False}, {"x": False}),
])
def test_validate_accepts_and_converts(declared, given, result):
    ok, message, params = WaveBase.validate_parameters(declared, given)
    assert (ok, message) == (True, "All parameters are valid")
    assert params is given and params == result


@pytest.mark.parametrize("declared, given, text", [
    ({"x": "float"}, {"x": 1},
     "Invalid type for waveform parameter `x`. Expected one of `float`, got `<class 'int'>`."),
    ({"x": "list"}, {"x": "5"},
     "Invalid type for waveform parameter `x`. Expected one of `list`, got `<class 'int'>`."),
    ({"x": "float|int"}, {"x": [1]},
     "Invalid type for waveform parameter `x`. Expected one of `['float', 'int']`, "
     "got `<class 'list'>`."),
    ({"a": "float", "b": "float", "c": "int"}, {"a": 1.0},
     "Missing waveform parameter `b`."),
])
def test_validate_refusals_are_results(declared, given, text):
    assert WaveBase.validate_parameters(declared, given) == (False, text, {})


@pytest.mark.parametrize("declared, given, text", [
    ({"x": "int"}, {"x": "3.5"}, "Cannot parse the waveform parameter x, input value is 3.5."),
    ({"x": "str"}, {"x": "abc"}, "Cannot parse the waveform parameter x, input value is abc."),
    ({"x": "ndarray"}, {"x": 1.0}, "Unknown type `ndarray` for waveform parameter `x`."),
    ({"x": "float|None"}, {"x": 1}, "Unknown type `None` for waveform parameter `x`."),
    # Every alternative must be known, also those after the one that matches.
    ({"x": "float|complex"}, {"x": 1.0}, "Unknown type `complex` for waveform parameter `x`."),
    ({"x": "int|ndarray"}, {"x": "3"}, "Unknown type `ndarray` for waveform parameter `x`."),
])
def test_validate_errors(declared, given, text):
    with pytest.raises(RuntimeError) as err:
        WaveBase.validate_parameters(declared, given)
    assert str(err.value) == text


def test_validate_keeps_values_converted_before_a_refusal():
    given = {"a": "1.5", "b": 2}
    ok, _, _ = WaveBase.validate_parameters({"a": "float", "b": "float"}, given)
    assert not ok and given == {"a": 1.5, "b": 2}


# --- WaveBase ------------------------------------------------------------------------------

@pytest.mark.parametrize("channel, parts", [
    ("Q12xy", ("Q12", "xy")), ("Q12", ("Q12", "")), ("ab12cd34", ("ab12", "cd34")),
    ("q1\u0663X", ("q1\u0663", "X")), ("q1a\nb", ("q1", "a")),
])
def test_channel_splitter(registry, channel, parts):
    assert WaveBase(channel, 0, "n").channel_splitter() == parts


@pytest.mark.parametrize("channel", ["12Q", "ab", ""])
def test_channel_splitter_refuses(registry, channel):
    with pytest.raises(RuntimeError) as err:
        WaveBase(channel, 0, "n").channel_splitter()
    assert str(err.value) == f"Cannot parse channel string `{channel}`."


def test_wave_base_fields(registry):
    w = WaveBase(" Q1 ", 2, " n ", ratio=True)
    assert vars(w) == {"type": "", "t0": 2.0, "ratio": 1.0, "channel": "Q1", "name": "n",
                       "func_name": "", "waveform_compiler_config": None,
                       "compiler_setup": {}, "wave_parameters": None}
    assert w.compiler_setup is registry.waveform_compiler_setup
    assert (w.get_sequence(), w.serialize(), WaveBase.deserialize({})) == (None, None, None)


@pytest.mark.parametrize("args, text", [
    ((1, 0, "n"), "Argument 'channel' has incorrect type (expected str, got int)"),
    (("c", "0", "n"), "Argument 't0' has incorrect type (expected float, got str)"),
    (("c", 0, None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (("c", 1j, "n"), "Argument 't0' has incorrect type (expected float, got complex)"),
    (("c", 0, "n", 2j), "Argument 'ratio' has incorrect type (expected float, got complex)"),
])
def test_wave_base_refuses_wrong_kinds(registry, args, text):
    with pytest.raises(TypeError) as err:
        WaveBase(*args)
    assert str(err.value) == text


# --- Waveform ------------------------------------------------------------------------------

def test_function_wave_samples_its_function_once(sq, registry):
    w = Waveform("q01XY", "square", 0, t=1.0, a=0.5)
    assert w.wave_parameters == {"t": 1.0, "a": 0.5}
    assert w.compiler_setup is registry.waveform_compiler_setup
    assert w.wave_setting is registry.waveforms["square"] and w.func is square
    assert (w.type, w.name, w.func_name, w.waveform_compiler_config) == (
        "func", "square", "square", {})
    times, samples = w.get_sequence(0.2)
    np.testing.assert_allclose(times, [0, 0.2, 0.4, 0.6, 0.8])
    assert samples.tolist() == [0.5] * 5
    assert sq.calls == [0.2]
    assert w.wave_parameters["t"] == 1.0


@pytest.mark.parametrize("duration, dt, times", [
    (1.0, 0.3, [0, 1 / 3, 2 / 3]), (0.1, 0.2, []), (0.6, 0.2, [0, 0.3]),
])
def test_function_wave_times_spread_the_duration(sq, duration, dt, times):
    got, samples = Waveform("q", "square", 5.0, ratio=0.5, t=duration, a=2.0).get_sequence(dt)
    np.testing.assert_allclose(got, times)
    assert samples.tolist() == [1.0] * len(times)


@pytest.mark.parametrize("kwargs, text", [
    (dict(t=1.0), "Waveform square missing parameters: a."),
    (dict(), "Waveform square missing parameters: t, a."),
    (dict(t=1.0, a=1),
     "Invalid type for waveform parameter `a`. Expected one of `float`, got `<class 'int'>`."),
])
def test_function_wave_parameter_refusals(sq, kwargs, text):
    with pytest.raises(RuntimeError) as err:
        Waveform("q", "square", 0, **kwargs)
    assert str(err.value) == text


def test_unknown_function(registry):
    with pytest.raises(RuntimeError) as err:
        Waveform("q", " nope ", 0)
    assert str(err.value) == "Waveform function `nope` not found."


def test_settings_are_checked_against_the_compiler_setup(sq, freq_setup):
    w = Waveform("q", "square", 0, t=1.0, a=0.5, freq="0.25", extra=1)
    assert w.waveform_compiler_config == {"freq": 0.25, "extra": 1}
    with pytest.raises(RuntimeError, match="Expected one of `float`, got `<class 'int'>`"):
        Waveform("q", "square", 0, t=1.0, a=0.5, other=1)  # freq filled with 0
    assert Waveform("q", "square", 0, t=1.0, a=0.5,
                    waveform_compiler_config={}).waveform_compiler_config == {}


def test_given_dictionaries_are_used_and_changed_in_place(sq, registry, monkeypatch):
    params = {"t": "1.0", "a": 0.5}
    w = Waveform("q", "square", 0, wave_parameters=params, a=9.0)
    assert w.wave_parameters is params and params == {"t": 1.0, "a": 0.5}
    # Without a settings dictionary, `wave_parameters=` and `waveform_compiler_config=None`
    # themselves count as settings.
    assert w.waveform_compiler_config == {"wave_parameters": params}
    w = Waveform("q", "square", 0, t=1.0, a=0.5, waveform_compiler_config=None)
    assert w.waveform_compiler_config == {"waveform_compiler_config": None}
    monkeypatch.setitem(registry.waveform_compiler_setup, "freq", "float")
    settings = {"other": 1}
    with pytest.raises(RuntimeError):
        Waveform("q", "square", 0, t=1.0, a=0.5, waveform_compiler_config=settings)
    assert settings == {"other": 1, "freq": 0}  # changed although construction failed


def test_function_wave_dictionary_round_trip(sq, freq_setup):
    w = Waveform(" q01XY ", "square", 1.5, 2, t=1.0, a=0.5, freq=0.1)
    form = w.serialize()
    assert list(form) == ["type", "t0", "ratio", "channel", "func_name", "wave_parameters",
                          "waveform_compiler_config", "name"]
    assert form["wave_parameters"] is w.wave_parameters
    back = Waveform.deserialize(json.loads(json.dumps(form)))
    assert back.serialize() == form
    del form["ratio"]
    form["waveform_compiler_config"] = None
    form["wave_parameters"] = dict(form["wave_parameters"], freq=0.3)
    back = Waveform.deserialize(form)
    assert back.ratio == 1.0 and back.waveform_compiler_config == {"freq": 0.3}
    assert form["waveform_compiler_config"] == {}
    assert Waveform.deserialize(None) is None


@pytest.mark.parametrize("drop", ["channel", "wave_parameters", "waveform_compiler_config"])
def test_function_wave_dictionary_needs_its_keys(sq, drop):
    form = Waveform("q", "square", 0, t=1.0, a=0.5).serialize()
    del form[drop]
    with pytest.raises(KeyError):
        Waveform.deserialize(form)


def test_function_wave_dictionary_with_a_repeated_argument(sq):
    form = Waveform("q", "square", 0, t=1.0, a=0.5).serialize()
    form["waveform_compiler_config"] = {"t0": 1.0}
    with pytest.raises(TypeError, match="multiple values for keyword argument 't0'"):
        Waveform.deserialize(form)


# The pulse function is called once: with dt when it takes dt by keyword.
def kw_dt(t: float, *, dt):
    return np.full(len(t), dt)


def var_kw(t: float, **rest):
    return np.full(len(t), rest["dt"])


def no_dt(t: float):
    return np.ones(len(t))


def posonly_dt(dt=7.0, /, *, t):
    return np.full(len(t), dt)


class Callable:
    def __call__(self, t, dt=None):
        return np.full(len(t), 3.0 if dt is None else dt)


@pytest.mark.parametrize("fn, value", [
    (kw_dt, 0.25), (var_kw, 0.25), (no_dt, 1.0), (posonly_dt, 7.0), (Callable(), 0.25),
])
def test_pulse_function_call(register, fn, value):
    calls = []

    def counted(**kwargs):
        calls.append(kwargs)
        return fn(**kwargs)

    counted.__signature__ = inspect.signature(fn)
    register("f", no_dt)
    for func in (fn, counted):
        w = Waveform("q", "f", 0, t=1.0)
        w.func = func
        _, samples = w.get_sequence(0.25)
        assert samples.tolist() == [value] * 4
    assert len(calls) == 1


class Opaque:
    """A pulse function whose signature cannot be read."""
    __signature__ = "unreadable"

    def __init__(self):
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(sorted(kwargs))
        if "dt" in kwargs:
            raise TypeError("no dt")
        return np.ones(len(kwargs["t"]))


def test_pulse_function_without_a_signature_is_tried_twice(register):
    register("f", no_dt)
    w = Waveform("q", "f", 0, t=1.0)
    w.func = Opaque()
    assert w.get_sequence(0.5)[1].tolist() == [1.0, 1.0]
    assert w.func.calls == [["dt", "t"], ["t"]]


def test_pulse_function_errors_propagate(register):
    def broken(t: float, dt=0.2):
        raise TypeError("inside")

    register("broken", broken)
    with pytest.raises(TypeError, match="inside"):
        Waveform("q", "broken", 0, t=1.0).get_sequence()
    register("text", lambda t, dt=0.2: "abc")
    w = Waveform("q", "text", 0, wave_parameters={"t": 1.0})
    with pytest.raises(TypeError):
        w.get_sequence()  # "abc" * 1.0


def test_function_wave_sampling_errors(sq):
    w = Waveform("q", "square", 0, t=1.0, a=0.5)
    with pytest.raises(ZeroDivisionError):
        w.get_sequence(0)
    with pytest.raises(ValueError):
        w.get_sequence(-0.2)


@pytest.mark.parametrize("use", [lambda w: w.get_sequence(0.5),
                                 lambda w: alone(w).get_full_duration(),
                                 lambda w: alone(w).get_sequences(0.5)])
def test_an_unannotated_pulse_function_is_named_when_its_duration_is_missing(register, use):
    # Without annotations the registry sees no parameters: t and amp become settings.
    register("bare", lambda t, amp: np.full(len(t), amp))
    w = Waveform("q", "bare", 0, t=10.0, amp=0.5)
    with pytest.raises(KeyError, match=r"waveform 'bare' hold no duration 't'.*annotations"):
        use(w)


# --- Sequence ------------------------------------------------------------------------------

@pytest.mark.parametrize("samples, t0, duration, dt, grid, values", [
    ([1, 2, 3, 4], 0, 1.0, 0.2, [0, 0.2, 0.4, 0.6, 0.8], [1, 2, 3, 4, 4]),
    ([1, 2], 0, 1.0, 0.2, [0, 0.2, 0.4, 0.6, 0.8], [1, 1, 2, 2, 2]),
    ([7, 8], 0, 0.2, 0.2, [0], [7]),
    ([7, 8], 0, 0.1, 0.2, [0], []),
    ([1, 2, 3], 0, 1.0, 0.3, [0, 0.3, 0.6, 0.9], [1, 2, 3]),
    ([1, 2, 3], 0.5, 1.0, 0.25, [0.5, 0.75, 1.0, 1.25], [1, 2, 3, 3]),
    ([1, 2, 3], 0, 0.6, 0.2, [0, 0.2, 0.4], [1, 3]),
    ([True, False], 0, 0.4, 0.2, [0, 0.2], [1, 0]),
    ([], 0, 0.1, 0.2, [0], []),
    ([], 0, 0.0, 0.2, [], []),
])
def test_sequence_normal_resampling(registry, samples, t0, duration, dt, grid, values):
    s = Sequence("c", "s", t0, duration, samples, ratio=2)
    got_grid, got = s.get_sequence(dt)
    np.testing.assert_allclose(got_grid, grid)
    assert got.dtype == np.float64 and got.tolist() == [2 * v for v in values]


@pytest.mark.parametrize("samples", [
    [0.1, 2, 3.5, 10 ** 30], np.array([1, 2, 3], dtype=np.int16), np.array([1.5, 2.5]),
    np.array([1, 2, 3], dtype=np.uint8), np.array([1.0, 2.0, 3.0, 4.0])[::2],
    np.array([1 + 2j, 3j]), np.array([1, 2], dtype=np.float32), np.array([True, False]),
])
def test_sequence_samples_follow_numpy(registry, samples):
    s = Sequence("c", "s", 0.1, 1.3, samples, ratio=0.7)
    count = int(np.floor(1.3 / 0.1))
    index = np.floor(np.linspace(0, len(samples), count)).astype(int)
    index[index >= len(samples)] = len(samples) - 1
    expected = np.asarray(samples)[index] * 0.7
    grid, got = s.get_sequence(0.1)
    assert np.array_equal(grid, np.arange(0.1, 0.1 + 1.3, 0.1))
    assert got.dtype == expected.dtype and np.array_equal(got, expected)


def test_sequence_grid_is_numpy_arange_bit_for_bit(registry):
    rng = np.random.default_rng(3)
    for t0, duration, dt in rng.uniform([-5, 0.1, 0.01], [5, 20, 0.7], size=(200, 3)):
        grid, _ = Sequence("c", "s", t0, duration, [1.0, 2.0]).get_sequence(dt)
        assert np.array_equal(grid, np.arange(t0, t0 + duration, dt))


def test_sequence_interpolation(registry):
    grid, values = Sequence("c", "s", 0, 1.0, [0, 1], ratio=3).get_sequence(0.25, "interpolate")
    np.testing.assert_allclose(grid, [0, 0.25, 0.5, 0.75])
    np.testing.assert_allclose(values, [0, 1.5, 3, 4.5])
    grid, values = Sequence("c", "s", 0, 0.0, [0, 1]).get_sequence(0.25, "interpolate")
    assert grid.size == 0 and values.size == 0


@pytest.mark.parametrize("samples, duration", [([1], 1.0), ([], 1.0), (np.array([2.0]), 1.0),
                                               ([1], 0.0)])
def test_sequence_interpolation_needs_two_samples(registry, samples, duration):
    with pytest.raises(ValueError) as err:
        Sequence("c", "s", 0, duration, samples).get_sequence(dt=0.2, method="interpolate")
    assert str(err.value) == "x and y arrays must have at least 2 entries"


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.get_sequence(0.2, "linear"), RuntimeError,
     "Unknown resampling method linear for Sequence object."),
    (lambda s: s.get_sequence(0.2, None), TypeError,
     "Argument 'method' has incorrect type (expected str, got NoneType)"),
    (lambda s: s.get_sequence(0), ZeroDivisionError, "division by zero"),
    (lambda s: s.get_sequence(-0.2), ValueError, "Number of samples, -5, must be non-negative."),
])
def test_sequence_resampling_errors(registry, call, error, text):
    with pytest.raises(error) as err:
        call(Sequence("c", "s", 0, 1.0, [1, 2]))
    assert str(err.value) == text


def test_sequence_without_samples_cannot_stretch(registry):
    with pytest.raises(IndexError):
        Sequence("c", "s", 0, 1.0, []).get_sequence(0.2)


def test_sequence_fields_and_dictionary_form(registry, freq_setup):
    samples = [1, 2, 3]
    s = Sequence(" q01XY ", " s1 ", 1, 2, samples, freq="0.5")
    samples.append(4)
    assert (s.type, s.channel, s.name, s.t0, s.wave_parameters, s.seq,
            s.waveform_compiler_config, s.func_name) == (
        "seq", "q01XY", "s1", 1.0, {"t": 2.0}, [1, 2, 3], {"freq": 0.5}, "")
    form = s.serialize()
    assert list(form) == ["type", "t0", "ratio", "t", "channel", "seq",
                          "waveform_compiler_config", "name"]
    form["seq"].append(9)
    assert s.seq == [1, 2, 3, 9]
    back = Sequence.deserialize(json.loads(json.dumps(form)))
    assert back.serialize() == form and back.type == "seq"
    del form["ratio"]
    form["waveform_compiler_config"] = None
    back = Sequence.deserialize(form)
    assert (back.ratio, back.waveform_compiler_config) == (1.0, {})
    assert str(s) == ("<sequence t0=1.0, channel=q01XY, name=s1, "
                      "waveform_compiler_config={'freq': 0.5}>")
    with pytest.raises(RuntimeError, match="Expected one of `float`"):
        Sequence("c", "s", 0, 1, [1], freq=[1])
    with pytest.raises(KeyError):
        Sequence.deserialize({"channel": "c", "name": "s", "t0": 0, "seq": []})


def test_sequence_array_samples_keep_their_kind(registry):
    samples = np.array([1.0, 2.0])
    s = Sequence("c", "s", 0, 1, samples)
    assert isinstance(s.seq, np.ndarray) and s.seq is not samples
    assert s.serialize()["seq"] is s.seq


# --- copies ---------------------------------------------------------------------------------

class MySequence(Sequence):
    pass


def test_waves_copy_keep_kind_and_share_the_registry_tables(sq):
    w = Waveform("q", "square", 0, t=1.0, a=0.5)
    s = MySequence("c", "s", 0, 1, np.array([1.0, 2.0]))
    s.extra = {"nested": [1, [2]]}
    for wave in (w, s):
        for clone in (copy.copy(wave), copy.deepcopy(wave), pickle.loads(pickle.dumps(wave))):
            assert type(clone) is type(wave) and vars(clone).keys() == vars(wave).keys()
            assert clone.serialize()["t0"] == wave.serialize()["t0"]
    deep = copy.deepcopy(w)
    assert deep.func is w.func and deep.wave_setting is w.wave_setting
    assert deep.compiler_setup is w.compiler_setup
    assert deep.wave_parameters == w.wave_parameters and deep.wave_parameters is not w.wave_parameters
    deep = copy.deepcopy(s)
    assert isinstance(deep.seq, np.ndarray) and deep.seq is not s.seq
    assert deep.extra == s.extra and deep.extra["nested"][1] is not s.extra["nested"][1]
    shared = [1.0, 2.0]
    s.a, s.b = shared, shared
    deep = copy.deepcopy(s)
    assert deep.a is deep.b and deep.a is not shared


def test_waves_that_hold_themselves_copy_as_deepcopy_does(registry):
    s = Sequence("c", "s", 0, 1, [1.0, 2.0])
    loop = []
    loop.append(loop)
    s.me, s.loop, s.pair = s, loop, {"wave": s, "loop": loop}
    for deep in (copy.deepcopy(s), alone(s).waves[0], copy.deepcopy(alone(s)).waves[0]):
        assert deep is not s and deep.me is deep and deep.pair["wave"] is deep
        assert deep.loop[0] is deep.loop and deep.pair["loop"] is deep.loop
        assert deep.loop is not loop
    kept = Sequence("c", "s", 0, 1, loop).seq
    assert kept[0] is kept and kept is not loop


def nested(depth, inner=0.0):
    for _ in range(depth):
        inner = [inner]
    return inner


def chain_of_waves(length):
    wave = Sequence("c", "s0", 0, 1, [1.0])
    for i in range(length):
        outer = Sequence("c", f"s{i + 1}", 0, 1, [1.0])
        outer.inner = {"wave": wave}
        wave = outer
    return wave


@pytest.mark.parametrize("copy_of", [copy.deepcopy, lambda wave: alone(wave).waves[0]])
def test_waves_nested_beyond_the_recursion_limit(registry, copy_of):
    s = Sequence("c", "s", 0, 1, [1.0])
    s.deep = nested(100_000)
    for too_deep in (s, chain_of_waves(5_000)):
        with pytest.raises(RecursionError):
            copy_of(too_deep)
    with pytest.raises(RecursionError):
        Sequence("c", "s", 0, 1, nested(100_000))
    s.deep = nested(200)
    short = copy_of(chain_of_waves(50))
    assert copy_of(s).deep == s.deep and short.inner["wave"].name == "s49"


# --- WavePackage -----------------------------------------------------------------------------

def test_package_sampling_adds_overlaps(registry):
    p = example_package()
    assert p.get_full_duration() == 1.5
    grid, table = p.get_sequences(0.25)
    assert np.array_equal(grid, np.linspace(0, 1.5, 6))
    assert table["q01XY"].tolist() == [1, 1, 3, 3, 2, 2]
    assert table["q02Z"].tolist() == [5, 5, 0, 0, 0, 0]
    grid2, table2 = WavePackage.deserialize(p.serialize()).get_sequences(0.25)
    assert np.array_equal(grid, grid2) and table.keys() == table2.keys()
    assert all(np.array_equal(table[k], table2[k]) for k in table)


def test_package_sampling_of_a_function_wave(sq):
    p = WavePackage()
    p.add_wave("q01XY", "square", 0, t=1.0, a=0.5)
    grid, table = p.get_sequences(0.2)
    np.testing.assert_allclose(grid, [0, 0.25, 0.5, 0.75, 1.0])
    assert table["q01XY"].tolist() == [0.5] * 5


def test_empty_package(registry):
    p = WavePackage()
    assert (p.waves, p.get_full_duration(), str(p), p.serialize()) == (
        [], 0.0, "<wave_package wave_count=0>", {"waves": []})
    grid, table = p.get_sequences()
    assert grid.tolist() == [] and table == {}
    assert p.get_sequences(-0.2)[1] == {}
    with pytest.raises(ZeroDivisionError):
        p.get_sequences(0)


@pytest.mark.parametrize("t0, duration, samples, dt, expected", [
    # A slot that rounding pushes past the grid keeps the positions the grid has.
    (0.1, 0.5, [1, 2, 3, 4, 5], 0.1, [0, 1, 2, 3, 4]),
    # A start in (-dt, 0) truncates to 0.
    (-0.1, 1.1, [1, 2, 3], 0.2, [1, 1, 2, 3, 3]),
    # Starts truncate: 0.6 / 0.2 is 2.999...
    (0.6, 0.4, [7, 8], 0.2, [0, 0, 7, 8, 0]),
])
def test_package_slots(registry, t0, duration, samples, dt, expected):
    p = alone(Sequence("c", "s", t0, duration, samples))
    if t0 == 0.6:
        p.add_sequence("d", "pad", 1.0, [0])
    assert p.get_sequences(dt)[1]["c"].tolist() == expected


def test_wave_starting_before_zero_is_refused(sq):
    # The late wave is refused before any wave is sampled.
    p = WavePackage()
    p.add_wave("q", "square", 0, t=1.0, a=0.5)
    p.add_sequence("c", "s", 1.0, [1], t0=-0.4)
    with pytest.raises(RuntimeError) as err:
        p.get_sequences(0.2)
    assert str(err.value) == "Wave `s` on channel `c` starts before 0 (t0=-0.4)."
    assert square.calls == []


@pytest.mark.parametrize("result", [
    lambda t: np.ones(len(t) - 1), lambda t: np.ones(1), lambda t: np.ones(0),
    lambda t: np.float64(1.0), lambda t: np.ones((len(t), 1)), lambda t: np.ones(len(t) + 1),
], ids=["one-short", "one-sample", "empty", "scalar", "column", "one-long"])
# (t0, duration, dt): a slot inside the grid, and one that rounding pushes past its end.
@pytest.mark.parametrize("t0, duration, dt", [(0.0, 1.0, 0.2), (0.1, 0.5, 0.1)],
                         ids=["inside", "past-the-end"])
def test_sample_count_must_fill_the_slot(register, result, t0, duration, dt):
    register("odd", lambda t, dt=0.2: result(t))
    p = WavePackage()
    p.add_wave("c", "odd", t0, wave_parameters={"t": duration})
    with pytest.raises(ValueError):
        p.get_sequences(dt)


class Bare(WavePackage):
    def __init__(self):
        pass


class BareCircuit(WaveCircuit):
    def __init__(self):
        pass


@pytest.mark.parametrize("call", [
    lambda p: p.waves, str, lambda p: p.serialize(), lambda p: p.search_wave(wave_name="s"),
    lambda p: p.add_sequence("c", "s", 1, [1]), lambda p: p.add_wave_obj(Sequence("c", "s", 0, 1, [1])),
    lambda p: p.get_sequences(0.2), lambda p: p.get_full_duration(),
])
def test_package_without_init_lacks_its_waves(registry, call):
    with pytest.raises(AttributeError) as err:
        call(Bare())
    assert str(err.value) == "'Bare' object has no attribute '_WavePackage__waves'"


@pytest.mark.parametrize("call", [
    lambda c: c.gates, lambda c: c.layers, lambda c: c.serialize(),
    lambda c: c.add_wave_gate(("X", "q"), 0), lambda c: c.remove_wave_gate("1"),
    lambda c: c.search_gates("q", 0), lambda c: c.export_wave_package(),
    lambda c: c.get_sequences(1.0),
])
def test_circuit_without_init_lacks_its_tables(registry, call):
    with pytest.raises(AttributeError) as err:
        call(BareCircuit())
    assert re.fullmatch(r"'BareCircuit' object has no attribute "
                        r"'_WaveCircuit__(gates|layers|entities)'", str(err.value))


def test_carrier(sq, freq_setup):
    s = Sequence("c", "s", 0, 1.0, [1, 1, 1, 1], freq=0.25)
    got = alone(s).get_sequences(0.3, carrier=True)[1]["c"]
    np.testing.assert_allclose(got, [1.0, 0.8910065241883679, 0.5877852522924731])
    assert alone(s).get_sequences(0.3)[1]["c"].tolist() == [1, 1, 1]
    p = WavePackage()
    p.add_wave("c", "square", 0.5, t=1.0, a=1.0, freq=0.25)
    p.add_wave("d", "square", 0.0, t=1.0, a=1.0, freq=0.0)
    table = p.get_sequences(0.25, True)[1]
    assert table["c"][2] == 1.0 and table["c"][3] == np.cos(0.25 * 2 * np.pi * 0.25)
    assert table["d"][:4].tolist() == [1.0] * 4
    gate = WaveGate(("X", "c"))
    gate.add_wave_obj(s)
    assert gate.get_sequences(0.3)[1]["c"].tolist() == [1, 1, 1]
    s.waveform_compiler_config = None
    assert alone(s).get_sequences(0.3, carrier=True)[1]["c"].tolist() == [1, 1, 1]


def test_full_duration(registry):
    p = WavePackage()
    p.add_sequence("c", "a", 10, [1], t0=0)
    p.add_sequence("c", "b", 10, [1], t0=5)
    assert p.get_full_duration() == 15
    assert alone(Sequence("c", "s", -5, 2, [1])).get_full_duration() == 0.0
    p.waves[0].wave_parameters = {}
    with pytest.raises(KeyError):
        p.get_full_duration()


def test_concatenation_moves_only_the_copies(registry):
    p = example_package()
    assert [w.t0 for w in (p + p).waves] == [0.0, 0.5, 0.0, 1.5, 2.0, 1.5]
    assert [w.t0 for w in p.waves] == [0.0, 0.5, 0.0]
    other = alone(Sequence("c", "s", 0, 10, [1]))
    joined = alone(Sequence("c", "s", 0, 20, [1])).concatenate(other)
    assert [w.t0 for w in joined.waves] == [0.0, 20.0] and joined.get_full_duration() == 30
    assert other.waves[0].t0 == 0.0
    with pytest.raises(AttributeError):
        p.concatenate(object())
    assert len(p.waves) == 3


def test_wave_list_is_live_and_writes_are_copied(registry):
    p = WavePackage()
    s = Sequence("c", "s", 0, 1, [1])
    p.add_wave_obj(s)
    s.t0 = 5.0
    assert p.waves[0].t0 == 0.0 and p.waves[0] is not s
    p.waves.append(s)
    assert p.waves[1] is s
    given = [s]
    p.waves = given
    s.t0 = 7.0
    assert p.waves[0].t0 == 5.0 and p.waves is not given
    for bad in ((s,), None):
        with pytest.raises(TypeError):
            p.waves = bad
    assert len(p.waves) == 1
    old = p.waves
    p.clear_waves()
    assert p.waves == [] and len(old) == 1
    p.add_sequence("c", "s", 1, [1])
    assert p.waves[0].name == "s"


@pytest.mark.parametrize("kwargs, positions", [
    (dict(wave_name="p1"), [0, 3]), (dict(channel="XY"), [0, 2]),
    (dict(wave_name="p1", channel="Z"), [0, 3]), (dict(channel=" "), [0, 1, 2, 3, 4]),
    (dict(wave_name="  "), [4]), (dict(wave_name="none"), []),
])
def test_search_wave(registry, kwargs, positions):
    p = WavePackage()
    for channel, name in (("q01XY", "p1"), ("q01X", "p2"), ("q02XY", "p3"), ("q02Z", "p1")):
        p.add_sequence(channel, name, 1, [1])
    p.waves.append(Sequence("q03Z", "x", 0, 1, [1]))
    p.waves[4].name = ""
    assert p.search_wave(**kwargs) == positions


@pytest.mark.parametrize("kwargs", [{}, dict(wave_name=""), dict(wave_name="", channel="")])
def test_search_wave_needs_a_criterion(registry, kwargs):
    with pytest.raises(RuntimeError) as err:
        WavePackage().search_wave(**kwargs)
    assert str(err.value) == ("The search_wave method requires at least one of the name or "
                              "channel parameters to be passed")


def test_package_dictionary_form(sq):
    p = WavePackage()
    p.add_wave("q01XY", "square", 0.5, 2, t=1.0, a=0.5)
    p.add_sequence("q01XY", "s", 1.0, [0, 1, 2], ratio=2)
    form = p.serialize()
    assert [w["type"] for w in form["waves"]] == ["func", "seq"]
    back = WavePackage.deserialize(json.loads(json.dumps(form)))
    assert [type(w) for w in back.waves] == [Waveform, Sequence]
    assert back.serialize() == form
    del form["waves"][0]["type"]
    assert type(WavePackage.deserialize(form).waves[0]) is Waveform
    assert WavePackage.deserialize({}).waves == []
    with pytest.raises(TypeError):
        WavePackage.deserialize({"waves": [[1]]})


def test_package_argument_checks(registry):
    p = WavePackage()
    with pytest.raises(TypeError):
        p.add_sequence(1, "s", 1, [1])
    with pytest.raises(TypeError):
        p.add_wave("c", None)
    with pytest.raises(TypeError):
        p.get_sequences("0.2")
    with pytest.raises(TypeError):
        p.search_wave(wave_name=1)
    assert p.waves == []


# --- hooks ----------------------------------------------------------------------------------

DOUBLING = """
class Main:
    calls = []
    def get_sequence_sequence(self, fn, seq, *args, **kwargs):
        Main.calls.append((args, kwargs))
        t, s = fn(seq, *args, **kwargs)
        return t, s * 2
"""


def test_plugin_wraps_sequence_sampling(dev_plugin):
    plugin = dev_plugin("wave_doubling_plugin", ["get_sequence_sequence"], DOUBLING)
    table = example_package().get_sequences(0.25)[1]
    assert table["q02Z"].tolist() == [10, 10, 0, 0, 0, 0]
    assert plugin.calls[-1] == ((), {"dt": 0.25})


RECORDING = """
class Main:
    calls = []
    def get_wave_package_sequence(self, fn, package, *args, **kwargs):
        Main.calls.append(("package", type(package).__name__, args, kwargs))
        return fn(package, *args, **kwargs)
    def get_wave_gate_sequence(self, fn, gate, *args, **kwargs):
        Main.calls.append(("gate", args, kwargs))
        return fn(gate, *args, **kwargs)
    def get_wave_circuit_sequence(self, fn, circuit, *args, **kwargs):
        Main.calls.append(("circuit", args, kwargs))
        return fn(circuit, *args, **kwargs)
    def plot_waveform(self, fn, wave, *args, **kwargs):
        Main.calls.append(("plot", type(wave).__name__, args, kwargs))
        return "plotted"
"""


def test_hooks_nest_and_pass_arguments_as_given(dev_plugin, sq):
    plugin = dev_plugin("wave_recording_plugin",
                        ["get_wave_package_sequence", "get_wave_gate_sequence",
                         "get_wave_circuit_sequence", "plot_waveform"], RECORDING)
    p = example_package()
    plain = p.get_sequences(0.25)
    assert plugin.calls == [("package", "WavePackage", (0.25,), {})]
    p.get_sequences()
    assert plugin.calls[-1] == ("package", "WavePackage", (), {})
    gate = WaveGate(("X", "q01"))
    gate.waves = p.waves
    plugin.calls.clear()
    assert np.array_equal(gate.get_sequences(0.25)[0], plain[0])
    assert plugin.calls == [("gate", (0.25,), {}), ("package", "WaveGate", (), {"dt": 0.25})]
    circuit = WaveCircuit()
    circuit.add_wave_gate_obj(gate, 0)
    plugin.calls.clear()
    circuit.get_sequences(0.5, carrier=True)
    assert plugin.calls == [("circuit", (0.5,), {"carrier": True}),
                            ("package", "WavePackage", (0.5,), {"carrier": True})]
    assert Sequence("c", "s", 0, 1, [1]).plot(0.5) == "plotted"
    assert Waveform("c", "square", 0, t=1.0, a=1.0).plot() == "plotted"
    assert plugin.calls[-2:] == [("plot", "Sequence", (0.5,), {}), ("plot", "Waveform", (), {})]


def test_hook_methods_keep_name_and_plot_does_nothing(registry):
    assert WavePackage.get_sequences.__name__ == "get_sequences"
    assert "Samples every wave" in WavePackage.get_sequences.__doc__
    assert WavePackage().plot() is None and WaveCircuit().plot(0.2, 3) is None


# --- WaveGate -------------------------------------------------------------------------------

@pytest.mark.parametrize("given, name, entity", [
    (("X", "q01"), "X", ["q01"]), ((" X ", ["q01", "q02"]), "X", ["q01", "q02"]),
    (("  ", "q01"), "", ["q01"]), (("", "q01"), None, ["q01"]), ((None, "q01"), None, ["q01"]),
])
def test_gate_name_and_entity(registry, given, name, entity):
    gate = WaveGate(given)
    assert (gate.gate_name, gate.entity, gate.layer_in_circuit,
            gate.get_gate_id_in_circuit(), gate.waves) == (name, entity, None, None, [])


@pytest.mark.parametrize("given, text", [
    (("X", []), "Entity of gate X should be indicated."),
    ((" X ", ""), "Entity of gate  X  should be indicated."),
    (["X", "q01"], "gate_on_entity should be a tuple like `('X', 'q01')` or a GateObject."),
    (("X",), "gate_on_entity should be a tuple like `('X', 'q01')` or a GateObject."),
    (("X", "q01", 2), "gate_on_entity should be a tuple like `('X', 'q01')` or a GateObject."),
])
def test_gate_refusals(registry, given, text):
    with pytest.raises(RuntimeError) as err:
        WaveGate(given)
    assert str(err.value) == text
    with pytest.raises(RuntimeError) as err:
        WaveCircuit().add_wave_gate(given, 0)
    assert str(err.value) == text


def test_gate_from_a_gate_object(registry):
    GateObject = wm.GateObject
    gate = GateObject.__new__(GateObject)
    gate.gate_name, gate.qubits = "CZ", ["q01", "q02"]
    assert (WaveGate(gate).gate_name, WaveGate(gate).entity) == ("CZ", ["q01", "q02"])
    circuit = WaveCircuit()
    assert circuit.add_wave_gate(gate, 0).entity == ["q01", "q02"]
    gate.qubits = []
    with pytest.raises(RuntimeError, match="Entity of gate CZ should be indicated."):
        WaveGate(gate)


def test_gate_fields_and_text(registry):
    gate = WaveGate(("CZ", ["q01", "q02"]), layer_in_circuit=2.7, gate_id_in_circuit=" 12 ")
    assert (gate.layer_in_circuit, gate.get_gate_id_in_circuit()) == (2, "12")
    assert str(gate) == "<wave_gate gate_name=CZ, entity=q01,q02, wave_count=0>"
    assert WaveGate(("X", "q"), gate_id_in_circuit="").get_gate_id_in_circuit() is None
    gate.set_gate_id_in_circuit("  ")
    assert gate.get_gate_id_in_circuit() == ""
    gate.layer_in_circuit = True
    assert gate.layer_in_circuit == 1
    for bad in (lambda: setattr(gate, "layer_in_circuit", None),
                lambda: setattr(gate, "layer_in_circuit", "2"),
                lambda: gate.set_gate_id_in_circuit(None),
                lambda: WaveGate(("X", "q"), layer_in_circuit="2"),
                lambda: WaveGate(("X", "q"), gate_id_in_circuit=5)):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError):
        WaveGate(("X", None))


def test_gate_dictionary_form(sq):
    gate = WaveGate(("CZ", ["q01", "q02"]), 2, "77")
    gate.add_wave("q01Z", "square", 0, t=1.0, a=0.5)
    gate.add_sequence("q02Z", "s", 1.0, [1, 2])
    form = gate.serialize()
    assert list(form) == ["waves", "gate_name", "entity", "layer_in_circuit",
                          "gate_id_in_circuit"]
    assert form["entity"] == gate.entity and form["entity"] is not gate.entity
    back = WaveGate.deserialize(json.loads(json.dumps(form)))
    assert back.serialize() == form and [type(w) for w in back.waves] == [Waveform, Sequence]
    bare = WaveGate.deserialize({"gate_name": "X", "entity": "q01", "layer_in_circuit": "3",
                                 "gate_id_in_circuit": None})
    assert (bare.layer_in_circuit, bare.get_gate_id_in_circuit(), bare.waves) == (3, None, [])
    assert WaveGate.deserialize({"gate_name": "X", "entity": ["q"]}).layer_in_circuit is None
    with pytest.raises(RuntimeError) as err:
        WaveGate.deserialize({"gate_name": "X", "entity": "q", "waves": [{"type": "wave"}]})
    assert str(err.value) == "Unknown instance type of WaveBase wave."
    with pytest.raises(TypeError):
        WaveGate(("X", "q")).serialize()  # no layer


# --- WaveCircuit ----------------------------------------------------------------------------

def circuit_a_b():
    c = WaveCircuit()
    a = c.add_wave_gate(("X", "q01"), 0)
    a.add_sequence("q01XY", "a", 40, [1, 2, 3, 4])
    b = c.add_wave_gate(("Y", "q02"), 2)
    b.add_sequence("q02XY", "b", 10, [5, 6], t0=5)
    return c, a, b


def test_circuit_export_and_round_trip(registry):
    c, a, b = circuit_a_b()
    assert [w.t0 for w in c.export_wave_package().waves] == [0.0, 45.0]
    back = WaveCircuit.deserialize(json.loads(json.dumps(c.serialize())))
    assert [w.t0 for w in back.export_wave_package().waves] == [0.0, 45.0]
    assert back.gates[b.get_gate_id_in_circuit()].layer_in_circuit == 2
    assert list(back.layers) == [0, 2]
    grid, table = c.get_sequences(1.0)
    assert len(grid) == 55 and table["q02XY"][45:55].tolist() == [5] * 5 + [6] * 5
    assert c.search_gates(layer=2) == [b]
    assert [w.t0 for w in a.waves + b.waves] == [0.0, 5.0]


def test_circuit_layout(registry):
    c = WaveCircuit()
    assert (c.gates, c.layers, c.entities, c.serialize()) == ({}, {}, [], {"gates": {},
                                                                          "layers": {}})
    assert c.export_wave_package().waves == []
    x3 = c.add_wave_gate(("X", "q03"), 3)
    x1 = c.add_wave_gate(("X", ["q01", "q02"]), 1.9)
    c.add_wave_gate(("X", "q04"), 1)
    assert list(c.layers) == [3, 1] and c.entities == ["q03", "q01", "q02", "q04"]
    assert x3.layer_in_circuit == 3 and x1.layer_in_circuit == 1
    ident = x1.get_gate_id_in_circuit()
    assert c.gates[ident] is x1 and 100000000000 <= int(ident) <= 9999999999999
    with pytest.raises(RuntimeError) as err:
        c.add_wave_gate(("CZ", ["q02", "q05"]), 1)
    assert str(err.value) == ("Cannot add gate of q02,q05 to layer 1 in circuit, because the "
                              "cell is occupied.")
    with pytest.raises(TypeError):
        c.add_wave_gate(("X", "q09"), "2")
    assert len(c.gates) == 3
    c.remove_wave_gate(int(x3.get_gate_id_in_circuit()))
    c.remove_wave_gate("nope")
    assert c.layers[3] == [] and len(c.gates) == 2 and c.entities == ["q01", "q02", "q04"]


def test_a_gate_goes_into_the_layers_own_list(registry):
    c = WaveCircuit.deserialize({"layers": {"0": []}, "gates": {}})
    ids = c.layers[0]
    gate = c.add_wave_gate(("X", "q01"), 0)
    assert ids == [gate.get_gate_id_in_circuit()] and c.layers[0] is ids
    c.layers[1] = ()  # a layer list replaced by something without append: refused, not dropped
    with pytest.raises(AttributeError, match="append"):
        c.add_wave_gate(("X", "q01"), 1)


def test_circuit_redraws_a_taken_id(registry, monkeypatch):
    draws = iter([100000000001, 100000000001, 100000000002])
    monkeypatch.setattr(__import__("random"), "randint", lambda a, b: next(draws))
    c = WaveCircuit()
    c.add_wave_gate(("X", "q01"), 0)
    c.add_wave_gate(("X", "q02"), 0)
    assert list(c.gates) == ["100000000001", "100000000002"]


def test_placing_a_gate_object_shares_it(registry):
    c = WaveCircuit()
    gate = WaveGate(("X", "q01"), gate_id_in_circuit="mine")
    assert c.add_wave_gate_obj(gate, 0) is None
    first = gate.get_gate_id_in_circuit()
    assert c.gates[first] is gate and first != "mine"
    c.add_wave_gate_obj(gate, 4)
    assert gate.layer_in_circuit == 4 and len(c.gates) == 2
    with pytest.raises(RuntimeError):
        c.add_wave_gate_obj(WaveGate(("Y", "q01")), 0)


@pytest.mark.parametrize("entity, layer, names", [
    ("q01", 0, ["A"]), (["q01", "q02"], [0, 1], ["A", "B", "C"]), ("q02", 0, ["B"]),
    ("q09", 0, []), (None, None, []), ("q01", None, ["A", "C"]), (None, 1, ["C"]),
    ("q02", True, ["C"]),
])
def test_search_gates(registry, entity, layer, names):
    c = WaveCircuit()
    c.add_wave_gate(("A", "q01"), 0)
    c.add_wave_gate(("B", ["q02", "q03"]), 0)
    c.add_wave_gate(("C", ["q01", "q02"]), 1)
    assert [g.gate_name for g in c.search_gates(entity, layer)] == names


def test_export_lays_layers_end_to_end(registry):
    c = WaveCircuit()
    for name, entity, layer, waves in (("A", "q1", 0, [(20, 0)]), ("B", "q2", 0, [(40, 0)]),
                                       ("C", "q1", 1, [(10, 5)]), ("D", "q1", 2, []),
                                       ("E", "q1", 3, [(1, 0)]), ("F", "q1", -1, [(5, 0)])):
        gate = c.add_wave_gate((name, entity), layer)
        for duration, t0 in waves:
            gate.add_sequence(entity, name, duration, [1], t0=t0)
    assert [(w.name, w.t0) for w in c.export_wave_package().waves] == [
        ("A", 0.0), ("B", 0.0), ("C", 45.0), ("E", 55.0)]
    back = WaveCircuit.deserialize(json.loads(json.dumps(c.serialize())))
    assert [w.t0 for w in back.export_wave_package().waves] == [0.0, 0.0, 45.0, 55.0]


def test_deserialize_keeps_a_gate_id_of_its_own(registry):
    form = {"gates": {"11": {"gate_name": "X", "entity": ["q"], "layer_in_circuit": 9,
                             "gate_id_in_circuit": "own"},
                      "12": {"gate_name": "Y", "entity": ["q"], "layer_in_circuit": 9}},
            "layers": {"5": ["11"]}}
    c = WaveCircuit.deserialize(form)
    assert [(k, g.get_gate_id_in_circuit(), g.layer_in_circuit) for k, g in c.gates.items()] == [
        ("11", "own", 5), ("12", "12", 9)]
    assert c.layers[5] is form["layers"]["5"]
    for bad in ({"gates": {}}, {"layers": None, "gates": {}}, {"layers": {"x": []}, "gates": {}}):
        with pytest.raises((KeyError, AttributeError, ValueError)):
            WaveCircuit.deserialize(bad)


def test_circuit_copies(registry):
    c, a, _ = circuit_a_b()
    deep = copy.deepcopy(c)
    assert deep.serialize() == c.serialize()
    deep.gates[a.get_gate_id_in_circuit()].waves[0].t0 = 3.0
    assert a.waves[0].t0 == 0.0
    for clone in (pickle.loads(pickle.dumps(c)), copy.copy(c)):
        assert type(clone) is WaveCircuit and clone.serialize() == c.serialize()
    gate = copy.deepcopy(a)
    assert type(gate) is WaveGate and vars(gate).keys() == vars(a).keys()


class MyPackage(WavePackage):
    pass


class MyGate(WaveGate):
    pass


class MyCircuit(WaveCircuit):
    pass


class MyWaveform(Waveform):
    pass


def make_each(kind):
    if kind is MyWaveform:
        return MyWaveform("q", "square", 0, t=1.0, a=0.5)
    if kind is MySequence:
        return MySequence("c", "s", 0, 1, [1.0])
    if kind is WaveBase:
        return WaveBase("c", 0, "n")
    made = kind(("X", "q")) if kind is MyGate else kind()
    if kind is MyCircuit:
        made.add_wave_gate(("X", "q"), 0).add_sequence("c", "s", 1, [1])
    else:
        made.add_sequence("c", "s", 1, [1])
    return made


@pytest.mark.parametrize("kind", [WaveBase, MySequence, MyWaveform, MyPackage, MyGate,
                                  MyCircuit])
@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy,
                                 lambda o: pickle.loads(pickle.dumps(o))])
def test_every_class_copies_and_pickles(sq, kind, how):
    original = make_each(kind)
    original.note = {"mine": [1]}
    clone = how(original)
    assert type(clone) is kind and clone.note == {"mine": [1]}
    assert vars(clone).keys() == vars(original).keys()
    if kind is not WaveBase and kind is not MyGate:
        assert clone.serialize() == original.serialize()


def test_kinds_check_settings_through_the_instance(registry):
    class Lenient(Sequence):
        def validate_parameters(self, defined, given):
            return True, "ok", {"checked": given}

    assert Lenient("c", "s", 0, 1, [1], x=1).waveform_compiler_config == {"checked": {"x": 1}}


def test_exact_list_and_double_fields(sq):
    class L(list):
        pass

    p = WavePackage()
    with pytest.raises(TypeError):
        p.waves = L()
    p.add_wave("q", "square", 1, 2, t=1.0, a=0.5)
    assert [type(p.waves[0].t0), type(p.waves[0].ratio)] == [float, float]
