"""The frame every benchmark under bench/ is written in, and what `bench/run` reads back.

A benchmark module describes its paths on a `Bench` and ends with

    if __name__ == "__main__":
        harness.main(build)          # build() -> Bench, called once the module is loaded

A path is one hot path of the project timed against its peer, the code a user would write
for the same job: a name, the project's callable, the peer's callable, a check that their
outputs are equal, and an optional untimed setup run before each timed call. The two take
turns (ours, peer, ours, ...), each side's best of the rounds counts (at least 5; short paths
go on for more within a time budget), and the outputs of the first round are checked. Benchmarks whose phases build on each other (a store filled, then
read) time a whole round of phases per side (`Bench.phases`); those that alternate blocks of
work themselves report their samples (`Bench.samples`).

`harness.SMOKE` is true under `bench/run --smoke` (or `--smoke` given to the file): inputs
come from `harness.size(full, smoke)`, every path runs once, outputs are still checked and
no floor applies. A file run on its own prints its table with the floors of
bench/floors.toml and exits non-zero when one is missed or an answer differs; `bench/run`
runs every file in a process of its own and gathers the report written to `--report FILE`.
"""
import atexit
import gc
import json
import math
import os
import shutil
import sys
import tempfile
import time
import tomllib
import traceback
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
sys.path.insert(0, str(ROOT / "tests" / "tools"))
import virtual_display  # noqa: E402
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
FLOORS_FILE = BENCH_DIR / "floors.toml"
SMOKE = os.environ.get("BENCH_SMOKE") == "1" or "--smoke" in sys.argv
ROUNDS = 5  # the least number of rounds of a full run
# Past its rounds, a path whose rounds are short goes on alternating while both sides together
# have taken less than EXTRA_SECONDS, up to MAX_ROUNDS: the best of many short rounds is
# steadier than the best of five, and long paths keep their count.
EXTRA_SECONDS = 1.5
MAX_ROUNDS = 25

if str(BUILD / "python") not in sys.path:
    sys.path.insert(0, str(BUILD / "python"))

OURS_PER_PEER = "ours/peer"  # the ratio of a path timed as project time / peer time
PEER_PER_OURS = "peer/ours"  # the default: peer time / project time, higher is better


def size(full, smoke):
    """The input size of a full run, or the small one of a smoke run."""
    return smoke if SMOKE else full


_exit_hooks = []


def at_exit(fn):
    """Runs `fn` when this process ends, by `main` or a plain exit (once)."""
    pid, done = os.getpid(), []

    def hook():
        if os.getpid() == pid and not done:
            done.append(True)
            fn()

    _exit_hooks.append(hook)
    atexit.register(hook)


def home(prefix):
    """A new temporary folder made HOME for this process, removed when it exits."""
    folder = scratch(prefix)
    os.environ["HOME"] = folder
    return folder


def scratch(prefix):
    """A temporary folder removed when this process exits."""
    folder = tempfile.mkdtemp(prefix=prefix)
    at_exit(lambda: shutil.rmtree(folder, ignore_errors=True))
    return folder


def timed(fn, *args):
    """(seconds, output) of one call."""
    start = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - start, out


def timed_clean(fn, *args):
    """(seconds, output) of one call after a full collection."""
    gc.collect()
    return timed(fn, *args)


def timed_nogc(fn, *args):
    """(seconds, output) of one call after a full collection, with the collector off."""
    gc.collect()
    gc.disable()
    try:
        return timed(fn, *args)
    finally:
        gc.enable()


def repeat(fn, count):
    """`fn` called `count` times; the last output. For paths whose single call is too short to
    time: both sides loop alike."""
    out = None
    for _ in range(count):
        out = fn()
    return out


def equal(a, b):
    """Deep equality of plain data and numpy arrays (same dtype, shape and values, NaN equal to
    NaN). Returns None when equal, else the first difference as text."""
    return _difference(a, b, "output")


def _difference(a, b, where):
    try:
        import numpy as np
    except ImportError:  # pragma: no cover
        np = None
    if np is not None and (isinstance(a, np.ndarray) or isinstance(b, np.ndarray)):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)):
            return f"{where}: {type(a).__name__} against {type(b).__name__}"
        if a.dtype != b.dtype or a.shape != b.shape:
            return f"{where}: {a.dtype}{a.shape} against {b.dtype}{b.shape}"
        nan = a.dtype.kind in "fc"
        if not np.array_equal(a, b, equal_nan=nan):
            return f"{where}: the arrays' values differ"
        return None
    if isinstance(a, dict) and isinstance(b, dict):
        if list(a) != list(b):
            return f"{where}: keys {list(a)[:8]} against {list(b)[:8]}"
        for key in a:
            found = _difference(a[key], b[key], f"{where}[{key!r}]")
            if found:
                return found
        return None
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        if type(a) is not type(b) or len(a) != len(b):
            return f"{where}: {type(a).__name__} of {len(a)} against {type(b).__name__} of {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            found = _difference(x, y, f"{where}[{i}]")
            if found:
                return found
        return None
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return None
    if a != b:
        return f"{where}: {_short(a)} against {_short(b)}"
    return None


def _short(value):
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def verdict(check, ours, peer):
    """None when the check passes, else the difference as text."""
    try:
        result = check(ours, peer)
    except AssertionError as e:
        return str(e) or "the outputs differ"
    if result is None or result is True:
        return None
    if result is False:
        return "the outputs differ"
    return str(result)


class _Group:
    """A timing unit: one or several paths measured together."""

    def __init__(self, names, run, labels, senses):
        self.names, self.run, self.labels, self.senses = names, run, labels, senses


class Bench:
    def __init__(self, file):
        self.name = Path(file).resolve().relative_to(BENCH_DIR).as_posix()
        self.groups = []
        self.notes = []
        self.cleanups = []

    # ---- describing paths --------------------------------------------------------------

    def path(self, name, ours, peer, *, peer_label, check=equal, rounds=ROUNDS, setup=None,
             sense=PEER_PER_OURS, gc_off=False):
        """One path: `ours()` and `peer()` timed in turn. `setup(side)` (side "ours" or
        "peer") runs untimed before each call. The cyclic collector runs before each call, so
        that neither side pays for the other's garbage; `gc_off` keeps it off during the call,
        as timeit has it."""

        def one(side, fn):
            if setup is not None:
                setup(side)
            return {name: (timed_nogc if gc_off else timed_clean)(fn)}

        def run(rounds_):
            return _alternate([name], lambda: one("ours", ours), lambda: one("peer", peer),
                              {name: check}, rounds_)

        self.groups.append(_Group([name], lambda: run(rounds), {name: peer_label},
                                  {name: sense}))

    def phases(self, names, ours, peer, *, peer_label, check=equal, rounds=ROUNDS, senses=None):
        """Paths that build on each other: `ours()` and `peer()` each run one round of all of
        them and return {name: (seconds, output)}. `check` and `peer_label` may be dicts by
        name."""
        checks = check if isinstance(check, dict) else {n: check for n in names}
        labels = peer_label if isinstance(peer_label, dict) else {n: peer_label for n in names}
        senses = {n: (senses or {}).get(n, PEER_PER_OURS) for n in names}
        self.groups.append(_Group(list(names), lambda: _alternate(names, ours, peer, checks, rounds),
                                  labels, senses))

    def samples(self, names, run, *, peer_label, senses=None):
        """Paths whose rounds the benchmark alternates itself: `run()` returns {name: (ours
        seconds list, peer seconds list, difference or None)}."""
        labels = peer_label if isinstance(peer_label, dict) else {n: peer_label for n in names}
        senses = {n: (senses or {}).get(n, PEER_PER_OURS) for n in names}

        def measured():
            out = {}
            for name, (ours, peer, differs) in run().items():
                out[name] = {"ours": min(ours), "peer": min(peer), "rounds": min(len(ours), len(peer)),
                             "differs": differs}
            return out

        self.groups.append(_Group(list(names), measured, labels, senses))

    def note(self, text):
        """A line printed under the table (a cost worth knowing beside a ratio)."""
        self.notes.append(text)

    def cleanup(self, fn):
        """Run `fn` once the benchmark ends, whatever happened."""
        self.cleanups.append(fn)
        return fn

    # ---- running -----------------------------------------------------------------------

    def run(self):
        """Runs every path; returns the report (a dict ready for JSON)."""
        started = time.perf_counter()
        paths, error = [], None
        try:
            for group in self.groups:
                measured = group.run()
                for name in group.names:
                    m = measured[name]
                    paths.append(_path_record(name, group.labels[name], group.senses[name], m))
        except BaseException:  # the report says what broke; bench/run counts it as failed
            error = traceback.format_exc()
        finally:
            for fn in reversed(self.cleanups):
                try:
                    fn()
                except Exception:
                    error = (error or "") + traceback.format_exc()
        return {"benchmark": self.name, "paths": paths, "notes": self.notes, "error": error,
                "seconds": time.perf_counter() - started, "smoke": SMOKE}


def _alternate(names, ours, peer, checks, rounds):
    """Rounds of ours() then peer(), each returning {name: (seconds, output)}; the best time
    per side and name, and the check of the first round's outputs. Past `rounds` (at least
    ROUNDS), more rounds while the path has taken less than EXTRA_SECONDS, up to MAX_ROUNDS."""
    rounds = 1 if SMOKE else max(rounds, ROUNDS)
    best = {n: {"ours": math.inf, "peer": math.inf, "rounds": rounds, "differs": None}
            for n in names}
    started = time.perf_counter()
    round_ = 0
    while round_ < rounds or (not SMOKE and round_ < MAX_ROUNDS and
                              time.perf_counter() - started < EXTRA_SECONDS):
        mine = ours()
        for n in names:
            best[n]["ours"] = min(best[n]["ours"], mine[n][0])
        if round_:
            mine = None  # dropped before the peer runs, as outside the clock
        theirs = peer()
        for n in names:
            best[n]["peer"] = min(best[n]["peer"], theirs[n][0])
        if round_ == 0:
            for n in names:
                best[n]["differs"] = verdict(checks[n], mine[n][1], theirs[n][1])
        mine = theirs = None
        round_ += 1
    for n in names:
        best[n]["rounds"] = round_
    return best


def _path_record(name, label, sense, m):
    ours, peer = m["ours"], m["peer"]
    if sense == OURS_PER_PEER:
        ratio = ours / peer if peer > 0 else math.inf
    else:
        ratio = peer / ours if ours > 0 else math.inf
    return {"path": name, "peer": label, "ours": ours, "theirs": peer, "sense": sense,
            "ratio": ratio, "rounds": m["rounds"], "differs": m["differs"]}


# ---- floors and the table ----------------------------------------------------------------

PARITY_FLOOR = 0.9  # the floor of a parity path: it guards only the glue around the work


class Floor:
    """One entry of the floors table: '>= x' or '<= x', and whether the path is at parity
    (its two sides run the same SQLite statements or system calls; ours adds only the glue,
    so its ratio moves with this machine's noise and the floor guards against a regression of
    the glue: PARITY_FLOOR, as the table writes it)."""

    def __init__(self, op, value, parity=False):
        self.op, self.value, self.parity = op, value, parity

    def holds(self, ratio):
        return ratio >= self.value if self.op == ">=" else ratio <= self.value

    def text(self):
        return f"{self.op} {self.value:g}" + (" parity" if self.parity else "")


def load_floors(path=FLOORS_FILE):
    """{benchmark file: {path name: Floor}} from the floors table."""
    with open(path, "rb") as f:
        table = tomllib.load(f)
    floors = {}
    for benchmark, entries in table.items():
        floors[benchmark] = {}
        for name, text in entries.items():
            words = str(text).split()
            parity = words[2:] == ["parity"]
            valid = len(words) == 2 or parity
            op, value = (words + ["", ""])[:2]
            try:
                number = float(value)
            except ValueError:
                valid = False
            if not valid or op not in (">=", "<="):
                raise ValueError(f"{Path(path).name}: [{benchmark}] {name!r}: a floor is "
                                 f"'>= x' or '<= x', maybe followed by 'parity', not {text!r}")
            if parity and (op, number) != (">=", PARITY_FLOOR):
                raise ValueError(f"{Path(path).name}: [{benchmark}] {name!r}: a parity path's "
                                 f"floor is '>= {PARITY_FLOOR:g} parity', not {text!r}")
            floors[benchmark][name] = Floor(op, number, parity)
    return floors


def _judge(p, floor, smoke):
    """(result, failed) of one measured path against its floor."""
    if p["differs"]:
        return "DIFFERS: " + p["differs"], True
    if not smoke and p["rounds"] < ROUNDS:
        return f"ERROR: {p['rounds']} rounds, fewer than {ROUNDS}", True
    if smoke:
        return "ran", False
    if floor is None:
        return "info", False
    if (floor.op == ">=") != (p["sense"] == PEER_PER_OURS):
        return f"BAD FLOOR: '{floor.op}' on a {p['sense']} ratio", True
    if floor.holds(p["ratio"]):
        return "held", False
    return "MISSED", True


def missed_floors(report, floors):
    """The paths of a full run's report that missed their floor (and nothing worse)."""
    own = floors.get(report["benchmark"], {})
    return [p["path"] for p in report["paths"]
            if _judge(p, own.get(p["path"]), False) == ("MISSED", True)]


def verdicts(report, floors, smoke=False, again=None):
    """Rows (benchmark, path, peer, ours, theirs, ratio, floor, result) of one benchmark's
    report and the number of failures (missed floors, differing answers, errors, floors
    naming a path the benchmark does not have). `again`: the report of the file run once
    more on its own after a missed floor; a path then misses only when both runs miss, and
    its row gives both ratios (and the second run's times)."""
    name = report["benchmark"]
    own = {} if smoke else floors.get(name, {})
    second = {p["path"]: p for p in (again or {}).get("paths", [])}
    rows, failures = [], 0
    seen = set()
    for p in report["paths"]:
        seen.add(p["path"])
        floor = own.get(p["path"])
        result, failed = _judge(p, floor, smoke)
        ratio = _ratio_text(p, floor)
        ours, theirs = p["ours"], p["theirs"]
        if result == "MISSED" and again is not None:
            q = second.get(p["path"])
            if q is None:
                result = "MISSED (no second run)"
            else:
                again_result, again_failed = _judge(q, floor, smoke)
                ratio = f"{ratio}, again {_ratio_text(q, floor)}"
                ours, theirs = q["ours"], q["theirs"]
                if again_result == "held":
                    result, failed = "held on its own (first run missed)", False
                elif again_result == "MISSED":
                    result = "MISSED in both runs"
                else:
                    result = "MISSED; again: " + again_result
        failures += failed
        rows.append((name, p["path"], p["peer"], ours, theirs, ratio,
                     floor.text() if floor else "", result))
    if report["error"]:
        rows.append((name, "(the benchmark failed)", "", None, None, "", "",
                     "ERROR: " + report["error"].strip().splitlines()[-1]))
        failures += 1
    elif not smoke:
        for missing in sorted(set(own) - seen):
            rows.append((name, missing, "", None, None, "", "", "ERROR: no such path"))
            failures += 1
    if again is not None and again.get("error"):
        rows.append((name, "(its second run failed)", "", None, None, "", "",
                     "ERROR: " + again["error"].strip().splitlines()[-1]))
    return rows, failures


def _ratio_text(p, floor=None):
    """The ratio with three decimals (two from 10 up), and more while that text would read
    as the floor itself: a reader sees on which side of the floor it fell."""
    suffix = " (ours/peer)" if p["sense"] == OURS_PER_PEER else ""
    ratio = p["ratio"]
    if math.isinf(ratio) or math.isnan(ratio):
        return f"{ratio}{suffix}"
    digits = 2 if abs(ratio) >= 10 else 3
    if floor is not None:
        while digits < 9 and ratio != floor.value and \
                f"{ratio:.{digits}f}" == f"{floor.value:.{digits}f}":
            digits += 1
    return f"{ratio:.{digits}f}{suffix}"


def _seconds(value):
    if value is None:
        return ""
    if value >= 1:
        return f"{value:.2f} s"
    if value >= 1e-3:
        return f"{value * 1e3:.3g} ms"
    return f"{value * 1e6:.3g} us"


HEADER = ("benchmark", "path", "peer", "ours", "peer time", "ratio", "floor", "result")


def format_table(rows, markdown=False):
    cells = [HEADER] + [(r[0], r[1], r[2], _seconds(r[3]), _seconds(r[4]), r[5], r[6], r[7])
                        for r in rows]
    if markdown:
        lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
        lines += ["| " + " | ".join(c.replace("|", "\\|") for c in row) + " |" for row in cells[1:]]
        return "\n".join(lines)
    widths = [max(len(row[i]) for row in cells) for i in range(len(HEADER) - 1)]
    lines = []
    for row in cells:
        lines.append("  ".join(c.ljust(w) for c, w in zip(row, widths)) + "  " + row[-1])
    lines.insert(1, "  ".join("-" * w for w in widths) + "  " + "-" * 6)
    return "\n".join(lines)


LEGEND = ("ratio: peer time / our time (floor '>= x'), or our time / peer time where marked "
          "(floor '<= x'); best of the alternating rounds of each side. 'parity': both sides "
          "run the same statements or system calls, ours adds the glue; its floor is "
          f"{PARITY_FLOOR:g}. A file with a missed floor runs once more on its own; a floor "
          "is missed only when both runs miss it ('again': the second run's ratio and times).")


# ---- an X display for the window benchmarks --------------------------------------------

def ensure_display():
    """A display for a window benchmark run on its own: Xvfb when DISPLAY is unset."""
    if os.environ.get("DISPLAY"):
        return
    server = virtual_display.start_xvfb()
    at_exit(lambda: virtual_display.stop_xvfb(server))


# ---- the entry point of a benchmark file --------------------------------------------------

def main(build):
    """Builds the Bench, runs it, then writes the report (`--report FILE`) or prints the
    table with the floors; exits non-zero on a missed floor, a differing answer or an error."""
    args = sys.argv[1:]
    report_path = None
    if "--report" in args:
        report_path = args[args.index("--report") + 1]
    try:
        bench = build()
    except BaseException:
        report = {"benchmark": Path(sys.argv[0]).resolve().relative_to(BENCH_DIR).as_posix(),
                  "paths": [], "notes": [], "error": traceback.format_exc(), "seconds": 0,
                  "smoke": SMOKE}
    else:
        report = bench.run()
    if report_path:
        Path(report_path).write_text(json.dumps(report))
        status = 0
    else:
        rows, failures = verdicts(report, {} if SMOKE else load_floors(), smoke=SMOKE)
        print(format_table(rows))
        for note in report["notes"]:
            print("note:", note)
        if report["error"]:
            print(report["error"], file=sys.stderr)
        status = 1 if failures else 0
    sys.stdout.flush()
    sys.stderr.flush()
    for hook in reversed(_exit_hooks):
        hook()
    # Servers of some benchmarks run in threads nobody stops: leave without waiting for them.
    os._exit(status)
