"""The scalar window: one bar per scalar field of a category."""
import numpy as np
import pytest

from solvarin_client.experiment.result import Result
from solvarin_client.visualise.cloud_live_plotter_utils.scalar_plot_window import PlotScalarWindow


def window(parent, res, keys=("q1",)):
    return PlotScalarWindow(parent, "Plot: q1/f - Exp 7", None, None, 7, {}, {0: [], 1: [], 2: []}, res,
                            list(keys), x_label="x", y_label="y", x_ticks=[], y_ticks=[])


def bars(win):
    return ([t.get_text() for t in win.ax.get_xticklabels()], [b.get_height() for b in win.images])


def test_bars_of_one_category(parent, assert_drawn):
    res = Result(dims=[1])
    res.put_data({"q1/f": [0.5], "q10/h": [9.0], "q1/g": [0.7], "q1": [3.0]})
    win = window(parent, res)
    assert bars(win) == (["q1/f", "q1/g"], [0.5, 0.7])
    assert win.ax.get_title() == parent.fig_title + " [Loaded 1/1, 100%]"
    assert (win.ax.get_xlabel(), win.ax.get_ylabel()) == ("x", "y")
    assert win.fig_title == parent.fig_title and win.data_shape == (1,)
    assert_drawn(win, (1000, 600), win.canvas_widget)


@pytest.mark.parametrize("array, height", [([0.5, 0.7], 0.5), (np.float64(2.5), 2.5), ([[4.0]], 4.0)])
def test_values_that_count_as_scalar(parent, fake_result, array, height):
    win = window(parent, fake_result({"q1/f": array}))
    assert bars(win)[1] == [height]


def test_non_scalar_field_and_vanished_fields(parent, fake_result):
    res = fake_result({"q1/f": [1.0], "q1/g": [2.0]})
    win = window(parent, res)
    win.keys.append("q1/g")                         # the first key decides
    win.res_obj = fake_result({"q1/f": [1.5]})
    win.redraw()
    assert bars(win) == (["q1/f", "q1/g"], [1.5, 2.0])
    win.res_obj = fake_result({"q1/f": np.ones((3, 2))})
    with pytest.raises(ValueError, match=r"^Input data must be scalar\.$"):
        win.redraw()


def test_no_keys_leaves_the_figure_blank(parent, fake_result):
    win = window(parent, fake_result({}), keys=())
    win.redraw()
    assert win.ax is None and win.figure.axes == []
