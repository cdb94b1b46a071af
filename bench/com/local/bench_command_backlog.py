"""The SQLite command backlog against plain sqlite3 code running the same statements.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/com/local/bench_command_backlog.py

Each side works on a fresh local.db of its own while one other connection to it stays open
(so closing an operation's connection does not checkpoint the log every time). After an
announcing poll, 10,000 `submit_command` and then 10,000 `poll_command` (each hands out at
once) go through `LocalSqliteQueueClient`; the plain side opens a connection per operation
with the same PRAGMAs, schema script, transactions, statements and commits, and looks up the
database path and the settings through the same functions. Prints the times
and plain/built per phase (floor 0.95); both sides must leave 10,000 running rows.

Then 1,000 submissions with 8 spawned processes idly long-polling another group: their
throughput must stay at 0.8 or more of the throughput without them.
"""
import json
import multiprocessing as mp
import os
import sqlite3
import sys
import tempfile
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-command-backlog-")
os.environ.pop("VQ_COMMAND_BACKLOG", None)

COUNT = int(os.environ.get("BENCH_COUNT", 10_000))
BLOCK = 500
FLOOR = 0.95
IDLE_FLOOR = 0.8
PRAGMAS = ["PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 30000",
           "PRAGMA synchronous = NORMAL", "PRAGMA temp_store = MEMORY", "PRAGMA cache_size = -65536",
           "PRAGMA mmap_size = 0", "PRAGMA wal_autocheckpoint = 2000"]


class PlainBacklog:
    """The submission and the poll written directly against sqlite3."""

    def __init__(self, db_path, schema, config):
        self.db_path, self.schema, self.config = db_path, schema, config

    def connect(self):
        path = self.db_path()
        path.parent.mkdir(parents=True, exist_ok=True)
        conn = sqlite3.connect(str(path), timeout=30.0)
        for pragma in PRAGMAS:
            conn.execute(pragma)
        conn.row_factory = sqlite3.Row
        conn.executescript(self.schema)
        conn.commit()
        return conn

    def submit(self, group, command_type, payload, uid):
        now = time.time()
        online = int(self.config().get("command_group_online_timeout", 10))
        conn = self.connect()
        try:
            conn.execute("BEGIN IMMEDIATE")
            row = conn.execute("SELECT last_poll_time, supported_types_json FROM cmdq_group_meta "
                               "WHERE group_name = ?", (group,)).fetchone()
            last = float(row[0]) if row else 0.0
            types = json.loads(row[1]) if row else {}
            if last == 0 or now - last > online or command_type not in types \
                    or now - types[command_type] > online:
                raise RuntimeError("refused")
            cid = str(uuid.uuid4())
            conn.execute(
                "INSERT INTO cmdq_commands (command_id, group_name, command_type, payload, status, "
                "create_time, queue_added_time, create_uid, start_time, end_time, result, error, "
                "last_message_time, status_change_time, sync) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, '', '', ?, ?, ?)",
                (cid, group, command_type, json.dumps(payload, ensure_ascii=False), "pending", now,
                 now, int(uid), now, 0.0, 0))
            conn.execute("INSERT INTO cmdq_pending (group_name, command_id, sort_key) VALUES (?, ?, ?)",
                         (group, cid, now))
            conn.commit()
            return cid
        finally:
            conn.close()

    def poll(self, group, command_types):
        block = float(self.config().get("poll_block_timeout", 5))
        listed = list(set(command_types))
        pick = ("SELECT c.command_id FROM cmdq_pending p JOIN cmdq_commands c "
                "ON c.command_id = p.command_id WHERE p.group_name = ? AND c.group_name = ? "
                "AND c.status = ? AND c.command_type IN (" + ",".join("?" * len(listed)) +
                ") ORDER BY p.sort_key ASC LIMIT 1")
        deadline = time.time() + block
        while time.time() < deadline:
            conn = self.connect()
            try:
                now = time.time()
                conn.execute("BEGIN IMMEDIATE")
                row = conn.execute("SELECT supported_types_json FROM cmdq_group_meta "
                                   "WHERE group_name = ?", (group,)).fetchone()
                announced = json.loads(row[0]) if row else {}
                for command_type in command_types:
                    announced[command_type] = now
                conn.execute(
                    "INSERT INTO cmdq_group_meta (group_name, last_poll_time, supported_types_json) "
                    "VALUES (?, ?, ?) ON CONFLICT(group_name) DO UPDATE SET "
                    "last_poll_time = excluded.last_poll_time, "
                    "supported_types_json = excluded.supported_types_json",
                    (group, now, json.dumps(announced)))
                picked = conn.execute(pick, (group, group, "pending", *listed)).fetchone()
                if picked is None:
                    conn.commit()
                else:
                    cid = picked[0]
                    conn.execute("UPDATE cmdq_commands SET status = ?, last_message_time = ?, "
                                 "status_change_time = ?, start_time = ? WHERE command_id = ?",
                                 ("running", now, now, now, cid))
                    conn.execute("DELETE FROM cmdq_pending WHERE group_name = ? AND command_id = ?",
                                 (group, cid))
                    record = conn.execute("SELECT * FROM cmdq_commands WHERE command_id = ?",
                                          (cid,)).fetchone()
                    conn.commit()
                    return {"command_id": cid, "command_type": record["command_type"],
                            "payload": json.loads(record["payload"] or "{}"),
                            "create_time": float(record["create_time"]),
                            "create_uid": int(record["create_uid"])}
            finally:
                conn.close()
            time.sleep(0.05)
        return None


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def run_phases(sides):
    """Both sides' submit and poll phases, run in alternating blocks so that drift of the
    machine's load falls on both alike; the total time of each side per phase."""
    for backlog, held in sides:
        assert backlog.poll("g", ["c"]) is None
        # The held connection joins the log once there is one, so that closing an
        # operation's connection does not checkpoint it.
        held.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
    totals = [[0.0, 0.0] for _ in sides]
    for phase in (0, 1):
        for _ in range(COUNT // BLOCK):
            for total, (backlog, _) in zip(totals, sides):
                if phase == 0:
                    total[0] += timed(lambda: [backlog.submit("g", "c", {"n": 1}, 1)
                                               for _ in range(BLOCK)])
                else:
                    got = []
                    total[1] += timed(lambda: got.extend(backlog.poll("g", ["c"])
                                                         for _ in range(BLOCK)))
                    assert all(got), "a poll handed out nothing"
    return totals


class Built:
    def __init__(self, client):
        self.client = client

    def submit(self, *args):
        return self.client.submit_command(*args)

    def poll(self, *args):
        return self.client.poll_command(*args)


def idle_poller(home, stop):
    os.environ["HOME"] = home
    from solvarin_client.com.local import command_backlog_sqlite
    client = command_backlog_sqlite.LocalSqliteQueueClient()
    while not stop.is_set():
        client.poll_command("idle", ["x"])


def submissions_per_second(client, count=1000):
    client.poll_command("t", ["c"])
    return count / timed(lambda: [client.submit_command("t", "c", {}, 1) for _ in range(count)])


def main():
    from solvarin_client.com.local import (command_backlog_config, command_backlog_sqlite,
                                           local_store)
    ini = Path(os.environ["HOME"]) / "solvarin_kx" / "solvarin.ini"
    ini.parent.mkdir(parents=True, exist_ok=True)
    ini.write_text("[command]\npoll_block_timeout = 0.2\ncommand_group_online_timeout = 100000\n")

    built_db = local_store.get_local_db_path()
    held_built = local_store.get_connection()
    # The plain side finds its file the same way, through the settings (read at every call),
    # in a local store directory of its own.
    plain_db = Path(tempfile.mkdtemp(prefix="bench-plain-")) / "solvarin_local" / "local.db"

    def plain_path():
        local_store.get_local_db_path()
        return plain_db

    plain = PlainBacklog(plain_path, command_backlog_sqlite._SCHEMA_SQL,
                         command_backlog_config.get_command_backlog_config)
    held_plain = plain.connect()

    built, reference = run_phases(
        [(Built(command_backlog_sqlite.LocalSqliteQueueClient()), held_built), (plain, held_plain)])
    ok = True
    for name, ours, theirs in zip(("submit", "poll"), built, reference):
        ratio = theirs / ours
        ok &= ratio >= FLOOR
        print(f"{name:7s} built {ours:7.2f} s  plain {theirs:7.2f} s  plain/built {ratio:5.2f} "
              f"({ours / COUNT * 1e3:.2f} ms per operation)")
    for path, conn in ((built_db, held_built), (plain_db, held_plain)):
        running = conn.execute("SELECT COUNT(*) FROM cmdq_commands WHERE status = 'running'").fetchone()[0]
        print(f"running rows in {path.parent.parent.name}/{path.name}: {running}")
        ok &= running == COUNT

    client = command_backlog_sqlite.LocalSqliteQueueClient()
    alone = submissions_per_second(client)
    ctx = mp.get_context("spawn")
    stop = ctx.Event()
    pollers = [ctx.Process(target=idle_poller, args=(os.environ["HOME"], stop)) for _ in range(8)]
    for p in pollers:
        p.start()
    time.sleep(2.0)
    beside = submissions_per_second(client)
    stop.set()
    for p in pollers:
        p.join(10)
    ratio = beside / alone
    ok &= ratio >= IDLE_FLOOR
    print(f"submissions/s alone {alone:7.0f}  beside 8 idle pollers {beside:7.0f}  ratio {ratio:5.2f}")
    held_built.close()
    held_plain.close()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
