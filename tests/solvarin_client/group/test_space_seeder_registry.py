import importlib
import textwrap
import types

import pytest

import solvarin_client.languages
import solvarin_client.utils
from solvarin_client.group import space_seeder_registry as registry_module
from solvarin_client.group.space_seeder import SpaceSeeder

PLUGIN_MODULE = "solvarin_client.plugin.plugin_registry"


class Seeder(SpaceSeeder):
    def set_initializer_setup(self):
        self.cm.add_text("note", "Note")


class Plugin:
    """A plugin object that serves space_seeder_extension."""

    def __init__(self, records):
        self.records = records
        self.asked = 0

    def space_seeder_extension(self):
        self.asked += 1
        if isinstance(self.records, Exception):
            raise self.records
        return self.records


@pytest.fixture
def served(monkeypatch):
    """The plugin objects that the plugin registry hands out for the hook, and its calls."""
    state = types.SimpleNamespace(plugins=[], hooks=[])

    class PluginRegistry:
        def get_plugins_by_hook(self, hook):
            state.hooks.append(hook)
            return list(state.plugins)

    monkeypatch.setattr(registry_module, "plugin_registry", PluginRegistry())
    return state


@pytest.fixture
def registry():
    """A registry of its own (the class behind the single-instance wrapper)."""
    return registry_module.SpaceSeederRegistry.__wrapped__()


def record(title="T", desc="D", cls=Seeder, **extra):
    return {"class": cls, "title": title, "desc": desc, **extra}


def test_one_instance_per_process():
    assert registry_module.SpaceSeederRegistry() is registry_module.space_seeder_registry


def test_collaborators_are_names_of_the_module_read_at_call_time(registry, monkeypatch):
    plugins = importlib.import_module(PLUGIN_MODULE)
    assert registry_module.plugin_registry is plugins.plugin_registry
    assert registry_module.SpaceSeeder is SpaceSeeder
    assert registry_module.lang is solvarin_client.languages.lang
    assert registry_module.single_decorator is solvarin_client.utils.single_decorator

    asked = []

    class Lang:
        def msg(self, key):
            return key + ": {}!"

    class Plugins:
        def get_plugins_by_hook(self, hook):
            asked.append(hook)
            return []

    monkeypatch.setattr(registry_module, "lang", Lang())
    monkeypatch.setattr(registry_module, "plugin_registry", Plugins())
    with pytest.raises(RuntimeError) as err:
        registry.get_initializer("nope")
    assert str(err.value) == "initializer_no_initializer: nope!"
    assert asked == ["space_seeder_extension"]


def test_register_list_and_create(served, registry):
    registry.reg_initializer("s1", record(extra=1))
    registry.reg_initializer("s2", record("A", "B"))
    registry.reg_initializer("s2", record("A2", "B2"))
    listing = registry.list_initializers()
    assert listing == {"s1": {"title": "T", "desc": "D"}, "s2": {"title": "A2", "desc": "B2"}}
    assert registry.list_initializers() is listing
    first = registry.get_initializer("s1", title="a", desc="b")
    second = registry.get_initializer("s1", title="a", desc="b")
    assert type(first) is Seeder and first is not second
    assert (first.title, first.desc, list(first.get_initializer_setup())) == ("a", "b", ["note"])
    assert vars(registry) == {
        "_SpaceSeederRegistry__initializers_class": {"s1": Seeder, "s2": Seeder},
        "_SpaceSeederRegistry__initializers": listing,
        "_SpaceSeederRegistry__loaded": True,
        "_SpaceSeederRegistry__registered_directly": {"s1", "s2"},
    }


def test_any_class_is_accepted(served, registry):
    registry.reg_initializer("d", record(cls=dict))
    assert registry.get_initializer("d", a=1) == {"a": 1}
    registry.reg_initializer("x", record())
    with pytest.raises(TypeError, match="Argument 'title'"):
        registry.get_initializer("x", title=None, desc="d")


def test_direct_registration_does_not_hide_the_plugins(served, registry):
    plugin = Plugin({"p1": record("PT", "PD"), "s1": record("X", "Y", cls=dict)})
    served.plugins.append(plugin)
    registry.reg_initializer("s1", record())
    assert registry.list_initializers() == {"s1": {"title": "T", "desc": "D"},
                                            "p1": {"title": "PT", "desc": "PD"}}
    assert type(registry.get_initializer("s1", title="a", desc="b")) is Seeder
    registry.list_initializers()
    assert served.hooks == ["space_seeder_extension"] and plugin.asked == 1


def test_later_plugins_replace_earlier_plugins(served, registry):
    served.plugins += [Plugin({"p": record("one")}), Plugin({"p": record("two")})]
    assert registry.list_initializers() == {"p": {"title": "two", "desc": "D"}}


def test_without_plugins_every_call_asks_again(served, registry):
    assert registry.list_initializers() == {}
    assert registry.list_initializers() == {}
    with pytest.raises(RuntimeError) as err:
        registry.get_initializer("nope")
    assert str(err.value) == "Space initializer nope not found."
    assert served.hooks == ["space_seeder_extension"] * 3


@pytest.mark.parametrize("records, error", [
    (ValueError("plugin broke"), ValueError),
    (None, AttributeError),
    (types.SimpleNamespace(items=lambda: [("a", record(), 3)]), ValueError),
    ({"bad": {"class": Seeder}}, KeyError),
])
def test_a_failed_load_is_retried(served, registry, records, error):
    good = Plugin({"g": record("G")})
    bad = Plugin(records)
    served.plugins += [good, bad]
    with pytest.raises(error):
        registry.list_initializers()
    assert "g" in vars(registry)["_SpaceSeederRegistry__initializers"]
    bad.records = {"b": record("B")}
    assert registry.list_initializers() == {"g": {"title": "G", "desc": "D"},
                                            "b": {"title": "B", "desc": "D"}}
    registry.get_initializer("b", title="t", desc="d")
    assert bad.asked == 2


def test_a_retried_load_ends_as_a_clean_load(served, registry):
    served.plugins += [Plugin({"x": record("A"), "a": record("A")}), Plugin(ValueError("later"))]
    with pytest.raises(ValueError, match="later"):
        registry.list_initializers()
    registry.reg_initializer("d", record("direct"))
    served.plugins[1].records = {"x": record("B"), "d": record("plugin")}
    assert registry.list_initializers() == {
        "x": {"title": "B", "desc": "D"}, "a": {"title": "A", "desc": "D"},
        "d": {"title": "direct", "desc": "D"}}


def drawn_values(count, log):
    for index in range(count):
        log.append(index)
        yield index


@pytest.mark.parametrize("make_item", [
    lambda log: 5,
    lambda log: None,
    lambda log: ("a",),
    lambda log: [],
    lambda log: ("a", record(), 3),
    lambda log: "abc",
    lambda log: {"k": 1, "v": 2, "w": 3},
    lambda log: drawn_values(1, log),
    lambda log: drawn_values(50, log),
    lambda log: types.SimpleNamespace(__iter__=None),
], ids=["int", "none", "one", "empty", "three", "text", "dict", "short-iterator", "long-iterator",
        "instance"])
def test_record_pairs_unpack_as_the_interpreter_does(served, registry, make_item):
    expected_log, log = [], []
    try:
        for _name, _record in [make_item(expected_log)]:
            pass
    except Exception as error:  # noqa: BLE001 - the interpreter's own failure is the reference
        expected = error
    served.plugins.append(Plugin(types.SimpleNamespace(items=lambda: [make_item(log)])))
    with pytest.raises(type(expected)) as err:
        registry.list_initializers()
    assert str(err.value) == str(expected) and log == expected_log


@pytest.mark.parametrize("name, detail, error, stored", [
    (None, record(), TypeError, False),
    (type("S", (str,), {})("s"), record(), TypeError, False),
    ("s", type("D", (dict,), {})(record()), TypeError, False),
    ("s", [("class", Seeder)], TypeError, False),
    ("s", {"title": "T", "desc": "D"}, KeyError, False),
    ("s", {"class": Seeder, "desc": "D"}, KeyError, True),
])
def test_registration_errors(registry, name, detail, error, stored):
    with pytest.raises(error):
        registry.reg_initializer(name, detail)
    assert ("s" in vars(registry)["_SpaceSeederRegistry__initializers_class"]) is stored
    assert vars(registry)["_SpaceSeederRegistry__initializers"] == {}


def test_get_initializer_name_must_be_text(registry):
    with pytest.raises(TypeError, match="Argument 'initializer_name'"):
        registry.get_initializer(1)


def test_with_a_real_plugin(tmp_path, run_snippet):
    try:
        real = importlib.import_module(PLUGIN_MODULE)
        real.plugin_registry.load_dev_plugin
    except Exception:  # noqa: BLE001
        pytest.skip("the plugin registry is not built")
    package = tmp_path / "plugins" / "seedplug"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "main.py").write_text(textwrap.dedent("""
        from solvarin_client.group.space_seeder import SpaceSeeder

        __VQ_PLUGIN_NAME__ = "seedplug"
        __VQ_PLUGIN_VERSION__ = [1, 0, 0]
        __VQ_PLUGIN_HOOKS__ = ["space_seeder_extension"]


        class PluginSeeder(SpaceSeeder):
            pass


        class Main:
            def space_seeder_extension(self):
                return {"p1": {"class": PluginSeeder, "title": "PT", "desc": "PD"},
                        "s1": {"class": PluginSeeder, "title": "X", "desc": "Y"}}
    """))
    result = run_snippet(f"""
        from solvarin_client.plugin.plugin_registry import plugin_registry
        plugin_registry.load_dev_plugin({str(package / "main.py")!r}, "seedplug")

        from solvarin_client.group.space_seeder import SpaceSeeder
        from solvarin_client.group.space_seeder_registry import (
            SpaceSeederRegistry, space_seeder_registry)

        class S(SpaceSeeder):
            def set_initializer_setup(self):
                self.filled = (self.title, self.desc)
                self.cm.add_text("note", "Note")

        space_seeder_registry.reg_initializer("s1", {{"class": S, "title": "T", "desc": "D"}})
        assert space_seeder_registry.list_initializers() == {{
            "s1": {{"title": "T", "desc": "D"}}, "p1": {{"title": "PT", "desc": "PD"}}}}
        s = space_seeder_registry.get_initializer("s1", title="a", desc="b")
        assert type(s) is S and s.filled == ("a", "b") and list(s.get_initializer_setup()) == ["note"]
        p = space_seeder_registry.get_initializer("p1", title="c", desc="d")
        assert type(p).__name__ == "PluginSeeder"
        try:
            space_seeder_registry.get_initializer("nope")
        except RuntimeError as error:
            assert str(error) == "Space initializer nope not found.", error
        else:
            raise AssertionError("no error")
        assert SpaceSeederRegistry() is space_seeder_registry
        print("ok")
    """)
    assert result.stdout.strip().splitlines()[-1] == "ok"
