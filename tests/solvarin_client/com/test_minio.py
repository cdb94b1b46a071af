import base64
import json
import threading
import warnings

import pytest

from solvarin_client.com import minio, request
from solvarin_client.com.minio import MinIOAPI, get_minio_client

CATEGORY_ERROR = ("The file category should be in [exp, exp_attachment, result, plugin, "
                  "fitting, auto_cali_json, file_manager]")
ADDRESS = {"bucket_name": "b", "object_key": "k/1"}


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


@pytest.fixture(autouse=True)
def empty_cache():
    minio.clear_all_minio_client_cache()
    yield
    minio.clear_all_minio_client_cache()


@pytest.fixture
def member_router(local_router):
    """Local mode; the user is no administrator and a member of every organisation."""
    local_router.script("/user/get_user_info", ok({"is_sys_admin": False}))
    local_router.script("/org/is_org_user", ok(True))
    return local_router


def paths(router):
    return [path for path, _ in router.calls]


# ---- the client cache and its permission rule ----------------------------------------

def test_upload_falls_back_to_json_after_404_and_remembers(fake_service):
    fake_service.script("/user/get_user_info", ok({"is_sys_admin": False}))
    fake_service.script("/org/is_org_user", ok(True))
    fake_service.script("/minio/upload", ok(ADDRESS))

    assert get_minio_client(organization_id=3).upload(12, "é", "exp", "vqexp") == ADDRESS

    assert fake_service.paths == ["/user/get_user_info", "/org/is_org_user",
                                  "/minio/upload_bin", "/minio/upload"]
    assert fake_service.calls_to("/org/is_org_user")[0].json == {
        "user_org_data": {"organization_id": 3, "org_role": "ORG_MEMBER"}}
    assert fake_service.calls_to("/minio/upload")[0].json == {"upload_data": {
        "is_global": False, "organization_id": 3, "indicator": 12, "data_base64": "w6k=",
        "file_cate": "exp", "file_format": "vqexp", "original_filename": None}}
    assert request.bin_api_enabled("minio") is False
    # The next upload goes straight to the JSON route.
    get_minio_client(organization_id=3).upload(12, b"x", "exp", "vqexp")
    assert fake_service.paths[-1] == "/minio/upload"
    assert "/minio/upload_bin" not in fake_service.paths[4:]


@pytest.mark.parametrize("is_admin, member, allowed", [
    (False, True, True), (True, False, True), (True, True, True), (False, False, False),
])
def test_organisation_client_needs_membership_or_admin(local_router, is_admin, member, allowed):
    local_router.script("/user/get_user_info", ok({"is_sys_admin": is_admin}))
    local_router.script("/org/is_org_user", ok(member))
    if allowed:
        client = get_minio_client(organization_id=3)
        assert (client.is_global, client.organization_id) == (False, 3)
        assert minio.MINIO_MAP == {3: client}
    else:
        with pytest.raises(RuntimeError, match=r"^OSS Permission Denied\.$"):
            get_minio_client(organization_id=3)
        assert minio.MINIO_MAP == {}
    # The membership question is asked even of an administrator.
    assert paths(local_router) == ["/user/get_user_info", "/org/is_org_user"]


def test_cache_saves_only_the_object_and_checks_every_call(member_router):
    first = get_minio_client(organization_id=3)
    assert get_minio_client(organization_id=3.9) is first
    assert paths(member_router).count("/org/is_org_user") == 2
    member_router.script("/org/is_org_user", ok(False))
    with pytest.raises(RuntimeError, match="OSS Permission Denied."):
        get_minio_client(organization_id=3)
    assert minio.MINIO_MAP[3] is first


def test_global_client_keeps_its_first_organisation(member_router):
    first = get_minio_client(is_global=1, organization_id=5)
    assert get_minio_client(is_global=True, organization_id=7) is first
    assert (first.is_global, first.organization_id) == (True, 5)
    assert list(minio.MINIO_MAP) == ["global"]
    assert "/org/is_org_user" not in paths(member_router)


def test_no_organisation_is_refused_after_the_user_record(member_router):
    with pytest.raises(RuntimeError, match="OSS Permission Denied."):
        get_minio_client()
    assert paths(member_router) == ["/user/get_user_info"]


@pytest.mark.parametrize("call", [
    lambda: get_minio_client(organization_id="3"),
    lambda: minio.clear_minio_client_cache(organization_id="3"),
    lambda: MinIOAPI(organization_id="3"),
])
def test_organisation_id_as_text_is_refused_first(member_router, call):
    with pytest.raises(TypeError, match="'organization_id'.*expected int, got str"):
        call()
    assert member_router.calls == []


def test_user_record_without_admin_entry_fails(local_router):
    local_router.script("/user/get_user_info", ok({}))
    with pytest.raises(KeyError, match="is_sys_admin"):
        get_minio_client(organization_id=3)


def test_clearing_drops_only_the_named_entry(member_router):
    for org in (3, 4):
        get_minio_client(organization_id=org)
    get_minio_client(is_global=True)
    minio.clear_minio_client_cache()
    assert set(minio.MINIO_MAP) == {3, 4, "global"}
    minio.clear_minio_client_cache(organization_id=3)
    assert set(minio.MINIO_MAP) == {4, "global"}
    minio.clear_minio_client_cache(is_global=True, organization_id=4)
    assert set(minio.MINIO_MAP) == {4}
    minio.clear_all_minio_client_cache()
    assert minio.MINIO_MAP == {}


def test_cache_is_safe_under_concurrent_use(member_router):
    errors = []

    def work(org):
        try:
            for _ in range(200):
                client = get_minio_client(organization_id=org % 4)
                assert client.organization_id == org % 4
                minio.clear_minio_client_cache(organization_id=org % 4)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert errors == []


# ---- uploads -----------------------------------------------------------------------

@pytest.mark.parametrize("args, error, text", [
    ((1, b"x", "video", "py"), RuntimeError, CATEGORY_ERROR),
    ((1, b"x", "Exp", "py"), RuntimeError, CATEGORY_ERROR),
    ((1, 12, "exp", "py"), RuntimeError, "The data input should be encoded as bytes or string"),
    ((1, bytearray(b"x"), "exp", "py"), RuntimeError,
     "The data input should be encoded as bytes or string"),
    ((1, b"x", None, "py"), TypeError, "Argument 'file_cate' has incorrect type"),
    ((1, b"x", "exp", b"py"), TypeError, "Argument 'file_format' has incorrect type"),
    ((1, b"x", "exp", "py", 5), TypeError, "Argument 'original_filename' has incorrect type"),
])
def test_upload_refusals_send_nothing(local_router, args, error, text):
    with pytest.raises(error) as caught:
        MinIOAPI(organization_id=1).upload(*args)
    assert str(caught.value).startswith(text)
    assert local_router.calls == []


def test_raw_upload_form_and_part_name(fake_service):
    fake_service.script("/minio/upload_bin", ok(ADDRESS))
    client = MinIOAPI(organization_id=4)
    assert client.upload(12, b"\x00\xff", "result", "py", "a.py") == ADDRESS
    call = fake_service.calls[-1]
    assert list(call.form.items()) == [
        ("is_global", "false"), ("indicator", "12"), ("file_cate", "result"),
        ("file_format", "py"), ("organization_id", "4"), ("original_filename", "a.py")]
    assert call.files == {"file": ("12.py", b"\x00\xff")}
    assert request.bin_api_enabled("minio") is True

    MinIOAPI().upload("x", b"1", "exp", "", "")
    call = fake_service.calls[-1]
    assert call.files["file"][0] == "blob"
    assert "organization_id" not in call.form and "original_filename" not in call.form


def test_json_upload_keeps_absent_fields(local_router):
    request.mark_bin_api_unsupported("minio")
    local_router.script("/minio/upload", ok(None))
    assert MinIOAPI().upload("x", b"\x01\x02\x03\x04", "plugin", "", "") is None
    assert local_router.calls == [("/minio/upload", {"upload_data": {
        "is_global": False, "organization_id": None, "indicator": "x",
        "data_base64": "AQIDBA==", "file_cate": "plugin", "file_format": "",
        "original_filename": ""}})]


def test_raw_route_hands_over_the_callers_bytes(local_router):
    local_router.script("/minio/upload_bin", ok(ADDRESS))
    data = bytes(range(256)) * 4
    MinIOAPI(organization_id=2).upload(7, data, "exp", "vqexp")
    (path, body), = local_router.calls
    assert path == "/minio/upload_bin"
    assert body["_file_bytes"] is data


@pytest.mark.parametrize("reply, text", [
    ({"status": "error", "msg": "quota exceeded"}, "quota exceeded"),
    ({"status": "error"}, "Upload failed"),
])
def test_raw_refusal_raises_without_json_retry(local_router, reply, text):
    local_router.script("/minio/upload_bin", reply)
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        MinIOAPI(organization_id=1).upload(1, b"x", "exp", "vqexp")
    assert paths(local_router) == ["/minio/upload_bin"]


@pytest.mark.parametrize("raw_reply", [
    {"data": ADDRESS},                       # no status
    ok([1, 2]),                              # data neither a dict nor None
    lambda path, body: 1 / 0,                # any other error of the layer
])
def test_other_raw_failures_fall_back_to_json(local_router, raw_reply):
    local_router.script("/minio/upload_bin", raw_reply)
    local_router.script("/minio/upload", ok(ADDRESS))
    assert MinIOAPI(organization_id=1).upload(1, b"x", "exp", "vqexp") == ADDRESS
    assert paths(local_router) == ["/minio/upload_bin", "/minio/upload"]


def test_json_upload_refusal_and_bad_data(local_router):
    request.mark_bin_api_unsupported("minio")
    local_router.script("/minio/upload", [{"status": "error"}, ok("address")])
    client = MinIOAPI(organization_id=1)
    with pytest.raises(RuntimeError, match="^Upload failed$"):
        client.upload(1, b"x", "exp", "vqexp")
    with pytest.raises(TypeError, match="expected dict, got str"):
        client.upload(1, b"x", "exp", "vqexp")


def test_upload_ignores_resource_warnings(local_router, monkeypatch):
    monkeypatch.setattr(warnings, "filters", [])
    local_router.script("/minio/upload_bin", ok(ADDRESS))
    MinIOAPI().upload(1, b"x", "exp", "vqexp")
    assert warnings.filters[0][:3] == ("ignore", None, ResourceWarning)


@pytest.mark.parametrize("obj_key, name, expected", [
    ("result/2024/a", "run.x.vqres", ("run.x", "result", "vqres")),
    ("exp", "data", ("data", "exp", "bin")),
    ("fitting/", ".hidden", (".hidden", "fitting", "bin")),
])
def test_upload_normal_derives_the_upload(tmp_path, obj_key, name, expected):
    class Recording(MinIOAPI):
        def upload(self, *args):
            self.args = args
            return ADDRESS

    path = tmp_path / name
    path.write_bytes(b"content")
    client = Recording()
    assert client.upload_normal(obj_key, str(path)) == ADDRESS
    indicator, data, category, file_format = client.args
    assert (indicator, category, file_format) == expected
    assert data == b"content"


def test_upload_normal_reads_before_checking_the_category(tmp_path, local_router):
    with pytest.raises(FileNotFoundError):
        MinIOAPI().upload_normal("tmp/a", str(tmp_path / "missing"))
    (tmp_path / "a.py").write_text("x")
    with pytest.raises(RuntimeError, match=r"^The file category should be in"):
        MinIOAPI().upload_normal("tmp/a", str(tmp_path / "a.py"))
    assert local_router.calls == []


# ---- downloads and presigned links ---------------------------------------------------

@pytest.fixture
def json_router(local_router):
    """Local mode with the raw-bytes route off; the JSON route answers b"payload"."""
    request.mark_bin_api_unsupported("minio")
    local_router.script("/minio/download", ok({"data_base64": "cGF5bG9hZA=="}))
    return local_router


@pytest.mark.parametrize("uri", [ADDRESS, json.dumps(ADDRESS)])
def test_download_by_address_in_either_form(json_router, uri):
    client = MinIOAPI(organization_id=6)
    assert client.download(uri) == b"payload"
    assert json_router.calls == [("/minio/download", {"download_data": {
        "is_global": False, "organization_id": 6, "uri": ADDRESS}})]


def test_raw_download_and_fallback_within_one_call(fake_service):
    fake_service.script("/minio/download_bin", [(200, b"\x00raw", "application/octet-stream"),
                                                (404, b"", "text/plain")])
    fake_service.script("/minio/download", ok({"data_base64": "am9u"}))
    client = MinIOAPI(organization_id=1)
    assert client.download(ADDRESS) == b"\x00raw"
    assert request.bin_api_enabled("minio") is True
    assert client.download(ADDRESS) == b"jon"
    assert request.bin_api_enabled("minio") is False
    assert fake_service.paths == ["/minio/download_bin", "/minio/download_bin",
                                  "/minio/download"]


@pytest.mark.parametrize("uri, text", [
    ({"bucket_name": "b"}, "No bucket_name or object_key given"),
    ({"object_key": "k", "url": None}, "The url should be bytes or string."),
    ({"url": 5, **ADDRESS}, "The url should be bytes or string."),
])
def test_download_refusals(local_router, uri, text):
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        MinIOAPI().download(uri)
    assert local_router.calls == []


def test_address_without_key_is_refused_by_every_operation(tmp_path, local_router):
    client = MinIOAPI()
    for call in (lambda: client.download({"bucket_name": "b"}),
                 lambda: client.download_to_file({"bucket_name": "b"}, str(tmp_path / "f")),
                 lambda: client.presign({"bucket_name": "b"}),
                 lambda: client.presign({"url": "http://x/"})):
        with pytest.raises(RuntimeError, match="^No bucket_name or object_key given$"):
            call()
    assert local_router.calls == []


def test_download_to_file_with_a_none_url_uses_the_address(json_router, tmp_path):
    target = tmp_path / "out.bin"
    assert MinIOAPI().download_to_file({"url": None, **ADDRESS}, str(target)) is None
    assert target.read_bytes() == b"payload"


@pytest.mark.parametrize("reply, call, text", [
    ({"status": "error"}, lambda c: c.download(ADDRESS), "Download failed"),
    ({"status": "error", "msg": "gone"}, lambda c: c.download(ADDRESS), "gone"),
    ({"status": "error"}, lambda c: c.presign(ADDRESS), "Generate presigned URL failed"),
])
def test_json_refusals(local_router, reply, call, text):
    request.mark_bin_api_unsupported("minio")
    local_router.script("/minio/download", reply)
    local_router.script("/minio/presign", reply)
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        call(MinIOAPI())


def test_presign_body_and_answer(local_router):
    local_router.script("/minio/presign", ok({"presigned_url": "http://s/x?sig"}))
    client = MinIOAPI(is_global=True)
    assert client.presign(json.dumps(ADDRESS)) == "http://s/x?sig"
    client.presign(ADDRESS, expiry_hour=0.5)
    assert [body for _, body in local_router.calls] == [
        {"presign_data": {"is_global": True, "organization_id": None, "uri": ADDRESS,
                          "expiry_hour": hours}} for hours in (2, 0)]
    with pytest.raises(TypeError, match="'expiry_hour'"):
        client.presign(ADDRESS, expiry_hour=None)


def test_direct_fetch_by_url_skips_the_storage_paths(fake_service, foreign_service, tmp_path):
    foreign_service.script("/obj", (200, b"direct bytes", "application/octet-stream"))
    foreign_service.script("/gone", (404, b"not here", "text/plain"))
    fake_service.script("/user/get_user_info", ok({"is_sys_admin": True}))
    client = MinIOAPI()
    uri = {"url": foreign_service.url + "/obj", **ADDRESS}
    assert client.download(uri) == b"direct bytes"
    target = tmp_path / "kept.bin"
    client.download_to_file(json.dumps(uri), str(target))
    assert target.read_bytes() == b"direct bytes"

    for call in (lambda: client.download({"url": foreign_service.url + "/gone"}),
                 lambda: client.download_to_file({"url": foreign_service.url + "/gone"},
                                                 str(target))):
        with pytest.raises(RuntimeError, match="^Download failed: HTTP 404$"):
            call()
    assert target.read_bytes() == b"direct bytes"
    assert not any(path.startswith("/minio/") for path in fake_service.paths)

    # The credential goes to the configured service only, never to another host.
    get_minio_client(is_global=True)
    assert fake_service.calls[-1].headers["authorization"] == "Bearer " + fake_service.token
    assert all("authorization" not in call.headers for call in foreign_service.calls)


def test_failed_fetch_leaves_the_file_untouched(json_router, tmp_path):
    json_router.script("/minio/download", ok({"data_base64": "cGF5bG9hZA"}))
    target = tmp_path / "kept.bin"
    target.write_bytes(b"old")
    with pytest.raises(ValueError):
        MinIOAPI().download_to_file(ADDRESS, str(target))
    assert target.read_bytes() == b"old"
    with pytest.raises(TypeError, match="'path'"):
        MinIOAPI().download_to_file(ADDRESS, target)


def test_large_payload_round_trip_matches_python_base64(local_router):
    request.mark_bin_api_unsupported("minio")
    store = {}

    def upload(path, body):
        store["data"] = body["upload_data"]["data_base64"]
        return ok(ADDRESS)

    local_router.script("/minio/upload", upload)
    local_router.script("/minio/download", lambda p, b: ok({"data_base64": store["data"]}))
    for size in (0, 1, 2, 3, 4, 5, 100_003):
        data = bytes((i * 7 + size) % 256 for i in range(size))
        client = MinIOAPI()
        client.upload(1, data, "exp", "bin")
        assert store["data"] == base64.b64encode(data).decode()
        assert client.download(ADDRESS) == data


@pytest.mark.parametrize("call, text", [
    (lambda c: c.download(), "MinIOAPI.download() missing 1 required positional argument: 'uri'"),
    (lambda c: c.download(ADDRESS, ADDRESS), "MinIOAPI.download() takes 2 positional arguments but 3 were given"),
    (lambda c: c.download(url=1), "MinIOAPI.download() got an unexpected keyword argument 'url'"),
    (lambda c: c.download(ADDRESS, uri=ADDRESS),
     "MinIOAPI.download() got multiple values for argument 'uri'"),
    (lambda c: c.upload(1, b"x", "exp"),
     "MinIOAPI.upload() missing 1 required positional argument: 'file_format'"),
])
def test_transfer_call_errors(call, text):
    with pytest.raises(TypeError) as caught:
        call(MinIOAPI())
    assert str(caught.value) == text


def test_transfer_methods_look_like_methods(json_router):
    import inspect

    assert str(inspect.signature(MinIOAPI.upload)) == (
        "(self, indicator, data, file_cate, file_format, original_filename=None)")
    assert str(inspect.signature(MinIOAPI().download)) == "(uri)"
    assert MinIOAPI.download.__qualname__ == "MinIOAPI.download"

    class Sub(MinIOAPI):
        pass

    assert Sub(organization_id=2).download(uri=ADDRESS) == b"payload"
    assert json_router.calls[-1][1]["download_data"]["organization_id"] == 2


def test_one_client_serves_many_threads(local_router):
    request.mark_bin_api_unsupported("minio")
    blobs = {str(i): bytes([i]) * (50_000 + i) for i in range(8)}
    local_router.script("/minio/download", lambda path, body: ok({"data_base64": base64.b64encode(
        blobs[body["download_data"]["uri"]["object_key"]]).decode()}))
    client, results = MinIOAPI(), {}

    def fetch(key):
        results[key] = all(client.download({"bucket_name": "b", "object_key": key}) == blobs[key]
                           for _ in range(20))

    threads = [threading.Thread(target=fetch, args=(key,)) for key in blobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert results == {key: True for key in blobs}


def test_rebinding_the_modules_names_takes_effect_at_the_next_download(local_router):
    local_router.script("/minio/download_bin", ok({"data_bytes": b"raw"}))
    client = MinIOAPI(organization_id=1)
    assert client.download(ADDRESS) == b"raw"  # every name read once before
    calls = []

    def fetched(path, body):
        calls.append(("fetch", path))
        return b"replaced"

    steps = [
        ("request_binary_download", fetched, [("fetch", "/minio/download_bin")]),
        ("bin_api_enabled", lambda domain: calls.append(("enabled", domain)) or True,
         [("enabled", "minio"), ("fetch", "/minio/download_bin")]),
        ("mark_bin_api_supported", lambda domain: calls.append(("mark", domain)),
         [("enabled", "minio"), ("fetch", "/minio/download_bin"), ("mark", "minio")]),
        ("_BIN_DOMAIN", "other",
         [("enabled", "other"), ("fetch", "/minio/download_bin"), ("mark", "other")]),
    ]
    with pytest.MonkeyPatch.context() as patch:
        for name, value, expected in steps:
            patch.setattr(minio, name, value)
            calls.clear()
            assert client.download(ADDRESS) == b"replaced"
            assert calls == expected, name
    assert client.download(ADDRESS) == b"raw"
