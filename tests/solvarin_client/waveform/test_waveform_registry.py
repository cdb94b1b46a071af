import os
import sys
from pathlib import Path
from typing import List, Optional, Union

import numpy as np
import pytest

from solvarin_client.utils.local import get_cache_dir
from solvarin_client.waveform import waveform_registry as registry_module

INVALID = "Invalid waveform setting format in space parameter `/basic/group_extension/waveform`."
SCRIPT = """
def pulse_{tag}(t: float, amp: float):
    return t * amp

def waveform_extension():
    return {{"pulse_{tag}": pulse_{tag}}}
"""


# --- the tables ----------------------------------------------------------------------------

def documented(t: float, amp: Union[float, int], shape: List[float], dt: float = 0.2,
               plain=1) -> np.ndarray:
    """A pulse."""


def test_registration_records_declared_parameters(registry):
    registry.reg_waveform("p", documented)
    assert registry.waveforms["p"] == {
        "parameters": {"t": "float", "amp": "float|int", "shape": "list"},
        "docstring": "A pulse."}
    assert registry.get_waveform_func("p") is documented
    registry.reg_waveform("q", lambda t: t)
    assert registry.waveforms["q"] == {"parameters": {}, "docstring": None}
    # A name registered again keeps its place.
    registry.reg_waveform("p", lambda t: t)
    assert list(registry.waveforms) == ["p", "q"] and registry.waveforms["p"]["docstring"] is None
    with pytest.raises(KeyError):
        registry.get_waveform_func("missing")
    with pytest.raises(AttributeError):
        registry.reg_waveform("bad", object())
    assert "bad" not in registry.waveforms and "bad" not in registry.waveform_funcs


def test_text_annotations_are_resolved(registry):
    namespace = {}
    exec("from __future__ import annotations\nfrom typing import Optional\n"
         "def f(t: float, n: Optional[int], u: Unknown) -> float: ...\n"
         "def g(t: float, n: int) -> float: ...\n", namespace)
    registry.reg_waveform("g", namespace["g"])
    assert registry.waveforms["g"]["parameters"] == {"t": "float", "n": "int"}
    # Each text stands alone: one that cannot be resolved stays text, the others resolve.
    registry.reg_waveform("f", namespace["f"])
    assert registry.waveforms["f"]["parameters"] == {"t": "float", "n": "int|None",
                                                     "u": "Unknown"}


def test_getters_are_live_and_clear_installs_new_tables(registry):
    waveforms, setup = registry.get_waveforms(), registry.get_waveform_compiler_setup()
    assert waveforms is registry.waveforms and setup is registry.waveform_compiler_setup
    assert registry.get_waveform_compiler_setup_desc() is registry.waveform_compiler_setup_desc
    registry.reg_waveform("p", documented)
    assert "p" in waveforms
    registry.clear()
    assert registry.get_waveforms() is not waveforms and registry.waveforms == {}
    assert "p" in waveforms
    assert registry_module.WaveformRegistry() is registry
    assert registry_module.waveform_registry is registry


PLUGIN = """
import numpy as np

def plugin_pulse(t: float, amp: float, dt: float = 0.2) -> np.ndarray:
    return np.full(len(t), amp)

class Main:
    def waveform_extension(self):
        return {"plugin_pulse": plugin_pulse}

    def waveform_compiler_setup_extension(self, desc):
        desc["freq"] = {"type": "float", "unit": "GHz"}
        desc["phase"] = {"type": "float|int"}
"""


def test_plugins_fill_the_registry(dev_plugin, registry):
    dev_plugin("wave_registry_plugin", ["waveform_extension", "waveform_compiler_setup"], PLUGIN)
    registry.clear()
    assert registry.waveforms["plugin_pulse"]["parameters"] == {"t": "float", "amp": "float"}
    assert registry.waveform_compiler_setup == {"freq": "float", "phase": "float|int"}
    assert registry.waveform_compiler_setup_desc["freq"] == {"type": "float", "unit": "GHz"}
    from solvarin_client.waveform import Waveform
    w = Waveform("q", "plugin_pulse", 0, t=1.0, amp=2.0, freq=0.1)
    assert w.waveform_compiler_config == {"freq": 0.1, "phase": 0}
    assert w.get_sequence(0.5)[1].tolist() == [2.0, 2.0]


def test_import_runs_the_plugins_once(run_snippet, tmp_path):
    plugin = tmp_path / "solvarin_kx" / "plugins" / "wave_import_plugin"
    plugin.mkdir(parents=True)
    (plugin / "main.py").write_text(
        '__VQ_PLUGIN_NAME__ = "wave_import_plugin"\n__VQ_PLUGIN_VERSION__ = [1, 0, 0]\n'
        '__VQ_PLUGIN_HOOKS__ = ["waveform_extension"]\n'
        "from solvarin_client.waveform import WavePackage\n"
        "def pulse(t: float): return t\n"
        "class Main:\n"
        "    def waveform_extension(self):\n"
        "        WavePackage()\n"
        "        return {'from_plugin': pulse}\n")
    out = run_snippet("""
        import sys
        from solvarin_client.waveform.waveform_registry import waveform_registry
        from solvarin_client.waveform import WavePackage, waveform
        print(list(waveform_registry.waveforms), waveform.waveform_registry is waveform_registry)
    """, env={"HOME": str(tmp_path)})
    assert out.stdout.splitlines()[-1] == "['from_plugin'] True"
    (plugin / "main.py").write_text(
        '__VQ_PLUGIN_NAME__ = "wave_import_plugin"\n__VQ_PLUGIN_VERSION__ = [1, 0, 0]\n'
        '__VQ_PLUGIN_HOOKS__ = ["waveform_extension"]\n'
        "class Main:\n"
        "    def waveform_extension(self):\n"
        "        return None\n")
    out = run_snippet("""
        import sys
        try:
            import solvarin_client.waveform.waveform_registry
        except AttributeError as err:
            print(type(err).__name__, "solvarin_client.waveform.waveform_registry" in sys.modules)
    """, env={"HOME": str(tmp_path)})
    assert out.stdout.splitlines()[-1] == "AttributeError False"


# --- group scripts -------------------------------------------------------------------------

def local_setting(path, **extra):
    return {"waveform": dict({"source": "local", "script": str(path)}, **extra)}


def test_local_script_loads_once_per_group(group_env, registry, tmp_path):
    script = tmp_path / "w.py"
    script.write_text(SCRIPT.format(tag="a"))
    group = group_env.Group("grpA", local_setting(script))
    assert registry.load_waveforms_for_group(group) is None
    assert registry.waveforms["pulse_a"]["parameters"] == {"t": "float", "amp": "float"}
    module = [m for m in sys.modules if m.startswith("waveform_custom_waveform_")]
    assert len(module) == 1 and module[0].rsplit("_", 1)[1].isdigit()
    registry.waveforms.clear()
    registry.load_waveforms_for_group(group_env.Group("grpA", local_setting(script)))
    assert registry.waveforms == {} and len(group_env.reads) == 1
    registry.clear()
    registry.load_waveforms_for_group(group)
    assert "pulse_a" in registry.waveforms and len(group_env.reads) == 2
    del sys.modules[module[0]]
    assert registry.load_waveforms_for_group(None) is None


def test_script_manager_download(group_env, registry, capsys):
    group_env.add_script("/Local/w.py", SCRIPT.format(tag="b"))
    group_env.add_script("/default_org/w.py", SCRIPT.format(tag="c"))
    setting = {"waveform": {"source": "script_manager", "script": "/%ORG_NAME%/w.py",
                            "name": "ext"}}
    registry.load_waveforms_for_group(group_env.Group("grpA", setting))
    folder = os.path.join(get_cache_dir(), "grpA", "scripts")
    assert group_env.downloads == [("/Local/w.py", folder)]
    assert capsys.readouterr().out == f"Download `/Local/w.py` to `{folder}`.\n"
    assert "pulse_b" in registry.waveforms
    assert any(m.startswith("waveform_ext_") for m in sys.modules)
    registry.load_waveforms_for_group(group_env.CloudFleet("grpB", setting, organization_name=""))
    assert group_env.downloads[-1][0] == "/default_org/w.py" and "pulse_c" in registry.waveforms
    with pytest.raises(RuntimeError, match="no file /org_x/w.py"):
        registry.load_waveforms_for_group(group_env.CloudFleet("grpC", setting, "org_x"))


@pytest.mark.parametrize("fleet_module, kind, organisation, downloaded", [
    (True, "Group", None, "/Local/Local.py"),
    (True, "CloudFleet", "org_a", "/org_a/org_a.py"),
    (True, "CloudFleet", None, "/default_org/default_org.py"),
    # Without the cloud-fleet module loaded, no group counts as a cloud fleet.
    (False, "CloudFleet", "org_a", "/Local/Local.py"),
])
def test_organisation_placeholder(group_env, registry, monkeypatch, fleet_module, kind,
                                  organisation, downloaded):
    if not fleet_module:
        monkeypatch.delitem(sys.modules, "solvarin_client.group.cloud_fleet")
    group_env.add_script(downloaded, SCRIPT.format(tag="o"))
    setting = {"waveform": {"source": "script_manager", "script": "/%ORG_NAME%/%ORG_NAME%.py"}}
    make = getattr(group_env, kind)
    group = make("grpO", setting) if kind == "Group" else make("grpO", setting, organisation)
    registry.load_waveforms_for_group(group)
    assert [path for path, _ in group_env.downloads] == [downloaded]
    assert "pulse_o" in registry.waveforms


def test_failed_load_is_retried(group_env, registry):
    group_env.add_script("/Local/w.py", SCRIPT.format(tag="d"))
    group = group_env.Group("grpA", {"waveform": {"source": "script_manager", "script": "/Local/w.py"}})
    group_env.fail_downloads = 1
    with pytest.raises(RuntimeError, match="download failed"):
        registry.load_waveforms_for_group(group)
    assert "pulse_d" not in registry.waveforms
    registry.load_waveforms_for_group(group)
    assert "pulse_d" in registry.waveforms and len(group_env.downloads) == 2
    registry.load_waveforms_for_group(group)
    assert len(group_env.downloads) == 2


@pytest.mark.parametrize("setting, text", [
    ({"waveform": {"source": "ftp"}}, "Unknown waveform source: ftp."),
    ({"waveform": {"source": "local"}}, "Script path is required for local source."),
    ({"waveform": {"source": "local", "script": "/nowhere/w.py"}},
     "Cannot find waveform script at /nowhere/w.py."),
])
def test_setting_errors_leave_the_group_unmarked(group_env, registry, setting, text):
    group = group_env.Group("grpA", setting)
    for _ in range(2):
        with pytest.raises(RuntimeError) as err:
            registry.load_waveforms_for_group(group)
        assert str(err.value) == text
    assert len(group_env.reads) == 2


@pytest.mark.parametrize("settings, printed", [
    (None, ""), ({}, ""), ({"gate_lowerer": "x"}, ""), ({"waveform": None}, ""),
    ({"waveform": "custom"}, ""), ({"waveform": {}}, ""), ({"waveform": {"source": "builtin"}}, ""),
    ({"waveform": {"source": "script_manager"}}, ""),
    ({"waveform": [{"source": "local", "script": "w.py"}]}, INVALID + "\n"),
])
def test_settings_that_load_nothing_keep_the_mark(group_env, registry, capsys, settings,
                                                  printed):
    group = group_env.Group("grpA", settings)
    registry.load_waveforms_for_group(group)
    registry.load_waveforms_for_group(group)
    assert capsys.readouterr().out == printed
    assert len(group_env.reads) == 1 and group_env.downloads == [] and registry.waveforms == {}


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "../x", "a\\b", "a\0b", "\udcff/x"])
def test_group_name_must_be_one_path_component(group_env, registry, name):
    group = group_env.Group(name, {"waveform": {"source": "script_manager", "script": "/Local/w.py"}})
    with pytest.raises(RuntimeError) as err:
        registry.load_waveforms_for_group(group)
    assert str(err.value) == f"Invalid device group name for the script cache: `{name}`."
    assert group_env.downloads == []


class Named:
    """A path-like group name."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("name, shown", [
    (Path("../../escape"), "../../escape"), (Path("a/b"), "a/b"), (Path("."), "."),
    (Named(".."), None), (Named("x/../../y"), None),
])
def test_path_like_group_name_must_be_one_path_component(group_env, registry, fresh_home,
                                                         name, shown):
    group_env.add_script("/Local/w.py", SCRIPT.format(tag="p"))
    group = group_env.Group(name, {"waveform": {"source": "script_manager",
                                                "script": "/Local/w.py"}})
    assert get_cache_dir().startswith(str(fresh_home))
    before = sorted(fresh_home.rglob("*"))
    with pytest.raises(RuntimeError) as err:
        registry.load_waveforms_for_group(group)
    assert str(err.value) == f"Invalid device group name for the script cache: `{shown or name}`."
    assert group_env.downloads == [] and sorted(fresh_home.rglob("*")) == before


def test_path_like_group_name_of_one_component_is_used(group_env, registry):
    group_env.add_script("/Local/w.py", SCRIPT.format(tag="q"))
    setting = {"waveform": {"source": "script_manager", "script": "/Local/w.py"}}
    registry.load_waveforms_for_group(group_env.Group(Path("grpP"), setting))
    assert group_env.downloads == [("/Local/w.py", os.path.join(get_cache_dir(), "grpP",
                                                                "scripts"))]
    assert "pulse_q" in registry.waveforms


def test_relative_local_path_uses_the_current_directory(group_env, registry, tmp_path,
                                                        monkeypatch):
    (tmp_path / "%ORG_NAME%").mkdir()
    (tmp_path / "%ORG_NAME%" / "w.py").write_text(SCRIPT.format(tag="e"))
    monkeypatch.chdir(tmp_path)
    registry.load_waveforms_for_group(group_env.Group("grpA", local_setting("%ORG_NAME%/w.py")))
    assert "pulse_e" in registry.waveforms


FORMS = [
    ("def f(t: float): pass\nwaveform_extension = {'f': f}\n", ["f"]),
    ("def f(t: float): pass\nwaveforms = {'f': f}\n", ["f"]),
    ("def f(t: float): pass\ndef g(t: float): pass\nwaveforms = {'g': g}\n"
     "def waveform_extension(): return {'f': f}\n", ["f"]),
    ("def f(t: float): pass\nclass Main:\n    def waveform_extension(self): return {'f': f}\n",
     ["f"]),
    ("waveforms = {}\n", []),
]


@pytest.mark.parametrize("source, names", FORMS)
def test_script_forms(registry, tmp_path, source, names):
    script = tmp_path / "w.py"
    script.write_text(source)
    registry._load_waveform_from_script(str(script), "ext")
    assert list(registry.waveforms) == names


@pytest.mark.parametrize("source, text", [
    ("def waveform_extension(): return [1]\n",
     "waveform_extension() function should return a dict, got <class 'list'>."),
    ("waveform_extension = 3\n", "waveform_extension should be a callable or dict, got <class 'int'>."),
    ("waveforms = None\n", "waveforms attribute should be a dict, got <class 'NoneType'>."),
    ("class Main:\n    def waveform_extension(self): return ()\n",
     "Main.waveform_extension() method should return a dict, got <class 'tuple'>."),
    ("class Main:\n    def __init__(self): raise AssertionError('made')\n",
     "Cannot find waveform extension in script {path}. The script should define one of the "
     "following:\n  1. A waveform_extension() function that returns a dict\n"
     "  2. A waveforms dict attribute\n  3. A Main class with waveform_extension() method"),
])
def test_script_form_errors(registry, tmp_path, source, text):
    script = tmp_path / "w.py"
    script.write_text(source)
    with pytest.raises(RuntimeError) as err:
        registry._load_waveform_from_script(str(script), "ext")
    assert str(err.value) == text.format(path=script.resolve())


FAILING_LOOKUP = ("def __getattr__(name):\n"
                  "    raise RuntimeError('cannot look up ' + name)\n")


@pytest.mark.parametrize("source, name", [
    (FAILING_LOOKUP + "waveforms = {}\n", "waveform_extension"),
    ("class Meta(type):\n"
     "    def __getattr__(cls, name):\n"
     "        raise RuntimeError('cannot look up ' + name)\n"
     "class Main(metaclass=Meta): pass\n", "waveform_extension"),
])
def test_a_failing_attribute_look_up_is_not_taken_for_a_missing_form(registry, tmp_path,
                                                                     source, name):
    # The forms are asked for as hasattr asks: only a missing attribute moves on to the next.
    script = tmp_path / "w.py"
    script.write_text(source)
    with pytest.raises(RuntimeError, match="cannot look up " + name):
        registry._load_waveform_from_script(str(script), "ext")
    assert registry.waveforms == {}


def test_script_file_errors(registry, tmp_path):
    text_file = tmp_path / "w.txt"
    text_file.write_text("waveforms = {}\n")
    with pytest.raises(RuntimeError) as err:
        registry._load_waveform_from_script(str(text_file), "ext")
    assert str(err.value) == f"Failed to load waveform script from {text_file.resolve()}."
    link = tmp_path / "link.py"
    link.symlink_to(tmp_path / "missing.py")
    with pytest.raises(RuntimeError) as err:
        registry._load_waveform_from_script(str(link), "ext")
    assert str(err.value) == f"Cannot find waveform script at {tmp_path / 'missing.py'}."
    for args in ((None, "ext"), (str(text_file), Path("x"))):
        with pytest.raises(TypeError):
            registry._load_waveform_from_script(*args)
    broken = tmp_path / "broken.py"
    broken.write_text("raise ValueError('inside')\n")
    with pytest.raises(ValueError, match="inside"):
        registry._load_waveform_from_script(str(broken), "brk")
    assert any(m.startswith("waveform_brk_") for m in sys.modules)
