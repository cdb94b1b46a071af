"""msgpack_unpack against a plain-Python version of the same conversion.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_msgpack_unpack.py
The value is an experiment-like tree as an old packer leaves it (raw mode: every text a byte
string), about 5 MB packed. Exits non-zero when the native conversion is not at least 3 times
faster, or when the two disagree.
"""
import os
import random
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))

import msgpack  # noqa: E402

from solvarin_client.utils.msgpack_unpack import msgpack_unpack  # noqa: E402

REQUIRED_RATIO = 3.0
REPEATS = 7


def python_unpack(data):
    if isinstance(data, bytes):
        return data.decode("utf-8")
    if isinstance(data, dict):
        return {python_unpack(k): python_unpack(v) for k, v in data.items()}
    if isinstance(data, list):
        return [python_unpack(item) for item in data]
    return data


def experiment_like(rng, steps):
    def wave(i):
        return {
            "name": f"wave_{i}", "channel": f"Q{i % 8}.xy", "kind": rng.choice(["gauss", "drag", "flat"]),
            "params": {"amp": rng.random(), "width": rng.uniform(10, 40), "phase": 0.0,
                       "tags": ["pi", "calibrated"]},
            "samples": [rng.random() for _ in range(64)],
        }

    def step(i):
        return {
            "index": i, "status": "WAITING",
            "sweep": {"freq": [rng.uniform(4.0, 6.0) for _ in range(40)],
                      "points": list(range(40))},
            "sequence": [wave(i * 4 + k) for k in range(4)],
            "meta": {"note": "auto generated", "levels": [[1, 2], [3, [4, {"deep": "x"}]]]},
        }

    return {"name": "rabi_scan", "group": "fridge_a", "version": 3,
            "options": {"shots": 1024, "readout": ["Q0", "Q1", "Q2"]},
            "steps": [step(i) for i in range(steps)]}


def raw_mode_value():
    packed = msgpack.packb(experiment_like(random.Random(7), 1500), use_bin_type=False)
    return len(packed), msgpack.unpackb(packed, raw=True)


def best_of(func, value):
    """Best time of the conversion alone: each result is dropped after the clock stops."""
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = func(value)
        best = min(best, time.perf_counter() - start)
        del result
    return best


def main():
    size, value = raw_mode_value()
    if msgpack_unpack(value) != python_unpack(value):
        print("FAIL: native and Python conversions differ")
        return 1
    native = best_of(msgpack_unpack, value)
    python = best_of(python_unpack, value)
    ratio = python / native
    print(f"value: {size / 1e6:.1f} MB packed, best of {REPEATS}")
    print(f"msgpack_unpack (native): {native * 1e3:8.2f} ms")
    print(f"plain Python           : {python * 1e3:8.2f} ms")
    print(f"ratio                  : {ratio:8.1f}x (required >= {REQUIRED_RATIO:.0f}x)")
    if ratio < REQUIRED_RATIO:
        print("FAIL: native conversion is not fast enough")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
