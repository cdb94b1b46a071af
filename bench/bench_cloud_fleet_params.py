"""The cloud fleet's parameter download against a plain Python version of the same work.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_cloud_fleet_params.py

A space of 5,000 parameters (the mix of bench/group_codec.py). The fleet's service calls
`get_parameter` and `get_parameter_log` are rebound to in-process fakes answering prebuilt
rows, so only the fleet's own work is timed: the store writes, the reload and the decoding.
Beside it, in the same run, a plain Python transcription of the download (sqlite3 with the
store's statements, the plain codec of group_codec.py). Each round, on each side:

  (a) the first download into a new store;
  (b) a change-log download of 500 changes, 20 of them removals;
  (c) a refresh: get_space_parameter(key, refresh_cache=True) with an empty change log.

Both must answer alike and leave the same store rows and parameters.
"""
import os
import sqlite3
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

from bench_space_store import PlainStore as BasePlainStore  # noqa: E402
from group_codec import make_space, py_deserialize, py_serialize, same  # noqa: E402

CHANGES = harness.size(500, 10)
REMOVALS = harness.size(20, 3)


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


def same_outcome(ours, theirs):
    """(answer, store rows, parameters) of each side."""
    assert harness.equal(ours[0], theirs[0]) is None, "the answers differ"
    assert ours[1] == theirs[1], "the stores hold different rows"
    assert same_parameters(ours[2], theirs[2]), "the parameters differ"


LABELS = {"a": "(a) first download", "b": "(b) change-log download", "c": "(c) refresh, empty log"}


def build():
    tmp = harness.home("bench-cloud-fleet-")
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
    key = next(iter(space))

    def new_fleet():
        fleet = cloud_fleet.CloudFleet()
        Group.__init__(fleet, "bench")
        fleet.space_id = next(counter)
        return fleet

    def ours():
        fleet = new_fleet()
        path = os.path.join(get_cache_dir(), "bench", f"sp{fleet.space_id}.db")
        return rounds_of(fleet.download_space_parameter,
                         lambda: fleet.get_space_parameter(key, refresh_cache=True),
                         lambda: fleet.space_parameters, path)

    def peer():
        path = os.path.join(tmp, f"plain{next(counter)}.db")
        plain = PlainFleet(PlainStore(path), get_parameter, get_parameter_log)
        return rounds_of(plain.download, lambda: plain.refresh_and_get(key),
                         lambda: plain.parameters, path)

    def rounds_of(download, refresh, parameters, path):
        out = {}
        for phase, rows, work in (("a", [], download), ("b", changes, download), ("c", [], refresh)):
            log["rows"] = rows
            seconds, answer = harness.timed_nogc(work)
            out[LABELS[phase]] = (seconds, (answer, store_rows(path), dict(parameters())))
        return out

    def after_changes(ours, theirs):
        same_outcome(ours, theirs)
        assert len(ours[2]) == len(space) - REMOVALS, "the removals were not applied"

    bench = harness.Bench(__file__)
    bench.phases(list(LABELS.values()), ours, peer,
                 peer_label="plain Python: sqlite3, same statements, plain codec",
                 check={LABELS["a"]: same_outcome, LABELS["b"]: after_changes,
                        LABELS["c"]: same_outcome})
    return bench


if __name__ == "__main__":
    harness.main(build)
