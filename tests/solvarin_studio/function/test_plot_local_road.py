"""The studio's plot of a local-mode run whose host process uploads two pieces and exits at
once, which removes the run's merged cache folder: the query in this process, the host in a
child (tests/tools/local_road.py)."""
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from local_road import GROUP, ITEMS, LocalRoad
from solvarin_studio.function import plot

FAILED = "Task has been marked as failed due to timeout or error"


@pytest.fixture
def road(fresh_home, build_dir, monkeypatch):
    """The run submitted in a fresh home, and the plot module with clean tables and pools of
    its own (shut down afterwards, so that their threads' store connections close)."""
    road = LocalRoad(fresh_home, build_dir / "python", monkeypatch)
    for table in (plot.pull_tasks, plot.terminal_status_cache, plot.failed_tasks,
                  plot._empty_result_repull_at):
        table.clear()
    plot.cache.clear()
    plot.group_pool.clear()
    pools = [ThreadPoolExecutor(max_workers=4), ThreadPoolExecutor(max_workers=2)]
    monkeypatch.setattr(plot, "executor", pools[0])
    monkeypatch.setattr(plot, "status_executor", pools[1])
    road.fleet = road.submit()
    yield road
    road.close()
    for pool in pools:
        pool.shutdown(wait=False, cancel_futures=True)
        for thread in list(pool._threads):
            thread.join(120)
    for table in (plot.pull_tasks, plot.terminal_status_cache, plot.failed_tasks):
        table.clear()
    plot.cache.clear()
    plot.group_pool.clear()


def query(road):
    reply = plot.api_exp_query_plot(GROUP, road.space_id, road.eid, ["amp"], [0])
    amp = reply.get("data", {}).get("result", {}).get("amp")
    return reply["status"], amp, reply["message"]


def poll(road, done, timeout):
    deadline = time.monotonic() + timeout
    while True:
        answer = query(road)
        if done(answer) or time.monotonic() > deadline:
            return answer
        time.sleep(0.2)


def pace_the_pull(road, monkeypatch, then=None):
    """The background pull paced by its progress callback (LocalRoad.pace)."""
    original, step = plot._update_callback, road.pace(then)

    def callback(result, finished, exp_detail):
        original(result=result, finished=finished, exp_detail=exp_detail)
        step(result)

    monkeypatch.setattr(plot, "_update_callback", callback)
    return step.steps


@pytest.mark.parametrize("host", ["ends_while_the_studio_pulls", "ended_before_the_first_query"])
def test_the_plot_of_a_run_whose_host_ends_at_once_completes(road, monkeypatch, host):
    if host == "ends_while_the_studio_pulls":
        steps = pace_the_pull(road, monkeypatch)
        road.start_host(hold=True)
        assert poll(road, lambda a: a[1] == ITEMS[:10], 60)[1] == ITEMS[:10]
        while steps != ["first", "final"]:
            time.sleep(0.05)
    else:
        road.start_host(hold=False)
        road.wait_exit()
        assert not road.run_folder.exists()
    assert road.piece_resources()[0] is not None and len(set(road.piece_resources())) == 1, road.output
    answer = poll(road, lambda a: a[:2] == ("COMPLETE", ITEMS), 30)
    took = time.time() - road.final_at
    assert answer[:2] == ("COMPLETE", ITEMS)
    assert took < 10, f"the whole result came {took:.1f} s after the final piece"
    # The pull task has ended.
    deadline = time.monotonic() + 10
    while road.eid in plot.pull_tasks and time.monotonic() < deadline:
        time.sleep(0.05)
    assert road.eid not in plot.pull_tasks


def test_a_pull_whose_reads_fail_ends_and_the_query_reports_it(road, monkeypatch):
    # The piece file and the stored result both gone: the pull ends, the query reports the
    # failure and then shows what the pull got.
    from solvarin_client.group.cloud_fleet import CloudFleet

    fleet = CloudFleet(GROUP)
    fleet._download_chunk_from_cache_with_retry = (
        lambda exp_id, piece_id: CloudFleet._download_chunk_from_cache_with_retry(
            fleet, exp_id, piece_id, 2, 0.1))
    plot.group_pool[GROUP] = fleet
    monkeypatch.setattr(plot, "FAILED_TASK_TTL", 2)
    pace_the_pull(road, monkeypatch, then=road.remove_stored_result)
    road.start_host(hold=True)
    assert poll(road, lambda a: a[1] == ITEMS[:10], 60)[1] == ITEMS[:10]
    answer = poll(road, lambda a: a[0] == "ERROR", 30)
    assert answer == ("ERROR", None, FAILED)
    assert road.eid not in plot.pull_tasks
    assert plot.failed_tasks[road.eid]["reason"].startswith("Pull failed: Failed to download chunk 1")
    answer = poll(road, lambda a: a[0] != "ERROR", 10)
    assert answer[1] == ITEMS[:10] and road.eid not in plot.pull_tasks
