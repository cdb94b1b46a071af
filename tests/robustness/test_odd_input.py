"""The odd-input sweep: nothing a caller passes may take the interpreter down.

Every module of build/modules.txt is imported in a child process (sweep_child.py), and its
functions, classes, methods, properties and protocol slots are called with a table of odd
values (odd_values.py), on instances made without __init__ and by a working constructor
call, with attributes replaced by odd values, after close or stop, from two threads at once,
and with the module's globals rebound (walker.py). Which value goes to which parameter is
seeded, so a run repeats.

A child that dies of a signal, prints "Fatal Python error" or "terminate called", or ends
without finishing fails its module's test, which names the call it was making and gives the
statements that repeat it; so does a call given bounded work that does not return within
HANG_LIMIT. A call given unbounded work (2**64 retries, an infinite time-out) is ended after
CRASH_LIMIT, which is no failure. After a failure a new child goes on with the next call,
and the failing call is run once more alone in a fresh child, to see whether it fails on
its own. A child stuck where it cannot interrupt itself is ended with SIGKILL.

The children run WORKERS at a time, each in a temporary folder of its own (with a fresh
HOME, working directory and TMPDIR) to which it confines itself (sandbox.py), without a
display, with MPLBACKEND=Agg. The figures (modules, callables, calls, the skip list with
reasons) and the failures are printed (`pytest -s`) and written to the summary file,
SOLVARIN_SWEEP_REPORT or else odd-input-sweep.txt in the run's own temporary folder.

SOLVARIN_LONG_SWEEP=1 runs the long sweep: every value of the table for every parameter.
SOLVARIN_SWEEP_SEED=N makes another seeded choice for the default one.
"""
import collections
import concurrent.futures
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
# The run's memory checks (the debug allocator; the sanitizer run's runtime and options) reach
# the children.
MEMORY_CHECKS = ("PYTHONMALLOC", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
PACKAGE_ROOTS = [BUILD / "python", BUILD / "test_python"]
CHILD = HERE / "sweep_child.py"
PYTHON = "/usr/bin/python3"

MODULES = (BUILD / "modules.txt").read_text().split() if (BUILD / "modules.txt").exists() else []
LONG = os.environ.get("SOLVARIN_LONG_SWEEP") == "1"
SEED = int(os.environ.get("SOLVARIN_SWEEP_SEED", "0"))
WORKERS = min(8, os.cpu_count() or 1)
REPORT = os.environ.get("SOLVARIN_SWEEP_REPORT")

# Seconds a call may take (the child interrupts it then), and the grace after which the
# parent ends a child whose call is stuck where the child cannot interrupt it.
HANG_LIMIT, CRASH_LIMIT, GRACE = 20.0, 1.0, 15.0
# Children started for one module at most (past that, its other units are left out); a unit
# that took MAX_CRASHES_PER_UNIT children down is left out.
MAX_CHILDREN, MAX_CRASHES_PER_UNIT = 60, 8

MIN_CALLS, MIN_CALLABLES = 50_000, 2_000

CRASH_MARKS = ("Fatal Python error", "terminate called")
# CPython's own abort when the interpreter exits while daemon threads write: no fault of a
# module (and the children leave with os._exit, so it should not even occur).
EXIT_ABORT = "_enter_buffered_busy"

CONFINEMENT = [
    "no display (Tk windows cannot open); MPLBACKEND=Agg",
    "writes, removals and renames only inside the child's folder (Landlock where the kernel "
    "has it, an audit hook always)",
    "names resolved, connections made and ports bound only on 127.0.0.1",
    "no program started, no fork, no signal sent but 0; os._exit and os.abort refused",
    "time.sleep in a calling thread: 1 ms at most, the clocks of time.time and "
    "time.monotonic moved on by the rest",
]


class Child:
    """One child process: its progress lines as they come, the tail of its error output,
    and the watchdog that ends it with SIGKILL when a step outlives its limit."""

    def __init__(self, modules, start_unit=0, start_call=0, poisoned=(), repro=None):
        self.folder = Path(tempfile.mkdtemp(prefix="solvarin-sweep-"))
        for name in ("home", "work", "tmp"):
            (self.folder / name).mkdir()
        read_end, write_end = os.pipe()
        command = [PYTHON, str(CHILD), "--root", str(self.folder), "--progress-fd", str(write_end),
                   "--seed", str(SEED), "--hang-limit", str(HANG_LIMIT),
                   "--crash-limit", str(CRASH_LIMIT), "--start-unit", str(start_unit),
                   "--start-call", str(start_call)]
        command += ["--long"] if LONG else []
        for key in poisoned:
            command += ["--poisoned", key]
        if repro is not None:
            path = self.folder / "work" / "repro.py"
            path.write_text("\n".join(repro) + "\n")
            command += ["--repro", str(path)]
        env = {
            "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(self.folder / "home"),
            "TMPDIR": str(self.folder / "tmp"), "MPLBACKEND": "Agg", "PYTHONHASHSEED": "0",
            "PYTHONDONTWRITEBYTECODE": "1", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1",
            "PYTHONPATH": os.pathsep.join(str(p) for p in PACKAGE_ROOTS),
            **{name: os.environ[name] for name in MEMORY_CHECKS if name in os.environ},
        }
        self.process = subprocess.Popen(
            command + list(modules), cwd=self.folder / "work", env=env, pass_fds=(write_end,),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        os.close(write_end)
        self.lines = []
        self.last_time = time.monotonic()
        self.stderr_tail = collections.deque(maxlen=400)  # (time, line)
        self.marks = set()
        self.killed = False
        self.readers = [threading.Thread(target=self._read_progress, args=(read_end,)),
                        threading.Thread(target=self._read_stderr)]
        for reader in self.readers:
            reader.start()

    def _read_progress(self, fd):
        with os.fdopen(fd, "rb") as stream:
            for raw in stream:
                line = json.loads(raw)
                self.last_time = line["t"] = time.monotonic()
                self.lines.append(line)

    def _read_stderr(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.stderr_tail.append((time.monotonic(), line[:2000]))
            self.marks.update(m for m in CRASH_MARKS if m in line and EXIT_ABORT not in line)

    def wait(self):
        while self.process.poll() is None:
            time.sleep(0.1)
            bounded = self.lines[-1]["b"] if self.lines else True
            limit = (HANG_LIMIT if bounded else CRASH_LIMIT) + GRACE
            if time.monotonic() - self.last_time > limit:
                self.killed = True
                self.process.kill()
                self.process.wait()
        for reader in self.readers:
            reader.join()
        self.process.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        return self

    @property
    def end(self):
        return self.lines[-1] if self.lines and self.lines[-1]["k"] == "end" else None

    def trouble(self):
        """What went wrong; None when the child ended normally, or was ended by the
        watchdog in a call given unbounded work."""
        status = self.process.returncode
        if self.marks:
            return " and ".join(sorted(self.marks)) + f" (exit status {status})"
        if self.killed:
            bounded = self.lines[-1]["b"] if self.lines else True
            return f"hang: no answer within {HANG_LIMIT + GRACE:.0f} s" if bounded else None
        if status < 0:
            return f"killed by signal {-status}"
        if status != 0 or self.end is None:
            return f"ended without finishing (exit status {status})"
        return None

    def slowest_bounded_call(self):
        """(seconds, statement) of the slowest call given bounded work."""
        durations = [(after["t"] - line["t"], line["s"]) for line, after in
                     zip(self.lines, self.lines[1:]) if line["k"] == "call" and line["b"]]
        return max(durations, default=(0.0, ""))


def reproduction(lines, failing):
    """The setups of the failing step's unit since its last import, and the last call:
    statements that repeat the call."""
    context, last_call = [], None
    for line in lines[:lines.index(failing) + 1]:
        if line["u"] != failing["u"]:
            context, last_call = [], None
        elif line["k"] == "setup":
            context = [line["s"]] if line["s"].startswith("import ") else context + [line["s"]]
            last_call = None
        elif line["k"] == "call":
            last_call = line["s"]
    return context + ([last_call] if last_call else [])


class Failure:
    WHERE = {"gc": "in the garbage collection after the calls", "import": "in the import",
             "setup": "while setting up", "call": "in the call", "hang": "in the call"}

    def __init__(self, child, trouble, line):
        self.trouble = trouble
        self.line = line
        self.repro = reproduction(child.lines, line)
        # What the child wrote from the failing step on.
        self.stderr = [text for at, text in child.stderr_tail if at >= line["t"] - 0.05][-25:]
        self.alone = None

    def confirm(self):
        """Runs the reproduction once more, alone, in a fresh child."""
        if self.line["k"] == "import" or not self.repro:
            return
        child = Child([], repro=self.repro).wait()
        trouble = child.trouble()
        if trouble is None:
            hang = any(line["k"] == "hang" for line in child.lines)
            answers = [line["answer"] for line in child.lines if line["k"] == "outcome"]
            self.alone = "the same hang" if hang else \
                f"no failure (the call answers {answers[-1] or 'without an exception'})"
        else:
            last = [text.strip() for _, text in child.stderr_tail if text.strip()][-1:]
            self.alone = ": ".join([trouble] + last)

    def describe(self):
        text = [f"{self.trouble} {self.WHERE.get(self.line['k'], '')} [{self.line['key']}]:",
                f"    {self.line['s'] or '(no statement)'}",
                "  reproduction (PYTHONPATH=<build>/python, /usr/bin/python3; two_threads and "
                "rebound as in tests/robustness/sweep_child.py):"]
        text += [f"    {statement}" for statement in self.repro]
        if self.alone is not None:
            text.append(f"  alone in a fresh child: {self.alone}")
        if self.line.get("where"):
            text += ["  interrupted at:"] + [f"    {line}" for line in
                                             self.line["where"].rstrip().splitlines()]
            for thread in self.line.get("threads", []):
                text += [f"    {line}" for line in thread.rstrip().splitlines()]
        if self.stderr:
            text += ["  error output from then on:"] + [f"    {line}" for line in self.stderr]
        return "\n".join(text)


class ModuleSweep:
    """The sweep of one module: children until its units are done."""

    def __init__(self, module):
        self.module = module
        self.failures = []
        self.calls = self.units = self.children = self.limits = 0
        self.callables = set()
        self.kernel = None
        self.skipped = {}
        self.slowest = (0.0, "")
        self.finished = False
        self.unfinished = None
        self.seconds = 0.0

    def run(self):
        started = time.monotonic()
        start_unit, start_call, poisoned = 0, 0, []
        crashes = collections.Counter()
        while True:
            self.children += 1
            child = Child([self.module], start_unit, start_call, poisoned).wait()
            self._count(child)
            trouble = child.trouble()
            if child.end is not None and trouble is None:
                self.finished = True
                break
            last = child.lines[-1] if child.lines else {
                "k": "import", "u": 0, "i": -1, "key": self.module, "s": "", "b": True, "t": 0.0}
            if trouble is not None:
                self.failures.append(Failure(child, trouble, last))
                crashes[last["u"]] += 1
            else:
                self.limits += 1
            if last["k"] == "import" or self.children >= MAX_CHILDREN:
                self.unfinished = f"stopped at unit {last['u']} [{last['key']}]"
                break
            # Go on after the failing step. A failing setup (a constructor, say) is left out
            # from then on, and so is a unit that failed too often.
            start_unit, start_call = last["u"], last["i"] + 1
            if last["k"] == "setup":
                poisoned.append(last["key"])
            if last["k"] == "gc" or crashes[last["u"]] >= MAX_CRASHES_PER_UNIT:
                poisoned.append(last["key"])
                start_unit, start_call = last["u"] + 1, 0
        self.seconds = time.monotonic() - started
        return self

    def _count(self, child):
        for line in child.lines:
            if line["k"] == "call":
                self.calls += 1
                self.callables.add(line["c"])
            elif line["k"] == "hang":
                self.failures.append(Failure(child, f"hang: the call ran past {HANG_LIMIT:.0f} s",
                                             line))
        self.slowest = max(self.slowest, child.slowest_bounded_call())
        if child.end is not None:
            self.units = child.end["units"]
            self.limits += child.end["limits"]
            self.kernel = child.end["kernel"]
            self.skipped = child.end["skipped"]


def _library_size(module):
    """The size of the module's shared library."""
    path = BUILD / "python" / module.replace(".", "/")
    files = list(path.parent.glob(f"{path.name}.*.so")) + list(path.glob("__init__.*.so"))
    return sum(f.stat().st_size for f in files)


class SweepResult:
    def __init__(self, sweeps, seconds):
        self.modules = {sweep.module: sweep for sweep in sweeps}
        self.seconds = seconds
        self.complete = set(self.modules) == set(MODULES)
        self.calls = sum(m.calls for m in sweeps)
        self.callables = set().union(*(m.callables for m in sweeps))

    def summary(self):
        sweeps = list(self.modules.values())
        skipped = next((m.skipped for m in sweeps if m.skipped), {})
        failures = [(m.module, f) for m in sweeps for f in m.failures]
        kernel = {m.kernel for m in sweeps if m.kernel is not None}
        slowest = max(m.slowest for m in sweeps)
        lines = [
            f"Odd-input sweep ({'long' if LONG else 'default'}, seed {SEED}) of {BUILD}:",
            f"  {len(self.modules)} modules, {len(self.callables)} callables, {self.calls} calls "
            f"in {sum(m.units for m in sweeps)} units; {sum(m.children for m in sweeps)} "
            f"children, {WORKERS} at a time; {self.seconds:.0f} s",
            f"  slowest call given bounded work: {slowest[0]:.1f} s (the hang check allows "
            f"{HANG_LIMIT:.0f} s): {slowest[1][:160]}",
            f"  calls given unbounded work ended at the {CRASH_LIMIT:.0f} s limit: "
            f"{sum(m.limits for m in sweeps)}",
            "  the children's confinement"
            + {True: "", False: " (the kernel has no Landlock: writes by the audit hook only)"}
            .get(kernel == {True}, "") + ":",
        ]
        lines += [f"    {line}" for line in CONFINEMENT]
        lines.append(f"  skipped ({len(skipped)}):")
        lines += [f"    {pattern}: {reason}" for pattern, reason in skipped.items()]
        lines.append(f"  failures: {len(failures)}")
        lines.append("  modules:")
        for m in sweeps:
            note = f", {len(m.failures)} failures" if m.failures else ""
            note += f", {m.unfinished}" if m.unfinished else ""
            lines.append(f"    {m.module}: {len(m.callables)} callables, {m.calls} calls, "
                         f"{m.seconds:.1f} s{note}")
        for module, failure in failures:
            lines += ["", f"FAILURE in {module}: {failure.describe()}"]
        return "\n".join(lines)


@pytest.fixture(scope="session")
def sweep(request, tmp_path_factory):
    """Runs the sweep of the modules whose tests are selected (all of them when the figures
    are checked), WORKERS children at a time, the largest modules first; writes the summary."""
    if not MODULES:
        pytest.fail(f"{BUILD / 'modules.txt'} is missing: build first (scripts/build)")
    here = Path(__file__).resolve()
    selected = set()
    for item in request.session.items:
        if Path(str(item.fspath)).resolve() == here and "sweep" in item.fixturenames:
            params = getattr(getattr(item, "callspec", None), "params", {})
            selected.update([params["module"]] if "module" in params else MODULES)
    modules = sorted(selected, key=_library_size, reverse=True)
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        sweeps = list(pool.map(lambda module: ModuleSweep(module).run(), modules))
        list(pool.map(Failure.confirm, [f for s in sweeps for f in s.failures]))
    sweeps.sort(key=lambda s: MODULES.index(s.module))
    result = SweepResult(sweeps, time.monotonic() - started)
    summary = result.summary()
    print("\n" + summary)
    report = Path(REPORT) if REPORT else tmp_path_factory.mktemp("sweep") / "odd-input-sweep.txt"
    report.write_text(summary + "\n")
    print(f"the summary: {report}")
    return result


@pytest.mark.parametrize("module", MODULES)
def test_module_survives_odd_input(sweep, module):
    result = sweep.modules[module]
    problems = [failure.describe() for failure in result.failures]
    if result.unfinished:
        problems.append(f"the sweep of the module {result.unfinished}")
    if problems:
        pytest.fail("\n\n".join(problems), pytrace=False)


def test_sweep_covers_the_build(sweep):
    if not sweep.complete:
        pytest.skip("the figures are those of the whole sweep")
    assert sweep.calls >= MIN_CALLS
    assert len(sweep.callables) >= MIN_CALLABLES
    # Every module was imported and walked to its end (one without callables has no units).
    assert [m.module for m in sweep.modules.values() if not m.finished and not m.failures] == []


def test_children_stay_in_their_folder_on_loopback_and_in_their_process(tmp_path):
    """The sandbox of the children: what would reach beyond a child's folder, 127.0.0.1 or
    its own process is refused, from Python and (writes) from native code too."""
    kept = tmp_path / "kept"
    kept.write_text("kept")
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        child = Child([], repro=[
            "import ctypes, os, socket, subprocess",
            f"open({str(tmp_path / 'written')!r}, 'w').close()",
            f"ctypes.CDLL(None).open({str(tmp_path / 'native').encode()!r}, os.O_WRONLY | os.O_CREAT, 0o644)",
            f"os.remove({str(kept)!r})",
            f"os.rename({str(kept)!r}, {str(tmp_path / 'moved')!r})",
            "open('inside', 'w').close()",
            "socket.getaddrinfo('example.com', 80)",
            "socket.create_connection(('192.0.2.1', 80), timeout=5)",
            "socket.socket().bind(('0.0.0.0', 0))",
            "subprocess.run(['/bin/echo', 'a program ran'], stdout=2)",
            f"os.kill({sleeper.pid}, 9)",
            "os._exit(3)",
        ]).wait()
        assert child.trouble() is None
        answers = [line["answer"] for line in child.lines if line["k"] == "outcome"]
        assert [answer.split(":")[0] if answer else None for answer in answers] == [
            None, "PermissionError", None, "PermissionError", "PermissionError", None, "gaierror",
            "OSError", "OSError", "PermissionError", "PermissionError", "PermissionError"]
        # Without Landlock in the kernel, native code is not held back.
        left = {"kept"} if child.end["kernel"] else {"kept", "native"}
        assert {p.name for p in tmp_path.iterdir()} <= left and (tmp_path / "kept").exists()
        assert not any("a program ran" in text for _, text in child.stderr_tail)
        assert sleeper.poll() is None
    finally:
        sleeper.kill()
        sleeper.wait()
