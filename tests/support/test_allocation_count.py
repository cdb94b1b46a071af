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
MB = 1 << 20


def run_child(body, env=None):
    """Runs `body` in a fresh interpreter with the built packages; returns its stdout."""
    code = "from solvarin_probe import toolkit as tk\n" + textwrap.dedent(body)
    paths = os.pathsep.join(str(BUILD / p) for p in ("python", "test_python"))
    answer = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=240, env={**os.environ, "PYTHONPATH": paths, **(env or {})})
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


def grown_list():
    kept = []
    for _ in range(200_000):
        kept.append(None)
    return kept


def built_and_dropped():
    for _ in range(100):
        bytearray(1 << 20)


def grown_bytearray():
    block = bytearray(1 << 20)
    for _ in range(7):
        block.extend(bytes(1 << 20))  # reallocated in place or moved, the old block let go
    return block


def shrunk_bytearray():
    block = bytearray(8 << 20)
    del block[1 << 20:]
    return block


def grown_array():
    import numpy as np
    array = np.ones(1 << 17)  # 1 MiB
    array.resize(1 << 20, refcheck=False)  # 8 MiB, through the handler's realloc
    return array


def nested_records():
    return [{"shot": i, "state": i % 2, "p": 0.5} for i in range(20_000)]


# (body, what it holds at its end: at least, at most; the most it held at once: at most)
HELD = [
    (grown_list, 1.5 * MB, 1.9 * MB, 2.1 * MB),             # slots of the last size, not their sum
    (built_and_dropped, 0, 64 << 10, 1.1 * MB),             # each freed before the next
    (grown_bytearray, 8 * MB, 8.1 * MB, 9.2 * MB),          # new size less old, at each step
    (shrunk_bytearray, 1 * MB, 1.1 * MB, 8.1 * MB),
    (grown_array, 8 * MB, 8.1 * MB, 9.2 * MB),              # numpy's realloc
    (nested_records, 4 * MB, 8 * MB, 8 * MB),
]


@pytest.mark.parametrize("body, least, most, peak_most", HELD, ids=[h[0].__name__ for h in HELD])
def test_the_count_is_what_the_body_holds_not_what_passed_through(body, least, most, peak_most):
    from solvarin_probe import toolkit as tk

    value, used, peak, exceeded = tk.count_held(body, 1 << 30)
    assert not exceeded and least <= used <= most and used <= peak <= peak_most, (used, peak)
    # Within a limit just over the peak it still passes: nothing it let go is charged.
    again, used_again, _, exceeded = tk.count_held(body, int(peak * 1.05) + (256 << 10))
    assert not exceeded and not isinstance(again, MemoryError), (peak, used_again)
    del value, again


def test_a_count_refuses_what_would_be_held_past_its_limit():
    from solvarin_probe import toolkit as tk
    import numpy as np

    kept = []
    outcome, used, peak, exceeded = tk.count_held(lambda: [kept.append(bytearray(MB)) for _ in range(100)],
                                                  10 * MB)
    assert exceeded and isinstance(outcome, MemoryError) and used <= 10 * MB < peak <= 11 * MB
    assert 9 <= len(kept) <= 10
    kept.clear()
    outcome, _, peak, exceeded = tk.count_held(lambda: np.ones(1 << 22), MB)
    assert exceeded and isinstance(outcome, MemoryError) and peak >= 32 * MB

    # A failure that the body swallows still ends the count: everything after it fails too,
    # even once it has let go of what it held.
    def swallow():
        held, failed = [], 0
        for _ in range(1000):
            try:
                held.append(bytearray(MB))
            except MemoryError:
                held.clear()
                failed += 1
        return failed

    failed, _, _, exceeded = tk.count_held(swallow, 4 * MB)
    assert exceeded and failed > 990
    # Outside the count nothing is refused, and an exception that is no MemoryError passes.
    assert len(bytearray(64 * MB)) == 64 * MB
    outcome, _, _, exceeded = tk.count_held(lambda: 1 / 0, MB)
    assert isinstance(outcome, ZeroDivisionError) and not exceeded


def test_blocks_the_body_did_not_make_are_neither_added_nor_taken_off():
    from solvarin_probe import toolkit as tk

    # Freed inside the count: no credit for more.
    outside = [bytearray(64 * MB)]
    outcome, used, _, exceeded = tk.count_held(lambda: (outside.pop(), bytearray(32 * MB))[1], 9 * MB)
    assert exceeded and isinstance(outcome, MemoryError) and not outside
    outside = [bytearray(64 * MB)]
    outcome, used, _, exceeded = tk.count_held(lambda: (outside.pop(), bytearray(8 * MB))[1], 9 * MB)
    assert not exceeded and 8 * MB <= used < 8 * MB + (64 << 10)
    # Reallocated inside the count: its whole new size is the body's, and comes off when freed.
    foreign = bytearray(4 * MB)
    _, used, _, exceeded = tk.count_held(lambda: foreign.extend(bytes(MB)), 64 * MB)
    assert not exceeded and 5 * MB <= used < 5 * MB + (64 << 10)
    _, used, _, exceeded = tk.count_held(lambda: foreign.__init__(), 64 * MB)
    assert not exceeded and used < 64 << 10


def test_count_allocation_is_a_charge_held_for_the_count():
    from solvarin_probe import toolkit as tk

    assert tk.count_charge(3 * MB, 4 * MB) == (True, 3 * MB, False)
    assert tk.count_charge(5 * MB, 4 * MB)[0::2] == (False, True)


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


def test_the_hook_stays_in_the_chain_when_a_profiler_comes_and_goes():
    out = run_child("""
        import tracemalloc
        on_top = lambda: [tk.allocation_hook_on_top(d) for d in range(3)]
        print(on_top())                                   # no count yet: no hook
        tk.count_allocations(lambda: None, 1)
        print(on_top())                   # it leaves with the count; raw is never hooked
        tracemalloc.start()
        print(tk.count_allocations(lambda: bytearray(1 << 20), 1 << 30)[1] >= 1 << 20)
        print(on_top())                   # one over the profiler, which stays from now on
        tracemalloc.stop()                # restores what it found: the interpreter's own
        print(on_top())
        tk.count_allocations(lambda: None, 1)   # the hook back, at the bottom of the chain
        print(on_top())
        tracemalloc.start()
        tk.count_allocations(lambda: None, 1)
        tracemalloc.stop()                                # restores the layers it wrapped
        print(tk.count_allocations(lambda: bytearray(1 << 20), 1 << 20)[2], on_top())
        big = tk.count_allocations(lambda: bytearray(1 << 22), 1 << 30)[1]
        print(4 << 20 <= big < 5 << 20)                   # one layer counts, not two
        print([tk.allocation_hook_layers(d) for d in range(3)])
    """)
    assert out.split("\n")[:-1] == [
        "[False, False, False]", "[False, False, False]", "True",
        "[False, True, True]", "[False, False, False]", "[False, True, True]",
        "True [False, True, True]", "True", "[0, 2, 2]"]


def test_layers_are_made_once_for_each_allocator_they_wrap():
    """A profiler started and stopped around counts, 200 times: the slots of the hook's table
    stay at what the distinct allocators need."""
    out = run_child("""
        import tracemalloc
        for _ in range(200):
            tracemalloc.start()
            tk.count_allocations(lambda: bytearray(1 << 16), 1 << 30)
            tracemalloc.stop()
            tk.count_allocations(lambda: bytearray(1 << 16), 1 << 30)
        print([tk.allocation_hook_layers(d) for d in range(3)])
    """)
    assert all(made <= 2 for made in map(int, out.strip(" []\n").split(",")))


# Another thread starts and stops tracemalloc throughout the counts.
TOGGLING = """
    import threading, time, tracemalloc
    def toggle(stop):
        while not stop.is_set():
            tracemalloc.start()
            time.sleep(0.0005)
            tracemalloc.stop()
            time.sleep(0.0005)
    def toggling():
        stop = threading.Event()
        toggler = threading.Thread(target=toggle, args=(stop,))
        toggler.start()
        return lambda: (stop.set(), toggler.join())
    def body(count):
        kept = []
        for _ in range(count):
            kept.append(bytearray(1 << 20))
            time.sleep(0.0002)          # lets the toggling thread run inside the count
        return len(kept)
    over = lambda: tk.count_held(lambda: body(100), int(10.5 * (1 << 20)))
    within = lambda: tk.count_held(lambda: body(30), 1 << 30)
"""


def test_a_profiler_toggled_by_another_thread_never_blinds_the_count():
    out = run_child(TOGGLING + """
    # A process whose allocators never changed: the hook comes and goes with each count, and
    # the profiler may start while it is out of the chain. Nothing over its limit passes.
    tk.count_allocations(lambda: None, 1)
    stop = toggling()
    print(sum(over()[3] for _ in range(20)))
    stop()
    # Once a profiler has come and gone, the hook stays at the bottom of the chain, under
    # every profiler started after it: every count counts what its body holds.
    tracemalloc.start(); tk.count_allocations(lambda: None, 1); tracemalloc.stop()
    tk.count_allocations(lambda: None, 1)
    stop = toggling()
    refused = [over() for _ in range(20)]
    counted = [within() for _ in range(20)]
    stop()
    print(sum(r[3] and r[2] > 10 << 20 for r in refused),
          sum(30 << 20 <= c[2] < 31 << 20 and not c[3] for c in counted))
    """)
    assert out.split("\n")[:-1] == ["20", "20 20"], out


def test_the_collectors_work_is_not_the_counts():
    out = run_child("""
        import gc
        failures = []
        def callback(phase, info):
            try:
                block = bytearray(24 << 20)
                del block
            except MemoryError as error:
                failures.append(error)
        class Finalized:
            def __init__(self): self.cycle = self
            def __del__(self):
                try:
                    failures.append(len(bytearray(24 << 20)) and None)
                except MemoryError as error:
                    failures.append(error)
        def containers():
            made = gc.collect(0) * 0       # and the collections its allocations bring
            return [[] for _ in range(20000)]
        gc.callbacks.insert(0, callback)   # before the count's own, which takes the ends
        answers = []
        for _ in range(20):
            Finalized()
            answers.append(tk.count_held(containers, 8 << 20))
        print(sum(not a[3] and len(a[0]) == 20000 for a in answers), len(failures) - failures.count(None))
        gc.callbacks.remove(callback)
        print(gc.callbacks)                              # the count's own leave with it
    """)
    assert out.split("\n")[:-1] == ["20 0", "[]"]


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


@pytest.mark.parametrize("malloc", ["debug", "malloc"])
def test_the_hook_wraps_the_interpreters_other_allocators(malloc):
    out = run_child("""
        import numpy as np
        print(tk.count_allocations(lambda: np.ones(1 << 20) .sum(), 1 << 20)[2],
              tk.count_allocations(lambda: len(bytearray(1 << 20)), 2 << 20)[:2][0],
              tk.count_held(lambda: [bytes(100) for _ in range(100_000)] and None, 1 << 30)[1] < 1 << 16)
    """, env={"PYTHONMALLOC": malloc})
    assert out == "True 1048576 True\n"


def test_the_hook_costs_nothing_measurable_outside_a_count():
    """A loop of small allocations outside any count, before the first count and after it:
    the ratio of the best of 15 rounds each (printed). Outside a count the memory and object
    domains run without the hook, so the bound only catches one left in place."""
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
        print([tk.allocation_hook_on_top(d) for d in (1, 2)])
        hooked = loop()
        print(hooked / without)
    """)
    on_top, ratio = out.split("\n")[:2]
    print(f"\nsmall allocations outside a count, after / before the first count: {float(ratio):.3f}")
    assert on_top == "[False, False]" and float(ratio) < 1.5


def test_a_second_limit_bounds_what_passed_through():
    from solvarin_probe import toolkit as tk

    # Built and let go 100 times: 1 MiB held at most, 100 MiB passed through.
    _, used, peak, exceeded, passed = tk.count_within(built_and_dropped, 1 << 30, 1 << 30)
    assert not exceeded and peak < 1.1 * MB and 100 * MB <= passed < 101 * MB
    outcome, _, peak, exceeded, passed = tk.count_within(built_and_dropped, 1 << 30, 20 * MB)
    assert exceeded and isinstance(outcome, MemoryError) and peak < 1.1 * MB and passed <= 20 * MB


def test_a_running_profiler_is_not_charged_to_the_count():
    """tracemalloc keeps a trace of each block in memory of the raw domain, which the count
    does not see: the same body holds the same under it."""
    out = run_child("""
        import pickle, tracemalloc
        data = pickle.dumps([{"shot": i, "state": i % 2} for i in range(20_000)])
        plain = tk.count_held(lambda: pickle.loads(data), 1 << 30)[2]
        tracemalloc.start()
        traced = tk.count_held(lambda: pickle.loads(data), 1 << 30)[2]
        tracemalloc.stop()
        print(plain, traced)
    """)
    plain, traced = map(int, out.split())
    assert abs(traced - plain) < 0.02 * plain, (plain, traced)
