"""One signal's report: claimed in its record, made with no lock held, settled once; a claim
judged by its owner's liveness; reports remembered where the folder cannot be written."""
import fcntl
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

from child_sources import STOPPED_HOLDER
from solvarin_host_client.utils import terminate

from .conftest import (STOPPED_REPORTER, age, child_env, folder, in_threads, record_of,
                       signal_file, slow_report, timed)


@pytest.mark.parametrize("reporters", ["checks", "clean-ups", "both"])
def test_reporters_at_once_report_a_signal_once(cache, monkeypatch, reporters):
    # The stages and the puller check with upload while both producers clean up.
    reported = slow_report(monkeypatch)
    terminate.write_terminate_signal(3, None, "USER", "User cancelled.")
    if reporters != "checks":
        age(signal_file(cache, 3), 11)
    calls = {"checks": [lambda: terminate.check_terminate_signal(3, None, True)],
             "clean-ups": [terminate.cleanup_old_ts_files],
             "both": [lambda: terminate.check_terminate_signal(3, None, True),
                      terminate.cleanup_old_ts_files]}[reporters]
    in_threads(calls[i % len(calls)] for i in range(6))
    assert reported == [3]


def odd_lock_entry(cache, kind, stopped_child):
    """What another writer (or an older version of the protocol) left beside signal 7."""
    entry = folder(cache) / ".7.ts.lock"
    if kind == "a folder":
        entry.mkdir()
    elif kind == "a symbolic link to nowhere":
        entry.symlink_to("/nonexistent/lock")
    elif kind == "a symbolic link to the signal":
        entry.symlink_to(".7.ts")
    elif kind == "a FIFO":
        os.mkfifo(entry)
    elif kind == "a lock file held by a stopped process":
        stopped_child(STOPPED_HOLDER, entry)
    elif kind == "a claim file":
        entry = folder(cache) / ".7.ts.claim"
        entry.write_text("{}")
    return entry


ODD_LOCK_ENTRIES = ["nothing", "a folder", "a symbolic link to nowhere",
                    "a symbolic link to the signal", "a FIFO",
                    "a lock file held by a stopped process", "a claim file"]


@pytest.mark.parametrize("kind", ODD_LOCK_ENTRIES)
def test_processes_checking_at_one_instant_report_once_whatever_lies_beside(
        cache, children, stopped_child, kind):
    # Four processes check the signal at one instant, three rounds; nothing another writer
    # leaves beside the signal can stand in for its lock or claim.
    folder(cache).mkdir()
    entry = odd_lock_entry(cache, kind, stopped_child)
    for round_ in range(3):
        signal_file(cache, 7).unlink(missing_ok=True)
        terminate.write_terminate_signal(7, None, "USER", "User cancelled.")
        reported, outputs = children(
            "print(terminate.check_terminate_signal(7, None, True))", cache)
        assert reported == [7], (kind, round_)
        assert outputs == [("True\n", "")] * 4
        assert record_of(signal_file(cache, 7))["uploaded"] is True
        assert kind == "nothing" or os.path.lexists(entry)   # passed by, left as it was


def unlocked(path):
    """Whether no one holds the lock of the signal at `path`."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


@pytest.mark.parametrize("claim_age", [0, 400, 3600])
def test_a_claim_keeps_others_off_while_its_reporter_lives(cache, monkeypatch, stopped_child,
                                                           claim_age):
    # The owner is judged by its liveness, not by the claim's age: a reporter that runs
    # keeps its claim however old (a clock jump makes any claim look old or young).
    reported = slow_report(monkeypatch, 0)
    terminate.write_terminate_signal(3, None, "USER", "User cancelled.")
    path = signal_file(cache, 3)
    mtime = path.stat().st_mtime
    reporter = stopped_child(STOPPED_REPORTER, cache, 3, env=child_env())
    record = record_of(path)
    claim = record.pop("claim")
    assert claim["pid"] == reporter.pid and record["uploaded"] is False
    assert path.stat().st_mtime == mtime           # the clean-up's age of the signal is kept
    assert unlocked(path)                          # no lock is held across the report
    if claim_age:
        stale = record_of(path)
        stale["claim"]["time"] -= claim_age
        path.write_text(json.dumps(stale))
    # A reporter stopped in its report: the others answer at once and report nothing.
    answer, took = timed(terminate.check_terminate_signal, 3, None, True)
    assert answer is True and took < 0.5  # not after the lock's 1 s wait
    age(path, 11)
    terminate.cleanup_old_ts_files()
    assert reported == [] and path.exists()
    reporter.kill()
    reporter.wait(10)
    for _ in range(2):
        assert terminate.check_terminate_signal(3, None, True) is True
    assert reported == [3]
    assert record_of(path) == dict(record, uploaded=True)


@pytest.mark.parametrize("owner, claim_age, counts", [
    ("another pid namespace", 0, True),
    ("another pid namespace", 400, False),
    ("another pid namespace", -400, False),
    ("another boot", 10, True),
    ("another boot", 391, False),
    ("a process gone", 0, False),
])
def test_a_claim_is_judged_by_age_only_where_its_owner_cannot_be(cache, monkeypatch, owner,
                                                                 claim_age, counts):
    reported = slow_report(monkeypatch, 0)
    terminate.write_terminate_signal(3, None, "USER", "User cancelled.")
    path = signal_file(cache, 3)
    # An identity as this machine shows a process (a child that has ended, for "gone").
    child = subprocess.run([sys.executable, "-c", """
import os
print(os.getpid(), open("/proc/self/stat").read().rsplit(")", 1)[1].split()[19],
      os.stat("/proc/self/ns/pid").st_ino, open("/proc/sys/kernel/random/boot_id").read().strip())
"""], capture_output=True, text=True, check=True)
    pid, start, pid_ns, boot = child.stdout.split()
    claim = {"pid": int(pid), "tid": int(pid), "boot": boot, "pid_ns": int(pid_ns),
             "start": int(start), "time": time.time() - claim_age}
    if owner == "another pid namespace":
        claim["pid_ns"] += 1
    elif owner == "another boot":
        claim["boot"] = "0" * 8 + boot[8:]
    path.write_text(json.dumps(dict(record_of(path), claim=claim)))
    assert terminate.check_terminate_signal(3, None, True) is True
    assert reported == ([] if counts else [3])


def test_a_claim_of_this_process_counts_only_while_its_report_is_in_flight(cache, monkeypatch,
                                                                          run_snippet):
    # A claim this process left behind (its drop could not be written) is no claim to it;
    # another process, seeing its owner run, keeps off.
    claims = []

    def report(cancel_id, *rest):
        claims.append(record_of(signal_file(cache, cancel_id))["claim"])
        return False

    monkeypatch.setattr(terminate, "upload_cancel_status", report)
    terminate.write_terminate_signal(3, None, "USER", "User cancelled.")
    path = signal_file(cache, 3)
    assert terminate.check_terminate_signal(3, None, True) is True
    assert "claim" not in record_of(path)                  # the failed report's claim dropped
    path.write_text(json.dumps(dict(record_of(path), claim=claims[0])))
    other = run_snippet(f"""
from solvarin_host_client.utils import local, terminate
local.set_cache_dir({str(cache)!r})
terminate.upload_cancel_status = lambda *args: print("reported") or True
print(terminate.check_terminate_signal(3, None, True))
""")
    assert other.stdout == "True\n"
    assert terminate.check_terminate_signal(3, None, True) is True
    assert len(claims) == 2


def test_a_check_of_another_signal_never_waits_for_a_report(cache, monkeypatch):
    reported = []

    def report(cancel_id, *rest):
        if cancel_id == 1:
            time.sleep(3)
        reported.append(cancel_id)
        return True

    monkeypatch.setattr(terminate, "upload_cancel_status", report)
    for signal_id in (1, 2, 3, 4):
        terminate.write_terminate_signal(signal_id, None, "USER", "User cancelled.")
    terminate._mark_terminate_signal_uploaded(2)           # reported long ago
    age(signal_file(cache, 4), 11)
    slow = threading.Thread(target=terminate.check_terminate_signal, args=(1, None, True))
    slow.start()
    deadline = time.monotonic() + 10
    while "claim" not in signal_file(cache, 1).read_text():
        assert time.monotonic() < deadline
        time.sleep(0.005)
    took = {}
    for name, call in [("marked", lambda: terminate.check_terminate_signal(2, None, True)),
                       ("unreported", lambda: terminate.check_terminate_signal(3, None, True)),
                       ("the one being reported",
                        lambda: terminate.check_terminate_signal(1, None, True)),
                       ("clean-up", terminate.cleanup_old_ts_files),
                       ("listing", terminate.list_terminate_signal)]:
        took[name] = timed(call)[1]
    assert slow.is_alive()
    assert all(seconds < 0.5 for seconds in took.values()), took  # none waits out a lock
    slow.join(30)
    assert reported == [3, 4, 1]


READ_ONLY = """
import os, sys
from solvarin_host_client.utils import local, terminate
local.set_cache_dir(sys.argv[1])
reports = []
terminate.upload_cancel_status = lambda cancel_id, *rest: reports.append(cancel_id) or True
answers = [terminate.check_terminate_signal(7, None, True) for _ in range(3)]
folder = os.path.join(sys.argv[1], "terminal_signal")
then = os.stat(os.path.join(folder, ".8.ts")).st_mtime
for _ in range(3):
    terminate.cleanup_old_ts_files()
print("answers", answers, "reports", reports)
"""


def test_a_folder_that_cannot_be_written_reports_each_signal_once(cache, tmp_path):
    # The signal folder on a read-only mount (a bind mount in a mount namespace of the
    # child's own): neither a claim nor a mark can be stored, so the process remembers what
    # it reported.
    if shutil.which("unshare") is None:
        pytest.skip("no unshare(1) to make a mount namespace")
    terminate.write_terminate_signal(7, None, "USER", "User cancelled.")
    terminate.write_terminate_signal(8, None, "USER", "User cancelled.")
    age(signal_file(cache, 8), 11)
    before = sorted(os.listdir(folder(cache)))
    read_only = tmp_path / "read-only"
    read_only.mkdir()
    script = tmp_path / "read_only.py"
    script.write_text(READ_ONLY)
    mount = (f"mount --bind {cache} {read_only} && mount -o remount,bind,ro {read_only} && "
             f"touch {read_only}/probe 2>/dev/null && exit 77; "
             f"exec {sys.executable} {script} {read_only}")
    for _ in range(2):   # two processes, one after the other: each reports each signal once
        proc = subprocess.run(["unshare", "-m", "sh", "-c", mount], capture_output=True,
                              text=True, env=child_env(), timeout=60)
        if proc.returncode != 0 and "mount" in proc.stderr:
            pytest.skip(f"no read-only bind mount here: {proc.stderr.strip()}")
        assert proc.returncode == 0, proc.stdout + proc.stderr
        lines = proc.stdout.splitlines()
        assert lines[-1] == "answers [True, True, True] reports [7, 8]", proc.stdout
        removal = [line for line in lines if line.startswith("Remove ")]
        assert len(removal) == 1 and "Read-only file system" in removal[0]
    assert sorted(os.listdir(folder(cache))) == before
