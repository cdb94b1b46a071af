import hashlib
import json
import os

import pytest

from solvarin_client.com.local import script_shelf as shelf
from solvarin_client.utils.local import get_local_store_dir


@pytest.fixture
def root(local_home):
    return os.path.join(get_local_store_dir(), "script_manager")


@pytest.fixture
def scripts(root):
    return shelf.create_directory(1, 1, " scripts ")["dir_id"]


def registry(root):
    with open(os.path.join(root, ".local_script_registry.json"), encoding="utf-8") as f:
        return json.load(f)


def test_directories_files_and_versions(root, scripts):
    assert scripts == 2 and os.path.isdir(os.path.join(root, "Local", "scripts"))
    fid = shelf.write_uploaded_file(1, scripts, " a.py ", b"print(1)", "d", ["t"])["file_id"]
    info = shelf.get_file_info(fid)
    assert (info["file_path"], info["file_extension"], info["file_size"]) == (
        "/Local/scripts/a.py", ".py", 8)
    assert shelf.get_file_by_path("/Local/scripts/a.py")["file_id"] == fid
    assert shelf.read_file_bytes(fid) == (b"print(1)", "a.py", info["mime_type"])
    version = shelf.write_file_version_content(fid, b"", "v", "log")
    assert version["version_number"] == 1
    detail = shelf.get_file_version_info(version["version_id"], fid)
    assert detail["content_hash"] == hashlib.sha256(b"").hexdigest() and detail["is_current"]
    listed = shelf.get_file_versions(fid, 2, 5)
    assert (listed["total"], listed["page"], listed["per_page"]) == (1, 2, 5)
    content = shelf.get_directory_content(1, 1)
    row = content["directories"][0]
    assert (row["dir_name"], row["file_count"], row["total_file_count"]) == ("scripts", 1, 1)
    assert [d["dir_id"] for d in shelf.get_directory_content(1, None)["directories"]] == [1]
    sub = shelf.create_directory(1, 1, "other")["dir_id"]
    shelf.move_directory(scripts, sub)
    assert shelf.get_file_info(fid)["file_path"] == "/Local/other/scripts/a.py"
    assert shelf.delete_directory(sub) == {"deleted": True}
    assert registry(root)["files"] == {} and registry(root)["directories"] == {}


@pytest.mark.parametrize("call, error, text", [
    (lambda d: shelf.create_directory(1, 1, "  "), shelf.ScriptShelfError, "目录名不能为空"),
    (lambda d: shelf.create_directory(1, 1, ".x"), shelf.ScriptShelfError, "无效的目录名"),
    (lambda d: shelf.create_directory(1, None, "x"), shelf.ScriptShelfError, "请指定父目录"),
    (lambda d: shelf.create_directory(1, 9, "x"), shelf.ScriptShelfError, "父目录不存在"),
    (lambda d: shelf.create_directory(1, 1, "scripts"), shelf.ScriptShelfError, "同名文件或目录已存在"),
    (lambda d: shelf.write_uploaded_file(1, d, "a", b""), shelf.ScriptShelfValueError, "文件内容为空"),
    (lambda d: shelf.write_uploaded_file(1, d, "a", b"x" * (3145728 + 1)),
     shelf.ScriptShelfValueError, "文件大小超过限制 (最大 3MB)"),
    (lambda d: shelf.write_uploaded_file(1, d, "x/..", b"x"), shelf.ScriptShelfValueError, "文件名无效"),
    (lambda d: shelf.write_uploaded_file(1, None, "a", b"x"), shelf.ScriptShelfError, "目录不存在"),
    (lambda d: shelf.move_directory(1, 2), shelf.ScriptShelfError, "不能移动根目录"),
    (lambda d: shelf.delete_directory(1), shelf.ScriptShelfError, "不能删除根目录"),
    (lambda d: shelf.get_file_info(5), shelf.ScriptShelfError, "文件不存在"),
    (lambda d: shelf.get_file_by_path(" "), shelf.ScriptShelfError, "文件路径不能为空"),
    (lambda d: shelf.get_file_by_path("/x"), shelf.ScriptShelfError, "未找到路径对应文件: /x"),
    (lambda d: shelf.get_directory_content(1, 9), shelf.ScriptShelfError, "未找到目录"),
    (lambda d: shelf.get_file_version_info(1, 1), shelf.ScriptShelfError, "版本与文件不匹配或不存在"),
    (lambda d: shelf.copy_file(1, None), shelf.ScriptShelfError, "请指定目标目录"),
])
def test_refusals(scripts, call, error, text):
    with pytest.raises(error) as caught:
        call(scripts)
    assert str(caught.value) == text


def test_exact_size_limit_and_argument_types(scripts):
    assert shelf.write_uploaded_file(1, scripts, "big", b"x" * 3145728)["file_id"] == 1
    with pytest.raises(TypeError):
        shelf.get_file_info(None)
    with pytest.raises(TypeError):
        shelf.get_file_info("1")
    assert shelf.get_file_info(1.0)["file_id"] == 1


@pytest.mark.parametrize("name", ["../x.py", "a/b", "a\\b", ".", "..", "  "])
def test_copy_and_move_refuse_unsafe_names(root, scripts, name):
    fid = shelf.write_uploaded_file(1, scripts, "a.py", b"1")["file_id"]
    before = sorted(os.listdir(os.path.dirname(root)))
    for op in (shelf.copy_file, shelf.move_file):
        with pytest.raises(shelf.ScriptShelfError, match="^文件名无效$"):
            op(fid, scripts, name)
    assert sorted(os.listdir(os.path.dirname(root))) == before


def test_copy_move_and_a_hand_placed_file(root, scripts):
    fid = shelf.write_uploaded_file(1, scripts, "a.py", b"print(1)")["file_id"]
    copy = shelf.copy_file(fid, scripts, "b.py")["file_id"]
    assert shelf.read_file_bytes(copy)[0] == b"print(1)"
    with pytest.raises(shelf.ScriptShelfError, match="目标已存在同名文件"):
        shelf.move_file(fid, scripts, "b.py")
    assert shelf.move_file(fid, scripts, "c.py") == {"file_id": fid}
    assert shelf.move_file(fid, scripts, "") == {"file_id": fid}
    with open(os.path.join(root, "Local", "scripts", "hand.py"), "wb") as f:
        f.write(b"mine")
    with pytest.raises(shelf.ScriptShelfError, match="同名文件或目录已存在"):
        shelf.write_uploaded_file(1, scripts, "hand.py", b"other")
    with open(os.path.join(root, "Local", "scripts", "hand.py"), "rb") as f:
        assert f.read() == b"mine"
    os.symlink("/etc/passwd", os.path.join(root, "Local", "scripts", "link"))
    names = [f["file_name"] for f in shelf.get_directory_content(1, scripts)["files"]]
    assert names == ["b.py", "c.py", "hand.py"]


def test_deleted_files_stay_gone_and_ids_are_never_reused(scripts):
    ids = [shelf.write_uploaded_file(1, scripts, f"{i}.py", b"x")["file_id"] for i in range(3)]
    assert shelf.delete_file(ids[-1]) == {"deleted": True}
    assert shelf.delete_file(ids[-1]) == {"deleted": True}
    listed = [f["file_id"] for f in shelf.get_directory_content(1, scripts)["files"]]
    assert listed == ids[:2]
    assert shelf.write_uploaded_file(1, scripts, "n.py", b"x")["file_id"] == ids[-1] + 1


def test_a_failed_removal_keeps_what_remains(root, scripts, monkeypatch):
    import shutil
    gone = shelf.write_uploaded_file(1, scripts, "a.py", b"x")["file_id"]
    kept = shelf.write_uploaded_file(1, scripts, "b.py", b"x")["file_id"]
    folder = os.path.join(root, "Local", "scripts")

    def partial_rmtree(path, onerror):
        os.remove(os.path.join(folder, "a.py"))
        onerror(os.remove, os.path.join(folder, "b.py"),
                (PermissionError, PermissionError(13, "denied"), None))

    monkeypatch.setattr(shutil, "rmtree", partial_rmtree)
    with pytest.raises(shelf.ScriptShelfError, match=r"^删除失败: \[Errno 13\] denied$"):
        shelf.delete_directory(scripts)
    assert shelf.get_file_info(kept)["file_name"] == "b.py"
    with pytest.raises(shelf.ScriptShelfError, match="文件不存在"):
        shelf.get_file_info(gone)
    assert [f["file_id"] for f in shelf.get_directory_content(1, scripts)["files"]] == [kept]


def test_an_unreadable_registry_is_raised_not_overwritten(root, scripts):
    path = os.path.join(root, ".local_script_registry.json")
    with open(path, "w") as f:
        f.write("{broken")
    with pytest.raises(ValueError):
        shelf.get_directory_content(1, 1)
    with open(path) as f:
        assert f.read() == "{broken"


def tree(root):
    """Every path under the shelf (OS bytes) with the content of each file."""
    found = {}
    for folder, dirs, files in os.walk(os.fsencode(root)):
        for name in dirs:
            found[os.path.join(folder, name)] = None
        for name in files:
            path = os.path.join(folder, name)
            if not name.endswith(b".lock"):
                with open(path, "rb") as f:
                    found[path] = f.read()
    return found


BAD = "a\udcff"  # a name from the undecodable byte 0xff


@pytest.mark.parametrize("call", [
    lambda d, f: shelf.create_directory(1, d, BAD),
    lambda d, f: shelf.write_uploaded_file(1, d, BAD + ".py", b"x"),
    lambda d, f: shelf.write_uploaded_file(1, d, "n.py", b"x", BAD),
    lambda d, f: shelf.write_uploaded_file(1, d, "n.py", b"x", None, ["ok", BAD]),
    lambda d, f: shelf.copy_file(f, d, BAD),
    lambda d, f: shelf.move_file(f, d, BAD),
    lambda d, f: shelf.upload_file_version(f, 3, BAD),
    lambda d, f: shelf.upload_file_version(f, 3, None, BAD),
    lambda d, f: shelf.write_file_version_content(f, b"new", BAD),
    lambda d, f: shelf.write_file_version_content(f, b"new", None, BAD),
], ids=["create_directory", "write_uploaded_file", "description", "tags", "copy_file",
        "move_file", "version_name", "change_log", "content version_name", "content change_log"])
def test_unencodable_names_are_refused_before_anything_is_written(root, scripts, call):
    fid = shelf.write_uploaded_file(1, scripts, "a.py", b"old")["file_id"]
    before = tree(root)
    with pytest.raises(shelf.ScriptShelfError) as caught:
        call(scripts, fid)
    assert str(caught.value) == "名称包含无法编码的字符"
    assert tree(root) == before
    names = [f["file_name"] for f in shelf.get_directory_content(1, scripts)["files"]]
    assert names == ["a.py"] and shelf.read_file_bytes(fid)[0] == b"old"


def test_listings_survive_undecodable_names_on_disk_and_in_the_registry(root, scripts):
    folder = os.path.join(root, "Local", "scripts")
    with open(os.path.join(os.fsencode(folder), b"hand\xff.py"), "wb") as f:
        f.write(b"by hand")
    os.mkdir(os.path.join(os.fsencode(folder), b"dir\xff"))
    fid = shelf.write_uploaded_file(1, scripts, "a.py", b"x")["file_id"]
    assert [f["file_name"] for f in shelf.get_directory_content(1, scripts)["files"]] == ["a.py"]
    assert shelf.get_directory_content(1, scripts)["directories"] == []
    # An entry stored before names were checked (escaped in the JSON text).
    data = registry(root)
    data["files"][str(fid)]["file_name"] = "b\udcff.py"
    data["files"][str(fid)]["description"] = "d\udcff"
    with open(os.path.join(root, ".local_script_registry.json"), "w", encoding="utf-8") as f:
        json.dump(data, f)
    with open(os.path.join(folder, "new.py"), "w") as f:
        f.write("adopted")  # the listing registers it and saves the registry
    files = shelf.get_directory_content(1, scripts)["files"]
    assert [f["file_name"] for f in files] == ["b\udcff.py", "new.py"]
    assert registry(root)["files"][str(fid)]["description"] == "d\udcff"
    with pytest.raises(shelf.ScriptShelfError) as caught:
        shelf.get_file_by_path("/Local/" + BAD)
    assert str(caught.value) == "未找到路径对应文件: /Local/" + BAD


def test_a_registration_that_fails_leaves_nothing_on_disk(root, scripts, monkeypatch):
    from solvarin_client.utils.file_kind_utils import FileKindUtils

    fid = shelf.write_uploaded_file(1, scripts, "a.py", b"x")["file_id"]
    before = tree(root)
    with pytest.raises(TypeError, match="not JSON serializable"):
        shelf.write_uploaded_file(1, scripts, "b.py", b"x", None, [object()])
    assert tree(root) == before

    def no_kinds(extension):
        raise LookupError("no kinds today")

    monkeypatch.setattr(FileKindUtils, "get_file_type_info", no_kinds)
    for call in (lambda: shelf.write_uploaded_file(1, scripts, "c.py", b"x"),
                 lambda: shelf.copy_file(fid, scripts, "d.py")):
        with pytest.raises(LookupError):
            call()
        assert tree(root) == before


def test_a_listing_walks_deep_trees_and_refuses_ones_beyond_the_recursion_limit(root, scripts):
    import sys

    base = os.path.join(root, "Local", "scripts")
    os.makedirs(os.path.join(base, *["d"] * 200))
    listed = shelf.get_directory_content(1, scripts)["directories"]
    assert [d["dir_name"] for d in listed] == ["d"] and listed[0]["subdir_count"] == 1
    assert len(registry(root)["directories"]) == 201
    depth, frame = 0, sys._getframe()
    while frame:
        depth, frame = depth + 1, frame.f_back
    limit, made = sys.getrecursionlimit(), []
    try:
        for _ in range(300):  # os.makedirs itself recurses
            made.append(os.path.join(made[-1] if made else base, "e"))
            os.mkdir(made[-1])
        before = registry(root)
        sys.setrecursionlimit(depth + 200)  # 300 levels lie beyond it
        with pytest.raises(RecursionError):
            shelf.get_directory_content(1, scripts)
        sys.setrecursionlimit(limit)
        assert registry(root) == before
    finally:
        sys.setrecursionlimit(limit)
        for path in reversed(made):  # and so does shutil.rmtree, which removes the test's files
            os.rmdir(path)
