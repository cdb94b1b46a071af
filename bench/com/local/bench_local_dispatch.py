"""Round trips per second through the local router against plain sqlite3 doing the same work.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/com/local/bench_local_dispatch.py

Both sides work on the same local.db (in a temporary HOME): the router through its handlers
and the thread's reused connection, the plain side through one sqlite3 connection with
local_store's PRAGMAs, kept open. (a) "/org/get_org_list": the same COUNT, a commit and the
same reply dictionary. (b) "/space/get_parameter_by_key" with "latest" for random keys of a
10,000-parameter space: the same two statements and the same items. "/user/get_user_id" is
printed too (no database). Prints built/plain; exits non-zero when (a) is below 0.8 or (b)
below 0.9.
"""
import os
import random
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-dispatch-home-")

from solvarin_client.com.local import local_db_schema, local_store  # noqa: E402
from solvarin_client.com.local.local_router import local_dispatch  # noqa: E402

PARAMETERS = 10_000
SECONDS = 1.0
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


def rate(work):
    done, start = 0, time.perf_counter()
    while time.perf_counter() - start < SECONDS:
        for _ in range(100):
            work()
        done += 100
    return done / (time.perf_counter() - start)


def main():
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

    assert built_org() == plain_org()
    rng.seed(1)
    first = built_key()
    rng.seed(1)
    assert first == plain_key(), (first, plain_key())

    results = {}
    for name, built, reference in (("org list", built_org, plain_org),
                                   ("parameter by key", built_key, plain_key)):
        # Alternating rounds, best of each: a busy machine's slow spells hit both sides.
        b = p = 0.0
        for _ in range(5):
            b, p = max(b, rate(built)), max(p, rate(reference))
        results[name] = b / p
        print(f"{name:18s} built {b:9.0f}/s  plain {p:9.0f}/s  built/plain {b / p:.2f}")
    user = max(rate(lambda: local_dispatch("/user/get_user_id")) for _ in range(3))
    print(f"{'user id':18s} built {user:9.0f}/s")
    if results["org list"] < 0.8 or results["parameter by key"] < 0.9:
        sys.exit(1)


if __name__ == "__main__":
    main()
