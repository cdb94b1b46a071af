"""The built-in plugin centre plugin: the utility it registers, as the supervisor sees it."""


def test_registers_the_plugin_centre_utility(run_snippet):
    proc = run_snippet("""\
        import json, os, sys
        from solvarin_client.plugin.built_in.builtin_solvarin_plugin_center import main
        plugin = main.Main()
        print(plugin.plugin_name, main.__VQ_PLUGIN_NAME__, main.__VQ_PLUGIN_HOOKS__, main.__VQ_PLUGIN_VERSION__)
        print(json.dumps(plugin.utility_server_register(), ensure_ascii=False))
        from solvarin_client.utility_supervisor.utility_supervisor import utility_supervisor
        info = utility_supervisor._get_utility_info("plugin_center")
        print(os.path.isfile(info["script_path"]), info["script_path"].endswith(
            "builtin_solvarin_plugin_center/plugin_center_utility/plugin_center_server.py"))
        print(open(info["script_path"]).read(), end="")
        print([e["utility_name"] for e in utility_supervisor.get_navbar_utilities()])
        print("plugin_hub_app" in "".join(sys.modules))
        """)
    assert proc.stdout.splitlines() == [
        "builtin_solvarin_plugin_center builtin_solvarin_plugin_center ['utility_server_register'] [1, 0, 0]",
        '[{"utility_name": "plugin_center", "title": "插件中心", "en_title": "Plugin Centre", '
        '"script_path": "builtin_solvarin_plugin_center/plugin_center_utility/plugin_center_server.py", '
        '"default_route": "/index", "display_location": "navbar"}]',
        "True True",
        "import plugin_center_launch",
        "plugin_center_launch.main()",
        "['plugin_center']",
        "False",
    ]
