"""The channel between stages: first in, first out, with a bounded wait."""
import queue
import threading
import time

import pytest

from solvarin_host_client.base.channel import Channel


def test_items_come_out_in_order_and_an_empty_channel_times_out():
    c = Channel()
    for item in [1, {"a": 2}, None]:
        c.put(item)
    assert [c.get(), c.get(timeout=1), c.get(0.1)] == [1, {"a": 2}, None]
    started = time.monotonic()
    with pytest.raises(queue.Empty):
        c.get(timeout=0.05)
    assert time.monotonic() - started >= 0.05


def test_get_waits_for_another_thread():
    c = Channel()
    threading.Timer(0.05, c.put, args=("late",)).start()
    assert c.get(timeout=5) == "late"
