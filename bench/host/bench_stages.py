"""The hardware, post-processing and pusher stages against plain Python doing the same steps.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/host/bench_stages.py

5,000 steps of one service experiment with four fields go through the hardware stage (a
no-op qhal_run, a group, a waveform registry and a signal check that do nothing), the post
stage and the pusher (no-op chunk upload and preview). The plain side is a Python
transcription of the same steps, run in the same process on the same records. Each stage's
records (but their time stamps) and the pusher's uploads must be equal.
"""
import json
import os
import pickle
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import harness  # noqa: E402

harness.home("bench-stages-home-")

import msgpack  # noqa: E402
import msgpack_numpy  # noqa: E402

from solvarin_client.experiment.result import Result  # noqa: E402
from solvarin_client.waveform import WavePackage  # noqa: E402
from solvarin_host_client.workers import post_stage, pusher, qhal  # noqa: E402

STEPS = harness.size(5000, 20)
FIELDS = ["avg_iq/q01_amp", "avg_iq/q02_amp", "avg_iq/q01_phase", "avg_iq/q02_phase"]
CACHE = harness.scratch("bench-stages-cache-")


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


class Registry:
    def load_waveforms_for_group(self, group):
        pass


def no_signal(*args, **kwargs):
    return False


def compiled(step):
    return msgpack.packb({
        "exp_id": 42, "exp_json": {"title": "t"}, "priority": 1, "compiled_data": {},
        "temporary_parameters": {}, "pos": [step], "steps": step, "exp_options": {},
        "total_steps": STEPS, "local_space_timestamp": 1, "compiled_sweep_len": [STEPS],
        "direct_line": False, "direct_exp_id": None, "space_name": "s1",
        "wave_package": {"waves": []}})


def readout(steps):
    return {field: [steps / STEPS] for field in FIELDS}


# --- plain transcription -------------------------------------------------------------------

class PlainQ:
    def __init__(self):
        self._group = None
        self.group = Group()
        self.space_name = None
        self.qhal_space_store_timestamp = None
        self.registry = Registry()

    @property
    def group(self):
        return self._group

    @group.setter
    def group(self, value):
        self._group = value

    def print(self, text):
        pass

    def qhal_run(self):
        return readout(self.steps)

    def process_data(self, data):
        self.qhal_full_timing = time.time()
        msgpack_numpy.patch()
        r = msgpack.unpackb(data, strict_map_key=False)
        for key in ("exp_id", "exp_json", "priority", "compiled_data", "temporary_parameters",
                    "pos", "steps", "exp_options", "total_steps", "local_space_timestamp",
                    "compiled_sweep_len", "direct_line"):
            setattr(self, key, r[key])
        self.direct_exp_id = r.get("direct_exp_id")
        self.attempt, self.step_time = r.get("attempt"), r.get("step_time")
        if no_signal(self.exp_id, self.direct_exp_id):
            return None
        if self.space_name != r["space_name"]:
            self.group.set_space(r["space_name"], update_parameters=False)
            self.space_name = r["space_name"]
        if self.local_space_timestamp != self.qhal_space_store_timestamp:
            self.group.load_parameters_from_local_cache()
            self.qhal_space_store_timestamp = self.local_space_timestamp
        self.registry.load_waveforms_for_group(self.group)
        self.wave_package = WavePackage.deserialize(r["wave_package"])
        self.group.clear_temporary_parameters()
        self.group.set_serialized_temporary_parameters(self.temporary_parameters)
        self.print(f"Running step {self.steps + 1}/{self.total_steps} of experiment "
                   f"{self.exp_id}.")
        raw = self.qhal_run()
        raw["timing/qhal_full_period"] = [time.time() - self.qhal_full_timing]
        self.step_time = time.time()
        raw["timing/qhal_timestamp"] = [self.step_time]
        return pickle.dumps({
            "exp_id": self.exp_id, "exp_json": self.exp_json, "priority": self.priority,
            "temporary_parameters": self.temporary_parameters, "pos": self.pos,
            "steps": self.steps, "total_steps": self.total_steps,
            "compiled_sweep_len": self.compiled_sweep_len, "exp_options": self.exp_options,
            "raw_result": raw, "space_name": self.space_name,
            "local_space_timestamp": self.local_space_timestamp,
            "direct_line": self.direct_line, "direct_exp_id": self.direct_exp_id,
            "attempt": self.attempt, "step_time": self.step_time})


class PlainPost:
    def __init__(self):
        self._group = None
        self.group = Group()
        self.space_name = None
        self.post_stage_space_store_timestamp = None

    @property
    def group(self):
        return self._group

    @group.setter
    def group(self, value):
        self._group = value

    def post_stage(self):
        self.final_result = self.raw_result

    def process_data(self, data):
        r = pickle.loads(data)
        for key in ("exp_id", "exp_json", "priority", "temporary_parameters", "pos", "steps",
                    "total_steps", "raw_result", "compiled_sweep_len", "local_space_timestamp",
                    "exp_options", "direct_line"):
            setattr(self, key, r[key])
        self.direct_exp_id = r.get("direct_exp_id")
        self.attempt, self.step_time = r.get("attempt"), r.get("step_time")
        if no_signal(self.exp_id, self.direct_exp_id):
            return None
        if self.space_name != r["space_name"]:
            self.group.set_space(r["space_name"], update_parameters=False)
            self.space_name = r["space_name"]
        if self.local_space_timestamp != self.post_stage_space_store_timestamp:
            self.group.load_parameters_from_local_cache()
            self.post_stage_space_store_timestamp = self.local_space_timestamp
        self.group.clear_temporary_parameters()
        self.group.set_serialized_temporary_parameters(self.temporary_parameters)
        start = time.time()
        self.post_stage()
        took = time.time() - start
        if self.exp_options.get("timing", False):
            self.final_result["timing/post_stage"] = [took]
        return pickle.dumps({
            "exp_id": self.exp_id, "exp_json": self.exp_json, "priority": self.priority,
            "pos": self.pos, "steps": self.steps, "total_steps": self.total_steps,
            "exp_options": self.exp_options, "space_name": self.space_name,
            "compiled_sweep_len": self.compiled_sweep_len, "result": self.final_result,
            "direct_line": self.direct_line, "direct_exp_id": self.direct_exp_id,
            "attempt": self.attempt, "step_time": self.step_time})


class PlainAgent:
    def __init__(self, r, uploads):
        self.exp_id = r["exp_id"]
        self.compiled_sweep_len = r["compiled_sweep_len"]
        self.uploads = uploads
        self.last_upload_time, self.last_upload_step, self.chunk_id = -1, 0, 0
        self.result_obj = self.new(0, 0)
        self.accumulated = self.new(0, 0)

    def new(self, chunk_id, start):
        return Result(complete=False, final=False, chunk_id=chunk_id, data=None,
                      item_id_start=start, dims=self.compiled_sweep_len)

    def print(self, *values, sep=" ", end="\n", file=None):
        pass

    def save_data(self, r):
        self.last_touch_time = time.time()
        try:
            return self._save(r)
        except Exception as e:
            self.print(f"Exception: {e}\n{traceback.format_exc()}")
            return False

    def _save(self, r):
        self.pos, self.steps, self.total_steps = r["pos"], r["steps"], r["total_steps"]
        self.result, self.exp_options = r["result"], r["exp_options"]
        self.space_name, self.direct_line = r["space_name"], r["direct_line"]
        self.direct_exp_id = r.get("direct_exp_id")
        if "exp_json" in r:
            self.exp_json, self.exp_obj = r["exp_json"], None
        result = self.result
        self.result_obj.put_data(result)
        try:
            if self.accumulated.length == 0:
                self.accumulated = self.new(0, 0)
            self.accumulated.put_data(result)
        except Exception as e:
            self.print(f"Warning: Failed to accumulate result data: {e}")
        final = self.steps == self.total_steps - 1
        gap = self.steps - self.last_upload_step
        a = gap > 5
        b = gap / self.total_steps > 0.2
        c = time.time() - self.last_upload_time > 5
        if_upload = final or self.steps == 0 or a or b or c
        if self.direct_exp_id is not None:
            no_signal(None, self.direct_exp_id, upload_status=True, direct_client=None,
                      group_name="g1")
        elif no_signal(self.exp_id, None, upload_status=True):
            return True
        self.result_obj.final = final
        self.result_obj.complete = final and self.last_upload_step == 0
        if final:
            Result.deserialize(self.accumulated.serialize())
        if not (if_upload or final):
            return False
        return self.upload_to_cloud(final)

    def upload_to_cloud(self, final):
        path = CACHE + "/plain_chunk"
        fd, temporary = tempfile.mkstemp(dir=CACHE, suffix=".tmp")
        os.close(fd)
        self.result_obj.save_to_file(temporary)
        with open(temporary, "rb") as f:
            data = f.read()
        os.replace(temporary, path)
        it_per_second = eta = 0.0
        now = time.time()
        if self.last_upload_time > 0:
            done = self.steps - self.last_upload_step + 1
            elapsed = now - self.last_upload_time
            if elapsed > 0:
                it_per_second = done / elapsed
                remaining = self.total_steps - self.steps - 1
                if final or remaining <= 0:
                    eta = 0.0
                elif it_per_second > 0:
                    eta = time.time() + remaining / it_per_second
        progress = json.dumps({"progress": f"{self.steps + 1}/{self.total_steps}",
                               "it_per_second": round(it_per_second, 2),
                               "eta": round(eta, 2)})
        self.uploads.append((self.chunk_id, self.last_upload_step, self.steps,
                             "COMPLETE" if final else "RUNNING", final, len(data)))
        self.print(f"Upload step {progress} of experiment {self.exp_id}.")
        self.chunk_id += 1
        self.last_upload_step = self.steps + 1
        self.last_upload_time = int(time.time())
        self.result_obj = self.new(self.chunk_id, self.last_upload_step)
        return final


class PlainPusher:
    def __init__(self, uploads):
        self.history = {}
        self.history_lock = threading.Lock()
        self.uploads = uploads
        self.cleanup_thread = threading.Thread(target=lambda: None, daemon=True)
        self.minio = object()
        self.direct_line_client = object()

    def start_cleanup_thread(self):
        if self.cleanup_thread is not None and self.cleanup_thread.is_alive():
            return

    def process_data(self, data=None):
        self.start_cleanup_thread()
        if self.minio is None:
            self.minio = None
        if self.direct_line_client is None:
            self.direct_line_client = None
        try:
            r = pickle.loads(data)
            key = ("direct", r["direct_exp_id"]) if r["direct_line"] else r["exp_id"]
            with self.history_lock:
                agent = self.history.get(key)
            if agent is None:
                agent = PlainAgent(r, self.uploads)
                with self.history_lock:
                    self.history[key] = agent
            if agent.save_data(r):
                with self.history_lock:
                    self.history.pop(key, None)
        except Exception as e:
            print(f"Exception: {e}\n{traceback.format_exc()}")


# --- the built stages ----------------------------------------------------------------------

class Q(qhal.QHALWorker):
    def qhal_run(self):
        return readout(self.steps)


def built_stages(uploads):
    qhal.check_terminate_signal = no_signal
    qhal.waveform_registry = Registry()
    post_stage.check_terminate_signal = no_signal
    pusher.check_terminate_signal = no_signal
    pusher.get_group_detail = lambda name: {"organization_id": 1}
    pusher.get_cache_dir = lambda: CACHE
    pusher.get_minio_client = lambda **kw: None

    def chunk(**kw):
        uploads.append((kw["piece_id"], kw["piece_start"], kw["piece_end"], kw["piece_status"],
                        kw["final_piece"], len(kw["data"])))

    pusher.upload_result_chunk_to_cache = chunk
    pusher.ExpAgent.generate_and_upload_plot_image = lambda self: None
    pusher.ExpAgent._get_experiment_status = lambda self: "RUNNING"
    hardware = Q("q", "g1")
    hardware.group = Group()
    hardware.print = lambda text: None
    post = post_stage.PostStageWorker("post", "g1")
    post.group = Group()
    last = pusher.PusherWorker("p", "g1")
    quiet = lambda *a, **k: None  # noqa: E731
    last.print = quiet
    pusher.ExpAgent.print = quiet
    return hardware, post, last


def untimed(records, field):
    """The stage's records with the time stamps of the run taken out."""
    out = []
    for data in records:
        r = pickle.loads(data)
        r[field] = {k: v for k, v in r[field].items() if not k.startswith("timing/")}
        r.pop("step_time", None)
        out.append(r)
    return out


def same_records(field):
    def check(ours, peer):
        found = harness.equal(untimed(ours, field), untimed(peer, field))
        assert found is None, found
    return check


LABELS = ("hardware stage", "post stage", "pusher")


def build():
    records = [compiled(step) for step in range(STEPS)]
    built_uploads, plain_uploads = [], []
    hardware, post, last = built_stages(built_uploads)
    plain_q, plain_post, plain_pusher = PlainQ(), PlainPost(), PlainPusher(plain_uploads)
    bench = harness.Bench(__file__)
    bench.cleanup(last._cleanup_resources)

    def stages(q, p, u, uploads):
        uploads.clear()
        out = {}
        seconds, hardware_out = harness.timed_clean(lambda: [q.process_data(item) for item in records])
        out[LABELS[0]] = (seconds, hardware_out)
        seconds, post_out = harness.timed_clean(lambda: [p.process_data(item) for item in hardware_out])
        out[LABELS[1]] = (seconds, post_out)
        seconds, _ = harness.timed_clean(lambda: [u.process_data(item) for item in post_out])
        out[LABELS[2]] = (seconds, [upload[:5] for upload in uploads])
        return out

    bench.phases(LABELS, lambda: stages(hardware, post, last, built_uploads),
                 lambda: stages(plain_q, plain_post, plain_pusher, plain_uploads),
                 peer_label="Python transcription of the same steps",
                 check={LABELS[0]: same_records("raw_result"), LABELS[1]: same_records("result"),
                        LABELS[2]: harness.equal})
    return bench


if __name__ == "__main__":
    harness.main(build)
