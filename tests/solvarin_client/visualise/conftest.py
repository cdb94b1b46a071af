"""Fixtures of the figure and window tests.

Figures draw off-screen: Matplotlib's file back end "Agg", and every pyplot figure closed after
each test. The live plotter's tests get a parent window, a clock and results of given arrays.
"""
import gc
import os

os.environ["MPLBACKEND"] = "Agg"

import tkinter  # noqa: E402

import matplotlib  # noqa: E402

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

FIG_TITLE = "Exp 7: T\n(Group: g, Space: s, 2026-01-01 00:00:00)"


@pytest.fixture(autouse=True)
def no_figures_left():
    plt.close("all")
    yield
    plt.close("all")


@pytest.fixture(autouse=True)
def tk_garbage_collected_here():
    """Tk variables and images left in reference cycles are collected on this thread after
    each window test: collected later on a server's or a worker's thread, their __del__
    would wait for a main loop that does not run there."""
    yield
    gc.collect()


@pytest.fixture
def parent(xdisplay):
    """A Tk main window standing in for the plotter: it offers `fig_title`; errors escaping
    Tk callbacks are collected in `parent.reported` instead of printed."""
    root = tkinter.Tk()
    root.fig_title = FIG_TITLE
    root.reported = []
    root.report_callback_exception = lambda *info: root.reported.append(info[1])
    yield root
    root.destroy()


class Clock:
    """Stands in for a module's `time`: `time()` gives `now`, which the test moves."""

    def __init__(self, now=1000.0):
        self.now = now

    def time(self):
        return self.now

    def strftime(self, fmt):
        import time
        return time.strftime(fmt)


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture(autouse=True)
def figure_fonts():
    """The plotter sets process-wide figure fonts; each test leaves them as it found them."""
    saved = {k: matplotlib.rcParams[k] for k in ("font.sans-serif", "axes.unicode_minus")}
    yield
    matplotlib.rcParams.update(saved)


class Field:
    def __init__(self, array):
        self.array = np.asarray(array)

    def reshape(self):
        return self.array


class FakeResult:
    """A result of given field arrays (for shapes the pusher does not make)."""

    def __init__(self, fields):
        self.fields = dict(fields)

    def keys(self, hierarchy=False):
        return list(self.fields)

    def __getitem__(self, key):
        if key not in self.fields:
            raise KeyError(f"Field {key} is not in the result data.")
        return Field(self.fields[key])


def pump(window, until, rounds=200):
    """Runs Tk's events until `until()` holds (bounded)."""
    import time
    for _ in range(rounds):
        window.update()
        if until():
            return True
        time.sleep(0.01)
    return until()


@pytest.fixture(name="fake_result")
def fake_result_class():
    """FakeResult({key: array}): a result of given field arrays."""
    return FakeResult


@pytest.fixture(name="pump")
def pump_events():
    """pump(window, until): Tk's events until `until()` holds, bounded."""
    return pump
