"""Plugin market listing: through the server and straight to a cloud address."""
import socket

import pytest

from solvarin_client.com.addon_market import fetch_cloud_plugins, fetch_cloud_plugins_by_token

MARKET = "/api/plugins/market"
CLOUD = "/api/plugins"


def test_the_token_form(fake_service, foreign_service):
    foreign_service.script(CLOUD, (500, b"", None))
    result = fetch_cloud_plugins_by_token(" " + foreign_service.url + "/ ", " tk ",
                                          keyword="a b&c", category_id=0)
    assert result == {"status": "error", "msg": "HTTP 500"}
    [call] = foreign_service.calls
    assert call.method == "GET"
    assert call.target == CLOUD + "?page=1&per_page=10&category_id=0&keyword=a%20b%26c"
    assert call.headers["authorization"] == "Bearer tk"
    assert fake_service.calls == []


def test_the_server_form_carries_only_the_session_credential(fake_service):
    fake_service.script(MARKET, {"code": 0, "data": {"items": [{"id": 1}], "total": 1}})
    assert fetch_cloud_plugins() == {"status": "ok", "data": {
        "items": [{"id": 1}], "total": 1, "page": 1, "per_page": 10}}
    call = fake_service.calls[-1]
    assert call.target == MARKET + "?page=1&per_page=10"
    assert call.headers["authorization"] == "Bearer " + fake_service.token


@pytest.mark.parametrize("kwargs, query", [
    ({}, "page=1&per_page=10"),
    ({"page": 2.9, "per_page": 5}, "page=2&per_page=5"),
    ({"status": "", "keyword": "", "sort": ""}, "page=1&per_page=10"),
    ({"sort": "new", "keyword": "x", "tag_id": -1, "category_id": 3, "status": "on"},
     "page=1&per_page=10&status=on&category_id=3&tag_id=-1&keyword=x&sort=new"),
    ({"keyword": " #+/é~_.-"}, "page=1&per_page=10&keyword=%20%23%2B%2F%C3%A9~_.-"),
    ({"page": True, "per_page": False, "category_id": True, "tag_id": False},
     "page=1&per_page=0&category_id=1&tag_id=0"),
])
def test_query(fake_service, kwargs, query):
    fake_service.script(MARKET, {"code": 0})
    fetch_cloud_plugins(**kwargs)
    assert fake_service.calls[-1].query == query


@pytest.mark.parametrize("suffix", ["/", "//"])
def test_trailing_slashes_of_the_server_address(fake_service, suffix):
    from solvarin_client.utils import local
    local.set_server_addr(fake_service.url + suffix)
    fake_service.script(MARKET, {"code": 0})
    assert fetch_cloud_plugins()["status"] == "ok"
    assert fake_service.calls[-1].path == MARKET


@pytest.mark.parametrize("reply, result", [
    ({"code": 0}, {"status": "ok", "data": {"items": [], "total": 0, "page": 1, "per_page": 10}}),
    ({"code": 0, "data": None}, {"status": "ok", "data": {"items": [], "total": 0, "page": 1,
                                                           "per_page": 10}}),
    ({"code": 0.0, "data": {}}, {"status": "ok", "data": {"items": [], "total": 0, "page": 1,
                                                           "per_page": 10}}),
    ({"code": 0, "data": {"items": None, "page": 4}},
     {"status": "ok", "data": {"items": None, "total": 0, "page": 4, "per_page": 10}}),
    ({}, {"status": "error", "msg": "获取失败"}),
    ({"code": 1}, {"status": "error", "msg": "获取失败"}),
    ({"code": "0"}, {"status": "error", "msg": "获取失败"}),
    ({"code": 1, "message": None}, {"status": "error", "msg": None}),
    ({"code": 1, "message": "quota"}, {"status": "error", "msg": "quota"}),
    ((500, b"", None), {"status": "error", "msg": "HTTP 500"}),
    ((500, {"msg": "x"}, "application/json"), {"status": "error", "msg": "x"}),
    ((502, {"message": "a", "msg": "b"}, "application/json"), {"status": "error", "msg": "a"}),
    ((500, {"message": [1]}, "application/json"), {"status": "error", "msg": [1]}),
    ((500, b'{"message": "", "msg": ""}', None),
     {"status": "error", "msg": '{"message": "", "msg": ""}'}),
    ((404, b"not here", "text/plain"), {"status": "error", "msg": "not here"}),
    ((201, {"code": 0}, "application/json"), {"status": "error", "msg": '{"code": 0}'}),
])
def test_reading_the_reply(fake_service, reply, result):
    fake_service.script(MARKET, reply)
    assert fetch_cloud_plugins() == result


@pytest.mark.parametrize("reply", [(200, b"<html>", "text/html"), (200, [1], None),
                                   {"code": 0, "data": [1]}])
def test_unreadable_replies_are_failures(fake_service, reply):
    fake_service.script(MARKET, reply)
    result = fetch_cloud_plugins()
    assert result["status"] == "error" and isinstance(result["msg"], str) and result["msg"]


def test_local_mode_sends_nothing(local_router):
    assert fetch_cloud_plugins() == {"status": "error", "msg": "请连接服务器后使用插件市场"}
    assert local_router.calls == []


def test_no_server_address(fresh_home, set_mode):
    set_mode("server")
    assert fetch_cloud_plugins() == {"status": "error", "msg": "未配置服务器地址"}


@pytest.mark.parametrize("url, token, msg", [
    ("  ", " ", "未配置 cloud_url"),
    ("///", "tk", "未配置 cloud_url"),
    ("http://127.0.0.1:9", "   ", "未配置 api_token"),
])
def test_blank_address_or_token(fake_service, url, token, msg):
    assert fetch_cloud_plugins_by_token(url, token) == {"status": "error", "msg": msg}
    assert fake_service.calls == []


def test_an_unreachable_market(fresh_home):
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()
    result = fetch_cloud_plugins_by_token("http://127.0.0.1:%d" % port, "secret-token")
    assert result["status"] == "error" and "secret-token" not in result["msg"]


def test_a_market_echoing_the_token_does_not_hand_it_back(foreign_service):
    foreign_service.script(CLOUD, (401, b"bad token secret-token", "text/plain"))
    result = fetch_cloud_plugins_by_token(foreign_service.url, "secret-token")
    assert result == {"status": "error", "msg": "bad token ***"}


@pytest.mark.parametrize("call", [
    lambda: fetch_cloud_plugins(page="1"),
    lambda: fetch_cloud_plugins(per_page=None),
    lambda: fetch_cloud_plugins(keyword=5),
    lambda: fetch_cloud_plugins(category_id="3"),
    lambda: fetch_cloud_plugins_by_token(None, "tk"),
    lambda: fetch_cloud_plugins_by_token("http://x", b"tk"),
])
def test_bad_arguments_raise_before_any_request(fake_service, call):
    with pytest.raises(TypeError):
        call()
    assert fake_service.calls == []
