"""The cloud fleet's parameter download against a plain Python version of the same work.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_cloud_fleet_params.py

A space of 5,000 parameters (the mix of bench/group_codec.py). The fleet's service calls
`get_parameter` and `get_parameter_log` are rebound to in-process fakes answering prebuilt
rows, so only the fleet's own work is timed: the store writes, the reload and the decoding.
Beside it, in the same run, a plain Python transcription of the download (sqlite3 with the
store's statements, the plain codec of group_codec.py). Best of 5 for each of:

  (a) the first download into a new store;
  (b) a change-log download of 500 changes, 20 of them removals;
  (c) a refresh: get_space_parameter(key, refresh_cache=True) with an empty change log.

It checks that both leave the same store rows and parameters, prints the times and the
ratios (plain / fleet) and exits non-zero when (a) or (b) is below 1.5x or (c) below 2x.
"""
import os
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(ROOT / "bench"))

from bench_space_store import PlainStore as BasePlainStore, timed  # noqa: E402
from group_codec import make_space, py_deserialize, py_serialize, same  # noqa: E402

REPEATS = 5
CHANGES = 500
REMOVALS = 20
FLOORS = {"a": 1.5, "b": 1.5, "c": 2.0}


# ---- the plain version ---------------------------------------------------------------------

class PlainStore(BasePlainStore):
    """The plain store of bench_space_store.py (the store's statements), with the mark and
    the removal that the download needs."""

    def last_updated(self):
        return self.conn.execute("SELECT last_updated FROM group_table").fetchone()[0]

    def remove_key(self, key, timestamp):
        cursor = self.conn.cursor()
        cursor.execute("DELETE FROM parameters WHERE key=?", (key,))
        cursor.execute("UPDATE group_table SET last_updated = ?", (timestamp,))
        self.conn.commit()


class PlainFleet:
    """The download of the fleet, transcribed: full list once, then the change log."""

    def __init__(self, store, get_parameter, get_parameter_log):
        self.store = store
        self.get_parameter = get_parameter
        self.get_parameter_log = get_parameter_log
        self.parameters = {}

    def download(self):
        last = self.store.last_updated()
        t0 = int(time.time())
        keys, values, types = [], [], []
        if last == 0:
            for record in self.get_parameter(5, timestamp=t0, parent_category=None):
                key = record["key"]
                keys.append(key if key.startswith("/") else "/" + key)
                values.append(record["value"])
                types.append(record["type"])
        else:
            pending = {}
            for row in reversed(self.get_parameter_log(5, timestamp=last)):
                if row.get("deleted_flag"):
                    pending[row["k_full"]] = {"t": row["t"], "deleted_flag": True, "v": None}
                else:
                    pending[row["k_full"]] = {"t": row["t"], "deleted_flag": False, "v": row["v"]}
            removals = []
            for key, entry in pending.items():
                if entry["deleted_flag"]:
                    removals.append(key)
                else:
                    keys.append(key if key.startswith("/") else "/" + key)
                    values.append(entry["v"])
                    types.append(entry["t"])
            for key in removals:
                self.store.remove_key(key, t0)
        nothing = [None] * len(keys)
        self.store.update_cache(keys, values, types, nothing, nothing, t0)
        dump = self.store.read_all()
        self.parameters = py_deserialize(dump["keys"], dump["values"], dump["types"])
        return keys

    def refresh_and_get(self, key):
        self.download()
        return self.parameters.get(key)


# ---- the data ------------------------------------------------------------------------------

def build_rows(space):
    full = []
    for key, value in space.items():
        text, tag = py_serialize(key, value)
        full.append({"key": key, "value": text, "type": tag})
    changed = []
    keys = list(space)
    for i, key in enumerate(keys[:CHANGES - REMOVALS]):
        changed.append({"k_full": key, "v": str(i), "t": "int", "deleted_flag": False})
    for key in keys[-REMOVALS:]:
        changed.append({"k_full": key, "t": "int", "deleted_flag": True})
    return full, changed


def store_rows(path):
    conn = sqlite3.connect(path)
    try:
        return sorted(conn.execute("SELECT key, value, dtype, create_uid, description "
                                   "FROM parameters").fetchall())
    finally:
        conn.close()


def same_parameters(a, b):
    return list(a) == list(b) and all(same(a[k], b[k]) for k in a)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["HOME"] = tmp
        from solvarin_client.group import cloud_fleet
        from solvarin_client.group.group import Group
        from solvarin_client.utils.local import get_cache_dir

        space = make_space()
        full, changes = build_rows(space)
        log = {"rows": []}

        def get_parameter(space_id, timestamp=None, parent_category=None):
            return full

        def get_parameter_log(space_id, timestamp=None):
            return log["rows"]

        cloud_fleet.get_parameter = get_parameter
        cloud_fleet.get_parameter_log = get_parameter_log
        counter = iter(range(1, 10 ** 6))

        def new_fleet():
            fleet = cloud_fleet.CloudFleet()
            Group.__init__(fleet, "bench")
            fleet.space_id = next(counter)
            return fleet

        def new_plain():
            path = os.path.join(tmp, f"plain{next(counter)}.db")
            return PlainFleet(PlainStore(path), get_parameter, get_parameter_log), path

        def fleet_path(fleet):
            return os.path.join(get_cache_dir(), "bench", f"sp{fleet.space_id}.db")

        best = {phase: [float("inf"), float("inf")] for phase in "abc"}
        checked = set()
        key = next(iter(space))
        for _ in range(REPEATS):
            # (a) the first download into a new store
            log["rows"] = []
            fleet = new_fleet()
            t_ours, ours = timed(fleet.download_space_parameter)
            plain, path = new_plain()
            t_plain, theirs = timed(plain.download)
            best["a"] = [min(best["a"][0], t_ours), min(best["a"][1], t_plain)]
            if "a" not in checked:
                assert ours == theirs and store_rows(fleet_path(fleet)) == store_rows(path)
                assert same_parameters(fleet.space_parameters, plain.parameters)
                checked.add("a")

            # (b) a change log over the stores just filled (both marks are non-zero now)
            log["rows"] = changes
            t_ours, ours = timed(fleet.download_space_parameter)
            t_plain, theirs = timed(plain.download)
            best["b"] = [min(best["b"][0], t_ours), min(best["b"][1], t_plain)]
            if "b" not in checked:
                assert ours == theirs and store_rows(fleet_path(fleet)) == store_rows(path)
                assert same_parameters(fleet.space_parameters, plain.parameters)
                assert len(fleet.space_parameters) == len(space) - REMOVALS
                checked.add("b")

            # (c) a refresh with an empty change log
            log["rows"] = []
            t_ours, ours = timed(lambda: fleet.get_space_parameter(key, refresh_cache=True))
            t_plain, theirs = timed(lambda: plain.refresh_and_get(key))
            best["c"] = [min(best["c"][0], t_ours), min(best["c"][1], t_plain)]
            if "c" not in checked:
                assert same(ours, theirs)
                assert same_parameters(fleet.space_parameters, plain.parameters)
                checked.add("c")

        print(f"space: {len(space)} parameters; change log: {CHANGES} rows, {REMOVALS} removals")
        print(f"{'':32}{'fleet':>10}{'plain':>10}{'ratio':>8}")
        labels = {"a": "(a) first download", "b": "(b) change-log download",
                  "c": "(c) refresh, empty log"}
        failed = []
        for phase in "abc":
            ours, theirs = best[phase]
            ratio = theirs / ours
            print(f"{labels[phase]:32}{ours * 1e3:8.1f}ms{theirs * 1e3:8.1f}ms{ratio:7.2f}x")
            if ratio < FLOORS[phase]:
                failed.append(phase)
        assert not failed, f"below the floor: {failed}"


if __name__ == "__main__":
    main()
