"""state_classification against a plain vectorised numpy version of the same steps.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_state_classification.py
Samples are numpy complex128 arrays scattered with noise around each qubit's two centres.
Phase (a), 9 qubits x 100,000 shots, is bound by the classification (no joint fit at 9
qubits); phase (b), 8 qubits x 20,000 shots, is the whole call with the joint correction,
where the numpy version makes the constrained SLSQP fit. Best of 5 each. Exits non-zero when a
ratio falls short (4x and 20x) or when the two versions disagree.
"""
import os
import sys
import time
from functools import reduce
from pathlib import Path

import numpy as np
import scipy.optimize

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))

from solvarin_host_client.tools.state_classification import state_classification  # noqa: E402

REPEATS = 5


def numpy_normalization(vec):
    rho = np.diag(vec.flatten())
    rho = 0.5 * (rho + rho.conj().T)
    ps, psi = np.linalg.eigh(rho)
    n = ps.shape[0]
    bounds = [(0.0, 1.01)] * n
    x0 = ps.copy()
    x0[x0 < 0.0] = 0.0
    x0 = x0 / np.sum(x0)
    cons = {"type": "eq", "fun": lambda p: np.sum(p) - 1}
    res = scipy.optimize.minimize(lambda p: np.sum(np.abs(p - ps) ** 2), x0, method="SLSQP",
                                  constraints=cons, bounds=bounds)
    return np.diag(reduce(np.dot, [psi, np.diag(res.x), psi.conj().T]))


def bit_string(k, n):
    return format(k, f"0{n}b")[::-1] if n else "0"


def numpy_state_classification(iq_res, shots, ro_mat_dict):
    qubits = [(key[-3:], value) for key, value in iq_res.items() if key.startswith("full_iq/")]
    n = len(qubits)
    statist = np.zeros(shots, dtype=np.int64)
    res, mats = {}, []
    for p, (name, samples) in enumerate(qubits):
        cal = ro_mat_dict[name]
        cores = np.array([[cal["core0"][0] + 1j * cal["core0"][1]],
                          [cal["core1"][0] + 1j * cal["core1"][1]]])
        classes = np.argmin(np.abs(np.asarray(samples)[None, :] - cores), axis=0)
        values, counts = np.unique(classes, return_counts=True)
        raw = np.zeros(2)
        raw[values] = counts / shots
        mat = np.array(cal["mat"], dtype=float).reshape(2, 2)
        mats.append(mat)
        single = np.linalg.inv(mat) @ raw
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
        total = reduce(np.kron, mats)
        fitted = numpy_normalization(np.linalg.inv(total) @ population)[states]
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


def best_of(fn, args):
    best, result = float("inf"), None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def agree(ours, theirs):
    if list(ours) != list(theirs):
        return "the keys differ"
    for key, value in ours.items():
        tolerance = 1e-3 if key.startswith("eigen/") else 1e-12
        if abs(value[0] - theirs[key][0]) > tolerance:
            return f"{key}: {value[0]} against {theirs[key][0]}"
    return None


def main():
    failures = []
    for label, n, shots, required in [("(a) 9 qubits x 100,000 shots, no joint fit", 9, 100_000, 4),
                                       ("(b) 8 qubits x 20,000 shots, joint correction", 8, 20_000, 20)]:
        args = workload(n, shots, seed=n)
        ours_time, ours = best_of(state_classification, args)
        numpy_time, theirs = best_of(numpy_state_classification, args)
        ratio = numpy_time / ours_time
        print(f"{label}: ours {ours_time * 1e3:.2f} ms, numpy {numpy_time * 1e3:.2f} ms, "
              f"ratio {ratio:.1f}x (required {required}x)")
        if (difference := agree(ours, theirs)) is not None:
            failures.append(f"{label}: results differ, {difference}")
        if ratio < required:
            failures.append(f"{label}: ratio {ratio:.1f}x below {required}x")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
