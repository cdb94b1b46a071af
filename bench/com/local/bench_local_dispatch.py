"""Round trips through the local router against plain sqlite3 doing the same work.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/com/local/bench_local_dispatch.py

Both sides work on the same local.db (in a temporary HOME): the router through its handlers
and the thread's reused connection, the plain side through one sqlite3 connection with
local_store's PRAGMAs (read from local_store at run time), kept open. (a) "/org/get_org_list":
the same COUNT, a commit and the same reply dictionary, 10,000 calls a round. (b)
"/space/get_parameter_by_key" with "latest" for random keys of a 10,000-parameter space: the
same two statements and the same items, 500 calls a round. The answers must be equal.
"/user/get_user_id" (no database, no peer) is noted beside.
"""
import random
import sqlite3
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
import harness  # noqa: E402

harness.home("bench-dispatch-home-")

from solvarin_client.com.local import local_db_schema, local_store  # noqa: E402
from solvarin_client.com.local.local_router import local_dispatch  # noqa: E402

PARAMETERS = harness.size(10_000, 100)
ORG_CALLS = harness.size(10_000, 20)
KEY_CALLS = harness.size(500, 20)
INSERT = ("INSERT INTO full_parameter (space_id, timestamp, k0, k1, k_full, t, v, deleted_flag, "
          "create_uid) VALUES (1, ?, ?, ?, ?, 'float', ?, 0, 1)")
BY_KEY = ("SELECT k_full, v, t, timestamp FROM full_parameter WHERE space_id = ? AND "
          "deleted_flag = 0 AND k_full IN (?,?) ORDER BY timestamp DESC, parameter_id DESC LIMIT 1")


def seed():
    local_db_schema.ensure_schema()
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO device_group (device_group_name, organization_id) VALUES ('g', 1)")
        conn.execute("INSERT INTO space (device_group_name, space_name) VALUES ('g', 's')")
        now = int(time.time())
        conn.executemany(INSERT, [(now, f"q{i % 100}", f"p{i}", f"/q{i % 100}/p{i}", str(i + 0.5))
                                  for i in range(PARAMETERS)])


def build():
    seed()
    plain = sqlite3.connect(str(local_store.get_local_db_path()), timeout=30.0)
    local_store.configure_sqlite_connection(plain)
    plain.row_factory = sqlite3.Row
    keys = [f"/q{i % 100}/p{i}" for i in range(PARAMETERS)]
    rng = random.Random(7)

    def built_org():
        return local_dispatch("/org/get_org_list", {})

    def plain_org():
        count = plain.execute("SELECT COUNT(*) FROM device_group WHERE organization_id = 1"
                              ).fetchone()[0]
        plain.commit()
        entry = {"organization_id": 1, "organization_name": "Local", "member_count": 1,
                 "device_count": count, "user_role": "ORG_ADMIN"}
        return {"status": "ok", "data": {"organizations": [entry], "total_count": 1,
                                         "is_system_admin": True}}

    def built_key():
        key = rng.choice(keys)
        return local_dispatch("/space/get_parameter_by_key", {"space_config_query": {
            "space_id": 1, "key": key, "latest": True}})

    def plain_key():
        key = rng.choice(keys)
        if plain.execute("SELECT 1 FROM space WHERE space_id = ?", (1,)).fetchone() is None:
            raise AssertionError
        bare = key.strip("/")
        rows = plain.execute(BY_KEY, (1, bare, "/" + bare)).fetchall()
        plain.commit()
        return {"status": "ok", "data": [{"timestamp": r[3], "key": r[0], "value": r[1],
                                          "type": r[2]} for r in rows]}

    def same_keys(side):
        rng.seed(1)

    bench = harness.Bench(__file__)
    bench.cleanup(plain.close)
    label = "plain sqlite3, local_store's PRAGMAs"
    bench.path('"/org/get_org_list"', lambda: harness.repeat(built_org, ORG_CALLS),
               lambda: harness.repeat(plain_org, ORG_CALLS), peer_label=label)
    bench.path('"/space/get_parameter_by_key"', lambda: [built_key() for _ in range(KEY_CALLS)],
               lambda: [plain_key() for _ in range(KEY_CALLS)], setup=same_keys, peer_label=label)
    calls = harness.size(100_000, 10)
    user = min(harness.timed(lambda: harness.repeat(lambda: local_dispatch("/user/get_user_id"), calls))[0]
               for _ in range(harness.size(3, 1)))
    bench.note(f'"/user/get_user_id": {user / calls * 1e6:.2f} us a call (no database)')
    return bench


if __name__ == "__main__":
    harness.main(build)
