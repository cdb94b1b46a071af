"""msgpack_unpack against the plain-Python conversion of the same decoded tree.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_msgpack_unpack.py
The value is an experiment-like tree as an old packer leaves it (raw mode: every text a byte
string), about 5 MB packed; the peer is the recursive conversion a user writes for the job of
`msgpack_unpack`. Both conversions must give the same tree.
"""
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

import msgpack  # noqa: E402

from solvarin_client.utils.msgpack_unpack import msgpack_unpack  # noqa: E402

STEPS = harness.size(1500, 10)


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
    packed = msgpack.packb(experiment_like(random.Random(7), STEPS), use_bin_type=False)
    return msgpack.unpackb(packed, raw=True)


def build():
    value = raw_mode_value()
    bench = harness.Bench(__file__)
    bench.path("conversion of a raw-mode tree", lambda: msgpack_unpack(value),
               lambda: python_unpack(value), peer_label="recursive Python conversion", rounds=7)
    return bench


if __name__ == "__main__":
    harness.main(build)
