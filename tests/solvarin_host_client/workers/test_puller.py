"""The task puller: its threads and hand-off, both task sources, the signal report and the
preparation of transfer records.

The service side runs in server mode against the fake service of the service-client tests,
which keeps a small job-run table here (pull, pull status, run status, messages, resources);
the direct line is a real DirectLineServer on 127.0.0.1.
"""
import fcntl
import importlib.util
import json
import os
import pickle
import re
import sys
import threading
import time
import types
from pathlib import Path

import msgpack
import pytest
import requests

from solvarin_client.com import minio
from solvarin_host_client.server import direct_line
from solvarin_host_client.server.direct_line import DirectLineServer
from solvarin_host_client.utils import terminate
from solvarin_host_client.workers import puller
from solvarin_host_client.workers.puller import PullerWorker

_COM = Path(__file__).resolve().parents[2] / "solvarin_client" / "com"
_spec = importlib.util.spec_from_file_location("com_fixtures_for_puller",
                                               _COM / "service_fixtures.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)
fake_service = _fixtures.fake_service
set_mode = _fixtures.set_mode
_fresh_request_state = _fixtures._fresh_request_state

SERVICE_ORDER = ["exp_json", "priority", "exp_id", "space_name", "direct_line", "direct_exp_id",
                 "space_timestamp"]
DIRECT_ORDER = ["exp_json", "priority", "exp_id", "direct_exp_id", "space_name", "direct_line",
                "space_timestamp"]


def ok(data):
    return {"status": "ok", "data": data}


def unpack(record):
    return msgpack.unpackb(record, strict_map_key=False)


def wait_for(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


@pytest.fixture(autouse=True)
def _no_cached_storage_clients():
    minio.clear_all_minio_client_cache()
    yield
    minio.clear_all_minio_client_cache()


class JobRuns:
    """The service's job-run queue on the fake service: runs, their status and messages."""

    def __init__(self, service):
        self.service = service
        self.runs, self.pending, self.canceling = {}, [], []
        self.files = {}
        self.held = []  # what each poll said the host holds
        service.script("/job_run/pull_job_run", self._pull)
        service.script("/job_run/upload_pull_status", self._status("HOST_DOWNLOADED"))
        service.script("/job_run/upload_job_run_status", self._status())
        service.script("/job_run/add_job_run_msg", self._message)
        service.script("/job_run/get_job_run_detail", lambda call: ok({}))
        service.script("/oss/get_resource_info", self._resource)
        service.script("/user/get_user_info", ok({"is_sys_admin": False}))
        service.script("/org/is_org_user", ok(True))
        service.script("/files/exp", lambda call: (200, self.files[call.query],
                                                   "application/octet-stream"))

    def submit(self, exp, resource=True, source="", space_name="origin"):
        run_id = len(self.runs) + 101
        resource_id = run_id if resource else 0
        self.files[f"id={resource_id}"] = msgpack.packb(exp)
        self.runs[run_id] = {"job_run_id": run_id, "status": "QUEUED", "source": source,
                             "resource_id": resource_id, "organization_id": 3,
                             "space_name": space_name, "messages": []}
        self.pending.append(run_id)
        return run_id

    def terminate(self, run_id):
        self.canceling.append(run_id)

    def _pull(self, call):
        query = call.json["query"]
        assert query["device_group_name"] == "g1" and set(query) <= {"device_group_name", "held"}
        self.held.append(query.get("held"))
        run = None
        if self.pending:
            run = {k: v for k, v in self.runs[self.pending.pop(0)].items() if k != "messages"}
        return ok({"job_run": run, "canceling_id_list": list(self.canceling)})

    def _status(self, fixed=None):
        def answer(call):
            body = call.json["job_run_status"]
            self.runs[body["job_run_id"]]["status"] = fixed or body["status"]
            if body.get("status") in ("CANCELED", "ERROR"):
                self.canceling = [i for i in self.canceling if i != body["job_run_id"]]
            return ok({})
        return answer

    def _message(self, call):
        body = call.json["job_run_msg"]
        self.runs[body["job_run_id"]]["messages"].append((body["message_level"], body["message"]))
        return ok({})

    def _resource(self, call):
        resource_id = call.json["oss_query"]["resource_id_list"][0]
        if resource_id == 0:
            return ok({"list": [], "total": 0})
        uri = {"url": f"{self.service.url}/files/exp?id={resource_id}"}
        return ok({"list": [{"uri": uri}], "total": 1})


@pytest.fixture
def job_runs(fake_service, cache):
    return JobRuns(fake_service)


@pytest.fixture
def dl_server(monkeypatch, serve_app):
    """A running direct-line server for g1; its port."""
    monkeypatch.setattr(direct_line, "uvicorn", types.SimpleNamespace(
        run=lambda app, **options: serve_app.make(app, **options).serve()))
    port = serve_app.free_port()
    server = DirectLineServer("dl", "g1", dl_server="127.0.0.1", dl_port=port)
    server.finished_starting()
    serve_app.wait_for_port(port, alive=server.server_thread.is_alive)
    yield port
    serve_app.stop_all()
    server.server_thread.join(10)


@pytest.fixture
def running(dl_server):
    """running() -> a started PullerWorker for g1 and the direct-line server; stopped after."""
    workers = []

    def start():
        worker = PullerWorker("puller", "g1", dl_server="127.0.0.1", dl_port=dl_server)
        workers.append(worker)
        return worker

    yield start
    for worker in workers:
        if worker.stop_event is not None and not worker.stop_event.is_set():
            worker.stop()


def next_record(worker, timeout):
    return wait_for(worker.process_data, timeout)


# ---- the service road -----------------------------------------------------------------------


def test_service_road_and_cancel(job_runs, running, cache, capsys):
    exp = {"title": "Rabi", "options": {"priority": "P1"}}
    eid = job_runs.submit(exp)
    worker = running()
    assert worker.process_data() is None
    assert "] All threads started.\n" in capsys.readouterr().out
    record = next_record(worker, 5)
    assert isinstance(record, bytes)
    fields = unpack(record)
    assert list(fields) == SERVICE_ORDER
    assert fields["exp_id"] == eid and fields["exp_json"]["title"] == "Rabi"
    assert fields["direct_line"] is False and fields["priority"] == "P1"
    assert job_runs.runs[eid]["status"] == "HOST_DOWNLOADED"
    assert f"Experiment info sent for {eid}: Rabi (0 steps)" in capsys.readouterr().out

    job_runs.terminate(eid)
    path = cache / "terminal_signal" / f".{eid}.ts"
    assert wait_for(lambda: job_runs.runs[eid]["messages"], 3)
    assert job_runs.runs[eid]["status"] == "CANCELED"
    assert job_runs.runs[eid]["messages"] == [("message", "User cancelled.")]
    signal = json.loads(path.read_text())
    assert (signal["exp_type"], signal["type"]) == ("exp", "USER")
    # The id is recorded once the report (and its mark) has returned.
    assert wait_for(lambda: worker.sent_signal_exp_id_list, 3) == [eid]

    started = time.monotonic()
    worker.stop()
    assert time.monotonic() - started < 4
    assert capsys.readouterr().out.endswith("] All threads stopped.\n")


def test_direct_runs_of_the_service_are_passed_over(job_runs, running):
    eid = job_runs.submit({"title": "mirror"}, source="Direct")
    worker = running()
    worker.process_data()
    assert wait_for(lambda: not job_runs.pending, 3)
    time.sleep(0.3)
    assert worker.process_data() is None and job_runs.runs[eid]["status"] == "QUEUED"


def test_failed_preparation_marks_the_run_failed(job_runs, running, capsys):
    eid = job_runs.submit({"title": "lost"}, resource=False)
    worker = running()
    worker.process_data()
    text = "Failed to get resource info: resource_id=0, total=0"
    assert wait_for(lambda: job_runs.runs[eid]["messages"], 5)
    assert job_runs.runs[eid]["status"] == "ERROR"
    assert job_runs.runs[eid]["messages"] == [("error", text)]
    assert f"ERROR: {text}\n" in capsys.readouterr().out
    assert worker.process_data() is None and worker.transfer_queue == []


# ---- the direct road ------------------------------------------------------------------------


def test_direct_road_and_cancel(job_runs, running, dl_server, cache):
    from solvarin_client.experiment.experiment import Experiment
    from solvarin_host_client.direct_fleet import DirectLineWorkerClient

    client = DirectLineWorkerClient(f"http://127.0.0.1:{dl_server}")
    worker = running()
    worker.process_data()
    exp = Experiment("Ramsey", "direct run")
    answer = client.upload_exp(exp, "g1", "s2")
    assert answer == {"direct_exp_id": 1}
    fields = unpack(next_record(worker, 3))
    assert list(fields) == DIRECT_ORDER
    assert (fields["direct_exp_id"], fields["exp_id"]) == (1, None)
    assert (fields["space_name"], fields["direct_line"]) == ("s2", True)
    assert fields["exp_json"]["title"] == "Ramsey"

    base = f"http://127.0.0.1:{dl_server}"
    reply = requests.get(base + "/terminate_direct_exp",
                         params={"direct_exp_id": 1, "group_name": "g1"}, timeout=5)
    assert reply.status_code == 200
    path = cache / "terminal_signal" / ".1.ts"
    assert wait_for(path.exists, 3)
    assert json.loads(path.read_text())["exp_type"] == "direct"

    def result():
        answer = requests.get(base + "/get_result",
                              params={"direct_exp_id": 1, "group_name": "g1"}, timeout=5)
        return answer.json() if answer.status_code == 200 else None

    answer = wait_for(result, 3)
    assert (answer["status"], answer["message"]) == ("CANCELED", "User cancelled.")


# ---- threads and hand-off -------------------------------------------------------------------


class Idle(PullerWorker):
    """A puller whose threads do nothing: the hand-off on its own."""

    def producer1(self):
        pass

    producer2 = consumer = producer1


def test_first_call_starts_three_daemon_threads_and_hands_off_newest_first(capsys):
    worker = Idle("puller", "g1")
    assert worker.direct_line_server == "0.0.0.0" and worker.direct_line_port == 6887
    assert worker.process_data("ignored") is None
    threads = [worker.producer_thread1, worker.producer_thread2, worker.consumer_thread]
    assert all(t.daemon for t in threads) and worker._threads_started is True
    first_queue = worker.task_queue
    worker.transfer_queue.extend([b"A", b"B"])
    assert [worker.process_data(), worker.process_data(), worker.process_data()] == [
        b"B", b"A", None]
    assert worker.task_queue is first_queue and worker.producer_thread1 is threads[0]
    worker.stop()
    lines = capsys.readouterr().out.splitlines()
    assert [line.split("] ", 1)[1] for line in lines] == ["All threads started.",
                                                         "All threads stopped."]


def test_stop_before_start(capsys):
    worker = PullerWorker("puller", "g1")
    worker.stop()
    assert worker.stop_event.is_set() and worker.producer_thread1 is None
    assert capsys.readouterr().out.endswith("] All threads stopped.\n")


@pytest.fixture
def details(job_runs):
    """The fake service's record of a run carries the run's status."""
    job_runs.service.script("/job_run/get_job_run_detail", lambda call: ok(
        {"status": job_runs.runs[call.json["query"]["job_run_id"]]["status"]}))
    return job_runs


@pytest.mark.parametrize("status, handed_back", [
    ("HOST_DOWNLOADED", True), ("RUNNING", True), ("COMPLETE", False), ("CANCELING", False)])
def test_the_stop_hands_back_each_run_taken_and_not_ended(details, running, capsys, status,
                                                          handed_back):
    left, ended = details.submit({"title": "left"}), details.submit({"title": "ended"})
    worker = running()
    worker.process_data()
    assert wait_for(lambda: len(worker.transfer_queue) == 2, 5)
    details.runs[left]["status"], details.runs[ended]["status"] = status, "COMPLETE"
    capsys.readouterr()
    worker.stop()
    assert details.runs[left]["status"] == ("SERVICE_PENDING" if handed_back else status)
    assert details.runs[ended]["status"] == "COMPLETE"
    out = capsys.readouterr().out
    line = (f"] Handed back job run {left} ({status}): the host stopped before it ended; "
            "another host takes it.\n")
    assert (line in out) == handed_back and f"Handed back job run {ended} " not in out
    assert out.endswith("] All threads stopped.\n")


@pytest.mark.parametrize("refused", [False, True])
def test_the_hand_back_names_the_attempt_taken(details, running, capsys, refused):
    # The store gives each take an attempt; the hand-back names it, and a store that no
    # longer counts this host the holder refuses it: one line says so, not an error.
    eid = details.submit({"title": "held"})
    details.runs[eid].update(attempt=4, gone_holder_pid=999)
    if refused:
        text = f"Not the holder of job run {eid}: attempt 4 ended, the run is at attempt 5"
        details.service.script("/job_run/upload_job_run_status",
                               {"status": "error", "msg": text})
    worker = running()
    worker.process_data()
    assert wait_for(lambda: len(worker.transfer_queue) == 1, 5)
    details.runs[eid]["status"] = "RUNNING"
    worker.stop()
    (call,) = details.service.calls_to("/job_run/upload_job_run_status")
    assert call.json == {"job_run_status": {
        "job_run_id": eid, "status": "SERVICE_PENDING", "attempt": 4}}
    out = capsys.readouterr().out
    assert out.count(f"] Took job run {eid} (attempt 4): the host that held it, process 999 "
                     "of this machine, is gone; the run starts afresh here.\n") == 1
    assert (f"] Job run {eid} not handed back: {text}\n" in out) if refused else (
        f"] Handed back job run {eid} (RUNNING)" in out)
    assert "ERROR" not in out


def test_the_take_s_attempt_goes_with_the_run_and_the_polls_renew_it(details, running, capsys):
    # The download report names the attempt, the record carries it to the later stages, each
    # later poll names the run with it (its lease), and a run the store handed back from a
    # holder gone quiet says so once in the taker's log.
    eid = details.submit({"title": "held"})
    details.runs[eid].update(attempt=2, handed_back="its holder (attempt 1) neither polled "
                                                    "nor reported for 60.0 s")
    worker = running()
    record = unpack(next_record(worker, 5))
    assert record["attempt"] == 2
    (call,) = details.service.calls_to("/job_run/upload_pull_status")
    assert call.json == {"job_run_status": {"job_run_id": eid, "attempt": 2}}
    assert wait_for(lambda: [eid, 2] in (details.held[-1] or []), 5)
    assert details.held[0] is None  # nothing held yet at the first poll
    out = capsys.readouterr().out
    assert out.count(f"] Took job run {eid} (attempt 2): its holder (attempt 1) neither polled "
                     "nor reported for 60.0 s; the run starts afresh here.\n") == 1


def test_a_run_whose_end_the_pusher_reported_is_held_no_longer(details, running, cache,
                                                                monkeypatch, capsys):
    # One host's puller and pusher, wired as a host wires them, measure three runs one after
    # another: one completes, one is cancelled, one is refused as held by another attempt.
    # After each end the polls name the runs still measured only, and the stop hands back
    # none of them.
    from solvarin_host_client.workers import pusher
    from solvarin_host_client.workers.pusher import ExpAgent, PusherWorker

    done, cancelled, refused = (details.submit({"title": t}) for t in ("done", "cancel", "lost"))
    for eid, attempt in ((done, 2), (cancelled, 3), (refused, 4)):
        details.runs[eid]["attempt"] = attempt
    signals = set()

    def upload_chunk(**kwargs):
        if kwargs["job_run_id"] == refused:
            raise RuntimeError(f"Not the holder of job run {refused}: attempt 4 ended")

    monkeypatch.setattr(pusher, "get_group_detail", lambda name: {"organization_id": 3})
    monkeypatch.setattr(pusher, "get_minio_client", lambda **kwargs: None)
    monkeypatch.setattr(pusher, "upload_result_chunk_to_cache", upload_chunk)
    monkeypatch.setattr(pusher, "check_terminate_signal",
                        lambda exp_id=None, direct_exp_id=None, **kw: exp_id in signals)
    monkeypatch.setattr(ExpAgent, "generate_and_upload_plot_image", lambda self: None)
    taker = running()
    results = PusherWorker("pusher", "g1", dl_server="127.0.0.1", dl_port=taker.direct_line_port)
    results.puller = taker
    try:
        taker.process_data()
        assert wait_for(lambda: len(taker.transfer_queue) == 3, 5)
        taken = {}
        while (packed := taker.process_data()) is not None:
            fields = unpack(packed)
            taken[fields["exp_id"]] = fields
        held = {done: 2, cancelled: 3, refused: 4}
        assert wait_for(lambda: details.held[-1] and sorted(map(tuple, details.held[-1]))
                        == sorted(held.items()), 5)
        for eid in (done, cancelled, refused):
            if eid == cancelled:
                signals.add(eid)
            for step in range(2):
                step_record = dict(taken[eid], pos=[step], steps=step, total_steps=2,
                                   exp_options={}, compiled_sweep_len=[2],
                                   result={"avg_iq/q01_amp": [step / 10]})
                results.process_data(pickle.dumps(step_record))
            del held[eid]
            polls = len(details.held)
            assert wait_for(lambda: len(details.held) > polls + 1, 5)
            assert sorted(map(tuple, details.held[-1] or [])) == sorted(held.items())
        assert details.runs[done]["status"] != "SERVICE_PENDING"
        capsys.readouterr()
        taker.stop()
        assert "Handed back job run" not in capsys.readouterr().out
        assert not [call for call in details.service.calls_to("/job_run/upload_job_run_status")
                    if call.json["job_run_status"]["status"] == "SERVICE_PENDING"]
    finally:
        results._cleanup_resources()


def test_a_run_taken_as_the_stop_hands_back_goes_back_too(details, running, monkeypatch):
    # The service source's take outlasts the stop (its wait for the thread and its hand-back):
    # the run it brings is handed back at once instead of queued.
    eid = details.submit({"title": "late"})
    report, stopped = puller.upload_pull_status, threading.Event()

    def late_report(job_run_id):
        stopped.wait(20)
        return report(job_run_id=job_run_id)

    monkeypatch.setattr(puller, "upload_pull_status", late_report)
    worker = running()
    worker.process_data()
    assert wait_for(lambda: not details.pending, 5)
    worker.stop()
    stopped.set()
    assert wait_for(lambda: details.runs[eid]["status"] == "SERVICE_PENDING", 5)
    assert worker.task_queue.empty()


def test_consumer_reports_an_escaping_error_once_and_goes_on(monkeypatch, capsys):
    worker = PullerWorker("puller", "g1")
    done = []

    class Queue(puller.queue.Queue):
        def task_done(self):
            done.append(1)
            super().task_done()

    worker.task_queue, worker.stop_event = Queue(), threading.Event()
    seen = []

    def process_task(task):
        seen.append(task)
        if task == "bad":
            raise ValueError("escaped")
        worker.stop_event.set()

    worker.check_terminate_signal = lambda: None
    worker.process_task = process_task
    worker.task_queue.put("bad")
    worker.task_queue.put("good")
    worker.consumer()
    assert seen == ["bad", "good"] and done == [1, 1]
    out, err = capsys.readouterr()
    assert out.count("ERROR: Error processing task: escaped") == 1
    assert "ValueError: escaped" in err


@pytest.mark.parametrize("check_fails", [False, True])
def test_consumer_looks_at_the_signals_once_more_after_the_stop(capsys, check_fails):
    # A cancel written just before the host stops (often by the run it ends) is reported by
    # this host; a failing last look is logged and the consumer still ends.
    worker = PullerWorker("puller", "g1")
    worker.task_queue, worker.stop_event = puller.queue.Queue(), threading.Event()
    worker.stop_event.set()
    looks = []

    def check_terminate_signal():
        looks.append(1)
        if check_fails:
            raise OSError("signal folder gone")

    worker.check_terminate_signal = check_terminate_signal
    finished = threading.Event()
    thread = threading.Thread(target=lambda: (worker.consumer(), finished.set()), daemon=True)
    thread.start()
    assert finished.wait(10)
    assert looks == [1]
    out, _ = capsys.readouterr()
    assert out.count("ERROR: Consumer error: signal folder gone") == int(check_fails)


# ---- the sources ----------------------------------------------------------------------------


@pytest.fixture
def pauses(monkeypatch):
    """The module's time with sleep recorded (and short); `pauses.stop_after(worker, n)`."""
    class Pauses(list):
        pass

    recorded = Pauses()

    class Time:
        time = staticmethod(time.time)
        worker, limit = None, None

        @classmethod
        def sleep(cls, seconds):
            recorded.append(seconds)
            time.sleep(0.001)
            if cls.limit is not None and len(recorded) >= cls.limit:
                cls.worker.stop_event.set()

    def stop_after(worker, count):
        Time.worker, Time.limit = worker, count
        worker.stop_event = threading.Event()
        worker.task_queue = puller.queue.Queue()

    monkeypatch.setattr(puller, "time", Time)
    recorded.stop_after = stop_after
    return recorded


class FakeClient:
    def __init__(self, answers):
        self.answers = list(answers)

    def get_next_exp(self, group_name):
        assert group_name == "g1"
        answer = self.answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer


def test_direct_source(cache, pauses, monkeypatch, capsys):
    network = puller.DirectLineNetworkError("down")
    entry = {"direct_exp_id": 4, "config": {"title": "T", "exp_obj": {"title": "T"}}, "x": 1}
    worker = PullerWorker("puller", "g1", dl_server="127.0.0.1", dl_port=9)
    client = FakeClient([(None, [7, 8]), (entry, []), ({"no": "config"}, []), network, ({}, [])])
    worker.dl_worker = client
    pauses.stop_after(worker, 4)
    worker.producer1()
    assert worker.dl_worker is client
    assert pauses == [0.5, 5, 5, 0.5]
    queued = worker.task_queue.get_nowait()
    assert queued is entry
    assert list(entry) == ["direct_exp_id", "config", "x", "direct_line", "job_run_id", "title",
                           "description", "organization_id", "exp_json", "status", "resource_id"]
    assert entry["job_run_id"] is None and entry["description"] == "NO DESCRIPTION"
    assert entry["exp_json"] is entry["config"]["exp_obj"] and entry["resource_id"] is None
    assert worker.task_queue.empty()
    for direct_id in (7, 8):
        assert terminate.check_terminate_signal(direct_exp_id=direct_id)
    out, err = capsys.readouterr()
    assert "] Got direct line task: 4\n" in out
    assert "] ERROR: Producer1 error: 'config'\n" in out and "KeyError: 'config'" in err
    assert ("] Direct Line 不可用 (127.0.0.1:9)，请确认 Host Client 已启动。5 秒后重试。\n" in out)


def test_direct_source_builds_its_client_once(pauses, monkeypatch):
    made = []
    monkeypatch.setattr(puller, "DirectLineWorkerClient",
                        lambda url: made.append(url) or FakeClient([({}, [])]))
    worker = PullerWorker("puller", "g1", dl_server="10.0.0.1", dl_port=1234)
    pauses.stop_after(worker, 1)
    worker.producer1()
    assert made == ["http://10.0.0.1:1234"]


def test_service_source_connection_lines(cache, pauses, monkeypatch, capsys):
    answers = [RuntimeError("no route"), RuntimeError("no route"), (None, [5]),
               ({"job_run_id": 9, "source": "cloud"}, []), RuntimeError("again")]

    def pull_job_run(device_group_name):
        answer = answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer

    pulled = []
    monkeypatch.setattr(puller, "pull_job_run", pull_job_run)
    monkeypatch.setattr(puller, "upload_pull_status", lambda job_run_id: pulled.append(job_run_id))
    worker = PullerWorker("puller", "g1")
    pauses.stop_after(worker, 4)
    worker.producer2()
    assert pauses == [5, 5, 0.5, 5] and pulled == [9]
    assert worker.task_queue.get_nowait() == {"job_run_id": 9, "source": "cloud"}
    assert terminate.check_terminate_signal(exp_id=5)
    lines = capsys.readouterr().out.splitlines()
    text = "Producer2 cannot connect to the cloud service: "
    assert lines[0] == text + "no route" and lines[1].endswith("] " + text + "no route")
    assert lines[2] == text + "no route"                     # a second failure: stdout only
    assert lines[3].endswith("] Connected to the cloud service!")
    assert lines[4].endswith("] Got cloud task: 9")
    assert lines[5] == text + "again" and lines[6].endswith("] " + text + "again")
    assert worker.connection_status is False


def test_a_cancel_that_cannot_be_written_is_kept_until_it_is(cache, pauses, monkeypatch,
                                                             capsys):
    # The signal folder is a file: no signal can be stored there, by root neither. The host
    # program reads the write's error off the puller; a later write that goes through ends it.
    signals = cache / "terminal_signal"
    signals.write_text("")
    worker = PullerWorker("puller", "g1")
    seen = []

    def pull_job_run(device_group_name):
        seen.append(dict(worker.unwritten_cancels))
        if len(seen) == 2:
            signals.unlink()
        return None, [5]

    monkeypatch.setattr(puller, "pull_job_run", pull_job_run)
    pauses.stop_after(worker, 2)
    worker.producer2()
    assert seen[0] == {} and list(seen[1]) == [("exp", 5)]
    error = seen[1][("exp", 5)]
    assert isinstance(error, OSError)
    assert capsys.readouterr().out.count(f"Failed to write terminate signal to file: {error}.") == 1
    assert worker.unwritten_cancels == {} and terminate.check_terminate_signal(exp_id=5)


# ---- the signal report ----------------------------------------------------------------------


@pytest.fixture
def reports(monkeypatch):
    calls = []
    monkeypatch.setattr(puller, "check_terminate_signal", lambda **kw: calls.append(kw))
    return calls


def write(cache, name, **record):
    folder = cache / "terminal_signal"
    folder.mkdir(exist_ok=True)
    (folder / name).write_text(json.dumps(record))


def test_young_signals_are_reported_once_by_kind(cache, reports):
    now = time.time()
    write(cache, ".5.ts", cancel_id=5, time=now, exp_type="direct")
    write(cache, "a.ts", cancel_id=5, time=now - 9.5)               # no exp_type: a job run
    write(cache, ".6.ts", cancel_id=6, time=now - 10.5, exp_type="exp")
    worker = PullerWorker("puller", "g1")
    worker.check_terminate_signal()
    # A young direct signal waits for the direct-line client.
    assert reports == [dict(exp_id=5, direct_exp_id=None, upload_status=True,
                            direct_client=None, group_name="g1")]
    assert sorted(worker.sent_signal_exp_id_list) == [5, 6]
    worker.dl_worker = client = object()
    worker.check_terminate_signal()
    worker.check_terminate_signal()
    assert reports[1:] == [dict(exp_id=None, direct_exp_id=5, upload_status=True,
                                direct_client=client, group_name="g1")]
    assert sorted(worker.sent_signal_exp_id_list) == [5, 5, 6]


def test_a_reported_signal_is_reported_by_no_later_host(cache, monkeypatch):
    # The real check with the service replaced: what it reports it marks in the file.
    reported = []
    monkeypatch.setattr(terminate, "upload_cancel_status", lambda *a: reported.append(a[0]) or True)
    write(cache, ".7.ts", cancel_id=7, time=time.time(), type="USER", message="m",
          exp_type="exp", uploaded=False)
    PullerWorker("puller", "g1").check_terminate_signal()
    assert reported == [7]
    assert json.loads((cache / "terminal_signal" / ".7.ts").read_text())["uploaded"] is True
    # The puller of the next host on the same cache folder starts with no record of its own:
    # it takes the signal as handled, but the mark keeps it from reporting it again.
    later = PullerWorker("puller", "g1")
    later.check_terminate_signal()
    assert reported == [7] and later.sent_signal_exp_id_list == [7]


def test_a_pass_beside_odd_and_held_signals_reports_the_others_at_once(cache, monkeypatch,
                                                                      capsys):
    # A FIFO among the signals and another signal's lock held past its bound (the holder
    # here a second open of that signal, the lock's own file): the pass answers within about
    # a second and reports the regular young signal once.
    reported = []
    monkeypatch.setattr(terminate, "upload_cancel_status", lambda *a: reported.append(a[0]) or True)
    now = time.time()
    write(cache, ".7.ts", cancel_id=7, time=now, type="USER", message="m", exp_type="exp",
          uploaded=False)
    write(cache, ".8.ts", cancel_id=8, time=now, type="USER", message="m", exp_type="exp",
          uploaded=False)
    os.mkfifo(cache / "terminal_signal" / ".9.ts")
    held = os.open(cache / "terminal_signal" / ".8.ts", os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        worker = PullerWorker("puller", "g1")
        start = time.monotonic()
        worker.check_terminate_signal()
        worker.check_terminate_signal()
        # The FIFO opened, or the held lock waited for without a bound, would block for good.
        assert time.monotonic() - start < 20
    finally:
        os.close(held)
    assert reported == [7] and sorted(worker.sent_signal_exp_id_list) == [7, 8]
    out = capsys.readouterr().out
    assert out.count("no readable signal (a FIFO)") == 1
    assert out.count("is held elsewhere: its report is left to a later check.") == 1


@pytest.mark.parametrize("odd", ['{"a": 1}', '[1, 2]', '"text"', '{"cancel_id": 3}'])
def test_a_record_the_pass_cannot_use_stops_no_other_report(cache, reports, odd):
    # A JSON signal without its members (or no object at all) is passed by: the signals
    # after it are still reported, and the consumer's pass does not fail.
    (cache / "terminal_signal").mkdir()
    (cache / "terminal_signal" / ".3.ts").write_text(odd)
    write(cache, ".4.ts", cancel_id=4, time=time.time(), exp_type="exp")
    worker = PullerWorker("puller", "g1")
    worker.check_terminate_signal()
    assert [call["exp_id"] for call in reports] == [4]
    assert worker.sent_signal_exp_id_list == [4]


def test_direct_signal_waits_for_the_client(cache, reports):
    write(cache, ".1.ts", cancel_id=1, time=time.time(), exp_type="direct")
    worker = PullerWorker("puller", "g1")
    worker.check_terminate_signal()
    assert reports == [] and worker.sent_signal_exp_id_list == []
    worker.dl_worker = object()
    worker.check_terminate_signal()
    assert len(reports) == 1 and reports[0]["direct_client"] is worker.dl_worker
    assert worker.sent_signal_exp_id_list == [1]


def test_a_failing_report_is_tried_again(cache, monkeypatch):
    calls = []

    def check(**kw):
        calls.append(kw)
        if len(calls) == 1:
            raise RuntimeError("down")

    monkeypatch.setattr(puller, "check_terminate_signal", check)
    write(cache, ".3.ts", cancel_id=3, time=time.time(), exp_type="exp")
    write(cache, ".4.ts", cancel_id=4, exp_type="exp")               # no time: dropped, kept
    worker = PullerWorker("puller", "g1")
    worker.check_terminate_signal()
    worker.check_terminate_signal()
    assert len(calls) == 2 and worker.sent_signal_exp_id_list == [3]


# ---- preparation ----------------------------------------------------------------------------


@pytest.fixture
def preparing(monkeypatch):
    """A puller whose experiment information goes to a recorder instead of the network."""
    worker = PullerWorker("puller", "g1")
    worker.sent = []
    monkeypatch.setattr(worker, "_send_experiment_info", worker.sent.append, raising=False)
    return worker


def log_lines(capsys):
    return [line.split("] ", 1)[1] for line in capsys.readouterr().out.splitlines()]


@pytest.mark.parametrize("task, fields", [
    ({"direct_line": True, "direct_exp_id": 2, "exp_json": {},
      "config": {"space_name": "s1"}},
     {"exp_json": {}, "priority": "P2", "exp_id": None, "direct_exp_id": 2, "space_name": "s1",
      "direct_line": True, "space_timestamp": None}),
    ({"direct_line": 1, "direct_exp_id": 3, "job_run_id": 8, "space_timestamp": "123",
      "config": {"exp_obj": {"options": {"priority": 1, "space_timestamp": 5}}}},
     {"exp_json": {"options": {"priority": 1, "space_timestamp": 5}}, "priority": "P2",
      "exp_id": 8, "direct_exp_id": 3, "space_name": "origin", "direct_line": True,
      "space_timestamp": 123}),
    ({"direct_line": True, "exp_json": {"options": {"priority": "P0", "space_timestamp": 5.9}},
      "space_name": "s9"},
     {"exp_json": {"options": {"priority": "P0", "space_timestamp": 5.9}}, "priority": "P0",
      "exp_id": None, "direct_exp_id": None, "space_name": "s9", "direct_line": True,
      "space_timestamp": 5}),
])
def test_direct_records(preparing, capsys, task, fields):
    preparing.process_task(task)
    (record,) = preparing.transfer_queue
    assert list(unpack(record)) == DIRECT_ORDER and unpack(record) == fields
    assert preparing.sent == [fields]
    lines = log_lines(capsys)
    assert lines[-1] == (f"Added task to transfer_queue: direct_exp_id={fields['direct_exp_id']}, "
                         f"exp_id={fields['exp_id']}, queue_size=1")
    assert ("WARNING: space_name not found in config, using default: "
            f"{fields['space_name']}" in lines) is ("space_name" not in task.get("config", {}))


@pytest.mark.parametrize("task, line", [
    (None, "process_task received None task"),
    ({"direct_line": True, "direct_exp_id": 6}, "exp_json not found (direct_exp_id=6)"),
    ({"direct_line": True, "direct_exp_id": 6, "exp_json": [1]},
     "exp_json is not a dict (direct_exp_id=6, type=list)"),
    ({"direct_line": True, "direct_exp_id": 6, "exp_json": {}, "space_timestamp": "5.9"},
     "Error processing task: invalid literal for int() with base 10: '5.9'"),
    ({"job_run_id": None}, "Task missing required field: exp_id=None"),
    ({"job_run_id": 12}, "Task missing resource_id: exp_id=12"),
])
def test_failed_preparations_leave_no_record(preparing, capsys, cache, task, line):
    preparing.process_task(task)
    assert preparing.transfer_queue == [] and preparing.sent == []
    errors = [text for text in log_lines(capsys) if text.startswith("ERROR: ")]
    assert line in [text[len("ERROR: "):] for text in errors]
    # The experiment is marked failed with the last error line, by the id of its kind.
    if task and (task.get("direct_exp_id") or task.get("job_run_id")):
        direct = bool(task.get("direct_line"))
        signal = terminate.get_terminate_signal(task["direct_exp_id" if direct else "job_run_id"])
        assert signal["type"] == "ERROR" and signal["exp_type"] == ("direct" if direct else "exp")
        assert "ERROR: " + signal["message"] == errors[-1]
    else:
        assert not (cache / "terminal_signal").exists()


def test_unserialisable_record_is_reported_twice(preparing, capsys, cache):
    preparing.process_task({"direct_line": True, "direct_exp_id": 2,
                            "exp_json": {"bad": object()}})
    assert preparing.transfer_queue == []
    out, err = capsys.readouterr()
    assert "ERROR: Failed to serialize task data: " in out
    assert "ERROR: Error processing task: " in out and err.count("Traceback") == 2


def test_experiment_information(dl_server, serve_app, capsys):
    worker = PullerWorker("puller", "g1", dl_server="127.0.0.1", dl_port=dl_server)
    transfer = {"exp_json": {"title": "X", "steps": [1, 2, 3]}, "priority": "P1", "exp_id": 4,
                "direct_exp_id": None, "space_name": "s", "direct_line": False}
    worker._send_experiment_info(transfer)
    worker._send_experiment_info(dict(transfer, exp_id=None))       # refused by the server
    worker._send_experiment_info(dict(transfer, exp_json={"steps": 7}))
    worker.direct_line_port = serve_app.free_port()                  # nobody listening
    worker._send_experiment_info(transfer)
    lines = log_lines(capsys)
    assert lines[0] == "Experiment info sent for 4: X (3 steps)"
    assert re.fullmatch(r"Failed to send experiment info: 4\d\d", lines[1])
    assert lines[2] == "Experiment info sent for 4: NO TITLE (1 steps)"
    assert lines[3].startswith("Error sending experiment info: ")


def test_resolve_space_timestamp(monkeypatch):
    details = []
    monkeypatch.setattr(puller, "get_job_run_detail",
                        lambda job_run_id: details.append(job_run_id) or {"space_timestamp": 77})
    resolve = puller._resolve_space_timestamp
    assert resolve({"space_timestamp": 1, "job_run_id": 2}, {"options": {"space_timestamp": 3}}) == 1
    assert resolve({"job_run_id": 2}, {"options": None}) == 77 and details == [2]
    assert resolve({"job_run_id": "x"}) is None
    assert resolve({}) is None
    monkeypatch.setattr(puller, "get_job_run_detail", lambda job_run_id: 1 / 0)
    assert resolve({"job_run_id": 2}) is None
    with pytest.raises(ValueError):
        resolve({"space_timestamp": "5.9"})
