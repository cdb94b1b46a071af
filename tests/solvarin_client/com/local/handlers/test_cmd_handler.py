import os
import subprocess
import sys
import time

import pytest

import solvarin_client
from solvarin_client.com.local import local_db_schema
from solvarin_client.com.local.handlers import cmd_handler, instrument_handler

H = cmd_handler.handle
PACKAGES = os.path.dirname(list(solvarin_client.__path__)[0])

HOST = """
from solvarin_client.com.local.handlers import cmd_handler
H = cmd_handler.handle
for _ in range(200):
    answer = H("/command/poll", {"request": {"group_name": "g1", "command_type_list": ["run"]}})
    command = answer["data"]["command"]
    if command:
        break
else:
    raise SystemExit("no command came")
cid = command["command_id"]
assert H("/command/update_status", {"request": {"command_id": cid, "status": "running"}})["status"] == "ok"
assert H("/command/upload_print", {"request": {"command_id": cid, "data": "hi"}})["status"] == "ok"
assert H("/command/update_status", {"request": {"command_id": cid, "status": "completed",
                                                "result": {"ok": 1}}})["status"] == "ok"
"""


def request(path, **fields):
    return H(path, {"request": fields})


def test_a_host_in_another_process_runs_a_synchronous_command(write_settings, monkeypatch):
    write_settings(poll_block_timeout=0.2, sync_poll_interval=0.02)
    monkeypatch.delenv("VQ_COMMAND_BACKLOG", raising=False)
    local_db_schema.ensure_schema()
    uuid = instrument_handler.handle("/device/create_group",
                                     {"group_data": {"device_group_name": "g1"}})["data"]["uuid"]
    host = subprocess.Popen([sys.executable, "-c", HOST],
                            env={**os.environ, "PYTHONPATH": PACKAGES})
    try:
        deadline = time.time() + 20
        while True:
            hosts = request("/command/directline_status")["data"]["host_clients"]
            if hosts or time.time() > deadline:
                break
            time.sleep(0.05)
        assert [(h["group_name"], h["group_uuid"], h["online"]) for h in hosts] == [
            ("g1", uuid, True)]
        answer = request("/command/submit", group_name="g1", command_type="run", sync=True)
        assert answer["status"] == "ok", answer
        data = answer["data"]
        assert list(data) == ["command_id", "status", "result", "create_time", "start_time",
                              "end_time"]
        assert (data["status"], data["result"]) == ("completed", {"ok": 1})
        printed = request("/command/print", command_id=data["command_id"])
        assert [(e["data"], e["level"]) for e in printed["data"]["print_data"]] == [("hi", "stdout")]
        assert printed["data"]["has_more"] is False
        assert list(printed["data"]) == ["command_id", "print_data", "has_more"]
    finally:
        assert host.wait(timeout=30) == 0


class LateBacklog:
    """A command whose record reads "completed" from the wait's deadline on."""

    def __init__(self, wait, interrupt=False):
        self.wait, self.interrupt, self.done_at = wait, interrupt, None

    def submit_command(self, **kwargs):
        self.done_at = time.time() + self.wait
        return "c1"

    def get_command_status(self, command_id):
        if self.interrupt:
            raise KeyboardInterrupt
        done = time.time() >= self.done_at
        return {"command_id": command_id, "status": "completed" if done else "pending",
                "result": 1, "create_time": 1.0, "start_time": 2.0, "end_time": 3.0}


def test_a_command_ending_at_the_deadline_is_answered_by_its_outcome(monkeypatch):
    backlog = LateBacklog(0.3)
    monkeypatch.setattr(cmd_handler, "get_command_backlog", lambda: backlog)
    monkeypatch.setattr(cmd_handler, "get_command_backlog_config",
                        lambda: {"sync_max_wait_time": 0.3, "sync_poll_interval": 0.5})
    answer = request("/command/submit", group_name="g", command_type="t", sync=1)
    assert (answer["status"], answer["data"]["status"]) == ("ok", "completed")
    backlog.interrupt = True
    with pytest.raises(KeyboardInterrupt):
        request("/command/submit", group_name="g", command_type="t", sync=1)


def test_submission_refusals_and_the_envelope(client):
    answer = request("/command/submit", command_type="x")
    assert answer == {"status": "failed", "data": None, "msg": "设备组 '' 离线"}
    assert list(cmd_handler._ok().items()) == [("status", "ok"), ("data", None), ("msg", "")]
    assert cmd_handler._fail("m") == {"status": "failed", "data": None, "msg": "m"}
    with pytest.raises(TypeError):
        cmd_handler._ok(None, 5)
    assert H("/command/directline_status/", {}) == {
        "status": "error", "msg": "本地模式暂不支持: /command/directline_status/"}
    for empty in (None, {}, [], ""):
        assert cmd_handler._req({"request": empty}) == {}
    inner = {"a": 1}
    assert cmd_handler._req({"request": inner}) is inner
    with pytest.raises(TypeError, match=r"^Argument 'request' has incorrect type \(expected dict, got list\)$"):
        cmd_handler._req({"request": [1]})


@pytest.mark.parametrize("body", [{"request": [1, 2]}, {"request": "x"}, {"request": 7},
                                  {"request": {"group_name": "other"}}, {"x": object()}, {}])
def test_directline_status_reads_nothing_of_the_body(client, body):
    local_db_schema.ensure_schema()
    uuid = instrument_handler.handle("/device/create_group",
                                     {"group_data": {"device_group_name": "g"}})["data"]["uuid"]
    request("/command/poll", group_name="g", command_type_list=["t"])
    answer = H("/command/directline_status", body)
    assert answer["status"] == "ok" and answer["msg"] == ""
    assert [(h["group_name"], h["group_uuid"], h["online"]) for h in answer["data"]["host_clients"]] == [
        ("g", uuid, True)]
    with pytest.raises(TypeError, match=r"^Argument 'post_data' has incorrect type \(expected dict, got list\)$"):
        H("/command/directline_status", [1, 2])
    with pytest.raises(TypeError, match=r"^Argument 'post_data' has incorrect type"):
        cmd_handler._directline_status([1, 2])


class Record:
    """An in-process print record: attributes, an export, or a failing attribute."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)

    def __getattr__(self, name):
        if name == self.__dict__.get("failing"):
            raise RuntimeError(f"{name} unreadable")
        raise AttributeError(name)


def test_print_records_are_read_as_python_reads_them(client):
    request("/command/poll", group_name="g", command_type_list=["t"])
    cid = request("/command/submit", group_name="g", command_type="t")["data"]["command_id"]
    request("/command/poll", group_name="g", command_type_list=["t"])
    assert request("/command/update_status", command_id=cid, status="running")["status"] == "ok"
    batch = [Record(data="a", level="stderr"), Record(data="b"), Record(),
             Record(model_dump=lambda: {"data": "c", "level": "stdout"})]
    assert request("/command/upload_print_batch", command_id=cid, print_data=batch
                   )["data"] == {"count": 4}
    printed = request("/command/print", command_id=cid)["data"]["print_data"]
    assert [(p["data"], p["level"]) for p in printed] == [
        ("a", "stderr"), ("b", "stdout"), ("", "stdout"), ("c", "stdout")]
    for failing in ("model_dump", "data", "level"):
        with pytest.raises(RuntimeError, match=f"^{failing} unreadable$"):
            request("/command/upload_print_batch", command_id=cid,
                    print_data=[Record(failing=failing)])


def test_status_cancel_poll_and_updates(client):
    assert request("/command/poll", group_name="g") == {
        "status": "failed", "data": None, "msg": "command_type_list不能为空"}
    assert request("/command/poll", group_name="g", command_type_list=["t"])["data"] == {"command": None}
    first = request("/command/submit", group_name="g", command_type="t")["data"]["command_id"]
    assert list(request("/command/status", command_id=first)["data"]) == [
        "command_id", "group_name", "status", "create_time", "start_time", "end_time", "result",
        "error"]
    assert request("/command/cancel", command_id=first)["data"] == {"status": "ok"}
    assert request("/command/cancel", command_id=first)["msg"] == (
        "Command cannot be cancelled: current status is cancelled")
    assert request("/command/status", command_id="nope")["msg"] == "Command not found: nope"
    second = request("/command/submit", group_name="g", command_type="t")["data"]["command_id"]
    bad = request("/command/update_status", command_id=second, status="RUNNING")
    assert bad["msg"] == "Invalid status: RUNNING. Host Client can only set: running, completed, failed"
    assert request("/command/update_status", command_id="nope", status="running")["msg"] == (
        "Command not found: nope")
    assert request("/command/poll", group_name="g", command_type_list=["t"]
                   )["data"]["command"]["command_id"] == second
    assert request("/command/cancel", command_id=second)["msg"].endswith("running")
    batch = request("/command/upload_print_batch", command_id=second,
                    print_data=[5, {"data": "x"}])
    assert batch["data"] == {"count": 2}
    assert request("/command/upload_print_batch", command_id=second, print_data="ab"
                   )["data"] == {"count": 2}
    assert request("/command/upload_print_batch", command_id=second)["msg"] == (
        "Command not found: " + second)
    with pytest.raises(TypeError):
        request("/command/upload_print_batch", command_id=second, print_data=3)
    printed = request("/command/print", command_id=second, limit="0")["data"]
    assert printed["print_data"] == [] and printed["has_more"] is True
    assert request("/command/print", command_id=second, limit="x")["status"] == "failed"
    assert request("/command/print", command_id="nope")["msg"] == "Command not found: nope"


@pytest.mark.parametrize("path, fields", [
    ("/command/status", {}), ("/command/cancel", {}), ("/command/cancel", {"command_id": None}),
    ("/command/update_status", {"status": "running"}),
    ("/command/update_status", {"status": "completed", "result": {"a": 1}}),
])
def test_a_request_without_a_command_id_names_no_command(client, path, fields):
    request("/command/poll", group_name="g", command_type_list=["t"])
    pending = request("/command/submit", group_name="g", command_type="t")["data"]["command_id"]
    assert request(path, **fields) == {"status": "failed", "data": None,
                                       "msg": "Command not found: None"}
    assert request("/command/status", command_id=pending)["data"]["status"] == "pending"


@pytest.mark.parametrize("fields, paging", [
    ({}, (1, 10)), ({"limit": 0}, (1, 10)), ({"limit": "0"}, (1, 1)), ({"per_page": 0}, (1, 10)),
    ({"per_page": "0"}, (1, 1)), ({"page": -3}, (1, 10)), ({"page": 2.7}, (2, 10)),
    ({"per_page": 1000}, (1, 1000)), ({"offset": 25}, (3, 10)),
    ({"limit": 10, "offset": 0, "page": 5}, (1, 10)), ({"limit": None, "offset": None, "page": 2}, (2, 10)),
    ({"offset": -1}, (0, 10)),
])
def test_list_paging(fields, paging):
    assert cmd_handler._parse_list_paging(fields) == paging


def test_listing(client):
    assert request("/command/list", status="bad")["msg"] == "group_name is required"
    assert request("/command/list", group_name="g", status="done")["msg"] == (
        "Invalid status: done. Must be one of ['pending', 'running', 'completed', 'failed', "
        "'timeout', 'cancelled']")
    with pytest.raises(ValueError):
        request("/command/list", group_name="g", page="abc", status="done")
    assert request("/command/list", group_name="g")["data"] == {"list": [], "total": 0}


def test_loading_the_module_loads_no_store_and_makes_no_backlog(run_snippet):
    proc = run_snippet("""
        import sys
        from solvarin_client.com.local.handlers import cmd_handler
        from solvarin_client.com.local import command_backlog
        print("solvarin_client.com.local.local_store" in sys.modules,
              command_backlog._local_queue_instance)
    """)
    assert proc.stdout.split() == ["False", "None"]
