"""The studio's plot query and its background puller, with a stand-in fleet in group_pool."""
import json
import logging
import threading
import time as real_time
import types
from concurrent.futures import Future

import numpy as np
import pytest

from solvarin_studio.function import plot


# ---- stand-ins ---------------------------------------------------------------------------

class Field(np.ndarray):
    """A result field whose reshape() is itself."""

    def reshape(self, *shape):
        return self if not shape else np.ndarray.reshape(self, *shape)


class StandInResult:
    def __init__(self, fields=None, dims=None):
        self.fields = fields or {}
        self.dims = dims if dims is not None else []

    def __contains__(self, key):
        return key in self.fields

    def __getitem__(self, key):
        return self.fields[key]

    def keys(self, hierarchy=False):
        return {"Default": list(self.fields)} if hierarchy else list(self.fields)


class StandInExperiment:
    def __init__(self, sweeps=None):
        self.compiled_sweep_dict = sweeps if sweeps is not None else {0: [], 1: [], 2: []}
        self.is_compiled = True
        self.group = None
        self.compiling = None

    def compile_scripts(self, group=None, space_timestamp=None):
        if self.compiling:
            self.compiling()


class StandInFleet:
    def __init__(self, group_name=None):
        self.group_name = group_name
        self.space_id = 1
        self.space_switches = []
        self.details = {}
        self.detail_gate = None
        self.pull_gate = None
        self.pulls = []
        self.pull_answer = None

    def set_space(self, space_id_or_name, update_parameters=True):
        self.space_switches.append(space_id_or_name)
        self.space_id = space_id_or_name

    def get_experiment_detail(self, exp_id, set_space=True):
        if self.detail_gate is not None:
            assert self.detail_gate.wait(10)
        exp, detail = self.details.get(exp_id, (StandInExperiment(), {"status": "RUNNING"}))
        return exp, detail, {}

    def pull_result(self, exp_id, waiting_for_finished=True, update_callback=None):
        self.pulls.append((exp_id, waiting_for_finished))
        if self.pull_gate is not None:
            assert self.pull_gate.wait(10)
        return self.pull_answer


@pytest.fixture
def fleet():
    """A clean module state with one stand-in fleet pooled as "g"."""
    for table in (plot.pull_tasks, plot.terminal_status_cache, plot.failed_tasks,
                  plot._empty_result_repull_at):
        table.clear()
    plot.cache.clear()
    plot.group_pool.clear()
    stand_in = StandInFleet("g")
    plot.group_pool["g"] = stand_in
    yield stand_in
    if stand_in.pull_gate is not None:
        stand_in.pull_gate.set()
    if stand_in.detail_gate is not None:
        stand_in.detail_gate.set()
    for future in [t.get("future") for t in list(plot.pull_tasks.values())]:
        if future is not None:
            future.result(timeout=10)
    plot.pull_tasks.clear()
    plot.group_pool.clear()


@pytest.fixture
def clock(monkeypatch):
    """The module's wall clock, set by hand."""
    state = types.SimpleNamespace(now=1_000_000.0)
    monkeypatch.setattr(plot, "time", types.SimpleNamespace(time=lambda: state.now,
                                                            sleep=lambda s: None))
    return state


def wait_until(test, timeout=10.0):
    deadline = real_time.monotonic() + timeout
    while not test():
        assert real_time.monotonic() < deadline, "condition not reached"
        real_time.sleep(0.01)


def done_future():
    future = Future()
    future.set_result(None)
    return future


# ---- JSON conversion ---------------------------------------------------------------------

def transcription(obj):
    if isinstance(obj, np.ndarray):
        if obj.dtype.kind == "f":
            mask = np.isnan(obj)
            if not mask.any():
                return obj.tolist()
            copy = np.array(obj, dtype=object, copy=True)
            copy[mask] = None
            return copy.tolist()
        return obj.tolist()
    if isinstance(obj, list):
        return [transcription(v) for v in obj]
    if isinstance(obj, dict):
        return {k: transcription(v) for k, v in obj.items()}
    if isinstance(obj, (float, np.floating)) and np.isnan(obj):
        return None
    return obj


def lowered(data):
    if isinstance(data, np.ndarray):
        if data.dtype == np.float64:
            data = data.astype(np.float32, copy=False)
        elif data.dtype == np.complex128:
            data = data.astype(np.complex64, copy=False)
    return transcription(data)


def same(a, b):
    """Equal values and equal leaf types, NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and np.isnan(a):
        return np.isnan(b)
    if isinstance(a, complex):
        return same(a.real, b.real) and same(a.imag, b.imag)
    return a == b


def sample_arrays():
    base = np.arange(12, dtype=np.float64).reshape(3, 4) / 7
    with_nan = base.copy()
    with_nan[1, 2] = np.nan
    with_nan[0, 0] = np.inf
    with_nan[2, 3] = -np.inf
    arrays = []
    for dtype in (np.float16, np.float32, np.float64, np.longdouble, np.complex64,
                  np.complex128, np.int64, np.bool_, object):
        for source in (base, with_nan):
            with np.errstate(invalid="ignore"):
                a = source.astype(dtype)
            arrays += [a, np.asfortranarray(a), a[::2, 1:], a.T[::-1]]
    arrays += [
        np.array(np.nan), np.array(2.5), np.array(2.5, dtype=np.float32), np.zeros((0,)),
        np.zeros((2, 0)), np.array([1e300, -1e300, 0.1]),
        with_nan.astype(">f8"), with_nan.astype(">f4"), with_nan.astype(">c16"),
        np.array([1 + 2j, complex(np.nan, 0)]), np.arange(24.0).reshape(2, 3, 4)[:, ::2, ::3],
    ]
    return arrays


@pytest.mark.parametrize("array", sample_arrays(), ids=lambda a: f"{a.dtype}{a.shape}")
def test_conversion_equals_numpy_transcription(array):
    with np.errstate(over="ignore"):
        assert same(plot.convert_nan_to_none_numpy(array), transcription(array))
        assert same(plot._ndarray_to_jsonable(array), lowered(array))


def test_conversion_of_plain_values():
    assert plot._ndarray_to_jsonable(np.array([0.1])) == [0.10000000149011612]
    assert plot.convert_nan_to_none_numpy(np.array([0.1])) == [0.1]
    inner = [float("nan"), "x"]
    source = [1.0, float("nan"), inner]
    out = plot.convert_nan_to_none_numpy(source)
    assert out == [1.0, None, [None, "x"]] and out[2] is not inner and source[2] is inner
    assert plot.convert_nan_to_none_numpy({"a": np.array([np.nan]), "b": 3}) == {"a": [None], "b": 3}
    pair = (float("nan"), 1.0)
    assert plot.convert_nan_to_none_numpy(pair) is pair
    scalar = np.float32(1.5)
    assert plot.convert_nan_to_none_numpy(scalar) is scalar
    assert plot.convert_nan_to_none_numpy(np.float32("nan")) is None
    view = np.arange(10.0)[3:]
    assert plot._ndarray_to_jsonable(view) == [3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0]


# Each in a fresh interpreter: without a depth guard these overflowed the C stack.
NESTED = """
import json
from solvarin_studio.function import plot
{setup}
try:
    out = plot.{function}(value)
except RecursionError as error:
    print(json.dumps(["RecursionError", str(error).startswith("maximum recursion depth exceeded")]))
else:
    print(json.dumps(["value", out == expected]))
"""


@pytest.mark.parametrize("function", ["convert_nan_to_none_numpy", "_ndarray_to_jsonable"])
@pytest.mark.parametrize("setup, outcome", [
    ("value = []\nvalue.append(value)", "RecursionError"),
    ("value = {}\nvalue['self'] = value", "RecursionError"),
    ("value = [1.0]\nfor _ in range(100000): value = [value]", "RecursionError"),
    ("value = {'a': [float('nan')]}\nfor _ in range(100000): value = {'a': value}", "RecursionError"),
    ("value, expected = [float('nan')], [None]\n"
     "for _ in range(200): value, expected = [1.5, {'k': value}], [1.5, {'k': expected}]",
     "value"),
], ids=["list-self", "dict-self", "list-deep", "dict-deep", "within-limit"])
def test_nested_values_deeper_than_the_limit(run_snippet, function, setup, outcome):
    proc = run_snippet(NESTED.format(setup=setup, function=function), check=False)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == [outcome, True]


# ---- experiment cache --------------------------------------------------------------------

def test_cache_lru_and_partial_updates():
    cache = plot.ExperimentCache(max_size=2)
    cache.set(1, res_obj="R1")
    cache.set(2, res_obj="R2")
    assert cache.get(1) == ("R1", None, None)
    cache.set(3, exp_detail={"d": 1})
    assert list(cache._cache) == [1, 3]
    cache.set(1, exp_detail={"x": 1})
    cache.set(1, res_obj=None, exp_obj="E")
    assert cache.get(1.9) == ("R1", "E", {"x": 1}) and cache.size() == 2
    assert cache.get(99) == (None, None, None) and cache.size() == 2
    cache.remove(42)
    cache.remove(3)
    assert repr(cache) == "ExperimentCache(max_size=2, current_size=1)"
    assert repr(plot.cache).startswith("ExperimentCache(max_size=64")
    with pytest.raises(KeyError):
        plot.ExperimentCache(max_size=0).set(1)
    with pytest.raises(TypeError, match="exp_id"):
        cache.get("7")


# ---- tables ------------------------------------------------------------------------------

def test_tables_expire_by_age(fleet, clock, caplog):
    plot._set_terminal_status_cache(5, "COMPLETE")
    clock.now += 299.9
    assert plot._get_cached_terminal_status(5.0) == "COMPLETE"
    clock.now += 0.1
    assert plot._get_cached_terminal_status(5) is None and 5 not in plot.terminal_status_cache
    with caplog.at_level(logging.WARNING, logger="solvarin_studio.function.plot"):
        plot._mark_task_failed(5, "why")
    assert "Marked task 5 as failed: why" in caplog.text
    assert list(plot.failed_tasks[5]) == ["timestamp", "reason"]
    clock.now += 9.9
    assert plot._is_task_failed(5)
    clock.now += 0.1
    assert not plot._is_task_failed(5) and not plot.failed_tasks
    plot._empty_result_repull_at[1] = clock.now - 300
    plot._empty_result_repull_at[2] = clock.now - 299
    plot._cleanup_expired_caches()
    assert list(plot._empty_result_repull_at) == [2]


@pytest.mark.parametrize("status, terminal", [
    ("COMPLETE", True), ("ERROR", True), ("CANCELED", True), ("TIMEOUT", True),
    ("RUNNING", False), ("complete", False), ("CANCELLED", False), ("", False)])
def test_terminal_statuses(status, terminal):
    assert plot._is_terminal_status(status) is terminal


def test_terminal_status_refuses_non_text():
    for bad in (None, 3):
        with pytest.raises(TypeError, match="status"):
            plot._is_terminal_status(bad)


# ---- plot data ---------------------------------------------------------------------------

def amp_result():
    values = np.array([1.0, 2.0, np.nan, 4.0, 5.0]).view(Field)
    return StandInResult({"amp": values}, dims=[5])


def amp_experiment():
    return StandInExperiment({0: [{"dim": 0, "value": [0, 1, 2, 3, 4]}], 1: [], 2: []})


def test_format_plot_data_reply():
    R, E = amp_result(), amp_experiment()
    detail = {"status": "COMPLETE"}
    fields = ["amp", "zz"]
    reply = plot._format_plot_data(R, E, detail, fields, [2, None], 7)
    assert reply == {
        "status": "COMPLETE", "message": "Results retrieved from cache", "exp_id": 7,
        "all_fields": {"Default": ["amp"]}, "sweep_dims": [5],
        "sweep_variables": E.compiled_sweep_dict, "exp_detail": {"status": "COMPLETE"},
        "dynamical_sweep": False,
        "data": {"fields": ["amp", "zz"], "plot_type": {"amp": "1d_normal", "zz": "unknown"},
                 "data_range": {"amp": [2, 5], "zz": [0, 0]},
                 "result": {"amp": [None, 4.0, 5.0], "zz": []}}}
    assert list(reply) == ["status", "message", "exp_id", "all_fields", "sweep_dims",
                           "sweep_variables", "exp_detail", "dynamical_sweep", "data"]
    assert reply["sweep_variables"] is E.compiled_sweep_dict and reply["exp_detail"] is detail
    assert reply["data"]["fields"] is fields
    with pytest.raises(TypeError, match="exp_detail"):
        plot._format_plot_data(R, E, None, fields, [0], 7)


def test_flat_field_names_are_a_new_list():
    class FlatResult(StandInResult):
        names = ["amp"]

        def keys(self):  # no grouped form
            return self.names

    R = FlatResult(amp_result().fields, dims=[5])
    reply = plot._format_plot_data(R, amp_experiment(), {}, ["amp"], [0], 7)
    assert reply["all_fields"] == ["amp"] and reply["all_fields"] is not R.names


@pytest.mark.parametrize("sweeps, data, expected", [
    (None, np.zeros(3), "scalar_normal"),
    (None, np.zeros((2, 2)) + 1j, "scalar_complex_scatter"),
    ({0: [1]}, np.zeros(3), "1d_normal"),
    ({0: [1]}, np.zeros((3, 2)), "unknown"),
    ({0: [1]}, np.zeros((3, 2)) + 1j, "1d_complex_scatter"),
    ({0: [1]}, np.zeros(3, dtype=complex), "1d_normal"),
    ({0: [1], 1: [1]}, np.zeros((2, 2, 2)) + 1j, "2d_complex_scatter"),
    ({0: [1], 1: [1], 2: [1]}, np.zeros((2, 2, 2)) + 1j, "3d_complex"),
    ({0: [1], 1: [1], 2: [1]}, np.zeros((2, 2)), "unknown"),
    ({1: [1]}, np.zeros((2, 2)), "scalar_normal"),
])
def test_plot_types(sweeps, data, expected):
    result = StandInResult({"f": data.view(Field)})
    exp = None if sweeps is None else StandInExperiment(sweeps)
    assert plot._get_data_type(result, exp, "f") == expected
    assert plot._get_data_type(result, exp, "missing") == "unknown"


# ---- the plot query ----------------------------------------------------------------------

def test_cached_result_without_detail_is_answered(fleet):
    R, E = amp_result(), amp_experiment()
    plot.cache.set(7, res_obj=R, exp_obj=E)
    reply = plot.api_exp_query_plot("g", 1, 7, ["amp"], [0])
    assert reply["status"] == "UNKNOWN" and reply["exp_detail"] == {}
    assert reply["data"]["result"]["amp"] == [1.0, 2.0, None, 4.0, 5.0]


def test_start_and_debug_view(fleet):
    fleet.pull_gate = threading.Event()
    reply = plot.api_exp_query_plot("g", 1, 3, ["amp"], [0])
    assert reply == {"status": "LOADING_DATA",
                     "message": "Results not yet available, pulling in background", "exp_id": 3}
    entry = plot.pull_tasks[3]
    assert list(entry) == ["start_time", "is_terminal", "restart_count", "future"]
    assert entry["is_terminal"] is False and entry["restart_count"] == 0
    debug = plot.api_exp_plot_debug()
    assert debug["active_exp_ids"] == [3]
    assert debug["pull_tasks"][3]["future_done"] is False and "future" not in debug["pull_tasks"][3]
    assert debug["executor_threads"] >= 1
    fleet.pull_gate.set()
    entry["future"].result(timeout=10)


class CacheWithoutMap:
    def size(self):
        return 5


class CacheWhoseMapRaises(CacheWithoutMap):
    @property
    def _cache(self):
        raise RuntimeError("walk broke")


class CacheWhoseItemsRaise(CacheWithoutMap):
    class _cache:
        @staticmethod
        def items():
            raise ValueError("walk broke")


EMPTY_QUEUE = {"size": 0, "queue": [], "exp_obj": [], "exp_detail": []}


@pytest.mark.parametrize("cache, queue, warned", [
    (CacheWithoutMap(), {"size": 5, "queue": [], "exp_obj": [], "exp_detail": []}, False),
    (CacheWhoseMapRaises(), EMPTY_QUEUE, True),
    (CacheWhoseItemsRaise(), EMPTY_QUEUE, True),
])
def test_debug_view_cache_section(fleet, monkeypatch, caplog, cache, queue, warned):
    plot.pull_tasks[8] = {"start_time": 1.0, "future": done_future()}
    monkeypatch.setattr(plot, "cache", cache)
    with caplog.at_level(logging.WARNING, logger=plot.logger.name):
        debug = plot.api_exp_plot_debug()
    assert debug["result_queue"] == queue
    assert debug["pull_tasks"] == {8: {"start_time": 1.0, "future_done": True,
                                       "future_cancelled": False}}
    assert debug["active_exp_ids"] == [8]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == (["Error getting queue info: walk broke"] if warned else [])


@pytest.mark.parametrize("record, expected", [
    (7, TypeError), ("x", TypeError), ([("future", None)], TypeError),
    (None, False), ({}, False), ({"future": done_future()}, False),
    ({"future": Future()}, True),
])
def test_terminal_pull_kept_only_for_a_running_record(fleet, record, expected):
    if record is not None:
        plot.pull_tasks[9] = record
    detail = {"status": "COMPLETE", "resource_id": 12}
    try:
        if expected is TypeError:
            with pytest.raises(TypeError, match="task_info"):
                plot._should_keep_terminal_pull(9, detail)
        else:
            assert plot._should_keep_terminal_pull(9, detail) is expected
    finally:
        plot.pull_tasks.pop(9, None)


def test_restarts_then_failure(fleet):
    fleet.pull_gate = threading.Event()
    plot.pull_tasks[7] = {"start_time": real_time.time() - 61, "is_terminal": False,
                          "restart_count": 2, "future": done_future()}
    reply = plot.api_exp_query_plot("g", 1, 7, ["amp"], [0])
    assert reply == {"status": "LOADING_DATA", "message": "Results are being pulled, please wait",
                     "exp_id": 7}
    entry = plot.pull_tasks[7]
    assert list(entry) == ["start_time", "is_terminal", "restart_count", "future"]
    assert entry["is_terminal"] is False and entry["restart_count"] == 3
    assert not entry["future"].done()
    fleet.pull_gate.set()
    entry["future"].result(timeout=10)
    plot.pull_tasks[7] = {"start_time": real_time.time() - 61, "is_terminal": False,
                          "restart_count": 3, "future": done_future()}
    with pytest.raises(RuntimeError) as raised:
        plot.api_exp_query_plot("g", 1, 7, ["amp"], [0])
    assert str(raised.value) == "Pulling task failed after 3 restarts, task marked as failed."
    assert plot.failed_tasks[7]["reason"] == "Task exceeded restart threshold 3 times"
    assert plot.api_exp_query_plot("g", 1, 7, ["amp"], [0]) == {
        "status": "ERROR", "message": "Task has been marked as failed due to timeout or error",
        "exp_id": 7}


def test_evicted_pull_is_not_submitted_twice(fleet):
    fleet.pull_gate = threading.Event()
    plot._start_pulling_task("g", 1, 7)
    wait_until(lambda: (7, True) in fleet.pulls)
    plot.pull_tasks[7]["start_time"] -= 100
    for exp_id in range(100, 119):
        plot.pull_tasks[exp_id] = {"start_time": real_time.time(), "is_terminal": False,
                                   "restart_count": 0}
    plot._start_pulling_task("g", 1, 99)
    assert 7 not in plot.pull_tasks and len(plot.pull_tasks) == 20
    reply = plot._start_pull_task_if_needed("g", 1, 7)
    assert reply["status"] == "LOADING_DATA"
    assert not plot.pull_tasks[7]["future"].done()
    fleet.pull_gate.set()
    plot.pull_tasks[7]["future"].result(timeout=10)
    assert [p for p in fleet.pulls if p[0] == 7] == [(7, True)]


def test_status_refresh_is_single_and_keeps_newer_detail(fleet):
    R, E = amp_result(), amp_experiment()
    plot.cache.set(7, res_obj=R, exp_obj=E, exp_detail={"status": "RUNNING"})
    fleet.detail_gate = threading.Event()
    submitted = []
    real_executor = plot.status_executor

    class Counting:
        def submit(self, fn, *args):
            submitted.append(fn)
            return real_executor.submit(fn, *args)

    plot.status_executor = Counting()
    try:
        for _ in range(10):
            assert plot.api_exp_query_plot("g", 1, 7, ["amp"], [0])["status"] == "RUNNING"
        assert len(submitted) == 1
        plot._update_callback(result=R, finished=False,
                              exp_detail={"job_run_id": 7, "status": "RUNNING", "resource_id": 57})
        fleet.details[7] = (E, {"status": "COMPLETE"})
        fleet.detail_gate.set()
        wait_until(lambda: plot.cache.get(7)[2]["status"] == "COMPLETE")
    finally:
        plot.status_executor = real_executor
    assert plot.cache.get(7)[2] == {"job_run_id": 7, "status": "COMPLETE", "resource_id": 57}
    assert plot.terminal_status_cache[7]["status"] == "COMPLETE"


def test_null_status_is_not_terminal(fleet):
    R, E = amp_result(), amp_experiment()
    plot.cache.set(7, res_obj=R, exp_obj=E, exp_detail={"status": None})
    reply = plot.api_exp_query_plot("g", 1, 7, ["amp"], [0])
    assert reply["status"] is None and reply["data"]["data_range"]["amp"] == [0, 5]
    plot.pull_tasks[8] = {"start_time": 0, "is_terminal": False, "restart_count": 0}
    plot._update_callback(result=R, finished=True, exp_detail={"job_run_id": 8, "status": None})
    assert plot.cache.get(8)[0] is R and 8 not in plot.pull_tasks


def test_space_switch_waits_for_worker_preparation(fleet):
    inside, release = threading.Event(), threading.Event()
    exp = StandInExperiment()
    exp.is_compiled = False
    seen = []

    def compiling():
        inside.set()
        assert release.wait(10)
        seen.append(fleet.space_id)

    exp.compiling = compiling
    fleet.details[9] = (exp, {"status": "RUNNING"})
    worker = threading.Thread(target=plot._pull_result_sync, args=("g", 1, 9))
    worker.start()
    assert inside.wait(10)
    switcher = threading.Thread(target=plot._get_or_create_group, args=("g", 2))
    switcher.start()
    switcher.join(0.2)
    assert fleet.space_switches == []
    release.set()
    worker.join(10)
    switcher.join(10)
    assert seen == [1] and fleet.space_switches == [2]


# ---- callback and worker -----------------------------------------------------------------

def test_callback_guards(fleet, caplog):
    with caplog.at_level(logging.DEBUG, logger="solvarin_studio.function.plot"):
        plot._update_callback(result=None, finished=True, exp_detail={})
        plot._update_callback(result=None, finished=True, exp_detail=[1])
        plot._update_callback(result=None, finished=False, exp_detail={"id": 3, "status": "x"})
        plot._update_callback(result="R", finished=False, exp_detail={"job_run_id": "x"})
    text = caplog.text
    assert "Update callback called with None exp_detail, finished=True, result=None" in text
    assert "invalid exp_detail type: <class 'list'>" in text
    assert "exp_detail_keys=['id', 'status'], finished=False, result=None" in text
    assert "Error in update callback for exp_id x: " in text and "\nTypeError: " in text
    assert plot.cache.size() == 0


def test_terminal_pull_after_grace_period_caches_empty_result(fleet, clock):
    fleet.details[4] = (StandInExperiment(), {"status": "COMPLETE"})
    plot.pull_tasks[4] = {"start_time": clock.now - 20, "is_terminal": True, "restart_count": 0,
                          "terminal_time": clock.now - 15}
    plot._pull_result_sync("g", 1, 4, True)
    assert fleet.pulls == []
    result = plot.cache.get(4)[0]
    assert result is not None and not plot._result_has_fields(result)
    assert plot.terminal_status_cache[4]["status"] == "COMPLETE"


def test_running_pull_delivers_through_callback(fleet):
    R = amp_result()

    def pull_result(exp_id, waiting_for_finished=True, update_callback=None):
        update_callback(result=R, finished=True,
                        exp_detail={"job_run_id": exp_id, "status": "COMPLETE"})
        return R

    fleet.pull_result = pull_result
    assert plot.api_exp_query_plot("g", 1, 5, ["amp"], [0])["status"] == "LOADING_DATA"
    wait_until(lambda: 5 not in plot.pull_tasks)
    reply = plot.api_exp_query_plot("g", 1, 5, ["amp"], [3])
    assert reply["status"] == "COMPLETE" and reply["data"]["result"]["amp"] == [4.0, 5.0]


def test_plot_query_model():
    parse = getattr(plot.PlotQuery, "model_validate", None) or plot.PlotQuery.parse_obj
    query = parse({"device_group_name": "g", "space_id": 1, "exp_id": 2, "fields": ["a"],
                   "latest_step": [0]})
    assert list(query.dict() if not hasattr(query, "model_dump") else query.model_dump()) == [
        "device_group_name", "space_id", "exp_id", "fields", "latest_step"]


def test_route_with_plot_query_model(fleet, serve_app):
    import requests
    from fastapi import FastAPI

    R, E = amp_result(), amp_experiment()
    plot.cache.set(7, res_obj=R, exp_obj=E, exp_detail={"status": "COMPLETE"})
    app = FastAPI()

    def q(body: plot.PlotQuery):
        fields = body.model_dump() if hasattr(body, "model_dump") else body.dict()
        return plot.api_exp_query_plot(**fields)["data"]

    app.post("/q")(q)
    server = serve_app(app)
    answer = requests.post(f"{server.url}/q", json={
        "device_group_name": "g", "space_id": 1, "exp_id": 7, "fields": ["amp"],
        "latest_step": [3]}, timeout=10).json()
    assert answer["result"] == {"amp": [4.0, 5.0]} and answer["data_range"] == {"amp": [3, 5]}
