import pytest

from solvarin_client.com.local.handlers import tunnel_link_handler

H = tunnel_link_handler.handle
REFUSAL = {"status": "error", "msg": "本地模式不支持 Tunnel Link，请连接 OnsiteServer"}


def test_no_links_and_refusals():
    listed = H("/tunnel/list_links", {"body": {"page": 2, "is_active": True}})
    assert list(listed.items()) == [("status", "ok"), ("data", {"items": [], "total": 0})]
    assert list(listed["data"]) == ["items", "total"]
    assert H("/tunnel/create_link", {"body": {"name": "x"}}) == REFUSAL
    assert H("/tunnel/delete_link", {"link_id": 7}) == REFUSAL
    assert H("/tunnel/list_links", {})["data"]["items"] == []
    assert H("/tunnel/other", {}) == {"status": "error", "msg": "本地模式不支持: /tunnel/other"}
    assert H("/tunnel/list_links", {}) is not H("/tunnel/list_links", {})


def test_argument_types():
    with pytest.raises(TypeError):
        H("/tunnel/list_links", None)
    with pytest.raises(TypeError):
        tunnel_link_handler._list_links([])
