"""The /device/ walk and the hidden flag's call, each in a fresh interpreter, under the
default allocator and under the debug allocator (which fills freed memory, so that a read of
a freed object fails at once instead of by chance)."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

WALK = Path(__file__).with_name("device_walk.py")


@pytest.mark.parametrize("allocator", ["default", "debug"])
@pytest.mark.parametrize("mode, line", [("walk", "walk: 480 calls"),
                                        ("hidden", "hidden: 100 calls")])
def test_device_routes_run_to_their_end(tmp_path, allocator, mode, line):
    env = dict(os.environ, HOME=str(tmp_path), TMPDIR=str(tmp_path))
    env.pop("PYTHONMALLOC", None)
    if allocator == "debug":
        env["PYTHONMALLOC"] = "debug"
    done = subprocess.run([sys.executable, str(WALK), mode], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == line, (done.returncode,
                                                                  done.stderr[-3000:])
