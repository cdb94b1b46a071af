"""Single-qubit state tomography with ideal numbers."""
import typing

import numpy as np
import pytest

from solvarin_client.qc import gates
from solvarin_client.qc.qc_utils.gate_object import FixedGate
from solvarin_client.qc.tomography.qst import get_ideal_rho, measure_in_basis, state_tomography

PLUS_I = FixedGate("PI", 1, np.array([[1, -1j], [1j, -1]]) / np.sqrt(2))  # |0> -> (|0> + i|1>)/sqrt 2


@pytest.mark.parametrize("basis, expected", [("z", 1.0), ("x", 0.5), ("y", 0.5), ("Z", 1.0),
                                             ("q", 1.0), (None, 1.0), (3, 1.0)])
def test_identity_along_each_axis(basis, expected):
    assert measure_in_basis(gates.I(), basis) == pytest.approx(expected)


def test_the_shared_sign_convention():
    probabilities = [measure_in_basis(PLUS_I, b) for b in "xyz"]
    assert probabilities == pytest.approx([0.5, 0.0, 0.5])
    expected = np.array([[0.5, 0.5j], [-0.5j, 0.5]])
    assert np.allclose(get_ideal_rho(PLUS_I), expected)
    assert np.allclose(state_tomography(*probabilities), expected)


def test_tomography_of_random_unitaries_gives_the_ideal_state():
    from scipy.stats import unitary_group
    for seed in range(20):
        gate = FixedGate("U", 1, unitary_group.rvs(2, random_state=seed))
        rho = state_tomography(*(measure_in_basis(gate, b) for b in "xyz"))
        assert np.abs(rho - get_ideal_rho([gate])).max() < 1e-14


@pytest.mark.parametrize("probabilities, expected", [
    ((0.5, 0.5, 0.5), 0.5 * np.eye(2)),
    ((1, 0.5, 0.5), [[0.5, 0.5], [0.5, 0.5]]),
    ((1, 1, 1), [[1, (1 - 1j) / 2], [(1 + 1j) / 2, 0]]),
])
def test_linear_inversion_is_not_projected(probabilities, expected):
    assert np.allclose(state_tomography(*probabilities), expected)


def test_ideal_rho_of_sequences():
    empty = get_ideal_rho([])
    assert np.array_equal(empty, [[1.0, 0.0], [0.0, 0.0]]) and empty.dtype == np.float64
    assert np.allclose(get_ideal_rho([gates.H(), gates.S()]), [[0.5, 0.5j], [-0.5j, 0.5]])
    assert np.allclose(get_ideal_rho((gates.S(), gates.H())), [[0.5, 0.5], [0.5, 0.5]])
    assert get_ideal_rho.__annotations__ == {"gates": typing.Union[FixedGate, typing.List[FixedGate]]}


def test_a_gate_without_matrix_is_named():
    with pytest.raises(RuntimeError, match="^Gate M has no matrix.$"):
        get_ideal_rho([gates.H(), gates.M()])
    with pytest.raises(TypeError):
        get_ideal_rho(3)
    with pytest.raises(TypeError):
        measure_in_basis(gates.I())
