"""Compiling scan scripts into sweep tables, and the step-by-step runs."""
import sys
import textwrap

import numpy as np
import pytest

from solvarin_client.experiment.experiment import Experiment, Result
from solvarin_client.group.group import Group
from solvarin_client.waveform import WaveCircuit

NOT_COMPILED = "The Experiment is not compiled."
DIM_INVALID = "Sweep dimension setting is invalid."
WAVE_LOWERER = """\
    from solvarin_client.compiler.gate_lowerer import GateLowerer
    from solvarin_client.waveform import WavePackage
    CALLS = []

    class WaveLow(GateLowerer):
        def __init__(self, group):
            super().__init__(group, "wave_low")

        def compile(self, gate_on_entity, timestamp=None):
            CALLS.append(timestamp)
            package = WavePackage()
            package.add_sequence(gate_on_entity[1][0] + ".xy", "low", 20.0, [0.5, 0.5])
            return package
    """


pytestmark = pytest.mark.usefixtures("lowerers")  # each test leaves the registry as found


@pytest.fixture
def group():
    return Group("g1", 1, None, {"/a/b": 1.5, "/k": 0}, None)


def temp(group, key):
    return group.temporary_parameters.get(key)


class Recorder:
    """A step callback that notes what each step saw."""

    def __init__(self, group=None, keys=(), answers=None):
        self.group, self.keys, self.answers = group, keys, answers or {}
        self.calls = []

    def __call__(self, *, wave_package, exp_obj, pos, steps, options):
        seen = tuple(temp(self.group, k) for k in self.keys)
        self.calls.append((list(pos), steps, seen, wave_package, pos, options))
        return self.answers.get(steps)

    @property
    def positions(self):
        return [c[0] for c in self.calls]

    @property
    def seen(self):
        return [c[2] for c in self.calls]


def experiment(group=None, waves=3, **space_scripts):
    exp = Experiment("t", "d", group=group)
    gate = exp.add_wave_gate(("X", "q01"), 0)
    for i in range(waves):
        gate.add_sequence(f"q01.c{i}", f"w{i}", 10.0, [0.1, 0.2])
    for key, script in space_scripts.items():
        exp.set_space_parameter_script("/" + key, script)
    return exp


def the_example(group):
    exp = Experiment("t", "d")
    exp.set_space_parameter_script(" /q1/freq \n", "seq = linear(1, 2, 2)\ndim = 0")
    exp.set_space_parameter_script("/q1/bias", "seq = [10, 20, 30]\ndim = 1")
    exp.set_space_parameter_script("/q1/amp", "val = space('/a/b') * 2")
    return exp


# --- Compilation -------------------------------------------------------------------------------

def test_the_example_compiles_and_runs(group):
    exp = the_example(group)
    cb = Recorder(group, ("/q1/freq", "/q1/bias"))
    result = exp.run_exp(cb, group=group)
    assert cb.positions == [[0, 0, 0], [0, 1, 0], [0, 2, 0], [1, 0, 0], [1, 1, 0], [1, 2, 0]]
    assert [c[1] for c in cb.calls] == list(range(6))
    assert cb.seen == [(1.0, 10), (1.0, 20), (1.0, 30), (2.0, 10), (2.0, 20), (2.0, 30)]
    assert all(c[4] is cb.calls[0][4] for c in cb.calls) and cb.calls[0][4] == [1, 2, 0]
    assert isinstance(result, Result) and result.dims == [2, 3, 1]
    assert exp.compiled_sweep_len == [2, 3, 1] and exp.total_sweep_steps == 6
    assert exp.compiled_space_parameter_dict == {"/q1/amp": 3.0}
    assert temp(group, "/q1/amp") == 3.0
    entry = exp.compiled_sweep_dict[0][0]
    assert list(entry) == ["t", "key", "value", "len", "dim"]
    assert entry == {"t": "p", "key": "/q1/freq", "value": [1.0, 2.0], "len": 2, "dim": 0}


def test_nothing_to_compile(group):
    exp = Experiment("t", "d")
    for prop in ("compiled_sweep_dict", "compiled_waveform_parameter_list",
                 "compiled_space_parameter_dict", "compiled_sweep_len", "total_sweep_steps"):
        with pytest.raises(RuntimeError, match=f"^{NOT_COMPILED}$"):
            getattr(exp, prop)
    with pytest.raises(RuntimeError, match="does not set Device Group instance"):
        exp.compile_scripts()
    with pytest.raises(TypeError, match="space_timestamp"):
        exp.compile_scripts(group, space_timestamp="now")
    exp.compile_scripts(group)
    assert exp.is_compiled and exp.compiled_sweep_len == [1, 1, 1] and exp.total_sweep_steps == 1
    assert exp.compiled_sweep_dict == {0: [], 1: [], 2: []}


@pytest.mark.parametrize("count", [3, 0])
def test_batch_compilation(group, count):
    exp = Experiment("t", "d")
    exp.clear_batch_circuits()
    for _ in range(count):
        exp.append_circuit(WaveCircuit())
    exp.set_space_parameter_script("/k", "val = 1")
    exp.compile_scripts(group)
    assert exp.compiled_sweep_len == [count, 1, 1] and exp.total_sweep_steps == count
    assert exp.compiled_sweep_dict[0] == [{"t": "c", "len": count, "dim": 0,
                                           "value": list(range(count)), "key": "Circuit ID"}]


@pytest.mark.parametrize("script, where, text", [
    ("seq = [1, 2]\ndim = 0", "space", "Current experiment is set as `batch_circuit` mode, hence "
                                       "cannot set space parameter script."),
    ("seq = [1, 2]\ndim = 0", "wave", "Current experiment is set as `batch_circuit` mode, hence "
                                      "cannot set waveform script."),
])
def test_batch_mode_refuses_sweeps(group, script, where, text):
    exp = experiment()
    exp.append_circuit(WaveCircuit())
    if where == "space":
        exp.set_space_parameter_script("/k", script)
    else:
        exp.set_waveform_script_by_ids("q01", 0, 0, "t", script)
    with pytest.raises(RuntimeError) as info:
        exp.compile_scripts(group)
    assert str(info.value) == text


def test_fixed_and_swept_keys_for_waveform_scripts(group):
    exp = experiment(fixed="val = 2", swept="seq = [1, 2]\ndim = 0")
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", "val = space('/fixed')")
    exp.set_waveform_script_by_ids("q01", 0, 1, "t", "val = space('/swept')")
    exp.set_waveform_script_by_ids("q01", 0, 2, "t", "seq = [space('/swept')] * 2\ndim = 0")
    exp.compile_scripts(group)
    fixed, reading = exp.compiled_waveform_parameter_list
    assert list(fixed) == ["entity", "layer", "wave_ids", "parameter", "value", "re_compile"]
    assert fixed["value"] == 2 and fixed["re_compile"] is False
    assert reading["re_compile"] == "val = space('/swept')"
    entry = exp.compiled_sweep_dict[0][1]
    assert list(entry) == ["t", "entity", "layer", "wave_ids", "parameter", "value", "len",
                           "re_compile", "dim"]
    assert entry["re_compile"] == "seq = [space('/swept')] * 2\ndim = 0"


@pytest.mark.parametrize("scripts, lengths, error", [
    (["seq = [1] * 5\ndim = 0", "seq = [2] * 5\ndim = 0"], [5, 1, 1], None),
    (["seq = [1] * 5\ndim = 0", "seq = [2] * 7\ndim = 0"], None,
     "Step length does not consist in dimension 0."),
    (["seq = [1]\ndim = 0", "seq = [2] * 5\ndim = 0"], [5, 1, 1], None),
    (["seq = []\ndim = 0"], [0, 1, 1], None),
    (["seq = [1, 2]\ndim = 1"], None, DIM_INVALID),
    (["seq = [1, 2]\ndim = 0", "seq = [1, 2]\ndim = 2"], None, DIM_INVALID),
    (["seq = [1, 2]\ndim = 0", "seq = [1, 2, 3]\ndim = 3"], [2, 1, 1, 3], None),
    (["seq = [1, 2]\ndim = 1.5"], None, "Unknown dimension type (<class 'float'>): 1.5"),
    (["seq = [1, 2]\ndim = -1"], None, "Sweep dimension -1 is out of range."),
    (["seq = [1, 2]\ndim = 32"], None, "Sweep dimension 32 is out of range."),
    (["seq = [1, 2]\ndim = 2**70"], None, "Sweep dimension 1180591620717411303424 is out of range."),
    (["seq = np.arange(4)\ndim = 0"], [4, 1, 1], None),
])
def test_space_sweep_lengths(group, scripts, lengths, error):
    exp = Experiment("t", "d")
    for i, script in enumerate(scripts):
        exp.set_space_parameter_script(f"/k{i}", script)
    if error:
        with pytest.raises(RuntimeError) as info:
            exp.compile_scripts(group)
        assert str(info.value) == error
        return
    exp.compile_scripts(group)
    assert exp.compiled_sweep_len == lengths
    assert list(exp.compiled_sweep_dict) == list(range(len(lengths)))
    assert exp.total_sweep_steps == max(lengths[0], 1)
    assert all(type(e["value"]) is list for d in exp.compiled_sweep_dict.values() for e in d)


GRID = "seq = np.arange(12).reshape(4, 3)\n"


@pytest.mark.parametrize("space, script, lengths, key, error", [
    ({}, GRID + "dim = (0, 1)", [4, 3, 1], 1, None),
    ({"/d0": "seq = [1, 2]\ndim = 0"}, GRID + "dim = (1, 2)", [2, 4, 3], 2, None),
    ({}, GRID + "dim = (1, 2)", None, None, DIM_INVALID),
    ({}, GRID + "dim = [0]", None, None, "Step length does not consist in dimension 0 (4 v.s. 2)."),
    ({}, GRID + "dim = (1, 0)", None, None, "Lower sweeping dimensions should be at the front of "
                                            "the tuple, e.g. (0, 1), instead of (1, 0)."),
    ({}, "seq = np.zeros((2, 2, 2))\ndim = (0, 2, 1)", None, None,
     "Lower sweeping dimensions should be at the front of the tuple, e.g. [0, 1, 2], instead of "
     "(0, 2, 1)."),
    ({}, GRID + "dim = ()", None, None, "Dimension of sweep len must be 1, 2 or 3."),
    ({}, GRID + "dim = (0, 1, 2, 3)", None, None, "Dimension of sweep len must be 1, 2 or 3."),
    ({}, GRID + "dim = 1.5", None, None, "Unknown dimension type (<class 'float'>): 1.5"),
    ({}, GRID + "dim = 3", None, None, "Sweep dimension 3 is out of range."),
    ({}, GRID + "dim = (0, 3)", None, None, "Sweep dimension 3 is out of range."),
    ({}, GRID + "dim = -1", None, None, "Sweep dimension -1 is out of range."),
    ({}, GRID + "dim = 2**70", None, None, "Sweep dimension 1180591620717411303424 is out of range."),
    ({}, GRID + "dim = (0, 2**70)", None, None,
     "Sweep dimension 1180591620717411303424 is out of range."),
])
def test_waveform_sweep_dimensions(group, space, script, lengths, key, error):
    exp = experiment()
    for k, s in space.items():
        exp.set_space_parameter_script(k, s)
    if "[0]" in script:
        exp.set_space_parameter_script("/d0", "seq = [1, 2]\ndim = 0")
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", script)
    if error:
        with pytest.raises(RuntimeError) as info:
            exp.compile_scripts(group)
        assert str(info.value) == error
        return
    exp.compile_scripts(group)
    assert exp.compiled_sweep_len == lengths
    (entry,) = exp.compiled_sweep_dict[key]
    assert entry["len"] == 4 and entry["value"][1] == [3, 4, 5]


def test_the_step_count_is_not_bounded_by_a_machine_word(group):
    exp = Experiment("t", "d")
    for d in range(3):
        exp.set_space_parameter_script(f"/k{d}", f"seq = range(10**18)\ndim = {d}")
    exp.compile_scripts(group)
    assert exp.compiled_sweep_len == [10**18] * 3 and exp.total_sweep_steps == 10**54


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("call, error", [
    (lambda e, g: e.compile_scripts(g, NAN), ValueError),
    (lambda e, g: e.run_exp_normal(Recorder(), None, g, INF), OverflowError),
    (lambda e, g: e.fill_empty_wave_gates(g, space_timestamp=NAN), ValueError),
    (lambda e, g: e.add_wave_gate(("X", "q02"), NAN), ValueError),
    (lambda e, g: e.set_waveform_script_by_ids("q01", INF, 0, "t", "val = 1"), OverflowError),
])
def test_numbers_that_int_cannot_convert_are_refused_first(group, call, error):
    exp = experiment(k="val = 1")
    with pytest.raises(error, match="^cannot convert float (NaN|infinity) to integer$"):
        call(exp, group)
    assert exp.group is None and exp.is_compiled is False and group.temporary_parameters == {}
    assert len(exp.circuit.gates) == 1 and exp.serialize()["waveform_script"] == []


def test_a_script_that_evaluates_another_still_follows_a_swept_key(group):
    exp = experiment(k="seq = [1, 2, 3]\ndim = 0")
    runner = exp._Experiment__script_runner
    runner.register_function("helper", lambda: runner.evaluate("val = space('/a/b')")["val"])
    script = "h = helper()\nval = space('/k') + h"
    exp.set_waveform_script_by_ids("q01", 0, 0, "t0", script)
    seen = []
    exp.run_exp(lambda wave_package, **_: seen.append(wave_package.waves[0].t0), group=group)
    assert exp.compiled_waveform_parameter_list[0]["re_compile"] == script
    assert seen == [2.5, 3.5, 4.5]


def test_a_grid_with_too_few_levels(group):
    exp = experiment()
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", "seq = [1, 2, 3, 4]\ndim = (0, 1)")
    with pytest.raises(IndexError):
        exp.compile_scripts(group)


@pytest.mark.parametrize("select, text", [
    (lambda e: e.set_waveform_script_by_ids("q01", 0, [0, 5], "t", "val = 1"),
     "Cannot find wave with ID 5 in gate X (layer 0 @ q01)."),
    (lambda e: e.set_waveform_script_by_ids("q01", 0, -1, "t", "val = 1"),
     "Cannot find wave with ID -1 in gate X (layer 0 @ q01)."),
    (lambda e: e.set_waveform_script_by_name("q01", 0, "zz", "t", "val = 1"),
     "No wave found by wave_names ['zz'] on gate X (q01 layer 0)."),
    (lambda e: e.set_waveform_script_by_channel("q01", 0, "zz", "t", "val = 1"),
     "No wave found by channels ['zz'] on gate X(q01 layer 0)."),
    (lambda e: e.set_waveform_script_by_ids("q01", 0, [], "t", "val = 1"),
     "Cannot set waveform script for {'search_type': 'ids', 'gate_name': 'X', 'entity': 'q01', "
     "'layer': 0, 'channels': None, 'wave_names': None, 'wave_ids': [], 'parameter': 't', "
     "'script': 'val = 1'}, because no wave_id, channel or wave_name is specified."),
])
def test_wave_selectors_are_checked_at_compilation(group, select, text):
    exp = experiment()
    select(exp)
    with pytest.raises(RuntimeError) as info:
        exp.compile_scripts(group)
    assert str(info.value) == text


def test_names_and_channels_give_each_position_once(group):
    exp = experiment()
    exp.set_waveform_script_by_name("q01", 0, ["w2", "w0", "w2"], "t", "val = 1")
    exp.set_waveform_script_by_channel("q01", 0, ["c1", "c1"], "t", "val = 1")
    exp.compile_scripts(group)
    assert [r["wave_ids"] for r in exp.compiled_waveform_parameter_list] == [[2, 0], [1]]


def test_recompiling_and_resetting(group):
    exp = experiment(k="seq = [1, 2, 3]\ndim = 0")
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", "val = 1")
    exp.compile_scripts(group)
    exp.compile_scripts(group)
    assert len(exp.compiled_waveform_parameter_list) == 2
    exp.reset_compiled_data()
    assert exp.is_compiled is False and exp._Experiment__total_sweep_steps == 3
    cb = Recorder()
    assert isinstance(exp.run_exp(cb), Result) and len(cb.calls) == 3
    assert len(exp.compiled_waveform_parameter_list) == 1


def test_space_timestamp_is_truncated_and_reaches_the_lowerer(group, tmp_path):
    path = tmp_path / "low.py"
    path.write_text(textwrap.dedent(WAVE_LOWERER))
    setting = {"source": "local", "name": "wave_low", "script": str(path)}
    lowering = Group("gw", 1, None, {"/basic/group_extension/gate_lowerer": setting}, None)
    exp = Experiment("t", "d")
    exp.add_wave_gate(("X", "q01"), 0)
    exp.compile_scripts(lowering, space_timestamp=2.5)
    assert exp._Experiment__compile_space_timestamp == 2
    assert sys.modules[type(exp.gate_lowerer).__module__].CALLS == [2]


def test_valid(group):
    with pytest.raises(RuntimeError, match="^Group is not set.$"):
        Experiment("t", "d").valid()
    exp = experiment(group, k="val = 4")
    group.set_temporary_parameter("/before", 1)
    exp.valid()
    assert exp.is_compiled is False and group.temporary_parameters == {}
    exp.set_space_parameter_script("/bad", "val = 1/0")
    group.set_temporary_parameter("/before", 1)
    with pytest.raises(RuntimeError, match="division by zero"):
        exp.valid()
    assert temp(group, "/before") == 1


# --- Runs ----------------------------------------------------------------------------------------

def step_result(k):
    return Result(item_id_start=k, data={"iq": np.array([[k, k]])})


def test_single_step_run(group):
    exp = experiment()
    cb = Recorder(answers={0: {"result": step_result(0), "interrupt": True}})
    result = exp.run_exp(cb, group=group)
    assert cb.positions == [[0, 0, 0]] and result is cb.answers[0]["result"]
    assert Experiment("t", "d").run_exp(Recorder(), group=group) is None


def test_a_one_value_sweep_is_applied(group):
    exp = experiment(k="seq = [7]\ndim = 0")
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", "val = space('/k') + 1")
    exp.set_waveform_script_by_ids("q01", 0, 1, "ratio", "seq = [0.25]\ndim = 0")
    seen = []

    def cb(wave_package, **_):
        seen.append((temp(group, "/k"), [(w.wave_parameters["t"], w.ratio) for w in wave_package.waves[:2]]))

    assert exp.run_exp(cb, group=group) is None
    assert seen == [(7, [(8, 1.0), (10.0, 0.25)])]


def test_steps_answers_and_interrupts(group):
    exp = experiment(k="seq = [1, 2]\ndim = 0", j="seq = [1, 2]\ndim = 1", m="seq = [1, 2]\ndim = 2")
    answers = {0: {"result": step_result(0)}, 1: {"result": {"not": "a Result"}}, 2: [],
               3: {"interrupt": 1}, 4: {"interrupt": "yes"}, 5: {"interrupt": False}}
    cb = Recorder(answers=answers)
    result = exp.run_exp(cb, group=group)
    assert len(cb.calls) == 8 and result.length == 1
    assert cb.positions[:3] == [[0, 0, 0], [0, 0, 1], [0, 1, 0]]
    stop = Recorder(answers={2: {"result": step_result(0), "interrupt": True}})
    assert exp.run_exp(stop) is True and len(stop.calls) == 3


def test_results_are_gathered_in_order(group):
    exp = experiment(k="seq = [1, 2, 3]\ndim = 0")
    cb = Recorder(answers={k: {"result": step_result(k)} for k in range(3)})
    result = exp.run_exp(cb, options={"x": 1}, group=group)
    assert result.length == 3 and result.dims == [3, 1, 1] and not result.complete
    assert cb.calls[0][5] == {"x": 1}


def test_values_and_the_wave_parameter_rule(group):
    exp = experiment(k="seq = [1, 2]\ndim = 0", j="seq = [5, 6]\ndim = 1")
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", "seq = np.array([[1, 2], [3, 4]])\ndim = [0, 1]")
    exp.set_waveform_script_by_ids("q01", 0, 1, "t0", "seq = [0.5, 1.5]\ndim = 1")
    exp.set_waveform_script_by_ids("q01", 0, 2, "t", "val = space('/k') * 10")
    seen = []

    def cb(wave_package, exp_obj, pos, **_):
        gate = next(iter(exp_obj.circuit.gates.values()))
        t = gate.waves[0].wave_parameters["t"]
        seen.append((type(t), t, gate.waves[1].t0, gate.waves[2].wave_parameters["t"]))

    exp.run_exp(cb, group=group)
    assert [s[1:] for s in seen] == [(1, 0.5, 10), (2, 1.5, 10), (3, 0.5, 20), (4, 1.5, 20)]
    assert seen[0][0] is np.int64
    exp.set_waveform_script_by_ids("q01", 0, 0, "bogus", "val = 1")
    exp.reset_compiled_data()
    with pytest.raises(RuntimeError, match="^Waveform parameter bogus is not supported.$"):
        exp.run_exp(cb)


class Undecidable:
    def __bool__(self):
        raise LookupError("no truth value")


def test_a_failing_truth_test_stops_the_run(group):
    exp = experiment(k="seq = [1, 2]\ndim = 0")
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", "val = 1")
    exp.compile_scripts(group)
    exp.compiled_waveform_parameter_list[0]["re_compile"] = Undecidable()
    cb = Recorder()
    with pytest.raises(LookupError, match="^no truth value$"):
        exp.run_exp(cb)
    assert cb.calls == []


@pytest.mark.parametrize("written, error, seen", [
    ("a", TypeError, None), (np.int64(2), None, [1, 3]), (-1, None, [1, 3])])
def test_positions_the_callback_writes_are_indexed_as_python_does(group, written, error, seen):
    exp = experiment(k="seq = [1, 2, 3]\ndim = 0", j="seq = [1, 2]\ndim = 1")
    cb = Recorder(group, ("/k",))

    def write(pos, **kwargs):
        cb(pos=pos, **kwargs)
        pos[0] = written

    if error:
        with pytest.raises(error, match="^list indices must be integers or slices, not str$"):
            exp.run_exp(write, group=group)
        return
    exp.run_exp(write, group=group)
    assert [s[0] for s in cb.seen[:2]] == seen


def test_unknown_entry_kind(group):
    exp = experiment(k="seq = [1, 2]\ndim = 0")
    exp.compile_scripts(group)
    exp.compiled_sweep_dict[0][0]["t"] = "q"
    with pytest.raises(RuntimeError, match="^Error occurred when running sweeping experiment.$"):
        exp.run_exp(Recorder())


def test_a_failing_callback_leaves_the_step_values(group):
    exp = experiment(k="seq = [1, 2, 3]\ndim = 0")

    def cb(steps, **_):
        if steps == 1:
            raise LookupError("device gone")

    with pytest.raises(LookupError):
        exp.run_exp(cb, group=group)
    assert temp(group, "/k") == 2


@pytest.mark.parametrize("options, error", [
    (type("Options", (dict,), {})(), TypeError), ([], TypeError), ({"space_timestamp": "x"}, ValueError)])
def test_run_options(group, options, error):
    exp = experiment()
    with pytest.raises(error):
        exp.run_exp(Recorder(), options=options, group=group)
    assert (exp.group is group) == (error is ValueError)


def test_space_timestamp_from_options_and_no_second_compilation(group):
    exp = experiment(k="seq = [1, 2]\ndim = 0")
    exp.run_exp(Recorder(), options={"space_timestamp": "12"}, group=group)
    assert exp._Experiment__compile_space_timestamp == 12
    other = Group("g2", 1, None, {}, None)
    exp.run_exp(Recorder(), options={"space_timestamp": None}, group=other)
    assert exp.group is other and exp._Experiment__compile_space_timestamp == 12


def batch(exp, count, entity="q01"):
    circuits = []
    for _ in range(count):
        circuit = WaveCircuit()
        circuit.add_wave_gate(("X", entity), 0)
        gate = circuit.search_gates(entity, 0)[0]
        gate.add_sequence(entity + ".xy", "b", 10.0, [0.3])
        exp.append_circuit(circuit)
        circuits.append(circuit)
    return circuits


def test_batch_runs(group):
    exp = experiment()
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", "val = 42")
    circuits = batch(exp, 3)
    seen = []

    def cb(wave_package, pos, steps, **_):
        seen.append((list(pos), steps, [c.search_gates("q01", 0)[0].waves[0].wave_parameters["t"]
                                        for c in circuits]))
        return {"result": step_result(steps)}

    result = exp.run_exp(cb, group=group)
    assert seen == [([i, 0, 0], i, [42, 42, 42]) for i in range(3)]
    assert result.length == 3 and result.dims == [3, 1, 1]
    stop = Recorder(answers={1: {"interrupt": True}})
    assert exp.run_exp(stop) is True and len(stop.calls) == 2


def test_batch_run_of_one_circuit(group):
    exp = Experiment("t", "d")
    batch(exp, 1)
    cb = Recorder(answers={0: {"interrupt": True}})
    assert exp.run_exp(cb, group=group) is None and cb.positions == [[0, 0, 0]]


def test_batch_run_failures(group):
    exp = experiment()
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", "val = 42")
    batch(exp, 1)
    batch(exp, 1, entity="q02")
    cb = Recorder()
    with pytest.raises(IndexError):
        exp.run_exp(cb, group=group)
    empty = Experiment("t", "d")
    empty.clear_batch_circuits()
    with pytest.raises(IndexError):
        empty.run_exp(cb, group=group)
    with pytest.raises(TypeError):
        experiment().run_exp_batch_circuit(cb, group=group)
    assert cb.calls == []


ARRAYS = [  # scripts giving arrays: the tables hold exactly what tolist() gives
    "np.array([0.5, -0.0, np.inf, np.nan, 1e-300, 2.0 ** 60])",
    "np.linspace(0, 1, 7)[::-2]",                     # strided
    "np.arange(4, dtype='>f8')",                      # the other byte order
    "np.arange(4, dtype=np.float32) / 3",             # float32: the float of each value
    "np.arange(4)",                                   # ints
    "np.array([True, False])",
    "np.ma.array([1.0, 2.0, 3.0], mask=[0, 1, 0])",   # a subclass with its own tolist
]


@pytest.mark.parametrize("expression", ARRAYS)
def test_swept_arrays_become_the_lists_tolist_gives(group, expression):
    expected = eval(expression, {"np": np}).tolist()
    exp = Experiment("t", "d")
    gate = exp.add_wave_gate(("X", "q01"), 0)
    gate.add_sequence("q01.xy", "a", 10.0, [0.1])
    exp.set_space_parameter_script("/q1/f", f"seq = {expression}\ndim = 0")
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", f"seq = {expression}\ndim = 1")
    exp.compile_scripts(group)
    for entry in (exp.compiled_sweep_dict[0][0], exp.compiled_sweep_dict[1][0]):
        assert repr(entry["value"]) == repr(expected) and type(entry["value"]) is list
        assert [type(v) for v in entry["value"]] == [type(v) for v in expected]


@pytest.mark.parametrize("expression", [
    "np.outer(np.linspace(0, 1, 3), np.linspace(1, 2, 4))",
    "np.outer(np.linspace(0, 1, 3), np.linspace(1, 2, 4)).T[::-1]",   # neither C nor F order
    "np.arange(12.0).reshape(3, 4).astype('>f8')",
    "np.arange(12).reshape(3, 4)",
])
def test_a_grid_becomes_nested_lists(group, expression):
    expected = eval(expression, {"np": np}).tolist()
    exp = Experiment("t", "d")
    gate = exp.add_wave_gate(("X", "q01"), 0)
    gate.add_sequence("q01.xy", "a", 10.0, [0.1])
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", f"seq = {expression}\ndim = (0, 1)")
    exp.compile_scripts(group)
    entry = exp.compiled_sweep_dict[1][0]
    assert repr(entry["value"]) == repr(expected)
    assert all(type(row) is list for row in entry["value"])
    assert exp.compiled_sweep_len[:2] == [len(expected), len(expected[0])]
