"""fork() while another thread is inside what a lock or a once-only making guards.

A child forked while a thread of its parent held a lock across Python code, or while waiting
for the GIL, inherits the lock held and none of the threads that let it go: its first use of
what the lock guards waits for ever. Each trial is a fresh interpreter whose threads meet the
guarded code while its main thread forks; every child must answer its own first use. A child
that gives no answer within the bound is killed and counted as hung.
"""
import json
import os
import subprocess
import sys

import pytest

# Child code: forked(body) forks a child that runs body() and writes what it answers;
# answers(children) collects them, a child silent past the bound killed and counted "hung".
FORKS = r"""
import json, os, select, sys, threading, time

def forked(body):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            answer = f"ok {body()}"
        except BaseException as e:
            answer = f"{type(e).__name__}: {e}"
        os.write(w, answer.encode())
        os._exit(0)
    os.close(w)
    return pid, r

def answers(children, bound=10.0):
    found = []
    for pid, r in children:
        ready, _, _ = select.select([r], [], [], bound)
        found.append(os.read(r, 4096).decode() if ready else "hung")
        if not ready:
            os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(r)
    return found
"""

# Eight threads of a process that has imported numpy read their first numpy payload while the
# main thread forks; a tiny switch interval makes the GIL change hands at every chance. The
# second form lets every collection give the GIL away too, as a finaliser can, so that it
# also changes hands inside numpy's own first look-ups.
FIRST_NUMPY_READS = FORKS + r"""
import base64, gc, pickle
import numpy as np
from solvarin_probe import plain_pickle

if sys.argv[1] == "collections":
    gc.callbacks.append(lambda phase, info: time.sleep(0))
    gc.set_threshold(1)
texts = [base64.b64encode(pickle.dumps(value, 4)).decode() for value in
         (np.arange(8.0), np.dtype("f4"), np.float64(1.5), np.zeros((2, 2), "i2"),
          np.array(["a"]), np.dtype([("a", "u1")]), np.int8(3), np.ones(3, "c8"))]
sys.setswitchinterval(1e-6)
barrier = threading.Barrier(len(texts) + 1)

def read(text):
    barrier.wait()
    plain_pickle.read(text)

threads = [threading.Thread(target=read, args=(text,)) for text in texts]
for thread in threads:
    thread.start()
barrier.wait()
children = [forked(lambda: type(plain_pickle.read(texts[0])[0]).__name__) for _ in range(20)]
for thread in threads:
    thread.join()
print("OUTCOME", json.dumps(answers(children)))
"""

# A thread formats plot data whose dynamical sweep holds large arrays (numpy lets the GIL go
# while it copies each) while the main thread forks; each child formats one of its own.
SWEEP_CONVERSIONS = FORKS + r"""
import numpy as np
from solvarin_studio.function import plot

class Result:
    dims = []
    def keys(self, hierarchy=False):
        return []

class Experiment:
    def __init__(self, values):
        self.compiled_sweep_dict = {0: [], 1: [{"dim": [1, 2], "value": v} for v in values],
                                    2: []}

def format_sweep(values):
    experiment = Experiment(values)
    reply = plot._format_plot_data(Result(), experiment, {}, [], [], 1)
    assert reply["dynamical_sweep"] is True, reply
    return type(experiment.compiled_sweep_dict[1][0]["value"]).__name__

stop = threading.Event()

def convert():
    while not stop.is_set():
        format_sweep([np.arange(300_000.0) for _ in range(10)])

thread = threading.Thread(target=convert)
thread.start()
time.sleep(0.03)
children = []
for _ in range(int(sys.argv[1])):
    children.append(forked(lambda: format_sweep([np.arange(4.0)])))
    time.sleep(0.005)
stop.set()
thread.join()
print("OUTCOME", json.dumps(answers(children)))
"""

# Threads schedule merged folders' deletions, each taking the clean-up's native mutex with
# the GIL let go, while the clean-up thread waits on it and the main thread forks; each child
# schedules one of its own. The deletions are due long after the process ends.
DELETIONS_SCHEDULED = FORKS + r"""
from solvarin_client.com.local import result_cache_merger as merger

schedule = merger._schedule_local_result_cache_delete
sys.setswitchinterval(1e-6)
stop = threading.Event()

def keep_scheduling(first):
    number = first
    while not stop.is_set():
        schedule(number, 10**6)
        number += 8

threads = [threading.Thread(target=keep_scheduling, args=(i,)) for i in range(4)]
for thread in threads:
    thread.start()
time.sleep(0.05)
children = [forked(lambda: schedule(10**9, 10**6)) for _ in range(20)]
stop.set()
for thread in threads:
    thread.join()
print("OUTCOME", json.dumps(answers(children)))
"""

TRIALS = {
    "first numpy reads": (FIRST_NUMPY_READS, ["plain"], "ok ndarray"),
    "first numpy reads, collections giving the GIL away": (
        FIRST_NUMPY_READS, ["collections"], "ok ndarray"),
    "a sweep's values turned into lists": (SWEEP_CONVERSIONS, ["10"], "ok list"),
    "merged folders' deletions scheduled": (DELETIONS_SCHEDULED, [], "ok None"),
}
RUNS = int(os.environ.get("SOLVARIN_FORK_RUNS", "20"))


def children_answers(build_dir, cwd, code, *args):
    """What the children of one fresh interpreter running `code` answered, "hung" for each
    that did not."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(
        [str(build_dir / "python"), str(build_dir / "test_python")]))
    done = subprocess.run([sys.executable, "-c", code, *args], env=env, cwd=cwd, text=True,
                          capture_output=True, timeout=240)
    lines = [line for line in done.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert lines, f"{done.stdout[-300:]}{done.stderr[-600:]}"
    return json.loads(lines[0].split(" ", 1)[1])


@pytest.mark.parametrize("trial", list(TRIALS))
def test_children_forked_beside_a_held_guard_all_answer(build_dir, tmp_path, fresh_home, trial):
    """20 fresh processes, each forking while its threads are inside: no child hangs."""
    code, args, expected = TRIALS[trial]
    hung, wrong, children, runs_hung = 0, [], 0, 0
    for _ in range(RUNS):
        found = children_answers(build_dir, tmp_path, code, *args)
        children += len(found)
        hung += found.count("hung")
        runs_hung += "hung" in found
        wrong += [answer for answer in found if answer not in ("hung", expected)]
    assert (hung, wrong) == (0, []), \
        f"{hung} of {children} children hung, in {runs_hung} of {RUNS} runs; other answers: {wrong}"


# A thread of the parent holds a module's process-wide lock, as the module's own code holds it
# across Python code (a session, a queue, a server or a plugin operation being made); the main
# thread forks, and each child takes the lock itself.
MODULE_LOCK_HELD = FORKS + r"""
import importlib
lock = importlib.import_module(sys.argv[1])
for name in sys.argv[2].split("."):
    lock = getattr(lock, name)
held, done = threading.Event(), threading.Event()

def hold():
    with lock:
        held.set()
        done.wait(60)

thread = threading.Thread(target=hold)
thread.start()
assert held.wait(10)
children = [forked(lambda: "taken" if lock.acquire(timeout=1) else "held") for _ in range(20)]
done.set()
thread.join()
print("OUTCOME", json.dumps(answers(children)))
"""

# The same through the module's own code: a thread is inside the guarded making, held up there
# in the parent only, while the main thread forks; each child goes through it itself.
MAKING_HELD = FORKS + r"""
parent, inside, done = os.getpid(), threading.Event(), threading.Event()

def wait_in_parent():
    if os.getpid() == parent:
        inside.set()
        done.wait(60)

if sys.argv[1] == "single instance":
    from solvarin_client.utils import single_decorator

    @single_decorator
    class Made:
        def __init__(self):
            wait_in_parent()

    make = lambda: type(Made()).__name__
elif sys.argv[1] == "a result's rows":
    from solvarin_client.experiment.result import Result

    class Slow(Result):
        @property
        def attachment(self):
            wait_in_parent()
            return {}

        @attachment.setter
        def attachment(self, value):
            pass

    slow = Slow()

    def make():
        Result().concatenate(slow)  # holds the rows of `slow` while it reads the attachment
        return len(slow)
else:
    from solvarin_studio.function import plot

    class Fleet:
        space_id = 1
        def set_space(self, space_id, update_parameters=True):
            wait_in_parent()
            self.space_id = space_id

    plot.group_pool["g"] = Fleet()
    make = lambda: plot._get_or_create_group("g", 2).space_id

thread = threading.Thread(target=make)
thread.start()
assert inside.wait(10)
children = [forked(make) for _ in range(20)]
done.set()
thread.join()
print("OUTCOME", json.dumps(answers(children)))
"""

PLUGIN_HUB = ("solvarin_client.plugin.built_in.builtin_solvarin_plugin_center."
              "plugin_center_utility.plugin_hub_app")
MODULE_LOCKS = {
    "the plot query's tables": ("solvarin_studio.function.plot", "_lock"),
    "a utility server's start": ("solvarin_studio.function.utility", "_start_lock"),
    "a plugin operation": (PLUGIN_HUB, "_PLUGIN_OPERATION_LOCK"),
    "the plugin manager": ("solvarin_plugin.plugin_manager", "PluginManager._lock"),
    "the command backlog's making": ("solvarin_client.com.local.command_backlog",
                                     "_queue_boot_lock"),
    "the file shelf": ("solvarin_client.com.local.script_shelf", "_lock"),
    "the host's HTTP session": ("solvarin_host_client.utils.request", "_session_lock"),
    "the worker roster's making": ("solvarin_host_client.utils.worker_roster",
                                   "_global_registrar_lock"),
    "the store schema's making": ("solvarin_client.com.local.local_db_schema", "_schema_lock"),
}
MAKINGS = {"single instance": "ok Made", "a plot group's fleet": "ok 2", "a result's rows": "ok 0"}


@pytest.mark.parametrize("case", [*MODULE_LOCKS, *MAKINGS])
def test_children_forked_while_a_thread_holds_a_process_lock_take_it(build_dir, tmp_path,
                                                                      fresh_home, case):
    """20 children forked while another thread holds the lock: each takes it at once."""
    if case in MODULE_LOCKS:
        found = children_answers(build_dir, tmp_path, MODULE_LOCK_HELD, *MODULE_LOCKS[case])
        expected = "ok taken"
    else:
        found, expected = children_answers(build_dir, tmp_path, MAKING_HELD, case), MAKINGS[case]
    assert found == [expected] * 20, found
