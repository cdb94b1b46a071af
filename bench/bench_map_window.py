"""The map window's cell walk against a plain-Python transcription of the same drawing.

Run on its own (an X display is needed; without DISPLAY an Xvfb of its own is started):
    SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_map_window.py
A 51 x 51 map filled over 50 redraws, with 3 changes of the value range, drawn by
`Plot2DWindow.plot_heatmap_2d_by_col` and, on a window of its own, by the plain version
below (the same walk, numpy's nanmin/nanmax and the same fill_between calls). Both windows
must hold the same polygons in the same colours. Matplotlib's drawing dominates both.
"""
import os
import sys
import tkinter
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.home("bench-map-window-")
os.environ["MPLBACKEND"] = "Agg"

import matplotlib  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib import cm  # noqa: E402
from matplotlib import colors as mcolors  # noqa: E402

from solvarin_client.visualise.cloud_live_plotter_utils.map_plot_window import Plot2DWindow  # noqa: E402

SIDE = harness.size(51, 9)
REDRAWS = harness.size(50, 5)


def plain_heatmap(self, x_coords, y_coords, vectors):
    """The heat-map drawing in plain Python, step by step as the window does it."""
    if not self.set_xy_lim:
        n = len(x_coords)
        self.ax.set_xlim(np.min(x_coords) - (x_coords[1] - x_coords[0]) / 2,
                         np.max(x_coords) + (x_coords[n - 1] - x_coords[n - 2]) / 2)
        min_y = max_y = None
        for y in y_coords:
            m = len(y)
            _min_y = np.min(y) - (y[1] - y[0]) / 2
            _max_y = np.max(y) + (y[m - 1] - y[m - 2]) / 2
            min_y = _min_y if min_y is None or _min_y < min_y else min_y
            max_y = _max_y if max_y is None or _max_y > max_y else max_y
        self.ax.set_ylim(min_y, max_y)
        self.set_xy_lim = True
    all_values = np.concatenate(vectors)
    vmin, vmax = np.nanmin(all_values), np.nanmax(all_values)
    if self.norm is None or self.vmin is None or self.vmax is None:
        self.norm = mcolors.Normalize(vmin, vmax)
        self.vmin, self.vmax = vmin, vmax
    if not (np.isclose(self.vmin, vmin) and np.isclose(self.vmax, vmax)):
        self.norm.vmin, self.norm.vmax = vmin, vmax
        self.vmin, self.vmax = vmin, vmax
        self.latest_step = 0
    viridis = matplotlib.colormaps["viridis"]
    step = 0
    n = len(x_coords)
    for i, (x, y, vec) in enumerate(zip(x_coords, y_coords, vectors)):
        if i == 0:
            x_left, x_right = x - (x_coords[1] - x_coords[0]) / 2, (x + x_coords[1]) / 2
        elif i == n - 1:
            x_left, x_right = (x_coords[i - 1] + x) / 2, x + (x_coords[i] - x_coords[i - 1]) / 2
        else:
            x_left, x_right = (x_coords[i - 1] + x) / 2, (x + x_coords[i + 1]) / 2
        m = len(y)
        for j in range(len(vec)):
            if np.isnan(vec[j]):
                break
            step += 1
            if step <= self.latest_step:
                continue
            if j == 0:
                y_low, y_high = y[0] - (y[1] - y[0]) / 2, (y[1] + y[0]) / 2
            elif j == m - 1:
                y_low, y_high = (y[m - 1] + y[m - 2]) / 2, y[m - 1] + (y[m - 1] - y[m - 2]) / 2
            else:
                y_low, y_high = (y[j] + y[j - 1]) / 2, (y[j] + y[j + 1]) / 2
            self.latest_step += 1
            self.ax.fill_between([x_left, x_right], [y_low, y_low], [y_high, y_high],
                                 color=viridis(self.norm(vec[j])), edgecolor="none")
    if not self.initialized:
        sm = cm.ScalarMappable(cmap="viridis", norm=self.norm)
        sm.set_array([])
        self.cbar = self.figure.colorbar(sm, ax=self.ax, label=self.keys[0])
        self.ax.grid(True)
        self.figure.tight_layout()
        self.initialized = True
    self.canvas.draw()


def schedule():
    """The map's values as they arrive: 50 partial maps, walk order, with new extremes at
    redraws 10, 25 and 40."""
    rng = np.random.default_rng(7)
    full = rng.uniform(0.1, 0.9, SIDE * SIDE)
    full[0], full[1] = 0.0, 1.0
    per = -(-SIDE * SIDE // REDRAWS)
    extremes = {REDRAWS // 5: 2.0, REDRAWS // 2: -1.0, REDRAWS * 4 // 5: 3.0}
    for k, value in extremes.items():
        full[k * per] = value
    maps = []
    for k in range(REDRAWS):
        part = np.full(SIDE * SIDE, np.nan)
        part[:(k + 1) * per] = full[:(k + 1) * per]
        maps.append(part.reshape(SIDE, SIDE))
    return maps


def new_window(root):
    table = {0: [{"t": "p", "key": "/a", "value": list(range(SIDE)), "dim": 0}],
             1: [{"t": "p", "key": "/b", "value": list(range(SIDE)), "dim": 1}], 2: []}
    exp = SimpleNamespace(compiled_sweep_dict=table, circuit=None)
    win = Plot2DWindow(root, "bench", None, exp, 1, {}, table, None, [], x_label="/a", y_label="/b",
                       x_ticks=(0, SIDE - 1), y_ticks=(0, SIDE - 1))
    win.keys = ["cat/m"]
    win.ax = win.figure.subplots(1, 1)
    return win


def polygons(win):
    return [(c.get_paths()[0].vertices.round(9).tolist(), c.get_facecolor().round(9).tolist())
            for c in win.ax.collections]


def build():
    root = tkinter.Tk()
    root.fig_title = "bench"
    maps = schedule()
    coords = [float(v) for v in range(SIDE)]
    windows = {}
    bench = harness.Bench(__file__)
    bench.cleanup(root.destroy)

    def fresh(side):
        old = windows.pop(side, None)
        if old is not None:
            old.destroy()
        windows[side] = new_window(root)

    def draw(side, paint):
        win = windows[side]
        for vectors in maps:
            paint(win, coords, [coords] * SIDE, vectors)
        return win

    def ours():
        return draw("ours", lambda w, x, y, v: w.plot_heatmap_2d_by_col(x_coords=x, y_coords=y, vectors=v))

    def peer():
        return draw("peer", plain_heatmap)

    def same_polygons(a, b):
        assert polygons(a) == polygons(b), "the windows hold different polygons"

    bench.path("51x51 map, 50 redraws", ours, peer, setup=fresh, check=same_polygons,
               peer_label="Python walk, numpy nanmin/nanmax, same fill_between")
    return bench


if __name__ == "__main__":
    harness.ensure_display()
    harness.main(build)
