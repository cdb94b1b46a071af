import threading
import time

import fastapi
import pytest

from solvarin_studio.function import utility


class Supervisor:
    def __init__(self, running=None):
        self.running = running
        self.calls = []

    def _find_running_utility(self, utility_name, group_name=None):
        self.calls.append(("find", utility_name, group_name))
        return self.running

    def start_utility_server(self, group_name, utility_name, config):
        self.calls.append(("start", group_name, utility_name, config))
        return {"port": 4321, "server_id": "s"}


@pytest.mark.parametrize("running, group, calls, port", [
    ({"port": 11}, None, [("find", "u", None)], 11),
    ({"port": 11}, "", [("find", "u", None)], 11),
    (None, "g", [("find", "u", "g"), ("start", "g", "u", {"k": 1})], 4321),
    (None, None, [("find", "u", None), ("start", "", "u", {"k": 1})], 4321),
])
def test_start_gives_the_running_or_a_new_server(monkeypatch, running, group, calls, port):
    supervisor = Supervisor(running)
    monkeypatch.setattr(utility, "utility_supervisor", supervisor)
    answer = utility.api_start_utility(group_name=group, utility_name="u", config={"k": 1})
    assert answer == {"port": port} and supervisor.calls == calls


def test_start_errors_propagate_and_free_the_lock(monkeypatch):
    class Failing(Supervisor):
        def start_utility_server(self, *args):
            raise RuntimeError("no port left")
    monkeypatch.setattr(utility, "utility_supervisor", Failing())
    with pytest.raises(RuntimeError, match="no port left"):
        utility.api_start_utility(group_name="g", utility_name="u", config={})
    assert utility._start_lock.acquire(blocking=False)
    utility._start_lock.release()


def test_ready_once_any_reply_comes(serve_app):
    app = fastapi.FastAPI()  # "/" answers 404: a reply all the same
    server = serve_app(app)
    assert utility._wait_for_server_ready_sync(server.port, 5.0) is True


def test_wait_runs_out_when_nothing_listens(serve_app):
    started = time.monotonic()
    assert utility._wait_for_server_ready_sync(serve_app.free_port(), 0.5) is False
    assert 0.4 <= time.monotonic() - started < 10  # the upper bound a hang guard


def test_ready_when_the_server_comes_up_late(serve_app):
    port = serve_app.free_port()
    server = serve_app.make(fastapi.FastAPI(), port=port)
    timer = threading.Timer(0.5, lambda: threading.Thread(target=server.serve, daemon=True).start())
    timer.start()
    try:
        assert utility._wait_for_server_ready_sync(port, 10.0) is True
    finally:
        timer.join()
        serve_app.wait_for_port(port)


def test_two_simultaneous_starts_meet_one_server(monkeypatch):
    class Slow(Supervisor):
        def start_utility_server(self, group_name, utility_name, config):
            time.sleep(0.2)
            self.running = {"port": 4321}
            return super().start_utility_server(group_name, utility_name, config)
    supervisor = Slow()
    monkeypatch.setattr(utility, "utility_supervisor", supervisor)
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(utility.api_start_utility(
        group_name="g", utility_name="u", config={}))) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(5)
    assert answers == [{"port": 4321}] * 2
    assert [c[0] for c in supervisor.calls].count("start") == 1
