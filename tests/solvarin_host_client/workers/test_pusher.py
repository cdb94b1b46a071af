"""The result pusher: agents per experiment, the upload rule, pieces to the service's chunk
cache and to the direct-line server, cancellations, failed final pieces, idle-agent cleanup,
field selection and data types, the preview filed as a fitting result and drawn beside a
host program that plots.

The service and the direct-line server are recorders in the module's globals."""
import io
import json
import os
import pickle
import shutil
import subprocess
import sys
import threading
import time
import types
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest
from PIL import Image

from solvarin_host_client.workers import pusher
from solvarin_host_client.workers.pusher import ExpAgent, PusherWorker

REAL_SLEEP = time.sleep


class Recorder:
    def __init__(self, answer=None, fail=None):
        self.calls = []
        self.answer = answer
        self.fail = fail

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.fail is not None:
            failure, self.fail = self.fail, (self.fail if not isinstance(self.fail, list)
                                             else None)
            raise failure if not isinstance(failure, list) else failure[0]
        return self.answer


class DirectClient:
    instances = []

    def __init__(self, base):
        self.base = base
        self.uploads = []
        self.closed = 0
        DirectClient.instances.append(self)

    def upload_result(self, direct_exp_id, result=None, status="RUNNING", message="", *,
                      group_name):
        self.uploads.append((direct_exp_id, result, status, message, group_name))
        return True

    def close(self):
        self.closed += 1


@pytest.fixture
def env(monkeypatch, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    slept = []

    def sleep(seconds):
        if threading.current_thread() is threading.main_thread():
            slept.append(seconds)
        else:
            REAL_SLEEP(min(seconds, 0.02))

    uploads = []

    def upload_chunk(**kwargs):
        kwargs["file_bytes"] = (cache / "result_chunk_obj.vqres_chunk").read_bytes()
        uploads.append(kwargs)
        if env.chunk_failures:
            env.chunk_failures -= 1
            raise RuntimeError("chunk cache down")

    env = types.SimpleNamespace(cache=cache, slept=slept, uploads=uploads, chunk_failures=0,
                                status=Recorder(), minio=Recorder(answer="minio-client"),
                                signals=set(),
                                real_preview=ExpAgent.generate_and_upload_plot_image)
    monkeypatch.setattr(pusher, "time", types.SimpleNamespace(time=time.time, sleep=sleep))
    monkeypatch.setattr(pusher, "get_group_detail", lambda name: {"organization_id": 5})
    monkeypatch.setattr(pusher, "get_cache_dir", lambda: str(cache))
    monkeypatch.setattr(pusher, "get_minio_client", env.minio)
    monkeypatch.setattr(pusher, "upload_result_chunk_to_cache", upload_chunk)
    monkeypatch.setattr(pusher, "upload_job_run_status", env.status)
    monkeypatch.setattr(pusher, "get_job_run_detail", lambda exp_id: {"status": "RUNNING"})
    monkeypatch.setattr(pusher, "DirectLineWorkerClient", DirectClient)
    monkeypatch.setattr(pusher, "check_terminate_signal",
                        lambda exp_id=None, direct_exp_id=None, **kw:
                        (direct_exp_id if direct_exp_id is not None else exp_id) in env.signals)
    monkeypatch.setattr(ExpAgent, "generate_and_upload_plot_image", lambda self: None)
    DirectClient.instances = []
    return env


@pytest.fixture
def worker(env):
    made = PusherWorker("p", "g1")
    printed = []
    made.print = printed.append
    made.printed = printed
    yield made
    made._cleanup_resources()


def record(exp_id, steps, total, direct_line=False, direct_exp_id=None, **extra):
    out = {"exp_id": exp_id, "exp_json": {"title": "t"}, "priority": 1, "pos": [steps],
           "steps": steps, "total_steps": total, "exp_options": {}, "space_name": "s1",
           "compiled_sweep_len": [total], "result": {"avg_iq/q01_amp": [steps / 10]},
           "direct_line": direct_line, "direct_exp_id": direct_exp_id}
    out.update(extra)
    return out


def test_missing_cache_dir(env, monkeypatch):
    monkeypatch.setattr(pusher, "get_cache_dir", lambda: None)
    called = []
    monkeypatch.setattr(pusher, "set_cache_dir", lambda: called.append(1))
    with pytest.raises(RuntimeError) as caught:
        PusherWorker("p", "g1")
    assert str(caught.value) == (
        "Please set cache dir in file `~/solvarin_kx/host_client.ini` with:\n[DEFAULT]\n"
        "cache_dir = YOUR_CACHE_PATH\nfirst_run = False")
    assert called == [1]


def test_service_pieces_and_progress(worker, env):
    for step in range(3):
        worker.process_data(pickle.dumps(record(42, step, 3)))
    first, second = env.uploads
    assert (first["piece_id"], first["piece_start"], first["piece_end"]) == (0, 0, 0)
    assert (first["piece_status"], first["final_piece"]) == ("RUNNING", False)
    assert first["progress"] == '{"progress": "1/3", "it_per_second": 0.0, "eta": 0.0}'
    assert (second["piece_id"], second["piece_start"], second["piece_end"]) == (1, 1, 2)
    assert (second["piece_status"], second["final_piece"]) == ("COMPLETE", True)
    assert second["progress"].startswith('{"progress": "3/3", "it_per_second": ')
    for upload in env.uploads:
        assert upload["data"] == upload["file_bytes"]
    assert worker.history == {}
    assert env.minio.calls == [((), {"organization_id": 5})]
    assert DirectClient.instances[0].base == "http://0.0.0.0:6887"
    assert [p for p in os.listdir(env.cache) if p.endswith(".tmp")] == []


def moved_clock(env):
    """The pusher's clock, [seconds], which only the test moves: a step comes in at the time
    the test gives it, whatever the machine's load. It starts within a second, so that an
    upload's whole second differs from its time."""
    clock = [1_700_000_000.3]
    pusher.time.time = lambda: clock[0]
    return clock


def steady_run(worker, env, clock, exp_id, total, period):
    """Feeds one step every `period` s of the clock; returns the run's progress records and
    the whole-second upload times seen."""
    first, started = len(env.uploads), clock[0]
    upload_times = set()
    for step in range(total):
        clock[0] = started + step * period
        worker.process_data(pickle.dumps(record(exp_id, step, total)))
        if step < total - 1:
            upload_times.add(worker.history[exp_id].last_upload_time)
    records = [json.loads(upload["progress"]) for upload in env.uploads[first:]]
    return records, upload_times


def test_the_rate_of_a_steady_run_is_taken_from_the_exact_upload_times(worker, env, monkeypatch):
    # One step every 42.5 ms: 23.5 steps a second, whatever the whole second of an upload, in
    # pieces of 14 steps (about 0.6 s).
    monkeypatch.setattr(pusher, "__MAX_UPLOAD_STEPS__", 15)
    total, period = 64, 0.0425
    records, upload_times = steady_run(worker, env, moved_clock(env), 42, total, period)
    rates = [r["it_per_second"] for r in records[1:]]
    assert len(records) >= 5 and records[0]["it_per_second"] == 0.0
    assert rates == [round(1 / period, 2)] * len(rates), rates
    assert records[-1] == {"progress": f"{total}/{total}", "it_per_second": rates[-1], "eta": 0.0}
    # The upload rule still reads the time of the last upload in whole seconds.
    assert upload_times and all(type(t) is int for t in upload_times)


def queued_run(worker, env, clock, exp_id, total, period, slow_end, cancel_at):
    """Steps measured one every `period` s of the clock and queued for the pusher, which takes
    each at its time or, when it is busy past it, at once when it is free; the upload of the
    piece ending at step `slow_end` takes 0.2 s, so the steps measured meanwhile wait and are
    taken at once after it. At step `cancel_at` (None: never) the run's cancel is there.
    Returns the progress records and the most steps found waiting at once."""
    upload = pusher.upload_result_chunk_to_cache

    def slow_upload(**kwargs):
        upload(**kwargs)
        if kwargs["piece_end"] == slow_end:
            clock[0] += 0.2

    pusher.upload_result_chunk_to_cache = slow_upload
    first, started, burst = len(env.uploads), clock[0], 0
    try:
        for step in range(total):
            measured = [s for s in range(step, total) if started + s * period <= clock[0]]
            burst = max(burst, len(measured))
            clock[0] = max(clock[0], started + step * period)
            if step == cancel_at:
                env.signals.add(exp_id)
            worker.process_data(pickle.dumps(record(exp_id, step, total)))
            if exp_id not in worker.history:  # done, or cancelled
                break
    finally:
        pusher.upload_result_chunk_to_cache = upload
    records = [json.loads(upload["progress"]) for upload in env.uploads[first:]]
    return records, burst


@pytest.mark.parametrize("cancel_at", [None, 39])
def test_steps_queued_behind_a_slow_upload_count_over_the_time_they_came_in(worker, env,
                                                                           monkeypatch,
                                                                           cancel_at):
    # 23.5 steps a second in pieces of 7; the upload of steps 29-35 takes 0.2 s, and the run's
    # last steps (36-40, or 36-39 and then the cancel) wait in the queue meanwhile. Every
    # report's rate, the last one's too, is the run's own within a factor of 2 (not the
    # queued steps over the instant it took to take them).
    monkeypatch.setattr(pusher, "__MAX_UPLOAD_STEPS__", 5)
    total, period = 41, 0.0425
    records, burst = queued_run(worker, env, moved_clock(env), 42, total, period, 35, cancel_at)
    rates = [r["it_per_second"] for r in records[1:]]
    assert burst >= 3, burst  # the last piece's steps were taken from the queue at once
    last = records[-1]
    assert last["progress"] == (f"{total}/{total}" if cancel_at is None else f"{cancel_at + 1}/{total}")
    assert last["eta"] == 0.0
    assert all(23.5 / 2 <= rate <= 23.5 * 2 for rate in rates), rates


def test_runs_measured_one_after_another_report_each_its_own_rate(worker, env, monkeypatch):
    # Three runs of 23.5 steps a second, one after another; the last piece of each (and its
    # preview) takes 0.56 s, while the stages measure the next run's first steps, which then
    # reach the pusher together: each rate is taken from when its steps were measured.
    monkeypatch.setattr(pusher, "__MAX_UPLOAD_STEPS__", 5)
    clock = moved_clock(env)
    upload = pusher.upload_result_chunk_to_cache

    def slow_last_piece(**kwargs):
        upload(**kwargs)
        if kwargs["final_piece"]:
            clock[0] += 0.56

    monkeypatch.setattr(pusher, "upload_result_chunk_to_cache", slow_last_piece)
    total, period, measured = 24, 0.0425, clock[0]
    rates = {}
    for exp_id in (1, 2, 3):
        first = len(env.uploads)
        for step in range(total):
            clock[0] = max(clock[0], measured)
            worker.process_data(pickle.dumps(record(exp_id, step, total, step_time=measured)))
            measured += period
        rates[exp_id] = [json.loads(u["progress"])["it_per_second"] for u in env.uploads[first:]]
    for exp_id, run in rates.items():
        assert len(run) >= 4 and run[0] == 0.0
        assert all(23.5 / 2 <= rate <= 23.5 * 2 for rate in run[1:]), (exp_id, run)


def test_every_report_of_a_run_names_its_attempt(worker, env):
    # The pieces, the cancel and the error of a run taken as attempt 3 name it; a record that
    # names none (a direct line's, a run the store hands out without attempts) sends none.
    worker.process_data(pickle.dumps(record(42, 0, 3, attempt=3)))
    worker.process_data(pickle.dumps(record(43, 0, 3)))
    env.chunk_failures = 20
    worker.process_data(pickle.dumps(record(42, 2, 3, attempt=3)))
    env.chunk_failures = 0
    env.signals.add(44)
    worker.process_data(pickle.dumps(record(44, 0, 3, attempt=5)))
    worker.process_data(pickle.dumps(record(44, 1, 3, attempt=5)))
    assert [(u["job_run_id"], u.get("attempt")) for u in env.uploads][:2] == [(42, 3), (43, None)]
    assert {u["attempt"] for u in env.uploads if u["job_run_id"] == 42} == {3}
    assert ((42, "ERROR"), {"attempt": 3}) in env.status.calls
    assert ((44, "CANCELED"), {"attempt": 5}) in env.status.calls
    assert all(u.get("attempt") == 5 for u in env.uploads if u["job_run_id"] == 44)


class QuotedTotal(int):
    """A step count whose text needs escaping in JSON."""

    def __str__(self):
        return 'three "\u00e9"\\'


@pytest.mark.parametrize("last_step, total, replaced, shown", [
    (0, 3, False, "1/3"),
    (0, QuotedTotal(3), False, '1/three "\u00e9"\\'),
    (0, float("inf"), False, "1/inf"),           # the finish is Infinity
    (float("nan"), 3, False, "1/3"),             # the rate is NaN
    (0, 3, True, "1/3"),                         # the module's json replaced
])
def test_progress_text_is_the_json_of_its_record(env, monkeypatch, last_step, total, replaced,
                                                 shown):
    dumped = []
    if replaced:
        monkeypatch.setattr(pusher, "json", types.SimpleNamespace(
            dumps=lambda record: dumped.append(dict(record)) or json.dumps(record)))
    agent = ExpAgent("p", "g1", 5, str(env.cache), None, None, record(42, 0, 3))
    agent.print = lambda *values, **options: None
    agent.steps, agent.total_steps, agent.last_upload_step = 0, total, last_step
    agent.last_upload_time = int(time.time()) - 2
    agent.result_obj.put_data({"avg_iq/q01_amp": [0.5]})
    agent.upload_to_cloud(False)
    text = env.uploads[-1]["progress"]
    decoded = json.loads(text)
    assert text == json.dumps(decoded)
    assert list(decoded) == ["progress", "it_per_second", "eta"]
    assert decoded["progress"] == shown
    assert (text.count("Infinity"), text.count("NaN")) == (
        int(total == float("inf")), int(last_step != last_step))
    assert dumped == ([decoded] if replaced else [])


def test_service_and_direct_ids_do_not_mix(worker, env):
    seen = {}
    original = ExpAgent.save_data

    def spy(self, received):
        seen.setdefault("keys", set()).update(worker.history)
        return original(self, received)

    pusher.ExpAgent.save_data = spy
    try:
        worker.process_data(pickle.dumps(record(7, 0, 3)))
        worker.process_data(pickle.dumps(record(7, 0, 2, direct_line=True, direct_exp_id=7)))
        worker.process_data(pickle.dumps(record(7, 1, 3)))
        worker.process_data(pickle.dumps(record(7, 1, 2, direct_line=True, direct_exp_id=7)))
        worker.process_data(pickle.dumps(record(7, 2, 3)))
    finally:
        pusher.ExpAgent.save_data = original
    assert seen["keys"] == {7, ("direct", 7)}
    assert [u["piece_end"] for u in env.uploads] == [0, 2]
    client = DirectClient.instances[0]
    assert [(u[0], u[2], u[3], u[4]) for u in client.uploads] == [
        (7, "RUNNING", "", "g1"), (7, "COMPLETE", "", "g1")]
    assert isinstance(client.uploads[0][1], dict)
    assert worker.history == {}


def test_refused_storage_client_still_uploads_direct(worker, env, monkeypatch):
    refusing = Recorder(fail=RuntimeError("OSS Permission Denied."))
    refusing.fail = RuntimeError("OSS Permission Denied.")
    monkeypatch.setattr(pusher, "get_minio_client",
                        lambda **kw: (_ for _ in ()).throw(RuntimeError("OSS Permission Denied.")))
    worker.process_data(pickle.dumps(record(7, 0, 2, direct_line=True, direct_exp_id=7)))
    worker.process_data(pickle.dumps(record(7, 1, 2, direct_line=True, direct_exp_id=7)))
    assert [u[2] for u in DirectClient.instances[0].uploads] == ["RUNNING", "COMPLETE"]
    assert worker.minio is None
    assert sum(p.startswith("Exception: OSS Permission Denied.") for p in worker.printed) == 2


def test_failed_final_piece_is_reported(worker, env, capsys):
    worker.process_data(pickle.dumps(record(42, 0, 2)))
    env.chunk_failures = 20
    agent = worker.history[42]
    worker.process_data(pickle.dumps(record(42, 1, 2)))
    out = capsys.readouterr().out
    for left in range(19, 0, -1):
        assert f"Left retry times: {left}." in out
    assert "Left retry times: 0." not in out
    assert env.slept == [1.0] * 19
    assert env.status.calls == [((42, "ERROR"), {})]
    assert agent.chunk_id == 1
    assert worker.history[42] is agent
    assert "Upload result chunk to cache failed: chunk cache down" in out


def test_a_piece_refused_to_a_host_that_no_longer_holds_the_run_ends_its_uploads(
        worker, env, capsys, monkeypatch):
    # Not a failure: no retry, no ERROR report over the holder's run, one line, and no later
    # piece of the run goes out.
    text = "Not the holder of job run 42: attempt 1 ended, the run is at attempt 2; the report changes nothing"
    sent = []

    def refuse(**kwargs):
        sent.append(kwargs["piece_id"])
        raise RuntimeError(text)

    monkeypatch.setattr(pusher, "upload_result_chunk_to_cache", refuse)
    for steps in range(3):
        worker.process_data(pickle.dumps(record(42, steps, 3)))
    out = capsys.readouterr().out
    assert sent == [0] and env.slept == [] and env.status.calls == []
    assert out.count(text + "; this host sends no more of the run.") == 1
    assert "Left retry times" not in out and "Upload step" not in out


def test_a_refused_cancel_report_is_said_once_and_ends_the_runs_uploads(worker, env, capsys,
                                                                        monkeypatch):
    text = "Not the holder of job run 42: attempt 1 ended, the run is at attempt 2; the report changes nothing"
    refusing = Recorder(fail=RuntimeError(text))
    monkeypatch.setattr(pusher, "upload_job_run_status", refusing)
    worker.process_data(pickle.dumps(record(42, 0, 3, attempt=1)))
    env.signals.add(42)
    worker.process_data(pickle.dumps(record(42, 1, 3, attempt=1)))
    out = capsys.readouterr().out
    assert refusing.calls and all(call == ((42, "CANCELED"), {"attempt": 1})
                                  for call in refusing.calls)
    assert out.count(text + "; this host sends no more of the run.") == 1
    assert [u["piece_id"] for u in env.uploads] == [0] and "Exception" not in out


def test_failed_direct_final_piece_is_reported(env):
    class Failing(DirectClient):
        def upload_result(self, direct_exp_id, result=None, status="RUNNING", message="", *,
                          group_name):
            super().upload_result(direct_exp_id, result, status, message, group_name=group_name)
            if status == "COMPLETE":
                raise RuntimeError("server gone")

    client = Failing("http://x")
    rec = record(7, 0, 1, direct_line=True, direct_exp_id=7)
    agent = ExpAgent("p", "g1", 5, str(env.cache), client, None, rec)
    assert agent.save_data(rec) is False
    assert client.uploads[-1] == (7, None, "ERROR", "server gone", "g1")


@pytest.mark.parametrize("direct", [False, True])
def test_cancelled_last_piece_says_canceled(env, direct):
    client = DirectClient("http://x")
    rec = record(9, 0, 10, direct_line=direct, direct_exp_id=9 if direct else None)
    agent = ExpAgent("p", "g1", 5, str(env.cache), client, None, rec)
    assert agent.save_data(rec) is False
    env.signals.add(9)
    assert agent.save_data(record(9, 1, 10, direct_line=direct,
                                  direct_exp_id=9 if direct else None)) is True
    if direct:
        assert client.uploads[-1][2] == "CANCELED"
        assert env.status.calls == []
    else:
        last = env.uploads[-1]
        assert (last["piece_status"], last["final_piece"]) == ("CANCELED", True)
        assert env.status.calls == [((9, "CANCELED"), {})]


@pytest.mark.parametrize("settle", ["thread", "shutdown"])
@pytest.mark.parametrize("steps, last_piece", [(3, (1, 2)), (1, None)])
def test_steps_held_when_a_cancel_stops_the_records_are_sent(worker, env, monkeypatch, settle,
                                                              steps, last_piece):
    # The earlier stages drop every step once the signal exists: no record comes after it.
    previews = []
    monkeypatch.setattr(ExpAgent, "generate_and_upload_plot_image",
                        lambda agent: previews.append(agent.result_obj.length))
    for step in range(steps):
        worker.process_data(pickle.dumps(record(9, step, 20)))
    worker.process_data(pickle.dumps(record(8, 0, 20)))
    sent = len(env.uploads)
    env.signals.add(9)
    if settle == "shutdown":
        worker.stop_cleanup_thread()
        worker._cleanup_resources()
    else:
        # The thread takes the agent out of the table first, then cancels it; the preview is
        # its last act.
        deadline = time.monotonic() + 5
        while (9 in worker.history or not previews) and time.monotonic() < deadline:
            REAL_SLEEP(0.01)
    assert 9 not in worker.history and 8 in worker.history
    assert env.status.calls == [((9, "CANCELED"), {})]
    late = [(u["piece_start"], u["piece_end"]) for u in env.uploads[sent:]]
    assert late == ([last_piece] if last_piece else [])
    if last_piece:
        assert (env.uploads[-1]["piece_status"], env.uploads[-1]["final_piece"]) == (
            "CANCELED", True)
    assert previews == [steps]
    worker._cleanup_resources()
    assert env.status.calls == [((9, "CANCELED"), {})]


@pytest.mark.parametrize("total, uploading_steps", [
    (20, [0, 6, 12, 18, 19]),
    (100, [0, 7, 14]),
])
def test_upload_rule(env, total, uploading_steps):
    rec = record(3, 0, total)
    agent = ExpAgent("p", "g1", 5, str(env.cache), DirectClient("x"), None, rec)
    last = min(total, 20)
    for step in range(last):
        agent.save_data(record(3, step, total))
    assert [u["piece_end"] for u in env.uploads] == uploading_steps


def test_single_step_experiment(env):
    rec = record(4, 0, 1)
    agent = ExpAgent("p", "g1", 5, str(env.cache), DirectClient("x"), None, rec)
    assert agent.save_data(rec) is True
    assert env.uploads[0]["piece_status"] == "COMPLETE"


def test_agent_print_prefix(env, capsys):
    agent = ExpAgent("p", "g1", 5, str(env.cache), None, None, record(1, 0, 2))
    agent.print("a", 1, sep="-")
    out = capsys.readouterr().out
    assert out.startswith("[Worker pusher]@[") and out.endswith("]-a-1\n")


def test_cleanup_of_idle_agents(worker, env):
    worker.process_data(pickle.dumps(record(7, 0, 3, direct_line=True, direct_exp_id=7)))
    worker.process_data(pickle.dumps(record(8, 0, 3)))
    worker.history[("direct", 7)].last_touch_time = time.time() - 86401
    worker.history[8].last_touch_time = time.time() - 86000
    worker.stop_cleanup_thread()
    worker.cleanup_running = True
    worker.cleanup_running = False
    pusher.PusherWorker._cleanup_worker.__get__(worker)  # bound, not run
    worker.cleanup_running = True
    thread = threading.Thread(target=worker._cleanup_worker)
    thread.start()
    deadline = time.monotonic() + 5
    while "Cleaned up 1 expired agents." not in worker.printed and time.monotonic() < deadline:
        REAL_SLEEP(0.01)
    worker.cleanup_running = False
    thread.join(5)
    assert "Cleaned up expired agent: ('direct', 7)" in worker.printed
    assert list(worker.history) == [8]


def test_cleanup_thread_start_and_stop(worker, env):
    worker.process_data(pickle.dumps(record(8, 0, 3)))
    worker.process_data(pickle.dumps(record(8, 1, 3)))
    assert worker.printed.count("Cleanup thread started.") == 1
    assert worker.cleanup_thread.daemon
    worker._cleanup_resources()
    assert worker.printed[-1] == "Cleanup thread stopped."
    assert DirectClient.instances[0].closed == 1
    worker.stop_cleanup_thread()
    assert worker.printed[-1] == "Cleanup thread stopped."
    assert worker.printed.count("Cleanup thread stopped.") == 1


# --- the per-record path: library calls and replaced methods ----------------------------------

def test_records_are_read_as_pickle_loads_reads_them(env, monkeypatch):
    # Plain records are read natively while `pickle` is the library; one holding numpy arrays,
    # and every record once `pickle` is replaced, through `loads`.
    records = [record(6, 0, 4, result={"avg_iq/q01_amp": np.array([0.25])}),
               record(6, 1, 4, pos=(1, "é", b"x", None, -2**40, [2.5])), record(6, 2, 4)]

    def run():
        made = PusherWorker("p", "g1")
        made.print = lambda text: None
        try:
            for r in records:
                made.process_data(pickle.dumps(r))
            agent = made.history[6]
            seen = (agent.pos, agent.result, agent.exp_json, agent.steps, agent.direct_exp_id)
        finally:
            made._cleanup_resources()
        pieces = [(u["piece_id"], u["piece_start"], u["piece_end"], u["data"]) for u in env.uploads]
        env.uploads.clear()
        return seen, pieces

    native = run()
    assert native[0] == (records[2]["pos"], records[2]["result"], {"title": "t"}, 2, None)
    loads = []
    monkeypatch.setattr(pusher, "pickle",
                        types.SimpleNamespace(loads=lambda data: loads.append(data) or
                                              pickle.loads(data)))
    assert run() == native
    assert loads == [pickle.dumps(r) for r in records]


@pytest.mark.parametrize("replaced", ["ExpAgent.save_data", "agent.save_data",
                                      "worker.start_cleanup_thread", "Thread.is_alive"])
def test_replaced_methods_are_called_for_every_record(worker, env, monkeypatch, replaced):
    worker.process_data(pickle.dumps(record(8, 0, 4)))  # the agent and the cleanup thread
    calls = []

    def recorder(original):
        return lambda self, *args: calls.append(args) or original(self, *args)

    if replaced == "ExpAgent.save_data":
        monkeypatch.setattr(ExpAgent, "save_data", recorder(ExpAgent.save_data))
    elif replaced == "agent.save_data":
        agent = worker.history[8]
        agent.save_data = lambda received: calls.append((received,)) or False
    elif replaced == "worker.start_cleanup_thread":
        worker.start_cleanup_thread = lambda: calls.append(())
    else:
        monkeypatch.setattr(threading.Thread, "is_alive", recorder(threading.Thread.is_alive))
    for step in (1, 2):
        worker.process_data(pickle.dumps(record(8, step, 4)))
    expected = {"ExpAgent.save_data": [(record(8, 1, 4),), (record(8, 2, 4),)],
                "agent.save_data": [(record(8, 1, 4),), (record(8, 2, 4),)]}.get(replaced,
                                                                                   [(), ()])
    assert calls == expected
    assert worker.printed.count("Cleanup thread started.") == 1


def test_the_cleanup_pause_keeps_its_second_and_ends_at_a_stop(worker, env, monkeypatch):
    # With the library's own clock the thread settles once a second, and a stop does not
    # wait out the second (a shutdown used to take up to a second for it).
    monkeypatch.setattr(pusher, "time", time)
    rounds = []
    monkeypatch.setattr(pusher, "check_terminate_signal",
                        lambda exp_id=None, direct_exp_id=None, **kw:
                        rounds.append(time.monotonic()) or False)
    worker.process_data(pickle.dumps(record(8, 0, 4)))
    thread = worker.cleanup_thread
    deadline = time.monotonic() + 10
    while len(rounds) < 3 and time.monotonic() < deadline:
        REAL_SLEEP(0.01)
    assert len(rounds) >= 3
    # The record's own check and the rounds' checks, a second apart at the least.
    gaps = [b - a for a, b in zip(rounds[1:], rounds[2:])]
    assert min(gaps) > 0.9, gaps
    REAL_SLEEP(0.2)  # in the pause
    started = time.monotonic()
    worker.stop_cleanup_thread()
    took = time.monotonic() - started
    assert not thread.is_alive()
    assert took < 0.7, took
    # A stop undone by setting the flag again, while the thread lives on, keeps the pace.
    worker.cleanup_running = True
    thread = threading.Thread(target=worker._cleanup_worker, daemon=True)
    thread.start()
    REAL_SLEEP(0.1)
    worker._cleanup_wake.set()
    count = len(rounds)
    REAL_SLEEP(0.5)
    assert len(rounds) - count <= 1
    worker.stop_cleanup_thread()
    thread.join(5)
    assert not thread.is_alive()


def test_a_stopped_cleanup_thread_is_started_again(worker, env):
    worker.process_data(pickle.dumps(record(8, 0, 4)))
    first = worker.cleanup_thread
    worker.stop_cleanup_thread()
    first.join(5)
    assert not first.is_alive()
    worker.process_data(pickle.dumps(record(8, 1, 4)))
    assert worker.cleanup_thread is not first and worker.cleanup_thread.is_alive()
    assert worker.printed.count("Cleanup thread started.") == 2


# --- field selection and data types ---------------------------------------------------------

@pytest.fixture
def agent(env):
    return ExpAgent("p", "g1", 5, str(env.cache), None, None, record(1234, 0, 3))


@pytest.mark.parametrize("fields, max_fields, chosen", [
    ([], 4, []),
    (["x", "full_iq/a", "full_iq/b", "full_iq/c", "full_iq/d", "full_iq/e", "full_iq/f"], 4,
     ["full_iq/a", "full_iq/b", "full_iq/c", "full_iq/d"]),
    (["full_iq/a", "state/a", "state/b", "state/c"], 4, ["full_iq/a"]),
    (["state/%d" % i for i in range(5)], 4, ["state/0", "state/1"]),
    (["state/a"] + ["avg_iq/%d" % i for i in range(5)], 4,
     ["state/a", "avg_iq/0", "avg_iq/1", "avg_iq/2"]),
    (["state/a", "state/b", "state/c", "avg_iq/a", "o1", "o2", "o3", "o4", "o5"], 4,
     ["state/a", "state/b", "avg_iq/a", "o1"]),
    (["state/a", "avg_iq/a", "o"], 1, ["avg_iq/a"]),
    (["state/a", "o"], 1, ["o"]),
    (["state/a", "avg_iq/a"], 0, []),
])
def test_field_selection(agent, fields, max_fields, chosen):
    assert agent._select_fields_for_plotting(fields, max_fields=max_fields) == chosen


def test_field_selection_message(agent, capsys):
    agent._select_fields_for_plotting(["state/%d" % i for i in range(5)])
    assert capsys.readouterr().out.endswith(
        "Selected 2 fields: 2 from state, 0 from avg_iq, 0 others\n")


def sweep(*filled):
    return types.SimpleNamespace(compiled_sweep_dict={i: ([1] if i in filled else [])
                                                      for i in range(3)})


class NotCompiled:
    @property
    def compiled_sweep_dict(self):
        raise RuntimeError("not compiled")


@pytest.mark.parametrize("data, exp, word", [
    (np.zeros((2, 2)), None, "scalar_normal"),
    (np.ones((2, 2)) * 1j, None, "scalar_complex_scatter"),
    (np.ones(3) * 1j, None, "scalar_normal"),
    (np.zeros(3), sweep(0), "1d_normal"),
    (np.ones(3) * 1j, sweep(0), "1d_complex"),
    (np.ones((3, 2)) * 1j, sweep(0), "1d_complex_scatter"),
    (np.zeros((3, 2)), sweep(0), "unknown"),
    (np.zeros((3, 2), dtype=complex), sweep(0), "unknown"),
    (np.zeros((3, 2)), sweep(0, 1), "2d_normal"),
    (np.ones((3, 2, 2)) * 1j, sweep(0, 1), "2d_complex_scatter"),
    (np.zeros((3, 2, 2)), sweep(0, 1, 2), "3d_normal"),
    (np.zeros(3), sweep(0, 2), "1d_normal"),
    (np.zeros(3), sweep(1), "scalar_normal"),
    (np.zeros(3), NotCompiled(), "unknown"),
    (np.zeros(3), types.SimpleNamespace(compiled_sweep_dict=None), "unknown"),
])
def test_data_types(agent, data, exp, word):
    assert agent._get_data_type({"f": Field(data)}, exp, "f") == word


class Field:
    """A result field: reshape() gives its array."""

    def __init__(self, data):
        self.data = data

    def reshape(self):
        return self.data


class Refusing(Field):
    def __init__(self, data, error):
        super().__init__(data)
        self.error = error

    def reshape(self):
        raise self.error


@pytest.mark.parametrize("value, word", [
    (Refusing([1.0, 2.0, 3.0], ValueError("v")), "1d_normal"),
    (Refusing([1.0, 2.0, 3.0], TypeError("t")), "unknown"),
    ([1.0, 2.0, 3.0], "1d_normal"),
])
def test_data_type_conversions(agent, value, word):
    assert agent._get_data_type({"f": value}, sweep(0), "f") == word


def test_data_type_of_missing_field(agent):
    assert agent._get_data_type({}, None, "f") == "unknown"


# --- preview -----------------------------------------------------------------------------------

class FittingGroup:
    def __init__(self):
        self.minio = None
        self.submitted = []

    def submit_fitting_result(self, **kwargs):
        with open(kwargs["table_file"]) as f:
            kwargs["table"] = json.load(f)
        assert os.path.exists(kwargs["img_file"])
        self.submitted.append(kwargs)


def test_preview_submission(env, monkeypatch, tmp_path):
    monkeypatch.setattr(ExpAgent, "generate_and_upload_plot_image", env.real_preview)
    real = pusher
    fit_dir = tmp_path / "fit"
    fit_dir.mkdir()
    (fit_dir / "table_1234.json").write_text(json.dumps(
        {"tables": {"__EXPERIMENT_INFO__": {"columns": [], "rows": [], "indexes": {}}}}))
    monkeypatch.setattr(real, "get_job_run_detail",
                        lambda exp_id: {"space_id": 3, "create_time": 1700000000})
    monkeypatch.setattr(real, "get_fit_cache_dir", lambda *args: str(fit_dir))
    agent = ExpAgent("p", "g1", 5, str(env.cache), None, "agent-minio", record(1234, 0, 3))
    agent.group = FittingGroup()
    agent.exp_obj = sweep(0)
    result = real.Result(complete=False, final=False, chunk_id=0, item_id_start=0, data=None,
                         dims=[3])
    for i in range(3):
        result.put_data({"avg_iq/q01_amp": [i / 10], "avg_iq/q02_amp": [i * 1.0]})
    agent.result_obj = result
    font_size = real.plt.rcParams["font.size"]
    real.ExpAgent.generate_and_upload_plot_image(agent)
    (sent,) = agent.group.submitted
    table = sent.pop("table")
    assert sent == {"space_id": 3, "exp_id": 1234, "img_file": str(fit_dir / "plot_1234.png"),
                    "table_file": str(fit_dir / "table_1234.json"), "space_parameters": None,
                    "update_space": False}
    assert table["tables"]["__EXPERIMENT_INFO__"]["rows"] == [
        ["exp_id", "1234"], ["fields", "avg_iq/q01_amp,avg_iq/q02_amp"]]
    assert os.listdir(fit_dir) == []
    assert real.plt.rcParams["font.size"] == font_size
    assert agent.group.minio == "agent-minio"


@pytest.mark.parametrize("detail, message", [
    ({"create_time": 1}, "Cannot get space_id for exp_id 1234, skipping image upload"),
    ({"space_id": 3}, "Cannot get create_time for exp_id 1234, skipping image upload"),
])
def test_preview_without_record_fields(env, monkeypatch, capsys, detail, message):
    monkeypatch.setattr(ExpAgent, "generate_and_upload_plot_image", env.real_preview)
    monkeypatch.setattr(pusher, "get_job_run_detail", lambda exp_id: detail)
    agent = ExpAgent("p", "g1", 5, str(env.cache), None, None, record(1234, 0, 3))
    agent.group = FittingGroup()
    agent.generate_and_upload_plot_image()
    assert capsys.readouterr().out.rstrip().endswith(message)
    assert agent.group.submitted == []


def test_preview_panels_of_every_kind(env, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(ExpAgent, "generate_and_upload_plot_image", env.real_preview)
    monkeypatch.setattr(pusher, "get_job_run_detail",
                        lambda exp_id: {"space_id": 3, "create_time": 1})
    monkeypatch.setattr(pusher, "get_fit_cache_dir", lambda *args: str(tmp_path))
    agent = ExpAgent("p", "g1", 5, str(env.cache), None, None, record(1234, 0, 3))
    agent.group = FittingGroup()
    agent.exp_obj = sweep(0, 1)
    fields = {"full_iq/q1": Field(np.arange(6).reshape(3, 2) * (1 + 1j)),
              "full_iq/q2": Field(np.array([1 + 1j, 2 - 1j])),
              "full_iq/q3": Field(np.zeros(3)),
              "full_iq/q4": Field(np.array([], dtype=complex))}
    agent.result_obj = Fields(fields)
    agent.generate_and_upload_plot_image()
    out = capsys.readouterr().out
    assert "Field full_iq/q4 has empty data, skipping" in out
    assert "Error plotting" not in out
    assert len(agent.group.submitted) == 1

    grid = Fields({"avg_iq/a": Field(np.ones((3, 2))), "avg_iq/b": Field(np.ones((3, 2)) * 1j),
                   "state/s": Field(np.ones((3, 2, 2)) * 1j), "other": Field(np.zeros(2))})
    agent.result_obj = grid
    agent.generate_and_upload_plot_image()
    assert len(agent.group.submitted) == 2


# --- the preview beside a host program that plots ----------------------------------------------
#
# The preview draws on a figure of its own on the pusher thread and leaves pyplot's current
# figure, its figure list and rcParams alone, so figures the program draws at the same time
# come out whole.

EXAMPLE = Path(__file__).resolve().parents[3] / "examples" / "rabi_host_local.py"


class KeepingGroup:
    """Keeps the bytes of every submitted image."""

    def __init__(self):
        self.minio = None
        self.images = []

    def submit_fitting_result(self, **kwargs):
        with open(kwargs["img_file"], "rb") as f:
            self.images.append(f.read())


class Fields(dict):
    """Result fields whose keys() takes `hierarchy` as Result's does."""

    def keys(self, hierarchy=True):
        return list(dict.keys(self))


def fields_of_every_kind():
    rng = np.random.default_rng(7)
    return Fields({
        "avg_iq/a": Field(rng.normal(size=(3, 4)) * 1e-5),          # image and colour bar
        "avg_iq/b": Field(np.exp(1j * np.linspace(0, 3, 12)).reshape(3, 4)),
        "state/s": Field(np.linspace(0, 1e-4, 3)),                  # line
        "other": Field(np.array(0.5)),                              # value text
    })


@pytest.fixture
def preview_agent(monkeypatch, tmp_path):
    fit_dir = tmp_path / "fit"
    fit_dir.mkdir()
    monkeypatch.setattr(pusher, "get_job_run_detail",
                        lambda exp_id: {"space_id": 3, "create_time": 1})
    monkeypatch.setattr(pusher, "get_fit_cache_dir", lambda *args: str(fit_dir))
    monkeypatch.setattr(ExpAgent, "print", lambda self, *values, **options: None)
    agent = ExpAgent("p", "g1", 5, str(tmp_path), None, None,
                     {"exp_id": 77, "exp_json": {}, "priority": 1, "direct_exp_id": None,
                      "direct_line": False, "space_name": "s1", "compiled_sweep_len": [3]})
    agent.group = KeepingGroup()
    agent.exp_obj = sweep(0, 1)
    agent.result_obj = fields_of_every_kind()
    return agent


def program_figure(number):
    """A figure as a script draws it through pyplot's current figure: PNG bytes."""
    plt.figure(figsize=(4, 3))
    x = np.linspace(0, 1, 50)
    plt.plot(x, np.sin(x * (number + 1)), "o-", label=f"run {number}")
    plt.xlabel("drive amplitude")
    plt.ylabel("averaged I")
    plt.title(f"figure {number}")
    plt.legend()
    plt.tight_layout()
    out = io.BytesIO()
    plt.savefig(out, format="png", dpi=80)
    plt.close()
    return out.getvalue()


def pixels(png):
    return np.asarray(Image.open(io.BytesIO(png)))


def test_figures_drawn_beside_previews_are_pixel_equal(preview_agent):
    expected = [pixels(program_figure(n)) for n in range(30)]
    start = threading.Barrier(2)
    failures = []

    def previews():
        start.wait()
        try:
            for _ in range(10):
                preview_agent.generate_and_upload_plot_image()
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    thread = threading.Thread(target=previews)
    thread.start()
    start.wait()
    drawn, overlapped = [], 0
    for n in range(30):
        overlapped += thread.is_alive()
        drawn.append(pixels(program_figure(n)))
    thread.join()
    assert failures == []
    assert len(preview_agent.group.images) == 10
    assert overlapped > 0
    unequal = [n for n in range(30) if not np.array_equal(drawn[n], expected[n])]
    assert unequal == []


def test_a_preview_leaves_pyplot_and_rcparams_as_they_were(preview_agent):
    with matplotlib.rc_context({"font.size": 13}):
        mine = plt.figure()
        before = plt.get_fignums()
        try:
            thread = threading.Thread(target=preview_agent.generate_and_upload_plot_image)
            thread.start()
            thread.join()
            assert plt.gcf() is mine
            assert plt.get_fignums() == before
            assert matplotlib.rcParams["font.size"] == 13
        finally:
            plt.close(mine)
    (image,) = preview_agent.group.images
    shown = Image.open(io.BytesIO(image))
    # The size the preview had while it drew on pyplot's figure (4 x 4 inches at 100 dpi,
    # cut to what is drawn), under a default font size of 13.
    assert (shown.format, shown.size) == ("PNG", (409, 406))


def test_a_preview_draws_offset_texts_at_its_own_size(preview_agent):
    # A time-stamp panel carries an offset text ("+1.79858856e9") and the cell of an empty
    # field keeps its framed axes; drawn under the default font size of 10, the preview
    # equals the one drawn under the 8 that the process-wide setting once gave it.
    preview_agent.exp_obj = sweep(0)
    preview_agent.result_obj = Fields({
        "avg_iq/stamp": Field(1.79858856e9 + np.array([0.0, 0.4, 0.9])),
        "avg_iq/empty": Field(np.array([])),
        "avg_iq/a": Field(np.arange(12.0).reshape(3, 4) * 1e-5),
    })
    for size in (8, 10):
        with matplotlib.rc_context({"font.size": size}):
            preview_agent.generate_and_upload_plot_image()
    old, new = (pixels(image) for image in preview_agent.group.images)
    assert old.shape == new.shape and np.array_equal(old, new)


def test_a_preview_failing_to_save_leaves_no_figure_behind(preview_agent, monkeypatch, tmp_path):
    monkeypatch.setattr(pusher, "get_fit_cache_dir", lambda *args: str(tmp_path / "missing"))
    before = plt.get_fignums()
    with pytest.raises(FileNotFoundError):
        preview_agent.generate_and_upload_plot_image()
    assert plt.get_fignums() == before
    assert preview_agent.group.images == []


def whole_figure(path):
    """What is missing from the example's fit figure (6 x 4 inches at 100 dpi: opaque, a
    title, both axes with their tick labels and labels), or "whole"."""
    image = np.asarray(Image.open(path).convert("RGBA"))
    if image.shape != (400, 600, 4):
        return f"size {image.shape}"
    if image[..., 3].min() != 255:
        return "transparent pixels"
    dark = image[..., :3].max(axis=2) < 100
    regions = {"title": dark[:30, 150:450], "x label": dark[370:, 150:450],
               "y label": dark[100:300, :25], "x tick labels": dark[345:370, 40:590],
               "y tick labels": dark[30:345, 25:55]}
    for name, region in regions.items():
        if region.sum() < 40:
            return f"no {name}"
    if dark[:, 40:100].sum(axis=0).max() < 250:
        return "no left axis"
    if dark[300:370, :].sum(axis=1).max() < 450:
        return "no bottom axis"
    return "whole"


def test_the_example_draws_whole_figures(build_dir, tmp_path):
    """The example's fit figure is drawn on the main thread while the in-process host's
    pusher draws its preview; several runs at once (20 with SOLVARIN_LONG_SWEEP=1)."""
    runs = 20 if os.environ.get("SOLVARIN_LONG_SWEEP") == "1" else 4

    def run(number):
        home, data = tmp_path / f"home{number}", tmp_path / f"data{number}"
        home.mkdir()
        env = dict(os.environ, PYTHONPATH=str(build_dir / "python"), HOME=str(home))
        proc = subprocess.run([sys.executable, str(EXAMPLE), str(data)], env=env,
                              capture_output=True, text=True, timeout=180, cwd=str(home))
        assert proc.returncode == 0, proc.stdout + proc.stderr
        (figure,) = data.glob("rabi_fit_*[0-9].png")
        verdict = whole_figure(figure)
        shutil.rmtree(data, ignore_errors=True)
        return verdict

    with ThreadPoolExecutor(max_workers=min(runs, 5)) as pool:
        verdicts = list(pool.map(run, range(runs)))
    assert verdicts == ["whole"] * runs


PIECE_FILE_SIDES = r'''
import builtins, io, json, os, pickle, re, shutil, sys, tempfile, types
from solvarin_host_client.workers import pusher
from solvarin_host_client.workers.pusher import ExpAgent, PusherWorker

scenario = sys.argv[1]
base = tempfile.mkdtemp()
__import__("atexit").register(__import__("shutil").rmtree, base, True)  # leaves nothing behind
cache = os.path.join(base, "cache")
events, active = [], []


def hook(event, args):
    if active and event in ("tempfile.mkstemp", "open", "os.rename", "os.remove"):
        events.append([event, *args])


sys.addaudithook(hook)


def norm(value):
    return re.sub(r"tmp[a-z0-9_]{8}\.tmp", "tmpNAME.tmp", str(value)).replace(base, "BASE")


def side(library):
    shutil.rmtree(cache, ignore_errors=True)
    os.mkdir(cache)
    uploads, printed, statuses = [], [], []

    def chunk(**kw):
        with open(os.path.join(cache, "result_chunk_obj.vqres_chunk"), "rb") as f:
            uploads.append([kw["piece_id"], kw["piece_status"], kw["final_piece"],
                            f.read() == kw["data"]])

    pusher.get_group_detail = lambda name: {"organization_id": 5}
    pusher.get_cache_dir = lambda: cache
    pusher.get_minio_client = lambda **kw: "minio"
    pusher.upload_result_chunk_to_cache = chunk
    pusher.upload_job_run_status = lambda *args: statuses.append(list(args))
    pusher.check_terminate_signal = lambda *args, **kw: False
    pusher.DirectLineWorkerClient = lambda base: types.SimpleNamespace(close=lambda: None)
    ExpAgent.generate_and_upload_plot_image = lambda self: None
    ExpAgent._get_experiment_status = lambda self: "RUNNING"
    ExpAgent.print = lambda self, *values, **options: printed.append(" ".join(map(str, values)))
    real = (pusher.tempfile, pusher.os, builtins.open)
    if library:  # the same functions behind other objects: every step calls them
        pusher.tempfile = types.SimpleNamespace(mkstemp=tempfile.mkstemp)
        pusher.os = types.SimpleNamespace(close=os.close, replace=os.replace, remove=os.remove)
        builtins.open = lambda *args, **kwargs: io.open(*args, **kwargs)
    worker = PusherWorker("p", "g1")
    worker.print = lambda text: None
    if scenario == "missing folder":
        shutil.rmtree(cache)
    elif scenario == "target is a folder":
        os.makedirs(os.path.join(cache, "result_chunk_obj.vqres_chunk", "inside"))
    try:
        active.append(1)
        for step in range(2):
            worker.process_data(pickle.dumps({
                "exp_id": 42, "exp_json": {}, "priority": 1, "pos": [step], "steps": step,
                "total_steps": 2, "exp_options": {}, "space_name": "s1",
                "compiled_sweep_len": [2], "result": {"a": [step / 2]}, "direct_line": False,
                "direct_exp_id": None}))
    finally:
        active.clear()
        pusher.tempfile, pusher.os, builtins.open = real
        worker._cleanup_resources()
    found = sorted(os.listdir(cache)) if os.path.isdir(cache) else None
    # (a traceback through the library's Python frames also reads their source files)
    seen = [[norm(v) for v in event] for event in events if str(event[1]).startswith(cache)]
    events.clear()
    lines = [[norm(text.splitlines()[0]), norm(text.splitlines()[-1])] for text in printed
             if text.startswith("Exception")]
    return {"uploads": uploads, "statuses": statuses, "events": seen, "errors": lines,
            "files": found}


print(json.dumps([side(False), side(True)]))
'''


@pytest.mark.parametrize("scenario, errors, files", [
    ("uploads", [], ["result_chunk_obj.vqres_chunk"]),
    ("missing folder",
     [["Exception: [Errno 2] No such file or directory: 'BASE/cache/tmpNAME.tmp'",
       "FileNotFoundError: [Errno 2] No such file or directory: 'BASE/cache/tmpNAME.tmp'"]] * 2,
     None),
    ("target is a folder",
     [["Exception: [Errno 21] Is a directory: 'BASE/cache/tmpNAME.tmp' -> "
       "'BASE/cache/result_chunk_obj.vqres_chunk'",
       "IsADirectoryError: [Errno 21] Is a directory: 'BASE/cache/tmpNAME.tmp' -> "
       "'BASE/cache/result_chunk_obj.vqres_chunk'"]] * 2,
     ["result_chunk_obj.vqres_chunk"]),
])
def test_piece_file_steps_match_the_library_calls(run_snippet, tmp_path, scenario, errors, files):
    """A piece's temporary file, read-back and move give the library's audit events, errors and
    files whether the module's tempfile, os and open are the library's own or stand-ins."""
    script = tmp_path / "sides.py"
    script.write_text(PIECE_FILE_SIDES)
    out = run_snippet(f"import runpy, sys; sys.argv = ['sides', {scenario!r}]; "
                      f"runpy.run_path({str(script)!r}, run_name='__main__')")
    own, library = json.loads(out.stdout)
    assert own == library
    assert own["errors"] == errors and own["files"] == files
    if scenario == "uploads":
        assert own["uploads"] == [[0, "RUNNING", False, True], [1, "COMPLETE", True, True]]
        assert [event[0] for event in own["events"]] == [
            "tempfile.mkstemp", "open", "open", "os.rename", "open"] * 2
    else:
        assert own["uploads"] == [] and own["statuses"] == [[42, "ERROR"]]
        assert own["events"].count(["os.remove", "BASE/cache/tmpNAME.tmp", "-1"]) == (
            2 if files else 0)
