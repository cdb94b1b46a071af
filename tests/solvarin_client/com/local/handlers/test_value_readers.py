"""The values a route binds to SQLite or turns into a file name pass the handlers' readers:
an id beyond SQLite's range names no row (the route's not-found reply), an id inside it is
bound as it is, a row to be stored refers only to rows that exist, a text with a lone
surrogate, a non-text name and a value SQLite cannot store are refused in the route's own
form, and nothing is written by a refused request."""
import hashlib

import pytest

from solvarin_client.com.local import local_store
from solvarin_client.com.local.local_router import local_dispatch as D

UNENCODABLE = {"status": "error", "msg": "名称包含无法编码的字符"}
BIG = 2**70


def err(msg):
    return {"status": "error", "msg": msg}


@pytest.fixture
def world(space):
    """Space 1 of group g1 with folder 1, run 1 and device 1."""
    assert D("/device/create_device", {"device_data": {"device_name": "d"}})["status"] == "ok"
    assert D("/job_run/create_exp_folder", {"exp_folder_data": {
        "space_id": space, "exp_folder_name": "f"}})["status"] == "ok"
    assert D("/job_run/create_job_run", {"job_run_data": {
        "device_group_name": "g1", "space_id": space, "exp_folder_id": 1}})["status"] == "ok"
    return space


def state(data_dir):
    """A hash of every table's rows and of the data folder's files."""
    digest = hashlib.sha256()
    with local_store.get_session() as conn:
        for (table,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' "
                                     "ORDER BY name").fetchall():
            for row in conn.execute(f'SELECT * FROM "{table}" ORDER BY rowid').fetchall():
                digest.update(repr((table, tuple(row))).encode())
    store = data_dir.parent
    for path in sorted(store.rglob("*")):
        if path.name.startswith("local.db"):
            continue
        digest.update(repr(path.relative_to(store)).encode("utf-8", "surrogateescape"))
        if path.is_file():
            digest.update(path.read_bytes())
    return digest.hexdigest()


REFUSALS = [
    # lone surrogates in texts that are stored or looked up
    ("/space/create_space", {"space_data": {"device_group_name": "g1", "space_name": "\udcff"}},
     UNENCODABLE),
    ("/space/create_space", {"space_data": {"device_group_name": "\ud800", "space_name": "s"}},
     UNENCODABLE),
    ("/job_run/create_exp_folder", {"exp_folder_data": {"space_id": 1, "exp_folder_name": "\udcff"}},
     UNENCODABLE),
    ("/job_run/create_job_run", {"job_run_data": {"device_group_name": "g1", "title": "\udcff"}},
     UNENCODABLE),
    ("/job_run/create_job_run", {"job_run_data": {"device_group_name": "g1",
                                                  "description": "\ud800"}}, UNENCODABLE),
    ("/space/add_parameter", {"space_config_data": {"space_id": 1, "parameter_keys": ["\udcff"],
                                                    "parameter_values": [1]}}, UNENCODABLE),
    ("/oss/add_resource", {"oss_data": {"uri": "/x", "file_name": "\udcff"}}, UNENCODABLE),
    ("/device/create_device", {"device_data": {"device_name": "\udcff"}}, UNENCODABLE),
    ("/device/get_group_detail", {"group_data": {"device_group_name": "\udcff"}}, UNENCODABLE),
    ("/space/get_parameter_history", {"space_config_query": {"space_id": 1, "key": "\udcff"}},
     UNENCODABLE),
    ("/minio/download_bin", {"download_data": {"uri": {"bucket_name": "b",
                                                       "object_key": "\ud800"}}}, UNENCODABLE),
    ("/minio/upload_bin", {"_file_bytes": b"x", "file_cate": "exp", "indicator": "\udcff"},
     UNENCODABLE),
    ("/minio/upload_bin", {"_file_bytes": b"x", "file_cate": "exp", "indicator": "i",
                           "file_format": "\udcff"}, UNENCODABLE),
    ("/minio/upload", {"upload_data": {"data_base64": "eA==", "file_cate": "exp",
                                       "indicator": "\udcff"}}, UNENCODABLE),
    # ids beyond SQLite's range name no row
    ("/job_run/get_job_run_detail", {"query": {"job_run_id": BIG}}, err(f"实验不存在: {BIG}")),
    ("/job_run/upload_pull_status", {"job_run_status": {"job_run_id": BIG}}, err("实验不存在")),
    ("/space/get_space_detail", {"space_query": {"space_id": BIG}}, err(f"空间不存在: {BIG}")),
    ("/space/get_parameter_history", {"space_config_query": {"space_id": -BIG}},
     err("Space not found")),
    ("/job_run/create_exp_folder", {"exp_folder_data": {"space_id": BIG, "exp_folder_name": "f"}},
     err("Space not found")),
    # an id naming no row where a row would refer to it: refused before the insert
    ("/job_run/create_job_run", {"job_run_data": {"device_group_name": "g1", "space_id": BIG}},
     err(f"空间不存在: {BIG}")),
    ("/job_run/create_job_run", {"job_run_data": {"device_group_name": "g2"}},
     err("设备组不存在: g2")),
    ("/job_run/create_job_run", {"job_run_data": {"device_group_name": "g1",
                                                  "organization_id": float("nan")}},
     err("组织不存在: nan")),
    ("/job_run/create_job_run", {"job_run_data": {"device_group_name": "g1", "exp_folder_id": -1}},
     err("Folder not found")),
    ("/space/add_parameter", {"space_config_data": {"space_id": -1, "parameter_keys": ["a"],
                                                    "parameter_values": [1]}},
     err("空间不存在: -1")),
    ("/job_run/add_fitting_result", {"fitting_result": {"space_id": 1, "job_run_id_list": [1],
                                                        "data_id": 2**63 - 1}},
     err(f"资源不存在: {2**63 - 1}")),
    ("/job_run/add_job_run_msg", {"job_run_msg": {"job_run_id": 2**63 - 1, "message": "m"}},
     err(f"实验不存在: {2**63 - 1}")),
    ("/job_run/upload_result", {"job_run_result": {"job_run_id": 1, "resource_id": 7}},
     err("资源不存在: 7")),
    # names of no text, values SQLite cannot store
    ("/space/create_space", {"space_data": {"device_group_name": "g1", "space_name": 5}},
     err("space_name 必须是字符串")),
    ("/device/create_group", {"group_data": {"device_group_name": ["g"]}},
     err("device_group_name 必须是字符串")),
    ("/job_run/create_node", {"node": {"session_id": 1, "node_name": 1.5}},
     err("node_name 必须是字符串")),
    ("/job_run/create_job_run", {"job_run_data": {"device_group_name": "g1", "title": {"a": 1}}},
     err("title 的类型无法存储")),
    ("/job_run/create_job_run", {"job_run_data": {"device_group_name": "g1", "priority": BIG}},
     err("priority 超出整数范围")),
    ("/job_run/mark_job_run", {"mark_data": {"job_run_id": 1, "mark_note": [1]}},
     err("mark_note 的类型无法存储")),
    ("/job_run/move_experiments", {"experiments_data": {"space_id": 1, "job_run_ids": "x" * 40000}},
     err("job_run_ids 超过 30000 个")),
    ("/device/upload_device_config", {"device_config": {"device_id": 1, "resource_id": b"x"}},
     err("资源不存在: b'x'")),
    ("/device/upload_device_config", {"device_config": {"device_id": 1, "resource_id": [1]}},
     err("resource_id 无效")),
    ("/job_run/get_job_run_detail", {"query": {"job_run_id": []}}, err("job_run_id 不能为空")),
]


@pytest.mark.parametrize("path, body, answer", REFUSALS, ids=[f"{p}-{i}" for i, (p, _, _) in
                                                               enumerate(REFUSALS)])
def test_refused_values_write_nothing(world, data_dir, path, body, answer):
    before = state(data_dir)
    assert D(path, body) == answer
    assert state(data_dir) == before
    assert not local_store.get_connection().in_transaction


@pytest.mark.parametrize("path, body", [
    # Routes that answer no error replies raise what their readers refuse.
    ("/space/list_space", {"space_query": {"device_group_name": "\udcff"}}),
    ("/job_run/pull_job_run", {"query": {"device_group_name": "\ud800"}}),
])
def test_unencodable_names_raise_where_the_route_answers_no_error(world, data_dir, path, body):
    before = state(data_dir)
    with pytest.raises(ValueError, match="名称包含无法编码的字符") as raised:
        D(path, body)
    assert type(raised.value) is ValueError
    assert state(data_dir) == before


@pytest.mark.parametrize("path, body, error, text", [
    ("/space/list_space", {"space_query": {"page": float("inf")}}, TypeError, "Argument 'page'"),
    ("/device/get_devices_by_type", {"device_query": {"page": float("-inf")}}, TypeError,
     "Argument 'page'"),
    ("/file/get_file_versions", {"version_query": {"file_id": 1, "per_page": float("inf")}},
     TypeError, "Argument 'per_page'"),
    # NaN keeps int()'s own refusal, as these routes raised it before.
    ("/job_run/list_job_runs", {"query": {"space_id": 1, "per_page": float("nan")}},
     ValueError, "cannot convert float NaN to integer"),
    ("/space/get_parameter_history", {"space_config_query": {"space_id": 1,
                                                             "page": float("nan")}},
     ValueError, "cannot convert float NaN to integer"),
])
def test_paging_numbers_that_are_no_number_are_refused_as_non_numbers(world, path, body, error,
                                                                      text):
    with pytest.raises(error, match=text):
        D(path, body)


def test_ids_at_the_top_of_the_range_are_ids(world):
    top = 2**63 - 1
    assert D("/job_run/get_job_run_result", {"job_run_query": {
        "job_run_id": 1, "last_piece_id": top}}) == {"status": "ok", "data": []}
    assert D("/job_run/get_job_run_result", {"job_run_query": {"job_run_id": BIG}}) == {
        "status": "ok", "data": []}
    assert D("/job_run/get_job_run_detail", {"query": {"job_run_id": top}}) == err(
        f"实验不存在: {top}")
    with local_store.get_session() as conn:
        conn.execute("UPDATE job_run SET job_run_id = ? WHERE job_run_id = 1", (top,))
    assert D("/job_run/get_job_run_detail", {"query": {"job_run_id": top}})["data"][
        "job_run_id"] == top
    assert D("/job_run/get_job_run_detail", {"query": {"job_run_id": float(2**62)}}) == err(
        f"实验不存在: {float(2**62)}")


def test_group_list_keeps_its_fallback_for_numbers_it_cannot_read(world):
    got = D("/device/get_group_list", {"group_data": {"page": float("inf"),
                                                      "per_page": float("nan"),
                                                      "organization_id": float("inf")}})
    assert got["status"] == "ok" and got["data"]["total"] == 1


def test_an_unencodable_object_name_makes_no_folder(world, data_dir):
    store = data_dir.parent / "minio_local"
    for fields in ({"indicator": "\udcff"}, {"file_format": "\ud800"},
                   {"indicator": "i" * 300}):
        got = D("/minio/upload_bin", {"_file_bytes": b"x", "file_cate": "exp", "indicator": "i",
                                      **fields})
        assert got["status"] == "error"
        assert not store.exists() or not any(store.rglob("*.*"))
    # A proper name is stored and registered.
    stored = D("/minio/upload_bin", {"_file_bytes": b"x", "file_cate": "exp", "indicator": "i"})
    assert D("/oss/add_resource", {"oss_data": {"uri": stored["data"]}})["status"] == "ok"
