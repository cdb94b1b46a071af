"""The calls on one signal (write, check, get, remove, mark) and the report of a signal to
the service or the direct-line server."""
import inspect
import json
import os

import pytest

from solvarin_host_client.utils import terminate

from .conftest import DirectClient, Recorder, age, signal_file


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
    failure = terminate.write_terminate_signal(None, None, "USER")
    assert capsys.readouterr().out == (
        "Failed to write terminate signal to file: exp_id and direct_exp_id cannot all be "
        "None while checking terminal signal..\n")
    assert type(failure) is RuntimeError
    assert not (cache / "terminal_signal").exists()


def test_a_write_answers_the_error_it_printed_and_none_otherwise(cache, capsys):
    assert terminate.write_terminate_signal(3, None, "USER") is None       # written
    assert terminate.write_terminate_signal(3, None, "ERROR") is None      # one exists
    assert capsys.readouterr().out == ""
    # The signal folder is a file: no writer, root neither, can store a signal in it.
    (cache / "terminal_signal").rename(cache / "kept")
    (cache / "terminal_signal").write_text("")
    failure = terminate.write_terminate_signal(4, None, "USER")
    assert isinstance(failure, OSError) and failure.filename
    assert capsys.readouterr().out == f"Failed to write terminate signal to file: {failure}.\n"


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
