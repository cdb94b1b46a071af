from solvarin_client.plugin import built_in


def test_ships_the_default_gate_lowerer():
    assert type(built_in.built_in_plugin_list) is dict
    assert built_in.built_in_plugin_list == {
        "builtin_gate_lowerer": {
            "file_name": "builtin_gate_lowerer",
            "hook": ["gate_lowerer_registry"],
            "version": "1.0.0",
            "desc": "Default gate lowerer; lowers no gate.",
        }
    }
