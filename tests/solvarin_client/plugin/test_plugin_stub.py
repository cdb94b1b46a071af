import copy

import pytest

from solvarin_client.plugin.plugin_stub import PluginStub

METHODS = ["__init__", "on_install", "on_uninstall", "on_load", "on_unload"]
EVENTS = METHODS[1:]


def test_a_new_stub_has_only_its_default_name():
    stub = PluginStub()
    assert vars(stub) == {"name": "plugin"}
    assert not hasattr(stub, "plugin_name")
    assert "name" not in vars(PluginStub)
    assert PluginStub.__mro__ == (PluginStub, object)
    assert PluginStub.__module__ == "solvarin_client.plugin.plugin_stub"


@pytest.mark.parametrize("method", METHODS)
def test_methods_carry_their_signature_line_and_take_only_self(method):
    function = vars(PluginStub)[method]
    assert function.__doc__ == f"PluginStub.{method}(self)"
    stub = PluginStub()
    with pytest.raises(TypeError):
        getattr(stub, method)(1)
    with pytest.raises(TypeError):
        getattr(stub, method)(extra=1)


@pytest.mark.parametrize("event", EVENTS)
def test_events_do_nothing(event):
    stub = PluginStub()
    stub.name = "mine"
    assert getattr(stub, event)() is None
    assert vars(stub) == {"name": "mine"}


def test_a_subclass_may_skip_the_base_constructor():
    class Main(PluginStub):
        def __init__(self):
            self.plugin_name = "foo"

        def on_load(self):
            self.loaded = True

    plugin = Main()
    assert not hasattr(plugin, "name") and plugin.plugin_name == "foo"
    plugin.on_load()
    assert plugin.on_unload() is None and plugin.loaded is True
    clone = copy.deepcopy(plugin)
    assert type(clone) is Main and vars(clone) == vars(plugin)


def test_a_subclass_calling_the_base_constructor_gets_the_name():
    class Main(PluginStub):
        def __init__(self):
            super().__init__()
            self.extra = 1

    assert vars(Main()) == {"name": "plugin", "extra": 1}
