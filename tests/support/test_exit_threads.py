"""Daemon threads running C++ code while the interpreter exits.

Python 3.11 ends a daemon thread that asks for the GIL during finalisation with pthread_exit,
which unwinds its stack: the destructors of its C++ frames would release Python objects and
retake the GIL while the interpreter is torn down (a crash at exit, now and then). Each case
starts such threads in fresh interpreters that exit at once or a few milliseconds later, many
children side by side; every one must end normally.
"""
import concurrent.futures
import os
import subprocess
import sys
import textwrap
import time

import pytest

CRASH_MARKS = ("Segmentation fault", "Fatal Python error", "terminate called")
DELAYS = (0, 0.001, 0.002, 0.004, 0.008, 0.015)


def exits_cleanly(run_snippet, tmp_path, code, delays, *, timeout=60):
    """Runs `code` (with DELAY replaced by each delay) in one child per delay, up to eight
    at once, each with a home of its own; fails with the output of every child that did not
    end normally. The children's standard streams are buffered, as in an ordinary run (an
    unbuffered stream has no lock that a thread ended at exit could keep). The children run
    with the default allocator even when this test runs under PYTHONMALLOC=debug: CPython
    3.11 frees the thread state of a thread that was started but had not yet run when the
    interpreter finalises, and that thread then writes to it on its first step
    (`_PyThreadState_SetCurrent` in the thread's bootstrap, no frame of ours), which the
    debug allocator turns into a crash in these children now and then."""
    code = textwrap.dedent(code)

    def run(index_delay):
        index, delay = index_delay
        home = tmp_path / f"home{index}"
        home.mkdir()
        return run_snippet(code.replace("DELAY", repr(delay)),
                           env={"HOME": str(home), "PYTHONUNBUFFERED": "", "PYTHONMALLOC": ""},
                           check=False, timeout=timeout)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        done = list(pool.map(run, enumerate(delays)))
    failed = [f"delay {delay}: exit status {proc.returncode}\n{proc.stderr[-3000:]}"
              for delay, proc in zip(delays, done)
              if proc.returncode != 0 or any(mark in proc.stderr for mark in CRASH_MARKS)]
    assert not failed, "\n\n".join(failed)
    return done


# --- the toolkit ---------------------------------------------------------------------------

# Three threads at a time keep the GIL changing hands, so the exit finds them anywhere: in
# Python code called from C++, behind pybind11's own GIL release, or in an exception handler
# (whose pybind11 error object takes the GIL back when it is destroyed).
TOOLKIT = """
    import threading, time
    from solvarin_probe import toolkit

    def work():
        return sum(range(2000))

    start = STARTER
    for _ in range(3):
        start(lambda: toolkit.busy_for_ever("MODE", work))
    time.sleep(DELAY)
    print("exiting")
"""


@pytest.mark.parametrize("mode", ["python", "released", "handler"])
@pytest.mark.parametrize("starter", [
    pytest.param("lambda body: threading.Thread(target=body, daemon=True).start()",
                 id="threading.Thread"),
    pytest.param("toolkit.run_in_thread", id="start_thread"),
])
def test_busy_daemon_threads_end_with_the_process(run_snippet, tmp_path, mode, starter):
    code = TOOLKIT.replace("MODE", mode).replace("STARTER", starter)
    for proc in exits_cleanly(run_snippet, tmp_path, code, DELAYS * 2):
        assert proc.stdout == "exiting\n"


def test_a_thread_that_meets_no_exit_ends_as_usual(run_snippet):
    # The mark stays out of the way of a thread that ends by itself, however often.
    proc = run_snippet("""
        import threading
        from solvarin_probe import toolkit

        def body():
            toolkit.call_parking(len, "abc")

        for _ in range(200):
            toolkit.run_in_thread(body, daemon=False).join()
            thread = threading.Thread(target=toolkit.call_parking, args=(len, "abc"))
            thread.start()
            thread.join()
        print(threading.active_count())
    """)
    assert proc.stdout == "1\n"


# --- the modules' daemon threads -------------------------------------------------------------

# Child code that starts a direct-line server (of group "g1") on a free port and waits until
# it listens.
DIRECT_LINE = """
import socket, time
from solvarin_host_client.server import direct_line


def start_direct_line():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    direct_line.DirectLineServer("dl", "g1", dl_server="127.0.0.1",
                                 dl_port=port).finished_starting()
    return port


def wait_for_port(port):
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
"""

# A utility child that talks on both streams, as fast as its readers take the lines, until
# they are gone.
CHATTY = """
import sys, time
end = time.monotonic() + 20
while time.monotonic() < end:
    print("o", flush=True)
    print("e", file=sys.stderr, flush=True)
"""

MODULES = {
    # The supervisor's two readers on a real child and its monitor thread.
    "utility_supervisor": (f"""
        import importlib, sys, time
        s = importlib.import_module("solvarin_client.utility_supervisor.utility_supervisor")
        manager = s.UtilityServerManager()
        process, buffer = manager._start_process([sys.executable, "-c", {CHATTY!r}], 0)
        manager._start_monitoring()
        time.sleep(DELAY)
        process.kill()
    """, DELAYS[:4]),
    # The puller's two sources and its consumer (no service and no direct line: the error
    # roads, with their logs and pauses).
    "puller": ("""
        import time
        from solvarin_host_client.workers.puller import PullerWorker
        PullerWorker("puller", "g1", dl_server="127.0.0.1", dl_port=1).process_data(None)
        time.sleep(DELAY)
    """, DELAYS * 2),
    "pusher": ("""
        import os, time
        from solvarin_host_client.workers import pusher
        pusher.get_group_detail = lambda name: {"organization_id": 5}
        pusher.get_cache_dir = os.getcwd
        pusher.PusherWorker("pusher", "g1").start_cleanup_thread()
        time.sleep(DELAY)
    """, DELAYS[:3]),
    # The direct-line server's uvicorn loop, exiting while it starts up, and while its route
    # handlers (C++ on the server's worker threads) answer requests.
    "direct_line_server": (DIRECT_LINE + textwrap.dedent("""
        import threading, urllib.request
        port = start_direct_line()
        time.sleep(DELAY)
        if DELAY:
            wait_for_port(port)
            url = f"http://127.0.0.1:{port}/get_exp?group_name=g1"

            def ask():
                while True:
                    urllib.request.urlopen(url, timeout=5).read()

            for _ in range(3):
                threading.Thread(target=ask, daemon=True).start()
            time.sleep(DELAY * 10)
    """), DELAYS * 2),
}


@pytest.mark.parametrize("name", list(MODULES))
def test_module_daemon_threads_end_with_the_process(run_snippet, tmp_path, name):
    code, delays = MODULES[name]
    exits_cleanly(run_snippet, tmp_path, code, delays)


# --- entries into C++ that are no toolkit callables ------------------------------------------

# A thread may enter C++ through a raw pybind11 method or a bare pybind11 function rather than
# a toolkit callable; such an entry is marked for the exit all the same.
ENTRIES = {
    # copy.deepcopy of a result's native store (its own __deepcopy__, a py::class_ method)
    # copies the rows without the GIL once they pass a megabyte: three threads copy 16 MB
    # over and over while the interpreter exits.
    "result_store_deepcopy": """
        import copy, threading, time
        import numpy
        from solvarin_client.experiment.result import Result

        result = Result()
        result.put_data({f"f{k}": numpy.arange(1 << 19, dtype=float) for k in range(4)})
        store = result._Result__store
        copying = threading.Event()

        def work():
            copying.set()
            while True:
                copy.deepcopy(store)

        for _ in range(3):
            threading.Thread(target=work, daemon=True).start()
        copying.wait()
        time.sleep(DELAY)
        print("exiting")
    """,
    # The object hook of the result-file reader: a bare pybind11 function handed to
    # msgpack.unpackb, which a replaced unpackb may keep and run in a thread of its own.
    # Forty threading.Timer threads decode a big-endian array of 8 MB with it (numpy's cast
    # runs without the GIL) while the interpreter exits.
    "result_file_object_hook_in_timers": """
        import os, threading, time
        import msgpack
        from solvarin_client.experiment.result import Result

        path = os.path.expanduser("~/one.vqres")
        Result(data={"amp": [1.0]}).save_to_file(path)
        hooks = []
        unpackb = msgpack.unpackb

        def keeping(data, **options):
            hooks.append(options["object_hook"])
            return unpackb(data, **options)

        msgpack.unpackb = keeping
        Result.load_from_file(path)
        array = {b"nd": True, b"type": ">f8", b"kind": b"", b"shape": [1024, 1024],
                 b"data": bytes(8 << 20)}
        for _ in range(40):
            timer = threading.Timer(0, hooks[0], args=(array,))
            timer.daemon = True
            timer.start()
        time.sleep(DELAY)
        print("exiting")
    """,
}


@pytest.mark.parametrize("name", list(ENTRIES))
def test_native_entries_end_with_the_process(run_snippet, tmp_path, name):
    for proc in exits_cleanly(run_snippet, tmp_path, ENTRIES[name], DELAYS * 2):
        assert proc.stdout == "exiting\n"


# --- writes to the standard streams at exit --------------------------------------------------

# A daemon thread ended by the exit in the middle of a write keeps the stream's buffer lock,
# and the interpreter's last flush aborts ("Fatal Python error: _enter_buffered_busy: could
# not acquire lock for <_io.BufferedWriter name='<stderr>'> ..."). Each case keeps threads of
# ours writing as fast as they can while the interpreter exits, twenty children a case.
RUNS = (DELAYS * 4)[:20]

def refused_heartbeats(graphs, pause, wait):
    """Child code: the heartbeats of `graphs` graphs, which the service refuses, each `pause`
    seconds after the last (0: none), each failure's trace going to standard error; the main
    thread exits `wait` seconds (and DELAY) after starting them."""
    return f"""
        import time
        from solvarin_client.auto_cali import calibration_graph

        pause = time.sleep

        class Pause:
            def sleep(self, seconds):
                if {pause!r}:
                    pause({pause!r})

        def refused(session_id):
            raise RuntimeError(f"session {{session_id}} refused")

        calibration_graph.session_heartbeat = refused
        calibration_graph.time = Pause()
        for session in range({graphs}):
            graph = calibration_graph.CalibrationGraph()
            graph.session_id = session
            graph._CalibrationGraph__start_session_heartbeat()
        time.sleep({wait!r} + DELAY)
        print("exiting")
    """


WRITERS = {
    # Heartbeats of many graphs that the service refuses, without the pause.
    "calibration_graph_heartbeats": refused_heartbeats(4, 0, 0),
    # The supervisor's readers relaying a chatty child's lines to standard output.
    "utility_supervisor_readers": f"""
        import importlib, sys, time
        s = importlib.import_module("solvarin_client.utility_supervisor.utility_supervisor")
        manager = s.UtilityServerManager()
        for _ in range(2):
            manager._start_process([sys.executable, "-c", {CHATTY!r}], 0)
        time.sleep(DELAY + 0.2)
        print("exiting")
    """,
    # The direct line's route handlers answering 500 (an error line and the trace) to eight
    # askers on the server's threads.
    "direct_line_route_traces": DIRECT_LINE + textwrap.dedent("""
        import threading, urllib.error, urllib.request

        class FailingStore:
            def __init__(self, group_name):
                pass

            def get_next_direct_exp(self):
                raise KeyError("store gone")

        direct_line.DirectLineManager = FailingStore
        port = start_direct_line()
        wait_for_port(port)
        url = f"http://127.0.0.1:{port}/get_exp?group_name=g1"
        answered = threading.Semaphore(0)

        def ask():
            while True:
                try:
                    urllib.request.urlopen(url, timeout=5).read()
                except urllib.error.HTTPError:
                    answered.release()

        for _ in range(8):
            threading.Thread(target=ask, daemon=True).start()
        answered.acquire(timeout=10)
        time.sleep(DELAY)
        print("exiting")
    """),
}


# The puller's error roads (their lines and traces), as above.
WRITERS["puller_error_roads"] = textwrap.dedent(MODULES["puller"][0]) + 'print("exiting")\n'
# Two hundred graphs' heartbeats every 2 ms, each refused, each failure's trace printed to
# the interpreter's own standard error (a pipe): a trace still being written as the
# interpreter finalised kept the stream's buffer lock, and the last flush aborted.
WRITERS["calibration_graph_heartbeats_200_on_the_pipes"] = refused_heartbeats(200, 0.002, 0.1)
# Threads that keep starting direct-line servers (each failing to bind) while the process
# exits: a server's logging set-up and logging's own exit shutdown waited for each other's
# locks (the exit hung), and servers logged as the interpreter finalised (an abort).
WRITERS["direct_line_servers_started_while_exiting"] = """
    import socket, threading, time
    from solvarin_host_client.server import direct_line

    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]

    def starter(index):
        for round in range(25):
            direct_line.DirectLineServer(f"dl{index}.{round}", "g1", dl_server="127.0.0.1",
                                         dl_port=port).finished_starting()
            time.sleep(0.01)

    for index in range(8):
        threading.Thread(target=starter, args=(index,), daemon=True).start()
    time.sleep(0.1 + DELAY)
    print("exiting")
"""


@pytest.mark.parametrize("name", list(WRITERS))
def test_threads_writing_to_the_streams_end_with_the_process(run_snippet, tmp_path, name):
    start = time.monotonic()
    done = exits_cleanly(run_snippet, tmp_path, WRITERS[name], RUNS, timeout=90)
    assert all("exiting\n" in proc.stdout for proc in done)
    assert time.monotonic() - start < 120  # twenty runs, eight at a time


# Our writers at full rate while the interpreter exits: the exit waits only for the writes in
# progress at its close (not for writers that keep trying), so no rate of theirs makes it
# abort. A few runs a case (each was checked twenty times over when the gate was mended).
FAILING_SERVERS = DIRECT_LINE + textwrap.dedent("""
    class Refusing:
        @staticmethod
        def run(*args, **kwargs):
            raise OSError(98, "address already in use")

    direct_line.uvicorn = Refusing
    """)

# Fifty daemon threads printing through the pusher's print at full rate, the main thread going
# on 0.1 s (and DELAY) after starting them.
PUSHER_AT_FULL_RATE = """
import os, threading, time
from solvarin_host_client.workers import pusher
pusher.get_group_detail = lambda name: {"organization_id": 5}
pusher.get_cache_dir = os.getcwd
worker = pusher.PusherWorker("pusher", "g1")

def loop():
    while True:
        worker.print("a line of the pusher")

for _ in range(50):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.1 + DELAY)
"""

AT_FULL_RATE = {
    # Direct-line servers whose server fails to start: each failure's trace reaches
    # threading.excepthook, through the gate.
    "failing_direct_line_servers": FAILING_SERVERS + textwrap.dedent("""
        for index in range(40):
            direct_line.DirectLineServer(f"dl{index}", "g1", dl_server="127.0.0.1",
                                         dl_port=1).finished_starting()
        time.sleep(DELAY)
        print("exiting")
    """),
    # Fifty daemon threads looping on the pusher's print.
    "pusher_prints": PUSHER_AT_FULL_RATE + 'print("exiting")\n',
    # Two hundred graphs' heartbeats every 2 ms, each refused, each failure's trace written.
    "calibration_graph_heartbeats_every_2ms": refused_heartbeats(200, 0.002, 0.1),
}


# The standard streams of these children are buffered files of their own, as a terminal's
# would be: Python 3.11's text stream can lose count of what threads writing it at once left
# pending, and a flush then writes stray bytes, which would not decode here. The abort this
# is about is the interpreter's own, on its fd 2, and "exiting" goes there too.
STREAMS_TO_FILES = """
import os, sys
sys.stdout = open(f"stdout.{os.getpid()}.log", "w")
sys.stderr = open(f"stderr.{os.getpid()}.log", "w")
def print(*values):
    os.write(2, (" ".join(map(str, values)) + "\\n").encode())
"""


@pytest.mark.parametrize("name", list(AT_FULL_RATE))
def test_writers_at_full_rate_end_with_the_process(run_snippet, tmp_path, name):
    start = time.monotonic()
    code = STREAMS_TO_FILES + textwrap.dedent(AT_FULL_RATE[name])
    done = exits_cleanly(run_snippet, tmp_path, code, DELAYS[:3], timeout=90)
    assert all("exiting\n" in proc.stderr for proc in done)
    assert time.monotonic() - start < 30


def test_a_server_that_fails_to_start_is_reported_while_the_process_runs(run_snippet):
    proc = run_snippet(FAILING_SERVERS + textwrap.dedent("""
        import threading
        seen = []
        server = direct_line.DirectLineServer("dl", "g1", dl_server="127.0.0.1", dl_port=1)
        server.finished_starting()
        server.server_thread.join()
        threading.excepthook = lambda args: seen.append(
            (args.exc_type.__name__, str(args.exc_value), args.thread is not None))
        server.finished_starting()
        server.server_thread.join()
        print(seen)
    """), env={"PYTHONUNBUFFERED": ""}, timeout=60)
    assert "Exception in thread" in proc.stderr and "(start_server)" in proc.stderr
    assert "OSError: [Errno 98] address already in use" in proc.stderr
    assert proc.stdout.splitlines()[-1] == "[('OSError', '[Errno 98] address already in use', True)]"


# Fifty threads printing through the pusher's print at full rate while the main thread ends,
# stdout a pipe: Python 3.11's text stream, written by many threads at once, lost count of
# the text it held back and wrote heap bytes (NULs among them) in place of lines, the main
# thread's last one too. Every line must come out whole, the last one kept.
# SOLVARIN_LONG_SWEEP=1: 20 runs.
FULL_RATE_ON_A_PIPE = PUSHER_AT_FULL_RATE + 'print("the main thread\'s last line")\n'
FULL_RATE_RUNS = 20 if os.environ.get("SOLVARIN_LONG_SWEEP") == "1" else 4


def child_env(home):
    """The environment of a child run with its own pipes or files: the built packages, its own
    home, and its standard streams buffered as in an ordinary run."""
    import solvarin_host_client
    env = dict(os.environ, HOME=str(home),
               PYTHONPATH=os.path.dirname(os.path.dirname(solvarin_host_client.__file__)))
    env.pop("PYTHONUNBUFFERED", None)
    return env


def test_full_rate_writers_on_a_pipe_write_whole_lines(tmp_path):
    last = b"the main thread's last line"

    def run(index):
        home = tmp_path / f"home{index}"
        home.mkdir()
        code = FULL_RATE_ON_A_PIPE.replace("DELAY", repr(index % 3 / 1000))
        proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                              timeout=90, env=child_env(home))
        out = proc.stdout
        lines = out.split(b"\n")
        broken = [line for line in lines[:-1]
                  if not line.endswith(b"] a line of the pusher") and line != last]
        nuls = out.count(b"\0")
        if proc.returncode != 0 or nuls or broken or lines[-1] or lines.count(last) != 1:
            return (f"run {index}: status {proc.returncode}, {len(lines)} lines, {nuls} NUL "
                    f"bytes, {len(broken)} broken lines, the last line {lines.count(last)} "
                    f"times\n{proc.stderr[-1000:]!r}")
        return None

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        failed = [f for f in pool.map(run, range(FULL_RATE_RUNS)) if f]
    assert not failed, "\n".join(failed)


def test_a_fork_inside_a_pass_leaves_the_childs_gate_open(run_snippet):
    # threading.excepthook runs inside a pass of the gate: a hook that forks leaves that pass
    # open across the fork, and once it ends in the child the child's writes must still be
    # printed (they were dropped, each after a pause, as if the child were exiting).
    proc = run_snippet(FAILING_SERVERS + textwrap.dedent("""
        import os, sys, threading, time
        from solvarin_host_client.base.worker import Worker
        worker = Worker("w", "g1")

        def child_goes_on(forking_thread):
            forking_thread.join()  # its hook, and the pass around it, have ended
            start = time.monotonic()
            for index in range(20):
                worker.print(f"from the child {index}")
            worker.print(f"took {time.monotonic() - start:.3f}")
            sys.stdout.flush()
            os._exit(0)

        def hook(args):
            pid = os.fork()
            if pid == 0:
                threading.Thread(target=child_goes_on, args=(threading.current_thread(),)).start()
                return
            os.waitpid(pid, 0)

        threading.excepthook = hook
        server = direct_line.DirectLineServer("dl", "g1", dl_server="127.0.0.1", dl_port=1)
        server.finished_starting()
        server.server_thread.join()
        worker.print("from the parent")
    """), env={"PYTHONUNBUFFERED": ""}, timeout=60)
    for index in range(20):
        assert f"from the child {index}" in proc.stdout
    # A print that waited out the turn would take a second: the bound is far from both.
    took = float(proc.stdout.split("took ")[1].split()[0])
    assert took < 10
    assert "from the parent" in proc.stdout


# Forty real servers (uvicorn's own start, which sets up logging and then fails to bind) on a
# port that is taken, the script ending at once: uvicorn's logging set-up in a server thread
# and logging's own exit hook take the same two locks in opposite orders, and the exit hung
# for good now and then. Every run ends within 5 s, with every server's failure reported, its
# streams pipes or files. SOLVARIN_LONG_SWEEP=1: 20 runs each.
SERVERS_ON_A_TAKEN_PORT = """
import socket, time
from solvarin_host_client.server import direct_line

taken = socket.socket()
taken.bind(("127.0.0.1", 0))
taken.listen()
port = taken.getsockname()[1]
for index in range(40):
    direct_line.DirectLineServer(f"dl{index}", "g1", dl_server="127.0.0.1",
                                 dl_port=port).finished_starting()
time.sleep(DELAY)
print("exiting")
"""
TAKEN_PORT_RUNS = 20 if os.environ.get("SOLVARIN_LONG_SWEEP") == "1" else 4


@pytest.mark.parametrize("streams", ["pipes", "files"])
def test_servers_failing_to_bind_let_the_process_exit(tmp_path, streams):
    def run(index):
        folder = tmp_path / f"run{index}"
        (folder / "home").mkdir(parents=True)
        env = child_env(folder / "home")
        code = SERVERS_ON_A_TAKEN_PORT.replace("DELAY", repr(index % 3 / 1000))
        with open(folder / "out", "w+") as out, open(folder / "err", "w+") as err:
            start = time.monotonic()
            proc = subprocess.Popen(
                [sys.executable, "-c", code], cwd=folder, env=env,
                stdout=out if streams == "files" else subprocess.PIPE,
                stderr=err if streams == "files" else subprocess.PIPE)
            try:
                piped = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                return f"run {index}: still running after 30 s"
            took = time.monotonic() - start
            if streams == "files":
                out.seek(0), err.seek(0)
                piped = out.read().encode(), err.read().encode()
        text = piped[0].decode() + piped[1].decode()
        failures = text.count("[Errno 98] error while attempting to bind")
        if proc.returncode != 0 or took > 5 or failures != 40 or "exiting" not in text:
            return (f"run {index}: status {proc.returncode} after {took:.2f} s, "
                    f"{failures} failures reported\n{text[-2000:]}")
        return None

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        failed = [f for f in pool.map(run, range(TAKEN_PORT_RUNS)) if f]
    assert not failed, "\n\n".join(failed)


def test_a_logging_set_up_does_not_wait_for_ever_for_a_handler_held_the_other_way(run_snippet):
    # A thread holds a handler's lock and then takes logging's module lock, as logging's
    # exit shutdown does, while a server sets up logging (dictConfig takes them in the other
    # order): each waited for the other for ever. The set-up lets go and tries again.
    proc = run_snippet(FAILING_SERVERS + textwrap.dedent("""
        import logging, threading
        handler = logging.StreamHandler()
        logging.getLogger("held").addHandler(handler)
        holding = threading.Event()

        def like_the_exit():
            handler.acquire()
            holding.set()
            time.sleep(0.3)
            with logging._lock:
                pass
            handler.release()

        other = threading.Thread(target=like_the_exit)
        other.start()
        holding.wait()
        start = time.monotonic()
        try:
            direct_line.DirectLineServer("dl", "g1", dl_server="127.0.0.1", dl_port=1).start_server()
        except OSError as failure:
            print("failed as refused:", failure)
        other.join()
        print(f"took {time.monotonic() - start:.2f}")
    """), env={"PYTHONUNBUFFERED": ""}, timeout=60)
    assert "failed as refused: [Errno 98] address already in use" in proc.stdout
    assert float(proc.stdout.split("took ")[1]) < 10


def test_a_server_started_once_the_exit_has_begun_is_refused_at_once(run_snippet):
    # An exit hook that runs after the direct line's own (registered before the module is
    # imported) starts a server on the exiting thread: no server thread, one line.
    proc = run_snippet("""
        import atexit

        def late():
            server = direct_line.DirectLineServer("late", "g1", dl_server="127.0.0.1", dl_port=1)
            server.finished_starting()
            print("thread:", server.server_thread)

        atexit.register(late)
        from solvarin_host_client.server import direct_line
        print("exiting")
    """, env={"PYTHONUNBUFFERED": ""}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines == ["exiting", "Direct Line Server late not started: the process is exiting",
                     "thread: None"]
    assert "Traceback" not in proc.stderr


# The gate: once the exit has begun, the exiting thread still writes and every other thread's
# writes are dropped; the exit waits for a write in progress, but at most a second.
GATE = {
    # An exit hook registered before any module of ours (so it runs after the gate's hook):
    # the main thread's project print and the traces of a thread started then.
    "writes_after_the_gate_closed": ("""
        import atexit, threading

        def late():
            from solvarin_host_client.base.worker import Worker
            worker = Worker("w", "g")
            worker.print("from the exiting thread")
            thread = threading.Thread(target=worker.print, args=("from another thread",))
            thread.start()
            thread.join()

        atexit.register(late)
        from solvarin_host_client.base import worker
        print("exiting")
    """, ["from the exiting thread"], ["from another thread"]),
    # A thread whose write waits for the main thread, which never lets go: the exit waits a
    # second for it, not for ever.
    "a_write_waiting_for_the_main_thread": ("""
        import sys, threading, time
        from solvarin_host_client.base.worker import Worker

        held = threading.Lock()
        held.acquire()

        class Blocked:
            def write(self, text):
                with held:
                    pass

            def flush(self):
                pass

        worker = Worker("w", "g")
        real = sys.stdout
        sys.stdout = Blocked()
        threading.Thread(target=worker.print, args=("stuck",), daemon=True).start()
        time.sleep(0.2)
        sys.stdout = real
        print("exiting")
    """, ["exiting"], []),
}


@pytest.mark.parametrize("name", list(GATE))
def test_the_exit_closes_the_gate(run_snippet, name):
    code, shown, dropped = GATE[name]
    start = time.monotonic()
    proc = run_snippet(code, env={"PYTHONUNBUFFERED": ""}, timeout=30)
    assert time.monotonic() - start < 20  # a hang guard
    assert all(text in proc.stdout for text in shown), proc.stdout
    assert not any(text in proc.stdout for text in dropped), proc.stdout
