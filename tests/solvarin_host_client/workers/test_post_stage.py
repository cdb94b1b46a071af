"""The post-processing stage: the result record, timing, the group brought up to date."""
import pickle
import types

import numpy as np
import pytest

from solvarin_host_client.workers import post_stage
from solvarin_host_client.workers.post_stage import PostStageWorker

RESULT_KEYS = ["exp_id", "exp_json", "priority", "pos", "steps", "total_steps", "exp_options",
               "space_name", "compiled_sweep_len", "result", "direct_line", "direct_exp_id", "attempt", "step_time"]


class RecordingGroup:
    def __init__(self):
        self.calls = []
        self.fail = False

    def set_space(self, name, update_parameters=True):
        self.calls.append(("set_space", name, update_parameters))
        if self.fail:
            self.fail = False
            raise RuntimeError("x")

    def load_parameters_from_local_cache(self):
        self.calls.append(("load",))

    def clear_temporary_parameters(self):
        self.calls.append(("clear",))

    def set_serialized_temporary_parameters(self, parameters):
        self.calls.append(("temporary", parameters))


def stage_record(steps=0, options=None, space="s1", stamp=100, **extra):
    record = {"exp_id": 42, "exp_json": {}, "priority": 1, "temporary_parameters": {"a": 1},
              "pos": [steps], "steps": steps, "total_steps": 3, "compiled_sweep_len": [3],
              "exp_options": {} if options is None else options,
              "raw_result": {"avg_iq/q01_amp": [0.5]}, "space_name": space,
              "local_space_timestamp": stamp, "direct_line": False, "direct_exp_id": None}
    record.update(extra)
    return pickle.dumps(record)


@pytest.fixture
def stage(monkeypatch):
    monkeypatch.setattr(post_stage, "check_terminate_signal", lambda *ids: False)
    worker = PostStageWorker("p", "g1")
    worker.group = RecordingGroup()
    return worker


@pytest.mark.parametrize("options, timed", [({"timing": True}, True), ({"timing": False}, False),
                                             ({}, False)])
def test_result_record_and_timing(stage, options, timed):
    out = pickle.loads(stage.process_data(stage_record(options=options)))
    assert list(out) == RESULT_KEYS
    result = out["result"]
    assert ("timing/post_stage" in result) is timed
    if timed:
        (took,) = result["timing/post_stage"]
        assert isinstance(took, float) and took >= 0
    assert result["avg_iq/q01_amp"] == [0.5]


def test_group_updated_once_per_change(stage):
    stage.process_data(stage_record(0))
    stage.process_data(stage_record(1))
    stage.process_data(stage_record(2, stamp=101))
    calls = stage.group.calls
    assert calls.count(("set_space", "s1", False)) == 1
    assert calls.count(("load",)) == 2
    assert calls.count(("clear",)) == 3


def test_failed_space_selection_is_tried_again(stage):
    stage.group.fail = True
    with pytest.raises(RuntimeError):
        stage.process_data(stage_record(0))
    assert stage.space_name is None
    stage.process_data(stage_record(1))
    assert stage.group.calls.count(("set_space", "s1", False)) == 2


def test_cancelled_and_overridden(stage, monkeypatch):
    monkeypatch.setattr(post_stage, "check_terminate_signal", lambda *ids: True)
    assert stage.process_data(stage_record(2)) is None
    assert stage.group.calls == [] and stage.steps == 2

    class Doubling(PostStageWorker):
        def post_stage(self):
            self.final_result = {k: [2 * v[0]] for k, v in self.raw_result.items()}

    monkeypatch.setattr(post_stage, "check_terminate_signal", lambda *ids: False)
    worker = Doubling("p", "g1")
    worker.group = RecordingGroup()
    out = pickle.loads(worker.process_data(stage_record(0)))
    assert out["result"] == {"avg_iq/q01_amp": [1.0]}


def test_options_none_fails_after_post_stage(stage):
    ran = []
    stage.post_stage = lambda: (ran.append(1), setattr(stage, "final_result", {}))
    with pytest.raises(AttributeError):
        stage.process_data(stage_record(options=None, exp_options=None))
    assert ran == [1]


# --- the records' pickles: native for plain data, else the library's calls -------------------

SHARED = [0.5]
RAW_RESULTS = [
    {"avg_iq/q01_amp": [0.25], "avg_iq/q02_amp": [-0.0, float("nan")]},
    {"a": SHARED, "b": SHARED, "text": ["é", "中文", "x" * 300], "big": [2**63, -2**40, 70000]},
    {"avg_iq/q01_amp": [0.25] * 20000},             # more than one frame
    {"avg_iq/q01_amp": np.array([0.25, 0.5])},      # not plain: the library reads and writes it
    {"odd": "a\ud800b"},                            # a lone surrogate: the library writes it
]


def run_records(records):
    worker = PostStageWorker("p", "g1")
    worker.group = RecordingGroup()
    return [worker.process_data(record) for record in records]


def test_records_are_read_and_written_as_the_pickle_library_does(stage, monkeypatch):
    records = [stage_record(i, raw_result=raw) for i, raw in enumerate(RAW_RESULTS)]
    native = run_records(records)
    calls = []

    def loads(data):
        calls.append("loads")
        return library_loads(data)

    def dumps(value):
        calls.append(list(value))
        return library_dumps(value)

    library_loads, library_dumps = pickle.loads, pickle.dumps
    monkeypatch.setattr(pickle, "dumps", dumps)     # a replaced function: called every step
    assert run_records(records) == native
    assert calls == [RESULT_KEYS] * len(RAW_RESULTS)
    calls.clear()
    monkeypatch.setattr(post_stage, "pickle", types.SimpleNamespace(loads=loads, dumps=dumps))
    assert run_records(records) == native
    assert calls == ["loads", RESULT_KEYS] * len(RAW_RESULTS)
    out = pickle.loads(native[3])
    assert list(out) == RESULT_KEYS and out["result"]["avg_iq/q01_amp"].tolist() == [0.25, 0.5]
    assert pickle.loads(native[1])["result"] == RAW_RESULTS[1]
