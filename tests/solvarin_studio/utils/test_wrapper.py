import asyncio
import inspect

import fastapi
import pytest
import requests

from solvarin_studio.utils import resp, wrapper
from solvarin_studio.utils.resp import Resp
from solvarin_studio.utils.wrapper import exception_wrapper


@pytest.fixture(autouse=True)
def zh(monkeypatch):
    monkeypatch.setattr(resp, "get_default_language", lambda: "zh")


class RuntimeValueError(RuntimeError, ValueError):
    pass


MESSAGES = [
    (RuntimeError("RuntimeError('boom')"), "boom"),
    (RuntimeError("bad (x)"), "bad (x"),
    (ValueError("RuntimeError(a)"), "RuntimeError(a"),
    (ValueError("ValueError('v')"), "v"),
    (RuntimeValueError("ValueError(x)"), "ValueError(x"),
    (RuntimeError("\"quoted\""), "\"quoted\""),
    (RuntimeError("it's"), "it's"),
    (RuntimeError("'''"), ""),
    (requests.ConnectionError(OSError("down")), "down"),
    (requests.ConnectionError(), ""),
    (ConnectionRefusedError("no"), "no"),
    (KeyError("k"), "'k'"),
]


@pytest.mark.parametrize("error, message", MESSAGES)
def test_failure_message_by_kind(error, message):
    def f():
        raise error
    assert exception_wrapper(f)() == {"status": 1, "msg": message, "lang": "zh",
                                      "vers": resp.Resp(0)()["vers"], "data": {}}


@pytest.mark.parametrize("value", [{"a": 1}, [1, 2], None])
def test_results_pass_unchanged(value):
    seen = {}

    def f(*args, **kwargs):
        seen.update(args=args, kwargs=kwargs)
        return value
    assert exception_wrapper(f)(1, 2, k=3) is value
    assert seen == {"args": (1, 2), "kwargs": {"k": 3}}


def test_identity_and_signature_are_the_functions():
    def f(x: int, y: str = "q"):
        "Docs of f."
    f.marker = 1
    w = exception_wrapper(f)
    assert (w.__name__, w.__qualname__, w.__module__, w.__doc__) == (
        f.__name__, f.__qualname__, f.__module__, f.__doc__)
    assert w.__annotations__ == f.__annotations__ and w.marker == 1
    assert w.__wrapped__ is f
    assert str(inspect.signature(w)) == "(x: int, y: str = 'q')"
    assert not inspect.iscoroutinefunction(w)


def test_failure_envelope_is_made_by_the_modules_resp_at_call_time(monkeypatch):
    made = []

    class Recording(Resp):
        def __init__(self, data, msg="", status=0):
            made.append(data)
            super().__init__(data, msg, status)
    monkeypatch.setattr(wrapper, "Resp", Recording)

    def f():
        raise RuntimeError("x")
    w = exception_wrapper(f)
    w(), w()
    assert made == [{}, {}] and made[0] is not made[1]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
def test_exceptions_outside_the_ordinary_family_pass(error):
    def f():
        raise error()
    with pytest.raises(error):
        exception_wrapper(f)()


def test_envelope_failure_leaves_the_wrapper(monkeypatch):
    def broken():
        raise OSError("no settings")
    monkeypatch.setattr(resp, "get_default_language", broken)

    def f():
        raise RuntimeError("x")
    with pytest.raises(OSError, match="no settings"):
        exception_wrapper(f)()


def test_awaitable_is_returned_as_it_is():
    async def f():
        raise RuntimeError("late")
    w = exception_wrapper(f)
    awaitable = w()
    assert inspect.iscoroutine(awaitable)
    with pytest.raises(RuntimeError, match="late"):
        asyncio.run(awaitable)


def test_served_by_fastapi(serve_app):
    def f(x: int):
        if x == 2:
            return Resp({"x": x})()
        raise {1: RuntimeError("RuntimeError('boom')"), 3: KeyError("k")}[x]
    app = fastapi.FastAPI()
    app.get("/f")(exception_wrapper(f))
    server = serve_app(app)
    get = lambda q: requests.get(f"{server.url}/f?{q}", timeout=5)
    assert get("x=2").json() == {"status": 0, "msg": "", "lang": "zh",
                                 "vers": Resp(0)()["vers"], "data": {"x": 2}}
    assert get("x=a").status_code == 422
    assert [get("x=1").json()["msg"], get("x=3").json()["msg"]] == ["boom", "'k'"]
    assert get("x=1").json()["status"] == 1 and get("x=1").json()["data"] == {}
