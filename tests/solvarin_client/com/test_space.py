"""The space service and the device-group service, as the cloud fleet calls them."""
import pytest

from solvarin_client.com import device, space


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


@pytest.mark.parametrize("call, path, body", [
    (lambda: space.get_space_detail(5), "/space/get_space_detail",
     {"space_query": {"space_id": 5}}),
    (lambda: space.list_space("g1", page=1, per_page=999999999999, show_hidden_space=False),
     "/space/list_space", {"space_query": {"device_group_name": "g1", "page": 1,
                                           "per_page": 999999999999, "show_hidden": False}}),
    (lambda: space.create_space("g1", "s", "d"), "/space/create_space",
     {"space_data": {"device_group_name": "g1", "space_name": "s", "description": "d"}}),
    (lambda: space.get_parameter(5, timestamp=12, parent_category=None), "/space/get_parameter",
     {"space_config_query": {"space_id": 5, "timestamp": 12, "parent_category": None}}),
    (lambda: space.get_parameter_log(5, timestamp=12), "/space/get_parameter_log",
     {"space_config_query": {"space_id": 5, "timestamp": 12}}),
    (lambda: space.get_parameter_history(5, None, 1, 10), "/space/get_parameter_history",
     {"space_config_query": {"space_id": 5, "key": None, "page": 1, "per_page": 10}}),
    (lambda: space.get_parameter_tree(5, 0, "/basic"), "/space/get_parameter_tree",
     {"space_config_query": {"space_id": 5, "timestamp": 0, "parent_category": "/basic"}}),
    (lambda: space.add_parameter(5, ["/a"], ["1"], ["int"], experiment_id=3),
     "/space/add_parameter",
     {"space_config_data": {"space_id": 5, "parameter_keys": ["/a"], "parameter_values": ["1"],
                            "parameter_types": ["int"], "experiment_id": 3, "node_id": None,
                            "session_id": None}}),
    (lambda: space.delete_parameter(5, "/a", delete_status=True), "/space/delete_parameter",
     {"space_config_query": {"space_id": 5, "key": "/a", "deleted_flag": True}}),
    (lambda: device.get_group_detail(device_group_name="g1"), "/device/get_group_detail",
     {"group_data": {"device_group_name": "g1"}}),
    (lambda: device.get_group_list(1, 10, None, True), "/device/get_group_list",
     {"group_data": {"page": 1, "per_page": 10, "organization_id": None, "show_hidden": True}}),
    (lambda: device.create_group("g2", "d", 1), "/device/create_group",
     {"group_data": {"device_group_name": "g2", "description": "d", "organization_id": 1}}),
])
def test_bodies(fake_service, call, path, body):
    fake_service.script(path, ok({"x": 1}))
    assert call() == {"x": 1}
    only, = fake_service.calls
    assert only.path == path and only.json == body
    assert [list(v) for v in only.json.values()] == [list(v) for v in body.values()]


def test_hiding_returns_the_message_and_refusals_raise(fake_service):
    fake_service.script("/space/set_space_hidden", {"status": "ok", "msg": "hidden"})
    assert space.set_space_hidden(5, True) == "hidden"
    assert fake_service.calls[0].json == {"space_data": {"space_id": 5, "hidden": True}}
    fake_service.script("/space/get_space_detail", {"status": "error", "msg": "no space"})
    with pytest.raises(RuntimeError, match="^no space$"):
        space.get_space_detail(9)
    fake_service.script("/device/get_group_detail", ok(None))
    assert device.get_group_detail("nobody") is None
