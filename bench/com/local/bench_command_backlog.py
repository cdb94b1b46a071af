"""The SQLite command backlog against plain sqlite3 code running the same statements.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/com/local/bench_command_backlog.py

Each side works on a fresh local.db of its own while one other connection to it stays open
(so closing an operation's connection does not checkpoint the log every time). After an
announcing poll, 10,000 `submit_command` and then 10,000 `poll_command` (each hands out at
once) go through `LocalSqliteQueueClient`, in blocks of 500 that alternate with the plain
side's (the best block of each counts); the plain side opens a connection per operation with
local_store's PRAGMAs (`configure_sqlite_connection`, read at run time), the same schema
script, transactions, statements and commits, and looks up the database path and the
settings through the same functions. Both sides must hand out the commands they were given in
the order given, with the same answers, and leave the same 10,000 running rows.

Then rounds of 1,000 submissions with 8 spawned processes idly long-polling another group,
alternating with rounds while those pollers rest: the throughput beside them must stay at 0.8
or more of the throughput without them.
"""
import json
import multiprocessing as mp
import os
import sqlite3
import sys
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
import harness  # noqa: E402

HOME = harness.home("bench-command-backlog-")
os.environ.pop("VQ_COMMAND_BACKLOG", None)

COUNT = harness.size(10_000, 40)
BLOCK = harness.size(500, 20)
IDLE_SUBMISSIONS = harness.size(1000, 20)
POLLERS = harness.size(8, 2)


def local_store():
    from solvarin_client.com.local import local_store as module
    return module


class PlainBacklog:
    """The submission and the poll written directly against sqlite3."""

    def __init__(self, db_path, schema, config):
        self.db_path, self.schema, self.config = db_path, schema, config

    def connect(self):
        path = self.db_path()
        path.parent.mkdir(parents=True, exist_ok=True)
        conn = sqlite3.connect(str(path), timeout=30.0)
        local_store().configure_sqlite_connection(conn)  # the PRAGMAs, read at every call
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


class Built:
    def __init__(self, client):
        self.client = client

    def submit(self, *args):
        return self.client.submit_command(*args)

    def poll(self, *args):
        return self.client.poll_command(*args)


def handed_out(answer):
    """A poll's answer but what each backlog makes of its own (the id and the clock)."""
    return {k: v for k, v in answer.items() if k not in ("command_id", "create_time")}


ROW_COLUMNS = ("group_name, command_type, payload, status, create_uid, result, error, sync")


def block_phases(sides):
    """Both sides' submit and poll phases in alternating blocks, so that drift of the
    machine's load falls on both alike: the block times of each side per phase, and what
    each side was given and handed out."""
    for backlog, held in sides:
        assert backlog.poll("g", ["c"]) is None
        # The held connection joins the log once there is one, so that closing an
        # operation's connection does not checkpoint it.
        held.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
    times = [{"submit": [], "poll": []} for _ in sides]
    given = [[] for _ in sides]
    got = [[] for _ in sides]
    for phase in ("submit", "poll"):
        for block in range(COUNT // BLOCK):
            for side, (backlog, _) in enumerate(sides):
                if phase == "submit":
                    first = block * BLOCK
                    seconds, ids = harness.timed(lambda: [backlog.submit("g", "c", {"n": first + i}, 1)
                                                          for i in range(BLOCK)])
                    given[side] += ids
                else:
                    seconds, answers = harness.timed(lambda: [backlog.poll("g", ["c"])
                                                              for _ in range(BLOCK)])
                    got[side] += answers
                times[side][phase].append(seconds)
    return times, given, got


def difference(given, got, held):
    """Where the two sides' runs differ (None when they do not)."""
    for side in (0, 1):
        if not all(got[side]):
            return "a poll handed out nothing"
        if [a["command_id"] for a in got[side]] != given[side]:
            return "the commands were not handed out in the order given"
        if any(type(cid) is not str or len(cid) != 36 for cid in given[side]):
            return "a submission did not answer a command id"
    found = harness.equal([handed_out(a) for a in got[0]], [handed_out(a) for a in got[1]])
    if found:
        return found
    rows = [conn.execute(f"SELECT {ROW_COLUMNS} FROM cmdq_commands ORDER BY create_time, rowid"
                         ).fetchall() for conn in held]
    if [tuple(r) for r in rows[0]] != [tuple(r) for r in rows[1]]:
        return "the backlogs hold different rows"
    if sum(1 for r in rows[0] if r["status"] == "running") != COUNT:
        return "not every command is running"
    return None


def idle_poller(home, active, stop):
    os.environ["HOME"] = home
    from solvarin_client.com.local import command_backlog_sqlite
    client = command_backlog_sqlite.LocalSqliteQueueClient()
    while not stop.is_set():
        if active.wait(0.1):
            client.poll_command("idle", ["x"])


def build():
    from solvarin_client.com.local import command_backlog_config, command_backlog_sqlite
    ini = Path(HOME) / "solvarin_kx" / "solvarin.ini"
    ini.parent.mkdir(parents=True, exist_ok=True)
    ini.write_text("[command]\npoll_block_timeout = 0.2\ncommand_group_online_timeout = 100000\n")
    store = local_store()
    held_built = store.get_connection()
    # The plain side finds its file the same way, through the settings (read at every call),
    # in a local store directory of its own.
    plain_db = Path(harness.scratch("bench-plain-")) / "solvarin_local" / "local.db"

    def plain_path():
        store.get_local_db_path()
        return plain_db

    plain = PlainBacklog(plain_path, command_backlog_sqlite._SCHEMA_SQL,
                         command_backlog_config.get_command_backlog_config)
    held_plain = plain.connect()
    held = (held_built, held_plain)
    bench = harness.Bench(__file__)
    bench.cleanup(lambda: [conn.close() for conn in held])

    def blocks():
        times, given, got = block_phases(
            [(Built(command_backlog_sqlite.LocalSqliteQueueClient()), held_built), (plain, held_plain)])
        differs = difference(given, got, held)
        return {phase: (times[0][phase], times[1][phase], differs) for phase in ("submit", "poll")}

    bench.samples(["submit", "poll"], blocks,
                  peer_label="plain sqlite3, local_store's PRAGMAs, same statements")

    def idle():
        client = command_backlog_sqlite.LocalSqliteQueueClient()
        client.poll_command("t", ["c"])
        ctx = mp.get_context("spawn")
        active, stop = ctx.Event(), ctx.Event()
        pollers = [ctx.Process(target=idle_poller, args=(HOME, active, stop)) for _ in range(POLLERS)]
        for p in pollers:
            p.start()
        beside, alone = [], []
        try:
            for _ in range(1 if harness.SMOKE else harness.ROUNDS):
                active.set()
                time.sleep(0.5)
                beside.append(harness.timed(lambda: [client.submit_command("t", "c", {}, 1)
                                                     for _ in range(IDLE_SUBMISSIONS)])[0])
                active.clear()
                time.sleep(0.5)  # a poll under way ends within its block time
                alone.append(harness.timed(lambda: [client.submit_command("t", "c", {}, 1)
                                                    for _ in range(IDLE_SUBMISSIONS)])[0])
        finally:
            stop.set()
            for p in pollers:
                p.join(10)
        return {"1,000 submissions beside 8 idle pollers": (beside, alone, None)}

    bench.samples(["1,000 submissions beside 8 idle pollers"], idle,
                  peer_label="the same submissions while the pollers rest")
    return bench


if __name__ == "__main__":
    harness.main(build)
