import importlib
import sys
import textwrap

import pytest

from solvarin_client.experiment import fitter_registry as module
from solvarin_client.experiment.fitter_registry import FitterRegistry, fitter_registry

HOOK = "fitter_extension"


class Fit:
    def __init__(self, group, **kwargs):
        self.group = group
        self.kwargs = kwargs


class Offering:
    """A plugin object: hands out its offer and counts the requests."""

    def __init__(self, offer):
        self.offer = offer
        self.calls = 0

    def fitter_extension(self):
        self.calls += 1
        if isinstance(self.offer, Exception):
            raise self.offer
        return self.offer


class Plugins:
    """Stands in for the plugin registry: the plugins of each hook, and the requests."""

    def __init__(self, *plugins):
        self.plugins = list(plugins)
        self.requests = []

    def get_plugins_by_hook(self, hook):
        self.requests.append(hook)
        return self.plugins if hook == HOOK else []


@pytest.fixture
def registry(monkeypatch):
    fitter_registry.clear()
    plugins = Plugins()
    monkeypatch.setattr(module, "plugin_registry", plugins)
    fitter_registry.plugins = plugins
    yield fitter_registry
    fitter_registry.clear()
    del fitter_registry.plugins


def record(title, desc, **fitters):
    detail = {"title": title, "desc": desc}
    if fitters:
        detail["fitter"] = {name: {"class": Fit, "title": f"T{name}", "desc": f"D{name}"}
                            for name in fitters}
    return detail


def test_module_objects():
    assert FitterRegistry() is fitter_registry
    assert FitterRegistry.__wrapped__.__name__ == "FitterRegistry"
    assert module.Fitter is importlib.import_module("solvarin_client.experiment.fitter").Fitter
    assert module.Group is importlib.import_module("solvarin_client.group.group").Group


def test_import_asks_no_plugin(run_snippet, tmp_path):
    plugin = tmp_path / "home" / "solvarin_kx" / "plugins" / "fitplug"
    plugin.mkdir(parents=True)
    marker = tmp_path / "called"
    (plugin / "main.py").write_text(textwrap.dedent(f"""\
        __VQ_PLUGIN_NAME__ = "fitplug"
        __VQ_PLUGIN_VERSION__ = [1, 0, 0]
        __VQ_PLUGIN_HOOKS__ = ["fitter_extension"]

        class Fit:
            def __init__(self, group, **kwargs):
                self.group = group

        class Main:
            def fitter_extension(self):
                open({str(marker)!r}, "a").write("x")
                return {{"G": {{"title": "TG", "desc": "DG",
                               "fitter": {{"f": {{"class": Fit, "title": "tf", "desc": "df"}}}}}}}}
        """))
    out = run_snippet("""
        import os
        from solvarin_client.plugin import built_in
        built_in.built_in_plugin_list.pop("builtin_experiment_template")  # its own fitters
        from solvarin_client.experiment.fitter_registry import fitter_registry as r
        print(sorted(vars(r)))
        print(os.path.exists(%r))
        print(r.list_fitters(to_str=True), end="")
        print(type(r.get_fitter("G", "f", group=5)).__name__, os.path.exists(%r))
    """ % (str(marker), str(marker)), env={"HOME": str(tmp_path / "home")}).stdout
    lines = out.splitlines()
    assert lines[-5:] == [
        "['_FitterRegistry__fitter_groups', '_FitterRegistry__fitters', "
        "'_FitterRegistry__fitters_class']",
        "False", "+ [G] TG: DG", "    * [f] tf: df", "Fit True"]


def test_empty_registry_asks_again_each_time(registry):
    assert registry.list_fitter_groups() == {}
    assert registry.list_fitters() == {}
    assert registry.list_fitters(to_str=True) == "No experiment template exists."
    with pytest.raises(RuntimeError) as caught:
        registry.get_fitter("G", "f", group=None)
    assert str(caught.value) == "Fitter group `G` is not exist."
    assert registry.plugins.requests == [HOOK] * 4


def test_registration_listing_and_lookup(registry):
    registry.reg_fitter("A", {"title": "TA", "desc": "DA",
                              "fitter": {"B": {"class": Fit, "title": "TB", "desc": "DB"}}})
    assert registry.list_fitters(to_str=True) == "+ [A] TA: DA\n    * [B] TB: DB\n"
    first = registry.get_fitter("A", "B", group="g", x=1)
    second = registry.get_fitter(fitter_group="A", fitter_name="B", group="g", x=1)
    assert isinstance(first, Fit) and first is not second
    assert (first.group, first.kwargs) == ("g", {"x": 1})
    assert registry.list_fitter_groups() == {"A": {"title": "TA", "desc": "DA"}}
    assert registry.list_fitters() == {"A": {"B": {"title": "TB", "desc": "DB"}}}
    assert registry.plugins.requests == []  # filled: no load


def test_listings_are_the_live_tables(registry):
    registry.reg_fitter("A", record("TA", "DA", B=1))
    groups = registry.list_fitter_groups()
    assert groups is registry.list_fitter_groups()
    assert registry.list_fitters("A") is registry.list_fitters()["A"]
    registry.list_fitters("A")["B"]["settings"] = {
        "C": {"dtype": "int", "title": "TC"}, "D": {"dtype": "str", "title": "TD"}}
    assert registry.list_fitters(to_str=True) == (
        "+ [A] TA: DA\n    * [B] TB: DB\n        - C[int]: TC\n        - D[str]: TD\n")
    registry.clear()
    assert groups == {"A": {"title": "TA", "desc": "DA"}}  # kept, no longer the registry's
    assert registry.list_fitter_groups() == {} and registry.plugins.requests == [HOOK]


def test_group_without_fitters(registry):
    registry.reg_fitter("A", record("TA", "DA"))
    assert registry.list_fitters(to_str=True) == "+ [A] TA: DA\n"
    with pytest.raises(RuntimeError) as caught:
        registry.get_fitter("A", "B", group=None)
    assert str(caught.value) == "Fitter `B` is not exist."


def test_registering_a_group_again_merges(registry):
    registry.reg_fitter("A", record("TA", "DA", B=1, C=1))
    registry.reg_fitter("A", record("TA2", "DA2", D=1, B=1))
    assert registry.list_fitters(to_str=True) == (
        "+ [A] TA2: DA2\n    * [B] TB: DB\n    * [C] TC: DC\n    * [D] TD: DD\n")


def test_one_group_listing(registry):
    registry.reg_fitter("A", record("TA", "DA", B=1))
    registry.reg_fitter("Z", record("TZ", "DZ", Y=1))
    assert registry.list_fitters("Z", to_str=True) == "+ [Z] TZ: DZ\n    * [Y] TY: DY\n"
    assert registry.list_fitters("nope", to_str=True) == ""
    with pytest.raises(KeyError):
        registry.list_fitters("nope")


@pytest.mark.parametrize("call, message", [
    (lambda r: r.reg_fitter(1, {}), "Argument 'fitter_group' has incorrect type (expected str, got int)"),
    (lambda r: r.reg_fitter("A", None),
     "Argument 'fitter_detail' has incorrect type (expected dict, got NoneType)"),
    (lambda r: r.reg_fitter("A", type("D", (dict,), {})(title="t", desc="d")),
     "Argument 'fitter_detail' has incorrect type (expected dict, got D)"),
    (lambda r: r.get_fitter(1, 2, group=None),
     "Argument 'fitter_group' has incorrect type (expected str, got int)"),
    (lambda r: r.get_fitter("A", None, group=None),
     "Argument 'fitter_name' has incorrect type (expected str, got NoneType)"),
    (lambda r: r.list_fitters(group_name=b"A"),
     "Argument 'group_name' has incorrect type (expected str, got bytes)"),
])
def test_argument_kinds(registry, call, message):
    with pytest.raises(TypeError) as caught:
        call(registry)
    assert str(caught.value) == message
    assert registry.list_fitter_groups() == {}


@pytest.mark.parametrize("call", [
    lambda r: r.get_fitter("A", "B"), lambda r: r.reg_fitter("A"),
    lambda r: r.list_fitters(None, False, 1), lambda r: r.clear(1),
])
def test_argument_counts(registry, call):
    with pytest.raises(TypeError):
        call(registry)


def test_faulty_records(registry):
    with pytest.raises(KeyError, match="desc"):
        registry.reg_fitter("A", {"title": "TA"})
    assert registry.list_fitter_groups() == {}  # the group table did not change
    with pytest.raises(AttributeError):
        registry.reg_fitter("A", {"title": "TA", "desc": "DA", "fitter": None})
    with pytest.raises(KeyError, match="class"):
        registry.reg_fitter("A", {"title": "TA", "desc": "DA", "fitter": {
            "B": {"class": Fit, "title": "TB", "desc": "DB"}, "C": {"title": "TC"}}})
    with pytest.raises(KeyError, match="title"):
        registry.reg_fitter("A", {"title": "TA", "desc": "DA", "fitter": {"D": {"class": Fit}}})
    assert isinstance(registry.get_fitter("A", "D", group=None), Fit)  # obtainable, not listed
    assert registry.list_fitters(to_str=True) == "+ [A] TA: DA\n    * [B] TB: DB\n"


def test_failing_fitter_class_passes_through(registry):
    def broken(**kwargs):
        raise ZeroDivisionError("no")

    registry.reg_fitter("A", {"title": "t", "desc": "d",
                              "fitter": {"B": {"class": broken, "title": "t", "desc": "d"}}})
    with pytest.raises(ZeroDivisionError):
        registry.get_fitter("A", "B", group=None)


def test_load_from_plugins(registry):
    first = Offering({"A": record("TA", "DA", B=1), "C": record("TC", "DC")})
    second = Offering({"E": record("TE", "DE", F=1)})
    registry.plugins.plugins[:] = [first, second]
    assert list(registry.list_fitter_groups()) == ["A", "C", "E"]
    assert isinstance(registry.get_fitter("E", "F", group=1), Fit)
    assert (first.calls, second.calls) == (1, 1)


def test_load_stops_at_the_first_failure(registry):
    good = Offering({"A": record("TA", "DA", B=1)})
    bad = Offering(RuntimeError("plugin broke"))
    late = Offering({"Z": record("TZ", "DZ")})
    registry.plugins.plugins[:] = [good, bad, late]
    with pytest.raises(RuntimeError, match="plugin broke"):
        registry.list_fitters()
    assert list(registry.list_fitters()) == ["A"]  # no second load: something is registered
    assert late.calls == 0 and registry.plugins.requests == [HOOK]


def test_failed_load_with_nothing_registered_runs_again(registry):
    bad = Offering(RuntimeError("plugin broke"))
    registry.plugins.plugins[:] = [bad]
    for _ in range(2):
        with pytest.raises(RuntimeError):
            registry.list_fitter_groups()
    assert bad.calls == 2


def test_lang_is_read_at_call_time(registry, monkeypatch):
    class Lang:
        def msg(self, key):
            return f"<{key}:{{}}>"

    monkeypatch.setattr(module, "lang", Lang())
    with pytest.raises(RuntimeError, match="^<fitter_no_group:X>$"):
        registry.get_fitter("X", "y", group=None)
    assert registry.list_fitters(to_str=True) == "<exp_reg_no_temp:{}>"


def test_real_plugin_registry(registry, tmp_path, monkeypatch):
    plugins_module = importlib.import_module("solvarin_client.plugin.plugin_registry")
    plugin_dir = tmp_path / "plugins"
    folder = plugin_dir / "regfit_plugin"
    folder.mkdir(parents=True)
    (tmp_path / "config").mkdir()
    (folder / "main.py").write_text(textwrap.dedent("""\
        __VQ_PLUGIN_NAME__ = "regfit_plugin"
        __VQ_PLUGIN_VERSION__ = [1, 0, 0]
        __VQ_PLUGIN_HOOKS__ = ["fitter_extension"]

        class Fit:
            def __init__(self, group):
                self.group = group

        class Main:
            def fitter_extension(self):
                return {"P": {"title": "TP", "desc": "DP",
                              "fitter": {"q": {"class": Fit, "title": "tq", "desc": "dq"}}}}
        """))
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(plugins_module, "get_plugin_dir", lambda: str(plugin_dir))
    monkeypatch.setattr(plugins_module, "get_default_config_dir", lambda: str(tmp_path / "config"))
    monkeypatch.setattr(plugins_module, "built_in_plugin_list", {})
    real = type(plugins_module.plugin_registry)()
    monkeypatch.setattr(module, "plugin_registry", real)
    try:
        assert registry.list_fitters(to_str=True) == "+ [P] TP: DP\n    * [q] tq: dq\n"
        assert registry.get_fitter("P", "q", group="g").group == "g"
    finally:
        for name in [n for n in sys.modules if n.startswith("regfit_plugin")]:
            del sys.modules[name]
