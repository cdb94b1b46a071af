"""Result pulling of the cloud fleet against the raw transfers it cannot do without.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_result_pull.py

A back-end in a child process (the fake service of the service-client tests on 127.0.0.1)
holds one experiment of 500 chunks of 2,000 steps each (three float64 fields and one
complex128 field): as one resource per chunk in its object store and as pieces in its
result-chunk cache. The fleet's `time` is a fake clock, so the pull's pauses cost nothing.
Each round, on each side:

  (a) pull_result of the experiment once it has ended, one resource per chunk (the chunks are
      downloaded, joined in piece order and the complete result file written), against the
      same 500 downloads with one plain requests.Session (nothing decoded or written);
  (b) pull_result of the running experiment whose pieces sit in the chunk cache, turning
      COMPLETE after the last piece is served (live, chunk by chunk), against the same 500
      chunk-cache downloads with one plain session;
  (c) download_result of the 500 chunk addresses (one worker thread per address) against a
      plain Python transcription: the same queues and threads, each file written to a
      temporary sibling, fsynced and renamed.

The pulled results must hold every step, equal to the chunks the raw downloads fetched, and
the chunk files of (c) must be equal.
"""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

sys.path.insert(0, str(harness.ROOT / "tests" / "solvarin_client" / "com"))

CHUNKS = harness.size(500, 5)
STEPS = harness.size(2000, 20)
CREATE_TIME = 1_700_000_000


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


# ---- the back-end (child process) ----------------------------------------------------------

def chunk_bytes(piece, tmp):
    import numpy as np
    from solvarin_client.experiment.result import Result
    start = piece * STEPS
    steps = np.arange(start, start + STEPS, dtype=np.float64)
    r = Result(complete=False, final=piece == CHUNKS - 1, chunk_id=piece, item_id_start=start,
               data=None, dims=None)
    r.put_data({"a": steps, "b": steps * 2, "c": steps * 3, "z": steps + 1j * steps})
    path = os.path.join(tmp, f"c{piece}.vqres")
    r.save_to_file(path)
    return Path(path).read_bytes()


def serve():
    from fake_service import FakeService

    with tempfile.TemporaryDirectory() as tmp:
        chunks = [chunk_bytes(i, tmp) for i in range(CHUNKS)]
    service = FakeService()
    state = {"status": {}, "served": {}}
    lock = threading.Lock()

    def record(eid, piece):
        # experiments below 1000 ended long ago: every chunk is its own resource
        return {"piece_id": piece, "final_piece": piece == CHUNKS - 1,
                "resource_id": 10_000 + piece if eid < 1000 else None}

    def detail(call):
        eid = call.json["query"]["job_run_id"]
        with lock:
            status = state["status"].get(eid, "COMPLETE" if eid < 1000 else "RUNNING")
        return ok({"job_run_id": eid, "create_time": CREATE_TIME, "space_id": 5,
                   "resource_id": 1, "status": status, "progress": "0%"})

    def records(call):
        query = call.json["job_run_query"]
        eid, first = query["job_run_id"], query["last_piece_id"]
        return ok([record(eid, p) for p in range(max(first, 0), CHUNKS)])

    def cached(call):
        body = call.json["download_data"]
        eid, piece = body["job_run_id"], body["piece_id"]
        if piece == CHUNKS - 1:
            with lock:
                state["status"][eid] = "COMPLETE"
        return (200, chunks[piece], "application/octet-stream")

    def resources(call):
        ids = call.json["oss_query"]["resource_id_list"]
        return ok({"total": len(ids), "list": [
            {"resource_id": i, "uri": json.dumps({"bucket_name": "b", "object_key": str(i)})}
            for i in ids]})

    def stored(call):
        key = int(call.json["download_data"]["uri"]["object_key"])
        return (200, chunks[key - 10_000], "application/octet-stream")

    service.script("/job_run/get_job_run_detail", detail)
    service.script("/job_run/get_job_run_result", records)
    service.script("/result_cache/download_chunk_bin", cached)
    service.script("/oss/get_resource_info", resources)
    service.script("/minio/download_bin", stored)
    service.script("/space/get_space_detail", ok({"space_id": 5, "space_name": "s1"}))
    print(service.url, flush=True)
    sys.stdin.read()  # until the parent closes the pipe
    service.close()


# ---- the client ----------------------------------------------------------------------------

class FakeClock:
    def __init__(self):
        self.now = float(CREATE_TIME)
        self.lock = threading.Lock()

    def time(self):
        with self.lock:
            return self.now

    def sleep(self, seconds):
        with self.lock:
            self.now += seconds

    def __getattr__(self, name):
        return getattr(time, name)


def raw_downloads(session, url, path, bodies):
    chunks = []
    for body in bodies:
        response = session.post(url + path, json=body, timeout=60)
        assert response.status_code == 200 and response.content
        chunks.append(response.content)
    return chunks


def plain_download_result(session, url, exp_id, addresses, cache_dir):
    """The threaded download, transcribed: one worker per address on shared queues."""
    uri_queue, filename_queue = queue.Queue(), queue.Queue()
    for address in addresses:
        uri_queue.put(address)

    failures = []

    def worker():
        while True:
            try:
                address = uri_queue.get_nowait()
            except queue.Empty:
                return
            try:
                fetch(address)
            except BaseException as failure:  # raised by the caller after the joins
                failures.append(failure)

    def fetch(address):
        path = f"{cache_dir}/chunk_{address['chunk_id']}.vqres"
        if not os.path.exists(path):
            body = {"download_data": {"job_run_id": exp_id, "piece_id": address["chunk_id"]}}
            data = session.post(url + "/result_cache/download_chunk_bin", json=body,
                                timeout=60).content
            fd, temporary = tempfile.mkstemp(dir=cache_dir, prefix=".chunk_")
            with os.fdopen(fd, "wb") as file:
                file.write(data)
                file.flush()
                os.fsync(file.fileno())
            os.replace(temporary, path)
        filename_queue.put(path)

    threads = [threading.Thread(target=worker, daemon=True) for _ in addresses]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 300
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    if any(thread.is_alive() for thread in threads):
        raise TimeoutError("the plain threaded download did not end within 300 s")
    if failures:
        raise failures[0]
    paths = []
    while not filename_queue.empty():
        paths.append(filename_queue.get_nowait())
    return paths


def fields_of(chunks):
    """The fields of the chunk files' bytes, joined in order (plain msgpack and numpy)."""
    import msgpack
    import numpy as np

    def decode(obj):
        if b"nd" in obj:
            return np.frombuffer(obj[b"data"], dtype=np.dtype(obj[b"type"])).reshape(obj[b"shape"])
        return obj

    maps = [msgpack.unpackb(c, raw=False, strict_map_key=False, object_hook=decode) for c in chunks]
    return {key: np.concatenate([m["data"][key] for m in maps]) for key in maps[0]["data"]}


def build():
    command = [sys.executable, __file__, "--serve"] + (["--smoke"] if harness.SMOKE else [])
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": str(harness.BUILD / "python")})
    bench = harness.Bench(__file__)

    @bench.cleanup
    def stop():
        child.stdin.close()
        child.wait(timeout=30)

    url = child.stdout.readline().strip()
    assert url, "the back-end did not start"
    import numpy as np

    home = harness.home("bench-result-pull-")
    from solvarin_client.com import connection_mode
    from solvarin_client.com.minio import MinIOAPI
    from solvarin_client.com.request import get_http_session
    from solvarin_client.group import cloud_fleet
    from solvarin_client.group.group import Group
    from solvarin_client.utils import local
    import requests

    local.set_server_addr(url)
    connection_mode._CONNECTION_TYPE = "server"
    cloud_fleet.time = FakeClock()
    session = get_http_session()
    bench.cleanup(session.close)
    plain_session = requests.Session()

    fleet = cloud_fleet.CloudFleet()
    Group.__init__(fleet, "bench")
    fleet._CloudFleet__organization_id = 1
    fleet._CloudFleet__device_group_id = 1
    fleet.minio = MinIOAPI(organization_id=1)
    fleet.space_id = 5
    fleet.download_space_parameter = lambda: []  # the space's parameters play no part here
    exp_file = __import__("msgpack").packb(
        __import__("solvarin_client.experiment.experiment", fromlist=["Experiment"])
        .Experiment("t", "d", fleet).serialize())
    ids = iter(range(1, 10 ** 6))

    def keep_experiment_file(eid):
        folder = fleet.create_exp_cache_dir(CREATE_TIME, eid)
        Path(folder, f"{eid}.vqexp").write_bytes(exp_file)

    addresses = [{"chunk_id": i, "bucket_name": "b", "object_key": str(10_000 + i)}
                 for i in range(CHUNKS)]

    def ours():
        out = {}
        eid = next(ids)  # ended, one resource per chunk
        out[LABELS["a"]] = harness.timed(lambda: fleet.pull_result(eid))
        eid = 1000 + next(ids)  # running, live from the chunk cache
        keep_experiment_file(eid)
        out[LABELS["b"]] = harness.timed(lambda: fleet.pull_result(eid))
        eid = 1000 + next(ids)  # threaded chunk files
        out[LABELS["c"]] = harness.timed(lambda: fleet.download_result(eid, addresses))
        return out

    def peer():
        out = {}
        bodies = [{"download_data": {"is_global": False, "organization_id": 1,
                                     "uri": {"bucket_name": "b", "object_key": str(10_000 + i)}}}
                  for i in range(CHUNKS)]
        out[LABELS["a"]] = harness.timed(
            lambda: raw_downloads(plain_session, url, "/minio/download_bin", bodies))
        eid = 1000 + next(ids)
        bodies = [{"download_data": {"job_run_id": eid, "piece_id": i}} for i in range(CHUNKS)]
        out[LABELS["b"]] = harness.timed(
            lambda: raw_downloads(plain_session, url, "/result_cache/download_chunk_bin", bodies))
        eid = 1000 + next(ids)
        plain_dir = tempfile.mkdtemp(dir=home)
        out[LABELS["c"]] = harness.timed(
            lambda: plain_download_result(plain_session, url, eid, addresses, plain_dir))
        return out

    expected = np.arange(CHUNKS * STEPS, dtype=np.float64)

    def same_steps(result, chunks):
        assert np.array_equal(np.asarray(result["a"]).real, expected), "steps are missing"
        assert np.array_equal(np.asarray(result["c"]).real, expected * 3), "steps are missing"
        for key, values in fields_of(chunks).items():
            assert np.array_equal(np.asarray(result[key]), values), f"{key} differs from the chunks"

    def same_files(ours_paths, plain_paths):
        assert len(ours_paths) == len(plain_paths) == CHUNKS
        by_name = {Path(p).name: p for p in plain_paths}
        for path in ours_paths:
            assert Path(path).read_bytes() == Path(by_name[Path(path).name]).read_bytes(), path

    bench.phases(list(LABELS.values()), ours, peer,
                 peer_label={LABELS["a"]: "raw downloads, one requests.Session",
                             LABELS["b"]: "raw downloads, one requests.Session",
                             LABELS["c"]: "Python threads and queues, atomic writes"},
                 check={LABELS["a"]: same_steps, LABELS["b"]: same_steps, LABELS["c"]: same_files},
                 senses={name: harness.OURS_PER_PEER for name in LABELS.values()})
    return bench


LABELS = {"a": "(a) pull of an ended run / raw downloads", "b": "(b) live pull / raw downloads",
          "c": "(c) threaded chunk files"}


if __name__ == "__main__":
    if "--serve" in sys.argv:
        serve()
    else:
        harness.main(build)
