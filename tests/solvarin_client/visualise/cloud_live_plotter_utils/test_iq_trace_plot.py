"""The IQ window: loading a step, drawing it, and the player that steps through the sweep."""
import numpy as np
import pytest

from solvarin_client.visualise.cloud_live_plotter_utils import iq_trace_plot
from solvarin_client.visualise.cloud_live_plotter_utils.iq_trace_plot import IQTracePlotWindow

NAN = np.nan


def shots(steps=10, arrived=None, width=4):
    """Step i holds `width` shots i + k*1j; steps from `arrived` on are all NaN."""
    array = np.array([[i + k * 1j for k in range(width)] for i in range(steps)], dtype=complex)
    if arrived is not None:
        array[arrived:] = NAN
    return array


@pytest.fixture
def clocked(monkeypatch, clock):
    monkeypatch.setattr(iq_trace_plot, "time", clock)
    return clock


def window(parent, res, keys=("full/q1",)):
    return IQTracePlotWindow(parent, "Plot: full/q1 - Exp 7", None, 7, {}, {0: [], 1: [], 2: []}, res,
                             list(keys), dim0_label="/q/f", dim1_label=None, x_ticks=[0], y_ticks=[])


def status(win):
    return win.status_var.get()


def test_frame_and_first_load(parent, fake_result, assert_drawn):
    win = window(parent, fake_result({"full/q1": shots(10)}))
    assert status(win) == "Status: Data loaded" and win.index_var.get() == "Point: 0/0"
    assert win.ax.get_title() == parent.fig_title + " - IQ Data"
    assert (win.ax.get_xlabel(), win.ax.get_ylabel()) == ("Real", "Imaginary")
    assert win.total_points == 10 and win.progress_scale.cget("to") == 9
    np.testing.assert_array_equal(win.complex_points, shots(10)[0])
    assert len(win.ax.collections) == 0 and len(win.ax.lines) == 2      # zero lines, no dots yet
    assert win._IQTracePlotWindow__xticks == [0] and win.speed_var.get() == "1x"
    assert_drawn(win, (1000, 800), win.canvas_widget)


def test_no_keys(parent, fake_result):
    win = window(parent, fake_result({}), keys=())
    assert status(win) == "Status: No keys available" and win.ax is None


@pytest.mark.parametrize("res, index, text", [
    ({"full/q1": shots(5)}, 5, "Status: Index 6 out of range"),
    ({"full/q1": shots(5, arrived=1)}, 1, "Status: Data at 2 is invalid (NaN)"),
    ({}, 0, "Status: Error loading data - 'Field full/q1 is not in the result data.'"),
])
def test_load_outcomes(parent, fake_result, res, index, text):
    win = window(parent, fake_result({"full/q1": shots(5)}))
    win.res_obj = fake_result(res)
    win.current_data_index = index
    assert win._load_current_data() is False and status(win) == text
    np.testing.assert_array_equal(win.complex_points, shots(5)[0])   # the last loaded step stays


@pytest.mark.parametrize("data, valid", [(None, False), ([1, 2], False), (np.array([]), False),
                                         (np.array([NAN, NAN + 1j]), False),
                                         (np.array([NAN, 1 + 1j]), True)])
def test_validity(parent, fake_result, data, valid):
    win = window(parent, fake_result({"full/q1": shots(3)}))
    assert win._is_data_valid(data) is valid


def test_player_at_ten_times_draws_the_step_it_names(parent, fake_result, clocked):
    win = window(parent, fake_result({"full/q1": shots(10)}))
    win.speed_var.set("10x")
    win.start_animation()
    assert status(win) == "Status: Playing" and win.animation_id is not None
    clocked.now += 0.25                              # 2.5 steps: 2 taken, the rest dropped
    win._update_animation()
    assert win.current_data_index == 2 and win.last_update_time == clocked.now
    np.testing.assert_array_equal(win.ax.collections[0].get_offsets(), [[2, k] for k in range(4)])
    assert win.ax.get_title().endswith(" - IQ Data (Step 3)")
    assert win.index_var.get() == "Point: 3/10" and win.progress_var.get() == 2


def test_player_waits_for_a_missing_step_and_times_out(parent, fake_result, clocked):
    res = fake_result({"full/q1": shots(10, arrived=4)})
    win = window(parent, res)
    win.current_data_index = 2
    win.start_animation()
    clocked.now += 3.2                               # advance onto step 5, which has not arrived
    win._update_animation()
    assert win.current_data_index == 5 and len(win.ax.collections) == 0   # the picture stays
    assert win.index_var.get() == "Point: 6/10"
    clocked.now += 0.1
    win._update_animation()                          # waiting begins
    assert win.wait_start_time == clocked.now and status(win) == "Status: Data at 6 is invalid (NaN)"
    clocked.now += 10000
    win._update_animation()
    assert win.animation_active is True               # exactly the longest wait: not yet
    clocked.now += 0.5
    armed = win.animation_id
    win._update_animation()
    assert status(win) == "Status: Data timeout - stopped" and win.animation_active is False
    assert win.animation_id is None and armed is not None
    # The step arrives: redraw plays again, and the wait time counts toward the advance.
    res.fields["full/q1"] = shots(10)
    win.redraw()
    clocked.now += 1.5
    win._update_animation()
    assert win.current_data_index == 6


def test_advance_errors_stop_the_player(parent, fake_result, clocked, monkeypatch):
    win = window(parent, fake_result({"full/q1": shots(10)}))
    win.start_animation()
    monkeypatch.setattr(win, "_plot_current_data", lambda: (_ for _ in ()).throw(RuntimeError("no plot")))
    clocked.now += 1
    win._update_animation()
    assert status(win) == "Status: Error advancing - no plot" and win.animation_active is False


def test_stop_scrub_and_counter(parent, fake_result, clocked):
    win = window(parent, fake_result({"full/q1": shots(10)}))
    win.stop_animation()
    assert status(win) == "Status: Stopped" and win.animation_id is None
    win.progress_var.set(3.7)
    win.on_progress_change("3.7")
    assert win.current_data_index == 3 and win.index_var.get() == "Point: 4/10"
    assert win.ax.get_title().endswith("(Step 4)")
    win.progress_var.set(10)
    win.on_progress_change()
    assert win.current_data_index == 3
    win.start_animation()
    win.progress_var.set(5)
    win.on_progress_change()
    assert win.current_data_index == 3              # no scrubbing while playing
    win.res_obj = None
    win.update_index_display()
    assert win.index_var.get() == "Point: 4/?"


def test_redraw_and_unknown_speed(parent, fake_result, clocked):
    win = window(parent, fake_result({"full/q1": shots(10)}))
    win.redraw()
    armed = win.animation_id
    win.redraw()
    assert win.animation_id == armed                 # one timer only
    win.speed_var.set("3x")
    clocked.now += 1.5
    win._update_animation()
    assert win.current_data_index == 1               # factor 1.0
