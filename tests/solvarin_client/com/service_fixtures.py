"""The service-client fixtures for test folders outside this one.

    sys.path.insert(0, <this folder>)
    from service_fixtures import fake_service, set_mode, _fresh_request_state  # noqa: F401

gives a test module (or a conftest) the fixtures of this folder's conftest: the fake service
in server mode with a fresh HOME, `set_mode` and the per-test reset of the request layer.
"""
import importlib.util
from pathlib import Path

_spec = importlib.util.spec_from_file_location("com_service_fixtures",
                                               Path(__file__).with_name("conftest.py"))
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)

fake_service = _fixtures.fake_service
set_mode = _fixtures.set_mode
_fresh_request_state = _fixtures._fresh_request_state
