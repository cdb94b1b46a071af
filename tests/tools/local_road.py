"""The local mode's result road for pull tests: the test process submits one run in a fresh
home, and a measurement host in a child interpreter takes it and uploads its result as two
pieces, steps 0-9 and then the final 10-19, and exits at once (its exit removes the run's
merged cache folder). `hold=True` keeps each piece back until the test lets it go:
`release_first()`, then `release()` for the final piece."""
import json
import os
import queue
import sqlite3
import subprocess
import sys
import threading
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "local_mode_road.py"
GROUP = "road"

# `python -c HOST <run> hold|go <example> <group>`: the example's host steps, each piece held back
# until a line comes on standard input when told to hold.
HOST = r"""
import importlib.util, sys, time
from solvarin_client.com.local.local_router import local_dispatch as D

eid, hold, group = int(sys.argv[1]), sys.argv[2] == "hold", sys.argv[4]
spec = importlib.util.spec_from_file_location("local_mode_road", sys.argv[3])
example = importlib.util.module_from_spec(spec)
spec.loader.exec_module(example)
D("/command/poll", {"request": {"group_name": group, "command_type_list": ["run"]}})
run = D("/job_run/pull_job_run", {"query": {"device_group_name": group}})["data"]["job_run"]
assert run["job_run_id"] == eid, run
D("/job_run/upload_pull_status",
  {"job_run_status": {"job_run_id": eid, "attempt": run["attempt"]}})
for piece in (0, 1):
    if hold:
        sys.stdin.readline()
    example.upload_piece(D, eid, run["attempt"], piece)
    print(f"piece {piece} {time.time()!r}", flush=True)
"""

ITEMS = [float(i) for i in range(20)]


class LocalRoad:
    def __init__(self, home, package_root, monkeypatch):
        from solvarin_client.com import connection_mode
        from solvarin_client.com.local import command_backlog_config, local_db_schema

        self.home, self.package_root = Path(home), Path(package_root)
        for name in ("_schema_ready", "_indexes_ready"):
            monkeypatch.setattr(local_db_schema, name, False)
        monkeypatch.setattr(command_backlog_config, "_config_cache", None)
        monkeypatch.setattr(command_backlog_config, "_config_cache_mtime", None)
        settings = self.home / "solvarin_kx" / "solvarin.ini"
        settings.parent.mkdir(parents=True, exist_ok=True)
        settings.write_text("[command]\npoll_block_timeout = 0.1\n")
        # The host reads the mode from the file, this process from its cache.
        (settings.parent / "server.ini").write_text("[DEFAULT]\nconnection_type = local\n")
        monkeypatch.setattr(connection_mode, "_CONNECTION_TYPE", "local", raising=False)
        self.host = None
        self.lines = queue.Queue()
        self.output = []
        self.final_at = None

    def submit(self):
        from solvarin_client.group.cloud_fleet import CloudFleet

        CloudFleet.create_group(GROUP, "road", 1)
        fleet = CloudFleet(GROUP, space_name="origin")
        self.eid = fleet.submit_exp(fleet.create_exp("road", "two pieces"))
        self.space_id = fleet.space_id
        return fleet

    def start_host(self, hold):
        env = dict(os.environ, HOME=str(self.home), PYTHONPATH=str(self.package_root))
        self.host = subprocess.Popen(
            [sys.executable, "-c", HOST, str(self.eid), "hold" if hold else "go", str(EXAMPLE),
             GROUP],
            env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.host.stdout:
            self.output.append(line)
            self.lines.put(line.split())

    def _piece(self, number, timeout=60):
        while True:
            try:
                words = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"the host did not upload piece {number}: {self.output}")
            if words[:2] == ["piece", str(number)]:
                return float(words[2])

    def _go(self):
        self.host.stdin.write("go\n")
        self.host.stdin.flush()

    def release_first(self):
        """Lets a held host upload piece 0; returns once it has."""
        self._go()
        self._piece(0)

    def release(self):
        """Lets a held host upload its final piece; returns once it has exited."""
        self._go()
        return self.wait_exit()

    def pace(self, then=None):
        """A step for a pull's progress callback, fed each result the pull delivers, for a
        pull started before piece 0: its first delivery (no fields yet) lets piece 0 go, and
        the one of piece 0 holds the pull until the host has uploaded the final piece and
        exited, then runs `then`. The pull's next look at piece 1 finds the piece's row naming
        the merged result and the piece's file gone."""
        steps = []

        def step(result):
            fields = result is not None and list(result.keys())
            if not steps and not fields:
                self.release_first()
                steps.append("first")
            elif len(steps) == 1 and fields and result.item_id_end == 9:
                self.release()
                assert not self.run_folder.exists()
                if then:
                    then()
                steps.append("final")

        step.steps = steps
        return step

    def wait_exit(self):
        self.final_at = self._piece(1)
        assert self.host.wait(60) == 0, self.output
        return self.final_at

    @property
    def data_dir(self):
        return self.home / "solvarin_kx" / "local_store" / "solvarin_local"

    @property
    def run_folder(self):
        return self.data_dir / "result_cache" / str(self.eid)

    def piece_resources(self):
        with sqlite3.connect(self.data_dir / "local.db") as conn:
            return [r[0] for r in conn.execute(
                "SELECT resource_id FROM job_run_result WHERE job_run_id = ? ORDER BY piece_id",
                (self.eid,))]

    def remove_stored_result(self):
        """Removes the merged result's object from the local object store."""
        with sqlite3.connect(self.data_dir / "local.db") as conn:
            uri, = conn.execute("SELECT uri FROM resource WHERE resource_id = ?",
                                (self.piece_resources()[-1],)).fetchone()
        address = json.loads(uri)
        stored = (self.home / "solvarin_kx" / "local_store" / "minio_local" /
                  address["bucket_name"] / address["object_key"])
        stored.unlink()

    def close(self):
        from solvarin_client.com.local import local_store

        if self.host is not None and self.host.poll() is None:
            self.host.kill()
            self.host.wait()
        local_store.close_thread_connection()
