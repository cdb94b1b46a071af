"""single_decorator and parse_type of the utilities package."""
import inspect
import threading
import time
import typing

import pytest

from solvarin_client.utils import parse_type, single_decorator


class Registry:
    """The one registry."""

    def __init__(self, name="first"):
        self.name = name


def test_keeps_the_identity_of_the_class():
    single = single_decorator(Registry)
    assert single.__name__ == "Registry"
    assert single.__qualname__ == "Registry"
    assert single.__module__ == Registry.__module__
    assert single.__doc__ == "The one registry."
    assert single.__wrapped__ is Registry
    assert str(inspect.signature(single)) == "(name='first')"


def names_raising(error):
    """A metaclass whose classes fail to give __qualname__ and __module__ with `error`."""
    class Meta(type):
        def __getattribute__(cls, name):
            if name in ("__qualname__", "__module__"):
                raise error(name)
            return super().__getattribute__(name)
    return Meta


def test_names_fall_back_only_for_a_missing_attribute():
    missing = names_raising(AttributeError)("Missing", (), {})
    single = single_decorator(missing)
    assert (single.__qualname__, single.__module__) == ("Missing", "")
    broken = names_raising(RuntimeError)("Broken", (), {})
    with pytest.raises(RuntimeError, match="__qualname__"):
        single_decorator(broken)


def test_every_call_returns_the_first_instance():
    single = single_decorator(Registry)
    first = single("a")
    assert single() is first and single("b", extra=1) is first
    assert first.name == "a"
    assert single_decorator(Registry)() is not first  # each decoration has its own


def test_failed_construction_is_not_kept():
    attempts = []

    class Flaky:
        def __init__(self):
            attempts.append(1)
            if len(attempts) == 1:
                raise OSError("not yet")

    single = single_decorator(Flaky)
    with pytest.raises(OSError, match="not yet"):
        single()
    assert single() is single()
    assert len(attempts) == 2


def test_one_construction_under_concurrent_first_calls():
    made = []

    class Slow:
        def __init__(self):
            made.append(self)
            time.sleep(0.05)  # lets the other threads pile up at the first call

    single = single_decorator(Slow)
    got = []
    barrier = threading.Barrier(8)

    def call():
        barrier.wait()
        got.append(single())

    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert len(made) == 1
    assert len(got) == 8 and all(obj is made[0] for obj in got)


@pytest.mark.parametrize("annotation, text", [
    (float, "float"), (int, "int"), (list, "list"), (Registry, "Registry"),
    (None, "None"), (type(None), "None"),
    (int | float, "int|float"), (typing.Union[int, str], "int|str"),
    (typing.Optional[float], "float|None"), (float | None, "float|None"),
    (typing.Union[int, typing.Union[float, list]], "int|float|list"),
    ((int, float), "int|float"), ((int, float | list), "int|float|list"),
    (list[int], "list"), (typing.List[int], "list"), (dict[str, int], "dict"),
    (list[int] | None, "list|None"),
    ("float", "float"), ("np.ndarray", "np.ndarray"),
    (typing.Annotated[float, "ns"], "float"),
])
def test_parse_type(annotation, text):
    assert parse_type(annotation) == text


def test_parse_type_of_anything_else_is_its_text():
    marker = object()
    assert parse_type(marker) == str(marker)
    assert parse_type(3) == "3"


def test_parse_type_of_deep_nesting_is_a_recursion_error(run_snippet):
    """Tuples (and generic aliases through their origin) nest without bound: nesting within
    the recursion limit reads, deeper nesting is a RecursionError. In a child: a walk
    without a guard would overflow the C stack."""
    proc = run_snippet("""
        import types
        from solvarin_client.utils import parse_type
        for wrap in (lambda t: (t,), lambda t: types.GenericAlias(t, ())):
            within = beyond = int
            for _ in range(50):
                within = wrap(within)
            for _ in range(100000):
                beyond = wrap(beyond)
            try:
                parse_type(beyond)
            except RecursionError:
                print(parse_type(within), "RecursionError")
    """)
    assert proc.stdout.splitlines() == ["int RecursionError"] * 2
