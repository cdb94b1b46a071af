"""The toolkit's allocation count (support::AllocationCount), through solvarin_probe.toolkit.

Each test that installs or replaces allocators runs in a child process of its own, so the
hook is seen arriving in a process that never had it, and tracemalloc's allocators leave no
trace in the test process."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
RAW, MEM, OBJ = 0, 1, 2


def run_child(body, env=None):
    """Runs `body` in a fresh interpreter with the built packages; returns its stdout."""
    code = "from solvarin_probe import toolkit as tk\n" + textwrap.dedent(body)
    paths = os.pathsep.join(str(BUILD / p) for p in ("python", "test_python"))
    answer = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120, env={**os.environ, "PYTHONPATH": paths, **(env or {})})
    assert answer.returncode == 0, answer.stderr[-2000:]
    return answer.stdout


def test_counts_what_each_domain_and_numpy_allocate():
    from solvarin_probe import toolkit as tk
    import numpy as np

    for make, size in [(lambda: bytearray(1 << 20), 1 << 20),        # object domain
                       (lambda: b"x" * (1 << 20), 1 << 20),           # object domain, bytes
                       (lambda: np.empty(1 << 18), 8 << 18),          # numpy's data memory
                       (lambda: np.zeros((512, 256)), 8 << 17),       # numpy's calloc
                       (lambda: [None] * (1 << 17), 8 << 17)]:        # a list's slots
        value, used, exceeded = tk.count_allocations(make, 1 << 30)
        assert not exceeded and size <= used < size + (64 << 10), (size, used)
        del value


def test_the_count_is_cumulative_and_refuses_past_its_limit():
    from solvarin_probe import toolkit as tk

    def build_and_free():
        for _ in range(100):
            bytearray(1 << 20)

    # Freed at once, built again: each counts.
    _, used, exceeded = tk.count_allocations(build_and_free, 1 << 30)
    assert not exceeded and used >= 100 << 20
    outcome, used, exceeded = tk.count_allocations(build_and_free, 10 << 20)
    assert exceeded and isinstance(outcome, MemoryError) and used > 10 << 20
    outcome, used, exceeded = tk.count_allocations(lambda: __import__("numpy").ones(1 << 22), 1 << 20)
    assert exceeded and isinstance(outcome, MemoryError)
    # A failure that the body swallows still ends the count: everything after it fails too.

    def swallow():
        for _ in range(1000):
            try:
                bytearray(1 << 20)
            except MemoryError:
                pass
        return "done"

    outcome, used, exceeded = tk.count_allocations(swallow, 4 << 20)
    assert exceeded and outcome == "done"
    # Outside the count nothing is refused, and an exception that is no MemoryError passes.
    assert len(bytearray(64 << 20)) == 64 << 20
    outcome, _, exceeded = tk.count_allocations(lambda: 1 / 0, 1 << 20)
    assert isinstance(outcome, ZeroDivisionError) and not exceeded


def test_other_threads_and_nested_domains_are_not_counted():
    from solvarin_probe import toolkit as tk
    import threading

    def elsewhere():
        worker = threading.Thread(target=lambda: [bytearray(1 << 20) for _ in range(50)])
        worker.start()
        worker.join()

    _, used, exceeded = tk.count_allocations(elsewhere, 8 << 20)
    assert not exceeded and used < 1 << 20
    # pymalloc takes a large block from the raw domain: counted once, not twice.
    _, used, _ = tk.count_allocations(lambda: bytearray(8 << 20), 1 << 30)
    assert 8 << 20 <= used < 9 << 20


def test_the_hook_is_put_back_on_top_when_a_profiler_comes_and_goes():
    out = run_child("""
        import tracemalloc
        on_top = lambda: [tk.allocation_hook_on_top(d) for d in range(3)]
        print(on_top())                                   # no count yet: no hook
        tk.count_allocations(lambda: None, 1)
        print(on_top())
        tracemalloc.start()                               # over the hook
        print(on_top())
        print(tk.count_allocations(lambda: bytearray(1 << 20), 1 << 30)[1] >= 1 << 20)
        print(on_top())
        tracemalloc.stop()          # restores what it found: the older layer, left idle
        print(on_top())
        tk.count_allocations(lambda: None, 1)             # which the next count takes up
        print(on_top())
        tracemalloc.start()
        tk.count_allocations(lambda: None, 1)
        tracemalloc.stop()                                # restores the hook it wrapped
        print(tk.count_allocations(lambda: bytearray(1 << 20), 1 << 20)[2], on_top())
        big = tk.count_allocations(lambda: bytearray(1 << 22), 1 << 30)[1]
        print(4 << 20 <= big < 5 << 20)                   # one layer counts, not two
    """)
    assert out.split("\n")[:-1] == [
        "[False, False, False]", "[True, True, True]", "[False, False, False]", "True",
        "[True, True, True]", "[False, False, False]", "[True, True, True]",
        "True [True, True, True]", "True"]


@pytest.mark.parametrize("malloc", ["debug", "malloc"])
def test_the_hook_wraps_the_interpreters_other_allocators(malloc):
    out = run_child("""
        import numpy as np
        print(tk.count_allocations(lambda: np.ones(1 << 20) .sum(), 1 << 20)[2],
              tk.count_allocations(lambda: len(bytearray(1 << 20)), 2 << 20)[:2][0])
    """, env={"PYTHONMALLOC": malloc})
    assert out == "True 1048576\n"


def test_the_numpy_handler_is_set_only_while_counting():
    from solvarin_probe import toolkit as tk
    import numpy as np

    name = np.core.multiarray.get_handler_name
    before = name()
    assert tk.count_allocations(name, 1 << 20)[0] == "solvarin_counted"
    assert name() == before
    # An array made in a count is freed through the handler it was made with, later.
    kept, _, _ = tk.count_allocations(lambda: np.arange(1 << 16), 1 << 30)
    assert name(kept) == "solvarin_counted" and kept.sum() == (1 << 16) * ((1 << 16) - 1) // 2
    del kept


def test_the_hook_costs_nothing_measurable_outside_a_count():
    """A loop of small allocations outside any count, before the hook is installed and after:
    the ratio of the best of 15 rounds each (printed; 1.09 on 2026-12-30); the bound only
    catches a hook that does real work outside a count. The hook, once
    installed, stays, so the two cannot alternate."""
    out = run_child("""
        import time
        def loop():
            best = float("inf")
            for _ in range(15):
                started = time.perf_counter()
                for i in range(200_000):
                    (i, i); [i]; {i: i}; str(i)
                best = min(best, time.perf_counter() - started)
            return best
        without = loop()
        tk.count_allocations(lambda: None, 1)
        hooked = loop()
        print(hooked / without)
    """)
    ratio = float(out)
    print(f"\nsmall allocations outside a count, hooked / without: {ratio:.3f}")
    assert ratio < 1.5
