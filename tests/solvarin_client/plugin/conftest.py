"""Plugin-folder fixtures: plugin main files written on the fly, and registries that scan them.

`plugin_env` gives a registry object of the real class over a temporary plugin directory,
configuration directory and built-in list, bound as the module's `plugin_registry` for the
test, so the process-wide registry and every other test stay untouched. `registry_home`
runs code in a fresh interpreter whose HOME holds the plugin folders, for what happens
while the registry module itself is imported.
"""
import importlib
import sys
import textwrap
from pathlib import Path

import pytest


def plugin_source(name, hooks, version="[1, 0, 0]", desc=None, body=""):
    """A main.py declaring `name` and `hooks` (literals) and `version` (source text)."""
    lines = [f"__VQ_PLUGIN_NAME__ = {name!r}", f"__VQ_PLUGIN_VERSION__ = {version}",
             f"__VQ_PLUGIN_HOOKS__ = {list(hooks)!r}"]
    if desc is not None:
        lines.append(f"__VQ_PLUGIN_DESC__ = {desc!r}")
    return "\n".join(lines) + "\n" + textwrap.dedent(body)


def add_plugin(folder, source):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "main.py").write_text(source, encoding="utf-8")
    return folder


def _loaded_from(module, root):
    spec = getattr(module, "__spec__", None)
    places = [getattr(module, "__file__", None), getattr(spec, "origin", None)]
    places += list(getattr(module, "__path__", None) or [])
    return any(isinstance(p, str) and p.startswith(root) for p in places)


class PluginEnv:
    def __init__(self, root, monkeypatch):
        self.module = importlib.import_module("solvarin_client.plugin.plugin_registry")
        self.root = root
        self.plugins = root / "plugins"
        self.plugins.mkdir()
        self.config = root / "config"
        self.config.mkdir()
        self.builtins = {}
        self._monkeypatch = monkeypatch
        self._modules_before = set(sys.modules)
        monkeypatch.setattr(sys, "path", list(sys.path))
        monkeypatch.setattr(self.module, "get_plugin_dir", lambda: str(self.plugins))
        monkeypatch.setattr(self.module, "get_default_config_dir", lambda: str(self.config))
        monkeypatch.setattr(self.module, "built_in_plugin_list", self.builtins)

    def add(self, relative, *args, **kwargs):
        return add_plugin(self.plugins / relative, plugin_source(*args, **kwargs))

    def add_elsewhere(self, folder, *args, **kwargs):
        """A plugin folder outside the plugin directory (a development folder)."""
        return add_plugin(folder, plugin_source(*args, **kwargs))

    def include(self, *lines):
        (self.config / "plugin_includes.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")

    def registry(self):
        """A new registry of the real class over this environment, bound as plugin_registry."""
        importlib.invalidate_caches()
        registry = type(self.module.plugin_registry)()
        self._monkeypatch.setattr(self.module, "plugin_registry", registry)
        return registry

    def forget_plugin_modules(self):
        root = str(self.root)
        for name in set(sys.modules) - self._modules_before:
            if _loaded_from(sys.modules[name], root):
                del sys.modules[name]


@pytest.fixture
def plugin_env(tmp_path, monkeypatch):
    env = PluginEnv(tmp_path, monkeypatch)
    yield env
    env.forget_plugin_modules()


PRELUDE = """\
import sys
from pathlib import Path
from solvarin_client.plugin import built_in
built_in.built_in_plugin_list.clear()
"""


class RegistryHome:
    def __init__(self, home, run_snippet):
        self.home = home
        self.config = home / "solvarin_kx"
        self.plugins = self.config / "plugins"
        self.plugins.mkdir(parents=True)
        self._run = run_snippet

    def add(self, relative, *args, **kwargs):
        return add_plugin(self.plugins / relative, plugin_source(*args, **kwargs))

    def run(self, code, check=True):
        """Runs `code` after an emptied built-in list, in a fresh interpreter."""
        return self._run(PRELUDE + textwrap.dedent(code), env={"HOME": str(self.home)},
                         check=check)


@pytest.fixture
def registry_home(tmp_path, run_snippet):
    return RegistryHome(tmp_path / "home", run_snippet)
