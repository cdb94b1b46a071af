"""DirectLineManager: the experiment queue and result store behind a direct-line server."""
import threading

import pytest

from solvarin_host_client.utils.direct_line import DirectLineManager


def config(title):
    return {"group_name": "G", "space_name": "s", "title": title, "description": "",
            "exp_obj": {}, "exp_id": None}


def test_queue_hands_out_in_order_and_reports_terminations_once():
    m = DirectLineManager("G")
    given = config("a")
    assert [m.add_exp(given), m.add_exp(config("b")), m.add_exp(config("c"))] == [1, 2, 3]
    assert "direct_exp_id" not in given
    assert m.terminate_direct_exp(2) is True and m.terminate_direct_exp(2) is True
    assert m.terminate_direct_exp(99) is False
    first = m.get_next_direct_exp()
    assert first == {"exp": {"direct_exp_id": 1, "config": {**config("a"), "direct_exp_id": 1}},
                     "terminated_list": [2]}
    assert m.get_next_direct_exp() == {"exp": {"direct_exp_id": 3, "config": {**config("c"), "direct_exp_id": 3}},
                                       "terminated_list": []}
    assert m.get_next_direct_exp() == {"exp": None, "terminated_list": []}
    # A taken experiment can still be terminated; its id is reported at the next poll.
    assert m.terminate_direct_exp(1) is True
    assert m.get_next_direct_exp()["terminated_list"] == [1]


def test_results_and_statuses(monkeypatch):
    clock = [1000.0]
    import time
    monkeypatch.setattr(time, "time", lambda: clock[0])
    m = DirectLineManager("G")
    n = m.add_exp(config("a"))
    assert m.get_result(n) is None and m.get_result(42) is False
    m.set_status(n, "RUNNING", "")
    assert m.get_result(n) == {"result": None, "created_at": 1000.0, "expires_at": 4600.0,
                               "status": "RUNNING", "message": ""}
    clock[0] = 1010.0
    m.add_result(n, {"x": [1]}, "RUNNING", "half")
    clock[0] = 1020.0
    m.set_status(n, "COMPLETE", "done")
    record = m.get_result(n)
    assert list(record) == ["result", "created_at", "expires_at", "status", "message"]
    assert record == {"result": {"x": [1]}, "created_at": 1000.0, "expires_at": 4620.0,
                      "status": "COMPLETE", "message": "done"}
    record["result"] = "encoded"
    assert m.get_result(n)["result"] == {"x": [1]}
    clock[0] = 4620.5
    assert m.get_result(n) is False and m.get_result(n) is False
    # A result stored for an id the queue never gave is kept as well.
    m.add_result(0, [0], "ERROR", "x")
    assert m.get_result(0)["result"] == [0]


def test_concurrent_uploads_get_distinct_ids():
    m = DirectLineManager("G")
    ids = []
    threads = [threading.Thread(target=lambda: ids.extend(m.add_exp(config("t")) for _ in range(200)))
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert sorted(ids) == list(range(1, 801))
    taken = [m.get_next_direct_exp()["exp"]["direct_exp_id"] for _ in range(800)]
    assert taken == list(range(1, 801))
