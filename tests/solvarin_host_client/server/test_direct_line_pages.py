"""The two pages of DirectLineServer ("/api/group-info" and "/"), through the real CloudFleet
and request layer against the fake service of the service-client tests.

These are the pages of test_direct_line.py's server; they have a file of their own because
they need the service-client fixtures (server mode, fresh HOME, the fake service).
"""
import importlib.util
import sys
import types
from pathlib import Path

import pytest
import requests

from solvarin_host_client.server import direct_line
from solvarin_host_client.server.direct_line import DirectLineServer

_COM = Path(__file__).resolve().parents[2] / "solvarin_client" / "com"
sys.path.insert(0, str(_COM))
_spec = importlib.util.spec_from_file_location("com_fixtures_for_pages", _COM / "conftest.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)
fake_service = _fixtures.fake_service
set_mode = _fixtures.set_mode
_fresh_request_state = _fixtures._fresh_request_state

GROUP = {"device_group_id": 1, "organization_id": 2, "organization_name": "org1"}


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


def entities_parameter(value, tag):
    return ok([{"key": "basic/entities", "value": value, "type": tag}])


@pytest.fixture
def service(fake_service):
    fake_service.script("/device/get_group_detail", ok(GROUP))
    fake_service.script("/space/list_space", ok({"list": [{"space_id": 5, "space_name": "origin"}],
                                                 "total": 1}))
    fake_service.script("/space/get_space_detail", ok({"space_id": 5, "space_name": "origin"}))
    fake_service.script("/space/get_parameter", entities_parameter('["q0", "q1"]', "list"))
    fake_service.script("/space/get_parameter_log", ok([]))
    fake_service.script("/user/check_device_permission", ok(True))
    return fake_service


@pytest.fixture
def start(monkeypatch, serve_app):
    """start(group) -> (server, url) of a served DirectLineServer."""
    monkeypatch.setattr(direct_line, "uvicorn", types.SimpleNamespace(
        run=lambda app, **options: serve_app.make(app, **options).serve()))
    servers = []

    def start_(group="G"):
        port = serve_app.free_port()
        server = DirectLineServer("dl", group, dl_server="127.0.0.1", dl_port=port)
        server.finished_starting()
        serve_app.wait_for_port(port, alive=server.server_thread.is_alive)
        servers.append(server)
        return server, f"http://127.0.0.1:{port}"

    yield start_
    serve_app.stop_all()
    for server in servers:
        server.server_thread.join(10)


def test_group_info_and_help_page(service, start):
    _, url = start()
    info = requests.get(url + "/api/group-info", timeout=10).json()
    assert info == {"group_name": "G", "spaces": [{"space_id": 5, "space_name": "origin"}],
                    "entities": ["q0", "q1"], "group_detail": GROUP, "error": None}
    page = requests.get(url + "/", timeout=10)
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    html = page.text
    assert "<title>Direct Line Server - G</title>" in html
    assert "<li>origin</li>" in html and "q0, q1" in html
    assert html.count(url) == 3 and html.count('"G"') == 2
    assert 'class="err"' not in html


def test_a_failing_service_is_reported_inside_the_answers(service, start):
    service.script("/device/get_group_detail", {"status": "error", "msg": "group lookup refused"})
    _, url = start()
    info = requests.get(url + "/api/group-info", timeout=10)
    assert info.status_code == 200
    body = info.json()
    assert (body["group_detail"], body["spaces"], body["entities"]) == (None, [], [])
    assert isinstance(body["error"], str) and body["error"]
    html = requests.get(url + "/", timeout=10).text
    assert '<p class="err">Failed to get space/device details: ' in html
    assert "<li>" not in html and html.count(url) == 3


@pytest.mark.parametrize("value, tag, entities, line", [
    ('{"q0": 1, "c0": 2}', "dict", ["q0", "c0"], "q0, c0"),
    ("q0", "str", [], None),
    ("[]", "list", [], None),
])
def test_entities_are_normalised(service, start, value, tag, entities, line):
    service.script("/space/get_parameter", entities_parameter(value, tag))
    _, url = start()
    assert requests.get(url + "/api/group-info", timeout=10).json()["entities"] == entities
    html = requests.get(url + "/", timeout=10).text
    assert ("(Entities)</strong>: " + line in html) if line else "(Entities)" not in html


def test_group_names_are_escaped(service, start):
    _, url = start('a<b"')
    html = requests.get(url + "/", timeout=10).text
    assert "<title>Direct Line Server - a&lt;b&quot;</title>" in html
    assert 'a<b"' not in html
    assert requests.get(url + "/api/group-info", timeout=10).json()["group_name"] == 'a<b"'
