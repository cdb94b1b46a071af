"""Gate sweep lowering: a list of gates becomes one sweep gate swept along dimension 0."""
import textwrap

import pytest

from solvarin_client.experiment.experiment import Experiment
from solvarin_client.group.group import Group
from solvarin_client.qc import gates
from solvarin_client.qc.gate_sweep_lowerer import gate_sweep_compile
from solvarin_client.waveform.waveform_registry import waveform_registry

SETTING_KEY = "/basic/group_extension/gate_lowerer"
# The lowerer reads its waves from WAVES: gate name -> [(channel, func, t0, ratio, params, config)].
LOWERER = """\
    from solvarin_client.compiler.gate_lowerer import GateLowerer
    from solvarin_client.waveform import WavePackage
    WAVES = {}

    class FixedLow(GateLowerer):
        def __init__(self, group):
            super().__init__(group, "fixed_low")

        def compile(self, gate_on_entity, timestamp=None):
            name, qubit = gate_on_entity
            name = getattr(name, "gate_name", name)
            package = WavePackage()
            for channel, func, t0, ratio, params, config in WAVES.get(name, []):
                package.add_wave(qubit + channel, func, t0, ratio, **params, **config)
            return package
    """

pytestmark = pytest.mark.usefixtures("lowerers")


def gauss(amp: float, width: float, dt: float = 0.2):
    return [amp, amp]


def square(amp: float, n: int, dt: float = 0.2):
    return [amp] * 2


@pytest.fixture
def registry():
    waveform_registry.reg_waveform("gauss", gauss)
    waveform_registry.get_waveform_compiler_setup()["phase"] = "float"
    yield waveform_registry
    waveform_registry.clear()


@pytest.fixture
def exp(tmp_path, registry, monkeypatch):
    path = tmp_path / "fixed_low.py"
    path.write_text(textwrap.dedent(LOWERER))
    group = Group("gs", 1, None, {SETTING_KEY: {"source": "local", "name": "fixed_low",
                                                "script": str(path)}}, None)
    experiment = Experiment("t", "d")
    experiment.group = group
    experiment.calls = []
    original = experiment.set_waveform_script_by_ids

    def recording(*args):
        experiment.calls.append(args)
        return original(*args)

    experiment.set_waveform_script_by_ids = recording
    experiment.waves = type(experiment.gate_lowerer).compile.__globals__["WAVES"]
    experiment.waves.update({
        "X": [("_xy", "gauss", 0.0, 1.0, {"amp": 0.5, "width": 20.0}, {"phase": 0.0})],
        "Y": [("_xy", "gauss", 0.0, 1.0, {"amp": 0.6, "width": 20.0}, {"phase": 0.0})],
    })
    return experiment


def sweep_gate(exp):
    (gate,) = exp.circuit.gates.values()
    return gate


def wave_tuple(wave):
    return (wave.channel, wave.func_name, wave.t0, wave.ratio, wave.wave_parameters,
            wave.waveform_compiler_config)


def test_two_gates_differing_in_one_parameter(exp):
    assert wave_tuple(exp.gate_lowerer.compile(("X", "q01")).waves[0]) == (
        "q01_xy", "gauss", 0.0, 1.0, {"amp": 0.5, "width": 20.0}, {"phase": 0.0})
    assert gate_sweep_compile(exp, ["X", "Y"], 2.9, "q01") is None
    gate = sweep_gate(exp)
    assert gate.gate_name == "GATE_SWEEP[X|Y]" and gate.layer_in_circuit == 2
    assert exp.circuit.search_gates(entity="q01", layer=2) == [gate]
    assert exp.calls == [("q01", 2, [0], "amp", "seq = [0.5, 0.6]; dim = 0")]
    assert [wave_tuple(w) for w in gate.waves] == [
        ("q01_xy", "gauss", 0.0, 1.0, {"amp": 0.0, "width": 20.0}, {"phase": 0.0})]
    assert registry_untouched()


def registry_untouched():
    return (waveform_registry.get_waveforms()["gauss"]["parameters"] == {"amp": "float", "width": "float"}
            and waveform_registry.get_waveform_compiler_setup() == {"phase": "float"})


def test_waves_used_by_some_gates_are_silent_elsewhere(exp, registry):
    registry.reg_waveform("square", square)
    exp.waves["X"].append(("_z", "square", 5.0, 0.5, {"amp": 0.1, "n": 3}, {"phase": 0.0}))
    exp.waves["X"].append(("_xy", "square", 0.0, 1.0, {"amp": 1.0, "n": 2}, {"phase": 1e-9}))
    gate_sweep_compile(exp, ["X", "Y", gates.X()], 0, "q01")
    gate = sweep_gate(exp)
    assert gate.gate_name == "GATE_SWEEP[X|Y|X]"
    assert [(w.channel, w.func_name) for w in gate.waves] == [
        ("q01_xy", "gauss"), ("q01_xy", "square"), ("q01_z", "square")]
    assert exp.calls == [
        ("q01", 0, [0], "amp", "seq = [0.5, 0.6, 0.5]; dim = 0"),
        ("q01", 0, [1], "ratio", "seq = [1.0, 0.0, 1.0]; dim = 0"),
        ("q01", 0, [1], "amp", "seq = [1.0, 0.0, 1.0]; dim = 0"),
        ("q01", 0, [1], "n", "seq = [2, 0.0, 2]; dim = 0"),
        ("q01", 0, [2], "t0", "seq = [5.0, 0.0, 5.0]; dim = 0"),
        ("q01", 0, [2], "ratio", "seq = [0.5, 0.0, 0.5]; dim = 0"),
        ("q01", 0, [2], "amp", "seq = [0.1, 0.0, 0.1]; dim = 0"),
        ("q01", 0, [2], "n", "seq = [3, 0.0, 3]; dim = 0"),
    ]
    # phase 1e-9 against 0.0 is within the tolerance: written once, into the compiler config.
    assert gate.waves[1].waveform_compiler_config == {"phase": 1e-9}


def test_one_gate_or_none(exp):
    exp.waves["X"].append(("_xy", "gauss", 3.0, 0.7, {"amp": 0.9, "width": 1.0}, {"phase": 2.0}))
    gate_sweep_compile(exp, ["X"], 1, "q01")
    assert exp.calls == []
    assert [wave_tuple(w) for w in sweep_gate(exp).waves] == [
        ("q01_xy", "gauss", 3.0, 0.7, {"amp": 0.9, "width": 1.0}, {"phase": 2.0})]
    gate_sweep_compile(exp, [], 4, "q02")
    empty = exp.circuit.search_gates(entity="q02", layer=4)[0]
    assert empty.gate_name == "GATE_SWEEP[]" and empty.waves == []


@pytest.mark.parametrize("kind", ["list", "bool"])
def test_an_unsupported_type_fails_before_any_gate(exp, registry, kind):
    registry.get_waveforms()["other"] = {"parameters": {"amp": kind}, "docstring": ""}
    with pytest.raises(NotImplementedError, match=rf"^Waveform other contains unsupported parameter "
                                                  rf"type {kind} \(parameter `amp`\).$"):
        gate_sweep_compile(exp, ["X", "Y"], 2, "q01")
    assert exp.circuit.gates == {}


@pytest.mark.parametrize("layer, qubit, match", [("2", "q01", "layer"), (2, 1, "qubit"),
                                                 (None, "q01", "layer")])
def test_argument_types(exp, layer, qubit, match):
    with pytest.raises(TypeError, match=f"Argument '{match}' has incorrect type"):
        gate_sweep_compile(exp, ["X"], layer, qubit)


def test_a_text_value_fails_in_the_closeness_test(exp):
    exp.waves["Y"][0][4]["amp"] = 0.5
    exp.waves["Y"][0][5]["phase"] = 0.0
    exp.waves["X"] = [("_xy", "gauss", 0.0, 1.0, {"amp": 0.5, "width": 20.0}, {"phase": 0.0})]
    exp.gate_lowerer.compile = lambda g, timestamp=None: _text_package(g)
    with pytest.raises(TypeError):
        gate_sweep_compile(exp, ["X", "Y"], 0, "q01")


def _text_package(gate_on_entity):
    from solvarin_client.waveform import WavePackage
    package = WavePackage()
    package.add_wave("q01_xy", "gauss", 0.0, 1.0, amp=0.5, width=20.0, phase=0.0)
    package.waves[0].wave_parameters["amp"] = "big" if gate_on_entity[0] == "Y" else 0.5
    return package


def test_no_group_means_no_lowerer(registry):
    with pytest.raises(AttributeError):
        gate_sweep_compile(Experiment("t", "d"), ["X"], 0, "q01")


def test_failures_after_the_sweep_gate_is_placed(exp, registry):
    def clash(t0: float, dt: float = 0.2):
        return [t0]

    registry.reg_waveform("clash", clash)
    registry.get_waveform_compiler_setup().clear()
    # A registered function with a parameter named t0 cannot be placed: add_wave's own t0 clashes.
    exp.gate_lowerer.compile = lambda gate_on_entity, timestamp=None: _clash_package()
    with pytest.raises(TypeError, match="got multiple values for keyword argument 't0'"):
        gate_sweep_compile(exp, ["X"], 0, "q01")
    gate = sweep_gate(exp)
    assert gate.gate_name == "GATE_SWEEP[X]" and gate.waves == []


def _clash_package():
    from solvarin_client.waveform import WavePackage
    package = WavePackage()
    package.add_sequence("q01_xy", "clash", 10.0, [0.1, 0.2])
    package.waves[0].func_name = "clash"
    return package
