"""The direct-line client and the direct fleet.

The host side runs against the real direct-line server on 127.0.0.1 at a free port (its own
thread, stopped after the test); odd answers come from the fake service of the service-client
tests, and a closed local port stands in for an unreachable host. The service side (the
fleet's group, spaces, object storage, job runs) is the fake service in server mode.
"""
import base64
import json
import os
import pickle
import sys
import threading
import time
import types
from pathlib import Path

import numpy as np
import pytest
import requests

from solvarin_client.experiment.experiment import Experiment
from solvarin_client.experiment.result import Result
from solvarin_client.group.cloud_fleet import CloudFleet
from solvarin_client.utils.local import get_cache_dir
from solvarin_host_client import direct_fleet
from solvarin_host_client.direct_fleet import (
    DirectFleet, DirectLineClientError, DirectLineNetworkError, DirectLineServerError,
    DirectLineValidationError, DirectLineWorkerClient)
from solvarin_host_client.server import direct_line
from solvarin_host_client.server.direct_line import DirectLineServer

_COM = str(Path(__file__).resolve().parents[1] / "solvarin_client" / "com")
if _COM not in sys.path:
    sys.path.insert(0, _COM)
from service_fixtures import _fresh_request_state, fake_service, set_mode  # noqa: E402,F401
from fake_service import FakeService  # noqa: E402

GROUP = {"device_group_id": 1, "organization_id": 2, "organization_name": "org1"}
SPACES = {"list": [{"space_id": 5, "space_name": "origin"}], "total": 1}


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


def encode(obj):
    return base64.b64encode(pickle.dumps(obj)).decode()


def result_map(start, stop, final):
    r = Result(complete=final, final=final, chunk_id=0, item_id_start=start, data=None, dims=None)
    r.put_data({"amp": [float(i) for i in range(start, stop)]})
    return r.serialize()


@pytest.fixture
def host(monkeypatch, serve_app):
    """The real direct-line server of group "G"; `.url`, `.server`."""
    monkeypatch.setattr(direct_line, "uvicorn", types.SimpleNamespace(
        run=lambda app, **options: serve_app.make(app, **options).serve()))
    port = serve_app.free_port()
    server = DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port=port)
    server.finished_starting()
    serve_app.wait_for_port(port, alive=server.server_thread.is_alive)
    return types.SimpleNamespace(url=f"http://127.0.0.1:{port}", server=server)


@pytest.fixture
def odd():
    """A FakeService as the direct-line server, for answers the real one never gives."""
    service = FakeService()
    yield service
    service.close()


@pytest.fixture
def closed_url(serve_app):
    return f"http://127.0.0.1:{serve_app.free_port()}"


class Clock:
    """The module's `time`: sleep(s) moves time() on by s at once and records s."""

    def __init__(self):
        self.now, self.sleeps = 1_700_000_000.0, []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(direct_fleet, "time", clock)
    return clock


def own(capsys):
    """What the client and the fleet printed, without the server's own lines (it runs in
    this process)."""
    return "".join(line for line in capsys.readouterr().out.splitlines(True)
                   if not line.startswith("[DirectLineServer]"))


def exp(title="t"):
    return Experiment(title, "d")


# ---- the module and the error family -------------------------------------------------------

def test_the_module_holds_six_classes_in_order():
    own = [name for name, value in vars(direct_fleet).items()
           if isinstance(value, type) and value.__module__ == direct_fleet.__name__]
    assert own == ["DirectLineClientError", "DirectLineServerError", "DirectLineNetworkError",
                   "DirectLineValidationError", "DirectLineWorkerClient", "DirectFleet"]
    assert DirectLineClientError.__bases__ == (Exception,)
    assert DirectLineClientError.__doc__ == "DirectLine 客户端基础异常"
    assert DirectFleet.__bases__ == (CloudFleet,)
    members = [k for k in vars(DirectFleet) if k == "__init__" or not k.startswith("__")]
    assert members == [
        "__init__", "submit_direct_exp", "pull_direct_result", "get_next_exp", "upload_result",
        "get_result", "upload_exp", "close", "reg_exp_id", "push_result", "fit_png", "fit_tbl",
        "submit_fit", "terminate_direct_exp", "terminate_exp", "run_exp", "complete_exp",
        "error_exp"]
    assert DirectLineWorkerClient._CONN_ERROR_LOG_INTERVAL == 60.0
    assert DirectLineWorkerClient._TRANSIENT_HTTP_ERRORS == (
        requests.ConnectionError, requests.Timeout, requests.exceptions.ChunkedEncodingError)


@pytest.mark.parametrize("kwargs, text", [
    ({}, "m"),
    ({"url": "", "status_code": 0, "response_text": ""}, "m"),
    ({"status_code": 404, "response_text": "r"}, "m (Status: 404) (Response: r)"),
    ({"url": "u", "response_text": "r"}, "m (URL: u) (Response: r)"),
    ({"url": "u", "status_code": 503.0, "response_text": "x" * 500},
     "m (URL: u) (Status: 503) (Response: " + "x" * 200 + ")"),
])
def test_text_form_of_the_errors(kwargs, text):
    e = DirectLineServerError("m", **kwargs)
    assert str(e) == text and e.args == ("m",) and e.message == "m"


def test_error_fields_family_and_checks():
    e = DirectLineServerError("m", url="u", status_code=503.0, response_text="x" * 500)
    assert e.status_code == 503 and type(e.status_code) is int and len(e.response_text) == 500
    assert isinstance(e, DirectLineClientError) and not isinstance(e, DirectLineNetworkError)
    assert not isinstance(e, RuntimeError)
    e.url = ""
    assert "URL" not in str(e) and str(e).startswith("m (Status: 503)")
    for kwargs, name in [({"message": 1}, "message"), ({"message": "m", "url": 1}, "url"),
                         ({"message": "m", "status_code": "1"}, "status_code"),
                         ({"message": "m", "response_text": b""}, "response_text")]:
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            DirectLineValidationError(**kwargs)


# ---- the client against the real server -----------------------------------------------------

def test_client_road_on_the_real_server(host, capsys):
    c = DirectLineWorkerClient(host.url)
    assert c.session is None and c.base_url == c.direct_server == host.url
    assert c.get_next_exp("G") == (None, [])
    assert own(capsys) == ""
    assert c.upload_exp(exp(), "G", "origin") == {"direct_exp_id": 1}
    record, terminated = c.get_next_exp("G")
    assert record["direct_exp_id"] == 1 and terminated == []
    assert record["config"]["title"] == "t" and record["config"]["exp_id"] is None
    assert own(capsys) == "[DirectLineWorkerClient] Got experiment: direct_exp_id=1\n"
    assert c.terminate_direct_exp(1, "G") is True
    assert c.get_next_exp("G") == (None, [1])
    assert c.terminate_direct_exp(9.7, "G") is False
    out = own(capsys)
    assert "Got terminated list: [1]\n" in out
    assert "[DirectLineWorkerClient] Experiment not found: direct_exp_id=9\n" in out
    with pytest.raises(DirectLineServerError) as info:
        c.upload_exp(exp(), "X", "origin")
    url = host.url + "/upload_exp"
    assert info.value.message == (f"Upload config failed (URL: {url}, status=403): group_name "
                                  "mismatch (current service group: G)")
    assert info.value.status_code == 403 and info.value.url == url
    assert isinstance(info.value.__cause__, requests.HTTPError)
    with pytest.raises(DirectLineNetworkError, match="403 Client Error"):
        c.get_next_exp("X")
    with pytest.raises(TypeError, match="Argument 'space_name'"):
        c.upload_exp(exp(), "G", None)
    session = c.session
    c.close()
    assert c.session is None and session is not None
    c.close()
    assert c.session is None


def test_results_road_on_the_real_server(host, capsys):
    c = DirectLineWorkerClient(host.url)
    c.upload_exp(exp(), "G", "origin")
    assert c.upload_result(1, result_map(0, 5, False), group_name="G") is True
    assert own(capsys).endswith(
        "[DirectLineWorkerClient] Uploaded result: direct_exp_id=1, status=RUNNING\n")
    partial = c.get_result(1, False, group_name="G")
    assert partial.final is False and partial.item_id_end == 4
    c.upload_result(1.9, result_map(0, 10, True), "COMPLETE", group_name="G")
    final = c.get_result(1, group_name="G")
    assert final.final is True and list(final["amp"]) == [float(i) for i in range(10)]
    assert "Got result: direct_exp_id=1, final=True" in own(capsys)
    with pytest.raises(ValueError) as info:
        c.upload_result(1, None, "Running", group_name="G")
    assert str(info.value) == ("Invalid status value: Running, must be one of RUNNING, COMPLETE, "
                               "CANCELED, ERROR")
    assert own(capsys) == f"[DirectLineWorkerClient] ERROR: {info.value}\n"
    with pytest.raises(DirectLineClientError, match=r"^Failed to serialize result data "
                                                    r"\(direct_exp_id=1\): "):
        c.upload_result(1, {"f": lambda: 0}, group_name="G")
    with pytest.raises(DirectLineNetworkError, match="403 Client Error"):
        c.upload_result(1, None, group_name="X")
    with pytest.raises(TypeError):
        c.upload_result(1, None, "RUNNING", "")
    c.upload_result(1, None, "ERROR", "boom", group_name="G")
    with pytest.raises(RuntimeError) as info:
        c.get_result(1, group_name="G")
    assert str(info.value) == "Experiment execution error (direct_exp_id=1): boom"
    assert not isinstance(info.value, DirectLineClientError)
    with pytest.raises(DirectLineServerError, match=r"^Experiment not found: direct_exp_id=77"):
        c.get_result(77, group_name="G")
    with pytest.raises(DirectLineClientError) as info:
        c.get_result(1, group_name="X")
    assert str(info.value).startswith("Unknown error getting result (direct_exp_id=1, URL: ")


def test_unreachable_host_is_logged_once_a_minute(closed_url, capsys, monkeypatch):
    c = DirectLineWorkerClient(closed_url)
    with pytest.raises(DirectLineNetworkError) as info:
        c.get_next_exp("G")
    assert info.value.message.startswith(f"Failed to get experiment config (URL: {closed_url}/get_exp): ")
    assert isinstance(info.value.__cause__, requests.ConnectionError)
    assert capsys.readouterr().out == (
        f"[DirectLineWorkerClient] Direct Line 服务不可达 ({closed_url})，请确认 Host Client 已启动且 "
        "Direct Line 端口（默认 6887）已开启。将静默重试。\n")
    with pytest.raises(DirectLineNetworkError):
        c.get_next_exp("G")
    assert capsys.readouterr().out == ""
    c._last_get_exp_conn_err_log -= 60.0
    with pytest.raises(DirectLineNetworkError):
        c.get_next_exp("G")
    assert "服务不可达" in capsys.readouterr().out


def test_transient_retry_rebuilds_the_session(closed_url, odd):
    c = DirectLineWorkerClient(closed_url)
    with pytest.raises(requests.ConnectionError):
        c._get_with_transient_retry(closed_url + "/x")
    first = c.session
    odd.script("/x", (500, b"no", "text/plain"))
    assert c._get_with_transient_retry(odd.url + "/x", params={"a": "1"}, timeout=2).status_code == 500
    assert c.session is first and odd.calls[-1].query == "a=1"
    with pytest.raises(requests.exceptions.MissingSchema):
        c._get_with_transient_retry("nowhere")
    assert c.session is first
    for bad in [{"url": 1}, {"url": "u", "params": []}, {"url": "u", "timeout": "5"}]:
        with pytest.raises(TypeError):
            c._get_with_transient_retry(**bad)


class Scripted:
    """A session whose posts and gets raise or answer from a list, shared by the sessions
    the client makes."""

    def __init__(self, outcomes):
        self.outcomes, self.calls, self.made = outcomes, [], 0

    def session_class(self):
        owner = self

        class Session:
            def __init__(self):
                owner.made += 1

            def _next(self, method, url, **kw):
                owner.calls.append((method, url, kw))
                outcome = owner.outcomes.pop(0)
                if isinstance(outcome, BaseException):
                    raise outcome
                return outcome

            def post(self, url, **kw):
                return self._next("POST", url, **kw)

            def get(self, url, **kw):
                return self._next("GET", url, **kw)

            def close(self):
                raise OSError("close fails quietly")

        return Session


@pytest.fixture
def scripted(monkeypatch):
    def install(outcomes):
        script = Scripted(outcomes)
        fake = types.SimpleNamespace(Session=script.session_class(), exceptions=requests.exceptions)
        for name in ("ConnectionError", "Timeout", "ReadTimeout", "HTTPError", "RequestException"):
            setattr(fake, name, getattr(requests, name))
        monkeypatch.setattr(direct_fleet, "requests", fake)
        return script
    return install


def answer(status=200, body=b"{}", content_type="application/json"):
    r = requests.Response()
    r.status_code, r._content, r.url = status, body, "http://h/x"
    r.headers["Content-Type"] = content_type
    return r


def test_upload_exp_retries_once_but_never_after_a_read_timeout(scripted, capsys):
    s = scripted([requests.ConnectionError("refused"), answer(body=b'{"direct_exp_id": 4}')])
    c = DirectLineWorkerClient("http://h")
    assert c.upload_exp(exp(), "G", "s", 11.5) == {"direct_exp_id": 4}
    assert s.made == 2 and len(s.calls) == 2 and capsys.readouterr().out == ""
    body = s.calls[0][2]["json"]
    assert list(body) == ["group_name", "space_name", "title", "description", "exp_obj", "exp_id"]
    assert body["exp_id"] == 11 and s.calls[0][2]["timeout"] == 30

    s = scripted([requests.ConnectionError("one"), requests.ConnectionError("two")])
    with pytest.raises(requests.ConnectionError, match="two"):
        DirectLineWorkerClient("http://h").upload_exp(exp(), "G", "s")
    assert capsys.readouterr().out == (
        "Upload config failed (URL: http://h/upload_exp): two (first attempt: one)\n")

    s = scripted([requests.ReadTimeout("slow"), answer()])
    with pytest.raises(requests.ReadTimeout):
        DirectLineWorkerClient("http://h").upload_exp(exp(), "G", "s")
    assert len(s.calls) == 1
    assert capsys.readouterr().out == "Upload config failed (URL: http://h/upload_exp): slow\n"

    scripted([answer(body=b"{}")])
    with pytest.raises(ValueError, match=r"^Server response invalid: missing 'direct_exp_id'"):
        DirectLineWorkerClient("http://h").upload_exp(exp(), "G", "s")
    assert capsys.readouterr().out.startswith("Upload config failed: Server response invalid")


@pytest.mark.parametrize("reply, text", [
    ((422, {"detail": [{"loc": ["body"]}]}, None), "[{'loc': ['body']}]"),
    ((500, {"message": "m"}, None), "m"),
    ((500, "plain", "text/plain"), "plain"),
    ((503, b"", "text/plain"), "503 Server Error"),
])
def test_upload_exp_refusals(odd, reply, text):
    odd.script("/upload_exp", reply)
    with pytest.raises(DirectLineServerError) as info:
        DirectLineWorkerClient(odd.url).upload_exp(exp(), "G", "s")
    assert info.value.response_text.startswith(text) and info.value.status_code == reply[0]
    assert len(odd.calls) == 1


@pytest.mark.parametrize("reply, error, start", [
    ((200, [1], None), DirectLineValidationError,
     "Server response format error: expected dict, got list"),
    ((200, "x" * 600, "text/plain"), DirectLineServerError, "Server response is not valid JSON"),
    ((500, {"detail": "d"}, None), DirectLineNetworkError, "Failed to get experiment config"),
    ((200, {"exp": [1]}, None), DirectLineClientError, "Unknown error getting experiment config"),
])
def test_next_exp_odd_answers(odd, capsys, reply, error, start):
    odd.script("/get_exp", reply)
    with pytest.raises(error) as info:
        DirectLineWorkerClient(odd.url).get_next_exp("G")
    assert type(info.value) is error and info.value.message.startswith(start)
    if error is DirectLineServerError:
        assert info.value.status_code == 200 and len(info.value.response_text) == 500
    assert capsys.readouterr().out.startswith("[DirectLineWorkerClient] ERROR: " + start)


def test_next_exp_answers(odd, capsys):
    odd.script("/get_exp", [(404, b"", "text/plain"), {"exp": {"config": {}}},
                            {"exp": None, "terminated_list": [12, 15]}])
    c = DirectLineWorkerClient(odd.url)
    assert c.get_next_exp("G") == (None, [])
    assert c.get_next_exp("G") == ({"config": {}}, [])
    assert c.get_next_exp("G") == (None, [12, 15])
    assert capsys.readouterr().out == (
        "[DirectLineWorkerClient] Got experiment: direct_exp_id=unknown\n"
        "[DirectLineWorkerClient] Got terminated list: [12, 15]\n")


def test_terminate_odd_answers(odd, scripted, capsys):
    c = DirectLineWorkerClient(odd.url)
    for body, expected in [(b"true", True), (b"false", False), (b"null", False), (b"{}", False)]:
        odd.script("/terminate_direct_exp", (200, body, "application/json"))
        assert c.terminate_direct_exp(3, "G") is expected
    odd.script("/terminate_direct_exp", (200, "x" * 600, "text/plain"))
    with pytest.raises(DirectLineServerError) as info:
        c.terminate_direct_exp(3, "G")
    assert info.value.status_code == 200 and len(info.value.response_text) == 500
    capsys.readouterr()
    scripted([requests.Timeout("late"), answer(500, b"{}")])
    with pytest.raises(DirectLineNetworkError) as info:
        DirectLineWorkerClient("http://h").terminate_direct_exp(3, "G")
    assert info.value.message.endswith(" (first attempt: late)")
    s = scripted([requests.exceptions.ChunkedEncodingError("cut")])
    with pytest.raises(DirectLineNetworkError):
        DirectLineWorkerClient("http://h").terminate_direct_exp(3, "G")
    assert len(s.calls) == 1


def test_upload_result_odd_answers(odd, scripted, capsys):
    c = DirectLineWorkerClient(odd.url)
    odd.script("/upload_result", (200, b"", "text/plain"))
    assert c.upload_result(7.9, {}, group_name="G") is True
    assert odd.calls[-1].json["direct_exp_id"] == 7
    assert odd.calls[-1].json["result"] == encode({})
    assert capsys.readouterr().out.endswith("status=RUNNING (non-JSON response)\n")
    odd.script("/upload_result", (204, b"", "text/plain"))
    with pytest.raises(DirectLineServerError) as info:
        c.upload_result(7, group_name="G")
    assert info.value.status_code == 204 and info.value.response_text == ""
    assert odd.calls[-1].json["result"] is None
    s = scripted([requests.ConnectionError("a"), requests.ConnectionError("b")])
    with pytest.raises(DirectLineNetworkError) as info:
        DirectLineWorkerClient("http://h").upload_result(1, group_name="G")
    assert info.value.message.endswith("): b (first attempt: a)") and len(s.calls) == 2
    assert "[DirectLineWorkerClient] Network error, recreating session: a\n" in capsys.readouterr().out


class Evil:
    def __reduce__(self):
        return (os.system, ("touch pwned",))


def test_get_result_odd_answers(odd, clock, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c = DirectLineWorkerClient(odd.url)
    final = encode(result_map(0, 3, True))
    odd.script("/get_result", [(204, b"", None), {"status": "SERVICE_PENDING"},
                               {"status": "RUNNING", "result": None},
                               {"status": "RUNNING", "result": encode(None)},
                               {"status": "COMPLETE", "result": final}])
    assert c.get_result(1, group_name="G").item_id_end == 2
    assert clock.sleeps == [0.1] * 4
    odd.script("/get_result", {"status": "RUNNING", "result": encode(Evil())})
    with pytest.raises(DirectLineClientError) as info:
        c.get_result(1, group_name="G")
    assert str(info.value).startswith("Failed to deserialize result data (direct_exp_id=1): ")
    assert not (tmp_path / "pwned").exists()
    odd.script("/get_result", {"status": "RUNNING", "result": encode({"x": 1})})
    with pytest.raises(DirectLineClientError, match="^Failed to deserialize Result object"):
        c.get_result(1, group_name="G")
    for reply, detail in [((500, {"detail": "d"}, None), "d"), ((500, b"", None), "服务器内部错误")]:
        odd.script("/get_result", reply)
        with pytest.raises(DirectLineServerError) as info:
            c.get_result(1, group_name="G")
        assert info.value.response_text == detail and info.value.status_code == 500
    odd.script("/get_result", {"status": "ERROR"})
    with pytest.raises(RuntimeError, match=r"\): Unknown error$"):
        c.get_result(1, group_name="G")
    capsys.readouterr()
    odd.script("/get_result", {"status": "RUNNING", "result": encode(result_map(0, 3, False))})
    assert c.get_result(1, timeout=-1, group_name="G") is None
    assert capsys.readouterr().out == (
        "[DirectLineWorkerClient] ERROR: Get result timeout (direct_exp_id=1, timeout=-1s, "
        "elapsed=0.0s)\n")
    clock.sleeps.clear()
    assert c.get_result(1, timeout=2.9, group_name="G") is None
    assert len(clock.sleeps) == 21


def test_a_result_that_would_allocate_beyond_its_size_is_undecodable(odd, clock, capsys):
    c = DirectLineWorkerClient(odd.url)
    # 52 characters that would make a 500 MB array (numpy never writes that form).
    text = base64.b64encode(b"cnumpy\nndarray\n(I500000000\n\x85S'u1'\ntR.").decode()
    odd.script("/get_result", {"status": "RUNNING", "result": text})
    with pytest.raises(DirectLineClientError) as info:
        c.get_result(1, group_name="G")
    message = ("Failed to deserialize result data (direct_exp_id=1): the payload calls "
               "numpy.ndarray with a form numpy does not write (it writes ndarray only as the "
               "argument of _reconstruct)")
    assert (info.value.message, info.value.url) == (message, odd.url + "/get_result")
    assert isinstance(info.value.__cause__, pickle.UnpicklingError)
    assert capsys.readouterr().out == f"[DirectLineWorkerClient] ERROR: {message}\n"


@pytest.mark.parametrize("data, refusal", [
    # numpy.ndarray((2,), "O", 16 bytes): numpy would take the bytes as pointers.
    (b"\x80\x02cnumpy\nndarray\n((K\x02tX\x01\x00\x00\x00OC\x10" + b"\x11" * 16 + b"tR.",
     "the payload calls numpy.ndarray with a form numpy does not write (it writes ndarray only as the argument of _reconstruct)"),
    # Five items 2**62 + 2 bytes apart, which numpy's own check takes for 9 bytes.
    (b"\x80\x04cnumpy\nndarray\n(K\x05\x85X\x02\x00\x00\x00u1C\x10" + b"x" * 16 +
     b"K\x00\x8a\x08\x02\x00\x00\x00\x00\x00\x00@\x85tR.",
     "the payload calls numpy.ndarray with a form numpy does not write (it writes ndarray only as the argument of _reconstruct)"),
])
def test_a_result_that_numpy_would_read_outside_its_memory_is_undecodable(odd, clock, capsys, data,
                                                                         refusal):
    c = DirectLineWorkerClient(odd.url)
    odd.script("/get_result", {"status": "RUNNING", "result": base64.b64encode(data).decode()})
    with pytest.raises(DirectLineClientError) as info:
        c.get_result(1, group_name="G")
    assert info.value.message == f"Failed to deserialize result data (direct_exp_id=1): {refusal}"
    assert isinstance(info.value.__cause__, pickle.UnpicklingError)
    capsys.readouterr()


@pytest.mark.parametrize("name, reply", [
    ("DirectLineClientError", {"status": "RUNNING", "result": "@@@@"}),  # raised with a cause
    ("DirectLineServerError", (500, {"detail": "d"}, None)),  # raised without one
])
def test_a_rebound_error_class_that_makes_no_exception_gives_type_error(odd, clock, monkeypatch,
                                                                        name, reply):
    c = DirectLineWorkerClient(odd.url)
    odd.script("/get_result", reply)
    monkeypatch.setattr(direct_fleet, name, lambda *args, **kwargs: {"not": "an exception"})
    with pytest.raises(Exception) as info:
        c.get_result(1, group_name="G")
    error = info.value
    if name == "DirectLineServerError":  # the poll's "Unknown error" wraps any other failure
        assert isinstance(error, DirectLineClientError) and "Unknown error" in error.message
        error = error.__cause__
    assert type(error) is TypeError and str(error) == "exceptions must derive from BaseException"


def test_get_result_gives_up_after_five_network_errors(closed_url, clock, capsys):
    c = DirectLineWorkerClient(closed_url)
    with pytest.raises(DirectLineNetworkError) as info:
        c.get_result(3, group_name="G")
    assert info.value.message.startswith("5 consecutive network errors, stopping retry "
                                         "(direct_exp_id=3): ")
    out = capsys.readouterr().out
    assert out.count("Network error, recreating session (direct_exp_id=3") == 4
    assert clock.sleeps == [0.5] * 4


# ---- the fleet -------------------------------------------------------------------------------

@pytest.fixture
def service(fake_service):
    from solvarin_client.com import minio
    minio.clear_all_minio_client_cache()
    fake_service.script("/device/get_group_detail", ok(GROUP))
    fake_service.script("/space/list_space", ok(SPACES))
    fake_service.script("/space/get_parameter", ok([]))
    fake_service.script("/space/get_parameter_log", ok([]))
    fake_service.script("/user/get_user_info", ok({"is_sys_admin": False}))
    fake_service.script("/org/is_org_user", ok(True))
    fake_service.script("/job_run/upload_job_run_status", ok({}))
    yield fake_service
    minio.clear_all_minio_client_cache()


def statuses(service):
    return [c.json["job_run_status"] for c in service.calls_to("/job_run/upload_job_run_status")]


def test_fleet_construction_and_forwarding(service, host, capsys):
    f = DirectFleet("G", direct_server=host.url)
    assert (f.space_name, f.space_id, f.minio, f.push_res_reg) == ("origin", 5, None, {})
    assert (f.current_direct_exp_id, f.current_exp_id) == (None, None)
    assert f.direct_client.base_url == host.url and f.direct_server == host.url
    with pytest.raises(ValueError, match="^direct_exp_id is None and no current_direct_exp_id$"):
        f.terminate_direct_exp()
    assert own(capsys) == (
        "[DirectFleet] ERROR: direct_exp_id is None and no current_direct_exp_id\n")
    assert f.upload_exp(exp(), "", 11) == {"direct_exp_id": 1}
    (record, _), = [f.get_next_exp()]
    assert record["config"]["space_name"] == "origin" and record["config"]["exp_id"] == 11
    assert f.upload_result(1) is True
    assert f.terminate_direct_exp(5) is False
    assert "Warning: experiment not found or already terminated: direct_exp_id=5" in (
        own(capsys))
    assert f.current_direct_exp_id is None
    for name, word in [("terminate_exp", "CANCELED"), ("run_exp", "RUNNING"),
                       ("complete_exp", "COMPLETE"), ("error_exp", "ERROR")]:
        assert getattr(f, name)(12.5) is None
        assert statuses(service)[-1] == {"job_run_id": 12, "status": word}
    assert service.calls_to("/job_run/terminate_task") == []
    with pytest.raises(TypeError, match="Argument 'direct_exp_id'"):
        f.pull_direct_result("4")
    assert f.current_direct_exp_id is None
    f.direct_client = None
    assert f.close() is None
    bare = DirectFleet(direct_server="http://127.0.0.1:1")
    with pytest.raises(AttributeError):
        bare.get_next_exp()


def test_submit_and_pull_through_the_fleet(service, host, capsys):
    f = DirectFleet("G", direct_server=host.url)
    assert f.submit_direct_exp(exp()) == 1
    assert own(capsys) == (
        "[DirectFleet] Submitted direct exp: direct_exp_id=1, group_name=G, space_name=origin\n")
    worker = DirectLineWorkerClient(host.url)

    def upload():
        time.sleep(0.3)
        worker.upload_result(1, result_map(0, 5, False), group_name="G")
        worker.upload_result(1, result_map(0, 10, True), "COMPLETE", group_name="G")

    thread = threading.Thread(target=upload)
    thread.start()
    r = f.pull_direct_result(1, timeout=10)
    thread.join()
    assert isinstance(r, Result) and r.final is True and f.current_direct_exp_id == 1
    assert "[DirectFleet] Got result: direct_exp_id=1, final=True" in own(capsys)

    f.submit_direct_exp(exp())
    worker.upload_result(2, result_map(0, 5, False), group_name="G")
    assert f.get_result(2, True, 1.5) is None
    out = own(capsys)
    assert "[DirectLineWorkerClient] ERROR: Get result timeout (direct_exp_id=2, timeout=1s" in out
    assert out.endswith("[DirectFleet] Warning: no result (direct_exp_id=2)\n")
    f.terminate_direct_exp()
    assert f.direct_client.get_next_exp("G")[1] == [2]


def test_fleet_logs_and_reraises_family_failures(service, odd, capsys):
    f = DirectFleet("G", direct_server=odd.url)
    odd.script("/get_result", {"status": "RUNNING", "result": encode(Evil())})
    with pytest.raises(DirectLineClientError) as info:
        f.pull_direct_result(1)
    assert capsys.readouterr().out.endswith(
        f"[DirectFleet] ERROR: Failed to pull direct exp result (direct_exp_id=1): {info.value}\n")
    odd.script("/upload_exp", {"direct_exp_id": "17"})
    with pytest.raises(ValueError, match="^direct_exp_id must be int, got: <class 'str'>$"):
        f.submit_direct_exp(exp())
    assert capsys.readouterr().out.startswith(
        "[DirectFleet] ERROR: Failed to submit direct exp (group_name=G, space_name=origin): ")
    assert f.current_direct_exp_id == 1
    odd.script("/upload_exp", (403, {"detail": "no"}, None))
    with pytest.raises(DirectLineServerError):
        f.submit_direct_exp(exp())
    f.direct_client = types.SimpleNamespace(upload_exp=lambda *a, **k: [1],
                                            get_next_exp=lambda group: [None, []])
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        f.upload_exp(exp())
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        f.get_next_exp()


# ---- registration and the chunked push --------------------------------------------------------

class Storage:
    """The fake service's object store, resources, job runs and result pieces."""

    def __init__(self, service):
        self.objects, self.resources, self.pieces, self.fittings = {}, {}, [], []
        self.fail_uploads = 0
        self.run = {"job_run_id": 345, "create_time": 1_700_000_000, "space_id": 5,
                    "resource_id": 11, "status": "RUNNING", "progress": "0%"}
        service.script("/minio/upload_bin", self._upload)
        service.script("/minio/download_bin", self._download)
        service.script("/oss/add_resource", self._add_resource)
        service.script("/oss/get_resource_info", self._resource_info)
        service.script("/job_run/create_job_run", ok({"job_run_id": 345}))
        service.script("/job_run/upload_result", self._piece)
        service.script("/job_run/get_job_run_result", lambda call: ok(list(self.pieces)))
        service.script("/job_run/get_job_run_detail", lambda call: ok(dict(self.run)))
        service.script("/user/check_space_permission", ok(True))
        service.script("/job_run/add_fitting_result", self._fitting)
        service.script("/job_run/get_fitting_result", lambda call: ok(list(self.fittings)))

    def _upload(self, call):
        if self.fail_uploads:
            self.fail_uploads -= 1
            return {"status": "error", "msg": "store down"}
        key = f"o{len(self.objects)}"
        self.objects[key] = call.files["file"][1]
        return ok({"bucket_name": "b", "object_key": key})

    def _download(self, call):
        return (200, self.objects[call.json["download_data"]["uri"]["object_key"]],
                "application/octet-stream")

    def _add_resource(self, call):
        rid = 21 + len(self.resources)
        self.resources[rid] = call.json["oss_data"]
        return ok({"resource_id": rid})

    def _resource_info(self, call):
        ids = call.json["oss_query"]["resource_id_list"]
        return ok({"total": len(ids), "list": [
            {"resource_id": i, "uri": self.resources[i]["uri"]} for i in ids]})

    def _piece(self, call):
        self.pieces.append(call.json["job_run_result"])
        return ok({})

    def _fitting(self, call):
        record = call.json["fitting_result"] if "fitting_result" in call.json else call.json
        record = next(iter(call.json.values()))
        self.fittings.append(dict(record, exp_id_list=record["job_run_id_list"]))
        return ok({"fitting_result_id": 1})


@pytest.fixture
def storage(service, monkeypatch):
    from solvarin_client.group import cloud_fleet
    store = Storage(service)
    store.service = service
    store.sleeps = []
    monkeypatch.setattr(direct_fleet, "time", types.SimpleNamespace(
        time=time.time, sleep=store.sleeps.append))
    monkeypatch.setattr(cloud_fleet, "time", types.SimpleNamespace(
        time=time.time, sleep=lambda s: None, localtime=time.localtime, strftime=time.strftime))
    return store


def sweep_exp():
    e = Experiment("t", "d")
    e.set_space_parameter_script("/q1/amp", "seq = linear(0, 9, 10)\ndim = 0")
    return e


def batch(start, stop):
    r = Result(complete=False, final=False, chunk_id=0, item_id_start=0, data=None, dims=None)
    r.put_data({"amp": [float(i) for i in range(start, stop)],
                "iq": [complex(i, 1) for i in range(start, stop)]})
    return r


def test_registration_and_push(storage, host, capsys):
    f = DirectFleet("G", direct_server=host.url)
    assert f.submit_direct_exp(sweep_exp(), True, 5.0, "/folder") == 1
    rid = f.current_exp_id
    assert rid == 345
    record, _ = f.get_next_exp()
    assert record["config"]["exp_id"] == rid
    assert f.push_res_reg == {"exp_id": rid, "chunk_id": 0, "steps": 0, "last_upload_step": 0,
                              "total_step": 10, "shape": [10]}
    job, = [c.json["job_run_data"] for c in storage.service.calls_to("/job_run/create_job_run")]
    assert (job["source"], job["template_name"], job["exp_folder_path"], job["space_id"]) == (
        "Direct", "No Template", "/folder", 5)
    assert statuses(storage.service)[-1] == {"job_run_id": 345, "status": "RUNNING"}
    mirror = __import__("msgpack").unpackb(storage.objects["o0"])
    assert mirror["space_parameter_script"] == {
        "0": "# Dim 0 index: 0\nseq = linear(0, 9, 10)\ndim = 0"}

    cache = Path(f.create_cache_dir())
    for start, stop in [(0, 4), (4, 8), (8, 10)]:
        f.push_result(rid, 1, batch(start, stop))
    assert [(p["progress"], p["piece_start"], p["piece_end"], p["piece_status"], p["final_piece"])
            for p in storage.pieces] == [("4/10", 0, 4, "RUNNING", False),
                                         ("8/10", 4, 8, "RUNNING", False),
                                         ("10/10", 8, 10, "COMPLETE", True)]
    assert [p["piece_id"] for p in storage.pieces] == [0, 1, 2]
    assert list(cache.glob("*.vqres_chunk")) == [] and f.push_res_reg == {}
    chunks = []
    for key in ("o1", "o2", "o3"):
        (cache / "back.vqres").write_bytes(storage.objects[key])
        chunks.append(Result.load_from_file(str(cache / "back.vqres")))
    assert [c.item_id_start for c in chunks] == [0, 4, 8]
    assert [(c.final, c.complete) for c in chunks] == [(False, False), (False, False), (True, False)]
    assert list(chunks[0].attachment) == ["exp_id", "direct_exp_id", "group_name", "space_id",
                                          "start_time"]
    assert (chunks[0].attachment["exp_id"], chunks[0].attachment["space_id"]) == (rid, 5)
    assert list(chunks[1].attachment) == [] and list(chunks[2].attachment) == ["end_time"]
    resource = storage.resources[22]
    assert (resource["file_format"], resource["file_type"], resource["source"]) == (
        "vqres", "result", "SDK")
    with pytest.raises(RuntimeError, match=f"^Cannot push result for Exp {rid}.$"):
        f.push_result(rid, 1, batch(0, 1))
    f.complete_exp(rid)
    storage.run["status"] = "COMPLETE"
    pulled = f.pull_result(rid)
    assert pulled.item_id_end == 9 and list(pulled["amp"]) == [float(i) for i in range(10)]


def test_push_overshoot_and_retries(storage, capsys):
    f = DirectFleet("G", direct_server="http://127.0.0.1:1")
    rid = f.reg_exp_id(5, "/folder", data_shape={"amp": 10}, title="t", desc="d")
    f.push_result(rid, 1, batch(0, 4))
    f.push_result(rid, 1, batch(4, 8))
    before = dict(f.push_res_reg)
    uploads = len(storage.objects)
    with pytest.raises(RuntimeError) as info:
        f.push_result(rid, 1, batch(8, 12))
    assert str(info.value) == f"Cannot push 4 points for Exp {rid}: 8 of 10 pushed."
    assert f.push_res_reg == before and len(storage.objects) == uploads
    assert list(Path(f.create_cache_dir()).glob("*.vqres_chunk")) == []
    storage.fail_uploads = 20
    with pytest.raises(RuntimeError) as info:
        f.push_result(rid, 1, batch(8, 10))
    assert info.value.args[0] == "Upload file to OSS failed:"
    assert str(info.value.args[1]) == "store down" and len(storage.sleeps) == 19
    # The register has not moved: the same batch can be pushed again.
    assert f.push_res_reg == before
    assert [p.name for p in Path(f.create_cache_dir()).glob("*.vqres_chunk")] == [f"{rid}_2.vqres_chunk"]
    storage.sleeps.clear()
    capsys.readouterr()
    storage.fail_uploads = 2
    f.push_result(rid, 1, batch(8, 10))
    out = capsys.readouterr().out
    assert "Upload file to OSS failed: store down\nLeft retry times: 19.\n" in out
    assert "Upload file to OSS failed: store down\nLeft retry times: 18.\n" in out
    assert storage.sleeps == [1.0, 1.0] and f.push_res_reg == {}
    assert storage.pieces[-1]["final_piece"] is True


@pytest.mark.parametrize("shape, scripts, total, dims", [
    ({"amp": 5}, ["# Dim 0 index: amp\nseq = linear(0, 4, 5)\ndim = 0"], 5, [5]),
    ({"a": [1, 2, 3], "b": 2}, None, 6, [3, 2]),
    ({"a": np.zeros((4, 2))}, None, 4, [4]),
    ({}, [], 1, []),
    ({"a": 0}, ["# Dim 0 index: a\nseq = linear(0, -1, 0)\ndim = 0"], 0, [0]),
])
def test_registration_shapes(storage, shape, scripts, total, dims):
    f = DirectFleet("G", direct_server="http://127.0.0.1:1")
    f.reg_exp_id(5, "/f", data_shape=shape, title="t", desc="d", space_timestamp=3.5)
    assert f.push_res_reg["total_step"] == total and f.push_res_reg["shape"] == dims
    job = storage.service.calls_to("/job_run/create_job_run")[-1].json["job_run_data"]
    assert job["space_timestamp"] == "3"
    if scripts is not None:
        mirror = __import__("msgpack").unpackb(storage.objects[f"o{len(storage.objects) - 1}"])
        assert list(mirror["space_parameter_script"].values()) == scripts


@pytest.mark.parametrize("kwargs, texts", [
    ({"data_shape": {"amp": 3}}, ("", "")),
    ({"data_shape": {"amp": 3}, "title": " T ", "desc": None}, (" T ", "")),
    ({"data_shape": {}, "title": None, "desc": "d"}, ("", "d")),
    ({"exp_obj": "sweep", "title": None, "desc": None}, ("t", "d")),
])
def test_registration_without_a_title_or_description(storage, kwargs, texts):
    f = DirectFleet("G", direct_server="http://127.0.0.1:1")
    if kwargs.get("exp_obj") == "sweep":
        kwargs = dict(kwargs, exp_obj=sweep_exp())
    rid = f.reg_exp_id(5, "/f", **kwargs)
    assert rid == 345 and f.current_exp_id == 345
    job = storage.service.calls_to("/job_run/create_job_run")[-1].json["job_run_data"]
    assert (job["title"], job["description"]) == texts
    mirror = __import__("msgpack").unpackb(storage.objects[f"o{len(storage.objects) - 1}"])
    assert (mirror["title"], mirror["desc"]) == texts


@pytest.mark.parametrize("kwargs, error, text", [
    ({"data_shape": {"a": (1, 2)}}, TypeError, "seq must be int or list or np.ndarray"),
    ({"data_shape": {"a": 2.0}}, TypeError, "seq must be int or list or np.ndarray"),
    ({"data_shape": {"a": -1}}, ValueError, "fewer than 0 points"),
    ({"exp_folder_path": None}, TypeError, "Argument 'exp_folder_path'"),
])
def test_registration_refusals(storage, kwargs, error, text):
    f = DirectFleet("G", direct_server="http://127.0.0.1:1")
    args = dict({"space_id": 5, "exp_folder_path": "/f", "title": "t", "desc": "d"}, **kwargs)
    with pytest.raises(error, match=text):
        f.reg_exp_id(**args)
    assert storage.objects == {} and f.push_res_reg == {}


# ---- fitting files ---------------------------------------------------------------------------

def test_fitting_files_and_submission(storage):
    from PIL import Image
    f = DirectFleet("G", direct_server="http://127.0.0.1:1")
    rid = f.reg_exp_id(5, "/f", data_shape={"amp": 2}, title="t", desc="d")
    t = 1_700_000_000.7
    png = f.fit_png(rid, "G", t)
    assert png == f"{get_cache_dir()}/G/fit/1700000000/{rid}/plot_{rid}.png"
    Image.new("RGB", (200, 100), (1, 2, 3)).save(png)
    tbl = f.fit_tbl(rid, "G", t, {"a": "1"})
    assert tbl == os.path.dirname(png) + f"/result_table_{rid}.json"
    tables = json.loads(Path(tbl).read_text())["tables"]
    assert list(tables) == ["__SPACE_PARAMETER_UPDATING__", "__USER_DATA__"]
    params_before = f.space_parameters
    assert f.submit_fit(5, rid, png, tbl) == (22, 23)
    assert f.read_fitting_result(rid)["related_exp"] == [rid]
    assert storage.service.calls_to("/space/add_parameter") == [] and f.space_parameters == params_before
    plain = f.fit_tbl(rid, "G", t)
    assert list(json.loads(Path(plain).read_text())["tables"]) == ["__SPACE_PARAMETER_UPDATING__"]
    with pytest.raises(TypeError, match="Argument 'data'"):
        f.fit_tbl(rid, "G", t, [])


@pytest.mark.parametrize("space_parameters, changes", [
    (None, None),
    ({}, []),
    ({"q1.freq": 5.0, "q1.list": [1, "ü"]},
     [{"key": "q1.freq", "type": "float", "value": "5.0"},
      {"key": "q1.list", "type": "list", "value": '[1,"ü"]'}]),
])
def test_a_parameter_map_reaches_the_fitting_submission_as_changes(storage, space_parameters,
                                                                    changes):
    from PIL import Image
    f = DirectFleet("G", direct_server="http://127.0.0.1:1")
    rid = f.reg_exp_id(5, "/f", data_shape={"amp": 2}, title="t", desc="d")
    png = f.fit_png(rid, "G", 1_700_000_000)
    Image.new("RGB", (20, 10)).save(png)
    tbl = f.fit_tbl(rid, "G", 1_700_000_000)
    before = Path(tbl).read_bytes()
    seen = []
    submit = f.submit_fitting_result_with_img_id
    f.submit_fitting_result_with_img_id = lambda *a, **kw: seen.append(kw) or submit(*a, **kw)
    assert f.submit_fit(5, rid, png, tbl, space_parameters) == (22, 23)
    assert seen == [{"space_parameters": changes, "update_space": False}]
    assert f.read_fitting_result(rid)["related_exp"] == [rid]
    assert Path(tbl).read_bytes() == before
    assert storage.service.calls_to("/space/add_parameter") == []
