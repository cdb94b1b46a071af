"""The host's liveness file."""
import os
import threading
import time

import pytest

from solvarin_host_client.utils.local import set_cache_dir
from solvarin_host_client.utils.signal_keeper import SignalKeeper


@pytest.fixture
def cache(fresh_home, tmp_path):
    directory = tmp_path / "cache"
    directory.mkdir()
    set_cache_dir(str(directory))
    return directory


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def touch_threads():
    return [t for t in threading.enumerate() if getattr(t, "_target", None) is not None
            and getattr(t._target, "__name__", "") == "_touch_signal_file"]


def test_a_new_keeper(cache, capsys):
    keeper = SignalKeeper("q1")
    assert (keeper.group_name, keeper.timeout_seconds, keeper.cache_dir, keeper.signal_file_path,
            keeper._running, keeper._thread) == ("q1", 30.0, str(cache), str(cache / "signal_q1"),
                                                 False, None)
    assert type(SignalKeeper("q1", 10).timeout_seconds) is float
    assert keeper.check_signal_timeout() is True and capsys.readouterr().out == ""
    keeper.stop_signal_touch()
    assert keeper._running is False


@pytest.mark.parametrize("args, error", [((None,), TypeError), ((b"q1",), TypeError),
                                         (("q1", "30"), TypeError)])
def test_refused_arguments(cache, args, error):
    with pytest.raises(error):
        SignalKeeper(*args)


def test_touching_keeps_the_file_fresh_and_stop_leaves_it(cache):
    keeper = SignalKeeper("q1")
    before = time.time()
    keeper.start_signal_touch(0.05)
    content = []  # the file is rewritten in place: a read may meet it emptied
    assert wait_for(lambda: os.path.exists(keeper.signal_file_path)
                    and content.append(open(keeper.signal_file_path).read()) is None and content[-1])
    prefix, stamp = content[-1].rsplit("_", 1)
    assert prefix == "signal_q1" and "." in stamp and float(stamp) >= before
    assert keeper.check_signal_timeout() is False
    first = keeper._thread
    keeper.start_signal_touch(10.0)  # already touching: no second thread
    assert keeper._thread is first and len(touch_threads()) == 1
    keeper.stop_signal_touch()
    assert not first.is_alive() and keeper._thread is first
    keeper.cleanup_signal_file()
    assert not os.path.exists(keeper.signal_file_path) and keeper.check_signal_timeout() is True


def test_staleness_is_strictly_older_than_the_timeout(cache, monkeypatch):
    keeper = SignalKeeper("q1", 10)
    (cache / "signal_q1").write_text("x")
    now = 1_000_000.0
    monkeypatch.setattr(time, "time", lambda: now)
    for mtime, stale in [(now - 10, False), (now - 10.001, True), (now + 50, False)]:
        os.utime(cache / "signal_q1", (mtime, mtime))
        assert keeper.check_signal_timeout() is stale
    keeper.timeout_seconds = 100.0
    os.utime(cache / "signal_q1", (now - 50, now - 50))
    assert keeper.check_signal_timeout() is False


def test_a_restart_leaves_one_thread(cache):
    keeper = SignalKeeper("q1")
    keeper.start_signal_touch(0.3)
    first = keeper._thread
    keeper._running = False  # stop without waiting: the first thread is in its pause
    keeper.start_signal_touch(0.05)
    assert keeper._thread is not first
    assert wait_for(lambda: not first.is_alive())
    assert keeper._thread.is_alive()
    keeper.stop_signal_touch()


def test_cleanup_while_touching_is_undone_by_the_next_touch(cache):
    keeper = SignalKeeper("q1")
    keeper.start_signal_touch(0.05)
    assert wait_for(lambda: os.path.exists(keeper.signal_file_path))
    keeper.cleanup_signal_file()
    assert wait_for(lambda: os.path.exists(keeper.signal_file_path))
    keeper.stop_signal_touch()
    keeper.cleanup_signal_file()


def test_errors_are_printed(cache, tmp_path, capsys):
    keeper = SignalKeeper("missing/q1")  # its subdirectory does not exist
    keeper.start_signal_touch(0.05)
    assert wait_for(lambda: capsys.readouterr().out.startswith("Error touching signal file: "))
    keeper.stop_signal_touch()
    assert keeper.check_signal_timeout() is True

    (cache / "signal_dir").mkdir()
    (cache / "signal_dir" / "inside").write_text("x")
    directory_keeper = SignalKeeper("dir")
    directory_keeper.cleanup_signal_file()
    out = capsys.readouterr().out
    assert out.startswith("Error cleaning up signal file: ") and out.count("\n") == 1


def test_a_check_error_counts_as_stale(cache, capsys):
    keeper = SignalKeeper("q1")
    (cache / "signal_q1").write_text("x")
    keeper.timeout_seconds = "soon"
    assert keeper.check_signal_timeout() is True
    assert capsys.readouterr().out.startswith("Error checking signal file: ")
