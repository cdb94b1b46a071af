"""The joint fitter: its settings, the panels it draws, its files and the detail of each run."""
import json
import os

import matplotlib.pyplot as plt
import pytest

from solvarin_client.experiment.fitter import Fitter
from solvarin_client.experiment.result import Result
from solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation import (
    state_prep_joint_fitting as module)
from solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation.ghz_template import GHZ
from solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation.state_prep_joint_fitting import (
    StatePrepJointFitting)
from solvarin_client.utils.local import get_fit_cache_dir

CREATED = 1714557600
GREEN = (0, 128, 0)
MODULE = ("solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation."
          "state_prep_joint_fitting")


def ghz_result():
    return Result(False, False, 0, 0, {
        "eigen/000": [0.48, 0.4, 0.3], "eigen/111": [0.15, 0.5, 0.8],
        "eigen_raw/000": [0.1, 0.2, 0.3],
        "state/Q1": [0.5, 0.5, 0.5], "state/Q2": [0.52, 0.5, 0.5], "state/Q3": [0.49, 0.5, 0.5],
    }, [3])


# Compiling the experiment lowers its gates: a lowerer that gives every gate one wave.
LOWERER = """\
from solvarin_client.compiler.gate_lowerer import GateLowerer
from solvarin_client.waveform import WavePackage

class OneWave(GateLowerer):
    def __init__(self, group):
        super().__init__(group, "one_wave")

    def compile(self, gate_on_entity, timestamp=None):
        name, entities = gate_on_entity
        package = WavePackage()
        package.add_sequence(entities[0] + ".xy", name, 20.0, [0.5, 0.5])
        return package
"""


@pytest.fixture
def group(template_group, tmp_path, lowerers):
    script = tmp_path / "one_wave.py"
    script.write_text(LOWERER)
    setting = {"source": "local", "name": "one_wave", "script": str(script)}
    return template_group({"/basic/qubits": ["Q1", "Q2", "Q3"],
                           "/basic/group_extension/gate_lowerer": setting})


@pytest.fixture
def fitting(group, shots_option, fresh_home):
    group.details[57] = (GHZ(group).make_experiment(), {"create_time": CREATED})
    group.results[57] = ghz_result()
    return StatePrepJointFitting(group), group


def bars(fig, row):
    ax = fig.axes[row]
    return ([round(b.get_height(), 6) for b in ax.patches],
            [(t.get_text(), round(t.get_position()[1], 6), t.get_rotation()) for t in ax.texts])


def test_import_switches_to_agg_in_a_fresh_interpreter(run_snippet):
    proc = run_snippet(f"""\
        import matplotlib
        matplotlib.use("svg")
        import matplotlib.pyplot as plt
        plt.figure()
        import {MODULE} as m
        print(matplotlib.get_backend(), plt.get_fignums(), m.plt is plt)
        """, env={"MPLBACKEND": "svg"})
    assert proc.stdout.split() == ["agg", "[]", "True"]


def test_class_and_settings(group):
    assert StatePrepJointFitting.__bases__ == (Fitter,) and module.matplotlib.get_backend() == "agg"
    own = [n for n in vars(StatePrepJointFitting) if not n.startswith("__") or n == "__init__"]
    assert own == ["__init__", "set_fitter_setup", "get_fitter_description", "fit",
                   "make_result_table"]
    f = StatePrepJointFitting(group=group)
    assert (f.title, f.desc, f.table_file, f.plot_file, f.jt) == (
        "State Preparation", "State Preparation Visualization", "", "", None)
    items = f.cm.config_items
    assert list(items) == ["exp_id", "plot_eigen", "plot_state", "plot_circuit", "step"]
    assert list(items["plot_eigen"]["options"]) == ["no_eigen", "eigen", "eigen_raw"]
    assert list(items["plot_state"]["options"]) == ["no_state", "state", "state_raw"]
    assert [items[k]["default"] for k in items] == [None, "eigen", "state", True, 0]
    assert f.get_fitter_description() == {"title": "State Preparation",
                                          "desc": "State Preparation Visualization"}


def test_a_full_run(fitting, png, monkeypatch):
    fitter, group = fitting
    drawn = []
    monkeypatch.setattr(plt, "savefig", lambda *a, _save=plt.savefig, **k: (
        drawn.append(plt.gcf()), _save(*a, **k))[1])
    out = fitter.fit(exp_id=57)
    folder = get_fit_cache_dir("tgroup", CREATED, 57)
    assert out == {"table_file": folder + "/result_table_57.json", "plot_file": folder + "/plot_57.png"}
    assert group.calls == [("detail", 57), ("pull", 57, False)]
    with open(out["table_file"]) as fh:
        tables = json.load(fh)["tables"]
    assert list(tables) == ["__SPACE_PARAMETER_UPDATING__"]
    assert tables["__SPACE_PARAMETER_UPDATING__"]["rows"] == []
    assert fitter.jt.filename == out["table_file"]
    (fig,) = drawn
    assert plt.get_fignums() == []
    assert fig._suptitle.get_text() == "Experiment 57: state preparation"
    assert [ax.get_title() for ax in fig.axes] == ["Eigenstates", "Qubit Population", "Circuit"]
    assert bars(fig, 0) == ([0.48, 0.15], [("0.48", 0.24, 90), ("0.15", 0.1, 90)])
    assert bars(fig, 1)[0] == [0.5, 0.52, 0.49]
    assert fig.axes[0].get_ylabel() == "Probability"
    assert fig.axes[2].get_xlim() == (-1, 8)
    image = png(out["plot_file"])
    assert image.size == (1200, 1000) and image.non_white >= 0.02
    assert image.colours.get(GREEN, 0) > 100


@pytest.mark.parametrize("settings, size, titles", [
    ({"plot_state": "no_state", "plot_circuit": False}, (1200, 400), ["Eigenstates"]),
    ({"plot_eigen": "no_eigen"}, (1200, 700), ["Qubit Population", "Circuit"]),
    ({"plot_eigen": "eigen_raw", "plot_state": "no_state", "plot_circuit": "yes", "step": 2},
     (1200, 400), ["Eigenstates"]),
    ({"plot_eigen": "no_eigen", "plot_state": "no_state", "plot_circuit": "TRUE"},
     (1200, 400), ["Circuit"]),
])
def test_panels_left_out(fitting, png, monkeypatch, settings, size, titles):
    fitter, _ = fitting
    figures = []
    monkeypatch.setattr(plt, "close", lambda *a, _close=plt.close: (figures.append(plt.gcf()), _close(*a))[1])
    out = fitter.fit(exp_id=57.9, **settings)
    (fig,) = figures
    assert [ax.get_title() for ax in fig.axes] == titles
    image = png(out["plot_file"])
    assert image.size == size and image.non_white >= 0.02
    if settings.get("plot_eigen") == "eigen_raw":
        assert bars(fig, 0) == ([0.3], [("0.3", 0.15, 90)])


def test_without_any_panel_the_table_is_made_and_no_image(fitting):
    fitter, _ = fitting
    with pytest.raises(ValueError):
        fitter.fit(exp_id=57, plot_eigen="no_eigen", plot_state="no_state", plot_circuit=False)
    assert os.path.exists(fitter.table_file) and not os.path.exists(fitter.plot_file)


def test_a_step_beyond_the_data(fitting):
    fitter, _ = fitting
    with pytest.raises(IndexError):
        fitter.fit(exp_id=57, step=3)
    assert os.path.exists(fitter.table_file) and not os.path.exists(fitter.plot_file)


def test_a_later_run_with_an_experiment_keeps_no_old_detail(fitting):
    fitter, group = fitting
    first = fitter.fit(exp_id=57)
    other = GHZ(group).make_experiment(qubits=["Q2", "Q3"])
    with pytest.raises(KeyError, match="create_time"):
        fitter.fit(exp=other, exp_id=58, res=ghz_result())
    folder = get_fit_cache_dir("tgroup", CREATED, 57)
    assert sorted(os.listdir(folder)) == ["plot_57.png", "result_table_57.json"]
    assert first["plot_file"].startswith(folder)
    assert not any("58" in name for _, _, names in os.walk(os.path.dirname(folder)) for name in names)
    with pytest.raises(KeyError, match="create_time"):
        StatePrepJointFitting(group).fit(exp=other, res=ghz_result())


def test_errors(fitting):
    fitter, _ = fitting
    with pytest.raises(RuntimeError, match="exp and exp_id cannot all be None."):
        fitter.fit()
    with pytest.raises(TypeError):
        fitter.fit(57)
    fitter.fit(exp_id=57)
    with pytest.raises(TypeError, match="exp_id"):
        fitter.make_result_table("57")
    with pytest.raises(TypeError):
        StatePrepJointFitting()
