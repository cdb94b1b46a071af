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


def random_density_matrix(rng, size, rank):
    """A random complex density matrix of the given rank; full-rank ones well conditioned."""
    while True:
        a = rng.normal(size=(size, rank)) + 1j * rng.normal(size=(size, rank))
        rho = a @ a.conj().T
        rho /= np.trace(rho)
        if rank < size or np.linalg.cond(rho) < 1e3:
            return rho


@pytest.mark.parametrize("size", [2, 4, 8])
@pytest.mark.parametrize("rank, tolerance", [("full", 1e-12), (1, 1e-6), (2, 1e-6)])
def test_a_state_against_itself_is_one(size, rank, tolerance):
    # SciPy's sqrtm gives complex256 for complex input; the roots must not lose digits.
    rng = np.random.default_rng(size)
    for _ in range(30):
        rho = random_density_matrix(rng, size, size if rank == "full" else rank)
        assert abs(rho_fidelity(rho, rho) - 1) <= tolerance


def test_plus_state_and_real_input_stay_exact():
    plus = np.full((2, 2), 0.5, complex)
    assert abs(rho_fidelity(plus, plus) - 1) <= 1e-12
    assert rho_fidelity(plus.real, plus.real) == pytest.approx(1.0, abs=1e-12)
