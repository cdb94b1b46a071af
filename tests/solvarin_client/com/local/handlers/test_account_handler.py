import re

import pytest

from solvarin_client.com.local.handlers import account_handler

H = account_handler.handle
USER = {"user_id": 1, "user_name": "local_user", "auth_code": None, "disabled": False,
        "create_time": 0, "organization_id": 1, "is_sys_admin": True}


@pytest.mark.parametrize("path, body, answer", [
    ("/user/authenticate", {"user_name": "x", "password": "y"},
     {"status": "ok", "data": {"temp_token": "xenon", "user_id": 1, "user_name": "local_user"}}),
    ("/user/get_user_id", {}, {"status": "ok", "data": {"user_id": 1}}),
    ("/user/check_device_permission", {"group_name": "g"}, {"status": "ok", "data": True}),
    ("/user/check_space_permission", {}, {"status": "ok", "data": True}),
    ("/user/get_user_list", {}, {"status": "ok", "data": [
        {"user_id": 1, "user_name": "local_user", "is_sys_admin": True}]}),
    ("/user/list_sessions", {}, {"status": "ok", "data": []}),
    ("/user/revoke_session", {},
     {"status": "ok", "data": {"revoked_count": 0}, "msg": "Session revoked"}),
    ("/user/revoke_all_sessions", {}, {"status": "ok", "data": {"revoked_count": 0}}),
    ("/user/add_user", {}, {"status": "error", "msg": "本地模式暂不支持此操作"}),
    ("/user/delete_user", {}, {"status": "error", "msg": "本地模式暂不支持此操作"}),
    ("/user/reset_token", {}, {"status": "error", "msg": "本地模式暂不支持此操作"}),
    ("/user/get_user_id/", {}, {"status": "error", "msg": "本地模式暂不支持: /user/get_user_id/"}),
    ("/user/", {}, {"status": "error", "msg": "本地模式暂不支持: /user/"}),
])
def test_routes(path, body, answer):
    reply = H(path, body)
    assert list(reply.items()) == list(answer.items())
    if isinstance(answer.get("data"), dict):
        assert list(reply["data"]) == list(answer["data"])


def test_user_info_is_a_copy_and_status_masks_the_token():
    info = H("/user/get_user_info", {})["data"]
    assert list(info.items()) == list(USER.items())
    info["user_name"] = "changed"
    assert H("/user/get_user_info", {})["data"]["user_name"] == "local_user"
    status = H("/user/check_user_status", {})["data"]
    assert list(status.items()) == [("user_id", 1), ("user_name", "local_user"),
                                    ("auth_code", None), ("disabled", False), ("create_time", 0),
                                    ("shadow_token", "xe***on")]


def test_user_codes_and_a_rebound_user(monkeypatch):
    codes = [H("/user/get_user_code", {})["data"] for _ in range(2)]
    assert all(re.fullmatch(r"[A-Za-z0-9]{16}", c["random_code"]) for c in codes)
    assert codes[0]["random_code"] != codes[1]["random_code"]
    monkeypatch.setitem(account_handler.LOCAL_USER, "user_name", "other")
    assert H("/user/authenticate", {})["data"]["user_name"] == "other"


def test_argument_types():
    with pytest.raises(TypeError):
        H("/user/get_user_id", None)
    with pytest.raises(TypeError):
        account_handler._get_user_id(None)
