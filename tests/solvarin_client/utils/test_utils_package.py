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
