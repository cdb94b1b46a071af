"""The hardware stage: records in and out, the group brought up to date once per change,
the progress line, timing and the default hardware call."""
import pickle
import types

import msgpack
import numpy as np
import pytest

from solvarin_host_client.workers import qhal
from solvarin_host_client.workers.qhal import QHALWorker

STAGE_KEYS = ["exp_id", "exp_json", "priority", "temporary_parameters", "pos", "steps",
              "total_steps", "compiled_sweep_len", "exp_options", "raw_result", "space_name",
              "local_space_timestamp", "direct_line", "direct_exp_id", "attempt",
              "step_time"]


class RecordingGroup:
    group_name = "g1"

    def __init__(self, fail_space=None):
        self.calls = []
        self.fail_space = fail_space

    def set_space(self, name, update_parameters=True):
        self.calls.append(("set_space", name, update_parameters))
        if name == self.fail_space:
            self.fail_space = None
            raise RuntimeError("x")

    def load_parameters_from_local_cache(self):
        self.calls.append(("load",))

    def clear_temporary_parameters(self):
        self.calls.append(("clear",))

    def set_serialized_temporary_parameters(self, parameters):
        if not isinstance(parameters, dict):
            raise TypeError("parameters must be a dict")
        self.calls.append(("temporary", parameters))


class Registry:
    def __init__(self):
        self.groups = []

    def load_waveforms_for_group(self, group):
        self.groups.append(group)


def step(steps, total=10, exp_id=42, space="s1", stamp=100, **extra):
    record = {"exp_id": exp_id, "exp_json": {"title": "t"}, "priority": 1,
              "compiled_data": {"c": steps}, "temporary_parameters": {}, "pos": [steps],
              "steps": steps, "exp_options": {}, "total_steps": total,
              "local_space_timestamp": stamp, "compiled_sweep_len": [total],
              "direct_line": False, "direct_exp_id": None, "space_name": space,
              "wave_package": {"waves": []}}
    record.update(extra)
    return msgpack.packb(record)


class Q(QHALWorker):
    def qhal_run(self):
        return {"avg_iq/q01_amp": [self.steps / 10]}


@pytest.fixture
def stage(monkeypatch):
    registry = Registry()
    monkeypatch.setattr(qhal, "waveform_registry", registry)
    monkeypatch.setattr(qhal, "check_terminate_signal", lambda *ids: False)
    worker = Q("q", "g1")
    worker.group = RecordingGroup()
    printed = []
    worker.print = printed.append
    worker.registry = registry
    worker.printed = printed
    return worker


def test_two_steps_select_and_load_once(stage):
    first = pickle.loads(stage.process_data(step(0)))
    second = pickle.loads(stage.process_data(step(1)))
    calls = stage.group.calls
    assert calls.count(("set_space", "s1", False)) == 1
    assert calls.count(("load",)) == 1
    assert calls.count(("clear",)) == 2
    assert stage.printed == ["Running step 1/10 of experiment 42.",
                             "Running step 2/10 of experiment 42."]
    assert list(first) == STAGE_KEYS
    assert first["raw_result"]["avg_iq/q01_amp"] == [0.0]
    assert second["raw_result"]["avg_iq/q01_amp"] == [0.1]
    assert list(second["raw_result"])[1:] == ["timing/qhal_full_period", "timing/qhal_timestamp"]
    assert second["raw_result"]["timing/qhal_full_period"][0] >= 0
    assert len(stage.registry.groups) == 2


def test_failed_space_selection_is_tried_again(stage):
    stage.process_data(step(0))
    stage.group.fail_space = "s2"
    with pytest.raises(RuntimeError, match="^x$"):
        stage.process_data(step(1, space="s2"))
    assert stage.space_name == "s1"
    stage.process_data(step(2, space="s2"))
    assert stage.group.calls.count(("set_space", "s2", False)) == 2
    assert stage.space_name == "s2"


@pytest.mark.parametrize("change, selects, loads", [
    ({"local_space_timestamp": 101}, 0, 1),
    ({"space_name": "s2"}, 1, 0),
    ({}, 0, 0),
])
def test_what_a_changed_record_reloads(stage, change, selects, loads):
    stage.process_data(step(0))
    before = list(stage.group.calls)
    stage.process_data(step(1, **change))
    new = stage.group.calls[len(before):]
    assert sum(c[0] == "set_space" for c in new) == selects
    assert sum(c[0] == "load" for c in new) == loads


def test_direct_line_progress_and_missing_direct_id(stage):
    stage.process_data(step(0, direct_line=True, direct_exp_id=7))
    assert stage.printed[-1] == "Running step 1/10 of direct line experiment 7."
    record = msgpack.unpackb(step(0), strict_map_key=False)
    del record["direct_exp_id"]
    out = pickle.loads(stage.process_data(msgpack.packb(record)))
    assert out["direct_exp_id"] is None


def test_cancelled_step_touches_nothing(stage, monkeypatch):
    monkeypatch.setattr(qhal, "check_terminate_signal", lambda *ids: ids == (42, None))
    assert stage.process_data(step(3)) is None
    assert stage.group.calls == [] and stage.printed == []
    assert stage.steps == 3


def test_bad_temporary_parameters_fail_after_clearing(stage):
    with pytest.raises(TypeError):
        stage.process_data(step(0, temporary_parameters=None))
    assert stage.group.calls[-1] == ("clear",)
    assert stage.printed == []


def test_default_qhal_run(monkeypatch):
    monkeypatch.setattr(qhal.time, "sleep", lambda s: None)
    draws = iter([0.5, 0.1, 0.2, 0.3, 0.4])
    monkeypatch.setattr(qhal.random, "random", lambda: next(draws))
    result = QHALWorker("q", "g1").qhal_run()
    assert result == {"avg_iq/q01_amp": [0.1], "avg_iq/q02_amp": [0.2],
                      "avg_iq/q01_phase": [0.3], "avg_iq/q02_phase": [0.4]}
    monkeypatch.setattr(qhal.random, "random", lambda: 0.98)
    with pytest.raises(RuntimeError, match="Something went wrong."):
        QHALWorker("q", "g1").qhal_run()


@pytest.mark.parametrize("args, kwargs, name", [
    ((None, "g"), {}, "name"),
    (("q", 3), {}, "group_name"),
    (("q", "g"), {"dl_server": None}, "dl_server"),
    (("q", "g"), {"dl_port": "x"}, "dl_port"),
])
def test_constructor_refuses_wrong_types(args, kwargs, name):
    with pytest.raises(TypeError, match=name):
        QHALWorker(*args, **kwargs)


def test_constructor_attributes():
    worker = QHALWorker("q", "g1", dl_port=7000.9)
    assert worker.direct_line_port == 7000
    assert worker.direct_line_server == "0.0.0.0"
    assert worker.group is None and worker.monitor_exp_id is None
    assert isinstance(worker.qhal_full_timing, float)


# --- the stage record's pickle: native for plain data, else the library's call ---------------

SHARED = [0.5]
RAW_RESULTS = [
    {"avg_iq/q01_amp": [0.25], "avg_iq/q02_amp": [-0.0, float("nan")]},
    {"a": SHARED, "b": SHARED, "text": ["é", "中文", "x" * 300], "big": [2**63, -2**40, 70000]},
    {"avg_iq/q01_amp": [0.25] * 20000},             # more than one frame
    {"avg_iq/q01_amp": np.array([0.25, 0.5])},      # not plain: the library writes it
    {"odd": "a\ud800b"},                            # a lone surrogate: the library writes it
]


class Fixed(QHALWorker):
    def qhal_run(self):
        raw = RAW_RESULTS[self.steps]
        return {key: value.copy() if isinstance(value, np.ndarray) else value
                for key, value in raw.items()}


def fixed_run(monkeypatch):
    monkeypatch.setattr(qhal, "time", types.SimpleNamespace(time=lambda: 5.0))
    worker = Fixed("q", "g1")
    worker.group = RecordingGroup()
    worker.print = lambda text: None
    return [worker.process_data(step(i)) for i in range(len(RAW_RESULTS))]


def test_stage_records_are_the_bytes_pickle_dumps_writes(monkeypatch):
    monkeypatch.setattr(qhal, "waveform_registry", Registry())
    monkeypatch.setattr(qhal, "check_terminate_signal", lambda *ids: False)
    native = fixed_run(monkeypatch)
    dumped = []

    def dumps(value):
        dumped.append(list(value))
        return library_dumps(value)

    library_dumps = pickle.dumps
    monkeypatch.setattr(pickle, "dumps", dumps)     # a replaced function: called every step
    assert fixed_run(monkeypatch) == native
    assert dumped == [STAGE_KEYS] * len(RAW_RESULTS)
    monkeypatch.setattr(qhal, "pickle", types.SimpleNamespace(dumps=dumps))  # a replaced module
    assert fixed_run(monkeypatch) == native
    assert len(dumped) == 2 * len(RAW_RESULTS)
    out = pickle.loads(native[3])
    assert list(out) == STAGE_KEYS and out["raw_result"]["avg_iq/q01_amp"].tolist() == [0.25, 0.5]
    assert out["raw_result"]["timing/qhal_timestamp"] == [5.0]
