import os
import sqlite3
import sys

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
    # A resource that does not exist is the route's refusal; a failing insert is raised.
    assert local_dispatch("/device/upload_device_config", {"device_config": {
        "device_id": device_id, "resource_id": 999999}}) == {
        "status": "error", "msg": "资源不存在: 999999"}
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO resource (organization_id) VALUES (1)")
        conn.execute("CREATE TRIGGER no_configs BEFORE INSERT ON device_global_config "
                     "BEGIN SELECT RAISE(ABORT, 'configs refused'); END")
    with pytest.raises(sqlite3.IntegrityError, match="configs refused"):
        local_dispatch("/device/upload_device_config",
                       {"device_config": {"device_id": device_id, "resource_id": 1}})
    with local_store.get_session() as conn:
        assert conn.execute("SELECT COUNT(*) FROM device_global_config").fetchone()[0] == 0


def test_a_blocked_handler_import_reaches_the_caller(monkeypatch):
    name = "solvarin_client.com.local.handlers.tunnel_link_handler"
    assert local_dispatch("/tunnel/list_links")["status"] == "ok"
    monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ModuleNotFoundError, match=r"^import of .*tunnel_link_handler halted; None in sys.modules$"):
        local_dispatch("/tunnel/list_links")


def test_a_blocked_schema_module_leaves_the_schema_step_to_the_handler(monkeypatch):
    from solvarin_client.com.local.handlers import instrument_handler
    calls = []
    monkeypatch.setattr(instrument_handler, "ensure_schema",
                        lambda: calls.append(1) or local_db_schema.ensure_schema())
    monkeypatch.setitem(sys.modules, "solvarin_client.com.local.local_db_schema", None)
    assert local_dispatch("/device/get_group_list")["status"] == "ok"
    assert calls == [1]


HOST = """
import sys
from solvarin_client.com.local.local_router import local_dispatch as D
from solvarin_client.experiment.result import Result

eid, out = int(sys.argv[1]), sys.argv[2]
assert D("/command/poll", {"request": {"group_name": "g1", "command_type_list": ["run"]}}
         )["status"] == "ok"
run = D("/job_run/pull_job_run", {"query": {"device_group_name": " g1 "}})["data"]["job_run"]
assert (run["job_run_id"], run["space_name"], run["status"]) == (eid, "origin", "HOST_DOWNLOADED"), run
assert D("/job_run/upload_pull_status", {"job_run_status": {
    "job_run_id": eid, "attempt": run["attempt"]}}) == {"status": "ok", "data": {}}
info = D("/oss/get_resource_info", {"oss_query": {"resource_id_list": [run["resource_id"]]}})
uri = info["data"]["list"][0]["uri"]
with open(out, "wb") as f:
    f.write(D("/minio/download_bin", {"download_data": {"uri": uri}})["data"]["data_bytes"])
for piece, (start, stop) in enumerate([(0, 10), (10, 20)]):
    final = piece == 1
    r = Result(complete=False, final=final, chunk_id=piece, item_id_start=start, data=None,
               dims=[20, 1, 1])
    r.put_data({"amp": [float(i) for i in range(start, stop)]})
    r.save_to_file(out + ".chunk")
    with open(out + ".chunk", "rb") as f:
        chunk = f.read()
    answer = D("/result_cache/upload_chunk_bin", {
        "_file_bytes": chunk, "job_run_id": str(eid), "piece_id": str(piece),
        "piece_start": str(start), "piece_end": str(stop - 1),
        "piece_status": "COMPLETE" if final else "RUNNING", "final_piece": "true" if final else "false",
        "attempt": str(run["attempt"])})
    assert answer["status"] == "ok", answer
"""


def test_the_local_mode_road(tmp_path, write_settings):
    """A script makes a group and a space, submits an experiment; a host in another process
    takes it and uploads the result; the script pulls the merged result, with no server."""
    import subprocess
    import sys
    import time

    import solvarin_client
    from solvarin_client.com.connection_mode import set_connection_type
    from solvarin_client.group.cloud_fleet import CloudFleet
    from solvarin_client.utils.local import get_cache_dir

    write_settings(poll_block_timeout=0.1)
    set_connection_type("local")
    g = CloudFleet.create_group("g1", "demo", 1)
    f = CloudFleet("g1", space_name="origin")
    f.set_space_parameter({"/q1/freq": 5.0})
    f.submit_space_parameter()
    eid = f.submit_exp(f.create_exp("t", "d"))
    out = tmp_path / "exp.bin"
    packages = os.path.dirname(list(solvarin_client.__path__)[0])
    host = subprocess.run([sys.executable, "-c", HOST, str(eid), str(out)], timeout=120,
                          env={**os.environ, "PYTHONPATH": packages}, capture_output=True, text=True)
    assert host.returncode == 0, host.stderr
    day = time.strftime("%Y%m%d", time.localtime())
    copies = list((tmp_path.parent).glob("**/g1/exp/*/%d/%d.vqexp" % (eid, eid))) or list(
        __import__("pathlib").Path(get_cache_dir()).glob("g1/exp/*/%d/%d.vqexp" % (eid, eid)))
    assert copies and out.read_bytes() == copies[0].read_bytes(), day
    hosts = local_dispatch("/command/directline_status")["data"]["host_clients"]
    assert len(hosts) == 1 and isinstance(hosts[0]["last_poll_time"], float)
    assert hosts == [{"group_name": "g1", "group_uuid": g["uuid"], "online": True,
                      "last_poll_time": hosts[0]["last_poll_time"]}]
    r = f.pull_result(eid)
    assert r.item_id_end == 19
    assert list(r["amp"]) == [float(i) for i in range(20)]
    orgs = local_dispatch("/org/get_org_list")["data"]["organizations"]
    assert orgs[0]["device_count"] == 1
    assert CloudFleet("g1", space_name="origin").space_parameters["/q1/freq"] == 5.0
