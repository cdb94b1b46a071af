"""The odd-input sweep: nothing a caller passes may take the interpreter down.

Every module of build/modules.txt is imported in a child process (sweep_child.py), and its
functions, classes, methods, properties and protocol slots are called with a table of odd
values (odd_values.py; which value goes to which parameter is seeded, so a run repeats), on
instances made without __init__ and made by a working constructor call, with attributes
replaced by odd values, after close or stop, and from two threads at once (walker.py).
A child that dies of a signal, prints "Fatal Python error" or "terminate called", or ends
without finishing fails the module's test, naming the call it was making; a call given
bounded work that does not return within the child's time limit fails it too. After such a
failure the sweep goes on in a new child with the next unit of work, and the failing call
is run once more alone in a fresh child to see whether it reproduces on its own.

The children run side by side (WORKERS at a time), each in its own temporary folder with a
fresh HOME and working directory, confined to that folder (sandbox.py). The figures
(modules, callables, calls, the skip list with reasons) are printed (`pytest -s`) and
written to the summary file, SOLVARIN_SWEEP_REPORT or <build>/odd-input-sweep.txt.

SOLVARIN_LONG_SWEEP=1 gives every parameter every value of the table; SOLVARIN_SWEEP_SEED
chooses another seeded selection for the default run.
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
PACKAGE_ROOTS = [BUILD / "python", BUILD / "test_python"]
CHILD = HERE / "sweep_child.py"
PYTHON = "/usr/bin/python3"

MODULES = (BUILD / "modules.txt").read_text().split() if (BUILD / "modules.txt").exists() else []
LONG = os.environ.get("SOLVARIN_LONG_SWEEP") == "1"
SEED = int(os.environ.get("SOLVARIN_SWEEP_SEED", "0"))
WORKERS = min(8, os.cpu_count() or 1)
REPORT = Path(os.environ.get("SOLVARIN_SWEEP_REPORT", BUILD / "odd-input-sweep.txt"))

# The child's own limits (sweep_child.HANG_LIMIT and CRASH_LIMIT) and the grace after which
# the parent ends a child whose step is stuck where the child cannot interrupt it.
HANG_LIMIT, CRASH_LIMIT, GRACE = 20.0, 1.0, 15.0
# Children started for one module at most: past that, its remaining units are left out.
MAX_CHILDREN = 40

MIN_CALLS, MIN_CALLABLES = 50_000, 2_000

CRASH_MARKS = ("Fatal Python error", "terminate called")
# CPython's own abort when the interpreter exits while daemon threads write; the children
# leave with os._exit, so it should not occur, and it is no fault of the module if it does.
EXIT_ABORT = "_enter_buffered_busy"


class Child:
    """One child process: its progress lines read as they come, the tail of its error
    output, and the watchdog that ends it with SIGKILL when a step outlives its limit."""

    def __init__(self, modules, start_unit=0, poisoned=(), repro=None):
        self.folder = Path(tempfile.mkdtemp(prefix="solvarin-sweep-"))
        for name in ("home", "work", "tmp"):
            (self.folder / name).mkdir()
        command = [PYTHON, str(CHILD), "--root", str(self.folder), "--seed", str(SEED)]
        if LONG:
            command.append("--long")
        if start_unit:
            command += ["--start-unit", str(start_unit)]
        for key in poisoned:
            command += ["--poisoned", key]
        if repro is not None:
            path = self.folder / "work" / "repro.py"
            path.write_text("\n".join(repro) + "\n")
            command += ["--repro", str(path)]
        command += list(modules)
        env = {
            "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(self.folder / "home"),
            "TMPDIR": str(self.folder / "tmp"), "MPLBACKEND": "Agg", "PYTHONHASHSEED": "0",
            "PYTHONDONTWRITEBYTECODE": "1", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1",
            "PYTHONPATH": os.pathsep.join(str(p) for p in PACKAGE_ROOTS),
        }
        read_end, write_end = os.pipe()
        command[command.index("--root"):command.index("--root")] = ["--progress-fd",
                                                                      str(write_end)]
        self.process = subprocess.Popen(
            command, cwd=self.folder / "work", env=env, pass_fds=(write_end,),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        os.close(write_end)
        self.lines = []
        self.last_time = time.monotonic()
        self.stderr_tail = collections.deque(maxlen=400)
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
            for mark in CRASH_MARKS:
                if mark in line and EXIT_ABORT not in line:
                    self.marks.add(mark)

    def wait(self):
        while self.process.poll() is None:
            time.sleep(0.1)
            last = self.lines[-1] if self.lines else {"b": True}
            limit = (HANG_LIMIT if last.get("b", True) else CRASH_LIMIT) + GRACE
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
        """What went wrong, or None: the child ended normally, or was ended by the watchdog
        during a step given unbounded work."""
        status = self.process.returncode
        if self.marks:
            return " and ".join(sorted(self.marks)) + f" (exit status {status})"
        if self.killed:
            last = self.lines[-1] if self.lines else {"b": True}
            return f"hang: no answer within {HANG_LIMIT + GRACE:.0f} s" if last.get("b") else None
        if status < 0:
            return f"killed by signal {-status}"
        if status != 0 or self.end is None:
            return f"ended without finishing (exit status {status})"
        return None


def _reproduction(lines, failing):
    """The setup statements of the failing step's unit since its last import, and the
    step itself: a program that repeats the call."""
    context = []
    last_call = None
    for line in lines[:lines.index(failing) + 1]:
        if line["u"] != failing["u"]:
            context, last_call = [], None
        elif line["k"] == "setup":
            context = [line["s"]] if line["s"].startswith("import ") else context + [line["s"]]
            if line is failing:
                return context
        elif line["k"] == "call":
            last_call = line["s"]
    return context + ([last_call] if last_call else [])


class Failure:
    def __init__(self, module, child, trouble, line, repro):
        self.module = module
        self.trouble = trouble
        self.line = line
        self.repro = repro
        # What the child wrote from the failing step on.
        self.stderr = [text for at, text in child.stderr_tail if at >= line["t"] - 0.05][-25:]
        self.alone = None

    def describe(self):
        where = {"gc": "in the garbage collection after the unit's calls",
                 "import": "while importing the module",
                 "setup": "while setting up", "call": "in the call",
                 "hang": "in the call"}.get(self.line["k"], self.line["k"])
        text = [f"{self.trouble} {where} [{self.line['key']}]:",
                f"    {self.line['s'] or '(no statement)'}",
                "  reproduction (PYTHONPATH=<build>/python /usr/bin/python3 -c ...):"]
        text += [f"    {statement}" for statement in self.repro]
        if self.alone is not None:
            text.append(f"  alone in a fresh child: {self.alone}")
        if self.stderr:
            text += ["  error output from then on:"] + [f"    {line}" for line in self.stderr]
        return "\n".join(text)


class ModuleSweep:
    """The sweep of one module: children until its units are done."""

    def __init__(self, module):
        self.module = module
        self.failures = []
        self.calls = 0
        self.units = 0
        self.children = 0
        self.limits = 0
        self.callables = set()
        self.kernel = None
        self.skipped = {}
        self.unfinished = None
        self.finished = False
        self.seconds = 0.0

    def run(self):
        started = time.monotonic()
        start_unit, poisoned = 0, []
        while True:
            self.children += 1
            child = Child([self.module], start_unit, poisoned).wait()
            for line in child.lines:
                if line["k"] == "hang":
                    self.failures.append(Failure(self.module, child, "hang: the call ran past "
                                                 f"{HANG_LIMIT:.0f} s", line,
                                                 _reproduction(child.lines, line)))
            self._count(child)
            end = child.end
            trouble = child.trouble()
            if end is not None and trouble is None:
                self.finished = True
                break
            last = child.lines[-1] if child.lines else {"k": "import", "u": 0, "key": self.module,
                                                       "s": "", "b": True, "t": 0.0}
            if trouble is not None:
                self.failures.append(Failure(self.module, child, trouble, last,
                                             _reproduction(child.lines, last)))
            else:
                self.limits += 1
            if last["k"] == "import" or self.children >= MAX_CHILDREN:
                self.unfinished = f"stopped at unit {last['u']} [{last['key']}]"
                break
            # Go on with the next unit; a constructor that failed is left out from now on.
            poisoned.append(last["key"])
            start_unit = last["u"] + 1
        self.seconds = time.monotonic() - started
        return self

    def _count(self, child):
        for line in child.lines:
            if line["k"] == "call":
                self.calls += 1
                self.callables.add(line["c"])
        end = child.end
        if end is not None:
            self.units = end["units"]
            self.limits += end["limits"]
            self.kernel = end["kernel"]
            self.skipped = end["skipped"]

    def confirm(self):
        """Runs each failing call once more, alone, in a fresh child."""
        for failure in self.failures:
            if failure.line["k"] == "import" or not failure.repro:
                continue
            child = Child([], repro=failure.repro).wait()
            trouble = child.trouble()
            if trouble is None:
                hang = any(line["k"] == "hang" for line in child.lines)
                failure.alone = "the same hang" if hang else "no failure"
            else:
                last = [text for _, text in child.stderr_tail if text.strip()][-1:]
                failure.alone = trouble + "".join(f": {text.strip()}" for text in last)


@pytest.fixture(scope="session")
def sweep(request):
    """Runs the sweep over the modules whose tests are selected (all of them when the
    figures are checked), WORKERS children at a time, and writes the summary."""
    if not MODULES:
        pytest.fail(f"{BUILD / 'modules.txt'} is missing: build first (scripts/build)")
    here = Path(__file__).resolve()
    selected = set()
    for item in request.session.items:
        if Path(str(item.fspath)).resolve() != here:
            continue
        params = getattr(getattr(item, "callspec", None), "params", {})
        selected.update([params["module"]] if "module" in params else MODULES)
    modules = [m for m in MODULES if m in selected]
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(lambda m: ModuleSweep(m).run(), modules))
        list(pool.map(ModuleSweep.confirm, results))
    result = SweepResult({r.module: r for r in results}, time.monotonic() - started)
    summary = result.summary()
    print("\n" + summary)
    REPORT.write_text(summary + "\n")
    return result


class SweepResult:
    def __init__(self, modules, seconds):
        self.modules = modules
        self.seconds = seconds
        self.complete = set(modules) == set(MODULES)

    @property
    def calls(self):
        return sum(m.calls for m in self.modules.values())

    @property
    def callables(self):
        return set().union(*(m.callables for m in self.modules.values()))

    def summary(self):
        sweeps = self.modules.values()
        skipped = next((m.skipped for m in sweeps if m.skipped), {})
        failures = [f for m in sweeps for f in m.failures]
        kernel = {m.kernel for m in sweeps if m.kernel is not None}
        lines = [
            f"Odd-input sweep ({'long' if LONG else 'default'}, seed {SEED}) of {BUILD}:",
            f"  {len(self.modules)} modules, {len(self.callables)} callables, "
            f"{self.calls} calls in {sum(m.units for m in sweeps)} units, "
            f"{sum(m.children for m in sweeps)} children, {self.seconds:.0f} s "
            f"({WORKERS} at a time)",
            f"  calls given unbounded work that reached the {CRASH_LIMIT:.0f} s limit: "
            f"{sum(m.limits for m in sweeps)}",
            "  writes confined by the kernel (Landlock) as well as by the audit hook: "
            + ("yes" if kernel == {True} else "no" if kernel == {False} else "partly"),
            f"  failures: {len(failures)}",
            f"  skipped ({len(skipped)}):",
        ]
        lines += [f"    {pattern}: {reason}" for pattern, reason in skipped.items()]
        lines.append("  modules:")
        for m in sweeps:
            note = f", {len(m.failures)} failures" if m.failures else ""
            note += f", {m.unfinished}" if m.unfinished else ""
            lines.append(f"    {m.module}: {len(m.callables)} callables, {m.calls} calls, "
                         f"{m.seconds:.1f} s{note}")
        for failure in failures:
            lines += ["", f"FAILURE in {failure.module}: " + failure.describe()]
        return "\n".join(lines)


@pytest.mark.parametrize("module", MODULES)
def test_module_survives_odd_input(sweep, module):
    result = sweep.modules[module]
    problems = [f.describe() for f in result.failures]
    if result.unfinished:
        problems.append(f"the sweep of the module {result.unfinished}")
    if problems:
        pytest.fail("\n\n".join(problems), pytrace=False)


def test_sweep_covers_the_build(sweep):
    if not sweep.complete:
        pytest.skip("the figures are those of the whole sweep")
    assert sweep.calls >= MIN_CALLS
    assert len(sweep.callables) >= MIN_CALLABLES
    # Every module was imported and walked; those with no public callables have no units.
    assert [m.module for m in sweep.modules.values() if not m.finished and not m.failures] == []
