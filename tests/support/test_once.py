"""Once-only values made under the GIL (`support::Once`).

Several threads whose first uses meet each run their own maker, with no C++ lock held while
it runs (a maker that lets the GIL go must not hang the others); the first value to be
complete is the one every caller gets for good, and the others are dropped.
"""
import gc
import threading
import weakref

import pytest

from solvarin_probe import toolkit

THREADS = 4


class Token:
    def __init__(self, index):
        self.index = index


def race(use, threads=THREADS):
    """Runs `use(make)` on `threads` threads at once. Every maker waits for all the others
    to be inside theirs (a wait that lets the GIL go), then the makers finish in turn, the
    first thread's first. Returns what each use answered and weak references to every value
    made."""
    inside = threading.Barrier(threads, timeout=10)
    made, answers, failures = [], [None] * threads, []
    turns = [threading.Event() for _ in range(threads)]

    def worker(index):
        def make():
            inside.wait()
            if index:
                turns[index - 1].wait(10)
            token = Token(index)
            made.append(weakref.ref(token))
            return token

        try:
            answers[index] = use(make)
        except BaseException as failure:  # reported below
            failures.append(failure)
        finally:
            turns[index].set()

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(30)
    assert not any(w.is_alive() for w in workers), "a first use did not finish"
    assert not failures, failures
    return answers, made


def test_first_completed_value_is_kept_and_the_others_dropped():
    once = toolkit._Once()
    answers, made = race(once.get)
    assert len(made) == THREADS  # every maker ran, none waited on another
    assert all(answer is answers[0] for answer in answers)
    assert answers[0].index == 0
    kept = answers[0]
    del answers
    gc.collect()
    assert [ref() is not None for ref in made] == [True] + [False] * (THREADS - 1)
    assert once.get(lambda: pytest.fail("made again")) is kept


def test_failing_maker_keeps_nothing():
    once = toolkit._Once()

    def fail():
        raise ValueError("not yet")

    with pytest.raises(ValueError, match="not yet"):
        once.get(fail)
    token = Token(1)
    assert once.get(lambda: token) is token
    assert once.get(fail) is token


# The statics of each kind, raced in a fresh process (a static's first use happens once per
# process). With a C++ static there the second thread waits on the guard holding the GIL,
# which the first one's maker waits for: the child hangs until its timeout.
RACE_STATICS = """
    import gc, sys, threading, weakref
    from solvarin_probe import toolkit

    THREADS = 8
    inside = threading.Barrier(THREADS, timeout=10)
    made = {"object": [], "pair": [], "reference": []}
    answers = {kind: [None] * THREADS for kind in made}

    class Token:
        pass

    def maker(kind, wait):
        def make():
            if wait:
                inside.wait()
            token = Token()
            made[kind].append(weakref.ref(token))
            return token
        return make

    def worker(index):
        answers["object"][index] = toolkit.once_object(maker("object", True))
        answers["pair"][index] = toolkit.once_pair(maker("pair", True), maker("pair", False))
        answers["reference"][index] = toolkit.once_reference(maker("reference", True))

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for kind, got in answers.items():
        assert all(answer == got[0] for answer in got), kind
        assert len(made[kind]) == THREADS * (2 if kind == "pair" else 1), kind
    kept = {kind: got[0] for kind, got in answers.items()}
    del answers
    gc.collect()
    alive = {kind: sum(ref() is not None for ref in refs) for kind, refs in made.items()}
    assert alive == {"object": 1, "pair": 2, "reference": 1}, alive
    assert toolkit.once_object(None) is kept["object"]
    assert toolkit.once_pair(None, None) == kept["pair"]
    assert toolkit.once_reference(None) is kept["reference"]
    print("ok")
"""


def test_statics_raced_by_first_uses_that_let_the_gil_go(run_snippet):
    proc = run_snippet(RACE_STATICS, timeout=60)
    assert proc.stdout.strip() == "ok", proc.stderr
