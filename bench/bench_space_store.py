"""The space parameter cache against plain sqlite3 code running the same statements.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_space_store.py
With 10,000 parameters: update_cache into a fresh store, update_cache again over the same
keys, read_all(return_desc=True), read_by_keys of every key and 100 fuzzy_query calls. Both
run the same SQL, so the ratios measure the store's own overhead. The answers must be equal,
and after each write both stores must hold the same rows.
"""
import collections
import os
import sqlite3
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PARAMETERS = harness.size(10_000, 200)
QUERIES = harness.size(100, 5)


# ---- the plain version --------------------------------------------------------------

UPSERT = ("INSERT INTO parameters (key, value, dtype, create_uid) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value, dtype = excluded.dtype, "
          "create_uid = excluded.create_uid")
UPSERT_DESC = ("INSERT INTO parameters (key, value, dtype, create_uid, description) VALUES "
               "(?, ?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
               "dtype = excluded.dtype, create_uid = excluded.create_uid, "
               "description = excluded.description")
TERM = "(LENGTH(key) - LENGTH(REPLACE(key, ?, ''))) / LENGTH(?) >= ?"


class PlainStore:
    def __init__(self, path):
        self.conn = sqlite3.connect(path, check_same_thread=False)
        self.conn.execute("CREATE TABLE IF NOT EXISTS group_table (group_name TEXT PRIMARY KEY, "
                          "space_id INT NOT NULL, last_updated INT);")
        self.conn.execute("CREATE TABLE IF NOT EXISTS parameters (key VARCHAR(230) NOT NULL "
                          "PRIMARY KEY UNIQUE, value TEXT, dtype TEXT, create_uid TEXT, "
                          "description VARCHAR(512));")
        self.conn.execute("INSERT INTO group_table(group_name, space_id, last_updated) "
                          "VALUES(?, ?, ?)", ("bench", 0, 0))
        self.conn.commit()

    def update_cache(self, keys, values, dtypes, create_uids, descriptions, timestamp):
        if len(keys) == 0:
            return
        cursor = self.conn.cursor()
        for key, value, dtype, uid, desc in zip(keys, values, dtypes, create_uids, descriptions):
            if desc is None:
                cursor.execute(UPSERT, (key, value, dtype, uid))
            else:
                cursor.execute(UPSERT_DESC, (key, value, dtype, uid, desc))
        cursor.execute("UPDATE group_table SET last_updated = ?", (timestamp,))
        self.conn.commit()

    def read_all(self, return_desc=False):
        cursor = self.conn.cursor()
        cursor.execute("SELECT key, value, dtype, create_uid, description FROM parameters"
                       if return_desc else "SELECT key, value, dtype, create_uid FROM parameters")
        rows = cursor.fetchall()
        dump = {"keys": [r[0] for r in rows], "values": [r[1] for r in rows],
                "types": [r[2] for r in rows], "create_uids": [r[3] for r in rows]}
        if return_desc:
            dump["descriptions"] = [r[4] for r in rows]
        return dump

    def read_by_keys(self, keys, return_desc=False):
        if not keys:
            return []
        columns = "key, value, dtype, create_uid, description" if return_desc else \
            "key, value, dtype, create_uid"
        cursor = self.conn.cursor()
        cursor.execute(f"SELECT {columns} FROM parameters WHERE key IN "
                       f"({','.join('?' * len(keys))})", keys)
        found = {}
        for row in cursor.fetchall():
            record = {"key": row[0], "value": row[1], "type": row[2], "create_uid": row[3]}
            if return_desc:
                record["description"] = row[4]
            found[row[0]] = record
        return [found.get(key) for key in keys]

    def fuzzy_query(self, search_query):
        terms = search_query.split()
        if not terms:
            return []
        counts = collections.Counter(terms)
        parameters = []
        for term, count in counts.items():
            parameters += [term, term, count]
        sql = "SELECT key FROM parameters WHERE " + " AND ".join([TERM] * len(counts))
        cursor = self.conn.cursor()
        cursor.execute(sql, parameters)
        return [row[0] for row in cursor.fetchall()]


# ---- the phases ---------------------------------------------------------------------

KEYS = [f"/q{i % 100}/gate{i // 100}/param{i % 7}" for i in range(PARAMETERS)]
VALUES = [str(i * 0.25) for i in range(PARAMETERS)]
DTYPES = ["float"] * PARAMETERS
UIDS = [None] * PARAMETERS
DESCRIPTIONS = [None if i % 4 else f"description {i}" for i in range(PARAMETERS)]
QUERY_TEXTS = [f"q{k % 100}/ param{k % 7}" for k in range(QUERIES)]


def timed(fn):
    """(seconds, output) of one call with the cyclic collector off (kept for the fleet's
    benchmark, which times its phases itself)."""
    return harness.timed_nogc(fn)


def store_rows(store):
    return (store.conn.execute("SELECT key, value, dtype, create_uid, description FROM parameters "
                               "ORDER BY key").fetchall(),
            store.conn.execute("SELECT group_name, last_updated FROM group_table").fetchall())


def same_rows(ours, theirs):
    assert store_rows(ours) == store_rows(theirs), "the stores hold different rows"


def build():
    from solvarin_client.utils.local import get_cache_dir
    from solvarin_client.utils.space_store import SpaceStore

    tmp = harness.home("bench-space-store-")  # the stores' cache directory lives under it
    get_cache_dir()
    counter = iter(range(1, 10**6))

    def fresh(side):
        n = next(counter)
        if side == "peer":
            return PlainStore(os.path.join(tmp, f"plain{n}.db"))
        return SpaceStore("bench", n)

    def write(store):
        store.update_cache(KEYS, VALUES, DTYPES, UIDS, DESCRIPTIONS, 1700000000)
        return store

    stores = {side: write(fresh(side)) for side in ("ours", "peer")}
    new = {}

    def fresh_stores(side):
        old = new.pop(side, None)
        if old is not None:
            old.conn.close()
        new[side] = fresh(side)

    bench = harness.Bench(__file__)
    label = "plain sqlite3, same statements"
    bench.path("update_cache (fresh)", lambda: write(new["ours"]), lambda: write(new["peer"]),
               setup=fresh_stores, check=same_rows, peer_label=label, gc_off=True, rounds=9)
    bench.path("update_cache (again)", lambda: write(stores["ours"]), lambda: write(stores["peer"]),
               check=same_rows, peer_label=label, gc_off=True, rounds=9)
    for name, read in (
            ("read_all", lambda store: store.read_all(return_desc=True)),
            ("read_by_keys", lambda store: store.read_by_keys(KEYS, True)),
            ("fuzzy_query", lambda store: [store.fuzzy_query(q) for q in QUERY_TEXTS])):
        bench.path(name, lambda read=read: read(stores["ours"]), lambda read=read: read(stores["peer"]),
                   peer_label=label, gc_off=True, rounds=9)
    return bench


if __name__ == "__main__":
    harness.main(build)
