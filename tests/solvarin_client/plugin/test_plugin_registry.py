import gc
import os
import sys
import types
from pathlib import Path

import pytest

from solvarin_client.plugin import plugin_registry as m


def foo_plugin(env, relative="foo"):
    """foo: its object only sets plugin_name, and announces its load event."""
    return env.add(relative, "foo", ["fitter_extension"], version='[1, 2, 3, "rc1"]', desc="F",
                   body='''
        from solvarin_client.plugin.plugin_stub import PluginStub

        class Main(PluginStub):
            def __init__(self):
                self.plugin_name = "foo"

            def on_load(self):
                print("foo loaded")
        ''')


# --- what the import of the module does -------------------------------------------------


def test_import_scans_the_plugin_directory_and_registers_by_hook(registry_home):
    foo_plugin(registry_home)
    registry_home.add("baz", "baz", ["fitter_extension"], version="(1, 2, 3)",
                      body="import solvarin_client.plugin.plugin_registry\n")
    registry_home.add("x.old/q", "q", ["h"])
    registry_home.add("plugin_install_cache/r", "r", ["h"])
    proc = registry_home.run('''
        import solvarin_client.plugin.plugin_registry as m
        reg = m.plugin_registry
        assert reg.plugin_settings == {"foo": {"file_name": "foo", "hook": ["fitter_extension"],
                                               "version": "1.2.3rc1", "desc": "F"}}
        assert reg.hooks == {"fitter_extension": ["foo"]}
        assert "baz.main" in sys.modules and "foo.main" not in sys.modules
        includes = Path(m.get_default_config_dir(), "plugin_includes.txt")
        assert includes.is_file() and includes.read_text() == ""
        plugin_dir = m.get_plugin_dir()
        assert m._scan_local_plugins()[0]["foo"]["path"] == Path(plugin_dir, "foo")
        assert sys.path.count(plugin_dir) == 1
        assert m.PluginRegistry() is reg
        assert type(reg).__mro__ == (type(reg), object) and type(reg).__name__ == "PluginRegistry"
    ''')
    assert proc.stdout == ("Cannot import plugin baz: Argument 'plugin_version' has incorrect "
                           "type (expected list, got tuple)\n")


def test_a_name_declared_by_two_folders_fails_the_import(registry_home):
    for folder, name in [("a1", "a"), ("a2", "a"), ("b1", "b"), ("b2", "b")]:
        registry_home.add(folder, name, ["h"])
    proc = registry_home.run('''
        import importlib
        try:
            import solvarin_client.plugin.plugin_registry
        except BaseException as e:
            error = e
        assert type(error) is RuntimeError, repr(error)
        assert "solvarin_client.plugin.plugin_registry" not in sys.modules
        print(error)
        # Once the folders no longer clash, the module imports and builds its registry.
        import shutil
        for folder in ("a2", "b2"):
            shutil.rmtree(Path.home() / "solvarin_kx" / "plugins" / folder)
        importlib.invalidate_caches()
        import solvarin_client.plugin.plugin_registry as m
        assert sorted(m.plugin_registry.plugin_settings) == ["a", "b"]
    ''')
    lines = proc.stdout.splitlines()
    plugins = registry_home.plugins.resolve()
    assert lines[0] == "Duplicate plugin name(s) detected: a, b."
    assert (lines[1], lines[4]) == ("  a:", "  b:")
    assert sorted(lines[2:4]) == [f"    - {plugins / 'a1'}", f"    - {plugins / 'a2'}"]
    assert sorted(lines[5:7]) == [f"    - {plugins / 'b1'}", f"    - {plugins / 'b2'}"]
    assert len(lines) == 7


def test_a_missing_plugin_manager_only_warns(registry_home):
    registry_home.add("p", "p", ["h"])
    registry_home.add("q", "q", ["h"])
    proc = registry_home.run('''
        sys.modules["solvarin_plugin.plugin_manager"] = None
        import solvarin_client.plugin.plugin_registry as m
        assert sorted(m.plugin_registry.hooks["h"]) == ["p", "q"]
        assert sorted(m.plugin_registry.plugin_settings) == ["p", "q"]
    ''')
    assert proc.stdout.splitlines()[0].startswith(
        "Warning: Failed to process pending plugin operations: ")


def test_the_plugin_manager_is_asked_before_the_scan(registry_home):
    registry_home.add("p", "p", ["h"])
    proc = registry_home.run('''
        import solvarin_plugin.plugin_manager as pm
        from solvarin_client.utils import local
        order = []
        real_dir = local.get_plugin_dir
        pm.PluginManager.process_pending_plugin_operations = classmethod(
            lambda cls: order.append("pending"))
        local.get_plugin_dir = lambda: order.append("scan") or real_dir()
        import solvarin_client.plugin.plugin_registry as m
        assert order[:2] == ["pending", "scan"], order
    ''')
    assert proc.stdout == ""


def test_the_plugin_manager_is_used_through_its_class():
    from solvarin_plugin.plugin_manager import PluginManager

    assert PluginManager.process_pending_plugin_operations() is None


# --- lazy loading and events -----------------------------------------------------------


def test_objects_are_made_at_the_first_request_and_shared(plugin_env, capsys):
    foo_plugin(plugin_env)
    plugin_env.add("nomain", "nomain", ["fitter_extension"])
    reg = plugin_env.registry()
    assert "foo.main" not in sys.modules
    first = reg.get_plugins_by_hook("fitter_extension")
    second = reg.get_plugins_by_hook("fitter_extension")
    assert first == second and len(first) == 1 and first is not second
    obj = first[0]
    assert type(obj).__module__ == "foo.main" and reg.plugin_loaded == {"foo": obj}
    assert sorted(capsys.readouterr().out.splitlines()) == [
        "Cannot load plugin nomain: 'Main'.", "Cannot load plugin nomain: 'Main'.", "foo loaded"]
    assert hasattr(obj, "name") is False and obj.plugin_name == "foo"
    assert reg.run_plugin_event("foo", "on_unload") is None

    reg.reload_all_plugins()
    again = reg.get_plugins_by_hook("fitter_extension")
    assert len(again) == 1 and again[0] is not obj
    assert "foo loaded" in capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("event", ["on_install", "on_uninstall", "load", None])
def test_only_the_two_load_events_are_dispatched(plugin_env, event):
    foo_plugin(plugin_env)
    reg = plugin_env.registry()
    reg.get_plugins_by_hook("fitter_extension")
    with pytest.raises(RuntimeError) as caught:
        reg.run_plugin_event("foo", event)
    assert str(caught.value) == f"Unknown plugin event {event} of plugin foo."
    with pytest.raises(RuntimeError):
        reg.run_plugin_event("not_loaded", event)


def test_messages_come_from_the_catalogue_bound_in_the_module(plugin_env, monkeypatch, capsys):
    class Catalogue:
        def msg(self, key):
            return f"[{key}] {{}} / {{}}"

    plugin_env.add("nomain", "nomain", ["h"])
    reg = plugin_env.registry()
    monkeypatch.setattr(m, "lang", Catalogue())
    reg.get_plugins_by_hook("h")
    assert capsys.readouterr().out == "[plugin_cannot_load] nomain / 'Main'\n"
    with pytest.raises(RuntimeError, match=r"^\[plugin_unknown_event\] on_install / nomain$"):
        reg.run_plugin_event("nomain", "on_install")


def test_event_dispatch_skips_what_an_object_lacks(plugin_env, capsys):
    plugin_env.add("bare", "bare", ["h"], body="class Main:\n    pass\n")
    plugin_env.add("noisy", "noisy", ["h"], body='''
        from solvarin_client.plugin.plugin_stub import PluginStub
        class Main(PluginStub):
            def on_unload(self):
                print("unloading", self.name)
    ''')
    reg = plugin_env.registry()
    assert len(reg.get_plugins_by_hook("h")) == 2
    assert reg.run_plugin_event("bare", "on_load") is None
    assert reg.run_plugin_event("ghost", "on_unload") is None
    reg.run_plugin_event("noisy", "on_unload")
    assert capsys.readouterr().out == "unloading plugin\n"


def test_failing_plugins_are_reported_at_every_request(plugin_env, capsys):
    plugin_env.add("broken", "broken", ["h"], body="raise ValueError('no luck')\n")
    plugin_env.add("shy", "shy", ["h"], body='''
        class Main:
            def __init__(self):
                raise KeyError("ctor")
    ''')
    plugin_env.add("grumpy", "grumpy", ["h"], body='''
        class Main:
            loads = 0
            def on_load(self):
                type(self).loads += 1
                raise RuntimeError("bad load")
    ''')
    reg = plugin_env.registry()
    for _ in range(2):
        objects = reg.get_plugins_by_hook("h")
        assert [type(o).__module__ for o in objects] == ["grumpy.main"]
    assert objects[0].loads == 1
    out = capsys.readouterr().out.splitlines()
    assert sorted(set(out)) == ["Cannot load plugin broken: no luck.",
                                "Cannot load plugin grumpy: bad load.",
                                "Cannot load plugin shy: 'ctor'."]
    assert (out.count("Cannot load plugin broken: no luck."), len(out)) == (2, 5)


def test_keyboard_interrupt_is_not_a_plugin_failure(plugin_env):
    plugin_env.add("stop", "stop", ["h"], body="raise KeyboardInterrupt\n")
    reg = plugin_env.registry()
    with pytest.raises(KeyboardInterrupt):
        reg.get_plugins_by_hook("h")


def test_unknown_hooks_give_a_new_empty_list(plugin_env):
    reg = plugin_env.registry()
    first = reg.get_plugins_by_hook("nothing")
    assert first == [] and reg.get_plugins_by_hook("nothing") is not first


@pytest.mark.parametrize("plugin, planted, removed", [
    ("foo", ["foo", "foo.x", "foo.main", "foobar", "xfoo", "foo_tools"], {"foo", "foo.x", "foo.main"}),
    ("s", ["s.extra", "sx"], {"s.extra"}),
])
def test_a_request_forgets_only_the_plugins_own_modules(plugin_env, plugin, planted, removed):
    plugin_env.add(plugin, plugin, ["h"], body="class Main:\n    pass\n")
    reg = plugin_env.registry()
    stand_ins = {name: types.ModuleType(name) for name in planted}
    sys.modules.update(stand_ins)
    before = set(sys.modules)
    try:
        assert len(reg.get_plugins_by_hook("h")) == 1
        gone = {name for name in planted if sys.modules.get(name) is not stand_ins[name]}
        assert gone == removed
        # Nothing else left the table ("sys", "site", this module, ...).
        assert before - set(sys.modules) == removed - {plugin, f"{plugin}.main"}
    finally:
        for name in planted:
            if sys.modules.get(name) is stand_ins[name]:
                del sys.modules[name]


# --- registration ----------------------------------------------------------------------


def test_refresh_replaces_the_tables_and_keeps_old_references(plugin_env):
    foo_plugin(plugin_env)
    reg = plugin_env.registry()
    reg.get_plugins_by_hook("fitter_extension")
    old = (reg.hooks, reg.plugin_loaded, reg.plugin_settings)
    entries = sys.path.count(os.path.dirname(m.__file__) + "/built_in/")
    reg.refresh_plugin_loading()
    reg.refresh_plugin_loading()
    assert all(new is not was for new, was in zip((reg.hooks, reg.plugin_loaded,
                                                   reg.plugin_settings), old))
    assert "foo" in old[1] and reg.plugin_loaded == {}
    assert reg.hooks == old[0] and reg.plugin_settings == old[2]
    assert sys.path.count(os.path.dirname(m.__file__) + "/built_in/") == entries + 2
    assert sys.path.count(str(plugin_env.plugins)) == 1


def test_local_plugins_with_bad_records_are_reported_and_skipped(plugin_env, monkeypatch, capsys):
    good = {"path": "g", "plugin_version": [1, 0, 0], "plugin_hook": ["h"]}
    local = {
        "noversion": {"path": "x", "plugin_hook": ["h"]},
        "short": {"path": "x", "plugin_version": [1, 2], "plugin_hook": ["h"]},
        "nohooks": {"path": "x", "plugin_version": [1, 0, 0], "plugin_hook": 5},
        "good": good,
    }
    monkeypatch.setattr(m, "_scan_local_plugins", lambda: (local, {}))
    reg = plugin_env.registry()
    assert capsys.readouterr().out.splitlines() == [
        "Cannot import plugin noversion: 'plugin_version'",
        "Cannot import plugin short: list index out of range",
        "Cannot import plugin nohooks: 'int' object is not iterable",
    ]
    assert reg.hooks == {"h": ["good"]}
    # What a failed plugin wrote before its failure stays.
    assert reg.plugin_settings == {
        "nohooks": {"file_name": "nohooks", "hook": 5, "version": "1.0.0",
                    "desc": "No description."},
        "good": {"file_name": "good", "hook": ["h"], "version": "1.0.0",
                 "desc": "No description."},
    }


def test_builtin_records_are_stored_as_they_are(plugin_env, capsys):
    plugin_env.add("shared", "shared", ["h"])
    record = {"file_name": "shared_pkg", "hook": ["h", "h2"], "version": "2.0", "desc": "B"}
    plugin_env.builtins.update({"shared": record, "bad": {"file_name": "bad"}})
    reg = plugin_env.registry()
    assert reg.plugin_settings["shared"] is record
    assert reg.hooks == {"h": ["shared", "shared"], "h2": ["shared"]}
    assert capsys.readouterr().out == "Cannot import plugin bad: 'hook'\n"


def test_a_missing_builtin_list_fails_the_construction(plugin_env, monkeypatch):
    monkeypatch.setattr(m, "built_in_plugin_list", None)
    with pytest.raises(AttributeError, match="items"):
        plugin_env.registry()


def test_dev_plugins_are_registered_from_their_main_module(plugin_env, tmp_path, capsys):
    folder = plugin_env.add_elsewhere(tmp_path / "dev" / "demo_pkg", "demo", ["h"],
                                      body="class Main:\n    pass\n")
    reg = plugin_env.registry()
    main_file = str(folder / "main.py")
    reg.load_dev_plugin(main_file, "demo_pkg")
    reg.load_dev_plugin(main_file, "demo_pkg")
    assert reg.plugin_settings["demo"] == {"file_name": "demo", "hook": ["h"],
                                           "version": [1, 0, 0], "desc": "No description."}
    assert reg.hooks == {"h": ["demo", "demo"]}
    assert sys.path.count(str(tmp_path / "dev")) == 2
    # The object comes from the declared name's package, which is not on the path here.
    assert reg.get_plugins_by_hook("h") == []
    assert capsys.readouterr().out.startswith("Cannot load plugin demo: No module named 'demo'")


@pytest.mark.parametrize("args, text", [
    ((None, "demo"), "Argument 'main_file' has incorrect type (expected str, got NoneType)"),
    (("x/main.py", Path("demo")),
     "Argument 'dev_plugin_name' has incorrect type (expected str, got PosixPath)"),
])
def test_dev_plugin_arguments_must_be_text(plugin_env, args, text):
    reg = plugin_env.registry()
    path_before = list(sys.path)
    with pytest.raises(TypeError) as caught:
        reg.load_dev_plugin(*args)
    assert str(caught.value) == text
    assert sys.path == path_before and reg.plugin_settings == {}


def test_dev_plugin_errors_reach_the_caller(plugin_env, tmp_path):
    folder = plugin_env.add_elsewhere(tmp_path / "dev" / "nameless", "n", ["h"])
    (folder / "main.py").write_text("__VQ_PLUGIN_VERSION__ = [1, 0, 0]\n")
    reg = plugin_env.registry()
    with pytest.raises(KeyError, match="__VQ_PLUGIN_NAME__"):
        reg.load_dev_plugin(str(tmp_path / "dev" / "nameless" / "main.py"), "nameless")


# --- the scan --------------------------------------------------------------------------


def test_scan_without_plugin_dir_or_includes(plugin_env):
    plugin_env.plugins.rmdir()
    assert m._scan_local_plugins() == ({}, {})
    assert (plugin_env.config / "plugin_includes.txt").read_text() == ""
    assert plugin_env.registry().list_local_plugins() == {}


def test_scan_walks_the_plugin_directory(plugin_env):
    plugin_env.add("lit", "lit", ["fitter_extension"])
    plugin_env.add("lit/inner", "inner", ["h"])
    plugin_env.add("deep/er/nested", "nested", ["h"])
    plugin_env.add("tupled", "tupled", ["h"], version="(1, 0, 0)")
    plugin_env.add("deep/hidden", "hidden", ["h"], version="tuple([1, 0, 0])")
    plugin_env.add("named5", "x", ["h"]).joinpath("main.py").write_text(
        "__VQ_PLUGIN_NAME__ = 5\n__VQ_PLUGIN_VERSION__ = [1, 0, 0]\n__VQ_PLUGIN_HOOKS__ = []\n")
    plugin_env.add("latin", "latin", ["h"]).joinpath("main.py").write_bytes(
        b"raise SystemExit('imported')\n__VQ_PLUGIN_NAME__ = '\xe9'\n")
    for skipped in ["x.old", ".old", "plugin_temp_extract", "plugin_install_cache", "a/b.old"]:
        plugin_env.add(f"{skipped}/p", f"skip_{skipped}", ["h"])
    plugin_env.add("y.OLD", "upper", ["h"])
    json_data, name_paths = m._scan_local_plugins()
    plugins = plugin_env.plugins
    assert set(json_data) == {"lit", "inner", "nested", "tupled", "upper"}
    assert json_data["lit"] == {"path": plugins / "lit", "plugin_version": [1, 0, 0],
                                "plugin_hook": ["fitter_extension"], "desc": "No description."}
    assert json_data["nested"]["path"] == Path(str(plugins), "deep", "er", "nested")
    assert type(json_data["nested"]["path"]) is type(Path())
    assert json_data["tupled"]["plugin_version"] == (1, 0, 0)
    assert "lit.main" not in sys.modules and "tupled.main" in sys.modules
    assert name_paths["inner"] == [str((plugins / "lit" / "inner").resolve())]
    assert sys.path.count(str(plugins)) == 1


def test_scan_reads_the_includes_file(plugin_env, tmp_path, monkeypatch):
    dev = tmp_path / "dev"
    plugin_env.add_elsewhere(dev / "alpha", "alpha", ["h"])
    plugin_env.add_elsewhere(dev / "beta", "beta", ["h"], version="(2, 0, 0)")
    inside = plugin_env.add("walked", "walked", ["h"])
    monkeypatch.chdir(tmp_path)
    plugin_env.include("", f"  {dev}//alpha/.  ", "dev/../dev/alpha", "# comment", "dev/beta",
                       str(inside), str(dev / "missing"))
    json_data, name_paths = m._scan_local_plugins()
    assert set(json_data) == {"walked", "alpha", "beta"}
    assert json_data["alpha"]["path"] == "alpha"
    assert json_data["beta"]["path"] == "beta" and "beta.main" in sys.modules
    assert json_data["walked"]["path"] == inside
    assert name_paths["alpha"] == [str(dev / "alpha")]
    assert name_paths["walked"] == [str(inside.resolve())]
    assert sys.path.count(str(dev)) == 1 and sys.path.count("dev") == 1


def test_duplicates_are_listed_by_scan_and_refused_by_list(plugin_env, tmp_path):
    first = plugin_env.add("one", "twin", ["h"])
    other = plugin_env.add_elsewhere(tmp_path / "dev" / "two", "twin", ["h"])
    plugin_env.include(str(other))
    expected = [str(first.resolve()), str(other)]
    assert m.scan_local_plugin_name_paths() == {"twin": expected}
    with pytest.raises(RuntimeError) as caught:
        type(m.plugin_registry).list_local_plugins(None)
    assert str(caught.value) == "\n".join(["Duplicate plugin name(s) detected: twin.", "  twin:",
                                           f"    - {expected[0]}", f"    - {expected[1]}"])


def test_a_record_that_fails_leaves_its_name_without_a_record(plugin_env, monkeypatch):
    # The name's path list is made first; the failed folder is then dropped by its guard.
    plugin_env.add("one", "broken", ["h"])

    def refuse(meta, path):
        raise KeyError("plugin_version")

    monkeypatch.setattr(m, "_plugin_info_from_meta", refuse)
    assert m._scan_local_plugins() == ({}, {"broken": []})


def test_scan_errors_outside_the_guards_leave_it(plugin_env, monkeypatch):
    monkeypatch.setattr(m, "get_default_config_dir", lambda: plugin_env.config)
    with pytest.raises(TypeError):
        m._scan_local_plugins()
    monkeypatch.setattr(m, "get_default_config_dir", lambda: str(plugin_env.config / "gone"))
    with pytest.raises(FileNotFoundError):
        m._scan_local_plugins()
    monkeypatch.setattr(m, "get_default_config_dir", lambda: str(plugin_env.config))
    (plugin_env.config / "plugin_includes.txt").write_bytes(b"\xff\xfe\n")
    with pytest.raises(UnicodeDecodeError):
        m._scan_local_plugins()


# --- metadata readers ------------------------------------------------------------------


@pytest.mark.parametrize("version, expected", [
    ([1, 2, 3], "1.2.3"),
    ([1, 2, 3, "rc1"], "1.2.3rc1"),
    ([1, 2, 3, "rc1", "x"], "1.2.3"),
    ([1, 0.5, 2], "1.0.5.2"),
    ([1, 2], IndexError),
    ((1, 2, 3), TypeError),
])
def test_format_plugin_version(version, expected):
    if isinstance(expected, str):
        assert m._format_plugin_version(version) == expected
    else:
        with pytest.raises(expected):
            m._format_plugin_version(version)


NAME_VERSION_HOOKS = '__VQ_PLUGIN_VERSION__ = [1, 0, 0]\n__VQ_PLUGIN_HOOKS__ = ["h"]\n'


@pytest.mark.parametrize("source, expected", [
    ('__VQ_PLUGIN_NAME__ = __VQ_PLUGIN_DESC__ = "n"\n' + NAME_VERSION_HOOKS,
     {"__VQ_PLUGIN_NAME__": "n", "__VQ_PLUGIN_DESC__": "n", "__VQ_PLUGIN_VERSION__": [1, 0, 0],
      "__VQ_PLUGIN_HOOKS__": ["h"]}),
    ('__VQ_PLUGIN_NAME__: str = "a"\nx, __VQ_PLUGIN_DESC__ = 1, 2\n' + NAME_VERSION_HOOKS,
     {"__VQ_PLUGIN_NAME__": "a", "__VQ_PLUGIN_VERSION__": [1, 0, 0],
      "__VQ_PLUGIN_HOOKS__": ["h"]}),
    ('__VQ_PLUGIN_NAME__ = "a"\n__VQ_PLUGIN_NAME__ = 7\n' + NAME_VERSION_HOOKS,
     {"__VQ_PLUGIN_NAME__": 7, "__VQ_PLUGIN_VERSION__": [1, 0, 0], "__VQ_PLUGIN_HOOKS__": ["h"]}),
    ('__VQ_PLUGIN_NAME__: str\n' + NAME_VERSION_HOOKS, None),
    ('__VQ_PLUGIN_NAME__ = make()\n__VQ_PLUGIN_NAME__ = "n"\n' + NAME_VERSION_HOOKS, None),
    ('__VQ_PLUGIN_NAME__ = "n"\n__VQ_PLUGIN_VERSION__ = (1, 0, 0)\n__VQ_PLUGIN_HOOKS__ = []\n',
     None),
    ('__VQ_PLUGIN_NAME__ = "n"\n__VQ_PLUGIN_VERSION__ = [1, 0]\n__VQ_PLUGIN_HOOKS__ = []\n', None),
    ('H = ["h"]\n__VQ_PLUGIN_NAME__ = "n"\n__VQ_PLUGIN_VERSION__ = [1, 0, 0]\n'
     '__VQ_PLUGIN_HOOKS__ = H\n', None),
    ('if True:\n    __VQ_PLUGIN_NAME__ = "n"\n' + NAME_VERSION_HOOKS, None),
    ('__VQ_PLUGIN_NAME__ = "n"\n' + NAME_VERSION_HOOKS + "def broken(:\n", None),
])
def test_extract_metadata_from_source(source, expected):
    assert m._extract_plugin_metadata_from_source(source) == expected


def test_read_metadata_from_main(tmp_path):
    main = tmp_path / "main.py"
    main.write_text('__VQ_PLUGIN_NAME__ = "n"\n' + NAME_VERSION_HOOKS, encoding="utf-8")
    assert m._read_plugin_metadata_from_main(str(main))["__VQ_PLUGIN_NAME__"] == "n"
    assert m._read_plugin_metadata_from_main(str(tmp_path / "absent.py")) is None
    assert m._read_plugin_metadata_from_main(str(tmp_path)) is None
    main.write_bytes(b"__VQ_PLUGIN_NAME__ = '\xe9'\n")
    with pytest.raises(UnicodeDecodeError):
        m._read_plugin_metadata_from_main(str(main))


@pytest.mark.parametrize("attributes, expected", [
    ({"__VQ_PLUGIN_NAME__": "n"}, "__VQ_PLUGIN_VERSION__ not found in the main module."),
    ({"__VQ_PLUGIN_VERSION__": [1]}, "__VQ_PLUGIN_NAME__ not found in the main module."),
    ({"__VQ_PLUGIN_NAME__": "n", "__VQ_PLUGIN_VERSION__": (1, 2, 3)},
     "__VQ_PLUGIN_HOOKS__ not found in the main module."),
    ({"__VQ_PLUGIN_NAME__": "n", "__VQ_PLUGIN_VERSION__": (1, 2, 3), "__VQ_PLUGIN_HOOKS__": "h"},
     {"__VQ_PLUGIN_NAME__": "n", "__VQ_PLUGIN_VERSION__": (1, 2, 3), "__VQ_PLUGIN_HOOKS__": "h",
      "__VQ_PLUGIN_DESC__": "No description."}),
    ({"__VQ_PLUGIN_NAME__": "n", "__VQ_PLUGIN_VERSION__": [1, 2, 3], "__VQ_PLUGIN_HOOKS__": [],
      "__VQ_PLUGIN_DESC__": None},
     {"__VQ_PLUGIN_NAME__": "n", "__VQ_PLUGIN_VERSION__": [1, 2, 3], "__VQ_PLUGIN_HOOKS__": [],
      "__VQ_PLUGIN_DESC__": None}),
])
def test_metadata_from_module(attributes, expected):
    module = types.ModuleType("plugin_main")
    vars(module).update(attributes)
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as caught:
            m._metadata_from_module(module)
        assert str(caught.value) == expected
    else:
        meta = m._metadata_from_module(module)
        assert meta == expected and list(meta) == list(m._META_KEYS)


@pytest.mark.parametrize("name, skipped", [
    ("x.old", True), (".old", True), ("plugin_temp_extract", True),
    ("plugin_install_cache", True), ("x.OLD", False), ("old", False), ("plugin_temp", False),
])
def test_should_skip_plugin_dir(name, skipped):
    assert m._should_skip_plugin_dir(name) is skipped


def test_plugin_info_from_meta():
    meta = {"__VQ_PLUGIN_VERSION__": [1, 0, 0], "__VQ_PLUGIN_HOOKS__": ["h"],
            "__VQ_PLUGIN_DESC__": None}
    info = m._plugin_info_from_meta(meta, 3)
    assert list(info.items()) == [("path", 3), ("plugin_version", [1, 0, 0]),
                                  ("plugin_hook", ["h"]), ("desc", None)]
    with pytest.raises(KeyError):
        m._plugin_info_from_meta({"__VQ_PLUGIN_VERSION__": [1, 0, 0]}, "p")


class Text(str):
    pass


@pytest.mark.parametrize("call, argument, given", [
    (lambda v: m._format_plugin_version(v), "plugin_version", (1, 2, 3)),
    (lambda v: m._extract_plugin_metadata_from_source(v), "source", Text("x")),
    (lambda v: m._read_plugin_metadata_from_main(v), "main_file", Path("main.py")),
    (lambda v: m._should_skip_plugin_dir(v), "dir_name", Text("x.old")),
    (lambda v: m._plugin_info_from_meta(v, "p"), "meta", None),
    (lambda v: m.reg_to_hook(v), "hook", None),
    (lambda v: m.reg_to_hook(v), "hook", Text("h")),
])
def test_declared_argument_types_are_exact(call, argument, given):
    expected = {"plugin_version": "list", "meta": "dict"}.get(argument, "str")
    with pytest.raises(TypeError) as caught:
        call(given)
    assert str(caught.value) == (f"Argument '{argument}' has incorrect type "
                                 f"(expected {expected}, got {type(given).__name__})")


def test_module_constants():
    assert m._META_KEYS == ("__VQ_PLUGIN_NAME__", "__VQ_PLUGIN_VERSION__",
                            "__VQ_PLUGIN_HOOKS__", "__VQ_PLUGIN_DESC__")
    assert m._SKIP_PLUGIN_DIR_NAMES == frozenset({"plugin_install_cache", "plugin_temp_extract"})
    assert type(m._SKIP_PLUGIN_DIR_NAMES) is frozenset


# --- the hook decorator ----------------------------------------------------------------


def hook_plugins(env, p1_body, p2_body, tmp_path):
    """P1 in the plugin directory and P2 listed in the includes file, both serving h1."""
    env.add("P1", "P1", ["h1"], body=p1_body)
    p2 = env.add_elsewhere(tmp_path / "dev" / "P2", "P2", ["h1"], body=p2_body)
    env.include(str(p2))
    return env.registry()


def decorated_class():
    class C:
        @m.reg_to_hook("h1")
        def m(self, x, k=0):
            "doc m"
            return x + k

    return C


def test_the_last_plugin_answers_and_may_wrap_the_function(plugin_env, tmp_path, capsys):
    hook_plugins(plugin_env, '''
        class Main:
            def h1(self, fn, *a, **k):
                print("p1 saw", a[1:], k)
                return "p1"
    ''', '''
        class Main:
            def h1(self, fn, *a, **k):
                return ("p2", fn(*a, **k), a[1:], k)
    ''', tmp_path)
    C = decorated_class()
    assert C().m(1, k=2) == ("p2", 3, (1,), {"k": 2})
    assert C().m(1) == ("p2", 1, (1,), {})  # no default filled in on the way
    assert capsys.readouterr().out == "p1 saw (1,) {'k': 2}\np1 saw (1,) {}\n"

    raw = C.m.__wrapped__
    assert (C.m.__doc__, C.m.__name__, C.m.__qualname__) == ("doc m", "m", raw.__qualname__)
    assert C.m.__module__ == __name__ and raw(None, 4) == 4

    class NoPlugins:
        def get_plugins_by_hook(self, hook):
            return []

    m.plugin_registry = NoPlugins()  # the fixture puts the test's registry back afterwards
    assert C().m(1, k=2) == 3


def test_plugin_errors_reach_the_caller_and_stop_the_loop(plugin_env, tmp_path, capsys):
    hook_plugins(plugin_env, '''
        class Main:
            def h1(self, fn, *a, **k):
                raise LookupError("p1 failed")
    ''', '''
        class Main:
            def h1(self, fn, *a, **k):
                print("p2 called")
    ''', tmp_path)
    with pytest.raises(LookupError, match="p1 failed"):
        decorated_class()().m(1)
    assert capsys.readouterr().out == ""


def test_a_plugin_without_the_hook_method_is_an_attribute_error(plugin_env, tmp_path):
    hook_plugins(plugin_env, "class Main:\n    pass\n", "class Main:\n    pass\n", tmp_path)
    with pytest.raises(AttributeError, match="h1"):
        decorated_class()().m(1)


def test_without_plugins_the_function_runs_as_it_is(plugin_env, capsys):
    plugin_env.add("P1", "P1", ["h1"], body="raise ImportError('gone')\n")
    plugin_env.registry()
    C = decorated_class()
    for _ in range(2):
        assert C().m(2, k=3) == 5
    with pytest.raises(TypeError):
        C().m()
    assert capsys.readouterr().out.count("Cannot load plugin P1: gone.") == 3


def test_the_registry_is_looked_up_at_every_call(monkeypatch):
    class Recorder:
        def __init__(self):
            self.asked = []

        def get_plugins_by_hook(self, hook):
            self.asked.append(hook)
            return ()

    @m.reg_to_hook(hook="h9")
    def f(*args, **kwargs):
        return args, kwargs

    for _ in range(2):
        recorder = Recorder()
        monkeypatch.setattr(m, "plugin_registry", recorder)
        assert f(1, a=2) == ((1,), {"a": 2})
        assert recorder.asked == ["h9"]
    monkeypatch.delattr(m, "plugin_registry")
    with pytest.raises(NameError, match="plugin_registry"):
        f()


class Served:
    def h1(self, fn, *a, **k):
        return ("served", fn(*a, **k))


def override_on_instance(registry, monkeypatch, asked):
    registry.get_plugins_by_hook = lambda hook: asked.append(hook) or [Served()]
    return registry


def override_on_class(registry, monkeypatch, asked):
    def get_plugins_by_hook(self, hook):
        asked.append((self is registry, hook))
        return [Served()]

    monkeypatch.setattr(type(registry), "get_plugins_by_hook", get_plugins_by_hook)
    return registry


def override_in_subclass(registry, monkeypatch, asked):
    class Sub(type(registry)):
        def get_plugins_by_hook(self, hook):
            asked.append(hook)
            return super().get_plugins_by_hook(hook) + [Served()]

    return Sub()


def plain_subclass(registry, monkeypatch, asked):
    return type("Sub", (type(registry),), {})()


@pytest.mark.parametrize("setup, asked, answers", [
    (override_on_instance, ["h1"], ["served"]),
    (override_on_class, [(True, "h1")], ["served"]),
    (override_in_subclass, ["h1"], ["p1", "served"]),
    (plain_subclass, [], ["p1"]),
], ids=["instance", "class", "subclass", "plain-subclass"])
def test_the_wrapper_asks_whatever_the_registry_resolves(plugin_env, monkeypatch, capsys, setup,
                                                         asked, answers):
    plugin_env.add("P1", "P1", ["h1"], body='''
        class Main:
            def h1(self, fn, *a, **k):
                print("p1 called")
                return ("p1", fn(*a, **k))
    ''')
    seen = []
    monkeypatch.setattr(m, "plugin_registry", setup(plugin_env.registry(), monkeypatch, seen))
    C = decorated_class()
    for _ in range(2):
        assert C().m(1, k=2) == (answers[-1], 3)
    assert seen == asked * 2
    assert capsys.readouterr().out.count("p1 called") == (2 if "p1" in answers else 0)


def test_a_hook_that_reaches_itself_natively_is_a_recursion_error(run_snippet):
    """A plugin whose hook method is the decorated function itself, or a registry whose
    get_plugins_by_hook is, loops without a Python frame in between: RecursionError, as a
    wrapper written in Python gives (in a child: unguarded, the C stack would overflow)."""
    out = run_snippet("""
        import types
        from solvarin_client.plugin import plugin_registry as m

        @m.reg_to_hook("looping")
        def f(*args, **kwargs):
            return "plain"

        registry = m.plugin_registry
        registry.hooks["looping"] = ["loop"]
        registry.plugin_loaded["loop"] = types.SimpleNamespace(looping=f)
        for label, answering in [("plugin", registry),
                                 ("getter", types.SimpleNamespace(get_plugins_by_hook=f))]:
            m.plugin_registry = answering
            try:
                print(label, f())
            except RecursionError as e:
                print(label, e)
        m.plugin_registry = registry
        del registry.hooks["looping"]
        print("unserved", f())
    """).stdout
    assert out.splitlines() == [
        "plugin maximum recursion depth exceeded while calling a Python object",
        "getter maximum recursion depth exceeded while calling a Python object",
        "unserved plain",
    ]


def test_the_wrapper_body_is_made_only_by_reg_to_hook():
    wrapper = m.reg_to_hook("h")(lambda: 1)
    (body,) = [o for o in gc.get_referents(wrapper) if type(o).__name__ == "hook_call"]
    with pytest.raises(TypeError, match="^cannot create '.*hook_call' instances$"):
        type(body)()


def test_reg_to_hook_signature_text():
    assert m.reg_to_hook.__doc__ == "reg_to_hook(str hook: str)"
    loader = m.reg_to_hook("h")
    assert loader.__qualname__ == "reg_to_hook.<locals>.plugin_loader"
