"""The space request handler against plain Python over the same statements.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/com/local/bench_space_request_handler.py

A local.db is seeded with one space of 5,000 keys (float, int, str, bool and list values,
50 categories of 100 keys), each with 4 older versions; the built and the plain side each
work on their own copy of it. Measured: one "/space/add_parameter" of all 5,000 keys with half
of them changed (each round on a fresh copy); then, on the written stores, snapshots as of
now, as of a past second and of one category; the tree at the root and one level down; 100
history pages; the log since a past second. The plain side opens Python's sqlite3 as
local_store does, writes with one latest-row query per key (ORDER BY timestamp DESC,
parameter_id DESC LIMIT 1) and reads with the handler's statements; both sides' answers
and resulting rows must be equal. Last, the literal correlated snapshot statement against the
handler's grouped one on 500 keys x 5 versions.
"""
import bisect
import os
import shutil
import sqlite3
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
import harness  # noqa: E402

HOME = Path(harness.home("bench-space-home-"))

from solvarin_client.com.local import local_db_schema, local_store  # noqa: E402
from solvarin_client.com.local.handlers import space_request_handler as srh  # noqa: E402

KEYS = harness.size(5000, 50)
SMALL_KEYS = harness.size(500, 20)
PAGES = harness.size(100, 3)
VERSIONS = 4
NOW = int(time.time())
PAST = NOW - 1000 + 1  # between the seeded versions
TYPES = ("float", "int", "str", "bool", "list")

SNAPSHOT = ("SELECT k_full, v, t, timestamp, deleted_flag FROM (SELECT k_full, v, t, timestamp, "
            "deleted_flag, ROW_NUMBER() OVER (PARTITION BY k_full ORDER BY timestamp DESC, "
            "parameter_id DESC) AS rn FROM full_parameter WHERE space_id = ? AND timestamp <= ?")
SUBTREE = " AND (k_full = ? OR substr(k_full, 1, length(?)) = ?)"
TREE = ("SELECT k_full, v, t FROM (SELECT k_full, v, t, deleted_flag, RANK() OVER (PARTITION BY "
        "k_full ORDER BY timestamp DESC) AS rk FROM full_parameter WHERE space_id = ? AND "
        "timestamp <= ?) WHERE rk = 1 AND deleted_flag = 0")
ACTIVE = ("SELECT fp.k_full FROM full_parameter fp JOIN (SELECT k_full, MAX(timestamp) AS max_ts "
          "FROM full_parameter WHERE space_id = ? GROUP BY k_full) latest ON fp.k_full = "
          "latest.k_full AND fp.timestamp = latest.max_ts WHERE fp.space_id = ? AND "
          "COALESCE(fp.deleted_flag, 0) = 0")
LITERAL = ("SELECT t.k_full, t.v, t.t, t.timestamp, t.deleted_flag FROM full_parameter t JOIN "
           "(SELECT k_full, MAX(timestamp) AS max_ts FROM full_parameter WHERE space_id = ? AND "
           "timestamp <= ? GROUP BY k_full) latest ON t.k_full = latest.k_full AND t.timestamp = "
           "latest.max_ts WHERE t.space_id = ? AND t.parameter_id = (SELECT MAX(t2.parameter_id) "
           "FROM full_parameter t2 WHERE t2.space_id = t.space_id AND t2.k_full = t.k_full AND "
           "t2.timestamp = t.timestamp)")
INSERT = ("INSERT INTO full_parameter (space_id, timestamp, k0, k1, k2, k3, k4, k5, k6, k_full, "
          "t, v, deleted_flag, create_uid, experiment_id, node_id, session_id) VALUES "
          "(?,?,?,?,?,?,?,?,?,?,?,?,0,1,?,?,?)")


def value(i, version):
    kind = TYPES[i % 5]
    return {"float": i + version + 0.5, "int": i + version, "str": f"s{i}.{version}",
            "bool": bool(version % 2), "list": [i, version]}[kind]


def key(i):
    return f"/q{i % 50}/p{i}"


def seed(keys):
    """A fresh local.db under HOME with space 1 holding `keys` keys x (VERSIONS + 1) rows."""
    local_store.close_thread_connection()
    shutil.rmtree(HOME / "solvarin_kx", ignore_errors=True)
    local_db_schema._schema_ready = False
    local_db_schema.ensure_schema()
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO device_group (device_group_name, organization_id) VALUES ('g', 1)")
        conn.execute("INSERT INTO space (device_group_name, space_name) VALUES ('g', 's')")
        rows = []
        for version in range(VERSIONS + 1):
            for i in range(keys):
                k = key(i)
                parts = k.strip("/").split("/")
                rows.append((1, NOW - 1000 + version, parts[0], parts[1], None, None, None, None,
                             None, k, TYPES[i % 5], str(value(i, version)), None, None, None))
        conn.executemany(INSERT, rows)
    local_store.close_thread_connection()
    return local_store.get_local_db_path()


def copy_db(db, name):
    target = HOME / name
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir()
    source = sqlite3.connect(db)
    dest = sqlite3.connect(target / "local.db")
    source.backup(dest)
    source.close()
    dest.close()
    return target / "local.db"


def plain_connection(path):
    conn = sqlite3.connect(str(path), timeout=30.0)
    local_store.configure_sqlite_connection(conn)
    conn.row_factory = sqlite3.Row
    return conn


def use_built(path):
    """Points local_store at the copy `path` (its data folder under a HOME of its own)."""
    local_store.close_thread_connection()
    home = path.parent.parent / ("home-" + path.parent.name)
    data = home / "solvarin_kx" / "local_store" / "solvarin_local"
    data.mkdir(parents=True, exist_ok=True)
    shutil.copy(path, data / "local.db")
    os.environ["HOME"] = str(home)


# The plain side --------------------------------------------------------------------------

def plain_write(conn, space_id, keys, values, types, now):
    processed = [srh._normalize_k_full(str(k)) for k in keys]
    existing = {srh._normalize_k_full(r[0]) for r in conn.execute(ACTIVE, (space_id, space_id)) if r[0]}
    ordered = sorted(existing)

    def has_prefix(prefix):
        at = bisect.bisect_left(ordered, prefix)
        return at < len(ordered) and ordered[at].startswith(prefix)

    for k in processed:
        parts = k.split("/")[1:]
        for n in range(1, len(parts)):
            parent = "/" + "/".join(parts[:n])
            if parent in existing and not has_prefix(parent + "/"):
                raise RuntimeError(parent)
        if has_prefix(k + "/"):
            raise RuntimeError(k)
    conn.execute("BEGIN IMMEDIATE")
    for k, v, t in zip(processed, values, types):
        v_str = "" if v is None else str(v)
        bare = k.strip().strip("/")
        cur = conn.execute(
            "SELECT v, t, deleted_flag FROM full_parameter WHERE space_id = ? AND k_full IN (?, ?) "
            "ORDER BY timestamp DESC, parameter_id DESC LIMIT 1", (space_id, bare, "/" + bare)).fetchone()
        if cur is not None and not cur[2] and cur[0] == v_str and str(cur[1]) == str(t):
            continue
        parts = k.strip("/").split("/")
        segs = [parts[i] if i < len(parts) else None for i in range(7)]
        conn.execute(INSERT, (space_id, now, *segs, k, t, v_str, None, None, None))
    conn.commit()


def plain_snapshot(conn, space_id, bound, category=None):
    if category:
        prefix = category.rstrip("/")
        rows = conn.execute(SNAPSHOT + SUBTREE + ") WHERE rn = 1",
                            (space_id, bound, prefix, prefix + "/", prefix + "/")).fetchall()
    else:
        rows = conn.execute(SNAPSHOT + ") WHERE rn = 1", (space_id, bound)).fetchall()
    return {"status": "ok", "data": [
        {"key": k if k.startswith("/") else "/" + k, "value": v, "type": t}
        for k, v, t, _, flag in rows if not flag]}


def plain_tree(conn, space_id, bound, category=""):
    parent = category.strip("/")
    prefix = f"/{parent}/" if parent else "/"
    nodes = {}
    for k, v, t in conn.execute(TREE, (space_id, bound)).fetchall():
        if not k or (parent and not k.startswith(prefix)):
            continue
        rest = k[len(prefix):] if parent else k.lstrip("/")
        segments = [s for s in rest.split("/") if s]
        if not segments:
            continue
        deeper = len(segments) >= 2
        node = nodes.setdefault(segments[0], [deeper, None, None])
        node[0] = node[0] or deeper
        if not deeper and node[1] is None:
            node[1], node[2] = v, t
    return {"status": "ok", "data": [{"node_name": n, "expandable": e, "v": v, "t": t}
                                     for n, (e, v, t) in sorted(nodes.items())]}


def plain_history(conn, space_id, page, per_page):
    if conn.execute("SELECT 1 FROM space WHERE space_id = ?", (space_id,)).fetchone() is None:
        return {"status": "error", "msg": "Space not found"}
    cond = "space_id = ? AND deleted_flag = 0"
    rows = conn.execute("SELECT k_full, v, t, timestamp, deleted_flag, create_uid, experiment_id, "
                        "node_id, session_id\nFROM full_parameter WHERE " + cond +
                        "\nORDER BY timestamp DESC, parameter_id DESC LIMIT ? OFFSET ?",
                        (space_id, per_page, (page - 1) * per_page)).fetchall()
    total = conn.execute("SELECT COUNT(*) FROM full_parameter WHERE " + cond, (space_id,)).fetchone()[0]
    ids = list(dict.fromkeys(r[5] for r in rows if r[5]))
    names = {}
    if ids:
        names = dict(conn.execute('SELECT user_id, user_name FROM "user" WHERE user_id IN (%s)'
                                  % ",".join("?" * len(ids)), ids).fetchall())
    entries = []
    for r in rows:
        names_ = ("k_full", "v", "t", "timestamp", "deleted_flag", "create_uid", "experiment_id",
                  "node_id", "session_id")
        entry = dict(zip(names_, tuple(r)))
        entry["user_name"] = names.get(r[5], "") if r[5] else ""
        entries.append(entry)
    return {"status": "ok", "data": [entries, total]}


def plain_log(conn, space_id, since):
    if conn.execute("SELECT 1 FROM space WHERE space_id = ?", (space_id,)).fetchone() is None:
        return {"status": "error", "msg": "空间不存在"}
    rows = conn.execute("SELECT k_full, v, t, timestamp, COALESCE(deleted_flag, 0) AS deleted_flag\n"
                        "FROM full_parameter\nWHERE space_id = ? AND timestamp >= ? "
                        "ORDER BY timestamp DESC, parameter_id DESC", (space_id, since)).fetchall()
    return {"status": "ok", "data": [{"k_full": k, "v": v, "t": t, "timestamp": ts,
                                      "deleted_flag": int(f)} for k, v, t, ts, f in rows]}


# Measuring -------------------------------------------------------------------------------

def build():
    db = seed(KEYS)
    keys = [key(i) for i in range(KEYS)]
    values = [value(i, VERSIONS if i % 2 == 0 else VERSIONS + 7) for i in range(KEYS)]
    types = [TYPES[i % 5] for i in range(KEYS)]
    srh.time = type(sys)("frozen_time")
    srh.time.time = lambda: float(NOW)
    H = srh.handle
    copies = iter(range(10 ** 6))
    plain = {}
    bench = harness.Bench(__file__)

    def fresh_copy(side):
        n = next(copies)
        if side == "peer":
            if "conn" in plain:
                plain["conn"].close()
            plain["conn"] = plain_connection(copy_db(db, f"plain{n}"))
        else:
            use_built(copy_db(db, f"built{n}"))

    body = {"space_config_data": {"space_id": 1, "parameter_keys": keys, "parameter_values": values,
                                  "parameter_types": types}}

    def same_write(answer, _):
        assert answer == {"status": "ok", "data": {}}, answer
        with local_store.get_session() as conn:
            built_rows = [tuple(r) for r in conn.execute("SELECT * FROM full_parameter ORDER BY parameter_id")]
        plain_rows = [tuple(r) for r in plain["conn"].execute("SELECT * FROM full_parameter ORDER BY parameter_id")]
        assert built_rows == plain_rows, "the stores hold different rows"
        assert len(built_rows) == KEYS * (VERSIONS + 1) + KEYS // 2, len(built_rows)

    label = "plain sqlite3, the handler's statements"
    bench.path("write", lambda: H("/space/add_parameter", body),
               lambda: plain_write(plain["conn"], 1, keys, values, types, NOW), setup=fresh_copy,
               check=same_write, peer_label="plain sqlite3, one latest-row query per key")

    q = lambda **f: {"space_config_query": {"space_id": 1, **f}}  # noqa: E731
    reads = {
        "snapshot now": (lambda: plain_snapshot(plain["conn"], 1, NOW), lambda: H("/space/get_parameter", q())),
        "snapshot past": (lambda: plain_snapshot(plain["conn"], 1, PAST),
                          lambda: H("/space/get_parameter", q(timestamp=PAST))),
        "snapshot category": (lambda: plain_snapshot(plain["conn"], 1, NOW, "/q7"),
                              lambda: H("/space/get_parameter", q(parent_category="/q7"))),
        "tree root": (lambda: plain_tree(plain["conn"], 1, NOW), lambda: H("/space/get_parameter_tree", q())),
        "tree level": (lambda: plain_tree(plain["conn"], 1, NOW, "/q7"),
                       lambda: H("/space/get_parameter_tree", q(parent_category="/q7"))),
        "history x100": (lambda: [plain_history(plain["conn"], 1, p, 100) for p in range(1, PAGES + 1)],
                         lambda: [H("/space/get_parameter_history", q(page=p, per_page=100))
                                  for p in range(1, PAGES + 1)]),
        "log": (lambda: plain_log(plain["conn"], 1, PAST),
                lambda: H("/space/get_parameter_log", q(timestamp=PAST))),
    }
    for name, (plain_fn, built_fn) in reads.items():
        bench.path(name, built_fn, plain_fn, peer_label=label)

    # The literal statement against the handler's on a small store.
    small = {}

    def small_store(side):
        if not small:
            local_store.close_thread_connection()
            os.environ["HOME"] = str(HOME)
            small["conn"] = plain_connection(seed(SMALL_KEYS))

    def same_snapshot(grouped_rows, literal_rows):
        assert sorted(literal_rows) == sorted(grouped_rows), "the snapshots differ"

    bench.path("literal snapshot / handler's",
               lambda: [tuple(r) for r in small["conn"].execute(SNAPSHOT + ") WHERE rn = 1", (1, NOW))],
               lambda: [tuple(r) for r in small["conn"].execute(LITERAL, (1, NOW, 1))],
               setup=small_store, check=same_snapshot,
               peer_label="the literal correlated statement (ours: the handler's grouped one)")

    @bench.cleanup
    def close():
        for conn in list(plain.values()) + list(small.values()):
            conn.close()
        local_store.close_thread_connection()

    return bench


if __name__ == "__main__":
    harness.main(build)
