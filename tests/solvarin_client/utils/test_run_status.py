import threading

import pytest

from solvarin_client.utils import run_status
from solvarin_client.utils.run_status import normalize_job_run_status

NAMES = [
    "SERVICE_QUEUING", "SERVICE_PENDING", "HOST_DOWNLOADED", "WAITING", "RUNNING",
    "COMPLETE", "CANCELING", "CANCELED", "ERROR", "TIMEOUT", "HIDDEN", "SHOW",
]


def test_constants_and_their_list():
    assert run_status.__RUN_STATUS__ == NAMES
    for name in NAMES:
        assert getattr(run_status, name) == name


def test_star_import_leaves_out_the_private_list():
    namespace = {}
    exec("from solvarin_client.utils.run_status import *", namespace)
    assert "__RUN_STATUS__" not in namespace
    assert namespace["CANCELED"] == "CANCELED"


@pytest.mark.parametrize("word, status", [
    (None, ""), ("", ""), ("  \t\n", ""),
    (" running ", "RUNNING"), ("cancelled", "CANCELED"), ("Cancelled", "CANCELED"),
    ("finished", "COMPLETE"), ("DONE", "COMPLETE"), ("Failed", "ERROR"),
    ("canceled", "CANCELED"), ("HIDDEN", "HIDDEN"), ("SERVICE_PENDING", "SERVICE_PENDING"),
    ("something else", "SOMETHING ELSE"), ("\u00a0done\u2003", "COMPLETE"),
])
def test_normalize(word, status):
    assert normalize_job_run_status(word) == status


def test_keyword_argument():
    assert normalize_job_run_status(status="done") == "COMPLETE"


@pytest.mark.parametrize("value, type_name", [(3, "int"), (b"DONE", "bytes")])
def test_non_text_is_refused(value, type_name):
    with pytest.raises(TypeError) as err:
        normalize_job_run_status(value)
    assert str(err.value) == (
        f"Argument 'status' has incorrect type (expected str, got {type_name})")


def test_text_subclass_is_refused():
    class S(str):
        pass

    with pytest.raises(TypeError) as err:
        normalize_job_run_status(S("running"))
    assert str(err.value) == "Argument 'status' has incorrect type (expected str, got S)"


def test_safe_from_many_threads():
    results = []

    def work():
        results.extend(normalize_job_run_status(" failed ") for _ in range(2000))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["ERROR"] * 8000
