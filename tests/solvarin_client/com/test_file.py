import base64
import builtins
import json
import os
import shutil

import pytest

from solvarin_client.com import file as fm
from solvarin_client.com import minio, request
from solvarin_client.utils import local

ADDRESS = {"bucket_name": "b", "object_key": "fm/1"}
NOT_FOUND_HINT = "或使用 source: 'local' 并在 script 中填写本地绝对路径。"
SOURCE_ERROR = "file_path_or_content 必须是文件路径（str）或文件内容（bytes）"


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


FILE_PATHS = [
    "create_file", "get_file_info", "delete_file", "get_file_by_path", "move_file", "copy_file",
    "create_directory", "get_directory_content", "move_directory", "delete_directory",
    "upload_file_version", "get_file_versions", "get_file_version_info", "write_uploaded_file",
    "write_file_version_content",
]


@pytest.fixture
def router(local_router):
    """Local mode; every /file/ path answers "ok" with the data {"id": 1}."""
    for name in FILE_PATHS:
        local_router.script("/file/" + name, ok({"id": 1}))
    return local_router


# ---- the wrappers ------------------------------------------------------------------

@pytest.mark.parametrize("call, path, body", [
    (lambda: fm.create_file(5), "/file/create_file", {"file_data": {
        "organization_id": 5, "dir_id": None, "file_name": None, "resource_id": None,
        "file_size": None, "description": None, "tags": []}}),
    (lambda: fm.create_file(5, 2.5, "a.py", 9, 10, "d", []), "/file/create_file", {"file_data": {
        "organization_id": 5, "dir_id": 2, "file_name": "a.py", "resource_id": 9,
        "file_size": 10, "description": "d", "tags": []}}),
    (lambda: fm.get_file_info(3.9), "/file/get_file_info", {"file_query": {"file_id": 3}}),
    (lambda: fm.get_file_info(True), "/file/get_file_info", {"file_query": {"file_id": 1}}),
    (lambda: fm.delete_file(file_id=4), "/file/delete_file", {"delete_data": {"file_id": 4}}),
    (lambda: fm.get_file_by_path("Org/a.py"), "/file/get_file_by_path",
     {"file_path_query": {"file_path": "Org/a.py"}}),
    (lambda: fm.move_file(7), "/file/move_file",
     {"move_data": {"file_id": 7, "target_dir_id": None, "new_name": None}}),
    (lambda: fm.copy_file(7, 3, "b.py"), "/file/copy_file",
     {"copy_data": {"file_id": 7, "target_dir_id": 3, "new_name": "b.py"}}),
    (lambda: fm.create_directory(1), "/file/create_directory", {"dir_data": {
        "organization_id": 1, "parent_dir_id": None, "dir_name": None, "description": None}}),
    (lambda: fm.get_directory_content(7), "/file/get_directory_content",
     {"content_query": {"organization_id": 7, "parent_dir_id": None}}),
    (lambda: fm.move_directory(2), "/file/move_directory",
     {"move_data": {"dir_id": 2, "new_parent_dir_id": None}}),
    (lambda: fm.delete_directory(2), "/file/delete_directory", {"delete_data": {"dir_id": 2}}),
    (lambda: fm.upload_file_version(1, 2), "/file/upload_file_version", {"version_data": {
        "file_id": 1, "resource_id": 2, "file_size": None, "version_name": None,
        "change_log": None}}),
    (lambda: fm.get_file_versions(5), "/file/get_file_versions",
     {"version_query": {"file_id": 5, "page": 1, "per_page": 10}}),
    (lambda: fm.get_file_versions(5, 0, 1000), "/file/get_file_versions",
     {"version_query": {"file_id": 5, "page": 0, "per_page": 1000}}),
    (lambda: fm.get_file_version_info(8, 5), "/file/get_file_version_info",
     {"version_query": {"version_id": 8, "file_id": 5}}),
    (lambda: fm.write_uploaded_file(1, None, "a.txt", b""), "/file/write_uploaded_file",
     {"write_data": {"organization_id": 1, "dir_id": None, "file_name": "a.txt",
                     "content_base64": "", "description": None, "tags": []}}),
    (lambda: fm.write_uploaded_file(1, 3, "a.txt", b"hi\n", "d", ["", "x"]),
     "/file/write_uploaded_file",
     {"write_data": {"organization_id": 1, "dir_id": 3, "file_name": "a.txt",
                     "content_base64": "aGkK", "description": "d", "tags": ["", "x"]}}),
    (lambda: fm.write_file_version_content(4, b"\xff"), "/file/write_file_version_content",
     {"write_data": {"file_id": 4, "content_base64": "/w==", "version_name": None,
                     "change_log": None}}),
])
def test_wrapper_bodies(router, call, path, body):
    assert call() == {"id": 1}
    assert router.calls == [(path, body)]
    sent = router.calls[0][1]
    assert list(next(iter(sent.values()))) == list(next(iter(body.values())))


def test_tag_list_passes_as_the_same_object(router):
    tags = ["a", ""]
    fm.create_file(1, tags=tags)
    fm.write_uploaded_file(1, None, "n", b"x", tags=tags)
    assert all(body[key]["tags"] is tags
               for (_, body), key in zip(router.calls, ["file_data", "write_data"]))


@pytest.mark.parametrize("call, argument", [
    (lambda: fm.create_file(1, tags=("a",)), "tags"),
    (lambda: fm.create_file("1"), "organization_id"),
    (lambda: fm.get_file_info("3"), "file_id"),
    (lambda: fm.get_file_info(None), "file_id"),
    (lambda: fm.get_file_by_path(None), "file_path"),
    (lambda: fm.move_file(1, new_name=b"x"), "new_name"),
    (lambda: fm.upload_file_version(1, None), "resource_id"),
    (lambda: fm.write_uploaded_file(1, None, None, b""), "file_name"),
    (lambda: fm.write_uploaded_file(1, None, "n", bytearray()), "content"),
    (lambda: fm.write_uploaded_file(1, None, "n", memoryview(b"")), "content"),
    (lambda: fm.write_uploaded_file(1, None, "n", "text"), "content"),
    (lambda: fm.write_file_version_content(1, None), "content"),
    (lambda: fm.read_file_bytes(1, "2"), "version_id"),
])
def test_wrong_types_are_refused_before_sending(router, call, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        call()
    assert router.calls == []


def test_dir_id_of_a_write_is_required(router):
    with pytest.raises(TypeError):
        fm.write_uploaded_file(1, file_name="n", content=b"")
    assert router.calls == []


@pytest.mark.parametrize("reply, error, text", [
    ({"status": "error", "msg": "没有权限"}, RuntimeError, "没有权限"),
    ({"status": "Ok", "msg": "case"}, RuntimeError, "case"),
    ({"status": "ok"}, KeyError, "'data'"),
    ({"status": "error"}, KeyError, "'msg'"),
    ({}, KeyError, "'status'"),
])
def test_answers_that_are_not_ok(local_router, reply, error, text):
    local_router.script("/file/get_file_info", reply)
    with pytest.raises(error) as caught:
        fm.get_file_info(1)
    assert str(caught.value) == text


def test_ok_with_none_data_returns_none(local_router):
    local_router.script("/file/move_file", ok(None))
    assert fm.move_file(1) is None


@pytest.mark.parametrize("data, accepted", [
    (None, True), ({"deleted": 3}, True), ([1], False), (5, False),
    (type("D", (dict,), {})(), False),
])
def test_delete_directory_result_must_be_a_dict(local_router, data, accepted):
    local_router.script("/file/delete_directory", ok(data))
    if accepted:
        assert fm.delete_directory(1) == data
    else:
        with pytest.raises(TypeError, match="expected dict, got"):
            fm.delete_directory(1)


@pytest.mark.parametrize("data, expected", [
    ({"content_base64": "aGk=", "file_name": "a.py", "mime_type": "text/x-python"},
     (b"hi", "a.py", "text/x-python")),
    ({"content_base64": "a G\nk=", "file_name": 7, "mime_type": None},
     (b"hi", 7, "application/octet-stream")),
    ({"content_base64": "", "file_name": "e", "mime_type": ""},
     (b"", "e", "application/octet-stream")),
    ({"content_base64": "", "file_name": "e"}, (b"", "e", "application/octet-stream")),
])
def test_read_file_bytes(local_router, data, expected):
    local_router.script("/file/read_file_bytes", ok(data))
    assert fm.read_file_bytes(2, 3) == expected
    assert local_router.calls == [
        ("/file/read_file_bytes", {"file_query": {"file_id": 2, "version_id": 3}})]


@pytest.mark.parametrize("reply, error", [
    ({"status": "error", "msg": "m"}, RuntimeError),
    (ok(None), TypeError),
    (ok({"file_name": "a"}), KeyError),
    (ok({"content_base64": "aGk="}), KeyError),
    (ok({"content_base64": "aGk", "file_name": "a"}), ValueError),
])
def test_read_file_bytes_failures(local_router, reply, error):
    local_router.script("/file/read_file_bytes", reply)
    with pytest.raises(error):
        fm.read_file_bytes(1)


LIST = [1, "x"]


@pytest.mark.parametrize("tags, expected", [
    (None, None),
    ('["t1", "t2"]', ["t1", "t2"]),
    ('[1, " a "]', [1, " a "]),
    ("plain label", ["plain label"]),
    ("", [""]),
    ("5", ["5"]),
    ('{"a": 1}', ['{"a": 1}']),
    ('"s"', ['"s"']),
    (5, ["5"]),
    (("a",), ["('a',)"]),
])
def test_normalize_tags(tags, expected):
    assert fm._normalize_tags(tags) == expected


def test_normalize_tags_keeps_a_list_itself():
    tags = ["", "a"]
    assert fm._normalize_tags(tags) is tags


# ---- uploads of new files and versions -----------------------------------------------

@pytest.fixture
def data_csv(tmp_path):
    path = tmp_path / "data.csv"
    path.write_bytes(b"a,b\n")
    return path


def test_local_upload_is_one_write(local_router, data_csv):
    local_router.script("/file/write_uploaded_file", ok({"file_id": 9}))
    result = fm.create_file_with_upload(2, str(data_csv), file_name="report", tags='["t1","t2"]')
    assert result == {"file_id": 9}
    assert local_router.calls == [("/file/write_uploaded_file", {"write_data": {
        "organization_id": 2, "dir_id": None, "file_name": "report.csv",
        "content_base64": "YSxiCg==", "description": None, "tags": ["t1", "t2"]}})]


@pytest.mark.parametrize("size, accepted", [(3145728, True), (3145729, False)])
def test_size_limit(router, tmp_path, size, accepted):
    path = tmp_path / "big.bin"
    path.write_bytes(b"\0" * size)
    for source in (str(path), path.read_bytes()):
        if accepted:
            fm.create_file_with_upload(1, source, file_name="big.bin")
        else:
            with pytest.raises(ValueError, match=r"^文件大小超过限制 \(最大 3\.0MB\)$"):
                fm.create_file_with_upload(1, source, file_name="big.bin")
    assert len(router.calls) == (2 if accepted else 0)


def test_limit_is_read_per_call_and_a_large_file_is_not_read(router, tmp_path, monkeypatch):
    monkeypatch.setattr(fm, "MAX_FILE_SIZE", 1024)
    path = tmp_path / "a.txt"
    path.write_bytes(b"x" * 1025)
    opened = []
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda *a, **k: opened.append(a) or real_open(*a, **k))
    with pytest.raises(ValueError, match=r"^文件大小超过限制 \(最大 0\.0009765625MB\)$"):
        fm.create_file_with_upload(1, str(path))
    assert opened == []


@pytest.mark.parametrize("org, source, kwargs, error, text", [
    (0, "/does/not/exist", {}, ValueError, "无效的组织ID"),
    (-3, b"x", {"file_name": "a"}, ValueError, "无效的组织ID"),
    (1, "/does/not/exist", {}, RuntimeError, "文件不存在: /does/not/exist"),
    (1, b"x", {}, ValueError, "使用文件内容时必须指定 file_name"),
    (1, b"x", {"file_name": ""}, ValueError, "使用文件内容时必须指定 file_name"),
    (1, b"", {"file_name": "a"}, ValueError, "文件内容为空"),
    (1, 5, {}, ValueError, SOURCE_ERROR),
    (1, bytearray(b"x"), {"file_name": "a"}, ValueError, SOURCE_ERROR),
    (1, None, {}, ValueError, SOURCE_ERROR),
    (1, b"x", {"file_name": 5}, TypeError, "Argument 'file_name' has incorrect type"),
    ("1", b"x", {"file_name": "a"}, TypeError, "Argument 'organization_id' has incorrect type"),
])
def test_create_refusals(router, org, source, kwargs, error, text):
    with pytest.raises(error) as caught:
        fm.create_file_with_upload(org, source, **kwargs)
    assert str(caught.value).startswith(text)
    assert router.calls == []


def test_directory_and_empty_file_are_refused(router, tmp_path):
    with pytest.raises(RuntimeError, match=f"^路径不是文件: {tmp_path}$"):
        fm.create_file_with_upload(1, str(tmp_path))
    (tmp_path / "empty.txt").touch()
    with pytest.raises(ValueError, match="^文件内容为空$"):
        fm.create_file_with_upload(1, str(tmp_path / "empty.txt"))


def test_unreadable_file_is_reported(router, tmp_path, monkeypatch):
    path = tmp_path / "a.txt"
    path.write_text("x")

    def refuse(*args, **kwargs):
        raise PermissionError(13, "Permission denied", str(path))

    monkeypatch.setattr(builtins, "open", refuse)
    with pytest.raises(RuntimeError) as caught:
        fm.create_file_with_upload(1, str(path))
    assert str(caught.value) == f"读取文件失败: [Errno 13] Permission denied: '{path}'"
    assert isinstance(caught.value.__context__, PermissionError)


@pytest.mark.parametrize("local_name, file_name, final", [
    ("data.CSV", "report.csv", "report.csv"),
    ("data.csv", "report", "report.csv"),
    ("Makefile", "build", "build"),
    ("Makefile", "build.mk", "build.mk"),
    ("script.py", None, "script.py"),
    ("script.py", "", "script.py"),
    (None, "x.bin", "x.bin"),
    (None, "notes", "notes"),
    ("data.csv", "report.txt", "文件扩展名不一致：指定的扩展名为 .txt，原文件扩展名为 .csv"),
    ("data.Csv", "r.TXT", "文件扩展名不一致：指定的扩展名为 .TXT，原文件扩展名为 .Csv"),
    ("odd.", "b.txt", "文件扩展名不一致：指定的扩展名为 .txt，原文件扩展名为 ."),
])
def test_final_names(router, tmp_path, local_name, file_name, final):
    if local_name is None:
        source = b"content"
    else:
        (tmp_path / "a").mkdir()
        source = str(tmp_path / "a" / local_name)
        (tmp_path / "a" / local_name).write_bytes(b"content")
    if final.startswith("文件扩展名不一致"):
        with pytest.raises(RuntimeError, match=f"^{final}$"):
            fm.create_file_with_upload(1, source, file_name=file_name)
        assert router.calls == []
    else:
        fm.create_file_with_upload(1.7, source, file_name=file_name)
        (path, body), = router.calls
        assert body["write_data"]["file_name"] == final
        assert body["write_data"]["organization_id"] == 1


def test_subclasses_of_text_and_bytes_are_accepted(router, data_csv):
    class Path(str):
        pass

    class Content(bytes):
        pass

    fm.create_file_with_upload(1, Path(str(data_csv)))
    fm.create_file_with_upload(1, Content(b"abc"), file_name="c.txt")
    assert [body["write_data"]["content_base64"] for _, body in router.calls] == [
        "YSxiCg==", "YWJj"]


@pytest.fixture
def server(fake_service):
    """Server mode; the user is a member of every organisation; storage answers ADDRESS."""
    fake_service.script("/user/get_user_info", ok({"is_sys_admin": False}))
    fake_service.script("/org/is_org_user", ok(True))
    fake_service.script("/minio/upload_bin", ok(ADDRESS))
    fake_service.script("/oss/add_resource", ok({"resource_id": 11}))
    minio.clear_all_minio_client_cache()
    yield fake_service
    minio.clear_all_minio_client_cache()


def test_server_upload_stores_registers_and_records(server, data_csv):
    server.script("/file/create_file", ok({"file_id": 3}))
    result = fm.create_file_with_upload(2, str(data_csv), dir_id=4, file_name="report.csv",
                                        description="d", tags="one")
    assert result == {"file_id": 3}
    assert server.paths == ["/user/get_user_info", "/org/is_org_user", "/minio/upload_bin",
                            "/oss/add_resource", "/file/create_file"]
    upload = server.calls_to("/minio/upload_bin")[0]
    assert upload.form == {"is_global": "false", "indicator": "2", "file_cate": "file_manager",
                           "file_format": "csv", "organization_id": "2",
                           "original_filename": "report.csv"}
    assert upload.files["file"] == ("2.csv", b"a,b\n")
    assert server.calls_to("/oss/add_resource")[0].json == {"oss_data": {
        "device_group_id": None, "device_group_name": None, "organization_id": 2,
        "file_name": "report.csv", "file_format": "csv", "uri": json.dumps(ADDRESS),
        "file_type": "TEXT", "source": "file_manager"}}
    assert server.calls_to("/file/create_file")[0].json == {"file_data": {
        "organization_id": 2, "dir_id": 4, "file_name": "report.csv", "resource_id": 11,
        "file_size": 4, "description": "d", "tags": ["one"]}}


def test_failed_registration_leaves_the_object_and_makes_no_file(server):
    server.script("/oss/add_resource", {"status": "error", "msg": "resource refused"})
    with pytest.raises(RuntimeError, match="^resource refused$"):
        fm.create_file_with_upload(2, b"x", file_name="a")
    assert "/minio/upload_bin" in server.paths
    assert "/file/create_file" not in server.paths


def test_server_version_keeps_the_stored_name(server, tmp_path):
    server.script("/file/get_file_info", ok({"organization_id": 5, "file_name": "calc.py"}))
    server.script("/file/upload_file_version", ok({"version_number": 2}))
    path = tmp_path / "new_version.txt"
    path.write_bytes(b"print(1)\n")
    assert fm.upload_file_version_with_upload(8, str(path), "v2", "log") == {"version_number": 2}
    upload = server.calls_to("/minio/upload_bin")[0]
    assert (upload.form["file_format"], upload.form["original_filename"]) == ("py", "calc.py")
    resource = server.calls_to("/oss/add_resource")[0].json["oss_data"]
    assert (resource["file_name"], resource["file_type"]) == ("calc.py", "CODE")
    assert server.calls_to("/file/upload_file_version")[0].json == {"version_data": {
        "file_id": 8, "resource_id": 11, "file_size": 9, "version_name": "v2",
        "change_log": "log"}}


def test_local_version_is_one_write(local_router):
    local_router.script("/file/get_file_info", ok({"organization_id": 1, "file_name": "a.py"}))
    local_router.script("/file/write_file_version_content", ok({"version_number": 3}))
    assert fm.upload_file_version_with_upload(4.2, b"new") == {"version_number": 3}
    assert local_router.calls == [
        ("/file/get_file_info", {"file_query": {"file_id": 4}}),
        ("/file/write_file_version_content", {"write_data": {
            "file_id": 4, "content_base64": "bmV3", "version_name": None, "change_log": None}})]


@pytest.mark.parametrize("record, text", [
    (None, "文件不存在: file_id=5"),
    ({}, "文件不存在: file_id=5"),
    ({"organization_id": 0, "file_name": "a"}, "文件信息中缺少 organization_id"),
    ({"organization_id": 1}, "文件信息中缺少 file_name"),
    ({"organization_id": 1, "file_name": ""}, "文件信息中缺少 file_name"),
])
def test_version_record_checks_come_first(local_router, record, text):
    local_router.script("/file/get_file_info", ok(record))
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        fm.upload_file_version_with_upload(5, "/does/not/exist")
    assert len(local_router.calls) == 1


def test_version_content_checks(local_router, tmp_path):
    local_router.script("/file/get_file_info", ok({"organization_id": 1, "file_name": "a"}))
    with pytest.raises(RuntimeError, match="^文件不存在: /does/not/exist$"):
        fm.upload_file_version_with_upload(5, "/does/not/exist")
    with pytest.raises(ValueError, match="^文件内容为空$"):
        fm.upload_file_version_with_upload(5, b"")
    with pytest.raises(ValueError, match="^file_path_or_content"):
        fm.upload_file_version_with_upload(5, 1)


# ---- download into a local directory: local mode ---------------------------------------

@pytest.fixture
def script_tree(local_router):
    """Local mode with {store}/script_manager/Local/scripts/compiler.py (mode 0o640)."""
    store = local.get_local_store_dir()
    scripts = os.path.join(store, "script_manager", "Local", "scripts")
    os.makedirs(scripts)
    source = os.path.join(scripts, "compiler.py")
    with open(source, "wb") as handle:
        handle.write(b"print('lower')\n")
    os.chmod(source, 0o640)
    os.utime(source, (1_600_000_000, 1_600_000_000))
    return source


RESULT_KEYS = ["success", "file_id", "file_name", "default_file_name", "file_path", "local_dir",
               "local_file_path", "file_size"]


@pytest.mark.parametrize("path", [
    "  /Local/scripts/compiler.py  ", "Local/scripts/compiler.py",
    "Local\\scripts\\compiler.py", "///Local//scripts/./compiler.py",
])
def test_local_copy(script_tree, tmp_path, path):
    out = tmp_path / "out"
    result = fm.download_file_to_local(path, str(out) + "/")
    assert list(result) == RESULT_KEYS
    assert result == {
        "success": True, "file_id": 0, "file_name": "compiler.py",
        "default_file_name": "compiler.py", "file_path": path, "local_dir": str(out),
        "local_file_path": str(out / "compiler.py"), "file_size": 15}
    copied = os.stat(out / "compiler.py")
    assert (copied.st_mode & 0o777, copied.st_mtime) == (0o640, 1_600_000_000)
    assert (out / "compiler.py").read_bytes() == b"print('lower')\n"
    assert os.listdir(out) == ["compiler.py"]


def test_local_copy_replaces_an_existing_file_under_a_new_name(script_tree, tmp_path):
    (tmp_path / "renamed.py").write_text("old")
    result = fm.download_file_to_local("/Local/scripts/compiler.py", str(tmp_path), "renamed.py")
    assert (result["file_name"], result["default_file_name"]) == ("renamed.py", "compiler.py")
    assert (tmp_path / "renamed.py").read_bytes() == b"print('lower')\n"


@pytest.mark.parametrize("path, text", [
    ("", "脚本路径不能为空"),
    (" \t", "脚本路径不能为空"),
    ("/", "脚本路径无效"),
    ("///", "脚本路径无效"),
    ("/Local/../../outside.py", "脚本路径无效"),
    ("/Local/../../../etc/passwd", "脚本路径无效"),
])
def test_local_path_refusals(script_tree, tmp_path, path, text):
    outside = os.path.join(local.get_local_store_dir(), "outside.py")
    with open(outside, "w") as handle:
        handle.write("secret")
    out = tmp_path / "out"
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        fm.download_file_to_local(path, str(out))
    assert not out.exists()


def test_local_source_must_be_a_file(script_tree, tmp_path):
    directory = os.path.dirname(script_tree)
    with pytest.raises(RuntimeError) as caught:
        fm.download_file_to_local("/Local/scripts/", str(tmp_path))
    assert str(caught.value) == (
        "本地模式：脚本文件不存在。请将脚本放置到: " + directory + "\n" + NOT_FOUND_HINT)


@pytest.mark.parametrize("name", ["../x.py", "a/b.py", "a\\b.py", ".", "..", "\x00", "a\x00.py"])
def test_unsafe_names_are_refused_before_copying(script_tree, tmp_path, name):
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(RuntimeError, match="^保存文件失败: invalid file name: "):
        fm.download_file_to_local("/Local/scripts/compiler.py", str(out), name)
    assert os.listdir(out) == [] and not os.path.exists(tmp_path / "x.py")


def test_target_checks(script_tree, tmp_path, monkeypatch):
    blocker = tmp_path / "plain"
    blocker.write_text("x")
    with pytest.raises(RuntimeError, match=f"^指定的路径不是目录: {blocker}$"):
        fm.download_file_to_local("/Local/scripts/compiler.py", str(blocker))
    with pytest.raises(OSError):
        fm.download_file_to_local("/Local/scripts/compiler.py", str(blocker / "sub"))
    deep = tmp_path / "a" / "b" / "c"
    assert fm.download_file_to_local("/Local/scripts/compiler.py",
                                     str(deep))["local_dir"] == str(deep)

    def no_mode():
        raise AssertionError("mode asked")

    monkeypatch.setattr(fm, "get_connection_type", no_mode)
    for blank in ("", "  \n"):
        with pytest.raises(RuntimeError, match="^本地目录路径不能为空$"):
            fm.download_file_to_local("/Local/scripts/compiler.py", blank)


def test_failed_copy_keeps_the_existing_file(script_tree, tmp_path, monkeypatch):
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    target = tmp_path / "compiler.py"
    target.write_text("previous")

    def failing_copy(source, destination):
        with open(destination, "wb") as handle:
            handle.write(b"half")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(shutil, "copy2", failing_copy)
    with pytest.raises(RuntimeError) as caught:
        fm.download_file_to_local("/Local/scripts/compiler.py", str(tmp_path))
    assert str(caught.value) == "复制脚本文件失败: [Errno 28] No space left on device"
    assert isinstance(caught.value.__cause__, OSError)
    assert target.read_text() == "previous"
    assert os.listdir(tmp_path) == ["compiler.py"]


def test_a_failed_copy_names_the_source_and_the_target(script_tree, tmp_path):
    out = tmp_path / "out"
    (out / "compiler.py").mkdir(parents=True)
    with pytest.raises(RuntimeError) as caught:
        fm.download_file_to_local("/Local/scripts/compiler.py", str(out))
    assert str(caught.value) == (
        f"复制脚本文件失败: [Errno 21] Is a directory: '{script_tree}' -> '{out / 'compiler.py'}'")
    assert isinstance(caught.value.__cause__, IsADirectoryError)
    assert os.listdir(out) == ["compiler.py"]


def test_a_link_at_the_target_is_replaced_not_written_through(script_tree, tmp_path):
    elsewhere = tmp_path / "elsewhere.py"
    elsewhere.write_text("kept")
    link = tmp_path / "compiler.py"
    link.symlink_to(elsewhere)
    fm.download_file_to_local("/Local/scripts/compiler.py", str(tmp_path))
    assert not link.is_symlink() and link.read_bytes() == b"print('lower')\n"
    assert elsewhere.read_text() == "kept"


@pytest.mark.parametrize("call, argument", [
    (lambda: fm.download_file_to_local(None, "/tmp"), "script_manager_path"),
    (lambda: fm.download_file_to_local("/a", b"/tmp"), "local_path"),
    (lambda: fm.download_file_to_local("/a", type("S", (str,), {})("/tmp")), "local_path"),
    (lambda: fm.download_file_to_local("/a", "/tmp", 3), "file_name"),
    (lambda: fm._download_file_to_local_from_storage("/a", None), "local_path"),
])
def test_download_argument_types(local_router, call, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        call()


# ---- download into a local directory: server mode --------------------------------------

@pytest.fixture
def stored(server):
    """A file record, its resource and the stored bytes b"stored content"."""
    record = {"file_id": 12, "organization_id": 5, "resource_id": 40, "file_name": "wave.py"}
    server.record = record
    server.script("/file/get_file_by_path", lambda call: ok(record))
    server.resource = {"resource_id": 40, "uri": json.dumps(ADDRESS)}
    server.script("/oss/get_resource_info",
                  lambda call: ok({"list": [server.resource], "total": 1}))
    server.script("/minio/download_bin", (200, b"stored content", "application/octet-stream"))
    return server


@pytest.mark.parametrize("uri", [json.dumps(ADDRESS), ADDRESS])
def test_server_download(stored, tmp_path, uri):
    stored.resource["uri"] = uri
    result = fm.download_file_to_local("/Org/w/wave.py", str(tmp_path / "x" / ".." / "d"))
    assert result == {
        "success": True, "file_id": 12, "file_name": "wave.py", "default_file_name": "wave.py",
        "file_path": "/Org/w/wave.py", "local_dir": str(tmp_path / "d"),
        "local_file_path": str(tmp_path / "d" / "wave.py"), "file_size": 14}
    assert (tmp_path / "d" / "wave.py").read_bytes() == b"stored content"
    assert stored.calls_to("/file/get_file_by_path")[0].json == {
        "file_path_query": {"file_path": "/Org/w/wave.py"}}
    assert stored.calls_to("/oss/get_resource_info")[0].json == {
        "oss_query": {"resource_id_list": [40]}}
    assert stored.calls_to("/minio/download_bin")[0].json == {"download_data": {
        "is_global": False, "organization_id": 5, "uri": ADDRESS}}


@pytest.mark.parametrize("key, value", [
    ("file_id", 0), ("organization_id", None), ("resource_id", ""), ("file_name", None),
])
def test_server_record_must_be_complete(stored, tmp_path, key, value):
    stored.record[key] = value
    with pytest.raises(RuntimeError, match=f"^文件信息中缺少{key}$"):
        fm.download_file_to_local("/Org/w/wave.py", str(tmp_path))


@pytest.mark.parametrize("answer, error, text", [
    ({"list": [], "total": 0}, RuntimeError, "资源不存在"),
    (None, RuntimeError, "资源不存在"),
    ({"total": 1}, KeyError, "'list'"),
    ({"list": [{"resource_id": 40}]}, KeyError, "'uri'"),
    ({"list": [{"uri": "{not json"}]}, RuntimeError, "资源URI格式错误"),
])
def test_server_resource_failures(stored, tmp_path, answer, error, text):
    stored.script("/oss/get_resource_info", ok(answer))
    with pytest.raises(error) as caught:
        fm.download_file_to_local("/Org/w/wave.py", str(tmp_path))
    assert str(caught.value) == text
    if text == "资源URI格式错误":
        assert isinstance(caught.value.__context__, json.JSONDecodeError)
        assert caught.value.__cause__ is None


def test_server_target_checked_after_the_transfer(stored, tmp_path):
    blocker = tmp_path / "plain"
    blocker.write_text("x")
    with pytest.raises(RuntimeError, match=f"^指定的路径不是目录: {blocker}$"):
        fm.download_file_to_local("/Org/w/wave.py", str(blocker))
    assert "/minio/download_bin" in stored.paths
    with pytest.raises(RuntimeError, match="^无法创建本地目录: "):
        fm.download_file_to_local("/Org/w/wave.py", str(blocker / "sub"))


def test_server_failed_write_keeps_the_existing_file(stored, tmp_path):
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    (tmp_path / "wave.py").mkdir()
    (tmp_path / "kept.py").write_bytes(b"previous")
    with pytest.raises(RuntimeError, match="^保存文件失败: ") as caught:
        fm.download_file_to_local("/Org/w/wave.py", str(tmp_path))
    assert isinstance(caught.value.__context__, OSError)
    assert sorted(os.listdir(tmp_path)) == ["kept.py", "wave.py"]

    stored.script("/minio/download_bin", (500, b"", "text/plain"))
    request.mark_bin_api_unsupported("minio")
    stored.script("/minio/download", {"status": "error", "msg": "object lost"})
    with pytest.raises(RuntimeError, match="^object lost$"):
        fm.download_file_to_local("/Org/w/kept.py", str(tmp_path), "kept.py")
    assert (tmp_path / "kept.py").read_bytes() == b"previous"


@pytest.mark.parametrize("name", ["../../escape.py", "wave\x00.py"])
def test_server_refuses_an_unsafe_stored_name(stored, tmp_path, name):
    stored.record["file_name"] = name
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(RuntimeError) as caught:
        fm.download_file_to_local("/Org/w/wave.py", str(out))
    assert str(caught.value) == "保存文件失败: invalid file name: " + name
    assert "/oss/get_resource_info" not in stored.paths
    assert os.listdir(out) == []


def test_collaborators_are_read_per_call(monkeypatch, tmp_path):
    calls = []
    monkeypatch.setattr(fm, "get_connection_type", lambda: "server")
    monkeypatch.setattr(fm, "get_file_by_path", lambda p: calls.append(p) or {
        "file_id": 1, "organization_id": 2, "resource_id": 3, "file_name": "f.py"})
    monkeypatch.setattr(fm, "get_resource_info", lambda ids: {"list": [{"uri": ADDRESS}]})

    class Client:
        def download(self, uri):
            return bytearray(b"abc")

    monkeypatch.setattr(fm, "get_minio_client", lambda **kw: calls.append(kw) or Client())
    result = fm.download_file_to_local("p", str(tmp_path))
    assert calls == ["p", {"is_global": False, "organization_id": 2}]
    assert (result["file_size"], (tmp_path / "f.py").read_bytes()) == (3, b"abc")


def test_a_failed_collaborator_import_fails_the_load(run_snippet):
    proc = run_snippet("""
        import sys, types
        sys.modules["solvarin_client.com.oss"] = types.ModuleType("solvarin_client.com.oss")
        try:
            import solvarin_client.com.file
        except ImportError as exc:
            print("ImportError", exc)
    """)
    assert proc.stdout.startswith("ImportError cannot import name 'get_resource_info'")
