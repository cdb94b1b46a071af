"""Cancel and error signal files in the host cache directory, their reports and clean-up."""
import errno
import fcntl
import inspect
import json
import os
import pathlib
import subprocess
import sys
import threading
import time
import types

import pytest

from child_sources import STOPPED_HOLDER
from solvarin_host_client.utils import local, terminate


@pytest.fixture
def cache(fresh_home):
    """A fresh host cache directory C (configured, existing, without signals)."""
    path = fresh_home / "cache"
    path.mkdir()
    local.set_cache_dir(str(path))
    return path


def signal_file(cache, signal_id):
    return cache / "terminal_signal" / f".{signal_id}.ts"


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
    """terminate's upload_job_run_status and add_job_run_msg replaced by recorders."""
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


# ---- one signal -----------------------------------------------------------------------------


def test_write_refuses_text_ids_before_touching_the_disk(cache):
    with pytest.raises(TypeError, match=r"^Argument 'exp_id' has incorrect type "
                                        r"\(expected int, got str\)$"):
        terminate.write_terminate_signal("5", None, "USER")
    with pytest.raises(TypeError, match="'direct_exp_id'"):
        terminate.write_terminate_signal(None, "../x", "USER")
    with pytest.raises(TypeError, match="'terminate_type'"):
        terminate.write_terminate_signal(1, None, None)
    assert not (cache / "terminal_signal").exists()


def test_write_without_ids_prints_the_check_error(cache, capsys):
    terminate.write_terminate_signal(None, None, "USER")
    assert capsys.readouterr().out == (
        "Failed to write terminate signal to file: exp_id and direct_exp_id cannot all be "
        "None while checking terminal signal..\n")
    assert not (cache / "terminal_signal").exists()


def test_direct_signal_text_and_first_write_wins(cache, monkeypatch):
    monkeypatch.setattr(terminate.time, "time", lambda: 1700000000.25)
    terminate.write_terminate_signal(None, 5, "USER", "User cancelled.")
    path = signal_file(cache, 5)
    assert path.read_text() == json.dumps({
        "cancel_id": 5, "time": 1700000000.25, "type": "USER", "message": "User cancelled.",
        "exp_type": "direct", "uploaded": False})
    first = path.read_bytes()
    terminate.write_terminate_signal(None, 5, "ERROR", "another")
    assert path.read_bytes() == first
    assert os.listdir(cache / "terminal_signal") == [".5.ts"]   # no temporary left


@pytest.mark.parametrize("exp_id, direct_exp_id, name, exp_type", [
    (7, None, 7, "exp"),
    (7.9, None, 7, "exp"),
    (True, None, 1, "exp"),
    (7, 3, 3, "direct"),            # both: named by the direct id, the service id kept nowhere
])
def test_file_name_and_kind(cache, exp_id, direct_exp_id, name, exp_type):
    terminate.write_terminate_signal(exp_id, direct_exp_id, "USER")
    record = json.loads(signal_file(cache, name).read_text())
    assert record["cancel_id"] == name and record["exp_type"] == exp_type
    assert record["message"] == ""
    assert set(os.listdir(cache / "terminal_signal")) == {f".{name}.ts"}


def test_checks_answer_only_for_their_own_kind(cache):
    # Direct experiment 5 and job run 5 share a file name but are different experiments.
    assert terminate.check_terminate_signal(exp_id=5) is False
    assert not (cache / "terminal_signal").exists()          # a check creates nothing
    terminate.write_terminate_signal(None, 5, "USER", "User cancelled.")
    assert terminate.check_terminate_signal(direct_exp_id=5) is True
    assert terminate.check_terminate_signal(exp_id=5) is False
    # A service signal for the same number replaces the direct one (one file per id).
    terminate.write_terminate_signal(5, None, "USER")
    assert terminate.check_terminate_signal(exp_id=5) is True
    assert terminate.check_terminate_signal(direct_exp_id=5) is False
    assert terminate.check_terminate_signal(exp_id=99, direct_exp_id=5) is False


def test_unreadable_file_counts_as_a_signal_of_either_kind(cache):
    (cache / "terminal_signal").mkdir()
    signal_file(cache, 4).write_text("{not json")
    assert terminate.check_terminate_signal(exp_id=4) is True
    assert terminate.check_terminate_signal(direct_exp_id=4) is True
    terminate.write_terminate_signal(4, None, "USER")
    assert signal_file(cache, 4).read_text() == "{not json"


def test_check_without_ids_raises(cache):
    with pytest.raises(RuntimeError, match="^exp_id and direct_exp_id cannot all be None "
                                           "while checking terminal signal.$"):
        terminate.check_terminate_signal()
    with pytest.raises(TypeError, match="'exp_id'"):
        terminate.check_terminate_signal(exp_id="1")


@pytest.mark.parametrize("went_through", [False, True])
def test_check_with_upload_reports_until_a_report_goes_through(cache, monkeypatch, went_through):
    reports = []
    monkeypatch.setattr(terminate, "upload_cancel_status",
                        lambda *a: reports.append(a) or went_through)
    client = DirectClient()
    terminate.write_terminate_signal(None, 8, "USER", "User cancelled.")
    for _ in range(2):
        assert terminate.check_terminate_signal(None, 8, True, client, "g1") is True
    report = (8, "USER", "direct", "User cancelled.", client, "g1")
    assert reports == [report] * (1 if went_through else 2)
    record = json.loads(signal_file(cache, 8).read_text())
    assert record == dict(record, cancel_id=8, message="User cancelled.", uploaded=went_through)
    # The clean-up deletes a reported signal without reporting it again.
    age(signal_file(cache, 8), 11)
    terminate.cleanup_old_ts_files()
    assert len(reports) == (1 if went_through else 3)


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


def lock_file(cache, signal_id):
    return cache / "terminal_signal" / f".{signal_id}.ts.lock"


def test_a_lock_held_within_the_bound_delays_the_report(cache, monkeypatch, capsys):
    # The lock is the signal's own: a holder elsewhere (here a second open of its lock
    # file, which flock(2) treats as another process's) keeps the report waiting a while.
    reported = slow_report(monkeypatch, 0)
    terminate.write_terminate_signal(4, None, "USER", "User cancelled.")
    held = os.open(lock_file(cache, 4), os.O_RDWR | os.O_CREAT)
    fcntl.flock(held, fcntl.LOCK_EX)
    threading.Timer(0.3, lambda: (fcntl.flock(held, fcntl.LOCK_UN), os.close(held))).start()
    start = time.monotonic()
    assert terminate.check_terminate_signal(4, None, True) is True
    assert 0.25 < time.monotonic() - start < 1.0
    assert reported == [4] and capsys.readouterr().out == ""
    assert json.loads(signal_file(cache, 4).read_text())["uploaded"] is True
    assert os.listdir(cache / "terminal_signal") == [".4.ts"]  # no lock file stays


def process_state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


@pytest.fixture
def stopped_child():
    """Starts a child process of the given code and arguments, waits for its first line
    and for it to stop itself (SIGSTOP); killed at the end."""
    children = []

    def start(code, *args, env=None):
        child = subprocess.Popen([sys.executable, "-c", code, *map(str, args)],
                                 stdout=subprocess.PIPE, text=True, env=env)
        children.append(child)
        assert child.stdout.readline().strip() != ""
        deadline = time.monotonic() + 20
        while process_state(child.pid) != "T":
            assert time.monotonic() < deadline, "the child did not stop"
            time.sleep(0.01)
        return child

    yield start
    for child in children:
        child.kill()
        child.wait(10)


def timed(call, *args):
    start = time.monotonic()
    answer = call(*args)
    return answer, time.monotonic() - start


def test_a_stopped_holder_of_a_signal_lock_stops_no_call(cache, monkeypatch, capsys,
                                                         stopped_child):
    reported = slow_report(monkeypatch, 0)
    for signal_id in (4, 5):
        terminate.write_terminate_signal(signal_id, None, "USER", "User cancelled.")
    holder = stopped_child(STOPPED_HOLDER, lock_file(cache, 4))
    # The signal held: the check answers as it would without the lock, within about a
    # second, and leaves the report to a later check; the host log says so once.
    for _ in range(2):
        answer, took = timed(terminate.check_terminate_signal, 4, None, True)
        assert answer is True and took < 1.5
    assert terminate.check_terminate_signal(None, 4, True) is False   # not of that kind
    assert reported == []
    path = signal_file(cache, 4)
    assert capsys.readouterr().out == (
        f"The lock of signal {path} is held elsewhere: its report is left to a later check.\n")
    # The other signals are none of its business; the clean-up passes the held one by.
    assert timed(terminate.check_terminate_signal, 5, None, True)[1] < 0.05 and reported == [5]
    terminate.write_terminate_signal(6, None, "USER", "User cancelled.")
    for signal_id in (4, 6):
        age(signal_file(cache, signal_id), 11)
    assert timed(terminate.cleanup_old_ts_files)[1] < 0.5
    assert reported == [5, 6] and path.exists()
    # Once the holder is gone, the next check reports it, once.
    holder.kill()
    holder.wait(10)
    assert terminate.check_terminate_signal(4, None, True) is True
    assert terminate.check_terminate_signal(4, None, True) is True
    assert reported == [5, 6, 4]
    assert json.loads(path.read_text())["uploaded"] is True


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


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


@pytest.mark.parametrize("then", ["gone", "aged"])
def test_a_claim_keeps_others_off_while_its_reporter_lives(cache, monkeypatch, stopped_child,
                                                           then):
    reported = slow_report(monkeypatch, 0)
    terminate.write_terminate_signal(3, None, "USER", "User cancelled.")
    path = signal_file(cache, 3)
    mtime = path.stat().st_mtime
    reporter = stopped_child(STOPPED_REPORTER, cache, 3, env=child_env())
    record = json.loads(path.read_text())
    claim = record.pop("claim")
    assert claim["pid"] == reporter.pid and record["uploaded"] is False
    assert path.stat().st_mtime == mtime           # the clean-up's age of the signal is kept
    assert not lock_file(cache, 3).exists()        # no lock is held across the report
    # A reporter stopped in its report: the others answer at once and report nothing.
    answer, took = timed(terminate.check_terminate_signal, 3, None, True)
    assert answer is True and took < 0.05
    age(path, 11)
    terminate.cleanup_old_ts_files()
    assert reported == [] and path.exists()
    if then == "gone":
        reporter.kill()
        reporter.wait(10)
    else:  # older than the report's own time-outs: it counts as no claim
        stale = dict(json.loads(path.read_text()))
        stale["claim"]["time"] -= 400
        path.write_text(json.dumps(stale))
    for _ in range(2):
        assert terminate.check_terminate_signal(3, None, True) is True
    assert reported == [3]
    assert json.loads(path.read_text()) == dict(record, uploaded=True)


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
    assert all(seconds < 0.05 for seconds in took.values()), took
    slow.join(30)
    assert reported == [3, 4, 1]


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
    assert json.loads(signal_file(cache, 1).read_text())["uploaded"] is True
    assert os.listdir(cache / "terminal_signal") == [".1.ts"]
    folder = cache / "terminal_signal"
    assert capsys.readouterr().out == (
        f"The signal folder {folder} takes no locks ({os.strerror(error)}): signals are "
        "reported without them.\n")


def test_the_lock_is_tried_through_the_module_flock(cache, monkeypatch):
    # The one seam of the lock: the module's fcntl.flock, called once per try without
    # blocking while it is not the library's own; any other error of it reaches the caller.
    slow_report(monkeypatch, 0)
    calls = []

    def flock(fd, operation):
        calls.append(operation)
        return fcntl.flock(fd, operation)

    monkeypatch.setattr(terminate, "fcntl", types.SimpleNamespace(flock=flock))
    terminate.write_terminate_signal(1, None, "USER", "User cancelled.")
    assert terminate.check_terminate_signal(1, None, True) is True
    assert calls == [fcntl.LOCK_EX | fcntl.LOCK_NB] * 2      # the claim, then the mark

    def failing(fd, operation):
        raise OSError(errno.EIO, "I/O error")

    monkeypatch.setattr(terminate, "fcntl", types.SimpleNamespace(flock=failing))
    terminate.write_terminate_signal(2, None, "USER", "User cancelled.")
    with pytest.raises(OSError, match=r"^\[Errno 5\] "):
        terminate.check_terminate_signal(2, None, True)


ODD_FILES = """
import json, os, resource, sys, threading, time
from solvarin_host_client.utils import local, terminate
cache, kind = sys.argv[1], sys.argv[2]
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))   # a runaway read fails, not the box
local.set_cache_dir(cache)
folder = os.path.join(cache, "terminal_signal")
os.makedirs(folder)
path = os.path.join(folder, ".7.ts")
if kind == "FIFO":
    os.mkfifo(path)
elif kind == "symlink to /dev/zero":
    os.symlink("/dev/zero", path)
elif kind == "symlink to a signal":
    with open(os.path.join(folder, "elsewhere"), "w") as f:
        f.write(json.dumps({"cancel_id": 7, "time": 1.0, "type": "USER", "message": "m",
                            "exp_type": "exp", "uploaded": False}))
    os.symlink("elsewhere", path)
else:
    with open(path, "w") as f:
        f.write(" " * (64 * 1024) + "{}")
terminate.write_terminate_signal(8, None, "USER", "User cancelled.")
reports, statuses = [], []
terminate.upload_cancel_status = lambda cancel_id, *rest: reports.append(cancel_id) or True
terminate.upload_job_run_status = lambda *args: statuses.append(args)

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def old(name):
    then = time.time() - 11
    os.utime(os.path.join(folder, name), (then, then), follow_symlinks=False)

calls = [
    ("get", lambda: terminate.get_terminate_signal(7)),
    ("check", lambda: terminate.check_terminate_signal(None, 7)),
    ("check with upload", lambda: terminate.check_terminate_signal(7, None, True)),
    ("listing", lambda: sorted(terminate.list_terminate_signal())),
    ("clean-up", lambda: (old(".7.ts"), old(".8.ts"), terminate.cleanup_old_ts_files())[2]),
    ("listing after", lambda: sorted(terminate.list_terminate_signal())),
]
before = rss()
took, answers = {}, {}
for name, call in calls:
    start = time.monotonic()
    answers[name] = call()
    took[name] = time.monotonic() - start
outcome = {"took": took, "answers": answers, "growth": rss() - before, "reports": reports,
           "statuses": statuses}
print("OUTCOME " + json.dumps(outcome))
"""


@pytest.mark.parametrize("kind, what", [
    ("FIFO", "a FIFO"), ("symlink to /dev/zero", "a symbolic link"),
    ("symlink to a signal", "a symbolic link"), ("65 KiB", "larger than 64 KiB")])
def test_a_signal_path_that_is_no_small_regular_file_is_skipped(cache, run_snippet, kind,
                                                                what):
    code = f"import sys; sys.argv[1:] = {[str(cache), kind]!r}\n" + ODD_FILES
    proc = run_snippet(code, timeout=60, check=False)
    assert "OUTCOME " in proc.stdout, proc.stdout + proc.stderr
    outcome = json.loads(proc.stdout.split("OUTCOME ", 1)[1])
    assert max(outcome["took"].values()) < 1, outcome
    assert outcome["growth"] < 10 << 20
    assert outcome["answers"] == {"get": None, "check": True, "check with upload": True,
                       "listing": [".8.ts"], "clean-up": None, "listing after": []}
    # No readable signal: the job run is set CANCELED, as for a broken one; the regular
    # signal beside it is reported once, by the clean-up.
    assert outcome["statuses"] == [[7, "CANCELED"]] and outcome["reports"] == [8]
    path = cache / "terminal_signal" / ".7.ts"
    assert proc.stdout.count(f"Signal file {path} skipped: no readable signal ({what}).\n") == 1


@pytest.mark.parametrize("text", ["{broken", json.dumps({"cancel_id": 6, "time": 1.0})])
def test_check_falls_back_to_canceled_for_a_job_run(cache, service, text):
    status, message = service
    (cache / "terminal_signal").mkdir()
    signal_file(cache, 6).write_text(text)
    assert terminate.check_terminate_signal(exp_id=6, upload_status=True) is True
    assert status.calls == [((6, "CANCELED"), {})] and message.calls == []
    status.calls.clear()
    # Without "exp_type" the record is a job run's; only the unreadable file is either kind.
    direct = terminate.check_terminate_signal(direct_exp_id=6, upload_status=True)
    assert direct is (text == "{broken") and status.calls == []


def test_check_binds_its_arguments_as_a_def_does():
    check = terminate.check_terminate_signal
    assert str(inspect.signature(check)) == (
        "(exp_id=None, direct_exp_id=None, upload_status=False, direct_client=None, "
        "group_name=None)")
    for call, text in [
        (lambda: check(exp=1), "check_terminate_signal() got an unexpected keyword argument 'exp'"),
        (lambda: check(1, 2, 3, 4, 5, 6),
         "check_terminate_signal() takes from 0 to 5 positional arguments but 6 were given"),
        (lambda: check(1, exp_id=1), "check_terminate_signal() got multiple values for argument "
                                     "'exp_id'"),
    ]:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == text


def recorded(calls, fn, about):
    """`fn`, recording the positional arguments of the calls about the text `about`."""
    def wrapper(*args, **kwargs):
        if any(str(about) in str(arg) for arg in args):
            calls.append(args)
        return fn(*args, **kwargs)
    return wrapper


@pytest.mark.parametrize("replaced", ["module os", "os.path.join", "os.path.exists", "os.stat"])
def test_check_uses_the_path_functions_read_at_the_call(cache, monkeypatch, replaced):
    terminate.write_terminate_signal(3, None, "USER")
    calls = []
    if replaced == "module os":
        fake_path = types.SimpleNamespace(join=recorded(calls, os.path.join, cache),
                                          exists=recorded(calls, os.path.exists, cache))
        monkeypatch.setattr(terminate, "os", types.SimpleNamespace(path=fake_path))
    elif replaced == "os.stat":
        monkeypatch.setattr(os, "stat", recorded(calls, os.stat, cache))
    else:
        owner, name = os.path, replaced.rsplit(".", 1)[1]
        monkeypatch.setattr(owner, name, recorded(calls, getattr(owner, name), cache))
    assert terminate.check_terminate_signal(exp_id=3) is True
    assert terminate.check_terminate_signal(exp_id=4) is False
    monkeypatch.undo()
    path3, path4 = (str(cache / "terminal_signal" / f".{i}.ts") for i in (3, 4))
    expected = {
        "module os": [(str(cache), "terminal_signal/.3.ts"), (path3,),
                      (str(cache), "terminal_signal/.4.ts"), (path4,)],
        "os.path.join": [(str(cache), "terminal_signal/.3.ts"),
                         (str(cache), "terminal_signal/.4.ts")],
        "os.path.exists": [(path3,), (path4,)],
    }.get(replaced, [(path3,), (path4,)])
    assert calls == expected


@pytest.mark.parametrize("form, found", [
    (str, True), (lambda p: str(p) + "/", True), (pathlib.Path, True), (os.fsencode, None),
    (lambda p: str(p) + "\0x", False), (lambda p: str(p) + "/\udcff", False),
    (lambda p: str(p) + "/\ud800", False),
])
def test_check_takes_the_cache_dir_as_os_path_does(cache, monkeypatch, form, found):
    terminate.write_terminate_signal(5, None, "USER")
    monkeypatch.setattr(terminate, "get_cache_dir", lambda: form(cache))
    if found is None:  # bytes and a str name: os.path.join's own TypeError
        with pytest.raises(TypeError, match="Can't mix strings and bytes"):
            terminate.check_terminate_signal(exp_id=5)
        return
    assert terminate.check_terminate_signal(exp_id=5) is found
    assert terminate.check_terminate_signal(exp_id=6) is False


def test_get_and_remove(cache, capsys):
    assert terminate.get_terminate_signal(3) is None
    terminate.remove_terminate_signal(3)
    assert capsys.readouterr().out.startswith("Failed to remove terminate signal from file: ")
    terminate.write_terminate_signal(3, None, "USER", "bye")
    assert terminate.get_terminate_signal(3.5)["message"] == "bye"
    terminate.remove_terminate_signal(3)
    assert not signal_file(cache, 3).exists()
    with pytest.raises(TypeError, match="'exp_id'"):
        terminate.get_terminate_signal(None)
    signal_file(cache, 2).write_text("][")
    assert terminate.get_terminate_signal(2) is None
    assert capsys.readouterr().out.startswith("Failed to get terminate signal from file: ")


def test_no_cache_dir_is_printed_by_write_and_raised_by_check(fresh_home, capsys):
    terminate.write_terminate_signal(1, None, "USER")
    assert capsys.readouterr().out.startswith("Failed to write terminate signal to file: ")
    with pytest.raises(TypeError):
        terminate.check_terminate_signal(exp_id=1)


# ---- reports --------------------------------------------------------------------------------


@pytest.mark.parametrize("args, failures, result, status_calls, message_calls, printed", [
    ((42.9, "ERROR", "exp", "m"), (0, 0), True, [((42, "ERROR"), {})],
     [((42,), {"message_level": "error", "message": "m"})], ""),
    ((42, "ERROR", "exp", "m"), (0, 1), True, [((42, "ERROR"), {})],
     [((42,), {"message_level": "error", "message": "m"}),
      ((42,), {"message_level": "error", "message": "Error occurred: m"})],
     "Failed to upload error message to exp 42: service down\n"),
    ((9, "USER", "exp", ""), (0, 0), True, [((9, "CANCELED"), {})], [], ""),
    ((9, "USER", "", "gone"), (1, 0), True, [((9, "CANCELED"), {})],
     [((9,), {"message_level": "message", "message": "gone"})],
     "Failed to upload job run status: service down\n"),
    ((9, "USER", "exp", "gone"), (1, 2), False, [((9, "CANCELED"), {})],
     [((9,), {"message_level": "message", "message": "gone"}),
      ((9,), {"message_level": "error", "message": "Error occurred: gone"})],
     "Failed to upload job run status: service down\n"
     "Failed to upload error message to exp 9: service down\n"
     "Failed to upload fallback error message to exp 9: service down\n"),
    ((7, "USER", "direct", "x"), (0, 0), False, [], [], ""),
])
def test_service_report(monkeypatch, capsys, args, failures, result, status_calls,
                        message_calls, printed):
    status, message = Recorder(failures[0]), Recorder(failures[1])
    monkeypatch.setattr(terminate, "upload_job_run_status", status)
    monkeypatch.setattr(terminate, "add_job_run_msg", message)
    assert terminate.upload_cancel_status(*args) is result
    assert status.calls == status_calls and message.calls == message_calls
    assert capsys.readouterr().out == printed


def test_report_refuses_text_ids(service):
    with pytest.raises(TypeError, match="'cancel_id'"):
        terminate.upload_cancel_status("7", "USER", "exp", "x")
    assert service[0].calls == []


@pytest.mark.parametrize("kind, status", [("USER", "CANCELED"), ("ERROR", "ERROR")])
def test_direct_report(capsys, kind, status):
    client = DirectClient()
    assert terminate.upload_cancel_status(3, kind, "direct", "", client, "g1") is True
    assert client.calls == [{"direct_exp_id": 3, "status": status, "message": "",
                             "group_name": "g1"}]
    assert terminate.upload_cancel_status(3, kind, "direct", "x", client, None) is False
    failing = DirectClient(RuntimeError("refused"))
    assert terminate.upload_cancel_status(3, kind, "direct", "x", failing, "g1") is False
    assert capsys.readouterr().out == (
        "Failed to upload cancel status to direct client: refused\n")


# ---- all signals ----------------------------------------------------------------------------


def test_listing(cache):
    assert terminate.list_terminate_signal() == {}
    assert (cache / "terminal_signal").is_dir()
    terminate.write_terminate_signal(1, None, "USER")
    (cache / "terminal_signal" / "x.ts.tmp-abc").write_text("partial")
    (cache / "terminal_signal" / "plain.ts").write_text('{"a": 1}')
    listing = terminate.list_terminate_signal()
    assert sorted(listing) == [".1.ts", "plain.ts"] and listing["plain.ts"] == {"a": 1}
    assert list(listing) == [n for n in os.listdir(cache / "terminal_signal") if n.endswith(".ts")]
    (cache / "terminal_signal" / ".2.ts").write_text("broken")
    with pytest.raises(json.JSONDecodeError):
        terminate.list_terminate_signal()


def test_listing_without_cache_directory_raises(fresh_home):
    local.set_cache_dir(str(fresh_home / "missing"))
    (fresh_home / "missing").rmdir()                        # removed after it was configured
    with pytest.raises(FileNotFoundError):
        terminate.list_terminate_signal()


def test_mark_changes_only_uploaded(cache):
    terminate._mark_terminate_signal_uploaded(1)            # no file: nothing made
    assert not (cache / "terminal_signal").exists()
    terminate.write_terminate_signal(None, 1, "USER", "ü")
    before = json.loads(signal_file(cache, 1).read_text())
    terminate._mark_terminate_signal_uploaded(1.2)
    text = signal_file(cache, 1).read_text()
    assert text.isascii() and json.loads(text) == dict(before, uploaded=True)
    signal_file(cache, 2).write_text("nope")
    terminate._mark_terminate_signal_uploaded(2)
    assert signal_file(cache, 2).read_text() == "nope"


def age(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then))


def test_cleanup(cache, service, capsys):
    status, _ = service
    terminate.cleanup_old_ts_files()                         # no directory: none made
    assert not (cache / "terminal_signal").exists()
    for exp_id in (1, 2, 3):
        terminate.write_terminate_signal(exp_id, None, "USER")
    terminate.write_terminate_signal(None, 4, "USER")
    terminate._mark_terminate_signal_uploaded(2)
    signal_file(cache, 5).write_text('{"cancel_id": 5}')
    for exp_id in (2, 3, 4, 5):
        age(signal_file(cache, exp_id), 11)
    terminate.cleanup_old_ts_files()
    names = sorted(os.listdir(cache / "terminal_signal"))
    # 1 young, 2 marked (deleted unreported), 3 reported and deleted, 4 direct (no client:
    # stays), 5 unreadable (stays, printed)
    assert names == [".1.ts", ".4.ts", ".5.ts"]
    assert status.calls == [((3, "CANCELED"), {})]
    assert capsys.readouterr().out == (
        f"Remove {signal_file(cache, 5)} failed ('message').\n")


def test_cleanup_keeps_a_signal_whose_report_fails(cache, monkeypatch):
    status = Recorder(failures=1)
    monkeypatch.setattr(terminate, "upload_job_run_status", status)
    terminate.write_terminate_signal(8, None, "USER")
    age(signal_file(cache, 8), 11)
    terminate.cleanup_old_ts_files()
    assert signal_file(cache, 8).exists()
    terminate.cleanup_old_ts_files()
    assert not signal_file(cache, 8).exists() and len(status.calls) == 2
