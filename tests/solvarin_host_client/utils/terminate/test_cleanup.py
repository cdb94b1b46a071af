"""The clean-up of old signals: reported ones deleted, others reported and deleted, what it
cannot handle kept and said once."""
import os

from solvarin_host_client.utils import terminate

from .conftest import Recorder, age, folder, signal_file


def test_cleanup(cache, service, capsys):
    status, _ = service
    terminate.cleanup_old_ts_files()                         # no directory: none made
    assert not folder(cache).exists()
    for exp_id in (1, 2, 3):
        terminate.write_terminate_signal(exp_id, None, "USER")
    terminate.write_terminate_signal(None, 4, "USER")
    terminate._mark_terminate_signal_uploaded(2)
    signal_file(cache, 5).write_text('{"cancel_id": 5}')
    for exp_id in (2, 3, 4, 5):
        age(signal_file(cache, exp_id), 11)
    terminate.cleanup_old_ts_files()
    names = sorted(os.listdir(folder(cache)))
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


def test_cleanup_says_once_what_it_keeps_and_passes_odd_entries_by(cache, service, capsys):
    # It runs at every poll: a file it cannot handle is named once, not at every pass; what
    # is no signal file (a folder of a signal's name, an older version's lock file) stays.
    folder(cache).mkdir()
    signal_file(cache, 5).write_text('{"cancel_id": 5}')
    signal_file(cache, 6).mkdir()
    (folder(cache) / ".7.ts.lock").write_text("")
    for name in (".5.ts", ".6.ts", ".7.ts.lock"):
        age(folder(cache) / name, 60)
    for _ in range(3):
        terminate.cleanup_old_ts_files()
    assert capsys.readouterr().out == f"Remove {signal_file(cache, 5)} failed ('message').\n"
    assert sorted(os.listdir(folder(cache))) == [".5.ts", ".6.ts", ".7.ts.lock"]
    assert service[0].calls == []
