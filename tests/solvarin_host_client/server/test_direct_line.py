"""DirectLineServer: a real server on 127.0.0.1 at a free port, spoken to over HTTP.

The server runs its own thread (`finished_starting`); `uvicorn.run` of the module is
replaced by the same uvicorn server made through `serve_app`, so that each test can stop
it. The real `uvicorn.run` is exercised in a child process (`test_exit_...`). The two pages
reach the real CloudFleet and request layer, answered by the fake service of the
service-client tests.
"""
import base64
import functools
import importlib.util
import io
import json
import os
import pickle
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time
import types
from pathlib import Path

import numpy as np
import pytest
import requests

from solvarin_client.experiment.result import Result
from solvarin_host_client.base.server import Server
from solvarin_host_client.server import direct_line
from solvarin_host_client.server.direct_line import DirectLineServer
from solvarin_host_client.utils.direct_line import DirectLineManager

# The fixtures of the service-client tests: fake_service (server mode, fresh HOME), set_mode
# and the per-test reset of the request layer's state.
_COM = Path(__file__).resolve().parents[2] / "solvarin_client" / "com"
sys.path.insert(0, str(_COM))
_spec = importlib.util.spec_from_file_location("com_fixtures_for_direct_line", _COM / "conftest.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)
fake_service = _fixtures.fake_service
set_mode = _fixtures.set_mode
_fresh_request_state = _fixtures._fresh_request_state

MISMATCH = {"detail": "group_name mismatch (current service group: G)"}


def encode(obj):
    return base64.b64encode(pickle.dumps(obj)).decode()


def decode(text):
    return pickle.loads(base64.b64decode(text))


class Running:
    """A started server and a session to it."""

    def __init__(self, server, port):
        self.server, self.port = server, port
        self.url = f"http://127.0.0.1:{port}"
        self.http = requests.Session()

    def get(self, path, **params):
        return self.http.get(self.url + path, params=params, timeout=10)

    def post(self, path, body=None, **params):
        return self.http.post(self.url + path, json=body, params=params, timeout=10)

    def delete(self, path, **params):
        return self.http.delete(self.url + path, params=params, timeout=10)


@pytest.fixture
def start(monkeypatch, serve_app):
    """start(group="G", cls=DirectLineServer) -> Running, stopped after the test."""
    monkeypatch.setattr(direct_line, "uvicorn", types.SimpleNamespace(
        run=lambda app, **options: serve_app.make(app, **options).serve()))
    running = []

    def start_(group="G", cls=DirectLineServer):
        port = serve_app.free_port()
        server = cls("dl", group, dl_server="127.0.0.1", dl_port=port)
        server.finished_starting()
        serve_app.wait_for_port(port, alive=server.server_thread.is_alive)
        running.append(Running(server, port))
        return running[-1]

    yield start_
    serve_app.stop_all()
    for r in running:
        r.http.close()
        r.server.server_thread.join(10)
        assert not r.server.server_thread.is_alive()


@pytest.fixture
def store(monkeypatch):
    """A scriptable experiment store in place of DirectLineManager: answers[name] is the
    value (or the exception raised) of each call; calls lists (name, args)."""
    calls, answers = [], {}

    class Store:
        def __init__(self, group_name):
            calls.append(("__init__", (group_name,)))

        def __getattr__(self, name):
            def call(*args):
                calls.append((name, args))
                answer = answers[name]
                if isinstance(answer, Exception):
                    raise answer
                return answer
            return call

    monkeypatch.setattr(direct_line, "DirectLineManager", Store)
    return types.SimpleNamespace(calls=calls, answers=answers)


def three_step_result():
    r = Result()
    r.put_data({"amp": np.linspace(0, 1, 3), "phase": np.arange(3.0), "t": np.ones(3),
                "iq": np.array([1 + 2j, 3 - 1j, 0.5j])})
    return r


# --- the stage object ----------------------------------------------------------------------

def test_construction_sets_the_stage_up_without_serving(monkeypatch, capsys):
    seen = []
    monkeypatch.setattr(Server, "__init__", lambda self, *a, **k: seen.append((a, k)))
    monkeypatch.setattr(direct_line, "get_user_temp_token", lambda: "secret-token")
    channel = object()
    s = DirectLineServer("dl", "G", out_chl=channel)
    assert seen == [(("dl", "G", None, channel), {"interval": 10.0})]
    assert (s.server_host, s.server_port, s.group_name) == ("0.0.0.0", 6887, "G")
    assert s.status_lock is None and s.server_thread is None
    assert (s.sock, s.dev_mgr, s.token) == (None, None, "secret-token")
    assert s.worker_status_cache == {} and s.worker_monitors == {}
    assert s.get_experiment_history() == [] and s.get_experiment_history() is not s.get_experiment_history()
    assert s.get_all_experiment_progress() == {} == s.get_current_experiments()
    s.cleanup()
    s.stop()
    assert capsys.readouterr().out == ""
    # Before the server thread made the lock, the registry refuses and changes nothing.
    with pytest.raises(RuntimeError, match="status_lock"):
        s.update_worker_status("w", {})
    with pytest.raises(RuntimeError, match="status_lock"):
        s.get_worker_status()
    assert s.worker_monitors == {}


@pytest.mark.parametrize("args, kwargs, name", [
    (("dl", "G"), {"dl_port": "6887"}, "dl_port"),
    (("dl", "G"), {"dl_port": True}, "dl_port"),
    ((1, 2), {}, "name"),
    (("dl", None), {}, "group_name"),
    (("dl", "G"), {"dl_server": b"0.0.0.0"}, "dl_server"),
])
def test_construction_refuses_wrong_types(args, kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        DirectLineServer(*args, **kwargs)


def test_update_worker_status_refuses_wrong_types_before_the_lock():
    s = DirectLineServer("dl", "G")
    s.status_lock = threading.Lock()
    for args in [(42, {}), ("w", ["not", "a", "dict"])]:
        with pytest.raises(TypeError):
            s.update_worker_status(*args)
    assert s.worker_monitors == {} and not s.status_lock.locked()
    s.update_worker_status("w", {"a": 1})
    record = s.worker_monitors["w"]
    assert list(record) == ["name", "port", "last_seen", "status"]
    assert record["port"] == 0 and record["status"] == {"a": 1}
    snapshot = s.get_worker_status()
    assert list(snapshot) == ["workers", "last_update"]
    snapshot["workers"]["w"]["port"] = 1
    assert s.worker_monitors["w"]["port"] == 0


# --- start-up ------------------------------------------------------------------------------

def start_lines(text, ident, url):
    """The three start lines, printed by two threads: each whole, in any order around each
    other (print writes a line's text and its end separately)."""
    expected = [f"Direct Line Server started as thread (Thread ID: {ident})",
                f"Direct Line Server thread starting on {url}",
                f"Submit Direct Line Experiment via {url}"]
    rest = text
    for line in expected:
        assert line in rest
        rest = rest.replace(line, "", 1)
    return rest.replace("\n", "")


def test_start_lines_and_lock(start, capsys):
    r = start()
    assert start_lines(capsys.readouterr().out, r.server.server_thread.ident, r.url) == ""
    assert r.server.server_thread.daemon
    assert type(r.server.status_lock) is type(threading.Lock())
    # stop() while serving: the two shutdown lines, and the server keeps answering.
    r.server.stop()
    assert capsys.readouterr().out == ("Waiting for Direct Line Server thread to finish...\n"
                                       "Direct Line Server thread will be terminated with main process.\n")
    assert r.get("/experiment-history", group_name="G").json() == []


def test_exit_with_the_server_running_prints_the_shutdown_lines_once(run_snippet, serve_app):
    port = serve_app.free_port()
    proc = run_snippet(f"""
        import socket, time
        from solvarin_host_client.server.direct_line import DirectLineServer
        s = DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port={port})
        s.finished_starting()
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", {port}), 0.2).close()
                break
            except OSError:
                time.sleep(0.01)
        print("serving")
    """, timeout=60)
    ident = re.search(r"Thread ID: (\d+)\)", proc.stdout).group(1)
    start, end = proc.stdout.split("serving\n")
    assert start_lines(start, ident, f"http://127.0.0.1:{port}") == ""
    assert end == ("Waiting for Direct Line Server thread to finish...\n"
                   "Direct Line Server thread will be terminated with main process.\n")
    assert proc.returncode == 0


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_taken_port_ends_the_server_thread_only(start, serve_app, capsys):
    import socket
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        s = DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port=holder.getsockname()[1])
        s.finished_starting()
        s.server_thread.join(10)
        assert not s.server_thread.is_alive()
    capsys.readouterr()
    s.stop()
    assert capsys.readouterr().out == ""


def test_any_origin_may_call_every_route(start):
    r = start()
    preflight = r.http.options(r.url + "/upload_result", headers={
        "Origin": "https://dash.example", "Access-Control-Request-Method": "DELETE",
        "Access-Control-Request-Headers": "X-Custom"}, timeout=10)
    assert preflight.status_code == 200
    assert preflight.headers["access-control-allow-origin"] == "https://dash.example"
    assert preflight.headers["access-control-allow-credentials"] == "true"
    assert "X-Custom" in preflight.headers["access-control-allow-headers"]
    answer = r.http.get(r.url + "/get_exp", params={"group_name": "G"},
                        headers={"Origin": "https://dash.example"}, timeout=10)
    assert answer.headers["access-control-allow-origin"] in ("*", "https://dash.example")


# --- the road of one experiment ----------------------------------------------------------

def test_one_road_through_the_server(start, capsys, tmp_path):
    r = start()
    capsys.readouterr()
    up = r.post("/upload_exp", {"group_name": "G", "space_name": "origin", "title": "T",
                                "description": "d", "exp_obj": {"k": [1, 2]}})
    assert (up.status_code, up.json()) == (200, {"direct_exp_id": 1})
    assert capsys.readouterr().out.splitlines() == [
        "[DirectLineServer] Upload exp request: group_name=G, space_name=origin, title=T",
        "[DirectLineServer] Experiment added: direct_exp_id=1, group_name=G"]
    exp = r.get("/get_exp", group_name="G").json()
    assert exp["terminated_list"] == []
    assert exp["exp"]["config"] == {"group_name": "G", "space_name": "origin", "title": "T",
                                    "description": "d", "exp_obj": {"k": [1, 2]},
                                    "exp_id": None, "direct_exp_id": 1}
    assert r.get("/get_exp", group_name="G").json() == {"exp": None, "terminated_list": []}

    nothing = r.get("/get_result", direct_exp_id=1, group_name="G")
    assert (nothing.status_code, nothing.content) == (204, b"")

    bad = r.post("/upload_result", {"group_name": "G", "direct_exp_id": 1, "result": None,
                                    "status": "CANCELLED"})
    detail = "Invalid status value: CANCELLED, must be one of RUNNING, COMPLETE, CANCELED, ERROR"
    assert (bad.status_code, bad.json()) == (400, {"detail": detail})
    assert capsys.readouterr().out == f"[DirectLineServer] ERROR: {detail} (direct_exp_id=1)\n"

    result = three_step_result()
    ok = r.post("/upload_result", {"group_name": "G", "direct_exp_id": 1,
                                   "result": encode(result.serialize()), "status": "COMPLETE"})
    assert (ok.status_code, ok.json()) == (200, {"status": "success"})
    got = r.get("/get_result", direct_exp_id=1, group_name="G").json()
    assert list(got) == ["result", "created_at", "expires_at", "status", "message"]
    assert (got["status"], got["message"]) == ("COMPLETE", "")
    assert Result.deserialize(decode(got["result"])) == result
    assert capsys.readouterr().out == "[DirectLineServer] Returning result: direct_exp_id=1, status=COMPLETE\n"

    marker = tmp_path / "ran"

    class Command:
        def __reduce__(self):
            import os
            return os.system, (f"touch {marker}",)

    evil = r.post("/upload_result", {"group_name": "G", "direct_exp_id": 1,
                                     "result": encode(Command()), "status": "COMPLETE"})
    assert evil.status_code == 400
    assert evil.json()["detail"].startswith("Failed to deserialize result data (direct_exp_id=1): ")
    assert not marker.exists()
    # The stored result is untouched by the refused upload.
    assert Result.deserialize(decode(r.get("/get_result", direct_exp_id=1, group_name="G")
                                     .json()["result"])) == result

    gone = r.get("/terminate_direct_exp", direct_exp_id=99, group_name="G")
    assert (gone.status_code, gone.json()) == (404, {"detail": "Experiment not found: direct_exp_id=99"})
    assert r.get("/terminate_direct_exp", direct_exp_id=1, group_name="G").json() is True
    assert r.get("/get_exp", group_name="G").json() == {"exp": None, "terminated_list": [1]}


@pytest.mark.parametrize("payload, accepted", [
    ({"a": np.arange(4.0), "b": np.complex128(1 - 2j), "c": [1, "x", None, True, b"raw"]}, True),
    ((np.float32(1.5), np.arange(6, dtype=np.int16).reshape(2, 3), {1, 2}, 1j, bytearray(b"x")), True),
    (np.dtype([("x", "<f8"), ("y", "<c16")]), True),
    (__import__("collections").OrderedDict(a=1), False),
    (types.SimpleNamespace(a=1), False),
])
def test_results_are_read_as_plain_data_and_numeric_arrays(start, payload, accepted):
    r = start()
    answer = r.post("/upload_result", {"group_name": "G", "direct_exp_id": 7,
                                       "result": encode(payload), "status": "RUNNING"})
    if not accepted:
        assert answer.status_code == 400
        assert re.match(r"Failed to deserialize result data \(direct_exp_id=7\): .*forbidden",
                        answer.json()["detail"])
        assert r.get("/get_result", direct_exp_id=7, group_name="G").status_code == 404
        return
    assert answer.status_code == 200
    back = decode(r.get("/get_result", direct_exp_id=7, group_name="G").json()["result"])
    assert pickle.dumps(back) == pickle.dumps(payload)


@pytest.mark.parametrize("protocol", range(6))
def test_plain_data_of_every_protocol_comes_back(start, protocol):
    # Protocols 0 to 3 write complex numbers, sets and byte strings with globals of
    # `__builtin__`, `builtins` and `_codecs`; numpy arrays carry their data as byte strings.
    payload = {"c": 1 - 2j, "s": {1, 2}, "f": frozenset({3}), "b": b"\x00\xff", "e": b"",
               "a": bytearray(b"xy"), "x": np.arange(3.0), "o": np.array([1, "x"], dtype=object)}
    r = start()
    text = base64.b64encode(pickle.dumps(payload, protocol)).decode()
    answer = r.post("/upload_result", {"group_name": "G", "direct_exp_id": 7, "result": text})
    assert (answer.status_code, answer.json()) == (200, {"status": "success"})
    back = decode(r.get("/get_result", direct_exp_id=7, group_name="G").json()["result"])
    assert pickle.dumps(back, 4) == pickle.dumps(payload, 4)


@pytest.mark.parametrize("text", ["@@@@", "abc", base64.b64encode(b"not a pickle").decode()])
def test_undecodable_result_text_is_refused_without_a_store_call(start, store, text, capsys):
    r = start()
    answer = r.post("/upload_result", {"group_name": "G", "direct_exp_id": 3, "result": text})
    assert answer.status_code == 400
    assert answer.json()["detail"].startswith("Failed to deserialize result data (direct_exp_id=3): ")
    assert [c[0] for c in store.calls] == ["__init__"]
    captured = capsys.readouterr()
    assert "Traceback" not in captured.err


# --- what a result may allocate, and the size of a request ----------------------------------

class Reduced:
    """Pickles as `call(*args)`, then BUILD with `state` when one is given."""

    def __init__(self, call, args, state=None):
        self.call, self.args, self.state = call, args, state

    def __reduce__(self):
        return (self.call, self.args) if self.state is None else (self.call, self.args, self.state)


_RECONSTRUCT = np.core.multiarray._reconstruct
_FROMBUFFER = np.core.numeric._frombuffer
MEGABYTE = b"\0" * 10**6


def empty_array(state):
    """numpy's own form: an empty array, then its state."""
    return Reduced(_RECONSTRUCT, (np.ndarray, (0,), b"b"), state)


# The result text that made a 500 MB array from 52 characters.
NDARRAY_CALL = "calls numpy.ndarray with a form numpy does not write"
FIFTY_TWO = base64.b64encode(b"cnumpy\nndarray\n(I500000000\n\x85S'u1'\ntR.").decode()


def dtype_with_state(code, state):
    """A dtype of the payload whose BUILD hands numpy `state`."""
    return Reduced(np.dtype, (code, False, True), state)


def _text(value):
    data = value.encode()
    return b"X" + len(data).to_bytes(4, "little") + data


def built_after_use(target):
    """By hand: a dtype "V16" (memo 0) serves an array (memo 1), then the dtype or the array
    gets a BUILD of a state numpy itself writes."""
    dtype_state = b"(K\x03" + _text("|") + b"NNNK\x10K\x01K\x00t"
    array_state = b"(K\x01K\x01\x85h\x00\x89C\x10" + b"\0" * 16 + b"t"
    ops = (b"\x80\x04cnumpy\ndtype\n(" + _text("V16") + b"\x89\x88tRq\x00"
           b"cnumpy\nndarray\n(K\x01\x85h\x00tRq\x01")
    if target == "dtype":
        ops += b"0h\x00" + dtype_state + b"b."
    else:  # the array is built twice
        ops += array_state + b"bh\x01" + array_state + b"b0h\x01."
    return base64.b64encode(ops).decode()


def scalar_then_built():
    """By hand: a dtype "V8" (memo 0) makes a scalar of 8 payload bytes, then the dtype gets
    the state numpy writes for [("o", "O")]: the scalar's bytes would be a pointer."""
    state = io.BytesIO()
    pickler = pickle.Pickler(state, 2)
    pickler.fast = True  # no memo of its own
    pickler.dump((3, "|", None, ("o",), {"o": (np.dtype("O"), 0)}, 8, 1, 27))
    return (b"\x80\x04cnumpy\ndtype\n(" + _text("V8") + b"\x89\x88tRq\x00"
            b"cnumpy.core.multiarray\nscalar\nh\x00C\x08" + b"\x11" * 8 + b"\x86Rq\x01"
            b"0h\x00" + state.getvalue()[2:-1] + b"bh\x01.")


# The issue's own payload: numpy.ndarray((2,), "O", 16 bytes) under protocol 2.
OBJECTS_OVER_BYTES = b"\x80\x02cnumpy\nndarray\n((K\x02tX\x01\x00\x00\x00OC\x10" + b"\x11" * 16 + b"tR."
OBJECT_DTYPES = [np.dtype("O"), np.dtype([("a", "<u8"), ("o", "O")]), np.dtype(("O", (2,))),
                 np.dtype([("s", [("o", "O")], (1,))])]


def objects_over_bytes():
    """Object-holding arrays over payload bytes under protocols 0 to 5: bytes from protocol 3
    on, before it a byte array made from text (the allowed globals of those protocols)."""
    cases = [pytest.param(OBJECTS_OVER_BYTES, id="issue-payload")]
    for d, dtype in enumerate(OBJECT_DTYPES):
        for protocol in range(6):
            buffers = [("bytes", b"\x11" * 16)] if protocol >= 3 else [
                ("bytearray", Reduced(bytearray, ("\x11" * 16, "latin-1")))]
            for kind, buffer in buffers:
                for call, made in [("ndarray", Reduced(np.ndarray, ((1,), dtype, buffer))),
                                   ("frombuffer", Reduced(_FROMBUFFER, (buffer, dtype, (1,), "C")))]:
                    cases.append(pytest.param(pickle.dumps(made, protocol, fix_imports=False),
                                              id=f"{call}-dtype{d}-{kind}-p{protocol}"))
    return cases


@pytest.mark.parametrize("data", objects_over_bytes())
def test_object_arrays_over_payload_bytes_are_refused(start, data):
    r = start()
    kept = {"a": np.arange(3.0), "o": np.array([1, "x", None], dtype=object)}
    assert r.post("/upload_result", {"group_name": "G", "direct_exp_id": 1,
                                     "result": encode(kept)}).status_code == 200
    answer = r.post("/upload_result", {"group_name": "G", "direct_exp_id": 2,
                                       "result": base64.b64encode(data).decode()})
    assert answer.status_code == 400
    detail = answer.json()["detail"]
    assert detail.startswith("Failed to deserialize result data (direct_exp_id=2): ")
    # numpy writes no call of ndarray: that form is refused before its arguments are looked at.
    assert ("makes an array of objects" in detail and "over bytes" in detail) or \
        NDARRAY_CALL in detail
    assert r.get("/get_result", direct_exp_id=2, group_name="G").status_code == 404
    back = decode(r.get("/get_result", direct_exp_id=1, group_name="G").json()["result"])
    assert pickle.dumps(back) == pickle.dumps(kept)


@pytest.mark.parametrize("text, refusal", [
    (FIFTY_TWO, NDARRAY_CALL),
    (encode(Reduced(_RECONSTRUCT, (np.ndarray, (10**9,), "u1"))),
     "_reconstruct with a form numpy does not write"),
    (encode(Reduced(_FROMBUFFER, (b"", np.dtype("u1"), (10**9,), "C"))), "would allocate more than"),
    (encode(Reduced(np.ndarray, ((1000,), np.dtype(("u1", (10**6,)))))), NDARRAY_CALL),
    (encode(Reduced(np.ndarray, ((2**70,), "f8"))), NDARRAY_CALL),
    (encode(Reduced(bytearray, (10**9,))), "would allocate more than"),
    # One megabyte in the payload, copied into a thousand arrays.
    (encode([empty_array((1, (10**6,), np.dtype("u1"), False, MEGABYTE)) for _ in range(1000)]),
     "would allocate more than 168216864 bytes"),
    # An object array with fewer items than its shape: numpy would read past the list.
    (encode(empty_array((1, (10**8,), np.dtype("O"), False, [1]))), "would allocate more than"),
    (encode(empty_array((1, (3,), np.dtype("O"), False, [1]))), "fewer items than its shape"),
    (encode(Reduced(_FROMBUFFER, (b"", np.dtype("u1"), (0,), "C"),
                    (1, (3,), np.dtype("O"), False, [1]))), "fewer items than its shape"),
    (encode(Reduced(np.ndarray, ((2.0,), "u1"))), NDARRAY_CALL),
    # Dtype states numpy would take as they come and then read memory by.
    (encode(dtype_with_state("V16", (3, "|", None, ("x",), 5, 16, 1, 0))), "state numpy does not write"),
    (encode(dtype_with_state("f8", (3, "<", None, None, None, -52993, -1, 0))), "state numpy does not write"),
    (encode(dtype_with_state("O8", (3, "|", None, -1442840577, -1, 63))), "state numpy does not write"),
    (encode(dtype_with_state("V16", (3, "|", None, ("x",), {"x": (np.dtype("f8"), 100)}, 16, 1, 0))),
     "not the one numpy builds"),
    (encode(dtype_with_state("V8", (3, "|", None, None, None, 8, 1, 63))), "not the one numpy builds"),
    (encode(dtype_with_state("V4", (3, "|", (np.dtype("u1"), (1000,)), None, None, 4, 1, 0))),
     "not the one numpy builds"),
    (encode(dtype_with_state("V16", (3, "|", None, ("x", "o"), {
        "x": (np.dtype("f8"), 0), "o": (np.dtype("O"), 8)}, 16, 1, 0))), "not the one numpy builds"),
    # Used through a call of ndarray, a form numpy does not write, refused first.
    (built_after_use("dtype"), NDARRAY_CALL),
    (built_after_use("array"), NDARRAY_CALL),
    (base64.b64encode(scalar_then_built()).decode(), "builds a dtype that it has built or used before"),
    # numpy takes the strides' reach as a sum that wraps around: 5 items 2**62 + 2 bytes apart.
    (encode(Reduced(np.ndarray, ((5,), "u1", b"x" * 16, 0, (2**62 + 2,)))), NDARRAY_CALL),
    (encode(Reduced(np.ndarray, ((5,), "u1", b"x" * 16, 0, (-(2**62 + 2),)))), NDARRAY_CALL),
    (encode(Reduced(np.ndarray, ((5, 3), "u1", b"x" * 16, 0, (1,)))), NDARRAY_CALL),
    (encode(dtype_with_state("V16", (3, "|", None, None, None, 2**70, 1, 0))), "state numpy does not write"),
    # The byte strings of protocols 0 to 2, in the forms pickle writes them only.
    (encode(Reduced(__import__("_codecs").encode, ("x", "rot13"))), "the byte strings pickle writes only"),
    (encode(Reduced(bytes, (10**9,))), "'builtins.bytes' is allowed without arguments only"),
    # A declared length past the stream: both readers would allocate it before reading.
    (base64.b64encode(b"\x80\x05\x96\xff\xff\xff\xff\x00\x00\x00\x00.").decode(), "pickle data was truncated"),
    (base64.b64encode(b"\x80\x05\x8e\xff\xff\xff\xff\x00\x00\x00\x00b.").decode(), "pickle data was truncated"),
])
def test_payloads_that_would_allocate_beyond_their_size_are_refused(start, text, refusal):
    assert len(FIFTY_TWO) == 52
    r = start()
    answer = r.post("/upload_result", {"group_name": "G", "direct_exp_id": 7, "result": text})
    assert answer.status_code == 400
    detail = answer.json()["detail"]
    assert detail.startswith("Failed to deserialize result data (direct_exp_id=7): ")
    assert refusal in detail
    assert r.get("/get_result", direct_exp_id=7, group_name="G").status_code == 404


def benchmark_result():
    r = Result()
    rng = np.random.default_rng(1)
    r.put_data({"amp": rng.random(20_000), "freq": rng.random(20_000), "bias": rng.random(20_000),
                "iq": rng.random(20_000) + 1j * rng.random(20_000)})
    return r.serialize()


def shared_and_ordered():
    a = np.arange(12.0).reshape(3, 4)
    return {"a": a, "again": a, "view": a[1], "fortran": np.asfortranarray(a),
            "objects": np.array([1, "x", None, [2]], dtype=object),
            "records": np.zeros(2, dtype=[("x", "<f8"), ("o", "O")]),
            "empty": np.zeros((0, 10**18), "u1"), "bytes": bytearray(b"xy"), "scalar": np.int8(3)}


DTYPES = [np.dtype(code) for code in [
    ">f8", "<i2", "?", ">c8", "O", "V16", "S5", ">U3", "M8[ns]", "<m8[s]", "g",
    [("x", "<f8"), ("y", "O")], [("a", "u1", (3,)), ("b", [("c", ">i4"), ("d", "U2")])],
    ("u1", (2, 3)), {"names": ["a", "b"], "formats": ["u1", "f8"], "offsets": [0, 8], "itemsize": 24},
    {"names": ["a", "b"], "formats": ["u1", "f8"], "titles": ["A", None]}]] + [
    np.dtype([("a", "u1"), ("b", "f8")], align=True), np.dtype([("x", "O", (2,)), ("y", "G")], align=True),
    np.dtype("f8", metadata={"k": 1})]


@pytest.mark.parametrize("payload, protocol", [
    (benchmark_result(), None), (benchmark_result(), 5), ([0.5 + i for i in range(10**6)], None),
    (shared_and_ordered(), 4), (shared_and_ordered(), 5),
    ([[d, np.zeros(2, d), np.zeros((2, 0), d)] for d in DTYPES], 4),
    ([[d, np.zeros(2, d)] for d in DTYPES], 5),
])
def test_results_of_real_data_stay_within_their_budget(start, payload, protocol):
    r = start()
    text = base64.b64encode(pickle.dumps(payload, protocol=protocol)).decode()
    answer = r.post("/upload_result", {"group_name": "G", "direct_exp_id": 7, "result": text})
    assert (answer.status_code, answer.json()) == (200, {"status": "success"})
    back = decode(r.get("/get_result", direct_exp_id=7, group_name="G").json()["result"])
    # The same values, classes and dtypes, sharing kept.
    assert pickle.dumps(back, protocol=4) == pickle.dumps(pickle.loads(pickle.dumps(payload)), protocol=4)
    if isinstance(payload, dict) and "again" in payload:
        assert back["again"] is back["a"]


# Twelve bytes naming memo index 2**26: the C unpickler would grow its memo to 2**27 slots.
FAR_MEMO = base64.b64encode(b"\x80\x02K\x01r\x00\x00\x00\x04.").decode()


@pytest.mark.parametrize("text, code, answer", [
    (FIFTY_TWO, 400, NDARRAY_CALL), (FAR_MEMO, 200, "success")])
def test_the_fifty_two_characters_leave_the_servers_memory_alone(run_snippet, serve_app, text,
                                                                 code, answer):
    port = serve_app.free_port()
    proc = run_snippet(f"""
        import base64, json, pickle, re, socket, time
        import numpy as np, requests
        from solvarin_host_client.server.direct_line import DirectLineServer

        def status(field):
            text = open("/proc/self/status").read()
            return int(re.search(field + r":\\s+(\\d+) kB", text).group(1)) * 1024

        DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port={port}).finished_starting()
        url = "http://127.0.0.1:{port}"
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", {port}), 0.2).close()
                break
            except OSError:
                time.sleep(0.01)
        http = requests.Session()
        def upload(text, run=1):
            return http.post(url + "/upload_result", json={{"group_name": "G", "direct_exp_id": run,
                                                            "result": text}}, timeout=60)
        warm = base64.b64encode(pickle.dumps({{"a": np.arange(3.0)}})).decode()
        assert upload(warm).status_code == 200
        http.get(url + "/get_result", params={{"direct_exp_id": 1, "group_name": "G"}}, timeout=60)
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # the peak starts again from here
        except OSError:
            pass
        before = status("VmRSS")
        refused = upload({text!r}, 2)
        kept = http.get(url + "/get_result", params={{"direct_exp_id": 1, "group_name": "G"}},
                        timeout=60)
        print("measured", json.dumps([refused.status_code, str(refused.json()),
                          len(kept.json()["result"]), status("VmHWM") - before]))
    """, timeout=120)
    line, = [l for l in proc.stdout.splitlines() if l.startswith("measured ")]
    status, detail, kept, grown = json.loads(line[len("measured "):])
    assert (status, answer in detail) == (code, True)
    assert kept == len(base64.b64encode(pickle.dumps({"a": np.arange(3.0)})))  # the earlier result
    assert grown < 100 * 2**20


def test_a_body_no_payload_budget_can_hold_is_answered_413(start, monkeypatch):
    # The default ceiling of a payload's budget admits the stated limit's bodies.
    assert direct_line.PAYLOAD_BUDGET_CEILING * 2 // 3 >= direct_line.MAX_REQUEST_BODY_BYTES
    r = start()
    monkeypatch.setattr(direct_line, "PAYLOAD_BUDGET_CEILING", 3000)
    fields = {"group_name": "G", "direct_exp_id": 4, "result": None, "message": ""}

    def body(size):
        text = json.dumps(dict(fields, message="m" * (size - len(json.dumps(fields))))).encode()
        assert len(text) == size
        return text

    post = functools.partial(r.http.post, r.url + "/upload_result", timeout=10,
                             headers={"Content-Type": "application/json"})
    assert post(data=body(2000)).json() == {"status": "success"}
    for data in [body(2001), iter([body(5000)[i:i + 100] for i in range(0, 5000, 100)])]:
        answer = post(data=data)
        assert (answer.status_code, answer.json()) == (
            413, {"detail": "Request body larger than 2000 bytes"})


def test_request_bodies_over_the_limit_are_answered_413(start, monkeypatch, capsys):
    assert direct_line.MAX_REQUEST_BODY_BYTES == 2**30
    r = start()
    capsys.readouterr()
    # A declared length over the limit is answered at once: the body is never sent.
    with socket.create_connection(("127.0.0.1", r.port), 10) as raw:
        raw.sendall(b"POST /upload_result HTTP/1.1\r\nHost: t\r\nContent-Type: application/json"
                    b"\r\nContent-Length: %d\r\n\r\n" % (2**30 + 1))
        head = b""
        while b'bytes"}' not in head:
            part = raw.recv(65536)
            assert part
            head += part
    assert head.startswith(b"HTTP/1.1 413 ")
    assert head.endswith(b'{"detail":"Request body larger than 1073741824 bytes"}')
    assert capsys.readouterr().out == (
        "[DirectLineServer] ERROR: Request body larger than 1073741824 bytes\n")

    monkeypatch.setattr(direct_line, "MAX_REQUEST_BODY_BYTES", 1000)

    def body(size):
        fields = {"group_name": "G", "direct_exp_id": 3, "result": None, "message": ""}
        fields["message"] = "m" * (size - len(json.dumps(fields)))
        text = json.dumps(fields).encode()
        assert len(text) == size
        return text

    def post(data):
        return r.http.post(r.url + "/upload_result", data=data, timeout=10,
                           headers={"Content-Type": "application/json", "Origin": "https://o.example"})

    def chunks(data):
        return iter([data[i:i + 100] for i in range(0, len(data), 100)])

    for data in [body(1000), chunks(body(1000))]:
        assert post(data).json() == {"status": "success"}
    for data in [body(1001), chunks(body(1001)), chunks(body(50_000))]:
        answer = post(data)
        assert (answer.status_code, answer.json()) == (
            413, {"detail": "Request body larger than 1000 bytes"})
        assert answer.headers["access-control-allow-origin"] in ("*", "https://o.example")
    assert r.get("/get_result", direct_exp_id=3, group_name="G").json()["message"] == "m" * (
        1000 - len(json.dumps({"group_name": "G", "direct_exp_id": 3, "result": None, "message": ""})))


MiB = 2**20
BODY_LIMIT = 48 * MiB
REFUSED_HEAD = b'{"group_name": "G", "direct_exp_id": 1, "result": null, "message": "'


def refused_body(kind):
    """The chunks (after the request head) of a chunked body the server refuses: past the
    limit (413), with a malformed chunk after 40 MiB (400 of the HTTP server), not UTF-8
    (400 of the body parser), or JSON that does not decode (422). Bodies past 32 MiB, so
    that the allocator gives their joined copies back to the system when they are freed."""
    size = {"413": 56, "400 framing": 40, "400 encoding": 40, "422": 40}[kind]
    text = b"\xff" if kind == "400 encoding" else b"m"
    chunks = [REFUSED_HEAD] + [text * MiB] * size
    chunks.append(b"{" if kind == "422" else b'"}')
    framed = [b"%x\r\n%s\r\n" % (len(chunk), chunk) for chunk in chunks]
    framed.append(b"zz\r\nx\r\n" if kind == "400 framing" else b"0\r\n\r\n")
    return framed


def send_chunked(port, framed):
    """POSTs a chunked body to /upload_result over a raw socket: the answer's status."""
    with socket.create_connection(("127.0.0.1", port), 30) as raw:
        raw.sendall(b"POST /upload_result HTTP/1.1\r\nHost: t\r\nContent-Type: application/json"
                    b"\r\nTransfer-Encoding: chunked\r\n\r\n")
        try:
            for chunk in framed:
                raw.sendall(chunk)
        except OSError:  # the server answered and closed before the end
            pass
        answer = b""
        while b"\r\n" not in answer:
            part = raw.recv(65536)
            if not part:
                break
            answer += part
    return int(answer.split(b" ")[1])


@pytest.mark.parametrize("kind", ["413", "400 framing", "400 encoding", "422"])
def test_refused_bodies_leave_nothing_held(build_dir, serve_app, kind):
    # A child server with the cyclic collector off: what a refusal left in a reference cycle
    # would stay there, so only what goes with the reply goes at all. Each line on its input
    # asks for its resident size: as it is (with what the allocator keeps for reuse), or,
    # for "trim", once the allocator has given its free memory back (malloc_trim): what is
    # still held.
    port = serve_app.free_port()
    code = textwrap.dedent(f"""
        import ctypes, gc, re, sys
        gc.disable()
        from solvarin_host_client.server import direct_line
        direct_line.MAX_REQUEST_BODY_BYTES = {BODY_LIMIT}
        direct_line.DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port={port}).finished_starting()
        def resident():
            status = open("/proc/self/status").read()
            return int(re.search(r"VmRSS:\\s+(\\d+) kB", status).group(1)) * 1024
        for line in sys.stdin:
            if line.strip():
                ctypes.CDLL("libc.so.6").malloc_trim(0)
            sys.__stderr__.write(f"{{resident()}}\\n")
            sys.__stderr__.flush()
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        str(build_dir / part) for part in ("python", "test_python")))
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        serve_app.wait_for_port(port, alive=lambda: child.poll() is None)

        def resident(trim):
            child.stdin.write("trim\n" if trim else "\n")
            child.stdin.flush()
            return int(child.stderr.readline())

        framed = refused_body(kind)
        before = resident(trim=False)
        figures = []
        for _ in range(5):
            assert send_chunked(port, framed) == int(kind[:3])
            # The reply is out; the request's task ends a moment later (with a malformed body,
            # once it sees the connection closed).
            time.sleep(0.3)
            figures.append(resident(trim=False))
        held = resident(trim=True)
    finally:
        child.stdin.close()
        child.wait(30)
    read = min(sum(len(chunk) for chunk in framed), BODY_LIMIT + MiB)
    said = (f"{kind}: {read / MiB:.0f} MiB read of each body; RSS {before / MiB:.0f} MiB "
            f"before, {[round(f / MiB) for f in figures]} MiB after each, "
            f"{held / MiB:.0f} MiB once the allocator gave back its free memory")
    # At most one body above the start (what the allocator keeps for reuse): refusals do not
    # add up; and nothing of them is held.
    assert all(f - before <= read + 4 * MiB for f in figures), said
    assert held - before <= 4 * MiB, said


@pytest.mark.parametrize("made", [lambda *a, **k: {}, lambda *a, **k: None, lambda *a, **k: 0])
def test_a_rebound_http_exception_that_makes_no_exception_gives_type_error(monkeypatch, made):
    from starlette.testclient import TestClient

    apps = []
    monkeypatch.setattr(direct_line, "uvicorn", types.SimpleNamespace(
        run=lambda app, **options: apps.append(app)))
    DirectLineServer("dl", "G").start_server()
    monkeypatch.setattr(direct_line, "HTTPException", made)
    client = TestClient(apps[0])
    upload = {"group_name": "G", "direct_exp_id": 1, "result": None}
    for method, path, kwargs in [
        ("get", "/get_exp", {"params": {"group_name": "X"}}),  # 403
        ("post", "/upload_result", {"json": dict(upload, status="bogus")}),  # 400
        ("post", "/upload_result", {"json": dict(upload, result="@@@@")}),  # 400 while decoding
        ("get", "/terminate_direct_exp", {"params": {"group_name": "G", "direct_exp_id": 5}}),  # 404
    ]:
        with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
            getattr(client, method)(path, **kwargs)
    monkeypatch.undo()
    assert client.get("/get_exp", params={"group_name": "X"}).status_code == 403


def test_status_only_uploads_and_defaults(start, store):
    r = start()
    store.answers["set_status"] = None
    for body in [{"result": None}, {"result": "", "message": None, "status": "ERROR"},
                 {"result": None, "message": "half"}]:
        assert r.post("/upload_result", {"group_name": "G", "direct_exp_id": 2, **body}).ok
    assert store.calls[1:] == [("set_status", (2, "RUNNING", "")), ("set_status", (2, "ERROR", "")),
                               ("set_status", (2, "RUNNING", "half"))]
    # "result" is required (it may be null); lower-case statuses are not statuses.
    assert r.post("/upload_result", {"group_name": "G", "direct_exp_id": 2}).status_code == 422
    assert r.post("/upload_result", {"group_name": "G", "direct_exp_id": 2, "result": None,
                                     "status": "running"}).status_code == 400


# --- what the store answers ----------------------------------------------------------------

RESULT_ROUTES = [
    ("post", "/upload_exp", {"group_name": "G", "space_name": "s", "title": "t",
                             "description": "d", "exp_obj": {}}),
    ("get", "/get_exp", {"group_name": "G"}),
    ("post", "/upload_result", {"group_name": "G", "direct_exp_id": 1, "result": None,
                                "status": "bogus"}),
    ("get", "/get_result", {"group_name": "G", "direct_exp_id": 1}),
    ("get", "/terminate_direct_exp", {"group_name": "G", "direct_exp_id": 1}),
]


def call(r, method, path, args):
    return r.post(path, args) if method == "post" else r.get(path, **args)


def test_without_a_store_the_experiment_routes_answer_500(start, monkeypatch, capsys):
    monkeypatch.setattr(direct_line, "DirectLineManager", lambda group_name: None)
    r = start()
    capsys.readouterr()
    for method, path, args in RESULT_ROUTES:
        answer = call(r, method, path, args)
        assert (answer.status_code, answer.json()) == (500, {"detail": "Server not initialized"})
    assert capsys.readouterr().out == "[DirectLineServer] ERROR: Server not initialized\n" * 5


@pytest.mark.parametrize("name, answer, route, status, detail, trace", [
    ("add_exp", None, 0, 500, "add_exp returned None", False),
    ("add_exp", RuntimeError("full"), 0, 500, "Error processing upload request: full", True),
    ("get_next_direct_exp", KeyError("x"), 1, 500, "Error getting experiment config: 'x'", True),
    ("get_result", False, 3, 404, "Result not found or expired: direct_exp_id=1", False),
    ("get_result", 0, 3, 500, "Failed to serialize result data (direct_exp_id=1): ", True),
    ("get_result", {"result": 1, "status": "RUNNING", "message": "", "expires_at": 2.0},
     3, 500, "Failed to serialize result data (direct_exp_id=1): ", True),
    ("get_result", {"result": lambda: 0, "created_at": 1.0, "expires_at": 2.0,
                    "status": "RUNNING", "message": ""},
     3, 500, "Failed to serialize result data (direct_exp_id=1): ", True),
    ("get_result", OSError("disk"), 3, 500,
     "Error processing get result request (direct_exp_id=1): disk", True),
    ("terminate_direct_exp", 0, 4, 404, "Experiment not found: direct_exp_id=1", False),
    ("terminate_direct_exp", ValueError("no"), 4, 500,
     "Error processing terminate request (direct_exp_id=1): no", True),
])
def test_store_failures_become_the_routes_answers(start, store, capsys, name, answer, route,
                                                  status, detail, trace):
    store.answers[name] = answer
    r = start()
    capsys.readouterr()
    method, path, args = RESULT_ROUTES[route]
    reply = call(r, method, path, args)
    assert reply.status_code == status
    assert reply.json()["detail"].startswith(detail)
    captured = capsys.readouterr()
    assert f"[DirectLineServer] ERROR: {reply.json()['detail']}\n" in captured.out
    assert "Experiment added" not in captured.out
    assert ("Traceback" in captured.err or "Error" in captured.err) == trace


def test_upload_failures_of_the_store(start, store, capsys):
    r = start()
    store.answers.update(add_result=RuntimeError("full"), set_status=RuntimeError("locked"))
    body = {"group_name": "G", "direct_exp_id": 5, "status": "COMPLETE"}
    added = r.post("/upload_result", {**body, "result": encode([1])})
    assert (added.status_code, added.json()["detail"]) == (500, "Failed to add result (direct_exp_id=5): full")
    status = r.post("/upload_result", {**body, "result": None})
    assert (status.status_code, status.json()["detail"]) == (500, "Failed to set status (direct_exp_id=5): locked")
    assert store.calls[1:] == [("add_result", (5, [1], "COMPLETE", "")),
                               ("set_status", (5, "COMPLETE", ""))]
    assert capsys.readouterr().err.count("Traceback") == 2


def test_store_answers_passed_on(start, store, capsys):
    r = start()
    store.answers["add_exp"] = 0
    assert r.post(*RESULT_ROUTES[0][1:]).json() == {"direct_exp_id": 0}
    for next_exp, answer in [({"exp": {}}, {"exp": None, "terminated_list": []}),
                             ({}, {"exp": None, "terminated_list": []}),
                             ({"terminated_list": [4]}, {"terminated_list": [4]}),
                             ({"exp": None, "terminated_list": [4, 5]}, {"exp": None, "terminated_list": [4, 5]})]:
        store.answers["get_next_direct_exp"] = next_exp
        assert r.get("/get_exp", group_name="G").json() == answer
    store.answers["get_result"] = {"result": None, "created_at": 1, "expires_at": 2.5,
                                   "status": "RUNNING", "message": "m", "extra": 1}
    capsys.readouterr()
    got = r.get("/get_result", direct_exp_id=1, group_name="G").json()
    assert got == {"result": encode(None), "created_at": 1.0, "expires_at": 2.5,
                   "status": "RUNNING", "message": "m"}
    assert capsys.readouterr().out == ""
    store.answers["terminate_direct_exp"] = {"terminated": 1}
    assert r.get("/terminate_direct_exp", direct_exp_id=1, group_name="G").json() == {"terminated": 1}


# --- the group guard -----------------------------------------------------------------------

def every_route(group):
    g = {"group_name": group}
    posts = ["/worker/status", "/experiment/info"] + [
        f"/worker/{stage}/{kind}" for kind in ("status", "data")
        for stage in ("puller", "compiler", "qhal", "post_stage", "pusher")]
    yield "post", "/upload_exp", {**g, "space_name": "s", "title": "t", "description": "d", "exp_obj": {}}
    yield "post", "/upload_result", {**g, "direct_exp_id": 1, "result": None}
    for path in posts:
        yield "post", path, {**g, "worker_name": "w", "exp_id": 1}
    for path in ["/get_exp", "/experiment-progress", "/current-experiments", "/experiment-history",
                 "/worker-status", "/experiment-progress-debug", "/experiment/info/3",
                 "/experiment-progress/3"] + [f"/worker/{s}/data" for s in
                                              ("puller", "compiler", "qhal", "post_stage", "pusher")]:
        yield "get", path, g
    for path in ["/get_result", "/terminate_direct_exp"]:
        yield "get", path, {**g, "direct_exp_id": 1}
    yield "register", "/register_worker", {**g, "worker_name": "w", "worker_type": "t"}
    yield "delete", "/unregister_worker", {**g, "worker_name": "w"}


def send(r, method, path, args):
    if method == "post":
        return r.post(path, args)
    if method == "register":
        return r.post(path, **args)
    return getattr(r, method)(path, **args)


def test_every_route_but_the_pages_checks_the_group(start):
    r = start()
    routes = list(every_route("X"))
    assert len(routes) == 31
    for method, path, args in routes:
        answer = send(r, method, path, args)
        assert (path, answer.status_code, answer.json()) == (path, 403, MISMATCH)
        without = {k: v for k, v in args.items() if k != "group_name"}
        # A model body requires the field (422); a plain object body is checked (403).
        expected = 403 if method == "post" and path.startswith(("/worker", "/experiment")) else 422
        assert (path, send(r, method, path, without).status_code) == (path, expected)
    assert r.server.worker_monitors == {} and r.server.worker_status_cache == {}
    for method, path, args in every_route(""):
        assert send(r, method, path, args).status_code == 403


def test_json_body_routes_take_objects_only(start):
    r = start()
    for body in [[1, 2], "text", 3]:
        for path in ["/worker/status", "/worker/qhal/status", "/worker/pusher/data", "/experiment/info"]:
            assert r.post(path, body).status_code == 422
    assert r.get("/get_result", direct_exp_id="abc", group_name="G").status_code == 422
    assert r.get("/experiment/info/abc", group_name="G").status_code == 422


# --- workers and stages --------------------------------------------------------------------

def test_worker_registry_and_stage_reports(start, capsys):
    r = start()
    reg = r.post("/register_worker", worker_name="w", worker_type="t", group_name="G", monitor_port=9000)
    assert reg.json() == {"status": "registered", "worker_name": "w"}
    data = r.post("/worker/qhal/data", {"group_name": "G", "d": 1})
    assert data.json() == {"status": "success", "message": "QHAL data received"}
    assert r.get("/worker/qhal/data", group_name="G").json() == {}
    assert r.post("/worker/qhal/status", {"group_name": "G"}).json() == {
        "status": "success", "message": "QHAL status updated"}
    r.post("/worker/qhal/data", {"group_name": "G", "d": 1})
    r.post("/worker/qhal/data", {"group_name": "G", "d": 2, "exp_id": 4})
    assert r.get("/worker/qhal/data", group_name="G").json() == {"group_name": "G", "d": 2, "exp_id": 4}
    entry = r.server.worker_status_cache["qhal"]
    assert list(entry) == ["status", "last_update", "worker_type", "qhal_data"]
    assert entry["worker_type"] == "QHALWorker"
    assert entry["status"] is r.server.worker_monitors["qhal"]["status"]
    r.post("/worker/qhal/status", {"group_name": "G", "s": 1})
    assert r.get("/worker/qhal/data", group_name="G").json() == {}
    assert r.get("/worker/puller/data", group_name="G").json() == {}

    bad = r.post("/worker/status", {"group_name": "G", "worker_name": 42})
    assert bad.status_code == 500 and bad.json()["detail"].startswith("Error updating worker status: ")
    for body in [{"group_name": "G"}, {"group_name": "G", "worker_name": ""}]:
        assert r.post("/worker/status", body).json() == {"detail": "worker_name is required"}
    status = r.get("/worker-status", group_name="G").json()
    assert list(status) == ["workers", "last_update"]
    assert set(status["workers"]) == {"w", "qhal"}
    assert status["workers"]["w"]["port"] == 9000 and status["workers"]["w"]["status"] == "active"
    assert status["workers"]["qhal"]["port"] == 0
    assert status["workers"]["qhal"]["status"] == {"group_name": "G", "s": 1}

    # A worker report under a stage key replaces the stage's entry, data and type with it.
    r.post("/worker/puller/status", {"group_name": "G"})
    r.post("/worker/puller/data", {"group_name": "G", "p": 1})
    assert r.post("/worker/status", {"group_name": "G", "worker_name": "puller", "x": 1}).json() == {
        "status": "success", "message": "Status updated for puller"}
    assert list(r.server.worker_status_cache["puller"]) == ["status", "last_update"]
    assert r.get("/worker/puller/data", group_name="G").json() == {}

    # Reports keep the registered port; a new registration makes the worker active again.
    r.post("/worker/status", {"group_name": "G", "worker_name": "w", "load": 3})
    assert r.server.worker_monitors["w"]["port"] == 9000
    r.post("/register_worker", worker_name="w", worker_type="other", group_name="G")
    assert {k: v for k, v in r.server.worker_monitors["w"].items() if k != "last_seen"} == {
        "name": "w", "port": 0, "status": "active"}
    r.post("/register_worker", worker_name="W", worker_type="t", group_name="G")
    for _ in range(2):
        assert r.delete("/unregister_worker", worker_name="w", group_name="G").json() == {
            "status": "unregistered", "worker_name": "w"}
    assert "w" not in r.server.worker_monitors and "W" in r.server.worker_monitors
    debug = r.get("/experiment-progress-debug", group_name="G").json()
    assert list(debug) == ["experiment_progress", "worker_status"]
    assert debug["experiment_progress"] == {} and "W" in debug["worker_status"]["workers"]
    assert "Traceback" not in capsys.readouterr().err


@pytest.mark.parametrize("stage, message, prefix", [
    ("puller", "Puller", "puller"), ("compiler", "Compiler", "compiler"), ("qhal", "QHAL", "QHAL"),
    ("post_stage", "Post Stage", "post stage"), ("pusher", "Pusher", "pusher"),
])
def test_each_stage_has_its_own_entry_and_texts(start, capsys, stage, message, prefix):
    r = start()
    assert r.post(f"/worker/{stage}/status", {"group_name": "G"}).json()["message"] == f"{message} status updated"
    assert r.post(f"/worker/{stage}/data", {"group_name": "G", "v": stage}).json()["message"] == f"{message} data received"
    assert list(r.server.worker_status_cache) == [stage]
    assert r.server.worker_monitors[stage]["status"] == {"group_name": "G"}
    capsys.readouterr()
    status = r.post(f"/worker/{stage}/status", {"group_name": 7})
    assert (status.status_code, status.json()["detail"]) == (
        500, f"Error updating {prefix} status: Argument 'group_name' has incorrect type (expected str, got int)")
    data = r.post(f"/worker/{stage}/data", {"group_name": [1]})
    assert data.status_code == 500 and data.json()["detail"].startswith(f"Error processing {prefix} data: ")
    assert r.get(f"/worker/{stage}/data", group_name="G").json() == {"group_name": "G", "v": stage}
    captured = capsys.readouterr()
    if stage == "compiler":
        assert captured.out.startswith("[DirectLineServer] ERROR processing compiler data (exp_id=None): Argument")
        assert "TypeError" in captured.err
    else:
        assert captured.out == "" and captured.err == ""


def test_experiment_info_and_progress_routes(start, capsys):
    class Tracking(DirectLineServer):
        def get_all_experiment_progress(self):
            return {"7": 0.5}

    plain, tracking = start(), start(cls=Tracking)
    for path, empty in [("/experiment-progress", {}), ("/experiment-progress/5", {}),
                        ("/experiment-progress/-1", {}), ("/current-experiments", {}),
                        ("/experiment-history", []), ("/experiment/info/5", {})]:
        assert plain.get(path, group_name="G").json() == empty
    assert tracking.get("/experiment-progress", group_name="G").json() == {"7": 0.5}
    assert tracking.get("/experiment-progress-debug", group_name="G").json()["experiment_progress"] == {"7": 0.5}

    info = plain.post("/experiment/info", {"group_name": "G", "direct_exp_id": 5})
    assert info.json() == {"status": "success", "message": "Experiment info set for None"}
    assert plain.post("/experiment/info", {"group_name": "G", "exp_id": 8}).json()["message"] == "Experiment info set for 8"
    assert plain.get("/experiment/info/8", group_name="G").json() == {}
    refused = plain.post("/experiment/info", {"group_name": "G", "exp_id": 0})
    assert (refused.status_code, refused.json()) == (400, {"detail": "exp_id or direct_exp_id is required"})
    capsys.readouterr()
    broken = plain.post("/experiment/info", {"group_name": 7, "exp_id": 1})
    assert broken.status_code == 500
    assert broken.json()["detail"].startswith("Error setting experiment info: ")
    assert capsys.readouterr().out == broken.json()["detail"] + "\n"


def test_models_and_documented_routes(start):
    assert list(direct_line.UploadResultRequest.__fields__) == [
        "group_name", "direct_exp_id", "result", "status", "message"]
    assert list(direct_line.UploadExpRequest.__fields__) == [
        "group_name", "space_name", "title", "description", "exp_obj", "exp_id"]
    assert list(direct_line.GetResultResponse.__fields__) == [
        "result", "created_at", "expires_at", "status", "message"]
    r = start()
    spec = r.get("/openapi.json").json()
    assert len([m for p in spec["paths"].values() for m in p]) == 33
    get_exp = spec["paths"]["/get_exp"]["get"]["parameters"][0]
    assert get_exp["description"] == "Device group name，须与当前服务一致" and get_exp["required"]
    assert spec["paths"]["/worker/qhal/data"]["get"]["description"] == "获取QHAL Worker数据"
    assert spec["paths"]["/worker/post_stage/status"]["post"]["description"] == "Post Stage Worker状态报告接口"
    assert r.get("/docs").status_code == 200


# --- the two pages ------------------------------------------------------------------------

GROUP = {"device_group_id": 1, "organization_id": 2, "organization_name": "org1"}


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


def entities_parameter(value, tag):
    return ok([{"key": "basic/entities", "value": value, "type": tag}])


@pytest.fixture
def service(fake_service):
    fake_service.script("/device/get_group_detail", ok(GROUP))
    fake_service.script("/space/list_space", ok({"list": [{"space_id": 5, "space_name": "origin"}],
                                                 "total": 1}))
    fake_service.script("/space/get_space_detail", ok({"space_id": 5, "space_name": "origin"}))
    fake_service.script("/space/get_parameter", entities_parameter('["q0", "q1"]', "list"))
    fake_service.script("/space/get_parameter_log", ok([]))
    fake_service.script("/user/check_device_permission", ok(True))
    return fake_service


def test_group_info_and_help_page(service, start):
    url = start().url
    info = requests.get(url + "/api/group-info", timeout=10).json()
    detail = info.pop("group_detail")
    assert info == {"group_name": "G", "spaces": [{"space_id": 5, "space_name": "origin"}],
                    "entities": ["q0", "q1"], "error": None}
    assert {key: detail[key] for key in GROUP} == GROUP  # the fleet's record of the group
    page = requests.get(url + "/", timeout=10)
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    html = page.text
    assert "<title>Direct Line Server - G</title>" in html
    assert "<li>origin</li>" in html and "q0, q1" in html
    assert html.count(url) == 3 and html.count('"G"') == 2
    assert 'class="err"' not in html


def test_a_failing_service_is_reported_inside_the_answers(service, start):
    service.script("/device/get_group_detail", {"status": "error", "msg": "group lookup refused"})
    url = start().url
    info = requests.get(url + "/api/group-info", timeout=10)
    assert info.status_code == 200
    body = info.json()
    assert (body["group_detail"], body["spaces"], body["entities"]) == (None, [], [])
    assert isinstance(body["error"], str) and body["error"]
    html = requests.get(url + "/", timeout=10).text
    assert '<p class="err">Failed to get space/device details: ' in html
    assert "<li>" not in html and html.count(url) == 3


@pytest.mark.parametrize("value, tag, entities, line", [
    ('{"q0": 1, "c0": 2}', "dict", ["q0", "c0"], "q0, c0"),
    ("q0", "str", [], None),
    ("[]", "list", [], None),
])
def test_entities_are_normalised(service, start, value, tag, entities, line):
    service.script("/space/get_parameter", entities_parameter(value, tag))
    url = start().url
    assert requests.get(url + "/api/group-info", timeout=10).json()["entities"] == entities
    html = requests.get(url + "/", timeout=10).text
    assert ("(Entities)</strong>: " + line in html) if line else "(Entities)" not in html


@pytest.mark.parametrize("group, title, line, example", [
    ('a<b"', "a&lt;b&quot;", "a&lt;b&quot;", '"a&lt;b&quot;"'),
    ("it's", "it&#x27;s", "it&#x27;s", '"it&#x27;s"'),
    ("", "unknown", "—", '"my_group"'),
])
def test_group_names_are_escaped(service, start, group, title, line, example):
    url = start(group).url
    html = requests.get(url + "/", timeout=10).text
    assert f"<title>Direct Line Server - {title}</title>" in html
    assert f"<p><strong>Device Group</strong>: {line}</p>" in html
    assert html.count(example) == 2 and html.count(f"<code>{example[1:-1]}</code>") == 1
    assert requests.get(url + "/api/group-info", timeout=10).json()["group_name"] == group


@pytest.mark.parametrize("spaces, items, entities", [
    ([], [], []),
    ([{"space_id": 9, "space_name": ""}, {"space_id": 5, "space_name": "origin"}], ["9", "origin"], []),
])
def test_spaces_without_names_or_without_spaces(service, start, spaces, items, entities):
    service.script("/space/list_space", ok({"list": spaces, "total": len(spaces)}))
    url = start().url
    info = requests.get(url + "/api/group-info", timeout=10).json()
    assert info["error"] is None
    assert info["spaces"] == [{"space_id": s["space_id"], "space_name": s["space_name"]}
                              for s in spaces]
    assert (info["entities"], info["error"]) == (entities, None)
    html = requests.get(url + "/", timeout=10).text
    assert re.findall(r"<li>(.*?)</li>", html) == items
    assert ("(Spaces)" in html) == bool(spaces) and 'class="err"' not in html


def test_a_failing_space_listing_after_the_group_record(service, start):
    from solvarin_client.group.cloud_fleet import CloudFleet

    url = start().url
    before = len(service.calls_to("/space/list_space"))
    CloudFleet("G")
    at_construction = len(service.calls_to("/space/list_space")) - before
    # The fleet's own listings at construction pass; the route's listing after them fails.
    listing = service._script["/space/list_space"]
    service.script("/space/list_space", [listing] * at_construction +
                   [{"status": "error", "msg": "listing down"}])
    info = requests.get(url + "/api/group-info", timeout=10).json()
    assert info["group_detail"] is not None and info["spaces"] == []
    assert "listing down" in info["error"]
