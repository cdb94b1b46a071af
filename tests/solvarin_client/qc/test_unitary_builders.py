import math

import numpy as np
import pytest

from solvarin_client.qc.unitary_builders import unitary1, unitary2, unitary3

PI = math.pi


# The formulas as numpy writes them, the reference the native builders must agree with.
def ref_unitary1(lamda):
    return np.array([[1, 0], [0, np.exp(1j * lamda)]])


def ref_unitary2(phi, lamda):
    s = 1 / np.sqrt(2)
    return s * np.array([[1, -np.exp(1j * lamda)], [np.exp(1j * phi), np.exp(1j * (phi + lamda))]])


def ref_unitary3(theta, phi, lamda):
    h = theta * 0.5
    with np.errstate(invalid="ignore"):
        return np.array([
            [np.cos(h), -np.exp(1j * lamda) * np.sin(h)],
            [np.exp(1j * phi) * np.sin(h), np.exp(1j * (lamda + phi)) * np.cos(h)],
        ])


ANGLES = [
    (0.0, 0.0, 0.0), (0.1, 0.2, 0.3), (PI, 0.0, PI), (-2.5, 7.0, 1e-9), (1e6, -1e6, 3.3),
    (float("inf"), 0.5, 0.5), (0.5, float("nan"), 0.5),
]


@pytest.mark.parametrize("theta, phi, lamda", ANGLES)
def test_agrees_with_the_numpy_formulas(theta, phi, lamda):
    for ours, ref in [
        (unitary1(lamda), ref_unitary1(lamda)),
        (unitary2(phi, lamda), ref_unitary2(phi, lamda)),
        (unitary3(theta, phi, lamda), ref_unitary3(theta, phi, lamda)),
    ]:
        assert ours.dtype == np.complex128 and ours.shape == (2, 2)
        np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-15)


def test_known_gates():
    assert np.array_equal(unitary1(0), np.eye(2)) and unitary1(0).dtype == np.complex128
    s = 0.7071067811865475
    np.testing.assert_allclose(unitary2(0, PI), [[s, s], [s, -s]], atol=1e-15)
    np.testing.assert_allclose(unitary3(PI, 0, PI), [[0, 1], [1, 0]], atol=1e-15)
    t = 0.8
    np.testing.assert_allclose(
        unitary3(t, -PI / 2, PI / 2),
        [[math.cos(t / 2), -1j * math.sin(t / 2)], [-1j * math.sin(t / 2), math.cos(t / 2)]],
        atol=1e-15)


@pytest.mark.parametrize("angle", [1, True, np.float64(1.0), np.int32(1)])
def test_any_real_number_is_an_angle(angle):
    assert np.array_equal(unitary1(angle), unitary1(float(angle)))
    assert np.array_equal(unitary3(angle, angle, angle), unitary3(1.0, 1.0, 1.0))


def test_keywords():
    assert np.array_equal(unitary3(theta=0.1, phi=0.2, lamda=0.3), unitary3(0.1, 0.2, 0.3))
    assert np.array_equal(unitary2(lamda=0.3, phi=0.2), unitary2(0.2, 0.3))


@pytest.mark.parametrize("call", [
    lambda: unitary1("0.5"),
    lambda: unitary1(None),
    lambda: unitary1(1j),
    lambda: unitary3(0.1, "x", 0.3),
    lambda: unitary2(0.5),
    lambda: unitary3(0.1, 0.2, 0.3, 0.4),
    lambda: unitary1(theta=0.5),
])
def test_refused(call):
    with pytest.raises(TypeError):
        call()


def test_every_call_returns_a_new_array():
    first = unitary3(0.1, 0.2, 0.3)
    first[0, 0] = 99
    assert unitary3(0.1, 0.2, 0.3)[0, 0] != 99
