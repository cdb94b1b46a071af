"""The update cache's canonical form of a float64 array against the plain-Python rule.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_device_registry.py
`_canonicalize_update_cache_value` of a 10**6-element float64 array beside
`[float(format(float(v), ".12g")) for v in a.tolist()]`; the lists must be equal.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.home("bench-device-registry-")

import numpy as np  # noqa: E402

from solvarin_host_client.utils.device_registry import (  # noqa: E402
    _canonicalize_update_cache_value)

VALUES = harness.size(10**6, 1000)


def python_rule(a):
    return [float(format(float(v), ".12g")) for v in a.tolist()]


def build():
    rng = np.random.default_rng(7)
    a = rng.normal(size=VALUES) * 10.0 ** rng.integers(-8, 9, size=VALUES)
    bench = harness.Bench(__file__)
    bench.path("canonical form of 10**6 float64", lambda: _canonicalize_update_cache_value(a),
               lambda: python_rule(a), peer_label="list comprehension of format(v, '.12g')")
    return bench


if __name__ == "__main__":
    harness.main(build)
