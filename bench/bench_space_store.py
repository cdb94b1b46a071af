"""The space parameter cache against plain sqlite3 code running the same statements.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_space_store.py
With 10,000 parameters, times side by side in one run (best of 5): update_cache into a fresh
store, update_cache again over the same keys, read_all(return_desc=True), read_by_keys of
every key and 100 fuzzy_query calls, and prints each ratio (plain time / store time). Both
run the same SQL, so the ratios measure the store's own overhead; the run checks that both
give the same results and exits non-zero when a ratio falls below 0.95.
"""
import collections
import gc
import os
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))

PARAMETERS = 10_000
QUERIES = 100
REPEATS = 5
FLOOR = 0.95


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
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn()
        return time.perf_counter() - start, result
    finally:
        gc.enable()


def main():
    from solvarin_client.utils.local import get_cache_dir
    from solvarin_client.utils.space_store import SpaceStore

    counter = iter(range(1, 10**6))
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["HOME"] = tmp  # the stores' cache directory lives under it
        get_cache_dir()

        def fresh(kind):
            n = next(counter)
            if kind == "plain":
                return PlainStore(os.path.join(tmp, f"plain{n}.db"))
            return SpaceStore("bench", n)

        def write(store):
            store.update_cache(KEYS, VALUES, DTYPES, UIDS, DESCRIPTIONS, 1700000000)

        def fresh_write(kind):
            store = fresh(kind)
            return timed(lambda: write(store))[0], None

        phases = {
            "update_cache (fresh)": fresh_write,
            "update_cache (again)": lambda kind: timed(lambda: write(stores[kind])),
            "read_all": lambda kind: timed(lambda: stores[kind].read_all(return_desc=True)),
            "read_by_keys": lambda kind: timed(lambda: stores[kind].read_by_keys(KEYS, True)),
            "fuzzy_query": lambda kind: timed(
                lambda: [stores[kind].fuzzy_query(q) for q in QUERY_TEXTS]),
        }

        stores = {kind: fresh(kind) for kind in ("plain", "native")}
        for store in stores.values():
            write(store)
        failures = []
        for phase, run in phases.items():
            # The two versions take turns, so that both meet the same load of the machine
            # and the same state of the disk.
            best = {"plain": float("inf"), "native": float("inf")}
            results = {}
            for _ in range(REPEATS):
                for kind in best:
                    elapsed, results[kind] = run(kind)
                    best[kind] = min(best[kind], elapsed)
            if results["plain"] != results["native"]:
                failures.append(f"{phase}: the two versions disagree")
            plain_time, native_time = best["plain"], best["native"]
            ratio = plain_time / native_time
            print(f"{phase:22s} plain {plain_time * 1e3:8.2f} ms  store {native_time * 1e3:8.2f} ms"
                  f"  ratio {ratio:5.2f} (floor {FLOOR})")
            if ratio < FLOOR:
                failures.append(f"{phase}: ratio {ratio:.2f} below {FLOOR}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
