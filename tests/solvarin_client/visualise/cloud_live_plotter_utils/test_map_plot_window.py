"""The live heat map of a two-dimensional sweep: frame, selectors, incremental cell walk."""
from types import SimpleNamespace

import numpy as np
import pytest

from solvarin_client.experiment.result import Result
from solvarin_client.visualise.cloud_live_plotter_utils.map_plot_window import Plot2DWindow


def entry(key, values, dim):
    return {"t": "p", "key": key, "value": values, "len": len(values), "dim": dim}


def sweep(x=(2, 3), y=(5, 1, 9), y_dim=1):
    table = {0: [entry("/a", list(x), 0)], 1: [entry("/b", list(y), y_dim)], 2: []}
    return SimpleNamespace(compiled_sweep_dict=table, circuit=None), table


def result(steps, shape=(2, 3)):
    r = Result(False, False, 0, 0, None, list(shape))
    r.put_data({"cat/f": [float(v) for v in steps] or [np.nan]})
    return r


def window(parent, exp, table, res, keys=("cat/f",), **labels):
    labels = {"x_label": "/a", "y_label": "/b", "x_ticks": (2, 3), "y_ticks": (1, 9), **labels}
    return Plot2DWindow(parent, "Plot: cat/f - Exp 7", None, exp, 7, {}, table, res, list(keys),
                        **labels)


def polygons(win):
    return len(win.ax.collections)


def test_frame_labels_and_first_drawing(parent, assert_drawn):
    exp, table = sweep()
    win = window(parent, exp, table, result([1, 2, 3, 4]))
    assert win.title() == "Plot: cat/f - Exp 7" and win.fig_title == parent.fig_title
    assert win.sweeps_info is table and win.original_x_ticks == (2, 3)
    assert win.ax.get_xlabel() == "/a" and win.ax.get_ylabel() == "/b"
    assert win.ax.get_title() == parent.fig_title
    assert win.dim0_options == ["/a"] and win.dim1_options == ["/b"]
    assert win.x_var.get() == "/a" and win.y_var.get() == "/b"
    # The limits are the outermost cell edges (rows 5, 1, 9 have edges from 3 to 13).
    assert win.ax.get_xlim() == (1.5, 3.5) and win.ax.get_ylim() == (3.0, 13.0)
    assert win.latest_step == 4 and polygons(win) == 4
    assert (win.vmin, win.vmax) == (1.0, 4.0) and win.initialized is True
    assert win.cbar.ax.get_ylabel() == "cat/f"
    win.update_idletasks()
    assert_drawn(win, (1000, 600), win.canvas_widget)


@pytest.mark.parametrize("x, limits", [((2, 3), (1.5, 3.5)), ((3, 2, 1), (0.5, 3.5)),
                                       ((0, 10, 11), (-5.0, 11.5))])
def test_limits_enclose_every_cell(parent, x, limits):
    exp, table = sweep(x=x)
    win = window(parent, exp, table, result([], shape=(len(x), 3)))
    assert win.ax.get_xlim() == limits


def test_incremental_walk_and_range_changes(parent):
    exp, table = sweep()
    win = window(parent, exp, table, result([1, 2]))
    assert win.latest_step == 2 and polygons(win) == 2
    win.redraw()                                     # same data: nothing added
    assert win.latest_step == 2 and polygons(win) == 2
    win.res_obj = result([1, 2, 2])                  # inside the range: one new cell
    win.redraw()
    assert win.latest_step == 3 and polygons(win) == 3
    norm = win.norm
    win.res_obj = result([1, 2, 2, 1 + 2e-6 * 0])    # within tolerance of the stored range
    win.redraw()
    assert win.latest_step == 4 and polygons(win) == 4
    win.res_obj = result([1, 2, 2, 1, 8])            # new maximum: every cell again
    win.redraw()
    assert win.latest_step == 5 and polygons(win) == 4 + 5
    assert win.norm is norm and (norm.vmin, norm.vmax) == (1.0, 8.0)
    assert win.cbar.norm is norm


def test_nan_ends_a_column_and_all_nan_is_a_range_change(parent):
    exp, table = sweep()
    win = window(parent, exp, table, result([]))
    assert win.latest_step == 0 and polygons(win) == 0 and np.isnan(win.vmin)
    assert win.initialized is True                  # the colour bar exists already
    r = result([1, np.nan, 3, 4, 5])                # column 0 stops at its NaN
    win.res_obj = r
    win.redraw()
    assert win.latest_step == 3 and polygons(win) == 3


def test_one_row_list_per_column_and_unknown_dim(parent):
    exp, table = sweep()
    table[1][0]["dim"] = [1]
    table[1][0]["value"] = [[5, 1, 9], [0, 1, 2]]
    win = window(parent, exp, table, result([1, 2, 3, 4]))
    assert win.ax.get_ylim() == (-0.5, 13.0)
    assert polygons(win) == 4
    table[1][0]["dim"] = None                       # neither list nor integer: nothing drawn
    win.res_obj = result([1, 2, 3, 4, 5, 6])
    win.redraw()
    assert polygons(win) == 4


def test_heat_map_input_errors(parent):
    exp, table = sweep()
    win = window(parent, exp, table, result([1]))
    win.set_xy_lim = False                          # the limits are tried on every call until set
    with pytest.raises(IndexError):
        Plot2DWindow.plot_heatmap_2d_by_col(win, x_coords=[1], y_coords=[[1, 2]], vectors=[[1]])
    win.set_xy_lim = True
    with pytest.raises(IndexError):
        win.plot_heatmap_2d_by_col([1, 2], [[1, 2], [1, 2]], [[1, 2, 3], [1]])
    with pytest.raises(TypeError):
        win.plot_heatmap_2d_by_col([1, 2], [[1, 2]])
    # Once the limits are set, the cells still need two column positions for their edges,
    # and one colour each from the window's (replaceable) normalisation and colour map.
    with pytest.raises(IndexError, match="two column positions"):
        win.plot_heatmap_2d_by_col([1], [[1, 2]], [[1, 2]])
    win.latest_step = 0
    win.norm = lambda values: [0.5]
    with pytest.raises(IndexError, match="fewer colours than cells"):
        win.plot_heatmap_2d_by_col([1, 2], [[1, 2], [1, 2]], [[1, 2], [3, 4]])


def test_selection_relabels_and_bad_text_is_reported(parent, capsys):
    exp, table = sweep()
    table[0].append(entry("/c", [7, 8], 0))
    win = window(parent, exp, table, result([1, 2, 3]))
    assert win.dim0_options == ["/a", "/c"]
    win.x_var.set("/c")
    assert win.x_label == "/c" and win.x_ticks == [7, 8] and win.y_ticks == [5, 1, 9]
    assert win.ax.get_xlabel() == "/c"
    win.x_var.set("nope")
    assert capsys.readouterr().out == "Error updating axes: 'nope' is not in list\n"
    assert win.x_label == "/c"


def test_no_keys_no_axes_and_one_empty_dimension_no_selectors(parent):
    exp, table = sweep()
    win = window(parent, exp, table, result([1]), keys=())
    assert win.ax is None
    win.redraw()
    table[1] = []
    bare = window(parent, exp, table, result([1]), keys=())
    assert bare.dim0_options == ["/a"] and bare.dim1_options == []
    assert not hasattr(bare, "x_var") and bare.control_frame.winfo_children() == []
