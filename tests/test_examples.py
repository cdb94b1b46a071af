"""The examples run against the build tree as a user would run them."""
import os
import subprocess
import sys
from pathlib import Path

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
