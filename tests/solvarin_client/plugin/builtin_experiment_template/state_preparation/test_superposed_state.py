"""The superposition template: its form, and the experiment it makes."""
import pytest

from solvarin_client.experiment.experiment import Experiment
from solvarin_client.experiment.experiment_template import ExperimentTemplate
from solvarin_client.group.group import Group
from solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation import (
    superposed_state as module)
from solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation.superposed_state import (
    SuperposedState)


def test_class_and_module_names():
    assert SuperposedState.__bases__ == (ExperimentTemplate,)
    assert (module.ExperimentTemplate, module.Group, module.Experiment) == (
        ExperimentTemplate, Group, Experiment)
    own = [n for n in vars(SuperposedState) if not n.startswith("__") or n == "__init__"]
    assert own == ["__init__", "set_template_setup", "get_template_description", "make_experiment"]


def test_form(group):
    t = SuperposedState(group=group)
    assert t.group is group and (t.title, t.desc) == ("Superposition State",
                                                      "Superposition state preparation")
    items = t.cm.config_items
    assert list(items) == ["text1", "qubits", "use_gate", "shots"]
    assert items["text1"]["title"] == "Please configure the superposition setting:"
    assert items["qubits"]["title"] == "Qubits participating the GHZ Preparation"
    assert items["qubits"]["options"] == {"Q1": "Q1", "Q2": "Q2", "Q3": "Q3"}
    assert items["qubits"]["multi_choose"] is True
    assert items["use_gate"]["options"] == {"HX": "Half-pi X Gate", "HY": "Half-pi Y Gate",
                                            "-HX": "Half-pi -X Gate", "-HY": "Half-pi -Y Gate",
                                            "H": "Hadamard Gate"}
    assert items["use_gate"]["default"] == "HX"
    assert (items["shots"]["min"], items["shots"]["max"], items["shots"]["default"]) == (1, 100000, 1000)
    d = t.get_template_description()
    d["title"] = "changed"
    assert t.get_template_description() == {"title": "Superposition State",
                                            "desc": "Superposition state preparation"}


@pytest.mark.parametrize("kwargs, desc, gate, shots", [
    ({"qubits": ["Q3", "Q1"], "use_gate": "H", "shots": 20}, "Q3,Q1 using gate H.", "H", 20),
    ({"qubits": ["Q2"]}, "Q2 using gate HX.", "HX", 1000),
])
def test_experiment(group, shots_option, gates, kwargs, desc, gate, shots):
    t = SuperposedState(group)
    exp = t.make_experiment(**kwargs)
    assert type(exp) is Experiment and exp.group is group
    assert (exp.title, exp.desc) == ("Superposition State", "Superposition state preparation on " + desc)
    assert exp.options == {"shots": shots} and exp.template == "state_preparation/superposed_state"
    expected = []
    for q in kwargs["qubits"]:
        expected += [(0, gate, [q]), (1, "M", [q])]
    assert gates(exp) == expected
    again = t.make_experiment(**kwargs)
    assert again is not exp and gates(again) == expected


@pytest.mark.parametrize("kwargs, text", [
    ({"qubits": ["Q1"], "use_gate": "X"}, "Use gate"),
    ({"qubits": ["Q1"], "shots": 0}, "Shots"),
    ({"qubits": ["Q9"]}, "Qubits"),
    ({}, "Qubits"),
])
def test_refused_settings_make_no_experiment(group, kwargs, text):
    with pytest.raises(RuntimeError, match=text):
        SuperposedState(group).make_experiment(**kwargs)
    assert group.created == []


def test_qubits_from_the_space(template_group):
    with pytest.raises(ValueError, match="Options must be a non-empty dictionary."):
        SuperposedState(template_group({"/basic/qubits": []}))
    open_choice = SuperposedState(template_group({}))
    assert open_choice.cm.config_items["qubits"]["options"] is None
    exp = open_choice.make_experiment(qubits=["anything"])
    assert exp.desc.endswith("anything using gate HX.")


def test_arguments(group):
    with pytest.raises(TypeError):
        SuperposedState()
    with pytest.raises(TypeError):
        SuperposedState(group, 1)
    with pytest.raises(TypeError):
        SuperposedState(group).make_experiment(["Q1"])
