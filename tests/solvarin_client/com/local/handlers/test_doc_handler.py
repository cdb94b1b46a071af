import base64
import os
import subprocess
import sys

import pytest

import solvarin_client
from solvarin_client.com import file as com_file
from solvarin_client.com.connection_mode import set_connection_type
from solvarin_client.com.local.handlers import doc_handler
from solvarin_client.com.local.local_router import local_dispatch
from solvarin_client.utils.local import get_local_store_dir

PACKAGES = os.path.dirname(list(solvarin_client.__path__)[0])
B64 = lambda data: base64.b64encode(data).decode("ascii")

WRITER = """
import base64, sys
from solvarin_client.com.local.local_router import local_dispatch
for i in range(50):
    answer = local_dispatch("/file/write_uploaded_file", {"write_data": {
        "dir_id": 2, "file_name": f"{sys.argv[1]}-{i}.py",
        "content_base64": base64.b64encode(b"x").decode()}})
    assert answer["status"] == "ok", answer
"""


def write(name, data, dir_id=2, **extra):
    return local_dispatch("/file/write_uploaded_file", {"write_data": {
        "dir_id": dir_id, "file_name": name, "content_base64": B64(data), **extra}})


@pytest.fixture
def scripts(local_home):
    answer = local_dispatch("/file/create_directory",
                            {"dir_data": {"parent_dir_id": 1, "dir_name": " scripts "}})
    assert answer == {"status": "ok", "data": {"dir_id": 2, "dir_name": "scripts"}}
    return 2


def test_the_file_road_in_local_mode(scripts, tmp_path):
    assert write("a.py", b"print(1)") == {"status": "ok", "data": {"file_id": 1}}
    set_connection_type("local")
    out = tmp_path / "out"
    com_file.download_file_to_local("/Local/scripts/a.py", str(out))
    assert (out / "a.py").read_bytes() == b"print(1)"
    store = sorted(os.walk(get_local_store_dir()))
    assert local_dispatch("/file/copy_file", {"copy_data": {
        "file_id": 1, "target_dir_id": 2, "new_name": "../x.py"}}) == {
        "status": "error", "msg": "文件名无效"}
    assert sorted(os.walk(get_local_store_dir())) == store
    read = local_dispatch("/file/read_file_bytes", {"file_query": {"file_id": 1}})["data"]
    assert list(read) == ["content_base64", "file_name", "mime_type"]
    assert base64.b64decode(read["content_base64"]) == b"print(1)"


def test_two_processes_writing_at_once(scripts):
    env = {**os.environ, "PYTHONPATH": PACKAGES}
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, tag], env=env) for tag in "ab"]
    assert [w.wait(timeout=60) for w in writers] == [0, 0]
    files = local_dispatch("/file/get_directory_content",
                           {"content_query": {"parent_dir_id": 2}})["data"]["files"]
    assert len(files) == 100 and len({f["file_id"] for f in files}) == 100


def test_routes_fallbacks_and_defaults(scripts):
    write("a.py", b"1")
    assert local_dispatch("/file/create_file", {}) == {
        "status": "error", "msg": "本地模式请使用 /file/write_uploaded_file 上传文件内容"}
    assert local_dispatch("/file/create_directory/", {"x": 1}) == {
        "status": "error", "msg": "本地模式暂不支持: /file/create_directory/"}
    versions = local_dispatch("/file/get_file_versions", {"file_id": 1})["data"]
    assert (versions["page"], versions["per_page"], versions["total"]) == (1, 10, 1)
    assert local_dispatch("/file/upload_file_version", {"version_data": {"file_id": 1}}
                          )["data"]["version_number"] == 1
    with pytest.raises(TypeError):
        local_dispatch("/file/get_file_info", {"file_id": 1})
    assert local_dispatch("/file/get_directory_content", {})["data"]["directories"][0]["dir_id"] == 1
    assert local_dispatch("/file/delete_file", {"delete_data": {}, "file_id": 1}) == {
        "status": "ok", "data": {"deleted": True}}
    assert local_dispatch("/file/get_file_info", {"file_query": {"file_id": 1}}) == {
        "status": "error", "msg": "文件不存在"}


def test_content_decoding(scripts):
    assert write("e.py", b"") == {"status": "error", "msg": "文件内容为空"}
    bad = local_dispatch("/file/write_uploaded_file", {"write_data": {
        "dir_id": 2, "file_name": "b.py", "content_base64": "abcde"}})
    assert bad["status"] == "error" and bad["msg"].startswith("content_base64 无效: ")
    spaced = local_dispatch("/file/write_uploaded_file", {"write_data": {
        "dir_id": 2, "file_name": "s.py", "content_base64": "aGk=\n "}})
    fid = spaced["data"]["file_id"]
    assert local_dispatch("/file/write_file_version_content",
                          {"write_data": {"file_id": fid}})["status"] == "ok"
    read = local_dispatch("/file/read_file_bytes", {"file_query": {"file_id": fid}})
    assert read["data"]["content_base64"] == ""
    too_big = write("big", b"x" * (3145728 + 1))
    assert too_big == {"status": "error", "msg": "文件大小超过限制 (最大 3MB)"}


def test_other_errors_are_raised(scripts, monkeypatch):
    class Broken:
        ScriptShelfError = RuntimeError
        ScriptShelfValueError = ValueError

        @staticmethod
        def delete_file(file_id):
            raise OSError("disk")

    monkeypatch.setattr(doc_handler, "storage", Broken)
    with pytest.raises(OSError):
        local_dispatch("/file/delete_file", {"file_id": 1})


@pytest.mark.parametrize("path, key", [
    ("/file/create_directory", "dir_data"), ("/file/get_directory_content", "content_query"),
    ("/file/move_directory", "move_data"), ("/file/delete_directory", "delete_data"),
    ("/file/upload_file_version", "version_data"), ("/file/get_file_versions", "version_query"),
    ("/file/get_file_version_info", "version_query"), ("/file/copy_file", "copy_data"),
    ("/file/move_file", "move_data"), ("/file/delete_file", "delete_data"),
    ("/file/get_file_info", "file_query"), ("/file/get_file_by_path", "file_path_query"),
    ("/file/write_uploaded_file", "write_data"),
    ("/file/write_file_version_content", "write_data"), ("/file/read_file_bytes", "file_query"),
])
@pytest.mark.parametrize("wrapper, kind", [("x", "str"), ([1], "list"), (7, "int")])
def test_a_wrapper_that_is_no_dictionary_is_a_type_error(scripts, path, key, wrapper, kind):
    write("a.py", b"1")
    with pytest.raises(TypeError) as caught:
        local_dispatch(path, {key: wrapper, "file_id": 1, "dir_id": 2})
    assert str(caught.value) == f"Argument '{key}' has incorrect type (expected dict, got {kind})"
    assert local_dispatch("/file/get_file_info", {"file_query": {"file_id": 1}})["status"] == "ok"


def test_an_unencodable_name_is_refused_with_nothing_left(scripts):
    store = sorted(os.walk(get_local_store_dir()))
    assert write("a\udcff.py", b"1") == {"status": "error", "msg": "名称包含无法编码的字符"}
    assert local_dispatch("/file/create_directory", {"dir_data": {
        "parent_dir_id": 2, "dir_name": "\udcff"}}) == {
        "status": "error", "msg": "名称包含无法编码的字符"}
    assert sorted(os.walk(get_local_store_dir())) == store
    assert local_dispatch("/file/get_directory_content", {"content_query": {
        "parent_dir_id": 2}}) == {"status": "ok", "data": {"directories": [], "files": []}}
