"""The parent watchdog: a real orphaned child ends at once, silently, with status 0; the hook
stops the watchdog at a uvicorn application's shutdown before the former lifespan's own end."""
import contextlib
import json

import pytest

from solvarin_client.plugin import parent_watchdog


def test_a_child_ends_silently_with_status_0_when_its_parent_exits(run_snippet, tmp_path):
    # The snippet becomes a subreaper, so the orphaned grandchild's exit status reaches it.
    out = run_snippet(f"""
        import ctypes, json, os, subprocess, sys, time
        ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)   # PR_SET_CHILD_SUBREAPER
        child = ("from solvarin_client.plugin.parent_watchdog import ParentWatchdog\\n"
                 "import time\\nParentWatchdog(0.2).start()\\ntime.sleep(30)\\n")
        middle = ("import subprocess, sys\\n"
                  "log = open(sys.argv[2], 'wb')\\n"
                  "p = subprocess.Popen([sys.executable, '-c', sys.argv[1]], stdin=subprocess.DEVNULL,"
                  " stdout=log, stderr=log)\\n"
                  "import time\\ntime.sleep(1.5)\\n"   # the child's watchdog is started by then
                  "print(p.pid)\\n")
        spawned = subprocess.run([sys.executable, "-c", middle, child, {str(tmp_path / "child.log")!r}],
                                 capture_output=True, text=True, timeout=30)
        pid = int(spawned.stdout.split()[0])
        began = time.monotonic()
        while time.monotonic() - began < 10:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.02)
        print(json.dumps({{"status": os.waitstatus_to_exitcode(status) if done else None,
                          "seconds": time.monotonic() - began}}))
    """)
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    # Not at the end of the child's 30 s sleep, nor past the 10 s this waits.
    assert seen["status"] == 0 and seen["seconds"] < 8
    assert (tmp_path / "child.log").read_bytes() == b""


def test_start_and_stop_keep_one_thread_and_an_integer_interval():
    watchdog = parent_watchdog.ParentWatchdog(5)
    assert watchdog.check_interval == 5.0 and watchdog.parent_pid is None
    watchdog.start()
    first = watchdog.monitor_thread
    watchdog.start()
    assert watchdog.monitor_thread is first and first.is_alive() and watchdog.running
    watchdog.stop()
    assert watchdog.running is False and watchdog.parent_pid is not None
    with pytest.raises(TypeError):
        parent_watchdog.ParentWatchdog("soon")


@pytest.mark.parametrize("output, running", [
    (b"ProcessId\r\n42\r\n", True),
    (b"No Instance(s) Available. 42 ProcessId", False),
    (b"", False),
    (b"ProcessId\r\n", False),
])
def test_the_windows_query_reads_wmic_output(monkeypatch, output, running):
    import subprocess

    monkeypatch.setattr(parent_watchdog, "PSUTIL_AVAILABLE", False)
    monkeypatch.setattr(parent_watchdog, "IS_WINDOWS", True)
    calls = []

    def run(command, **options):
        calls.append(command)
        return subprocess.CompletedProcess(command, 0, output, b"")

    monkeypatch.setattr(subprocess, "run", run)
    assert parent_watchdog.ParentWatchdog().is_process_running(42) is running
    assert calls == [["wmic", "process", "where", "processid=42", "get", "processid"]]


def test_the_hook_stops_the_watchdog_before_the_former_lifespans_end(serve_app):
    from fastapi import FastAPI

    events = []
    holder = {}

    @contextlib.asynccontextmanager
    async def lifespan(app):
        events.append("start")
        yield {"state": 1}
        events.append(("stop", holder["watchdog"].running))

    app = FastAPI()
    app.router.lifespan_context = lifespan
    holder["watchdog"] = watchdog = parent_watchdog.setup_parent_watchdog(app, check_interval=0.2)
    assert watchdog.running and app.router.lifespan_context is not lifespan
    server = serve_app(app)
    assert events == ["start"]
    server.stop()
    assert events == ["start", ("stop", False)]


def test_disabled_or_without_router(monkeypatch):
    from fastapi import FastAPI

    app = FastAPI()
    before = app.router.lifespan_context
    assert parent_watchdog.setup_parent_watchdog(app, enabled=False) is None
    assert app.router.lifespan_context is before

    handlers = []

    class Bare:
        def on_event(self, name):
            return lambda fn: handlers.append((name, fn))

    watchdog = parent_watchdog.setup_parent_watchdog(Bare(), 0.2)
    assert [name for name, _ in handlers] == ["shutdown"]
    watchdog.stop()

    # Only a missing lifespan counts as none; a router that fails to give it fails the call.
    class Router:
        @property
        def lifespan_context(self):
            raise LookupError("unreadable")

    monkeypatch.setattr(parent_watchdog.ParentWatchdog, "get_parent_pid", lambda self: None)
    with pytest.raises(LookupError, match="unreadable"):
        parent_watchdog.setup_parent_watchdog(type("App", (), {"router": Router()})(), 0.2)
