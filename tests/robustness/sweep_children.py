"""A child process of a sweep: it runs a slice of the sweep's items in a temporary folder of
its own, reports each on a pipe as a JSON line, and is taken for hung when no line comes
within its limit.

`SweepChild(script, prefix, arguments, env, hang_limit, crash_marks)` starts
`/usr/bin/python3 script --child --root FOLDER --progress-fd FD *arguments`; `wait()` waits
for it (killing it once hung) and removes its folder; `lines` are its reports, `stderr` its
last 200 error lines, and `trouble()` what took it down (a crash mark seen on any error line,
a hang, a signal, an early end), or None when its last report is the "end" line.
"""
import collections
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

PYTHON = "/usr/bin/python3"
# What a memory check of the run (the debug allocator, a sanitizer) needs in the child too.
MEMORY_CHECKS = ("PYTHONMALLOC", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
STDERR_LINES = 200


def package_path(build, *more):
    """A PYTHONPATH that finds the build's packages, then `more`."""
    return os.pathsep.join([str(build / part) for part in ("python", "test_python")] +
                           [part for part in more if part])


def child_env(folder, build, **extra):
    """The environment of a child in `folder`: its own home and temporary folder, the build's
    packages, no hash randomisation, and the run's memory checks."""
    return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(folder / "home"),
            "TMPDIR": str(folder / "tmp"), "PYTHONHASHSEED": "0",
            "PYTHONDONTWRITEBYTECODE": "1", "OPENBLAS_NUM_THREADS": "1",
            "PYTHONPATH": package_path(build),
            **extra,
            **{name: os.environ[name] for name in MEMORY_CHECKS if name in os.environ}}


def add_child_arguments(parser):
    """The arguments SweepChild starts its script with, and the slice it runs."""
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--root")
    parser.add_argument("--progress-fd", type=int)
    parser.add_argument("--start", type=int)
    parser.add_argument("--stop", type=int)


class SweepChild:
    def __init__(self, script, prefix, arguments, build, hang_limit, crash_marks, **env):
        self.hang_limit, self.crash_marks = hang_limit, crash_marks
        self.folder = Path(tempfile.mkdtemp(prefix=prefix))
        for name in ("home", "work", "tmp"):
            (self.folder / name).mkdir()
        read_end, write_end = os.pipe()
        command = [PYTHON, str(script), "--child", "--root", str(self.folder),
                   "--progress-fd", str(write_end), *arguments]
        self.process = subprocess.Popen(command, cwd=self.folder / "work",
                                        env=child_env(self.folder, build, **env),
                                        pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        start_new_session=True)
        os.close(write_end)
        self.lines, self.stderr, self.marks = [], collections.deque(maxlen=STDERR_LINES), set()
        self.last_time = time.monotonic()
        self.killed = False
        self.readers = [threading.Thread(target=self._progress, args=(read_end,)),
                        threading.Thread(target=self._errors)]
        for reader in self.readers:
            reader.start()

    def _progress(self, fd):
        with os.fdopen(fd, "rb") as stream:
            for raw in stream:
                self.lines.append(json.loads(raw))
                self.last_time = time.monotonic()

    def _errors(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.marks.update(mark for mark in self.crash_marks if mark in line)
            self.stderr.append(line[:500])

    def wait(self):
        while self.process.poll() is None:
            time.sleep(0.05)
            if time.monotonic() - self.last_time > self.hang_limit:
                self.killed = True
                self.process.kill()
                self.process.wait()
        for reader in self.readers:
            reader.join()
        self.stderr = list(self.stderr)
        shutil.rmtree(self.folder, ignore_errors=True)
        return self

    def trouble(self):
        """What took the child down; None when it finished its slice."""
        status = self.process.returncode
        if self.marks:
            return " and ".join(sorted(self.marks)) + f" (exit status {status})"
        if self.killed:
            return f"hang: no answer within {self.hang_limit:.0f} s"
        if status < 0:
            return f"killed by signal {-status}"
        if status != 0 or not self.lines or self.lines[-1]["k"] != "end":
            return f"ended without finishing (exit status {status})"
        return None
