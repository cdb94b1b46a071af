import pytest

from solvarin_client.group.space_seeder import SpaceSeeder
from solvarin_client.utils.config_forms import ConfigForms


class Qubits(SpaceSeeder):
    seen = None

    def set_initializer_setup(self):
        # The constructor runs this override, with title, desc and the form already set.
        Qubits.seen = (self.title, self.desc, self.cm is self.config_forms)
        self.cm.add_integer("count", "Qubit count", min_val=1)
        self.cm.add_string("prefix", "Name prefix")

    def make_parameters(self, **settings):
        return {"/basic/qubits": [f"q{i}" for i in range(settings["count"])]}


def test_construction_runs_the_override():
    seeder = Qubits("T", "D")
    assert Qubits.seen == ("T", "D", True)
    assert isinstance(seeder.config_forms, ConfigForms)
    assert list(seeder.get_initializer_setup()) == ["count", "prefix"]
    assert seeder.get_initializer_setup() is seeder.cm.config_items
    assert vars(seeder) == {"title": "T", "desc": "D", "config_forms": seeder.config_forms}
    assert seeder.make_parameters(count=2) == {"/basic/qubits": ["q0", "q1"]}


@pytest.mark.parametrize("args, name", [((None, "D"), "title"), (("T", 1), "desc"),
                                        ((type("S", (str,), {})("T"), "D"), "title")])
def test_title_and_desc_must_be_texts(args, name):
    Qubits.seen = None
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        Qubits(*args)
    assert Qubits.seen is None


def test_failing_setup_fails_construction():
    class Broken(SpaceSeeder):
        def set_initializer_setup(self):
            raise ValueError("bad form")

    with pytest.raises(ValueError, match="bad form"):
        Broken("T", "D")


def test_base_hooks():
    seeder = SpaceSeeder("T", "D")
    assert seeder.get_initializer_setup() == {}
    assert seeder.make_parameters(anything=1) is None
    assert SpaceSeeder.get_initializer_description() is None
    assert seeder.input_settings(unknown=1) is None
    with pytest.raises(TypeError):
        seeder.make_parameters(1)
    with pytest.raises(TypeError):
        seeder.input_settings({"count": 1})
    seeder.cm.add_text("note", "Note")
    assert list(seeder.get_initializer_setup()) == ["note"]


def test_settings_accumulate_and_validate_everything_entered():
    seeder = Qubits("T", "D")
    seeder.input_settings()  # nothing entered yet: nothing to validate
    seeder.input_settings(count="3", prefix="q", other=1)
    seeder.input_settings(count=4)
    assert seeder.cm._ConfigForms__user_input == {"count": 4, "prefix": "q"}
    with pytest.raises(RuntimeError, match="Field Name prefix is required."):
        seeder.input_settings(prefix=None)


def test_conversion_failure_stops_before_validation():
    seeder = Qubits("T", "D")
    with pytest.raises(RuntimeError, match="Cannot read the value of field `count`"):
        seeder.input_settings(prefix="p", count="x")
    assert seeder.cm._ConfigForms__user_input == {"prefix": "p"}
