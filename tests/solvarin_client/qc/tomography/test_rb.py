"""Randomized benchmarking: sequences with exact inverses, phase-blind distances, the fit."""
import numpy as np
import pytest

from solvarin_client.qc.cliffords import TwoQubitClifford, clifford_gates
from solvarin_client.qc.tomography import rb


def aligned_to_identity(product):
    return rb.matrix_distance_ignore_global_phase_simple(product, np.eye(len(product)))


def test_two_qubit_sequence_comes_with_its_exact_inverse():
    np.random.seed(1)
    sequence, inverse = rb.generate_rb_sequence_2q(50)
    assert sequence.shape == (50,) and ((0 <= sequence) & (sequence < 11520)).all()
    group = TwoQubitClifford()
    combined = 0
    for k in sequence:
        combined = group._compose(combined, k)
    assert inverse == group._inverse(combined) and type(inverse) is int
    units = group._unitaries()
    total = np.eye(4)
    for k in sequence:
        total = units[k] @ total
    assert aligned_to_identity(units[inverse] @ total) < 1e-6
    np.random.seed(1)
    assert np.array_equal(rb.generate_rb_sequence_2q(50)[0], sequence)


def test_one_qubit_sequence_comes_with_its_exact_inverse():
    np.random.seed(1)
    sequence, inverse = rb.generate_rb_sequence_1q(10)
    assert sequence.shape == (10,) and set(sequence) <= set(clifford_gates)
    total = np.eye(2)
    for name in sequence:
        total = clifford_gates[name] @ total
    assert aligned_to_identity(clifford_gates[inverse] @ total) < 1e-6
    np.random.seed(1)
    assert np.array_equal(rb.generate_rb_sequence_1q(10)[0], sequence)
    np.random.seed(1)
    assert np.array_equal(np.random.choice(list(clifford_gates), size=10), sequence)


@pytest.mark.parametrize("generate, identity", [(rb.generate_rb_sequence_1q, "C1"),
                                                (rb.generate_rb_sequence_2q, 0)])
def test_length_zero_gives_the_identity(generate, identity):
    sequence, inverse = generate(0)
    assert len(sequence) == 0 and inverse == identity


def test_two_qubit_length_is_an_integer():
    assert len(rb.generate_rb_sequence_2q(3.7)[0]) == 3
    with pytest.raises(TypeError, match="Argument 'length' has incorrect type \\(expected int, got str\\)"):
        rb.generate_rb_sequence_2q("3")


OWN_TABLE = TwoQubitClifford()._unitaries()


def scan_reference(monkeypatch, how):
    """Makes generate_rb_sequence_2q measure every candidate of a table equal to the own one."""
    if how == "subclass":
        monkeypatch.setattr(rb, "TwoQubitClifford", type("Sub", (TwoQubitClifford,), {}))
    else:  # an equal table that is not the cliffords module's own
        monkeypatch.setattr(TwoQubitClifford, "_unitaries", lambda self: OWN_TABLE.copy())


def drawn_with(seed, length):
    np.random.seed(seed)
    return rb.generate_rb_sequence_2q(length)


@pytest.mark.parametrize("how", ["subclass", "copied table"])
def test_two_qubit_look_up_gives_the_inverse_the_scan_gives(monkeypatch, how):
    cases = [(seed, length) for length in (0, 1, 2, 3, 10, 100) for seed in range(12)]
    looked_up = [drawn_with(seed, length) for seed, length in cases]
    scan_reference(monkeypatch, how)
    for (seed, length), (sequence, inverse) in zip(cases, looked_up):
        scanned_sequence, scanned = drawn_with(seed, length)
        assert np.array_equal(sequence, scanned_sequence) and len(sequence) == length
        assert inverse == scanned and type(inverse) is int, (seed, length)
        total = np.eye(4)
        for k in sequence:
            total = OWN_TABLE[k] @ total
        assert aligned_to_identity(OWN_TABLE[inverse] @ total) < 1e-6


REVERSED = OWN_TABLE[::-1]  # a read-only view of the own table, but not the own table


class OtherGroup:
    def _unitaries(self):
        return REVERSED


def reversed_by_subclass(monkeypatch):
    monkeypatch.setattr(rb, "TwoQubitClifford", type("Sub", (TwoQubitClifford,), {
        "_unitaries": lambda self: REVERSED}))


def reversed_on_the_class(monkeypatch):
    monkeypatch.setattr(TwoQubitClifford, "_unitaries", lambda self: REVERSED)


def reversed_in_the_instance(monkeypatch):
    def make():
        group = TwoQubitClifford()
        group._unitaries = lambda: REVERSED
        return group

    monkeypatch.setattr(rb, "TwoQubitClifford", make)


def reversed_by_attribute_access(monkeypatch):
    # Class and method are the own ones; only the table handed out is another.
    def getattribute(self, name):
        if name == "_unitaries":
            return lambda: REVERSED
        return object.__getattribute__(self, name)

    monkeypatch.setattr(TwoQubitClifford, "__getattribute__", getattribute)


def reversed_by_another_class(monkeypatch):
    monkeypatch.setattr(rb, "TwoQubitClifford", OtherGroup)


@pytest.mark.parametrize("replace", [reversed_by_subclass, reversed_on_the_class,
                                     reversed_in_the_instance, reversed_by_attribute_access,
                                     reversed_by_another_class])
def test_another_group_or_table_is_scanned(monkeypatch, replace):
    group, expected = TwoQubitClifford(), {}
    for seed in range(5):
        # The same draws index the reversed table: element k there is 11519 - k here.
        combined = 0
        for k in drawn_with(seed, 4)[0]:
            combined = group._compose(combined, 11519 - k)
        expected[seed] = 11519 - group._inverse(combined)
    replace(monkeypatch)
    for seed in range(5):
        assert drawn_with(seed, 4)[1] == expected[seed]


def test_a_class_rebound_before_the_import_is_scanned(run_snippet):
    # rb then takes the rebound class for the module's own: the table check still refuses it.
    run_snippet("""
        import numpy as np
        from solvarin_client.qc import cliffords
        table = cliffords.TwoQubitClifford()._unitaries()

        class Sub(cliffords.TwoQubitClifford):
            def _unitaries(self):
                return table[::-1]

        cliffords.TwoQubitClifford = Sub
        from solvarin_client.qc.tomography import rb
        assert rb.TwoQubitClifford is Sub
        np.random.seed(3)
        sequence, inverse = rb.generate_rb_sequence_2q(5)
        total = np.eye(4)
        for k in sequence:
            total = table[::-1][k] @ total
        assert rb.matrix_distance_ignore_global_phase_simple(
            table[::-1][inverse] @ total, np.eye(4)) < 1e-6, inverse
    """)


@pytest.mark.parametrize("drawn", [[0, 11520], [-1]])
def test_drawn_indices_outside_the_table_are_refused(monkeypatch, drawn):
    monkeypatch.setattr(np.random, "randint", lambda low, high, size: np.array(drawn))
    with pytest.raises(IndexError, match=f"^index {drawn[-1]} is out of bounds for axis 0 with size 11520$"):
        rb.generate_rb_sequence_2q(len(drawn))


def patched_table(monkeypatch, entries):
    monkeypatch.setattr(rb, "clifford_gates", dict(entries))


def test_ties_go_to_the_earlier_entry(monkeypatch):
    phase = np.exp(0.3j) * np.eye(2)
    patched_table(monkeypatch, [("A", np.array([[0, 1], [1, 0]], complex)), ("B", phase),
                                ("C", phase.copy())])
    assert rb.generate_rb_sequence_1q(0)[1] == "B"


def test_without_an_exact_inverse_the_smallest_distance_wins(monkeypatch):
    far = np.array([[2, 0], [0, 2]], complex)
    patched_table(monkeypatch, [("A", far * 3), ("B", far), ("C", far.copy())])
    assert rb.generate_rb_sequence_1q(0)[1] == "B"


def test_all_nan_gives_no_inverse(monkeypatch):
    patched_table(monkeypatch, [("A", np.full((2, 2), np.nan, complex))])
    assert rb.generate_rb_sequence_1q(0)[1] is None


def test_a_rebound_distance_is_called(monkeypatch):
    calls = []

    def distance(a, b):  # entry 2 of each pass is the nearest, none is exact
        calls.append(a.shape)
        return 0.1 if (len(calls) - 1) % (24 if a.shape == (2, 2) else 11520) == 2 else 0.5

    monkeypatch.setattr(rb, "matrix_distance_ignore_global_phase_simple", distance)
    # No entry below 1e-6: the first pass scans all 24, the second stops at entry 3.
    assert rb.generate_rb_sequence_1q(2)[1] == "C3"
    assert len(calls) == 24 + 3 and calls[0] == (2, 2)
    calls.clear()
    assert rb.generate_rb_sequence_2q(1)[1] == 2
    assert len(calls) == 11520 + 3 and calls[0] == (4, 4)


def test_a_table_of_lists_runs_through_python(monkeypatch):
    patched_table(monkeypatch, [("A", [[0, 1], [1, 0]]), ("B", np.eye(2))])
    np.random.seed(0)
    sequence, inverse = rb.generate_rb_sequence_1q(3)
    flips = sum(name == "A" for name in sequence)
    assert inverse == ("A" if flips % 2 else "B")


@pytest.mark.parametrize("A, B, expected", [
    (np.eye(2), np.exp(1.1j) * np.eye(2), 0.0),
    (np.array([[1e-10, 0], [0, 1]]), np.array([[1, 0], [0, 1e-10]]), np.sqrt(2 * (1 - 1e-10) ** 2)),
    (np.array([[1, 0], [0, 0]]), np.array([[0, 0], [0, 1]]), np.sqrt(2)),
    (np.array([[1, 2], [3, 4]]), np.array([[1j, 2j], [3j, 4.5j]]), 0.5),
])
def test_aligning_distance(A, B, expected):
    assert rb.matrix_distance_ignore_global_phase_simple(A, B) == pytest.approx(expected, abs=1e-12)


def test_aligning_distance_of_other_shapes_is_numpy_s():
    assert rb.matrix_distance_ignore_global_phase_simple(np.ones(3), 1j * np.ones(3)) == pytest.approx(0)
    with pytest.raises(ValueError):
        rb.matrix_distance_ignore_global_phase_simple(np.eye(2), np.eye(3))


def test_minimising_distance():
    u = clifford_gates["C17"]
    assert rb.matrix_distance_ignore_global_phase(u, np.exp(2.0j) * u) < 1e-4
    assert rb.matrix_distance_ignore_global_phase(np.eye(2), np.diag([1, -1])) == pytest.approx(2, abs=1e-4)


def test_fit_recovers_exact_decay():
    m = np.arange(1, 200, 10)
    A, B, p, r = rb.fit_rb_curve(m, 0.45 * 0.98 ** m + 0.5)
    assert (A, B, p) == pytest.approx((0.45, 0.5, 0.98), abs=1e-6)
    assert r == pytest.approx((1 - p) / 2)
