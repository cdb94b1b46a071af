"""The direct-line result routes against a plain-Python FastAPI app with the same two routes.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_direct_line.py
A Result of 20,000 steps (three float64 fields, one complex128 field) is stored once; then
50 GET "/get_result" and 20 POST "/upload_result" through one requests.Session, against a
DirectLineServer and, in the same run, a FastAPI app written in Python over the same store
(pickle, base64, an allow-list Unpickler, the same models). Both are served by uvicorn on
127.0.0.1 with log level "error". Prints the times and ours / plain for each; exits non-zero
when an answer differs or a ratio is above 1.1.
"""
import base64
import io
import os
import pickle
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-direct-line-")

import numpy as np  # noqa: E402
import requests  # noqa: E402
import uvicorn  # noqa: E402
from fastapi import FastAPI, HTTPException, Query, Response  # noqa: E402
from pydantic import BaseModel, Field  # noqa: E402

from solvarin_client.experiment.result import Result  # noqa: E402
from solvarin_host_client.server.direct_line import DirectLineServer  # noqa: E402
from solvarin_host_client.utils.direct_line import DirectLineManager  # noqa: E402

STEPS = 20_000
GETS, POSTS = 50, 20
LIMIT = 1.1
ALLOWED = {("builtins", "complex"), ("builtins", "bytearray"), ("numpy", "ndarray"),
           ("numpy", "dtype"), ("numpy.core.multiarray", "_reconstruct"),
           ("numpy.core.multiarray", "scalar"), ("numpy.core.numeric", "_frombuffer")}


class PlainUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) not in ALLOWED:
            raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden")
        return super().find_class(module, name)


class UploadResultRequest(BaseModel):
    group_name: str
    direct_exp_id: int
    result: Optional[str] = Field(...)
    status: str = "RUNNING"
    message: Optional[str] = ""


class UploadResultResponse(BaseModel):
    status: str


class GetResultResponse(BaseModel):
    result: str
    created_at: float
    expires_at: float
    status: str
    message: str


def plain_app(group):
    app = FastAPI()
    store = DirectLineManager(group)

    @app.post("/upload_result", response_model=UploadResultResponse)
    def upload_result(request: UploadResultRequest):
        if request.group_name != group:
            raise HTTPException(403, "group_name mismatch")
        if request.status not in ("RUNNING", "COMPLETE", "CANCELED", "ERROR"):
            raise HTTPException(400, "Invalid status value")
        message = request.message or ""
        if request.result:
            try:
                obj = PlainUnpickler(io.BytesIO(base64.b64decode(request.result))).load()
            except Exception as e:
                raise HTTPException(400, f"Failed to deserialize result data: {e}")
            store.add_result(request.direct_exp_id, obj, request.status, message)
        else:
            store.set_status(request.direct_exp_id, request.status, message)
        return UploadResultResponse(status="success")

    @app.get("/get_result")
    def get_result(direct_exp_id: int, group_name: str = Query(...)):
        if group_name != group:
            raise HTTPException(403, "group_name mismatch")
        record = store.get_result(direct_exp_id)
        if record is None:
            return Response(status_code=204)
        if record is False:
            raise HTTPException(404, "Result not found or expired")
        record["result"] = base64.b64encode(pickle.dumps(record["result"])).decode()
        if record["status"] in ("COMPLETE", "ERROR", "CANCELED"):
            print(f"[DirectLineServer] Returning result: direct_exp_id={direct_exp_id}, "
                  f"status={record['status']}")
        return GetResultResponse(**record)

    return app


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(port):
    for _ in range(1000):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.01)
    raise SystemExit(f"nothing listens on {port}")


def payload():
    r = Result()
    rng = np.random.default_rng(1)
    r.put_data({"amp": rng.random(STEPS), "freq": rng.random(STEPS), "bias": rng.random(STEPS),
                "iq": rng.random(STEPS) + 1j * rng.random(STEPS)})
    return base64.b64encode(pickle.dumps(r.serialize())).decode()


def measure(url, encoded):
    http = requests.Session()
    body = {"group_name": "G", "direct_exp_id": 1, "result": encoded, "status": "COMPLETE"}
    assert http.post(url + "/upload_result", json=body, timeout=60).json() == {"status": "success"}
    started = time.perf_counter()
    for _ in range(GETS):
        got = http.get(url + "/get_result", params={"direct_exp_id": 1, "group_name": "G"},
                       timeout=60).json()
    gets = time.perf_counter() - started
    started = time.perf_counter()
    for _ in range(POSTS):
        assert http.post(url + "/upload_result", json=body, timeout=60).json() == {"status": "success"}
    posts = time.perf_counter() - started
    http.close()
    return gets, posts, got


def main():
    encoded = payload()
    sink = io.StringIO()
    real_stdout = sys.stdout
    sys.stdout = sink  # the servers' request lines
    try:
        port = free_port()
        ours = DirectLineServer("bench", "G", dl_server="127.0.0.1", dl_port=port)
        ours.finished_starting()
        wait_for(port)
        plain_port = free_port()
        plain = uvicorn.Server(uvicorn.Config(plain_app("G"), host="127.0.0.1", port=plain_port,
                                              log_level="error"))
        threading.Thread(target=plain.run, daemon=True).start()
        wait_for(plain_port)
        for url in (f"http://127.0.0.1:{port}", f"http://127.0.0.1:{plain_port}"):
            measure(url, encoded)  # warm-up
        rounds = [(measure(f"http://127.0.0.1:{port}", encoded),
                   measure(f"http://127.0.0.1:{plain_port}", encoded)) for _ in range(3)]
    finally:
        sys.stdout = real_stdout
    ours_get = min(r[0][0] for r in rounds)
    ours_post = min(r[0][1] for r in rounds)
    plain_get = min(r[1][0] for r in rounds)
    plain_post = min(r[1][1] for r in rounds)
    ok = True
    if rounds[0][0][2]["result"] != rounds[0][1][2]["result"]:
        print("the two servers answer different results")
        ok = False
    for name, mine, theirs in [("get_result", ours_get, plain_get),
                               ("upload_result", ours_post, plain_post)]:
        ratio = mine / theirs
        print(f"{name:14s} ours {mine * 1000:8.1f} ms   plain {theirs * 1000:8.1f} ms   "
              f"ours/plain {ratio:.2f}")
        ok = ok and ratio <= LIMIT
    plain.should_exit = True
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
