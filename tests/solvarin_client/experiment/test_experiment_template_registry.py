"""The template registry is the fitter registry under other names; these tests cover its
names, what differs (the "exp" key is required) and that the two share no state."""
import importlib

import pytest

from solvarin_client.experiment import experiment_template_registry as module
from solvarin_client.experiment import fitter_registry as fitter_module
from solvarin_client.experiment.experiment_template import ExperimentTemplate
from solvarin_client.experiment.experiment_template_registry import (
    ExperimentTemplateRegistry, experiment_template_registry)

HOOK = "experiment_template_extension"
PREFIX = "_ExperimentTemplateRegistry__"


class Template(ExperimentTemplate):
    def __init__(self, group, **kwargs):
        self.group = group
        self.kwargs = kwargs


class Plugin:
    def __init__(self, offer):
        self.offer = offer
        self.calls = 0

    def experiment_template_extension(self):
        self.calls += 1
        return self.offer


class Plugins:
    def __init__(self):
        self.plugins = []
        self.requests = []

    def get_plugins_by_hook(self, hook):
        self.requests.append(hook)
        return self.plugins if hook == HOOK else []


@pytest.fixture
def registry(monkeypatch):
    experiment_template_registry.clear()
    fitter_module.fitter_registry.clear()
    plugins = Plugins()
    monkeypatch.setattr(module, "plugin_registry", plugins)
    monkeypatch.setattr(fitter_module, "plugin_registry", plugins)
    yield experiment_template_registry, plugins
    experiment_template_registry.clear()
    fitter_module.fitter_registry.clear()


def entry(name):
    return {"class": Template, "title": f"t{name}", "desc": f"d{name}"}


def test_module_objects_and_private_tables():
    assert ExperimentTemplateRegistry() is experiment_template_registry
    assert module.ExperimentTemplate is ExperimentTemplate
    assert module.Group is importlib.import_module("solvarin_client.group.group").Group
    members = [n for n in vars(ExperimentTemplateRegistry.__wrapped__) if not n.startswith("__")]
    assert members == ["reg_template", "get_template", "clear", "list_template_groups",
                       "list_templates", PREFIX + "load_templates"]
    experiment_template_registry.clear()
    assert sorted(vars(experiment_template_registry)) == [
        PREFIX + "experiment_template_groups", PREFIX + "experiment_templates",
        PREFIX + "experiment_templates_class"]


def test_template_base_is_subclassable():
    assert isinstance(Template(group=1), ExperimentTemplate)
    assert ExperimentTemplate.__module__ == "solvarin_client.experiment.experiment_template"


def test_registration_listing_and_lookup(registry):
    reg, plugins = registry
    reg.reg_template("G", {"title": "t", "desc": "d", "exp": {"x": entry("x")}})
    assert reg.list_templates(to_str=True) == "+ [G] t: d\n    * [x] tx: dx\n"
    one = reg.get_template("G", "x", group="g", shots=5)
    two = reg.get_template(template_group="G", template_name="x", group="g", shots=5)
    assert one is not two and (one.group, one.kwargs) == ("g", {"shots": 5})
    assert reg.list_template_groups() == {"G": {"title": "t", "desc": "d"}}
    assert reg.list_templates("G") == {"x": {"title": "tx", "desc": "dx"}}
    assert plugins.requests == []


def test_empty_registry(registry):
    reg, plugins = registry
    assert reg.list_template_groups() == {} and reg.list_templates() == {}
    assert reg.list_templates(to_str=True) == "No experiment template exists."
    with pytest.raises(RuntimeError) as caught:
        reg.get_template("G", "x", group=None)
    assert str(caught.value) == "Experiment template group `G` is not exist."
    assert plugins.requests == [HOOK] * 4


def test_absent_template_name(registry):
    reg, _ = registry
    reg.reg_template("G", {"title": "t", "desc": "d", "exp": {}})
    with pytest.raises(RuntimeError) as caught:
        reg.get_template("G", "y", group=None)
    assert str(caught.value) == "Experiment template `y` is not exist."


def test_record_without_exp_ends_the_load(registry):
    reg, plugins = registry
    plugin = Plugin({"A": {"title": "tA", "desc": "dA", "exp": {"a": entry("a")}},
                     "B": {"title": "tB", "desc": "dB"},
                     "C": {"title": "tC", "desc": "dC", "exp": {}}})
    late = Plugin({"D": {"title": "tD", "desc": "dD", "exp": {}}})
    plugins.plugins[:] = [plugin, late]
    with pytest.raises(KeyError, match="exp"):
        reg.list_templates()
    assert reg.list_templates(to_str=True) == "+ [A] tA: dA\n    * [a] ta: da\n+ [B] tB: dB\n"
    with pytest.raises(RuntimeError, match="Experiment template `b` is not exist."):
        reg.get_template("B", "b", group=None)
    assert (plugin.calls, late.calls) == (1, 0)


@pytest.mark.parametrize("call, message", [
    (lambda r: r.reg_template(None, {}),
     "Argument 'template_group' has incorrect type (expected str, got NoneType)"),
    (lambda r: r.reg_template("G", []),
     "Argument 'template_detail' has incorrect type (expected dict, got list)"),
    (lambda r: r.get_template("G", 1, group=None),
     "Argument 'template_name' has incorrect type (expected str, got int)"),
    (lambda r: r.list_templates(group_name=3),
     "Argument 'group_name' has incorrect type (expected str, got int)"),
])
def test_argument_kinds(registry, call, message):
    reg, _ = registry
    with pytest.raises(TypeError) as caught:
        call(reg)
    assert str(caught.value) == message


def test_the_two_registries_are_independent(registry):
    reg, plugins = registry
    fitters = fitter_module.fitter_registry
    reg.reg_template("G", {"title": "t", "desc": "d", "exp": {"x": entry("x")}})
    assert fitters.list_fitter_groups() == {}
    fitters.reg_fitter("F", {"title": "tf", "desc": "df"})
    reg.clear()
    assert list(fitters.list_fitter_groups()) == ["F"]
    assert reg.list_template_groups() == {}
    assert plugins.requests == ["fitter_extension", HOOK]
