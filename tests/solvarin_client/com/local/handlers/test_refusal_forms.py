"""Each route answers a value it refuses in its own form: its error reply where it answers
one for that value, else the plain ValueError or TypeError it raises for a bad value (no
subclass a wrapper turns into a reply). A float NaN names no row, as inf and 1.5 do, and is
never stored as NULL; values the routes take (sets and other sized id lists) are taken; and
the checks keep their order (a space before the id list, a node's name before its session).
Nothing is stored for a refused value."""
import math

import pytest

from solvarin_client.com.local import local_store
from solvarin_client.com.local.handlers import space_request_handler
from solvarin_client.com.local.local_router import local_dispatch as D

NAN, INF = float("nan"), float("inf")


def err(msg):
    return {"status": "error", "msg": msg}


@pytest.fixture
def world(space, write_settings):
    """Space 1 of group g1 with folder 1, runs 1 and 2 and calibration session 1."""
    assert D("/job_run/create_exp_folder", {"exp_folder_data": {
        "space_id": space, "exp_folder_name": "f"}})["status"] == "ok"
    for title in ("a", "b"):
        assert D("/job_run/create_job_run", {"job_run_data": {
            "device_group_name": "g1", "space_id": space, "title": title}})["status"] == "ok"
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO cali_session (device_group_name, space_id, organization_id) "
                     "VALUES ('g1', 1, 1)")
    return space


def rows():
    """Every row of every table."""
    with local_store.get_session() as conn:
        return {table: [tuple(row) for row in conn.execute(f'SELECT * FROM "{table}" ORDER BY rowid')]
                for (table,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


RUN = {"device_group_name": "g1", "space_id": 1}
WINDOW = {"job_run_id": 1, "last_piece_id": 0, "piece_num": 10}

# (path, wrap key, fields, the reply or the raised class)
CASES = [
    # A NaN id names no row: the not-found reply, as inf, 1.5 and an unknown id get.
    ("/job_run/create_job_run", "job_run_data", {**RUN, "space_id": NAN}, err("空间不存在: nan")),
    ("/job_run/create_job_run", "job_run_data", {**RUN, "space_id": INF}, err("空间不存在: inf")),
    ("/job_run/create_job_run", "job_run_data", {**RUN, "space_id": 1.5}, err("空间不存在: 1.5")),
    ("/job_run/create_job_run", "job_run_data", {**RUN, "space_id": 99}, err("空间不存在: 99")),
    ("/job_run/create_job_run", "job_run_data", {**RUN, "exp_folder_id": NAN},
     err("Folder not found")),
    ("/job_run/add_fitting_result", "fitting_result", {"space_id": NAN, "job_run_id_list": [1]},
     err("Space not found")),
    ("/job_run/add_fitting_result", "fitting_result",
     {"space_id": 1, "job_run_id_list": [1], "data_id": NAN}, err("资源不存在: nan")),
    ("/job_run/move_experiments", "experiments_data",
     {"space_id": 1, "job_run_ids": [1], "target_exp_folder_id": NAN},
     err("Target folder not found")),
    # The time stamp of a run converts as int() does, before the group name is checked.
    ("/job_run/create_job_run", "job_run_data", {**RUN, "space_timestamp": "abc"}, ValueError),
    ("/job_run/create_job_run", "job_run_data", {**RUN, "space_timestamp": "1.5"}, ValueError),
    ("/job_run/create_job_run", "job_run_data", {**RUN, "space_timestamp": NAN}, ValueError),
    ("/job_run/create_job_run", "job_run_data", {**RUN, "space_timestamp": [1]}, TypeError),
    ("/job_run/create_job_run", "job_run_data",
     {"device_group_name": "", "space_timestamp": "abc"}, ValueError),
    # A stored value is read after the group name's own check.
    ("/job_run/create_job_run", "job_run_data", {"device_group_name": "", "title": [1]},
     err("device_group_name 不能为空")),
    # A window value of no whole number raises before the id is looked at.
    ("/job_run/get_job_run_result", "job_run_query", {**WINDOW, "last_piece_id": "abc"},
     ValueError),
    ("/job_run/get_job_run_result", "job_run_query", {**WINDOW, "last_piece_id": "1.5"},
     ValueError),
    ("/job_run/get_job_run_result", "job_run_query", {**WINDOW, "piece_num": NAN}, ValueError),
    ("/job_run/get_job_run_result", "job_run_query", {**WINDOW, "piece_num": [1]}, TypeError),
    ("/job_run/get_job_run_result", "job_run_query", {"job_run_id": None, "piece_num": "x"},
     ValueError),
    ("/job_run/get_job_run_result", "job_run_query", {"job_run_id": "x"}, err("job_run_id 无效")),
    # A move checks its space first, then counts its list (a number has no length).
    ("/job_run/move_experiments", "experiments_data", {"space_id": 1, "job_run_ids": 5},
     TypeError),
    ("/job_run/move_experiments", "experiments_data", {"space_id": None, "job_run_ids": 5},
     err("space_id 不能为空")),
    ("/job_run/move_experiments", "experiments_data", {"space_id": None, "job_run_ids": [[1]]},
     err("space_id 不能为空")),
    # The batch query answers no error: what it refuses, it raises.
    ("/job_run/batch_query_experiments", "query", {"space_id": 1, "exp_ids": 5}, TypeError),
    ("/job_run/batch_query_experiments", "query", {"space_id": 1, "exp_ids": [[1]]}, ValueError),
    # A node's name is a text, checked before its session.
    ("/job_run/create_node", "node", {"session_id": 1, "node_name": None},
     err("node_name 必须是字符串")),
    ("/job_run/create_node", "node", {"session_id": 1, "node_name": []},
     err("node_name 必须是字符串")),
    ("/job_run/create_node", "node", {"session_id": 1, "node_name": 0},
     err("node_name 必须是字符串")),
    ("/job_run/create_node", "node", {"session_id": None, "node_name": None},
     err("node_name 必须是字符串")),
    ("/job_run/create_node", "node", {"session_id": None, "node_name": "n"},
     err("session_id 不能为空")),
    ("/job_run/create_node", "node", {"session_id": 99, "node_name": "n", "index": None},
     err("session 不存在")),
    # A value is read where the route uses it, after the checks that answer first.
    ("/job_run/create_exp_folder", "exp_folder_data", {"space_id": [1], "exp_folder_name": ""},
     err("文件夹名称不能为空")),
    ("/job_run/add_fitting_result", "fitting_result",
     {"space_id": None, "job_run_id_list": [1], "big_picture_id": [1]}, err("space_id 不能为空")),
    ("/job_run/mark_job_run", "mark_data", {"job_run_id": None, "mark_note": [1]},
     err("job_run_id 不能为空")),
    ("/job_run/mark_job_run", "mark_data", {"job_run_id": 99, "mark_note": [1]},
     err("错误：实验无效.")),
    ("/job_run/upload_result", "job_run_result", {"job_run_id": 99, "progress": [1]},
     err("实验不存在")),
    ("/job_run/move_exp_folder", "exp_folder_data",
     {"exp_folder_id": None, "target_parent_exp_folder_id": [1]}, err("exp_folder_id 不能为空")),
    ("/job_run/list_marked_exps", "query_data", {"space_id": [1]},
     err("Organization ID or device group name is required")),
    ("/space/create_space", "space_data",
     {"device_group_name": "g1", "space_name": "s1", "description": [1]},
     err("空间名称已存在: s1")),
    ("/space/delete_parameter", "space_config_query", {"space_id": [1], "key": ""},
     err("key 不能为空")),
    ("/space/import_parameter_file", "import_data",
     {"space_id": 1, "format": 5, "file_content_base64": "e30="},
     err("解析文件失败: 'int' object has no attribute 'lower'")),
    # The snapshot and the tree answer no error: the bound's own error.
    ("/space/get_parameter", "space_config_query", {"space_id": 1, "timestamp": "abc"},
     ValueError),
    ("/space/get_parameter", "space_config_query", {"space_id": 1, "timestamp": [1]}, TypeError),
    ("/space/get_parameter", "space_config_query", {"space_id": 1, "timestamp": 10**400},
     ValueError),
    ("/space/get_parameter", "space_config_query", {"space_id": [1]}, ValueError),
    ("/space/get_parameter_tree", "space_config_query", {"space_id": 1, "timestamp": "1.5"},
     ValueError),
    ("/space/get_parameter_tree", "space_config_query", {"space_id": 1, "timestamp": 10**400},
     ValueError),
    ("/space/get_parameter_log", "space_config_query", {"space_id": 1, "timestamp": 10**400},
     ValueError),
    ("/space/get_parameter_log", "space_config_query", {"space_id": None, "timestamp": [1]},
     err("space_id 不能为空")),
]


@pytest.mark.parametrize("path, wrap, fields, answer", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_a_refused_value_gets_the_routes_own_form_and_stores_nothing(world, path, wrap, fields,
                                                                      answer):
    before = rows()
    if isinstance(answer, dict):
        assert D(path, {wrap: fields}) == answer
    else:
        with pytest.raises(answer) as raised:
            D(path, {wrap: fields})
        assert type(raised.value) is answer
    assert rows() == before
    assert not local_store.get_connection().in_transaction


def test_sized_id_lists_are_taken_as_before(world):
    def batch(exp_ids, space_id=1):
        answer = D("/job_run/batch_query_experiments", {"query": {
            "device_group_name": "g1", "space_id": space_id, "exp_ids": exp_ids}})
        assert answer["status"] == "ok"
        return [entry["job_run_id"] for entry in answer["data"]]

    for listed in ({1, 2}, (1, 2), {1: "a", 2: "b"}, range(1, 3), "12", [2, 1]):
        assert batch(listed) == [2, 1], listed
    # An empty list reads nothing, whatever the space id.
    assert batch([], space_id=[1]) == []

    moved = D("/job_run/move_experiments", {"experiments_data": {
        "space_id": 1, "job_run_ids": {1, 2}, "target_exp_folder_id": 1}})
    assert moved == {"status": "ok", "data": {"moved_count": 2, "job_run_ids": {1, 2}}}
    assert D("/job_run/move_experiments", {"experiments_data": {
        "space_id": [1], "job_run_ids": []}}) == {
        "status": "ok", "data": {"moved_count": 0, "job_run_ids": []}}
    with local_store.get_session() as conn:
        assert [tuple(row) for row in conn.execute(
            "SELECT job_run_id, exp_folder_id FROM job_run ORDER BY 1")] == [(1, 1), (2, 1)]


def test_nan_bounds_keep_their_empty_answers(world):
    page = D("/job_run/list_job_runs_by_folder", {"query": {
        "space_id": 1, "exp_folder_id": -1, "before_exp_id": NAN}})
    assert page["data"]["list"] == [] and page["data"]["count"] == 2
    assert [e["job_run_id"] for e in D("/job_run/list_job_runs_by_folder", {"query": {
        "space_id": 1, "exp_folder_id": -1, "before_exp_id": 2**70}})["data"]["list"]] == [2, 1]
    new = D("/job_run/list_new_experiments", {"query_data": {
        "space_id": 1, "exp_folder_id": -1, "since_exp_id": NAN}})["data"]
    assert new["list"] == [] and math.isnan(new["latest_exp_id"])
    assert D("/space/get_parameter_log", {"space_config_query": {
        "space_id": 1, "timestamp": NAN}}) == {"status": "ok", "data": []}
    assert D("/space/get_parameter_by_key", {"space_config_query": {
        "space_id": 1, "timestamp": NAN}}) == {"status": "ok", "data": None}


def test_a_nameless_node_is_stored_with_the_empty_name(world):
    answer = D("/job_run/create_node", {"node": {"session_id": 1}})
    assert answer["status"] == "ok"
    with local_store.get_session() as conn:
        assert [tuple(row) for row in conn.execute("SELECT node_name FROM cali_node")] == [("",)]


@pytest.mark.parametrize("raw, error", [
    ([1], TypeError), ({}, TypeError), ("abc", ValueError), ("1.5", ValueError),
    (NAN, ValueError), (INF, ValueError), (10**400, ValueError),
])
def test_the_snapshot_bound_raises_plain_errors(raw, error):
    with pytest.raises(error) as raised:
        space_request_handler._snapshot_ts_bound(raw)
    assert type(raised.value) is error


def test_a_millisecond_stamp_too_large_for_a_float_is_a_value_error():
    with pytest.raises(ValueError) as raised:
        space_request_handler._normalize_timestamp(10**400)
    assert type(raised.value) is ValueError
    assert space_request_handler._snapshot_ts_bound(10**12 + 999) == 10**9


def test_bytes_and_false_filters_are_taken_as_before(world):
    created = D("/job_run/create_job_run", {"job_run_data": {**RUN, "title": b"t"}})
    assert created["status"] == "ok"
    assert D("/job_run/create_node", {"node": {"session_id": 1, "node_name": b" n "}})[
        "status"] == "ok"
    with local_store.get_session() as conn:
        assert conn.execute("SELECT title FROM job_run WHERE job_run_id = ?",
                            (created["data"]["job_run_id"],)).fetchone()[0] == b"t"
        assert conn.execute("SELECT node_name FROM cali_node").fetchone()[0] == b"n"
    assert D("/space/get_parameter_log", {"space_config_query": {
        "space_id": 1, "timestamp": b"x"}}) == {"status": "ok", "data": []}
    assert D("/job_run/list_marked_exps", {"query_data": {"device_group_name": b"g1"}}) == {
        "status": "ok", "data": {"list": [], "total": 0}}
    for group in ([], {}, None):
        assert D("/space/list_space", {"space_query": {"device_group_name": group}})["data"][
            "total"] == 1
