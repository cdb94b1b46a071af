import os
import sys
import types

import pytest

from solvarin_client.compiler import gate_lowerer_registry as registry_module
from solvarin_client.compiler.gate_lowerer import GateLowerer
from solvarin_client.group.group import Group
from solvarin_client.group.local_fleet import LocalFleet
from solvarin_client.utils.local import get_cache_dir

PLACE = "space parameter `/basic/group_extension/gate_lowerer`"

MY_LOW = """\
    from solvarin_client.compiler.gate_lowerer import GateLowerer

    class MyLow(GateLowerer):
        def __init__(self, group):
            super().__init__(group, "my_low")
    """


def local(script, name="my_low"):
    return {"source": "local", "name": name, "script": script}


def test_import_registers_the_builtin_lowerer(lowerers):
    assert registry_module.GateLowererRegistry() is lowerers
    entry = lowerers.compilers["builtin_gate_lowerer"]
    assert entry["plugin_name"] == "builtin_gate_lowerer"
    assert issubclass(entry["compiler_class"], GateLowerer)


def test_clear_drops_scripts_and_choices_and_asks_plugins_again(lowerers, group_with, script):
    path = script(MY_LOW)
    lowerers.get_gate_lowerer(group_with(local(path)))
    old_table, old_mapping = lowerers.compilers, lowerers.compiler_group_mapping
    assert "my_low" in old_table and old_mapping == {"g1": "my_low"}
    lowerers.clear()
    assert list(lowerers.compilers) == ["builtin_gate_lowerer"]
    assert lowerers.compiler_group_mapping == {}
    assert lowerers.compilers is not old_table and "my_low" in old_table


def test_reg_compiler_refuses_a_taken_name(lowerers):
    kept = lowerers.compilers["builtin_gate_lowerer"]
    with pytest.raises(RuntimeError, match=r"^GateLowerer `builtin_gate_lowerer` is already added\.$"):
        lowerers.reg_compiler("builtin_gate_lowerer", "other", object)
    assert lowerers.compilers["builtin_gate_lowerer"] is kept


@pytest.mark.parametrize("call, arg", [
    (lambda r: r.reg_compiler(None, "p", object), "compiler_name"),
    (lambda r: r.reg_compiler(3, "p", object), "compiler_name"),
    (lambda r: r.reg_compiler("n", 3, object), "plugin_name"),
    (lambda r: r.set_compiler_group_mapping(None, "n"), "group_name"),
    (lambda r: r.set_compiler_group_mapping("g", 3), "compiler_name"),
    (lambda r: r._load_compiler_from_script(None, "n"), "script_path"),
    (lambda r: r._load_compiler_from_script("x.py", 1), "compiler_name"),
])
def test_text_arguments(lowerers, call, arg):
    before = dict(lowerers.compilers), dict(lowerers.compiler_group_mapping)
    with pytest.raises(TypeError, match=arg):
        call(lowerers)
    assert (lowerers.compilers, lowerers.compiler_group_mapping) == before


def test_no_group_gets_a_builtin_lowerer_without_remembering(lowerers):
    lowerer = lowerers.get_gate_lowerer(None)
    assert lowerer.compiler_name == "builtin_gate_lowerer" and lowerer.group is None
    assert lowerers.compiler_group_mapping == {}


def test_choice_is_remembered_by_group_name(lowerers, group_with):
    group = group_with()
    first = lowerers.get_gate_lowerer(group)
    assert first.group is group and lowerers.compiler_group_mapping == {"g1": "builtin_gate_lowerer"}
    # A changed setting is not read again once the group has a choice.
    group.set_temporary_parameter("/basic/group_extension/gate_lowerer", "unknown")
    second = lowerers.get_gate_lowerer(group)
    assert type(second) is type(first) and second is not first


def test_mapping_to_an_unregistered_name(lowerers, group_with):
    lowerers.set_compiler_group_mapping("g1", "ghost")
    with pytest.raises(RuntimeError) as info:
        lowerers.get_gate_lowerer(group_with())
    assert str(info.value) == ("Cannot found GateLowerer `ghost` which is needed by Group `g1`, "
                               "please check the plugin installation.")


@pytest.mark.parametrize("setting, error, text", [
    ({"source": "builtin", "name": "ignored"}, None, None),
    ("builtin_gate_lowerer", None, None),
    ("nope", RuntimeError, "Cannot find gate lowerer named nope."),
    (5, RuntimeError, f"Unknown gate lowerer name in {PLACE}: 5."),
    ({"source": "ftp"}, RuntimeError, f"Unknown gate lowerer setting in {PLACE}: ftp."),
    ({"name": "x"}, KeyError, "'source'"),
    ({"source": "local", "script": "a.py"}, KeyError, "'name'"),
    ({"source": "local", "name": "n"}, KeyError, "'script'"),
    ({"source": "local", "script": None, "name": "n"}, RuntimeError,
     "Script path is required for local source."),
    ({"source": "local", "script": "a.py", "name": None}, RuntimeError,
     "Compiler name is required for local source."),
    ({"source": "script_manager"}, RuntimeError,
     "Script path is required for script_manager source."),
    ({"source": "script_manager", "script": "/a.py"}, RuntimeError,
     "Compiler name is required for script_manager source."),
])
def test_settings(lowerers, group_with, setting, error, text):
    group = group_with(setting)
    if error is None:
        assert lowerers.get_gate_lowerer(group).compiler_name == "builtin_gate_lowerer"
        return
    with pytest.raises(error) as info:
        lowerers.get_gate_lowerer(group)
    assert str(info.value) == text
    assert lowerers.compiler_group_mapping == {}


def test_local_script_is_loaded_once_and_shared(lowerers, group_with, script):
    path = script(MY_LOW)
    before = {n for n in sys.modules if n.startswith("gate_lowerer_my_low_")}
    first = lowerers.get_gate_lowerer(group_with(local(path), name="a"))
    second = lowerers.get_gate_lowerer(group_with(local(path), name="b"))
    assert type(first).__name__ == "MyLow" and type(second) is type(first)
    assert lowerers.compilers["my_low"]["plugin_name"] == "script_my_low"
    loaded = {n for n in sys.modules if n.startswith("gate_lowerer_my_low_")} - before
    assert len(loaded) == 1
    assert lowerers.compiler_group_mapping == {"a": "my_low", "b": "my_low"}


def test_missing_and_unloadable_scripts(lowerers, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as info:
        lowerers._load_compiler_from_script("missing.py", "n")
    assert str(info.value) == f"Cannot find compiler script at {(tmp_path / 'missing.py').resolve()}."
    (tmp_path / "low.txt").write_text("x = 1\n")
    with pytest.raises(RuntimeError) as info:
        lowerers._load_compiler_from_script("low.txt", "n")
    assert str(info.value) == f"Failed to load compiler script from {(tmp_path / 'low.txt').resolve()}."


NO_CLASS_TAIL = (". The script should either define a Main class with gate_lowerer_registry() "
                 "method, or define a class that inherits from GateLowerer.")


@pytest.mark.parametrize("source, registered, plugin_name", [
    # Without Main, the subclass whose attribute name sorts first.
    ("""\
     from solvarin_client.compiler.gate_lowerer import GateLowerer
     class Zed(GateLowerer): pass
     class Alpha(GateLowerer): pass
     """, "Alpha", "script_n"),
    ("""\
     class Mine:
         def __init__(self, group): self.group = group
     class Main:
         def gate_lowerer_registry(self):
             return {"class": Mine}
     """, "Mine", "script_n"),
    ("""\
     class Mine:
         def __init__(self, group): pass
     Compiler = Mine
     """, "Mine", "script_n"),
])
def test_the_class_a_script_offers(lowerers, script, source, registered, plugin_name):
    lowerers._load_compiler_from_script(script(source), "n")
    entry = lowerers.compilers["n"]
    assert entry["compiler_class"].__name__ == registered
    assert entry["plugin_name"] == plugin_name


@pytest.mark.parametrize("looked_up", ["Main", "compiler_class"])
def test_a_failing_attribute_look_up_is_not_taken_for_a_missing_one(lowerers, script, looked_up):
    # Main, compiler_class and Compiler are asked for as getattr and hasattr ask: only a
    # missing attribute moves on to the next way.
    path = script("def __getattr__(name):\n"
                  f"    if name == {looked_up!r}:\n"
                  "        raise RuntimeError('cannot look up ' + name)\n"
                  "    raise AttributeError(name)\n"
                  "class Compiler:\n"
                  "    def __init__(self, group): pass\n")
    with pytest.raises(RuntimeError, match="cannot look up " + looked_up):
        lowerers._load_compiler_from_script(path, "n")
    assert "n" not in lowerers.compilers


def test_main_may_rename_the_lowerer(lowerers, group_with, script):
    path = script("""\
        class Mine:
            def __init__(self, group): pass
        class Main:
            def gate_lowerer_registry(self):
                return {"compiler_name": "renamed", "class": Mine}
        """)
    with pytest.raises(KeyError, match="my_low"):
        lowerers.get_gate_lowerer(group_with(local(path)))
    assert lowerers.compilers["renamed"]["plugin_name"] == "script_renamed"
    assert lowerers.compiler_group_mapping == {}


@pytest.mark.parametrize("source, error", [
    ("compiler_class = None\nclass Compiler: pass\n", RuntimeError),
    ("x = 1\n", RuntimeError),
    ("class Main:\n    def gate_lowerer_registry(self):\n"
     "        return {'compiler_name': None, 'class': int}\n", TypeError),
    ("raise ValueError('broken script')\n", ValueError),
])
def test_scripts_that_offer_no_usable_class(lowerers, script, tmp_path, source, error):
    path = script(source)
    with pytest.raises(error) as info:
        lowerers._load_compiler_from_script(path, "n")
    if error is RuntimeError:
        assert str(info.value) == f"Cannot find gate lowerer class in script {path}{NO_CLASS_TAIL}"
    assert "n" not in lowerers.compilers


@pytest.fixture
def downloads(monkeypatch, script):
    """A recording copier in place of the file-manager download."""
    source = script(MY_LOW, name="served.py")
    calls = []

    def copier(script_manager_path, local_path, file_name=None):
        calls.append((script_manager_path, local_path))
        target = os.path.join(local_path, "a.py")
        with open(source) as src, open(target, "w") as dst:
            dst.write(src.read())
        return {"success": True, "local_file_path": target}

    monkeypatch.setattr("solvarin_client.com.file.download_file_to_local", copier)
    return calls


@pytest.fixture
def cloud_fleet():
    """A real, unbound CloudFleet given the group state and organisation that binding gives."""
    from solvarin_client.group.cloud_fleet import CloudFleet

    def make(group_name, space_id, space_version, space_parameters, temporary_parameters, org=None):
        fleet = CloudFleet()
        Group.__init__(fleet, group_name, space_id, space_version, space_parameters,
                       temporary_parameters)
        fleet._CloudFleet__organization_name = org
        # Its parameters are current: the reads' refresh has nothing to fetch.
        fleet.download_space_parameter = lambda: []
        return fleet

    return make


SERVED = {"source": "script_manager", "name": "my_low", "script": "/%ORG_NAME%/a.py"}


def test_script_manager_on_a_local_fleet(lowerers, downloads, capsys):
    fleet = LocalFleet("g9", 1, None, {"/basic/group_extension/gate_lowerer": SERVED})
    lowerer = lowerers.get_gate_lowerer(fleet)
    cache = os.path.join(get_cache_dir(), "g9", "scripts")
    assert downloads == [("/Local/a.py", cache)]
    assert capsys.readouterr().out == f"Download `/Local/a.py` to `{cache}`.\n"
    assert type(lowerer).__name__ == "MyLow"
    # Downloaded again at every selection that reads the setting, loaded once.
    lowerers.compiler_group_mapping.clear()
    lowerers.get_gate_lowerer(fleet)
    assert len(downloads) == 2


@pytest.mark.parametrize("org, path", [("org1", "/org1/a.py"), ("", "/default_org/a.py")])
def test_script_manager_on_a_cloud_fleet(lowerers, downloads, cloud_fleet, org, path):
    fleet = cloud_fleet("c1", 1, None, {"/basic/group_extension/gate_lowerer": SERVED}, None, org)
    lowerers.get_gate_lowerer(fleet)
    assert downloads[0][0] == path


@pytest.mark.parametrize("name", ["../x", "..", ".", "a/b", "a\\b", "a\0b"])
def test_group_names_that_are_no_folder_are_refused(lowerers, downloads, name):
    group = LocalFleet(name, 1, None, {"/basic/group_extension/gate_lowerer": SERVED})
    before = set(os.listdir(get_cache_dir())) if os.path.isdir(get_cache_dir()) else set()
    with pytest.raises(RuntimeError) as info:
        lowerers.get_gate_lowerer(group)
    assert str(info.value) == f"Invalid group name for a cache directory: {name}."
    after = set(os.listdir(get_cache_dir())) if os.path.isdir(get_cache_dir()) else set()
    assert downloads == [] and after == before


@pytest.mark.parametrize("change, arg", [
    ({"script": 5}, "script_path"), ({"script": b"/a.py"}, "script_path"), ({"name": 5}, "compiler_name")])
def test_script_manager_settings_that_are_not_text(lowerers, downloads, change, arg):
    fleet = LocalFleet("g_typed", 1, None, {"/basic/group_extension/gate_lowerer": {**SERVED, **change}})
    with pytest.raises(TypeError) as info:
        lowerers.get_gate_lowerer(fleet)
    got = type(next(iter(change.values()))).__name__
    assert str(info.value) == f"Argument '{arg}' has incorrect type (expected str, got {got})"
    assert downloads == [] and not os.path.exists(os.path.join(get_cache_dir(), "g_typed"))


class Undecidable:
    def __bool__(self):
        raise LookupError("no truth value")


def test_a_failing_truth_test_is_not_taken_for_false(lowerers, downloads, cloud_fleet, monkeypatch):
    fleet = cloud_fleet("c1", 1, None, {"/basic/group_extension/gate_lowerer": SERVED}, None,
                        Undecidable())
    with pytest.raises(LookupError):
        lowerers.get_gate_lowerer(fleet)
    monkeypatch.setattr("solvarin_client.group.group.read_group_extension_setting",
                        lambda group: Undecidable())
    with pytest.raises(LookupError):
        lowerers.get_gate_lowerer(Group("g2", 1, None, {}, None))
    assert downloads == [] and lowerers.compiler_group_mapping == {}


PLUGIN = """\
__VQ_PLUGIN_NAME__ = "{name}"
__VQ_PLUGIN_VERSION__ = [1, 0, 0]
__VQ_PLUGIN_HOOKS__ = ["gate_lowerer_registry"]
from solvarin_client.compiler.gate_lowerer import GateLowerer
class Main:
    plugin_name = "{name}"
    def gate_lowerer_registry(self):
        return {{"compiler_name": "builtin_gate_lowerer", "class": GateLowerer}}
"""


def test_a_second_plugin_with_the_builtin_name_fails_the_import(tmp_path, run_snippet):
    folder = tmp_path / "home" / "solvarin_kx" / "plugins" / "dup_lowerer"
    folder.mkdir(parents=True)
    (folder / "main.py").write_text(PLUGIN.format(name="dup_lowerer"))
    proc = run_snippet("import solvarin_client.compiler.gate_lowerer_registry",
                       env={"HOME": str(tmp_path / "home")}, check=False)
    assert proc.returncode != 0
    assert "RuntimeError: GateLowerer `builtin_gate_lowerer` is already added." in proc.stderr


def test_without_built_in_plugins_the_default_choice_is_missing(run_snippet):
    proc = run_snippet("""\
        from solvarin_client.plugin import built_in
        built_in.built_in_plugin_list.clear()
        from solvarin_client.compiler.gate_lowerer_registry import gate_lowerer_registry as r
        from solvarin_client.group.group import Group
        assert r.compilers == {}
        try:
            r.get_gate_lowerer(Group("g", 1, None, {}, None))
        except KeyError as error:
            print(repr(error))
        """)
    assert proc.stdout == "KeyError('builtin_gate_lowerer')\n"
