import copy
import inspect

import numpy as np
import pytest

from solvarin_client.qc.qc_utils import gate_object
from solvarin_client.qc.qc_utils.gate_object import FixedGate, GateObject, RotatingGate


def one_angle(theta):
    return np.array([[np.cos(theta), 0], [0, np.sin(theta)]], dtype=complex)


def three_angles(theta, phi, lamda):
    scratch = theta + phi + lamda  # a local variable is no parameter
    return np.full((2, 2), scratch, dtype=complex)


@pytest.fixture
def rx():
    return RotatingGate("RX", 1, one_angle)


# ---- construction -------------------------------------------------------------------

def test_fields_in_construction_order():
    m = np.eye(2, dtype=complex)
    gate = FixedGate("X", 1, m)
    assert list(vars(gate).items()) == [
        ("gate_name", "X"), ("qubits", []), ("n_qubits", 1),
        ("_GateObject__matrix", m), ("gate_str", ""),
    ]
    rotating = RotatingGate("U", 1, three_angles)
    assert list(vars(rotating)) == [
        "gate_name", "qubits", "n_qubits", "_GateObject__matrix", "gate_str",
        "mat_func", "_RotatingGate__args",
    ]
    assert rotating._GateObject__matrix is None and rotating.args == []
    assert FixedGate("X", 1).qubits is not FixedGate("X", 1).qubits


@pytest.mark.parametrize("given, stored", [
    (2, 2), (2.9, 2), (-1.5, -1), (True, 1), (np.int64(3), 3), (np.float64(2.7), 2),
])
def test_n_qubits_becomes_an_exact_int(given, stored):
    n = GateObject("G", given).n_qubits
    assert n == stored and type(n) is int


@pytest.mark.parametrize("name, n_qubits, text", [
    (b"X", 1, "Argument 'gate_name' has incorrect type (expected str, got bytes)"),
    (None, 1, "Argument 'gate_name' has incorrect type (expected str, got NoneType)"),
    ("X", "2", "Argument 'n_qubits' has incorrect type (expected int, got str)"),
    ("X", None, "Argument 'n_qubits' has incorrect type (expected int, got NoneType)"),
    ("X", 1j, "Argument 'n_qubits' has incorrect type (expected int, got complex)"),
])
def test_construction_refuses_wrong_types(name, n_qubits, text):
    with pytest.raises(TypeError) as err:
        FixedGate(name, n_qubits)
    assert str(err.value) == text


def test_text_subclass_is_refused_as_name():
    class Name(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Name"):
        RotatingGate(Name("RX"), 1, one_angle)


# ---- matrix -------------------------------------------------------------------------

def test_fixed_matrix_is_the_object_given():
    m = np.eye(2, dtype=complex)
    gate = FixedGate("X", 1, m)
    assert gate.matrix is m and gate.matrix is gate.matrix
    assert FixedGate("M", 1).matrix is None


def test_matrix_follows_the_class_name():
    class F2(FixedGate):
        pass

    class FixedGateAlias(FixedGate):
        pass

    FixedGateAlias.__name__ = "FixedGate"
    for gate in (GateObject("G", 1, np.eye(2)), F2("G", 1, np.eye(2))):
        with pytest.raises(NotImplementedError) as err:
            gate.matrix
        assert err.value.args == ()
    m = np.eye(2)
    assert FixedGateAlias("G", 1, m).matrix is m


def test_matrix_is_read_only():
    with pytest.raises(AttributeError):
        FixedGate("X", 1).matrix = np.eye(2)


def test_rotating_matrix_is_computed_on_every_read(rx):
    rx.args = [0.5]
    first, second = rx.matrix, rx.matrix
    assert first is not second and np.array_equal(first, second)
    rx.args = [1.0]
    assert np.array_equal(rx.matrix, one_angle(1.0))


def test_rotating_matrix_without_args_calls_with_nothing(rx):
    with pytest.raises(TypeError):
        rx.matrix
    assert RotatingGate("G", 1, lambda: "none needed").matrix == "none needed"


def test_subclass_works_without_base_init():
    class Bare(FixedGate):
        def __init__(self):
            self.gate_name = "B"

    gate = Bare()
    assert gate("q0") is gate and gate.gate_str == "B[q0]"


# ---- placing a gate on qubits -------------------------------------------------------

@pytest.mark.parametrize("call, qubits, gate_str", [
    ((), [], "X"),
    ((None,), [], "X"),
    (([],), [], "X"),
    (("Q1",), ["Q1"], "X[Q1]"),
    ((["Q1"],), ["Q1"], "X[Q1]"),
    ((["Q1", "Q2"],), ["Q1", "Q2"], "X[Q1,Q2]"),
    ((("a", "b"),), ("a", "b"), "X[a,b]"),
])
def test_fixed_call(call, qubits, gate_str):
    gate = FixedGate("X", 1)
    assert gate(*call) is gate
    assert gate.qubits == qubits and type(gate.qubits) is type(qubits)
    assert gate.gate_str == gate_str


def test_call_keeps_the_callers_list_and_rebinds():
    gate = FixedGate("CZ", 2)
    names = ["Q1", "Q2"]
    assert gate(qubits=names).qubits is names
    gate("Q3")
    assert gate.qubits == ["Q3"] and gate.gate_str == "CZ[Q3]"


def test_non_text_qubits_fail_after_qubits_were_replaced():
    gate = FixedGate("X", 1)("q0")
    with pytest.raises(TypeError):
        gate([1, 2])
    assert gate.qubits == [1, 2] and gate.gate_str == "X[q0]"


def test_assigning_qubits_does_not_touch_gate_str():
    gate = FixedGate("X", 1)("q0")
    gate.qubits = ["q9"]
    assert gate.gate_str == "X[q0]"


# ---- rotating gates -----------------------------------------------------------------

def test_args_then_qubits(rx):
    rx.args = [0.5]
    assert rx.gate_str == "RX(0.5)"
    assert rx("Q1", 0.3) is rx
    assert rx.gate_str == "RX(0.5)[Q1]" and rx.args == [0.5]
    rx.args = [0.25]
    assert rx.gate_str == "RX(0.25)[Q1]"


@pytest.mark.parametrize("args, text", [
    ([0.1, 0.2, 0.3], "U(0.1,0.2,0.3)"),
    ([1e-05, 1e16, 2], "U(1e-05,1e+16,2)"),
    ([100.0, 1.5707963267948966, -0.0], "U(100.0,1.5707963267948966,-0.0)"),
    ([float("inf"), float("nan"), True], "U(inf,nan,True)"),
])
def test_gate_str_prints_each_argument_with_str(args, text):
    gate = RotatingGate("U", 1, three_angles)
    gate.args = args
    assert gate.gate_str == text


def test_args_are_a_deep_copy_read_back_live():
    gate = RotatingGate("U", 1, three_angles)
    given = [0.1, [0.2], 0.3]
    gate.args = given
    given[1].append(9)
    given.append(4)
    assert gate.args == [0.1, [0.2], 0.3]
    gate.args.append(5)
    assert gate.args == [0.1, [0.2], 0.3, 5] and gate.gate_str == "U(0.1,[0.2],0.3)"


@pytest.mark.parametrize("value, type_name", [
    ((0.5,), "tuple"), (None, "NoneType"), (type("L", (list,), {})([0.5]), "L"),
])
def test_args_must_be_an_exact_list(rx, value, type_name):
    rx.args = [0.5]
    with pytest.raises(TypeError) as err:
        rx.args = value
    assert str(err.value) == f"Argument 'args' has incorrect type (expected list, got {type_name})"
    assert rx.args == [0.5] and rx.gate_str == "RX(0.5)"


def test_wrong_argument_count_changes_nothing(rx):
    rx.args = [0.5]
    with pytest.raises(RuntimeError) as err:
        rx.args = [0.5, 0.2]
    assert str(err.value) == (
        "Gate RX needs 1 argument(s): `theta`, However 2 argument(s) are given.")
    assert rx.args == [0.5] and rx.gate_str == "RX(0.5)"


def test_the_message_comes_from_the_catalogue_bound_in_the_module(rx, monkeypatch):
    class Catalogue:
        def msg(self, key):
            return f"[{key}] {{}} {{}} {{}} {{}}"

    monkeypatch.setattr(gate_object, "lang", Catalogue())
    with pytest.raises(RuntimeError) as err:
        rx.args = [0.5, 0.2]
    assert str(err.value) == "[qc_util_gate_object] RX 1 theta 2"
    monkeypatch.delattr(gate_object, "lang")
    with pytest.raises(NameError, match="^name 'lang' is not defined$"):
        rx("q0")


def test_local_variables_of_the_matrix_function_do_not_count():
    gate = RotatingGate("U", 1, three_angles)
    with pytest.raises(RuntimeError) as err:
        gate.args = [1.0]
    assert str(err.value) == (
        "Gate U needs 3 argument(s): `theta, phi, lamda`, However 1 argument(s) are given.")


def test_calling_before_args_fails_after_qubits_were_replaced(rx):
    with pytest.raises(RuntimeError, match=r"However 0 argument\(s\) are given\.$"):
        rx("Q1")
    assert rx.qubits == ["Q1"] and rx.gate_str == ""


def test_matrix_function_without_code_object():
    gate = RotatingGate("G", 1, np.cos)
    with pytest.raises(AttributeError):
        gate.args = [1.0]
    assert gate.args == []
    with pytest.raises(AttributeError):
        gate("q0")


def test_empty_parameter_list_gives_empty_parentheses():
    gate = RotatingGate("G", 1, lambda: np.eye(2))
    gate.args = []
    assert gate("q").gate_str == "G()[q]"


def test_overridden_set_gate_str_is_used():
    class Loud(RotatingGate):
        def set_gate_str(self):
            self.gate_str = "loud"

    gate = Loud("RX", 1, one_angle)
    gate.args = [1.0]
    assert gate.gate_str == "loud"
    assert gate("q").gate_str == "loud"


# ---- copies -------------------------------------------------------------------------

def test_deepcopy_keeps_class_fields_and_functions():
    class Mine(RotatingGate):
        pass

    gate = Mine("U", 1, three_angles)
    gate.args = [0.1, 0.2, 0.3]
    gate(["q0"])
    clone = copy.deepcopy(gate)
    assert type(clone) is Mine and vars(clone).keys() == vars(gate).keys()
    assert clone.gate_str == gate.gate_str and clone.mat_func is three_angles
    assert clone.qubits == gate.qubits and clone.qubits is not gate.qubits
    fixed = FixedGate("X", 1, np.eye(2, dtype=complex))
    fixed_clone = copy.deepcopy(fixed)
    assert np.array_equal(fixed_clone.matrix, fixed.matrix)
    assert fixed_clone.matrix is not fixed.matrix


def test_module_names():
    assert gate_object.np is np
    assert FixedGate.__mro__[1] is GateObject and RotatingGate.__mro__[1] is GateObject
    assert GateObject.__mro__[1] is object


# ---- argument binding ---------------------------------------------------------------

# Python functions with the members' parameters: the members must bind arguments and word
# their refusals as these do.
def ref_init(self, gate_name, n_qubits, matrix=None):
    pass


def ref_rotating_init(self, gate_name, n_qubits, mat_func):
    pass


def ref_fixed_call(self, qubits=None):
    pass


def ref_rotating_call(self, qubits, *args):
    pass


def ref_one(self):
    pass


MEMBERS = [
    (FixedGate.__init__, ref_init, "FixedGate.__init__"),
    (RotatingGate.__init__, ref_rotating_init, "RotatingGate.__init__"),
    (FixedGate.__call__, ref_fixed_call, "FixedGate.__call__"),
    (RotatingGate.__call__, ref_rotating_call, "RotatingGate.__call__"),
    (RotatingGate.set_gate_str, ref_one, "RotatingGate.set_gate_str"),
]

BAD_CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3, 4, 5), {}),
    ((1,), {"bogus": 2}),
    ((1, 2), {"gate_name": "X", "qubits": "q"}),
    ((), {"self": 1, "n_qubits": 1}),
]


def refusal(func, args, kwargs):
    """The text after "name() " of the TypeError that `func` raises for the call, or None."""
    try:
        func(*args, **kwargs)
    except TypeError as err:
        return str(err).split("() ", 1)[1]
    return None


REFUSED = [
    pytest.param(ours, qualname, args, kwargs, refusal(ref, args, kwargs), id=f"{qualname}-{i}")
    for ours, ref, qualname in MEMBERS
    for i, (args, kwargs) in enumerate(BAD_CALLS)
    if refusal(ref, args, kwargs) is not None
]


@pytest.mark.parametrize("ours, qualname, args, kwargs, expected", REFUSED)
def test_arguments_are_refused_as_python_does(ours, qualname, args, kwargs, expected):
    with pytest.raises(TypeError) as err:
        ours(*args, **kwargs)
    assert str(err.value) == f"{qualname}() {expected}"


def test_keywords_and_signatures():
    m = np.eye(2)
    gate = FixedGate(n_qubits=1, matrix=m, gate_name="X")
    assert gate.matrix is m
    assert gate(qubits=["a"]).gate_str == "X[a]"
    rotating = RotatingGate(mat_func=one_angle, gate_name="RX", n_qubits=1)
    rotating.args = [0.5]
    assert rotating(qubits="q").gate_str == "RX(0.5)[q]"
    assert str(inspect.signature(FixedGate)) == "(gate_name, n_qubits, matrix=None)"
    assert str(inspect.signature(RotatingGate.__call__)) == "(self, qubits, *args)"
