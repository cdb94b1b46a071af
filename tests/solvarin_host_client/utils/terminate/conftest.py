"""Fixtures and helpers of the cancel-signal tests.

- `cache`: a fresh host cache folder C (configured, existing, without signals).
- `service`: terminate's upload_job_run_status and add_job_run_msg replaced by recorders.
- `stopped_child(code, *args)`: a child interpreter that prints a line and stops itself.
- `children(code, cache, n)`: n child interpreters started at one instant on the folder,
  each recording the reports it makes; answers the reports.
- `CLOCK`: source of a clock to put in place of the module's `time` in a child (`jump` moves
  the wall clock alone, `passed` moves both clocks, as time passing would).
"""
import json
import os
import subprocess
import sys
import threading
import time

import pytest

from solvarin_host_client.utils import terminate


def folder(cache):
    return cache / "terminal_signal"


def signal_file(cache, signal_id):
    return folder(cache) / f".{signal_id}.ts"


def age(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then))


class Recorder:
    """Stands in for a service call: records (args, kwargs); fails while `failures` lasts."""

    def __init__(self, failures=0):
        self.calls, self.failures = [], failures

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.failures:
            self.failures -= 1
            raise RuntimeError("service down")
        return {}


@pytest.fixture
def service(monkeypatch):
    status, message = Recorder(), Recorder()
    monkeypatch.setattr(terminate, "upload_job_run_status", status)
    monkeypatch.setattr(terminate, "add_job_run_msg", message)
    return status, message


class DirectClient:
    def __init__(self, error=None):
        self.calls, self.error = [], error

    def upload_result(self, **kwargs):
        self.calls.append(kwargs)
        if self.error:
            raise self.error


def slow_report(monkeypatch, seconds=0.2):
    """upload_cancel_status replaced by one that takes a while (without the GIL) and goes
    through; answers the list of the ids it reported."""
    reported = []

    def report(cancel_id, *rest):
        time.sleep(seconds)
        reported.append(cancel_id)
        return True

    monkeypatch.setattr(terminate, "upload_cancel_status", report)
    return reported


def in_threads(targets):
    """Runs each target in a thread of its own, all at once; waits for them all."""
    threads = [threading.Thread(target=target) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads)


def timed(call, *args):
    start = time.monotonic()
    answer = call(*args)
    return answer, time.monotonic() - start


def process_state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def wait_stopped(child, seconds=20):
    deadline = time.monotonic() + seconds
    while process_state(child.pid) != "T":
        assert time.monotonic() < deadline, "the child did not stop"
        time.sleep(0.01)


@pytest.fixture
def stopped_child():
    """Starts a child process of the given code and arguments, waits for its first line
    and for it to stop itself (SIGSTOP); killed at the end."""
    started = []

    def start(code, *args, env=None):
        child = subprocess.Popen([sys.executable, "-c", code, *map(str, args)],
                                 stdout=subprocess.PIPE, text=True, env=env)
        started.append(child)
        assert child.stdout.readline().strip() != ""
        wait_stopped(child)
        return child

    yield start
    for child in started:
        child.kill()
        child.wait(10)


# A child on the cache folder argv[1] whose reports are appended to argv[2] ("<pid> <id>"
# a line); it prints "ready", waits for a line on its input, then runs the code given.
REPORTING_CHILD = """
import os, sys
from solvarin_host_client.utils import local, terminate
local.set_cache_dir(sys.argv[1])
def report(cancel_id, *rest):
    with open(sys.argv[2], "a") as log:
        log.write(f"{os.getpid()} {cancel_id}\\n")
    return True
terminate.upload_cancel_status = report
print("ready", flush=True)
sys.stdin.readline()
"""


@pytest.fixture
def children(tmp_path):
    """children(code, cache, n): n reporting children released at one instant; answers the
    ids they reported and their outputs."""

    def run(code, cache, n=4):
        log = tmp_path / f"reports-{time.monotonic_ns()}"
        started = [subprocess.Popen([sys.executable, "-c", REPORTING_CHILD + code, str(cache),
                                     str(log)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=child_env())
                   for _ in range(n)]
        for child in started:
            assert child.stdout.readline() == "ready\n"
        for child in started:
            child.stdin.write("go\n")
            child.stdin.flush()
        outputs = [child.communicate(timeout=60) for child in started]
        assert all(child.returncode == 0 for child in started), outputs
        lines = log.read_text().splitlines() if log.exists() else []
        return [int(line.split()[1]) for line in lines], outputs

    return run


# `python -c STOPPED_REPORTER <cache> <id>`: checks signal <id> with upload and stops itself
# (SIGSTOP) in the report, its claim written, after printing "reporting".
STOPPED_REPORTER = """
import os, signal, sys
from solvarin_host_client.utils import local, terminate
local.set_cache_dir(sys.argv[1])
def report(*args):
    print("reporting", flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)
    return True
terminate.upload_cancel_status = report
terminate.check_terminate_signal(int(sys.argv[2]), None, True)
"""


CLOCK = """
import time as _time
class Clock:
    # The module's clock collaborator: the real clocks, the wall clock moved by `jump`, and
    # both clocks moved on by `passed` (time passing without a wait).
    def __init__(self):
        self.jump = self.passed = 0.0
    def time(self):
        return _time.time() + self.jump + self.passed
    def clock_gettime(self, clock):
        return _time.clock_gettime(clock) + self.passed
    def __getattr__(self, name):
        return getattr(_time, name)
"""


def record_of(path):
    return json.loads(path.read_text())
