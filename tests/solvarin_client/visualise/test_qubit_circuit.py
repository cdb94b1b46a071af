"""The gate diagram of a wave circuit: wires, gate symbols, the figure size and the columns."""
import matplotlib.pyplot as plt
import pytest
from matplotlib.lines import Line2D
from matplotlib.patches import Circle, Rectangle

from solvarin_client.qc.gates import CNOT, CZ, H, M
from solvarin_client.visualise import qubit_circuit
from solvarin_client.visualise.qubit_circuit import draw_qubit_circuit
from solvarin_client.waveform import WaveCircuit

GREEN = (0, 128, 0)


def circuit(*placements):
    c = WaveCircuit()
    for gate, layer in placements:
        c.add_wave_gate(gate, layer)
    return c


def ghz2():
    return circuit((H("Q1"), 0), (CNOT(["Q1", "Q2"]), 2), (M("Q1"), 4), (M("Q2"), 4))


def artists(ax):
    """Boxes (colour, lower-left), dots (centre), strokes (xs, ys) and texts of the gates."""
    boxes = [(p.get_facecolor()[:3], tuple(round(v, 6) for v in p.get_xy()))
             for p in ax.patches if isinstance(p, Rectangle)]
    dots = [tuple(p.center) for p in ax.patches if isinstance(p, Circle)]
    strokes = [(list(l.get_xdata()), list(l.get_ydata())) for l in ax.lines
               if isinstance(l, Line2D) and l.get_zorder() != 0]
    texts = [(t.get_text(), t.get_position(), t.get_color()) for t in ax.texts]
    return boxes, dots, strokes, texts


def test_module_names():
    assert draw_qubit_circuit.__doc__ == "Draw quantum circuit using matplotlib."
    assert qubit_circuit.WaveCircuit is WaveCircuit and qubit_circuit.plt is plt


def test_the_ghz_circuit_keeps_its_measurements_in_sight(tmp_path, png):
    draw_qubit_circuit(ghz2())
    fig = plt.gcf()
    ax = fig.axes[0]
    assert tuple(fig.get_size_inches()) == pytest.approx((3.4, 1.36))
    assert ax.get_xlim() == (-1, 5) and ax.get_ylim() == (-0.5, 1.5) and not ax.axison
    boxes, dots, strokes, texts = artists(ax)
    black, green = (0.0, 0.0, 0.0), (0.0, 0.5019607843137255, 0.0)
    assert boxes == [(black, (-0.25, 0.75)), (black, (1.75, -0.25)), (green, (3.75, 0.75)),
                     (green, (3.75, -0.25))]
    assert dots == [(2, 1)] and strokes == [([2, 2], [1, 0])]
    assert [t[0] for t in texts] == ["Q2", "Q1", "H", "X", "M", "M"]
    assert texts[0][1:] == ((-1.2, 0), "red") and texts[1][1:] == ((-1.2, 1), "red")
    fig.savefig(tmp_path / "c.png")
    image = png(tmp_path / "c.png")
    assert image.size == (340, 136) and image.non_white >= 0.02
    assert image.colours.get(GREEN, 0) > 100


@pytest.mark.parametrize("placements, size, xlim", [
    # Layers 0 … L−1 keep the drawing as it was: N = 3, L = 5 gives 4.6 × 2.76 in.
    ([(("X", "a"), k) for k in range(5)] + [(("X", "b"), 0), (("X", "c"), 0)], (4.6, 2.76), 5),
    # Layers 0 and 5 only: the columns reach the highest layer.
    ([(("X", "a"), 0), (("X", "a"), 5)], (2.2, 2.2 / 6), 6),
    ([], (1.0, 1.0), 1),
])
def test_figure_size_and_columns(placements, size, xlim):
    draw_qubit_circuit(circuit(*placements))
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == pytest.approx(size)
    assert fig.axes[0].get_xlim() == (-1, xlim)


@pytest.mark.parametrize("n, width", [(1, 2.2), (3, 4.6), (11, 14.2), (12, 15), (13, 15)])
def test_default_width(n, width):
    draw_qubit_circuit(circuit(*[(("X", f"q{i}"), 0) for i in range(n)]))
    assert plt.gcf().get_size_inches()[0] == pytest.approx(width)


def test_a_given_width_and_an_empty_circuit():
    draw_qubit_circuit(circuit((("X", "a"), 0), (("Y", "a"), 1)), fig_width=8)
    assert tuple(plt.gcf().get_size_inches()) == pytest.approx((8, 4))
    plt.close("all")
    draw_qubit_circuit(WaveCircuit())
    ax = plt.gcf().axes[0]
    assert ax.get_ylim() == (-0.5, 0.5) and not ax.axison and len(ax.patches) == 0


def test_wire_order_and_symbols():
    c = circuit((("RX", "q3"), 0), (("Y", "q1"), 0), (CZ(["q3", "q1"]), 1), (("SWAP", ["q1", "q3"]), 2),
                (("ISWAP", ["q1", "q3"]), 3), (("CNOT", "q1"), 4))
    draw_qubit_circuit(c)
    boxes, dots, strokes, texts = artists(plt.gca())
    assert [t[0] for t in texts] == ["q1", "q3", "RX", "Y", "CNOT"]
    assert texts[2][1] == (0, 1) and texts[3][1] == (0, 0)  # q3 is the top wire
    assert dots == [(1, 1), (1, 0)]
    assert strokes == [([1, 1], [0, 1]), ([1.95, 2.05], [0, 1]), ([1.95, 2.05], [1, 0])]
    assert len(boxes) == 3  # ISWAP on two wires draws nothing


def test_drawing_into_a_given_axes():
    fig, ax = plt.subplots()
    before = plt.get_fignums()
    draw_qubit_circuit(circuit=ghz2(), ax=ax, fig_width=99)
    assert plt.get_fignums() == before and ax.get_xlim() == (-1, 5) and len(ax.patches) == 5


@pytest.mark.parametrize("gate, error", [
    (("CNOT", ["a", "b", "c"]), ValueError),
    (("M", ["a", "b"]), TypeError),
])
def test_gates_that_cannot_be_drawn(gate, error):
    with pytest.raises(error):
        draw_qubit_circuit(circuit((gate, 0)))


def test_arguments():
    with pytest.raises(TypeError):
        draw_qubit_circuit()
    with pytest.raises(TypeError):
        draw_qubit_circuit(WaveCircuit(), None, None, None)
    with pytest.raises(TypeError):
        draw_qubit_circuit(WaveCircuit(), width=3)
    assert plt.get_fignums() == []
