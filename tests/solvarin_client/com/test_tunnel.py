"""Tunnel link listing."""
import pytest

from solvarin_client.com.tunnel import list_tunnel_links

PATH = "/tunnel/list_links"


@pytest.mark.parametrize("args, kwargs, inner", [
    ((), {}, {"page": 1, "page_size": 10}),
    ((2.7, 5), {}, {"page": 2, "page_size": 5}),
    ((), {"is_active": False}, {"page": 1, "page_size": 10, "is_active": False}),
    ((True,), {"page_size": 3, "is_active": True}, {"page": 1, "page_size": 3, "is_active": True}),
    ((False, True), {}, {"page": 0, "page_size": 1}),
])
def test_body(local_router, args, kwargs, inner):
    local_router.script(PATH, {"status": "ok", "data": {"items": [], "total": 0}})
    assert list_tunnel_links(*args, **kwargs) == {"items": [], "total": 0}
    [(path, body)] = local_router.calls
    assert path == PATH and body == {"body": inner}
    # Compared by type too: a truth value given for a page number is sent as 0 or 1.
    assert [(k, type(v)) for k, v in body["body"].items()] == \
        [(k, type(v)) for k, v in inner.items()]


@pytest.mark.parametrize("kwargs", [{"is_active": 1}, {"is_active": "yes"}, {"page": "1"},
                                    {"page_size": None}])
def test_bad_arguments_send_nothing(local_router, kwargs):
    with pytest.raises(TypeError):
        list_tunnel_links(**kwargs)
    assert local_router.calls == []


@pytest.mark.parametrize("reply, outcome", [
    ({"status": "ok"}, {}),
    ({"status": "ok", "data": None}, None),
    ({"status": "ok", "data": [1]}, TypeError),
    ({"status": "error"}, RuntimeError("unknown error")),
    ({"msg": "x"}, RuntimeError("x")),
    ({"status": "OK", "msg": "not bound"}, RuntimeError("not bound")),
])
def test_answers(fake_service, reply, outcome):
    fake_service.script(PATH, reply)
    if outcome is TypeError:
        with pytest.raises(TypeError, match="list"):
            list_tunnel_links()
    elif isinstance(outcome, Exception):
        with pytest.raises(RuntimeError) as err:
            list_tunnel_links()
        assert str(err.value) == str(outcome)
    else:
        assert list_tunnel_links() == outcome
    assert fake_service.calls[-1].json == {"body": {"page": 1, "page_size": 10}}
