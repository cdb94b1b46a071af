import copy
from collections import OrderedDict
from types import MappingProxyType

import pytest

from solvarin_host_client.utils import device_patch_schema as d

S = {"model": "M1",
     "persist_keys": {"addr": {"title": "Address"}},
     "update_keys": {
         "sampling_rate": {"kind": "compound", "axes": ["xy", "z"], "title": "SR", "unit": "Hz"},
         "channels": {"kind": "per_device_channel", "device_channels": ["CH1"],
                      "fields": ["Output", "TrigDelay"]}},
     "channel_ui_roles": {"CH1": "XY"}}
V = {"addr": "1.2.3.4", "sampling_rate": {"xy": 2.0}, "channels": {"CH1": {"Output": True}}}


def rows_of(payload):
    return {row["id"]: row for group in payload["groups"] for row in group["fields"]}


def expand(key, spec, values, readonly=False, roles=None, source="update"):
    return d._expand_one_top_key(key, spec, values, source=source, default_readonly=readonly,
                                 schema_channel_roles=roles)


def test_constants():
    assert d.SCHEMA_VERSION == 1
    assert [d.KIND_SCALAR, d.KIND_COMPOUND, d.KIND_SLOTS, d.KIND_MAP, d.KIND_PER_DEVICE_CHANNEL,
            d.KIND_PER_DEVICE_CHANNEL_SCALAR, d.KIND_PER_ADC_CHANNEL, d.KIND_JSON] == [
        "scalar", "compound", "slots", "map", "per_device_channel", "per_device_channel_scalar",
        "per_adc_channel", "json"]


# --- the form payload ---------------------------------------------------------------

def test_payload_of_the_sample_schema():
    schema, values = copy.deepcopy(S), copy.deepcopy(V)
    payload = d.build_device_config_ui_payload(schema, values)
    assert schema == S and values == V
    assert list(payload) == ["schema_version", "connected", "model", "device_channel_groups",
                             "channel_ui_roles", "groups"]
    assert [payload[k] for k in list(payload)[:5]] == [1, False, "M1", {}, {"CH1": "XY"}]
    assert payload["groups"][0] == {
        "id": "persist", "title": "本地与连接（persist_file_keys）",
        "fields": [{"id": "addr", "title": "Address", "kind": "scalar", "dtype": "str",
                    "value": "1.2.3.4", "readonly": False,
                    "binding": {"type": "top_key", "key": "addr"}, "description": "",
                    "unit": "", "source": "persist"}]}
    update = payload["groups"][1]
    assert (update["id"], update["title"]) == ("update", "运行参数（update_device）")
    assert [row["id"] for row in update["fields"]] == [
        "sampling_rate.xy", "sampling_rate.z", "channels.CH1.Output", "channels.CH1.TrigDelay"]
    assert all(row["readonly"] for row in update["fields"])
    output = rows_of(payload)["channels.CH1.Output"]
    assert (output["title"], output["dtype"], output["value"]) == ("CH1 — Output", "bool", True)
    assert output["binding"] == {"type": "channel_field", "key": "channels", "channel": "CH1",
                                 "channel_field": "Output", "applicable": True,
                                 "channel_role": "XY"}
    assert list(output["binding"]) == ["type", "key", "channel", "channel_field", "applicable",
                                       "channel_role"]
    axis = rows_of(payload)["sampling_rate.xy"]
    assert list(axis) == ["id", "title", "kind", "dtype", "value", "readonly", "binding",
                          "description", "unit", "source"]
    assert (axis["title"], axis["dtype"], axis["unit"]) == ("SR — xy", "float", "Hz")


def test_round_trip_through_collation_and_merge():
    payload = d.build_device_config_ui_payload(S, V)
    rows = rows_of(payload)
    patches = [{"binding": rows["sampling_rate.z"]["binding"], "value": 3.0},
               {"binding": rows["channels.CH1.TrigDelay"]["binding"], "value": 4.0}]
    updates = d.collate_updates_from_bindings(patches)
    assert updates == {"sampling_rate": {"z": 3.0}, "channels": {"CH1": {"TrigDelay": 4.0}}}
    before = copy.deepcopy(V)
    merged = d.merge_updates_with_device_state(updates, V, S)
    assert merged == {"sampling_rate": {"xy": 2.0, "z": 3.0},
                      "channels": {"CH1": {"Output": True, "TrigDelay": 4.0}}}
    assert V == before
    assert d.validate_patches_against_schema(S, updates) is None
    with pytest.raises(ValueError) as caught:
        d.validate_patches_against_schema(S, {"foo": 1})
    assert str(caught.value) == "未知参数键 'foo'，不在本机 schema 的 persist/update 中"


def test_empty_schema_and_connected_flag():
    assert d.build_device_config_ui_payload({}, {}) == {
        "schema_version": 1, "connected": False, "model": None, "device_channel_groups": {},
        "channel_ui_roles": {}, "groups": []}
    schema = {"persist_keys": {"a": {}}, "update_keys": {"b": {}, "c": {"readonly": False},
                                                         "e": {"readonly": True}}}
    for connected, expected in [(False, [False, True, False, True]),
                                (1, [False, False, False, True])]:
        payload = d.build_device_config_ui_payload(schema, {}, connected=connected)
        assert payload["connected"] is bool(connected)
        assert [row["readonly"] for row in rows_of(payload).values()] == expected


def test_segments_and_the_rest():
    schema = {"update_keys": {"a": {}, "b": {}, "c": {}, "x": {"kind": "compound"}},
              "update_key_groups": [
                  "not a segment",
                  {"keys": ["b", "missing", "b"]},
                  {"id": 5, "title": "Five", "description": "about", "keys": ["a", "b"]},
                  {"id": "empty", "keys": ["x"]},
                  {"id": "nokeys", "keys": ("c",)}]}
    payload = d.build_device_config_ui_payload(schema, {}, connected=True)
    groups = payload["groups"]
    assert [(g["id"], g["title"]) for g in groups] == [
        ("update_1", "update_1"), ("5", "Five"), ("update_other", "其他运行参数")]
    assert [r["id"] for r in groups[0]["fields"]] == ["b"]
    assert [(r["id"], r["source"]) for r in groups[1]["fields"]] == [("a", "5"), ("b", "5")]
    assert groups[1]["description"] == "about" and "description" not in groups[0]
    assert list(groups[1]) == ["id", "title", "fields", "description"]
    assert groups[2]["description"] == "未在上文分组中声明的 update_keys。"
    assert [r["id"] for r in groups[2]["fields"]] == ["c"]


@pytest.mark.parametrize("segments", [[], (), "a", None])
def test_unusable_segments_give_one_update_group(segments):
    payload = d.build_device_config_ui_payload(
        {"update_keys": {"a": {}}, "update_key_groups": segments}, {})
    assert [g["id"] for g in payload["groups"]] == ["update"]


def test_schema_roles_are_text_and_spec_roles_override_per_spec():
    schema = {"channel_ui_roles": {"Q1": "XY", "Q2": None, 3: "M"},
              "update_keys": {"delay": {"kind": "per_device_channel_scalar",
                                        "device_channels": ["Q1", 3],
                                        "channel_ui_roles": {"Q1": "Z", 3: None}}}}
    payload = d.build_device_config_ui_payload(schema, {})
    assert payload["channel_ui_roles"] == {"Q1": "XY", "3": "M"}
    assert [r["binding"]["channel_role"] for r in payload["groups"][0]["fields"]] == ["Z", "M"]


def test_bad_spec_values_abort_the_payload():
    for spec in [{"options": ["a"]}, {"dtype": 3}, None]:
        with pytest.raises(TypeError):
            d.build_device_config_ui_payload({"update_keys": {"k": spec}}, {})


# --- specs, read-only verdicts, scalar rows, roles ------------------------------------

def test_normalize_field_spec():
    assert list(d.normalize_field_spec("k", {}).items()) == [
        ("kind", "scalar"), ("dtype", "str"), ("title", "k"), ("description", ""),
        ("readonly", None)]
    assert "dtype" not in d.normalize_field_spec("k", {"kind": "map"})
    assert d.normalize_field_spec("k", {"kind": "json"})["dtype"] == "str"
    spec = {"dtype": None, "title": "", "x": 1}
    result = d.normalize_field_spec("k", spec)
    assert list(result) == ["dtype", "title", "x", "kind", "description", "readonly"]
    assert result["dtype"] is None and result["title"] == "" and result is not spec
    assert spec == {"dtype": None, "title": "", "x": 1}
    with pytest.raises(TypeError):
        d.normalize_field_spec("k", None)
    with pytest.raises(TypeError):
        d.normalize_field_spec(type("S", (str,), {})("k"), {})


@pytest.mark.parametrize("spec, default, expected", [
    ({"readonly": None}, True, True), ({"readonly": False}, True, False),
    ({"readonly": 0}, True, False), ({}, False, False), ({"readonly": "yes"}, False, True),
    ({}, [1], True),
])
def test_effective_readonly(spec, default, expected):
    assert d._effective_readonly(spec, default) is expected


def test_scalar_field():
    row = d._scalar_field(id_="a", title="A", dtype="int", value=0, readonly=0,
                          binding={"type": "top_key", "key": "a"}, min_v=0, source="persist")
    assert row == {"id": "a", "title": "A", "kind": "scalar", "dtype": "int", "value": 0,
                   "readonly": False, "binding": {"type": "top_key", "key": "a"},
                   "description": "", "unit": "", "source": "persist", "min": 0}
    with pytest.raises(TypeError) as caught:
        d._scalar_field(id_="a", title="A", dtype="int", value=0, readonly=0, binding={},
                        options=[1], source="s")
    assert str(caught.value) == "Argument 'options' has incorrect type (expected dict, got list)"
    with pytest.raises(TypeError):
        d._scalar_field(id_="a", title="A", dtype="int", value=0, readonly=0, binding={})


def test_merged_channel_roles():
    schema_roles = {"Q1": "XY", "Q2": "Z"}
    merged = d._merged_channel_roles({"channel_ui_roles": {"Q1": None, "Q2": "M", 7: 8}},
                                     schema_roles)
    assert merged == {"Q1": "XY", "Q2": "M", "7": "8"} and schema_roles == {"Q1": "XY", "Q2": "Z"}
    assert d._merged_channel_roles({}, None) == {}


@pytest.mark.parametrize("function, args, expected", [
    (d._map_entry_applicable, ("c1", {}, {}), True),
    (d._map_entry_applicable, ("c1", {"map_entry_applies_to_roles": "ADC"}, {}), True),
    (d._map_entry_applicable, ("c1", {"map_entry_applies_to_roles": ["ADC"]}, {"c1": "ADC"}), True),
    (d._map_entry_applicable, ("c1", {"map_entry_applies_to_roles": ("ADC",)}, {"c1": "XY"}), False),
    (d._map_entry_applicable, ("c1", {"map_entry_applies_to_roles": ["ADC"]}, {}), False),
    (d._per_channel_field_applicable, ("c1", "f", {"field_applies_to": {"f": []}}, {"c1": "X"}),
     False),
    (d._per_channel_field_applicable, ("c1", "f", {"field_applies_to": {"f": "X"}}, {}), True),
    (d._per_channel_field_applicable, ("c1", "g", {"field_applies_to": {"f": ["X"]}}, {}), True),
    (d._per_channel_field_applicable, ("c1", "f", {"field_applies_to": ["f"]}, {}), True),
    (d._per_channel_field_applicable, ("c1", "f", {"field_applies_to": {"f": ["X"]}}, {}), False),
    (d._scalar_channel_row_applicable, ("c1", {"applies_to_roles": []}, {}), True),
    (d._scalar_channel_row_applicable, ("c1", {"applies_to_roles": ["XY", "Z"]}, {"c1": "Z"}),
     True),
    (d._scalar_channel_row_applicable, ("c1", {"applies_to_roles": ["XY"]}, {"c1": "M"}), False),
])
def test_role_filters(function, args, expected):
    assert function(*args) is expected


def test_role_filters_take_only_text_names():
    with pytest.raises(TypeError):
        d._map_entry_applicable(1, {}, {})
    with pytest.raises(TypeError):
        d._per_channel_field_applicable("c", 2, {}, {})


# --- rows of each kind ----------------------------------------------------------------

@pytest.mark.parametrize("kind", ["compound", "slots"])
def test_axis_rows(kind):
    spec = {"kind": kind, "axes": ["xy", "z", 0], "title": "SR", "min": 0, "options": {1: "a"}}
    rows = expand("sampling_rate", spec, {"sampling_rate": {"xy": 2.0, 0: 7}})
    assert [(r["id"], r["title"], r["value"]) for r in rows] == [
        ("sampling_rate.xy", "SR — xy", 2.0), ("sampling_rate.z", "SR — z", None),
        ("sampling_rate.0", "SR — 0", 7)]
    assert rows[2]["binding"] == {"type": "compound_axis", "key": "sampling_rate", "axis": 0}
    assert all(r["dtype"] == "float" and r["min"] == 0 and r["options"] == {1: "a"} for r in rows)
    assert expand("k", {"kind": kind}, {}) == [] and expand("k", {"kind": kind, "axes": None}, {}) == []
    assert [r["value"] for r in expand("k", {"kind": kind, "axes": ["a"]}, {"k": [1]})] == [None]


def test_map_rows_with_listed_keys_and_role_filter():
    spec = {"kind": "map", "keys": ["A1", "A2", "A3", 0], "map_entry_applies_to_roles": ["ADC"],
            "min": 1, "options": {"x": "X"}}
    values = {"m": {"A1": 5, "A2": 6, "A3": 7, 0: "int", "0": "text"}}
    rows = expand("m", spec, values, roles={"A1": "ADC", "A2": "XY", "0": "ADC"})
    assert [(r["id"], r["value"], r["readonly"]) for r in rows] == [
        ("m.A1", 5, False), ("m.A2", None, True), ("m.A3", None, True), ("m.0", "int", False)]
    assert rows[1]["binding"] == {"type": "map_entry", "key": "m", "map_key": "A2",
                                  "applicable": False, "channel_role": "XY"}
    assert "channel_role" not in rows[2]["binding"]
    assert all("min" not in r and r["options"] == {"x": "X"} and r["dtype"] == "str" for r in rows)
    open_rows = expand("m", {"kind": "map", "keys": ["A9", 1]}, {"m": {"1": "one"}})
    assert [(r["value"], r["binding"]["applicable"]) for r in open_rows] == [(None, True),
                                                                             ("one", True)]
    assert expand("m", {"kind": "map", "keys": []}, values) == []


@pytest.mark.parametrize("spec, snapshot, value", [
    ({"kind": "map", "keys": ("a",)}, {"m": {"a": 1}}, {"a": 1}),
    ({"kind": "map"}, {"m": None}, {}),
    ({"kind": "map", "title": 5}, {"m": [1]}, {}),
    ({"kind": "per_adc_channel"}, {"m": [1, 2]}, [1, 2]),
    ({"kind": "per_adc_channel"}, {}, None),
])
def test_json_rows(spec, snapshot, value):
    (row,) = expand("m", spec, snapshot)
    assert list(row) == ["id", "title", "kind", "dtype", "value", "readonly", "binding",
                         "description", "source"]
    assert (row["id"], row["kind"], row["dtype"], row["binding"]) == (
        "m", "json", "json", {"type": "top_key", "key": "m"})
    assert row["title"] == spec.get("title", "m") and row["value"] == value
    if spec["kind"] == "map" and isinstance(snapshot["m"], dict):
        assert row["value"] is snapshot["m"]


@pytest.mark.parametrize("spec, dtype", [
    ({"kind": "json"}, "str"), ({"kind": "json", "dtype": "int"}, "int"),
    ({"kind": "custom"}, "str"), ({"kind": None}, "str"), ({}, "str"),
])
def test_other_kinds_take_the_scalar_row(spec, dtype):
    value = {"nested": [1]}
    (row,) = expand("k", {**spec, "max": 0, "title": 3, "unit": 4}, {"k": value})
    assert row["kind"] == "scalar" and row["dtype"] == dtype and row["value"] is value
    assert row["max"] == 0 and row["title"] == "3" and row["unit"] == "4"


def test_channel_field_rows():
    spec = {"kind": "per_device_channel", "title": "ignored", "description": "d",
            "device_channels": ["c1", 2, "c3"], "fields": ["Output", "TrigDelay", "DelayMode", "output"],
            "field_applies_to": {"TrigDelay": ["ADC"]}}
    values = {"channels": {"c1": {"Output": False, "TrigDelay": 3}, 2: None, "2": {"Output": True},
                           "c3": [1]}}
    rows = expand("channels", spec, values, roles={"c1": "ADC", "2": "XY"})
    assert [r["id"] for r in rows[:4]] == ["channels.c1.Output", "channels.c1.TrigDelay",
                                          "channels.c1.DelayMode", "channels.c1.output"]
    assert [(r["dtype"], r["unit"]) for r in rows[:4]] == [("bool", ""), ("float", "ns"),
                                                           ("str", "ns"), ("str", "")]
    assert [r["value"] for r in rows] == [False, 3, None, None, True, None, None, None,
                                          None, None, None, None]
    assert [r["readonly"] for r in rows] == [False, False, False, False, False, True, False,
                                             False, False, True, False, False]
    assert rows[4]["title"] == "2 — Output" and rows[4]["binding"]["channel"] == "2"
    assert all(r["description"] == "d" and "options" not in r for r in rows)
    assert "channel_role" not in rows[8]["binding"]
    assert expand("channels", {"kind": "per_device_channel", "device_channels": ["c"]}, {}) == []


def test_channel_scalar_rows():
    spec = {"kind": "per_device_channel_scalar", "device_channels": ["c1", 1, "c3"],
            "applies_to_roles": ["XY"], "unit": "ns", "title": "Delay"}
    rows = expand("channel_trigger_delay", spec,
                  {"channel_trigger_delay": {"c1": 5, 1: None, "1": 6, "c3": 7}},
                  roles={"c1": "XY", "1": "XY", "c3": "Z"})
    assert [(r["id"], r["title"], r["value"], r["readonly"]) for r in rows] == [
        ("channel_trigger_delay.c1", "Delay — c1", 5, False),
        ("channel_trigger_delay.1", "Delay — 1", 6, False),
        ("channel_trigger_delay.c3", "Delay — c3", None, True)]
    assert all(r["dtype"] == "float" and r["unit"] == "ns" for r in rows)
    assert rows[2]["binding"] == {"type": "per_channel_scalar", "key": "channel_trigger_delay",
                                  "channel": "c3", "applicable": False, "channel_role": "Z"}
    with pytest.raises(TypeError):
        expand("d", {"kind": "per_device_channel_scalar", "device_channels": ["c"], "dtype": 1}, {})


def test_read_only_verdict_covers_every_row():
    spec = {"kind": "map", "keys": ["a"]}
    assert [r["readonly"] for r in expand("m", spec, {}, readonly=True)] == [True]


@pytest.mark.parametrize("kwargs", [
    {"source": type("S", (str,), {})("s"), "default_readonly": False},
    {"default_readonly": False},
    {"source": "s"},
])
def test_expand_one_top_key_arguments(kwargs):
    with pytest.raises(TypeError):
        d._expand_one_top_key("k", {}, {}, **kwargs)


def test_expand_group():
    group = d._expand_group("g", "G", {"a": {}, "x": {"kind": "compound"}}, {"a": 1},
                            default_readonly=0, group_description="")
    assert group == {"id": "g", "title": "G", "fields": [
        {"id": "a", "title": "a", "kind": "scalar", "dtype": "str", "value": 1,
         "readonly": False, "binding": {"type": "top_key", "key": "a"}, "description": "",
         "unit": "", "source": "g"}]}
    assert d._expand_group("g", "G", None, {}, default_readonly=True) is None
    with pytest.raises(TypeError):
        d._expand_group(1, "G", {}, {}, default_readonly=True)


# --- collation and validation ---------------------------------------------------------

def top(key, value):
    return {"binding": {"type": "top_key", "key": key}, "value": value}


def axis(key, ax, value):
    return {"binding": {"type": "compound_axis", "key": key, "axis": ax}, "value": value}


@pytest.mark.parametrize("patches, expected", [
    ([], {}),
    ([{"value": 1}, {"binding": None}, {"binding": {"type": "other"}}, {"binding": {}}], {}),
    ([{"binding": {"type": "top_key", "key": "k"}}], {"k": None}),
    ([top("a", 1), top("b", 2), top("a", 3)], {"a": 3, "b": 2}),
    ([top("K", {"a": 1, "b": 2}), axis("K", "b", 5)], {"K": {"a": 1, "b": 5}}),
    ([axis("K", "b", 5), top("K", {"a": 1, "b": 2})], {"K": {"a": 1, "b": 5}}),
    ([top("K", 3), axis("K", "b", 5)], {"K": {"b": 5}}),
    ([top("K", 1), top("L", 2), axis("K", "x", 0)], {"L": 2, "K": {"x": 0}}),
    ([{"binding": {"type": "map_entry", "key": "m", "map_key": "a", "applicable": False}},
      {"binding": {"type": "map_entry", "key": "m", "map_key": "b", "applicable": 0}, "value": 1},
      {"binding": {"type": "map_entry", "key": "m", "map_key": "c"}, "value": 2}],
     {"m": {"b": 1, "c": 2}}),
    ([{"binding": {"type": "channel_field", "key": "other", "channel": "c3",
                   "channel_field": "f"}, "value": 1},
      top("channels", {"c1": 7, "c2": {"gain": 1}})],
     {"channels": {"c1": {}, "c2": {"gain": 1}, "c3": {"f": 1}}}),
    ([top("channels", {"c1": 7})], {"channels": {"c1": 7}}),
    ([{"binding": {"type": "per_channel_scalar", "key": "x", "channel": "c1"}, "value": 4},
      {"binding": {"type": "per_channel_scalar", "channel": "c2", "applicable": False},
       "value": 5},
      top("channel_trigger_delay", {"c0": 1, "c1": 2})],
     {"channel_trigger_delay": {"c0": 1, "c1": 4}}),
    ([axis("K", "a", 1), {"binding": {"type": "map_entry", "key": "K", "map_key": "a"},
                          "value": 2}], {"K": {"a": 2}}),
])
def test_collate(patches, expected):
    original = copy.deepcopy(patches)
    result = d.collate_updates_from_bindings(patches)
    assert result == expected and list(result) == list(expected)
    assert patches == original


def test_collate_keeps_values_and_copies_containers():
    whole = {"a": 1}
    value = [1, 2]
    result = d.collate_updates_from_bindings([top("K", whole), axis("K", "b", value),
                                              top("X", value)])
    assert result["K"] is not whole and whole == {"a": 1}
    assert result["K"]["b"] is value and result["X"] is value


class ListSub(list):
    pass


@pytest.mark.parametrize("patches, error", [
    (None, TypeError), ((top("a", 1),), TypeError), (ListSub(), TypeError),
    ([None], AttributeError), ([[1]], TypeError), ([{"binding": [1]}], AttributeError),
    ([{"binding": {"type": "compound_axis", "key": "k"}}], KeyError),
    ([{"binding": {"type": "channel_field", "channel": "c"}}], KeyError),
    ([axis(3, "a", 1)], TypeError),
])
def test_collate_errors(patches, error):
    with pytest.raises(error) as caught:
        d.collate_updates_from_bindings(patches)
    if patches is None:
        assert "patches" in str(caught.value) and "list" in str(caught.value)
    if error is KeyError:
        assert caught.value.args[0] in ("axis", "channel_field")


@pytest.mark.parametrize("updates, flags, bad", [
    ({"addr": 1, "sampling_rate": 2, "sn": 3, "name": 4, "model": 5}, {}, None),
    ({}, {"allow_persist": False, "allow_update": False}, None),
    (["addr"], {"allow_persist": False}, "addr"),
    ({"sampling_rate": 1, "addr": 2}, {"allow_update": False}, "sampling_rate"),
    ({"sn": 1, "x": 2, "y": 3}, {"allow_persist": False, "allow_update": False}, "x"),
    ({"both": 1}, {"allow_update": False}, None),
    ({"both": 1}, {"allow_persist": ""}, None),
])
def test_validate(updates, flags, bad):
    schema = {"persist_keys": {"addr": {}, "both": {}}, "update_keys": {"sampling_rate": {},
                                                                         "both": {}}}
    if bad is None:
        assert d.validate_patches_against_schema(schema, updates, **flags) is None
    else:
        with pytest.raises(ValueError) as caught:
            d.validate_patches_against_schema(schema, updates, **flags)
        assert str(caught.value) == f"未知参数键 {bad!r}，不在本机 schema 的 persist/update 中"


def test_validate_errors():
    with pytest.raises(AttributeError):
        d.validate_patches_against_schema({"update_keys": ["a"]}, {})
    with pytest.raises(TypeError):
        d.validate_patches_against_schema({}, 5)


# --- merging with the device state ------------------------------------------------------

@pytest.mark.parametrize("spec, new, cur, expected", [
    ({"kind": "compound"}, {"b": 5}, {"a": 1, "b": 2, "c": 3}, {"a": 1, "b": 5, "c": 3}),
    ({"kind": "slots"}, {"d": 5}, {"a": 1}, {"a": 1, "d": 5}),
    ({"kind": "per_device_channel_scalar"}, {"c1": 10}, {"c1": 0, "c2": 0}, {"c1": 10, "c2": 0}),
    ({"kind": "map", "keys": []}, {"x": 1}, {"y": 2}, {"y": 2, "x": 1}),
    ({"kind": "map"}, {"x": 1}, {"y": 2}, {"x": 1}),
    ({"kind": "per_device_channel"},
     {"c1": {"gain": 5}, "c3": {"gain": 7}}, {"c1": {"gain": 1, "offset": 2}, "c2": 9},
     {"c1": {"gain": 5, "offset": 2}, "c2": {}, "c3": {"gain": 7}}),
    ({"kind": "per_device_channel"}, {"c1": None}, {"c1": {"g": 1}}, {"c1": None}),
    ({"kind": "compound"}, {"b": 5}, [1], {"b": 5}),
    ({"kind": "compound"}, 7, {"a": 1}, 7),
    ({}, {"b": 5}, {"a": 1}, {"b": 5}),
    ({"kind": "per_adc_channel"}, {"b": 5}, {"a": 1}, {"b": 5}),
])
def test_merge(spec, new, cur, expected):
    schema = {"update_keys": {"K": spec}}
    current = {"K": cur, "other": 1}
    snapshot = copy.deepcopy(current)
    result = d.merge_updates_with_device_state({"K": new}, current, schema)
    assert result == {"K": expected} and list(result["K"] if isinstance(expected, dict)
                                              else []) == list(expected if isinstance(expected, dict) else [])
    assert current == snapshot
    if expected is new:
        assert result["K"] is new


def test_merge_takes_the_update_keys_spec_and_dictionary_subclasses():
    schema = {"persist_keys": {"K": {"kind": "compound"}}, "update_keys": {"K": {"kind": "scalar"}}}
    assert d.merge_updates_with_device_state({"K": {"b": 1}}, {"K": {"a": 0}}, schema) == {
        "K": {"b": 1}}
    schema = {"update_keys": {"K": {"kind": "compound"}}}
    merged = d.merge_updates_with_device_state(OrderedDict(K=OrderedDict(b=1)),
                                               {"K": OrderedDict(a=0)}, schema)
    assert type(merged["K"]) is dict and merged["K"] == {"a": 0, "b": 1}


def test_merge_errors():
    assert d.merge_updates_with_device_state({}, None, {}) == {}
    with pytest.raises(AttributeError):
        d.merge_updates_with_device_state({"a": 1}, None, {})
    with pytest.raises(AttributeError):
        d.merge_updates_with_device_state({"a": 1}, {}, None)
    with pytest.raises((TypeError, ValueError)):
        d.merge_updates_with_device_state(5, {}, {})


# --- defaults for missing update keys ------------------------------------------------

def test_ensure_update_keys_defaults():
    schema = {"persist_keys": {"p": {}}, "update_keys": {
        "gain": {"dtype": "float"},
        "kept": {"dtype": "float"},
        "none": {"dtype": "int"},
        "mode": {"dtype": "enum", "options": {"a": "A", "b": "B"}},
        "sr": {"kind": "compound", "axes": ["xy", "z", 1]},
        "m": {"kind": "map", "keys": ["a", "b"], "dtype": "float"},
        "channels": {"kind": "per_device_channel", "device_channels": ["c1", "c2"],
                     "fields": ["Output", "f1", "output"]},
        "delay": {"kind": "per_device_channel_scalar", "device_channels": ["c1"], "dtype": "int"},
        "adc": {"kind": "per_adc_channel", "device_channels": ["a1", 2]},
        "blob": {"kind": "json"},
        "custom": {"kind": "custom"},
        "bad": "not a spec"}}
    data = {"kept": 0, "none": None, "x": 1}
    assert d.ensure_update_keys_defaults(schema, data) is None
    assert list(data) == ["kept", "none", "x", "gain", "mode", "sr", "m", "channels", "delay",
                          "adc", "blob"]
    assert data == {"kept": 0, "none": 0, "x": 1, "gain": 0.0, "mode": "a",
                    "sr": {"xy": 0.0, "z": 0.0, "1": 0.0}, "m": {"a": 0.0, "b": 0.0},
                    "channels": {"c1": {"Output": False, "f1": 0.0, "output": 0.0},
                                 "c2": {"Output": False, "f1": 0.0, "output": 0.0}},
                    "delay": {"c1": 0}, "adc": {"a1": [], 2: []}, "blob": {}}
    assert data["channels"]["c1"] is not data["channels"]["c2"]
    assert data["adc"]["a1"] is not data["adc"][2]
    again = copy.deepcopy(data)
    d.ensure_update_keys_defaults(schema, data)
    assert data == again


@pytest.mark.parametrize("schema", [None, {}, {"update_keys": None}, {"update_keys": [1]}, 5])
def test_ensure_defaults_leaves_the_snapshot_for_an_unusable_schema(schema):
    data = {"a": None}
    d.ensure_update_keys_defaults(schema, data)
    assert data == {"a": None}


def test_ensure_defaults_refuses_a_non_dict_snapshot():
    with pytest.raises(TypeError):
        d.ensure_update_keys_defaults({"update_keys": {"a": {}}}, None)
    data = {}
    d.ensure_update_keys_defaults(MappingProxyType({"update_keys": {"a": {}}}), data)
    assert data == {"a": ""}


@pytest.mark.parametrize("builder, spec, expected", [
    (d._default_scalar_for_update_spec, {"dtype": "bool"}, False),
    (d._default_scalar_for_update_spec, {"dtype": "enum", "options": {}}, None),
    (d._default_scalar_for_update_spec, {"dtype": "enum", "options": ["a"]}, None),
    (d._default_scalar_for_update_spec, {"dtype": "Bool"}, ""),
    (d._default_scalar_for_update_spec, {}, ""),
    (d._default_compound_or_slots, {"axes": ["a"], "dtype": "str"}, {"a": 0.0}),
    (d._default_compound_or_slots, {"axes": ["a"], "dtype": "int"}, {"a": 0}),
    (d._default_compound_or_slots, {"axes": ["a"], "dtype": "bool"}, {"a": False}),
    (d._default_compound_or_slots, {"axes": ["a"], "dtype": "enum", "options": {"x": 1}},
     {"a": "x"}),
    (d._default_map_from_spec, {"keys": ["a", "b"]}, {"a": "", "b": ""}),
    (d._default_map_from_spec, {"keys": ("a",)}, {}),
    (d._default_map_from_spec, {"keys": [1], "dtype": "int"}, {"1": 0}),
    (d._default_per_device_channel_scalar, {"device_channels": ["c1"]}, {"c1": 0.0}),
    (d._default_per_device_channel_scalar, {"device_channels": ["c1"], "dtype": "bool"},
     {"c1": 0.0}),
    (d._default_per_device_channel, {"device_channels": [1], "fields": ["Delay"]},
     {"1": {"Delay": 0.0}}),
])
def test_placeholder_builders(builder, spec, expected):
    result = builder(spec=spec)
    assert result == expected and type(result) is type(expected)


# --- refreshing and compacting ----------------------------------------------------------

def form(*bindings, value="old"):
    return {"groups": [{"id": "g", "fields": [{"id": str(i), "value": value, "binding": b}
                                              for i, b in enumerate(bindings)]}]}


@pytest.mark.parametrize("binding, snapshot, expected", [
    ({"type": "top_key", "key": "k"}, {}, None),
    ({"type": "top_key"}, {"k": 1}, "old"),
    ({"type": "compound_axis", "key": "k", "axis": "a"}, {"k": 3}, None),
    ({"type": "compound_axis", "key": "k", "axis": "a"}, {"k": {"b": 1}}, None),
    ({"type": "compound_axis", "key": "k", "axis": 1}, {"k": {1: 2, "1": 3}}, 2),
    ({"type": "map_entry", "key": "k", "map_key": 1}, {"k": {"1": 5}}, 5),
    ({"type": "map_entry", "key": "k", "map_key": "1"}, {"k": {1: 5}}, None),
    ({"type": "map_entry", "key": "k", "map_key": 1}, {"k": {1: None, "1": 5}}, None),
    ({"type": "map_entry", "key": "k", "map_key": "a"}, {"k": MappingProxyType({"a": 1})}, None),
    ({"type": "channel_field", "key": "ch", "channel": "c", "channel_field": "f"},
     {"ch": {"c": {"f": 9}}}, 9),
    ({"type": "channel_field", "key": "ch", "channel": "c", "channel_field": "f"},
     {"ch": {"d": {"f": 9}}}, None),
    ({"type": "channel_field", "key": "ch", "channel": "c", "channel_field": "f"},
     {"ch": {"c": 4}}, None),
    ({"type": "per_channel_scalar", "key": "d", "channel": "c", "applicable": False},
     {"d": {"c": 2}}, 2),
    ({"type": "json", "key": "k"}, {"k": 1}, "old"),
    (None, {"k": 1}, "old"),
])
def test_overlay(binding, snapshot, expected):
    ui = form(binding)
    assert d.overlay_config_ui_field_values(ui, snapshot) is None
    assert ui["groups"][0]["fields"][0]["value"] == expected


def test_overlay_refreshes_a_built_form_like_a_new_build():
    payload = d.build_device_config_ui_payload(S, V)
    newer = {"addr": "5.6.7.8", "sampling_rate": {"xy": 1.0, "z": 8.0},
             "channels": {"CH1": {"Output": False, "TrigDelay": 2.0}}}
    d.overlay_config_ui_field_values(payload, newer)
    assert payload == d.build_device_config_ui_payload(S, newer)


@pytest.mark.parametrize("values", [None, [1], 5])
def test_overlay_ignores_a_snapshot_that_is_no_mapping(values):
    ui = form({"type": "top_key", "key": "k"})
    d.overlay_config_ui_field_values(ui, values)
    assert ui["groups"][0]["fields"][0]["value"] == "old"


def test_overlay_errors():
    with pytest.raises(TypeError):
        d.overlay_config_ui_field_values(None, {})
    ui = form({"type": "top_key", "key": "k"}, [1])
    with pytest.raises(AttributeError):
        d.overlay_config_ui_field_values(ui, {"k": 1})
    assert ui["groups"][0]["fields"][0]["value"] == 1
    d.overlay_config_ui_field_values({"groups": [1, {"fields": [2]}]}, {})


def test_compact():
    payload = d.build_device_config_ui_payload(S, V)
    payload["groups"][0]["description"] = "kept"
    payload["groups"][0]["fields"][0]["description"] = "also kept"
    payload["groups"].append("not a group")
    before = copy.deepcopy(payload)
    compact = d.compact_config_ui_for_transport(payload)
    assert payload == before
    assert list(compact) == ["schema_version", "connected", "model", "channel_ui_roles", "groups"]
    assert list(compact["groups"][0]) == ["id", "title", "fields", "description"]
    first = compact["groups"][0]["fields"][0]
    assert "source" not in first and first["description"] == "also kept"
    second = compact["groups"][1]["fields"][0]
    assert list(second) == ["id", "title", "kind", "dtype", "value", "readonly", "binding", "unit"]
    assert second["binding"] is payload["groups"][1]["fields"][0]["binding"]
    assert compact["channel_ui_roles"] is payload["channel_ui_roles"]
    assert len(compact["groups"]) == 2


def test_compact_edges():
    empty = {}
    assert d.compact_config_ui_for_transport(empty) is empty
    assert d.compact_config_ui_for_transport({"connected": 1, "device_channel_groups": {"a": 1},
                                              "x": 2}) == {
        "schema_version": None, "connected": True, "model": None, "channel_ui_roles": {},
        "groups": []}
    with pytest.raises(TypeError):
        d.compact_config_ui_for_transport([])
