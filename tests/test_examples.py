"""The examples run against the build tree as a user would run them."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from terminal_start import foreground

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def test_the_rabi_experiment_runs_end_to_end(tmp_path, build_dir):
    # The output folder is the run's home: the caller's HOME is left as it was.
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, PYTHONPATH=str(build_dir / "python"), HOME=str(home))
    proc = subprocess.run([sys.executable, str(EXAMPLES / "rabi_local.py"), str(tmp_path)],
                          env=env, capture_output=True, text=True, timeout=120, check=True)
    assert list(home.iterdir()) == []
    assert (tmp_path / "solvarin_kx").is_dir()
    lines = proc.stdout.splitlines()
    assert lines[0] == f"Rabi on q01: 21 steps, sweep [21, 1, 1], saved to {tmp_path / 'rabi.vqres'}"
    assert lines[-1] == "pi pulse at amplitude 0.50"
    assert (tmp_path / "rabi.vqres").stat().st_size > 0


def spawned_hosts(pid):
    """The processes `pid` spawned through multiprocessing, as their ids."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and b"spawn_main" in (entry / "cmdline").read_bytes() and \
                    int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry.name))
        except (OSError, ValueError, IndexError):
            continue
    return found


def test_the_local_roads_host_never_takes_ctrl_c(tmp_path, build_dir):
    # Ctrl+C sent to the host alone, again and again from its start on: the road starts it with
    # SIGINT blocked, which the host keeps; it does its work, and the road ends well.
    env = dict(os.environ, PYTHONPATH=str(build_dir / "python"))
    proc = subprocess.Popen(
        foreground([sys.executable, str(EXAMPLES / "local_mode_road.py"), str(tmp_path)]),
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sent = 0
    try:
        deadline = time.monotonic() + 120
        while proc.poll() is None and time.monotonic() < deadline:
            for host in spawned_hosts(proc.pid):
                try:
                    os.kill(host, signal.SIGINT)
                    sent += 1
                except ProcessLookupError:
                    pass
            time.sleep(0.002)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert sent > 0, "the host was never seen"
    assert (proc.returncode, err) == (0, ""), err
    assert "host: uploaded 2 result chunks" in out.splitlines()
