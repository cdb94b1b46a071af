"""State-tomography figures: the comparison figure, the annotated heat map and the
Bloch-plane projection."""
import warnings

import matplotlib.pyplot as plt
import numpy as np
import pytest
from matplotlib.patches import Circle

from solvarin_client.visualise import qst_figures
from solvarin_client.visualise.qst_figures import (plot_bloch_projection, plot_comparison,
                                                   plot_heatmap)

MIXED = np.diag([0.5, 0.5])


def cell_texts(ax):
    return [(t.get_text(), t.get_position(), t.get_color()) for t in ax.texts]


def shown(*args, **kwargs):
    """plot_comparison without a file: Agg's show() does nothing, the figure stays open."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        plot_comparison(*args, **kwargs)
    return plt.gcf()


def test_module_imports():
    import scipy.linalg
    assert qst_figures.sqrtm is scipy.linalg.sqrtm and qst_figures.plt is plt
    assert qst_figures.Circle is Circle


def test_two_equal_states():
    fig = shown(MIXED, MIXED)
    assert fig._suptitle.get_text() == "Quantum State Tomography\nFidelity = 1.0000"
    assert tuple(fig.get_size_inches()) == (14, 10)
    panels = [ax for ax in fig.axes if ax.get_title()]
    assert [ax.get_title() for ax in panels] == [
        "Ideal State", "Real State", "Difference Matrix", "Phase Plane (XY)",
        "Computational Basis (XZ)", "Coherence Plane (YZ)"]
    difference = panels[2]
    assert difference.images[0].get_clim() == (-0.1, 0.1)
    assert [(text, colour) for text, _, colour in cell_texts(difference)] == [("0.00", "green")] * 4
    assert [t[0] for t in cell_texts(panels[0])] == ["0.50", "0.00", "0.00", "0.50"]
    assert len(fig.axes) == 9  # three heat maps with their colour bars, three projections


def test_saved_to_a_file_and_closed(tmp_path, png):
    plot_comparison(MIXED, np.diag([0.6, 0.4]), "Run 7", 1, 2, save2file=tmp_path / "a.png")
    assert plt.get_fignums() == []
    image = png(tmp_path / "a.png")
    assert image.size == (1400, 1000) and image.non_white >= 0.02


@pytest.mark.parametrize("real, limits", [
    (np.diag([0.53, 0.47]), (-0.1, 0.1)),
    (np.diag([0.9, 0.1]), (-0.4, 0.4)),
])
def test_difference_limits(real, limits):
    fig = shown(MIXED, real)
    assert fig.axes[4].images[0].get_clim() == pytest.approx(limits)


def test_titles_and_a_complex_fidelity():
    ideal = np.array([[1, 0], [0, 0]], dtype=complex)
    real = np.array([[0.9, 0.1j], [-0.1j, 0.1]])
    fig = shown(ideal, real, title="T", title_ideal=None, title_real=3)
    assert fig._suptitle.get_text() == "T\nFidelity = 0.9000+0.0000j"
    assert [fig.axes[i].get_title() for i in (0, 2)] == ["None State", "3 State"]


def test_other_shapes_fail():
    with pytest.raises(ValueError):
        plot_comparison(MIXED, np.eye(3))
    assert plt.get_fignums() == []
    with pytest.raises(ValueError):
        shown(np.eye(3) / 3, np.eye(3) / 3)
    assert len(plt.gcf().axes) == 6  # the heat maps were drawn before the Bloch vectors


@pytest.mark.parametrize("rho, title, kwargs, expected", [
    # value style: entries as stored, white above modulus 0.5
    (np.array([[0.5, 0.5 - 0.5j], [0.5j, -0.004]]), "", {},
     [("0.50", "k"), ("0.50-0.50j", "w"), ("0.00+0.50j", "k"), ("-0.00", "k")]),
    (np.array([[0.5 + 1e-17j, 0.6j], [0, 1]]), "difference", {},
     [("0.50+0.00j", "k"), ("0.00+0.60j", "w"), ("0.00", "k"), ("1.00", "w")]),
    # difference style: real parts, white above vmax / 2 (0.5 without vmax)
    (np.array([[0.3, -0.1], [0.21j, 0.6]]), "Phase Difference", {"vmax": 0.4},
     [("0.30", "w"), ("-0.10", "k"), ("0.00", "k"), ("0.60", "w")]),
    (np.array([[0.3, -0.6], [0.5, 0.51]]), "Difference Matrix", {"vmax": 0},
     [("0.30", "k"), ("-0.60", "w"), ("0.50", "k"), ("0.51", "w")]),
    (np.array([[0.3, -0.6], [0.5, 0.51]]), "Difference", {"annot_color": "m"},
     [("0.30", "m"), ("-0.60", "m"), ("0.50", "m"), ("0.51", "m")]),
])
def test_heatmap_texts_and_colours(rho, title, kwargs, expected):
    fig, ax = plt.subplots()
    plot_heatmap(ax, rho, title, **kwargs)
    texts = cell_texts(ax)
    assert [(t, c) for t, _, c in texts] == expected
    assert [p for _, p, _ in texts] == [(0, 0), (1, 0), (0, 1), (1, 1)]
    assert ax.get_title() == title and len(fig.axes) == 2


def test_heatmap_drawing(tmp_path, png):
    fig, ax = plt.subplots()
    plot_heatmap(ax, np.arange(9).reshape(3, 3) / 10, cmap="RdBu_r", vmin=-1, vmax=1)
    assert len(ax.texts) == 9 and list(ax.get_xticks()) == [0, 1]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["|0⟩", "|1⟩"]
    assert ax.images[0].get_clim() == (-1, 1)
    fig.savefig(tmp_path / "h.png")
    image = png(tmp_path / "h.png")
    assert image.size == (640, 480) and image.non_white >= 0.02


@pytest.mark.parametrize("call, error", [
    (lambda ax: plot_heatmap(ax, np.zeros((2, 2, 3)), "Difference"), ValueError),
    (lambda ax: plot_heatmap(ax, MIXED, None), TypeError),
])
def test_heatmap_failures(call, error):
    fig, ax = plt.subplots()
    with pytest.raises(error):
        call(ax)
    assert len(ax.images) == 1


def deviation_box(ax):
    (box,) = [t for t in ax.texts if t.get_text().startswith("Δθ")]
    return box.get_text(), tuple(box.xy)


@pytest.mark.parametrize("vec1, vec2, plane, text, anchor, labels", [
    ((1, 0, 0), (0, 1, 0), "XY", "Δθ: 135.0°\nΔd: 1.414", (0.5, 0.5),
     ["$|+i⟩$", "$|-i⟩$", "$|+⟩$", "$|-⟩$"]),
    ((0, 0, 1), (0, 0, -1), "XZ", "Δθ: -90.0°\nΔd: 2.000", (0, 0),
     ["$|0⟩$", "$|1⟩$", "$|+⟩$", "$|-⟩$"]),
    ((9, 0.2, 0.3), (-9, 0.2, 0.3), "YZ", "Δθ: 0.0°\nΔd: 0.000", (0.2, 0.3),
     ["$|0⟩$", "$|1⟩$", "$|+i⟩$", "$|-i⟩$"]),
])
def test_bloch_projection(vec1, vec2, plane, text, anchor, labels):
    fig, ax = plt.subplots()
    plot_bloch_projection(ax, vec1, vec2, plane=plane, title="P")
    assert deviation_box(ax) == (text, anchor)
    assert [t.get_text() for t in ax.texts][:4] == labels
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == (plane[0], plane[1], "P")
    assert ax.get_xlim() == (-1.15, 1.15) and ax.get_ylim() == (-1.15, 1.15)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Ideal", "Real"]
    assert [round(p.radius, 2) for p in ax.patches] == [1, 0.25, 0.5, 0.75, 1]
    assert len(fig.axes) == 1


def test_bloch_projection_picture(tmp_path, png):
    fig, ax = plt.subplots()
    plot_bloch_projection(ax, np.array([0.6, 0.0, 0.8]), [0.5, 0.1, 0.7], "XZ")
    fig.savefig(tmp_path / "b.png")
    image = png(tmp_path / "b.png")
    assert image.size == (640, 480) and image.non_white >= 0.02
    assert ax.get_title() == "" and deviation_box(ax)[0] == "Δθ: -135.0°\nΔd: 0.141"


def test_bloch_projection_failures():
    fig, ax = plt.subplots()
    with pytest.raises(ValueError, match="'xy'"):
        plot_bloch_projection(ax, (1, 0, 0), (0, 1, 0), "xy")
    assert len(ax.patches) == 1 and len(ax.lines) == 2 and len(ax.texts) == 0
    fig, ax = plt.subplots()
    with pytest.raises(IndexError):
        plot_bloch_projection(ax, (1, 0), (0, 1), "XZ")
    assert len(ax.patches) == 0
    with pytest.raises(TypeError):
        plot_bloch_projection(ax, (1, 0, 0))


def test_the_fidelity_roots_are_taken_in_double_precision(monkeypatch):
    # SciPy answers a complex128 matrix in complex256; the product under the second root
    # must be back in complex128, or the fidelity of a state with itself drifts above 1.
    import scipy.linalg
    seen = []
    monkeypatch.setattr(qst_figures, "sqrtm",
                        lambda m: seen.append(np.asarray(m).dtype) or scipy.linalg.sqrtm(m))
    plus = np.full((2, 2), 0.5, complex)
    fig = shown(plus, plus)
    assert seen == [np.complex128, np.complex128]
    assert fig._suptitle.get_text() == "Quantum State Tomography\nFidelity = 1.0000+0.0000j"
