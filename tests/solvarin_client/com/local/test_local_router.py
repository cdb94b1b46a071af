import sqlite3

import pytest

from solvarin_client.com.local import local_db_schema, local_store
from solvarin_client.com.local.local_router import _not_implemented, local_dispatch

REFUSED = {"status": "error", "msg": "本地模式不支持，请连接至 OnsiteServer。"}


def test_loading_the_router_loads_no_handler_and_user_paths_need_no_database(run_snippet):
    proc = run_snippet("""
        import os, sys
        from solvarin_client.com.local import local_router
        from solvarin_client.utils.local import get_local_store_dir
        loaded = lambda: sorted(k for k in sys.modules if k.startswith("solvarin_client.com.local."))
        assert loaded() == ["solvarin_client.com.local.local_router"], loaded()
        print(local_router.local_dispatch("/cloud_pairing/bind", {"x": 1}))
        assert loaded() == ["solvarin_client.com.local.local_router"], loaded()
        print(local_router.local_dispatch("/user/get_user_id"))
        print(loaded())
        print(os.path.exists(os.path.join(get_local_store_dir(), "solvarin_local", "local.db")))
    """)
    lines = proc.stdout.splitlines()
    assert lines[0] == str(REFUSED)
    assert lines[1] == str({"status": "ok", "data": {"user_id": 1}})
    assert lines[2] == str(["solvarin_client.com.local.handlers",
                            "solvarin_client.com.local.handlers.account_handler",
                            "solvarin_client.com.local.local_router"])
    assert lines[3] == "False"


@pytest.mark.parametrize("path, msg", [
    ("/user", "本地模式暂不支持: /user"),
    ("", "本地模式暂不支持: "),
    ("/USER/get_user_id", "本地模式暂不支持: /USER/get_user_id"),
    ("/nowhere/x", "本地模式暂不支持: /nowhere/x"),
    ("/tunnel/x", "本地模式不支持: /tunnel/x"),
    ("/device/nothing", "本地模式暂不支持: /device/nothing"),
])
def test_paths_without_a_route(path, msg):
    answer = local_dispatch(path, {"a": 1}, False)
    assert list(answer.items()) == [("status", "error"), ("msg", msg)]


def test_cloud_pairing_is_refused_and_not_implemented_is_new_each_time():
    assert local_dispatch("/cloud_pairing/anything") == REFUSED
    first, second = _not_implemented("/x"), _not_implemented("/x")
    assert first == second and first is not second


@pytest.mark.parametrize("bad", [5, None, b"/user/get_user_id"])
def test_the_path_must_be_text(bad):
    with pytest.raises(TypeError):
        local_dispatch(bad)


def test_the_body_must_be_a_dict_or_none():
    with pytest.raises(TypeError):
        local_dispatch("/user/get_user_id", [1])


def test_the_body_is_passed_on_and_an_empty_one_replaced(monkeypatch):
    from solvarin_client.com.local.handlers import account_handler
    seen = []
    reply = {"status": "ok"}
    monkeypatch.setattr(account_handler, "handle", lambda api, body: seen.append(body) or reply)
    body, empty = {"k": 1}, {}
    assert local_dispatch("/user/x", body) is reply
    local_dispatch("/user/x", empty)
    local_dispatch("/user/x")
    assert seen[0] is body
    assert seen[1] == {} and seen[1] is not empty and seen[2] == {}
    monkeypatch.setattr(account_handler, "handle", lambda api, body: None)
    assert local_dispatch("/user/x") is None
    monkeypatch.setattr(account_handler, "handle", lambda api, body: [1])
    with pytest.raises(TypeError):
        local_dispatch("/user/x")


def test_handler_errors_reach_the_caller():
    with pytest.raises(TypeError, match="dict"):
        local_dispatch("/command/status", {"request": [1]})
    local_db_schema.ensure_schema()
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO global_device_list (type, device_name) VALUES ('t', 'd')")
    device = local_dispatch("/device/get_devices_by_type", {"device_query": {"type": "t"}})
    device_id = device["data"]["list"][0]["device_id"]
    with pytest.raises(sqlite3.IntegrityError):
        local_dispatch("/device/upload_device_config",
                       {"device_config": {"device_id": device_id, "resource_id": 999999}})
    with local_store.get_session() as conn:
        assert conn.execute("SELECT COUNT(*) FROM device_global_config").fetchone()[0] == 0
