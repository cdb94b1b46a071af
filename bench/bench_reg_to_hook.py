"""A reg_to_hook-decorated call against a plain-Python version of the same wrapper and lookup.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_reg_to_hook.py
Both sides decorate the same method and ask a registry with the same tables: once with no
plugin serving the hook, once with one loaded plugin whose hook method calls the function
it receives. Prints Python time / ours for each; exits non-zero when a ratio is below its
floor (1.5 and 1.3) or when the two sides disagree.
"""
import functools
import os
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))

# A home of our own, with one plugin serving the hook "served".
HOME = Path(tempfile.mkdtemp(prefix="bench-reg-to-hook-"))
os.environ["HOME"] = str(HOME)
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

REQUIRED = {"unserved": 1.5, "served": 1.3}
CALLS = 200_000
REPEATS = 7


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


def run(call):
    start = time.perf_counter()
    for _ in range(CALLS):
        call(3, height=4)
    return time.perf_counter() - start


def best_times(ours, theirs):
    """Best of several runs each, taken in turn so that both see the same machine load."""
    ours_best = theirs_best = float("inf")
    for _ in range(REPEATS):
        ours_best = min(ours_best, run(ours))
        theirs_best = min(theirs_best, run(theirs))
    return ours_best, theirs_best


def main():
    global py_registry
    real = registry_module.plugin_registry
    assert real.get_plugins_by_hook("served"), "the benchmark plugin did not load"
    py_registry = PyRegistry(real)
    failed = False
    for hook, floor in REQUIRED.items():
        ours = make_class(registry_module.reg_to_hook, hook)().area
        theirs = make_class(py_reg_to_hook, hook)().area
        if not ours(3, height=4) == theirs(3, height=4) == 12:
            print(f"{hook}: results differ")
            failed = True
            continue
        ours_time, python_time = best_times(ours, theirs)
        ratio = python_time / ours_time
        print(f"{hook:9s} ours {ours_time / CALLS * 1e9:7.1f} ns/call   "
              f"python {python_time / CALLS * 1e9:7.1f} ns/call   ratio {ratio:.2f} (need {floor})")
        failed |= ratio < floor
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
