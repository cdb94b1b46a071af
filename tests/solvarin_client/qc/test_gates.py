import copy
import inspect
import math
import types

import numpy as np
import pytest

from solvarin_client.qc import gates
from solvarin_client.qc.gates import (
    CNOT, CR, CZ, ISWAP, SWAP, U, dHX, dHY, dHZ, H, HX, HY, HZ, I, M, RX, RY, RZ, S, T, VZ, X,
    Y, Z, FixedGate, RotatingGate, gate_register)
from solvarin_client.qc.qc_utils import gate_object
from solvarin_client.qc.unitary_builders import unitary3

r = 1 / math.sqrt(2)
c, s = math.cos(-math.pi / 4), math.sin(-math.pi / 4)
t = complex(math.cos(math.pi / 4), math.sin(math.pi / 4))

FIXED = [
    (I, "I", 1, [[1, 0], [0, 1]]),
    (X, "X", 1, [[0, 1], [1, 0]]),
    (Y, "Y", 1, [[0, -1j], [1j, 0]]),
    (Z, "Z", 1, [[1, 0], [0, -1]]),
    (VZ, "VZ", 1, [[1, 0], [0, -1]]),
    (HX, "HX", 1, [[r, -1j * r], [-1j * r, r]]),
    (HY, "HY", 1, [[r, -r], [r, r]]),
    (HZ, "HZ", 1, [[1, 0], [0, -1]]),
    (dHX, "-HX", 1, [[r, 1j * r], [1j * r, r]]),
    (dHY, "-HY", 1, [[r, r], [-r, r]]),
    (dHZ, "-HZ", 1, [[-1, 0], [0, 1]]),
    (H, "H", 1, [[r, r], [r, -r]]),
    (S, "S", 1, [[1, 0], [0, 1j]]),
    (T, "T", 1, [[1, 0], [0, t]]),
    (M, "M", 1, None),
    (CZ, "CZ", 2, np.diag([1, 1, 1, -1])),
    (CR, "CR", 2, [[c, -1j * s, 0, 0], [-1j * s, c, 0, 0], [0, 0, c, 1j * s], [0, 0, 1j * s, c]]),
    (CNOT, "CNOT", 2, [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]),
    (ISWAP, "ISWAP", 2, [[1, 0, 0, 0], [0, 0, -1j, 0], [0, -1j, 0, 0], [0, 0, 0, 1]]),
    (SWAP, "SWAP", 2, [[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]),
]

FIXED_KEYS = ["X", "Y", "Z", "VZ", "HX", "HY", "HZ", "-HX", "-HY", "-HZ", "H", "S", "T", "M",
              "CZ", "CR", "CNOT", "ISWAP", "SWAP"]


# ---- fixed gates --------------------------------------------------------------------

@pytest.mark.parametrize("func, name, n_qubits, expected", FIXED, ids=[f[1] for f in FIXED])
def test_fixed_gate(func, name, n_qubits, expected):
    gate = func()
    assert type(gate) is FixedGate
    assert (gate.gate_name, gate.n_qubits, gate.qubits, gate.gate_str) == (name, n_qubits, [], name)
    if expected is None:
        assert gate.matrix is None
        return
    m = gate.matrix
    assert m.dtype == np.complex128 and m.shape == (2 * n_qubits, 2 * n_qubits)
    np.testing.assert_allclose(m, expected, rtol=0, atol=1e-15)
    np.testing.assert_allclose(m @ m.conj().T, np.eye(len(m)), rtol=0, atol=1e-12)
    assert gate.matrix is m


def test_exact_entries():
    assert T().matrix[1, 1] == 0.7071067811865476 + 0.7071067811865475j
    assert CR().matrix[0, 1] == 0.7071067811865475j
    assert CR().matrix[2, 3] == -0.7071067811865475j
    assert H().matrix[0, 0] == 0.7071067811865475
    assert ISWAP().matrix[1, 2] == -1j


def test_every_call_builds_new_gates_and_matrices():
    first, second = X(), X()
    assert first is not second and first.matrix is not second.matrix
    first.matrix[0, 1] = 5
    assert X().matrix[0, 1] == 1 and second.matrix[0, 1] == 1


def test_relations_between_matrices():
    assert np.array_equal(Z().matrix, HZ().matrix)
    np.testing.assert_allclose(HZ().matrix @ dHZ().matrix, -np.eye(2), atol=1e-15)
    np.testing.assert_allclose(HX().matrix @ dHX().matrix, np.eye(2), atol=1e-15)
    np.testing.assert_allclose(HY().matrix @ dHY().matrix, np.eye(2), atol=1e-15)


def test_first_qubit_is_the_control():
    # |10> (first qubit 1) goes to |11>; |01> stays.
    assert CNOT().matrix[3, 2] == 1 and CNOT().matrix[1, 1] == 1


@pytest.mark.parametrize("call, qubits, gate_str", [
    (lambda: H("q0"), ["q0"], "H[q0]"),
    (lambda: X(qubit=["a", "b"]), ["a", "b"], "X[a,b]"),
    (lambda: X(None), [], "X"),
    (lambda: CZ(), [], "CZ"),
    (lambda: CZ([]), [], "CZ"),
    (lambda: CZ(qubits=["q1", "q0"]), ["q1", "q0"], "CZ[q1,q0]"),
    (lambda: CZ(["q1"]), ["q1"], "CZ[q1]"),
    (lambda: dHY("q"), ["q"], "-HY[q]"),
])
def test_placing_gates(call, qubits, gate_str):
    gate = call()
    assert gate.qubits == qubits and gate.gate_str == gate_str


def test_two_qubit_gates_keep_the_callers_list():
    names = ["q0", "q1"]
    assert CNOT(names).qubits is names
    assert CZ.__annotations__ == {"qubits": "List[str]"}
    assert X.__annotations__ == {}


@pytest.mark.parametrize("value, type_name", [
    (("q0", "q1"), "tuple"), ("q0", "str"), (type("L", (list,), {})(), "L"),
])
def test_two_qubit_gates_want_a_list(value, type_name):
    with pytest.raises(TypeError) as err:
        CZ(value)
    assert str(err.value) == (
        f"Argument 'qubits' has incorrect type (expected list, got {type_name})")


@pytest.mark.parametrize("call, name", [
    (lambda: X("a", "b"), "X"),
    (lambda: X(qubits="a"), "X"),
    (lambda: CNOT(qubit=["a"]), "CNOT"),
    (lambda: RX(), "RX"),
    (lambda: RX(1, 2), "RX"),
    (lambda: RZ(theta=1), "RZ"),
    (lambda: U(1, 2), "U"),
])
def test_argument_errors_name_the_function(call, name):
    with pytest.raises(TypeError, match=rf"^{name}\(\)"):
        call()


def test_function_names():
    assert (dHX.__name__, dHX().gate_name) == ("dHX", "-HX")
    assert [f.__module__ for f in (X, CZ, RX)] == ["solvarin_client.qc.gates"] * 3


# ---- rotating gates -----------------------------------------------------------------

@pytest.mark.parametrize("gate, args, constants", [
    (RX(1), [1.0], lambda a: (a, -1.5707963267948966, 1.5707963267948966)),
    (RY(0.4), [0.4], lambda a: (a, 0.0, 0.0)),
    (RZ(lamda=-7.0), [-7.0], lambda a: (0.0, 0.0, a)),
    (U(0.1, 0.2, 0.3), [0.1, 0.2, 0.3], lambda *a: a),
])
def test_rotating_gate(gate, args, constants):
    assert type(gate) is RotatingGate and gate.n_qubits == 1 and gate.qubits == []
    assert gate.args == args and all(type(a) is float for a in gate.args)
    assert gate.gate_str == f"{gate.gate_name}({','.join(map(str, args))})"
    assert np.array_equal(gate.matrix, unitary3(*constants(*args)))


def test_rotating_gate_follows_its_args():
    gate = RX(0.5)("Q1")
    assert gate.gate_str == "RX(0.5)[Q1]"
    gate.args = [2.0]
    assert np.array_equal(gate.matrix, unitary3(2.0, -math.pi / 2, math.pi / 2))
    other = RX(0.5)
    assert other is not gate and other.args == [0.5]


@pytest.mark.parametrize("angle", ["1.0", None, [1.0], 1j])
def test_angles_must_be_real_numbers(angle):
    with pytest.raises(TypeError):
        RX(angle)


def test_infinite_angles_are_kept():
    gate = RZ(float("-inf"))
    assert gate.args == [float("-inf")] and gate.gate_str == "RZ(-inf)"


def test_matrix_functions():
    expected = {"RX": ("theta",), "RY": ("theta",), "RZ": ("lamda",),
                "U": ("theta", "phi", "lamda")}
    for name, params in expected.items():
        mat_func = getattr(gates, name)(*[0.1] * len(params)).mat_func
        code = mat_func.__code__
        assert code.co_varnames[:code.co_argcount] == params
        assert copy.deepcopy(mat_func) is mat_func
        assert str(inspect.signature(mat_func)) == f"({', '.join(params)}, /)"
    gate = U(0.1, 0.2, 0.3)("q0")
    clone = copy.deepcopy(gate)
    assert clone.mat_func is gate.mat_func and clone.qubits is not gate.qubits
    assert clone.gate_str == gate.gate_str and np.array_equal(clone.matrix, gate.matrix)


def test_each_gate_has_a_matrix_function_of_its_own():
    a, b = RX(1.0), RX(1.0)
    assert a.mat_func is not b.mat_func and a.mat_func is not RY(1.0).mat_func
    a.mat_func.note = "a"
    a.mat_func.__name__ = "renamed"
    assert not hasattr(b.mat_func, "note") and b.mat_func.__name__ == "matrix"
    assert vars(RX(2.0).mat_func) == {} and RX(2.0).mat_func.__name__ == "matrix"
    # What the functions of one kind share is immutable.
    code = a.mat_func.__code__
    assert type(code) is types.CodeType and code.co_qualname == "RX.<locals>.matrix"
    with pytest.raises(AttributeError):
        code.co_argcount = 3
    with pytest.raises(AttributeError):
        a.mat_func.__code__ = (lambda theta, phi: None).__code__
    with pytest.raises(TypeError):
        type(a.mat_func)()
    assert np.array_equal(a.matrix, b.matrix) and b.args == [1.0]


def ref_matrix(theta, /):
    pass


def ref_u_matrix(theta, phi, lamda, /):
    pass


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), ((0.1, 0.2), {}), ((), {"theta": 0.1}), ((0.1,), {"phi": 0.2}),
    ((0.1, 0.2, 0.3, 0.4), {}), ((0.1,), {}),
])
def test_matrix_functions_refuse_as_python_does(args, kwargs):
    for ours, ref in [(RX(1).mat_func, ref_matrix), (U(1, 2, 3).mat_func, ref_u_matrix)]:
        try:
            ref(*args, **kwargs)
        except TypeError as err:
            expected = str(err).split("() ", 1)[1]
        else:
            assert np.array_equal(ours(*args), unitary3(0.1, -math.pi / 2, math.pi / 2))
            continue
        with pytest.raises(TypeError) as err:
            ours(*args, **kwargs)
        assert str(err.value) == f"{ours.__qualname__}() {expected}"


def test_unitary3_is_read_at_call_time(monkeypatch):
    gate = RX(0.5)
    monkeypatch.setattr(gates, "unitary3", lambda *a: a)
    assert gate.matrix == (0.5, -math.pi / 2, math.pi / 2)


def test_u_gate_strings():
    gate = U(0.1, 0.2, 0.3)
    assert list(vars(gate)) == ["gate_name", "qubits", "n_qubits", "_GateObject__matrix",
                                "gate_str", "mat_func", "_RotatingGate__args"]
    assert gate("Q1", 7) is gate and gate.gate_str == "U(0.1,0.2,0.3)[Q1]"
    gate.args = [1e-05, 1e16, 2]
    assert gate.gate_str == "U(1e-05,1e+16,2)[Q1]"
    with pytest.raises(RuntimeError) as err:
        gate.args = [0.1]
    assert str(err.value) == (
        "Gate U needs 3 argument(s): `theta, phi, lamda`, However 1 argument(s) are given.")
    assert gate.args == [1e-05, 1e16, 2]
    with pytest.raises(TypeError):
        gate.args = (0.1, 0.2, 0.3)


# ---- the register -------------------------------------------------------------------

def test_builtin_register():
    assert list(gate_register.fixed_gates) == FIXED_KEYS
    assert list(gate_register.fixed_gates_desc) == FIXED_KEYS
    assert list(gate_register.rotating_gates_desc) == ["RX", "RY", "RZ", "U"]
    assert gate_register.fixed_gates["-HX"] is dHX and gate_register.rotating_gates["U"] is U
    assert gate_register.fixed_gates_desc["-HZ"] == "Inverse alf-pi rotating in Z axis"
    assert gate_register.fixed_gates_desc["-HY"] == "Inverse alf-pi rotating in Y axis"
    assert gate_register.rotating_gates_desc["RZ"] == "RZ(lamda): Arbitrary rotation in Z axis"
    assert gate_register.fixed_gates_n_qubits["ISWAP"] == 2
    assert gate_register.fixed_gates_n_qubits["M"] == 1
    assert gate_register.rotating_gates_n_qubits["U"] == 1
    for table in ("fixed_gates", "rotating_gates"):
        assert "I" not in getattr(gate_register, table)
        assert "dHX" not in getattr(gate_register, table)


def test_one_register():
    assert gates.GateObjectRegister() is gate_register
    assert gates.GateObject is gate_object.GateObject
    assert gates.FixedGate is gate_object.FixedGate
    assert gates.RotatingGate is gate_object.RotatingGate
    assert gates.unitary3 is unitary3


@pytest.fixture
def register():
    return type(gate_register)()


def test_reg(register):
    assert register.reg("rotating", True, RX) is None
    assert register.rotating_gates == {"RX": RX} and register.rotating_gates_desc == {"RX": ""}
    n = register.rotating_gates_n_qubits["RX"]
    assert n == 1 and type(n) is int
    register.reg("fixed", 1, X, "first")
    register.reg("fixed", 1, dHX, "second")
    register.reg(gate_type="fixed", n_qubits=2.9, func=X, desc="again")
    assert list(register.fixed_gates) == ["X", "-HX"]
    assert register.fixed_gates_desc == {"X": "again", "-HX": "second"}
    assert register.fixed_gates_n_qubits == {"X": 2, "-HX": 1}


def test_reg_calls_a_fixed_function_once_and_a_rotating_one_never(register):
    calls = []

    def fixed():
        calls.append("fixed")
        return X()

    def rotating(theta):
        calls.append("rotating")

    register.reg("fixed", 1, fixed)
    register.reg("rotating", 1, rotating)
    assert calls == ["fixed"]
    assert register.fixed_gates == {"X": fixed} and register.rotating_gates == {"rotating": rotating}


def _boom():
    raise ZeroDivisionError("boom")


@pytest.mark.parametrize("args, error, text", [
    (("fixed", 1, X, None), TypeError,
     "Argument 'desc' has incorrect type (expected str, got NoneType)"),
    ((b"fixed", 1, X), TypeError,
     "Argument 'gate_type' has incorrect type (expected str, got bytes)"),
    (("fixed", "1", X), TypeError,
     "Argument 'n_qubits' has incorrect type (expected int, got str)"),
    (("Fixed", 1, X), RuntimeError,
     "Unknown gate type `Fixed`, it must be `fixed` or `rotating`."),
    (("fixed", 1, _boom), ZeroDivisionError, "boom"),
    (("fixed", 1, lambda: object()), AttributeError,
     "'object' object has no attribute 'gate_name'"),
])
def test_reg_refusals_leave_the_register_unchanged(register, args, error, text):
    with pytest.raises(error) as err:
        register.reg(*args)
    assert str(err.value) == text
    assert all(getattr(register, name) == {} for name in vars(register))


def test_tables_are_read_through_the_register(register):
    register.fixed_gates = {}
    register.fixed_gates_desc = {}
    register.fixed_gates_n_qubits = {}
    register.reg("fixed", 1, X)
    assert list(register.fixed_gates) == ["X"]
    assert register.parse_str("X[q]").gate_str == "X[q]"


# ---- the parser ---------------------------------------------------------------------

INF = float("inf")

PARSED = [
    ("CNOT[q0,q1]", FixedGate, "CNOT", None, ["q0", "q1"], "CNOT[q0,q1]"),
    ("U(1.23,2.34,3.45)[q0,q1]", RotatingGate, "U", [1.23, 2.34, 3.45], ["q0", "q1"],
     "U(1.23,2.34,3.45)[q0,q1]"),
    ("CZ[ q0 , q1 ]", FixedGate, "CZ", None, ["q0", "q1"], "CZ[q0,q1]"),
    ("RX( 1.5 )[q0]", RotatingGate, "RX", [1.5], ["q0"], "RX(1.5)[q0]"),
    ("X", FixedGate, "X", None, [], "X"),
    ("X[]", FixedGate, "X", None, [""], "X[]"),
    ("X[q0,]", FixedGate, "X", None, ["q0", ""], "X[q0,]"),
    ("-HX[q0]", FixedGate, "-HX", None, ["q0"], "-HX[q0]"),
    ("X [q0]", FixedGate, "X", None, ["q0"], "X[q0]"),
    ("X_1[q0]", FixedGate, "X", None, ["q0"], "X[q0]"),
    ("RX(1_000)[q0]", RotatingGate, "RX", [1000.0], ["q0"], "RX(1000.0)[q0]"),
    ("RZ(-inf)[q0]", RotatingGate, "RZ", [-INF], ["q0"], "RZ(-inf)[q0]"),
    ("RY(\u0661.5)", RotatingGate, "RY", [1.5], [], "RY(1.5)"),
    ("U(1,2,3)[q0][q1]", RotatingGate, "U", [1.0, 2.0, 3.0], ["q0"], "U(1.0,2.0,3.0)[q0]"),
    # A line break inside the parentheses or brackets is text like any other.
    ("RX(\n0.5)[q0]", RotatingGate, "RX", [0.5], ["q0"], "RX(0.5)[q0]"),
    ("CZ[q0,\nq1]", FixedGate, "CZ", None, ["q0", "q1"], "CZ[q0,q1]"),
]


@pytest.mark.parametrize("text, cls, name, args, qubits, gate_str", PARSED)
def test_parse(text, cls, name, args, qubits, gate_str):
    gate = gate_register.parse_str(text)
    assert type(gate) is cls and gate.gate_name == name
    assert gate.qubits == qubits and gate.gate_str == gate_str
    if args is not None:
        assert gate.args == args
    else:
        assert gate.matrix is not None or name == "M"


@pytest.mark.parametrize("text, name", [
    ("I[q0]", "I"), ("dHX[q0]", "dHX"), ("x[q0]", "x"), ("RX[q0]", "RX"),
])
def test_unregistered_names_give_bare_gates(text, name):
    gate = gate_register.parse_str(text)
    assert type(gate) is FixedGate
    assert (gate.gate_name, gate.n_qubits, gate.qubits, gate.gate_str) == (name, 1, ["q0"], "")
    assert gate.matrix is None


def test_count_without_function_gives_a_bare_gate(register):
    register.fixed_gates_n_qubits["Q"] = 3
    gate = register.parse_str("Q[a,b,c]")
    assert (gate.gate_name, gate.n_qubits, gate.qubits, gate.gate_str) == ("Q", 3, ["a", "b", "c"], "")


@pytest.mark.parametrize("text, error, message", [
    ("1X", ValueError, "Invalid quantum operation string: 1X."),
    (" X[q0]", ValueError, "Invalid quantum operation string:  X[q0]."),
    ("", ValueError, "Invalid quantum operation string: ."),
    ("RX(pi/2)[q0]", ValueError, "Invalid parameter format: pi/2."),
    ("RX()[q0]", ValueError, "Invalid parameter format: ."),
    ("RX(1.0, x)[q0]", ValueError, "Invalid parameter format: 1.0, x."),
    ("RX(0x10)", ValueError, "Invalid parameter format: 0x10."),
    ("X[q(1)]", RuntimeError, "Unknown rotating gate: X."),
    ("HX(0.5)[q0]", RuntimeError, "Unknown rotating gate: HX."),
    ("RX(0.5, 0.2)[q0]", TypeError, "RX() takes 1 positional argument but 2 were given"),
])
def test_parse_errors(text, error, message):
    with pytest.raises(error) as err:
        gate_register.parse_str(text)
    assert str(err.value) == message


def test_parse_argument():
    assert gate_register.parse_str(gate_str="X").gate_str == "X"
    for value in (b"X", None, type("S", (str,), {})("X")):
        with pytest.raises(TypeError, match="^Argument 'gate_str' has incorrect type"):
            gate_register.parse_str(value)


class Catalogue:
    def msg(self, key):
        return f"[{key}] {{}}"


@pytest.mark.parametrize("call, error, text", [
    (lambda r: r.parse_str("1X"), ValueError, "[gates_invalid_str] 1X"),
    (lambda r: r.parse_str("RX(pi)[q0]"), ValueError, "[gates_invalid_gate_param] pi"),
    (lambda r: r.parse_str("HX(1)[q0]"), RuntimeError, "[gates_unknown_rot_gate] HX"),
    (lambda r: r.reg("Fixed", 1, X), RuntimeError, "[gates_unknown_gate_type] Fixed"),
], ids=["invalid_str", "invalid_gate_param", "unknown_rot_gate", "unknown_gate_type"])
def test_messages_come_from_the_catalogue_bound_in_the_module(monkeypatch, call, error, text):
    monkeypatch.setattr(gates, "lang", Catalogue())
    with pytest.raises(error) as err:
        call(gate_register)
    assert str(err.value) == text
    monkeypatch.delattr(gates, "lang")
    with pytest.raises(NameError, match="^name 'lang' is not defined$"):
        call(gate_register)


def test_parse_sees_later_registrations(register):
    def rxy(theta, phi):
        return RX(theta)

    register.reg("rotating", 1, rxy)
    assert register.parse_str("rxy(1,2)[q]").gate_str == "RX(1.0)[q]"


# ---- plugin gates (fresh interpreter, real plugin folder) ---------------------------

PLUGIN_MAIN = '''
__VQ_PLUGIN_NAME__ = "extra_gates"
__VQ_PLUGIN_VERSION__ = [1, 0, 0]
__VQ_PLUGIN_HOOKS__ = ["gate_name_register"]
__VQ_PLUGIN_DESC__ = "More gates"

import sys

import numpy as np
from solvarin_client.qc.gates import FixedGate, RotatingGate

# What this import met: the gates module while it loads, its built-in gates registered.
SEEN = sys.modules["solvarin_client.qc.gates"]
SEEN_FIXED = len(SEEN.gate_register.fixed_gates)


def myX(qubit=None):
    m = np.array([[0, 1], [1, 0]], dtype=complex)
    return FixedGate("X", 1, m)(qubit)


def RXY(theta, phi):
    gate = RotatingGate("RXY", 1, lambda theta, phi: np.eye(2) * (theta + phi))
    gate.args = [float(theta), float(phi)]
    return gate


class Main:
    def gate_name_register(self):
        return {DETAILS}
'''

GOOD = ('{"fixed": {"n_qubits": 2.9, "func": myX, "desc": "mine"}, '
        '"rotating": {"n_qubits": 1, "func": RXY, "desc": "xy"}}')

@pytest.fixture
def plugin_home(tmp_path):
    home = tmp_path / "home"

    def install(details):
        folder = home / "solvarin_kx" / "plugins" / "extra_gates"
        folder.mkdir(parents=True)
        (folder / "main.py").write_text(PLUGIN_MAIN.replace("{DETAILS}", details))
        return {"HOME": str(home)}

    return install


def results(proc):
    # The registry may report on plugins of its own; only the snippet's marked lines count.
    return [line[2:] for line in proc.stdout.splitlines() if line.startswith("> ")]


def test_plugin_gates(run_snippet, plugin_home):
    proc = run_snippet("""
        import sys
        from solvarin_client.qc import gates
        r = gates.gate_register
        main = next(m for n, m in sys.modules.items() if n.endswith("extra_gates.main"))
        print(">", list(r.fixed_gates)[0], r.fixed_gates["X"] is main.myX,
              r.fixed_gates_desc["X"], repr(r.fixed_gates_n_qubits["X"]), len(r.fixed_gates))
        print(">", list(r.rotating_gates)[-1], r.rotating_gates_desc["RXY"])
        print(">", r.parse_str("RXY(0.1,2)[q0]").gate_str, r.parse_str("X[q1]").gate_str)
        print(">", main.FixedGate is gates.FixedGate, main.SEEN is gates, main.SEEN_FIXED)
    """, env=plugin_home(GOOD))
    assert results(proc) == [
        "X True mine 2 19",
        "RXY xy",
        "RXY(0.1,2.0)[q0] X[q1]",
        "True True 19",
    ]


@pytest.mark.parametrize("details, error", [
    ('{"fixed": {"n_qubits": 1, "func": myX}}', "KeyError('desc')"),
    ('[("fixed", {})]', "AttributeError(\"'list' object has no attribute 'items'\")"),
    ('{"Fixed": {"n_qubits": 1, "func": myX, "desc": ""}}',
     "RuntimeError('Unknown gate type `Fixed`, it must be `fixed` or `rotating`.')"),
])
def test_plugin_errors_fail_the_import(run_snippet, plugin_home, details, error):
    proc = run_snippet("""
        import sys
        try:
            import solvarin_client.qc.gates
        except BaseException as exc:
            print(">", repr(exc))
        print(">", "solvarin_client.qc.gates" in sys.modules)
    """, env=plugin_home(details))
    assert results(proc) == [error, "False"]
