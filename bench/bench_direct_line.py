"""The direct-line result routes against a plain-Python FastAPI app with the same two routes.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_direct_line.py
A Result of 20,000 steps (three float64 fields, one complex128 field) is stored once; then
50 GET "/get_result" and 20 POST "/upload_result" a round through one requests.Session,
against a DirectLineServer and a FastAPI app written in Python over the same store (pickle,
base64, an allow-list Unpickler, the same models). Both are served by uvicorn on 127.0.0.1
with log level "error"; both must answer alike.
"""
import base64
import io
import pickle
import socket
import sys
import threading
import time
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.home("bench-direct-line-")

import numpy as np  # noqa: E402
import requests  # noqa: E402
import uvicorn  # noqa: E402
from fastapi import FastAPI, HTTPException, Query, Response  # noqa: E402
from pydantic import BaseModel, Field  # noqa: E402

from solvarin_client.experiment.result import Result  # noqa: E402
from solvarin_host_client.server.direct_line import DirectLineServer  # noqa: E402
from solvarin_host_client.utils.direct_line import DirectLineManager  # noqa: E402

STEPS = harness.size(20_000, 200)
GETS, POSTS = harness.size(50, 2), harness.size(20, 2)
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


def answer_of(got):
    """A get_result answer but its time stamps (each store makes its own)."""
    return {k: v for k, v in got.items() if k not in ("created_at", "expires_at")}


def build():
    encoded = payload()
    real_stdout = sys.stdout
    sys.stdout = io.StringIO()  # the servers' request lines
    bench = harness.Bench(__file__)
    bench.cleanup(lambda: setattr(sys, "stdout", real_stdout))
    port = free_port()
    ours = DirectLineServer("bench", "G", dl_server="127.0.0.1", dl_port=port)
    ours.finished_starting()
    wait_for(port)
    plain_port = free_port()
    plain = uvicorn.Server(uvicorn.Config(plain_app("G"), host="127.0.0.1", port=plain_port,
                                          log_level="error"))
    threading.Thread(target=plain.run, daemon=True).start()
    wait_for(plain_port)
    bench.cleanup(lambda: setattr(plain, "should_exit", True))
    http = requests.Session()
    body = {"group_name": "G", "direct_exp_id": 1, "result": encoded, "status": "COMPLETE"}
    urls = {"ours": f"http://127.0.0.1:{port}", "peer": f"http://127.0.0.1:{plain_port}"}
    for url in urls.values():  # the stored result, and a warm-up
        assert http.post(url + "/upload_result", json=body, timeout=60).json() == {"status": "success"}
        http.get(url + "/get_result", params={"direct_exp_id": 1, "group_name": "G"}, timeout=60)

    def gets(side):
        got = None
        for _ in range(GETS):
            got = http.get(urls[side] + "/get_result", params={"direct_exp_id": 1, "group_name": "G"},
                           timeout=60).json()
        return answer_of(got)

    def posts(side):
        return [http.post(urls[side] + "/upload_result", json=body, timeout=60).json()
                for _ in range(POSTS)]

    label = "FastAPI app in Python, same store and models"
    bench.path("get_result", lambda: gets("ours"), lambda: gets("peer"), peer_label=label,
               sense=harness.OURS_PER_PEER)
    bench.path("upload_result", lambda: posts("ours"), lambda: posts("peer"), peer_label=label,
               sense=harness.OURS_PER_PEER)
    return bench


if __name__ == "__main__":
    harness.main(build)
