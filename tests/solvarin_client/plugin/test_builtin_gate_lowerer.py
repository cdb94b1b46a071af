import pytest

from solvarin_client.compiler.gate_lowerer import GateLowerer
from solvarin_client.group.group import Group
from solvarin_client.plugin.built_in.builtin_gate_lowerer import main
from solvarin_client.plugin.plugin_registry import plugin_registry


def test_main_offers_the_builtin_lowerer():
    plugin = main.Main()
    assert plugin.plugin_name == "builtin_gate_lowerer"
    assert plugin.gate_lowerer_registry() == {"compiler_name": "builtin_gate_lowerer",
                                              "class": main.BuiltinGateLowerer}


def test_the_registry_loads_it_from_the_built_in_directory():
    (plugin,) = plugin_registry.get_plugins_by_hook("gate_lowerer_registry")
    assert plugin.plugin_name == "builtin_gate_lowerer"
    assert type(plugin).__module__ == "builtin_gate_lowerer.main"


@pytest.mark.parametrize("group", [None, Group("g1", 1, None, {}, None)])
def test_lowerer_binds_any_group_and_lowers_nothing(group):
    lowerer = main.BuiltinGateLowerer(group)
    assert isinstance(lowerer, GateLowerer)
    assert lowerer.group is group and lowerer.compiler_name == "builtin_gate_lowerer"
    assert lowerer.compile(("X", "q01"), timestamp=3).waves == []
    assert lowerer.gate_list() == {}
