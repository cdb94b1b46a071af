"""state_classification against a plain vectorised numpy version of the same steps.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_state_classification.py
Samples are numpy complex128 arrays scattered with noise around each qubit's two centres.
Path (a), 9 qubits x 100,000 shots, is bound by the classification (no joint correction at 9
qubits); path (b), 8 qubits x 20,000 shots, is the whole call with the joint correction,
where the numpy version projects the corrected populations onto the probability simplex the
same way (sorted prefix sums, the least-squares nearest probability vector). Both must give
the same keys and values.
"""
import sys
from functools import reduce
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

import numpy as np  # noqa: E402

from solvarin_host_client.tools.state_classification import state_classification  # noqa: E402


def numpy_normalization(vec):
    """The Euclidean projection onto {p : p >= 0, sum(p) = 1}: the nearest probability vector."""
    values = np.asarray(vec).flatten().real.astype(np.float64)
    ordered = np.sort(values)[::-1]
    prefix = np.cumsum(ordered)
    candidates = (prefix - 1.0) / np.arange(1, len(values) + 1)
    last = np.nonzero(ordered - candidates > 0)[0][-1]
    return np.maximum(values - candidates[last], 0.0)


def bit_string(k, n):
    return format(k, f"0{n}b")[::-1] if n else "0"


def numpy_state_classification(iq_res, shots, ro_mat_dict):
    qubits = [(key[-3:], value) for key, value in iq_res.items() if key.startswith("full_iq/")]
    n = len(qubits)
    statist = np.zeros(shots, dtype=np.int64)
    res, inverses = {}, []
    for p, (name, samples) in enumerate(qubits):
        cal = ro_mat_dict[name]
        cores = np.array([[cal["core0"][0] + 1j * cal["core0"][1]],
                          [cal["core1"][0] + 1j * cal["core1"][1]]])
        classes = np.argmin(np.abs(np.asarray(samples)[None, :] - cores), axis=0)
        values, counts = np.unique(classes, return_counts=True)
        raw = np.zeros(2)
        raw[values] = counts / shots
        inverse = np.linalg.inv(np.array(cal["mat"], dtype=float).reshape(2, 2))
        inverses.append(inverse)
        single = inverse @ raw
        for s in range(2):
            res[f"state/{name}_pop_{s}"] = [float(single[s])]
            res[f"state_raw/{name}_pop_{s}"] = [float(raw[s])]
        statist += classes << (n - 1 - p)
    states, counts = np.unique(statist, return_counts=True)
    measured = counts / shots
    for k, value in zip(states, measured):
        res["eigen_raw/" + bit_string(k, n)] = [float(value)]
    fitted = measured
    if 1 <= n <= 8:
        population = np.zeros((2 ** n, 1))
        population[states, 0] = measured
        # The inverse of the Kronecker product is the product of the inverses.
        fitted = numpy_normalization(reduce(np.kron, inverses) @ population)[states]
    for k, value in zip(states, fitted):
        res["eigen/" + bit_string(k, n)] = [float(value)]
    return res


def workload(n, shots, seed):
    rng = np.random.default_rng(seed)
    iq, cals = {}, {}
    for p in range(n):
        core0 = [rng.uniform(0.5, 1.5), rng.uniform(-0.5, 0.5)]
        core1 = [-rng.uniform(0.5, 1.5), rng.uniform(-0.5, 0.5)]
        excited = rng.random(shots) < rng.uniform(0.2, 0.8)
        centre = np.where(excited, complex(*core1), complex(*core0))
        noise = rng.normal(scale=0.45, size=shots) + 1j * rng.normal(scale=0.45, size=shots)
        iq[f"full_iq/q{p:02d}"] = centre + noise
        e0, e1 = rng.uniform(0.02, 0.08), rng.uniform(0.04, 0.12)
        cals[f"q{p:02d}"] = {"mat": [1 - e0, e1, e0, 1 - e1], "core0": core0, "core1": core1}
    return iq, shots, cals


def agree(ours, theirs):
    if list(ours) != list(theirs):
        return "the keys differ"
    for key, value in ours.items():
        if abs(value[0] - theirs[key][0]) > 1e-12:
            return f"{key}: {value[0]} against {theirs[key][0]}"
    return None


def build():
    bench = harness.Bench(__file__)
    for label, n, shots in [("(a) 9 qubits x 100,000 shots, no joint correction", 9, 100_000),
                            ("(b) 8 qubits x 20,000 shots, joint correction", 8, 20_000)]:
        args = workload(n, harness.size(shots, 2000), seed=n)
        bench.path(label, lambda args=args: state_classification(*args),
                   lambda args=args: numpy_state_classification(*args),
                   peer_label="numpy (argmin, unique, kron, simplex projection)", check=agree)
    return bench


if __name__ == "__main__":
    harness.main(build)
