import json

import pytest

from solvarin_client.com import oss

ADDRESS_TEXT = json.dumps({"bucket_name": "b", "object_key": "k"})


@pytest.fixture
def router(local_router):
    """Every path answers "ok" with a data object of its own."""
    data = {"answer": object()}
    for path in ("/oss/get_global", "/oss/get_oss_config", "/oss/set_oss_auth",
                 "/oss/get_resource_info", "/oss/add_resource", "/oss/add_plugin_resource",
                 "/oss/get_plugin_resource_info", "/oss/get_plugin_version_resource_info"):
        local_router.script(path, {"status": "ok", "msg": "", "data": data})
    local_router.data = data
    return local_router


@pytest.mark.parametrize("call, path, body", [
    (lambda: oss.get_oss_config(4.7), "/oss/get_oss_config",
     {"oss_query": {"organization_id": 4}}),
    (lambda: oss.get_resource_info([3, "x"]), "/oss/get_resource_info",
     {"oss_query": {"resource_id_list": [3, "x"]}}),
    (lambda: oss.get_resource_info([]), "/oss/get_resource_info",
     {"oss_query": {"resource_id_list": []}}),
    (lambda: oss.add_resource("", "vqexp", ADDRESS_TEXT, "exp", "SDK", 7), "/oss/add_resource",
     {"oss_data": {"device_group_id": 7, "device_group_name": None, "organization_id": None,
                   "file_name": "", "file_format": "vqexp", "uri": ADDRESS_TEXT,
                   "file_type": "exp", "source": "SDK"}}),
    (lambda: oss.add_resource("a", "csv", "u", "t", "s", device_group_id=7.9,
                              device_group_name="g", organization_id=True), "/oss/add_resource",
     {"oss_data": {"device_group_id": 7, "device_group_name": "g", "organization_id": 1,
                   "file_name": "a", "file_format": "csv", "uri": "u", "file_type": "t",
                   "source": "s"}}),
    (lambda: oss.add_plugin_resource("p.zip", "zip", "u", "plugin"), "/oss/add_plugin_resource",
     {"oss_data": {"file_name": "p.zip", "file_format": "zip", "uri": "u", "source": "plugin"}}),
    (lambda: oss.get_plugin_resource_info(plugin_id=9), "/oss/get_plugin_resource_info",
     {"plugin_query": {"plugin_id": 9}}),
    (lambda: oss.get_plugin_version_resource_info(2.0), "/oss/get_plugin_version_resource_info",
     {"plugin_query": {"plugin_version_id": 2}}),
    (lambda: oss.set_oss_auth(1, ""), "/oss/set_oss_auth",
     {"oss_auth": {"if_global": True, "auth_text": "", "disabled": False,
                   "organization_id": None}}),
    (lambda: oss.set_oss_auth([], '{"b":1,  "a" :"é"}', disabled="yes", organization_id=3),
     "/oss/set_oss_auth",
     {"oss_auth": {"if_global": False, "auth_text": '{"b": 1, "a": "\\u00e9"}',
                   "disabled": True, "organization_id": 3}}),
])
def test_bodies_and_answer(router, call, path, body):
    assert call() is router.data
    assert router.calls == [(path, body)]
    sent = router.calls[0][1]
    assert list(next(iter(sent.values()))) == list(next(iter(body.values())))


def test_resource_list_is_sent_as_the_same_object(router):
    ids = [1, 2]
    oss.get_resource_info(ids)
    assert router.calls[0][1]["oss_query"]["resource_id_list"] is ids


def test_get_global_sends_the_path_alone(fake_service):
    fake_service.script("/oss/get_global", {"status": "ok", "msg": "", "data": {"a": 1}})
    assert oss.get_global() == {"a": 1}
    call, = fake_service.calls
    assert (call.path, call.body) == ("/oss/get_global", b"")


@pytest.mark.parametrize("call, argument", [
    (lambda: oss.add_resource(None, "f", "u", "t", "s"), "file_name"),
    (lambda: oss.add_resource("n", "f", {"bucket_name": "b"}, "t", "s"), "uri"),
    (lambda: oss.add_resource("n", "f", "u", "t", "s", device_group_id="7"), "device_group_id"),
    (lambda: oss.add_resource("n", "f", "u", "t", "s", device_group_name=3), "device_group_name"),
    (lambda: oss.get_resource_info((1, 2)), "resource_id_list"),
    (lambda: oss.get_oss_config(None), "organization_id"),
    (lambda: oss.set_oss_auth(True, None), "auth_text"),
    (lambda: oss.get_plugin_resource_info("1"), "plugin_id"),
])
def test_wrong_types_are_refused_before_sending(router, call, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        call()
    assert router.calls == []


def test_text_subclass_is_refused(router):
    class Name(str):
        pass

    with pytest.raises(TypeError, match="got Name"):
        oss.add_resource(Name("n"), "f", "u", "t", "s")


def test_auth_text_that_is_not_json_sends_nothing(router):
    with pytest.raises(json.JSONDecodeError):
        oss.set_oss_auth(True, "{not json")
    assert router.calls == []


@pytest.mark.parametrize("reply, error, text", [
    ({"status": "error", "msg": "no such group", "data": None}, RuntimeError, "no such group"),
    ({"status": "OK", "msg": "case matters"}, RuntimeError, "case matters"),
    ({"status": None, "msg": "null status"}, RuntimeError, "null status"),
    ({"status": "ok"}, KeyError, "'data'"),
    ({"status": "error"}, KeyError, "'msg'"),
    ({"msg": "x"}, KeyError, "'status'"),
])
def test_answers_that_are_not_ok(local_router, reply, error, text):
    local_router.script("/oss/get_resource_info", reply)
    with pytest.raises(error) as caught:
        oss.get_resource_info([1])
    assert str(caught.value) == text


def test_wrapper_reads_request_per_call(monkeypatch):
    seen = []
    monkeypatch.setattr(oss, "request", lambda *args: seen.append(args) or {"status": "ok",
                                                                             "data": 5})
    assert oss.get_global() == 5
    assert oss.get_oss_config(1) == 5
    assert seen == [("/oss/get_global",), ("/oss/get_oss_config",
                                            {"oss_query": {"organization_id": 1}})]
