"""The calibration log client against the fake service."""
import pytest

from solvarin_client.com import log


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


def test_status_and_execution_lines(fake_service):
    fake_service.script("/log/add_cali_node_status_log", ok({"id": 1}))
    fake_service.script("/log/add_cali_execution_log", ok({"id": 2}))
    assert log.add_cali_node_status_log("g", 3, 4.0, "RUNNING", "") == {"id": 1}
    log.add_cali_node_status_log("g", None, 4, "ERROR", "bad", is_finished=True)
    assert log.add_cali_execution_log("g", 4, 3, "q01", "{}") == {"id": 2}
    assert [c.json for c in fake_service.calls] == [
        {"cali_log": {"device_group_name": "g", "node_id": 3, "session_id": 4,
                      "status": "RUNNING", "msg": "", "is_finished": False}},
        {"cali_log": {"device_group_name": "g", "node_id": None, "session_id": 4,
                      "status": "ERROR", "msg": "bad", "is_finished": True}},
        {"cali_log": {"device_group_name": "g", "session_id": 4, "node_id": 3, "entity": "q01",
                      "res": "{}"}}]


def test_refusals(fake_service):
    fake_service.script("/log/add_cali_execution_log", {"status": "error", "msg": "no session"})
    with pytest.raises(RuntimeError, match="^no session$"):
        log.add_cali_execution_log("g", 4, 3, "q01", "{}")
    with pytest.raises(TypeError, match="Argument 'status' has incorrect type"):
        log.add_cali_node_status_log("g", 1, 2, None, "")
    assert len(fake_service.calls) == 1
