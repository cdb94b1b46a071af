"""Fixtures for the pulse model and the waveform registry.

- `registry`: the process-wide `waveform_registry`, rebuilt from the plugins after the test.
- `register(name, fn)`: registers a pulse function for one test.
- `dev_plugin(name, hooks, body)`: a development plugin written into tmp_path and
  registered with `load_dev_plugin`; the registry forgets it after the test.
- `group_env`: stand-ins for `read_group_extension_setting` (group module) and
  `download_file_to_local` (file client), in sys.modules for one test, beside the real
  `CloudFleet`; see GroupEnv.
"""
import os
import shutil
import sys
import textwrap
import types
from pathlib import Path

import pytest



from solvarin_client.group import cloud_fleet as _cloud_fleet
from solvarin_client.group.group import Group as _Group
from solvarin_client.waveform.waveform_registry import waveform_registry


# --- registry and plugins ------------------------------------------------------------------

@pytest.fixture
def registry():
    yield waveform_registry
    waveform_registry.clear()


@pytest.fixture
def register(registry):
    def add(name, fn):
        registry.reg_waveform(name, fn)
        return fn
    return add


@pytest.fixture
def dev_plugin(tmp_path, registry):
    """dev_plugin(name, hooks, body): registers a development plugin whose main module
    declares `name` and `hooks` and holds `body` (a class Main among it)."""
    from solvarin_client.plugin.plugin_registry import plugin_registry as plugins
    names = []

    def install(name, hooks, body):
        folder = tmp_path / "dev" / name
        folder.mkdir(parents=True)
        source = (f"__VQ_PLUGIN_NAME__ = {name!r}\n__VQ_PLUGIN_VERSION__ = [1, 0, 0]\n"
                  f"__VQ_PLUGIN_HOOKS__ = {list(hooks)!r}\n" + textwrap.dedent(body))
        (folder / "main.py").write_text(source, encoding="utf-8")
        plugins.load_dev_plugin(str(folder / "main.py"), name)
        names.append(name)
        return plugins.get_plugins_by_hook(hooks[0])[-1]

    yield install
    plugins.refresh_plugin_loading()
    for module in [m for m in sys.modules if any(m.startswith(n) for n in names)]:
        del sys.modules[module]


# --- group-script collaborators ------------------------------------------------------------

class FakeGroup:
    def __init__(self, group_name, settings=None):
        self.group_name = group_name
        self.settings = settings


class GroupEnv:
    """The group, file and cloud-fleet stand-ins of one test.

    `script_manager`: the folder the downloader copies from ("/org/w.py" is
    script_manager/org/w.py); `downloads`: the (path, folder) pairs it was called with;
    `fail_downloads`: how many next downloads raise; `reads`: groups read; `Group(name,
    settings)`: a plain group whose extension settings are `settings`; `CloudFleet(name,
    settings, organization_name)`: a real, unbound `CloudFleet` given the group state and
    the organisation name that binding would give it.
    """

    def __init__(self, root):
        self.script_manager = root / "script_manager"
        self.script_manager.mkdir()
        self.downloads, self.reads, self.fail_downloads = [], [], 0
        self.Group = FakeGroup

        def cloud_fleet(group_name, settings=None, organization_name=None):
            fleet = _cloud_fleet.CloudFleet()
            _Group.__init__(fleet, group_name)
            fleet.settings = settings
            fleet._CloudFleet__organization_name = organization_name
            return fleet

        self.CloudFleet = cloud_fleet

    def add_script(self, manager_path, source):
        target = self.script_manager / manager_path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(source), encoding="utf-8")
        return target

    def read_group_extension_setting(self, group):
        self.reads.append(group)
        return group.settings

    def download_file_to_local(self, script_manager_path, local_path, file_name=None):
        self.downloads.append((script_manager_path, local_path))
        if self.fail_downloads:
            self.fail_downloads -= 1
            raise RuntimeError("download failed")
        source = self.script_manager / script_manager_path.lstrip("/")
        if not source.is_file():
            raise RuntimeError(f"no file {script_manager_path}")
        target = Path(local_path) / (file_name or source.name)
        shutil.copyfile(source, target)
        return {"local_file_path": str(target)}


def _module(name, **attrs):
    module = types.ModuleType(name)
    module.__dict__.update(attrs)
    return module


@pytest.fixture
def group_env(tmp_path, monkeypatch, registry):
    env = GroupEnv(tmp_path)
    monkeypatch.setitem(sys.modules, "solvarin_client.group.group", _module(
        "solvarin_client.group.group",
        read_group_extension_setting=env.read_group_extension_setting))
    monkeypatch.setitem(sys.modules, "solvarin_client.com.file", _module(
        "solvarin_client.com.file", download_file_to_local=env.download_file_to_local))
    monkeypatch.setitem(sys.modules, "solvarin_client.group.cloud_fleet", _cloud_fleet)
    return env
