"""Plot query on a cached 2-D scan: the built module against a plain-Python transcription.

Run by hand: PYTHONPATH=build/python /usr/bin/python3 bench/studio/bench_plot_query.py
"""
import socket
import statistics
import threading
import time
from collections import OrderedDict

import numpy as np
import requests
import uvicorn
from fastapi import FastAPI
from fastapi.responses import JSONResponse

from solvarin_studio.function import plot

ROWS, COLS, EXP_ID = 200, 500, 4242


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


def median_ms(samples):
    return statistics.median(samples) * 1e3


def main():
    port = free_port()
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="error"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    while not server.started:
        time.sleep(0.05)
    session = requests.Session()
    for label, step in (("full", 0), ("incremental", ROWS - ROWS // 100)):
        body = {"device_group_name": "g", "space_id": 1, "exp_id": EXP_ID, "fields": ["amp"],
                "latest_step": [step]}
        a = session.post(f"http://127.0.0.1:{port}/built", json=body).json()
        b = session.post(f"http://127.0.0.1:{port}/bare", json=body).json()
        assert a == b, "the two routes disagree"
        times = {"built": [], "bare": []}
        for _ in range(300):
            for route in ("built", "bare"):
                start = time.perf_counter()
                session.post(f"http://127.0.0.1:{port}/{route}", json=body).content
                times[route].append(time.perf_counter() - start)
        ratio = median_ms(times["built"]) / median_ms(times["bare"])
        print(f"per request, {label}: built {median_ms(times['built']):.2f} ms, "
              f"bare {median_ms(times['bare']):.2f} ms, built/bare {ratio:.2f}")
    direct = {"built": [], "bare": []}
    args = ("g", 1, EXP_ID, ["amp"], [0])
    for _ in range(100):
        for name, fn in (("built", plot.api_exp_query_plot), ("bare", bare_query)):
            start = time.perf_counter()
            fn(*args)
            direct[name].append(time.perf_counter() - start)
    ratio = median_ms(direct["built"]) / median_ms(direct["bare"])
    print(f"direct, full: built {median_ms(direct['built']):.2f} ms, "
          f"bare {median_ms(direct['bare']):.2f} ms, built/bare {ratio:.2f}")
    server.should_exit = True
    thread.join(5)


if __name__ == "__main__":
    main()
