"""The GHZ template: its form, the layer tables of both variants and its refusals."""
import pytest

from solvarin_client.experiment.experiment_template import ExperimentTemplate
from solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation import (
    ghz_template as module)
from solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation.ghz_template import GHZ
from solvarin_client.qc import gates as gate_module


def test_module_and_form(group):
    assert GHZ.__bases__ == (ExperimentTemplate,)
    assert (module.H, module.M, module.CNOT, module.CZ) == (
        gate_module.H, gate_module.M, gate_module.CNOT, gate_module.CZ)
    t = GHZ(group)
    assert t.get_template_description() == {"title": "GHZ Preparation",
                                            "desc": "GHZ state preparation."}
    items = t.cm.config_items
    assert list(items) == ["text1", "qubits", "cz_cr_cnot", "shots"]
    assert items["qubits"]["default"] == ["Q1", "Q2", "Q3"]
    assert items["qubits"]["title"] == "Qubits participating the GHZ Preparation"
    assert items["cz_cr_cnot"]["options"] == {"cnot": "CNOT gate", "cz": "CZ gate",
                                              "cr": "Cross-resonance gate"}
    assert items["cz_cr_cnot"]["default"] == "cnot"


@pytest.mark.parametrize("qubits, variant, expected", [
    (["Q1", "Q2"], "cnot", [(0, "H", ["Q1"]), (2, "CNOT", ["Q1", "Q2"]), (4, "M", ["Q1"]),
                            (4, "M", ["Q2"])]),
    (["Q1", "Q2"], "cz", [(0, "H", ["Q1"]), (1, "H", ["Q2"]), (2, "CZ", ["Q1", "Q2"]),
                          (3, "H", ["Q2"]), (4, "M", ["Q1"]), (4, "M", ["Q2"])]),
    (["Q3", "Q1", "Q2"], "cz", [(0, "H", ["Q3"]), (1, "H", ["Q1"]), (2, "CZ", ["Q3", "Q1"]),
                                (3, "H", ["Q1"]), (4, "H", ["Q2"]), (5, "CZ", ["Q1", "Q2"]),
                                (6, "H", ["Q2"]), (7, "M", ["Q3"]), (7, "M", ["Q1"]),
                                (7, "M", ["Q2"])]),
])
def test_layers(group, shots_option, gates, qubits, variant, expected):
    exp = GHZ(group).make_experiment(qubits=qubits, cz_cr_cnot=variant, shots=50)
    assert gates(exp) == expected
    assert (exp.title, exp.desc, exp.template, exp.options) == (
        "GHZ state", "GHZ state", "state_preparation/ghz", {"shots": 50})


def test_the_defaults_take_every_qubit(group, shots_option, gates):
    exp = GHZ(group).make_experiment()
    assert gates(exp) == [(0, "H", ["Q1"]), (2, "CNOT", ["Q1", "Q2"]), (5, "CNOT", ["Q2", "Q3"]),
                          (7, "M", ["Q1"]), (7, "M", ["Q2"]), (7, "M", ["Q3"])]
    assert exp.options == {"shots": 1000}


@pytest.mark.parametrize("kwargs, text", [
    ({"qubits": ["Q1"]}, "GHZ can must be applied to multi qubits."),
    ({"qubits": ["Q1"], "cz_cr_cnot": "cr"}, "GHZ can must be applied to multi qubits."),
    ({"cz_cr_cnot": "cr"}, "GHZ Experiment does not support cr gates yet."),
])
def test_refusals_after_the_experiment_was_made(group, gates, kwargs, text):
    with pytest.raises(RuntimeError) as info:
        GHZ(group).make_experiment(**kwargs)
    assert str(info.value) == text and group.created == [("GHZ state", "GHZ state")]


def test_a_qubit_chosen_twice_meets_itself(group):
    with pytest.raises(RuntimeError):
        GHZ(group).make_experiment(qubits=["Q1", "Q2", "Q1"])


def test_keywords_only(group):
    with pytest.raises(TypeError):
        GHZ(group).make_experiment(["Q1", "Q2"])
    assert group.created == []
