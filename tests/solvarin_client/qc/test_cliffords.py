"""The single-qubit Clifford tables and the two-qubit Clifford group."""
import collections
import gc

import numpy as np
import pytest

from solvarin_client.qc import gates
from solvarin_client.qc.cliffords import (TwoQubitClifford, clifford_gates,
                                          clifford_gates_decom_1q)

NAMES = [f"C{k}" for k in range(1, 25)]
BY_NAME = {"I": gates.I, "X": gates.X, "Y": gates.Y, "HX": gates.HX, "-HX": gates.dHX,
           "HY": gates.HY, "-HY": gates.dHY}


def same_up_to_phase(a, b, tol=1e-9):
    k = np.argmax(np.abs(a))
    phase = b.flat[k] / a.flat[k]
    return abs(abs(phase) - 1) < tol and np.allclose(a * phase, b, atol=tol)


@pytest.fixture(scope="module")
def group():
    return TwoQubitClifford()


def test_one_qubit_tables():
    assert list(clifford_gates) == NAMES and list(clifford_gates_decom_1q) == NAMES
    r = 1 / np.sqrt(2)
    assert np.array_equal(clifford_gates["C1"], np.eye(2))
    assert np.allclose(clifford_gates["C4"], [[1j, 0], [0, -1j]])
    assert np.allclose(clifford_gates["C17"], np.diag([(1 + 1j) * r, (1 - 1j) * r]))
    assert np.allclose(clifford_gates["C23"], [[0, -(1 + 1j) * r], [(1 - 1j) * r, 0]])
    assert clifford_gates["C6"].dtype == np.complex128
    assert clifford_gates_decom_1q["C17"] == ["HX", "HY", "-HX"]
    for name in NAMES:
        total = np.eye(2, dtype=complex)
        for gate in clifford_gates_decom_1q[name]:
            total = BY_NAME[gate]().matrix @ total
        assert np.allclose(total, clifford_gates[name])
    for i, a in enumerate(NAMES):
        for b in NAMES[i + 1:]:
            assert not same_up_to_phase(clifford_gates[a], clifford_gates[b])


STEP = {"X": gates.X().matrix, "Y": gates.Y().matrix, "X/2": gates.HX().matrix,
        "Y/2": gates.HY().matrix}
STEP["X/2_Y/2"] = STEP["Y/2"] @ STEP["X/2"]
STEP["Y/2_X/2"] = STEP["X/2"] @ STEP["Y/2"]


def step_unitary(label, target):
    if label == "CZ":
        assert target == (0, 1)
        return np.diag([1, 1, 1, -1]).astype(complex)
    return np.kron(STEP[label], np.eye(2)) if target == 0 else np.kron(np.eye(2), STEP[label])


def equal_up_to_phase(a, b):
    """Row-wise over stacks of matrices: b == phase * a."""
    a, b = a.reshape(len(a), 16), b.reshape(len(b), 16)
    k = np.argmax(np.abs(a), axis=1)
    rows = np.arange(len(a))
    phase = b[rows, k] / a[rows, k]
    return np.allclose(np.abs(phase), 1) and np.allclose(a * phase[:, None], b)


def test_two_qubit_group_holds_every_element_once_with_its_unitary(group):
    assert group.SINGLE_QUBIT_CLIFFORDS == ["I", "X", "Y", "X/2", "Y/2", "X/2_Y/2", "Y/2_X/2"]
    assert group.TWO_QUBIT_GATE == "CZ"
    assert sorted(group.gates_db) == list(range(11520))
    assert group.gates_db[0] == [] and max(map(len, group.gates_db.values())) == 11
    units = group._unitaries()
    assert units.shape == (11520, 4, 4) and units.dtype == np.complex128
    assert not units.flags.writeable
    # Every decomposition is its parent's plus one step (so the table is prefix-closed), and
    # the unitary is that step times the parent's: by induction, each decomposition's product.
    index_of = {tuple(d): k for k, d in group.gates_db.items()}
    by_step = {}
    for k, decomposition in group.gates_db.items():
        if decomposition:
            parent = index_of[tuple(decomposition[:-1])]
            by_step.setdefault(decomposition[-1], []).append((k, parent))
    assert sum(map(len, by_step.values())) == 11519 and len(by_step) == 13
    for (label, target), pairs in by_step.items():
        children, parents = np.array(pairs).T
        assert equal_up_to_phase(step_unitary(label, target) @ units[parents], units[children])
    for k in list(range(0, 11520, 97)) + [11519]:  # and directly, for a sample
        total = np.eye(4, dtype=complex)
        for step in group.gates_db[k]:
            total = step_unitary(*step) @ total
        assert same_up_to_phase(total, units[k]), k
    # Pairwise distinct up to phase: the phase-normalised matrices are all different.
    first = np.argmax(np.abs(units.reshape(11520, 16)) > 0.25, axis=1)
    phases = units.reshape(11520, 16)[np.arange(11520), first]
    normed = np.round(units.reshape(11520, 16) * (np.abs(phases) / phases)[:, None], 6)
    assert len({row.tobytes() for row in normed + 0.0}) == 11520


def cz_count(decomposition):
    return sum(1 for label, _ in decomposition if label == "CZ")


def test_decompositions_have_the_fewest_cz_gates_then_the_fewest_steps(group):
    db = group.gates_db
    costs = [(cz_count(db[k]), len(db[k])) for k in range(11520)]
    # Numbered by cost: the CZ classes take consecutive index ranges, the fewest possible sizes.
    assert costs == sorted(costs)
    assert collections.Counter(c for c, _ in costs) == {0: 576, 1: 5184, 2: 5184, 3: 576}
    assert [costs.index(next(c for c in costs if c[0] == n)) for n in range(4)] == [0, 576, 5760, 10944]
    assert db[1] == [("X", 0)] and db[576] == [("CZ", (0, 1))]
    # No cheaper decomposition exists: every step from an element reaches one that costs at
    # most one step (and one CZ for a CZ step) more.
    units = group._unitaries()
    index_of = {tuple(d): k for k, d in db.items()}
    labels = [("X", 0), ("X", 1), ("Y", 0), ("Y", 1), ("X/2", 0), ("X/2", 1), ("Y/2", 0), ("Y/2", 1),
              ("X/2_Y/2", 0), ("X/2_Y/2", 1), ("Y/2_X/2", 0), ("Y/2_X/2", 1), ("CZ", (0, 1))]
    best = {}
    first = np.argmax(np.abs(units.reshape(11520, 16)) > 0.25, axis=1)
    phases = units.reshape(11520, 16)[np.arange(11520), first]
    normed = np.round(units.reshape(11520, 16) * (np.abs(phases) / phases)[:, None], 6) + 0.0
    keys = {row.tobytes(): k for k, row in enumerate(normed)}
    for step in labels:
        after = np.einsum("ij,njk->nik", step_unitary(*step), units).reshape(11520, 16)
        f = np.argmax(np.abs(after) > 0.25, axis=1)
        ph = after[np.arange(11520), f]
        reached = [keys[row.tobytes()] for row in np.round(after * (np.abs(ph) / ph)[:, None], 6) + 0.0]
        extra = (1 if step[0] == "CZ" else 0, 1)
        for k, child in enumerate(reached):
            through = (costs[k][0] + extra[0], costs[k][1] + extra[1])
            assert costs[child] <= through
            if through == costs[child] and (k, labels.index(step)) < best.get(child, (11520, 0)):
                best[child] = (k, labels.index(step))
    # Each decomposition is its parent's plus one step: the parent is the element of lowest
    # index one step before it at its cost, the step the first such one.
    for k in range(1, 11520):
        assert (index_of[tuple(db[k][:-1])], labels.index(db[k][-1])) == best[k]


def test_each_instance_owns_its_table(group):
    other = TwoQubitClifford()
    assert other.gates_db == group.gates_db and other.gates_db[5] is not group.gates_db[5]
    assert other.get_decomposition(5) is other.gates_db[5]
    assert other._unitaries() is group._unitaries()


def test_compose_and_inverse_are_the_group_operations(group):
    units = group._unitaries()
    rng = np.random.default_rng(7)
    for a, b in rng.integers(0, 11520, size=(500, 2)):
        c = group._compose(a, b)
        assert same_up_to_phase(units[b] @ units[a], units[c])
        assert group._compose(a, group._inverse(a)) == 0
        assert same_up_to_phase(units[group._inverse(a)], units[a].conj().T)


@pytest.mark.parametrize("call, expected", [
    (lambda g: g._inverse(0), 0),
    (lambda g: g._compose(-1, 0), 11519),
    (lambda g: g._compose(11520 + 4, 0), 4),
    (lambda g: g._inverse(-5), TwoQubitClifford()._inverse(11515)),
    (lambda g: g.get_decomposition(-1), []),
    (lambda g: g.get_decomposition(11520), []),
    (lambda g: g.get_decomposition(3.9), TwoQubitClifford().gates_db[3]),
    (lambda g: g._compose(np.int64(2), 0.5), 2),
])
def test_index_edges(group, call, expected):
    assert call(group) == expected


def test_a_missing_index_gets_a_new_empty_list(group):
    first = group.get_decomposition(-1)
    first.append("x")
    assert group.get_decomposition(-1) == []


@pytest.mark.parametrize("method, args, name", [
    ("get_decomposition", ("3",), "clifford_idx"),
    ("generate_sequence", ("3",), "length"),
    ("_compose", (1, None), "idx2"),
    ("_inverse", ([],), "idx"),
])
def test_non_numbers_are_refused(group, method, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected int"):
        getattr(group, method)(*args)


def test_generate_sequence(group):
    sequence, inverse = group.generate_sequence(0)
    assert sequence.shape == (0,) and inverse == 0
    np.random.seed(3)
    sequence, inverse = group.generate_sequence(25.7)
    assert sequence.shape == (25,) and ((0 <= sequence) & (sequence < 11520)).all()
    units = group._unitaries()
    total = np.eye(4)
    for k in sequence:
        total = units[k] @ total
    assert same_up_to_phase(units[inverse] @ total, np.eye(4))
    np.random.seed(3)
    assert np.array_equal(group.generate_sequence(25)[0], sequence)
    with pytest.raises(ValueError):
        group.generate_sequence(-1)


def test_a_subclass_overrides_the_steps_of_generate_sequence():
    class Counting(TwoQubitClifford):
        calls = 0

        def _compose(self, a, b):
            Counting.calls += 1
            return super()._compose(a, b)

    Counting().generate_sequence(4)
    assert Counting.calls == 4


@pytest.mark.parametrize("enabled", [True, False])
def test_construction_leaves_the_collector_as_it_found_it(enabled):
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        group = TwoQubitClifford()
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    assert list(group.gates_db) == list(range(11520))
    assert all(gc.is_tracked(group.gates_db[k]) for k in (0, 1, 11519))


class Recorder(dict):
    def __setitem__(self, key, value):
        self.setdefault("calls", 0)
        super().__setitem__("calls", self["calls"] + 1)
        super().__setitem__(key, value)


@pytest.mark.parametrize("start", [
    lambda: {"old": 1, 7: "seven"},  # a filled dict keeps its entries, the indices are replaced
    Recorder,                        # a mapping of a caller's own gets every entry through its __setitem__
])
def test_filling_again_a_table_of_a_callers_own(group, start):
    # Either ends with more than 11520 entries, which the closing check refuses.
    other = TwoQubitClifford()
    other.gates_db = db = start()
    with pytest.raises(AssertionError, match="^生成的Clifford门数量不正确$"):
        other._generate_clifford_group()
    assert other.gates_db is db
    assert all(db[k] == group.gates_db[k] and db[k] is not group.gates_db[k] for k in range(11520))
    assert db.get("old", 1) == 1 and db.get("calls", 11520) == 11520
