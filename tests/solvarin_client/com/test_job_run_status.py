"""Job-run status names."""
from solvarin_client.com import job_run_status as status
from solvarin_client.utils import run_status

TWELVE = ["SERVICE_QUEUING", "SERVICE_PENDING", "HOST_DOWNLOADED", "WAITING", "RUNNING",
          "COMPLETE", "CANCELING", "CANCELED", "ERROR", "TIMEOUT", "HIDDEN", "SHOW"]


def test_constants_and_the_list_of_ten():
    public = [name for name in vars(status) if not name.startswith("__")]
    assert public == TWELVE + ["job_run_status_list"]
    assert all(getattr(status, name) == name for name in TWELVE)
    assert status.job_run_status_list == ["SERVICE_QUEUING", "SERVICE_PENDING", "HOST_DOWNLOADED",
                                          "RUNNING", "COMPLETE", "CANCELING", "CANCELED", "ERROR",
                                          "HIDDEN", "SHOW"]
    assert all(entry is getattr(status, entry) for entry in status.job_run_status_list)
    # The run-status module of the utilities lists all twelve.
    assert len(run_status.__RUN_STATUS__) == 12
