"""Fixtures of the auto-calibration tests: the service-client fixtures (fake_service in
server mode with a fresh HOME, set_mode, the per-test reset of the request layer) and a
fake service scripted for a device group "g" (id 1, organisation 2) with space 7 "s1"."""
import sys
from pathlib import Path

import pytest

_COM = str(Path(__file__).resolve().parent.parent / "com")
if _COM not in sys.path:
    sys.path.insert(0, _COM)
from service_fixtures import _fresh_request_state, fake_service, set_mode  # noqa: E402,F401


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


@pytest.fixture
def cali_service(fake_service):
    folders = []

    def create_folder(call):
        fields = call.json["exp_folder_data"]
        folders.append(fields["exp_folder_name"])
        return ok({"exp_folder_id": 500 + len(folders), "exp_folder_name": fields["exp_folder_name"]})

    def create_node(call):
        return ok({"node_id": 100 + call.json["node"]["index"]})

    fake_service.script("/device/get_group_detail",
                        ok({"device_group_id": 1, "organization_id": 2, "organization_name": "o"}))
    fake_service.script("/space/list_space", ok({"list": [{"space_id": 7, "space_name": "s1"}],
                                                 "total": 1}))
    fake_service.script("/space/get_space_detail", ok({"space_id": 7, "space_name": "s1"}))
    fake_service.script("/space/get_parameter", ok([]))
    fake_service.script("/space/get_parameter_log", ok([]))
    fake_service.script("/job_run/list_exp_folders_by_parent", ok({"list": []}))
    fake_service.script("/job_run/create_exp_folder", create_folder)
    fake_service.script("/job_run/create_cali_session", ok({"cali_session_id": 99}))
    fake_service.script("/job_run/create_node", create_node)
    fake_service.script("/job_run/update_session_status", ok({}))
    fake_service.script("/job_run/session_heartbeat", ok({}))
    fake_service.script("/job_run/save_cali_result", ok({}))
    fake_service.script("/log/add_cali_node_status_log", ok({}))
    fake_service.script("/log/add_cali_execution_log", ok({}))
    fake_service.folders = folders
    return fake_service
