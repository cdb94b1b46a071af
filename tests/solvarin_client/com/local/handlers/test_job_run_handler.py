import sqlite3
import types

import pytest

from solvarin_client.com.local import command_backlog, local_db_schema, local_store
from solvarin_client.com.local.handlers import job_run_handler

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
        ("exp_folder_id", None), ("space_timestamp", 17)]
    conn = local_store.create_connection()
    assert conn.execute("SELECT COUNT(*) FROM fleet_heartbeat").fetchone()[0] == 1
    conn.close()
    assert command_backlog.get_command_backlog().get_latest_heartbeat_for_ui("g1") is not None
    assert H("/job_run/terminate_task", {"query": {"job_run_id": n}}) == {"status": "ok", "data": True}
    assert H("/job_run/upload_pull_status", {"job_run_status": {"job_run_id": n}}) == {
        "status": "ok", "data": {}}
    assert H("/job_run/upload_job_run_status", {"job_run_status": {"job_run_id": n}}) == {
        "status": "ok", "data": {}}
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
    with pytest.raises(sqlite3.IntegrityError, match="FOREIGN KEY constraint failed"):
        H("/job_run/create_job_run", {"job_run_data": {"device_group_name": "zz"}})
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
