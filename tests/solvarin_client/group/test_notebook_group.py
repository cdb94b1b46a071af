"""The notebook group: its HTML blocks, the progress box and live plot, the pull with Ctrl+C
handling, and the fitting files, against the fake service of the service-client tests. The
base pull and submission of CloudFleet are rebound on the class where a test needs their
answers."""
import html.parser
import json
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from solvarin_client.experiment.result import Result
from solvarin_client.group import notebook_group
from solvarin_client.group.cloud_fleet import CloudFleet
from solvarin_client.group.notebook_group import NotebookGroup, show_progress, show_realtime_plot
from solvarin_client.utils.local import get_cache_dir

_COM = str(Path(__file__).resolve().parent.parent / "com")
if _COM not in sys.path:
    sys.path.insert(0, _COM)
from service_fixtures import _fresh_request_state, fake_service, set_mode  # noqa: E402,F401


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


class Links(html.parser.HTMLParser):
    """The hrefs, img srcs, titles and text of an HTML block, as a browser reads them."""

    def __init__(self, text):
        super().__init__()
        self.links, self.images, self.titles, self.text = [], [], [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a":
            self.links.append(attrs["href"])
        if tag == "img":
            self.images.append(attrs)
        if "title" in attrs:
            self.titles.append(attrs["title"])

    def handle_data(self, data):
        if data.strip() and not data.lstrip().startswith("."):
            self.text.append(data.strip())


@pytest.fixture
def screen(monkeypatch):
    """The cell output: display(HTML(...)) texts and clear_output calls, in order."""
    out = []
    monkeypatch.setattr(notebook_group, "display", lambda obj: out.append(obj.data))
    monkeypatch.setattr(notebook_group, "clear_output",
                        lambda wait=False: out.append(("clear", wait)))
    return out


def space_service(service, parameters):
    service.script("/device/get_group_detail",
                   ok({"device_group_id": 1, "organization_id": 2, "organization_name": "o"}))
    service.script("/space/list_space", ok({"list": [{"space_id": 5, "space_name": "s1"}],
                                            "total": 1}))
    service.script("/space/get_space_detail", ok({"space_id": 5, "space_name": "s1"}))
    service.script("/space/get_parameter", ok(parameters))
    service.script("/space/get_parameter_log", ok([]))
    return service


def entities_row(value):
    return {"key": "basic/entities", "value": json.dumps(value), "type": "dict"}


# ---- construction and submission -----------------------------------------------------------

def test_construction_shows_links_then_entities(fake_service, screen):
    space_service(fake_service, [entities_row({"q1": "名字", "q2": [1, 2.5]})])
    group = NotebookGroup('g "a"&b', "s1")
    assert group.space_id == 5 and isinstance(group, CloudFleet)
    links, entities = screen
    parsed = Links(links)
    assert parsed.text == ["🔗 Quick Links", "🏠 Group", "📋 Task", "⚙️ Parameters"]
    assert parsed.links == [
        "http://127.0.0.1:6886/groupDetail/overview?device_group_name=g%20%22a%22%26b",
        "http://127.0.0.1:6886/groupDetail/task/experimentList?space_id=5&"
        "device_group_name=g%20%22a%22%26b",
        "http://127.0.0.1:6886/groupDetail/parameterManager?device_group_name=g%20%22a%22%26b&"
        "space_id=5"]
    assert "border-left: 3px solid #1890ff" in links
    assert Links(entities).text == ["📦 Entities", "q1:", '"名字"', "q2:", "[1, 2.5]"]


@pytest.mark.parametrize("rows", [[], [entities_row({})]])
def test_no_entities_no_block(fake_service, screen, rows):
    space_service(fake_service, rows)
    NotebookGroup("g", "s1")
    assert len(screen) == 1


@pytest.mark.parametrize("kwargs, name", [
    ({"group_name": None, "space_name": "s1"}, "group_name"),
    ({"group_name": "g", "space_name": None}, "space_name"),
    ({"group_name": "g", "space_name": "s1", "space_version": "1"}, "space_version"),
    ({"group_name": "g", "space_name": "s1", "space_parameters": []}, "space_parameters"),
])
def test_construction_argument_errors(fake_service, screen, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        NotebookGroup(**kwargs)
    assert fake_service.calls == [] and screen == []


@pytest.fixture
def group(fake_service, screen):
    space_service(fake_service, [])
    group = NotebookGroup("g&1", "s1")
    screen.clear()
    return group


def test_submit_shows_the_success_box(group, screen, monkeypatch):
    sent = []
    monkeypatch.setattr(CloudFleet, "submit_exp",
                        lambda self, *args: sent.append((self, args)) or 77)
    assert group.submit_exp("exp") == 77
    assert group.submit_exp("exp", 1.0, "tpl", "API", None, 3.0, "/a", "high") == 77
    assert sent == [(group, ("exp", None, "", "SDK", None, None, None, None)),
                    (group, ("exp", 1, "tpl", "API", None, 3, "/a", "high"))]
    parsed = Links(screen[0])
    assert parsed.links == [
        "http://127.0.0.1:6886/experiment/waveforms?device_group_name=g%261&space_id=5&exp_id=77"]
    assert "<b>77</b>" in screen[0] and parsed.text[:2] == ["✅ Exp #", "77"]
    with pytest.raises(TypeError, match="Argument 'source' has incorrect type"):
        group.submit_exp("exp", source=None)
    assert len(sent) == 2


# ---- the progress box ----------------------------------------------------------------------

def detail(**extra):
    return {"job_run_id": 12, "status": "RUNNING", "title": " t ", **extra}


def test_running_box(screen):
    exp = detail(progress={"progress": "37/120", "it_per_second": 2.5, "eta": time.time() + 252.7})
    show_progress(Result(), False, exp, device_group_name="g&1", space_id=3)
    assert screen[0] == ("clear", True) and len(screen) == 2
    box = screen[1]
    assert "37/120 • 2.5 its/s • ETA 4m12s" in box and "⚙️" in box and "#91d5ff" in box
    parsed = Links(box)
    assert parsed.links == [
        "http://127.0.0.1:6886/experiment/plotter?device_group_name=g%261&space_id=3&exp_id=12"]
    assert parsed.titles == ["t"] and "t" in parsed.text


@pytest.mark.parametrize("status, icon, colour, text", [
    ("COMPLETE", "📋", "#595959", "COMPLETE"), ("ERROR", "📋", "#595959", "ERROR"),
    (None, "📋", "#595959", "None"), ("FINISHED", "✅", "#52c41a", "FINISHED"),
    ("FAILED", "❌", "#ff4d4f", "FAILED"), ("CANCELLED", "⚠️", "#faad14", "CANCELLED"),
])
def test_status_looks(screen, status, icon, colour, text):
    show_progress(Result(), True, detail(status=status, device_group_name="g"), space_id=3)
    parsed = Links(screen[1])
    assert parsed.text[0] == icon and parsed.text[-3:] == [text, "|", "🔗"] and f"color: {colour}" in screen[1]
    assert "device_group_name=g&" in parsed.links[0]


@pytest.mark.parametrize("progress, text", [
    ({}, "0/0 • NaN its/s • ETA NaN"),
    ("50%", "50% • NaN its/s • ETA NaN"),
    ({"progress": 3, "it_per_second": 0.1, "eta": "soon"}, "3 • 0.1 its/s • ETA soon"),
    ({"eta": float("inf")}, "0/0 • NaN its/s • ETA NaN"),
    ({"eta": float("nan")}, "0/0 • NaN its/s • ETA NaN"),
])
def test_progress_texts(screen, progress, text):
    show_progress(Result(), False, detail(progress=progress))
    assert Links(screen[1]).text[-1] == text


@pytest.mark.parametrize("left, text", [
    (59.9, "59s"), (60, "1m0s"), (3599.5, "59m59s"), (3600, "1h0m"), (7384, "2h3m"),
    (86400, "1d0h"), (90000, "1d1h"), (-3.7, "-3s"),
])
def test_time_left(screen, monkeypatch, left, text):
    monkeypatch.setattr(notebook_group, "time", type("T", (), {"time": staticmethod(lambda: 1000.0)}))
    show_progress(Result(), False, detail(progress={"eta": 1000.0 + left}))
    assert Links(screen[1]).text[-1].endswith("ETA " + text)


@pytest.mark.parametrize("kwargs, exp", [
    ({}, {}), ({"device_group_name": ""}, {}), ({"device_group_name": "g", "space_id": 0}, {}),
    ({"space_id": 3}, {}), ({"device_group_name": "g"}, {}),
])
def test_no_link_without_group_and_space(screen, kwargs, exp):
    show_progress(Result(), False, detail(status="WAITING", title="<b>'x'"), **kwargs)
    parsed = Links(screen[1])
    assert parsed.links == [] and "|" not in parsed.text
    assert parsed.titles == ["<b>'x'"] and "<b>'x'" in parsed.text


def test_progress_errors_leave_the_screen(screen):
    with pytest.raises(KeyError):
        show_progress(Result(), False, {"job_run_id": 1, "status": "WAITING"})
    with pytest.raises(KeyError):
        show_progress(Result(), False, {"job_run_id": 1, "status": "RUNNING", "title": "t"})
    with pytest.raises(TypeError, match="'exp_detail' has incorrect type"):
        show_progress(Result(), False, [])
    with pytest.raises(TypeError, match="'space_id' has incorrect type"):
        show_progress(Result(), False, detail(), space_id="3")
    assert screen == []


# ---- the live plot -------------------------------------------------------------------------

class Partial:
    """A result of named fields, as far as the live plot reads one."""

    def __init__(self, fields):
        self.fields = fields

    def __len__(self):
        return len(self.fields)

    def keys(self):
        return list(self.fields)

    def __getitem__(self, name):
        value = self.fields[name]
        if isinstance(value, Exception):
            raise value
        return value


@pytest.fixture
def figures(monkeypatch):
    """The figures the live plot makes: (width, height) and the panels' titles and texts."""
    import matplotlib.figure
    made = []

    class Recorded(matplotlib.figure.Figure):
        def subplots(self, *args, **kwargs):
            axes = super().subplots(*args, **kwargs)
            made.append((self, axes))
            return axes

    monkeypatch.setattr(matplotlib.figure, "Figure", Recorded)

    def panels(i=-1):
        fig, axes = made[i]
        return [(ax.get_title(), [t.get_text() for t in ax.texts]) for ax in axes[0]]

    return type("Figures", (), {"made": made, "panels": staticmethod(panels)})


def test_plot_panels_and_image(figures):
    import matplotlib.pyplot as plt
    result = Partial({"a": np.zeros((3, 4), complex), "b": np.arange(5.0), "c": np.zeros((2, 2, 2)),
                      "d": 1})
    out = show_realtime_plot(result, False, {"job_run_id": 9})
    assert out.startswith('<img src="data:image/png;base64,iVBOR')
    assert out.endswith('" style="max-width:100%; margin: 10px 0;">')
    image = Links(out).images[0]
    assert list(image) == ["src", "style"]
    fig, _ = figures.made[0]
    assert tuple(fig.get_size_inches()) == (10.5, 2.5)
    assert figures.panels() == [("Exp#9: a", []), ("Exp#9: b", []), ("Exp#9: c (flattened)", [])]
    assert plt.get_fignums() == []                  # no figure of pyplot's
    show_realtime_plot(Partial({"x": 3.0, "e": np.array([]), "k": KeyError("missing field")}),
                       True, {}, select_fields=["k", "e", "x", "nope"])
    assert figures.panels() == [("k", ["Error: 'missing field'"]), ("Exp#UNKNOWN: e", ["No data"]),
                                ("Exp#UNKNOWN: x (flattened)", [])]


def test_the_live_plot_opens_no_window_under_a_window_back_end(run_snippet, xdisplay):
    # Under TkAgg a pyplot figure is a Tk main window of its own, made at every update.
    run = run_snippet("""
        import tkinter
        made = []
        opened = tkinter.Tk.__init__
        tkinter.Tk.__init__ = lambda self, *a, **kw: (made.append(1), opened(self, *a, **kw))[1]
        import numpy as np
        from solvarin_client.group.notebook_group import show_realtime_plot

        class Partial(dict):
            pass

        for _ in range(3):
            html = show_realtime_plot(Partial(a=np.arange(5.0)), False, {"job_run_id": 1})
            assert html.startswith('<img src="data:image/png;base64,')
        import matplotlib
        print(matplotlib.get_backend(), len(made))
    """, env={"MPLBACKEND": "TkAgg"})
    assert run.stdout.split() == ["TkAgg", "0"]


@pytest.mark.parametrize("select, chosen", [
    (None, ["state/q01_pop_0", "state/q02_pop_0", "other"]),
    (["other", "state/q01_pop_0", "other"], ["other", "state/q01_pop_0", "other"]),
    ("*q01*", ["state/q01_pop_0"]), ("state/*", ["state/q01_pop_0", "state/q02_pop_0"]),
    ("state/q0[!1]_pop_?", ["state/q02_pop_0"]), (("other",), None),
    ([], []), (["x"], []), ("zz*", []),
])
def test_field_choice(select, chosen):
    names = ["state/q01_pop_0", "state/q02_pop_0", "other", "last"]
    expected = chosen if chosen is not None else names[:3]
    assert notebook_group._match_fields(names, select) == expected


def test_nothing_to_draw(figures):
    assert show_realtime_plot(Partial({"a": [1]}), False, {}, select_fields=["x"]) is None
    assert show_realtime_plot(Partial({}), False, {}) is None
    assert figures.made == []
    with pytest.raises(TypeError, match="'exp_detail' has incorrect type"):
        show_realtime_plot(Partial({"a": [1]}), False, None)


def test_summary_without_matplotlib(screen, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    fields = {"x": list(range(40)), "y": 3, **{f"f{i}": i for i in range(5)}}
    assert show_realtime_plot(Partial(fields), False, {}) is None
    assert screen == ['<div style="padding: 10px; background: #f0f0f0; border-radius: 3px;">'
                      '📊 Data: x: 40 points, y: 3, f0: 0, f1: 1, f2: 2</div>']


class FailingLookUp:
    """A field value whose look-up of one attribute fails with something else than
    AttributeError, so that asking whether it has the attribute fails too."""

    def __init__(self, name):
        self.failing = name

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "failing"):
            raise RuntimeError("look-up failed")
        return object.__getattribute__(self, name)


def test_a_failing_test_for_reshape_or_a_length_skips_the_field(screen, figures, monkeypatch):
    show_realtime_plot(Partial({"a": FailingLookUp("reshape"), "b": np.arange(3.0)}), False, {})
    assert figures.panels() == [("", []), ("Exp#UNKNOWN: b", [])]
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    show_realtime_plot(Partial({"a": FailingLookUp("__len__"), "b": 2}), False, {})
    assert screen == ['<div style="padding: 10px; background: #f0f0f0; border-radius: 3px;">'
                      '📊 Data: b: 2</div>']


def test_plot_above_the_box(screen, figures):
    show_progress(Partial({"a": [1.0, 2.0]}), False, detail(status="WAITING"), enable_plot=True)
    assert screen[0] == ("clear", True) and screen[1].startswith("<img ") and len(screen) == 3
    show_progress(Result(), False, detail(status="WAITING"), enable_plot=True)
    assert len(screen) == 5


# ---- pulling ------------------------------------------------------------------------------

@pytest.fixture
def pulling(group, monkeypatch):
    calls = {"terminate": [], "detail": []}
    exp = detail(status="WAITING")

    def get_detail(self, exp_id, set_space=True):
        calls["detail"].append(exp_id)
        return (None, exp, None)

    monkeypatch.setattr(CloudFleet, "get_experiment_detail", get_detail)
    monkeypatch.setattr(CloudFleet, "terminate_exp",
                        lambda self, exp_id: calls["terminate"].append(exp_id))
    return calls


def interrupted_pull(updates):
    def pull(self, exp_id, waiting_for_finished=True, update_callback=None):
        for i in range(updates):
            update_callback(result=f"r{i}", finished=False, exp_detail=detail(status="WAITING"))
        raise KeyboardInterrupt
    return pull


def test_pull_shows_progress_and_returns_the_result(group, pulling, screen, monkeypatch):
    seen = []

    def pull(self, exp_id, waiting_for_finished=True, update_callback=None):
        seen.append((exp_id, waiting_for_finished))
        update_callback(Result(), True, detail(status="COMPLETE"))
        return "done"

    monkeypatch.setattr(CloudFleet, "pull_result", pull)
    assert group.pull_result(12.0) == "done"
    assert seen == [(12, True)] and pulling["detail"] == [12]
    assert [type(x) for x in screen] == [tuple, str, tuple, str]
    assert "WAITING" in screen[1] and "COMPLETE" in screen[3]


@pytest.mark.parametrize("kwargs", [{"waiting_for_finished": False},
                                    {"update_callback": print}])
def test_pull_with_own_callback_draws_nothing(group, pulling, screen, monkeypatch, kwargs):
    seen = []
    monkeypatch.setattr(CloudFleet, "pull_result",
                        lambda self, exp_id, **kw: seen.append(kw) or "r")
    assert group.pull_result(12, **kwargs) == "r"
    assert seen == [{"waiting_for_finished": kwargs.get("waiting_for_finished", True),
                     "update_callback": kwargs.get("update_callback")}]
    assert screen == [] and pulling["detail"] == [12]


def test_interrupt_terminates_and_returns_the_last_update(group, pulling, monkeypatch, capsys):
    monkeypatch.setattr(CloudFleet, "pull_result", interrupted_pull(3))
    assert group.pull_result(12.0) == "r2"
    assert capsys.readouterr().out == ("\n⚠️ 检测到中断信号 (Ctrl+C)，正在终止实验 #12...\n"
                                       "✅ 实验 #12 已成功终止\n")
    assert pulling["terminate"] == [12]
    monkeypatch.setattr(CloudFleet, "pull_result", interrupted_pull(0))
    assert group.pull_result(12) is None
    monkeypatch.setattr(CloudFleet, "pull_result", interrupted_pull(0))
    assert group.pull_result(12, update_callback=lambda **kw: None) is None


def test_failed_termination(group, pulling, monkeypatch, capsys):
    def refuse(self, exp_id):
        raise RuntimeError("service down")

    monkeypatch.setattr(CloudFleet, "terminate_exp", refuse)
    monkeypatch.setattr(CloudFleet, "pull_result", interrupted_pull(2))
    assert group.pull_result(12) is None
    assert capsys.readouterr().out.splitlines()[-1] == "❌ 终止实验时发生错误: service down"

    def interrupt(self, exp_id):
        raise KeyboardInterrupt

    monkeypatch.setattr(CloudFleet, "terminate_exp", interrupt)
    with pytest.raises(KeyboardInterrupt):
        group.pull_result(12)
    assert capsys.readouterr().out.count("检测到中断信号") == 1


def test_pull_errors(group, pulling, monkeypatch, screen):
    with pytest.raises(TypeError, match="Argument 'exp_id' has incorrect type"):
        group.pull_result("12")
    monkeypatch.setattr(CloudFleet, "pull_result", lambda self, *a, **k: (_ for _ in ()).throw(
        ValueError("broken")))
    with pytest.raises(ValueError, match="broken"):
        group.pull_result(12)
    assert pulling["terminate"] == []
    monkeypatch.setattr(CloudFleet, "get_experiment_detail", lambda self, exp_id: (1, 2))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        group.pull_result(12)

    callbacks = []

    def pull(self, exp_id, waiting_for_finished=True, update_callback=None):
        callbacks.append(update_callback)
        update_callback("r", False, [])

    monkeypatch.setattr(CloudFleet, "get_experiment_detail",
                        lambda self, exp_id: (1, detail(status="WAITING"), 2))
    monkeypatch.setattr(CloudFleet, "pull_result", pull)
    with pytest.raises(TypeError, match="Argument 'exp_detail' has incorrect type"):
        group.pull_result(12)
    assert callbacks[0].__name__ == "wrapped_show_progress"
    monkeypatch.setattr(CloudFleet, "get_experiment_detail", lambda self, exp_id: (1, {}, 2))
    with pytest.raises(KeyError):
        group.pull_result(12)


# ---- fitting files ------------------------------------------------------------------------

def fit_detail(**extra):
    return {"job_run_id": 1024, "device_group_name": "g", "create_time": 1_700_000_000, **extra}


def test_fitting_table_file(group, capsys):
    path = group.fit_tbl(fit_detail(), data={"T1": 25.3, "note": "ok"})
    folder = Path(get_cache_dir()) / "g" / "fit"
    assert path.endswith("/result_table_1024.json") and Path(path).parent.parent.parent == folder
    assert capsys.readouterr().out == f"Fitting table file: {path}\n"
    group.fit_tbl(fit_detail(), data={"T1": 25.3, "note": "ok"})
    tables = json.loads(Path(path).read_text())["tables"]
    assert tables["__SPACE_PARAMETER_UPDATING__"]["rows"] == [
        ["NOT AVAILABLE ON NOTEBOOKGROUP MODE", "", ""]]
    assert tables["__USER_DATA__"]["rows"] == [["T1", "25.3"], ["note", "ok"]]
    group.fit_tbl(fit_detail())
    assert list(json.loads(Path(path).read_text())["tables"]) == ["__SPACE_PARAMETER_UPDATING__"]


@pytest.mark.parametrize("exp, error", [
    (fit_detail(job_run_id="1/../x"), TypeError), (fit_detail(device_group_name=".."), ValueError),
    (fit_detail(device_group_name="a/b"), ValueError),
])
def test_fitting_paths_stay_in_the_group_folder(group, tmp_path, exp, error):
    before = sorted(Path(get_cache_dir()).rglob("*"))
    with pytest.raises(error):
        group.fit_tbl(exp)
    with pytest.raises(error):
        group.fit_png(exp)
    assert sorted(Path(get_cache_dir()).rglob("*")) == before


def test_fitting_plot_path_and_submission(group, capsys, monkeypatch):
    path = group.fit_png(fit_detail(job_run_id=1024.0))
    assert path.endswith("/plot_1024.png") and not Path(path).exists()
    assert capsys.readouterr().out == f"Fitting plot file: {path}\n"
    sent = []
    monkeypatch.setattr(CloudFleet, "submit_fitting_result",
                        lambda self, *args, **kwargs: sent.append((args, kwargs)) or "x")
    assert group.submit_fit(7.0, "p.png", "t.json") is None
    group.submit_fit(7, "p.png", "t.json", [{"key": "/a", "value": 1, "type": "int"}])
    assert sent == [((5, 7, "p.png", "t.json"), {"space_parameters": None, "update_space": False}),
                    ((5, 7, "p.png", "t.json"),
                     {"space_parameters": [{"key": "/a", "value": 1, "type": "int"}],
                      "update_space": False})]
    with pytest.raises(TypeError, match="Argument 'fit_png' has incorrect type"):
        group.submit_fit(7, None, "t.json")


def test_print_space_update(group, capsys):
    group.print_space_update()
    group.set_space_parameter({"/q1/freq": 5.0})
    group.print_space_update()
    assert capsys.readouterr().out.splitlines() == [
        "=" * 60, "NO SPACE PARAMETERS TO BE UPDATED", "=" * 60,
        "=" * 60, "SPACE PARAMETERS TO BE UPDATED", " + /q1/freq: `5.0`", "=" * 60]


def test_module_names():
    names = [k for k in vars(notebook_group) if not k.startswith("__")]
    assert names == ["CloudFleet", "Experiment", "Fitter", "Column", "Result", "get_fit_cache_dir",
                     "display", "HTML", "clear_output", "json", "time", "fnmatch", "np",
                     "_match_fields", "show_realtime_plot", "show_progress", "NotebookGroup"]
    assert [k for k in vars(NotebookGroup) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "submit_exp", "fit_png", "fit_tbl", "print_space_update", "submit_fit",
        "pull_result"]


# ---- with the fleet's own pull ---------------------------------------------------------------

CREATED = 1_700_000_000


def test_cached_result_through_the_fleet_pull(group, pulling, screen, fake_service):
    from solvarin_client.group import cloud_fleet
    fake_service.script("/job_run/get_job_run_detail",
                        ok({"job_run_id": 12, "create_time": CREATED, "status": "COMPLETE"}))
    folder = group.create_result_cache_dir(CREATED, 12)
    Result().save_to_file(f"{folder}/complete_12.vqres")
    result = group.pull_result(12)
    assert isinstance(result, cloud_fleet.Result) and len(result) == 0
    assert [type(x) for x in screen] == [tuple, str, tuple, str]
    assert pulling["detail"] == [12, 12]  # the notebook's and the base's own detail read


def test_ctrl_c_while_the_fleet_pull_waits(group, screen, fake_service, monkeypatch, capsys):
    from solvarin_client.group import cloud_fleet
    monkeypatch.setattr(CloudFleet, "get_experiment_detail",
                        lambda self, exp_id, set_space=True: (None, detail(status="RUNNING",
                                                                           progress={}), None))
    fake_service.script("/job_run/get_job_run_detail",
                        ok({"job_run_id": 12, "create_time": CREATED, "status": "RUNNING"}))
    fake_service.script("/job_run/get_job_run_result", ok([]))
    fake_service.script("/job_run/terminate_task", ok({}))

    class Interrupting:
        def sleep(self, seconds):
            raise KeyboardInterrupt

        def __getattr__(self, name):
            return getattr(time, name)

    monkeypatch.setattr(cloud_fleet, "time", Interrupting())
    shown = len(screen)
    result = group.pull_result(12)  # the last update's result, drawn before the pause
    assert isinstance(result, Result) and len(screen) > shown + 2
    assert capsys.readouterr().out.endswith(
        "\n⚠️ 检测到中断信号 (Ctrl+C)，正在终止实验 #12...\n✅ 实验 #12 已成功终止\n")
    assert [call.json for call in fake_service.calls_to("/job_run/terminate_task")] == [
        {"query": {"job_run_id": 12}}]
