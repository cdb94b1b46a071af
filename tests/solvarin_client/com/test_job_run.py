"""The experiment-run client, through the real request layer against the fake service."""
import inspect

import pytest

from solvarin_client.com import job_run, request
from solvarin_client.utils import retry_decorator


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


def sent(call):
    """The body as received, its wrapped fields as (key, value) pairs in order."""
    (wrap, fields), = call.json.items()
    return wrap, list(fields.items())


def test_module_names_in_order():
    names = [name for name in vars(job_run) if not name.startswith("__")]
    assert names[:4] == ["List", "Union", "request", "retry_on_failure"]
    assert names[4:7] == ["create_job_run", "upload_result_chunk_to_cache",
                          "download_result_chunk_from_cache"]
    assert len(names) == 4 + 43 and names[-1] == "list_marked_exps"
    assert str(inspect.signature(job_run.list_marked_exps)) == (
        "(organization_id=None, device_group_name=None, space_id=None, page=1, per_page=10)")


def test_create_job_run(fake_service):
    fake_service.script("/job_run/create_job_run", ok({"job_run_id": 77}))
    assert job_run.create_job_run(3, "g1", 5.9, "t", "d", 9, "SDK", 1700000000.7, "tpl") == {
        "job_run_id": 77}
    call, = fake_service.calls
    assert call.path == "/job_run/create_job_run"
    assert sent(call) == ("job_run_data", [
        ("device_group_name", "g1"), ("space_id", 5), ("title", "t"), ("description", "d"),
        ("resource_id", 9), ("source", "SDK"), ("space_timestamp", "1700000000"),
        ("template_name", "tpl"), ("organization_id", 3), ("exp_folder_id", None),
        ("exp_folder_path", None), ("priority", None)])


CASES = [
    (lambda: job_run.upload_result(1, 2, "p", 3, 4, 5, "RUNNING", 0), "/job_run/upload_result",
     "job_run_result", [("job_run_id", 1), ("resource_id", 2), ("progress", "p"), ("piece_id", 3),
                        ("piece_start", 4), ("piece_end", 5), ("piece_status", "RUNNING"),
                        ("final_piece", False)]),
    (lambda: job_run.list_job_runs(4, 2.9), "/job_run/list_job_runs", "query",
     [("space_id", 4), ("page", 2), ("per_page", 10)]),
    (lambda: job_run.list_new_experiments(4, 120), "/job_run/list_new_experiments", "query_data",
     [("space_id", 4), ("since_exp_id", 120), ("limit", 50)]),
    (lambda: job_run.list_new_experiments(4, 120, 7), "/job_run/list_new_experiments",
     "query_data", [("space_id", 4), ("since_exp_id", 120), ("limit", 50), ("exp_folder_id", 7)]),
    (lambda: job_run.get_job_run_detail(8.7), "/job_run/get_job_run_detail", "query",
     [("job_run_id", 8)]),
    (lambda: job_run.get_job_run_progress(True), "/job_run/get_job_run_progress", "query",
     [("job_run_id", 1)]),
    (lambda: job_run.get_job_run_result(3, 2.9, 10), "/job_run/get_job_run_result",
     "job_run_query", [("job_run_id", 3), ("last_piece_id", 2), ("piece_num", 10)]),
    (lambda: job_run.terminate_job_run(), "/job_run/terminate_task", "query",
     [("job_run_id", None)]),
    (lambda: job_run.upload_pull_status(5), "/job_run/upload_pull_status", "job_run_status",
     [("job_run_id", 5)]),
    (lambda: job_run.upload_job_run_status(5, "ANY WORD"), "/job_run/upload_job_run_status",
     "job_run_status", [("job_run_id", 5), ("status", "ANY WORD")]),
    (lambda: job_run.upload_job_run_status(5, "SERVICE_PENDING", 2.0),
     "/job_run/upload_job_run_status", "job_run_status",
     [("job_run_id", 5), ("status", "SERVICE_PENDING"), ("attempt", 2)]),
    (lambda: job_run.add_job_run_msg(5, "ERROR", "m"), "/job_run/add_job_run_msg", "job_run_msg",
     [("job_run_id", 5), ("message_level", "ERROR"), ("message", "m")]),
    (lambda: job_run.get_job_run_msg(5), "/job_run/get_job_run_msg", "job_run_msg",
     [("job_run_id", 5)]),
    (lambda: job_run.add_fitting_result(5, [9], 1, 2), "/job_run/add_fitting_result",
     "fitting_result", [("space_id", 5), ("job_run_id_list", [9]), ("big_picture_id", 1),
                        ("small_picture_id", 2), ("data_id", None)]),
    (lambda: job_run.get_fitting_result([1, 2]), "/job_run/get_fitting_result", "fitting_query",
     [("job_run_id", [1, 2])]),
    (lambda: job_run.create_node(7, "n", 0), "/job_run/create_node", "node",
     [("session_id", 7), ("node_name", "n"), ("index", 0)]),
    (lambda: job_run.create_cali_session(5, 6), "/job_run/create_cali_session",
     "cali_session_data", [("space_id", 5), ("resource_id", 6)]),
    (lambda: job_run.update_cali_session_status(7.0, "RUNNING"), "/job_run/update_session_status",
     "session_status", [("session_id", 7), ("status", "RUNNING")]),
    (lambda: job_run.save_cali_result(7, 3, "e", "r"), "/job_run/save_cali_result", "cali_result",
     [("session_id", 7), ("node_id", 3), ("entity", "e"), ("result_data", "r")]),
    (lambda: job_run.session_heartbeat(7), "/job_run/session_heartbeat", "session",
     [("session_id", 7)]),
    (lambda: job_run.get_cali_session_list("g"), "/job_run/get_cali_session_list", "group_data",
     [("device_group_name", "g"), ("page", 1), ("per_page", 10)]),
    (lambda: job_run.get_cali_session_resource_id(7), "/job_run/get_cali_session_resource_id",
     "session", [("session_id", 7)]),
    (lambda: job_run.get_session_nodes(7), "/job_run/get_session_nodes", "session",
     [("session_id", 7)]),
    (lambda: job_run.get_session_info(7), "/job_run/get_session_info", "session",
     [("session_id", 7)]),
    (lambda: job_run.mark_job_run(9, 1), "/job_run/mark_job_run", "mark_data",
     [("job_run_id", 9), ("is_marked", True), ("mark_note", None)]),
    (lambda: job_run.mark_job_run(9, None, "n"), "/job_run/mark_job_run", "mark_data",
     [("job_run_id", 9), ("is_marked", False), ("mark_note", "n")]),
    (lambda: job_run.create_exp_folder(5, "Default"), "/job_run/create_exp_folder",
     "exp_folder_data", [("space_id", 5), ("exp_folder_name", "Default"),
                         ("parent_exp_folder_id", None), ("exp_folder_description", None)]),
    (lambda: job_run.rename_exp_folder(3, "b"), "/job_run/rename_exp_folder", "exp_folder_data",
     [("exp_folder_id", 3), ("new_exp_folder_name", "b"), ("new_exp_folder_description", None)]),
    (lambda: job_run.delete_exp_folder(3), "/job_run/delete_exp_folder", "exp_folder_data",
     [("exp_folder_id", 3)]),
    (lambda: job_run.move_exp_folder(3), "/job_run/move_exp_folder", "exp_folder_data",
     [("exp_folder_id", 3), ("target_parent_exp_folder_id", None)]),
    (lambda: job_run.move_experiments_to_exp_folder(5, [101, 102]), "/job_run/move_experiments",
     "experiments_data", [("space_id", 5), ("job_run_ids", [101, 102]),
                          ("target_exp_folder_id", None)]),
    (lambda: job_run.get_exp_folder_tree(5), "/job_run/get_exp_folder_tree",
     "exp_folder_tree_data", [("space_id", 5)]),
    (lambda: job_run.check_exp_folder_empty(3), "/job_run/check_exp_folder_empty",
     "exp_folder_data", [("exp_folder_id", 3)]),
    (lambda: job_run.list_job_runs_by_folder(5), "/job_run/list_job_runs_by_folder", "query",
     [("space_id", 5), ("exp_folder_id", None), ("before_exp_id", None), ("limit", 10)]),
    (lambda: job_run.batch_query_experiments("g", 5, [1]), "/job_run/batch_query_experiments",
     "query", [("device_group_name", "g"), ("space_id", 5), ("exp_ids", [1])]),
    (lambda: job_run.count_experiments_by_folder(5, -1), "/job_run/count_experiments_by_folder",
     "query_data", [("space_id", 5), ("exp_folder_id", -1)]),
    (lambda: job_run.list_active_experiments("g"), "/job_run/list_active_experiments",
     "query_data", [("device_group_name", "g")]),
    (lambda: job_run.list_recent_finished_exps("g"), "/job_run/list_recent_finished_exps",
     "query_data", [("device_group_name", "g"), ("minutes", 10)]),
    (lambda: job_run.list_marked_exps(), "/job_run/list_marked_exps", "query_data",
     [("organization_id", None), ("device_group_name", None), ("space_id", None), ("page", 1),
      ("per_page", 10)]),
]


@pytest.mark.parametrize("call, path, wrap, fields", CASES)
def test_bodies_and_data(fake_service, call, path, wrap, fields):
    fake_service.script(path, ok({"answer": 1}))
    assert call() == {"answer": 1}
    only, = fake_service.calls
    assert only.path == path and sent(only) == (wrap, fields)


@pytest.mark.parametrize("path, data, call, expected", [
    ("/job_run/pull_job_run", {"job_run": None, "canceling_id_list": []},
     lambda: job_run.pull_job_run("g"), (None, [])),
    ("/job_run/pull_job_run", {"job_run": {"job_run_id": 4}, "canceling_id_list": [2]},
     lambda: job_run.pull_job_run("g"), ({"job_run_id": 4}, [2])),
    ("/job_run/get_latest_job_run_id_by_folder", {}, lambda: job_run.get_latest_job_run_id_by_folder(
        "g", 5), None),
    ("/job_run/get_latest_job_run_id_by_folder", {"exp_id": None},
     lambda: job_run.get_latest_job_run_id_by_folder("g", 5), None),
    ("/job_run/get_latest_job_run_id_by_folder", {"exp_id": 12},
     lambda: job_run.get_latest_job_run_id_by_folder("g", 5, 3), 12),
    ("/job_run/get_authorized_job_runs_list", [1, 2],
     lambda: job_run.get_authorized_job_runs_list([1, 2, 3]), [1, 2]),
    ("/job_run/get_authorized_job_runs_list", None,
     lambda: job_run.get_authorized_job_runs_list(1), None),
    ("/job_run/list_exp_folders_by_parent", {"total": 0},
     lambda: job_run.list_exp_folders_by_parent("g", 5, 12), []),
    ("/job_run/list_exp_folders_by_parent", {"list": [{"exp_folder_id": 1}]},
     lambda: job_run.list_exp_folders_by_parent("g", 5), [{"exp_folder_id": 1}]),
])
def test_results_taken_from_the_data(fake_service, path, data, call, expected):
    fake_service.script(path, ok(data))
    result = call()
    assert result == expected
    if path == "/job_run/pull_job_run":
        assert type(result) is tuple


@pytest.mark.parametrize("path, data, call, error, text", [
    ("/job_run/pull_job_run", {"job_run": None}, lambda: job_run.pull_job_run("g"), KeyError,
     "canceling_id_list"),
    ("/job_run/get_latest_job_run_id_by_folder", None,
     lambda: job_run.get_latest_job_run_id_by_folder("g", 5), AttributeError, "get"),
    ("/job_run/get_authorized_job_runs_list", {"a": 1},
     lambda: job_run.get_authorized_job_runs_list(1), TypeError, "Expected list, got dict"),
])
def test_data_of_the_wrong_shape(fake_service, path, data, call, error, text):
    fake_service.script(path, ok(data))
    with pytest.raises(error, match=text):
        call()


def test_folder_list_is_new_each_call(fake_service):
    fake_service.script("/job_run/list_exp_folders_by_parent", ok({}))
    first = job_run.list_exp_folders_by_parent("g", 5)
    first.append(1)
    assert job_run.list_exp_folders_by_parent("g", 5) == []


@pytest.mark.parametrize("call, argument", [
    (lambda: job_run.create_job_run(3, "g1", 5, None, "d", 9, "SDK", 1, "tpl"), "title"),
    (lambda: job_run.get_job_run_detail("4"), "job_run_id"),
    (lambda: job_run.list_job_runs("4"), "space_id"),
    (lambda: job_run.upload_result(1, 2, None, 3, 4, 5, "s", True), "progress"),
    (lambda: job_run.upload_job_run_status(1, None), "status"),
    (lambda: job_run.add_fitting_result(5, (9,), 1, 2), "job_run_id_list"),
    (lambda: job_run.batch_query_experiments("g", 5, (1,)), "exp_ids"),
    (lambda: job_run.list_active_experiments(None), "device_group_name"),
    (lambda: job_run.move_experiments_to_exp_folder(5, (1, 2)), "job_run_ids"),
    (lambda: job_run.create_exp_folder(5, None), "exp_folder_name"),
    (lambda: job_run.pull_job_run(type("S", (str,), {})("g")), "device_group_name"),
    (lambda: job_run.upload_result_chunk_to_cache(1, 1, data=bytearray(b"x")), "data"),
    (lambda: job_run.upload_result_chunk_to_cache(1, 1, progress=None, data=b"x"), "progress"),
])
def test_wrong_types_send_nothing(fake_service, call, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        call()
    assert fake_service.calls == []


def test_wrong_argument_counts(fake_service):
    with pytest.raises(TypeError):
        job_run.get_job_run_detail()
    with pytest.raises(TypeError):
        job_run.get_job_run_detail(1, 2)
    with pytest.raises(TypeError):
        job_run.get_job_run_detail(job_run_id=1, other=2)
    assert fake_service.calls == []


@pytest.mark.parametrize("reply, error, text", [
    ({"status": "error", "msg": "Space not found"}, RuntimeError, "^Space not found$"),
    ({"status": "OK", "msg": "x", "data": 1}, RuntimeError, "^x$"),
    ({"status": "ok"}, KeyError, "data"),
    ({"msg": "x"}, KeyError, "status"),
])
def test_refusals_and_incomplete_replies(fake_service, reply, error, text):
    fake_service.script("/job_run/list_job_runs", reply)
    with pytest.raises(error, match=text):
        job_run.list_job_runs(4)


def test_request_is_read_from_the_module_at_each_call(monkeypatch):
    seen = []
    monkeypatch.setattr(job_run, "request", lambda path, body: seen.append((path, body)) or ok(7))
    assert job_run.get_session_info(2) == 7
    assert seen == [("/job_run/get_session_info", {"session": {"session_id": 2}})]


# ---- the retried save --------------------------------------------------------------------

@pytest.fixture
def sleeps(monkeypatch):
    slept = []

    class Clock:
        @staticmethod
        def sleep(seconds):
            slept.append(seconds)

    monkeypatch.setattr(retry_decorator, "time", Clock)
    return slept


def test_save_is_retried_after_a_refusal(fake_service, sleeps):
    fake_service.script("/job_run/save_cali_result",
                        [{"status": "error", "msg": "busy"}, ok({"saved": 1})])
    assert job_run.save_cali_result(7, 3, "e", "r") == {"saved": 1}
    assert sleeps == [1] and len(fake_service.calls) == 2
    assert job_run.save_cali_result.__name__ == "save_cali_result"


def test_save_refused_three_times(fake_service, sleeps):
    fake_service.script("/job_run/save_cali_result", [{"status": "error", "msg": f"no {i}"}
                                                      for i in range(3)])
    with pytest.raises(RuntimeError, match="^no 2$"):
        job_run.save_cali_result(7, 3, "e", "r")
    assert sleeps == [1, 2] and len(fake_service.calls) == 3


def test_save_retries_a_wrong_type_too(fake_service, sleeps):
    with pytest.raises(RuntimeError) as info:
        job_run.save_cali_result(7, 3, None, "r")
    assert isinstance(info.value.args[0], TypeError)
    assert sleeps == [1, 2] and fake_service.calls == []


# ---- the result-chunk cache --------------------------------------------------------------

UPLOAD_JSON = "/result_cache/upload_chunk"
UPLOAD_BIN = "/result_cache/upload_chunk_bin"
DOWNLOAD_JSON = "/result_cache/download_chunk"
DOWNLOAD_BIN = "/result_cache/download_chunk_bin"


def test_upload_falls_back_to_json_when_the_raw_route_is_missing(fake_service):
    fake_service.script(UPLOAD_JSON, ok({"stored": True}))
    assert job_run.upload_result_chunk_to_cache(12, 3, data=b"abc", final_piece=1) == {
        "stored": True}
    assert fake_service.paths == [UPLOAD_BIN, UPLOAD_JSON]
    assert sent(fake_service.calls[1]) == ("upload_data", [
        ("job_run_id", 12), ("piece_id", 3), ("data_base64", "YWJj"), ("progress", ""),
        ("piece_start", 0), ("piece_end", 0), ("piece_status", ""), ("final_piece", True)])
    assert request.bin_api_enabled("result_cache") is False
    job_run.upload_result_chunk_to_cache(12, 4, data_base64="YW Jj!")  # outside letters skipped
    assert fake_service.paths[2:] == [UPLOAD_JSON]
    assert fake_service.calls[2].json["upload_data"]["data_base64"] == "YWJj"


def test_upload_over_the_raw_route(fake_service):
    fake_service.script(UPLOAD_BIN, ok({"piece": 3}))
    assert job_run.upload_result_chunk_to_cache(12, 3, "aWdub3JlZA==", "p", 1, 2, "RUNNING",
                                                True, b"abc") == {"piece": 3}
    call, = fake_service.calls
    assert call.path == UPLOAD_BIN
    assert list(call.form.items()) == [
        ("job_run_id", "12"), ("piece_id", "3"), ("progress", "p"), ("piece_start", "1"),
        ("piece_end", "2"), ("piece_status", "RUNNING"), ("final_piece", "true")]
    assert call.files == {"file": ("chunk_12_3.bin", b"abc")}
    assert request.bin_api_enabled("result_cache") is True


def test_a_raw_route_refusal_does_not_fall_back(fake_service):
    fake_service.script(UPLOAD_BIN, {"status": "error", "msg": "quota"})
    with pytest.raises(RuntimeError, match="^quota$"):
        job_run.upload_result_chunk_to_cache(1, 1, data=b"")
    assert fake_service.paths == [UPLOAD_BIN]
    assert request._BIN_API_MARKS == {"result_cache": True}


def test_an_unreadable_raw_reply_is_not_resent(fake_service):
    fake_service.script(UPLOAD_BIN, (502, b"<html>", "text/html"))
    with pytest.raises(RuntimeError, match="HTTP 502"):
        job_run.upload_result_chunk_to_cache(1, 1, data=b"x")
    assert fake_service.paths == [UPLOAD_BIN]


def test_a_transport_glitch_falls_back_silently(fake_service, monkeypatch):
    def broken(*args, **kwargs):
        raise ConnectionResetError("reset")

    monkeypatch.setattr(request, "request_multipart", broken)
    fake_service.script(UPLOAD_JSON, ok(1))
    assert job_run.upload_result_chunk_to_cache(1, 1, data=b"x") == 1
    assert fake_service.paths == [UPLOAD_JSON] and request._BIN_API_MARKS == {}


def test_an_interrupt_passes(fake_service, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(request, "request_binary_download", interrupted)
    with pytest.raises(KeyboardInterrupt):
        job_run.download_result_chunk_from_cache(1, 1)
    assert fake_service.calls == []


def test_no_chunk_sends_nothing(fake_service, monkeypatch):
    asked = []
    monkeypatch.setattr(request, "bin_api_enabled", lambda domain: asked.append(domain))
    with pytest.raises(RuntimeError, match="^data or data_base64 is required$"):
        job_run.upload_result_chunk_to_cache(1, 1)
    with pytest.raises(ValueError):
        job_run.upload_result_chunk_to_cache(1, 1, data_base64="YWJ")  # wrong padding
    assert fake_service.calls == [] and asked == []


def test_a_missing_request_name_fails_that_call_only(fake_service, monkeypatch):
    monkeypatch.delattr(request, "mark_bin_api_supported")
    with pytest.raises(ImportError, match="cannot import name 'mark_bin_api_supported'"):
        job_run.download_result_chunk_from_cache(1, 1)
    fake_service.script("/job_run/get_session_info", ok(1))
    assert job_run.get_session_info(1) == 1


def test_download_over_the_raw_route(fake_service):
    fake_service.script(DOWNLOAD_BIN, (200, b"\x00\xff", "application/octet-stream"))
    assert job_run.download_result_chunk_from_cache(12, 3) == b"\x00\xff"
    call, = fake_service.calls
    assert call.json == {"download_data": {"job_run_id": 12, "piece_id": 3}}


@pytest.mark.parametrize("text, chunk", [("AP8=", b"\x00\xff"), ("", b"")])
def test_download_over_json(fake_service, text, chunk):
    fake_service.script(DOWNLOAD_JSON, ok({"data_base64": text}))
    assert job_run.download_result_chunk_from_cache(12, 3) == chunk
    assert fake_service.paths == [DOWNLOAD_BIN, DOWNLOAD_JSON]
    assert fake_service.calls[1].json == fake_service.calls[0].json
    assert job_run.download_result_chunk_from_cache(12, 3) == chunk
    assert fake_service.paths[2:] == [DOWNLOAD_JSON]
