"""The job-run handler against plain Python running the same statements on sqlite3.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/com/local/bench_job_run_handler.py

Each side works on its own copy (sqlite3 backup) of a freshly seeded local.db, with an
in-memory command backlog of its own, `time.time` fixed and a merge counter of its own:
10,000 runs in twenty rounds of 500: each round creates 500 runs, hands them out by 500 polls
and finishes them by "COMPLETE" reports, each phase a block of 500 requests that alternates
with the other side's (which side goes first swapping every round; the best pair of rounds of
each counts), then
rounds of one `move_experiments` of them all into one folder and one
`list_job_runs_by_folder` with `limit` -1. The built side goes through
`job_run_handler.handle`; the plain side is Python on one sqlite3 connection made as
local_store makes it (`configure_sqlite_connection`, read at run time), with the same
statements (BEGIN IMMEDIATE, the heartbeat's, commits) building the same answers. Every
answer must be equal, and both must end with every run complete and merged once.
"""
import os
import sqlite3
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
import harness  # noqa: E402

harness.home("bench-job-run-handler-")
os.environ["VQ_COMMAND_BACKLOG"] = "memory"

COUNT = harness.size(10_000, 40)
BLOCK = harness.size(500, 20)
FIXED = 1_700_000_000.0
SELECT_FULL = ("job_run_id, device_group_name, space_id, exp_folder_id, space_timestamp, title, "
               "description, create_uid, create_time, resource_id, source, template_name, status, "
               "progress, organization_id, is_marked, mark_note, priority")
KEYS = ["job_run_id", "device_group_name", "space_id", "exp_folder_id", "space_timestamp", "title",
        "description", "create_uid", "user_name", "create_time", "resource_id", "source",
        "template_name", "status", "progress", "organization_id", "is_marked", "mark_note", "priority"]


class Plain:
    """The same routes written directly in Python."""

    def __init__(self, path, backlog, ensure_schema, merges):
        from solvarin_client.com.local import local_store
        self.conn = sqlite3.connect(str(path), timeout=30.0)
        local_store.configure_sqlite_connection(self.conn)  # read from the module at run time
        self.conn.row_factory = sqlite3.Row
        self.backlog, self.ensure_schema, self.merges = backlog, ensure_schema, merges
        # The holder this process is written down as, read once as the handler reads it.
        stat = Path("/proc/self/stat").read_text().rsplit(")", 1)[1].split()
        self.holder = (os.getpid(), int(stat[19]),
                       Path("/proc/sys/kernel/random/boot_id").read_text().strip(),
                       os.stat("/proc/self/ns/pid").st_ino)

    def handle(self, api, post_data):
        self.ensure_schema()
        return getattr(self, api.rsplit("/", 1)[1])(post_data)

    def create_job_run(self, post_data):
        d = post_data.get("job_run_data") or {}
        name = (d.get("device_group_name", "") or "").strip()
        resource_id = d.get("resource_id", 0) or 0
        stamp = d.get("space_timestamp", 0)
        stamp = int(stamp) if stamp else 0
        if not name:
            return {"status": "error", "msg": "device_group_name 不能为空"}
        now = int(time.time())
        conn = self.conn
        try:
            cur = conn.execute(
                "INSERT INTO job_run (device_group_name, space_id, space_timestamp, title, description, "
                "create_uid, create_time, resource_id, source, template_name, status, progress, "
                "organization_id, exp_folder_id, priority) "
                "VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, '0%', ?, ?, ?)",
                (name, d.get("space_id"), stamp, d.get("title", ""), d.get("description", ""), now,
                 resource_id, d.get("source", "gui"), d.get("template_name", ""), "SERVICE_QUEUING",
                 d.get("organization_id", 1), d.get("exp_folder_id"), d.get("priority")))
            conn.commit()
        except Exception:
            conn.rollback()
            raise
        return {"status": "ok", "data": {"job_run_id": cur.lastrowid}}

    def pull_job_run(self, post_data):
        d = post_data.get("query") or {}
        name = (d.get("device_group_name") or "").strip()
        if not name:
            return {"status": "ok", "data": {"job_run": None, "canceling_id_list": []}}
        self.backlog.touch_group_activity(name)
        conn = self.conn
        canceling = []
        try:
            if not conn.in_transaction:
                conn.execute("BEGIN IMMEDIATE")
            group = conn.execute("SELECT device_group_id FROM device_group WHERE device_group_name = ?",
                                 (name,)).fetchone()
            if group is not None:
                conn.execute("INSERT INTO fleet_heartbeat (device_group_id, latest_heartbeat) VALUES (?, ?) "
                             "ON CONFLICT(device_group_id) DO UPDATE SET latest_heartbeat = "
                             "excluded.latest_heartbeat", (group[0], int(time.time())))
            now = int(time.time())
            # The leases: started where none runs, and those that ran out handed back (none here).
            conn.execute("UPDATE job_run SET lease_until = ? + ? WHERE status IN (?, ?) AND "
                         "lease_until IS NULL", (now, 60.0, "HOST_DOWNLOADED", "RUNNING"))
            assert conn.execute("SELECT job_run_id, attempt FROM job_run WHERE status IN (?, ?) "
                                "AND lease_until < ?",
                                ("HOST_DOWNLOADED", "RUNNING", now)).fetchall() == []
            # The holders of held runs of this boot and pid namespace, judged (here every
            # holder is this process).
            for held in conn.execute(
                    "SELECT DISTINCT 0, holder_pid, holder_start, holder_boot, holder_pid_ns, 0 "
                    "FROM job_run WHERE holder_pid IS NOT NULL AND status IN (?, ?) AND "
                    "holder_boot = ? AND holder_pid_ns = ?",
                    ("HOST_DOWNLOADED", "RUNNING", self.holder[2], self.holder[3])).fetchall():
                assert tuple(held)[1:5] == self.holder
            row = conn.execute(
                "SELECT sp.job_run_id, sp.device_group_name, sp.space_id, sp.title, sp.resource_id, "
                "sp.exp_folder_id, sp.organization_id, sp.description, sp.source, s.space_name, "
                "sp.space_timestamp, sp.attempt, sp.gone_holder_pid, sp.release_note FROM job_run sp "
                "LEFT JOIN space s ON sp.space_id = s.space_id "
                "WHERE sp.device_group_name = ? AND sp.status IN (?, ?) "
                "ORDER BY sp.create_time ASC, sp.job_run_id ASC LIMIT 1",
                (name, "SERVICE_QUEUING", "SERVICE_PENDING")).fetchone()
            if row is not None:
                conn.execute("UPDATE job_run SET status = ?, attempt = attempt + 1, holder_pid = ?, "
                             "holder_start = ?, holder_boot = ?, holder_pid_ns = ?, "
                             "lease_attempt = attempt + 1, lease_until = ? + ?, "
                             "gone_holder_pid = NULL, release_note = NULL WHERE job_run_id = ?",
                             ("HOST_DOWNLOADED", *self.holder, now, 60.0, row[0]))
            else:
                canceling = [r[0] for r in conn.execute(
                    "SELECT job_run_id FROM job_run WHERE device_group_name = ? AND status = ? "
                    "ORDER BY job_run_id ASC", (name, "CANCELING"))]
            conn.commit()
        except Exception:
            conn.rollback()
            raise
        if row is None:
            return {"status": "ok", "data": {"job_run": None, "canceling_id_list": canceling}}
        record = {"device_group_name": row[1], "space_name": row[9] or "origin", "space_id": row[2],
                  "job_run_id": row[0], "title": row[3], "description": row[7] or "",
                  "resource_id": row[4], "status": "HOST_DOWNLOADED",
                  "organization_id": 1 if row[6] is None else row[6], "source": row[8] or "SDK",
                  "exp_folder_id": row[5], "space_timestamp": row[10], "attempt": row[11] + 1}
        return {"status": "ok", "data": {"job_run": record, "canceling_id_list": []}}

    def upload_job_run_status(self, post_data):
        d = post_data.get("job_run_status") or {}
        job_run_id, status = d.get("job_run_id"), d.get("status")
        if not job_run_id:
            return {"status": "error", "msg": "job_run_id 不能为空"}
        status = status or "RUNNING"
        final = status in ("COMPLETE", "ERROR", "CANCELED", "TIMEOUT")
        conn = self.conn
        merge = False
        try:
            if not conn.in_transaction:
                conn.execute("BEGIN IMMEDIATE")
            row = conn.execute("SELECT status, attempt, holder_pid, holder_start, holder_boot, "
                               "holder_pid_ns, lease_attempt FROM job_run WHERE job_run_id = ?",
                               (job_run_id,)).fetchone()
            if row is None:
                conn.commit()
                return {"status": "error", "msg": "实验不存在"}
            # The holder's rule: the reports here name the holding attempt.
            assert d.get("attempt") == row[1] == row[6]
            conn.execute("UPDATE job_run SET lease_until = ? + ? WHERE job_run_id = ?",
                         (int(time.time()), 60.0, job_run_id))
            old = row[0]
            if not (old == "CANCELING" and not final):
                conn.execute("UPDATE job_run SET status = ? WHERE job_run_id = ?", (status, job_run_id))
                merge = final and old != status
            conn.commit()
        except Exception:
            conn.rollback()
            raise
        if merge:
            self.merges(int(job_run_id) if isinstance(job_run_id, str) else job_run_id)
        return {"status": "ok", "data": {}}

    def move_experiments(self, post_data):
        d = post_data.get("experiments_data") or {}
        space_id, ids, target = d.get("space_id"), d.get("job_run_ids") or [], d.get("target_exp_folder_id")
        if space_id is None:
            return {"status": "error", "msg": "space_id 不能为空"}
        if not ids:
            return {"status": "ok", "data": {"moved_count": 0, "job_run_ids": []}}
        conn = self.conn
        try:
            if not conn.in_transaction:
                conn.execute("BEGIN IMMEDIATE")
            if conn.execute("SELECT 1 FROM space WHERE space_id = ?", (space_id,)).fetchone() is None:
                conn.commit()
                return {"status": "error", "msg": "Space not found"}
            if target is not None and conn.execute(
                    "SELECT 1 FROM exp_folder WHERE exp_folder_id = ? AND space_id = ?",
                    (target, space_id)).fetchone() is None:
                conn.commit()
                return {"status": "error", "msg": "Target folder not found"}
            marks = ",".join("?" * len(ids))
            found = conn.execute(f"SELECT COUNT(*) FROM job_run WHERE job_run_id IN ({marks}) AND space_id = ?",
                                 (*ids, space_id)).fetchone()[0]
            if found != len(ids):
                conn.commit()
                return {"status": "error", "msg": "Some job-runs not found or do not belong to this space"}
            conn.execute(f"UPDATE job_run SET exp_folder_id = ? WHERE job_run_id IN ({marks}) AND space_id = ?",
                         (target, *ids, space_id))
            moved = conn.execute("SELECT changes()").fetchone()[0]
            conn.commit()
        except Exception:
            conn.rollback()
            raise
        return {"status": "ok", "data": {"moved_count": moved, "job_run_ids": ids}}

    def list_job_runs_by_folder(self, post_data):
        d = post_data.get("query") or {}
        space_id, folder, before, limit = (d.get("space_id"), d.get("exp_folder_id"),
                                           d.get("before_exp_id"), d.get("limit", 10))
        conds, params = ["space_id = ?"], [space_id]
        if folder is None:
            conds.append("exp_folder_id IS NULL")
        elif folder != -1:
            conds.append("exp_folder_id = ?")
            params.append(folder)
        page_conds, page_params = list(conds), list(params)
        if before is not None:
            page_conds.append("job_run_id < ?")
            page_params.append(before)
        conn = self.conn
        try:
            count = int(conn.execute("SELECT COUNT(*) FROM job_run WHERE " + " AND ".join(conds),
                                     params).fetchone()[0])
            rows = conn.execute(f"SELECT {SELECT_FULL} FROM job_run WHERE " + " AND ".join(page_conds) +
                                " ORDER BY job_run_id DESC LIMIT ?", (*page_params, limit)).fetchall()
            uids = []
            seen = set()
            for r in rows:
                if r[7] is not None:
                    uid = int(r[7])
                    if uid not in seen:
                        seen.add(uid)
                        uids.append(uid)
            names = {}
            for start in range(0, len(uids), 5000):
                chunk = uids[start:start + 5000]
                for u in conn.execute('SELECT user_id, user_name FROM "user" WHERE user_id IN (' +
                                      ",".join("?" * len(chunk)) + ")", chunk):
                    names[u[0]] = u[1]
            conn.commit()
        except Exception:
            conn.rollback()
            raise
        entries = []
        for r in rows:
            uid = r[7]
            name = "" if uid is None else names.get(uid, "")
            entries.append({"job_run_id": r[0], "device_group_name": r[1], "space_id": r[2],
                            "exp_folder_id": r[3], "space_timestamp": r[4], "title": r[5],
                            "description": r[6], "create_uid": uid, "user_name": name,
                            "create_time": r[8], "resource_id": r[9], "source": r[10],
                            "template_name": r[11], "status": r[12], "progress": r[13],
                            "organization_id": r[14], "is_marked": r[15], "mark_note": r[16],
                            "priority": r[17]})
        return {"status": "ok", "data": {"list": entries, "count": count}}


PHASES = ("create", "hand-out", "finish")


def build():
    time.time = lambda: FIXED
    from solvarin_client.com.local import command_backlog, local_db_schema, local_store
    from solvarin_client.com.local.handlers import job_run_handler

    local_db_schema.ensure_schema()
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO device_group (device_group_name, organization_id) VALUES ('g1', 1)")
        space = conn.execute("INSERT INTO space (device_group_name, space_name) VALUES ('g1', 's1')").lastrowid
        folder = conn.execute("INSERT INTO exp_folder (space_id, exp_folder_name, create_time, organization_id) "
                              "VALUES (?, 'F', 0, 1)", (space,)).lastrowid
    seed_dir = Path(harness.scratch("bench-seed-"))
    seed = sqlite3.connect(str(seed_dir / "seed.db"))
    local_store.get_connection().backup(seed)
    seed.close()
    local_store.close_thread_connection()
    targets = {"built": local_store.get_local_db_path(), "plain": seed_dir / "plain" / "local.db"}
    for target in targets.values():
        target.parent.mkdir(parents=True, exist_ok=True)
        for suffix in ("", "-wal", "-shm"):
            Path(str(target) + suffix).unlink(missing_ok=True)
        source = sqlite3.connect(str(seed_dir / "seed.db"))
        copy = sqlite3.connect(str(target))
        source.backup(copy)
        source.close()
        copy.close()

    merges = {"built": [], "plain": []}
    command_backlog._scheduler_started = True
    command_backlog._local_queue_instance = command_backlog.LocalMemoryQueueClient()
    plain = Plain(targets["plain"], command_backlog.get_command_backlog(),
                  local_db_schema.ensure_schema, merges["plain"].append)
    # The built side's backlog: the module's own instance, a new one.
    command_backlog._local_queue_instance = command_backlog.LocalMemoryQueueClient()
    job_run_handler.upload_cached_results_to_minio_local = lambda i: merges["built"].append(i) or True
    handles = {"built": job_run_handler.handle, "plain": plain.handle}
    bench = harness.Bench(__file__)
    bench.cleanup(plain.conn.close)
    bench.cleanup(local_store.close_thread_connection)

    def requests(phase, first, ids):
        if phase == "create":
            return [("/job_run/create_job_run", {"job_run_data": {
                "device_group_name": "g1", "space_id": space, "title": f"t{i}"}})
                for i in range(first, first + BLOCK)]
        if phase == "hand-out":
            return [("/job_run/pull_job_run", {"query": {"device_group_name": "g1"}})] * BLOCK
        return [("/job_run/upload_job_run_status", {"job_run_status": {"job_run_id": i, "status": "COMPLETE", "attempt": 1}})
                for i in ids[first:first + BLOCK]]

    def blocks():
        times = {side: {phase: [] for phase in PHASES} for side in handles}
        answers = {side: [] for side in handles}
        ids = {side: [] for side in handles}
        # Every round starts from an empty queue, so the blocks of a phase cost alike and the
        # best of them means something (a poll costs more the more runs are queued).
        for first in range(0, COUNT, BLOCK):
            # The sides swap places every round: the second of a pair tends to run faster
            # (its statements find the file system as the first left it).
            order = list(handles.items())
            if first // BLOCK % 2:
                order.reverse()
            for phase in PHASES:
                for side, handle in order:
                    calls = requests(phase, first, ids[side])
                    seconds, got = harness.timed(lambda: [handle(api, body) for api, body in calls])
                    times[side][phase].append(seconds)
                    answers[side] += got
                    if phase == "create":
                        ids[side] += [a["data"]["job_run_id"] for a in got]
        differs = harness.equal(answers["built"], answers["plain"])
        for side, target in targets.items():
            conn = sqlite3.connect(str(target))
            complete = conn.execute("SELECT COUNT(*) FROM job_run WHERE status = 'COMPLETE'").fetchone()[0]
            conn.close()
            if complete != COUNT or len(merges[side]) != COUNT:
                differs = differs or f"{side}: {complete} runs complete, {len(merges[side])} merged"
        listing.update(ids=ids["built"])
        # A sample is a pair of rounds in which each side went first once; the best pair counts.
        pairs = {side: {phase: [sum(spans[k:k + 2]) for k in range(0, len(spans), 2)]
                        for phase, spans in times[side].items()} for side in handles}
        bench.note(f"hand-out: {min(pairs['built']['hand-out']) / (2 * BLOCK) * 1e3:.3f} ms a poll "
                   f"(built), from {BLOCK} queued runs down")
        return {phase: (pairs["built"][phase], pairs["plain"][phase], differs) for phase in PHASES}

    listing = {}

    def listed(side):
        handle = handles[side]
        moved = handle("/job_run/move_experiments", {"experiments_data": {
            "space_id": space, "job_run_ids": listing["ids"], "target_exp_folder_id": folder}})
        found = handle("/job_run/list_job_runs_by_folder", {"query": {
            "space_id": space, "exp_folder_id": folder, "limit": -1}})
        return [moved, found]

    label = "plain sqlite3, local_store's PRAGMAs, same statements"
    bench.samples(list(PHASES), blocks, peer_label=label)
    bench.path("listing", lambda: listed("built"), lambda: listed("plain"), peer_label=label)
    return bench


if __name__ == "__main__":
    harness.main(build)
