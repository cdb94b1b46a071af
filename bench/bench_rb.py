"""Randomized-benchmarking sequences against a plain-numpy transcription of the algorithm.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_rb.py
- 1q: 200 x generate_rb_sequence_1q(1000) against numpy.random.choice, a Python loop of `@`
  over the 24 Clifford matrices, the numpy aligning distance and the two inverse passes;
- 2q: 20 x generate_rb_sequence_2q(100) against the same with numpy.random.randint, a new
  TwoQubitClifford per call and a scan of its 11520 unitaries.
Both sides start from the same seeds; the sequences and inverses must be equal. Prints
numpy time / ours (best of 3) for each; exits non-zero on a difference or a ratio below 10.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-rb-")

import numpy as np  # noqa: E402

from solvarin_client.qc.cliffords import TwoQubitClifford, clifford_gates  # noqa: E402
from solvarin_client.qc.tomography import rb  # noqa: E402

REQUIRED = 10.0


def distance_simple(A, B):
    a_flat, b_flat = A.flatten(), B.flatten()
    for i in range(len(a_flat)):
        if np.abs(a_flat[i]) > 1e-10:
            phase_factor = a_flat[i] / np.abs(a_flat[i])
            if np.abs(b_flat[i]) > 1e-10:
                global_phase = (b_flat[i] / np.abs(b_flat[i])) / phase_factor
                return np.linalg.norm(A - B / global_phase)
    return np.linalg.norm(A - B)


def choose_inverse(candidates, total, identity):
    min_error, best = np.inf, None
    for key, gate in candidates:
        error = distance_simple(gate @ total, identity)
        if error < min_error:
            min_error = error
            if error < 1e-6:
                best = key
    if best is None:
        for key, gate in candidates:
            if distance_simple(gate @ total, identity) == min_error:
                return key
    return best


def numpy_1q(length):
    names = list(clifford_gates.keys())
    sequence = np.random.choice(names, size=length)
    total = np.eye(2, dtype=complex)
    for name in sequence:
        total = clifford_gates[name] @ total
    return sequence, choose_inverse(clifford_gates.items(), total, np.eye(2, dtype=complex))


def numpy_2q(length):
    sequence = np.random.randint(0, 11520, size=length)
    unitaries = TwoQubitClifford()._unitaries()
    total = np.eye(4, dtype=complex)
    for index in sequence:
        total = unitaries[index] @ total
    return sequence, choose_inverse(enumerate(unitaries), total, np.eye(4, dtype=complex))


def timed(fn, calls, length):
    best, results = float("inf"), None
    for _ in range(3):
        np.random.seed(2026)
        start = time.perf_counter()
        out = [fn(length) for _ in range(calls)]
        best = min(best, time.perf_counter() - start)
        results = out
    return best, results


def compare(label, ours, plain, calls, length):
    TwoQubitClifford()  # the group is built once per process, before any timing
    ours_time, ours_out = timed(ours, calls, length)
    plain_time, plain_out = timed(plain, calls, length)
    for (seq_a, inv_a), (seq_b, inv_b) in zip(ours_out, plain_out):
        if not np.array_equal(seq_a, seq_b) or inv_a != inv_b:
            sys.exit(f"{label}: results differ")
    ratio = plain_time / ours_time
    print(f"{label}: numpy {plain_time * 1e3:.1f} ms, ours {ours_time * 1e3:.1f} ms, ratio {ratio:.1f}x")
    return ratio


def main():
    ratios = [compare("1q 200 x length 1000", rb.generate_rb_sequence_1q, numpy_1q, 200, 1000),
              compare("2q 20 x length 100", rb.generate_rb_sequence_2q, numpy_2q, 20, 100)]
    if min(ratios) < REQUIRED:
        sys.exit(f"a ratio is below {REQUIRED}")


if __name__ == "__main__":
    main()
