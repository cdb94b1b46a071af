"""The benchmark command's options: help and refusals answer at once, running nothing."""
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
