"""Ages across the wall clock's jumps: a jump during a report doubles nothing, a forward jump
never cleans up a fresh signal, a backward one keeps no old signal. Each case runs in a child
of its own, whose module clock is replaced (the account of jumps is the process's)."""
import json

import pytest

from solvarin_host_client.utils import terminate

from .conftest import CLOCK, STOPPED_REPORTER, child_env, signal_file

JUMPING = CLOCK + """
import json, os, sys, threading, time
from solvarin_host_client.utils import local, terminate
local.set_cache_dir(sys.argv[1])
clock = terminate.time = Clock()
folder = os.path.join(sys.argv[1], "terminal_signal")
reports = []
terminate.upload_cancel_status = lambda cancel_id, *rest: reports.append(cancel_id) or True
def there(signal_id):
    return os.path.exists(os.path.join(folder, f".{signal_id}.ts"))
def done(**more):
    print("OUTCOME " + json.dumps(dict(more, reports=reports)))
"""


def outcome(run_snippet, cache, code, *args):
    proc = run_snippet(f"import sys; sys.argv[1:] = {[str(cache), *map(str, args)]!r}\n" +
                       JUMPING + code, timeout=60)
    assert proc.stderr == ""
    return json.loads(proc.stdout.split("OUTCOME ", 1)[1])


DURING_A_REPORT = """
jump = float(sys.argv[2])
terminate.write_terminate_signal(7, None, "USER", "User cancelled.")
entered, go = threading.Event(), threading.Event()
def slow(cancel_id, *rest):
    reports.append(cancel_id)
    entered.set()
    go.wait(30)
    return True
terminate.upload_cancel_status = slow
reporter = threading.Thread(target=terminate.check_terminate_signal, args=(7, None, True))
reporter.start()
entered.wait(30)
clock.jump = jump                                # the wall clock jumps during the report
clock.passed = 11.0                              # and the signal is old enough to clean up
answers = [terminate.check_terminate_signal(7, None, True) for _ in range(3)]
terminate.cleanup_old_ts_files()
go.set()
reporter.join(30)
answers += [terminate.check_terminate_signal(7, None, True)]
done(answers=answers, marked=json.load(open(os.path.join(folder, ".7.ts")))["uploaded"])
"""


@pytest.mark.parametrize("jump", [389, -389, 400, -400, 3600])
def test_a_jump_during_a_report_doubles_nothing(cache, run_snippet, jump):
    result = outcome(run_snippet, cache, DURING_A_REPORT, jump)
    assert result == {"reports": [7], "answers": [True] * 4, "marked": True}


OTHER_PROCESS = """
terminate.write_terminate_signal(7, None, "USER", "User cancelled.") if not there(7) else None
clock.jump = float(sys.argv[2])
clock.passed = 11.0
answers = [terminate.check_terminate_signal(7, None, True) for _ in range(2)]
terminate.cleanup_old_ts_files()
done(answers=answers, there=there(7))
"""

@pytest.mark.parametrize("jump", [400, -400, 3600])
def test_a_jump_seen_by_another_process_doubles_nothing(cache, run_snippet, stopped_child,
                                                        jump):
    # A reporter of another process stopped in its report; a process whose clock jumped
    # judges its claim by its liveness, and reports once it is gone.
    terminate.write_terminate_signal(7, None, "USER", "User cancelled.")
    reporter = stopped_child(STOPPED_REPORTER, cache, 7, env=child_env())
    result = outcome(run_snippet, cache, OTHER_PROCESS, jump)
    assert result == {"reports": [], "answers": [True, True], "there": True}
    reporter.kill()
    reporter.wait(10)
    result = outcome(run_snippet, cache, OTHER_PROCESS, jump)
    assert result["reports"] == [7] and result["answers"] == [True, True]


FRESH_AFTER_A_JUMP = """
jump, at_start = float(sys.argv[2]), sys.argv[3] == "at the start"
if at_start:
    clock.jump = jump                            # before the cancel is written
    terminate.cleanup_old_ts_files()
terminate.write_terminate_signal(7, None, "USER", "User cancelled.")
terminate.cleanup_old_ts_files()
if not at_start:
    clock.jump = jump                            # after it
seen = []
for passed in (1.0, 5.0, 9.5):
    clock.passed = passed
    terminate.cleanup_old_ts_files()
    seen.append(terminate.check_terminate_signal(7, None))
clock.passed = 10.5
terminate.cleanup_old_ts_files()
done(seen=seen, there=there(7))
"""


@pytest.mark.parametrize("jump", [20, 400, 3600, -400])
@pytest.mark.parametrize("when", ["at the start", "after the cancel"])
def test_the_clean_up_gives_every_signal_its_ten_seconds(cache, run_snippet, jump, when):
    # The stages have ten seconds of steady time to see a cancel, whatever the wall clock
    # did; then the clean-up reports it once and removes it.
    result = outcome(run_snippet, cache, FRESH_AFTER_A_JUMP, jump, when)
    assert result == {"seen": [True, True, True], "there": False, "reports": [7]}


MANY_JUMPS = """
for n in range(40):
    clock.jump = 100.0 * (n % 2) + n
    terminate.cleanup_old_ts_files()
terminate.write_terminate_signal(7, None, "USER", "User cancelled.")
clock.passed = 5.0
terminate.cleanup_old_ts_files()
young = there(7)
clock.passed = 10.5
terminate.cleanup_old_ts_files()
done(young=young, there=there(7))
"""


def test_the_account_of_jumps_stays_bounded_and_right(cache, run_snippet):
    result = outcome(run_snippet, cache, MANY_JUMPS)
    assert result == {"young": True, "there": False, "reports": [7]}


def test_without_a_jump_the_age_is_the_wall_clock_s(cache, monkeypatch):
    # Ten seconds by the file's time, as the clean-up always read it.
    reports = []
    monkeypatch.setattr(terminate, "upload_cancel_status",
                        lambda cancel_id, *rest: reports.append(cancel_id) or True)
    for signal_id, seconds in ((1, 9.0), (2, 10.5)):
        terminate.write_terminate_signal(signal_id, None, "USER", "User cancelled.")
        path = signal_file(cache, signal_id)
        then = path.stat().st_mtime - seconds
        __import__("os").utime(path, (then, then))
    terminate.cleanup_old_ts_files()
    assert reports == [2] and signal_file(cache, 1).exists()
