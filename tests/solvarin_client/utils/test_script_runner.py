import math

import numpy as np
import pytest

from solvarin_client.group.group import Group
from solvarin_client.utils import script_runner as sr
from solvarin_client.utils.script_runner import Public, ScriptRunner


class RecordingGroup(Group):
    """A real group that also notes the time stamps its space reads get."""

    def __init__(self, space):
        super().__init__("g1", 1, None, space, None)
        self.stamps = []

    def get_space_parameter(self, key, default=None, refresh_cache=False, timestamp=None):
        self.stamps.append(timestamp)
        return super().get_space_parameter(key)


@pytest.fixture
def group():
    return RecordingGroup({"/a/b": 1.5, "/c": 2})


@pytest.fixture
def runner(group):
    return ScriptRunner(group)


def ts_of(runner):
    return runner._ScriptRunner__eval_timestamp


def test_construction(group):
    runner = ScriptRunner(group)
    assert list(runner.functions) == ["exp", "log", "sin", "cos", "sqrt", "linear"]
    assert runner.functions["linear"] is np.linspace
    assert runner.functions["cos"] is sr.scan_cos
    assert list(runner.variables) == ["np", "public"]
    assert runner.variables["np"] is np and type(runner.variables["public"]) is Public
    assert runner.group is group and ScriptRunner().group is None
    assert ts_of(runner) is None and runner._ScriptRunner__use_space == []


def test_sweep_result(runner):
    result = runner.evaluate("seq = linear(0, 1, 11)\ndim = 0")
    assert list(result) == ["type", "dim", "seq", "var", "use_space", "val"]
    assert result["type"] == "seq" and result["dim"] == 0
    assert result["seq"].tolist() == pytest.approx([i / 10 for i in range(11)])
    assert result["var"] is None and result["use_space"] == [] and result["val"] is None


@pytest.mark.parametrize("script, kind, val", [
    ("seq = None\nval = 5", "val", 5),
    ("seq = [1]\ndim = 0\nval = 3", "seq", None),
    ("x = 1", "val", None),
    ("seq = [1, 2]; dim = 0", "seq", None),
    ("var = 'v'\nval = space('/a/b') * 2", "val", 3.0),
])
def test_value_or_sweep(runner, script, kind, val):
    result = runner.evaluate(script)
    assert result["type"] == kind and result["val"] == val


def test_sweep_without_dim(runner):
    with pytest.raises(ValueError) as info:
        runner.evaluate("seq = [1, 2]")
    assert str(info.value) == "Missing required variable: 'dim'."
    assert isinstance(info.value.__context__, KeyError) and info.value.__cause__ is None


def test_keys_read_in_order(runner):
    result = runner.evaluate("a = space('/a/b'); b = space('/a/b'); c = device('/c')")
    assert result["use_space"] == ["/a/b", "/a/b", "/c"]
    assert runner.evaluate("x = 1")["use_space"] == [] and result["use_space"] == ["/a/b", "/a/b", "/c"]


def test_public_carries_values_between_scripts(runner):
    with pytest.raises(RuntimeError) as info:
        runner.evaluate("val = public.f0")
    assert str(info.value) == ("Public variable 'f0' is not defined in the context, please check "
                               "the script definition order.")
    assert str(info.value.__context__) == "'Public' object has no attribute 'f0'"
    runner.evaluate("public.f0 = 4.2e9")
    assert runner.evaluate("val = public.f0")["val"] == 4.2e9


@pytest.mark.parametrize("make_runner, script, text", [
    (lambda g: ScriptRunner(g), "x = 1\ny = undefined_name",
     "Parse expression failed: name 'undefined_name' is not defined."),
    (lambda g: ScriptRunner(), "val = space('/a/b')",
     "Parse expression failed: 'NoneType' object has no attribute 'get_space_parameter'."),
    (lambda g: ScriptRunner(), "val = device('/a')",
     "Parse expression failed: 'NoneType' object has no attribute 'get_device_parameter'."),
    (lambda g: ScriptRunner(g), "val = 1/0", "Parse expression failed: division by zero."),
    (lambda g: ScriptRunner(g), "val = ", None),
    (lambda g: ScriptRunner(g), "val = [].nope", "Parse expression failed: 'list' object has no attribute 'nope'."),
])
def test_script_errors(group, make_runner, script, text):
    runner = make_runner(group)
    with pytest.raises(RuntimeError) as info:
        runner.evaluate(script, timestamp=4)
    if text is not None:
        assert str(info.value) == text
    assert str(info.value).startswith("Parse expression failed: ")
    assert info.value.__context__ is not None and info.value.__cause__ is None
    assert ts_of(runner) is None


def test_names_do_not_outlive_their_script(runner):
    runner.evaluate("x = 1")
    with pytest.raises(RuntimeError, match="name 'x' is not defined"):
        runner.evaluate("val = x")


def test_timestamps(runner, group):
    runner.evaluate("val = space('/a/b')", timestamp=2.9)
    assert group.stamps == [2] and type(group.stamps[0]) is int
    assert ts_of(runner) is None
    runner.get_space_parameter("/a/b")
    assert group.stamps[-1] is None


def test_refused_arguments_run_nothing(runner):
    class Text(str):
        pass

    for expression in (None, Text("public.x = 1"), b"public.x = 1"):
        with pytest.raises(TypeError, match="expression"):
            runner.evaluate(expression)
    with pytest.raises(TypeError, match="timestamp"):
        runner.evaluate("public.x = 1", timestamp="5")
    assert not hasattr(runner.variables["public"], "x")
    with pytest.raises(TypeError, match="key"):
        runner.get_space_parameter(1)


def test_nested_evaluation_restores_the_outer_timestamp(runner, group):
    runner.register_function("inner", lambda: runner.evaluate("val = space('/c')", timestamp=7)["val"])
    runner.evaluate("a = inner()\nval = space('/a/b')", timestamp=3)
    assert group.stamps == [7, 3] and ts_of(runner) is None


@pytest.mark.parametrize("inner_script", ["val = device('/c')", "x = device('/c')\nval = 1/0"])
def test_a_nested_evaluation_keeps_each_scripts_reads(runner, inner_script):
    inner_results = []

    def inner():
        try:
            inner_results.append(runner.evaluate(inner_script))
        except RuntimeError:
            pass

    runner.register_function("inner", inner)
    outer = runner.evaluate("a = space('/a/b')\ninner()\nval = space('/a/b')")
    assert outer["use_space"] == ["/a/b", "/a/b"]
    assert all(r["use_space"] == ["/c"] for r in inner_results)
    assert runner._ScriptRunner__use_space is outer["use_space"]
    # The outermost evaluation leaves what it read up to its failure.
    with pytest.raises(RuntimeError):
        runner.evaluate("a = space('/a/b')\ninner()\nval = 1/0")
    assert runner._ScriptRunner__use_space == ["/a/b"]


@pytest.mark.parametrize("timestamp, error", [
    (float("nan"), ValueError), (float("inf"), OverflowError), (np.float64("-inf"), OverflowError)])
def test_timestamps_int_cannot_convert(runner, group, timestamp, error):
    with pytest.raises(error, match="^cannot convert float"):
        runner.evaluate("public.x = space('/a/b')", timestamp=timestamp)
    assert group.stamps == [] and not hasattr(runner.variables["public"], "x")
    assert ts_of(runner) is None


def test_interrupts_pass_through_unchanged(runner):
    with pytest.raises(KeyboardInterrupt):
        runner.evaluate("raise KeyboardInterrupt", timestamp=1)
    assert ts_of(runner) is None


def test_register_function_describes_annotations(runner):
    def shift(x: int, y: float = 0.0) -> float:
        """Moves x."""
        return x + y

    runner.register_function("shift", shift)
    assert runner.function_description["shift"] == {
        "parameters": {"x": "int", "y": "float", "return": "float"}, "docstring": "Moves x."}
    assert runner.evaluate("val = shift(1, 2.5)")["val"] == 3.5
    with pytest.raises(AttributeError):
        runner.register_function("length", len)
    assert runner.functions["length"] is len


def test_only_a_missing_docstring_reads_as_none(runner):
    def undocumented(error):
        class Callable:
            __annotations__ = {}

            @property
            def __doc__(self):
                raise error("no text")
        return Callable()

    runner.register_function("f", undocumented(AttributeError))
    assert runner.function_description["f"] == {"parameters": {}, "docstring": None}
    with pytest.raises(LookupError, match="no text"):
        runner.register_function("g", undocumented(LookupError))


def test_plugin_functions(dev_plugins, group):
    dev_plugins("sr_functions", ["script_runner_function_extension"], """\
        class Main:
            def script_runner_function_extension(self):
                return {"exp": lambda *a: "plugin exp", "np": lambda: "hidden", "twice": lambda v: 2 * v}
        """)
    runner = ScriptRunner(group)
    assert list(runner.functions) == ["exp", "log", "sin", "cos", "sqrt", "linear", "np", "twice"]
    assert runner.evaluate("val = (exp(0, 1, 2), np is not None, twice(4))")["val"] == (
        "plugin exp", True, 8)


def test_a_failing_plugin_fails_the_construction(dev_plugins):
    dev_plugins("sr_broken", ["script_runner_function_extension"], """\
        class Main:
            def script_runner_function_extension(self):
                return ["not a mapping"]
        """)
    with pytest.raises(AttributeError, match="items"):
        ScriptRunner()


def test_hooks_answer_in_place_of_the_accessors(dev_plugins, group):
    dev_plugins("sr_hooks", ["script_runner_get_space_parameter", "evaluate_script"], """\
        class Main:
            def script_runner_get_space_parameter(self, fn, runner, key):
                return fn(runner, key) * 10
            def evaluate_script(self, fn, runner, expression, timestamp=None):
                result = fn(runner, expression, timestamp=timestamp)
                result["val"] = ("seen", result["val"])
                return result
        """)
    runner = ScriptRunner(group)
    assert runner.evaluate("val = space('/a/b')", timestamp=1)["val"] == ("seen", 15.0)


@pytest.mark.parametrize("fn, args, kwargs, expected", [
    (sr.scan_exp, (0, 1, 3), {}, [1.0, math.exp(0.5), math.e]),
    (sr.scan_sqrt, (0, 4, 3), {"b": 1}, [1.0, 1 + math.sqrt(2), 3.0]),
    (sr.scan_cos, (0, 0, 1), {}, [1.0]),
    (sr.scan_sin, (0, 0, 2), {"b": np.array([1.0, 2.0])}, [1.0, 2.0]),
])
def test_scan_functions(fn, args, kwargs, expected):
    result = fn(*args, **kwargs)
    assert isinstance(result, np.ndarray)
    assert result.tolist() == pytest.approx(expected)


def test_log_of_zero_warns_like_numpy():
    with pytest.warns(RuntimeWarning):
        assert sr.scan_log(0, 1, 2).tolist() == [-math.inf, 0.0]


@pytest.mark.parametrize("name, script, f", [
    ("scan_exp", "exp", "exp"), ("scan_log", "log", "log"), ("scan_sin", "sin", "sin"),
    ("scan_cos", "cos", "cos"), ("scan_sqrt", "sqrt", "sqrt")])
def test_scan_function_descriptions(runner, name, script, f):
    fn = getattr(sr, name)
    assert fn.__name__ == name and fn.__annotations__ == {}
    assert fn.__doc__ == (f"{name}(start, end, steps, b=0)\n\nS = np.linspace(start, end, steps)\n"
                          f"The scan sequence is defined by f(x) = {f}(S) + b")
    assert runner.function_description[script] == {"parameters": {}, "docstring": fn.__doc__}


def test_evaluate_expression_has_no_builtins(runner):
    assert runner._evaluate_expression("a + 1", {"a": 1}) == 2
    with pytest.raises(ValueError) as info:
        runner._evaluate_expression("len([1])", {})
    assert str(info.value).startswith("Parse expression failed: ")
    with pytest.raises(TypeError, match="context"):
        runner._evaluate_expression("1", [])
