"""CloudFleet.pull_result on the local mode's road: a host process uploads two pieces and exits
at once, which removes the run's merged cache folder while every piece row names the merged
result (tests/tools/local_road.py)."""
import time

import pytest

from local_road import ITEMS, LocalRoad


@pytest.fixture
def road(fresh_home, build_dir, monkeypatch):
    road = LocalRoad(fresh_home, build_dir / "python", monkeypatch)
    road.fleet = road.submit()
    yield road
    road.close()


@pytest.mark.parametrize("pull, waiting", [("following_the_run", True), ("of_the_ended_run", True),
                                           ("of_the_ended_run", False)])
def test_a_pull_reads_the_merged_result_once_the_piece_files_are_gone(road, pull, waiting):
    if pull == "following_the_run":
        # Started before piece 0; piece 1's file is gone when the pull comes to it.
        step, seen = road.pace(), []

        def callback(result, finished, exp_detail):
            seen.append((finished, result.item_id_end if list(result.keys()) else None))
            step(result)

        road.start_host(hold=True)
        result = road.fleet.pull_result(road.eid, update_callback=callback)
        took = time.time() - road.final_at
        assert step.steps == ["first", "final"] and seen[-1] == (True, 19)
        assert took < 10, f"the pull ended {took:.1f} s after the final piece"
    else:
        road.start_host(hold=False)
        road.wait_exit()
        assert not road.run_folder.exists()
        result = road.fleet.pull_result(road.eid, waiting_for_finished=waiting)
    assert len(set(road.piece_resources())) == 1 and road.piece_resources()[0] is not None
    assert list(result["amp"]) == ITEMS
