"""The benchmark command's options: help and refusals answer at once, running nothing."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

BENCH_RUN = Path(__file__).resolve().parents[2] / "bench" / "run"


def run(*args):
    return subprocess.run([sys.executable, str(BENCH_RUN), *args], capture_output=True,
                          text=True, timeout=60)


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["--smoke", "--help"]])
def test_help_prints_the_usage(args):
    done = run(*args)
    assert done.returncode == 0
    assert done.stdout.startswith("usage: bench/run [--smoke] [--jobs N] [--markdown] [NAME ...]")
    assert "--smoke     every path once" in done.stdout


@pytest.mark.parametrize("args, complaint", [
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--smoke", "-x", "pusher"], "unrecognized arguments: -x"),
    (["--jobs"], "expected one argument"),
    (["--jobs", "many"], "invalid int value"),
    (["--jobs", "0"], "at least 1"),
])
def test_unknown_or_bad_options_are_refused(args, complaint):
    done = run(*args)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: bench/run")
    assert complaint in done.stderr and done.stdout == ""


sys.path.insert(0, str(BENCH_RUN.parent))
import harness  # noqa: E402


def measured(name, ratio):
    return {"path": name, "peer": "peer", "ours": 1.0, "theirs": ratio, "sense": "peer/ours",
            "ratio": ratio, "rounds": 5, "differs": None}


@pytest.mark.parametrize("first, again, result, failures", [
    (0.96999, None, "MISSED", 1),
    (0.96999, 0.975, "held on its own (first run missed)", 0),
    (0.96999, 0.96, "MISSED in both runs", 1),
    (0.98, 0.5, "held", 0),  # held at once: the second run does not count
])
def test_a_floor_is_missed_only_when_both_runs_miss_it(first, again, result, failures):
    floors = {"x.py": {"p": harness.Floor(">=", 0.97)}}
    report = {"benchmark": "x.py", "paths": [measured("p", first)], "error": None}
    second = None if again is None else {"benchmark": "x.py", "paths": [measured("p", again)],
                                         "error": None}
    assert harness.missed_floors(report, floors) == (["p"] if first < 0.97 else [])
    rows, failed = harness.verdicts(report, floors, again=second)
    assert (rows[0][-1], failed) == (result, failures)
    if result.endswith("(first run missed)") or result.startswith("MISSED in"):
        assert rows[0][5] == f"0.96999, again {again:.3f}"


@pytest.mark.parametrize("ratio, floor, text", [
    (0.96999, 0.97, "0.96999"),   # three decimals would read as the floor
    (0.97, 0.97, "0.970"),        # the floor itself held
    (0.9704, 0.97, "0.9704"),
    (0.8123, 0.9, "0.812"),
    (12.3456, 10, "12.35"),
])
def test_a_ratio_shows_the_digits_that_decide_it(ratio, floor, text):
    assert harness._ratio_text(measured("p", ratio), harness.Floor(">=", floor)) == text


@pytest.mark.parametrize("entry, error", [
    ('">= 0.9 parity"', None),
    ('">= 0.95 parity"', "a parity path's floor is '>= 0.9 parity'"),
    ('"<= 0.9 parity"', "a parity path's floor"),
    ('">= 0.9 parit"', "maybe followed by 'parity'"),
    ('">= x"', "maybe followed by 'parity'"),
])
def test_parity_floors_are_read_or_refused(tmp_path, entry, error):
    table = tmp_path / "floors.toml"
    table.write_text(f'["x.py"]\n"p" = {entry}\n')
    if error is None:
        floor = harness.load_floors(table)["x.py"]["p"]
        assert (floor.op, floor.value, floor.parity, floor.text()) == (">=", 0.9, True,
                                                                       ">= 0.9 parity")
    else:
        with pytest.raises(ValueError, match=error):
            harness.load_floors(table)


def test_a_smoke_run_leaves_the_callers_home_alone(tmp_path):
    # Importing the modules makes the settings folder in HOME: each file gets a HOME of its
    # own, removed after it.
    home = tmp_path / "home"
    home.mkdir()
    done = subprocess.run([sys.executable, str(BENCH_RUN), "--smoke", "bench_cloud_fleet_params"],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, HOME=str(home), TMPDIR=str(tmp_path)))
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1].endswith("; 0 failures")
    assert list(home.iterdir()) == []
    assert [p.name for p in tmp_path.iterdir()] == ["home"]
