from solvarin_client.plugin import built_in


def test_starts_with_no_built_in_plugins():
    assert built_in.built_in_plugin_list == {}
    assert type(built_in.built_in_plugin_list) is dict
