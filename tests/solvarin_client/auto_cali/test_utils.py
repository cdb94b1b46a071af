"""Stored graph documents and fitting images through the storage and resource clients
against the fake service."""
import base64
import json

import pytest

from solvarin_client.auto_cali import utils
from solvarin_client.com import minio

ADDRESS = {"bucket_name": "b", "object_key": "auto_cali_json/1"}


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


@pytest.fixture
def storage(fake_service):
    minio.clear_all_minio_client_cache()
    fake_service.script("/user/get_user_info", ok({"is_sys_admin": False}))
    fake_service.script("/org/is_org_user", ok(True))
    fake_service.script("/minio/upload", ok(ADDRESS))
    fake_service.script("/oss/add_resource", ok({"resource_id": 41}))
    yield fake_service
    minio.clear_all_minio_client_cache()


@pytest.mark.parametrize("function, name, category", [
    (utils.upload_auto_cali_json, "graph.json", "auto_cali_json"),
    (utils.upload_fitting_img, "fit.png", "fitting"),
])
def test_upload_stores_and_registers(storage, tmp_path, function, name, category):
    path = tmp_path / name
    path.write_bytes(b'{"title": "g"}')
    assert function(str(path), 1, 2) == 41
    upload = storage.calls_to("/minio/upload")[-1].json["upload_data"]
    assert (upload["organization_id"], upload["file_cate"], upload["original_filename"]) == (
        2, category, name)
    assert base64.b64decode(upload["data_base64"]) == b'{"title": "g"}'
    resource = storage.calls_to("/oss/add_resource")[-1].json["oss_data"]
    assert (resource["device_group_id"], resource["organization_id"], resource["file_name"],
            json.loads(resource["uri"]), resource["source"]) == (1, 2, name, ADDRESS, category)


def test_load_reads_the_resource_back(storage):
    document = {"title": "g", "nodes": ["é"]}
    storage.script("/oss/get_resource_info", ok({"list": [{"uri": json.dumps(ADDRESS)}],
                                                 "total": 1}))
    storage.script("/minio/download", ok({"data_base64": base64.b64encode(
        json.dumps(document).encode()).decode()}))
    assert utils.load_json_file_data(5.0, 2) == document
    assert storage.calls_to("/oss/get_resource_info")[0].json == {
        "oss_query": {"resource_id_list": [5]}}
    storage.script("/oss/get_resource_info", ok({"list": [], "total": 0}))
    with pytest.raises(RuntimeError, match="^Resource not found, resource_id=6$"):
        utils.load_json_file_data(6, 2)
    with pytest.raises(TypeError, match="'resource_id' has incorrect type"):
        utils.load_json_file_data("6", 2)
