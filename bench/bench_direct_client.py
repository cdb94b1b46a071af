"""The direct-line client's result requests against plain Python doing the same work.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_direct_client.py

A final Result of 20,000 steps (three float64 fields, one complex128 field) is prebuilt.
  (a) 30 DirectLineWorkerClient.get_result calls, answered by the fake service of the
      service-client tests with that result, against plain Python: one requests.Session,
      response.json(), base64.b64decode, an allow-list pickle.Unpickler and
      Result.deserialize;
  (b) 20 upload_result calls of the result map to a real DirectLineServer, against
      pickle.dumps, base64.b64encode and session.post of the same body.
Best of 3 rounds, the two sides alternating. Prints the times and ours / plain; exits non-zero
when a ratio is above 1.1 or an answer differs.
"""
import base64
import contextlib
import io
import os
import pickle
import sys
import tempfile
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(ROOT / "tests" / "solvarin_client" / "com"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-direct-client-")

import numpy as np  # noqa: E402
import requests  # noqa: E402

from bench_direct_line import PlainUnpickler  # noqa: E402  (the allow-list reader)
from fake_service import FakeService  # noqa: E402
from solvarin_client.experiment.result import Result  # noqa: E402
from solvarin_host_client.direct_fleet import DirectLineWorkerClient  # noqa: E402
from solvarin_host_client.server import direct_line  # noqa: E402
from solvarin_host_client.server.direct_line import DirectLineServer  # noqa: E402

STEPS = 20_000
GETS, POSTS, ROUNDS = 30, 20, 3
LIMIT = 1.1


def result_map():
    steps = np.arange(STEPS, dtype=np.float64)
    r = Result(complete=True, final=True, chunk_id=0, item_id_start=0, data=None, dims=None)
    r.put_data({"a": steps, "b": steps * 2, "c": steps * 3, "z": steps + 1j * steps})
    return r.serialize()


def timed(fn, count):
    start = time.perf_counter()
    for _ in range(count):
        out = fn()
    return time.perf_counter() - start, out


def best(ours, plain, count):
    ours_times, plain_times = [], []
    for _ in range(ROUNDS):
        t, ours_out = timed(ours, count)
        ours_times.append(t)
        t, plain_out = timed(plain, count)
        plain_times.append(t)
    return min(ours_times), min(plain_times), ours_out, plain_out


def start_server():
    """A DirectLineServer of group "G" on a free port; returns its URL once it listens."""
    import socket
    import uvicorn

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    direct_line.uvicorn = types.SimpleNamespace(
        run=lambda app, **o: uvicorn.Server(uvicorn.Config(app, **o)).run())
    server = DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port=port)
    with contextlib.redirect_stdout(io.StringIO()):
        server.finished_starting()
    for _ in range(1000):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.01)
    return f"http://127.0.0.1:{port}"


def main():
    record = result_map()
    encoded = base64.b64encode(pickle.dumps(record)).decode()
    quiet = io.StringIO()
    failures = []

    service = FakeService()
    service.script("/get_result", {"result": encoded, "created_at": 1.0, "expires_at": 2.0,
                                   "status": "COMPLETE", "message": ""})
    client = DirectLineWorkerClient(service.url)
    session = requests.Session()

    def ours_get():
        with contextlib.redirect_stdout(quiet):
            return client.get_result(1, group_name="G")

    def plain_get():
        response = session.get(service.url + "/get_result",
                               params={"direct_exp_id": 1, "group_name": "G"}, timeout=10)
        data = response.json()
        value = PlainUnpickler(io.BytesIO(base64.b64decode(data["result"]))).load()
        return Result.deserialize(value)

    ours_t, plain_t, a, b = best(ours_get, plain_get, GETS)
    if not (np.array_equal(np.asarray(a["z"]), np.asarray(b["z"])) and a.final and b.final):
        failures.append("get_result answers differ")
    ratio_a = ours_t / plain_t
    print(f"(a) {GETS} get_result: ours {ours_t:.3f} s, plain {plain_t:.3f} s, ratio {ratio_a:.2f}")
    service.close()

    url = start_server()
    client = DirectLineWorkerClient(url)
    session = requests.Session()

    def ours_post():
        with contextlib.redirect_stdout(quiet):
            return client.upload_result(1, record, "RUNNING", group_name="G")

    def plain_post():
        body = {"group_name": "G", "direct_exp_id": 1,
                "result": base64.b64encode(pickle.dumps(record)).decode(), "status": "RUNNING",
                "message": ""}
        response = session.post(url + "/upload_result", json=body, timeout=30)
        response.raise_for_status()
        return response.json() is not None

    with contextlib.redirect_stdout(quiet):
        ours_t, plain_t, a, b = best(ours_post, plain_post, POSTS)
    if not (a is True and b is True):
        failures.append("upload_result answers differ")
    ratio_b = ours_t / plain_t
    print(f"(b) {POSTS} upload_result: ours {ours_t:.3f} s, plain {plain_t:.3f} s, "
          f"ratio {ratio_b:.2f}")

    for name, ratio in (("a", ratio_a), ("b", ratio_b)):
        if ratio > LIMIT:
            failures.append(f"({name}) ratio {ratio:.2f} above {LIMIT}")
    for failure in failures:
        print("FAIL:", failure)
    os._exit(1 if failures else 0)


if __name__ == "__main__":
    main()
