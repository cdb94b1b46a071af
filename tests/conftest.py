"""Test harness: the built package tree on sys.path and a home directory of our own.

Tests import the modules from the build tree's package root exactly as a user does. HOME
(and so ~/solvarin_kx/) points at a temporary directory for the whole run, before any test
module is collected, so nothing a test does touches the real home.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
PACKAGE_ROOTS = [BUILD / "python", BUILD / "test_python"]

for _root in reversed(PACKAGE_ROOTS):
    sys.path.insert(0, str(_root))

sys.path.insert(0, str(ROOT / "tests" / "tools"))
import build_watch  # noqa: E402
import virtual_display  # noqa: E402

# No test writes into the build folder: the run compares it at its end with what it found here
# (what a build beside the run wrote meanwhile is the build's).
# Nor does importing the package tree's Python files (no __pycache__ in it), in this process
# or the interpreters the tests start with this environment.
sys.dont_write_bytecode = True
os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
_BUILD_AT_START = build_watch.snapshot(BUILD)

# Matplotlib draws off screen unless a window embeds it: no figure may open a window of its own.
os.environ["MPLBACKEND"] = "Agg"

_SESSION_HOME = Path(tempfile.mkdtemp(prefix="solvarin-test-home-"))
os.environ["HOME"] = str(_SESSION_HOME)
os.environ.pop("XDG_CONFIG_HOME", None)


def pytest_sessionfinish(session):
    found = build_watch.changes(_BUILD_AT_START, build_watch.snapshot(BUILD))
    if found:
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        text = f"the test run wrote into the build folder {BUILD}:\n  " + "\n  ".join(found)
        if reporter is not None:
            reporter.write("\n" + text + "\n", red=True)
        else:
            print(text, file=sys.stderr)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_unconfigure(config):
    shutil.rmtree(_SESSION_HOME, ignore_errors=True)


@pytest.fixture(scope="session", autouse=True)
def _no_backlog_scheduler_in_this_process():
    """The command backlog's scheduler thread is never started in the test process.

    Once started it runs for the process's life, working every few seconds on the local.db
    of whichever data folder the test of the moment configured: it makes its tables there and
    opens and closes connections of its own, which tests that compare a folder's tables or
    the files a process holds open across a fork would see at random. The scheduler's own
    tests start it in processes of their own."""
    from solvarin_client.com.local import command_backlog
    command_backlog._scheduler_started = True
    yield


@pytest.fixture(scope="session")
def build_dir():
    """The build tree that the tests run against."""
    return BUILD


@pytest.fixture
def fresh_home(tmp_path, monkeypatch):
    """A new, empty home directory for one test."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def run_snippet(tmp_path):
    """Runs Python code in a fresh interpreter that sees the built packages.

    For modules whose import scans the disk or builds a singleton. The child inherits the
    test's HOME (the session's temporary one, or `fresh_home`'s); `env` overrides it. Returns
    the completed process (text output); `check=True` fails the test on a non-zero exit.
    """

    def run(code, *, env=None, check=True, stdin=None, timeout=120, cwd=None):
        full_env = dict(os.environ)
        full_env["PYTHONPATH"] = os.pathsep.join(str(p) for p in PACKAGE_ROOTS)
        full_env.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=full_env, input=stdin, capture_output=True, text=True,
            timeout=timeout, cwd=cwd or tmp_path,
        )
        if check and proc.returncode != 0:
            pytest.fail(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run


@pytest.fixture
def dev_plugins(tmp_path, monkeypatch):
    """dev_plugins(name, hooks, body): a development plugin on the process-wide registry.

    Writes `<tmp>/dev/<name>/main.py` declaring `name` and `hooks` with `body` below it
    (a class Main among it) and registers it with `load_dev_plugin`; after the test the
    registry is refreshed and the plugin's modules are forgotten.
    """
    from solvarin_client.plugin.plugin_registry import plugin_registry

    monkeypatch.setattr(sys, "path", list(sys.path))
    names = []

    def add(name, hooks, body):
        folder = tmp_path / "dev" / name
        folder.mkdir(parents=True)
        (folder / "main.py").write_text(
            f"__VQ_PLUGIN_NAME__ = {name!r}\n__VQ_PLUGIN_VERSION__ = [1, 0, 0]\n"
            f"__VQ_PLUGIN_HOOKS__ = {hooks!r}\n" + textwrap.dedent(body))
        plugin_registry.load_dev_plugin(str(folder / "main.py"), name)
        names.append(name)

    yield add
    plugin_registry.refresh_plugin_loading()
    for module in [m for m in sys.modules if m.split(".")[0] in names]:
        del sys.modules[module]


@pytest.fixture
def lowerers():
    """The process-wide gate-lowerer registry, cleared after the test."""
    from solvarin_client.compiler.gate_lowerer_registry import gate_lowerer_registry

    yield gate_lowerer_registry
    gate_lowerer_registry.clear()


# ---- Windows under test ---------------------------------------------------------------------

@pytest.fixture(scope="session")
def xdisplay():
    """A virtual X display (Xvfb, 1920x1080, no window manager) for the whole run; DISPLAY
    points at it. Windows open at +0+0, the newest on top."""
    if shutil.which("Xvfb") is None:
        pytest.fail("Xvfb is missing: scripts/ensure-deps installs it (package xvfb)")
    previous = os.environ.get("DISPLAY")
    try:
        server = virtual_display.start_xvfb()
    except RuntimeError as e:
        pytest.fail(str(e))
    yield os.environ["DISPLAY"]
    virtual_display.stop_xvfb(server)
    if previous is None:
        os.environ.pop("DISPLAY", None)
    else:
        os.environ["DISPLAY"] = previous


def _screenshot(window):
    """The window as it shows on the virtual display (a PIL image of its area)."""
    from PIL import ImageGrab

    window.update()
    window.lift()
    window.update()
    x, y = window.winfo_rootx(), window.winfo_rooty()
    width, height = window.winfo_width(), window.winfo_height()
    return ImageGrab.grab(bbox=(x, y, x + width, y + height), xdisplay=os.environ["DISPLAY"])


def _assert_drawn(window, size, canvas_widget):
    """The window has `size` (width, height) and the figure's canvas shows a picture: at
    least 50 distinct colours in its area, not a blank or single-colour field."""
    image = _screenshot(window)
    assert image.size == size
    left = canvas_widget.winfo_rootx() - window.winfo_rootx()
    top = canvas_widget.winfo_rooty() - window.winfo_rooty()
    area = image.crop((left, top, left + canvas_widget.winfo_width(),
                       top + canvas_widget.winfo_height()))
    colours = area.getcolors(maxcolors=1 << 24)
    assert colours is not None and len(colours) >= 50, "the figure canvas is blank"


@pytest.fixture
def screenshot(xdisplay):
    """screenshot(window): the window's area on the virtual display, as a PIL image."""
    return _screenshot


@pytest.fixture
def assert_drawn(xdisplay):
    """assert_drawn(window, (width, height), canvas_widget): the window's size, and a figure
    canvas that is not blank (at least 50 distinct colours)."""
    return _assert_drawn


# --- web applications under test ---------------------------------------------------------

def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, timeout=10.0, alive=lambda: True):
    """Waits until 127.0.0.1:port accepts connections; fails after `timeout` seconds or as
    soon as `alive()` turns false (the serving thread ended)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if not alive():
                pytest.fail(f"the server of port {port} ended before it listened")
            time.sleep(0.01)
    pytest.fail(f"nothing listens on port {port} after {timeout} s")


class AppServer:
    """An ASGI application served by uvicorn (log level "error" unless given).

    `start()` serves it in a daemon thread on 127.0.0.1 at a free port and returns once the
    port accepts; `serve()` serves it in the calling thread instead (for code that runs its
    own server thread). `stop()` asks uvicorn to exit and joins the thread, bounded.
    uvicorn installs no signal handlers outside the main thread.
    """

    def __init__(self, app, host="127.0.0.1", port=None, log_level="error", **options):
        import uvicorn

        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.server = uvicorn.Server(uvicorn.Config(app, host=host, port=self.port,
                                                    log_level=log_level, **options))
        self.thread = None

    def serve(self):
        self.server.run()

    def start(self):
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        wait_for_port(self.port, alive=self.thread.is_alive)
        return self

    def stop(self, timeout=10.0):
        self.server.should_exit = True
        if self.thread is not None:
            self.thread.join(timeout)
            assert not self.thread.is_alive(), "the server thread did not end"


class AppServers:
    """What `serve_app` gives: `serve_app(app)` serves `app` at once (a started AppServer,
    `.url`, `.port`); `serve_app.make(app, ...)` only makes one, for code that serves it in a
    thread of its own (`.serve()`). Every server made is stopped after the test."""

    free_port = staticmethod(free_port)
    wait_for_port = staticmethod(wait_for_port)

    def __init__(self):
        self.servers = []

    def make(self, app, **options):
        server = AppServer(app, **options)
        self.servers.append(server)
        return server

    def __call__(self, app, **options):
        return self.make(app, **options).start()

    def stop_all(self):
        for server in self.servers:
            server.stop()


@pytest.fixture
def serve_app():
    """Web applications under test, served by uvicorn on 127.0.0.1; see AppServers."""
    servers = AppServers()
    yield servers
    servers.stop_all()


class PngStats:
    """A PNG file read with Pillow: its pixel `size`, the fraction of pixels that are not
    white (`non_white`) and the pixel count of each colour (`colours`, RGB tuples)."""

    def __init__(self, path):
        from PIL import Image

        with Image.open(path) as image:
            rgb = image.convert("RGB")
        self.size = rgb.size
        total = rgb.size[0] * rgb.size[1]
        self.colours = {colour: count for count, colour in rgb.getcolors(total)}
        self.non_white = 1 - self.colours.get((255, 255, 255), 0) / total


@pytest.fixture
def png():
    """png(path): the PngStats of a PNG file, for figure tests."""
    return PngStats


# --- pages in a real browser -------------------------------------------------------------

class Browser:
    """Debian's headless Chromium on loopback pages, each run bounded by a time-out:
    `dump_dom(url)` gives the page's DOM once its scripts have run (a virtual-time budget
    lets timers and fetches finish), `screenshot(url, path, size)` saves a PNG."""

    executable = shutil.which("chromium")
    options = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
               "--hide-scrollbars"]

    def _run(self, *args, timeout=60):
        done = subprocess.run([self.executable, *self.options, *args], capture_output=True,
                              timeout=timeout)
        return done

    def dump_dom(self, url, budget_ms=8000, size=(1200, 800)):
        done = self._run(f"--window-size={size[0]},{size[1]}",
                         f"--virtual-time-budget={budget_ms}", "--dump-dom", url)
        return done.stdout.decode("utf-8", "replace")

    def screenshot(self, url, path, size=(1200, 800), budget_ms=8000):
        self._run(f"--window-size={size[0]},{size[1]}", f"--virtual-time-budget={budget_ms}",
                  f"--screenshot={path}", url)
        return Path(path)


@pytest.fixture
def browser():
    if Browser.executable is None:
        pytest.skip("chromium is not installed")
    return Browser()
