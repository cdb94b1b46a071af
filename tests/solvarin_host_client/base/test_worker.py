"""The host's stage base: attributes, log lines and the run loop with its shutdown."""
import queue
import re
import threading
import time

import pytest

from solvarin_host_client.base.channel import Channel
from solvarin_host_client.base.worker import Worker


def run_in_thread(worker):
    thread = threading.Thread(target=worker.run, daemon=True)
    thread.start()
    return thread


def wait_for(predicate, timeout=3.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def test_constructor_keeps_four_values():
    worker = Worker("w", "g1", None, None, "127.0.0.1", 1234)
    assert vars(worker) == {"name": "w", "group_name": "g1", "in_chl": None, "out_chl": None}
    assert Worker("w", "g").process_data() is None


def test_print_line(capsys):
    Worker("hal", "g").print("ready")
    line = capsys.readouterr().out
    assert re.fullmatch(r"\[Worker hal\]@\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] ready\n", line)


class Doubler(Worker):
    def __init__(self, *args):
        super().__init__(*args)
        self.seen, self.cleaned = [], 0

    def process_data(self, data=None):
        self.seen.append(data)
        if data == "boom":
            raise ValueError("bad record")
        return None if data == "skip" else data * 2

    def _cleanup_resources(self):
        self.cleaned += 1


def test_run_hands_results_on_and_survives_errors(capsys):
    inbox, outbox = Channel(), Channel()
    worker = Doubler("d", "g", inbox, outbox)
    thread = run_in_thread(worker)
    for record in ("ab", "skip", "boom", "c"):
        inbox.put(record)
    assert outbox.get(timeout=3) == "abab"
    assert outbox.get(timeout=3) == "cc"          # after the error's 1 s pause
    started = time.monotonic()
    worker.shutdown()
    thread.join(30)
    assert not thread.is_alive() and time.monotonic() - started < 30  # a hang guard
    assert worker.seen == ["ab", "skip", "boom", "c"] and worker.cleaned == 1
    with pytest.raises(queue.Empty):
        outbox.get(timeout=0.01)
    out = capsys.readouterr().out
    assert "] Exception: bad record\nTraceback (most recent call last):\n" in out
    assert "ValueError: bad record" in out


def test_first_stage_polls_until_it_has_a_result():
    outbox = Channel()

    class Counter(Worker):
        calls = 0

        def process_data(self, data=None):
            assert data is None
            self.calls += 1
            return self.calls if self.calls % 3 == 0 else None

    worker = Counter("c", "g", None, outbox)
    thread = run_in_thread(worker)
    assert outbox.get(timeout=3) == 3
    assert outbox.get(timeout=3) == 6
    worker.shutdown()
    thread.join(1)
    assert not thread.is_alive()


def test_shutdown_before_run_ends_it_at_once():
    worker = Worker("w", "g", Channel())
    worker.shutdown()
    thread = run_in_thread(worker)
    thread.join(1)
    assert not thread.is_alive()
