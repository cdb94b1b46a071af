"""Randomized-benchmarking sequences against plain numpy doing the same job.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_rb.py
- 1q: 200 x generate_rb_sequence_1q(1000) against numpy.random.choice, a Python loop of `@`
  over the 24 Clifford matrices, the numpy aligning distance and the two inverse passes;
- 2q: 20 x generate_rb_sequence_2q(100) against what a user writes for the same job: the same
  numpy.random.randint draw, a new TwoQubitClifford per call (as the generator makes one),
  a Python loop of `@` over its unitaries, and the inverse found in a dict from each element's
  phase-canonical unitary to its index (built once per process).
Both sides start from the same seed; the sequences and inverses must be equal, and each
two-qubit inverse must undo its sequence. A TwoQubitClifford construction's own cost is
printed beside the ratio: both sides pay it on every two-qubit call.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.home("bench-rb-")

import numpy as np  # noqa: E402

from solvarin_client.qc.cliffords import TwoQubitClifford, clifford_gates  # noqa: E402
from solvarin_client.qc.tomography import rb  # noqa: E402

ONE = (harness.size(200, 5), harness.size(1000, 20))  # calls, length
TWO = (harness.size(20, 2), harness.size(100, 5))
GROUP_ORDER = 11520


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


def canonical(unitary):
    """The bytes of `unitary` with its global phase taken out: divided by the phase of its
    first entry that is not zero, rounded to 6 places (negative zeros dropped)."""
    flat = unitary.ravel()
    first = flat[np.flatnonzero(np.abs(flat) > 1e-6)[0]]
    return (np.round(unitary / (first / abs(first)), 6) + 0.0).tobytes()


INVERSES = {}  # phase-canonical unitary -> element index, built at first use


def element_by_unitary(unitaries):
    if not INVERSES:
        INVERSES.update((canonical(u), k) for k, u in enumerate(unitaries))
    return INVERSES


def dict_2q(length):
    sequence = np.random.randint(0, GROUP_ORDER, size=length)
    unitaries = TwoQubitClifford()._unitaries()
    total = np.eye(4, dtype=complex)
    for index in sequence:
        total = unitaries[index] @ total
    return sequence, element_by_unitary(unitaries)[canonical(total.conj().T)]


def seeded(side):
    np.random.seed(2026)


def same_1q(ours, peer):
    for (seq_a, inv_a), (seq_b, inv_b) in zip(ours, peer, strict=True):
        assert np.array_equal(seq_a, seq_b) and inv_a == inv_b, (inv_a, inv_b)


def same_2q(ours, peer):
    same_1q(ours, peer)
    unitaries = TwoQubitClifford()._unitaries()
    for sequence, inverse in ours:
        total = np.eye(4, dtype=complex)
        for index in sequence:
            total = unitaries[index] @ total
        undone = unitaries[inverse] @ total
        assert np.allclose(undone, undone[0, 0] * np.eye(4)) and abs(abs(undone[0, 0]) - 1) < 1e-9, \
            f"element {inverse} does not undo its sequence"


def construction_cost():
    best = float("inf")
    for _ in range(harness.size(5, 1)):
        seconds, _ = harness.timed_clean(lambda: harness.repeat(TwoQubitClifford, 10))
        best = min(best, seconds / 10)
    return best


def build():
    element_by_unitary(TwoQubitClifford()._unitaries())  # the group and the dict, before timing
    bench = harness.Bench(__file__)

    def calls_of(fn, calls, length):
        return lambda: [fn(length) for _ in range(calls)]

    bench.path("1q: 200 x length 1000", calls_of(rb.generate_rb_sequence_1q, *ONE),
               calls_of(numpy_1q, *ONE), setup=seeded, check=same_1q,
               peer_label="numpy: @ loop, aligning distance, two passes")
    bench.path("2q: 20 x length 100", calls_of(rb.generate_rb_sequence_2q, *TWO),
               calls_of(dict_2q, *TWO), setup=seeded, check=same_2q,
               peer_label="TwoQubitClifford per call, @ loop, dict of canonical unitaries")
    cost = construction_cost()
    bench.note(f"2q: one TwoQubitClifford() costs {cost * 1e3:.2f} ms, paid by both sides on "
               f"every call ({TWO[0]} calls a round)")
    return bench


if __name__ == "__main__":
    harness.main(build)
