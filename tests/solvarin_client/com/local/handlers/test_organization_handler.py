import sqlite3

import pytest

from solvarin_client.com.local import local_store
from solvarin_client.com.local.handlers import instrument_handler, organization_handler

H = organization_handler.handle


def make_groups(*names):
    for name in names:
        assert instrument_handler.handle("/device/create_group",
                                         {"group_data": {"device_group_name": name}})["status"] == "ok"


def test_fresh_database_answers_the_local_organisation():
    info = H("/org/get_org_info", {})
    assert list(info["data"].items())[:2] == [("organization_id", 1), ("organization_name", "Local")]
    assert list(info["data"]) == ["organization_id", "organization_name", "create_time",
                                  "update_time", "member_count", "device_count", "create_uid"]
    assert info["data"]["member_count"] == 1 and info["data"]["device_count"] == 0
    users = H("/org/get_org_users", {})
    assert users == {"status": "ok", "data": [{"user_id": 1, "user_name": "local_user"}]}


def test_org_list_counts_groups_and_copies_the_constant():
    make_groups("a", "b")
    with local_store.get_session() as conn:
        conn.execute("UPDATE device_group SET hidden = 1, description = NULL WHERE "
                     "device_group_name = 'b'")
    for path in ("/org/get_org_list", "/org/get_admin_org_list"):
        answer = H(path, {})
        assert list(answer["data"].items()) == [
            ("organizations", [{"organization_id": 1, "organization_name": "Local",
                                "member_count": 1, "device_count": 2, "user_role": "ORG_ADMIN"}]),
            ("total_count", 1), ("is_system_admin", True)]
    assert organization_handler.DEFAULT_ORG["device_count"] == 0
    devices = H("/org/get_org_devices", {})["data"]
    assert sorted(d["device_group_name"] for d in devices) == ["a", "b"]
    assert [d["description"] for d in devices] == ["", ""]
    assert H("/org/get_device_list_by_user", {"organization_data": {"organization_id": 2}}
             )["data"] == devices


class Recording:
    """A connection and its cursor in one, recording the calls; its commit (and, when asked,
    its rollback) fails."""

    def __init__(self, rollback_error):
        self.commit_error, self.rollback_error, self.calls = (
            sqlite3.OperationalError("database is locked"), rollback_error, [])

    def execute(self, sql, params=()):
        self.calls.append("execute")
        return self

    def fetchone(self):
        return (3,)

    def commit(self):
        self.calls.append("commit")
        raise self.commit_error

    def rollback(self):
        self.calls.append("rollback")
        if self.rollback_error:
            raise self.rollback_error


@pytest.mark.parametrize("rollback_fails", [False, True])
def test_a_failing_commit_of_a_route_rolls_back_once_as_the_session_does(monkeypatch,
                                                                         rollback_fails):
    conn = Recording(sqlite3.OperationalError("rollback failed") if rollback_fails else None)
    monkeypatch.setattr(local_store, "get_connection", lambda: conn)
    with pytest.raises(sqlite3.OperationalError) as caught:
        H("/org/get_org_list", {})
    assert conn.calls == ["execute", "commit", "rollback"]
    if rollback_fails:
        assert caught.value is conn.rollback_error and caught.value.__context__ is conn.commit_error
    else:
        assert caught.value is conn.commit_error


@pytest.mark.parametrize("org, names_default", [
    (1, True), (1.0, True), (True, True), ("1", False), (None, False), (2, False)])
def test_which_organisation_a_request_names(org, names_default):
    body = {"organization_data": {"organization_id": org}}
    info = H("/org/get_org_info", body)
    users = H("/org/get_org_users", body)["data"]
    by_user = H("/org/get_user_list_by_device", {"data": {"organization_id": org}})["data"]
    if names_default:
        assert info["status"] == "ok" and users and by_user
    else:
        assert info == {"status": "error", "msg": "组织不存在: " + str(org)}
        assert users == [] and by_user == []


def test_wrapper_order_and_inactive_members():
    assert H("/org/get_org_info", {"org_data": {}, "organization_data": {"organization_id": 2}}
             )["msg"] == "组织不存在: 2"
    assert H("/org/get_org_info", {"org_data": {"organization_id": 1},
                                   "organization_data": {"organization_id": 2}})["status"] == "ok"
    with local_store.get_session() as conn:
        conn.execute("UPDATE user_organization SET is_active = 0")
    assert H("/org/get_org_users", {})["data"] == []
    assert H("/org/get_org_info", {})["data"]["member_count"] == 0
    assert H("/org/get_org_list", {})["data"]["organizations"][0]["member_count"] == 1


@pytest.mark.parametrize("path", ["/org/add_org_user", "/org/delete_org_user",
                                  "/org/modify_org_user_role",
                                  "/org/modify_user_device_group_permission",
                                  "/org/batch_modify_permission_by_user",
                                  "/org/batch_modify_permission_by_device"])
def test_changes_are_answered_as_done(path):
    assert H(path, {"x": 1}) == {"status": "ok", "data": {}}


def test_refusals_and_membership():
    assert H("/org/create_organization", {}) == {
        "status": "error", "msg": "本地模式仅支持单一组织，无法创建新组织"}
    assert H("/org/is_org_user", {"organization_id": 9}) == {"status": "ok", "data": True}
    assert H("/org/get_org_list/", {}) == {"status": "error",
                                           "msg": "本地模式暂不支持: /org/get_org_list/"}
    with pytest.raises(TypeError, match=r"'organization_data' has incorrect type \(expected dict, got list\)"):
        H("/org/get_org_users", {"organization_data": [1]})
