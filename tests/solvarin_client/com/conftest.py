"""Fixtures for the service clients.

- `fake_service`: a FakeService (see fake_service.py) that the client is configured to use,
  in a fresh HOME: server mode, `get_server_addr()` == fake_service.url, and the user token
  file holding `fake_service.token` (so the request layer sends it as its credential).
- `foreign_service`: a second FakeService that nothing is configured to use (a foreign host,
  e.g. a "url" download or a cloud market); it must never see the credential.
- `local_router`: local mode, with a RecordingRouter installed as
  `solvarin_client.com.local.local_router` in sys.modules; `local_router.calls` lists
  (path, body) as the request layer passed them; `local_router.script(path, reply)`.
- `set_mode(word)`: sets the process's cached connection mode for this test only.

Every test here starts with the raw-bytes marks of the request layer cleared, and its
connection-mode cache is restored afterwards.
"""
import sys
import types
from pathlib import Path

import pytest

# The tests run in importlib mode; this folder goes on the path so that tests can also
# `from fake_service import FakeService, RecordingRouter`.
_HERE = str(Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from fake_service import FakeService, RecordingRouter  # noqa: E402

TOKEN = "tok-0123456789abcdef"
ROUTER_MODULE = "solvarin_client.com.local.local_router"


def _request_module():
    try:
        from solvarin_client.com import request
    except ImportError:
        return None
    return request


def _drop_pooled_connections():
    # The process-wide session keeps connections alive; close them with their server.
    request = _request_module()
    if request is not None and hasattr(request, "get_http_session"):
        request.get_http_session().close()


@pytest.fixture(autouse=True)
def _fresh_request_state(monkeypatch):
    request = _request_module()
    if request is not None and hasattr(request, "_BIN_API_MARKS"):
        monkeypatch.setattr(request, "_BIN_API_MARKS", {})
    from solvarin_client.com import connection_mode
    monkeypatch.setattr(connection_mode, "_CONNECTION_TYPE",
                        getattr(connection_mode, "_CONNECTION_TYPE", None), raising=False)
    yield


@pytest.fixture
def set_mode(monkeypatch):
    from solvarin_client.com import connection_mode

    def set_(word):
        monkeypatch.setattr(connection_mode, "_CONNECTION_TYPE", word, raising=False)

    return set_


@pytest.fixture
def fake_service(fresh_home, set_mode):
    from solvarin_client.utils import local

    service = FakeService()
    service.token = TOKEN
    local.set_server_addr(service.url)
    (fresh_home / "solvarin_kx" / "user_token").write_text(TOKEN)
    set_mode("server")
    yield service
    _drop_pooled_connections()
    service.close()


@pytest.fixture
def foreign_service():
    service = FakeService()
    yield service
    _drop_pooled_connections()
    service.close()


@pytest.fixture
def local_router(fresh_home, set_mode, monkeypatch):
    router = RecordingRouter()
    module = types.ModuleType(ROUTER_MODULE)
    module.local_dispatch = router.local_dispatch
    module.router = router
    parent = ROUTER_MODULE.rpartition(".")[0]
    if parent not in sys.modules:
        try:
            __import__(parent)
        except ImportError:
            monkeypatch.setitem(sys.modules, parent, types.ModuleType(parent))
    monkeypatch.setitem(sys.modules, ROUTER_MODULE, module)
    set_mode("local")
    return router
