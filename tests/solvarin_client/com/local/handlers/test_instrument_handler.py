import sqlite3

import pytest

from solvarin_client.com.local import local_store
from solvarin_client.com.local.handlers import instrument_handler

H = instrument_handler.handle
ENTRY_KEYS = ["device_group_id", "uuid", "device_group_name", "description", "create_uid",
              "user_name", "create_time", "latest_heartbeat", "hidden", "organization_id",
              "organization_name"]


def group(name, **fields):
    return H("/device/create_group", {"group_data": {"device_group_name": name, **fields}})


def device(name, **fields):
    return H("/device/create_device", {"device_data": {"device_name": name, **fields}})


def resource():
    with local_store.get_session() as conn:
        return conn.execute("INSERT INTO resource (organization_id, file_name) VALUES (1, 'r')"
                            ).lastrowid


def test_group_creation_and_detail():
    made = group(" g1 ", description=None)
    assert list(made["data"]) == ["device_group_id", "uuid", "device_group_name", "description",
                                  "create_time"]
    assert made["data"]["device_group_name"] == "g1" and made["data"]["description"] == ""
    assert len(made["data"]["uuid"]) == 36
    assert group("g1") == {"status": "error", "msg": "设备组名称已存在: g1"}
    assert group("G1")["status"] == "ok"
    # A group of an organisation that does not exist is refused as such, before the insert.
    assert group("x", organization_id=2) == {"status": "error", "msg": "组织不存在: 2"}
    assert group("g1", organization_id=2) == {"status": "error", "msg": "设备组名称已存在: g1"}
    assert group("   ") == {"status": "error", "msg": "device_group_name 不能为空"}
    assert H("/device/create_group", {}) == {"status": "error", "msg": "device_group_name 不能为空"}
    detail = H("/device/get_group_detail", {"group_data": {"device_group_name": "g1"}})["data"]
    assert list(detail) == ENTRY_KEYS
    assert detail["latest_heartbeat"] == detail["create_time"] == made["data"]["create_time"]
    assert (detail["user_name"], detail["create_uid"], detail["hidden"]) == ("local_user", 1, 0)
    assert H("/device/get_group_detail", {"group_data": {"device_group_name": " g1"}}) == {
        "status": "error", "msg": "设备组不存在:  g1"}
    assert group(5) == {"status": "error", "msg": "device_group_name 必须是字符串"}


def fleet_refusal(name):
    return f"group_name must name one directory (not '..', no '/'): {name!r}"


@pytest.mark.parametrize("name, msg", [
    ("..", fleet_refusal("..")),
    ("/", fleet_refusal("/")),
    ("a/b", fleet_refusal("a/b")),
    (" ../x ", fleet_refusal("../x")),         # trimmed first, as it would be stored
    ("x" * 256, "group_name must name one directory (at most 255 bytes in UTF-8, not 256)"),
    ("é" * 128, "group_name must name one directory (at most 255 bytes in UTF-8, not 256)"),
    ("x" * (1 << 20), "group_name must name one directory (at most 255 bytes in UTF-8, not 1048576)"),
    ("lab\udcff", "名称包含无法编码的字符"),   # undecodable bytes: no UTF-8 text, no folder
])
def test_group_names_the_fleet_refuses(name, msg):
    assert group(name) == {"status": "error", "msg": msg}
    assert H("/device/get_group_list", {})["data"] == {"list": [], "total": 0}


@pytest.mark.parametrize("name", ["x" * 255, "é" * 127 + "x", "...", ".x", "a..b", "a\\b"])
def test_group_names_the_fleet_takes(name, tmp_path):
    assert group(name)["data"]["device_group_name"] == name
    (tmp_path / name).mkdir()  # the folder a fleet of the group makes


def test_group_listing_filters_and_paging():
    for name in ("a", "b", "c"):
        group(name)
    with local_store.get_session() as conn:
        conn.execute("UPDATE device_group SET create_time = device_group_id, hidden = "
                     "(device_group_name = 'b')")
        conn.execute("DELETE FROM fleet_heartbeat WHERE device_group_id = 3")

    def names(**fields):
        data = H("/device/get_group_list", {"group_data": fields})["data"]
        return [e["device_group_name"] for e in data["list"]], data["total"]

    assert names() == (["c", "b", "a"], 3)
    assert names(show_hidden=False) == (["c", "a"], 2)
    assert names(show_hidden="false") == (["c", "b", "a"], 3)
    assert names(page="2", per_page=2) == (["a"], 3)
    assert names(page=2.9, per_page=2) == (["a"], 3)
    assert names(page="2.5", per_page=2) == (["c", "b"], 3)
    assert names(per_page=-5) == (["c"], 3)
    assert names(organization_id="x") == names(organization_id="1") == (["c", "b", "a"], 3)
    first = H("/device/get_group_list", {})["data"]["list"][0]
    assert first["latest_heartbeat"] is None and list(first) == ENTRY_KEYS


def test_devices_types_and_deletion():
    for name, kind in (("d1", "b"), ("d2", "A"), ("d3", "a"), ("d4", "")):
        assert device(name, type=kind)["status"] == "ok"
    assert device(" d1 ") == {"status": "error", "msg": "设备名称已存在"}
    assert H("/device/create_device", {}) == {"status": "error", "msg": "device_name 不能为空"}
    assert H("/device/get_device_types", {"x": 1}) == {"status": "ok", "data": [["A", "a", "b"], 3]}
    listed = H("/device/get_devices_by_type", {})["data"]
    assert listed == {"list": [{"device_id": 4, "type": "", "device_name": "d4",
                                "description": "", "is_deleted": False}], "total": 1}
    assert H("/device/delete_device", {"device_data": {"device_id": 4, "is_deleted": True}}) == {
        "status": "ok", "msg": "device_id = 4： delete status set to True"}
    assert H("/device/get_devices_by_type", {})["data"]["total"] == 0
    shown = H("/device/get_devices_by_type", {"device_query": {"show_delete": 1}})["data"]
    assert shown["list"][0]["is_deleted"] is True
    assert H("/device/delete_device", {"device_data": {"device_id": 4}})["msg"].endswith("False")
    assert H("/device/delete_device", {"device_data": {"device_id": 0}}) == {
        "status": "error", "msg": "设备不存在: 0"}
    assert H("/device/delete_device", {}) == {"status": "error", "msg": "device_id 不能为空"}


def test_hiding_groups():
    gid = group("g")["data"]["device_group_id"]
    assert H("/device/set_device_hidden", {"device_data": {"device_id": gid, "hidden": 1}}) == {
        "status": "ok", "data": True}
    assert H("/device/get_group_list", {"group_data": {"show_hidden": 0}})["data"]["total"] == 0
    assert H("/device/set_device_hidden", {"device_data": {"device_id": 42}}) == {
        "status": "error", "msg": "设备组不存在: 42"}


def test_device_configuration_history():
    dev = device("d")["data"]["device_id"]
    assert H("/device/get_device_config", {}) == {"status": "ok", "data": []}
    first, second = resource(), resource()
    for rid in (first, second):
        answer = H("/device/upload_device_config",
                   {"device_config": {"device_id": dev, "resource_id": rid}})
        assert list(answer["data"]) == ["device_config_id"]
    with local_store.get_session() as conn:
        conn.execute("UPDATE device_global_config SET create_time = device_config_id")
    got = H("/device/get_device_config", {"device_config_query": {"device_id_list": [dev, 99, dev]}})
    assert got["data"] == [{"device_id": dev, "resource_id": second},
                           {"device_id": 99, "resource_id": None},
                           {"device_id": dev, "resource_id": second}]
    for fields, msg in (({}, "device_id 不能为空"), ({"device_id": dev}, "resource_id 不能为空"),
                        ({"device_id": 0, "resource_id": first}, "设备不存在")):
        assert H("/device/upload_device_config", {"device_config": fields}) == {
            "status": "error", "msg": msg}
    assert H("/device/upload_device_config", {"device_config": {
        "device_id": dev, "resource_id": 999}}) == {"status": "error", "msg": "资源不存在: 999"}
    with local_store.get_session() as conn:
        assert conn.execute("SELECT COUNT(*) FROM device_global_config").fetchone()[0] == 2


def test_group_mapping_configuration_history():
    group("g")
    rid = resource()
    key = "device_mapping_config"
    assert H("/device/get_device_group_mapping_config", {key: {"device_group_name": " g "}}) == {
        "status": "ok", "data": None}
    assert H("/device/upload_device_group_mapping_config", {key: {"device_group_name": " g ",
                                                                  "resource_id": rid}}
             )["data"] == {"task_id": 1}
    assert H("/device/get_device_group_mapping_config", {key: {"device_group_name": "g"}}
             )["data"] == {"device_group_name": "g", "resource_id": rid}
    for fields, msg in (({}, "device_group_name 不能为空"),
                        ({"device_group_name": "g"}, "resource_id 不能为空"),
                        ({"device_group_name": "nope", "resource_id": rid}, "设备组不存在")):
        assert H("/device/upload_device_group_mapping_config", {key: fields}) == {
            "status": "error", "msg": msg}
    assert H("/device/upload_device_group_mapping_config",
             {key: {"device_group_name": "g", "resource_id": 999}}) == {
        "status": "error", "msg": "资源不存在: 999"}


def test_unlisted_paths_still_make_the_schema(data_dir):
    assert H("/device/", {}) == {"status": "error", "msg": "本地模式暂不支持: /device/"}
    assert (data_dir / "local.db").exists()
