"""Process tomography: the Pauli basis, Bloch conversions, the two channels and the panels
of density matrices and of the process matrix."""
import warnings

import matplotlib.pyplot as plt
import numpy as np
import pytest

from solvarin_client.visualise import qpt_figures as q

ZERO = np.array([[1, 0], [0, 0]])
ONE = np.array([[0, 0], [0, 1]])


def test_constants():
    assert (q.I.dtype, q.X.dtype, q.Y.dtype, q.Z.dtype) == (
        np.float64, np.int64, np.complex128, np.int64)
    assert all(a is b for a, b in zip(q.paulis, [q.I, q.X, q.Y, q.Z]))
    assert q.pauli_labels == ["I", "X", "Y", "Z"]
    np.testing.assert_array_equal(q.Y, [[0, -1j], [1j, 0]])


@pytest.mark.parametrize("name, doc", [
    ("density_matrix_from_bloch", "density_matrix_from_bloch(bloch)\n\n从Bloch向量构建密度矩阵"),
    ("bloch_vector_from_density_matrix",
     "bloch_vector_from_density_matrix(rho)\n\n从密度矩阵计算Bloch向量"),
    ("depolarizing_channel", "depolarizing_channel(rho, p)\n\nDepolarizing信道"),
    ("amplitude_damping_channel", "amplitude_damping_channel(rho, gamma)\n\n振幅阻尼信道"),
    ("plot_density_matrix", "plot_density_matrix(rho, title='', ax=None)\n\n绘制密度矩阵的实部"),
    ("plot_chi_matrix", "plot_chi_matrix(chi, title='', ax=None)\n\n绘制χ矩阵的实部和虚部"),
    ("visualize_qpt", "visualize_qpt(input_states, output_states, chi)"),
])
def test_help_texts(name, doc):
    assert getattr(q, name).__doc__ == doc


@pytest.mark.parametrize("bloch, rho", [
    ((0, 0, 1), ZERO), ((0, 0, -1), ONE), ((0, 0, 0), np.eye(2) / 2),
    ((1, 0, 0), [[0.5, 0.5], [0.5, 0.5]]), ((0, 1, 0), [[0.5, -0.5j], [0.5j, 0.5]]),
    ([0, 0, 1, 7], ZERO),
])
def test_density_matrix_from_bloch(bloch, rho):
    made = q.density_matrix_from_bloch(bloch)
    assert made.dtype == np.complex128
    np.testing.assert_allclose(made, rho)


@pytest.mark.parametrize("vector", [(0.3, -0.2, 0.5), (1.5, 0.0, -2.0), np.array([0, 1, 0])])
def test_bloch_vectors_round_trip(vector):
    back = q.bloch_vector_from_density_matrix(q.density_matrix_from_bloch(vector))
    assert back.dtype == np.float64 and back.shape == (3,)
    np.testing.assert_allclose(back, vector, atol=1e-15)
    np.testing.assert_array_equal(q.bloch_vector_from_density_matrix(ZERO), [0, 0, 1])


@pytest.mark.parametrize("rho, p, out", [
    (ZERO, 0, ZERO), (ZERO, 1, np.eye(2) / 2), (np.array([[0.2, 0.3j], [-0.3j, 0.8]]), 1.0,
                                                np.eye(2) / 2),
    (ZERO, 0.5, np.diag([0.75, 0.25])),
])
def test_depolarizing_channel(rho, p, out):
    np.testing.assert_allclose(q.depolarizing_channel(rho, p), out)


@pytest.mark.parametrize("rho, gamma, out", [
    (ZERO, 0, ZERO),
    (np.array([[0.5, 0.5], [0.5, 0.5]]), 1, np.array([[1, 0], [0, 0]])),
    (ONE, 0.3, np.diag([0.3, 0.7])),
    (np.array([[0.5, 0.5j], [-0.5j, 0.5]]), 0.19, [[0.595, 0.45j], [-0.45j, 0.405]]),
])
def test_amplitude_damping_channel(rho, gamma, out):
    before = rho.copy()
    np.testing.assert_allclose(q.amplitude_damping_channel(rho, gamma), out)
    np.testing.assert_array_equal(rho, before)


def test_amplitude_damping_beyond_one_gives_nan():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert np.isnan(q.amplitude_damping_channel(ONE, 1.5)).any()


def panel_texts(ax):
    return [(t.get_text(), t.get_position()) for t in ax.texts]


@pytest.mark.parametrize("draw, matrix, size, clim, labels", [
    (q.plot_density_matrix, ZERO, (400, 400), (-0.5, 0.5), ["0", "1"]),
    (q.plot_chi_matrix, np.diag([1, 0, 0, 0]).astype(complex), (500, 400), (-1, 1),
     ["I", "X", "Y", "Z"]),
])
def test_matrix_panels(draw, matrix, size, clim, labels, tmp_path, png):
    draw(matrix)
    fig = plt.gcf()
    ax = fig.axes[0]
    assert ax.images[0].get_clim() == clim and len(fig.axes) == 2
    assert [t.get_text() for t in ax.get_xticklabels()] == labels
    assert [t.get_text() for t in ax.get_yticklabels()] == labels
    n = len(labels)
    texts = panel_texts(ax)
    assert texts[0] == ("1.00", (0, 0)) and {t for t, _ in texts[1:]} == {"0.00"}
    assert [p for _, p in texts] == [(j, i) for i in range(n) for j in range(n)]
    assert ax.get_title() == "" and ax.title.get_color() is not None
    fig.savefig(tmp_path / "m.png")
    image = png(tmp_path / "m.png")
    assert image.size == size and image.non_white >= 0.02


def test_a_panel_shows_only_real_parts_in_a_given_axes():
    fig, ax = plt.subplots()
    q.plot_density_matrix(np.array([[0.5, -0.5j], [0.5j, 0.5]]), "ρ", ax=ax)
    assert plt.get_fignums() == [fig.number] and ax.get_title() == "ρ"
    # The real part of −0.5i is −0.0, written as Python writes it.
    assert [t for t, _ in panel_texts(ax)] == ["0.50", "-0.00", "0.00", "0.50"]
    with pytest.raises(AttributeError):
        q.plot_density_matrix([[1, 0], [0, 0]], ax=ax)
    with pytest.raises(IndexError):
        q.plot_chi_matrix(np.eye(2))


def test_visualize_qpt(tmp_path, png):
    chi = np.zeros((4, 4), complex)
    chi[0, 0], chi[1, 2] = 1, 0.25j
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # Agg cannot show
        q.visualize_qpt([ZERO, ONE], [np.eye(2) / 2], chi)
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (10, 8) and len(fig.axes) == 8
    panels = fig.axes[::2]
    assert [ax.get_title() for ax in panels] == [
        "Input $\\rho_0$", "Output $\\mathcal{E}(\\rho_0)$", "Re($\\chi$)", "Im($\\chi$)"]
    assert panel_texts(panels[0])[0][0] == "1.00"
    assert [t for t, _ in panel_texts(panels[3])][6] == "0.25"
    assert {t for t, _ in panel_texts(panels[3])} == {"0.00", "0.25"}
    fig.savefig(tmp_path / "v.png")
    image = png(tmp_path / "v.png")
    assert image.size == (1000, 800) and image.non_white >= 0.02
