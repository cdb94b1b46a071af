"""The update cache's canonical form of a float64 array against the plain-Python rule.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_device_registry.py
`_canonicalize_update_cache_value` of a 10**6-element float64 array beside
`[float(format(float(v), ".12g")) for v in a.tolist()]`, best of 5 each. Prints Python time /
ours; exits non-zero when the results differ or the ratio is below 2.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-device-registry-")

import numpy as np  # noqa: E402

from solvarin_host_client.utils.device_registry import (  # noqa: E402
    _canonicalize_update_cache_value)

REQUIRED = 2.0
REPEATS = 5


def python_rule(a):
    return [float(format(float(v), ".12g")) for v in a.tolist()]


def best_of(fn, a):
    best, result = float("inf"), None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = fn(a)
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    rng = np.random.default_rng(7)
    a = rng.normal(size=10**6) * 10.0 ** rng.integers(-8, 9, size=10**6)
    ours, native = best_of(_canonicalize_update_cache_value, a)
    theirs, plain = best_of(python_rule, a)
    if native != plain:
        print("results differ")
        return 1
    ratio = theirs / ours
    print(f"canonical form of 10**6 float64: ours {ours * 1e3:.1f} ms, "
          f"Python {theirs * 1e3:.1f} ms, ratio {ratio:.1f}x (floor {REQUIRED}x)")
    return 0 if ratio >= REQUIRED else 1


if __name__ == "__main__":
    sys.exit(main())
