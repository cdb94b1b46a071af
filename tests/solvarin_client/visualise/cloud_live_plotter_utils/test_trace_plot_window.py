"""The trace window: drop-down of dimension 0, initial drawing, point reveal."""
from types import SimpleNamespace

import numpy as np
import pytest

from solvarin_client.visualise.cloud_live_plotter_utils import trace_plot_window
from solvarin_client.visualise.cloud_live_plotter_utils.trace_plot_window import Plot1DRealWindow

NAN = np.nan
XS = list(range(10))


def gate(name, *waves):
    return SimpleNamespace(gate_name=name, waves=[SimpleNamespace(name=w) for w in waves])


def experiment(gates=()):
    found = {(g[0], g[1]): g[2] for g in gates}
    circuit = SimpleNamespace(search_gates=lambda entity, layer: list(filter(None, [found.get((entity, layer))])))
    return SimpleNamespace(circuit=circuit)


def p_entry(key, values=XS):
    return {"t": "p", "key": key, "value": list(values), "len": len(values), "dim": 0}


def w_entry(entity, layer, wave_ids, parameter, values=XS):
    return {"t": "w", "entity": entity, "layer": layer, "wave_ids": wave_ids, "parameter": parameter,
            "value": list(values), "len": len(values), "dim": 0}


@pytest.fixture
def clocked(monkeypatch, clock):
    monkeypatch.setattr(trace_plot_window, "time", clock)
    return clock


def window(parent, res, keys=("cat/f",), sweeps=None, exp=None, xticks=XS, label="/q/f"):
    sweeps = {0: [p_entry("/q/f")], 1: [], 2: []} if sweeps is None else sweeps
    return Plot1DRealWindow(parent, "Plot: cat/f - Exp 7", None, exp or experiment(), 7, {}, sweeps, res,
                            list(keys), dim0_label=label, dim1_label=None, x_ticks=xticks, y_ticks=[])


def data(valid, total=10, offset=0.0):
    return [float(i) + offset if i < valid else NAN for i in range(total)]


def test_frame_options_and_first_drawing(parent, fake_result, assert_drawn):
    exp = experiment([("q01", 2, gate("X", "w0", "w1")), ("q02", 0, gate("Y"))])
    sweeps = {0: [p_entry("/q/f"), w_entry("q01", 2, [1, 0], "amp"), w_entry("q02", 0, [], "t"),
                  {"t": "c", "key": "Circuit ID", "value": XS, "len": 10, "dim": 0}], 1: [], 2: []}
    res = fake_result({"a/f": data(5), "b/g": data(8)})
    win = window(parent, res, keys=("a/f", "b/g"), sweeps=sweeps, exp=exp, label=("/q/f", "ignored"))
    assert win.dim0_options == ["/q/f", "X(q01 layer 2) -> w1|w0 -> amp", "Y(q02 layer 0) ->  -> t",
                                "Circuit ID"]
    assert win.x_var.get() == "/q/f" and not hasattr(win, "x_label")
    ax = win.ax[0]
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == ("/q/f", "a or b", parent.fig_title)
    # Both lines get the longest valid prefix; the reveal starts since points are missing.
    assert [len(win.lines[k].get_ydata()) for k in ("a/f", "b/g")] == [8, 8]
    assert win.current_point == 8 and win.animation_active is True
    assert win._Plot1DRealWindow__cbars == [] and win._Plot1DRealWindow__yticks == []
    assert_drawn(win, (1000, 600), win.canvas_widget)


def test_no_keys_and_no_dimension_zero(parent, fake_result):
    win = window(parent, fake_result({}), keys=(), sweeps={0: [], 1: [], 2: []})
    assert win.ax is None and win.lines == {} and win.control_frame.winfo_children() == []
    win.update_plot_incremental()


def test_missing_gate_fails_the_construction(parent, fake_result):
    sweeps = {0: [w_entry("q09", 1, [0], "amp")], 1: [], 2: []}
    with pytest.raises(IndexError):
        window(parent, fake_result({"cat/f": data(3)}), sweeps=sweeps)


def test_complete_data_waits_for_the_first_redraw(parent, fake_result, clocked):
    win = window(parent, fake_result({"cat/f": data(10)}))
    assert win.current_point == 10 and win.animation_active is False
    win.redraw()
    assert win.animation_active is True and win.animation_id is not None
    clocked.now += 0.5                              # rate 2 at construction: one point due
    win.update_plot_incremental()
    assert win.ax[0].get_title() == parent.fig_title + " [Step 10/10, 100%]"


def test_reveal_follows_the_arrival_rate(parent, fake_result, clocked):
    res = fake_result({"a/f": data(5), "b/g": data(8)})
    win = window(parent, res, keys=("a/f", "b/g"))
    win.stop_animation()
    win.start_animation()                          # reveal clock reset to now
    clocked.now += 0.4                             # 5 valid points in 0.4 s: rate capped at 10
    win.update_plot_incremental()
    assert win.points_per_second == 10 and win.last_res_obj_update_index == 4
    assert win.current_point == 5                  # cut to the first field's valid count
    assert [len(win.lines[k].get_xdata()) for k in ("a/f", "b/g")] == [5, 5]
    assert win.ax[0].get_title().endswith(" [Step 5/10, 50%]")
    # One new point a minute later: the slowest rate; the point is not due yet.
    res.fields["a/f"] = data(6)
    clocked.now += 60
    before = win.last_update_time
    win.last_update_time = clocked.now - 5
    win.update_plot_incremental()
    assert win.points_per_second == pytest.approx(0.1) and win.current_point == 5
    clocked.now += 5.01                            # 10 s at 0.1 points a second
    win.update_plot_incremental()
    assert win.current_point == 6 and before < win.last_update_time
    # Fewer valid points than before: the prefix shrinks, the rate stays.
    res.fields["a/f"] = data(2)
    clocked.now += 10
    win.update_plot_incremental()
    assert win.current_point == 2 and win.points_per_second == pytest.approx(0.1)
    assert win.ax[0].get_title().endswith(" [Step 2/10, 20%]")


def test_axis_choice_relabels_and_bad_texts_are_reported(parent, fake_result, capsys):
    sweeps = {0: [p_entry("/q/f"), p_entry("/q/g", [v * 10 for v in XS])], 1: [], 2: []}
    win = window(parent, fake_result({"cat/f": data(4)}), sweeps=sweeps)
    win.x_var.set("/q/g")
    assert win.x_label == "/q/g" and win.ax[0].get_xlabel() == "/q/g"
    assert list(win.lines["cat/f"].get_xdata()) == [0, 10, 20, 30]
    assert win._Plot1DRealWindow__xticks is sweeps[0][1]["value"]
    win.x_var.set("/nope")
    assert capsys.readouterr().out == "Error updating axes: '/nope' is not in list\n"
    assert win.x_label == "/q/g"


def test_failing_tick_rearms(parent, fake_result, clocked):
    res = fake_result({"cat/f": data(4)})
    win = window(parent, res)
    armed = win.animation_id
    del res.fields["cat/f"]
    with pytest.raises(KeyError):
        win._update_animation()
    assert win.animation_active is True and win.animation_id != armed   # not stalled
    res.fields["cat/f"] = data(6)
    clocked.now += 1
    win._update_animation()
    assert win.current_point == 6


def test_empty_first_field_fails_the_tick(parent, fake_result):
    win = window(parent, fake_result({"cat/f": []}))
    with pytest.raises(ValueError):
        win.update_plot_incremental()
