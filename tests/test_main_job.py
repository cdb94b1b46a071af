"""The main job: the Rabi example's whole road (local mode, a measurement host on threads,
fit written back into the space), run in a child process with a private HOME and data
folder, checked from local.db and the files it leaves."""
import contextlib
import json
import os
import queue
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from child_sources import STOPPED_HOLDER
from solvarin_client.experiment.result import Result

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "rabi_host_local.py"
TRUE_X_PI = 0.42


def example_command(build_dir, home, data, *extra, prefix=(), script=EXAMPLE):
    env = dict(os.environ, PYTHONPATH=str(build_dir / "python"), HOME=str(home))
    return [*prefix, sys.executable, str(script), str(data), *extra], env


def run_example(build_dir, home, data, *extra, prefix=(), script=EXAMPLE):
    command, env = example_command(build_dir, home, data, *extra, prefix=prefix, script=script)
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=90,
                          cwd=str(home))


def database(data):
    path = data / "solvarin_kx" / "local_store" / "solvarin_local" / "local.db"
    conn = sqlite3.connect(path)
    conn.row_factory = sqlite3.Row
    return conn


def job_runs(conn):
    return conn.execute("SELECT job_run_id, status FROM job_run ORDER BY job_run_id").fetchall()


def pulled(data, eid):
    return Result.load_from_file(str(data / f"rabi_{eid}.vqres"))


def whole_pieces(conn, eid):
    """The run's pieces, checked to be those of one attempt: numbered from 0, following each
    other from step 0 to step 40, the last one final."""
    pieces = conn.execute(
        "SELECT piece_id, piece_start, piece_end, piece_status, final_piece FROM job_run_result"
        " WHERE job_run_id = ? ORDER BY piece_id", (eid,)).fetchall()
    assert [p["piece_id"] for p in pieces] == list(range(len(pieces)))
    assert pieces[0]["piece_start"] == 0 and pieces[-1]["piece_end"] == 40
    assert [p["piece_start"] for p in pieces[1:]] == [p["piece_end"] + 1 for p in pieces[:-1]]
    assert [bool(int(p["final_piece"])) for p in pieces] == [False] * (len(pieces) - 1) + [True]
    return pieces


@pytest.fixture
def folders(tmp_path):
    home, data = tmp_path / "home", tmp_path / "data"
    home.mkdir()
    return home, data


def test_the_road_end_to_end_and_a_second_run(build_dir, folders):
    home, data = folders
    proc = run_example(build_dir, home, data)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    stages = [line for line in proc.stdout.splitlines() if re.match(r"\[\d/5\]", line)]
    assert [line[:5] for line in stages] == [f"[{n}/5]" for n in range(1, 6)]
    fit = float(re.search(r"Fitted pi-pulse amplitude: (\S+)", proc.stdout).group(1))
    assert abs(fit - TRUE_X_PI) / TRUE_X_PI < 0.02
    assert not (home / "solvarin_kx").exists()  # the data folder is the run's only home

    with database(data) as conn:
        (run,) = job_runs(conn)
        eid = run["job_run_id"]
        assert run["status"] == "COMPLETE"
        assert whole_pieces(conn, eid)[-1]["piece_status"] == "COMPLETE"

        # The pusher files a preview of every run; the fitter's result is the one whose
        # table carries the parameter change.
        fitting = conn.execute(
            "SELECT big.uri AS figure, data.uri AS table_file FROM fitting_result r"
            " JOIN fitting_result_mapping m ON m.fitting_result_id = r.fitting_result_id"
            " JOIN resource big ON big.resource_id = r.big_picture_id"
            " JOIN resource data ON data.resource_id = r.data_id WHERE m.job_run_id = ?",
            (eid,)).fetchall()
        ours = [f for f in fitting if "/q01/drive/amp" in Path(f["table_file"]).read_text()]
        assert len(ours) == 1
        uri = ours[0]["figure"]
        versions = conn.execute(
            "SELECT v, experiment_id FROM full_parameter WHERE k_full = '/q01/drive/amp'"
            " ORDER BY timestamp, parameter_id").fetchall()
    with Image.open(uri) as image:
        assert image.format == "PNG"
        colours = image.convert("RGB").getcolors(maxcolors=1 << 20)
        assert colours is None or len(colours) > 1
    assert len(versions) == 2 and float(versions[0]["v"]) == 0.5
    assert versions[-1]["experiment_id"] == eid and float(versions[-1]["v"]) == fit

    result = pulled(data, eid)
    assert (result.item_id_start, result.item_id_end) == (0, 40)
    amps = np.linspace(0, 1, 41)
    expected = 0.05 + 0.8 * np.sin(np.pi * amps / (2 * TRUE_X_PI)) ** 2
    measured = np.asarray(result["avg_iq/q01_i"].reshape(), float).ravel()
    assert np.max(np.abs(measured - expected)) < 0.06  # each step where the sweep puts it

    again = run_example(build_dir, home, data)
    assert again.returncode == 0, again.stdout + again.stderr
    with database(data) as conn:
        runs = job_runs(conn)
    assert [r["status"] for r in runs] == ["COMPLETE", "COMPLETE"]
    assert "/q01/drive/amp = " + repr(fit) in again.stdout  # starts from the fitted version


def test_cancel_after_five_steps(build_dir, folders):
    home, data = folders
    proc = run_example(build_dir, home, data, "--cancel-after", "5")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "cancelled" in proc.stdout
    with database(data) as conn:
        (run,) = job_runs(conn)
        assert run["status"] == "CANCELED"
        progress = json.loads(conn.execute("SELECT progress FROM job_run").fetchone()[0])
        pieces = conn.execute(
            "SELECT piece_start, piece_end, piece_status, final_piece, resource_id"
            " FROM job_run_result WHERE job_run_id = ? ORDER BY piece_id",
            (run["job_run_id"],)).fetchall()
    done = int(progress["progress"].split("/")[0])
    assert 5 <= done < 41
    # The steps run before the cancel took hold reach the service: the pieces follow each
    # other from step 0, and a last piece sent after the cancel says so.
    assert pieces[0]["piece_start"] == 0
    assert [p["piece_start"] for p in pieces[1:]] == [p["piece_end"] + 1 for p in pieces[:-1]]
    assert not any(int(p["final_piece"]) for p in pieces[:-1])
    if int(pieces[-1]["final_piece"]):
        assert pieces[-1]["piece_status"] == "CANCELED"
    ran = int(re.search(r"(\d+) run on the qubit", proc.stdout).group(1))
    assert pieces[-1]["piece_end"] + 1 >= ran - 2  # at most the steps in flight are dropped
    assert len({p["resource_id"] for p in pieces}) == 1  # one stored result holds them all
    result = pulled(data, run["job_run_id"])
    assert result.item_id_end is not None and result.item_id_end + 1 < 41
    # Pulled once the host had sent its last steps: the saved result holds all of them.
    assert result.item_id_end == pieces[-1]["piece_end"]
    assert f"ended CANCELED: {result.item_id_end + 1} steps pulled" in proc.stdout


@pytest.mark.parametrize("count", ["30", "36", "41"])
def test_a_cancel_sent_too_late_is_no_error(build_dir, folders, count):
    # The cancel goes out at a late progress report: the run may complete before it takes
    # effect, and is then saved and fitted like any complete run.
    home, data = folders
    proc = run_example(build_dir, home, data, "--cancel-after", count)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == ""
    with database(data) as conn:
        (run,) = job_runs(conn)
    eid = run["job_run_id"]
    late = f"      run {eid} completed before its cancel took effect"
    if run["status"] == "COMPLETE":
        assert proc.stdout.splitlines().count(late) == 1
        assert re.search(r"^Fitted pi-pulse amplitude: \S+$", proc.stdout, re.M)
        assert (data / f"rabi_fit_{eid}.png").is_file()
    else:
        assert run["status"] == "CANCELED" and late not in proc.stdout
        assert f"Run {eid} was cancelled as asked." in proc.stdout
    assert (data / f"rabi_{eid}.vqres").is_file()


def test_a_cancelled_run_hears_of_its_cancel_once(build_dir, folders):
    # Each run cancels its own; the hosts that follow on the same folder find the signals
    # of the ended runs, first young (within 10 s), then old enough for the clean-up.
    home, data = folders
    for n in range(2):
        proc = run_example(build_dir, home, data, "--cancel-after", "5")
        assert proc.returncode == 0, proc.stdout + proc.stderr
    # A signal the second host found old and marked is already gone (a slow machine).
    signals = sorted((data / "host_cache" / "terminal_signal").glob(".*.ts"))
    assert {s.name for s in signals} <= {".1.ts", ".2.ts"}
    for signal in signals:
        past = signal.stat().st_mtime - 60
        os.utime(signal, (past, past))
    proc = run_example(build_dir, home, data)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with database(data) as conn:
        assert [r["status"] for r in job_runs(conn)] == ["CANCELED", "CANCELED", "COMPLETE"]
        messages = conn.execute("SELECT job_run_id, message FROM job_run_message"
                                " ORDER BY message_id").fetchall()
    assert [tuple(m) for m in messages] == [(1, "User cancelled."), (2, "User cancelled.")]
    assert not any((data / "host_cache" / "terminal_signal").glob(".*.ts"))


@contextlib.contextmanager
def two_copies(build_dir, home, data):
    """Two copies of the example started on one data folder; killed if still running after."""
    procs = []
    try:
        for _ in range(2):
            command, env = example_command(build_dir, home, data)
            procs.append(subprocess.Popen(command, env=env, cwd=str(home), text=True,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        yield procs
    finally:
        for proc in procs:
            proc.kill()
            proc.wait(timeout=20)


def test_two_copies_on_one_folder_both_complete(build_dir, folders):
    # Each copy's host takes whatever run of the group is queued, the other copy's too, and
    # the first copy to end stops its host: the runs that host took and did not finish go
    # back to the queue, and the other copy's host runs them.
    home, data = folders
    with two_copies(build_dir, home, data) as procs:
        outputs = [proc.communicate(timeout=90) for proc in procs]
    for proc, (out, err) in zip(procs, outputs):
        assert proc.returncode == 0, out + err
    with database(data) as conn:
        assert [tuple(r) for r in job_runs(conn)] == [(1, "COMPLETE"), (2, "COMPLETE")]
        for eid in (1, 2):
            whole_pieces(conn, eid)


def wait_for_line(proc, prefix, timeout):
    """Reads the child's output until a line starting with `prefix`, for at most `timeout` s."""
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout] + [lines.put("")],
                     daemon=True).start()
    deadline = time.monotonic() + timeout
    while True:
        line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        assert line, f"the child ended before a line {prefix!r}"
        if line.startswith(prefix):
            return line


def test_a_killed_copy_strands_no_run(build_dir, folders):
    # Two copies on one folder, one killed about a second after its experiment went in: its
    # host may hold either run (each host takes what the group has queued). The survivor's
    # host hands back what the dead process held and completes its own run; a later copy
    # takes the dead one's run. It takes it first (the oldest queued run goes first), but
    # when its own is taken before the dead one's record was handed on, its own is handed on
    # first (the newest record first) and the dead one's is handed back at its stop, never
    # started: the copy after it takes it again. Three later copies at most.
    home, data = folders
    with two_copies(build_dir, home, data) as (victim, survivor):
        wait_for_line(victim, "[3/5]", 60)
        time.sleep(1.0)
        victim.kill()
        victim.wait(timeout=20)
        out, err = survivor.communicate(timeout=90)
    assert survivor.returncode == 0, out + err
    for later_copies in range(1, 4):
        later = run_example(build_dir, home, data)
        assert later.returncode == 0, later.stdout + later.stderr
        with database(data) as conn:
            statuses = [r["status"] for r in job_runs(conn)]
        # None stranded: each of the copies' runs completed, or queued again for the next.
        assert "COMPLETE" in statuses[:2] and statuses[2:] == ["COMPLETE"] * later_copies
        assert set(statuses[:2]) <= {"COMPLETE", "SERVICE_PENDING"}, statuses
        if statuses[:2] == ["COMPLETE"] * 2:
            break
    with database(data) as conn:
        assert [r["status"] for r in job_runs(conn)] == ["COMPLETE"] * (2 + later_copies)
        for run in job_runs(conn):
            whole_pieces(conn, run["job_run_id"])
    # One line for each run taken from the dead host, in the log of the host that took it.
    logged = re.findall(r"Took job run (\d+) .* is gone; the run starts afresh here",
                        (data / "host.log").read_text())
    assert len(logged) == len(set(logged))


# A host stopped while it runs the one queued run, then a second host: the second finishes it.
HOST_STOPPED_MID_RUN = """
import runpy, sys, time
from pathlib import Path

ex = runpy.run_path(EXAMPLE, run_name="rabi_host_local")
data = ex["prepare_home"](Path(sys.argv[1]))
fleet = ex["open_space"]()
eid = fleet.submit_exp(ex["rabi_experiment"](fleet))
first = ex["Host"](data / "host_cache", data / "host.log")
first.start()
deadline = time.monotonic() + 20
while (ex["progress_line"](fleet.get_experiment_status(eid)) or (0,))[0] < 8:
    assert time.monotonic() < deadline, "the first host ran no steps"
    time.sleep(0.01)
assert first.stop() == []
print("after the stop:", fleet.get_experiment_status(eid)["status"], flush=True)
second = ex["Host"](data / "host_cache", data / "host.log")
second.start()
try:
    status, _ = ex["follow"](fleet, eid, None, timeout=15)
finally:
    assert second.stop() == []
result = fleet.pull_result(eid)
print("ended:", status, result.item_id_start, result.item_id_end, flush=True)
"""


def test_a_host_stopped_mid_run_hands_the_run_to_the_next(build_dir, folders, tmp_path):
    home, data = folders
    script = tmp_path / "host_stopped_mid_run.py"
    script.write_text(HOST_STOPPED_MID_RUN.replace("EXAMPLE", repr(str(EXAMPLE))))
    proc = run_example(build_dir, home, data, script=script)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    ours = [line for line in proc.stdout.splitlines() if line.startswith(("after", "ended"))]
    assert ours == ["after the stop: SERVICE_PENDING", "ended: COMPLETE 0 40"]
    assert (data / "host.log").read_text().count(
        "Handed back job run 1 (RUNNING): the host stopped before it ended; another host "
        "takes it.") == 1
    with database(data) as conn:
        assert [tuple(r) for r in job_runs(conn)] == [(1, "COMPLETE")]
        # The first host's pieces went with the hand-back; those of the second hold the run.
        whole_pieces(conn, 1)


def stopped_holder(path):
    """A child process holding the lock of the signal `path`, stopped (SIGSTOP, as Ctrl+Z
    stops it)."""
    holder = subprocess.Popen([sys.executable, "-c", STOPPED_HOLDER, str(path)],
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    deadline = time.monotonic() + 20
    while open(f"/proc/{holder.pid}/stat").read().rsplit(")", 1)[1].split()[0] != "T":
        assert time.monotonic() < deadline
        time.sleep(0.01)
    return holder


def stored_messages(data):
    with database(data) as conn:
        return [tuple(m) for m in conn.execute("SELECT job_run_id, message FROM job_run_message"
                                               " ORDER BY message_id")]


# The example, its run's own cancel held from the moment it appears: the puller's write is
# made here, the signal staged and locked by a stopped child first and then renamed into
# place, so that no report can come before the holder (its pid written to HOLDER_PID).
HOLDING_THE_CANCEL = """
import json, os, runpy, subprocess, sys, time
from solvarin_host_client.workers import puller

write = puller.write_terminate_signal
held = []

def write_and_hold(exp_id, direct_exp_id, terminate_type, message=""):
    folder = os.path.join(sys.argv[1], "host_cache", "terminal_signal")
    path = os.path.join(folder, f".{exp_id}.ts")
    if held or direct_exp_id is not None or os.path.exists(path):
        return write(exp_id, direct_exp_id, terminate_type, message)
    os.makedirs(folder, exist_ok=True)
    staged = path + ".staged"
    with open(staged, "w") as out:
        json.dump({"cancel_id": exp_id, "time": time.time(), "type": terminate_type,
                   "message": message, "exp_type": "exp", "uploaded": False}, out)
    # None of the example's output: the stopped holder outlives it.
    holder = subprocess.Popen([sys.executable, "-c", STOPPED_HOLDER, staged], text=True,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    assert holder.stdout.readline() == "held\\n"
    while open(f"/proc/{holder.pid}/stat").read().rsplit(")", 1)[1].split()[0] != "T":
        time.sleep(0.01)
    with open(HOLDER_PID, "w") as out:
        out.write(str(holder.pid))
    held.append(holder)
    os.rename(staged, path)

puller.write_terminate_signal = write_and_hold
sys.argv = [EXAMPLE] + sys.argv[1:]
runpy.run_path(EXAMPLE, run_name="__main__")
"""


@pytest.mark.parametrize("held", ["an earlier run's signal", "the run's own signal"])
def test_a_stopped_holder_of_a_signal_lock_stops_no_run(build_dir, folders, tmp_path, held):
    # A lock holder stopped by Ctrl+Z, a debugger or a frozen container: the host hands out
    # and finishes the run; a cancel whose lock is held is reported once the holder is gone.
    home, data = folders
    signals = data / "host_cache" / "terminal_signal"
    signals.mkdir(parents=True)
    own = held == "the run's own signal"
    target = signals / (".1.ts" if own else ".9.ts")
    holder_pid = tmp_path / "holder.pid"
    script = EXAMPLE
    if own:
        script = tmp_path / "holding_the_cancel.py"
        script.write_text(HOLDING_THE_CANCEL.replace("STOPPED_HOLDER", repr(STOPPED_HOLDER))
                          .replace("HOLDER_PID", repr(str(holder_pid)))
                          .replace("EXAMPLE", repr(str(EXAMPLE))))
    else:
        target.write_text(json.dumps({"cancel_id": 9, "time": time.time() - 60, "type": "USER",
                                      "message": "", "exp_type": "exp", "uploaded": False}))
        past = time.time() - 60
        os.utime(target, (past, past))
        holder_pid.write_text(str(stopped_holder(target).pid))
    try:
        proc = run_example(build_dir, home, data, "--cancel-after", "5", script=script)
    finally:
        if holder_pid.exists():
            os.kill(int(holder_pid.read_text()), signal.SIGKILL)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with database(data) as conn:
        assert [r["status"] for r in job_runs(conn)] == ["CANCELED"]
    log = (data / "host.log").read_text()
    assert log.count(f"The lock of signal {target} is held elsewhere: its report is left to "
                     "a later check.") == 1
    if not own:
        assert stored_messages(data) == [(1, "User cancelled.")]
        return
    # The run ended (its pusher set it CANCELED) while its signal's lock was held: the
    # message waits in the signal, and the host that follows, the holder gone, stores it.
    assert stored_messages(data) == [] and not json.loads(target.read_text())["uploaded"]
    past = target.stat().st_mtime - 60
    os.utime(target, (past, past))
    proc = run_example(build_dir, home, data)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with database(data) as conn:
        assert [r["status"] for r in job_runs(conn)] == ["CANCELED", "COMPLETE"]
    assert stored_messages(data) == [(1, "User cancelled.")]
    # Reported by its puller (the record's time is young) and marked, or by its clean-up.
    assert all(json.loads(s.read_text())["uploaded"] for s in signals.iterdir())
    assert {s.name for s in signals.iterdir()} <= {".1.ts"}


REFUSING_FOLDER = """
import errno, os, runpy, sys, types
from solvarin_host_client.utils import terminate

def flock(fd, operation):   # as a file system that takes no locks answers
    raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))

terminate.fcntl = types.SimpleNamespace(flock=flock)
sys.argv = [EXAMPLE] + sys.argv[1:]
runpy.run_path(EXAMPLE, run_name="__main__")
"""


def test_a_folder_that_takes_no_locks_still_stores_the_message_once(build_dir, folders,
                                                                     tmp_path):
    home, data = folders
    script = tmp_path / "refusing_folder.py"
    script.write_text(REFUSING_FOLDER.replace("EXAMPLE", repr(str(EXAMPLE))))
    proc = run_example(build_dir, home, data, "--cancel-after", "5", script=script)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with database(data) as conn:
        assert [r["status"] for r in job_runs(conn)] == ["CANCELED"]
    assert stored_messages(data) == [(1, "User cancelled.")]
    folder = data / "host_cache" / "terminal_signal"
    assert (data / "host.log").read_text().count(
        f"The signal folder {folder} takes no locks (No locks available): signals are "
        "reported without them.") == 1


# The example with the signal module's clock replaced: JUMP seconds added to its wall clock
# from the start ("start"), or once the run's cancel is claimed, its report taking a second
# ("report").
JUMPING_CLOCK = """
import os, runpy, sys, threading, time
from solvarin_host_client.utils import terminate

real = time.time
shift = [0.0]

class Clock:
    def time(self):
        return real() + shift[0]
    def __getattr__(self, name):
        return getattr(time, name)

terminate.time = Clock()
if WHEN == "start":
    shift[0] = JUMP
else:
    signal_path = os.path.join(sys.argv[1], "host_cache", "terminal_signal", ".1.ts")
    def jump_once_claimed():
        while True:
            try:
                if "claim" in open(signal_path).read():
                    shift[0] = JUMP
                    return
            except OSError:
                pass
            time.sleep(0.0005)
    threading.Thread(target=jump_once_claimed, daemon=True).start()
    report = terminate.upload_cancel_status
    def slow_report(*args, **kwargs):
        time.sleep(1.0)
        return report(*args, **kwargs)
    terminate.upload_cancel_status = slow_report
sys.argv = [EXAMPLE] + sys.argv[1:]
runpy.run_path(EXAMPLE, run_name="__main__")
"""


@pytest.mark.parametrize("case", ["a folder named like a signal", "a folder as a lock file",
                                  "+400 s during the report", "-400 s during the report",
                                  "+20 s at the start"])
def test_odd_entries_and_clock_jumps_leave_one_message(build_dir, folders, tmp_path, case):
    # Whatever else the signal folder holds, however the clock jumps: the run is handed out
    # and ends, and its cancel is stored once.
    home, data = folders
    signals = data / "host_cache" / "terminal_signal"
    signals.mkdir(parents=True)
    script = EXAMPLE
    if case == "a folder named like a signal":
        (signals / ".99.ts").mkdir()
    elif case == "a folder as a lock file":
        (signals / ".1.ts.lock").mkdir()
    else:
        jump, when = float(case.split()[0]), case.split()[-1]
        script = tmp_path / "jumping_clock.py"
        script.write_text(JUMPING_CLOCK.replace("WHEN", repr(when)).replace("JUMP", repr(jump))
                          .replace("EXAMPLE", repr(str(EXAMPLE))))
    proc = run_example(build_dir, home, data, "--cancel-after", "5", script=script)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with database(data) as conn:
        assert [r["status"] for r in job_runs(conn)] == ["CANCELED"]
    assert stored_messages(data) == [(1, "User cancelled.")]


def test_a_relative_folder_is_the_callers(build_dir, folders):
    home, _ = folders
    proc = run_example(build_dir, home, Path("runs") / "first", "--cancel-after", "1")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines()[0] == f"data folder: {home / 'runs' / 'first'}"
    assert (home / "runs" / "first" / "rabi_1.vqres").is_file()


@pytest.mark.parametrize("count", ["0", "-3", "x", "2.5"])
def test_a_count_below_one_is_refused(build_dir, folders, count):
    home, data = folders
    proc = run_example(build_dir, home, data, "--cancel-after", count)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.startswith("usage: ") and "--cancel-after" in proc.stderr.splitlines()[-1]
    assert not data.exists()


def read_only(folder):
    """The example's command run with `folder` mounted read-only, in a mount namespace of its
    own, so that the mount ends with the child (a read-only mount stops root too)."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not available")
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no user and mount namespaces here")
    return ["unshare", "-rm", "sh", "-c", 'mount --bind -o ro "$1" "$1" && shift && exec "$@"',
            "sh", str(folder)]


def tree(folder):
    return {str(p.relative_to(folder)): (p.stat().st_size, p.stat().st_mtime_ns)
            for p in folder.rglob("*")}


@pytest.mark.parametrize("case", ["read-only", "a file"])
def test_a_folder_it_cannot_use_is_one_line(build_dir, folders, case):
    home, data = folders
    prefix = []
    if case == "read-only":
        proc = run_example(build_dir, home, data, "--cancel-after", "1")
        assert proc.returncode == 0, proc.stdout + proc.stderr
        prefix = read_only(data)
        before = tree(data)
    else:
        data.write_text("not a folder")
    proc = run_example(build_dir, home, data, prefix=prefix)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stdout == f"data folder: {data}\n"
    (line,) = proc.stderr.splitlines()
    if case == "read-only":
        assert line == f"error: StageError: the data folder cannot be written: {data}"
        assert tree(data) == before
    else:
        assert line.startswith("error: NotADirectoryError: ")
    assert not (home / "solvarin_kx").exists()


def test_a_cancel_that_cannot_be_written_is_said_in_one_line(build_dir, folders):
    # The host's signal folder is read-only: its puller cannot write the run's cancel, so no
    # stage hears of it. The example says so, then tells the run's end as it came.
    home, data = folders
    signals = data / "host_cache" / "terminal_signal"
    signals.mkdir(parents=True)
    proc = run_example(build_dir, home, data, "--cancel-after", "5", prefix=read_only(signals))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with database(data) as conn:
        (run,) = job_runs(conn)
    eid = run["job_run_id"]
    assert run["status"] == "COMPLETE"
    lines = proc.stdout.splitlines()
    # Not the line of a cancel that came late ("completed before its cancel took effect").
    (said,) = [line for line in lines if "its cancel" in line]
    assert said.startswith(f"      run {eid}: its cancel could not be written: [Errno 30] "
                           f"Read-only file system: '{signals}/")
    ended = f"      run {eid} ended COMPLETE: 41 steps pulled, 41 run on the qubit"
    assert lines[lines.index(said) + 1] == ended
    assert re.search(r"^Fitted pi-pulse amplitude: \S+$", proc.stdout, re.M)
    assert proc.stderr == ""
