import time

import pytest

from solvarin_client.com.local import command_backlog as cb

OFFLINE = "设备组 'g' 离线"


@pytest.fixture
def clock(monkeypatch):
    """Shifts the wall clock that the backlog reads by `clock.shift` seconds."""
    real = time.time

    class Clock:
        shift = 0.0

    monkeypatch.setattr(time, "time", lambda: real() + Clock.shift)
    return Clock


def announce(client, *types, group="g"):
    assert client.poll_command(group, list(types)) is None


def submit(client, command_type="a", group="g", payload=None, uid=7):
    return client.submit_command(group, command_type, payload or {}, uid)


def running_command(client, command_type="r"):
    announce(client, command_type)
    cid = submit(client, command_type)
    assert client.poll_command("g", [command_type])["command_id"] == cid
    return cid


def test_statuses_and_limits():
    assert (cb.COMMAND_PENDING, cb.COMMAND_RUNNING, cb.COMMAND_COMPLETED, cb.COMMAND_FAILED,
            cb.COMMAND_TIMEOUT, cb.COMMAND_CANCELLED) == (
        "pending", "running", "completed", "failed", "timeout", "cancelled")
    assert cb.COMMAND_FINAL_STATUSES == ["completed", "failed", "timeout", "cancelled"]
    assert cb.COMMAND_HOST_CLIENT_STATUSES == ["running", "completed", "failed"]
    assert (cb.COMMAND_GROUP_ONLINE_TIMEOUT, cb.POLL_BLOCK_TIMEOUT) == (10, 5)
    assert cb.LocalMemoryQueueClient.__doc__ == "本地模式内存指令队列（单例）"


def test_submission_refusals(client, clock):
    with pytest.raises(RuntimeError, match=f"^{OFFLINE}$"):
        submit(client)
    announce(client, "a")
    with pytest.raises(RuntimeError, match="^指令类型 'b' 不支持，当前设备组未支持该类型$"):
        submit(client, "b")
    clock.shift = 10.5
    client.touch_group_activity("g")
    with pytest.raises(RuntimeError, match="^指令类型 'a' 已过期，不再支持提交$"):
        submit(client, "a")
    with pytest.raises(RuntimeError, match="不支持"):
        submit(client, "a")
    clock.shift = 21
    with pytest.raises(RuntimeError, match=f"^{OFFLINE}$"):
        submit(client, "a")


def test_polls_hand_out_the_oldest_command_of_a_listed_type(client):
    announce(client, "a", "b")
    first = submit(client, "a", payload={"x": "中"})
    other = submit(client, "b")
    second = submit(client, "a")
    got = client.poll_command("g", ["a"])
    assert list(got) == ["command_id", "command_type", "payload", "create_time", "create_uid"]
    assert got["command_id"] == first and got["payload"] == {"x": "中"} and got["create_uid"] == 7
    assert isinstance(got["create_time"], float)
    assert client.get_queue_command_ids("g") == [second, other]
    assert client.get_running_command_ids("g") == [first]
    assert client.poll_command(group_name="g", command_type_list=["b", "b"])["command_id"] == other
    assert client.poll_command("g", ["a"])["command_id"] == second
    assert client.poll_command("g", ["a"]) is None
    assert client.get_command_status(first)["status"] == "running"
    with pytest.raises(RuntimeError, match="^command_type_list不能为空$"):
        client.poll_command("g", [])
    with pytest.raises(RuntimeError, match="^command_type_list不能为空$"):
        client.poll_command("g")


def test_a_command_submitted_during_the_wait_is_handed_out(client, write_settings):
    import threading
    # A poll that saw the submission only at the end of its wait would answer after 30 s.
    write_settings(poll_block_timeout=30)
    submit_later = threading.Timer(0.2, lambda: submit(client, "a"))
    client.touch_group_activity("g")
    started = time.monotonic()
    # The poll itself announces "a", so the submission 0.2 s later is accepted.
    submit_later.start()
    got = client.poll_command("g", ["a"])
    submit_later.join()
    assert got is not None and time.monotonic() - started < 15


# (requested status, result, error) steps from a new command; the last answer and status.
TRANSITIONS = [
    ([("completed", None, None)], [False], "pending"),
    ([("failed", None, None)], [False], "pending"),
    ([("pending", None, None)], [False], "pending"),
    ([("cancelled", None, None)], [False], "pending"),
    ([("timeout", None, None)], [True], "timeout"),
    ([("running", None, None), ("running", None, None)], [True, True], "running"),
    ([("running", None, None), ("completed", {"k": "中"}, None)], [True, True], "completed"),
    ([("running", None, None), ("failed", None, "boom"), ("completed", None, None)],
     [True, True, False], "failed"),
    ([("timeout", None, None), ("running", None, None)], [True, False], "timeout"),
]


@pytest.mark.parametrize("steps, answers, final", TRANSITIONS)
def test_status_transitions(client, steps, answers, final):
    announce(client, "a")
    cid = submit(client)
    got = [client.update_command_status(cid, status, result, error) for status, result, error in steps]
    assert got == answers
    view = client.get_command_status(cid)
    assert list(view) == ["command_id", "group_name", "status", "create_time", "start_time",
                          "end_time", "result", "error"]
    assert view["status"] == final and view["group_name"] == "g"
    assert (view["end_time"] is not None) == (final in cb.COMMAND_FINAL_STATUSES)
    if final == "completed":
        assert view["result"] == {"k": "中"}
    if final == "failed":
        assert view["error"] == "boom"
    assert client.update_command_status("missing", "running") is False


def test_running_twice_keeps_the_first_times(client):
    cid = running_command(client)
    before = client.get_command_status(cid)
    assert client.update_command_status(cid, "running") is True
    assert client.get_command_status(cid) == before


def test_cancel_only_pending(client):
    announce(client, "a")
    cid = submit(client)
    assert client.cancel_command(cid) is True
    view = client.get_command_status(cid)
    assert view["status"] == "cancelled" and view["end_time"] is not None
    assert client.get_queue_command_ids("g") == []
    assert client.cancel_command(cid) is False
    assert client.cancel_command(running_command(client)) is False
    assert client.cancel_command("missing") is False
    assert client.list_commands("g")["total"] == 2


def test_printed_output_of_a_running_command(client):
    announce(client, "a")
    pending = submit(client)
    assert client.upload_print(pending, "x") is False and client.upload_print_batch(pending, [{}]) == 0
    cid = running_command(client)
    before = time.time()
    assert client.upload_print(cid, "hello") is True
    [item] = client.get_command_print(cid)["print_data"]
    assert list(item) == ["data", "level", "timestamp"]
    assert item["data"] == "hello" and item["level"] == "stdout" and before <= item["timestamp"]
    answer = client.get_command_print(cid, item["timestamp"])
    assert answer == {"command_id": cid, "group_name": "g", "print_data": [], "has_more": False,
                      "deleted": False}
    assert client.get_command_print("missing") == {
        "command_id": "missing", "print_data": [], "has_more": False, "deleted": True}


def test_a_batch_sharing_one_time_stamp_is_one_page(client):
    cid = running_command(client)
    assert client.upload_print_batch(cid, [{"data": str(i)} for i in range(150)]) == 150
    page = client.get_command_print(cid)
    assert len(page["print_data"]) == 150 and page["has_more"] is False
    assert [item["data"] for item in page["print_data"]] == [str(i) for i in range(150)]


def test_pages_by_time_stamp(client):
    cid = running_command(client)
    items = [{"data": str(i), "level": "stderr", "timestamp": float(i)} for i in range(1, 151)]
    assert client.upload_print_batch(cid, items) == 150
    first = client.get_command_print(cid)
    assert len(first["print_data"]) == 100 and first["has_more"] is True
    assert first["print_data"][-1]["timestamp"] == 100.0
    rest = client.get_command_print(cid, last_timestamp=100.0)
    assert [item["timestamp"] for item in rest["print_data"]] == [float(i) for i in range(101, 151)]
    assert rest["has_more"] is False
    assert client.get_command_print(cid, limit=0)["print_data"] == []
    assert client.get_command_print(cid, limit=0)["has_more"] is True
    minus = client.get_command_print(cid, 140, limit=-1)
    assert len(minus["print_data"]) == 9 and minus["has_more"] is True
    assert len(client.get_command_print(cid, limit=2.9)["print_data"]) == 2


def test_listings_page_newest_first(client, clock):
    announce(client, "a")
    ids = []
    for i in range(15):
        clock.shift = i * 0.001
        ids.append(submit(client))
    client.update_command_status(ids[0], "running")
    listing = client.list_commands("g", page=2, per_page=10)
    assert listing["total"] == 15
    assert [s["command_id"] for s in listing["list"]] == ids[4::-1]
    summary = listing["list"][-1]
    assert list(summary) == ["command_id", "command_type", "status", "create_time", "start_time",
                             "end_time", "payload", "create_uid"]
    assert summary["status"] == "running" and isinstance(summary["start_time"], float)
    assert summary["end_time"] is None and summary["payload"] == {} and summary["create_uid"] == 7
    assert client.list_commands("g", "running")["total"] == 1
    assert client.list_commands("g", page=0)["list"] == []
    assert client.list_commands("g", per_page=0) == {"list": [], "total": 15}
    assert client.list_commands("nobody") == {"list": [], "total": 0}
    assert client.get_index_command_ids("g") == ids
    assert client.get_all_groups() == ["g"]


def test_host_activity(client, clock):
    assert client.get_online_host_clients() == [] and client.get_latest_heartbeat_for_ui("g") is None
    client.touch_group_activity("")
    assert client.get_online_host_clients() == []
    client.touch_group_activity("g")
    [host] = client.get_online_host_clients()
    assert list(host) == ["group_name", "last_poll_time"] and host["group_name"] == "g"
    assert client.get_latest_heartbeat_for_ui("g") == int(host["last_poll_time"])
    clock.shift = 9.0
    assert client.get_latest_heartbeat_for_ui("g") == int(host["last_poll_time"])
    clock.shift = 11.0
    assert client.get_online_host_clients() == [] and client.get_latest_heartbeat_for_ui("g") is None


def test_storage_clean_up_drops_only_old_final_commands(client, clock, write_settings):
    write_settings(poll_block_timeout=0.05, command_max_storage_time=100)
    announce(client, "a")
    pending = submit(client)
    done = running_command(client)
    assert client.upload_print(done, "out") is True
    client.update_command_status(done, "completed")
    running = running_command(client)
    clock.shift = 98
    client.cleanup_old_commands_storage()
    assert client.get_command_status(done) is not None
    clock.shift = 101
    assert cb.cleanup_old_commands() is None
    assert client.get_command_status(done) is None
    assert client.get_command_print(done)["deleted"] is True
    assert {pending, running} <= set(client.get_index_command_ids("g"))
    assert done not in client.get_index_command_ids("g")


def test_the_scans_time_out_old_pending_and_running_commands(client, clock, write_settings):
    write_settings(poll_block_timeout=0.05, command_pending_wait_timeout=5,
                   command_execution_timeout=5)
    announce(client, "a")
    running = running_command(client)
    pending = submit(client)
    clock.shift = 4.0
    cb.scan_timeout_commands()
    assert [client.get_command_status(c)["status"] for c in (pending, running)] == ["pending", "running"]
    clock.shift = 6.0
    cb.scan_timeout_commands()
    assert [client.get_command_status(c)["status"] for c in (pending, running)] == ["timeout", "timeout"]


@pytest.mark.parametrize("call, name", [
    (lambda c: c.submit_command(1, "a", {}, 1), "group_name"),
    (lambda c: c.submit_command("g", "a", [], 1), "payload"),
    (lambda c: c.submit_command("g", "a", {}, "7"), "create_uid"),
    (lambda c: c.poll_command(None, ["a"]), "group_name"),
    (lambda c: c.poll_command("g", ("a",)), "command_type_list"),
    (lambda c: c.get_command_status(None), "command_id"),
    (lambda c: c.update_command_status("x", None), "status"),
    (lambda c: c.update_command_status("x", "running", [1]), "result"),
    (lambda c: c.update_command_status("x", "failed", None, 3), "error"),
    (lambda c: c.get_command_print("x", "1"), "last_timestamp"),
    (lambda c: c.get_command_print("x", None, "5"), "limit"),
    (lambda c: c.upload_print("x", b"data"), "data"),
    (lambda c: c.upload_print_batch("x", ({},)), "print_data"),
    (lambda c: c.cancel_command(5), "command_id"),
    (lambda c: c.list_commands("g", 5), "status"),
    (lambda c: c.get_queue_command_ids(5), "group_name"),
    (lambda c: c.touch_group_activity(None), "group_name"),
])
def test_arguments_of_the_wrong_kind(client, call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(client)


# ---- In memory ---------------------------------------------------------------------------

@pytest.fixture
def memory(write_settings):
    write_settings(poll_block_timeout=0.05)
    return cb.LocalMemoryQueueClient()


def test_a_new_memory_client(memory):
    assert list(vars(memory)) == ["_lock", "_commands", "_queues", "_running", "_indexes", "_prints",
                                  "_group_last_poll_time", "_group_supported_command_types"]
    assert type(memory._lock) is type(__import__("threading").Lock())


@pytest.mark.parametrize("batch, stored", [
    ([{"data": "a"}, 5], None),
    ([{"timestamp": "x"}], None),
    ([{"timestamp": None}], None),
    ([{"timestamp": "12.5"}, {"timestamp": 5}], [12.5, 5]),
])
def test_memory_batches_are_checked_whole(memory, batch, stored):
    cid = running_command(memory)
    assert memory.upload_print_batch(cid, batch) == (len(stored) if stored else 0)
    got = [item["timestamp"] for item in memory.get_command_print(cid)["print_data"]]
    assert got == (stored or [])
    assert [type(t) for t in got] == [type(t) for t in (stored or [])]


def test_memory_records_hold_text(memory, clock):
    clock.shift = 0
    announce(memory, "a")
    cid = memory.submit_command("g", "a", {"k": "中"}, 7.9, sync=1)
    record = memory._commands[cid]
    assert list(record) == ["command_id", "group_name", "command_type", "payload", "status",
                            "create_time", "queue_added_time", "create_uid", "start_time",
                            "end_time", "result", "error", "last_message_time",
                            "status_change_time", "sync"]
    assert record["payload"] == '{"k": "中"}' and record["create_uid"] == "7"
    assert record["sync"] == "true" and record["status_change_time"] == "0"
    assert float(record["create_time"]) == memory._indexes["g"][0][0]
    assert memory.update_command_status(cid, "timeout") is True
    # A timed-out id stays queued until the group's next look drops it.
    assert memory.get_queue_command_ids("g") == [cid]
    assert memory.poll_command("g", ["a"]) is None
    assert memory.get_queue_command_ids("g") == []


def test_memory_poll_with_an_element_of_another_kind_answers_none_at_once(memory, write_settings):
    # A poll that waited would answer after 60 s.
    write_settings(poll_block_timeout=60)
    started = time.monotonic()
    assert memory.poll_command("g", ["a", 3, "b"]) is None
    assert time.monotonic() - started < 30
    assert list(memory._group_supported_command_types["g"]) == ["a"]


def test_a_result_without_json_form_changes_nothing(memory):
    cid = running_command(memory)
    before = dict(memory._commands[cid])
    assert memory.update_command_status(cid, "completed", {"x": object()}) is False
    assert memory._commands[cid] == before and memory.get_running_command_ids("g") == [cid]


def test_records_and_entries_replaced_by_other_mappings_are_copied_as_dicts(memory):
    # The hand-out and the output pages copy what they find, whatever mapping it is.
    import collections

    announce(memory, "a")
    cid = memory.submit_command("g", "a", {}, 7)
    memory._commands[cid] = collections.UserDict(memory._commands[cid])
    assert memory.poll_command("g", ["a"])["command_id"] == cid
    assert type(memory._commands[cid]) is dict and memory._commands[cid]["status"] == "running"
    entry = collections.UserDict({"data": "x", "level": "stdout", "timestamp": 1.0})
    memory._prints[cid] = [entry]
    [got] = memory.get_command_print(cid)["print_data"]
    assert type(got) is dict and got == dict(entry) and got is not entry
    # The views are copies even where a container was replaced by a list.
    memory._running["g"] = [cid]
    view = memory.get_running_command_ids("g")
    view.append("other")
    assert memory._running["g"] == [cid]


# ---- The factory and the scheduler, each in a fresh process -------------------------------

def test_the_factory_picks_the_back_end_once(run_snippet):
    proc = run_snippet("""
        import os, threading
        from solvarin_client.com.local import command_backlog as cb
        names = []
        for value in ["MeMoRy", "", " memory", "sqlite", None]:
            if value is None:
                os.environ.pop("VQ_COMMAND_BACKLOG", None)
            else:
                os.environ["VQ_COMMAND_BACKLOG"] = value
            cb._local_queue_instance = None
            first = cb.get_command_backlog()
            os.environ["VQ_COMMAND_BACKLOG"] = "memory" if value != "MeMoRy" else "x"
            assert cb.get_command_backlog() is first
            names.append(type(first).__name__)
        print(names)
        threads = [t for t in threading.enumerate() if t.name == "local-command-scheduler"]
        print(len(threads), threads[0].daemon)
    """)
    assert proc.stdout.split("\n")[:2] == [
        "['LocalMemoryQueueClient', 'LocalSqliteQueueClient', 'LocalSqliteQueueClient', "
        "'LocalSqliteQueueClient', 'LocalSqliteQueueClient']", "1 True"]


def test_a_failed_creation_is_tried_again(run_snippet):
    proc = run_snippet("""
        import os
        from solvarin_client.com.local import command_backlog as cb
        os.environ["VQ_COMMAND_BACKLOG"] = "memory"
        real = cb.LocalMemoryQueueClient
        def broken():
            raise OSError("no backlog")
        cb.LocalMemoryQueueClient = broken
        try:
            cb.get_command_backlog()
        except OSError as e:
            print(e, cb._local_queue_instance, cb._scheduler_started)
        cb.LocalMemoryQueueClient = real
        print(type(cb.get_command_backlog()).__name__, cb._scheduler_started)
    """)
    assert proc.stdout.split("\n")[:2] == ["no backlog None False", "LocalMemoryQueueClient True"]


SCHEDULER = """
    import os, threading, time
    from pathlib import Path
    ini = Path.home() / "solvarin_kx" / "solvarin.ini"
    ini.parent.mkdir(parents=True, exist_ok=True)
    version = [0]
    def settings(storage=3600, pending=1, execution=1, extra=""):
        ini.write_text("[command]\\ncommand_timeout_scan_interval = 1\\ncommand_cleanup_interval = 1\\n"
                       f"command_pending_wait_timeout = {pending}\\n"
                       f"command_execution_timeout = {execution}\\n"
                       f"poll_block_timeout = 0.05\\ncommand_max_storage_time = {storage}\\n" + extra)
        version[0] += 1
        stamp = time.time_ns() + 10**9 * version[0]
        os.utime(ini, ns=(stamp, stamp))
    def wait(condition, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        return False
    # Long limits while the commands are set up (a slow machine must not time them out early).
    settings(pending=100, execution=100)
    from solvarin_client.com.local import command_backlog as cb
    q = cb.get_command_backlog()
    q.poll_command("g", ["a"])
    running = q.submit_command("g", "a", {}, 1)
    assert q.poll_command("g", ["a"])["command_id"] == running
    pending = q.submit_command("g", "a", {}, 1)
    settings()
    status = lambda c: (q.get_command_status(c) or {}).get("status")
    print(wait(lambda: status(pending) == status(running) == "timeout", 4))
    settings(storage=0)
    print(wait(lambda: status(pending) is None and status(running) is None, 3))
    settings(pending=100)
    q.poll_command("g", ["a"])
    late = q.submit_command("g", "a", {}, 1)
    if type(q).__name__ == "LocalMemoryQueueClient":
        raw = lambda: q._commands[late]["status"]
    else:
        import sqlite3
        from solvarin_client.com.local import local_store
        path = str(local_store.get_local_db_path())
        def raw():
            conn = sqlite3.connect(path)
            try:
                return conn.execute("SELECT status FROM cmdq_commands WHERE command_id = ?",
                                    (late,)).fetchone()[0]
            finally:
                conn.close()
    # While the settings cannot be read, no tick acts.
    settings(extra="command_max_storage_time = 5\\n")
    print(wait(lambda: raw() != "pending", 2.5))
    settings()
    print(wait(lambda: status(late) == "timeout", 3))
    print([(t.daemon, t.is_alive()) for t in threading.enumerate()
           if t.name == "local-command-scheduler"])
"""


@pytest.mark.parametrize("backend", ["memory", "sqlite"])
def test_the_scheduler_times_out_and_cleans_up(run_snippet, backend):
    proc = run_snippet(SCHEDULER, env={"VQ_COMMAND_BACKLOG": backend})
    assert proc.stdout.split("\n")[:5] == ["True", "True", "False", "True", "[(True, True)]"]


@pytest.mark.parametrize("backend", ["memory", "sqlite"])
def test_the_process_exits_cleanly_while_the_scheduler_pauses(run_snippet, backend):
    # The scheduler thread is a daemon: the interpreter's exit finds it in its pause.
    proc = run_snippet("""
        import time
        from solvarin_client.com.local import command_backlog as cb
        cb.get_command_backlog()
        time.sleep(1.3)
        print("exiting")
    """, env={"VQ_COMMAND_BACKLOG": backend}, check=False)
    assert (proc.returncode, proc.stdout) == (0, "exiting\n"), proc.stderr
