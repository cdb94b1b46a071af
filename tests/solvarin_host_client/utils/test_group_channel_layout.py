"""The studio channel map: finding, loading and picking it, and merging it into the registry."""
import json
from types import SimpleNamespace

import pytest

from solvarin_client.utils.json_tablestore import Column, JSONDatatable
from solvarin_host_client.utils import group_channel_layout as gcl
from solvarin_host_client.utils.local import set_cache_dir

ENV = ["SOLVARIN_GROUP_SPACE_ID", "SOLVARIN_GROUP_SPACE_NAME", "SOLVARIN_CHANNEL_MAPPING_GROUP"]


@pytest.fixture
def cache(fresh_home, tmp_path, monkeypatch):
    for name in ENV:
        monkeypatch.delenv(name, raising=False)
    directory = tmp_path / "cache"
    directory.mkdir()
    set_cache_dir(str(directory))
    return directory


# --- The document --------------------------------------------------------------------------

def test_constants_and_path():
    assert (gcl.GROUP_CHANNEL_LAYOUT_FILENAME, gcl.ENV_GROUP_SPACE_ID, gcl.ENV_GROUP_SPACE_NAME,
            gcl.ENV_CHANNEL_MAPPING_GROUP, gcl.UTILITY_LOCAL_DEVICES_GROUP_NAME) == (
        "channel_mapping.json", *ENV, "local_devices")
    assert gcl.channel_mapping_file_path("/a/b") == "/a/b/channel_mapping.json"
    with pytest.raises(TypeError, match="Argument 'group_dir'"):
        gcl.channel_mapping_file_path(None)


@pytest.mark.parametrize("content", [
    None, "[1, 2]", '{"other": 1}', '{"spaces": [1]}', "{not json", '\ufeff{"spaces": {}}'])
def test_anything_but_a_spaces_object_is_the_empty_document(tmp_path, content):
    if content is not None:
        (tmp_path / "channel_mapping.json").write_text(content, encoding="utf-8")
    assert gcl.load_channel_mapping_document(str(tmp_path)) == {"spaces": {}}


def test_a_directory_in_place_of_the_file(tmp_path):
    (tmp_path / "channel_mapping.json").mkdir()
    assert gcl.load_channel_mapping_document(str(tmp_path)) == {"spaces": {}}


def test_loading_keeps_spaces_only_and_bad_bytes_raise(tmp_path):
    spaces = {"id:7": {"space_id": 7, "space_name": "a", "map": {"qubit": {}}}, "junk": 3}
    (tmp_path / "channel_mapping.json").write_text(json.dumps({"spaces": spaces, "v": 2}))
    assert gcl.load_channel_mapping_document(str(tmp_path)) == {"spaces": spaces}
    (tmp_path / "channel_mapping.json").write_bytes(b'{"spaces": {"\xff": 1}}')
    with pytest.raises(UnicodeDecodeError):
        gcl.load_channel_mapping_document(str(tmp_path))


def test_loading_for_a_group(cache):
    (cache / "g1").mkdir()
    (cache / "g1" / "channel_mapping.json").write_text('{"spaces": {"n:origin": {"map": {}}}}')
    (cache / "channel_mapping.json").write_text('{"spaces": {"n:x": {"map": {}}}}')
    assert gcl.load_channel_mapping_document_for_group(" g1 ") == {"spaces": {"n:origin": {"map": {}}}}
    assert gcl.load_channel_mapping_document_for_group(None) == {"spaces": {"n:x": {"map": {}}}}


@pytest.mark.parametrize("env, registry, expected", [
    ({}, SimpleNamespace(device_group_name=" g1 "), "g1"),
    ({"SOLVARIN_CHANNEL_MAPPING_GROUP": "  studio  "}, SimpleNamespace(device_group_name="g1"), "studio"),
    ({"SOLVARIN_CHANNEL_MAPPING_GROUP": "  "}, SimpleNamespace(device_group_name="g1"), "g1"),
    ({"SOLVARIN_CHANNEL_MAPPING_GROUP": "studio"}, SimpleNamespace(device_group_name="local_devices"), "studio"),
    ({}, SimpleNamespace(device_group_name="local_devices"), None),
    ({}, SimpleNamespace(), None),
    ({}, SimpleNamespace(device_group_name=""), None),
    ({}, SimpleNamespace(device_group_name=12), "12"),
])
def test_the_directory_of_the_file(cache, monkeypatch, env, registry, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    result = gcl.resolve_channel_mapping_group_dir(registry)
    assert result == (None if expected is None else str(cache / expected))


def test_the_document_holds_a_copy_of_the_spaces(tmp_path, monkeypatch):
    spaces = {"n:origin": {"map": {}}}
    monkeypatch.setattr(json, "loads", lambda text: {"spaces": spaces})
    (tmp_path / "channel_mapping.json").write_text("{}")
    doc = gcl.load_channel_mapping_document(str(tmp_path))
    assert doc == {"spaces": spaces} and doc["spaces"] is not spaces
    doc["spaces"]["n:other"] = {}
    assert spaces == {"n:origin": {"map": {}}}


class Failing:
    """A registry whose group name cannot be read."""

    @property
    def device_group_name(self):
        raise RuntimeError("registry closed")


def test_only_a_missing_group_name_counts_as_empty(cache):
    assert gcl.resolve_channel_mapping_group_dir(object()) is None
    with pytest.raises(RuntimeError, match="registry closed"):
        gcl.resolve_channel_mapping_group_dir(Failing())


@pytest.mark.parametrize("env, args, expected", [
    ({"SOLVARIN_GROUP_SPACE_ID": " 12 ", "SOLVARIN_GROUP_SPACE_NAME": " lab "}, (), (12, "lab")),
    ({"SOLVARIN_GROUP_SPACE_ID": "12"}, (5,), (5, None)),
    ({"SOLVARIN_GROUP_SPACE_ID": "twelve"}, (), (None, None)),
    ({}, (None, "   "), (None, None)),
    ({"SOLVARIN_GROUP_SPACE_NAME": " env "}, (None, "   "), (None, "env")),
    ({"SOLVARIN_GROUP_SPACE_NAME": "env"}, (None, " mine "), (None, "mine")),
    ({}, (3.9,), (3, None)),
])
def test_space_selection(cache, monkeypatch, env, args, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert gcl.resolve_space_for_mapping(*args) == expected


def test_space_arguments_are_typed():
    with pytest.raises(TypeError, match="Argument 'space_id'"):
        gcl.resolve_space_for_mapping("7")
    with pytest.raises(TypeError, match="Argument 'space_name'"):
        gcl.channel_map_storage_key_canonical(None, 5)


@pytest.mark.parametrize("space_id, space_name, key", [
    (0, None, "id:0"), (7, "any", "id:7"), (-3, None, "id:-3"), (None, "  ", "n:origin"),
    (None, None, "n:origin"), (None, " lab ", "n:lab"),
])
def test_bucket_keys(space_id, space_name, key):
    assert gcl.channel_map_storage_key_canonical(space_id, space_name) == key


MAP_A, MAP_B, MAP_O = {"qubit": {"a": {}}}, {"qubit": {"b": {}}}, {"qubit": {"o": {}}}


@pytest.mark.parametrize("spaces, space_id, space_name, expected", [
    ({"id:7": {"map": None}, "n:lab": {"map": MAP_B}}, 7, "lab", MAP_B),
    ({"id:7": {"map": MAP_A}, "n:lab": {"map": MAP_B}}, 7, "lab", MAP_A),
    ({"id:7": [1], "n:lab": {"map": MAP_B}}, 7, " lab ", MAP_B),
    ({"n:origin": {"map": MAP_O}}, 7, None, {}),
    ({"n:origin": {"map": MAP_O}}, None, None, MAP_O),
    ({"n:origin": {"map": MAP_O}}, None, "  ", MAP_O),
])
def test_extraction(spaces, space_id, space_name, expected):
    doc = {"spaces": spaces}
    result = gcl.extract_channel_map_for_space(doc, space_id, space_name)
    assert result == expected
    if expected:
        assert any(result is entry.get("map") for entry in spaces.values() if isinstance(entry, dict))


def test_extraction_of_a_document_without_spaces():
    assert gcl.extract_channel_map_for_space({"spaces": [1]}, None, None) == {}
    assert gcl.extract_channel_map_for_space({}, 1, None) == {}


# --- The merge ------------------------------------------------------------------------------

class RecordingDb:
    def __init__(self, fail=False):
        self.rows, self.fail = [], fail

    def insert(self, table_name, data):
        if self.fail:
            raise ValueError("row refused")
        self.rows.append((table_name, data))
        return len(self.rows)


def device(sn, enable, **parameters):
    return SimpleNamespace(sn=sn, name=f"dev-{sn}", model="M1", enable=enable,
                           parameters={"channel_map": {}, **parameters})


@pytest.fixture
def registry():
    ab, cd = device("AB12", True, addr="10.0.0.2", port=5025), device("CD34", False)
    return SimpleNamespace(device_group_name="g1", dev_obj={"AB12": ab, "CD34": cd},
                           ctrl_to_dev_chl={"q01X": "CH1"}, dev_chl_to_ctrl={"CH1": "q01X"},
                           ctrl_to_dev_obj={"q01X": ab})


STUDIO_MAP = {
    "qubit": {
        "q01": {"X": {"device_sn": " cd34 ", "channel_group": "xy", "device_channel": "CH7"},
                "Z": {"device_sn": "AB12", "channel_group": "", "device_channel": "CH2"}},
        "q02": {"X": {"device_sn": "zz", "channel_group": "g", "device_channel": "CH3"}},
    },
    "coupler": [1],
}


def test_the_studio_map_overrides_the_routing(registry, capsys):
    db = RecordingDb()
    assert gcl.merge_studio_channel_map_into_device_registry(registry, STUDIO_MAP, json_db=db) == 1
    assert registry.ctrl_to_dev_chl == {"q01X": "CH7"}
    assert registry.dev_chl_to_ctrl == {"CH1": "q01X", "CH7": "q01X"}
    assert registry.ctrl_to_dev_obj == {}
    assert capsys.readouterr().out == "[channel_mapping.json] skip qubit.q02.X: unknown device_sn 'zz'\n"
    assert db.rows == [("channel_mapping", {
        "control_channel": "q01X", "device_sn": "CD34", "name": "dev-CD34", "model": "M1",
        "address": "", "port": "", "device_channel": "CH7"})]
    assert list(db.rows[0][1]) == ["control_channel", "device_sn", "name", "model", "address",
                                   "port", "device_channel"]


def test_a_real_table_store_without_the_table(registry, tmp_path, capsys):
    store = JSONDatatable(str(tmp_path / "db.json"))
    assert gcl.merge_studio_channel_map_into_device_registry(registry, STUDIO_MAP, json_db=store) == 1
    assert capsys.readouterr().out.splitlines() == [
        "[channel_mapping.json] json_db insert: Table 'channel_mapping' does not exist",
        "[channel_mapping.json] skip qubit.q02.X: unknown device_sn 'zz'"]


def test_rows_go_into_a_real_table(registry, tmp_path):
    store = JSONDatatable(str(tmp_path / "db.json"))
    columns = ["control_channel", "device_sn", "name", "model", "address", "port", "device_channel"]
    store.create_table("channel_mapping", [Column(name, "string", False, default="") for name in columns])
    studio = {"qubit": {"q03": {"Y": {"device_sn": "AB12", "channel_group": 1, "device_channel": 4}}}}
    assert gcl.merge_studio_channel_map_into_device_registry(registry, studio, json_db=store) == 1
    (row,) = store.select("channel_mapping")
    assert {k: row[k] for k in columns} == {
        "control_channel": "q03Y", "device_sn": "AB12", "name": "dev-AB12", "model": "M1",
        "address": "10.0.0.2", "port": "5025", "device_channel": "4"}
    assert registry.ctrl_to_dev_obj["q03Y"] is registry.dev_obj["AB12"]


def test_later_leaves_win_and_every_leaf_counts(registry):
    studio = {"qubit": {"q01": {"X": {"device_sn": "AB12", "channel_group": "a", "device_channel": "A1"}}},
              "coupler": {"q01": {"X": {"device_sn": "ab12", "channel_group": "b", "device_channel": "B1"}}}}
    db = RecordingDb(fail=True)
    assert gcl.merge_studio_channel_map_into_device_registry(registry, studio, json_db=db) == 2
    assert registry.ctrl_to_dev_chl["q01X"] == "B1"
    assert registry.dev_chl_to_ctrl["A1"] == registry.dev_chl_to_ctrl["B1"] == "q01X"


def test_nothing_to_merge(registry, capsys):
    before = (dict(registry.ctrl_to_dev_chl), dict(registry.dev_chl_to_ctrl))
    assert gcl.merge_studio_channel_map_into_device_registry(registry, {}) == 0
    assert gcl.merge_studio_channel_map_into_device_registry(
        registry, {"qubit": {"q01": "text", "q02": {"X": "CH1", "Y": {"device_sn": "AB12",
                                                                       "channel_group": "g",
                                                                       "device_channel": 0}}}}) == 0
    assert (registry.ctrl_to_dev_chl, registry.dev_chl_to_ctrl) == before
    assert capsys.readouterr().out == ""


def test_untrimmed_registry_keys_are_found(registry):
    odd = device(" EF56 ", True)
    registry.dev_obj = {" EF56 ": odd, 77: device(77, True)}
    studio = {"qubit": {"q01": {"X": {"device_sn": "ef56", "channel_group": "g", "device_channel": "C"},
                                "Y": {"device_sn": "77", "channel_group": "g", "device_channel": "D"}}}}
    assert gcl.resolve_device_sn_in_manager(registry, "ef56") == "EF56"
    assert gcl.merge_studio_channel_map_into_device_registry(registry, studio) == 2
    assert registry.ctrl_to_dev_obj["q01X"] is odd


def test_a_device_without_enable_stops_the_merge(registry):
    del registry.dev_obj["AB12"].enable
    studio = {"qubit": {"q01": {"X": {"device_sn": "AB12", "channel_group": "g", "device_channel": "C"}}}}
    with pytest.raises(AttributeError):
        gcl.merge_studio_channel_map_into_device_registry(registry, studio)
    assert registry.ctrl_to_dev_chl["q01X"] == "C"


@pytest.mark.parametrize("cell, expected", [
    (None, None), ("AB12", None), ([1], None),
    ({"device_sn": " a ", "channel_group": " g ", "device_channel": 3},
     {"device_sn": "a", "channel_group": "g", "device_channel": "3"}),
    ({"device_sn": "a", "channel_group": "", "device_channel": "c"}, None),
    ({"device_sn": "a", "channel_group": "g", "device_channel": 0}, None),
    ({"device_sn": "a", "channel_group": "g"}, None),
])
def test_leaf_normalization(cell, expected):
    assert gcl.normalize_channel_mapping_leaf(cell) == expected


@pytest.mark.parametrize("sn, expected", [("AB12", "AB12"), (" ab12 ", "AB12"), ("", None),
                                          (None, None), ("zz", None)])
def test_serial_resolution(registry, sn, expected):
    assert gcl.resolve_device_sn_in_manager(registry, sn) == expected


def test_control_channel_key_and_annotations():
    assert gcl.studio_control_channel_key("qubit", "q01", "X") == "q01X"
    with pytest.raises(TypeError, match="Argument 'entity_id'"):
        gcl.studio_control_channel_key("qubit", 1, "X")
    assert gcl.merge_studio_channel_map_into_device_registry.__annotations__ == {"dm": "DeviceRegistry"}
    with pytest.raises(TypeError):
        gcl.merge_studio_channel_map_into_device_registry(None, {}, None)
