"""The three stages joined by Channels, each run by the worker base on a thread: compiled
steps in at the hardware stage, pieces out of the pusher (recorders stand in for the
service)."""
import pickle
import threading
import time
import types

import msgpack

from solvarin_host_client.base.channel import Channel
from solvarin_host_client.workers import post_stage, pusher, qhal
from solvarin_host_client.workers.post_stage import PostStageWorker
from solvarin_host_client.workers.pusher import ExpAgent, PusherWorker
from solvarin_host_client.workers.qhal import QHALWorker


class Group:
    group_name = "g1"

    def set_space(self, name, update_parameters=True):
        pass

    def load_parameters_from_local_cache(self):
        pass

    def clear_temporary_parameters(self):
        pass

    def set_serialized_temporary_parameters(self, parameters):
        pass


class Q(QHALWorker):
    def qhal_run(self):
        return {"avg_iq/q01_amp": [self.steps / 10]}


def compiled(steps, total):
    return msgpack.packb({
        "exp_id": 42, "exp_json": {"title": "t"}, "priority": 1, "compiled_data": {},
        "temporary_parameters": {}, "pos": [steps], "steps": steps, "exp_options": {},
        "total_steps": total, "local_space_timestamp": 1, "compiled_sweep_len": [total],
        "direct_line": False, "direct_exp_id": None, "space_name": "origin",
        "wave_package": {"waves": []}})


def test_steps_flow_through_the_three_stages(monkeypatch, tmp_path, capsys):
    for module in (qhal, post_stage):
        monkeypatch.setattr(module, "check_terminate_signal", lambda *ids: False)
    monkeypatch.setattr(qhal, "waveform_registry",
                        types.SimpleNamespace(load_waveforms_for_group=lambda group: None))
    uploads = []
    monkeypatch.setattr(pusher, "get_group_detail", lambda name: {"organization_id": 1})
    monkeypatch.setattr(pusher, "get_cache_dir", lambda: str(tmp_path))
    monkeypatch.setattr(pusher, "get_minio_client", lambda **kw: None)
    monkeypatch.setattr(pusher, "check_terminate_signal", lambda *a, **kw: False)
    monkeypatch.setattr(pusher, "upload_result_chunk_to_cache", lambda **kw: uploads.append(kw))
    monkeypatch.setattr(pusher, "get_job_run_detail", lambda exp_id: {"status": "RUNNING"})
    previews = []
    monkeypatch.setattr(ExpAgent, "generate_and_upload_plot_image",
                        lambda self: previews.append(self.result_obj.length))

    first, second, third = Channel(), Channel(), Channel()
    hardware = Q("q", "g1", first, second)
    hardware.group = Group()
    post = PostStageWorker("post", "g1", second, third)
    post.group = Group()
    last = PusherWorker("pusher", "g1", third)
    stages = [hardware, post, last]
    threads = [threading.Thread(target=s.run, daemon=True) for s in stages]
    for thread in threads:
        thread.start()
    for step in range(12):
        first.put(compiled(step, 12))
    deadline = time.monotonic() + 10
    while not (uploads and uploads[-1]["final_piece"]) and time.monotonic() < deadline:
        time.sleep(0.02)
    for stage in stages:
        stage.shutdown()
    for thread in threads:
        thread.join(5)

    assert [u["piece_id"] for u in uploads] == list(range(len(uploads)))
    starts = [u["piece_start"] for u in uploads]
    ends = [u["piece_end"] for u in uploads]
    assert starts[0] == 0 and ends[-1] == 11
    assert starts[1:] == [end + 1 for end in ends[:-1]]
    assert uploads[-1]["piece_status"] == "COMPLETE"
    assert previews == [12]
    assert "Cleanup thread stopped." in capsys.readouterr().out
    assert last.history == {}
