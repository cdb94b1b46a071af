import base64
import os
import re
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from solvarin_client.com.local.handlers import object_store_handler as osh
from solvarin_client.utils.local import get_local_store_dir

from .conftest import unusable_bodies

H = osh.handle
CATEGORY_ERROR = ("The file category should be in [exp, exp_attachment, result, plugin, fitting, "
                  "auto_cali_json, file_manager]")


@pytest.fixture
def store(fresh_home):
    return Path(get_local_store_dir())


@pytest.fixture
def bucket(store):
    return store / "minio_local" / "local-minio-bucket"


def files_below(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*")) if path.exists() else []


def upload_bin(data, cate="exp", **fields):
    return H("/minio/upload_bin", {"_file_bytes": data, "file_cate": cate, **fields})


def download(uri, api="/minio/download_bin"):
    return H(api, {"download_data": {"uri": uri}})


def test_constants():
    assert osh.LOCAL_MINIO_BUCKET == "local-minio-bucket"
    assert type(osh._FILE_CATES) is set and len(osh._FILE_CATES) == 7


def test_upload_download_presign(store, bucket):
    answer = upload_bin(bytearray(b"hi"), indicator="a b")
    key = answer["data"]["object_key"]
    assert answer == {"status": "ok", "data": {"bucket_name": "local-minio-bucket", "object_key": key}}
    assert re.fullmatch(r"exp/\d{8}/a b_[0-9a-f]{64}\.bin", key)
    assert not any(name.rsplit("/", 1)[-1].startswith(".") for name in files_below(bucket))
    uri = {"bucket_name": "local-minio-bucket", "object_key": key}
    presigned = H("/minio/presign", {"presign_data": {"uri": uri}})
    assert presigned == {"status": "ok", "data": {"presigned_url": (bucket / key).as_uri()}}
    assert "%20" in presigned["data"]["presigned_url"]
    assert download(uri) == {"status": "ok", "data": {"data_bytes": b"hi", "size": 2}}
    import json
    assert download(json.dumps(uri), "/minio/download") == \
        {"status": "ok", "data": {"data_base64": "aGk=", "size": 2}}


def test_key_forms(store, bucket):
    a = osh._write_object(b"x", "file_manager", "bin", None, "report.pdf")["data"]["object_key"]
    assert re.fullmatch(r"file_manager/\d{8}/None_[0-9a-f]{64}_report\.pdf", a)
    b = osh._write_object(b"x", "file_manager", ".vq", "i", "")["data"]["object_key"]
    assert b.endswith("..vq")
    c = osh._write_object(b"", "exp", "bin", "i", None)["data"]["object_key"]
    assert c != osh._write_object(b"", "exp", "bin", "i", None)["data"]["object_key"]
    assert (bucket / c).read_bytes() == b""
    b64 = H("/minio/upload", {"upload_data": {"data_base64": "aGk=", "file_cate": "result"}})
    assert b64["data"]["object_key"].endswith(".bin")


@pytest.mark.parametrize("body, msg", [
    ({}, "data_base64 is required"),
    ({"upload_data": {"data_base64": "aGk", "file_cate": "nope"}}, "base64 decode failed: "),
    ({"upload_data": {"data_base64": "aGk=", "file_cate": "EXP"}}, CATEGORY_ERROR),
])
def test_upload_refusals(store, body, msg):
    answer = H("/minio/upload", body)
    assert answer["status"] == "error" and answer["msg"].startswith(msg) and set(answer) == {"status", "msg"}
    assert not (store / "minio_local" / "local-minio-bucket").exists()
    assert upload_bin("text") == {"status": "error", "msg": "binary file is required"}


@pytest.mark.parametrize("fields", [
    {"cate": "file_manager", "original_filename": "../../exp/20240101/y.vqexp"},
    {"indicator": "a/b"},
    {"file_format": "x/../../y"},
    {"indicator": "a\0b"},
])
def test_names_that_leave_their_folder(store, fields):
    before = files_below(store)
    with pytest.raises(ValueError, match="^invalid object_key$"):
        upload_bin(b"x", **fields)
    assert files_below(store) == before


def test_resolution_bounds(store, bucket):
    root = store / "minio_local"
    assert osh._object_path_resolved("local-minio-bucket", "a/../b") == str(bucket / "b")
    assert osh._object_path_resolved("local-minio-bucket", "") == str(bucket)
    assert osh.get_local_object_path("local-minio-bucket", str(bucket / "x")) == str(bucket / "x")
    for bucket_name, key in [("local-minio-bucket", "../x"), ("local-minio-bucket", "/etc/passwd"),
                             ("/tmp", "x"), ("..", "x"), ("local-minio-bucket", "a\0b")]:
        with pytest.raises(ValueError, match="^invalid object_key$"):
            osh._object_path_resolved(bucket_name, key)
    assert osh._object_path_resolved("a/b", "k") == str(root / "a" / "b" / "k")
    with pytest.raises(TypeError):
        osh._object_path_resolved("local-minio-bucket", 5)


def test_links_out_of_the_store(store, bucket, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "s").write_bytes(b"secret")
    (bucket / "exp").mkdir(parents=True)
    os.symlink(outside, bucket / "exp" / "l")
    uri = {"bucket_name": "local-minio-bucket", "object_key": "exp/l/s"}
    with pytest.raises(ValueError, match="^invalid object_key$"):
        download(uri)
    with pytest.raises(ValueError, match="^invalid object_key$"):
        osh._read_object_bytes({"download_data": {"uri": uri}})
    from solvarin_client.com.local.handlers import resource_handler
    import json
    assert resource_handler.handle("/oss/add_resource", {"oss_data": {"uri": json.dumps(uri)}}) == \
        {"status": "error", "msg": "uri 不能为空"}


def resolving_calls(bucket_name, key):
    """Every entry point that resolves an address, as a call of its own."""
    uri = {"bucket_name": bucket_name, "object_key": key}
    return {
        "get_local_object_path": lambda: osh.get_local_object_path(bucket_name, key),
        "_object_path_resolved": lambda: osh._object_path_resolved(bucket_name, key),
        "_abs_object_file": lambda: osh._abs_object_file(bucket_name, key),
        "/minio/download": lambda: H("/minio/download", {"download_data": {"uri": uri}}),
        "/minio/download_bin": lambda: H("/minio/download_bin", {"download_data": {"uri": uri}}),
        "/minio/presign": lambda: H("/minio/presign", {"presign_data": {"uri": uri}}),
    }


ENTRY_POINTS = list(resolving_calls("b", "k"))


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("link, key", [
    ("exp/dangling", "exp/dangling"),          # a link to a missing file outside
    ("exp/folder", "exp/folder/x"),            # a link to a missing folder outside
    ("exp/folder", "exp/folder/deeper/x"),
])
def test_dangling_links_out_of_the_store(store, bucket, tmp_path, entry, link, key):
    outside = tmp_path / "outside"
    outside.mkdir()
    (bucket / "exp").mkdir(parents=True)
    os.symlink(outside / "missing", bucket / link)
    with pytest.raises(ValueError, match="^invalid object_key$"):
        resolving_calls("local-minio-bucket", key)[entry]()
    assert list(outside.iterdir()) == []


def test_writes_through_dangling_links(store, bucket, tmp_path, monkeypatch):
    monkeypatch.setattr(osh, "time", SimpleNamespace(strftime=lambda form: "20240101"))
    outside = tmp_path / "outside"
    outside.mkdir()
    (bucket / "exp").mkdir(parents=True)
    os.symlink(outside / "day", bucket / "exp" / "20240101")
    with pytest.raises(ValueError, match="^invalid object_key$"):
        upload_bin(b"x")
    assert list(outside.iterdir()) == []
    from solvarin_client.com.local.handlers import resource_handler
    os.symlink(outside / "gone", bucket / "exp" / "gone")
    uri = {"bucket_name": "local-minio-bucket", "object_key": "exp/gone"}
    assert resource_handler.handle("/oss/add_resource", {"oss_data": {"uri": uri}}) == \
        {"status": "error", "msg": "uri 不能为空"}
    # A dangling link that stays inside the store is followed like any other.
    os.symlink(bucket / "exp" / "later", bucket / "exp" / "inward")
    assert osh.get_local_object_path("local-minio-bucket", "exp/inward") == \
        str(bucket / "exp" / "inward")
    assert list(outside.iterdir()) == []


def test_a_store_behind_a_link(tmp_path, monkeypatch):
    real = tmp_path / "real"
    real.mkdir()
    os.symlink(real, tmp_path / "store")
    monkeypatch.setattr(osh, "get_local_store_dir", lambda: str(tmp_path / "store"))
    bucket = tmp_path / "store" / "minio_local" / "local-minio-bucket"
    key = upload_bin(b"kept")["data"]["object_key"]
    assert download({"bucket_name": "local-minio-bucket", "object_key": key})["data"]["data_bytes"] == b"kept"
    assert (real / "minio_local" / "local-minio-bucket" / key).read_bytes() == b"kept"
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside / "missing", bucket / "exp" / "out")
    for entry, call in resolving_calls("local-minio-bucket", "exp/out/x").items():
        with pytest.raises(ValueError, match="^invalid object_key$"):
            call()
    assert list(outside.iterdir()) == []


def test_bounds_once_the_store_root_has_settled(tmp_path, monkeypatch):
    """A root unchanged for a while keeps its resolution; what lies below it is resolved on
    every call, and a root that changes is resolved afresh."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "s").write_bytes(b"secret")
    for name in ("real", "other"):
        (tmp_path / name / "minio_local" / "local-minio-bucket" / "exp").mkdir(parents=True)
    os.symlink(outside, tmp_path / "other" / "minio_local" / "local-minio-bucket" / "escape")
    os.symlink(tmp_path / "real", tmp_path / "store")
    monkeypatch.setattr(osh, "get_local_store_dir", lambda: str(tmp_path / "store"))
    bucket = tmp_path / "store" / "minio_local" / "local-minio-bucket"
    time.sleep(2.2)  # past the settling time of the root's stamp
    key = upload_bin(b"kept")["data"]["object_key"]
    assert (tmp_path / "real" / "minio_local" / "local-minio-bucket" / key).read_bytes() == b"kept"
    os.symlink(outside / "missing", bucket / "exp" / "dangling")
    os.symlink(outside, bucket / "exp" / "out")
    os.symlink("exp", bucket / "inward")
    for _ in range(2):  # the first call keeps the root's resolution, the second uses it
        assert download({"bucket_name": "local-minio-bucket", "object_key": key}) == \
            {"status": "ok", "data": {"data_bytes": b"kept", "size": 4}}
        assert download({"bucket_name": "local-minio-bucket", "object_key": "inward/" +
                         key.split("/", 1)[1]})["data"]["data_bytes"] == b"kept"
        assert download({"bucket_name": "local-minio-bucket", "object_key": "exp/x"}) == \
            {"status": "error", "msg": "object not found: exp/x"}
        for bad in ("exp/dangling", "exp/dangling/x", "exp/out/s", "exp/../../../outside/s"):
            for entry, call in resolving_calls("local-minio-bucket", bad).items():
                with pytest.raises(ValueError, match="^invalid object_key$"):
                    call()
    (tmp_path / "store").unlink()
    os.symlink(tmp_path / "other", tmp_path / "store")
    with pytest.raises(ValueError, match="^invalid object_key$"):
        osh.get_local_object_path("local-minio-bucket", "escape/s")
    assert osh.get_local_object_path("local-minio-bucket", "exp/x") == str(bucket / "exp" / "x")
    assert sorted(p.name for p in outside.iterdir()) == ["s"]


def test_replaced_steps_of_a_download_take_effect(store, bucket, monkeypatch):
    key = upload_bin(b"abc")["data"]["object_key"]
    uri = {"bucket_name": "local-minio-bucket", "object_key": key}
    calls = []
    resolve, read, base = osh._object_path_resolved, osh._read_object_bytes, osh._local_base_dir
    monkeypatch.setattr(osh, "_local_base_dir", lambda: calls.append("base") or base())
    monkeypatch.setattr(osh, "_object_path_resolved",
                        lambda b, k: calls.append("resolve") or resolve(b, k))
    assert download(uri)["data"]["data_bytes"] == b"abc"
    assert calls == ["resolve", "base"]
    monkeypatch.setattr(osh, "_read_object_bytes", lambda body: calls.append("read") or (b"x", None))
    assert download(uri)["data"] == {"data_bytes": b"x", "size": 1}
    assert calls[2:] == ["read"]


def test_read_refusals(store, bucket):
    assert download({"bucket_name": "local-minio-bucket", "object_key": "exp/nope/x"}) == \
        {"status": "error", "msg": "object not found: exp/nope/x"}
    assert not (bucket / "exp" / "nope").exists()
    assert H("/minio/presign", {"presign_data": {"uri": {"bucket_name": "local-minio-bucket",
                                                         "object_key": "exp/nope/x"}}}) == \
        {"status": "error", "msg": "object not found: exp/nope/x"}
    assert not (bucket / "exp" / "nope").exists()
    assert download("[1]") == {"status": "error", "msg": "uri required"}
    assert H("/minio/download", {}) == {"status": "error", "msg": "uri required"}
    assert download("{").get("msg", "").startswith("invalid uri json: ")
    assert download({"bucket_name": "b"}) == {"status": "error", "msg": "No bucket_name or object_key given"}
    assert H("/minio/list", {}) == {"status": "error", "msg": "本地模式暂不支持: /minio/list"}


@pytest.mark.parametrize("make", [
    pytest.param(lambda path: os.mkfifo(path), id="fifo"),
    pytest.param(lambda path: path.mkdir(), id="folder"),
])
def test_reads_of_what_is_no_file(store, bucket, make):
    # A FIFO must not hold the read up waiting for a writer.
    (bucket / "exp").mkdir(parents=True, exist_ok=True)
    make(bucket / "exp" / "odd")
    answer = download({"bucket_name": "local-minio-bucket", "object_key": "exp/odd"})
    assert answer == {"status": "error", "msg": "object not found: exp/odd"}


def test_reads_see_an_object_whole_while_it_is_replaced(store, bucket):
    key = upload_bin(b"a" * 70000)["data"]["object_key"]
    uri = {"bucket_name": "local-minio-bucket", "object_key": key}
    seen, stop = set(), threading.Event()

    def replace():
        for data in (b"b" * 1, b"c" * 200000) * 200:
            tmp = bucket / (key + ".new")
            tmp.write_bytes(data)
            os.replace(tmp, bucket / key)
        stop.set()

    writer = threading.Thread(target=replace)
    writer.start()
    while not stop.is_set():
        content = download(uri)["data"]["data_bytes"]
        seen.add((content[:1], len(content)))
    writer.join()
    assert seen <= {(b"a", 70000), (b"b", 1), (b"c", 200000)}


def test_write_failure_answers_and_leaves_nothing(store, tmp_path, monkeypatch):
    folder = tmp_path / "objects"
    (folder / "taken").mkdir(parents=True)
    monkeypatch.setattr(osh, "_abs_object_file", lambda bucket, key: str(folder / "taken"))
    answer = upload_bin(b"y")
    assert answer["status"] == "error" and answer["msg"].startswith("write failed: ")
    assert files_below(folder) == ["taken"]


def test_parallel_uploads(store):
    keys = []

    def work():
        for _ in range(20):
            keys.append(upload_bin(os.urandom(1000))["data"]["object_key"])

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(set(keys)) == 160


@pytest.mark.parametrize("path", ["/minio/upload", "/minio/upload_bin", "/minio/download",
                                  "/minio/download_bin", "/minio/presign"])
def test_unusable_bodies(store, path, answers_or_raises):
    fields = ["data_base64", "file_cate", "file_format", "indicator", "original_filename", "uri",
              "_file_bytes"]
    answers_or_raises(H, path, unusable_bodies(["upload_data", "download_data", "presign_data"],
                                               fields, top_level=True))
