"""The experiment object: binding, modes, options, scan scripts, wave gates, serial form."""
import json
import sys
import textwrap

import msgpack
import numpy as np
import pytest

from solvarin_client.experiment.experiment import Experiment
from solvarin_client.group.group import Group
from solvarin_client.waveform import WaveCircuit, WaveGate
from solvarin_client.waveform.waveform_registry import waveform_registry

SETTING_KEY = "/basic/group_extension/gate_lowerer"
WAVE_LOWERER = """\
    from solvarin_client.compiler.gate_lowerer import GateLowerer
    from solvarin_client.waveform import WavePackage
    CALLS = []

    class WaveLow(GateLowerer):
        def __init__(self, group):
            super().__init__(group, "wave_low")

        def compile(self, gate_on_entity, timestamp=None):
            CALLS.append((gate_on_entity, timestamp))
            name, entities = gate_on_entity
            if name == "NOPE":
                return None
            package = WavePackage()
            for entity in entities:
                package.add_sequence(entity + ".xy", name, 20.0, [0.5, 0.5])
            package.add_sequence(entities[0] + ".z", name + "_z", 20.0, [0.1, 0.1])
            return package
    """


pytestmark = pytest.mark.usefixtures("lowerers")  # each test leaves the registry as found


@pytest.fixture
def group():
    return Group("g1", 1, None, {"/a/b": 1.5}, None)


@pytest.fixture
def wave_group(tmp_path):
    """A group whose lowerer (a local script) gives every gate two waves."""
    path = tmp_path / "wave_low.py"
    path.write_text(textwrap.dedent(WAVE_LOWERER))
    setting = {"source": "local", "name": "wave_low", "script": str(path)}
    return Group("gw", 1, None, {SETTING_KEY: setting}, None)


def lowering_calls(exp):
    return sys.modules[type(exp.gate_lowerer).__module__].CALLS


@pytest.fixture
def loads(monkeypatch):
    calls = []
    monkeypatch.setattr(waveform_registry, "load_waveforms_for_group", calls.append)
    return calls


def with_waves(exp, gate=("X", "q01"), layer=0, count=1):
    wave_gate = exp.add_wave_gate(gate, layer)
    for i in range(count):
        wave_gate.add_sequence(f"q01.c{i}", f"w{i}", 10.0, [0.1, 0.2])
    return wave_gate


# --- The object ---------------------------------------------------------------------------

def test_a_new_experiment(loads):
    exp = Experiment("t", "d")
    assert (exp.title, exp.desc, exp.template, exp.template_data, exp.space) == ("t", "d", None, None, None)
    assert exp.info == {} and exp.attachment == {} and exp.info is not exp.attachment
    assert (exp.exp_mode, exp.batch_circuits, exp.group, exp.gate_lowerer) == ("normal", None, None, None)
    assert exp.is_compiled is False and exp.circuit.gates == {}
    assert exp._Experiment__compiled_sweep_len == [1, 1, 1]
    assert exp._Experiment__compiled_sweep_dict == {0: [], 1: [], 2: []}
    assert loads == []


@pytest.mark.parametrize("title, desc, arg", [(None, "d", "title"), ("t", 3, "desc")])
def test_title_and_description_are_text(title, desc, arg):
    with pytest.raises(TypeError, match=arg):
        Experiment(title, desc)


def test_binding_a_group(group, loads):
    exp = Experiment("t", "d", group=group)
    first = exp.gate_lowerer
    assert first.group is group and loads == []
    exp.group = group
    assert exp.gate_lowerer is not first and exp.gate_lowerer.group is group
    assert loads == [group]
    kept = exp.gate_lowerer
    exp.group = None
    assert exp.group is None and exp.gate_lowerer is kept and kept.group is None
    assert loads == [group]


def test_a_failed_lowerer_choice_in_the_setter(group, loads):
    exp = Experiment("t", "d", group=group)
    previous = exp.gate_lowerer
    other = Group("g2", 1, None, {SETTING_KEY: "nope"}, None)
    with pytest.raises(RuntimeError, match="Cannot find gate lowerer named nope."):
        exp.group = other
    assert exp.group is other and exp.gate_lowerer is previous and previous.group is other
    assert loads == []


def test_modes():
    exp = Experiment("t", "d")
    circuit = WaveCircuit()
    exp.set_circuit(circuit)
    circuit.add_wave_gate(("X", "q01"), 0)
    assert exp.circuit.gates == {}
    exp.append_circuit(circuit)
    assert exp.exp_mode == "batch_circuit" and exp.batch_circuits[0] is circuit
    with pytest.raises(RuntimeError) as info:
        exp.set_circuit(circuit)
    assert str(info.value) == ("Experiment already set as batch circuit mode, cannot set circuit, "
                               "please use `append_circuit()` function instead.")
    other = Experiment("t", "d")
    other.clear_batch_circuits()
    assert other.exp_mode == "batch_circuit" and other.batch_circuits == []


def test_an_experiment_is_always_true():
    exp = Experiment("t", "d")
    assert bool(exp) and not hasattr(exp, "__len__") and not hasattr(exp, "__bool__")


# --- Options --------------------------------------------------------------------------------

OPTIONS_PLUGIN = """\
    class Main:
        def experiment_options(self, form):
            form.add_integer("shots", "Shots", min_val=1, max_val=1000, default=100)
            form.add_string("tag", "Tag", necessary=False, default="x")
    """


def test_options_from_plugins(dev_plugins):
    dev_plugins("exp_options", ["experiment_options"], OPTIONS_PLUGIN)
    exp = Experiment("t", "d")
    assert list(exp.options_setup) == ["shots", "tag"] and exp.options == {}
    exp.set_options()
    assert exp.options == {"shots": 100, "tag": "x"}
    exp.set_options("shots", 5, unknown=1)
    exp.set_options(tag="y")
    assert exp.options == {"shots": 5, "tag": "y"}
    exp.options_config_forms.input("tag", "z")
    assert exp.options["tag"] == "z"


@pytest.mark.parametrize("call", [
    lambda e: e.set_options(shots="many"),
    lambda e: e.set_options(shots=5000),
    lambda e: e.set_options("shots", 5, "tag", None, shots=0),
])
def test_a_refused_call_leaves_the_form_as_it_was(dev_plugins, call):
    dev_plugins("exp_options2", ["experiment_options"], OPTIONS_PLUGIN)
    exp = Experiment("t", "d")
    exp.set_options(shots=7)
    table = exp.options
    with pytest.raises(RuntimeError):
        call(exp)
    assert exp.options is table and table == {"shots": 7, "tag": "x"}
    assert exp.options_config_forms.user_input == {"shots": 7, "tag": "x"}
    assert exp.serialize()["options"] == {"shots": 7, "tag": "x"}


@pytest.mark.parametrize("args", [("shots",), (5, 100)])
def test_positional_options_are_field_value_pairs(args):
    with pytest.raises(TypeError):
        Experiment("t", "d").set_options(*args)


def test_a_failing_options_plugin_fails_the_construction(dev_plugins):
    dev_plugins("exp_options3", ["experiment_options"], """\
        class Main:
            def experiment_options(self, form):
                raise LookupError("no options today")
        """)
    with pytest.raises(LookupError, match="no options today"):
        Experiment("t", "d")


# --- Scan scripts -----------------------------------------------------------------------------

def test_space_parameter_scripts():
    exp = Experiment("t", "d")
    exp.set_space_parameter_script(" /q1/freq \n", "\n\n  val = 1\n\n")
    exp.set_space_parameter_script("/q1/bias", "val = 2")
    exp.set_space_parameter_script("/q1/freq", "val = 3")
    assert exp.serialize()["space_parameter_script"] == {"/q1/freq": "val = 3", "/q1/bias": "val = 2"}
    exp.set_space_parameter_script("/k", "\n  val = 1\t\n")
    assert exp.serialize()["space_parameter_script"]["/k"] == "  val = 1\t"
    with pytest.raises(TypeError, match="script"):
        exp.set_space_parameter_script("/k", None)


def records(exp):
    return exp.serialize()["waveform_script"]


def test_waveform_script_records():
    exp = Experiment("t", "d")
    exp.add_wave_gate(("CZ", ["q01", "q02"]), 2)
    exp.set_waveform_script_by_name(" q02 ", 2.0, "w0", " amp ", " \t val = 1 \n")
    exp.set_waveform_script_by_channel("q01", 2, ["xy", "z"], "amp", "val = 2")
    exp.set_waveform_script_by_ids("q01", 2, ["1", 2, 3.9], "amp", "val = 3")
    name, channel, ids = records(exp)
    assert list(name) == ["search_type", "gate_name", "entity", "layer", "channels", "wave_names",
                          "wave_ids", "parameter", "script"]
    assert name == {"search_type": "name", "gate_name": "CZ", "entity": "q02", "layer": 2,
                    "channels": None, "wave_names": ["w0"], "wave_ids": None, "parameter": "amp",
                    "script": "val = 1"}
    assert list(channel)[5:7] == ["wave_ids", "wave_names"] and channel["channels"] == ["xy", "z"]
    assert ids["wave_ids"] == [1, 2, 3]


@pytest.mark.parametrize("selector, stored", [
    (3, [3]), ("3", [3]), ([3], [3]), ([1, "2", 3.9], [1, 2, 3]), (np.int64(3), [3]),
    (np.uint8(3), [3]), ([np.int32(1), np.float64(2.5)], [1, 2])])
def test_wave_id_selectors(selector, stored):
    exp = Experiment("t", "d")
    exp.add_wave_gate(("X", "q01"), 0)
    exp.set_waveform_script_by_ids("q01", 0, selector, "amp", "val = 1")
    ids = records(exp)[0]["wave_ids"]
    assert ids == stored and all(type(i) is int for i in ids)
    msgpack.packb(exp.serialize())


@pytest.mark.parametrize("selector, stored", [("w", ["w"]), (("a", "b"), ("a", "b")), (None, None)])
def test_name_selectors(selector, stored):
    exp = Experiment("t", "d")
    exp.add_wave_gate(("X", "q01"), 0)
    exp.set_waveform_script_by_name("q01", 0, selector, "amp", "val = 1")
    assert records(exp)[0]["wave_names"] == stored


@pytest.mark.parametrize("args, error, text", [
    (("q09", 0, (1,), "amp", "val = 1"), RuntimeError, "Cannot find gate of q09 on layer 0."),
    (("q01", 1, 0, "amp", "val = 1"), RuntimeError, "Cannot find gate of q01 on layer 1."),
    (("q01", 0, (1, 2), "amp", "val = 1"), RuntimeError,
     "Unknown type for wave_ids of script on layer 0, q01."),
    (("q01", 0, 1.5, "amp", "val = 1"), RuntimeError,
     "Unknown type for wave_ids of script on layer 0, q01."),
    (("q01", 0, "x", "amp", "val = 1"), ValueError, None),
    (("q01", "0", 1, "amp", "val = 1"), TypeError, "layer"),
    ((None, 0, 1, "amp", "val = 1"), TypeError, "entity"),
    (("q01", 0, 1, 3, "val = 1"), TypeError, "parameter"),
])
def test_refused_waveform_scripts_store_nothing(args, error, text):
    exp = Experiment("t", "d")
    exp.add_wave_gate(("X", "q01"), 0)
    with pytest.raises(error) as info:
        exp.set_waveform_script_by_ids(*args)
    if text is not None:
        assert text in str(info.value)
    assert records(exp) == []


# --- Wave gates --------------------------------------------------------------------------------

def test_add_wave_gate():
    exp = Experiment("t", "d")
    gate = exp.add_wave_gate(("X", "q01"), 2.7)
    assert list(exp.circuit.gates.values()) == [gate] and gate.layer_in_circuit == 2
    other = WaveGate(("Y", "q02"))
    exp.add_wave_gate_obj(other, 2)
    assert exp.circuit.search_gates("q02", 2) == [other]
    with pytest.raises(TypeError, match="layer_in_circuit"):
        exp.add_wave_gate(("X", "q03"), "1")
    with pytest.raises(RuntimeError, match="gate_on_entity should be a tuple"):
        exp.add_wave_gate(["X", "q03"], 1)


@pytest.mark.parametrize("method, text", [
    ("add_wave_gate", "Current experiment is set as `batch_circuit` mode, hence cannot use "
                      "`add_wave_gate()` method."),
    ("add_wave_gate_obj", "Current experiment is set as `batch_circuit` mode, hence cannot use "
                          "`add_wave_gate_obj()` method."),
])
def test_gates_are_refused_in_batch_mode(method, text):
    exp = Experiment("t", "d")
    exp.clear_batch_circuits()
    gate = ("X", "q01") if method == "add_wave_gate" else WaveGate(("X", "q01"))
    with pytest.raises(RuntimeError) as info:
        getattr(exp, method)(gate, 0)
    assert str(info.value) == text and exp.circuit.gates == {}


def test_filling_needs_no_lowerer_when_every_gate_has_waves():
    exp = Experiment("t", "d")
    exp.fill_empty_wave_gates()
    with_waves(exp)
    exp.fill_empty_wave_gates(space_timestamp=3)


def test_an_empty_gate_without_lowerer():
    exp = Experiment("t", "d")
    exp.add_wave_gate(("X", "q01"), 0)
    (gate_id,) = exp.circuit.gates
    with pytest.raises(RuntimeError) as info:
        exp.fill_empty_wave_gates()
    assert str(info.value) == (f"Gate {gate_id} <wave_gate gate_name=X, entity=q01, wave_count=0> "
                               "has no wave and the GateLowerer cannot be used.")


def test_the_default_lowerer_lowers_nothing(group):
    exp = Experiment("t", "d", group=group)
    assert exp.gate_lowerer.compiler_name == "builtin_gate_lowerer"
    exp.add_wave_gate(("X", "q01"), 0)
    with pytest.raises(RuntimeError, match=r"^Gate \d+ <wave_gate gate_name=X, entity=q01, "
                                           r"wave_count=0> cannot be compiled by GateLowerer "
                                           r"`builtin_gate_lowerer`\.$"):
        exp.fill_empty_wave_gates()


def test_filling_with_a_lowerer_that_makes_waves(wave_group):
    exp = Experiment("t", "d")
    first = exp.add_wave_gate(("X", "q01"), 0)
    second = exp.add_wave_gate(("X", "q01"), 1)
    kept = with_waves(exp, layer=2)
    stop = exp.add_wave_gate(("NOPE", "q01"), 3)
    with pytest.raises(RuntimeError, match="cannot be compiled by GateLowerer `wave_low`"):
        exp.fill_empty_wave_gates(group=wave_group, space_timestamp=8.5)
    assert exp.group is wave_group
    assert [len(g.waves) for g in (first, second, kept, stop)] == [2, 2, 1, 0]
    assert lowering_calls(exp) == [(("X", ["q01"]), 8)] * 2 + [(("NOPE", ["q01"]), 8)]
    first.waves[0].wave_parameters["t"] = 99.0
    assert second.waves[0].wave_parameters["t"] == 20.0


def test_batch_mode_fills_the_batch_circuits_only(wave_group):
    exp = Experiment("t", "d", group=wave_group)
    exp.add_wave_gate(("X", "q01"), 0)
    circuits = []
    for _ in range(3):
        circuit = WaveCircuit()
        circuit.add_wave_gate(("Y", "q01"), 0)
        exp.append_circuit(circuit)
        circuits.append(circuit)
    exp.fill_empty_wave_gates()
    assert [len(g.waves) for c in circuits for g in c.gates.values()] == [2, 2, 2]
    assert [len(g.waves) for g in exp.circuit.gates.values()] == [0]


# --- Serial form ---------------------------------------------------------------------------------

SERIAL_KEYS = ["title", "desc", "exp_mode", "template", "template_data", "space", "wave_circuit",
               "batch_circuit", "waveform_script", "space_parameter_script", "options", "info",
               "attachment"]


def described(group=None):
    exp = Experiment("t", "d", group=group)
    with_waves(exp, count=4)
    exp.set_waveform_script_by_ids("q01", 0, "3", " amp ", " val = 0.5 \n")
    exp.set_waveform_script_by_name("q01", 0, "w1", "t", "val = 1")
    exp.set_space_parameter_script("/q1/f", "val = 2")
    exp.info, exp.attachment, exp.space = {"k": [1]}, {"a.png": "r1"}, {"x": 1}
    return exp


def test_serial_form(group):
    exp = described(group)
    form = exp.serialize()
    assert list(form) == SERIAL_KEYS
    assert form["waveform_script"][0] == {
        "search_type": "ids", "gate_name": "X", "entity": "q01", "layer": 0, "channels": None,
        "wave_names": None, "wave_ids": [3], "parameter": "amp", "script": "val = 0.5"}
    assert form["template"] == "" and form["batch_circuit"] is None and form["space"] == {"x": 1}
    msgpack.packb(form)
    back = Experiment.deserialize(json.loads(json.dumps(form)), group=group)
    assert back.group is group and back.is_compiled is False and back.space is None
    assert list(back.circuit.gates) == list(exp.circuit.gates)
    again = back.serialize()
    assert again["waveform_script"] == form["waveform_script"]
    assert (again["info"], again["attachment"]) == (form["info"], form["attachment"])


def test_missing_optional_keys_and_other_modes():
    form = {k: v for k, v in described().serialize().items()
            if k not in ("exp_mode", "template", "template_data", "info", "attachment")}
    exp = Experiment.deserialize(form)
    assert (exp.template, exp.template_data, exp.info, exp.attachment) == ("", None, {}, {})
    for mode in ("Batch_Circuit", "other"):
        assert Experiment.deserialize(dict(form, exp_mode=mode)).exp_mode == "normal"
    empty_batch = Experiment("t", "d")
    empty_batch.clear_batch_circuits()
    form = empty_batch.serialize()
    assert (form["exp_mode"], form["batch_circuit"]) == ("batch_circuit", [])
    assert Experiment.deserialize(dict(form, wave_circuit=None)).exp_mode == "normal"


def test_a_batch_experiment_with_waveform_scripts_reads_back():
    exp = described()
    circuit = WaveCircuit()
    circuit.add_wave_gate(("Y", "q02"), 0)
    exp.append_circuit(circuit)
    clone = exp.clone()
    assert clone.exp_mode == "batch_circuit" and len(clone.batch_circuits) == 1
    assert clone.serialize()["waveform_script"] == exp.serialize()["waveform_script"]


@pytest.mark.parametrize("change, error, text", [
    ({"search_type": "channel", "channels": None, "wave_ids": [1]}, RuntimeError,
     "Waveform script of q01 on layer 0 does not indicate wave_names, channels or wave_ids."),
    ({"search_type": "nope"}, RuntimeError, "does not indicate wave_names, channels or wave_ids."),
    ({"wave_ids": (1,)}, RuntimeError, "Unknown type for wave_ids of script on layer 0, q01."),
    ({"layer": "x"}, ValueError, None),
    ({"entity": "q09"}, RuntimeError, "Cannot find gate of q09 on layer 0."),
])
def test_refused_records(change, error, text):
    form = described().serialize()
    form["waveform_script"][0].update(change)
    with pytest.raises(error) as info:
        Experiment.deserialize(form)
    if text is not None:
        assert text in str(info.value)


@pytest.mark.parametrize("ids, layer, stored", [(3, 0, [3]), ("3", "0", [3]), (["3", 1], 0.0, [3, 1])])
def test_records_are_normalised_again(ids, layer, stored):
    form = described().serialize()
    form["waveform_script"][0].update(wave_ids=ids, layer=layer)
    record = Experiment.deserialize(form).serialize()["waveform_script"][0]
    assert record["wave_ids"] == stored and record["layer"] == 0


@pytest.mark.parametrize("key", ["title", "options", "space_parameter_script", "waveform_script",
                                 "wave_circuit"])
def test_required_keys(key):
    form = described().serialize()
    del form[key]
    with pytest.raises(KeyError, match=key):
        Experiment.deserialize(form)


@pytest.mark.parametrize("key", ["options", "space_parameter_script", "waveform_script"])
def test_none_containers_are_type_errors(key):
    form = described().serialize()
    form[key] = None
    with pytest.raises(TypeError):
        Experiment.deserialize(form)


def test_json_text_is_not_read():
    with pytest.raises(TypeError):
        Experiment.deserialize(json.dumps(described().serialize()))


def test_unknown_options_are_dropped():
    form = dict(described().serialize(), options={"shots": 5})
    assert Experiment.deserialize(form).options == {}


def test_clone_has_no_group(group):
    clone = described(group).clone()
    assert clone.group is None and clone.gate_lowerer is None and clone.is_compiled is False
