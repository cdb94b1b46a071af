"""The direct-line client's result requests against plain Python doing the same work.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_direct_client.py

A final Result of 20,000 steps (three float64 fields, one complex128 field) is prebuilt.
  (a) 30 DirectLineWorkerClient.get_result calls, answered by the fake service of the
      service-client tests with that result, against plain Python: one requests.Session,
      response.json(), base64.b64decode, an allow-list pickle.Unpickler and
      Result.deserialize; both must give the same Result (every field, every flag);
  (b) 20 upload_result calls of the result map to a real DirectLineServer, against
      pickle.dumps, base64.b64encode and session.post of the same body, each side to an
      experiment of its own; both must answer alike, and the server must give back what
      each side uploaded.
"""
import base64
import io
import pickle
import sys
import time
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

sys.path.insert(0, str(harness.ROOT / "tests" / "solvarin_client" / "com"))

import numpy as np  # noqa: E402
import requests  # noqa: E402

from bench_direct_line import PlainUnpickler  # noqa: E402  (the allow-list reader)
from fake_service import FakeService  # noqa: E402
from solvarin_client.experiment.result import Result  # noqa: E402
from solvarin_host_client.direct_fleet import DirectLineWorkerClient  # noqa: E402
from solvarin_host_client.server import direct_line  # noqa: E402
from solvarin_host_client.server.direct_line import DirectLineServer  # noqa: E402

harness.home("bench-direct-client-")

STEPS = harness.size(20_000, 200)
GETS, POSTS = harness.size(30, 2), harness.size(20, 2)


def result_map():
    steps = np.arange(STEPS, dtype=np.float64)
    r = Result(complete=True, final=True, chunk_id=0, item_id_start=0, data=None, dims=None)
    r.put_data({"a": steps, "b": steps * 2, "c": steps * 3, "z": steps + 1j * steps})
    return r.serialize()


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
    server.finished_starting()
    for _ in range(1000):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.01)
    return f"http://127.0.0.1:{port}"


def same_result(a, b):
    assert a.final and b.final, "a result is not final"
    found = harness.equal(a.serialize(), b.serialize())
    assert found is None, found


def build():
    record = result_map()
    encoded = base64.b64encode(pickle.dumps(record)).decode()
    real_stdout = sys.stdout
    sys.stdout = io.StringIO()  # the client's and the server's lines
    bench = harness.Bench(__file__)
    bench.cleanup(lambda: setattr(sys, "stdout", real_stdout))

    service = FakeService()
    bench.cleanup(service.close)
    service.script("/get_result", {"result": encoded, "created_at": 1.0, "expires_at": 2.0,
                                   "status": "COMPLETE", "message": ""})
    getter = DirectLineWorkerClient(service.url)
    session = requests.Session()

    def plain_get():
        response = session.get(service.url + "/get_result",
                               params={"direct_exp_id": 1, "group_name": "G"}, timeout=10)
        data = response.json()
        value = PlainUnpickler(io.BytesIO(base64.b64decode(data["result"]))).load()
        return Result.deserialize(value)

    bench.path("(a) get_result", lambda: harness.repeat(lambda: getter.get_result(1, group_name="G"), GETS),
               lambda: harness.repeat(plain_get, GETS), check=same_result, sense=harness.OURS_PER_PEER,
               peer_label="requests, base64, allow-list Unpickler, Result.deserialize")

    url = start_server()
    poster = DirectLineWorkerClient(url)

    def plain_post():
        body = {"group_name": "G", "direct_exp_id": 2,
                "result": base64.b64encode(pickle.dumps(record)).decode(), "status": "RUNNING",
                "message": ""}
        response = session.post(url + "/upload_result", json=body, timeout=30)
        response.raise_for_status()
        return response.json() is not None

    def stored(exp_id):
        data = session.get(url + "/get_result", params={"direct_exp_id": exp_id, "group_name": "G"},
                           timeout=30).json()
        value = PlainUnpickler(io.BytesIO(base64.b64decode(data["result"]))).load()
        return data["status"], data["message"], value

    def same_upload(a, b):
        assert a is True and b is True, (a, b)
        ours, theirs = stored(1), stored(2)
        found = harness.equal(ours, theirs) or harness.equal(ours[2], record)
        assert found is None, found

    bench.path("(b) upload_result",
               lambda: harness.repeat(lambda: poster.upload_result(1, record, "RUNNING", group_name="G"), POSTS),
               lambda: harness.repeat(plain_post, POSTS), check=same_upload, sense=harness.OURS_PER_PEER,
               peer_label="pickle, base64, requests post")
    return bench


if __name__ == "__main__":
    harness.main(build)
