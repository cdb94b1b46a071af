"""State fidelity."""
import numpy as np
import pytest

from solvarin_client.qc.fidelity import rho_fidelity

ZERO = np.array([[1, 0], [0, 0]], complex)
ONE = np.array([[0, 0], [0, 1]], complex)


@pytest.mark.parametrize("rho2, expected", [
    (ZERO, 1.0), (ONE, 0.0), (0.5 * np.eye(2), 0.5), (np.full((2, 2), 0.5), 0.5),
    (np.array([[0.3, 0.2j], [-0.2j, 0.7]]), 0.3),
])
def test_fidelity_against_zero(rho2, expected):
    assert rho_fidelity(ZERO, rho2) == pytest.approx(expected, abs=1e-7)


def test_two_qubit_states_and_errors():
    rho = np.kron(np.full((2, 2), 0.5), 0.5 * np.eye(2))
    assert rho_fidelity(rho, rho) == pytest.approx(1.0, abs=1e-6)
    assert np.isrealobj(rho_fidelity(rho, rho))
    with pytest.raises(ValueError):
        rho_fidelity(rho, ZERO)
