"""Plot query on a cached 2-D scan: the built module against a plain-Python transcription.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/studio/bench_plot_query.py
A 200 x 500 scan (40% of it not measured yet) sits in the plot cache. Through one FastAPI app
on uvicorn, POST "/built" answers with `api_exp_query_plot` and POST "/bare" with the bare
transcription of one cache hit below: the full field and the last 1% of it, 30 requests a
round; and the two functions called directly. Both must answer alike. No floor: for
information.
"""
import socket
import sys
import threading
import time
from collections import OrderedDict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import harness  # noqa: E402

harness.home("bench-plot-query-")

import numpy as np  # noqa: E402
import requests  # noqa: E402
import uvicorn  # noqa: E402
from fastapi import FastAPI  # noqa: E402
from fastapi.responses import JSONResponse  # noqa: E402

from solvarin_studio.function import plot  # noqa: E402

ROWS, COLS, EXP_ID = harness.size(200, 20), harness.size(500, 50), 4242
REQUESTS = harness.size(30, 2)
CALLS = harness.size(20, 2)


class Field(np.ndarray):
    def reshape(self, *shape):
        return self if not shape else np.ndarray.reshape(self, *shape)


class ScanResult:
    def __init__(self, values):
        self.fields = {"amp": values}
        self.dims = [ROWS, COLS]

    def __contains__(self, key):
        return key in self.fields

    def __getitem__(self, key):
        return self.fields[key]

    def keys(self, hierarchy=False):
        return {"Default": list(self.fields)} if hierarchy else list(self.fields)


class ScanExperiment:
    def __init__(self):
        self.compiled_sweep_dict = {0: [{"dim": 0, "value": list(range(COLS))}],
                                    1: [{"dim": 1, "value": list(range(ROWS))}], 2: []}


values = np.random.default_rng(1).normal(size=(ROWS, COLS))
values[int(ROWS * 0.6):] = np.nan
RESULT, EXPERIMENT, DETAIL = ScanResult(values.view(Field)), ScanExperiment(), {"status": "COMPLETE"}
plot.cache.set(EXP_ID, res_obj=RESULT, exp_obj=EXPERIMENT, exp_detail=DETAIL)


# ---- the bare transcription of one cache hit ------------------------------------------------
lock = threading.RLock()
status_cache, failed, repull = {}, {}, {}
lru = OrderedDict({EXP_ID: {"res_obj": RESULT, "exp_obj": EXPERIMENT, "exp_detail": DETAIL}})


def to_json(data):
    if data.dtype == np.float64:
        data = data.astype(np.float32, copy=False)
    mask = np.isnan(data)
    if not mask.any():
        return data.tolist()
    copy = np.array(data, dtype=object, copy=True)
    copy[mask] = None
    return copy.tolist()


def kind(res, exp, key):
    data = res[key].reshape()
    sweeps = exp.compiled_sweep_dict
    complex_ = np.iscomplex(data).any()
    if len(sweeps.get(2, [])) and len(sweeps.get(1, [])) and len(sweeps.get(0, [])):
        d = 3
    elif len(sweeps.get(1, [])) and len(sweeps.get(0, [])):
        d = 2
    elif len(sweeps.get(0, [])):
        d = 1
    else:
        return "scalar_normal"
    if not complex_ and data.ndim == d:
        return f"{d}d_normal"
    return "unknown"


def bare_query(device_group_name, space_id, exp_id, fields, latest_step):
    now = time.time()
    with lock:
        for table, ttl in ((status_cache, 300), (failed, 10)):
            for k in [k for k, v in table.items() if now - v["timestamp"] >= ttl]:
                del table[k]
        for k in [k for k, v in repull.items() if now - v >= 300]:
            del repull[k]
        if exp_id in failed:
            return None
    entry = lru[exp_id]
    lru.move_to_end(exp_id)
    res, exp, detail = entry["res_obj"], entry["exp_obj"], entry["exp_detail"]
    with lock:
        status_cache[exp_id] = {"status": detail["status"], "timestamp": now}
    result, types, ranges = {}, {}, {}
    for field, step in zip(fields, latest_step):
        data = res[field]
        ranges[field] = [step, len(data)]
        types[field] = kind(res, exp, field)
        result[field] = to_json(data[step:])
    return {"status": detail["status"], "message": "Results retrieved from cache", "exp_id": exp_id,
            "all_fields": res.keys(hierarchy=True), "sweep_dims": res.dims,
            "sweep_variables": exp.compiled_sweep_dict, "exp_detail": detail,
            "dynamical_sweep": False,
            "data": {"fields": fields, "plot_type": types, "data_range": ranges, "result": result}}


def as_dict(body):
    return body.model_dump() if hasattr(body, "model_dump") else body.dict()


app = FastAPI()
PlotQuery = plot.PlotQuery


def built(body: PlotQuery):
    return JSONResponse(plot.api_exp_query_plot(**as_dict(body))["data"])


def bare(body: PlotQuery):
    return JSONResponse(bare_query(**as_dict(body))["data"])


app.post("/built")(built)
app.post("/bare")(bare)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build():
    port = free_port()
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="error"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    while not server.started:
        time.sleep(0.05)
    bench = harness.Bench(__file__)

    @bench.cleanup
    def stop():
        server.should_exit = True
        thread.join(5)

    session = requests.Session()

    def posts(route, body):
        return harness.repeat(lambda: session.post(f"http://127.0.0.1:{port}/{route}", json=body).json(),
                              REQUESTS)

    label = "FastAPI route over a bare transcription of a cache hit"
    for name, step in (("per request, full", 0), ("per request, incremental", ROWS - ROWS // 100)):
        body = {"device_group_name": "g", "space_id": 1, "exp_id": EXP_ID, "fields": ["amp"],
                "latest_step": [step]}
        bench.path(name, lambda body=body: posts("built", body), lambda body=body: posts("bare", body),
                   peer_label=label, sense=harness.OURS_PER_PEER)
    args = ("g", 1, EXP_ID, ["amp"], [0])
    bench.path("direct, full", lambda: harness.repeat(lambda: plot.api_exp_query_plot(*args), CALLS),
               lambda: harness.repeat(lambda: bare_query(*args), CALLS),
               check=lambda a, b: harness.equal(a["data"], b["data"]),
               peer_label="the bare transcription, called directly", sense=harness.OURS_PER_PEER)
    return bench


if __name__ == "__main__":
    harness.main(build)
