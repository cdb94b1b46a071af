"""The request layer: server and local roads, raw-bytes calls, marks and the shared session."""
import threading

import pytest

from solvarin_client.com import request as rq


# ---- server road --------------------------------------------------------------------

@pytest.mark.parametrize("reply", [
    {"status": "ok", "data": {"a": [1, 2]}},
    {"status": "OK", "msg": "nope"},
    {"weird": True},
])
def test_request_returns_the_reply_as_received(fake_service, reply):
    fake_service.script("/org/get_org_info", reply)
    body = {"org_data": {"organization_id": 7, "name": None}}
    assert rq.request("/org/get_org_info", body) == reply
    call = fake_service.calls[-1]
    assert (call.method, call.path, call.json) == ("POST", "/org/get_org_info", body)
    assert call.headers["content-type"] == "application/json"


def test_request_without_body_posts_nothing(fake_service):
    fake_service.script("/oss/get_global", {"status": "ok", "data": 1})
    rq.request("/oss/get_global")
    call = fake_service.calls[-1]
    assert call.body == b"" and call.json is None


def test_trailing_slashes_of_the_address_are_dropped(fake_service):
    from solvarin_client.utils import local
    local.set_server_addr(fake_service.url + "//")
    fake_service.script("/a/b", {"status": "ok"})
    rq.request("/a/b", None)
    assert fake_service.paths == ["/a/b"]


def test_a_json_object_is_returned_whatever_the_status(fake_service):
    fake_service.script("/x/y", (500, {"status": "error", "msg": "boom"}, "application/json"))
    assert rq.request("/x/y", {}) == {"status": "error", "msg": "boom"}


@pytest.mark.parametrize("reply, status", [
    ((502, b"<html>bad gateway</html>", "text/html"), 502),
    ((200, [1, 2], "application/json"), 200),
    ((200, b"", None), 200),
])
def test_anything_but_a_json_object_raises(fake_service, reply, status):
    fake_service.script("/x/y", reply)
    with pytest.raises(RuntimeError) as err:
        rq.request("/x/y", {"k": {"secret": "s3cr3t"}})
    text = str(err.value)
    assert "/x/y" in text and str(status) in text
    assert "s3cr3t" not in text and fake_service.token not in text


def test_no_server_address_is_an_error(fake_service):
    from solvarin_client.utils import local
    local.set_server_addr("")
    with pytest.raises(RuntimeError):
        rq.request("/a/b", None)
    assert fake_service.calls == []


def test_multipart_sends_text_fields_and_one_file_part(fake_service):
    fake_service.script("/minio/upload_bin", {"status": "ok", "data": {"object_key": "k"}})
    form = {"indicator": 12, "is_global": False, "flag": True, "file_cate": "exp",
            "original_filename": None}
    reply = rq.request_multipart("/minio/upload_bin", form, file_bytes=b"\x00\x01raw",
                                 filename="a.bin")
    assert reply == {"status": "ok", "data": {"object_key": "k"}}
    call = fake_service.calls[-1]
    assert call.form == {"indicator": "12", "is_global": "false", "flag": "true",
                         "file_cate": "exp"}
    assert call.files == {"file": ("a.bin", b"\x00\x01raw")}


@pytest.mark.parametrize("status", [404, 405])
def test_raw_routes_missing_raise_bin_api_unsupported(fake_service, status):
    fake_service.script("/minio/upload_bin", (status, b"", "text/plain"))
    with pytest.raises(rq.BinApiUnsupported):
        rq.request_multipart("/minio/upload_bin", {}, file_bytes=b"x", filename="f")
    fake_service.script("/minio/download_bin", (status, b"", "text/plain"))
    with pytest.raises(rq.BinApiUnsupported):
        rq.request_binary_download("/minio/download_bin", {"download_data": {}})
    assert not issubclass(rq.BinApiUnsupported, RuntimeError)
    assert issubclass(rq.BinApiUnsupported, Exception)


def test_binary_download(fake_service):
    payload = bytes(range(256)) * 10
    fake_service.script("/minio/download_bin", (200, payload, "application/octet-stream"))
    body = {"download_data": {"uri": {"bucket_name": "b", "object_key": "k"}}}
    assert rq.request_binary_download("/minio/download_bin", body) == payload
    assert fake_service.calls[-1].json == body


@pytest.mark.parametrize("reply, args", [
    ((200, {"status": "error", "msg": "no such object"}, "application/json"), ("no such object",)),
    # A refusal's message is raised as given, even when there is none.
    ((200, {"status": "error", "msg": None}, "application/json"), (None,)),
    ((403, {"status": "error"}, "application/json"), (None,)),
    ((500, b"oops", "text/plain"), ("Download /minio/download_bin failed: HTTP 500",)),
])
def test_binary_download_refusals_raise(fake_service, reply, args):
    fake_service.script("/minio/download_bin", reply)
    with pytest.raises(RuntimeError) as err:
        rq.request_binary_download("/minio/download_bin", {})
    assert err.value.args == args
    assert not isinstance(err.value, rq.BinApiUnsupported)


# ---- credential ---------------------------------------------------------------------

def test_credential_goes_to_the_service_only(fake_service, foreign_service):
    fake_service.script("/a/b", {"status": "ok"})
    rq.request("/a/b", {})
    assert fake_service.calls[-1].headers["authorization"] == "Bearer " + fake_service.token

    session = rq.get_http_session()
    session.get(foreign_service.url + "/elsewhere", timeout=5)
    assert "authorization" not in foreign_service.calls[-1].headers

    # A header the caller set is never replaced, not even for the service itself.
    session.get(fake_service.url + "/a/b", headers={"Authorization": "Bearer mine"}, timeout=5)
    assert fake_service.calls[-1].headers["authorization"] == "Bearer mine"


@pytest.mark.parametrize("saved, to_service", [
    (None, None),  # no token file: nothing to add
    (b"", None),
    (b" \n", None),
    (b"\xff\xfe", UnicodeDecodeError),  # unreadable: fails the service's requests only
])
def test_without_a_usable_token_nothing_is_added(fake_service, foreign_service, fresh_home,
                                                  saved, to_service):
    path = fresh_home / "solvarin_kx" / "user_token"
    path.unlink()
    if saved is not None:
        path.write_bytes(saved)
    fake_service.script("/a/b", {"status": "ok"})
    session = rq.get_http_session()
    session.get(foreign_service.url + "/elsewhere", timeout=5)
    assert "authorization" not in foreign_service.calls[-1].headers
    if to_service is None:
        assert rq.request("/a/b", {}) == {"status": "ok"}
        assert "authorization" not in fake_service.calls[-1].headers
    else:
        with pytest.raises(to_service):
            rq.request("/a/b", {})


def test_a_redirect_to_another_host_drops_the_credential(fake_service, foreign_service):
    fake_service.script("/files/link", (302, b"", None, {"Location": foreign_service.url + "/o"}))
    foreign_service.script("/o", (200, b"object", "application/octet-stream"))
    assert rq.get_http_session().get(fake_service.url + "/files/link", timeout=5).content == \
        b"object"
    assert fake_service.calls[-1].headers["authorization"] == "Bearer " + fake_service.token
    assert "authorization" not in foreign_service.calls[-1].headers


def test_one_session_per_process():
    sessions = []
    threads = [threading.Thread(target=lambda: sessions.append(rq.get_http_session()))
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(s is sessions[0] for s in sessions)
    assert rq.get_http_session() is sessions[0]


# ---- local road ---------------------------------------------------------------------

def test_local_request_goes_to_the_router_unchanged(local_router):
    reply = {"status": "ok", "data": [1]}
    local_router.script("/org/get_org_list", reply)
    body = {"org_data": {"x": [1]}}
    assert rq.request("/org/get_org_list", body) is reply
    assert rq.request("/org/get_org_list") is reply
    assert local_router.calls[0] == ("/org/get_org_list", body)
    assert local_router.calls[0][1] is body
    assert local_router.calls[1] == ("/org/get_org_list", None)


def test_local_multipart_passes_fields_and_the_same_bytes(local_router):
    data = b"x" * 1000
    local_router.script("/minio/upload_bin", {"status": "ok", "data": {"object_key": "k"}})
    form = {"file_cate": "exp", "indicator": None, "flag": False}
    rq.request_multipart("/minio/upload_bin", form, file_bytes=data, filename="f.bin")
    path, body = local_router.calls[-1]
    assert path == "/minio/upload_bin"
    assert body == {"file_cate": "exp", "indicator": None, "flag": False, "_file_bytes": data}
    assert body["_file_bytes"] is data
    assert form == {"file_cate": "exp", "indicator": None, "flag": False}


def test_local_binary_download(local_router):
    data = b"payload"
    local_router.script("/minio/download_bin", [
        {"status": "ok", "data": {"data_bytes": data, "size": 7}},
        {"status": "error", "msg": "object not found: k"},
        {"status": "error"},
    ])
    assert rq.request_binary_download("/minio/download_bin", {}) is data
    for args in [("object not found: k",), (None,)]:
        with pytest.raises(RuntimeError) as err:
            rq.request_binary_download("/minio/download_bin", {})
        assert err.value.args == args


def test_local_mode_without_the_router_fails_with_the_import_error(fresh_home, set_mode):
    set_mode("local")
    import importlib.util
    if importlib.util.find_spec("solvarin_client.com.local.local_router") is not None:
        pytest.skip("the local router is built")
    with pytest.raises(ImportError):
        rq.request("/org/get_org_list")


# ---- raw-bytes marks ----------------------------------------------------------------

def test_marks_are_per_domain_and_off_stays_off():
    assert rq.bin_api_enabled("minio") and rq.bin_api_enabled("result_cache")
    rq.mark_bin_api_supported("minio")
    assert rq.bin_api_enabled("minio")
    rq.mark_bin_api_unsupported("minio")
    assert not rq.bin_api_enabled("minio")
    assert rq.bin_api_enabled("result_cache")
    rq.mark_bin_api_supported("minio")
    assert not rq.bin_api_enabled("minio")
