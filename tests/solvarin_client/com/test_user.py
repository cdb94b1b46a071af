"""Account calls of the current user."""
import pytest

from solvarin_client.com import user


@pytest.mark.parametrize("call, path, body", [
    (lambda: user.get_user_info(), "/user/get_user_info", None),
    (lambda: user.get_user_id(), "/user/get_user_id", None),
    (lambda: user.add_user(user_name="u", token="t", auth_code="u"), "/user/add_user",
     {"user_data": {"user_name": "u", "token": "t", "auth_code": "u"}}),
    (lambda: user.check_device_permission_by_name("g1", "READ"), "/user/check_device_permission",
     {"data": {"device_group_name": "g1", "permission": "READ"}}),
    (lambda: user.check_device_permission_by_name("g1"), "/user/check_device_permission",
     {"data": {"device_group_name": "g1", "permission": None}}),
    (lambda: user.check_space_permission_by_id(5), "/user/check_space_permission",
     {"data": {"space_id": 5}}),
])
def test_calls(local_router, call, path, body):
    local_router.script(path, {"status": "ok", "data": {"user_id": 3}})
    assert call() == {"user_id": 3}
    assert local_router.calls == [(path, body)]


def test_a_refusal_raises_its_message(fake_service):
    fake_service.script("/user/get_user_info", {"status": "error", "msg": "token expired"})
    with pytest.raises(RuntimeError, match="^token expired$"):
        user.get_user_info()
    assert fake_service.calls[-1].headers["authorization"] == "Bearer " + fake_service.token


def test_request_is_looked_up_at_each_call(monkeypatch):
    monkeypatch.setattr(user, "request", lambda path: {"status": "ok", "data": path})
    assert user.get_user_id() == "/user/get_user_id"
