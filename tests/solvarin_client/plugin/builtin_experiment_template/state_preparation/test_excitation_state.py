"""The excited-state template: what differs from the superposition template."""
import pytest

from solvarin_client.experiment.experiment_template import ExperimentTemplate
from solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation.excitation_state import (
    ExcitationState)


def test_form_and_description(group):
    t = ExcitationState(group)
    assert isinstance(t, ExperimentTemplate)
    assert t.get_template_description() == {"title": "Excited State |1⟩",
                                            "desc": "Excited state preparation"}
    items = t.cm.config_items
    assert list(items) == ["text1", "qubits", "use_gate", "shots"]
    assert items["text1"]["title"] == "Please configure the excited setting:"
    assert items["use_gate"]["options"] == {"X": "X Gate", "Y": "Y Gate", "-X": "-X Gate",
                                            "-Y": "-Y Gate"}
    assert items["use_gate"]["default"] == "X"


@pytest.mark.parametrize("kwargs, gate", [({}, "X"), ({"use_gate": "-Y"}, "-Y")])
def test_experiment(group, shots_option, gates, kwargs, gate):
    exp = ExcitationState(group).make_experiment(qubits=["Q1", "Q2"], shots=7, **kwargs)
    assert (exp.title, exp.desc) == (
        "Excited State |1⟩", f"Excited state (single-photon) preparation on Q1,Q2 using gate {gate}.")
    assert exp.template == "state_preparation/excitation_state" and exp.options == {"shots": 7}
    assert gates(exp) == [(0, gate, ["Q1"]), (1, "M", ["Q1"]), (0, gate, ["Q2"]), (1, "M", ["Q2"])]


def test_a_superposition_gate_is_refused(group):
    with pytest.raises(RuntimeError, match="Use gate"):
        ExcitationState(group).make_experiment(qubits=["Q1"], use_gate="HX")
    assert group.created == []
