"""The signal checks and the signal listing against plain Python doing the same work.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/host/bench_terminate.py

(a) 20,000 check_terminate_signal(exp_id=i) with no signal files (the test every stage makes
before it works on an experiment); plain: get_cache_dir() per call and os.path.exists.
(b) 200 list_terminate_signal() over 500 signal files; plain: os.listdir, then open and
json.load of every ".ts" name. Prints time(plain) / time(built) for each; exits non-zero when
one is below 0.9 or when the two listings differ.
"""
import json
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-terminate-home-")

from solvarin_host_client.utils import local, terminate  # noqa: E402
from solvarin_host_client.utils.local import get_cache_dir  # noqa: E402

MIN_RATIO = 0.9
CHECKS = 20000
LISTINGS = 200
FILES = 500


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


def best_of(rounds, fn):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    cache = Path(os.environ["HOME"]) / "cache"
    cache.mkdir()
    local.set_cache_dir(str(cache))
    failed = False

    plain = best_of(3, lambda: [plain_check(i) for i in range(CHECKS)])
    built = best_of(3, lambda: [terminate.check_terminate_signal(exp_id=i) for i in range(CHECKS)])
    ratio = plain / built
    print(f"(a) {CHECKS} checks without files: plain {plain:.3f} s, built {built:.3f} s, "
          f"plain/built {ratio:.2f}")
    failed |= ratio < MIN_RATIO

    folder = cache / "terminal_signal"
    folder.mkdir()
    for i in range(FILES):
        (folder / f".{i}.ts").write_text(json.dumps({
            "cancel_id": i, "time": time.time(), "type": "USER", "message": "User cancelled.",
            "exp_type": "exp" if i % 2 else "direct", "uploaded": False}))
    if plain_listing() != terminate.list_terminate_signal():
        print("listings differ")
        return 1
    plain = best_of(3, lambda: [plain_listing() for _ in range(LISTINGS)])
    built = best_of(3, lambda: [terminate.list_terminate_signal() for _ in range(LISTINGS)])
    ratio = plain / built
    print(f"(b) {LISTINGS} listings of {FILES} files: plain {plain:.3f} s, built {built:.3f} s, "
          f"plain/built {ratio:.2f}")
    failed |= ratio < MIN_RATIO
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
