import json
import os
import sqlite3
import textwrap
from pathlib import Path

import pytest

from solvarin_client.com.local import command_backlog, command_backlog_sqlite as sq, local_store


@pytest.fixture
def sqlite_client(write_settings):
    write_settings(poll_block_timeout=0.05)
    return sq.LocalSqliteQueueClient()


def running_command(client):
    assert client.poll_command("g", ["r"]) is None
    cid = client.submit_command("g", "r", {}, 1)
    assert client.poll_command("g", ["r"])["command_id"] == cid
    return cid


def plain(data_dir):
    conn = sqlite3.connect(str(data_dir / "local.db"))
    conn.execute("PRAGMA foreign_keys = ON")
    return conn


@pytest.mark.parametrize("raw, expected", [
    (None, {}), ("", {}), ("not json", {}), ("[1]", {}), ("null", {}), ('"x"', {}),
    ('{"a": null}', {}), ('{"a": "abc"}', {}), ('{"a": []}', {}), ('{"a": 1, "b": {}}', {}),
    ('{"a": "7.5", "b": true, "c": 2}', {"a": 7.5, "b": 1.0, "c": 2.0}),
    ('{"a": 1, "b": 2, "a": 3}', {"a": 3.0, "b": 2.0}),
])
def test_announced_types_from_their_stored_text(raw, expected):
    got = sq._load_types_json(raw)
    assert got == expected and list(got) == list(expected)


def test_the_first_operation_makes_directory_file_and_tables(sqlite_client, data_dir):
    assert not data_dir.exists()
    assert sqlite_client.get_all_groups() == []
    conn = plain(data_dir)
    tables = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert {"cmdq_commands", "cmdq_pending", "cmdq_prints", "cmdq_group_meta"} <= tables
    conn.execute("INSERT INTO cmdq_group_meta (group_name) VALUES ('x')")
    assert conn.execute("SELECT * FROM cmdq_group_meta").fetchall() == [("x", 0, "{}")]
    with pytest.raises(sqlite3.IntegrityError, match="FOREIGN KEY"):
        conn.execute("INSERT INTO cmdq_prints (command_id, timestamp) VALUES ('nobody', 1)")
    conn.close()


def test_deleting_a_command_takes_its_queue_entry_and_output(sqlite_client, data_dir):
    cid = running_command(sqlite_client)
    sqlite_client.upload_print(cid, "x")
    pending = sqlite_client.submit_command("g", "r", {}, 1)
    conn = plain(data_dir)
    conn.execute("DELETE FROM cmdq_commands WHERE command_id IN (?, ?)", (cid, pending))
    conn.commit()
    assert conn.execute("SELECT COUNT(*) FROM cmdq_prints").fetchone()[0] == 0
    assert conn.execute("SELECT COUNT(*) FROM cmdq_pending").fetchone()[0] == 0
    conn.close()


def test_a_payload_is_stored_as_unescaped_json_and_handed_out_equal(sqlite_client, data_dir):
    assert sqlite_client.poll_command("g", ["r"]) is None
    payload = {"名": "值", "n": [1, 2.5, None], "t": True}
    cid = sqlite_client.submit_command("g", "r", payload, 7.0, sync=True)
    conn = plain(data_dir)
    assert conn.execute("SELECT payload, create_uid, sync FROM cmdq_commands").fetchone() == (
        json.dumps(payload, ensure_ascii=False), 7, 1)
    conn.close()
    handed = sqlite_client.poll_command(group_name="g", command_type_list=["r"])
    assert handed["command_id"] == cid and handed["payload"] == payload
    assert list(handed) == ["command_id", "command_type", "payload", "create_time", "create_uid"]


def test_touch_keeps_the_announced_types(sqlite_client, data_dir):
    assert sqlite_client.poll_command("g", ["a", "中"]) is None
    conn = plain(data_dir)
    before = conn.execute("SELECT supported_types_json FROM cmdq_group_meta").fetchone()[0]
    assert '"\\u4e2d"' in before
    sqlite_client.touch_group_activity("g")
    assert conn.execute("SELECT supported_types_json FROM cmdq_group_meta").fetchone()[0] == before
    conn.close()


def test_no_connection_stays_open_after_any_operation(sqlite_client, db_files, monkeypatch):
    cid = running_command(sqlite_client)
    calls = [
        lambda: sqlite_client.upload_print_batch(cid, [{"data": "x"}]),
        lambda: sqlite_client.get_command_print(cid),
        lambda: sqlite_client.list_commands("g"),
        lambda: sqlite_client.update_command_status(cid, "completed", {"r": 1}),
        lambda: sqlite_client.cancel_command(cid),
        lambda: sqlite_client.cleanup_old_commands_storage(),
        lambda: sqlite_client.get_online_host_clients(),
    ]
    for call in calls:
        call()
        assert db_files() == []
    with pytest.raises(RuntimeError):
        sqlite_client.submit_command("offline", "r", {}, 1)
    assert db_files() == []

    def broken_schema(conn):
        raise sqlite3.OperationalError("schema refused")

    monkeypatch.setattr(sq, "_ensure_schema", broken_schema)
    with pytest.raises(sqlite3.OperationalError, match="schema refused"):
        sqlite_client.get_command_status(cid)
    assert db_files() == []


def test_clean_up_errors(sqlite_client, data_dir, write_settings, monkeypatch):
    cid = running_command(sqlite_client)
    sqlite_client.upload_print(cid, "x")
    sqlite_client.update_command_status(cid, "completed")
    pending = sqlite_client.submit_command("g", "r", {}, 1)
    write_settings(poll_block_timeout=0.05, command_max_storage_time=0)
    conn = plain(data_dir)
    conn.execute("CREATE TRIGGER no_print_delete BEFORE DELETE ON cmdq_prints "
                 "BEGIN SELECT RAISE(ABORT, 'prints stay'); END")
    conn.commit()
    assert sqlite_client.cleanup_old_commands_storage() is None
    monkeypatch.setattr(command_backlog, "_local_queue_instance", sqlite_client)
    monkeypatch.setattr(command_backlog, "_scheduler_started", True)
    assert command_backlog.cleanup_old_commands() is None
    assert conn.execute("SELECT COUNT(*) FROM cmdq_commands").fetchone()[0] == 2
    conn.execute("DROP TRIGGER no_print_delete")
    conn.commit()

    def unreadable():
        raise OSError("settings unreadable")

    monkeypatch.setattr(sq, "get_command_backlog_config", unreadable)
    with pytest.raises(OSError, match="settings unreadable"):
        sqlite_client.cleanup_old_commands_storage()
    assert command_backlog.cleanup_old_commands() is None
    monkeypatch.setattr(sq, "get_command_backlog_config",
                        lambda: {"command_max_storage_time": 0})
    sqlite_client.cleanup_old_commands_storage()
    assert conn.execute("SELECT command_id FROM cmdq_commands").fetchall() == [(pending,)]
    assert conn.execute("SELECT COUNT(*) FROM cmdq_prints").fetchone()[0] == 0
    conn.close()


EIGHT = """
    import multiprocessing as mp
    import os, sqlite3, time
    from pathlib import Path

    def work(barrier, done, out):
        from solvarin_client.com.local import command_backlog, local_db_schema
        local_db_schema.ensure_schema()
        q = command_backlog.get_command_backlog()
        assert q.poll_command("g", ["c"]) is None
        barrier.wait()
        got = []
        for _ in range(250):
            q.submit_command("g", "c", {}, 1)
            cmd = q.poll_command("g", ["c"])
            if cmd:
                got.append(cmd["command_id"])
        done.wait()
        while True:
            cmd = q.poll_command("g", ["c"])
            if cmd is None:
                break
            got.append(cmd["command_id"])
        out.put(got)

    if __name__ == "__main__":
        ini = Path.home() / "solvarin_kx" / "solvarin.ini"
        ini.parent.mkdir(parents=True, exist_ok=True)
        ini.write_text("[command]\\npoll_block_timeout = 0.2\\n"
                       "command_pending_wait_timeout = 600\\ncommand_execution_timeout = 600\\n")
        ctx = mp.get_context("spawn")
        barrier, done, out = ctx.Barrier(8), ctx.Barrier(8), ctx.Queue()
        procs = [ctx.Process(target=work, args=(barrier, done, out)) for _ in range(8)]
        for p in procs: p.start()
        ids = [cid for _ in procs for cid in out.get(timeout=120)]
        for p in procs: p.join(30)
        assert [p.exitcode for p in procs] == [0] * 8
        from solvarin_client.com.local import local_store
        conn = sqlite3.connect(str(local_store.get_local_db_path()))
        statuses = conn.execute("SELECT status, COUNT(*) FROM cmdq_commands GROUP BY status").fetchall()
        pending = conn.execute("SELECT COUNT(*) FROM cmdq_pending").fetchone()[0]
        seeds = [conn.execute(f'SELECT COUNT(*) FROM "{t}"').fetchone()[0]
                 for t in ("organization", "user", "user_organization")]
        print(len(ids), len(set(ids)), statuses, pending, seeds)
"""


def test_eight_processes_share_one_new_database(run_snippet, tmp_path):
    script = tmp_path / "eight.py"
    script.write_text(textwrap.dedent(EIGHT))
    proc = run_snippet(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')",
                       timeout=240)
    assert proc.stdout.strip() == "2000 2000 [('running', 2000)] 0 [1, 1, 1]"


# Three hosts and three submitters on one local.db, each process with its scheduler thread
# (scans and clean-up every second) opening short connections beside the operations. With
# memory-mapped reads on, every run of 1,000 commands per submitter handed commands out twice
# (3-18 a run), and some ended a worker with "disk I/O error" or "database disk image is
# malformed".
SCENARIO_RUNS = 30 if os.environ.get("SOLVARIN_LONG_TESTS") == "1" else 10
SCENARIO_COMMANDS = 1000


def test_every_acknowledged_command_is_handed_out_once_across_processes(run_snippet, tmp_path):
    script = Path(__file__).with_name("backlog_scenario.py")
    proc = run_snippet(
        f"import runpy, sys; sys.argv = ['scenario', '{SCENARIO_RUNS}', '{SCENARIO_COMMANDS}', "
        f"{str(tmp_path / 'runs')!r}]; runpy.run_path({str(script)!r}, run_name='__main__')",
        timeout=60 * SCENARIO_RUNS)
    runs = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(runs) == SCENARIO_RUNS
    for run in runs:
        assert run["acknowledged"] == 3 * SCENARIO_COMMANDS, run
        assert (run["lost"], run["duplicated"], run["unknown"]) == (0, 0, 0), run
        assert run["handed_out"] == run["acknowledged"], run
        assert (run["errors"], run["exits"], run["integrity"]) == ([], [0] * 6, "ok"), run
