"""The experiment-template base: its form, the settings it enters and the overridables."""
import pytest

from solvarin_client.experiment import experiment_template
from solvarin_client.experiment.experiment_template import ExperimentTemplate
from solvarin_client.utils.config_forms import ConfigForms


class Shots(ExperimentTemplate):
    def __init__(self, group):
        super().__init__("t", "d", group)
        self.set_template_setup()

    def set_template_setup(self):
        self.cm.add_integer("shots", "Shots", min_val=1, max_val=10, default=5)
        self.cm.add_string("note", "Note", default="")
        self.cm.add_enum("qubits", "Qubits", ["q1", "q2"], multi_choose=True)


def test_the_base():
    t = ExperimentTemplate("title", "desc", "group")
    assert (t.title, t.desc, t.group) == ("title", "desc", "group")
    assert type(t.cm) is ConfigForms and t.cm is t.cm and t.cm.config_items == {}
    assert experiment_template.ConfigForms is ConfigForms
    assert ExperimentTemplate.get_template_description() is None
    assert t.set_template_setup() is None and t.make_experiment(a=1) is None
    with pytest.raises(TypeError):
        ExperimentTemplate("title", "desc")
    with pytest.raises(TypeError):
        t.make_experiment(1)


def test_input_settings_fills_in_defaults():
    t = Shots("g")
    form = t.cm
    t.input_settings(shots="3", qubits=["q2"], unknown=1)
    assert t.cm is form
    assert (form["shots"], form["note"], form["qubits"]) == (3, "", ["q2"])


@pytest.mark.parametrize("kwargs, text", [
    ({"shots": 11, "qubits": ["q1"]}, "Shots"),
    # The form gives a multi-choice item without default its first option as a single
    # text; the filled-in value is validated too, and refused.
    ({}, "Qubits requires multiple selection"),
])
def test_refused_settings(kwargs, text):
    with pytest.raises(RuntimeError, match=text):
        Shots("g").input_settings(**kwargs)


def test_input_settings_takes_keywords_only():
    with pytest.raises(TypeError):
        Shots("g").input_settings({"shots": 3})
