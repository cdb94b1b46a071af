"""The plugin manager: plugin packages (real zip files) installed into and removed from the
plugin directory of a fresh HOME."""
import os
import platform
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

from solvarin_plugin import plugin_manager
from solvarin_plugin.plugin_manager import PluginManager


def main_source(name, version="[1, 0, 0]"):
    return (f"__VQ_PLUGIN_NAME__ = {name!r}\n__VQ_PLUGIN_VERSION__ = {version}\n"
            f"__VQ_PLUGIN_HOOKS__ = ['h']\nraise SystemExit('never run')\n")


class Home:
    def __init__(self, root):
        self.root = root
        self.plugins = root / "solvarin_kx" / "plugins"

    def package(self, members, name="p.zip"):
        """A zip file of `members` ({name: text}, or ZipInfo objects as keys)."""
        path = self.root / name
        with zipfile.ZipFile(path, "w") as archive:
            for member, data in members.items():
                archive.writestr(member, data)
        return str(path)

    def add_plugin(self, folder, name):
        target = self.plugins / folder
        target.mkdir(parents=True)
        (target / "main.py").write_text(main_source(name))
        return target

    def contents(self):
        """Every file below the plugin directory, as relative paths."""
        return sorted(str(p.relative_to(self.plugins)) for p in self.plugins.rglob("*")
                      if not p.is_dir())

    def install(self, members):
        PluginManager.queue_plugin_for_installation(self.package(members))
        return PluginManager.process_pending_plugin_operations()


@pytest.fixture
def home(fresh_home, monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))  # the registry's scan adds the plugin dir
    monkeypatch.setattr(PluginManager, "_pending_operations", [])
    return Home(fresh_home)


# ---- installation ----------------------------------------------------------------------

@pytest.mark.parametrize("members", [
    {"main.py": main_source("p1"), "lib/util.py": "X = 1"},
    {"pkg/": "", "pkg/main.py": main_source("p1"), "pkg/lib/util.py": "X = 1"},
])
def test_install_from_the_top_or_the_one_top_folder(home, members):
    path = home.package(members)
    assert PluginManager.queue_plugin_for_installation(Path(path)) == {
        "operation": "install", "target": path, "status": "queued"}
    assert PluginManager.process_pending_plugin_operations() is None
    assert home.contents() == ["p1/lib/util.py", "p1/main.py"]
    (home.plugins / "plugin_temp_extract").rmdir()  # staging leaves an empty folder only
    installed = PluginManager.list_local_plugins()
    assert list(installed) == ["p1"] and installed["p1"]["plugin_version"] == [1, 0, 0]
    assert Path(installed["p1"]["path"]) == home.plugins / "p1"
    assert PluginManager._pending_operations == []


def test_an_update_replaces_the_whole_folder(home):
    home.install({"main.py": main_source("p1"), "old.py": ""})
    home.install({"main.py": main_source("p1", "[2, 0, 1]"), "new.py": ""})
    assert home.contents() == ["p1/main.py", "p1/new.py"]
    assert PluginManager.list_local_plugins()["p1"]["plugin_version"] == [2, 0, 1]


def test_a_package_being_unpacked_is_not_seen_by_the_scan(home, monkeypatch):
    from solvarin_client.plugin import plugin_registry
    home.add_plugin("p1", "p1")
    seen = []
    real_reader = plugin_registry._read_plugin_metadata_from_main

    def reader(main_file):
        if "plugin_temp_extract" in main_file:  # the manager reading the staged package
            seen.append((main_file, sorted(PluginManager.list_local_plugins())))
        return real_reader(main_file)

    monkeypatch.setattr(plugin_registry, "_read_plugin_metadata_from_main", reader)
    home.install({"main.py": main_source("p1", "[2, 0, 0]")})
    ((staged, listed),) = seen
    assert listed == ["p1"] and not os.path.exists(staged)
    assert PluginManager.list_local_plugins()["p1"]["plugin_version"] == [2, 0, 0]


@pytest.mark.parametrize("member", [
    "../evil.py", "/abs.py", "\\abs.py", "C:evil.py", "lib/../../evil.py", "lib\\..\\evil.py",
    "link",
])
def test_an_illegal_member_refuses_the_whole_package(home, member):
    home.add_plugin("p1", "p1")
    entry = member
    if member == "link":
        entry = zipfile.ZipInfo("link")
        entry.external_attr = 0o120777 << 16
    with pytest.raises(RuntimeError) as caught:
        home.install({"main.py": main_source("p1", "[9, 9, 9]"), "a.py": "", entry: "../../x"})
    assert str(caught.value) == "插件包含非法路径: " + member
    assert home.contents() == ["p1/main.py"]
    assert not (home.root / "evil.py").exists() and not (home.root / "solvarin_kx/evil.py").exists()
    assert PluginManager.list_local_plugins()["p1"]["plugin_version"] == [1, 0, 0]


@pytest.mark.parametrize("members, text", [
    ({"a/main.py": main_source("p1"), "b/x.py": ""}, "插件包中未找到 main.py"),
    ({"a/b/main.py": main_source("p1")}, "插件包中未找到 main.py"),
    ({"readme.txt": ""}, "插件包中未找到 main.py"),
    ({"main.py": "__VQ_PLUGIN_NAME__ = 'p' + '1'\n__VQ_PLUGIN_VERSION__ = [1, 0, 0]\n"
                 "__VQ_PLUGIN_HOOKS__ = []\n"},
     "无法从插件包的 main.py 读取插件名称（__VQ_PLUGIN_NAME__）"),
    ({"main.py": main_source("../p1")}, "插件名称无效: ../p1"),
    ({"main.py": main_source("a/b")}, "插件名称无效: a/b"),
    ({"main.py": main_source("a\\b")}, "插件名称无效: a\\b"),
    ({"main.py": main_source("..")}, "插件名称无效: .."),
    ({"main.py": main_source("")}, "插件名称无效: "),
    ({"main.py": main_source("p1.old")}, "插件名称无效: p1.old"),
    ({"main.py": main_source("plugin_temp_extract")}, "插件名称无效: plugin_temp_extract"),
    ({"main.py": main_source(7)}, "插件名称无效: 7"),
])
def test_packages_that_name_no_plain_plugin_folder(home, members, text):
    home.add_plugin("p1", "p1")
    with pytest.raises(RuntimeError) as caught:
        home.install(members)
    assert str(caught.value) == text
    assert home.contents() == ["p1/main.py"]


def test_a_file_that_is_no_zip(home):
    (home.root / "p.zip").write_text("not a zip")
    PluginManager.queue_plugin_for_installation(str(home.root / "p.zip"))
    with pytest.raises(zipfile.BadZipFile):
        PluginManager.process_pending_plugin_operations()


@pytest.mark.parametrize("call", [
    lambda: PluginManager.queue_plugin_for_installation(None),
    lambda: PluginManager.queue_plugin_for_installation(b"/p.zip"),
    lambda: PluginManager.queue_plugin_for_uninstallation(Path("p1")),
])
def test_queue_arguments(home, call):
    with pytest.raises(TypeError):
        call()
    assert PluginManager._pending_operations == []


# ---- removal ---------------------------------------------------------------------------

def test_uninstall_removes_the_scan_records_folder(home):
    home.add_plugin("group/p2", "p2")
    home.add_plugin("keep", "p3")
    assert PluginManager.queue_plugin_for_uninstallation("p2") == {
        "operation": "uninstall", "target": "p2", "status": "queued"}
    PluginManager.process_pending_plugin_operations()
    assert home.contents() == ["keep/main.py"]
    assert list(PluginManager.list_local_plugins()) == ["p3"]


def test_plugins_outside_the_plugin_directory_are_not_installed_ones(home, tmp_path):
    dev = tmp_path / "dev" / "d1"
    dev.mkdir(parents=True)
    (dev / "main.py").write_text(main_source("d1"))
    home.plugins.mkdir(parents=True)
    (home.root / "solvarin_kx" / "plugin_includes.txt").write_text(f"{dev}\n")
    (home.plugins / "main.py").write_text(main_source("top"))  # the directory itself
    from solvarin_client.plugin import plugin_registry
    assert sorted(plugin_registry.plugin_registry.list_local_plugins()) == ["d1", "top"]
    assert PluginManager.list_local_plugins() == {}
    for name in ("d1", "top", "absent"):
        PluginManager.queue_plugin_for_uninstallation(name)
    with pytest.raises(RuntimeError, match="^插件未安装: d1$"):
        PluginManager.process_pending_plugin_operations()
    assert (dev / "main.py").exists() and (home.plugins / "main.py").exists()


@pytest.mark.parametrize("linked_plugin_dir", [False, True])
def test_installed_ones_are_those_whose_resolved_folder_lies_inside(home, tmp_path, monkeypatch,
                                                                     linked_plugin_dir):
    """Both sides are resolved as os.path.realpath resolves them, every link followed: a link
    in the plugin directory to a folder outside, or to a missing file outside, names no
    installed plugin; a link to a folder inside, or a plugin directory that is itself a
    link, does."""
    outside = tmp_path / "outside"
    (outside / "real").mkdir(parents=True)
    if linked_plugin_dir:
        (tmp_path / "elsewhere").mkdir()
        home.plugins.parent.mkdir(parents=True)
        os.symlink(tmp_path / "elsewhere", home.plugins)
    else:
        home.plugins.mkdir(parents=True)
    (home.plugins / "inside").mkdir()
    os.symlink(home.plugins / "inside", home.plugins / "in_link")
    os.symlink(outside / "real", home.plugins / "out_link")
    os.symlink(outside / "missing", home.plugins / "dangling")
    folders = {"inside": home.plugins / "inside", "in_link": home.plugins / "in_link",
               "out_link": home.plugins / "out_link", "dangling": home.plugins / "dangling",
               "beyond_dangling": home.plugins / "dangling" / "p", "itself": home.plugins,
               "sibling": Path(str(home.plugins) + "_x"), "up": home.plugins / ".." / "plugins_x"}
    records = {name: {"path": str(folder)} for name, folder in folders.items()}
    from solvarin_client.plugin import plugin_registry
    monkeypatch.setattr(plugin_registry.plugin_registry, "list_local_plugins", lambda: records)
    assert sorted(PluginManager.list_local_plugins()) == ["in_link", "inside"]


def test_every_operation_is_tried_and_the_first_failure_raised(home):
    home.add_plugin("p2", "p2")
    PluginManager.queue_plugin_for_uninstallation("absent")
    PluginManager.queue_plugin_for_installation(home.package({"main.py": main_source("p1")}))
    PluginManager.queue_plugin_for_installation(str(home.root / "missing.zip"))
    PluginManager.queue_plugin_for_uninstallation("p2")
    with pytest.raises(RuntimeError, match="^插件未安装: absent$"):
        PluginManager.process_pending_plugin_operations()
    assert home.contents() == ["p1/main.py"] and PluginManager._pending_operations == []


# ---- the registry's import applies the queue -------------------------------------------

REGISTRY_ROAD = """
import sys, zipfile
from pathlib import Path
from solvarin_client.plugin import built_in
built_in.built_in_plugin_list.clear()
from solvarin_plugin.plugin_manager import PluginManager
plugins = Path.home() / "solvarin_kx" / "plugins"
(plugins / "old").mkdir(parents=True)
(plugins / "old" / "main.py").write_text(MAIN.format("old"))
with zipfile.ZipFile("p.zip", "w") as archive:
    archive.writestr("p1/main.py", MAIN.format("p1"))
PluginManager.queue_plugin_for_uninstallation("old")
PluginManager.queue_plugin_for_installation("p.zip")
{trigger}
import solvarin_client.plugin.plugin_registry as registry
assert sorted(p.name for p in plugins.iterdir()) == ["p1", "plugin_temp_extract"]
assert sorted(registry.plugin_registry.plugin_settings) == {settings!r}
assert PluginManager._pending_operations == []
print("ok")
"""
MAIN = "__VQ_PLUGIN_NAME__ = '{}'\n__VQ_PLUGIN_VERSION__ = [1, 0, 0]\n__VQ_PLUGIN_HOOKS__ = []\n"


@pytest.mark.parametrize("trigger, settings", [
    # The registry's import applies the queue before its first scan.
    ("", ["p1"]),
    # Applying imports the registry, whose import asks again: an empty queue by then.
    ("PluginManager.process_pending_plugin_operations()", ["old"]),
])
def test_applying_and_the_registry_import_meet(run_snippet, fresh_home, trigger, settings):
    code = f"MAIN = {MAIN!r}\n" + REGISTRY_ROAD.format(trigger=trigger, settings=settings)
    proc = run_snippet(code, env={"HOME": str(fresh_home)}, timeout=60)
    assert proc.stdout == "ok\n", proc.stderr


# ---- the platform ----------------------------------------------------------------------

@pytest.mark.parametrize("system, expected", [
    ("Darwin", "MacOS"), ("Linux", "Linux"), ("Windows", "Windows"), ("", "")])
def test_os_type(monkeypatch, system, expected):
    monkeypatch.setattr(plugin_manager, "platform", type("P", (), {"system": lambda: system}))
    assert PluginManager._get_os_type() == expected


def test_platform_of_this_machine():
    assert PluginManager._get_os_type() == platform.system() == "Linux"
    assert PluginManager._get_python_version() == "%d.%d" % sys.version_info[:2] == "3.11"
