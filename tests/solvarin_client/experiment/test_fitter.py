import json

import pytest

from solvarin_client.experiment.fitter import Fitter
from solvarin_client.utils.config_forms import ConfigForms
from solvarin_client.utils.json_tablestore import Column, JSONDatatable

TABLE = "__SPACE_PARAMETER_UPDATING__"


class Experiment:
    """Stands in for the experiment: counts its compilations."""

    def __init__(self, name="exp"):
        self.name = name
        self.compiled = 0

    def compile_scripts(self):
        self.compiled += 1


class Group:
    """Stands in for a device group: an experiment triple by id and a result object."""

    def __init__(self, detail=None):
        self.calls = []
        self.detail = detail

    def get_experiment_detail(self, exp_id):
        self.calls.append(("detail", exp_id))
        if self.detail is not None:
            return self.detail
        return Experiment(f"exp{exp_id}"), {"id": exp_id}, {"space": 1}

    def pull_result(self, exp_id, waiting_for_finished=True, update_callback=None):
        self.calls.append(("result", exp_id, waiting_for_finished))
        return f"result of {exp_id}"


class ByIdFitter(Fitter):
    def __init__(self, group):
        super().__init__("By id", "Loads by id", group)

    def set_fitter_setup(self):
        self.seen_at_setup = sorted(vars(self))
        self.cm.add_integer("exp_id", "Experiment id", necessary=False)
        self.cm.add_integer("points", "Points", default=3)


def test_construction_order_and_attributes():
    fitter = ByIdFitter(group="g")
    assert fitter.seen_at_setup == ["config_forms", "desc", "group", "title"]
    assert list(vars(fitter)) == ["title", "desc", "group", "config_forms", "seen_at_setup",
                                  "exp_id", "exp", "exp_detail", "space_detail", "res"]
    assert isinstance(fitter.cm, ConfigForms) and fitter.cm is fitter.config_forms
    setup = fitter.get_fitter_setup()
    assert setup is fitter.cm.config_items and set(setup) == {"exp_id", "points"}
    assert Fitter("a", "b", None).exp_detail is not Fitter("a", "b", None).exp_detail


@pytest.mark.parametrize("title, desc, message", [
    (None, "d", "Argument 'title' has incorrect type (expected str, got NoneType)"),
    ("t", 5, "Argument 'desc' has incorrect type (expected str, got int)"),
    (1, 2, "Argument 'title' has incorrect type (expected str, got int)"),
])
def test_title_and_desc_are_text(title, desc, message):
    with pytest.raises(TypeError) as caught:
        Fitter(title, desc, None)
    assert str(caught.value) == message


def test_base_members():
    fitter = Fitter(title="T", desc="D", group=None)
    assert Fitter.get_fitter_description() is None
    assert isinstance(Fitter.__dict__["get_fitter_description"], staticmethod)
    assert isinstance(Fitter.__dict__["make_json_datatable"], staticmethod)
    result = fitter.fit(anything=1)
    assert result == {} and result is not fitter.fit()
    assert result.get("table_file") is None and fitter.make_result_table(x=1) is None
    assert fitter.set_fitter_setup() is None and fitter.get_fitter_setup() == {}


@pytest.mark.parametrize("call", [
    lambda f: f.fit(1), lambda f: f.input_settings(1), lambda f: f.make_result_table(1),
    lambda f: f.get_fitter_setup(1), lambda f: f.set_fitter_setup(x=1),
    lambda f: f.get_fitter_setup(x=1), lambda f: Fitter.make_json_datatable("a", "b"),
    lambda f: Fitter.make_json_datatable(path="a"),
])
def test_argument_counts(call):
    with pytest.raises(TypeError):
        call(Fitter("T", "D", None))


def test_base_without_experiment_or_id():
    fitter = Fitter("T", "D", group=Group())
    with pytest.raises(RuntimeError) as caught:
        fitter.input_settings(exp_id=5, unknown="x")
    assert str(caught.value) == "exp and exp_id cannot all be None."
    assert fitter.exp_id is None


def test_loading_by_id():
    group = Group()
    fitter = ByIdFitter(group)
    fitter.input_settings(exp_id="7")
    assert fitter.exp_id == 7
    assert fitter.exp.name == "exp7" and fitter.exp.compiled == 1
    assert (fitter.exp_detail, fitter.space_detail) == ({"id": 7}, {"space": 1})
    assert fitter.res == "result of 7"
    assert group.calls == [("detail", 7), ("result", 7, False)]
    assert fitter.cm["points"] == 3


def test_given_experiment_and_result():
    group = Group()
    fitter = ByIdFitter(group)
    exp = Experiment()
    fitter.input_settings(exp=exp, res="given")
    assert fitter.exp is exp and exp.compiled == 1 and fitter.res == "given"
    assert fitter.exp_detail == {} and fitter.space_detail == {} and group.calls == []
    fitter.input_settings(exp=exp, res=None)  # a None result is pulled, here for id None
    assert exp.compiled == 2 and group.calls == [("result", None, False)]


def test_none_experiment_counts_as_absent():
    fitter = ByIdFitter(Group())
    fitter.input_settings(exp=None, exp_id=3)
    assert fitter.exp.name == "exp3"


@pytest.mark.parametrize("detail, error", [
    ((1, 2), ValueError), ((1, 2, 3, 4), ValueError), (5, TypeError),
])
def test_wrong_detail_changes_no_attribute(detail, error):
    fitter = ByIdFitter(Group(detail=detail))
    with pytest.raises(error):
        fitter.input_settings(exp_id=1)
    assert fitter.exp is None and fitter.exp_detail == {} and fitter.space_detail == {}


def test_base_group_detail_none_is_a_type_error():
    class BaseGroup(Group):
        def get_experiment_detail(self, exp_id):
            return None

    with pytest.raises(TypeError):
        ByIdFitter(BaseGroup()).input_settings(exp_id=1)


def test_form_errors_pass_through():
    fitter = ByIdFitter(Group())
    with pytest.raises(RuntimeError, match="Cannot read the value of field `exp_id`"):
        fitter.input_settings(exp_id="seven")


def test_group_can_be_replaced():
    fitter = ByIdFitter(Group())
    fitter.group = other = Group()
    fitter.input_settings(exp_id=2)
    assert other.calls[0] == ("detail", 2)


def test_make_json_datatable(tmp_path):
    path = tmp_path / "fit.json"
    path.write_text("old content that is not JSON")
    table = Fitter.make_json_datatable(table_file=str(path))
    assert isinstance(table, JSONDatatable) and list(table.tables) == [TABLE]
    assert table.tables[TABLE].columns == [
        Column("key", "string", True, True, "^\\/[^\\/]+(\\/[^\\/]+)+$"),
        Column("type", "string", True, False),
        Column("value", "string", False, False)]
    text = path.read_text()
    assert '"default": "^\\\\/[^\\\\/]+(\\\\/[^\\\\/]+)+$"' in text
    assert json.loads(text)["tables"][TABLE]["rows"] == []
    first = path.read_bytes()
    table.insert(TABLE, {"key": "NOT AVAILABLE ON NOTEBOOKGROUP MODE", "type": "str"})
    Fitter.make_json_datatable(str(path))
    assert path.read_bytes() == first


def test_key_defaults_to_the_pattern_text(tmp_path):
    table = Fitter.make_json_datatable(str(tmp_path / "fit.json"))
    table.insert(TABLE, {"type": "float"})
    assert table.select(TABLE)[0]["key"] == "^\\/[^\\/]+(\\/[^\\/]+)+$"
    with pytest.raises(ValueError) as caught:
        table.insert(TABLE, {"type": "float"})
    assert str(caught.value) == "Duplicate value for unique column 'key'"


def test_make_json_datatable_on_a_directory(tmp_path):
    with pytest.raises(OSError):
        Fitter.make_json_datatable(str(tmp_path))
