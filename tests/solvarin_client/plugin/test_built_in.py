from solvarin_client.plugin import built_in


def test_ships_the_gate_lowerer_the_state_preparation_templates_and_the_plugin_centre():
    assert type(built_in.built_in_plugin_list) is dict
    assert built_in.built_in_plugin_list == {
        "builtin_gate_lowerer": {
            "file_name": "builtin_gate_lowerer",
            "hook": ["gate_lowerer_registry"],
            "version": "1.0.0",
            "desc": "Default gate lowerer; lowers no gate.",
        },
        "builtin_experiment_template": {
            "file_name": "builtin_experiment_template",
            "hook": ["experiment_template_extension", "fitter_extension"],
            "version": "1.0.0",
            "desc": "Built-in state-preparation experiment templates and fitter.",
        },
        "builtin_solvarin_plugin_center": {
            "file_name": "builtin_solvarin_plugin_center",
            "hook": ["utility_server_register"],
            "version": "1.0.0",
            "desc": "Built-in plugin centre: packages of the distribution centre.",
        },
    }
