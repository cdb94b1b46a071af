"""The gate hot paths against a plain Python/numpy version of the same gates.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_gates.py
Times, side by side in one run, unitary3(t, p, l), H("q0") and RX(t).matrix, and prints each
ratio (Python time / native time). Exits non-zero when a ratio falls below its floor
(5, 2 and 3) or when the two versions disagree.
"""
import copy
import os
import sys
import tempfile
import time
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
# The gate module loads plugins: run with an empty home of our own, not the user's plugins.
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-gates-home-")

import numpy as np  # noqa: E402

from solvarin_client.qc import gates  # noqa: E402
from solvarin_client.qc.unitary_builders import unitary3  # noqa: E402

FLOORS = {"unitary3": 5.0, "H('q0')": 2.0, "RX(t).matrix": 3.0}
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


# ---- timing -------------------------------------------------------------------------

def best_times(python, native, number):
    """The best time per call of each, measured in alternating rounds so that a burst of
    load on the machine hits both sides alike."""
    best_python = best_native = float("inf")
    for _ in range(ROUNDS):
        best_python = min(best_python, timeit.timeit(python, number=number) / number)
        best_native = min(best_native, timeit.timeit(native, number=number) / number)
    return best_python, best_native


def check_agreement():
    t, p, l = 0.3, 1.1, -2.2
    np.testing.assert_allclose(unitary3(t, p, l), py_unitary3(t, p, l), rtol=0, atol=1e-15)
    ours, theirs = gates.H("q0"), py_H("q0")
    assert ours.gate_str == theirs.gate_str and np.array_equal(ours.matrix, theirs.matrix)
    np.testing.assert_allclose(gates.RX(t).matrix, py_RX(t).matrix, rtol=0, atol=1e-15)
    assert gates.RX(t).gate_str == py_RX(t).gate_str


def main():
    check_agreement()
    t, p, l = 0.3, 1.1, -2.2
    cases = {
        "unitary3": (lambda: py_unitary3(t, p, l), lambda: unitary3(t, p, l), 4000),
        "H('q0')": (lambda: py_H("q0"), lambda: gates.H("q0"), 4000),
        "RX(t).matrix": (lambda: py_RX(t).matrix, lambda: gates.RX(t).matrix, 2000),
    }
    failed = False
    print(f"{'case':<14}{'python (us)':>13}{'native (us)':>13}{'ratio':>9}{'floor':>7}")
    for name, (python, native, number) in cases.items():
        python_time, native_time = best_times(python, native, number)
        ratio = python_time / native_time
        floor = FLOORS[name]
        failed |= ratio < floor
        print(f"{name:<14}{python_time * 1e6:>13.2f}{native_time * 1e6:>13.2f}"
              f"{ratio:>9.1f}{floor:>7.0f}{'' if ratio >= floor else '  BELOW FLOOR'}")
    return 1 if failed else 0


if __name__ == "__main__":
    started = time.perf_counter()
    status = main()
    print(f"({time.perf_counter() - started:.1f} s)")
    sys.exit(status)
