"""A reg_to_hook-decorated call against a plain-Python version of the same wrapper and lookup.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_reg_to_hook.py
Both sides decorate the same method and ask a registry with the same tables: once with no
plugin serving the hook, once with one loaded plugin whose hook method calls the function
it receives; 200,000 calls a round, which must answer alike.
"""
import functools
import sys
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

# A home of our own, with one plugin serving the hook "served".
HOME = Path(harness.home("bench-reg-to-hook-"))
PLUGIN = HOME / "solvarin_kx" / "plugins" / "bench_plugin"
PLUGIN.mkdir(parents=True)
(PLUGIN / "main.py").write_text(textwrap.dedent('''
    from solvarin_client.plugin.plugin_stub import PluginStub
    __VQ_PLUGIN_NAME__ = "bench_plugin"
    __VQ_PLUGIN_VERSION__ = [1, 0, 0]
    __VQ_PLUGIN_HOOKS__ = ["served"]

    class Main(PluginStub):
        def served(self, fn, *args, **kwargs):
            return fn(*args, **kwargs)
'''))

from solvarin_client.plugin import plugin_registry as registry_module  # noqa: E402

CALLS = harness.size(200_000, 100)


class PyRegistry:
    """The lookup as plain Python, over the real registry's tables."""

    def __init__(self, real):
        self.hooks = real.hooks
        self.plugin_loaded = real.plugin_loaded

    def get_plugins_by_hook(self, hook):
        if hook not in self.hooks:
            return []
        for plugin_name in self.hooks[hook]:
            if plugin_name not in self.plugin_loaded:
                raise AssertionError("the benchmark loads its plugin before timing")
        return [self.plugin_loaded[name] for name in self.hooks[hook] if name in self.plugin_loaded]


py_registry = None


def py_reg_to_hook(hook):
    def plugin_loader(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            plugins = py_registry.get_plugins_by_hook(hook)
            if plugins:
                result = None
                for plugin in plugins:
                    result = getattr(plugin, hook)(fn, *args, **kwargs)
                return result
            return fn(*args, **kwargs)

        return wrapper

    return plugin_loader


def make_class(decorator, hook):
    class Shape:
        @decorator(hook)
        def area(self, width, height=1):
            return width * height

    return Shape


def calls(method):
    out = None
    for _ in range(CALLS):
        out = method(3, height=4)
    return out


def build():
    global py_registry
    real = registry_module.plugin_registry
    assert real.get_plugins_by_hook("served"), "the benchmark plugin did not load"
    py_registry = PyRegistry(real)
    bench = harness.Bench(__file__)
    for hook in ("unserved", "served"):
        ours = make_class(registry_module.reg_to_hook, hook)().area
        theirs = make_class(py_reg_to_hook, hook)().area
        bench.path(f"{hook} hook",
                   lambda ours=ours: calls(ours), lambda theirs=theirs: calls(theirs),
                   peer_label="Python decorator and registry look-up", rounds=7,
                   check=lambda a, b: a == b == 12)
    return bench


if __name__ == "__main__":
    harness.main(build)
