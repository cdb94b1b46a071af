"""The lock of one signal: flock(2) on the signal file itself, bounded, never across a report."""
import errno
import fcntl
import os
import threading
import time
import types

import pytest

from child_sources import STOPPED_HOLDER
from solvarin_host_client.utils import terminate

from .conftest import age, folder, record_of, signal_file, slow_report, timed


def test_a_lock_held_within_the_bound_delays_the_report(cache, monkeypatch, capsys):
    # The lock is the signal's own: a holder elsewhere (here a second open of the signal,
    # which flock(2) treats as another process's) keeps the report waiting a while.
    reported = slow_report(monkeypatch, 0)
    terminate.write_terminate_signal(4, None, "USER", "User cancelled.")
    held = os.open(signal_file(cache, 4), os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    threading.Timer(0.3, lambda: (fcntl.flock(held, fcntl.LOCK_UN), os.close(held))).start()
    start = time.monotonic()
    assert terminate.check_terminate_signal(4, None, True) is True
    # Reported, so the lock came within the wait's bound; the upper bound is a hang guard.
    assert 0.25 < time.monotonic() - start < 30
    assert reported == [4] and capsys.readouterr().out == ""
    assert record_of(signal_file(cache, 4))["uploaded"] is True
    assert os.listdir(folder(cache)) == [".4.ts"]


def test_a_lock_counts_only_on_the_file_the_path_names(cache, monkeypatch, capsys):
    # A holder of a signal file since replaced (a rename over it) holds nothing of the
    # signal there now: the report goes ahead at once.
    reported = slow_report(monkeypatch, 0)
    terminate.write_terminate_signal(4, None, "USER", "User cancelled.")
    path = signal_file(cache, 4)
    held = os.open(path, os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        replacement = folder(cache) / "replacement"
        replacement.write_text(path.read_text())
        os.replace(replacement, path)
        answer, took = timed(terminate.check_terminate_signal, 4, None, True)
    finally:
        os.close(held)
    assert answer is True and took < 0.5 and reported == [4]
    assert capsys.readouterr().out == ""


def test_a_stopped_holder_of_a_signal_lock_stops_no_call(cache, monkeypatch, capsys,
                                                         stopped_child):
    reported = slow_report(monkeypatch, 0)
    for signal_id in (4, 5):
        terminate.write_terminate_signal(signal_id, None, "USER", "User cancelled.")
    path = signal_file(cache, 4)
    holder = stopped_child(STOPPED_HOLDER, path)
    # The signal held: the check answers as it would without the lock, within about a
    # second, and leaves the report to a later check; the host log says so once.
    for _ in range(2):
        answer, took = timed(terminate.check_terminate_signal, 4, None, True)
        assert answer is True and took < 10  # the wait's bound held; this one a hang guard
    assert terminate.check_terminate_signal(None, 4, True) is False   # not of that kind
    assert reported == []
    assert capsys.readouterr().out == (
        f"The lock of signal {path} is held elsewhere: its report is left to a later check.\n")
    # The other signals are none of its business; the clean-up passes the held one by.
    assert timed(terminate.check_terminate_signal, 5, None, True)[1] < 0.5 and reported == [5]
    terminate.write_terminate_signal(6, None, "USER", "User cancelled.")
    for signal_id in (4, 6):
        age(signal_file(cache, signal_id), 11)
    assert timed(terminate.cleanup_old_ts_files)[1] < 5  # a hang guard
    assert reported == [5, 6] and path.exists()
    # Once the holder is gone, the next check reports it, once.
    holder.kill()
    holder.wait(10)
    assert terminate.check_terminate_signal(4, None, True) is True
    assert terminate.check_terminate_signal(4, None, True) is True
    assert reported == [5, 6, 4]
    assert record_of(path)["uploaded"] is True


@pytest.mark.parametrize("error", [errno.ENOLCK, errno.EBADF, errno.EOPNOTSUPP])
def test_a_folder_that_takes_no_locks_still_reports_once(cache, monkeypatch, capsys, error):
    reported = slow_report(monkeypatch, 0)

    def refuse(fd, operation):
        raise OSError(error, os.strerror(error))

    monkeypatch.setattr(terminate, "fcntl", types.SimpleNamespace(flock=refuse))
    for signal_id in (1, 2):
        terminate.write_terminate_signal(signal_id, None, "USER", "User cancelled.")
    for _ in range(2):
        assert terminate.check_terminate_signal(1, None, True) is True
    age(signal_file(cache, 2), 11)
    terminate.cleanup_old_ts_files()
    terminate.cleanup_old_ts_files()
    assert reported == [1, 2]
    assert record_of(signal_file(cache, 1))["uploaded"] is True
    assert os.listdir(folder(cache)) == [".1.ts"]
    assert capsys.readouterr().out == (
        f"The signal folder {folder(cache)} takes no locks ({os.strerror(error)}): signals are "
        "reported without them.\n")


def test_the_lock_is_tried_through_the_module_flock(cache, monkeypatch):
    # The one seam of the lock: the module's fcntl.flock, called once per try without
    # blocking while it is not the library's own; any other error of it reaches the caller.
    slow_report(monkeypatch, 0)
    calls = []

    def flock(fd, operation):
        calls.append((os.readlink(f"/proc/self/fd/{fd}"), operation))
        return fcntl.flock(fd, operation)

    monkeypatch.setattr(terminate, "fcntl", types.SimpleNamespace(flock=flock))
    terminate.write_terminate_signal(1, None, "USER", "User cancelled.")
    assert terminate.check_terminate_signal(1, None, True) is True
    # The claim, then the mark: each on the signal file as the path named it then.
    locked = [(name.removesuffix(" (deleted)"), op) for name, op in calls]
    assert locked == [(str(signal_file(cache, 1)), fcntl.LOCK_EX | fcntl.LOCK_NB)] * 2

    def failing(fd, operation):
        raise OSError(errno.EIO, "I/O error")

    monkeypatch.setattr(terminate, "fcntl", types.SimpleNamespace(flock=failing))
    terminate.write_terminate_signal(2, None, "USER", "User cancelled.")
    with pytest.raises(OSError, match=r"^\[Errno 5\] "):
        terminate.check_terminate_signal(2, None, True)
