"""The pusher's preview figure beside a host program that plots: the preview draws on a
figure of its own on the pusher thread and leaves pyplot's current figure, its figure list
and rcParams alone, so figures the program draws at the same time come out whole."""
import io
import os
import shutil
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest
from PIL import Image

from solvarin_host_client.workers import pusher
from solvarin_host_client.workers.pusher import ExpAgent

EXAMPLE = Path(__file__).resolve().parents[3] / "examples" / "rabi_host_local.py"


class Field:
    def __init__(self, values):
        self.values = values

    def reshape(self):
        return self.values


class Fields(dict):
    def keys(self, hierarchy=True):
        return list(dict.keys(self))


class Sweep:
    def __init__(self, *filled):
        self.compiled_sweep_dict = {axis: [1, 2] for axis in filled}


class KeepingGroup:
    """Keeps the bytes of every submitted image."""

    def __init__(self):
        self.minio = None
        self.images = []

    def submit_fitting_result(self, **kwargs):
        with open(kwargs["img_file"], "rb") as f:
            self.images.append(f.read())


def fields_of_every_kind():
    rng = np.random.default_rng(7)
    return Fields({
        "avg_iq/a": Field(rng.normal(size=(3, 4)) * 1e-5),          # image and colour bar
        "avg_iq/b": Field(np.exp(1j * np.linspace(0, 3, 12)).reshape(3, 4)),
        "state/s": Field(np.linspace(0, 1e-4, 3)),                  # line
        "other": Field(np.array(0.5)),                              # value text
    })


@pytest.fixture
def preview_agent(monkeypatch, tmp_path):
    fit_dir = tmp_path / "fit"
    fit_dir.mkdir()
    monkeypatch.setattr(pusher, "get_job_run_detail",
                        lambda exp_id: {"space_id": 3, "create_time": 1})
    monkeypatch.setattr(pusher, "get_fit_cache_dir", lambda *args: str(fit_dir))
    monkeypatch.setattr(ExpAgent, "print", lambda self, *values, **options: None)
    agent = ExpAgent("p", "g1", 5, str(tmp_path), None, None,
                     {"exp_id": 77, "exp_json": {}, "priority": 1, "direct_exp_id": None,
                      "direct_line": False, "space_name": "s1", "compiled_sweep_len": [3]})
    agent.group = KeepingGroup()
    agent.exp_obj = Sweep(0, 1)
    agent.result_obj = fields_of_every_kind()
    return agent


def program_figure(number):
    """A figure as a script draws it through pyplot's current figure: PNG bytes."""
    plt.figure(figsize=(4, 3))
    x = np.linspace(0, 1, 50)
    plt.plot(x, np.sin(x * (number + 1)), "o-", label=f"run {number}")
    plt.xlabel("drive amplitude")
    plt.ylabel("averaged I")
    plt.title(f"figure {number}")
    plt.legend()
    plt.tight_layout()
    out = io.BytesIO()
    plt.savefig(out, format="png", dpi=80)
    plt.close()
    return out.getvalue()


def pixels(png):
    return np.asarray(Image.open(io.BytesIO(png)))


def test_figures_drawn_beside_previews_are_pixel_equal(preview_agent):
    expected = [pixels(program_figure(n)) for n in range(30)]
    start = threading.Barrier(2)
    failures = []

    def previews():
        start.wait()
        try:
            for _ in range(10):
                preview_agent.generate_and_upload_plot_image()
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    thread = threading.Thread(target=previews)
    thread.start()
    start.wait()
    drawn, overlapped = [], 0
    for n in range(30):
        overlapped += thread.is_alive()
        drawn.append(pixels(program_figure(n)))
    thread.join()
    assert failures == []
    assert len(preview_agent.group.images) == 10
    assert overlapped > 0
    unequal = [n for n in range(30) if not np.array_equal(drawn[n], expected[n])]
    assert unequal == []


def test_a_preview_leaves_pyplot_and_rcparams_as_they_were(preview_agent):
    with matplotlib.rc_context({"font.size": 13}):
        mine = plt.figure()
        before = plt.get_fignums()
        try:
            thread = threading.Thread(target=preview_agent.generate_and_upload_plot_image)
            thread.start()
            thread.join()
            assert plt.gcf() is mine
            assert plt.get_fignums() == before
            assert matplotlib.rcParams["font.size"] == 13
        finally:
            plt.close(mine)
    (image,) = preview_agent.group.images
    shown = Image.open(io.BytesIO(image))
    # The size the preview had while it drew on pyplot's figure (4 x 4 inches at 100 dpi,
    # cut to what is drawn), under a default font size of 13.
    assert (shown.format, shown.size) == ("PNG", (409, 406))


def test_a_preview_failing_to_save_leaves_no_figure_behind(preview_agent, monkeypatch, tmp_path):
    monkeypatch.setattr(pusher, "get_fit_cache_dir", lambda *args: str(tmp_path / "missing"))
    before = plt.get_fignums()
    with pytest.raises(FileNotFoundError):
        preview_agent.generate_and_upload_plot_image()
    assert plt.get_fignums() == before
    assert preview_agent.group.images == []


def whole_figure(path):
    """What is missing from the example's fit figure (6 x 4 inches at 100 dpi: opaque, a
    title, both axes with their tick labels and labels), or "whole"."""
    image = np.asarray(Image.open(path).convert("RGBA"))
    if image.shape != (400, 600, 4):
        return f"size {image.shape}"
    if image[..., 3].min() != 255:
        return "transparent pixels"
    dark = image[..., :3].max(axis=2) < 100
    regions = {"title": dark[:30, 150:450], "x label": dark[370:, 150:450],
               "y label": dark[100:300, :25], "x tick labels": dark[345:370, 40:590],
               "y tick labels": dark[30:345, 25:55]}
    for name, region in regions.items():
        if region.sum() < 40:
            return f"no {name}"
    if dark[:, 40:100].sum(axis=0).max() < 250:
        return "no left axis"
    if dark[300:370, :].sum(axis=1).max() < 450:
        return "no bottom axis"
    return "whole"


def test_the_example_draws_whole_figures(build_dir, tmp_path):
    """The example's fit figure is drawn on the main thread while the in-process host's
    pusher draws its preview; several runs at once (20 with SOLVARIN_LONG_SWEEP=1)."""
    runs = 20 if os.environ.get("SOLVARIN_LONG_SWEEP") == "1" else 4

    def run(number):
        home, data = tmp_path / f"home{number}", tmp_path / f"data{number}"
        home.mkdir()
        env = dict(os.environ, PYTHONPATH=str(build_dir / "python"), HOME=str(home))
        proc = subprocess.run([sys.executable, str(EXAMPLE), str(data)], env=env,
                              capture_output=True, text=True, timeout=180, cwd=str(home))
        assert proc.returncode == 0, proc.stdout + proc.stderr
        (figure,) = data.glob("rabi_fit_*[0-9].png")
        verdict = whole_figure(figure)
        shutil.rmtree(data, ignore_errors=True)
        return verdict

    with ThreadPoolExecutor(max_workers=min(runs, 5)) as pool:
        verdicts = list(pool.map(run, range(runs)))
    assert verdicts == ["whole"] * runs
