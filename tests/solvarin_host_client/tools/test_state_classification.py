import inspect
import json
import subprocess
import sys
import threading

import numpy as np
import pytest

from solvarin_host_client.tools import state_classification as sc
from solvarin_host_client.tools.state_classification import normalization, state_classification

CAL = {"mat": [1, 0, 0, 1], "core0": [1, 0], "core1": [-1, 0]}


def cal(mat=(1, 0, 0, 1), core0=(1, 0), core1=(-1, 0)):
    return {"mat": list(mat), "core0": list(core0), "core1": list(core1)}


def test_module_binds_its_names_in_order():
    import copy
    import functools
    import typing

    import scipy

    names = [name for name in vars(sc) if not name.startswith("__")]
    assert names == ["np", "kron", "array", "zeros", "ones", "vstack", "hstack", "argmin",
                     "arange", "linalg", "sum", "reduce", "copy", "Any", "scipy",
                     "normalization", "state_classification"]
    assert sc.np is np and sc.sum is np.sum and sc.linalg is np.linalg and sc.kron is np.kron
    assert sc.reduce is functools.reduce and sc.copy is copy and sc.Any is typing.Any
    assert sc.scipy is scipy


def test_two_qubits_all_joint_states_in_order():
    result = state_classification(
        {"full_iq/q01": [1 + 0j, 1, -1, -1], "full_iq/q02": [1, -1, 1, -1], "other": [5]},
        4, {"q01": CAL, "q02": dict(CAL)})
    keys = list(result)
    assert keys[:8] == ["state/q01_pop_0", "state_raw/q01_pop_0", "state/q01_pop_1",
                        "state_raw/q01_pop_1", "state/q02_pop_0", "state_raw/q02_pop_0",
                        "state/q02_pop_1", "state_raw/q02_pop_1"]
    assert all(result[k] == [0.5] for k in keys[:8])
    assert keys[8:12] == ["eigen_raw/00", "eigen_raw/10", "eigen_raw/01", "eigen_raw/11"]
    assert all(result[k] == [0.25] for k in keys[8:12])
    assert keys[12:] == ["eigen/00", "eigen/10", "eigen/01", "eigen/11"]
    for key in keys[12:]:
        assert result[key][0] == pytest.approx(0.25, abs=1e-9)
    assert all(type(v) is list and len(v) == 1 and type(v[0]) is float for v in result.values())


def test_joint_index_puts_the_first_qubit_most_significant():
    # q01 in class 1 and q02 in class 0 on every shot: joint index 2, bit string "01".
    result = state_classification({"full_iq/q01": [-1, -1], "full_iq/q02": [1, 1]}, 2,
                                  {"q01": CAL, "q02": CAL})
    assert [k for k in result if k.startswith("eigen")] == ["eigen_raw/01", "eigen/01"]
    assert result["eigen_raw/01"] == [1.0]


@pytest.mark.parametrize("key, name", [("full_iq/q01", "q01"), ("full_iq/q1", "/q1")])
def test_qubit_named_by_the_last_three_characters(key, name):
    result = state_classification({key: [1, 1]}, 2, {name: CAL})
    assert list(result)[:2] == [f"state/{name}_pop_0", f"state_raw/{name}_pop_0"]


def test_calibration_none_puts_every_shot_in_class_0():
    result = state_classification({"full_iq/q01": [3 + 4j, -2, 0]}, 3, {"q01": None})
    assert result["state/q01_pop_0"] == result["state_raw/q01_pop_0"] == [1.0]
    assert result["state/q01_pop_1"] == result["state_raw/q01_pop_1"] == [0.0]


def test_per_qubit_correction_is_not_clipped():
    result = state_classification({"full_iq/q01": [1, 1, 1, 1]}, 4,
                                  {"q01": cal(mat=(0.9, 0.1, 0.1, 0.9))})
    assert result["state_raw/q01_pop_0"] == [1.0] and result["state_raw/q01_pop_1"] == [0.0]
    assert result["state/q01_pop_0"][0] == pytest.approx(1.125)
    assert result["state/q01_pop_1"][0] == pytest.approx(-0.125)


@pytest.mark.parametrize("qubits", [1, 2])
def test_singular_matrix_keeps_the_measured_values(qubits):
    # One singular factor makes the Kronecker product singular.
    iq = {"full_iq/q01": [1, -1, -1], "full_iq/q02": [1, 1, -1]}
    cals = {"q01": cal(mat=(0.5, 0.5, 0.5, 0.5)), "q02": cal(mat=(0.9, 0.2, 0.1, 0.8))}
    result = state_classification(dict(list(iq.items())[:qubits]), 3, cals)
    for s in "01":
        assert result[f"state/q01_pop_{s}"] == result[f"state_raw/q01_pop_{s}"]
    eigen = [k for k in result if k.startswith("eigen/")]
    assert len(eigen) == qubits + 1
    for key in eigen:
        assert result[key] == result["eigen_raw/" + key[len("eigen/"):]]


def numpy_classes(samples, core0, core1):
    """The classes numpy's np.abs and argmin give."""
    centres = np.array([[core0[0] + 1j * core0[1]], [core1[0] + 1j * core1[1]]])
    return np.argmin(np.abs(samples[None, :] - centres), axis=0)


@pytest.mark.parametrize("sample, core0, core1", [
    (0j, (1, 0), (-1, 0)),                     # exactly halfway: class 0
    (1e-300j, (1, 0), (-1, 0)),
    (-1e-17 + 0j, (1, 0), (-1, 0)),            # the squares tie; hypot decides
    (-1e-15 + 0j, (1, 0), (-1, 0)),
    (1e-160 + 1e-161j, (0, 0), (2e-160, 0)),   # squares underflow
    (-1e200 + 0j, (1e199, 0), (-1e199, 0)),    # squares overflow
    (-1e200 + 0j, (1, 0), (-1, 0)),            # equal moduli after rounding
    (complex("nan+0j"), (1, 0), (-1, 0)),      # NaN distances: the first wins, as in argmin
    (1 + 0j, (1, 0), (float("nan"), 0)),
    (complex("inf+nanj"), (1, 0), (-1, 0)),
])
def test_nearest_centre_decides_like_numpy(sample, core0, core1):
    expected = numpy_classes(np.array([sample]), core0, core1)[0]
    result = state_classification({"full_iq/q01": np.array([sample])}, 1,
                                  {"q01": cal(core0=core0, core1=core1)})
    assert result["state_raw/q01_pop_1"] == [float(expected)]


def test_classes_match_numpy_on_random_and_near_tie_shots():
    rng = np.random.default_rng(3)
    core0, core1 = [0.3, -0.7], [-0.2, 0.45]
    mid = (complex(*core0) + complex(*core1)) / 2
    normal = complex(core1[1] - core0[1], -(core1[0] - core0[0]))  # along the bisector
    near = mid + normal * rng.normal(size=20000) + rng.normal(scale=1e-15, size=20000)
    shots = np.concatenate([rng.normal(size=20000) + 1j * rng.normal(size=20000), near])
    classes = numpy_classes(shots, core0, core1)
    result = state_classification({"full_iq/q01": shots}, shots.size,
                                  {"q01": cal(core0=core0, core1=core1)})
    assert result["state_raw/q01_pop_1"] == [np.count_nonzero(classes) / shots.size]


def near_ties(rng, core0, core1, size):
    """Shots on the bisector of the two centres, off it by about 1e-15 of the scale."""
    c0, c1 = complex(*core0), complex(*core1)
    scale = abs(c1 - c0)
    normal = (c1 - c0) * 1j
    return ((c0 + c1) / 2 + normal * rng.normal(size=size)
            + scale * 1e-15 * (rng.normal(size=size) + 1j * rng.normal(size=size)))


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("scale", [1e-140, 1e-6, 1.0, 1e6, 1e140])
def test_near_ties_are_decided_by_numpys_own_modulus(seed, scale):
    # numpy's complex np.abs is picked by CPU (a SIMD loop, not libm's hypot, where AVX512F
    # is found): near ties must come out as numpy's argmin decides them on this machine, in
    # every qubit's own bit of the joint states, contiguous, strided or one for every shot.
    rng = np.random.default_rng(seed)
    core0 = tuple(scale * rng.uniform(-1, 1, 2))
    core1 = tuple(scale * rng.uniform(-1, 1, 2))
    shots = 4000
    contiguous = near_ties(rng, core0, core1, shots)
    strided = near_ties(rng, core0, core1, 2 * shots)[::2]
    single = near_ties(rng, core0, core1, 50)
    single = single[numpy_classes(single, core0, core1) == 1][:1]  # a tie numpy puts in class 1
    iq = {"full_iq/q01": contiguous, "full_iq/q02": strided, "full_iq/q03": single}
    cals = {name: cal(core0=core0, core1=core1) for name in ("q01", "q02", "q03")}
    result = state_classification(iq, shots, cals)
    classes = [numpy_classes(iq[key], core0, core1) for key in iq]
    index = (classes[0] << 2) + (classes[1] << 1) + np.broadcast_to(classes[2], shots)
    states, counts = np.unique(index, return_counts=True)
    expected = {"eigen_raw/" + format(k, "03b")[::-1]: [c / shots] for k, c in zip(states, counts)}
    assert {k: v for k, v in result.items() if k.startswith("eigen_raw/")} == expected
    for p, key in enumerate(iq):
        ones = np.count_nonzero(np.broadcast_to(classes[p], shots))
        assert result[f"state_raw/q0{p + 1}_pop_1"] == [ones / shots]


def test_joint_counts_match_numpy_unique():
    rng = np.random.default_rng(5)
    n, shots = 5, 3000
    iq = {f"full_iq/q{p:02d}": rng.normal(size=shots) + 1j * rng.normal(size=shots)
          for p in range(n)}
    cals = {f"q{p:02d}": cal(core0=(0.5, 0), core1=(-0.5, 0.2)) for p in range(n)}
    result = state_classification(iq, shots, cals)
    index = sum(numpy_classes(iq[f"full_iq/q{p:02d}"], (0.5, 0), (-0.5, 0.2)) << (n - 1 - p)
                for p in range(n))
    states, counts = np.unique(index, return_counts=True)
    expected = {"eigen_raw/" + format(k, f"0{n}b")[::-1]: [c / shots]
                for k, c in zip(states, counts)}
    assert {k: v for k, v in result.items() if k.startswith("eigen_raw/")} == expected
    assert [k for k in result if k.startswith("eigen_raw/")] == list(expected)


def test_one_sample_stands_for_every_shot():
    result = state_classification({"full_iq/q01": [-1], "full_iq/q02": [1, -1, 1]}, 3,
                                  {"q01": CAL, "q02": CAL})
    assert result["state_raw/q01_pop_1"] == [1.0]
    assert result["eigen_raw/01"] == [pytest.approx(2 / 3)]
    assert result["eigen_raw/11"] == [pytest.approx(1 / 3)]


@pytest.mark.parametrize("iq, shots, expected", [
    ({"x": [1]}, 3, {"eigen_raw/0": [1.0], "eigen/0": [1.0]}),
    ({}, 0, {}),
])
def test_no_qubits(iq, shots, expected):
    assert state_classification(iq, shots, {}) == expected


def test_forty_qubits_count_sparsely_without_the_joint_fit():
    rng = np.random.default_rng(11)
    n, shots = 40, 1000
    iq = {f"full_iq/q{p:02d}": rng.normal(size=shots) + 1j * rng.normal(size=shots)
          for p in range(n)}
    result = state_classification(iq, shots, {f"q{p:02d}": CAL for p in range(n)})
    raw = {k[len("eigen_raw/"):]: v for k, v in result.items() if k.startswith("eigen_raw/")}
    fitted = {k[len("eigen/"):]: v for k, v in result.items() if k.startswith("eigen/")}
    assert 0 < len(raw) <= shots and raw == fitted
    assert all(len(bits) == n for bits in raw)
    # Ascending joint index: the bit strings are reversed binary digits.
    assert list(raw) == sorted(raw, key=lambda bits: int(bits[::-1], 2))
    assert sum(v[0] for v in raw.values()) == pytest.approx(1.0)


def test_seventy_qubits_use_patterns_wider_than_a_word():
    n, shots = 70, 4
    iq = {f"full_iq/q{p:03d}": [1, -1, 1, 1] if p == 0 else [1, 1, 1, -1] if p == 69 else [1]
          for p in range(n)}
    result = state_classification(iq, shots, {f"{p:03d}": CAL for p in range(n)})
    raw = [k for k in result if k.startswith("eigen_raw/")]
    # q000 is the most significant bit (the last character), q069 the least (the first).
    assert raw == ["eigen_raw/" + "0" * 70, "eigen_raw/" + "1" + "0" * 69,
                   "eigen_raw/" + "0" * 69 + "1"]
    assert result[raw[0]] == [0.5]


def test_nine_qubits_skip_the_joint_fit(monkeypatch):
    monkeypatch.setattr(sc, "normalization", lambda vec: pytest.fail("called"))
    iq = {f"full_iq/q{p:02d}": [1, -1] for p in range(9)}
    result = state_classification(iq, 2, {f"q{p:02d}": cal(mat=(0.9, 0.1, 0.2, 0.8))
                                          for p in range(9)})
    for bits in ("0" * 9, "1" * 9):
        assert result["eigen/" + bits] == result["eigen_raw/" + bits] == [0.5]


def test_joint_fit_goes_through_the_module_attribute(monkeypatch):
    calls = []

    def fake(vec):
        calls.append(vec.shape)
        return np.arange(vec.shape[0]) / 10

    monkeypatch.setattr(sc, "normalization", fake)
    result = state_classification({"full_iq/q01": [1, -1], "full_iq/q02": [-1, -1]}, 2,
                                  {"q01": CAL, "q02": CAL})
    assert calls == [(4, 1)]
    assert result["eigen/10"] == [0.1] and result["eigen/11"] == [0.3]


def test_linalg_error_of_the_fit_keeps_the_measured_joint_values(monkeypatch):
    def failing(vec):
        raise np.linalg.LinAlgError("no fit")

    monkeypatch.setattr(sc, "normalization", failing)
    result = state_classification({"full_iq/q01": [1, -1, -1]}, 3, {"q01": CAL})
    assert result["eigen/0"] == result["eigen_raw/0"] and result["eigen/1"] == result["eigen_raw/1"]


def test_other_errors_of_the_fit_reach_the_caller(monkeypatch):
    monkeypatch.setattr(sc, "normalization", lambda vec: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        state_classification({"full_iq/q01": [1]}, 1, {"q01": CAL})


def test_joint_correction_inverts_the_kronecker_product():
    m1, m2 = (0.9, 0.05, 0.1, 0.95), (0.85, 0.1, 0.15, 0.9)
    iq = {"full_iq/q01": [1] * 6 + [-1] * 4, "full_iq/q02": [1, -1] * 5}
    result = state_classification(iq, 10, {"q01": cal(mat=m1), "q02": cal(mat=m2)})
    total = np.kron(np.reshape(m1, (2, 2)), np.reshape(m2, (2, 2)))
    measured = np.array([[0.3], [0.3], [0.2], [0.2]])
    expected = normalization(np.linalg.inv(total) @ measured)
    for k, bits in enumerate(["00", "10", "01", "11"]):
        assert result["eigen/" + bits][0] == pytest.approx(expected[k], abs=1e-12)


def test_duplicate_qubit_names_are_refused():
    with pytest.raises(ValueError) as caught:
        state_classification({"full_iq/A_q01": [1], "full_iq/B_q01": [1]}, 1, {"q01": CAL})
    assert str(caught.value) == ("Two full_iq keys name qubit 'q01': 'full_iq/A_q01' and "
                                 "'full_iq/B_q01'")


@pytest.mark.parametrize("iq, shots, cals, error, text", [
    ({"full_iq/q01": [1]}, 1, {}, KeyError, "'q01'"),
    ({"full_iq/q01": [1]}, 1, {"q01": {"core0": [1, 0], "core1": [0, 1]}}, KeyError, "'mat'"),
    ({"full_iq/q01": [1]}, 1, {"q01": {"mat": [1, 0, 0, 1], "core0": [1, 0]}}, KeyError,
     "'core1'"),
    ({"full_iq/q01": [1]}, 1, {"q01": cal(core1=(1.0,))}, ValueError, None),
    ({"full_iq/q01": [1]}, 1, {"q01": {**CAL, "core1": (1.0, 2.0)}}, ValueError, None),
    ({"full_iq/q01": [1]}, 1, {"q01": cal(mat=(1, 0, 0))}, ValueError, None),
    ({"full_iq/q01": [1, 1]}, 3, {"q01": CAL}, ValueError, None),
    ({"full_iq/q01": [[1, 1]]}, 2, {"q01": CAL}, ValueError, None),
    ({"full_iq/q01": [1]}, 0, {"q01": CAL}, ValueError, None),
    ({}, -1, {}, ValueError, None),
    ({}, "3", {}, TypeError, "Argument 'shots' has incorrect type (expected int, got str)"),
])
def test_errors(iq, shots, cals, error, text):
    with pytest.raises(error) as caught:
        state_classification(iq, shots, cals)
    if text is not None:
        assert str(caught.value) == text


@pytest.mark.parametrize("qubits, shots", [(1, 2 ** 62), (129, -(-2 ** 64 // 3))])
def test_shots_too_many_to_hold_are_refused(qubits, shots):
    # With one sample for every shot nothing else bounds shots; 129 qubits take three words
    # a pattern, and 3 * shots wraps to 2 in 64 bits.
    iq = {f"full_iq/{p:03d}": [-1] for p in range(qubits)}  # class 1: every pattern written
    with pytest.raises(SystemError, match="max_size"):
        state_classification(iq, shots, {f"{p:03d}": CAL for p in range(qubits)})


def test_shots_truncate_toward_zero():
    assert state_classification({"full_iq/q01": [1, -1]}, 2.9, {"q01": CAL})[
        "state_raw/q01_pop_1"] == [0.5]


@pytest.mark.parametrize("call, text", [
    (lambda: state_classification({}, 1), "state_classification() missing 1 required "
                                           "positional argument: 'ro_mat_dict'"),
    (lambda: state_classification({}, 1, {}, 4), "state_classification() takes 3 positional "
                                                 "arguments but 4 were given"),
    (lambda: normalization(vector=1), "normalization() got an unexpected keyword argument "
                                      "'vector'"),
])
def test_argument_errors_in_the_interpreter_words(call, text):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == text


def test_keywords_and_signature():
    result = state_classification(iq_res={"full_iq/q01": [1]}, shots=1, ro_mat_dict={"q01": CAL})
    assert result["state_raw/q01_pop_0"] == [1.0]
    assert str(inspect.signature(state_classification)) == "(iq_res, shots, ro_mat_dict)"
    assert normalization.__doc__ == "normalization(vec)\n\nNormalization"


def test_inputs_are_left_unchanged():
    samples = np.array([1, -1, 1j], dtype=complex)
    iq = {"full_iq/q01": samples}
    cals = {"q01": cal(mat=(0.9, 0.1, 0.1, 0.9))}
    before = (samples.copy(), json.dumps(cals))
    state_classification(iq, 3, cals)
    assert np.array_equal(samples, before[0]) and json.dumps(cals) == before[1]


def test_concurrent_calls_agree():
    rng = np.random.default_rng(2)
    iq = {f"full_iq/q{p:02d}": rng.normal(size=20000) + 1j * rng.normal(size=20000)
          for p in range(6)}
    cals = {f"q{p:02d}": cal(mat=(0.95, 0.05, 0.1, 0.9), core0=(0.4, 0), core1=(-0.4, 0))
            for p in range(6)}
    expected = state_classification(iq, 20000, cals)
    results = []
    threads = [threading.Thread(target=lambda: results.append(state_classification(iq, 20000, cals)))
               for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert results == [expected] * 4


# --- normalization ---------------------------------------------------------------------

@pytest.mark.parametrize("vec, expected", [
    (np.array([[-0.1], [1.1]]), [0.0, 1.0]),
    (np.array([1.1, -0.1]), [1.0, 0.0]),
    (np.array([0.6, 0.6]), [0.5, 0.5]),
    (np.array([-0.1, -0.2]), [0.55, 0.45]),
    (np.array([0.2, 0.3, 0.5]), [0.2, 0.3, 0.5]),
    (np.array([[0.5, 0.5], [0.5, -0.5]]), [1 / 3, 1 / 3, 1 / 3, 0.0]),
    (np.array([7.0]), [1.0]),
    (np.array([2, 0]), [1.0, 0.0]),
])
def test_normalization_projects_onto_probability_vectors(vec, expected):
    result = normalization(vec)
    assert result.ndim == 1 and result.dtype == np.float64
    np.testing.assert_allclose(result, expected, rtol=0, atol=1e-12)


def test_normalization_of_a_complex_input_uses_the_real_parts():
    result = normalization(np.array([0.6 + 5j, 0.6 - 1j]))
    assert result.dtype == np.complex128
    np.testing.assert_allclose(result, [0.5, 0.5], atol=1e-12)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_normalization_of_a_non_finite_input_is_all_nan(bad):
    assert np.isnan(normalization(np.array([0.5, bad, 0.2]))).all()


def test_normalization_leaves_its_input_unchanged():
    vec = np.array([[0.7], [0.6]])
    normalization(vec)
    assert vec.tolist() == [[0.7], [0.6]]


REFERENCE = r"""
import sys
from functools import reduce
import numpy as np
import scipy.optimize

def part_normalization(vec):
    rho = np.diag(vec.flatten())
    rho = 0.5 * (rho + rho.conj().T)
    ps, psi = np.linalg.eigh(rho)
    n = ps.shape[0]
    fit_func = lambda p: np.sum(np.abs(p - ps) ** 2)
    bounds = [(0.0, 1.01)] * n
    x0 = ps.copy()
    x0[x0 < 0.0] = 0.0
    x0 = x0 / np.sum(x0)
    cons = {"type": "eq", "fun": lambda p: np.sum(p) - 1}
    res = scipy.optimize.minimize(fit_func, x0, method="SLSQP", constraints=cons, bounds=bounds)
    return np.diag(reduce(np.dot, [psi, np.diag(res.x), psi.conj().T]))

data = np.load(sys.argv[1])
out = {name: part_normalization(data[name].reshape(-1, 1)) for name in data.files}
np.savez(sys.argv[2], **out)
"""


def test_normalization_agrees_with_the_constrained_fit(tmp_path):
    """200 noisy probability vectors of lengths 2-256 (log-uniform, so that the fits stay
    quick), fitted by SLSQP in four child processes."""
    rng = np.random.default_rng(2026)
    vectors = []
    for _ in range(200):
        n = int(round(2 ** rng.uniform(1, 8)))
        vectors.append(rng.dirichlet(np.ones(n)) + rng.normal(0, 0.02, n))
    children = []
    for part in range(4):
        chunk = {f"v{i}": vectors[i] for i in range(part, 200, 4)}
        np.savez(tmp_path / f"in{part}.npz", **chunk)
        children.append(subprocess.Popen(
            [sys.executable, "-c", REFERENCE, tmp_path / f"in{part}.npz",
             tmp_path / f"out{part}.npz"]))
    for child in children:
        assert child.wait(timeout=120) == 0
    for part in range(4):
        with np.load(tmp_path / f"out{part}.npz") as reference:
            for name in reference.files:
                ours = normalization(vectors[int(name[1:])].reshape(-1, 1))
                np.testing.assert_allclose(ours, reference[name], rtol=0, atol=1e-3)
