import functools
import threading
import time

import pytest

from solvarin_client.utils.retry_decorator import retry_on_failure


@pytest.fixture
def sleeps(monkeypatch):
    """The pauses the test's own thread asks for; other threads (a daemon thread an earlier
    test left running) still sleep for real, so they neither spin nor show up here."""
    recorded, real_sleep, test_thread = [], time.sleep, threading.get_ident()

    def sleep(seconds):
        if threading.get_ident() == test_thread:
            recorded.append(seconds)
        else:
            real_sleep(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    return recorded


def flaky(outcomes):
    """A function that raises or returns the given outcomes in turn, recording its calls."""
    calls = []

    def func(*args, **kwargs):
        calls.append((args, kwargs))
        outcome = outcomes[min(len(calls), len(outcomes)) - 1]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    func.calls = calls
    return func


def test_always_failing_function_and_identity_and_method_binding(sleeps):
    errors = []

    def original(x, *, y=0):
        """Docs of the function."""
        errors.append(ValueError("boom"))
        raise errors[-1]

    always_fails = retry_on_failure(max_retries=3, delay=1)(original)

    with pytest.raises(RuntimeError) as err:
        always_fails(1, y=2)
    assert len(errors) == 3
    assert sleeps == [1, 2]
    assert err.value.args == (errors[-1],)
    assert err.value.args[0] is errors[2]
    assert err.value.__context__ is errors[2]
    assert err.value.__cause__ is None
    assert str(err.value) == "boom"

    assert always_fails.__name__ == "original"
    assert always_fails.__doc__ == "Docs of the function."
    assert always_fails.__wrapped__ is original

    class Client:
        def __init__(self):
            self.seen = []

        @retry_on_failure(max_retries=3, delay=1)
        def save(self, value):
            self.seen.append(value)
            return value * 2

    client = Client()
    assert client.save(21) == 42
    assert client.seen == [21]


@pytest.mark.parametrize("max_retries, delay, outcomes, calls, pauses, result", [
    (3, 1, [5], 1, [], 5),
    (3, 1, [ValueError(), KeyError(), 5], 3, [1, 2], 5),
    (4, 0.5, [OSError()] * 3 + ["ok"], 4, [0.5, 1.0, 1.5], "ok"),
    (0, 1, [5], 0, [], None),
    (-2, 1, [5], 0, [], None),
])
def test_calls_pauses_and_result(sleeps, max_retries, delay, outcomes, calls, pauses, result):
    func = flaky(outcomes)
    wrapped = retry_on_failure(max_retries, delay)(func)
    assert wrapped("a", key="b") == result
    assert func.calls == [(("a",), {"key": "b"})] * calls
    assert sleeps == pauses
    assert [type(p) for p in sleeps] == [type(p) for p in pauses]


def test_single_attempt_raises_at_once(sleeps):
    error = LookupError("missing")
    wrapped = retry_on_failure(max_retries=1)(flaky([error]))
    with pytest.raises(RuntimeError) as err:
        wrapped()
    assert err.value.args[0] is error and err.value.__context__ is error
    assert sleeps == []


def test_defaults_are_three_calls_and_one_second(sleeps):
    func = flaky([ValueError("x")])
    with pytest.raises(RuntimeError):
        retry_on_failure()(func)()
    assert len(func.calls) == 3 and sleeps == [1, 2]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
def test_errors_outside_exception_leave_at_once(sleeps, error):
    func = flaky([error, 5])
    with pytest.raises(type(error)) as err:
        retry_on_failure()(func)()
    assert err.value is error
    assert len(func.calls) == 1 and sleeps == []


def test_an_interrupted_pause_carries_the_failure_as_context(monkeypatch):
    def interrupted(seconds):
        raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", interrupted)
    error = ValueError("first")
    func = flaky([error, 5])
    with pytest.raises(KeyboardInterrupt) as err:
        retry_on_failure()(func)()
    assert err.value.__context__ is error
    assert len(func.calls) == 1


def test_non_integer_retries_fail_in_range_before_any_call(sleeps):
    func = flaky([5])
    wrapped = retry_on_failure(max_retries=2.0)(func)
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        wrapped()
    assert func.calls == []


def test_each_call_starts_afresh(sleeps):
    func = flaky([ValueError(), 1, ValueError(), 2])
    wrapped = retry_on_failure(max_retries=2, delay=3)(func)
    assert wrapped() == 1
    assert wrapped() == 2
    assert sleeps == [3, 3]


def test_nested_names_and_arguments():
    assert retry_on_failure.__doc__ == (
        "retry_on_failure(max_retries=3, delay=1)\n\n重试装饰器，只应用于特定接口")
    assert retry_on_failure.__module__ == "solvarin_client.utils.retry_decorator"
    decorator = retry_on_failure(delay=2, max_retries=5)
    assert decorator.__qualname__ == "retry_on_failure.<locals>.decorator"
    assert decorator.__name__ == "decorator"

    def plain():
        pass

    wrapped = decorator(func=plain)
    assert wrapped.__wrapped__ is plain
    with pytest.raises(TypeError):
        decorator()
    with pytest.raises(TypeError):
        decorator(plain, plain)


def test_identity_is_taken_over_as_functools_wraps_does():
    def annotated(a: int) -> str:
        """Text."""

    annotated.extra = "kept"
    wrapped = retry_on_failure()(annotated)
    reference = functools.wraps(annotated)(lambda: None)
    for name in functools.WRAPPER_ASSIGNMENTS:
        assert getattr(wrapped, name) == getattr(reference, name)
    assert wrapped.extra == "kept"
    assert wrapped.__wrapped__ is annotated


def test_threads_retry_independently(sleeps):
    local = threading.local()

    def sometimes(n):
        local.count = getattr(local, "count", 0) + 1
        if local.count % 2:
            raise ValueError(n)
        return n

    wrapped = retry_on_failure(max_retries=2, delay=0)(sometimes)
    results = []

    def work(n):
        results.extend(wrapped(n) for _ in range(200))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == sorted(n for n in range(4) for _ in range(200))


def test_the_module_global_time_is_read_at_every_pause(monkeypatch):
    import types
    from solvarin_client.utils import retry_decorator

    paused = []
    monkeypatch.setattr(retry_decorator, "time", types.SimpleNamespace(sleep=paused.append))
    func = flaky([ValueError("a"), 7])
    assert retry_on_failure(max_retries=2, delay=0.5)(func)() == 7
    assert paused == [0.5]
