import json

import pytest

from solvarin_client.com.local import local_store
from solvarin_client.com.local.handlers import object_store_handler as osh
from solvarin_client.com.local.handlers import resource_handler as rh

from .conftest import unusable_bodies

H = rh.handle


@pytest.fixture
def address(fresh_home):
    return osh.handle("/minio/upload_bin", {"_file_bytes": b"r", "file_cate": "result"})["data"]


def add(**fields):
    return H("/oss/add_resource", {"oss_data": fields})


def info(ids):
    return H("/oss/get_resource_info", {"oss_query": {"resource_id_list": ids}})


def test_add_and_read_an_object(address):
    r = add(uri=address)["data"]["resource_id"]
    answer = info([r, r, 999999])
    assert answer["data"]["total"] == 1
    (record,) = answer["data"]["list"]
    assert list(record) == ["resource_id", "file_name", "file_format", "uri", "create_time",
                            "create_uid", "file_type", "source"]
    assert record["uri"] == json.dumps(address) and record["source"] == "SDK"
    assert record["create_uid"] == 1 and record["file_name"] == ""
    text = " " + json.dumps(address)
    r2 = add(uri=text, source=None, file_type="result")["data"]["resource_id"]
    assert r2 > r
    assert info([r2])["data"]["list"][0]["uri"] == text
    assert info([r2])["data"]["list"][0]["source"] is None


def test_local_paths(tmp_path, fresh_home):
    f = tmp_path / "a.txt"
    f.write_text("x")
    r = add(uri=f"  {f}  ")["data"]["resource_id"]
    assert info((r,))["data"]["list"][0]["uri"] == f"  {f}  "
    assert add(uri=str(tmp_path)) == {"status": "error", "msg": f"本地文件不存在: {tmp_path}"}


@pytest.mark.parametrize("uri, msg", [
    ("   ", "uri 不能为空"), (5, "uri 不能为空"), (None, "uri 不能为空"), ([1], "uri 不能为空"),
    ({"bucket_name": "local-minio-bucket"}, "uri 不能为空"),
    ('{"bucket_name": "local-minio-bucket", "object_key": "../../x"}', "uri 不能为空"),
    ('{"bucket_name": "local-minio-bucket", "object_key": "exp/none"}',
     '本地文件不存在: {"bucket_name": "local-minio-bucket", "object_key": "exp/none"}'),
    ('{"bucket_name": 5, "object_key": "x"}', '本地文件不存在: {"bucket_name": 5, "object_key": "x"}'),
    ("{nope", "本地文件不存在: {nope"),
])
def test_add_refusals(fresh_home, uri, msg):
    assert add(uri=uri) == {"status": "error", "msg": msg}
    with local_store.get_session() as conn:
        assert conn.execute("SELECT COUNT(*) FROM resource").fetchone()[0] == 0


def test_other_answers(fresh_home, address):
    assert H("/oss/add_resource", {}) == {"status": "error", "msg": "uri 不能为空"}
    assert H("/oss/get_global", {}) == {"status": "error", "msg": "本地模式暂不支持: /oss/get_global"}
    for ids in (None, []):
        assert info(ids) == {"status": "ok", "data": {"list": [], "total": 0}}
    with pytest.raises(TypeError):
        info("1")
    with pytest.raises(TypeError):
        add(uri={"bucket_name": 5, "object_key": "x"})
    # A resource of an organisation that does not exist is refused before the insert.
    assert add(uri=address, organization_id=999) == {"status": "error", "msg": "组织不存在: 999"}


@pytest.mark.parametrize("path", ["/oss/add_resource", "/oss/get_resource_info"])
def test_unusable_bodies(fresh_home, path, answers_or_raises):
    fields = ["file_name", "file_format", "uri", "file_type", "source", "device_group_id",
              "organization_id", "resource_id_list"]
    answers_or_raises(H, path, unusable_bodies(["oss_data", "oss_query"], fields))
