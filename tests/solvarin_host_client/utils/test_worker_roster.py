"""Worker registration with the host's direct-line server."""
import http.server
import threading
import time
import types

import pytest
import requests

from solvarin_host_client.server import direct_line
from solvarin_host_client.utils import worker_roster
from solvarin_host_client.utils.worker_roster import WorkerRoster


@pytest.fixture(autouse=True)
def no_group(monkeypatch):
    monkeypatch.delenv("SOLVARIN_HOST_GROUP_NAME", raising=False)


class Recorder(http.server.ThreadingHTTPServer):
    """A server on 127.0.0.1 that records each request line and answers the next status."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), RecordingHandler)
        self.requests, self.statuses = [], [200]
        self.base = f"http://127.0.0.1:{self.server_address[1]}"

    def answer(self, *statuses):
        self.statuses = list(statuses)

    def next_status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    def _record(self):
        self.server.requests.append((self.command, self.path))
        self.send_response(self.server.next_status())
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_DELETE = _record

    def log_message(self, *args):
        pass


@pytest.fixture
def recorder():
    server = Recorder()
    thread = threading.Thread(target=server.serve_forever, args=(0.01,), daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def port_of(server):
    return server.server_address[1]


def test_a_new_roster():
    roster = WorkerRoster()
    assert vars(roster) == {"direct_line_server_url": None, "registered": False,
                            "registration_thread": None}


def test_the_requests_as_sent(recorder, monkeypatch):
    roster = WorkerRoster()
    port = port_of(recorder)
    assert roster.register_worker("w", "qhal", "127.0.0.1", float(port), 7001.9) is True
    assert roster.registered is True
    assert roster.register_worker("w", "qhal", "other.invalid", 1, 2) is True  # the first URL stays
    monkeypatch.setenv("SOLVARIN_HOST_GROUP_NAME", "g 1")
    assert roster.register_worker(worker_name="w", worker_type="t", monitor_server="s",
                                  monitor_port=1, worker_port=7001) is True
    assert roster.unregister_worker("w") is True and roster.registered is False
    monkeypatch.setenv("SOLVARIN_HOST_GROUP_NAME", "")
    assert roster.unregister_worker(worker_name="w") is True
    assert roster.direct_line_server_url == recorder.base
    assert recorder.requests == [
        ("POST", "/register_worker?worker_name=w&worker_type=qhal&monitor_port=7001"),
        ("POST", "/register_worker?worker_name=w&worker_type=qhal&monitor_port=2"),
        ("POST", "/register_worker?worker_name=w&worker_type=t&monitor_port=7001&group_name=g+1"),
        ("DELETE", "/unregister_worker?worker_name=w&group_name=g+1"),
        ("DELETE", "/unregister_worker?worker_name=w"),
    ]


@pytest.mark.parametrize("status", [201, 204, 403, 422])
def test_only_200_counts(recorder, status):
    recorder.answer(status)
    roster = WorkerRoster()
    assert roster.register_worker("w", "t", "127.0.0.1", port_of(recorder), 2) is False
    assert roster.registered is False
    roster.registered = True
    assert roster.unregister_worker("w") is False and roster.registered is True


@pytest.mark.parametrize("args, name", [
    ((None, "t", "s", 1, 2), "worker_name"), (("w", 3, "s", 1, 2), "worker_type"),
    (("w", "t", b"s", 1, 2), "monitor_server"), (("w", "t", "s", "6887", 2), "monitor_port"),
    (("w", "t", "s", 1, None), "worker_port"),
])
def test_refused_arguments(monkeypatch, args, name):
    monkeypatch.setattr(worker_roster, "_global_registrar", None)
    roster = WorkerRoster()
    for call in (roster.register_worker, roster.start_auto_register, worker_roster.register_worker):
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            call(*args)
    with pytest.raises(TypeError, match="Argument 'worker_name'"):
        roster.unregister_worker(None)
    assert vars(roster) == vars(WorkerRoster()) and worker_roster._global_registrar is None


def test_unreachable_server_and_no_url_yet(serve_app, capsys):
    roster = WorkerRoster()
    assert roster.unregister_worker("w") is False  # "None/unregister_worker": refused by requests
    assert roster.register_worker("w", "t", "127.0.0.1", serve_app.free_port(), 7001) is False
    assert roster.registered is False and capsys.readouterr().out == ""


def test_errors_other_than_request_errors_pass(monkeypatch):
    def broken():
        raise RuntimeError("broken client")

    monkeypatch.setattr(worker_roster, "request", broken)
    with pytest.raises(RuntimeError, match="broken client"):
        WorkerRoster().register_worker("w", "t", "s", 1, 2)


@pytest.fixture
def fast_sleep(monkeypatch):
    pauses = []
    real_sleep = time.sleep
    monkeypatch.setattr(time, "sleep", lambda s: (pauses.append(s), real_sleep(0.001)))
    return pauses


def test_the_background_loop_gives_up_after_ten_attempts(recorder, fast_sleep, capsys):
    recorder.answer(503)
    roster = WorkerRoster()
    roster.start_auto_register("w", "t", "127.0.0.1", port_of(recorder), 2)
    thread = roster.registration_thread
    assert thread.daemon
    thread.join(10)
    assert not thread.is_alive() and len(recorder.requests) == 10 and fast_sleep.count(5) == 10
    assert capsys.readouterr().out == "[Registrar] Failed to register worker w after 10 retries\n"
    assert roster.registered is False


def test_the_background_loop_stops_at_success(recorder, fast_sleep, capsys):
    recorder.answer(503, 503, 200)
    roster = WorkerRoster()
    roster.start_auto_register("w", "t", "127.0.0.1", port_of(recorder), 2)
    roster.registration_thread.join(10)
    assert len(recorder.requests) == 3 and roster.registered is True
    assert capsys.readouterr().out == ""
    roster.start_auto_register("other", "t", "s", 1, 2)  # already registered: no request
    roster.registration_thread.join(10)
    assert len(recorder.requests) == 3


def test_a_running_loop_drops_new_starts(recorder, monkeypatch):
    recorder.answer(503)
    release = threading.Event()
    monkeypatch.setattr(time, "sleep", lambda s: release.wait(5))
    roster = WorkerRoster()
    roster.start_auto_register("a", "t", "127.0.0.1", port_of(recorder), 2)
    first = roster.registration_thread
    roster.start_auto_register("b", "t", "s", 1, 2)
    assert roster.registration_thread is first
    roster.registered = True
    release.set()
    first.join(10)
    assert recorder.requests == [("POST", "/register_worker?worker_name=a&worker_type=t&monitor_port=2")]


def test_the_shared_roster(recorder, fast_sleep, monkeypatch):
    monkeypatch.setattr(worker_roster, "_global_registrar", None)
    rosters = []
    threads = [threading.Thread(target=lambda: rosters.append(worker_roster.get_global_registrar()))
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(r) for r in rosters}) == 1 and rosters[0] is worker_roster.get_global_registrar()
    assert worker_roster.register_worker("w", "t", "127.0.0.1", port_of(recorder), 2) is None
    rosters[0].registration_thread.join(10)
    assert rosters[0].registered is True
    assert worker_roster.unregister_worker("w") is None and rosters[0].registered is False
    assert [method for method, _ in recorder.requests] == ["POST", "DELETE"]


# --- against the host's direct-line server ------------------------------------------------

@pytest.fixture
def direct_line_server(monkeypatch, serve_app):
    """The host's DirectLineServer for group "g1", served on 127.0.0.1 at a free port."""
    monkeypatch.setattr(direct_line, "uvicorn", types.SimpleNamespace(
        run=lambda app, **options: serve_app.make(app, **options).serve()))
    port = serve_app.free_port()
    server = direct_line.DirectLineServer("dl", "g1", dl_server="127.0.0.1", dl_port=port)
    server.finished_starting()
    serve_app.wait_for_port(port, alive=server.server_thread.is_alive)
    yield port
    serve_app.stop_all()
    server.server_thread.join(10)


def test_registration_with_the_direct_line_server(direct_line_server, monkeypatch):
    port = direct_line_server
    monkeypatch.setenv("SOLVARIN_HOST_GROUP_NAME", "g1")
    roster = WorkerRoster()
    assert roster.register_worker("w", "qhal", "127.0.0.1", float(port), 7001) is True
    status = requests.get(f"http://127.0.0.1:{port}/worker-status", params={"group_name": "g1"},
                          timeout=5).json()
    assert status["workers"]["w"]["port"] == 7001
    assert roster.unregister_worker("w") is True and roster.registered is False
    status = requests.get(f"http://127.0.0.1:{port}/worker-status", params={"group_name": "g1"},
                          timeout=5).json()
    assert "w" not in status["workers"]


@pytest.mark.parametrize("group, status", [(None, 422), ("g2", 403)])
def test_the_server_refuses_requests_without_its_group(direct_line_server, monkeypatch, group, status):
    port = direct_line_server
    if group is not None:
        monkeypatch.setenv("SOLVARIN_HOST_GROUP_NAME", group)
    roster = WorkerRoster()
    assert roster.register_worker("w", "qhal", "127.0.0.1", port, 7001) is False
    assert roster.unregister_worker("w") is False and roster.registered is False
    params = {"worker_name": "w", "worker_type": "qhal", "monitor_port": 7001}
    if group is not None:
        params["group_name"] = group
    answer = requests.post(f"http://127.0.0.1:{port}/register_worker", params=params, timeout=5)
    assert answer.status_code == status
    if status == 403:
        assert answer.json() == {"detail": "group_name mismatch (current service group: g1)"}
