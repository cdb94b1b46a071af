"""Cancel and error signal files in the host cache directory, their reports and clean-up."""
import fcntl
import inspect
import json
import os
import pathlib
import threading
import time
import types

import pytest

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


def test_a_report_waits_for_the_lock_another_process_holds(cache, monkeypatch):
    # The lock is on the signal folder itself: a holder of another process (here a second
    # open of the folder, which flock(2) treats alike) keeps the report waiting.
    reported = slow_report(monkeypatch, 0)
    terminate.write_terminate_signal(4, None, "USER", "User cancelled.")
    held = os.open(cache / "terminal_signal", os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        checker = threading.Thread(target=terminate.check_terminate_signal, args=(4, None, True))
        checker.start()
        checker.join(0.5)
        assert checker.is_alive() and reported == []
    finally:
        fcntl.flock(held, fcntl.LOCK_UN)
        os.close(held)
    checker.join(30)
    assert reported == [4]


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
