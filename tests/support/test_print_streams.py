"""Our writers (support::print, print_exc, write_whole) on the streams a user gives them.

They write as the interpreter's print writes on the same stream: its newline translation,
encoding, errors and buffering are the stream's own, one write a line, and our writers to one
stream take turns, a thread that already has the turn (a stream whose own write prints
through our writer) going straight through. Each case runs in a child of its own, its
standard output a file or a pipe as in an ordinary run.
"""
import os
import subprocess
import sys
import textwrap

import pytest


def run_child(tmp_path, code, *, stdout=None, timeout=60, env=None):
    """Runs `code` with the built packages; returns (status, stdout bytes, stderr text).
    `stdout` may be a path: the child's standard output is that file; `env` adds to the
    environment."""
    import solvarin_client
    import solvarin_probe
    roots = [os.path.dirname(list(m.__path__)[0]) for m in (solvarin_client, solvarin_probe)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(roots), **(env or {}))
    env.pop("PYTHONUNBUFFERED", None)
    code = "".join(textwrap.dedent(part) for part in code) if isinstance(code, tuple) \
        else textwrap.dedent(code)
    if stdout is None:
        proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                              capture_output=True, timeout=timeout)
        return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")
    with open(stdout, "wb") as out:
        proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                              stdout=out, stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, open(stdout, "rb").read(), proc.stderr.decode(errors="replace")


# Streams whose write prints through our writer: the thread holding the stream's turn writes
# to it again from inside its write. It went straight into a second wait for its own turn
# (a second a line).
# sys.stdout a stream that relays each text it is given (relay(text)) and, while it relays,
# writes what it is given to the real stdout.
RELAYING = """
    real = sys.stdout
    class Relaying:
        busy = False
        def write(self, text):
            if self.busy:
                return real.write(text)
            self.busy = True
            try:
                relay(text)
            finally:
                self.busy = False
            return len(text)
        def flush(self):
            real.flush()
"""
REENTRANT = {
    # A tee that prints the text again through our print, to itself.
    "tee_to_itself": """
        def relay(text):
            toolkit.say("tee:", text, end="")
    """,
    # A logging stream: it logs the text, and the handler prints the record through our print
    # to the same stream.
    "logging_stream": """
        import logging
        class Printing(logging.Handler):
            def emit(self, record):
                toolkit.say("log:", record.getMessage(), file=sys.stdout, end="")
        logging.getLogger("tee").addHandler(Printing())
        logging.getLogger("tee").propagate = False
        def relay(text):
            logging.getLogger("tee").warning(text)
    """,
}


@pytest.mark.parametrize("name", list(REENTRANT))
def test_a_stream_that_prints_through_our_writer_does_not_wait_for_itself(tmp_path, name):
    status, out, err = run_child(tmp_path, ("""
        import sys, time
        from solvarin_probe import toolkit
    """, RELAYING, REENTRANT[name], """
        sys.stdout = Relaying()
        start = time.perf_counter()
        for index in range(1000):
            toolkit.say("line", index)
        took = time.perf_counter() - start
        sys.stdout = real
        print(f"took {took:.3f}")
    """))
    assert status == 0, err
    lines = out.decode().splitlines()
    # A wait for its own turn would be a second a line, 1000 s in all: the bound is a hang
    # guard, far from both.
    assert float(lines[-1].split()[1]) < 30, lines[-1]
    assert len(lines) == 1001
    assert lines[0].endswith("line 0") and lines[-2].endswith("line 999")


# The bytes print writes, for streams set up otherwise than the default: newline
# translation, an encoding, its errors handler, line buffering.
STREAM_SETUPS = {
    "crlf": 'sys.stdout.reconfigure(newline="\\r\\n")',
    "cr": 'sys.stdout.reconfigure(newline="\\r")',
    "latin1_replace": 'sys.stdout.reconfigure(encoding="latin-1", errors="replace")',
    "ascii_backslash": 'sys.stdout.reconfigure(encoding="ascii", errors="backslashreplace")',
    "utf16": 'sys.stdout.reconfigure(encoding="utf-16")',
    "line_buffered_crlf": 'sys.stdout.reconfigure(line_buffering=True, newline="\\r\\n")',
}


@pytest.mark.parametrize("setup", list(STREAM_SETUPS))
@pytest.mark.parametrize("target", ["file", "pipe"])
def test_our_print_writes_the_bytes_print_writes(tmp_path, setup, target):
    code = """
        import sys
        from solvarin_probe import toolkit
        SETUP
        say = toolkit.say if sys.argv[-1] == "ours" else print
        say("a", "b")
        say("é ω\\n两行", 3, sep="|", end="\\r\\n")
        say("tail", end="")
    """.replace("SETUP", STREAM_SETUPS[setup])
    written = {}
    for who in ("print", "ours"):
        stdout = tmp_path / f"{who}.out" if target == "file" else None
        status, out, err = run_child(tmp_path, code.replace("sys.argv[-1]", repr(who)),
                                     stdout=stdout)
        assert status == 0, err
        written[who] = out
    assert written["ours"] == written["print"]


def test_a_redirected_stream_is_flushed_by_its_own_rules(tmp_path):
    # A file: the lines stay in the stream's buffer until it is full or flushed, as print's;
    # line buffering flushes each line, flush=True the one it is given.
    status, out, err = run_child(tmp_path, """
        import os, sys
        from solvarin_probe import toolkit
        def size():
            return os.fstat(1).st_size
        toolkit.say("held")
        held = size()
        sys.stdout.flush()
        flushed = size()
        toolkit.say("now", flush=True)
        forced = size()
        sys.stdout.reconfigure(line_buffering=True)
        toolkit.say("line")
        line = size()
        print(held, flushed, forced, line, file=sys.stderr)
    """, stdout=tmp_path / "out")
    assert status == 0, err
    assert out == b"held\nnow\nline\n"
    assert err.split() == ["0", "5", "9", "14"]


def test_many_lines_into_a_redirected_stdout_are_gathered_into_few_writes(tmp_path):
    # 20,000 lines into a file, our print beside the interpreter's in the same child: the
    # stream's buffer gathers the lines of both into writes of kilobytes (the process's own
    # count of write calls, /proc/self/io). Lines written one write each below the stream's
    # buffer cost ten times print's time. (The time itself: bench/bench_print_streams.py.)
    status, out, err = run_child(tmp_path, """
        import sys
        from solvarin_probe import toolkit
        def writes():
            with open("/proc/self/io") as io:
                return int(dict(line.split(":") for line in io)["syscw"])
        def round_of(say):
            sys.stdout.flush()
            before = writes()
            for index in range(20000):
                say("a line number", index)
            sys.stdout.flush()
            return writes() - before
        counts = [round_of(say) for say in (print, toolkit.say, print, toolkit.say)]
        print(*counts, file=sys.stderr)
    """, stdout=tmp_path / "out", timeout=120)
    assert status == 0, err
    printed, ours, printed_again, ours_again = map(int, err.split())
    assert out == b"".join(b"a line number %d\n" % index for index in range(20000)) * 4
    line_bytes = len(out) // 4
    assert 0 < printed == printed_again and ours == ours_again
    assert line_bytes / ours >= 1024 and line_bytes / printed >= 1024, (ours, printed)


def test_a_fork_while_another_thread_has_the_turn_leaves_the_child_free_to_write(tmp_path):
    # The forking thread's child has no other thread: a turn held in the parent by one that
    # is blocked in the stream's write is not the child's to wait for.
    status, out, err = run_child(tmp_path, """
        import os, sys, threading, time
        from solvarin_probe import toolkit
        entered, release = threading.Event(), threading.Event()
        class Slow:
            def write(self, text):
                if text.startswith("slow"):
                    entered.set()
                    release.wait(10)
                return len(text)
            def flush(self):
                pass
        stream = Slow()
        threading.Thread(target=toolkit.say, args=("slow",), kwargs={"file": stream}).start()
        entered.wait(10)
        pid = os.fork()
        if pid == 0:
            start = time.monotonic()
            for _ in range(20):
                toolkit.say("from the child", file=stream)
            os.write(1, f"child {time.monotonic() - start:.3f}\\n".encode())
            os._exit(0)
        os.waitpid(pid, 0)
        release.set()
    """)
    assert status == 0, err
    # Each of the 20 writes waiting out the turn would take a second: the bound is a hang
    # guard, far from both.
    assert float(out.split()[1]) < 10
