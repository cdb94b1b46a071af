import pytest

import solvarin_client
from solvarin_studio.utils import resp
from solvarin_studio.utils.resp import Resp


@pytest.fixture
def zh(monkeypatch):
    monkeypatch.setattr(resp, "get_default_language", lambda: "zh")


def test_envelope_keys_in_order_around_the_same_data(zh):
    data = {"a": 1}
    reply = Resp(data)
    first, second = reply(), reply("extra", k=1)
    assert first == {"status": 0, "msg": "", "lang": "zh",
                     "vers": solvarin_client.__VERSION__, "data": {"a": 1}}
    assert list(first) == ["status", "msg", "lang", "vers", "data"]
    assert first is not second and first == second
    assert first["data"] is data and second["data"] is data
    first["status"] = 9
    assert reply.status == 0


def test_attributes_are_stored_in_order_and_read_at_call_time(zh):
    reply = Resp([1], msg="m", status=1)
    assert list(vars(reply)) == ["data", "msg", "status"]
    reply.msg = "later"
    assert reply()["msg"] == "later"


def test_language_is_asked_for_at_every_call(monkeypatch):
    answers = iter(["en", "zh"])
    monkeypatch.setattr(resp, "get_default_language", lambda: next(answers))
    reply = Resp(None)
    assert [reply()["lang"], reply()["lang"]] == ["en", "zh"]


def test_language_failure_reaches_the_caller(monkeypatch):
    def broken():
        raise OSError("no settings")
    monkeypatch.setattr(resp, "get_default_language", broken)
    with pytest.raises(OSError, match="no settings"):
        Resp({})()


@pytest.mark.parametrize("args, kwargs", [((1, 2, 3, 4), {}), ((1,), {"x": 2}), ((), {})])
def test_construction_refuses_wrong_arguments(args, kwargs):
    with pytest.raises(TypeError):
        Resp(*args, **kwargs)


def test_version_is_the_package_text():
    assert isinstance(solvarin_client.__VERSION__, str) and solvarin_client.__VERSION__
