"""The device registry: device files and index, driver objects, routing by control channel.

The driver plugin is a development plugin on the process-wide plugin registry: its driver
objects read their device file and record every call in the plugin module's CALLS.
"""
import json
import os
import sys
import threading
import types

import numpy as np
import pytest

from solvarin_host_client.utils import device_registry as dr
from solvarin_host_client.utils import local
from solvarin_host_client.utils.device_registry import DeviceRegistry

ALL_COMMANDS = ["connect", "run", "stop_trigger", "upload_waveforms",
                "upload_parametrized_waveforms", "set_adc_decision", "set_adc_decision_enable",
                "set_feedback_config"]

FAKE_PLUGIN = """\
    import json

    CALLS = []
    MODELS = ["M1"]
    COMMANDS = {}
    ANSWERS = {}

    class Device:
        def __init__(self, path, model):
            self.path = path
            self.load_file()

        def load_file(self):
            with open(self.path, encoding="utf-8") as f:
                data = json.load(f)
            self.sn, self.name, self.model = data["sn"], data.get("name"), data["model"]
            self.parameters = data.get("parameters", {})
            self.enable = self.parameters.get("enable", True)

        def setup_command(self):
            return COMMANDS.get(self.sn, ALL)

        def __getattr__(self, name):
            if name.startswith("_"):
                raise AttributeError(name)

            def call(*args, **kwargs):
                CALLS.append((self.sn, name, args, kwargs))
                answer = ANSWERS.get(name)
                return answer(*args) if answer else None
            return call

    class Main:
        plugin_name = "fake"

        def get_device_models(self):
            return MODELS

        def make_dev_obj(self, path, model):
            CALLS.append((None, "make_dev_obj", (path, model), {}))
            return Device(path, model)

        def set_device_config(self, model, form):
            form.add_string("addr", "Address", default="")
    """


@pytest.fixture
def cache(fresh_home, tmp_path):
    """The host cache directory, configured in host_client.ini."""
    path = tmp_path / "cache"
    local.set_cache_dir(str(path))
    return path


@pytest.fixture
def fake(dev_plugins, cache):
    """The fake driver plugin's module (CALLS, MODELS, COMMANDS, ANSWERS, Main)."""
    dev_plugins("fake", ["device_service_manager"], FAKE_PLUGIN.replace(
        "COMMANDS.get(self.sn, ALL)", f"COMMANDS.get(self.sn, {ALL_COMMANDS!r})"))
    from solvarin_client.plugin.plugin_registry import plugin_registry
    [plugin] = plugin_registry.get_plugins_by_hook("device_service_manager")  # loads it anew
    return sys.modules[type(plugin).__module__]


def write_device(directory, sn, *, model="M1", name="dev", **parameters):
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"{sn}.json"
    path.write_text(json.dumps({"sn": sn, "name": name, "model": model,
                                "parameters": parameters}), encoding="utf-8")
    return path


def calls(fake, name):
    return [(sn, args, kwargs) for sn, n, args, kwargs in fake.CALLS if n == name]


MEMBERS = [
    "group_control_scalars_by_sn", "group_control_channel_fields_by_sn", "__init__",
    "_load_device_index", "_save_device_index", "_get_device_from_table",
    "_plugin_name_for_model", "get_model_config_items", "get_plugin_status",
    "_read_group_devices_txt_sns", "_find_device_json_path", "get_dev_obj", "create_dev_obj",
    "_scan_devices_only", "get_devices_list_by_group", "scan", "add_device", "select_devices",
    "delete_device", "get_device", "get_devices_by_model", "get_mapping_by_group",
    "update_device_file", "connect", "stop_trigger", "update_device", "update_device_if_changed",
    "broadcast_update_device_if_changed", "get_device_runtime_state", "broadcast_update_device",
    "upload_waveforms", "upload_parametrized_waveforms", "run", "download_iq", "set_enable_z_dc",
    "set_disable_z_dc", "set_z_dc", "set_feedback_config", "set_adc_decision",
    "set_adc_decision_enable"]

AB12 = {"enable": True, "channel_map": {"CH1": "q01X", "CH2": "q01Z"},
        "addr": "10.0.0.2", "port": 5000}


# --- Construction ------------------------------------------------------------------------------

def test_construction(fake, cache):
    path = write_device(cache / "g1" / "devices", "AB12", **AB12)
    r = DeviceRegistry("g1")
    assert r.device_models == {"M1": "fake"}
    assert r.dev_sn == [{"sn": "AB12", "modified": os.path.getmtime(path), "name": "dev",
                         "model": "M1", "status": {"status": "offline", "data": {}},
                         "parameters": AB12}]
    assert r.dev_sn[0]["parameters"] is not r.dev_obj["AB12"].parameters
    assert r.ctrl_to_dev_chl == {"q01X": "CH1", "q01Z": "CH2"}
    assert r.dev_chl_to_ctrl == {"CH1": "q01X", "CH2": "q01Z"}
    assert r.ctrl_to_dev_obj["q01Z"] is r.dev_obj["AB12"]
    assert list(r.plugin_desc["fake"]) == [
        "name", "file_name", "description", "plugin_version", "plugin_version_display",
        "hooks", "device_models", "load_error"]
    assert r.plugin_desc["fake"]["plugin_version_display"] == "1.0.0"
    table = json.loads((cache / "g1" / "g1_mapping.json").read_text(encoding="utf-8"))
    mapping = table["tables"]["channel_mapping"]
    assert [c["name"] for c in mapping["columns"]] == [
        "control_channel", "device_sn", "name", "model", "address", "port", "device_channel"]
    assert all(c["data_type"] == "string" and c["default"] == "" and not c["required"]
               for c in mapping["columns"])
    assert mapping["rows"] == [["q01X", "AB12", "dev", "M1", "10.0.0.2", "5000", "CH1"],
                               ["q01Z", "AB12", "dev", "M1", "10.0.0.2", "5000", "CH2"]]
    assert not (cache / "g1" / "device_index.json").exists()
    assert r.get_mapping_by_group() == table
    assert "_last_updates_by_sn" not in vars(r)
    members = [k for k in vars(DeviceRegistry) if k == "__init__" or not k.startswith("__")]
    assert members == MEMBERS
    assert isinstance(vars(DeviceRegistry)["group_control_scalars_by_sn"], staticmethod)


def test_module_constants():
    assert dr.HOST_GROUP_DEVICES_TXT_FILENAME == "devices.txt"
    assert dr.LOCAL_DEVICES_JSON_SUBDIR == ("local_devices", "devices")
    assert dr._ACCUMULATING_UPDATE_KEYS == frozenset({"channels", "channel_trigger_delay",
                                                      "adc_demod"})
    assert isinstance(dr._ACCUMULATING_UPDATE_KEYS, frozenset)
    assert dr._MISSING_CACHE != None and dr._MISSING_CACHE == dr._MISSING_CACHE  # noqa: E711
    assert dr.HAS_PSUTIL is True and dr.psutil is sys.modules["psutil"]


@pytest.mark.parametrize("version, display", [
    ((1, 2, 3), "1.2.3"), ((1, 2, 3, "rc1"), "1.2.3rc1"), ((1, 2, 3, ""), "1.2.3"),
    ((1, 2, 3, 0), "1.2.3"), (["2", "0", "1", "b", "x"], "2.0.1b"), ("2.0", "2.0"),
    ((1, 2), "(1, 2)"),
])
def test_plugin_version_display(fake, version, display):
    fake.Main.plugin_version = version
    desc = DeviceRegistry("g1").plugin_desc["fake"]
    assert desc["plugin_version"] == version and desc["plugin_version_display"] == display


@pytest.mark.parametrize("answer, models, served, error", [
    (lambda: (_ for _ in ()).throw(ValueError("no models")), {}, [], "no models"),
    (lambda: None, {}, [], "'NoneType' object is not iterable"),
    (lambda: {"A": 1, "B": 2}, {"A": "fake", "B": "fake"}, {"A": 1, "B": 2}, None),
])
def test_plugin_models(fake, answer, models, served, error):
    fake.Main.get_device_models = lambda self: answer()
    r = DeviceRegistry("g1")
    assert r.device_models == models
    assert r.plugin_desc["fake"]["device_models"] == served
    assert r.plugin_desc["fake"]["load_error"] == error


def test_plugin_fallbacks_and_dev_dirs(fake, cache):
    fake.Main.hooks = []
    r = DeviceRegistry("lab/a")
    desc = r.plugin_desc["fake"]
    assert desc["hooks"] == ["device_service_manager"] and desc["file_name"] == "fake"
    assert desc["description"] == "No description."
    assert (cache / "lab" / "a" / "devices").is_dir()
    assert (cache / "lab" / "a" / "lab" / "a_mapping.json").is_file()
    assert r.group_dir == f"{cache}/lab/a" and r.group_dev_dir == f"{cache}/lab/a/devices"
    assert r.device_index_file == f"{cache}/lab/a/device_index.json"
    assert type(r.lock) is type(threading.Lock())


@pytest.mark.parametrize("name, error", [
    (None, TypeError), (5, TypeError), ("../x", ValueError), ("a/../../x", ValueError),
    ("/abs", ValueError),
])
def test_group_name_refused_before_anything(fake, cache, monkeypatch, name, error):
    asked = []
    monkeypatch.setattr(dr, "plugin_registry", types.SimpleNamespace(
        get_plugins_by_hook=lambda hook: asked.append(hook) or []))
    with pytest.raises(error) as caught:
        DeviceRegistry(name)
    if error is ValueError:
        assert str(caught.value) == (
            f"device_group_name must stay inside the host cache directory: {name!r}")
    assert asked == [] and list(cache.iterdir()) == []


def test_damaged_mapping_file_starts_empty(fake, cache, capsys):
    write_device(cache / "g1" / "devices", "AB12", **AB12)
    (cache / "g1" / "g1_mapping.json").write_text("{", encoding="utf-8")
    r = DeviceRegistry("g1")
    assert "Error loading database: " in capsys.readouterr().out
    table = json.loads((cache / "g1" / "g1_mapping.json").read_text(encoding="utf-8"))
    assert len(table["tables"]["channel_mapping"]["rows"]) == 2 and r.ctrl_to_dev_chl


def test_mapping_keeps_other_tables_and_defaults_missing_address(fake, cache):
    write_device(cache / "g1" / "devices", "AB12", channel_map={"CH1": 7})
    first = DeviceRegistry("g1")
    path = cache / "g1" / "g1_mapping.json"
    document = json.loads(path.read_text(encoding="utf-8"))
    document["tables"]["other"] = {"name": "other", "columns": [], "rows": [], "indexes": {}}
    path.write_text(json.dumps(document), encoding="utf-8")
    result = first.get_mapping_by_group(space_id=2.9, space_name=None)
    assert set(result["tables"]) == {"channel_mapping", "other"}
    assert result["tables"]["channel_mapping"]["rows"] == [[7, "AB12", "dev", "M1", "", "", "CH1"]]
    assert first.ctrl_to_dev_chl == {7: "CH1"}
    with pytest.raises(TypeError, match="space_id"):
        first.get_mapping_by_group(space_id="1")
    with pytest.raises(TypeError, match="space_name"):
        first.get_mapping_by_group(space_name=1)


# --- Device index -------------------------------------------------------------------------------

@pytest.mark.parametrize("content, printed", [(b"{}", False), (b"", True), (b"{x", True),
                                              (b"\xff", True)])
def test_index_load(fake, cache, capsys, content, printed):
    (cache / "g1").mkdir(parents=True)
    (cache / "g1" / "device_index.json").write_bytes(content)
    r = DeviceRegistry("g1")
    out = capsys.readouterr().out
    assert r.device_index == {}
    assert out.count("[DeviceRegistry] Failed to load device index: ") == int(printed)


def test_failed_index_save_keeps_the_old_file(fake, cache, capsys):
    r = DeviceRegistry("g1")
    assert r.add_device({"name": "a", "sn": "S1", "create_uid": 1}) is True
    capsys.readouterr()
    index = cache / "g1" / "device_index.json"
    before = index.read_text(encoding="utf-8")
    r.device_index["S2"] = {"bad": object()}
    r._save_device_index()
    assert capsys.readouterr().out.startswith("[DeviceRegistry] Failed to save device index: ")
    assert index.read_text(encoding="utf-8") == before
    del r.device_index["S2"]
    assert r.delete_device("S1") is True
    assert index.read_text(encoding="utf-8") == "{}"


# --- Adding and selecting -------------------------------------------------------------------------

def test_add_device(fake, cache):
    r = DeviceRegistry("g1")
    fake.CALLS.clear()
    assert r.add_device({"name": "仪器", "sn": "SN2", "model": "M1", "create_uid": 1,
                         "group_name": "g1", "parameters": {"addr": "1.2.3.4"}}) is True
    assert (cache / "g1" / "devices" / "SN2.json").read_text(encoding="utf-8") == (
        '{"sn": "SN2", "name": "\\u4eea\\u5668", "model": "M1", "parameters": {"enable": true}}')
    assert calls(fake, "update_device_file") == [
        ("SN2", (["addr", "name", "model", "sn", "enable"],
                 ["1.2.3.4", "仪器", "M1", "SN2", True]), {})]
    made = calls(fake, "make_dev_obj")
    assert [args[0].rsplit("/", 1)[1] for _, args, _ in made] == ["SN2.json"]
    assert r.dev_obj["SN2"].path == made[0][1][0] and [d["sn"] for d in r.dev_sn] == ["SN2"]
    assert r.dev_sn[0]["name"] == "仪器"
    text = (cache / "g1" / "device_index.json").read_text(encoding="utf-8")
    stamp = r.device_index["SN2"]["timestamp"]
    assert isinstance(stamp, int)
    assert text == ('{\n  "SN2": {\n    "sn": "SN2",\n    "name": "仪器",\n    "model": "M1",\n'
                    f'    "timestamp": {stamp},\n    "create_uid": 1\n  }}\n}}')
    assert r.create_dev_obj("SN2", "M1") is r.dev_obj["SN2"]


@pytest.mark.parametrize("device, result, out", [
    ({"name": "a", "sn": "S"}, ValueError, ""),
    ({"name": "a", "sn": "S", "create_uid": None}, True, ""),
    ({"name": "a", "sn": "S", "create_uid": 1, "group_name": None}, False,
     "Add device failed: 'model'\n"),
    ({"name": "a", "sn": "S", "create_uid": 1, "group_name": "g", "model": "nope"}, False,
     "Add device failed: Unknown device model 'nope'"),
])
def test_add_device_outcomes(fake, cache, capsys, device, result, out):
    r = DeviceRegistry("g1")
    capsys.readouterr()
    if result is ValueError:
        with pytest.raises(ValueError, match="^Missing required field$"):
            r.add_device(device)
        assert r.device_index == {}
    else:
        assert r.add_device(device) is result
        assert r.device_index["S"]["model"] is None or device.get("model")
    assert capsys.readouterr().out.startswith(out)
    assert not (cache / "g1" / "devices" / "S.json").exists()
    with pytest.raises(TypeError):
        r.add_device([])


def test_select_devices(fake, cache):
    devices = cache / "g1" / "devices"
    write_device(devices, "OLD")
    r = DeviceRegistry("g1")
    r.add_device({"name": "n", "sn": "NEW", "model": "M1", "create_uid": 1})
    r.add_device({"name": "o", "sn": "OLD", "model": "M1", "create_uid": 1})
    fake.CALLS.clear()
    assert r.select_devices(["NEW", "NEW", "UNKNOWN"]) is True
    assert not (devices / "OLD.json").exists() and list(r.device_index) == ["NEW"]
    assert [d["sn"] for d in r.dev_sn] == ["NEW"]
    assert calls(fake, "update_device_file") == []  # a new file has empty "parameters"
    r.select_devices([])
    assert r.device_index == {} and not (devices / "NEW.json").exists()
    with pytest.raises(TypeError):
        r.select_devices(("NEW",))


def test_select_pushes_the_files_parameters(fake, cache):
    r = DeviceRegistry("g1")
    r.add_device({"name": "n", "sn": "S", "model": "M1", "create_uid": 1})
    write_device(cache / "g1" / "devices", "S", addr="h")
    assert r._get_device_from_table("S")["parameters"] == {"addr": "h"}
    r.select_devices(["S"])
    assert calls(fake, "update_device_file") == [("S", (["addr", "enable"], ["h", True]), {})]


# --- Serial numbers that name no file -----------------------------------------------------------

@pytest.mark.parametrize("sn", ["a/b", "a\\b", "a\0b", "../g1/x"])
def test_sn_that_names_no_file(fake, cache, sn):
    write_device(cache / "g1" / "devices", "x")
    (cache / "g1" / "a").mkdir(parents=True)
    write_device(cache / "g1" / "a", "b")
    r = DeviceRegistry("g1")
    r.device_index[sn] = {"sn": sn}
    files = lambda: sorted(p for p in cache.rglob("*.json") if "devices" in p.parts)  # noqa: E731
    before = files()
    assert r._find_device_json_path(sn) is None
    assert r._get_device_from_table(sn) == {"sn": sn}
    with pytest.raises(ValueError, match="cannot name a file"):
        r.create_dev_obj(sn, "M1")
    assert r.delete_device(sn) is True and sn not in r.device_index
    assert files() == before


def test_create_dev_obj(fake, cache, monkeypatch):
    pool = cache / "local_devices" / "devices"
    write_device(pool, "P1")
    r = DeviceRegistry("g1")
    fake.CALLS.clear()
    obj = r.create_dev_obj("P1", " M1 ", None, enable="")
    assert json.loads((cache / "g1" / "devices" / "P1.json").read_text()) == {
        "sn": "P1", "name": None, "model": " M1 ", "parameters": {"enable": False}}
    assert calls(fake, "make_dev_obj")[0][1][1] == " M1 " and r.dev_obj["P1"] is obj
    with pytest.raises(RuntimeError, match="Unknown device model 'X': .*new device file "):
        r.create_dev_obj("Q", "X")
    with pytest.raises(RuntimeError, match='empty "model"'):
        r.create_dev_obj("Q", "  ")
    with pytest.raises(TypeError):
        r.create_dev_obj(None)
    with pytest.raises(TypeError):
        r.create_dev_obj("Q", 5)
    assert not (cache / "g1" / "devices" / "Q.json").exists()


# --- Device files and the device list ------------------------------------------------------------

def test_devices_txt_and_listing(fake, cache, capsys):
    group = cache / "g1"
    (group / "devices").mkdir(parents=True)
    (group / "devices.txt").write_text(
        "# remark\n\n  SN1  \r\nSN1\rsn1\nSN2 # x\n  MISSING\n", encoding="utf-8")
    pool = cache / "local_devices" / "devices"
    write_device(pool, "sn1")
    write_device(group / "devices", "SN2 # x")
    write_device(group / "devices", "abc")
    (group / "devices" / "X.JSON").write_text("{}")
    (group / "devices" / "y.json.json").write_text(json.dumps(
        {"sn": "Y", "model": "M1"}))
    fake.Main.scan = lambda self: [{"sn": " ABC "}, {"sn": ""}, {"x": 1}]
    r = DeviceRegistry("g1")
    assert r._read_group_devices_txt_sns() == ["SN1", "sn1", "SN2 # x", "MISSING"]
    records = {d["sn"]: d for d in r.dev_sn}
    assert set(records) == {"sn1", "SN2 # x", "abc"}
    assert records["sn1"]["modified"] == 0.0 and records["SN2 # x"]["modified"] == 0.0
    assert records["abc"]["status"]["status"] == "online"
    assert records["sn1"]["status"]["status"] == "offline"
    out = capsys.readouterr().out
    assert out.startswith("[DeviceRegistry] Error reading device files (ignored):\n")
    assert "Device sn_hint 'MISSING': File not found for sn 'MISSING'" in out
    assert "Device sn_hint 'y': File not found for sn 'y'" in out
    assert "SN1" not in [d["sn"] for d in r.dev_sn]  # only sn1 exists; SN1 is the same device
    old = r.dev_sn
    assert r.get_devices_list_by_group(auto_connect=True) is r.dev_sn
    assert r.dev_sn is not old and r.dev_sn == old


def test_devices_txt_undecodable_raises(fake, cache):
    r = DeviceRegistry("g1")
    (cache / "g1" / "devices.txt").write_bytes(b"\xff\n")
    with pytest.raises(UnicodeDecodeError):
        r._read_group_devices_txt_sns()
    (cache / "g1" / "devices.txt").unlink()
    (cache / "g1" / "devices.txt").mkdir()
    assert r._read_group_devices_txt_sns() == []


def test_find_device_json_path(fake, cache):
    group, pool = cache / "g1" / "devices", cache / "local_devices" / "devices"
    r = DeviceRegistry("g1")
    write_device(group, "low")
    write_device(pool, "only")
    write_device(pool, "both")
    write_device(group, "both")
    (group / "dir.json").mkdir()
    write_device(pool, "dir")
    assert r._find_device_json_path("  LOW ") == f"{group}/low.json"
    assert r._find_device_json_path("only") == f"{pool}/only.json"
    assert r._find_device_json_path("both") == f"{group}/both.json"
    assert r._find_device_json_path("dir") == f"{pool}/dir.json"
    assert r._find_device_json_path("   ") is None and r._find_device_json_path("none") is None
    with pytest.raises(TypeError):
        r._find_device_json_path(None)


@pytest.mark.parametrize("content, error", [
    ("[1]", "Cannot read json device file: {path}"),
    ('{"sn": "AB12"}', "Cannot read json device file: {path}"),
    ('{"sn": 0, "model": "M1"}', "设备 JSON 缺少 sn 字段: {path}"),
    ('{"sn": "AB13", "model": "M1"}', "设备文件 SN 不匹配: 文件名为 'ab12'，内容为 'AB13'。路径: {path}"),
    ('{"sn": "AB12", "model": null}', 'Device JSON has empty "model" ({path})'),
])
def test_get_dev_obj_refusals(fake, cache, content, error):
    r = DeviceRegistry("g1")
    path = cache / "g1" / "devices" / "ab12.json"
    path.write_text(content)
    with pytest.raises(RuntimeError) as caught:
        r.get_dev_obj("AB12")
    assert str(caught.value) == error.format(path=path)
    assert r.dev_obj == {}


def test_get_dev_obj(fake, cache):
    r = DeviceRegistry("g1")
    path = cache / "g1" / "devices" / "ab12.json"
    path.write_text('{"sn": "AB12", "model": " M1 "}')
    with pytest.raises(RuntimeError, match="^get_dev_obj: sn 不能为空$"):
        r.get_dev_obj("  ")
    obj = r.get_dev_obj("ab12")
    assert r.dev_obj == {"AB12": obj} and calls(fake, "make_dev_obj")[-1][1][1] == " M1 "
    path.unlink()
    assert r.get_dev_obj(" ab12 ") is obj
    path.write_text("{")
    r.dev_obj.clear()
    with pytest.raises(json.JSONDecodeError):
        r.get_dev_obj("AB12")


def test_scan(fake, cache):
    devices = cache / "g1" / "devices"
    write_device(devices, "A", connect_mode="tcpip", addr="10.1.1.1")
    write_device(devices, "B", connect_mode="TCPIP", addr="10.1.1.2")
    write_device(devices, "C", connect_mode="tcpip", addr="")
    seen = []

    def scan(self, existing_device_ips):
        seen.append(sorted(existing_device_ips))
        return iter([{"sn": "A", "name": "a", "create_uid": 1}, {"sn": "A"}, {"no": "sn"},
                     {"sn": "N", "name": "n", "create_uid": 1}, {"sn": "M"}])
    fake.Main.scan = scan
    r = DeviceRegistry("g1")
    result = r.scan()
    assert seen[-1] == ["10.1.1.1"] and result["total"] == 5
    assert [(d["sn"], d["added_to_group"]) for d in result["devices"]] == [("A", True),
                                                                         ("N", False)]
    assert set(r.device_index) == {"A", "N"}


@pytest.mark.parametrize("scan, expected", [
    (lambda self: None, []),
    (lambda self: {"sn": "X"}, [{"sn": "X"}]),
    (lambda self: ({"sn": "X"}, {"sn": "Y"}), [{"sn": "X"}, {"sn": "Y"}]),
    (lambda self: 5, []),
    (lambda self, **kwargs: [kwargs], [{}]),
    (lambda self, existing_device_ips=None: [{"ips": existing_device_ips}], [{"ips": []}]),
])
def test_scan_answers(fake, scan, expected):
    fake.Main.scan = scan
    assert DeviceRegistry("g1")._scan_devices_only() == expected


def test_delete_and_update_device_file(fake, cache, capsys):
    write_device(cache / "g1" / "devices", "AB12", **AB12)
    r = DeviceRegistry("g1")
    assert r.update_device_file("AB12", {}) is True
    assert calls(fake, "update_device_file")[-1] == ("AB12", ([], []), {})
    with pytest.raises(KeyError):
        r.update_device_file("nope", {"a": 1})
    assert r.delete_device("nope") is False
    assert r.delete_device("AB12") is True and "AB12" in r.dev_obj
    assert not (cache / "g1" / "devices" / "AB12.json").exists()


# --- Update de-duplication ----------------------------------------------------------------------

def test_update_de_duplication(fake, cache):
    write_device(cache / "g1" / "devices", "AB12", **AB12)
    r = DeviceRegistry("g1")
    sn = "AB12"
    sent = lambda: [args[0] for s, args, _ in calls(fake, "update_device")]  # noqa: E731
    assert r.update_device_if_changed(sn, {"sampling_rate": 1000000000}) is False
    assert r.update_device_if_changed(sn, {"sampling_rate": 1e9}) is True
    assert r.update_device_if_changed(sn, {"channels": {"1": {"g": 1}}}) is False
    patch = {"channels": {"2": {"g": 1}}}
    assert r.update_device_if_changed(sn, patch) is False and sent()[-1] is patch
    assert r.update_device_if_changed(sn, {"channels": {"1": {"g": 1}}}) is True
    assert r._last_updates_by_sn[sn]["channels"] == {"1": {"g": 1}, "2": {"g": 1}}
    assert r.update_device_if_changed(sn, {"mask": 2**47}) is False
    assert r.update_device_if_changed(sn, {"mask": 2**47 + 1}) is False
    assert r.update_device_if_changed(sn, {"gain": 0.3}) is False
    r.update_device(sn, {"gain": 0.5})
    assert r.update_device_if_changed(sn, {"gain": 0.3}) is False
    assert r.update_device_if_changed(sn, {"gain": 0.3}, ["gain"]) is False
    assert r.update_device_if_changed(sn, {"gain": 0.3}, ["other"]) is True
    assert r.update_device_if_changed(sn, {"x": float("nan")}) is False
    assert r.update_device_if_changed(sn, {"x": float("nan")}) is False
    assert r.update_device_if_changed("nope", {}) is True
    with pytest.raises(RuntimeError, match="^Cannot find device nope in g1.$"):
        r.update_device_if_changed("nope", {"a": 1})


def test_a_failed_update_is_not_cached(fake, cache):
    write_device(cache / "g1" / "devices", "AB12", **AB12)
    r = DeviceRegistry("g1")
    fake.ANSWERS["update_device"] = lambda updates: (_ for _ in ()).throw(OSError("down"))
    with pytest.raises(OSError, match="down"):
        r.update_device_if_changed("AB12", {"a": 1})
    del fake.ANSWERS["update_device"]
    assert r.update_device_if_changed("AB12", {"a": 1}) is False


@pytest.mark.parametrize("value, canonical", [
    (1000000000, 1e9), (0.30000000000000004, 0.3), (True, True), (None, None),
    ((1, [2, "5"]), [1.0, [2.0, 5.0]]), ("abc", "abc"), (2**47, 2**47), (-10**12, -10**12),
    (10**12 - 1, 999999999999.0), (2**80, 2**80), (float("inf"), float("inf")),
    (np.array([[1.0, 0.1 + 0.2], [3.0, 4.0]]), [[1.0, 0.3], [3.0, 4.0]]),
    (np.array([1, 2**50]), [1.0, 2**50]), (np.float32(0.5), 0.5), (np.array([True]), [True]),
    (np.arange(6.0)[::2], [0.0, 2.0, 4.0]), (np.array(2.5), 2.5),
    ({"b": 1, "a": {2: 1, "10": 2}}, {"a": {"10": 2.0, 2: 1.0}, "b": 1.0}),
])
def test_canonical_forms(value, canonical):
    result = dr._canonicalize_update_cache_value(value)
    assert result == canonical and type(result) is type(canonical)
    if isinstance(canonical, dict):
        assert list(result) == list(canonical) and list(result["a"]) == list(canonical["a"])


def test_canonical_float_array_matches_the_python_rule():
    a = np.random.default_rng(1).normal(size=10000) * 10.0 ** np.arange(-5, 5).repeat(1000)
    assert dr._canonicalize_update_cache_value(a) == [
        float(format(float(v), ".12g")) for v in a.tolist()]


@pytest.mark.parametrize("base, patch, merged", [
    (None, 5, 5), (None, {"a": 1}, {"a": 1}), ({"a": {"x": 1}}, {"a": 2}, {"a": 2}),
    ({"a": 2}, {"a": {"x": 1}}, {"a": {"x": 1}}),
    ({"a": {"x": 1, "y": 2}, "b": [1, 2]}, {"a": {"y": 3, "z": 4}, "b": [5], "c": None},
     {"a": {"x": 1, "y": 3, "z": 4}, "b": [5], "c": None}),
])
def test_deep_merge(base, patch, merged):
    result = dr._deep_merge_device_update_value(base, patch)
    assert result == merged
    if isinstance(patch, dict) and isinstance(result.get("b"), list):
        assert result["b"] is not patch["b"]


def nested(depth, leaf=1):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def holding_itself(kind):
    if kind == "list":
        value = []
        value.append(value)
    elif kind == "dict":
        value = {}
        value["a"] = value
    else:  # an object array whose one item is the array
        value = np.empty(1, dtype=object)
        value[0] = value
    return value


@pytest.mark.parametrize("make", [
    lambda: holding_itself("list"), lambda: holding_itself("dict"),
    lambda: holding_itself("array"), lambda: nested(100_000),
    lambda: {"k": (nested(100_000),)},
])
def test_canonical_form_of_values_that_nest_without_end(make):
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        dr._canonicalize_update_cache_value(make())


def test_canonical_form_of_deep_values_within_the_limit():
    assert dr._canonicalize_update_cache_value(nested(300, 7)) == nested(300, 7.0)
    assert dr._canonicalize_update_cache_value({"a": {"b": nested(300, (2,))}}) == {
        "a": {"b": nested(300, [2.0])}}


def test_deep_merge_of_values_that_hold_themselves():
    base, patch = holding_itself("dict"), holding_itself("dict")
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        dr._deep_merge_device_update_value(base, patch)
    # A patch that holds itself where the base has no dictionary is copied, cycle and all.
    merged = dr._deep_merge_device_update_value({"a": 1}, patch)
    assert merged["a"]["a"] is merged["a"] and merged["a"] is not patch
    deep_base, deep_patch = {}, {}
    b, p = deep_base, deep_patch
    for _ in range(300):
        b["k"], p["k"] = {"x": 1}, {"y": 2}
        b, p = b["k"], p["k"]
    merged = dr._deep_merge_device_update_value(deep_base, deep_patch)
    for _ in range(300):
        merged = merged["k"]
        assert (merged["x"], merged["y"]) == (1, 2)


def test_broadcast_and_lookups(fake, cache):
    devices = cache / "g1" / "devices"
    write_device(devices, "A")
    write_device(devices, "B", enable=False)
    write_device(devices, "C")
    write_device(devices, "D", model="M2")
    fake.MODELS.append("M2")
    fake.COMMANDS["C"] = None
    r = DeviceRegistry("g1")
    r.dev_obj["N"] = None
    r.broadcast_update_device({"gain": 1})
    r.broadcast_update_device_if_changed({"gain": 1})
    assert sorted(s for s, _, _ in calls(fake, "update_device")) == ["A", "D"]
    r.broadcast_update_device_if_changed({"gain": 1}, always_apply_keys=["gain"])
    assert len(calls(fake, "update_device")) == 4
    assert list(r.get_devices_by_model("M2")) == ["D"] and r.get_devices_by_model("X") == {}
    description = r.get_device("A")
    assert list(description) == ["sn", "name", "model", "parameters"]
    assert description["parameters"] is r.dev_obj["A"].parameters
    for call in (lambda: r.get_device("a"), lambda: r.update_device("N", {}),
                 lambda: r.get_device_runtime_state("N")):
        with pytest.raises(RuntimeError, match="^Cannot find device (a|N) in g1.$"):
            call()
    fake.ANSWERS["get_device"] = lambda keys: {"keys": keys}
    assert r.get_device_runtime_state("A") == {"keys": None}
    fake.ANSWERS["get_device"] = lambda keys: [keys]
    with pytest.raises(TypeError, match="dict"):
        r.get_device_runtime_state("A", ["x"])
    with pytest.raises(TypeError, match="updates"):
        r.update_device("A", None)


# --- Routing --------------------------------------------------------------------------------------

@pytest.fixture
def routed(fake, cache):
    """Enabled A (CH1 q01X, CH2 q01Z), then disabled B (CH5 q01X), from the global pool."""
    pool = cache / "local_devices" / "devices"
    write_device(pool, "A", name="a", enable=True, channel_map={"CH1": "q01X", "CH2": "q01Z"},
                 addr="h", port=1)
    write_device(pool, "B", name="b", enable=False, channel_map={"CH5": "q01X"}, addr="h",
                 port=2)
    (cache / "g1").mkdir(parents=True)
    (cache / "g1" / "devices.txt").write_text("A\nB\n")
    r = DeviceRegistry("g1")
    fake.CALLS.clear()
    return r


def test_routing(routed, fake):
    r = routed
    assert list(r.dev_obj) == ["A", "B"]
    assert r.ctrl_to_dev_chl["q01X"] == "CH5" and "q01X" not in r.ctrl_to_dev_obj
    r.set_z_dc({"q01X": 0.1, "q01Z": 0.5})
    assert fake.CALLS == [("A", "set_dc_voltage", ({"CH2": 0.5},), {})]
    w = np.zeros(3)
    r.upload_waveforms({"q01Z": w})
    assert fake.CALLS[-1][:2] == ("A", "upload_waveforms")
    assert fake.CALLS[-1][2][0] == {"CH2": w} and fake.CALLS[-1][2][0]["CH2"] is w
    fake.CALLS.clear()
    with pytest.raises(RuntimeError, match="^Cannot find device for control channel q01X in g1.$"):
        r.upload_waveforms({"q01Z": w, "q01X": w})
    assert fake.CALLS == []


def test_commands(routed, fake):
    r = routed
    r.ctrl_to_dev_obj["q02X"] = r.dev_obj["A"]
    r.ctrl_to_dev_chl["q02X"] = "CH3"
    fake.ANSWERS["download_iq"] = lambda channels: {channels[0]: ("iq", channels[0])}
    assert r.download_iq(["q01Z", "q02X"]) == {"q01Z": ("iq", "CH2"), "q02X": ("iq", "CH3")}
    with pytest.raises(KeyError):
        r.download_iq(["q01X"])
    fake.CALLS.clear()
    r.set_enable_z_dc({"q01Z": 1, "q01X": 1})
    r.set_enable_z_dc(["q02X"])
    with pytest.raises(KeyError):
        r.set_disable_z_dc({"q01Z": False, "q02X": 0, "q01X": 1})
    assert [(n, a) for _, n, a, _ in fake.CALLS] == [
        ("enable_channel", ({"CH2": True},)), ("enable_channel", ({"CH3": True},)),
        ("disable_channel", ({"CH2": True},)), ("disable_channel", ({"CH3": True},))]
    fake.CALLS.clear()
    decision = {"modle_num": 2, "decision_data": [1j, 2j]}
    r.set_adc_decision({"q01Z": decision})
    r.set_adc_decision_enable({"q01Z": True})
    r.set_feedback_config({"q02X": {"hdmi_ch_id": 1}})
    assert [(n, a) for _, n, a, _ in fake.CALLS] == [
        ("set_adc_decision", ("CH2", 2, [1j, 2j])), ("set_adc_decision_enable", ("CH2", True)),
        ("set_feedback_config", ({"CH3": {"hdmi_ch_id": 1}},))]
    with pytest.raises(RuntimeError, match="^Cannot find device for control channel q01X in g1.$"):
        r.set_feedback_config({"q01X": {}})
    with pytest.raises(KeyError, match="decision_data"):
        r.set_adc_decision({"q01Z": {"modle_num": 1}})
    fake.COMMANDS["A"] = ["connect"]
    with pytest.raises(RuntimeError, match=r"^Device a \(A\) has no set_adc_decision command.$"):
        r.set_adc_decision({"q01Z": decision})
    fake.COMMANDS["A"] = None
    fake.CALLS.clear()
    r.set_adc_decision({"q01Z": decision})
    r.upload_parametrized_waveforms({"q01Z": {}})
    assert fake.CALLS == []
    with pytest.raises(TypeError):
        r.set_adc_decision(None)
    r.ctrl_to_dev_obj["q09X"] = None
    with pytest.raises(RuntimeError, match="control channel q09X"):
        r.set_z_dc({"q09X": 1})


def test_grouping_by_sn(routed):
    r = routed
    r.ctrl_to_dev_chl["q01Z"] = 3
    fields = {"g": 1}
    assert DeviceRegistry.group_control_scalars_by_sn(r, {"q01Z": 0.5}) == {"A": {"3": 0.5}}
    grouped = DeviceRegistry.group_control_channel_fields_by_sn(r, {"q01Z": fields})
    assert grouped == {"A": {3: fields}} and grouped["A"][3] is fields
    with pytest.raises(TypeError):
        DeviceRegistry.group_control_channel_fields_by_sn(r, {"q01Z": [1]})
    with pytest.raises(RuntimeError) as caught:
        DeviceRegistry.group_control_scalars_by_sn(r, {"nope": 1})
    assert str(caught.value) == (
        "Cannot find device for control channel nope in g1. 已注册控制通道 1 个，示例: ['q01Z']"
        "。请检查：Z 是否在 Studio 或设备 channel_map 中配置；当前实验空间与 channel_mapping.json "
        "是否一致；设备是否 enable=True。")


@pytest.mark.parametrize("count, tail", [(0, "[]。"), (40, "'c39']。"), (41, "'c39'] ...。")])
def test_registered_channel_report(routed, count, tail):
    r = routed
    r.ctrl_to_dev_obj.clear()
    r.ctrl_to_dev_obj.update({f"c{i:02d}": r.dev_obj["A"] for i in range(count)})
    with pytest.raises(RuntimeError) as caught:
        DeviceRegistry.group_control_scalars_by_sn(r, {"x": 1})
    text = str(caught.value)
    assert f"已注册控制通道 {count} 个" in text and text.split("示例: ")[1].startswith("[")
    assert text.split("。请检查")[0].endswith(tail[:-1])


def test_connect_run_and_stop(fake, cache, capsys):
    fake.MODELS.extend(["A", "B"])
    (cache / "g1").mkdir(parents=True)
    (cache / "g1" / "devices.txt").write_text("A1\nB1\nA2\n")
    pool = cache / "local_devices" / "devices"
    write_device(pool, "A1", model="A", channel_map={"c1": "Q1", "c2": "Q2"}, addr="", port="")
    write_device(pool, "B1", model="B")
    write_device(pool, "A2", model="A", enable=False)
    r = DeviceRegistry("g1")
    fake.CALLS.clear()
    capsys.readouterr()
    r.connect(["B", "A", "B"])
    assert capsys.readouterr().out == (
        "Skipping connect for device A2 of model A and enable=False, management=False.\n")
    r.connect(management=True)
    r.run(["B", "A"])
    assert [(s, n, k) for s, n, _, k in fake.CALLS] == [
        ("B1", "connect", {"management": False}), ("A1", "connect", {"management": False}),
        ("A1", "connect", {"management": True}), ("B1", "connect", {"management": True}),
        ("A2", "connect", {"management": True}), ("B1", "run", {}), ("A1", "run", {}),
        ("A2", "run", {})]
    fake.CALLS.clear()
    with pytest.raises(RuntimeError, match="^Device B1 of model B is not in connect_order_by_dev_model.$"):
        r.connect(["A"])
    with pytest.raises(TypeError):
        r.run(("A", "B"))
    assert fake.CALLS == []
    r.stop_trigger("Q1")
    r.stop_trigger(["Q1", "Q2"])
    assert len(calls(fake, "stop_trigger")) == 3
    with pytest.raises(KeyError):
        r.stop_trigger("Q3")
    fake.CALLS.clear()
    r.stop_trigger()
    assert [s for s, _, _ in calls(fake, "stop_trigger")] == ["A1", "B1", "A2"]
    assert r.get_model_config_items("A")["addr"]["title"] == "Address"
    with pytest.raises(RuntimeError, match="^Unknown device model: X$"):
        r.get_model_config_items("X")


# --- Studio map -----------------------------------------------------------------------------------

def studio_layout(studio_map):
    """A channel-layout module: the studio map of every space is `studio_map`."""
    layout = types.ModuleType("solvarin_host_client.utils.group_channel_layout")
    layout.asked = []

    def merge(dm, studio_map, *, json_db=None):
        count = 0
        for entity_type, entities in studio_map.items():
            for entity, channels in entities.items():
                for logical, cell in channels.items():
                    device = dm.dev_obj[cell["device_sn"]]
                    ctrl = entity + logical
                    dm.ctrl_to_dev_chl[ctrl] = cell["device_channel"]
                    dm.dev_chl_to_ctrl[cell["device_channel"]] = ctrl
                    if device.enable:
                        dm.ctrl_to_dev_obj[ctrl] = device
                    else:
                        dm.ctrl_to_dev_obj.pop(ctrl, None)
                    json_db.insert("channel_mapping", {
                        "control_channel": ctrl, "device_sn": device.sn, "name": device.name,
                        "model": device.model, "address": "", "port": "",
                        "device_channel": cell["device_channel"]})
                    count += 1
        return count

    layout.resolve_channel_mapping_group_dir = lambda dm: dm.group_dir
    layout.resolve_space_for_mapping = lambda space_id=None, space_name=None: (
        layout.asked.append((space_id, space_name)) or (space_id, space_name))
    layout.load_channel_mapping_document = lambda directory: {"spaces": {}}
    layout.extract_channel_map_for_space = lambda document, space_id, space_name: studio_map
    layout.merge_studio_channel_map_into_device_registry = merge
    return layout


def test_studio_map_overlay(routed, monkeypatch):
    r = routed
    layout = studio_layout({"qubit": {"q01": {"Z": {"device_sn": "B", "device_channel": "CH7"}},
                                      "q02": {"Z": {"device_sn": "A", "device_channel": "CH9"}}}})
    monkeypatch.setitem(sys.modules, layout.__name__, layout)
    result = r.get_mapping_by_group(space_id=True, space_name="s")
    assert layout.asked == [(1, "s")]
    assert r.ctrl_to_dev_chl["q01Z"] == "CH7" and "q01Z" not in r.ctrl_to_dev_obj
    assert r.ctrl_to_dev_obj["q02Z"] is r.dev_obj["A"] and r.dev_chl_to_ctrl["CH2"] == "q01Z"
    rows = result["tables"]["channel_mapping"]["rows"]
    assert [row[0] for row in rows] == ["q01X", "q01Z", "q01X", "q01Z", "q02Z"]
    assert r.get_mapping_by_group(space_id=1, space_name="s") == result


def test_studio_merge_failure_is_printed(routed, monkeypatch, capsys):
    layout = studio_layout({})
    layout.resolve_channel_mapping_group_dir = lambda dm: 1 / 0
    monkeypatch.setitem(sys.modules, layout.__name__, layout)
    routed.get_mapping_by_group()
    assert capsys.readouterr().out == (
        "[DeviceRegistry] channel_mapping.json merge skipped: division by zero\n")
    assert routed.ctrl_to_dev_chl == {"q01X": "CH5", "q01Z": "CH2"}


# --- Status report --------------------------------------------------------------------------------

class Address:
    def __init__(self, family, address, **extra):
        self.family, self.address = family, address
        self.__dict__.update(extra)


@pytest.mark.parametrize("user, printed, ids", [
    ({"user_id": 7, "user_name": "u"}, "", (7, "u")),
    ({"user_id": 7}, "", (7, "unknown")),
    (None, "Warning: get_user_info() returned invalid data: None\n", ("unknown", "unknown")),
    ({}, "Warning: get_user_info() returned invalid data: {}\n", ("unknown", "unknown")),
    (RuntimeError("boom"), "Error getting user info: boom\n", ("unknown", "unknown")),
])
def test_plugin_status(fake, monkeypatch, capsys, user, printed, ids):
    import socket
    r = DeviceRegistry("g1")
    capsys.readouterr()

    def get_user_info():
        if isinstance(user, Exception):
            raise user
        return user
    monkeypatch.setattr(dr, "get_user_info", get_user_info)
    interfaces = {"lo": [Address(socket.AF_INET, "127.0.0.1", netmask="255.0.0.0")],
                  "eth0": [Address(socket.AF_INET6, "fe80::1", netmask=None),
                           Address(socket.AF_INET, "10.0.0.5", netmask="255.255.255.0"),
                           Address(socket.AF_INET, "10.0.0.6")],
                  "eth1": [Address(socket.AF_INET, "127.0.0.9")]}
    monkeypatch.setattr(dr, "psutil", types.SimpleNamespace(net_if_addrs=lambda: interfaces))
    monkeypatch.setattr(dr, "socket", types.SimpleNamespace(  # no probe while psutil answers
        AF_INET=socket.AF_INET, SOCK_DGRAM=socket.SOCK_DGRAM, socket=None,
        gethostname=lambda: "h1"))
    monkeypatch.setattr(dr, "platform", types.SimpleNamespace(node=lambda: ""))
    report = r.get_plugin_status()
    assert capsys.readouterr().out == printed
    assert list(report) == ["system_info", "device_models", "plugins", "network_interfaces"]
    info = report["system_info"]
    assert list(info) == ["pc_username", "solvarin_user_id", "solvarin_user_name", "hostname",
                          "main_ip"]
    assert (info["solvarin_user_id"], info["solvarin_user_name"]) == ids
    assert info["hostname"] == "h1" and info["main_ip"] == "10.0.0.5"
    assert report["network_interfaces"] == [
        {"interface": "eth0", "ip": "10.0.0.5", "netmask": "255.255.255.0"},
        {"interface": "eth0", "ip": "10.0.0.6", "netmask": None}]
    assert report["plugins"] is r.plugin_desc and report["device_models"] == ["M1"]


def test_plugin_status_without_psutil(fake, monkeypatch, capsys):
    r = DeviceRegistry("g1")
    monkeypatch.setattr(dr, "get_user_info", lambda: {"user_id": 1, "user_name": "u"})
    monkeypatch.setattr(dr, "HAS_PSUTIL", False)
    monkeypatch.setattr(dr, "psutil", None)
    monkeypatch.setattr(dr, "MAIN_IP_PROBE_ADDRESS", ("127.0.0.1", 80))
    report = r.get_plugin_status()
    assert report["system_info"]["main_ip"] == "127.0.0.1" and report["network_interfaces"] == []
    monkeypatch.setattr(dr, "MAIN_IP_PROBE_ADDRESS", ("no such host.invalid", 80))
    monkeypatch.setattr(dr, "platform", types.SimpleNamespace(node=lambda: 1 / 0))
    report = r.get_plugin_status()
    assert report["system_info"]["main_ip"] == "unknown"
    assert report["system_info"]["hostname"] == "unknown"
    assert capsys.readouterr().out.endswith("Error getting hostname: division by zero\n")


# --- Lock -----------------------------------------------------------------------------------------

def test_lock_is_free_after_every_operation(fake, cache):
    r = DeviceRegistry("g1")
    r.add_device({"name": "n", "sn": "S", "model": "M1", "create_uid": 1, "group_name": "g"})
    r.add_device({"name": "n", "sn": "T", "model": "bad", "create_uid": 1, "group_name": "g"})
    r._get_device_from_table("S")
    r.select_devices(["S"])
    r.delete_device("S")
    assert r.lock.acquire(blocking=False)
    r.lock.release()


def test_adding_from_several_threads(fake, cache):
    r = DeviceRegistry("g1")
    results = []

    def add(i):
        results.append(r.add_device({"name": f"d{i}", "sn": f"S{i}", "model": "M1",
                                     "create_uid": 1, "group_name": "g1"}))
    threads = [threading.Thread(target=add, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert results == [True] * 8
    assert sorted(r.device_index) == sorted(r.dev_obj) == [f"S{i}" for i in range(8)]
    assert json.loads((cache / "g1" / "device_index.json").read_text()) == r.device_index
