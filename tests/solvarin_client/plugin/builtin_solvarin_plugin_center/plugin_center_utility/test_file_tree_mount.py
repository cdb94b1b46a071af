"""File-manager folder chains, uploads and script-package mounts, against the local server's
file manager (the script shelf) in a fresh HOME."""
import importlib
import os
import sys
import tempfile
import zipfile

import pytest

from solvarin_client.com import file as com_file
from solvarin_client.plugin.built_in.builtin_solvarin_plugin_center.plugin_center_utility import (
    file_tree_mount as ftm)
from solvarin_client.utils.local import get_local_store_dir

MAX = 3145728
TOO_LARGE = "文件大小超过限制 (最大 3.0MB)"
CLIENT_CALLS = ["get_directory_content", "create_directory", "create_file_with_upload",
                "upload_file_version_with_upload"]


@pytest.fixture
def shelf(fresh_home, monkeypatch):
    """Local mode in a fresh HOME; shelf.calls records the client calls that ftm makes."""
    from solvarin_client.com import connection_mode
    monkeypatch.setattr(connection_mode, "_CONNECTION_TYPE", "local", raising=False)

    class Shelf:
        calls = []

        @staticmethod
        def path(*parts):
            return os.path.join(get_local_store_dir(), "script_manager", "Local", *parts)

        @staticmethod
        def tree():
            """Every folder and file below the root folder, as relative paths."""
            root = Shelf.path()
            found = []
            for folder, dirs, files in os.walk(root):
                rel = os.path.relpath(folder, root)
                found += [os.path.normpath(os.path.join(rel, n)) + "/" for n in dirs]
                found += [os.path.normpath(os.path.join(rel, n)) for n in files]
            return sorted(found)

        def names(self):
            return [name for name, _ in self.calls]

    def recorded(name):
        real = getattr(com_file, name)

        def call(*args, **kwargs):
            Shelf.calls.append((name, (args, kwargs)))
            return real(*args, **kwargs)

        return call

    for name in CLIENT_CALLS:
        monkeypatch.setattr(ftm, name, recorded(name))
    return Shelf()


def make_zip(path, members):
    """members: {name: bytes or str}; a name ending in "/" is a folder."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return str(path)


# ---- mount paths -----------------------------------------------------------------------

@pytest.mark.parametrize("path, expected", [
    (" \\scripts\\tools\\ ", "scripts/tools"),
    ("/a/b/", "a/b"),
    ("a//b", "a//b"),
    ("/ x /", " x "),
    ("a/./b", "a/./b"),
    (".../a..b/.hidden/Case", ".../a..b/.hidden/Case"),
])
def test_normalized_mount_paths(path, expected):
    assert ftm._normalize_mount_path(path) == expected


@pytest.mark.parametrize("path", ["", "   ", "/", "///", "\\", "a/../b", "..", "../x", "a/.."])
def test_invalid_mount_paths_send_nothing(shelf, path):
    for call in (lambda: ftm._normalize_mount_path(path),
                 lambda: ftm.ensure_directory_id(1, path)):
        with pytest.raises(RuntimeError, match="^挂载路径无效$"):
            call()
    assert shelf.calls == []


@pytest.mark.parametrize("call", [
    lambda: ftm._normalize_mount_path(None),
    lambda: ftm.ensure_directory_id("1", "a"),
    lambda: ftm.ensure_directory_id(1, b"a"),
    lambda: ftm._find_file_in_dir(1, None, "a"),
    lambda: ftm._upload_file_to_dir(1, 1, b"/x", "x"),
    lambda: ftm._should_skip_archive_name(None),
    lambda: ftm.mount_package_archive(1, os.curdir, None),
])
def test_arguments_of_another_type_are_refused(shelf, call):
    with pytest.raises(TypeError):
        call()
    assert shelf.calls == []


# ---- folder chains ---------------------------------------------------------------------

def test_folder_chain_is_made_once_then_found(shelf):
    first = ftm.ensure_directory_id(1.7, "/a/b/c/")
    listing, creation = "get_directory_content", "create_directory"
    # The top level, then each folder is listed before its child is made.
    assert shelf.names() == [listing, listing, creation, listing, creation, listing, creation]
    assert shelf.calls[0] == ("get_directory_content", ((1, None), {}))
    assert shelf.calls[-1] == ("create_directory", ((1, shelf.calls[-2][1][0][1], "c"), {}))
    assert os.path.isdir(shelf.path("a", "b", "c"))
    shelf.calls.clear()
    assert ftm.ensure_directory_id(1, "a\\b\\c") == first and type(first) is int
    assert shelf.names() == ["get_directory_content"] * 4
    # Empty segments are dropped; letters must match exactly.
    assert ftm.ensure_directory_id(1, "a//b") == ftm.ensure_directory_id(1, "a/b")
    ftm.ensure_directory_id(1, "A")
    assert sorted(os.listdir(shelf.path())) == ["A", "a"]


@pytest.mark.parametrize("top", [{"directories": []}, {"directories": None}, {}])
def test_missing_root_folder(shelf, monkeypatch, top):
    monkeypatch.setattr(ftm, "get_directory_content", lambda org, parent: top)
    with pytest.raises(RuntimeError, match="^无法获取文件管理器根目录$"):
        ftm.ensure_directory_id(1, "a")


def test_first_of_two_same_named_folders_is_used(monkeypatch):
    listings = {None: {"directories": [{"dir_id": "7", "dir_name": "r"}, {"dir_id": 8}]},
                7: {"directories": [{"dir_name": "x", "dir_id": 9},
                                    {"dir_name": "a", "dir_id": 10},
                                    {"dir_name": "a", "dir_id": 11}], "files": None}}
    monkeypatch.setattr(ftm, "get_directory_content", lambda org, parent: listings[parent])
    monkeypatch.setattr(ftm, "create_directory", None)
    assert ftm.ensure_directory_id(1, "a") == 10


# ---- uploads ---------------------------------------------------------------------------

def test_same_name_twice_becomes_a_new_version(shelf, tmp_path):
    scripts = ftm.ensure_directory_id(1, "scripts")
    local = tmp_path / "run.py"
    local.write_bytes(b"print(1)")
    created = ftm._upload_file_to_dir(1, scripts, str(local), "run.py")
    local.write_bytes(b"print(2)")
    shelf.calls.clear()
    ftm._upload_file_to_dir(1, scripts, str(local), "run.py")
    assert shelf.calls[1] == ("upload_file_version_with_upload",
                              ((created["file_id"], b"print(2)"), {}))
    (entry,) = com_file.get_directory_content(1, scripts)["files"]
    assert entry["file_id"] == created["file_id"]
    with open(shelf.path("scripts", "run.py"), "rb") as stored:
        assert stored.read() == b"print(2)"


@pytest.mark.parametrize("entry", [None, {}, {"file_name": "x"}, {"file_name": "x", "file_id": 0},
                                   {"file_name": "x", "file_id": None}])
def test_an_entry_without_a_file_id_gives_a_new_file(monkeypatch, tmp_path, entry):
    calls = []
    monkeypatch.setattr(ftm, "_find_file_in_dir", lambda org, d, name: entry)
    monkeypatch.setattr(ftm, "create_file_with_upload", lambda *a, **k: calls.append((a, k)) or 5)
    (tmp_path / "x").write_bytes(b"x")
    assert ftm._upload_file_to_dir(1, 2.5, str(tmp_path / "x"), "x") == 5
    assert calls == [((1, b"x"), {"dir_id": 2, "file_name": "x"})]


@pytest.mark.parametrize("size, error", [(0, "文件内容为空"), (MAX, None), (MAX + 1, TOO_LARGE)])
def test_upload_size_limits(shelf, tmp_path, size, error):
    scripts = ftm.ensure_directory_id(1, "scripts")
    local = tmp_path / "data.bin"
    local.write_bytes(b"x" * size)
    if error is None:
        ftm._upload_file_to_dir(1, scripts, str(local), "data.bin")
        assert os.path.getsize(shelf.path("scripts", "data.bin")) == MAX
    else:
        with pytest.raises(ValueError) as caught:
            ftm._upload_file_to_dir(1, scripts, str(local), "data.bin")
        assert str(caught.value) == error
        assert shelf.tree() == ["scripts/"]


def test_an_unreadable_file_sends_nothing(shelf, tmp_path):
    with pytest.raises(FileNotFoundError):
        ftm._upload_file_to_dir(1, 1, str(tmp_path / "missing"), "missing")
    assert shelf.calls == []


# ---- the name filter -------------------------------------------------------------------

@pytest.mark.parametrize("name, skipped", [
    ("a.txt", False), ("docs/b.md", False), (".config/settings.json", False), ("a\\b.txt", False),
    (".DS_Store", True), ("docs/.notes", True), ("docs/", True), ("", True),
    ("__MACOSX/docs/._b.md", True), ("__MACOSX_readme.txt", True), ("__MACOSXold/a.txt", True),
    ("a\\__MACOSX\\b.txt", True), ("x__MACOSX/a.txt", False),
])
def test_archive_name_filter(name, skipped):
    assert ftm._should_skip_archive_name(name) is skipped


# ---- mounting packages -----------------------------------------------------------------

EXAMPLE = {"a.txt": "A", "docs/b.md": "B", "docs/.notes": "N", ".DS_Store": "D",
           "__MACOSX/docs/._b.md": "M"}


@pytest.fixture
def temporary_dirs(monkeypatch):
    """The temporary directories the mount makes (each must be gone after the call)."""
    made = []

    class Recording(tempfile.TemporaryDirectory):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self.name)

    monkeypatch.setattr(ftm, "tempfile", type("T", (), {"TemporaryDirectory": Recording}))
    return made


def test_mount_of_the_example_package(shelf, tmp_path, temporary_dirs):
    archive = make_zip(tmp_path / "s.zip", EXAMPLE)
    result = ftm.mount_package_archive(1, archive, " scripts/tools ")
    assert list(result) == ["organization_id", "mount_path", "uploaded_count", "files"]
    assert result == {"organization_id": 1, "mount_path": "scripts/tools", "uploaded_count": 2,
                      "files": ["a.txt", "docs/b.md"]}
    assert shelf.tree() == ["scripts/", "scripts/tools/", "scripts/tools/a.txt",
                            "scripts/tools/docs/", "scripts/tools/docs/b.md"]
    assert len(temporary_dirs) == 1 and not os.path.exists(temporary_dirs[0])

    # Mounted again: the folders are found and each file gets a new version.
    shelf.calls.clear()
    assert ftm.mount_package_archive(1, archive, "scripts/tools") == result
    names = shelf.names()
    assert names.count("upload_file_version_with_upload") == 2
    assert "create_directory" not in names and "create_file_with_upload" not in names


@pytest.mark.parametrize("big_member", ["big.bin", "docs/big.bin"])
def test_an_oversized_member_stops_the_mount_before_extraction(shelf, tmp_path, monkeypatch,
                                                               temporary_dirs, big_member):
    archive = make_zip(tmp_path / "s.zip", {"a.txt": "A", big_member: b"\0" * (4 << 20)})
    extracted = []
    monkeypatch.setattr(zipfile.ZipFile, "extract",
                        lambda self, member, path=None, pwd=None: extracted.append(member))
    with pytest.raises(ValueError) as caught:
        ftm.mount_package_archive(1, archive, "scripts/tools")
    assert str(caught.value) == TOO_LARGE
    assert extracted == [] and "create_file_with_upload" not in shelf.names()
    assert shelf.tree() == ["scripts/", "scripts/tools/"]
    assert not os.path.exists(temporary_dirs[0])


def test_the_limit_is_the_clients_own(shelf, tmp_path, monkeypatch):
    monkeypatch.setattr(com_file, "MAX_FILE_SIZE", 2 * 1024 * 1024)
    archive = make_zip(tmp_path / "s.zip", {"a.txt": b"x" * (2 * 1024 * 1024 + 1)})
    with pytest.raises(ValueError, match=r"^文件大小超过限制 \(最大 2\.0MB\)$"):
        ftm.mount_package_archive(1, archive, "t")


def test_skipped_members_are_never_written_nor_measured(shelf, tmp_path, monkeypatch):
    big = b"\0" * (4 << 20)
    archive = make_zip(tmp_path / "s.zip", {
        "a.txt": "A", ".big": big, "__MACOSX/big": big, "__MACOSXold/x.txt": "X",
        "__MACOSX_readme.txt": "R", "empty/": "", "hidden/.only": "H",
    })
    written = []
    real_extract = zipfile.ZipFile.extract
    monkeypatch.setattr(zipfile.ZipFile, "extract", lambda self, member, path=None, pwd=None: (
        written.append(member.filename), real_extract(self, member, path, pwd))[1])
    assert ftm.mount_package_archive(1, archive, "t")["files"] == ["a.txt"]
    assert sorted(written) == ["a.txt", "empty/"]
    assert shelf.tree() == ["t/", "t/a.txt", "t/empty/", "t/hidden/"]


def test_member_names_stay_inside_the_extraction_folder(shelf, tmp_path):
    marker = f"escaped-{os.getpid()}.txt"
    archive = make_zip(tmp_path / "s.zip", {f"../../{marker}": "E", "/abs/x.txt": "X",
                                            "./a/./b.txt": "B"})
    result = ftm.mount_package_archive(1, archive, "t")
    assert sorted(result["files"]) == ["a/b.txt", "abs/x.txt", marker]
    assert not os.path.exists(os.path.join(tempfile.gettempdir(), marker))
    assert shelf.tree() == sorted(["t/", f"t/{marker}", "t/abs/", "t/abs/x.txt", "t/a/",
                                   "t/a/b.txt"])


def test_a_single_file_is_mounted_under_its_own_name(shelf, tmp_path):
    script = tmp_path / ".setup.py"
    script.write_bytes(b"print('set up')")
    assert ftm.mount_package_archive(1, str(script), "tools/x") == {
        "organization_id": 1, "mount_path": "tools/x", "uploaded_count": 1,
        "files": [".setup.py"]}
    assert shelf.tree() == ["tools/", "tools/x/", "tools/x/.setup.py"]


def test_nothing_to_mount_keeps_the_folder(shelf, tmp_path):
    archive = make_zip(tmp_path / "s.zip", {".DS_Store": "D", "__MACOSX/._a": "M"})
    with pytest.raises(RuntimeError, match="^安装包内没有可挂载的文件$"):
        ftm.mount_package_archive(1, archive, "scripts")
    assert shelf.tree() == ["scripts/"]


@pytest.mark.parametrize("archive, mount, text", [
    ("missing.zip", "scripts", "安装包不存在: {tmp}/missing.zip"),
    ("", "scripts", "安装包不存在: {tmp}"),
    ("s.zip", "/", "挂载路径无效"),
])
def test_mount_refusals(shelf, tmp_path, archive, mount, text):
    make_zip(tmp_path / "s.zip", {"a.txt": "A"})
    with pytest.raises(RuntimeError) as caught:
        ftm.mount_package_archive(1, str(tmp_path / archive), mount)
    assert str(caught.value) == text.format(tmp=tmp_path)
    assert shelf.calls == []


def test_a_damaged_member_fails_with_zipfiles_text(shelf, tmp_path, temporary_dirs):
    path = tmp_path / "s.zip"
    make_zip(path, {"a.txt": "AAAA"})
    data = path.read_bytes()
    path.write_bytes(data.replace(b"AAAA", b"AAAB", 1))
    with pytest.raises(zipfile.BadZipFile, match="^Bad CRC-32 for file 'a.txt'$"):
        ftm.mount_package_archive(1, str(path), "t")
    assert "create_file_with_upload" not in shelf.names()
    assert not os.path.exists(temporary_dirs[0])


# ---- the bare module name --------------------------------------------------------------

def test_the_module_also_imports_by_its_bare_name(monkeypatch):
    folder = os.path.dirname(ftm.__file__)
    monkeypatch.setattr(sys, "path", [folder] + sys.path)
    monkeypatch.delitem(sys.modules, "file_tree_mount", raising=False)
    bare = importlib.import_module("file_tree_mount")
    try:
        assert bare is not ftm and bare.__file__ == ftm.__file__
        assert bare.mount_package_archive.__module__ == "file_tree_mount"
        assert ftm.mount_package_archive.__module__ == ftm.__name__
        assert bare._normalize_mount_path(" /a/ ") == "a"
        assert bare.get_directory_content is ftm.get_directory_content
        assert bare._normalize_mount_path is not ftm._normalize_mount_path
    finally:
        sys.modules.pop("file_tree_mount", None)
