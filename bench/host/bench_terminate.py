"""The signal checks and the signal listing against plain Python doing the same work.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/host/bench_terminate.py

(a) 20,000 check_terminate_signal(exp_id=i) with no signal files (the test every stage makes
before it works on an experiment); plain: get_cache_dir() per call and os.path.exists.
(b) 200 list_terminate_signal() over 500 signal files; plain: os.listdir, then open and
json.load of every ".ts" name. The answers must be equal.
"""
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import harness  # noqa: E402

harness.home("bench-terminate-home-")

from solvarin_host_client.utils import local, terminate  # noqa: E402
from solvarin_host_client.utils.local import get_cache_dir  # noqa: E402

CHECKS = harness.size(20000, 20)
LISTINGS = harness.size(200, 2)
FILES = harness.size(500, 5)


def plain_check(exp_id):
    path = os.path.join(get_cache_dir(), "terminal_signal/." + str(exp_id) + ".ts")
    return os.path.exists(path)


def plain_listing():
    folder = os.path.join(get_cache_dir(), "terminal_signal")
    if not os.path.exists(folder):
        os.mkdir(folder)
    listing = {}
    for name in os.listdir(folder):
        if name.endswith(".ts"):
            with open(os.path.join(folder, name), "r", encoding="utf-8") as f:
                listing[name] = json.load(f)
    return listing


def build():
    cache = Path(os.environ["HOME"]) / "cache"
    cache.mkdir()
    local.set_cache_dir(str(cache))
    folder = cache / "terminal_signal"

    def signal_files(side):
        if folder.exists():
            return
        folder.mkdir()
        for i in range(FILES):
            (folder / f".{i}.ts").write_text(json.dumps({
                "cancel_id": i, "time": time.time(), "type": "USER", "message": "User cancelled.",
                "exp_type": "exp" if i % 2 else "direct", "uploaded": False}))

    bench = harness.Bench(__file__)
    bench.path("(a) 20,000 checks without files",
               lambda: [terminate.check_terminate_signal(exp_id=i) for i in range(CHECKS)],
               lambda: [plain_check(i) for i in range(CHECKS)],
               peer_label="get_cache_dir() and os.path.exists")
    bench.path("(b) 200 listings of 500 files",
               lambda: [terminate.list_terminate_signal() for _ in range(LISTINGS)],
               lambda: [plain_listing() for _ in range(LISTINGS)], setup=signal_files,
               peer_label="os.listdir, open and json.load")
    return bench


if __name__ == "__main__":
    harness.main(build)
