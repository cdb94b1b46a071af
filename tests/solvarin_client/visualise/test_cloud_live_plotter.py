"""The live plotter: entry, pull thread and queue, field tree, plot windows, refresh tick,
dialog and closing. A fake fleet stands in for the service; the experiment, the result, the
windows and Tk are real."""
import importlib.util
import queue
import re
import threading
from pathlib import Path
from types import SimpleNamespace

import matplotlib
import numpy as np
import pytest

from solvarin_client.experiment.experiment import Experiment
from solvarin_client.experiment.result import Result
from solvarin_client.group.group import Group
from solvarin_client.visualise import cloud_live_plotter as clp
from solvarin_client.visualise.cloud_live_plotter import CloudLivePlotter, run_cloud_live_plotter

from child_sources import TK_LEFT_THEN_COLLECTED_ELSEWHERE

# The fleet tests' back end (fake service, job run, result chunks) for the run on a real
# CloudFleet; their fixtures become this module's.
_spec = importlib.util.spec_from_file_location(
    "cloud_fleet_tests", Path(__file__).resolve().parent.parent / "group" / "test_cloud_fleet.py")
_fleet_tests = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fleet_tests)
fake_service = _fleet_tests.fake_service
set_mode = _fleet_tests.set_mode
service = _fleet_tests.service
storage = _fleet_tests.storage
_fresh_request_state = _fleet_tests._fresh_request_state

RUNNING = {"status": "RUNNING", "title": "rec"}
COMPLETE = {"status": "COMPLETE", "title": "rec"}


class FakeFleet:
    """The fleet as the plotter uses it. `pull_result` calls back from the pull thread with
    each (result, finished, detail) the test feeds, and returns after a finished one."""
    group_name = "g"
    space_name = "s"

    def __init__(self, exp):
        self.exp = exp
        self.feed = queue.Queue()
        self.terminated = []

    def get_experiment_detail(self, exp_id):
        return self.exp, dict(RUNNING), {"name": "s"}

    def pull_result(self, exp_id, waiting_for_finished=True, update_callback=None):
        while True:
            item = self.feed.get(timeout=20)
            if item is None:                      # the test is over
                return None
            if isinstance(item, Exception):
                raise item
            result, finished, detail = item
            update_callback(result=result, finished=finished, exp_detail=detail)
            if finished:
                return result

    def terminate_exp(self, exp_id):
        self.terminated.append(exp_id)


def experiment(*scripts):
    exp = Experiment("T", "d", Group("g", 1, None, {}, None))
    for key, script in scripts:
        exp.set_space_parameter_script(key, script)
    return exp


def one_d():
    return experiment(("/q/f", "seq = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]\ndim = 0"))


def result(fields, dims=(10,)):
    r = Result(False, False, 0, 0, None, list(dims))
    r.put_data(fields)
    return r


@pytest.fixture
def errors(monkeypatch):
    """Error boxes, collected instead of shown."""
    shown = []
    monkeypatch.setattr(clp.messagebox, "showerror", lambda title, text: shown.append((title, text)))
    return shown


@pytest.fixture
def plotters(xdisplay, errors):
    """plotters(fleet, 7, ...): a plotter, closed after the test; its Tk errors land in
    `plotter.reported`."""
    made = []

    def make(*args, **kwargs):
        p = CloudLivePlotter(*args, **kwargs)
        p.reported = []
        p.report_callback_exception = lambda *info: p.reported.append(info[1])
        made.append(p)
        return p

    yield make
    for p in made:
        thread = p.fetch_thread
        if thread is not None and thread.is_alive():
            p.cloud_fleet.feed.put(None)
            thread.join(5)
        if p.running or p.plot_windows or p.checkboxes:
            p.on_close()
        try:
            p.destroy()
        except Exception:
            pass


def follow(plotter, fleet, item, pump):
    """Feeds one pull report and lets the drain take it."""
    fleet.feed.put(item)
    assert pump(plotter, lambda: plotter.res_obj is item[0] and plotter.data_queue.empty()
                and plotter.finished == item[1])
    pump(plotter, lambda: False, rounds=12)      # one drain period


def test_road_from_start_to_finish(plotters, pump, assert_drawn):
    fleet = FakeFleet(one_d())
    p = plotters(fleet, 7)
    assert re.fullmatch(r"Exp 7: T\n\(Group: g, Space: s, \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)", p.fig_title)
    assert p.running and p.fetch_thread.daemon and p.status_label.cget("text") == "Starting..."
    assert p.dim0_label == "/q/f" and p._CloudLivePlotter__xticks == list(range(10))
    assert p.dim1_label is None and p._CloudLivePlotter__yticks == []
    r = result({"cat/f": [1.0, 2, 3, 4, 5]})
    follow(p, fleet, (r, False, RUNNING), pump)
    p.update_plot()
    assert p.status_label.cget("text") == "Exp 7: T\nProgress: 5/10 (50.0%)\nGroup: g\nSpace: s"
    assert p.title() == "Experiment 7::5/10::rec"
    assert p.tree.exists("cat") and p.tree.exists("cat/f") and list(p.checkboxes) == ["cat/f"]
    p.select_key("cat/f")
    window = p.plot_windows["cat/f"]
    assert type(window).__name__ == "Plot1DRealWindow" and window.title() == "Plot: cat/f - Exp 7"
    assert p.tree.item("cat/f", "text") == "[OPEN] f"
    assert_drawn(window, (1000, 600), window.canvas_widget)
    follow(p, fleet, (r, True, COMPLETE), pump)
    p.update_plot()
    assert p.status_label.cget("text") == "Exp 7: T\nStatus: COMPLETE\nGroup: g\nSpace: s"
    assert p.running is False and window.res_obj is r
    p.after(50, p.on_close)
    assert p.run() is r and p.plot_windows == {} and p.checkboxes == {}


@pytest.mark.parametrize("kwargs, name", [({"exp_id": "123"}, "exp_id"), ({"select_keys": ("a",)}, "select_keys"),
                                          ({"update_interval": "1"}, "update_interval"),
                                          ({"select_keys": type("L", (list,), {})()}, "select_keys")])
def test_argument_checks(kwargs, name):
    for call in (run_cloud_live_plotter, CloudLivePlotter):
        with pytest.raises(TypeError, match=f"'{name}'"):
            call(**kwargs)


def test_idle_window_and_converted_arguments(plotters, capsys):
    p = plotters(None, 12.7, 2, ["a/b"])
    assert (p.exp_id, p.update_interval, p.init_select_keys) == (12, 2.0, ["a/b"])
    assert p.status_label.cget("text") == "Ready" and p.title() == "Solvarin Cloud Experiment Plotter"
    assert p.running is False and p.fetch_thread is None and len(p.after_id) == 1
    assert p.geometry().startswith("300x600") and capsys.readouterr().out == ""
    assert matplotlib.rcParams["font.sans-serif"] == ["WenQuanYi Micro Hei", "WenQuanYi Zen Hei"]
    assert matplotlib.rcParams["axes.unicode_minus"] is False
    assert CloudLivePlotter.__init__.__annotations__["select_keys"] == list[str] or \
        str(CloudLivePlotter.__init__.__annotations__["select_keys"]) == "typing.List[str]"
    p.after(20, p.on_close)
    assert p.run() is None


def test_entry_reports_a_failing_build(monkeypatch, capsys, xdisplay):
    def broken(*args):
        raise RuntimeError("no window")
    monkeypatch.setattr(clp, "CloudLivePlotter", broken)
    assert run_cloud_live_plotter(None, 3) is None
    out = capsys.readouterr().out
    assert out.startswith("CloudLivePlotter: no window\nTraceback (most recent call last):")


def test_fonts_by_platform_and_missing_icons(plotters, monkeypatch, capsys, tmp_path):
    monkeypatch.setattr(clp.platform, "system", lambda: "Windows")
    monkeypatch.setattr(clp, "__file__", str(tmp_path / "a" / "b" / "c.so"))
    plotters()
    assert matplotlib.rcParams["font.sans-serif"] == ["SimHei", "Microsoft YaHei", "WenQuanYi Zen Hei"]
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith("Cannot load window icon: ")


def test_more_than_two_dimensions_refused(plotters, errors):
    exp = experiment(("/a", "seq = [1, 2]\ndim = 0"), ("/b", "seq = [1, 2]\ndim = 1"),
                     ("/c", "seq = [1, 2]\ndim = 2"))
    p = plotters(FakeFleet(exp), 7)
    text = "Cannot plot result for experiment with more than 2 sweeping axis."
    ((title, message),) = errors
    assert title == "Error" and message.startswith(f"Failed to start experiment: {text}\n")
    assert message.endswith(f"RuntimeError: {text}\n")         # the formatted trace
    assert p.status_label.cget("text") == "Error: " + text
    assert p.fetch_thread is None and len(p.after_id) == 1 and p.running is False


@pytest.mark.parametrize("x, limits", [([2, 3], (1.5, 3.5)), ([3, 2, 1], (0.5, 3.5))])
def test_two_dimensional_sweep_labels_each_axis_by_its_dimension(plotters, pump, x, limits, assert_drawn):
    exp = experiment(("/a", f"seq = {x}\ndim = 0"), ("/b", "seq = [5, 1, 9]\ndim = 1"))
    fleet = FakeFleet(exp)
    p = plotters(fleet, 7)
    assert p.dim0_label == "/b" and p.dim1_label == "/a"
    assert p._CloudLivePlotter__xticks == (1, 9) and p._CloudLivePlotter__yticks == (min(x), max(x))
    r = result({"cat/m": [float(v) for v in range(len(x) * 3)]}, dims=(len(x), 3))
    follow(p, fleet, (r, False, RUNNING), pump)
    assert p.get_data_type("cat/m") == "2d_sweep"
    p.select_key("cat/m")
    win = p.plot_windows["cat/m"]
    assert (win.ax.get_xlabel(), win.ax.get_ylabel()) == ("/a", "/b")
    assert win.x_ticks == (min(x), max(x)) and win.y_ticks == (1, 9)
    assert win.dim0_options == ["/a"] and win.ax.get_xlim() == limits
    assert_drawn(win, (1000, 600), win.canvas_widget)


class RecordingWindow:
    """A plot window of the refresh's contract."""

    def __init__(self, fail=None):
        self.fail, self.redraws, self.res_obj, self.alive = fail, 0, None, True

    def winfo_exists(self):
        return self.alive

    def redraw(self):
        self.redraws += 1
        if self.fail:
            raise RuntimeError(self.fail)

    def destroy(self):
        self.alive = False


def test_guarded_tick_serves_every_window_and_rearms(plotters, pump, capsys):
    fleet = FakeFleet(one_d())
    p = plotters(fleet, 7)
    r = result({"cat/f": [1.0]})
    follow(p, fleet, (r, False, RUNNING), pump)
    first, second, gone = RecordingWindow("boom"), RecordingWindow(), RecordingWindow()
    gone.alive = False
    p.plot_windows.update({"a/x": first, "a/y": second, "a/z": gone})
    capsys.readouterr()
    armed = len(p.after_id)
    p.update_plot()
    assert p.status_label.cget("text") == "Experiment 7 - Error\nError: boom\nGroup: g\nSpace: s"
    assert capsys.readouterr().out == "CloudLivePlotter Error: boom\n"
    assert (first.redraws, second.redraws, gone.redraws) == (1, 1, 0) and second.res_obj is r
    assert len(p.after_id) == armed + 1


def test_failing_status_step_is_reported_and_the_tick_goes_on(plotters, pump, capsys):
    fleet = FakeFleet(one_d())
    p = plotters(fleet, 7)
    follow(p, fleet, (result({"cat/f": [1.0]}), False, {"status": "RUNNING"}), pump)
    window = RecordingWindow()
    p.plot_windows["a/x"] = window
    capsys.readouterr()
    p.update_plot()
    assert p.status_label.cget("text") == "Experiment 7 - Error\nError: 'title'\nGroup: g\nSpace: s"
    assert capsys.readouterr().out == "CloudLivePlotter Error: 'title'\n" and window.redraws == 1


def test_a_failing_pull_ends_the_refresh_with_its_error(plotters, pump):
    fleet = FakeFleet(one_d())
    p = plotters(fleet, 7)
    assert p.fetch_error is None
    previous = threading.excepthook
    threading.excepthook = lambda args: None      # the thread's own report, not wanted here
    try:
        fleet.feed.put(ConnectionError("service gone"))
        # The error reaches the window through the drain.
        assert pump(p, lambda: not p.fetch_thread.is_alive() and p.fetch_error is not None)
    finally:
        threading.excepthook = previous
    assert isinstance(p.fetch_error, ConnectionError)
    p.update_plot()
    assert p.status_label.cget("text") == "Experiment 7 - Error\nError: service gone\nGroup: g\nSpace: s"
    assert p.running is False


def test_drain_guards_each_message_and_always_rearms(plotters, capsys):
    p = plotters()
    p.data_queue.put(("update_tree", {"a": ["x"]}))
    p.data_queue.put(("other", None))
    p.data_queue.put(("update_tree", {"a": [1]}))    # a name that is not text
    p.data_queue.put("bad")
    p.data_queue.put(("update_tree", {"b": ["y"], "a": ["x", "z"]}))
    before = len(p.after_id)
    p.process_queue()
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("CloudLivePlotter Error: ") and len(out) == 2
    assert out[1] == "CloudLivePlotter Error: too many values to unpack (expected 2)"
    assert p.tree.get_children("") == ("a", "b") and p.tree.get_children("a") == ("a/x", "a/z")
    assert list(p.checkboxes) == ["a/x", "b/y", "a/z"] and len(p.after_id) == before + 1


def test_data_callback_checks_the_detail_and_queues_only_results(plotters):
    p = plotters()
    with pytest.raises(TypeError, match="'exp_detail'"):
        p.data_callback(result=None, finished=1, exp_detail=[])
    p.data_callback(result=None, finished=1, exp_detail={})
    assert p.finished is True and p.res_obj is None and p.data_queue.empty()


def test_complex_fields_refused_and_scalars_share_a_window(plotters, pump, errors):
    fleet = FakeFleet(one_d())
    p = plotters(fleet, 7)
    r = result({"cat/f": [1 + 1j, 2], "full/q": [[1 + 1j, 2 + 2j], [3j, 4j]], "cat/r": [1 + 0j, 2]},
               dims=(2,))                       # every step there: no NaN imaginary parts
    follow(p, fleet, (r, False, RUNNING), pump)
    p.select_key("cat/f")
    assert errors == [("Error", "Cannot plot cat/f with type 1d_complex.")]
    assert p.plot_windows == {} and p.tree.item("cat/f", "text") == "f"
    assert p.checkboxes["cat/f"][2].get() is False
    assert p.get_data_type("cat/r") == "1d_normal" and p.get_data_type("full/q") == "1d_full_iq"
    p.select_key("full/q")
    assert type(p.plot_windows["full/q"]).__name__ == "IQTracePlotWindow"
    # Scalar fields: no sweep on dimension 0.
    p.sweeps = {0: [], 1: [], 2: []}
    p.res_obj = result({"q1/f": [0.5], "q1/g": [0.7]}, dims=(1,))
    p.fill_tree_selector(p.res_obj.keys(hierarchy=True))
    p.select_key("q1/f")
    p.select_key("q1/g")
    win = p.plot_windows["q1"]
    assert type(win).__name__ == "PlotScalarWindow" and win.title() == "Plot: q1/f - Exp 7"
    assert win.keys == ["q1", "q1/g"] and [t.get_text() for t in win.ax.get_xticklabels()] == ["q1/f", "q1/g"]
    assert p.tree.item("q1/g", "text") == "[OPEN] g"
    # Closing the category's window clears its fields' checks.
    p.close_plot_window("q1")
    assert "q1" not in p.plot_windows and p.tree.item("q1/f", "text") == "f"
    assert p.checkboxes["q1/g"][2].get() is False and p.tree.item("full/q", "text") == "[OPEN] q"


def test_row_texts_and_toggling(plotters):
    p = plotters()
    p.res_obj = result({"a/b c": [1.0]}, dims=(1,))
    p.sweeps = {0: [], 1: [], 2: []}
    p.fig_title = "t"
    p.fill_tree_selector({"a": ["b c"], "z": []})
    p.select_key("a")                                # a category row: nothing
    p.select_key("")
    assert p.plot_windows == {}
    for expected in ("[OPEN] b c", "b c", "[OPEN] b c"):
        p.select_key("a/b c")
        assert p.tree.item("a/b c", "text") == expected
    p.update()
    x, y, width, height = p.tree.bbox("a/b c")
    p.toggle_checkbox(SimpleNamespace(y=y + height // 2))      # a click on the row
    assert p.tree.item("a/b c", "text") == "b c"
    p.toggle_checkbox(SimpleNamespace(y=590))                 # below the last row
    assert p.tree.item("a/b c", "text") == "b c" and list(p.plot_windows) == ["a"]
    p.tree.item("a/b c", text="[OPEN] [OPEN] b c")
    p.update_checkbox_icons()                                  # unchecked: one prefix goes
    assert p.tree.item("a/b c", "text") == "[OPEN] b c"


def test_initial_selection_runs_once(plotters, pump):
    fleet = FakeFleet(one_d())
    p = plotters(fleet, 7, 1.0, ["cat/f", "cat/later"])
    follow(p, fleet, (result({"cat/f": [1.0]}), False, RUNNING), pump)
    assert list(p.plot_windows) == ["cat/f"] and p.already_init_select_keys is True
    follow(p, fleet, (result({"cat/f": [1.0], "cat/later": [2.0]}), False, RUNNING), pump)
    assert list(p.plot_windows) == ["cat/f"]


def test_window_close_request_and_plotter_close(plotters, pump):
    fleet = FakeFleet(one_d())
    p = plotters(fleet, 7)
    follow(p, fleet, (result({"cat/f": [1.0], "cat/g": [2.0]}), False, RUNNING), pump)
    p.select_key("cat/f")
    p.select_key("cat/g")
    p.close_plot_window("cat/f")                    # what the window's close request runs
    assert list(p.plot_windows) == ["cat/g"] and p.tree.item("cat/f", "text") == "f"
    variables = [triple[2] for triple in p.checkboxes.values()]
    window = p.plot_windows["cat/g"]
    p.on_close()
    assert p.plot_windows == {} and p.checkboxes == {} and not any(v.get() for v in variables)
    assert p.running is False and window.keys == ["cat/g"]


def test_stop_experiment(plotters, pump):
    fleet = FakeFleet(one_d())
    p = plotters(fleet, 7)
    p.stop_experiment()
    assert fleet.terminated == [7] and p.running is False and p.finished is True
    assert p.status_label.cget("text") == "Experiment stopped"
    p.stop_experiment()
    assert fleet.terminated == [7]
    fleet.feed.put((result({"cat/f": [1.0]}), True, COMPLETE))
    assert pump(p, lambda: not p.fetch_thread.is_alive())


def test_dialog_prefill_centring_and_checks(plotters, monkeypatch, errors):
    started = []
    monkeypatch.setattr(clp, "CloudFleet", lambda name: ("fleet", name))
    monkeypatch.setattr(clp, "run_cloud_live_plotter", lambda *args: started.append(args))
    fleet = FakeFleet(one_d())
    fleet.get_experiment_detail = None               # the plotter is built idle: no id
    p = plotters(fleet)
    p.show_input_dialog()
    dialog = p.group_entry.master
    assert p.group_entry.get() == "g" and p.exp_id_entry.get() == ""
    assert dialog.title() == "Open Experiment ..." and dialog.resizable() == (False, False)
    dialog.update_idletasks()
    assert dialog.geometry() == "300x140+810+470"
    cases = [("  ", "1", "Both fields are required"), ("g", "4.2", "Experiment ID must be a number"),
             ("g", "0x10", "Experiment ID must be a number"), ("g", "1e3", "Experiment ID must be a number")]
    for group, text, message in cases:
        p.group_entry.delete(0, "end")
        p.group_entry.insert(0, group)
        p.exp_id_entry.delete(0, "end")
        p.exp_id_entry.insert(0, text)
        p.start_from_dialog(dialog)
        assert errors.pop() == ("Error", message) and dialog.winfo_exists()
    older = dialog
    p.show_input_dialog()                            # a second dialog; the first keeps its own fields
    p.exp_id_entry.insert(0, "9")
    older.exp_id_entry.delete(0, "end")
    older.exp_id_entry.insert(0, " 1_000 ")
    older.exp_id_entry.focus_force()
    p.update()
    older.exp_id_entry.event_generate("<Return>", when="tail")
    p.update()
    assert started == [(("fleet", "g"), 1000)] and not older.winfo_exists() and errors == []


def test_dialog_reports_a_failing_start(plotters, monkeypatch, errors):
    def unknown(name):
        raise RuntimeError(f"Device Group {name} does not exist.")
    monkeypatch.setattr(clp, "CloudFleet", unknown)
    p = plotters()
    p.show_input_dialog()
    dialog = p.group_entry.master
    p.group_entry.insert(0, "nope")
    p.exp_id_entry.insert(0, "+7")
    p.start_from_dialog(dialog)
    ((title, text),) = errors
    assert title == "Error" and not dialog.winfo_exists()
    assert text.startswith("Failed to start experiment: Device Group nope does not exist.\nTraceback")


def test_a_plotter_started_from_the_dialog_runs_nested(plotters, monkeypatch, pump):
    second = FakeFleet(one_d())
    second.group_name = "other"
    nested = []

    class Nested(CloudLivePlotter):
        def __init__(self, *args):
            super().__init__(*args)
            nested.append(self)
            self.after(200, self.on_close)

    monkeypatch.setattr(clp, "CloudFleet", lambda name: second if name == "other" else None)
    monkeypatch.setattr(clp, "CloudLivePlotter", Nested)
    first = plotters()

    def open_other():
        first.show_input_dialog()
        first.group_entry.insert(0, "other")
        first.exp_id_entry.insert(0, "8")
        first.start_from_dialog(first.group_entry.master)   # returns when the nested one closed
        second.feed.put(None)
        first.after(20, first.on_close)

    first.after(20, open_other)
    assert first.run() is None
    (inner,) = nested
    assert inner.exp_id == 8 and inner.cloud_fleet is second and inner.fig_title.startswith("Exp 8: T")
    inner.fetch_thread.join(5)


def test_a_real_cloud_fleet_followed_to_the_end(storage, tmp_path, plotters, pump, monkeypatch):
    from solvarin_client.group import cloud_fleet
    from solvarin_client.group.cloud_fleet import CloudFleet

    clock = _fleet_tests.Clock()                      # the fleet's pauses pass at once
    monkeypatch.setattr(cloud_fleet, "time", clock)
    fleet = CloudFleet("g1", space_name="s1")
    exp = fleet.create_exp("T", "d")
    exp.set_space_parameter_script("/q/f", "seq = [0, 1, 2, 3]\ndim = 0")
    eid = fleet.submit_exp(exp)
    backend = _fleet_tests.Backend(storage, eid, clock.now)
    backend.detail["title"] = "rec"
    backend.pieces = [{"piece_id": 0, "final_piece": False, "resource_id": None},
                      {"piece_id": 1, "final_piece": True, "resource_id": None}]
    backend.cache = {0: _fleet_tests.chunk_bytes(tmp_path, 0, 2),
                     1: _fleet_tests.chunk_bytes(tmp_path, 2, 4, final=True)}
    backend.on_chunk = lambda piece: piece == 1 and backend.detail.update(status="COMPLETE")

    p = plotters(fleet, eid, 0.05)
    assert p.dim0_label == "/q/f" and p._CloudLivePlotter__xticks == [0, 1, 2, 3]
    assert pump(p, lambda: not p.fetch_thread.is_alive() and p.data_queue.empty(), rounds=500)
    assert pump(p, lambda: not p.running, rounds=100)
    assert p.status_label.cget("text") == f"Exp {eid}: T\nStatus: COMPLETE\nGroup: g1\nSpace: s1"
    assert p.tree.exists("Default/amp") and p.fetch_error is None
    p.select_key("Default/amp")
    assert type(p.plot_windows["Default/amp"]).__name__ == "Plot1DRealWindow"
    p.after(50, p.on_close)
    r = p.run()
    assert list(r["amp"]) == [0.0, 1.0, 2.0, 3.0] and p.plot_windows == {}


# ---- Closing while the pull goes on --------------------------------------------------------

# The start of a child that follows a pull of one field, "cat/f", of the shape `kind` names:
# its plotter `p` on the fake `fleet`, whose pull reports each result put on `fleet.feed`
# (None ends it), once the field's row is in the tree.
PLOTTER_CHILD = r"""
import gc, os, queue, sys, time, weakref
os.environ["MPLBACKEND"] = "Agg"
from solvarin_client.experiment.experiment import Experiment
from solvarin_client.experiment.result import Result
from solvarin_client.group.group import Group
from solvarin_client.visualise.cloud_live_plotter import CloudLivePlotter

shapes = {"map": ({"/a": [1, 2], "/b": [5, 1, 9]}, (2, 3), [float(v) for v in range(6)]),
          "scalar": ({}, (1,), [0.5]), "iq": ({"/a": list(range(4))}, (4,), [[1 + 1j, 2j]] * 2),
          "trace": ({"/a": list(range(4))}, (4,), [1.0, 2.0]), "none": ({"/a": [0, 1]}, (2,), [1.0])}
sweeps, dims, values = shapes[kind]
exp = Experiment("T", "d", Group("g", 1, None, {}, None))
for dim, (key, seq) in enumerate(sweeps.items()):
    exp.set_space_parameter_script(key, f"seq = {seq}\ndim = {dim}")
result = Result(False, False, 0, 0, None, list(dims))
result.put_data({"cat/f": values})

class Fleet:
    group_name, space_name = "g", "s"
    feed = queue.Queue()
    def get_experiment_detail(self, exp_id):
        return exp, {"status": "RUNNING", "title": "t"}, {}
    def pull_result(self, exp_id, waiting_for_finished=True, update_callback=None):
        while (item := self.feed.get(timeout=30)) is not None:
            update_callback(result=item, finished=False, exp_detail={"status": "RUNNING", "title": "t"})

fleet = Fleet()
p = CloudLivePlotter(fleet, 7)
fleet.feed.put(result)
deadline = time.monotonic() + 30
while not p.tree.exists("cat/f"):
    assert time.monotonic() < deadline
    p.update()
    time.sleep(0.01)
"""

# A child that follows a pull which outlives its window: it opens the window of one field
# (or none), closes the plotter one way, lets the pull end with the collector off (so nothing
# but reference counts frees the plotter) and reports what is left, then collects on another
# thread.
CLOSING_CHILD = r"""
way, kind = ARGUMENTS
""" + PLOTTER_CHILD + r"""
if kind != "none":
    p.select_key("cat/f")
    assert p.plot_windows
for _ in range(20):
    p.update()
    time.sleep(0.01)
thread, window = p.fetch_thread, weakref.ref(p)
if way == "destroy":
    p.destroy()
else:
    menu = p.nametowidget(p.nametowidget(p["menu"]).entrycget("File", "menu"))
    p.after(50, p.on_close if way == "on_close" else lambda: menu.invoke("Exit"))
    p.run()
    del menu
gc.disable()
del p
fleet.feed.put(result)                     # a report after the close, then the pull's end
fleet.feed.put(None)
thread.join(30)
label = "plotter"
""" + TK_LEFT_THEN_COLLECTED_ELSEWHERE


@pytest.mark.parametrize("way, kind", [("on_close", "none"), ("exit", "trace"), ("destroy", "iq"),
                                       ("on_close", "map"), ("exit", "scalar"), ("destroy", "none")])
def test_a_plotter_closed_while_its_pull_goes_on_is_freed_on_its_own_thread(
        run_snippet, xdisplay, way, kind):
    run = run_snippet(CLOSING_CHILD.replace("ARGUMENTS", repr((way, kind))), check=False)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == ["plotter freed left []", "survived"]


# A child that opens and closes the window of "cat/f" four times while the pull goes on, three
# reports taken during each window's life and one left on its way at each close. It prints
# what the plotter's Tk interpreter holds (images, commands, fonts, pending timers) and the
# figures alive after the first close, then after the last.
REOPENING_CHILD = r"""
kind = ARGUMENT
""" + PLOTTER_CHILD + r"""
import json
from matplotlib.figure import Figure

def take(report):
    fleet.feed.put(report)
    deadline = time.monotonic() + 30
    while p.res_obj is not report or not p.data_queue.empty():
        assert time.monotonic() < deadline
        p.update()
        time.sleep(0.01)

def fresh():
    report = Result(False, False, 0, 0, None, list(dims))
    report.put_data({"cat/f": values})
    return report

def held():
    tk = p.tk
    names = lambda *command: sorted(tk.splitlist(tk.call(*command)))
    timers = names("after", "info")
    # A pending timer's command is made anew at each arming; the number of timers is compared.
    armed = {tk.splitlist(tk.call("after", "info", timer))[0] for timer in timers}
    return {"images": names("image", "names"),
            "commands": [c for c in names("info", "commands") if c not in armed],
            "fonts": names("font", "names"), "timers": len(timers),
            "figures": sum(isinstance(o, Figure) for o in gc.get_objects())}

seen = []
for _ in range(4):
    p.select_key("cat/f")
    assert p.plot_windows
    for _ in range(3):
        take(fresh())
    fleet.feed.put(fresh())
    if kind == "scalar":
        p.close_plot_window("cat")
    else:
        p.select_key("cat/f")
    assert not p.plot_windows
    take(fresh())
    seen.append(held())
fleet.feed.put(None)
p.fetch_thread.join(30)
print(json.dumps([seen[0], seen[-1]]))
p.destroy()
"""


@pytest.mark.parametrize("kind", ["trace", "iq", "map", "scalar"])
def test_plot_windows_reopened_during_a_pull_leave_nothing_in_tk(run_snippet, xdisplay, kind):
    """What a closed plot window held in Tk (its canvas's photo image, the commands of its
    widgets, bindings and traces, its timers) goes with it, and taking a report adds nothing
    that stays: the second to fourth windows and their reports leave the interpreter as the
    first left it, with no figure alive."""
    import json
    run = run_snippet(REOPENING_CHILD.replace("ARGUMENT", repr(kind)), check=False)
    assert run.returncode == 0, run.stderr[-2000:]
    first, last = json.loads(run.stdout.splitlines()[-1])
    grown = {what: sorted(set(last[what]) - set(first[what]))
             for what in ("images", "commands", "fonts")}
    assert grown == {"images": [], "commands": [], "fonts": []}
    assert (first["timers"], first["figures"]) == (last["timers"], 0) and last["figures"] == 0


def test_plot_windows_closed_one_by_one_are_freed_at_once(plotters, pump):
    import gc
    import weakref
    import matplotlib.figure
    # Figures that earlier tests of the process left to the collector are not this test's.
    gc.collect()
    earlier = weakref.WeakSet(o for o in gc.get_objects()
                              if isinstance(o, matplotlib.figure.Figure))
    fleet = FakeFleet(one_d())
    p = plotters(fleet, 7)
    follow(p, fleet, (result({"cat/t": [1.0, 2.0], "cat/q": [[1 + 1j, 2j]] * 2}), False, RUNNING), pump)
    closed = []
    for _ in range(5):
        p.select_key("cat/t")
        p.select_key("cat/q")
        closed += [weakref.ref(w) for w in p.plot_windows.values()]
        p.select_key("cat/t")                     # unchecked: destroyed and forgotten
        p.plot_windows.pop("cat/q").destroy()     # forgotten, then destroyed by hand
        p.checkboxes["cat/q"][2].set(False)
    # Freed by their reference counts here, with nothing left for a later collection, and
    # no timer of theirs left armed to fire into a deleted command.
    assert len(closed) == 10 and [r for r in closed if r() is not None] == []
    pending = [p.tk.splitlist(p.tk.call("after", "info", i))[0]
               for i in p.tk.splitlist(p.tk.call("after", "info"))]
    assert [script for script in pending if not p.tk.call("info", "commands", script)] == []
    gc.collect()
    assert [o for o in gc.get_objects()
            if isinstance(o, matplotlib.figure.Figure) and o not in earlier] == []
