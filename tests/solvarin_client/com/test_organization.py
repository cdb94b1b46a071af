"""Organisation client: wrappers of "/org/" and add_user_to_org."""
import re

import pytest

from solvarin_client.com import organization as org

ROLE_ERROR = "`org_role` is 'ORG_MEMBER' or 'ORG_ADMIN', invalid!"


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


WRAPPERS = [
    ("create_organization", ("lab", [1, 2], []), "/org/create_organization", "create_org",
     {"name": "lab", "admin_ids": [1, 2], "user_ids": []}),
    ("get_org_info", (7.9,), "/org/get_org_info", "org_data", {"organization_id": 7}),
    ("get_org_users", (3,), "/org/get_org_users", "organization_data", {"organization_id": 3}),
    ("get_org_info", (True,), "/org/get_org_info", "org_data", {"organization_id": 1}),
    ("get_org_devices", (-2.5,), "/org/get_org_devices", "organization_data",
     {"organization_id": -2}),
    ("add_org_user", (3, "ann"), "/org/add_org_user", "user_organization_data",
     {"organization_id": 3, "user_name": "ann", "org_role": "ORG_MEMBER"}),
    ("add_org_user", (3, "ann", "boss"), "/org/add_org_user", "user_organization_data",
     {"organization_id": 3, "user_name": "ann", "org_role": "boss"}),
    ("delete_org_user", (3, 4), "/org/delete_org_user", "user_organization_data",
     {"organization_id": 3, "user_id": 4}),
    ("modify_org_user_role", (3, 4, "ORG_ADMIN"), "/org/modify_org_user_role",
     "user_organization_data", {"organization_id": 3, "user_id": 4, "org_role": "ORG_ADMIN"}),
    ("modify_user_device_group_permission", (3, 4, 5, "rw"),
     "/org/modify_user_device_group_permission", "user_group_permission",
     {"organization_id": 3, "device_group_id": 5, "user_id": 4, "permission": "rw"}),
    ("batch_modify_permission_by_user", (3, 4, "r"), "/org/batch_modify_permission_by_user",
     "batch_modify_user_permission", {"organization_id": 3, "user_id": 4, "permission": "r"}),
    ("batch_modify_permission_by_device", (3, 5, "r"), "/org/batch_modify_permission_by_device",
     "batch_modify_device_group_permission",
     {"organization_id": 3, "device_group_id": 5, "permission": "r"}),
    ("get_device_list_by_user", (3, True), "/org/get_device_list_by_user", "data",
     {"organization_id": 3, "user_id": 1}),
    ("get_user_list_by_device", (3, 5), "/org/get_user_list_by_device", "data",
     {"organization_id": 3, "device_group_id": 5}),
    ("is_org_user", (3,), "/org/is_org_user", "user_org_data",
     {"organization_id": 3, "org_role": "ORG_MEMBER"}),
]


@pytest.mark.parametrize("name, args, path, key, fields", WRAPPERS)
def test_wrappers_post_one_wrapped_body(fake_service, name, args, path, key, fields):
    fake_service.script(path, ok({"answer": name}))
    assert getattr(org, name)(*args) == {"answer": name}
    call = fake_service.calls[-1]
    assert call.path == path
    assert call.json == {key: fields}
    # Compared by type too: True must go out as 1, not as the JSON true.
    assert [(k, type(v)) for k, v in call.json[key].items()] == \
        [(k, type(v)) for k, v in fields.items()]


@pytest.mark.parametrize("name", ["get_org_list", "get_admin_org_list", "get_all_org_users"])
def test_listings_send_the_path_alone(local_router, name):
    path = "/org/" + name
    local_router.script(path, ok([1]))
    assert getattr(org, name)() == [1]
    assert local_router.calls == [(path, None)]


def test_listing_over_http_has_an_empty_body(fake_service):
    fake_service.script("/org/get_org_list", ok({"organizations": []}))
    assert org.get_org_list() == {"organizations": []}
    assert fake_service.calls[-1].body == b""


@pytest.mark.parametrize("reply, error, text", [
    ({"status": "OK", "msg": "nope"}, RuntimeError, "nope"),
    ({"status": "error", "msg": ""}, RuntimeError, ""),
    ({"status": "error"}, KeyError, "'msg'"),
    ({"msg": "x"}, KeyError, "'status'"),
    ({"status": "ok"}, KeyError, "'data'"),
])
def test_refusals(local_router, reply, error, text):
    local_router.script("/org/get_org_info", reply)
    with pytest.raises(error) as err:
        org.get_org_info(1)
    assert str(err.value) == text


@pytest.mark.parametrize("data", [0, [], "yes", None])
def test_is_org_user_returns_the_data_as_it_is(local_router, data):
    local_router.script("/org/is_org_user", ok(data))
    assert org.is_org_user(1, "anything") == data


@pytest.mark.parametrize("call", [
    lambda: org.get_org_info("7"),
    lambda: org.get_org_info(None),
    lambda: org.add_org_user(1, None),
    lambda: org.create_organization("x", (1,), []),
    lambda: org.modify_org_user_role(1, 2, b"ORG_ADMIN"),
    lambda: org.is_org_user(1, None),
])
def test_bad_argument_types_send_nothing(local_router, call):
    with pytest.raises(TypeError) as err:
        call()
    assert "expected" in str(err.value)
    assert local_router.calls == []


@pytest.fixture
def accounts(local_router, monkeypatch):
    created = []

    def add_user(**kwargs):
        created.append(kwargs)
        return {"user_id": 40 + len(created)}

    monkeypatch.setattr(org, "add_user", add_user)
    local_router.script("/org/add_org_user", ok(None))
    return created


def test_add_user_to_org(accounts, local_router):
    first = org.add_user_to_org("ann", 2.0, "ORG_ADMIN")
    second = org.add_user_to_org(" ", 2, "ORG_MEMBER")
    assert list(first) == ["user_id", "token"] and first["user_id"] == 41
    for result in (first, second):
        assert re.fullmatch(r"[0-9a-f]{32}", result["token"])
    assert first["token"] != second["token"]
    assert accounts[0] == {"user_name": "ann", "token": first["token"], "auth_code": "ann"}
    assert local_router.calls[0] == ("/org/add_org_user", {"user_organization_data": {
        "organization_id": 2, "user_name": "ann", "org_role": "ORG_ADMIN"}})


@pytest.mark.parametrize("args, text", [
    (("", 1, "ORG_MEMBER"), "user_name is '', invalid!"),
    (("", 1, "bad"), "user_name is '', invalid!"),
    (("u", 1, "org_member"), ROLE_ERROR),
    (("u", 1, "ORG_MEMBER "), ROLE_ERROR),
])
def test_add_user_to_org_refusals_send_nothing(accounts, local_router, args, text):
    with pytest.raises(RuntimeError) as err:
        org.add_user_to_org(*args)
    assert str(err.value) == text
    assert accounts == [] and local_router.calls == []


def test_add_user_to_org_over_http_refuses_a_bad_role(fake_service):
    with pytest.raises(RuntimeError) as err:
        org.add_user_to_org("u", 1, "org_member")
    assert str(err.value) == ROLE_ERROR
    assert fake_service.calls == []


def test_a_failed_enrolment_keeps_the_account(accounts, local_router):
    local_router.script("/org/add_org_user", {"status": "error", "msg": "no such org"})
    with pytest.raises(RuntimeError, match="^no such org$"):
        org.add_user_to_org("ann", 9, "ORG_MEMBER")
    assert len(accounts) == 1


def test_the_real_account_call(local_router):
    local_router.script("/user/add_user", ok({"user_id": 5}))
    local_router.script("/org/add_org_user", ok(None))
    result = org.add_user_to_org("bob", 1, "ORG_MEMBER")
    path, body = local_router.calls[0]
    assert path == "/user/add_user"
    assert body == {"user_data": {"user_name": "bob", "token": result["token"],
                                  "auth_code": "bob"}}
    assert result["user_id"] == 5
