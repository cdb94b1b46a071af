"""The gate hot paths against a plain Python/numpy version of the same gates.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_gates.py
unitary3(t, p, l), H("q0") and RX(t).matrix, each called a few thousand times per round
beside the plain version below; the matrices (and gate texts) must agree.
"""
import copy
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

# The gate module loads plugins: run with an empty home of our own, not the user's plugins.
harness.home("bench-gates-home-")

import numpy as np  # noqa: E402

from solvarin_client.qc import gates  # noqa: E402
from solvarin_client.qc.unitary_builders import unitary3  # noqa: E402

ROUNDS = 25


# ---- the plain version --------------------------------------------------------------

def py_unitary3(theta: float, phi: float, lamda: float):
    theta, phi, lamda = float(theta), float(phi), float(lamda)
    h = theta * 0.5
    return np.array([
        [np.cos(h), -np.exp(1j * lamda) * np.sin(h)],
        [np.exp(1j * phi) * np.sin(h), np.exp(1j * (lamda + phi)) * np.cos(h)],
    ])


class PyGateObject:
    def __init__(self, gate_name, n_qubits, matrix=None):
        if type(gate_name) is not str:
            raise TypeError("gate_name")
        n_qubits = n_qubits if type(n_qubits) is int else int(n_qubits)
        self.gate_name = gate_name
        self.qubits = []
        self.n_qubits = n_qubits
        self.__matrix = matrix
        self.gate_str = ""

    @property
    def matrix(self):
        name = type(self).__name__
        if name == "PyFixedGate":
            return self.__matrix
        if name == "PyRotatingGate":
            return self.make_matrix()
        raise NotImplementedError

    def make_matrix(self):
        return None


class PyFixedGate(PyGateObject):
    def __init__(self, gate_name, n_qubits, matrix=None):
        super().__init__(gate_name, n_qubits, matrix)

    def __call__(self, qubits=None):
        if isinstance(qubits, str):
            qubits = [qubits]
        if qubits is None:
            qubits = []
        self.qubits = qubits
        if len(self.qubits) == 0:
            self.gate_str = self.gate_name
        else:
            self.gate_str = f"{self.gate_name}[{','.join(self.qubits)}]"
        return self


class PyRotatingGate(PyGateObject):
    def __init__(self, gate_name, n_qubits, mat_func):
        super().__init__(gate_name, n_qubits)
        self.mat_func = mat_func
        self.__args = []

    def __call__(self, qubits, *args):
        if isinstance(qubits, str):
            qubits = [qubits]
        if qubits is None:
            qubits = []
        self.qubits = qubits
        self.set_gate_str()
        return self

    def _check(self, args):
        code = self.mat_func.__code__
        names = code.co_varnames[:code.co_argcount]
        if len(names) != len(args):
            raise RuntimeError(f"Gate {self.gate_name} needs {len(names)} argument(s)")

    @property
    def args(self):
        return self.__args

    @args.setter
    def args(self, args):
        if type(args) is not list:
            raise TypeError("args")
        self._check(args)
        self.__args = copy.deepcopy(args)
        self.set_gate_str()

    def set_gate_str(self):
        self._check(self.__args)
        text = ",".join(str(a) for a in self.__args)
        if len(self.qubits) == 0:
            self.gate_str = f"{self.gate_name}({text})"
        else:
            self.gate_str = f"{self.gate_name}({text})[{','.join(self.qubits)}]"

    def make_matrix(self):
        return self.mat_func(*self.__args)


def py_H(qubit=None):
    m = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
    return PyFixedGate("H", 1, m)(qubit)


def py_RX(theta: float):
    theta = float(theta)
    gate = PyRotatingGate("RX", 1, lambda theta: py_unitary3(theta, -np.pi / 2, np.pi / 2))
    gate.args = [theta]
    return gate


# ---- the paths ----------------------------------------------------------------------

def close(a, b):
    np.testing.assert_allclose(a, b, rtol=0, atol=1e-15)


def same_gate(a, b):
    assert a.gate_str == b.gate_str, (a.gate_str, b.gate_str)
    assert np.array_equal(a.matrix, b.matrix)


def build():
    t, p, l = 0.3, 1.1, -2.2
    assert gates.RX(t).gate_str == py_RX(t).gate_str
    bench = harness.Bench(__file__)
    label = "Python classes and numpy"
    for name, ours, peer, number, check in (
            ("unitary3", lambda: unitary3(t, p, l), lambda: py_unitary3(t, p, l), 4000, close),
            ("H('q0')", lambda: gates.H("q0"), lambda: py_H("q0"), 4000, same_gate),
            ("RX(t).matrix", lambda: gates.RX(t).matrix, lambda: py_RX(t).matrix, 2000, close)):
        number = harness.size(number, 10)
        bench.path(name, lambda ours=ours, n=number: harness.repeat(ours, n),
                   lambda peer=peer, n=number: harness.repeat(peer, n), peer_label=label,
                   check=check, rounds=ROUNDS)
    return bench


if __name__ == "__main__":
    harness.main(build)
