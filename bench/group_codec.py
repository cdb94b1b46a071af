"""Typed parameter encoding: the group's codec against a plain Python/numpy version.

A space of 5,000 parameters (3,000 scalars of every kind, 1,000 small lists, tuples and
dicts, 200 float arrays of 1,000 values, 40 float arrays of 64x64, 10 int and 10 bool
arrays of 100x100, and 740 more scalars to make up the count) is encoded key by key with `Group.serialize_parameter` and decoded with
one `Group.deserialize_parameter` call; the same work is done by the reference below in
the same run. Texts must be identical and values equal. bench_cloud_fleet_params.py takes
its space and plain codec from here.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/group_codec.py
"""
import json
import random
import sys
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

import numpy as np  # noqa: E402


def wave_package_class():
    """The real WavePackage, or a stand-in while its module is not built."""
    try:
        from solvarin_client.waveform.waveform import WavePackage
        return WavePackage
    except ImportError:
        class WavePackage:
            def serialize(self):
                return {"waves": []}

        stand_in = types.ModuleType("solvarin_client.waveform.waveform")
        stand_in.WavePackage = WavePackage
        sys.modules[stand_in.__name__] = stand_in
        return WavePackage


WavePackage = wave_package_class()
from solvarin_client.group.group import Group  # noqa: E402


# --- the reference: the same rules in plain Python and numpy ----------------------------

def _dumps(value, compact=True):
    if compact:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return json.dumps(value, ensure_ascii=False, indent=2)


def py_serialize(key, value, compact=True):
    if value is None:
        return "", "none"
    if isinstance(value, str):
        return value, "str"
    if isinstance(value, bool):
        return ("True" if value else "False"), "bool"
    if isinstance(value, int):
        return int.__repr__(value), "int"
    if isinstance(value, float):
        return float.__repr__(value), "float"
    if isinstance(value, list):
        return _dumps(value, compact), "list"
    if isinstance(value, tuple):
        return _dumps(value, compact), "tuple"
    if isinstance(value, dict):
        return _dumps(value, compact), "dict"
    if isinstance(value, WavePackage):
        return _dumps(value.serialize(), compact), "wave_package"
    if isinstance(value, complex):
        return complex.__repr__(value), "complex"
    if isinstance(value, np.ndarray):
        return _dumps(value.tolist(), compact), "ndarray"
    raise RuntimeError(f"Unknown parameter type for key `{key}` in experiment space.")


def py_deserialize(keys, values, types_):
    result = {}
    for key, value, tag in zip(keys, values, types_):
        if tag == "none":
            result[key] = None
        elif tag == "str":
            result[key] = value
        elif tag == "int":
            result[key] = int(value)
        elif tag == "float":
            result[key] = float(value)
        elif tag == "bool":
            result[key] = value.lower() == "true"
        elif tag == "list":
            result[key] = list(json.loads(value))
        elif tag == "tuple":
            result[key] = tuple(json.loads(value))
        elif tag == "dict":
            result[key] = dict(json.loads(value))
        elif tag == "complex":
            result[key] = complex(value)
        elif tag == "ndarray":
            result[key] = np.array(json.loads(value))
        else:
            raise RuntimeError(f"Unknown parameter type for key `{key}` in experiment space.")
    return result


# --- the space ----------------------------------------------------------------------------

def make_space(seed=6):
    """The space of 5,000 parameters (51 in a smoke run)."""
    n = harness.size

    rng = random.Random(seed)
    np_rng = np.random.default_rng(seed)
    words = ["qubit", "résonateur", "量子比特", "π-pulse", "drive\tline", "say \"hi\""]
    scalar_makers = [
        lambda i: None,
        lambda i: f"{rng.choice(words)} {i}",
        lambda i: rng.random() < 0.5,
        lambda i: rng.randint(-10**12, 10**12),
        lambda i: rng.uniform(-1e9, 1e9) * 10.0 ** rng.randint(-12, 12),
        lambda i: complex(rng.gauss(0, 5), rng.gauss(0, 5)),
    ]
    space = {}
    for i in range(n(3000 + 740, 37)):
        space[f"/scalar/{i}"] = scalar_makers[i % len(scalar_makers)](i)
    for i in range(n(1000, 9)):
        items = [rng.random(), rng.randint(0, 99), rng.choice(words), None, True]
        kind = i % 3
        if kind == 0:
            space[f"/small/list/{i}"] = items + [[1, 2.5]]
        elif kind == 1:
            space[f"/small/tuple/{i}"] = tuple(items)
        else:
            space[f"/small/dict/{i}"] = {"f": items[0], "n": items[1], "w": items[2],
                                         "nested": {"list": [1, 2, 3], "none": None}}
    for i in range(n(200, 2)):
        space[f"/array/vector/{i}"] = np_rng.normal(size=1000) * 10.0 ** np_rng.integers(-6, 6)
    for i in range(n(40, 1)):
        space[f"/array/matrix/{i}"] = np_rng.normal(size=(64, 64))
    for i in range(n(10, 1)):
        space[f"/array/int/{i}"] = np_rng.integers(-10**6, 10**6, size=(100, 100))
    for i in range(n(10, 1)):
        space[f"/array/bool/{i}"] = np_rng.random((100, 100)) < 0.5
    assert len(space) == n(5000, 51)
    return space


def same(a, b):
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
                and np.array_equal(a, b, equal_nan=a.dtype.kind == "f"))
    return type(a) is type(b) and a == b


def same_values(ours, theirs):
    assert list(ours) == list(theirs), "the decoded keys differ"
    for key in ours:
        assert same(ours[key], theirs[key]), key


def build():
    space = make_space()
    keys = list(space)
    pairs = [Group.serialize_parameter(k, v) for k, v in space.items()]
    texts = [p[0] for p in pairs]
    tags = [p[1] for p in pairs]
    bench = harness.Bench(__file__)
    bench.path("encode 5,000 parameters", lambda: [Group.serialize_parameter(k, v) for k, v in space.items()],
               lambda: [py_serialize(k, v) for k, v in space.items()], rounds=9,
               peer_label="Python: json.dumps, repr, tolist")
    bench.path("decode 5,000 parameters", lambda: Group.deserialize_parameter(keys, texts, tags),
               lambda: py_deserialize(keys, texts, tags), rounds=9, check=same_values,
               peer_label="Python: json.loads, int(), np.array")
    return bench


if __name__ == "__main__":
    harness.main(build)
