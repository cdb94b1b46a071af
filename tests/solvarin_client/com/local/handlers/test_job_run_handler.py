import os
import sqlite3
import types

import pytest

from solvarin_client.com.local import (command_backlog, local_db_schema, local_store,
                                       result_cache_merger)
from solvarin_client.com.local.handlers import chunk_cache_handler, job_run_handler

H = job_run_handler.handle


@pytest.fixture
def local(monkeypatch, write_settings):
    """Group g1 (org 1) with space s1, a merge recorder, the in-memory backlog."""
    write_settings(poll_block_timeout=0.05)
    monkeypatch.setattr(command_backlog, "_local_queue_instance",
                        command_backlog.LocalMemoryQueueClient())
    monkeypatch.setattr(command_backlog, "_scheduler_started", True)
    local_db_schema.ensure_schema()
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO device_group (device_group_name, organization_id, create_time) "
                     "VALUES ('g1', 1, 1)")
        space = conn.execute("INSERT INTO space (device_group_name, space_name) VALUES ('g1', 's1')"
                             ).lastrowid
    merges = []
    monkeypatch.setattr(job_run_handler, "upload_cached_results_to_minio_local",
                        lambda job_run_id: merges.append(job_run_id) or True)
    return types.SimpleNamespace(space=space, merges=merges)


def status_of(job_run_id):
    conn = local_store.create_connection()
    try:
        return conn.execute("SELECT status FROM job_run WHERE job_run_id = ?", (job_run_id,)).fetchone()[0]
    finally:
        conn.close()


def create(**fields):
    answer = H("/job_run/create_job_run", {"job_run_data": {"device_group_name": "g1", **fields}})
    return answer["data"]["job_run_id"]


def test_the_life_of_a_cancelled_run(local):
    answer = H("/job_run/create_job_run", {"job_run_data": {
        "device_group_name": " g1 ", "space_timestamp": "17", "resource_id": ""}})
    assert list(answer) == ["status", "data"] and answer["status"] == "ok"
    n = answer["data"]["job_run_id"]
    assert answer["data"] == {"job_run_id": n}
    poll = H("/job_run/pull_job_run", {"query": {"device_group_name": " g1 "}})
    assert poll["data"]["canceling_id_list"] == []
    record = poll["data"]["job_run"]
    assert list(record.items()) == [
        ("device_group_name", "g1"), ("space_name", "origin"), ("space_id", None),
        ("job_run_id", n), ("title", ""), ("description", ""), ("resource_id", 0),
        ("status", "HOST_DOWNLOADED"), ("organization_id", 1), ("source", "gui"),
        ("exp_folder_id", None), ("space_timestamp", 17), ("attempt", 1)]
    conn = local_store.create_connection()
    assert conn.execute("SELECT COUNT(*) FROM fleet_heartbeat").fetchone()[0] == 1
    conn.close()
    assert command_backlog.get_command_backlog().get_latest_heartbeat_for_ui("g1") is not None
    assert H("/job_run/terminate_task", {"query": {"job_run_id": n}}) == {"status": "ok", "data": True}
    assert H("/job_run/upload_pull_status", {"job_run_status": {
        "job_run_id": n, "attempt": 1}}) == {"status": "ok", "data": {}}
    assert H("/job_run/upload_job_run_status", {"job_run_status": {
        "job_run_id": n, "attempt": 1}}) == {"status": "ok", "data": {}}
    assert status_of(n) == "CANCELING"
    assert H("/job_run/pull_job_run", {"query": {"device_group_name": "g1"}}) == {
        "status": "ok", "data": {"job_run": None, "canceling_id_list": [n]}}
    assert H("/job_run/upload_job_run_status", {"job_run_status": {
        "job_run_id": str(n), "status": "CANCELED"}}) == {"status": "ok", "data": {}}
    assert status_of(n) == "CANCELED" and local.merges == [n] and type(local.merges[0]) is int
    assert H("/job_run/terminate_task", {"query": {"job_run_id": n}}) == {"status": "ok", "data": True}
    assert status_of(n) == "CANCELED"
    progress = H("/job_run/get_job_run_progress", {"query": {"job_run_id": n}})
    assert progress == {"status": "ok", "data": {"status": "CANCELED", "progress": "0%"}}


@pytest.mark.parametrize("path, body, msg", [
    ("/job_run/create_job_run", {"job_run_data": {"device_group_name": "  "}}, "device_group_name 不能为空"),
    ("/job_run/create_job_run", {}, "device_group_name 不能为空"),
    ("/job_run/terminate_task", {"query": {}}, "job_run_id 不能为空"),
    ("/job_run/terminate_task", {"query": {"job_run_id": 999}}, "实验不存在"),
    ("/job_run/upload_pull_status", {"job_run_status": {"job_run_id": None}}, "job_run_id 不能为空"),
    ("/job_run/upload_pull_status", {"job_run_status": {"job_run_id": ""}}, "实验不存在"),
    ("/job_run/upload_job_run_status", {"job_run_status": {"job_run_id": 0}}, "job_run_id 不能为空"),
    ("/job_run/upload_job_run_status", {"job_run_status": {"job_run_id": 42}}, "实验不存在"),
    ("/job_run/get_job_run_msg", {}, "job_run_id 不能为空"),
    ("/job_run/get_job_run_progress", {"query": {"job_run_id": 0}}, "job_run_id 不能为空"),
    ("/job_run/get_job_run_progress", {"query": {"job_run_id": 42}}, "实验不存在: 42"),
    ("/job_run/create_cali_session", {}, "本地模式暂不支持: /job_run/create_cali_session"),
    ("/job_run/get_job_run_detail/", {}, "本地模式暂不支持: /job_run/get_job_run_detail/"),
    ("", {}, "本地模式暂不支持: "),
])
def test_refusals(local, path, body, msg):
    assert H(path, body) == {"status": "error", "msg": msg}


def test_errors_are_raised_not_answered(local):
    text = "Argument 'post_data' has incorrect type (expected dict, got list)"
    with pytest.raises(TypeError, match=text.replace("(", r"\(").replace(")", r"\)")):
        H("/job_run/pull_job_run", [])
    with pytest.raises(TypeError, match="post_data"):
        job_run_handler._create_job_run(post_data=[])
    # A run of a group that does not exist is refused before the insert.
    assert H("/job_run/create_job_run", {"job_run_data": {"device_group_name": "zz"}}) == {
        "status": "error", "msg": "设备组不存在: zz"}
    conn = local_store.get_connection()
    assert conn.execute("SELECT COUNT(*) FROM job_run").fetchone()[0] == 0
    assert not conn.in_transaction
    with pytest.raises(TypeError):
        H("/job_run/get_job_run_msg", {"job_run_msg": [1]})


def test_the_poll_hands_out_the_oldest_queued_run(local, monkeypatch):
    import time
    clock = iter(range(100, 200))
    monkeypatch.setattr(time, "time", lambda: float(next(clock)))
    first, second = create(), create(space_id=local.space, source="", description=None)
    with local_store.get_session() as conn:
        conn.execute("UPDATE job_run SET create_time = 5, status = 'SERVICE_PENDING' WHERE job_run_id = ?",
                     (second,))
    got = H("/job_run/pull_job_run", {"query": {"device_group_name": "g1"}})["data"]["job_run"]
    assert (got["job_run_id"], got["space_name"], got["source"], got["description"]) == (
        second, "s1", "SDK", "")
    assert H("/job_run/pull_job_run", {"query": {"device_group_name": "g1"}})["data"]["job_run"][
        "job_run_id"] == first
    assert H("/job_run/pull_job_run", {"query": {}}) == {
        "status": "ok", "data": {"job_run": None, "canceling_id_list": []}}


@pytest.mark.parametrize("reports, stored, merges", [
    ([None], "RUNNING", 0),
    (["complete"], "complete", 0),
    (["RUNNING", "COMPLETE", "COMPLETE"], "COMPLETE", 1),
    (["COMPLETE", "ERROR"], "ERROR", 2),
    (["TIMEOUT"], "TIMEOUT", 1),
])
def test_status_reports(local, reports, stored, merges):
    n = create()
    for status in reports:
        H("/job_run/upload_job_run_status", {"job_run_status": {"job_run_id": n, "status": status}})
    assert status_of(n) == stored and len(local.merges) == merges


@pytest.mark.parametrize("stored, after", [
    ("HOST_DOWNLOADED", "SERVICE_PENDING"), ("RUNNING", "SERVICE_PENDING"),
    ("CANCELING", "CANCELING"), ("COMPLETE", "COMPLETE"), ("SERVICE_QUEUING", "SERVICE_QUEUING"),
])
def test_a_host_hands_back_only_a_run_it_holds(local, stored, after):
    # A stopping host hands back (SERVICE_PENDING) each run it took and did not finish: the run
    # is queued again without what the attempt left; any other run keeps all it has.
    n, other = create(), create()
    for run in (n, other):
        assert chunk_cache_handler.handle("/result_cache/upload_chunk", {"upload_data": {
            "job_run_id": run, "piece_id": 0, "data_base64": "AAEC", "progress": "1/41",
            "piece_status": "RUNNING"}})["status"] == "ok"
    with local_store.get_session() as conn:
        conn.execute("UPDATE job_run SET status = ? WHERE job_run_id = ?", (stored, n))
    assert H("/job_run/upload_job_run_status", {"job_run_status": {
        "job_run_id": n, "status": "SERVICE_PENDING"}}) == {"status": "ok", "data": {}}
    assert status_of(n) == after and status_of(other) == "RUNNING" and local.merges == []
    root = result_cache_merger._result_cache_root()
    conn = local_store.create_connection()
    try:
        pieces = {run: [tuple(row) for row in conn.execute(
            "SELECT piece_id FROM job_run_result WHERE job_run_id = ?", (run,))]
            for run in (n, other)}
        progress = conn.execute("SELECT progress FROM job_run WHERE job_run_id = ?",
                                (n,)).fetchone()[0]
    finally:
        conn.close()
    assert pieces[other] == [(0,)] and (root / str(other) / "0").is_file()
    if after != "SERVICE_PENDING":
        assert pieces[n] == [(0,)] and (root / str(n) / "0").is_file() and progress == "1/41"
        return
    assert pieces[n] == [] and not (root / str(n)).exists() and progress == "0%"
    pulled = H("/job_run/pull_job_run", {"query": {"device_group_name": "g1"}})["data"]["job_run"]
    assert pulled["job_run_id"] == n


def pull():
    return H("/job_run/pull_job_run", {"query": {"device_group_name": "g1"}})["data"]["job_run"]


def report(n, status, **more):
    return H("/job_run/upload_job_run_status", {"job_run_status": {
        "job_run_id": n, "status": status, **more}})


def piece(n, piece_id, status="RUNNING", final=False, data="AAEC", **more):
    return chunk_cache_handler.handle("/result_cache/upload_chunk", {"upload_data": {
        "job_run_id": n, "piece_id": piece_id, "data_base64": data,
        "progress": f"{piece_id + 1}/3", "piece_status": status, "final_piece": final, **more}})


def cached(n):
    """The run's piece rows and the piece files of its cache folder."""
    conn = local_store.create_connection()
    try:
        rows = [row[0] for row in conn.execute(
            "SELECT piece_id FROM job_run_result WHERE job_run_id = ? ORDER BY piece_id", (n,))]
    finally:
        conn.close()
    folder = result_cache_merger._result_cache_root() / str(n)
    return rows, sorted(int(p.name) for p in folder.glob("*") if p.name.isdigit())


OK = {"status": "ok", "data": {}}


@pytest.fixture
def merges_of_pieces(local, monkeypatch):
    monkeypatch.setattr(chunk_cache_handler, "upload_cached_results_to_minio_local",
                        lambda job_run_id: local.merges.append(job_run_id) or True)
    return local


def test_a_hand_back_of_an_attempt_that_ended_leaves_the_next_holders_run(merges_of_pieces):
    # A takes the run and hands it back; B takes it, runs it and sends two pieces; A's
    # hand-back comes again: B keeps the run, its pieces and their files, and completes it.
    local = merges_of_pieces
    n = create()
    taken = pull()
    assert (taken["job_run_id"], taken["attempt"]) == (n, 1) and "gone_holder_pid" not in taken
    assert report(n, "SERVICE_PENDING", attempt=1) == OK and status_of(n) == "SERVICE_PENDING"
    assert pull()["attempt"] == 2
    assert report(n, "RUNNING", attempt=2) == OK
    assert [piece(n, i, attempt=2)["status"] for i in (0, 1)] == ["ok", "ok"]
    ended = (f"Not the holder of job run {n}: attempt 1 ended, the run is at attempt 2; "
             "the report changes nothing")
    assert report(n, "SERVICE_PENDING", attempt=1) == {"status": "error", "msg": ended}
    assert report(n, "ERROR", attempt=1) == {"status": "error", "msg": ended}
    assert status_of(n) == "RUNNING" and cached(n) == ([0, 1], [0, 1])
    assert pull() is None  # not handed out while B holds it
    assert piece(n, 2, "COMPLETE", True, attempt=2)["status"] == "ok"
    assert status_of(n) == "COMPLETE" and cached(n) == ([0, 1, 2], [0, 1, 2])
    assert local.merges == [n]
    # Once handed back, the run is held by no one: the attempt's own late words change nothing.
    m = create()
    assert pull()["attempt"] == 1 and report(m, "SERVICE_PENDING", attempt=1) == OK
    released = (f"Not the holder of job run {m}: no host holds it (handed back); "
                "the report changes nothing")
    for late in (report(m, "RUNNING"), piece(m, 0), report(m, "SERVICE_PENDING", attempt=1)):
        assert late == {"status": "error", "msg": released}
    assert status_of(m) == "SERVICE_PENDING" and cached(m) == ([], [])


# A host in another process: takes the queued run, sends a piece, then waits to be killed.
HOLDER = """
import os, sys
os.environ["VQ_COMMAND_BACKLOG"] = "memory"
from solvarin_client.com.local.handlers import chunk_cache_handler, job_run_handler
record = job_run_handler.handle("/job_run/pull_job_run", {"query": {"device_group_name": "g1"}})
n, attempt = record["data"]["job_run"]["job_run_id"], record["data"]["job_run"]["attempt"]
chunk_cache_handler.handle("/result_cache/upload_chunk", {"upload_data": {
    "job_run_id": n, "piece_id": 0, "data_base64": "AAEC", "progress": "1/3",
    "piece_status": "RUNNING", "attempt": attempt}})
print(os.getpid(), flush=True)
sys.stdin.read()
"""


@pytest.fixture
def held_elsewhere(local, build_dir):
    """A run held by a host in a child process, which lives until the test kills it."""
    import os, select, subprocess, sys
    n = create()
    env = dict(os.environ, PYTHONPATH=str(build_dir / "python"))
    child = subprocess.Popen([sys.executable, "-c", HOLDER], env=env, text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert select.select([child.stdout], [], [], 60)[0], "the child took nothing"
        assert int(child.stdout.readline()) == child.pid
        assert status_of(n) == "RUNNING" and cached(n) == ([0], [0])
        yield types.SimpleNamespace(run=n, child=child)
    finally:
        child.kill()
        child.wait(timeout=20)


@pytest.mark.parametrize("send, after", [
    pytest.param(lambda n: report(n, "SERVICE_PENDING"), "RUNNING", id="hand-back"),
    pytest.param(lambda n: report(n, "RUNNING"), "RUNNING", id="status"),
    pytest.param(lambda n: H("/job_run/upload_pull_status", {"job_run_status": {
        "job_run_id": n}}), "RUNNING", id="download report"),
    pytest.param(lambda n: piece(n, 1, "COMPLETE", True), "RUNNING", id="cached piece"),
    pytest.param(lambda n: H("/job_run/upload_result", {"job_run_result": {
        "job_run_id": n, "resource_id": 1, "piece_id": 1, "piece_status": "COMPLETE"}}),
        "RUNNING", id="stored piece"),
    # A final status is a signal's report, which any host of the folder makes.
    pytest.param(lambda n: report(n, "CANCELED"), "CANCELED", id="final status"),
])
def test_a_run_held_by_a_live_host_takes_reports_from_it_alone(held_elsewhere, send, after):
    n = held_elsewhere.run
    answer = send(n)
    if after == "RUNNING":
        assert answer == {"status": "error", "msg": (
            f"Not the holder of job run {n}: attempt 1 holds it and the report names no "
            "attempt; the report changes nothing")}
    else:
        assert answer["status"] == "ok"
    assert status_of(n) == after and cached(n) == ([0], [0])


@pytest.mark.parametrize("holder, handed_back", [
    ("alive", False), ("gone", True), ("gone, of another boot", False)])
def test_a_run_of_a_host_that_is_gone_goes_back_at_the_next_poll(held_elsewhere, holder,
                                                                  handed_back):
    n, child = held_elsewhere.run, held_elsewhere.child
    if holder.startswith("gone"):
        child.kill()
        child.wait(timeout=20)
    if holder.endswith("boot"):
        # A host of another machine sharing the folder: its process cannot be judged here.
        with local_store.get_session() as conn:
            conn.execute("UPDATE job_run SET holder_boot = 'another-boot' WHERE job_run_id = ?",
                         (n,))
    taken = pull()
    if not handed_back:
        assert taken is None and status_of(n) == "RUNNING" and cached(n) == ([0], [0])
        return
    assert (taken["job_run_id"], taken["attempt"], taken["gone_holder_pid"]) == (n, 2, child.pid)
    assert status_of(n) == "HOST_DOWNLOADED" and cached(n) == ([], [])
    # The note is for the one take that follows.
    assert report(n, "SERVICE_PENDING", attempt=2) == OK
    again = pull()
    assert again["attempt"] == 3 and "gone_holder_pid" not in again


def test_a_poll_at_the_descriptor_limit_keeps_a_live_hosts_run(held_elsewhere, caplog):
    # /proc/<pid>/stat cannot be opened (EMFILE): the holder is not judged gone.
    import resource
    n = held_elsewhere.run
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    fd = os.open(os.devnull, os.O_RDONLY)
    os.close(fd)
    resource.setrlimit(resource.RLIMIT_NOFILE, (fd, hard))
    try:
        taken = pull()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert taken is None and status_of(n) == "RUNNING" and cached(n) == ([0], [0])
    assert any("judged by their lease" in r.getMessage() for r in caplog.records)


# --- attempts, results and leases with the real merge ---------------------------------------

def chunk(start, stop, plus=0.0):
    """A piece of items start..stop-1 of a 10-item sweep, valued item + plus, as base64."""
    import base64, tempfile
    from solvarin_client.experiment.result import Result
    r = Result(complete=False, final=False, chunk_id=0, item_id_start=start, data=None,
               dims=[10, 1, 1])
    r.put_data({"amp": [float(i) + plus for i in range(start, stop)]})
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "piece.vqres")
        r.save_to_file(path)
        with open(path, "rb") as f:
            return base64.b64encode(f.read()).decode()


PIECES = [(0, 3), (3, 6), (6, 9), (9, 10)]


class ObjectStore:
    """The object store of the merges: each upload a file of `folder`."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir()

    def get_minio_client(self, **kwargs):
        return self

    def object_path(self, bucket_name, object_key):
        return self.folder / object_key.replace("/", "-")

    def upload(self, **kwargs):
        key = f"res/{len(list(self.folder.iterdir())) + 1}-{os.urandom(4).hex()}"
        self.object_path("results", key).write_bytes(kwargs["data"])
        return {"bucket_name": "results", "object_key": key}

    def download(self, address):
        path = self.object_path(**address)
        if not path.exists():  # stored by a process that merged with the real store
            from solvarin_client.com.local.handlers import object_store_handler
            path = object_store_handler.get_local_object_path(
                address["bucket_name"], address["object_key"])
        with open(path, "rb") as f:
            return f.read()


@pytest.fixture
def merged(local, monkeypatch, tmp_path):
    """Real merges (status reports and pieces), their objects in files of tmp_path/objects."""
    store = ObjectStore(tmp_path / "objects")
    monkeypatch.setattr(job_run_handler, "upload_cached_results_to_minio_local",
                        result_cache_merger.upload_cached_results_to_minio_local)
    monkeypatch.setattr(result_cache_merger, "get_minio_client", store.get_minio_client)
    for module in (result_cache_merger, job_run_handler):
        monkeypatch.setattr(module, "get_local_object_path", store.object_path)
    return store


def result_values(n, store):
    """The values of the run's stored result, as its piece rows name it (one result)."""
    import json, tempfile
    from solvarin_client.experiment.result import Result
    conn = local_store.create_connection()
    try:
        uris = {row[0] for row in conn.execute(
            "SELECT s.uri FROM job_run_result r JOIN resource s ON s.resource_id = r.resource_id "
            "WHERE r.job_run_id = ? AND s.file_type = 'result'", (n,))}
    finally:
        conn.close()
    (uri,) = uris
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "result.vqres")
        with open(path, "wb") as f:
            f.write(store.download(json.loads(uri)))
        return list(Result.load_from_file(path)["amp"])


def stored_results():
    conn = local_store.create_connection()
    try:
        return conn.execute("SELECT COUNT(*) FROM resource WHERE file_type = 'result'").fetchone()[0]
    finally:
        conn.close()


def run_attempt(n, attempt, pieces=PIECES, plus=0.0):
    """The attempt's reports: RUNNING, its pieces (the last one COMPLETE) and COMPLETE."""
    assert report(n, "RUNNING", attempt=attempt) == OK
    for i, (start, stop) in enumerate(pieces):
        last = i == len(pieces) - 1
        answer = piece(n, i, "COMPLETE" if last else "RUNNING", last, chunk(start, stop, plus),
                       attempt=attempt)
        assert answer["status"] == "ok", answer
    assert report(n, "COMPLETE", attempt=attempt) == OK


LATE_REPORTS = {
    "piece": lambda n: piece(n, 1, data=chunk(3, 6, 1000.0), attempt=1),
    "final piece": lambda n: piece(n, 3, "COMPLETE", True, chunk(9, 10, 1000.0), attempt=1),
    "stored piece": lambda n: H("/job_run/upload_result", {"job_run_result": {
        "job_run_id": n, "resource_id": 1, "piece_id": 1, "piece_status": "RUNNING",
        "attempt": 1}}),
    "RUNNING": lambda n: report(n, "RUNNING", attempt=1),
    "CANCELED": lambda n: report(n, "CANCELED", attempt=1),
    "ERROR": lambda n: report(n, "ERROR", attempt=1),
    "COMPLETE": lambda n: report(n, "COMPLETE", attempt=1),
    "download report": lambda n: H("/job_run/upload_pull_status", {"job_run_status": {
        "job_run_id": n, "attempt": 1}}),
    "hand-back": lambda n: report(n, "SERVICE_PENDING", attempt=1),
}


@pytest.mark.parametrize("late", LATE_REPORTS)
def test_a_late_report_of_an_ended_attempt_changes_nothing(merged, late):
    # Host 1 takes the run, sends piece 0 and hands it back; host 2 takes attempt 2 and runs
    # it; host 1's late report, sent before and after host 2's piece 1, is refused both times
    # and the COMPLETE result holds attempt 2's values only.
    n = create()
    assert pull()["attempt"] == 1
    assert piece(n, 0, data=chunk(0, 3, 1000.0), attempt=1)["status"] == "ok"
    assert report(n, "SERVICE_PENDING", attempt=1) == OK
    assert pull()["attempt"] == 2
    ended = {"status": "error", "msg": (
        f"Not the holder of job run {n}: attempt 1 ended, the run is at attempt 2; "
        "the report changes nothing")}
    assert report(n, "RUNNING", attempt=2) == OK
    assert piece(n, 0, data=chunk(0, 3), attempt=2)["status"] == "ok"
    assert LATE_REPORTS[late](n) == ended
    assert piece(n, 1, data=chunk(3, 6), attempt=2)["status"] == "ok"
    assert LATE_REPORTS[late](n) == ended
    assert status_of(n) == "RUNNING" and cached(n) == ([0, 1], [0, 1])
    run_attempt_rest = PIECES[2:]
    for i, (start, stop) in enumerate(run_attempt_rest, start=2):
        last = i == len(PIECES) - 1
        assert piece(n, i, "COMPLETE" if last else "RUNNING", last, chunk(start, stop),
                     attempt=2)["status"] == "ok"
    assert status_of(n) == "COMPLETE"
    assert result_values(n, merged) == [float(i) for i in range(10)]
    assert stored_results() == 1


FORKED_HOST = """
import json, os, sys
os.environ["VQ_COMMAND_BACKLOG"] = "memory"
from solvarin_client.com.local.handlers import chunk_cache_handler, job_run_handler
n, attempt, pieces, objects = json.loads(sys.argv[1])
if objects:  # the test's object store, as the parent's merges use it
    from solvarin_client.com.local import result_cache_merger
    class Store:
        def upload(self, **kwargs):
            key = "res/child"
            with open(os.path.join(objects, "res-child"), "wb") as f:
                f.write(kwargs["data"])
            return {"bucket_name": "results", "object_key": key}
    result_cache_merger.get_minio_client = lambda **kwargs: Store()
H = job_run_handler.handle
answers = [H("/job_run/upload_job_run_status", {"job_run_status": {
    "job_run_id": n, "status": "RUNNING", "attempt": attempt}})]
for i, (data, last) in enumerate(pieces):
    answers.append(chunk_cache_handler.handle("/result_cache/upload_chunk", {"upload_data": {
        "job_run_id": n, "piece_id": i, "data_base64": data, "progress": f"{i + 1}/4",
        "piece_status": "COMPLETE" if last else "RUNNING", "final_piece": last,
        "attempt": attempt}}))
answers.append(H("/job_run/upload_result", {"job_run_result": {
    "job_run_id": n, "resource_id": 1, "piece_id": 9, "piece_status": "RUNNING",
    "attempt": attempt}}))
answers.append(H("/job_run/upload_job_run_status", {"job_run_status": {
    "job_run_id": n, "status": "COMPLETE", "attempt": attempt}}))
print(json.dumps([a["status"] for a in answers]), flush=True)
"""


@pytest.mark.parametrize("how", ["os.fork", "a new interpreter"])
def test_a_child_given_the_attempt_reports_as_its_host(merged, build_dir, how):
    # The process that took the run hands its reporting to a child, which names the attempt:
    # every report is taken and the result holds the child's pieces. (The stored piece names
    # a resource of the folder; the last piece goes before it, so the merge holds the four.)
    import json, subprocess, sys
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO resource (file_name, uri, file_type) VALUES ('p', 'x', 'piece')")
    n = create()
    attempt = pull()["attempt"]
    pieces = [(chunk(a, b), i == len(PIECES) - 1) for i, (a, b) in enumerate(PIECES)]
    argument = json.dumps([n, attempt, pieces, None if how == "os.fork" else str(merged.folder)])
    if how == "os.fork":
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: reports, writes its answers, ends without pytest's exit
            try:
                os.close(read)
                sys.argv = ["host", argument]
                with os.fdopen(write, "w") as out:
                    sys.stdout = out
                    exec(FORKED_HOST, {"__name__": "__main__"})
            finally:
                os._exit(0)
        os.close(write)
        with os.fdopen(read) as answers:
            text = answers.read()
        os.waitpid(pid, 0)
    else:
        env = dict(os.environ, PYTHONPATH=str(build_dir / "python"))
        text = subprocess.run([sys.executable, "-c", FORKED_HOST, argument], env=env,
                              capture_output=True, text=True, timeout=120, check=True).stdout
    assert json.loads(text) == ["ok"] * 7
    assert status_of(n) == "COMPLETE"
    assert result_values(n, merged) == [float(i) for i in range(10)]


def test_the_next_attempt_of_a_run_merged_once_completes_with_its_own_steps(merged):
    # Attempt 1 completes (merged once), a late piece of it turns the run RUNNING again and
    # its host hands it back: the next attempt starts from nothing, and its result and no
    # other stays.
    n = create()
    assert pull()["attempt"] == 1
    run_attempt(n, 1, plus=1000.0)
    assert result_values(n, merged) == [i + 1000.0 for i in range(10)]
    first_objects = set(merged.folder.iterdir())
    assert piece(n, 4, data=chunk(9, 10, 1000.0), attempt=1)["status"] == "ok"
    assert status_of(n) == "RUNNING"
    assert report(n, "SERVICE_PENDING", attempt=1) == OK
    assert cached(n) == ([], []) and stored_results() == 0
    assert not first_objects & set(merged.folder.iterdir())
    assert pull()["attempt"] == 2
    run_attempt(n, 2, pieces=[(0, 4), (4, 7), (7, 10)])
    assert status_of(n) == "COMPLETE" and cached(n)[0] == [0, 1, 2]
    assert result_values(n, merged) == [float(i) for i in range(10)]
    assert stored_results() == 1


class Clock:
    """The handlers' wall clock, moved on by the test."""

    def __init__(self):
        import time
        self.now = time.time()

    def time(self):
        return self.now


@pytest.fixture
def clock(local, monkeypatch):
    clock = Clock()
    for module in (job_run_handler, chunk_cache_handler):
        monkeypatch.setattr(module, "time", clock)
    return clock


def pull_holding(*held):
    return H("/job_run/pull_job_run", {"query": {
        "device_group_name": "g1", "held": [list(pair) for pair in held]}})["data"]["job_run"]


HOLDERS = {
    # A host of another pid namespace (a container): its process cannot be judged here.
    "another pid namespace": "UPDATE job_run SET holder_pid_ns = holder_pid_ns + 1",
    # A process that could not read its own identity recorded none.
    "no identity": "UPDATE job_run SET holder_pid = NULL, holder_start = NULL, "
                   "holder_boot = NULL, holder_pid_ns = NULL",
    # A host object dropped without its stop in this process, which lives on.
    "this process": None,
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_holder_that_neither_polls_nor_reports_loses_its_run_to_the_lease(clock, holder):
    n = create()
    assert pull()["attempt"] == 1
    assert piece(n, 0, attempt=1)["status"] == "ok"
    if HOLDERS[holder]:
        with local_store.get_session() as conn:
            conn.execute(HOLDERS[holder])
    clock.now += 59
    assert pull() is None and status_of(n) == "RUNNING" and cached(n) == ([0], [0])
    clock.now += 2
    taken = pull()
    assert (taken["job_run_id"], taken["attempt"]) == (n, 2)
    assert taken["handed_back"] == ("its holder (attempt 1) neither polled nor reported "
                                    "for 60.0 s")
    assert cached(n) == ([], [])
    assert piece(n, 1, attempt=1)["msg"].endswith(
        "attempt 1 ended, the run is at attempt 2; the report changes nothing")


def test_a_holder_that_polls_or_reports_keeps_its_run(clock):
    # A host whose stage runs one long step polls meanwhile, naming the runs it holds; another
    # host's polls hand nothing out, however long the step.
    n, other = create(), create()
    assert pull()["attempt"] == 1 and pull()["attempt"] == 1
    for _ in range(10):
        clock.now += 50
        assert pull_holding((n, 1), (other, 7)) is None
        assert report(other, "RUNNING", attempt=1) == OK
    assert status_of(n) == "HOST_DOWNLOADED" and status_of(other) == "RUNNING"
    clock.now += 61
    assert pull()["job_run_id"] == n and pull()["job_run_id"] == other


def test_a_run_taken_by_a_build_without_holders_is_handed_back_after_the_lease(clock):
    # A folder of the build before holders: the run taken there (attempt 0, no holder) and
    # its host killed; today's build opens it.
    n, m = create(), create()
    with local_store.get_session() as conn:
        conn.execute("UPDATE job_run SET status = 'RUNNING' WHERE job_run_id IN (?, ?)", (n, m))
    assert pull() is None
    clock.now += 30
    # A host of that build goes on reporting on m (naming no attempt): m stays its own.
    assert report(m, "RUNNING") == OK
    assert piece(m, 0)["status"] == "ok"
    clock.now += 31
    taken = pull()
    assert (taken["job_run_id"], taken["attempt"]) == (n, 1) and "neither polled" in taken["handed_back"]
    assert pull() is None and status_of(m) == "RUNNING"
    clock.now += 61
    assert pull_holding((n, 1))["job_run_id"] == m  # n's new holder polls, and keeps it


def test_the_old_build_taking_a_handed_back_run_is_judged_by_the_lease(clock):
    # A build without holders takes a run today's build handed back (attempt 1, no holder):
    # its host's reports, which name no attempt, are taken; once it stops, the lease ends it.
    n = create()
    assert pull()["attempt"] == 1 and report(n, "SERVICE_PENDING", attempt=1) == OK
    assert report(n, "RUNNING") == {"status": "error", "msg": (
        f"Not the holder of job run {n}: no host holds it (handed back); "
        "the report changes nothing")}
    with local_store.get_session() as conn:  # that build's take
        conn.execute("UPDATE job_run SET status = 'HOST_DOWNLOADED' WHERE job_run_id = ?", (n,))
    assert pull() is None
    assert report(n, "RUNNING") == OK and piece(n, 0)["status"] == "ok"
    clock.now += 61
    assert pull()["attempt"] == 2


def test_reads(local):
    n, other = create(), create()
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO job_run_message (job_run_id, timestamp, message_level, message) "
                     "VALUES (?, 9, NULL, NULL), (?, 1, 'warn', 'w')", (n, n))
        conn.execute("UPDATE job_run SET status = ' finished ', progress = NULL WHERE job_run_id = ?", (n,))
        for picture in (1, 2):
            fid = conn.execute("INSERT INTO fitting_result (create_time) VALUES (?)",
                               (picture,)).lastrowid
            conn.execute("INSERT INTO fitting_result_mapping (fitting_result_id, job_run_id) VALUES (?, ?)",
                         (fid, n))
        conn.execute("INSERT INTO fitting_result_mapping (fitting_result_id, job_run_id) VALUES (?, ?)",
                     (fid, other))
    msgs = H("/job_run/get_job_run_msg", {"job_run_msg": {"job_run_id": n}})["data"]
    assert [(m["timestamp"], m["message_level"], m["message"]) for m in msgs] == [(9, "info", ""), (1, "warn", "w")]
    assert H("/job_run/get_job_run_msg", {"job_run_msg": {"job_run_id": 0}}) == {"status": "ok", "data": []}
    assert H("/job_run/get_job_run_progress", {"query": {"job_run_id": n}})["data"] == {
        "status": "COMPLETE", "progress": ""}
    [entry] = H("/job_run/get_fitting_result", {"fitting_query": {"job_run_id": [n, 999]}})["data"]
    assert list(entry) == ["fitting_result_id", "space_id", "big_picture_id", "small_picture_id",
                           "data_id", "create_uid", "create_time", "exp_id_list"]
    assert entry["create_time"] == 2 and sorted(entry["exp_id_list"]) == [n, other]
    assert H("/job_run/get_fitting_result", {"fitting_query": {}}) == {"status": "ok", "data": []}
    with pytest.raises(TypeError):
        H("/job_run/get_fitting_result", {"fitting_query": {"job_run_id": 1.5}})


def test_fitting_ids_as_text_are_one_id(local):
    ids = [create() for _ in range(12)]
    with local_store.get_session() as conn:
        for job in (ids[0], ids[1], ids[11]):
            fid = conn.execute("INSERT INTO fitting_result (create_time) VALUES (?)", (job,)).lastrowid
            conn.execute("INSERT INTO fitting_result_mapping (fitting_result_id, job_run_id) VALUES (?, ?)",
                         (fid, job))
    answer = H("/job_run/get_fitting_result", {"fitting_query": {"job_run_id": "12"}})
    assert [e["exp_id_list"] for e in answer["data"]] == [[12]]


def test_pieces_upload_and_merge(local):
    m = create()
    piece = {"job_run_id": str(m), "piece_status": None, "final_piece": "false", "piece_id": 3}
    assert H("/job_run/upload_result", {"job_run_result": piece}) == {"status": "ok", "data": {}}
    [stored] = H("/job_run/get_job_run_result", {"job_run_query": {"job_run_id": str(m)}})["data"]
    assert stored["final_piece"] is True and stored["piece_status"] is None and local.merges == []
    assert list(stored) == ["job_run_result_id", "job_run_id", "upload_timestamp", "resource_id",
                            "progress", "piece_id", "piece_start", "piece_end", "piece_status",
                            "final_piece"]
    H("/job_run/upload_result", {"job_run_result": {**piece, "piece_status": "COMPLETE",
                                                     "progress": "100%"}})
    assert local.merges == [m] and type(local.merges[0]) is int
    assert status_of(m) == "COMPLETE"
    assert H("/job_run/get_job_run_progress", {"query": {"job_run_id": m}})["data"] == {
        "status": "COMPLETE", "progress": "100%"}
    assert H("/job_run/upload_result", {"job_run_result": {"job_run_id": 999}}) == {
        "status": "error", "msg": "实验不存在"}


def test_a_cancelling_run_keeps_its_status_against_pieces(local):
    n = create()
    H("/job_run/terminate_task", {"query": {"job_run_id": n}})
    H("/job_run/upload_result", {"job_run_result": {"job_run_id": n, "piece_status": "RUNNING",
                                                     "progress": "5%"}})
    assert status_of(n) == "CANCELING"
    assert H("/job_run/get_job_run_progress", {"query": {"job_run_id": n}})["data"] == {
        "status": "CANCELING", "progress": "5%"}
    H("/job_run/upload_result", {"job_run_result": {"job_run_id": n, "piece_status": "CANCELED"}})
    assert status_of(n) == "CANCELED" and local.merges == [n]


@pytest.mark.parametrize("query, pieces", [
    ({}, [2, 0, 1, 10]),
    ({"last_piece_id": 1, "piece_num": 0}, [1]),
    ({"piece_num": -1}, []),
    ({"last_piece_id": 2, "piece_num": 100}, [2, 10, 11]),
])
def test_piece_windows(local, query, pieces):
    n = create()
    for piece_id in (2, 0, 1, 10, 11):
        H("/job_run/upload_result", {"job_run_result": {"job_run_id": n, "piece_id": piece_id,
                                                         "piece_status": "RUNNING"}})
    got = H("/job_run/get_job_run_result", {"job_run_query": {"job_run_id": n, **query}})["data"]
    assert [p["piece_id"] for p in got] == pieces


@pytest.mark.parametrize("job_run_id, msg", [(None, "job_run_id 不能为空"), ("x", "job_run_id 无效"),
                                             ("", "job_run_id 无效"), ([1], "job_run_id 无效")])
def test_piece_query_refusals(local, job_run_id, msg):
    assert H("/job_run/get_job_run_result", {"job_run_query": {"job_run_id": job_run_id}}) == {
        "status": "error", "msg": msg}


def test_detail(local):
    n = create(title="t", space_id=local.space)
    with local_store.get_session() as conn:
        conn.execute("UPDATE job_run SET source = '', create_uid = NULL, space_timestamp = NULL, "
                     "status = 'FINISHED', is_marked = 1 WHERE job_run_id = ?", (n,))
    detail = H("/job_run/get_job_run_detail", {"query": {"job_run_id": str(n)}})["data"]
    assert list(detail) == ["job_run_id", "device_group_name", "space_id", "space_timestamp",
                            "title", "description", "create_uid", "create_time", "resource_id",
                            "source", "template_name", "status", "progress", "organization_id",
                            "exp_folder_id", "priority", "is_marked", "mark_note"]
    assert (detail["source"], detail["create_uid"], detail["space_timestamp"], detail["status"],
            detail["is_marked"], detail["progress"]) == ("SDK", 1, 0, "COMPLETE", True, "0%")
    assert H("/job_run/get_job_run_detail", {"query": {"job_run_id": 42}}) == {
        "status": "error", "msg": "实验不存在: 42"}


def test_recording_routes(local):
    a, b = create(), create()
    assert H("/job_run/add_fitting_result", {"fitting_result": {}}) == {
        "status": "error", "msg": "space_id 不能为空"}
    assert H("/job_run/add_fitting_result", {"fitting_result": {"space_id": local.space}}) == {
        "status": "error", "msg": "job_run_id_list 不能为空"}
    assert H("/job_run/add_fitting_result", {"fitting_result": {"space_id": 999, "job_run_id_list": [a]}}) \
        == {"status": "error", "msg": "Space not found"}
    added = H("/job_run/add_fitting_result", {"fitting_result": {
        "space_id": local.space, "job_run_id_list": [a, a, b]}})
    fid = added["data"]["fitting_result_id"]
    [entry] = H("/job_run/get_fitting_result", {"fitting_query": {"job_run_id": b}})["data"]
    assert entry["fitting_result_id"] == fid and entry["exp_id_list"] == [a, a, b]
    assert H("/job_run/add_fitting_result", {"fitting_result": {
        "space_id": local.space, "job_run_id_list": [a, 999]}}) == {
        "status": "error", "msg": "实验不存在: 999"}
    assert H("/job_run/create_node", {"node": {"session_id": 1}}) == {
        "status": "error", "msg": "session 不存在"}
    assert H("/job_run/create_node", {}) == {"status": "error", "msg": "session_id 不能为空"}
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO cali_session (device_group_name, organization_id) VALUES ('g1', 1)")
    node = H("/job_run/create_node", {"node": {"session_id": 1, "node_name": " \tn1 "}})
    conn = local_store.get_connection()
    assert tuple(conn.execute("SELECT node_name, status, index_position, create_time = start_time "
                              "FROM cali_node WHERE node_id = ?", (node["data"]["node_id"],)).fetchone()) \
        == ("n1", "created", 0, 1)
    assert H("/job_run/add_job_run_msg", {"job_run_msg": {"job_run_id": a, "message": "m"}}) == {
        "status": "ok", "data": {}}
    assert H("/job_run/get_job_run_msg", {"job_run_msg": {"job_run_id": a}})["data"][0]["message"] == "m"


def folder(local, name, parent=None, **extra):
    return H("/job_run/create_exp_folder", {"exp_folder_data": {
        "space_id": local.space, "exp_folder_name": name, "parent_exp_folder_id": parent, **extra}})


def test_folder_tree_changes(local):
    a = folder(local, " A ")["data"]["exp_folder_id"]
    b = folder(local, "B", a)["data"]["exp_folder_id"]
    assert folder(local, "A") == {"status": "error", "msg": "同一父文件夹下已存在同名文件夹"}
    assert folder(local, "B", a) == {"status": "error", "msg": "同一父文件夹下已存在同名文件夹"}
    assert folder(local, "\u3000 ") == {"status": "error", "msg": "文件夹名称不能为空"}
    assert folder(local, "字" * 256)["status"] == "ok"
    assert folder(local, "字" * 257) == {"status": "error", "msg": "文件夹名称过长（最多256个字符）"}
    assert folder(local, "x", 999) == {"status": "error", "msg": "Parent folder not found"}
    move = lambda fid, target: H("/job_run/move_exp_folder", {"exp_folder_data": {
        "exp_folder_id": fid, "target_parent_exp_folder_id": target}})
    assert move(a, b) == {"status": "error", "msg": "Cannot move folder to its own sub-folder"}
    assert move(a, a) == {"status": "error", "msg": "Cannot move folder to its own sub-folder"}
    assert move(b, None) == {"status": "ok", "data": {"exp_folder_id": b, "parent_exp_folder_id": None}}
    rename = lambda fid, name, **extra: H("/job_run/rename_exp_folder", {"exp_folder_data": {
        "exp_folder_id": fid, "new_exp_folder_name": name, **extra}})
    assert rename(b, "A") == {"status": "error", "msg": "同一父文件夹下已存在同名文件夹"}
    assert rename(b, " B2 ", new_exp_folder_description="") == {
        "status": "ok", "data": {"exp_folder_id": b, "exp_folder_name": "B2"}}
    check = H("/job_run/check_exp_folder_empty", {"exp_folder_data": {"exp_folder_id": a}})
    assert check == {"status": "ok", "data": {"is_empty": True, "sub_folder_count": 0,
                                               "experiment_count": 0}}
    n = create(space_id=local.space)
    moved = H("/job_run/move_experiments", {"experiments_data": {
        "space_id": local.space, "job_run_ids": [n], "target_exp_folder_id": a}})
    assert moved == {"status": "ok", "data": {"moved_count": 1, "job_run_ids": [n]}}
    assert H("/job_run/move_experiments", {"experiments_data": {
        "space_id": local.space, "job_run_ids": [n, n], "target_exp_folder_id": a}}) == {
        "status": "error", "msg": "Some job-runs not found or do not belong to this space"}
    assert H("/job_run/delete_exp_folder", {"exp_folder_data": {"exp_folder_id": a}}) == {
        "status": "error", "msg": "Folder is not empty. Please move all sub-folders and experiments first."}
    H("/job_run/move_experiments", {"experiments_data": {"space_id": local.space, "job_run_ids": [n]}})
    assert H("/job_run/delete_exp_folder", {"exp_folder_data": {"exp_folder_id": a}}) == {
        "status": "ok", "data": {"exp_folder_id": a}}
    assert H("/job_run/delete_exp_folder", {"exp_folder_data": {"exp_folder_id": a}}) == {
        "status": "error", "msg": "Exp folder not found"}


@pytest.mark.parametrize("stray", ["missing", "other space", "listed twice"])
def test_a_refused_move_moves_nothing(local, stray):
    target = folder(local, "T")["data"]["exp_folder_id"]
    runs = [create(space_id=local.space) for _ in range(3)]
    with local_store.get_session() as conn:
        other = conn.execute("INSERT INTO space (device_group_name, space_name) VALUES ('g1', 's2')"
                             ).lastrowid
    extra = {"missing": 10**6, "other space": create(space_id=other), "listed twice": runs[0]}[stray]
    answer = H("/job_run/move_experiments", {"experiments_data": {
        "space_id": local.space, "job_run_ids": [*runs, extra], "target_exp_folder_id": target}})
    assert answer == {"status": "error",
                      "msg": "Some job-runs not found or do not belong to this space"}
    conn = local_store.create_connection()
    try:
        folders = [tuple(row) for row in conn.execute("SELECT DISTINCT exp_folder_id FROM job_run")]
    finally:
        conn.close()
    assert folders == [(None,)]


def test_is_descendant_ends_on_a_stored_loop(local):
    a = folder(local, "A")["data"]["exp_folder_id"]
    c = folder(local, "c")["data"]["exp_folder_id"]
    d = folder(local, "d")["data"]["exp_folder_id"]
    with local_store.get_session() as conn:
        conn.execute("UPDATE exp_folder SET parent_exp_folder_id = ? WHERE exp_folder_id = ?", (d, c))
        conn.execute("UPDATE exp_folder SET parent_exp_folder_id = ? WHERE exp_folder_id = ?", (c, d))
    conn = local_store.get_connection()
    assert job_run_handler._is_descendant(conn, c, a) is False
    assert job_run_handler._is_descendant(conn, c, d) is True
    assert job_run_handler._is_descendant(conn, float(c) + 0.5, d) is True
    with pytest.raises(TypeError, match="Argument 'folder_id'"):
        job_run_handler._is_descendant(conn, "1", d)
    with pytest.raises(TypeError, match="Argument 'ancestor_id'"):
        job_run_handler._is_descendant(conn, c, None)
    assert job_run_handler._build_folder_path(conn, local.space, c) == "/d/c"
    tree = H("/job_run/get_exp_folder_tree", {"exp_folder_tree_data": {"space_id": local.space}})["data"]
    assert [n["exp_folder_id"] for n in tree["folder_tree"]["children"]] == [a]
    assert len(tree["folders"]) == 3


def test_marks(local):
    n = create()
    assert H("/job_run/mark_job_run", {"mark_data": {"job_run_id": n, "is_marked": "0",
                                                      "mark_note": 5}}) == {
        "status": "ok", "data": {"exp_id": n, "is_marked": "0", "mark_note": "5"}}
    assert H("/job_run/mark_job_run", {"mark_data": {"job_run_id": n}})["data"] == {
        "exp_id": n, "is_marked": False, "mark_note": None}
    assert H("/job_run/mark_job_run", {"mark_data": {"job_run_id": 999}}) == {
        "status": "error", "msg": "错误：实验无效."}


def test_listing_form(local):
    conn = local_store.get_connection()
    n = create()
    rows = conn.execute(f"SELECT {job_run_handler._JOB_RUN_SELECT_FULL} FROM job_run").fetchall()
    names = job_run_handler._fetch_user_name_map(conn, rows)
    assert names == {1: "local_user"}
    full = job_run_handler._job_run_row_to_dict(rows[0], names)
    assert list(full)[:5] == ["job_run_id", "device_group_name", "space_id", "exp_folder_id",
                              "space_timestamp"] and full["user_name"] == "local_user"
    short = job_run_handler._job_run_row_to_dict(rows[0], names, include_exp_folder_id=False)
    assert "exp_folder_id" not in short and len(short) == 18
    with pytest.raises(TypeError, match="user_name_map"):
        job_run_handler._job_run_row_to_dict(rows[0], None)
    assert job_run_handler._fetch_user_name_map(conn, []) == {}


def test_listings_page_without_loss(local, monkeypatch):
    import time
    monkeypatch.setattr(time, "time", lambda: 1700000000.0)
    ids = [create(space_id=local.space) for _ in range(250)]
    assert ids == list(range(1, 251))
    poll = lambda since: H("/job_run/list_new_experiments", {"query_data": {
        "space_id": local.space, "since_exp_id": since, "limit": 200}})["data"]
    first = poll(0)
    assert [e["job_run_id"] for e in first["list"]] == list(range(200, 0, -1))
    assert first["latest_exp_id"] == 200 and first["count"] == 200 and "exp_folder_id" not in first["list"][0]
    second = poll(first["latest_exp_id"])
    assert [e["job_run_id"] for e in second["list"]] == list(range(250, 200, -1))
    assert poll(250) == {"list": [], "count": 0, "latest_exp_id": 250}
    seen = []
    for page in range(1, 40):
        data = H("/job_run/list_job_runs", {"query": {"space_id": local.space, "page": page,
                                                       "per_page": 7}})["data"]
        assert data["total"] == 250
        seen += [e["job_run_id"] for e in data["list"]]
    assert sorted(seen) == ids and len(seen) == 250
    cursor, pages = None, []
    while True:
        data = H("/job_run/list_job_runs_by_folder", {"query": {
            "space_id": local.space, "before_exp_id": cursor, "limit": 100}})["data"]
        assert data["count"] == 250
        if not data["list"]:
            break
        pages.append([e["job_run_id"] for e in data["list"]])
        cursor = pages[-1][-1]
    assert [len(p) for p in pages] == [100, 100, 50] and pages[0][0] == 250
    assert "exp_folder_id" in H("/job_run/list_job_runs_by_folder", {"query": {
        "space_id": local.space, "limit": 1}})["data"]["list"][0]


def test_folder_views(local):
    a = folder(local, "b-first")["data"]["exp_folder_id"]
    b = folder(local, "A-second", a)["data"]["exp_folder_id"]
    c = folder(local, "a-third", a)["data"]["exp_folder_id"]
    for target in (a, a, b, None):
        n = create(space_id=local.space)
        if target:
            H("/job_run/move_experiments", {"experiments_data": {
                "space_id": local.space, "job_run_ids": [n], "target_exp_folder_id": target}})
    tree = H("/job_run/get_exp_folder_tree", {"exp_folder_tree_data": {"space_id": local.space}})["data"]
    assert [f["experiment_count"] for f in tree["folders"]] == [2, 1, 0]
    assert tree["folders"][0]["create_user_name"] == "local_user" and "children" not in tree["folders"][0]
    root = tree["folder_tree"]
    assert list(root) == ["exp_folder_id", "exp_folder_name", "children"] and root["exp_folder_name"] == "根目录"
    assert [child["exp_folder_id"] for child in root["children"][0]["children"]] == [b, c]
    children = H("/job_run/list_exp_folders_by_parent", {"query": {"space_id": local.space,
                                                                    "parent_exp_folder_id": a}})
    assert [e["exp_folder_name"] for e in children["data"]["list"]] == ["A-second", "a-third"]
    count = lambda sel: H("/job_run/count_experiments_by_folder", {"query_data": {
        "space_id": local.space, "exp_folder_id": sel}})["data"]["count"]
    assert (count(None), count(-1), count(-1.0), count("-1"), count(a)) == (1, 4, 4, 0, 2)
    latest = lambda **q: H("/job_run/get_latest_job_run_id_by_folder", {"query": q})
    assert latest(device_group_name=" g1 ", space_id=local.space, exp_folder_id=-1) == {
        "status": "ok", "data": {"exp_id": 4}}
    assert latest(device_group_name="g2", space_id=local.space) == {
        "status": "error", "msg": "Space not found or device group mismatch"}
    assert latest(space_id=local.space) == {"status": "error", "msg": "device_group_name 和 space_id 不能为空"}


def test_marked_and_batch(local):
    ids = [create(space_id=local.space) for _ in range(3)]
    for n in ids[:2]:
        H("/job_run/mark_job_run", {"mark_data": {"job_run_id": n, "is_marked": True}})
    assert H("/job_run/list_marked_exps", {"query_data": {"space_id": local.space}}) == {
        "status": "error", "msg": "Organization ID or device group name is required"}
    marked = H("/job_run/list_marked_exps", {"query_data": {"device_group_name": " g1 "}})["data"]
    assert marked["total"] == 2 and [e["job_run_id"] for e in marked["list"]] == [ids[1], ids[0]]
    entry = marked["list"][0]
    assert len(entry) == 20 and entry["space_name"] == "s1" and entry["user_name"] == "local_user"
    assert entry["is_marked"] is True and entry["mark_note"] == ""
    got = H("/job_run/batch_query_experiments", {"query": {
        "device_group_name": "g1", "space_id": local.space, "exp_ids": [ids[0], ids[2], ids[0], 99]}})
    assert [e["job_run_id"] for e in got["data"]] == [ids[2], ids[0]] and "exp_folder_id" in got["data"][0]
    assert H("/job_run/batch_query_experiments", {"query": {}}) == {"status": "ok", "data": []}


def test_active_and_finished(local, monkeypatch):
    import time
    monkeypatch.setattr(time, "time", lambda: 1700000000.0)
    a = folder(local, "A")["data"]["exp_folder_id"]
    b = folder(local, "B", a)["data"]["exp_folder_id"]
    waiting = create(space_id=local.space, title="w")
    H("/job_run/move_experiments", {"experiments_data": {
        "space_id": local.space, "job_run_ids": [waiting], "target_exp_folder_id": b}})
    no_space = create()
    H("/job_run/upload_job_run_status", {"job_run_status": {"job_run_id": no_space, "status": "COMPLETE"}})
    active = H("/job_run/list_active_experiments", {"query_data": {"device_group_name": "g1"}})["data"]
    assert active["total"] == 1
    entry = active["list"][0]
    assert (entry["exp_id"], entry["exp_folder_path"], entry["space_name"], entry["process"],
            entry["create_user_name"]) == (waiting, "/A/B", "s1", "0%", "local_user")
    finished = H("/job_run/list_recent_finished_exps", {"query_data": {"device_group_name": "g1"}})["data"]
    assert [(e["exp_id"], e["exp_folder_path"], e["space_name"], e["finish_time"])
            for e in finished["list"]] == [(no_space, "/", "", 1700000000)]
    assert H("/job_run/list_active_experiments", {}) == {"status": "ok", "data": {"list": [], "total": 0}}
    conn = local_store.get_connection()
    assert job_run_handler._build_folder_path(conn, local.space, b) == "/A/B"
    assert job_run_handler._build_folder_path(conn, local.space, None) == "/"
    with pytest.raises(TypeError, match="Argument 'space_id'"):
        job_run_handler._build_folder_path(conn, None, b)


PATHS = [
    "/job_run/create_job_run", "/job_run/list_job_runs_by_folder", "/job_run/list_active_experiments",
    "/job_run/list_marked_exps", "/job_run/create_exp_folder", "/job_run/rename_exp_folder",
    "/job_run/delete_exp_folder", "/job_run/move_exp_folder", "/job_run/move_experiments",
    "/job_run/check_exp_folder_empty", "/job_run/list_exp_folders_by_parent",
    "/job_run/count_experiments_by_folder", "/job_run/mark_job_run", "/job_run/list_job_runs",
    "/job_run/list_new_experiments", "/job_run/get_job_run_msg", "/job_run/batch_query_experiments",
    "/job_run/get_latest_job_run_id_by_folder", "/job_run/list_recent_finished_exps",
    "/job_run/get_exp_folder_tree", "/job_run/get_job_run_detail", "/job_run/get_job_run_progress",
    "/job_run/pull_job_run", "/job_run/upload_job_run_status", "/job_run/upload_result",
    "/job_run/add_job_run_msg", "/job_run/get_job_run_result", "/job_run/terminate_task",
    "/job_run/upload_pull_status", "/job_run/add_fitting_result", "/job_run/get_fitting_result",
    "/job_run/create_node",
]
WRAPS = ["job_run_data", "query", "query_data", "exp_folder_data", "experiments_data", "mark_data",
         "job_run_msg", "exp_folder_tree_data", "job_run_status", "job_run_result", "job_run_query",
         "fitting_result", "fitting_query", "node"]
FIELDS = ["device_group_name", "space_id", "job_run_id", "exp_folder_id", "exp_folder_name",
          "parent_exp_folder_id", "new_exp_folder_name", "target_parent_exp_folder_id", "job_run_ids",
          "target_exp_folder_id", "is_marked", "mark_note", "page", "per_page", "limit", "since_exp_id",
          "before_exp_id", "status", "piece_id", "piece_status", "final_piece", "resource_id",
          "progress", "last_piece_id", "piece_num", "job_run_id_list", "session_id", "node_name",
          "index", "minutes", "exp_ids", "organization_id", "space_timestamp", "message"]


def snapshot():
    conn = local_store.create_connection()
    try:
        return {t: [tuple(r) for r in conn.execute(f"SELECT * FROM {t}")]
                for t in ("job_run", "job_run_result", "job_run_message", "exp_folder",
                          "fitting_result", "fitting_result_mapping", "cali_node")}
    finally:
        conn.close()


def test_every_path_answers_an_envelope_or_raises(local):
    n = create(space_id=local.space)
    assert len(PATHS) == 32
    values = [[1], {"a": 1}, object(), "abc", 2 ** 70, float("nan")]
    bodies = [{key: wrap_value for key in WRAPS} for wrap_value in ([1], "x", 5)]
    bodies += [{key: {name: value for name in FIELDS} for key in WRAPS} for value in values]
    for path in PATHS:
        for body in bodies:
            before = snapshot()
            try:
                answer = H(path, body)
            except Exception:
                assert snapshot() == before, path
            else:
                assert isinstance(answer, dict), path
                if answer["status"] == "error":
                    assert list(answer) == ["status", "msg"], path
            assert not local_store.get_connection().in_transaction, path
    assert local_store.get_connection().execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert status_of(n) is not None


EIGHT = """
    import multiprocessing as mp, os

    def work(barrier, out, space):
        os.environ["VQ_COMMAND_BACKLOG"] = "memory"
        from solvarin_client.com.local.handlers import job_run_handler
        H = job_run_handler.handle
        barrier.wait()
        got = []
        while True:
            record = H("/job_run/pull_job_run", {"query": {"device_group_name": "g1"}})["data"]["job_run"]
            if record is None:
                break
            got.append(record["job_run_id"])
        barrier.wait()
        answer = H("/job_run/create_exp_folder", {"exp_folder_data": {"space_id": space, "exp_folder_name": "A"}})
        out.put((got, answer.get("msg")))

    if __name__ == "__main__":
        from solvarin_client.com.local import local_db_schema, local_store
        from solvarin_client.com.local.handlers import job_run_handler
        local_db_schema.ensure_schema()
        with local_store.get_session() as conn:
            conn.execute("INSERT INTO device_group (device_group_name, organization_id) VALUES ('g1', 1)")
            space = conn.execute("INSERT INTO space (device_group_name, space_name) VALUES ('g1', 's1')").lastrowid
        for _ in range(400):
            job_run_handler.handle("/job_run/create_job_run", {"job_run_data": {"device_group_name": "g1"}})
        local_store.close_thread_connection()
        ctx = mp.get_context("spawn")
        barrier, out = ctx.Barrier(8), ctx.Queue()
        procs = [ctx.Process(target=work, args=(barrier, out, space)) for _ in range(8)]
        for p in procs: p.start()
        results = [out.get(timeout=120) for _ in procs]
        for p in procs: p.join(30)
        ids = [i for got, _ in results for i in got]
        msgs = sorted(str(msg) for _, msg in results)
        conn = local_store.create_connection()
        statuses = conn.execute("SELECT status, COUNT(*) FROM job_run GROUP BY status").fetchall()
        folders = conn.execute("SELECT COUNT(*) FROM exp_folder WHERE exp_folder_name = 'A'").fetchone()[0]
        print(len(ids), len(set(ids)), [tuple(s) for s in statuses], folders, msgs.count("同一父文件夹下已存在同名文件夹"), msgs.count("None"))
"""


def test_eight_processes_hand_out_each_run_once(run_snippet, tmp_path):
    import textwrap
    script = tmp_path / "eight.py"
    script.write_text(textwrap.dedent(EIGHT))
    proc = run_snippet(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')", timeout=240)
    assert proc.stdout.strip() == "400 400 [('HOST_DOWNLOADED', 400)] 1 7 1"
