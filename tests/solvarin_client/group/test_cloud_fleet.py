"""CloudFleet: the frame, binding, spaces and parameters, through the real request layer
against the fake service of the service-client tests."""
import importlib.util
import inspect
import os
import sqlite3
import sys
import time
from pathlib import Path

import pytest

from solvarin_client.group import cloud_fleet
from solvarin_client.group.cloud_fleet import CloudFleet
from solvarin_client.group.group import Group
from solvarin_client.utils.local import get_cache_dir

# The fixtures of the service-client tests: fake_service (server mode, fresh HOME), set_mode
# and the per-test reset of the request layer's raw-bytes marks.
_COM = Path(__file__).resolve().parent.parent / "com"
sys.path.insert(0, str(_COM))
_spec = importlib.util.spec_from_file_location("com_fixtures", _COM / "conftest.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)
fake_service = _fixtures.fake_service
set_mode = _fixtures.set_mode
_fresh_request_state = _fixtures._fresh_request_state

GROUP = {"device_group_id": 1, "organization_id": 2, "organization_name": "org1"}
SPACES = {"list": [{"space_id": 5, "space_name": "s1"}], "total": 1}
SNAPSHOT = [{"key": "basic/a", "value": "1", "type": "int"}]


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


class Clock:
    """The fleet's `time`: every reading is 3 s after the one before; sleep(s) moves it on
    by s at once and records s."""

    def __init__(self, start=1_700_000_000):
        self.now = start - 3
        self.readings = []
        self.sleeps = []
        self.lock = __import__("threading").Lock()

    def time(self):
        with self.lock:
            self.now += 3
            self.readings.append(self.now)
            return self.now + 0.25

    def sleep(self, seconds):
        with self.lock:
            self.sleeps.append(seconds)
            self.now += seconds

    def __getattr__(self, name):
        import time
        return getattr(time, name)


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(cloud_fleet, "time", clock)
    return clock


@pytest.fixture
def service(fake_service, clock):
    fake_service.script("/device/get_group_detail", ok(GROUP))
    fake_service.script("/space/list_space", ok(SPACES))
    fake_service.script("/space/get_space_detail", ok({"space_id": 5, "space_name": "s1"}))
    fake_service.script("/space/get_parameter", ok(SNAPSHOT))
    fake_service.script("/space/get_parameter_log", ok([]))
    fake_service.script("/space/add_parameter", ok({}))
    fake_service.script("/space/delete_parameter", ok({}))
    fake_service.script("/user/check_device_permission", ok(True))
    return fake_service


def bodies(service, path):
    return [next(iter(call.json.values())) for call in service.calls_to(path)]


# ---- the frame ------------------------------------------------------------------------------

MEMBERS = [
    "__init__", "set_group_name", "get_space_list", "set_space", "list_groups", "create_group",
    "get_parameter_description", "device_group_id", "organization_id", "organization_name",
    "space", "space_name", "spaces_list", "spaces_name_mapping", "space_store", "list_exps",
    "list_new_exps", "count_exps_by_folder", "list_exps_by_folder", "create_exp_folder",
    "create_cache_dir", "create_result_cache_dir", "create_exp_cache_dir",
    "download_space_parameter", "load_parameters_from_local_cache", "get_local_space_info",
    "get_history_space_parameter", "_put_history_space_store", "submit_space_parameter",
    "remove_space_parameter", "get_space_parameter_by_tree", "search_space_parameters",
    "get_parameter_history", "create_space", "get_group_detail", "list_spaces", "hide_space",
    "show_space", "create_exp", "terminate_exp", "upload_exp_attachment",
    "download_exp_attachment", "submit_exp", "download_to_file", "download_result",
    "get_experiment", "get_experiment_detail", "get_experiment_status", "get_experiment_msg",
    "_get_results_with_retry", "_check_result_status", "_remove_chunk_files",
    "_get_experiment_detail_with_retry", "_return_incomplete_result", "_download_merged_result",
    "_download_old_result_chunks", "_wait_for_server_merge", "_download_chunk",
    "_download_chunk_from_cache_with_retry", "_maybe_reset_result_on_new_chunk_batch",
    "_consume_chunk_list_incremental", "_try_resolve_terminal_from_results",
    "_pull_result_dispatch_initial", "_pull_result_realtime", "pull_result",
    "submit_fitting_result", "submit_fitting_result_with_img_id", "upload_fit_image",
    "read_fitting_result"]


def test_members_kinds_and_module_names():
    names = [k for k in vars(CloudFleet) if k == "__init__" or not k.startswith("__")]
    assert names == MEMBERS
    kinds = {k: type(vars(CloudFleet)[k]).__name__ for k in names}
    assert sorted(k for k, v in kinds.items() if v == "staticmethod") == sorted([
        "list_groups", "create_group", "get_parameter_description", "list_exps", "list_new_exps",
        "count_exps_by_folder", "list_exps_by_folder", "get_parameter_history",
        "download_to_file", "get_experiment", "get_experiment_msg"])
    assert [k for k, v in kinds.items() if v == "property"] == MEMBERS[7:15]
    assert CloudFleet.__doc__ == "\n    Cloud Fleet class\n    "
    assert CloudFleet.__bases__ == (Group,)
    module_names = [k for k in vars(cloud_fleet) if not k.startswith("__")]
    assert module_names[:9] == ["datetime", "glob", "json", "os", "queue", "shutil", "tempfile",
                                "threading", "time"]
    assert module_names[-6:] == ["ERROR", "COMPLETE", "CANCELED", "TIMEOUT",
                                 "normalize_job_run_status", "CloudFleet"]
    assert len(module_names) == 68
    assert str(inspect.signature(CloudFleet.submit_exp)) == (
        "(self, exp, space_timestamp=None, template_name=None, source='SDK', attachment=None, "
        "exp_folder_id=None, exp_folder_path=None, priority=None)")


def test_an_unbound_fleet_sends_nothing(fake_service):
    fleet = CloudFleet()
    assert (fleet.device_group_id, fleet.organization_id, fleet.space_name, fleet.minio) == (
        None, None, None, None)
    assert fleet.spaces_list == {} and fleet.spaces_name_mapping == {} and fleet.space_store == {}
    with pytest.raises(AttributeError):
        fleet.group_name
    with pytest.raises(AttributeError):
        fleet.organization_name
    assert CloudFleet(space_name="s").space_name == "s"
    other = CloudFleet()
    fleet.spaces_list[1] = "x"
    assert other.spaces_list == {} and fleet.spaces_list == {1: "x"}
    assert fake_service.calls == []


@pytest.mark.parametrize("kwargs, text", [
    ({"space_version": "2"}, "Argument 'space_version' has incorrect type (expected int, got str)"),
    # The version is converted first, whatever comes before it.
    ({"group_name": 5, "space_version": "2"}, "Argument 'space_version'"),
    ({"group_name": type("S", (str,), {})("g")}, "Argument 'group_name'"),
    ({"space_parameters": type("D", (dict,), {})()}, "Argument 'space_parameters'"),
    ({"temporary_parameters": []}, "Argument 'temporary_parameters'"),
])
def test_constructor_checks(kwargs, text):
    with pytest.raises(TypeError) as info:
        CloudFleet(**kwargs)
    assert str(info.value).startswith(text)


def test_constructor_hands_the_converted_version_on():
    class Recording(CloudFleet):
        def set_group_name(self, *args):
            self.args = args

    assert Recording("", space_version=2.7).args == ("", None, 2, None, None)
    assert Recording("g", "s", True, {}, {"/a": 1}).args == ("g", "s", 1, {}, {"/a": 1})


def test_members_check_their_arguments_first():
    fleet = CloudFleet()
    for call, name in [(lambda: fleet.pull_result("3"), "exp_id"),
                       (lambda: fleet._check_result_status(None, {}), "results"),
                       (lambda: fleet._try_resolve_terminal_from_results(
                           1, [], {}, "f", "d", None, wait_merge_detail=[]), "wait_merge_detail"),
                       (lambda: fleet._consume_chunk_list_incremental(1, [], None, [1]),
                        "processed_piece_ids_global")]:
        with pytest.raises(TypeError, match=f"^Argument '{name}'"):
            call()


# ---- binding, selection, download -----------------------------------------------------------

def test_binding_and_the_first_download(service, clock):
    fleet = CloudFleet("g1", space_name="s1")
    assert bodies(service, "/device/get_group_detail") == [{"device_group_name": "g1"}]
    # Once when bound, once more when the space is selected: every selection refreshes.
    first, second = bodies(service, "/space/list_space")
    assert first == second == {"device_group_name": "g1", "page": 1, "per_page": 999999999999,
                       "show_hidden": False}
    assert os.path.isfile(os.path.join(get_cache_dir(), "g1", "sp5.db"))
    assert (fleet.group_name, fleet.device_group_id, fleet.organization_id,
            fleet.organization_name) == ("g1", 1, 2, "org1")
    assert fleet.space_name == "s1" and fleet.space_id == 5
    assert fleet.space_parameters == {"/basic/a": 1}
    snapshot_body, = bodies(service, "/space/get_parameter")
    assert snapshot_body == {"space_id": 5, "timestamp": snapshot_body["timestamp"],
                             "parent_category": None}
    assert fleet.get_local_space_info() == {"group_name": "g1", "space_id": 5,
                                            "last_updated": snapshot_body["timestamp"]}
    assert fleet.spaces_list == {5: {"space_id": 5, "space_name": "s1"}}
    assert fleet.spaces_name_mapping == {"s1": 5}
    assert fleet.space is fleet.space_store[5]
    # Bound once for life.
    before = len(service.calls)
    assert fleet.set_group_name("other", "x") is None
    assert len(service.calls) == before


def test_the_change_log_download(service, clock):
    fleet = CloudFleet("g1", space_name="s1")
    mark = fleet.get_local_space_info()["last_updated"]
    service.script("/space/get_parameter_log", ok([
        {"k_full": "/basic/b", "v": "2", "t": "int"},
        {"k_full": "/basic/a", "deleted_flag": True, "t": "int"}]))
    taken = len(clock.readings)
    assert fleet.download_space_parameter() == ["/basic/b"]
    assert fleet.space_parameters == {"/basic/b": 2}
    assert bodies(service, "/space/get_parameter_log")[-1] == {"space_id": 5, "timestamp": mark}
    # The new mark is the reading taken before the log was asked for.
    assert fleet.get_local_space_info()["last_updated"] == clock.readings[taken]
    assert len(clock.readings) == taken + 1


@pytest.mark.parametrize("log, written, stored", [
    # newest first: the row nearest the start decides
    ([{"k_full": "/x", "deleted_flag": True, "t": "int"}, {"k_full": "/x", "v": "3", "t": "int"}],
     [], {"/basic/a": 1}),
    ([{"k_full": "/x", "v": "3", "t": "int"}, {"k_full": "/x", "deleted_flag": True, "t": "int"}],
     ["/x"], {"/basic/a": 1, "/x": 3}),
    ([{"k_full": "y", "v": "[1, 2]", "t": "list"}, {"k_full": "/nothing", "deleted_flag": 1,
                                                   "t": "int"}],
     ["/y"], {"/basic/a": 1, "/y": [1, 2]}),
    ([], [], {"/basic/a": 1}),
])
def test_change_log_cases(service, log, written, stored):
    fleet = CloudFleet("g1", space_name="s1")
    service.script("/space/get_parameter_log", ok(log))
    assert fleet.download_space_parameter() == written
    assert fleet.space_parameters == stored


def test_a_log_that_changes_nothing_writes_nothing(service):
    # The log repeats what the store holds (rows of the mark's own second come again): the
    # download answers the log's keys and writes nothing, so a fleet opens beside another
    # connection's write lock; a row that differs is written, with the new mark.
    fleet = CloudFleet("g1", space_name="s1")
    mark = fleet.get_local_space_info()["last_updated"]
    service.script("/space/get_parameter_log", ok([
        {"k_full": "/basic/a", "v": "1", "t": "int"},
        {"k_full": "/gone", "deleted_flag": True, "t": "int"}]))
    with sqlite3.connect(fleet.space.db_filename) as writer:
        writer.execute("BEGIN IMMEDIATE")
        start = time.monotonic()
        again = CloudFleet("g1", space_name="s1")
        assert again.download_space_parameter() == ["/basic/a"]
        assert time.monotonic() - start < 4.5  # well within a write's 5 s wait for the lock
        writer.rollback()
    assert again.space_parameters == {"/basic/a": 1}
    assert again.get_local_space_info()["last_updated"] == mark
    service.script("/space/get_parameter_log", ok([{"k_full": "/basic/a", "v": "2", "t": "int"}]))
    assert again.download_space_parameter() == ["/basic/a"]
    assert again.space_parameters == {"/basic/a": 2}
    assert again.get_local_space_info()["last_updated"] > mark


def test_a_later_fleet_continues_from_the_stored_mark(service):
    CloudFleet("g1", space_name="s1")
    service.script("/space/get_parameter_log", ok([{"k_full": "/c", "v": "x", "t": "str"}]))
    second = CloudFleet("g1", space_name="s1")
    assert len(service.calls_to("/space/get_parameter")) == 1
    assert second.space_parameters == {"/basic/a": 1, "/c": "x"}


def test_what_a_slower_download_writes_meanwhile_is_never_covered_by_the_mark(service, clock):
    # Between the download's look at the store and its write, another process's slower
    # download writes an older value of a key this log repeats, with its older mark: the log
    # is written whole, and the mark stays where the slower one left it.
    from solvarin_client.utils.space_store import SpaceStore

    fleet = CloudFleet("g1", space_name="s1")
    since = fleet.get_local_space_info()["last_updated"]
    service.script("/space/get_parameter_log", ok([{"k_full": "/b", "v": "2", "t": "int"},
                                                   {"k_full": "/basic/a", "v": "1", "t": "int"}]))
    store, slower = fleet.space, SpaceStore("g1", 5)

    def read_by_keys(keys, return_desc=False):
        records = type(store).read_by_keys(store, keys, return_desc)
        if "/basic/a" in keys:
            slower.update_cache(["/basic/a"], ["0"], ["int"], [None], [None], since - 10)
        return records

    store.read_by_keys = read_by_keys
    fleet.download_space_parameter()
    del store.read_by_keys
    assert fleet.space_parameters == {"/basic/a": 1, "/b": 2}
    assert fleet.get_local_space_info()["last_updated"] == since - 10


@pytest.mark.parametrize("log, stored", [
    ([{"k_full": "/b", "v": "2", "t": "int"}, {"k_full": "/basic/a", "v": "1", "t": "int"}],
     {"/basic/a": 1, "/b": 2}),
    ([{"k_full": "/basic/a", "v": "1", "t": "int"}], {"/basic/a": 1}),  # lacked nothing
])
def test_a_store_of_an_older_build_reads_the_whole_log_once(service, clock, log, stored):
    # The file's mark may lie above changes it never received: its next download asks for the
    # log from the start and keeps the mark it takes, so the one after asks only from there.
    folder = Path(get_cache_dir()) / "g1"
    folder.mkdir(parents=True)
    with sqlite3.connect(folder / "sp5.db") as conn:
        conn.execute("CREATE TABLE group_table (group_name TEXT PRIMARY KEY, space_id INT NOT "
                     "NULL, last_updated INT)")
        conn.execute("CREATE TABLE parameters (key VARCHAR(230) NOT NULL PRIMARY KEY UNIQUE, "
                     "value TEXT, dtype TEXT, create_uid TEXT, description VARCHAR(512))")
        conn.execute("INSERT INTO group_table VALUES ('g1', 5, 1800000000)")
        conn.execute("INSERT INTO parameters VALUES ('/basic/a', '1', 'int', NULL, NULL)")
    service.script("/space/get_parameter_log", ok(log))
    fleet = CloudFleet("g1", space_name="s1")
    assert fleet.space_parameters == stored
    mark = fleet.get_local_space_info()["last_updated"]
    assert bodies(service, "/space/get_parameter_log") == [{"space_id": 5, "timestamp": 1}]
    assert mark == clock.readings[-1] and not service.calls_to("/space/get_parameter")
    fleet.download_space_parameter()
    assert bodies(service, "/space/get_parameter_log")[-1] == {"space_id": 5, "timestamp": mark}


def test_an_unknown_group_and_a_group_that_is_no_folder(service):
    service.script("/device/get_group_detail", ok(None))
    fleet = CloudFleet()
    with pytest.raises(RuntimeError, match="^Device Group nobody does not exist.$"):
        fleet.set_group_name("nobody")
    assert fleet.group_name == "nobody" and fleet._CloudFleet__initialized is False
    service.script("/device/get_group_detail", ok(GROUP))
    before = sorted(os.listdir(get_cache_dir())) if os.path.isdir(get_cache_dir()) else []
    for name in ("..", "a/b"):
        with pytest.raises(ValueError) as info:
            CloudFleet(name)
        assert str(info.value) == (
            f"group_name must name one directory (not '..', no '/'): {name!r}")
    after = sorted(os.listdir(get_cache_dir())) if os.path.isdir(get_cache_dir()) else []
    assert after == before and service.calls_to("/space/list_space") == []


def test_space_selection(service):
    fleet = CloudFleet("g1")
    assert fleet.space_name is None and fleet.space_id is None
    with pytest.raises(RuntimeError, match="^Experiment space ID is not set.$"):
        fleet.space
    with pytest.raises(RuntimeError, match="^Experiment space s2 does not exist.$"):
        fleet.set_space("s2")
    # A hidden space, selected by id, joins the lists until the next refresh.
    service.script("/space/get_space_detail", ok({"space_id": 9, "space_name": "hidden"}))
    fleet.set_space(9, update_parameters=0)
    assert (fleet.space_id, fleet.space_name) == (9, "hidden")
    assert fleet.spaces_name_mapping == {"s1": 5, "hidden": 9}
    assert fleet.space_parameters == {} and service.calls_to("/space/get_parameter") == []
    store = fleet.space
    fleet.set_space("s1")
    fleet.set_space(9, False)
    assert fleet.space is store
    with pytest.raises(RuntimeError, match="^Experiment space hidden does not exist.$"):
        fleet.set_space("hidden")
    assert len(service.calls_to("/space/list_space")) == 6
    detail = fleet.get_group_detail()
    assert detail == GROUP and "space_list" not in detail


def test_load_from_the_local_cache_alone(service):
    fleet = CloudFleet("g1", space_name="s1")
    fleet.space_parameters.clear()
    calls = len(service.calls)
    assert fleet.load_parameters_from_local_cache() is None
    assert fleet.space_parameters == {"/basic/a": 1} and len(service.calls) == calls


# ---- submission and removal ------------------------------------------------------------------

def test_submission(service):
    fleet = CloudFleet("g1", space_name="s1")
    value = 5
    fleet.set_space_parameter({"/q1/freq": value})
    logs = len(service.calls_to("/space/get_parameter_log"))
    assert fleet.submit_space_parameter(5.0) is None
    body, = bodies(service, "/space/add_parameter")
    assert list(body.items()) == [
        ("space_id", 5), ("parameter_keys", ["/q1/freq"]), ("parameter_values", ["5"]),
        ("parameter_types", ["int"]), ("experiment_id", 5), ("node_id", None),
        ("session_id", None)]
    assert service.paths[-1] == "/space/get_parameter_log"
    assert len(service.calls_to("/space/get_parameter_log")) == logs + 1
    assert fleet.waiting_for_submit == {} and fleet.space_parameters["/q1/freq"] is value


def test_a_refused_submission_empties_the_queue(service):
    fleet = CloudFleet("g1", space_name="s1")
    fleet.set_space_parameter({"/q1/freq": 5})
    service.script("/space/add_parameter", {"status": "error", "msg": "boom"})
    logs = len(service.calls_to("/space/get_parameter_log"))
    with pytest.raises(RuntimeError, match="^boom$"):
        fleet.submit_space_parameter()
    assert fleet.waiting_for_submit == {}
    assert len(service.calls_to("/space/get_parameter_log")) == logs
    with pytest.raises(TypeError, match="Argument 'experiment_id'"):
        fleet.submit_space_parameter("5")


def test_the_failure_itself_is_raised(service, monkeypatch):
    fleet = CloudFleet("g1", space_name="s1")
    failure = OSError("down")

    def refuse(*args, **kwargs):
        raise failure

    monkeypatch.setattr(cloud_fleet, "add_parameter", refuse)
    fleet.set_space_parameter({"/a": 1})
    with pytest.raises(OSError) as info:
        fleet.submit_space_parameter()
    assert info.value is failure and fleet.waiting_for_submit == {}


@pytest.mark.parametrize("keys, sent", [
    ("/q1/freq", ["/q1/freq"]), ([], []), (("/a", "/a"), ["/a", "/a"])])
def test_removal(service, keys, sent):
    fleet = CloudFleet("g1", space_name="s1")
    logs = len(service.calls_to("/space/get_parameter_log"))
    assert fleet.remove_space_parameter(keys) is True
    assert [b["key"] for b in bodies(service, "/space/delete_parameter")] == sent
    assert all(b["deleted_flag"] is True for b in bodies(service, "/space/delete_parameter"))
    assert len(service.calls_to("/space/get_parameter_log")) == logs + 1


def test_operations_need_a_space(service):
    fleet = CloudFleet("g1")
    for call in (fleet.download_space_parameter, fleet.load_parameters_from_local_cache,
                 fleet.get_local_space_info, lambda: fleet.submit_space_parameter(),
                 lambda: fleet.remove_space_parameter("/a"), lambda: fleet.hide_space(),
                 lambda: fleet.get_history_space_parameter(1)):
        with pytest.raises(RuntimeError, match="^Experiment space ID is not set.$"):
            call()


# ---- history ---------------------------------------------------------------------------------

def test_snapshots(service):
    fleet = CloudFleet("g1", space_name="s1")
    service.script("/space/get_parameter", ok([{"key": "/q", "value": "2.5", "type": "float"}]))
    first = fleet.get_history_space_parameter(1_000_000_000_123)
    assert first == {"/q": 2.5}
    assert bodies(service, "/space/get_parameter")[-1]["timestamp"] == 1_000_000_000
    assert fleet.get_history_space_parameter(1_000_000_000) is first
    assert fleet.get_history_space_parameter(10 ** 12) is not first  # not reduced
    assert len(service.calls_to("/space/get_parameter")) == 3
    # The instant of the last download comes from the fleet itself.
    mark = fleet.get_local_space_info()["last_updated"]
    local = fleet.get_history_space_parameter(mark)
    assert local == {"/basic/a": 1} and local is not fleet.space_parameters
    assert len(service.calls_to("/space/get_parameter")) == 3
    # Through the base's timed read.
    assert fleet.get_space_parameter("/q", timestamp=1_000_000_000_999) == 2.5


def test_the_snapshot_cache_is_first_in_first_out(service):
    fleet = CloudFleet("g1", space_name="s1")
    service.script("/space/get_parameter", ok([]))
    for ts in range(1, 10):
        fleet.get_history_space_parameter(ts)
    assert list(fleet._CloudFleet__history_space_store) == [(5, ts) for ts in range(2, 10)]
    asked = len(service.calls_to("/space/get_parameter"))
    fleet.get_history_space_parameter(2)
    fleet.get_history_space_parameter(1)
    assert len(service.calls_to("/space/get_parameter")) == asked + 1
    fleet.set_space("s1", False)
    assert fleet._CloudFleet__history_space_store == {}
    with pytest.raises(TypeError, match="Argument 'cache_key'"):
        fleet._put_history_space_store([5, 1], {})


def test_history_pages(service):
    service.script("/space/get_parameter_history", ok([[{"k_full": "/a"}], 7]))
    assert CloudFleet.get_parameter_history(5) == {"list": [{"k_full": "/a"}], "total": 7}
    assert bodies(service, "/space/get_parameter_history") == [
        {"space_id": 5, "key": None, "page": 1, "per_page": 10}]


# ---- tree, search, descriptions --------------------------------------------------------------

def test_tree_levels(service):
    fleet = CloudFleet("g1", space_name="s1")
    service.script("/space/get_parameter_tree", ok([
        {"node_name": "basic", "expandable": True},
        {"node_name": "d", "expandable": 1, "v": '{"k":[1]}', "t": "dict"}]))
    assert fleet.get_space_parameter_by_tree(version=3) == [
        {"full_key": "/basic", "node_name": "basic", "expandable": True},
        {"full_key": "/d", "node_name": "d", "expandable": 1,
         "v": '{\n  "k": [\n    1\n  ]\n}', "t": "dict"}]
    assert bodies(service, "/space/get_parameter_tree")[-1] == {
        "space_id": 5, "timestamp": 3, "parent_category": ""}
    service.script("/space/get_parameter_tree", ok([{"node_name": "a", "expandable": False}]))
    logs = len(service.calls_to("/space/get_parameter_log"))
    assert fleet.get_space_parameter_by_tree(parent_tree=["basic"]) == [
        {"full_key": "/basic/a", "node_name": "a", "expandable": False, "v": "1", "t": "int"}]
    assert bodies(service, "/space/get_parameter_tree")[-1]["parent_category"] == "/basic"
    assert len(service.calls_to("/space/get_parameter_log")) == logs + 1


def test_search(service):
    fleet = CloudFleet("g1", space_name="s1")
    assert fleet.search_space_parameters() == []
    assert fleet.search_space_parameters("basic a") == [
        {"full_key": "/basic/a", "v": "1", "t": "int"}]
    assert bodies(service, "/user/check_device_permission")[0] == {
        "device_group_name": "g1", "permission": "READ"}
    service.script("/user/check_device_permission", ok(False))
    with pytest.raises(RuntimeError, match="^Permission Denied$"):
        fleet.search_space_parameters("basic")


def test_descriptions_without_plugins(monkeypatch):
    class Registry:
        def __init__(self, plugins):
            self.plugins = plugins

        def get_plugins_by_hook(self, hook):
            assert hook == "parameter_description_extension"
            return self.plugins

    class Plugin:
        def __init__(self, text):
            self.text, self.calls = text, []

        def parameter_description_extension(self, keys, language):
            self.calls.append((keys, language))
            return {key: self.text for key in keys}

    monkeypatch.setattr(cloud_fleet, "plugin_registry", Registry([]))
    assert CloudFleet.get_parameter_description(["/a"]) == {}
    one, two = Plugin("one"), Plugin("two")
    monkeypatch.setattr(cloud_fleet, "plugin_registry", Registry([one, two]))
    assert CloudFleet.get_parameter_description(["/a"], language="en") == {"/a": "two"}
    assert one.calls == [(["/a"], "en")]
    with pytest.raises(TypeError, match="Argument 'full_key_list'"):
        CloudFleet.get_parameter_description(("/a",))


# ---- groups, spaces, folders, listings -------------------------------------------------------

@pytest.mark.parametrize("language, description", [
    ("cn", "初始实验空间"), ("en", "Original experiment space.")])
def test_creating_a_group(service, monkeypatch, language, description):
    monkeypatch.setattr(cloud_fleet.lang, "language", language, raising=False)
    service.script("/device/create_group", ok({"device_group_id": 4}))
    service.script("/space/create_space", ok({"space_id": 8}))
    service.script("/job_run/create_exp_folder", ok({"exp_folder_id": 1}))
    assert CloudFleet.create_group("g2", "d", 1.5) == {"device_group_id": 4}
    assert bodies(service, "/space/create_space") == [
        {"device_group_name": "g2", "space_name": "origin", "description": description}]
    assert [b["exp_folder_name"] for b in bodies(service, "/job_run/create_exp_folder")] == [
        "AutoCali", "Default", "Calibration"]
    service.script("/space/create_space", ok({"space_id": 0}))
    CloudFleet.create_group("g3", "d", 1)
    assert len(service.calls_to("/job_run/create_exp_folder")) == 3
    service.script("/device/create_group", ok([]))
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        CloudFleet.create_group("g4", "d", 1)


def test_group_and_space_calls(service):
    service.script("/device/get_group_list", ok({"list": [], "total": 0}))
    assert CloudFleet.list_groups(show_hidden=0) == {"list": [], "total": 0}
    assert bodies(service, "/device/get_group_list") == [
        {"page": 1, "per_page": 10, "organization_id": None, "show_hidden": False}]
    fleet = CloudFleet("g1", space_name="s1")
    service.script("/space/set_space_hidden", {"status": "ok", "msg": "done"})
    assert fleet.hide_space(0) == "done" and fleet.show_space() == "done"
    assert bodies(service, "/space/set_space_hidden") == [{"space_id": 0, "hidden": True},
                                                         {"space_id": 5, "hidden": False}]
    service.script("/space/create_space", ok({"space_id": 6}))
    assert fleet.create_space("s2", "d") == {"space_id": 6}
    assert fleet.spaces_name_mapping == {"s1": 5}
    assert fleet.list_spaces(show_hidden="yes") == SPACES
    assert bodies(service, "/space/list_space")[-1]["show_hidden"] is True


def folder_service(service, existing):
    """Folders by (parent, name); created ones get ids from 100 on."""
    folders = dict(existing)

    def listing(call):
        query = call.json["query"]
        return ok({"list": [{"exp_folder_id": i, "exp_folder_name": n}
                            for (p, n), i in folders.items()
                            if p == query["parent_exp_folder_id"]]})

    def create(call):
        data = call.json["exp_folder_data"]
        new_id = 100 + len(service.calls_to("/job_run/create_exp_folder")) - 1
        folders[(data["parent_exp_folder_id"], data["exp_folder_name"])] = new_id
        return ok({"exp_folder_id": new_id, "exp_folder_name": data["exp_folder_name"]})

    service.script("/job_run/list_exp_folders_by_parent", listing)
    service.script("/job_run/create_exp_folder", create)


@pytest.mark.parametrize("path, names", [
    (" /a/b/c/ ", ["a", "b", "c"]), ("a//b", ["a", "b"]), ("a/ /b", ["a", "b"]),
    ("a / b", ["a ", " b"]), ("a\\b", ["a\\b"])])
def test_folder_paths(service, path, names):
    fleet = CloudFleet("g1")
    folder_service(service, {(None, "a"): 1})
    record = fleet.create_exp_folder(5, path)
    assert record["exp_folder_name"] == names[-1]
    listed = bodies(service, "/job_run/list_exp_folders_by_parent")
    assert len(listed) == len(names) and listed[0] == {
        "device_group_name": "g1", "space_id": 5, "parent_exp_folder_id": None}
    created = [b["exp_folder_name"] for b in bodies(service, "/job_run/create_exp_folder")]
    assert created == [n for n in names if n != "a"]


@pytest.mark.parametrize("path, text", [
    ("", "folder_path cannot be empty"), ("  ", "folder_path cannot be empty"),
    (" // ", "folder_path cannot be empty after normalization"),
    ("/ /", "folder_path must contain at least one folder name")])
def test_folder_paths_refused(service, path, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        CloudFleet("g1").create_exp_folder(5, path)
    assert service.calls_to("/job_run/list_exp_folders_by_parent") == []


def test_listings_carry_exp_id(service):
    records = [{"job_run_id": 3, "title": "t"}, {"exp_id": 0, "job_run_id": 4}]
    service.script("/job_run/list_job_runs", ok({"list": records, "total": 2}))
    assert CloudFleet.list_exps(5) == {"list": [{"title": "t", "exp_id": 3}, {"exp_id": 4}],
                                       "total": 2}
    service.script("/job_run/list_new_experiments", ok({"list": [], "count": 0}))
    assert CloudFleet.list_new_exps(5, 120) == {"list": [], "count": 0}
    assert "exp_folder_id" not in bodies(service, "/job_run/list_new_experiments")[0]
    service.script("/job_run/count_experiments_by_folder", ok({"count": 9}))
    assert CloudFleet.count_exps_by_folder(5, -1) == {"count": 9}
    service.script("/job_run/list_job_runs_by_folder", ok({"list": [{"job_run_id": 1}]}))
    assert CloudFleet().list_exps_by_folder(5, before_exp_id=3.5) == {"list": [{"exp_id": 1}]}
    assert bodies(service, "/job_run/list_job_runs_by_folder")[0]["before_exp_id"] == 3


# ---- experiments -----------------------------------------------------------------------------

ADDRESS = {"bucket_name": "b", "object_key": "exp/1"}


@pytest.fixture
def storage(service):
    """The fleet bound to g1/s1 with object storage, resources and job runs scripted."""
    from solvarin_client.com import minio
    minio.clear_all_minio_client_cache()
    stored = {}

    def upload(call):
        stored["bytes"] = call.files["file"][1]
        stored["form"] = call.form
        return ok(ADDRESS)

    service.script("/user/get_user_info", ok({"is_sys_admin": False}))
    service.script("/org/is_org_user", ok(True))
    service.script("/minio/upload_bin", upload)
    service.script("/minio/download_bin", lambda call: (200, stored["bytes"],
                                                       "application/octet-stream"))
    service.script("/oss/add_resource", ok({"resource_id": 11}))
    service.script("/oss/get_resource_info", ok({"total": 1, "list": [
        {"resource_id": 11, "uri": '{"bucket_name": "b", "object_key": "exp/1"}'}]}))
    service.script("/job_run/create_job_run", ok({"job_run_id": 345}))
    service.stored = stored
    yield service
    minio.clear_all_minio_client_cache()


def test_submission_of_an_experiment_and_reading_it_back(storage, clock):
    import json
    import time

    fleet = CloudFleet("g1", space_name="s1")
    exp = fleet.create_exp("t", "d")
    eid = fleet.submit_exp(exp, space_timestamp=12.9)
    assert eid == 345
    job, = bodies(storage, "/job_run/create_job_run")
    assert (job["space_timestamp"], job["template_name"], job["source"], job["title"],
            job["resource_id"], job["organization_id"], job["space_id"]) == (
        "12", "No Template", "SDK", "t", 11, 2, 5)
    resource, = bodies(storage, "/oss/add_resource")
    assert resource["uri"] == json.dumps(ADDRESS) and resource["file_type"] == "exp"
    assert storage.stored["form"]["indicator"] == "5"
    day = time.strftime("%Y%m%d", time.localtime(clock.now))
    copy = Path(get_cache_dir()) / "g1" / "exp" / day / "345" / "345.vqexp"
    assert copy.read_bytes() == storage.stored["bytes"]
    assert exp.attachment == {}

    storage.script("/job_run/get_job_run_detail", ok({
        "job_run_id": 345, "create_time": clock.now, "space_id": 5, "resource_id": 11,
        "progress": '{"p": 1}'}))
    copy.unlink()
    again, record, space_detail = fleet.get_experiment_detail(eid)
    assert copy.read_bytes() == storage.stored["bytes"]
    assert record["progress"] == {"p": 1} and space_detail == {"space_id": 5, "space_name": "s1"}
    assert again.serialize() == exp.serialize()
    downloads = len(storage.calls_to("/minio/download_bin"))
    fleet.get_experiment_detail(eid, False)
    assert len(storage.calls_to("/minio/download_bin")) == downloads


def test_the_temporaries_of_killed_submissions_go_with_the_next_submission_of_any_run(storage):
    """Each submission writes its run's copy into a new folder; a submission killed on the
    way leaves its temporary in the cache's top folder, where the next process's first
    submission finds it."""
    import signal
    import subprocess
    import textwrap
    import time
    from solvarin_probe import toolkit

    exp_root = Path(get_cache_dir()) / "g1" / "exp"
    code = textwrap.dedent("""
        import sys
        from solvarin_client.com import connection_mode
        connection_mode._CONNECTION_TYPE = "server"
        from solvarin_client.group.cloud_fleet import CloudFleet
        fleet = CloudFleet("g1", space_name="s1")
        exp = fleet.create_exp("t", "d" * int(sys.argv[1]))
        if sys.argv[2] == "loop":
            while True:
                fleet.submit_exp(exp)
        fleet.submit_exp(exp)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def temporaries():
        return sorted(str(p.relative_to(exp_root)) for p in exp_root.rglob(".vqtmp-*"))

    dead = []
    for _ in range(10):
        child = subprocess.Popen([sys.executable, "-c", code, str(20_000_000), "loop"], env=env)
        try:
            deadline = time.monotonic() + 60
            while not any(name.startswith(f".vqtmp-{child.pid}.") for name in temporaries()):
                assert child.poll() is None and time.monotonic() < deadline
                time.sleep(0.001)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        dead.append(child.pid)
    # What the last one left lies in the top folder, not in a run's folder.
    left = temporaries()
    assert left and all("/" not in name for name in left)
    assert {name.split("-")[1].split(".")[0] for name in left} <= {str(pid) for pid in dead}
    # A writer of another pid namespace: its temporary stays until it is a day old.
    tag = toolkit.temporary_owner_tag().split(".")
    foreign = f".vqtmp-{tag[0]}.{int(tag[1]) + 1}.{tag[2]}-345.vqexp-Ab12Cd"
    stale = f".vqtmp-{tag[0]}.{int(tag[1]) + 1}.{tag[2]}-346.vqexp-Ab12Cd"
    for name in (foreign, stale):
        (exp_root / name).write_bytes(b"x")
    two_days_ago = time.time() - 2 * 86400
    os.utime(exp_root / stale, (two_days_ago, two_days_ago))
    subprocess.run([sys.executable, "-c", code, "10", "once"], env=env, check=True, timeout=60)
    assert temporaries() == [foreign]


def test_submission_needs_permission(storage):
    fleet = CloudFleet("g1", space_name="s1")
    storage.script("/user/check_device_permission", ok(False))
    exp = fleet.create_exp("t", "d")
    with pytest.raises(RuntimeError, match="^Permission denied.$"):
        fleet.submit_exp(exp)
    assert fleet.minio is None and storage.calls_to("/minio/upload_bin") == []
    with pytest.raises(TypeError, match="Argument 'source'"):
        fleet.submit_exp(exp, source=None)


def test_a_copy_that_cannot_be_kept_is_reported(storage, monkeypatch, capsys):
    fleet = CloudFleet("g1", space_name="s1")

    def refuse(**kwargs):
        raise PermissionError("read-only")

    monkeypatch.setattr(fleet, "create_exp_cache_dir", refuse)
    assert fleet.submit_exp(fleet.create_exp("t", "d"), template_name="tpl") == 345
    assert capsys.readouterr().out == (
        "Warning: Failed to keep a local copy of experiment 345: read-only\n")
    assert bodies(storage, "/job_run/create_job_run")[0]["template_name"] == "tpl"


def test_experiment_cache_directories(service, clock):
    import time
    fleet = CloudFleet("g1")
    stamp = 1_700_000_000.9
    day = time.strftime("%Y%m%d", time.localtime(int(stamp)))
    root = f"{get_cache_dir()}/g1/exp/{day}"
    assert fleet.create_exp_cache_dir(stamp) == root
    assert fleet.create_exp_cache_dir(stamp, 0) == root + "/0"
    assert fleet.create_result_cache_dir(stamp, 7) == fleet.create_exp_cache_dir(stamp, 7)
    assert os.path.isdir(root + "/7")
    with pytest.raises(TypeError):
        fleet.create_result_cache_dir(create_timestamp=stamp)


def test_experiment_queries(service):
    import time
    service.script("/job_run/get_job_run_detail", ok({"progress": "0%", "status": "RUNNING"}))
    assert CloudFleet.get_experiment(3) == {"progress": "0%", "status": "RUNNING"}
    assert CloudFleet().get_experiment_status(3)["progress"] == "0%"
    service.script("/job_run/get_job_run_detail", ok({"progress": "[1, 2]"}))
    assert CloudFleet().get_experiment_status(3.7)["progress"] == [1, 2]
    assert bodies(service, "/job_run/get_job_run_detail")[-1] == {"job_run_id": 3}
    service.script("/job_run/get_job_run_msg", ok([{"timestamp": 1_700_000_000.6, "message": "m"}]))
    messages = CloudFleet.get_experiment_msg(3)
    assert messages == [{"timestamp": time.strftime("%Y-%m-%d %H:%M:%S",
                                                    time.localtime(1_700_000_000)),
                         "message": "m"}]
    service.script("/job_run/terminate_task", ok({"done": 1}))
    assert CloudFleet().terminate_exp(3) == {"done": 1}


def test_attachments(storage, clock):
    fleet = CloudFleet("g1", space_name="s1")
    assert fleet.upload_exp_attachment("note", "../notes.txt", "hello", "txt") == 11
    resource = bodies(storage, "/oss/add_resource")[-1]
    assert (resource["file_name"], resource["file_format"], resource["file_type"]) == (
        "../notes.txt", "txt", "exp_attachment")
    exp = fleet.create_exp("t", "d")
    fleet.submit_exp(exp, attachment={"n": 11})
    storage.script("/job_run/get_job_run_detail", ok({
        "create_time": clock.now, "space_id": 5, "resource_id": 11, "progress": "0%"}))
    storage.script("/oss/get_resource_info", ok({"total": 1, "list": [
        {"resource_id": 11, "uri": '{"bucket_name": "b", "object_key": "a"}',
         "file_name": "../notes.txt", "file_format": "txt"}]}))
    storage.script("/minio/download_bin", (200, b"hello", "application/octet-stream"))
    got = fleet.download_exp_attachment(345)
    entry = got["../notes.txt"]
    assert entry["format"] == "txt" and entry["absolute_path"].endswith("/345/notes.txt")
    assert Path(entry["absolute_path"]).read_bytes() == b"hello"
    downloads = len(storage.calls_to("/minio/download_bin"))
    assert fleet.download_exp_attachment(345) == got
    assert len(storage.calls_to("/minio/download_bin")) == downloads


# ---- fitting results -------------------------------------------------------------------------

@pytest.fixture
def fitting(storage, tmp_path):
    from PIL import Image
    image = tmp_path / "fit.png"
    Image.new("RGB", (300, 200), (10, 20, 30)).save(image)
    table = tmp_path / "table.json"
    table.write_text("{}")
    resources = iter(range(21, 100))
    storage.script("/oss/add_resource", lambda call: ok({"resource_id": next(resources)}))
    storage.script("/user/check_space_permission", ok(True))
    storage.script("/job_run/add_fitting_result", ok({"fitting_result_id": 1}))
    storage.image, storage.table = str(image), str(table)
    return storage


def test_fitting_result_on_the_server_path(fitting, clock):
    import json
    fleet = CloudFleet("g1", space_name="s1")
    fleet.submit_exp(fleet.create_exp("t", "d"))
    fitting.script("/job_run/get_job_run_detail", ok({
        "create_time": clock.now, "space_id": 5, "resource_id": 11, "progress": "0%"}))
    uploads = []
    fitting.script("/minio/upload_bin", lambda call: uploads.append(
        (call.form["indicator"], call.form["file_format"], call.files["file"][1])) or ok(ADDRESS))
    change = [{"key": "/q0/freq", "type": "float", "value": "5.0"}]
    assert fleet.submit_fitting_result(5, 345, fitting.image, fitting.table, change) == {
        "fitting_result_id": 1}
    assert [(i, f) for i, f, _ in uploads] == [
        ("345_fitting_img", ".png"), ("345_fitting_img_thumb", ".png"), ("345_data_table", "json")]
    assert "__SELECTED_SPACE_PARAMETER_UPDATING__" in json.loads(uploads[2][2])["tables"]
    record, = bodies(fitting, "/job_run/add_fitting_result")
    assert record == {"space_id": 5, "job_run_id_list": [345], "big_picture_id": 22,
                      "small_picture_id": 23, "data_id": 24}
    submitted = bodies(fitting, "/space/add_parameter")[-1]
    assert submitted["experiment_id"] == 345 and submitted["parameter_keys"] == ["/q0/freq"]
    assert fleet.space_parameters["/q0/freq"] == 5.0
    assert os.path.isfile(os.path.join(os.path.dirname(fitting.image), "fit.thumb.png"))
    # The same table file again: its selected table is already there.
    with pytest.raises(ValueError, match="already exists"):
        fleet.submit_fitting_result(5, 345, fitting.image, fitting.table, change)

    fitting.script("/job_run/get_fitting_result", ok([{"exp_id_list": [345], "data_id": 23}]))
    read = fleet.read_fitting_result(345)
    assert read["related_exp"] == [345] and read["related_exp"] is read["exp_id_list"]
    fitting.script("/job_run/get_fitting_result", ok([]))
    assert fleet.read_fitting_result(345) is None


def test_fitting_needs_permission_on_the_space_it_changes(fitting, clock):
    fleet = CloudFleet("g1", space_name="s1")
    fitting.script("/space/get_space_detail", ok({"space_id": 6, "space_name": "s6"}))
    fitting.script("/space/list_space", ok({"list": [{"space_id": 5, "space_name": "s1"},
                                                     {"space_id": 6, "space_name": "s6"}]}))
    fitting.script("/job_run/get_job_run_detail", ok({
        "create_time": clock.now, "space_id": 6, "resource_id": 11, "progress": "0%"}))
    packed = __import__("msgpack").packb(fleet.create_exp("t", "d").serialize())
    fitting.script("/minio/download_bin", (200, packed, "application/octet-stream"))
    fitting.script("/user/check_space_permission", lambda call: ok(
        call.json["data"]["space_id"] == 5))
    change = [{"key": "/q0/freq", "type": "float", "value": "5.0"}]
    with pytest.raises(RuntimeError, match="^Permission denied.$"):
        fleet.submit_fitting_result_with_img_id(5, 346, 1, 2, fitting.table, change)
    assert fitting.calls_to("/space/add_parameter") == []
    assert fitting.calls_to("/job_run/add_fitting_result") == []
    fitting.script("/user/check_space_permission", ok(False))
    with pytest.raises(RuntimeError, match="^Permission denied.$"):
        fleet.submit_fitting_result(5, 346, fitting.image)
    assert not os.path.exists(os.path.join(os.path.dirname(fitting.image), "fit.thumb.png"))


def test_fitting_checks_and_image_upload(fitting):
    fleet = CloudFleet("g1", space_name="s1")
    with pytest.raises(RuntimeError, match="^table_file is required for submit_fitting_result.$"):
        fleet.submit_fitting_result(5, 1, fitting.image)
    with pytest.raises(TypeError, match="Argument 'table_file'"):
        fleet.submit_fitting_result_with_img_id(5, 1, 1, 2, None)
    with pytest.raises(RuntimeError) as info:
        fleet.upload_fit_image(5, 42, "/no/such.png")
    assert str(info.value).startswith("Cannot compress image (/no/such.png) to 128 format: ")
    assert info.value.__cause__ is None and info.value.__context__ is not None
    assert fleet.upload_fit_image(5, 42.9, fitting.image) == (21, 22)
    assert [b["file_format"] for b in bodies(fitting, "/oss/add_resource")[-2:]] == [".png", ".png"]


def test_fitting_on_the_local_path(fitting, set_mode, monkeypatch, tmp_path):
    from solvarin_client.utils import local
    fleet = CloudFleet("g1", space_name="s1")
    set_mode("local")
    store = tmp_path / "store"
    monkeypatch.setattr(cloud_fleet, "get_local_store_dir", lambda: str(store))
    calls = []

    def dispatch(path, body):
        calls.append((path, body))
        if path == "/oss/add_resource":
            return ok({"resource_id": len(calls)})
        return ok({"fitting_result_id": 9})

    monkeypatch.setattr(cloud_fleet, "add_resource", lambda *a, **k: dispatch(
        "/oss/add_resource", (a, k))["data"])
    monkeypatch.setattr(cloud_fleet, "add_fitting_result", lambda *a: dispatch(
        "/job_run/add_fitting_result", a)["data"])
    monkeypatch.setattr(cloud_fleet, "check_space_permission_by_id", lambda space_id: True)
    assert fleet.submit_fitting_result(5, 42, fitting.image, fitting.table,
                                       update_space=False) == {"fitting_result_id": 9}
    folder = store / "oss" / "fitting"
    assert sorted(p.name for p in folder.iterdir()) == [
        "42_data_table.json", "42_fitting_img.png", "42_fitting_img_thumb.png"]
    registered = [body for path, body in calls if path == "/oss/add_resource"]
    assert [(a[1], a[2], k["organization_id"]) for a, k in registered] == [
        (".png", str(folder / "42_fitting_img.png"), 2),
        (".png", str(folder / "42_fitting_img_thumb.png"), 2),
        ("json", str(folder / "42_data_table.json"), 2)]
    assert calls[-1] == ("/job_run/add_fitting_result", (5, [42], 1, 2, 3))

    # A second fitting result of the same experiment keeps copies of its own: the first
    # one's files stay as they were.
    first_table = (folder / "42_data_table.json").read_bytes()
    second = tmp_path / "second.json"
    second.write_text('{"tables": {}}')
    fleet.submit_fitting_result(5, 42, fitting.image, str(second), update_space=False)
    assert sorted(p.name for p in folder.iterdir()) == [
        "42_data_table.json", "42_data_table_2.json", "42_fitting_img.png",
        "42_fitting_img_2.png", "42_fitting_img_thumb.png", "42_fitting_img_thumb_2.png"]
    assert (folder / "42_data_table.json").read_bytes() == first_table
    assert (folder / "42_data_table_2.json").read_text() == '{"tables": {}}'
    registered = [body for path, body in calls if path == "/oss/add_resource"][-3:]
    assert [a[2] for a, k in registered] == [str(folder / name) for name in (
        "42_fitting_img_2.png", "42_fitting_img_thumb_2.png", "42_data_table_2.json")]


# ---- result pulling --------------------------------------------------------------------------

def chunk_bytes(tmp_path, start, stop, final=False, name="c"):
    from solvarin_client.experiment.result import Result
    r = Result(complete=False, final=final, chunk_id=0, item_id_start=start, data=None, dims=None)
    r.put_data({"amp": [float(i) for i in range(start, stop)]})
    path = tmp_path / f"{name}_{start}.vqres"
    r.save_to_file(str(path))
    return path.read_bytes()


class Backend:
    """Job run `eid` of the fake service: its record, its piece records, the chunk cache,
    resources and stored objects."""

    def __init__(self, service, eid, create_time):
        self.service, self.eid = service, eid
        self.detail = {"job_run_id": eid, "create_time": create_time, "space_id": 5,
                       "resource_id": 11, "status": "RUNNING", "progress": "0%"}
        self.pieces = []          # piece records, in the service's order
        self.cache = {}           # piece id -> bytes
        self.resources = {}       # resource id -> uri text
        self.objects = {}         # object key -> bytes
        self.on_chunk = None      # called with the piece id served from the cache
        service.script("/job_run/get_job_run_detail", lambda call: ok(dict(self.detail)))
        service.script("/job_run/get_job_run_result", self._records)
        service.script("/result_cache/download_chunk_bin", self._chunk)
        service.script("/oss/get_resource_info", self._resources)
        service.script("/minio/download_bin", self._object)

    def _records(self, call):
        first = call.json["job_run_query"]["last_piece_id"]
        return ok([p for p in self.pieces if p["piece_id"] >= first])

    def _chunk(self, call):
        piece = call.json["download_data"]["piece_id"]
        if piece not in self.cache:
            return (500, b"", "text/plain")
        if self.on_chunk:
            self.on_chunk(piece)
        return (200, self.cache[piece], "application/octet-stream")

    def _resources(self, call):
        ids = call.json["oss_query"]["resource_id_list"]
        found = [{"resource_id": i, "uri": self.resources[i]} for i in ids if i in self.resources]
        return ok({"total": len(found), "list": found})

    def _object(self, call):
        key = call.json["download_data"]["uri"]["object_key"]
        if key not in self.objects:
            return {"status": "error", "msg": "no object " + key}
        return (200, self.objects[key], "application/octet-stream")

    def store(self, resource_id, data):
        import json
        self.resources[resource_id] = json.dumps({"bucket_name": "b", "object_key": f"r{resource_id}"})
        self.objects[f"r{resource_id}"] = data

    @property
    def record_requests(self):
        return len(self.service.calls_to("/job_run/get_job_run_result"))


@pytest.fixture
def pulling(storage, clock, tmp_path):
    fleet = CloudFleet("g1", space_name="s1")
    eid = fleet.submit_exp(fleet.create_exp("t", "d"))
    backend = Backend(storage, eid, clock.now)
    backend.fleet, backend.tmp = fleet, tmp_path
    backend.cache_dir = fleet.create_result_cache_dir(clock.now, eid)
    backend.complete = f"{backend.cache_dir}/complete_{eid}.vqres"
    return backend


def test_live_pull(pulling, clock):
    b = pulling
    b.pieces = [{"piece_id": 0, "final_piece": False, "resource_id": None},
                {"piece_id": 1, "final_piece": True, "resource_id": None}]
    b.cache = {0: chunk_bytes(b.tmp, 0, 10), 1: chunk_bytes(b.tmp, 10, 20, final=True)}

    def served(piece):
        if piece == 1:
            b.detail["status"] = "COMPLETE"

    b.on_chunk = served
    seen = []
    r = b.fleet.pull_result(b.eid, update_callback=lambda **kw: seen.append(
        (kw["finished"], kw["result"].item_id_end, kw["exp_detail"].get("job_run_id"))))
    assert r.item_id_end == 19 and list(r["amp"]) == [float(i) for i in range(20)]
    assert seen[-1][0] is True and all(f is False for f, _, _ in seen[:-1])
    from solvarin_client.experiment.result import Result
    assert list(Result.load_from_file(b.complete)["amp"]) == list(r["amp"])
    requests = b.record_requests
    again = b.fleet.pull_result(b.eid)
    assert list(again["amp"]) == list(r["amp"]) and b.record_requests == requests


def test_every_pull_clears_the_temporaries_of_dead_writers_beside_the_file(pulling):
    import subprocess
    b = pulling
    b.pieces = [{"piece_id": 0, "final_piece": True, "resource_id": None}]
    b.cache = {0: chunk_bytes(b.tmp, 0, 10, final=True)}
    b.on_chunk = lambda piece: b.detail.update(status="COMPLETE")
    gone = subprocess.Popen(["true"])
    gone.wait()
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        live = f".vqtmp-{sleeper.pid}-complete_{b.eid}.vqres-Ab12Cd"
        for pull in range(2):  # the second finds the file complete and pulls nothing
            for pid in (gone.pid, sleeper.pid):
                Path(b.cache_dir, f".vqtmp-{pid}-complete_{b.eid}.vqres-Ab12Cd").write_bytes(b"x")
            assert b.fleet.pull_result(b.eid).item_id_end == 9
            assert _leftovers(b.cache_dir) == [live]
    finally:
        sleeper.kill()
        sleeper.wait()


def test_a_waiting_pull_without_callback_ends_too(pulling):
    b = pulling
    b.pieces = [{"piece_id": 0, "final_piece": False, "resource_id": None}]
    b.cache = {0: chunk_bytes(b.tmp, 0, 10)}
    b.on_chunk = lambda piece: b.detail.update(status="CANCELED")
    r = b.fleet.pull_result(b.eid)
    assert r.item_id_end == 9 and os.path.exists(b.complete)


def test_pull_without_waiting_returns_what_it_has(pulling):
    b = pulling
    b.pieces = [{"piece_id": 0, "final_piece": False, "resource_id": None}]
    b.cache = {0: chunk_bytes(b.tmp, 0, 10)}
    r = b.fleet.pull_result(b.eid, waiting_for_finished=False)
    assert r.item_id_end == 9 and not os.path.exists(b.complete)


def test_an_error_status_raises_the_messages(pulling):
    b = pulling
    b.pieces = [{"piece_id": 0, "final_piece": False, "resource_id": None}]
    b.cache = {0: chunk_bytes(b.tmp, 0, 10)}
    b.detail.update(status="ERROR", exp_msg=[{"timestamp": 1, "message_level": "E",
                                               "message": "boom"}])
    b.pieces[0]["resource_id"] = None
    with pytest.raises(RuntimeError, match=r"^Experiment runtime error: \[1\] E: boom\n$"):
        b.fleet._return_incomplete_result(b.eid, __import__(
            "solvarin_client.experiment.result", fromlist=["Result"]).Result(False, False), [],
            waiting_for_finished=True)


def test_old_chunks_are_joined_in_piece_order_and_the_records_stay_as_given(pulling):
    b = pulling
    b.store(9, chunk_bytes(b.tmp, 10, 20, final=True))
    b.store(4, chunk_bytes(b.tmp, 0, 10))
    records = [{"piece_id": 1, "final_piece": True, "resource_id": 9},
               {"piece_id": 0, "final_piece": False, "resource_id": 4}]
    given = [dict(r) for r in records]
    r = b.fleet._download_old_result_chunks(b.eid, records, b.complete, b.cache_dir)
    assert list(r["amp"]) == [float(i) for i in range(20)]
    assert records == given


@pytest.mark.parametrize("road", ["merged", "old", "unknown", "unmerged"])
def test_terminal_roads(pulling, capsys, road):
    from solvarin_client.experiment.result import Result
    b = pulling
    b.detail["status"] = "COMPLETE"
    old_chunk = Path(b.cache_dir) / "chunk_5.vqres"
    old_chunk.write_bytes(b"x")
    whole = chunk_bytes(b.tmp, 0, 20, final=True, name="whole")
    seen = []

    def cb(**kw):
        seen.append((kw["finished"], kw["exp_detail"]["job_run_id"]))

    if road == "merged":
        b.store(7, whole)
        b.pieces = [{"piece_id": i, "final_piece": i == 1, "resource_id": 7} for i in (0, 1)]
        r = b.fleet.pull_result(b.eid, update_callback=cb)
        assert Path(b.complete).read_bytes() == whole and not old_chunk.exists()
        assert seen == [(True, b.eid)] and r.item_id_end == 19
    elif road == "old":
        b.store(9, chunk_bytes(b.tmp, 10, 20, final=True))
        b.store(4, chunk_bytes(b.tmp, 0, 10))
        b.pieces = [{"piece_id": 1, "final_piece": True, "resource_id": 9},
                    {"piece_id": 0, "final_piece": False, "resource_id": 4}]
        r = b.fleet.pull_result(b.eid)
        assert list(r["amp"]) == [float(i) for i in range(20)] and os.path.exists(b.complete)
    elif road == "unknown":
        b.store(4, chunk_bytes(b.tmp, 0, 10))
        b.pieces = [{"piece_id": 1, "final_piece": True, "resource_id": 9},
                    {"piece_id": 0, "final_piece": False, "resource_id": 4}]
        with pytest.raises(RuntimeError) as info:
            b.fleet.pull_result(b.eid, update_callback=cb)
        assert str(info.value) == f"Chunks [1] of experiment {b.eid} could not be downloaded"
        assert "Warning: Resource 9 not found, skipping chunk 1\n" in capsys.readouterr().out
        assert not os.path.exists(b.complete) and seen == []
    else:
        b.pieces = [{"piece_id": 0, "final_piece": True, "resource_id": None}]
        with pytest.raises(RuntimeError) as info:
            b.fleet.pull_result(b.eid)
        assert str(info.value) == (f"Experiment {b.eid} finished but server did not merge "
                                   "results within 300 seconds")
        assert b.record_requests == 151


def test_a_terminal_experiment_without_records(pulling):
    b = pulling
    b.detail["status"] = "TIMEOUT"
    seen = []
    r = b.fleet.pull_result(b.eid, update_callback=lambda **kw: seen.append(kw))
    assert list(r.keys()) == [] and seen[0]["finished"] is True
    assert seen[0]["exp_detail"]["job_run_id"] == b.eid and not os.path.exists(b.complete)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_threaded_download(pulling, capsys, clock):
    b = pulling
    b.cache = {1: b"one", 3: b"three"}
    b.store(2, b"two")
    Path(b.cache_dir, "chunk_1.vqres").write_bytes(b"kept")
    addresses = [{"chunk_id": 1, "bucket_name": "b", "object_key": "r1"},
                 {"chunk_id": 2, "bucket_name": "b", "object_key": "r2"},
                 {"chunk_id": 3, "bucket_name": "b", "object_key": "r3"}]
    paths = b.fleet.download_result(b.eid, addresses)
    assert sorted(paths) == [f"{b.cache_dir}/chunk_{i}.vqres" for i in (1, 2, 3)]
    assert Path(b.cache_dir, "chunk_1.vqres").read_bytes() == b"kept"
    assert Path(b.cache_dir, "chunk_2.vqres").read_bytes() == b"two"
    out = capsys.readouterr().out
    assert [line for line in out.splitlines() if line.startswith("Cache not available")] == [
        l for l in out.splitlines() if l.startswith("Cache not available for chunk 2, falling back"
                                                    " to MinIO: ")]
    addresses.append({"chunk_id": 4, "bucket_name": "b", "object_key": "r4"})
    with pytest.raises(RuntimeError, match="^Download result file failed: "):
        b.fleet.download_result(b.eid, addresses)
    out = capsys.readouterr().out
    assert out.count("Left retry times") == 19
    assert not any(name.startswith(("chunk_4", ".chunk_4")) for name in os.listdir(b.cache_dir))
    assert b.fleet.download_result(b.eid, []) == []


def test_every_threaded_download_clears_the_temporaries_of_dead_writers(pulling):
    import subprocess
    b = pulling
    b.cache = {1: b"one"}
    addresses = [{"chunk_id": 1, "bucket_name": "b", "object_key": "r1"}]
    gone = subprocess.Popen(["true"])
    gone.wait()
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        live = f".vqtmp-{sleeper.pid}-chunk_1.vqres-Ab12Cd"
        for pull in range(2):  # the second finds the chunk file there and writes nothing
            for pid in (gone.pid, sleeper.pid):
                Path(b.cache_dir, f".vqtmp-{pid}-chunk_1.vqres-Ab12Cd").write_bytes(b"x")
            assert b.fleet.download_result(b.eid, addresses) == [f"{b.cache_dir}/chunk_1.vqres"]
            assert _leftovers(b.cache_dir) == [live]
    finally:
        sleeper.kill()
        sleeper.wait()


def test_chunk_consumption_cases(pulling, capsys, monkeypatch):
    from solvarin_client.experiment.result import Result
    b = pulling
    fleet = b.fleet

    class NoStart:
        pass

    monkeypatch.setattr(fleet, "_download_chunk_from_cache_with_retry",
                        lambda exp_id, piece_id: NoStart())
    result, processed, last = fleet._consume_chunk_list_incremental(
        b.eid, [{"piece_id": 3}], Result(False, False), set())
    assert processed == [] and last == 3
    assert capsys.readouterr().out.startswith("Failed to concatenate chunk 3: ")

    probes = []
    monkeypatch.setattr(fleet, "_download_chunk", lambda exp_id, piece_id: probes.append(
        piece_id) or Result(False, False, 0, 5, {"amp": [1.0]}, None))
    kept = Result(False, False)
    assert fleet._maybe_reset_result_on_new_chunk_batch(b.eid, [{"piece_id": 0}], kept, {0}) is kept
    assert probes == [0]


def test_chunk_files_removed_from_one_folder_only(service, tmp_path):
    fleet = CloudFleet("g1")
    for folder in ("d[1]", "d1"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "chunk_0.vqres").write_bytes(b"")
    (tmp_path / "d[1]" / "complete_42.vqres").write_bytes(b"")
    fleet._remove_chunk_files(str(tmp_path / "d[1]"))
    assert sorted(os.listdir(tmp_path / "d[1]")) == ["complete_42.vqres"]
    assert os.listdir(tmp_path / "d1") == ["chunk_0.vqres"]


def test_piece_records_of_null(service, clock):
    service.script("/job_run/get_job_run_result", ok(None))
    assert CloudFleet()._get_results_with_retry(1, -1) is None
    service.script("/job_run/get_job_run_result", [{"status": "error", "msg": "busy"}, ok([])])
    assert CloudFleet()._get_results_with_retry(1, 7) == []
    assert bodies(service, "/job_run/get_job_run_result")[-1]["last_piece_id"] == 8


def test_retries_of_chunks_details_and_removals(service, clock, capsys, monkeypatch, tmp_path):
    fleet = CloudFleet("g1")
    attempts = []

    def flaky(exp_id, piece_id):
        attempts.append(piece_id)
        if len(attempts) <= 3:
            raise OSError(f"down {len(attempts)}")
        return "chunk"

    monkeypatch.setattr(fleet, "_download_chunk", flaky)
    clock.sleeps.clear()
    assert fleet._download_chunk_from_cache_with_retry(1, 5) == "chunk"
    assert clock.sleeps == [2.0, 2.0, 2.0]
    assert capsys.readouterr().out == (
        "Failed to download chunk 5 (exp_id=1): down 1. Will retry up to 19 more times.\n")
    attempts.clear()
    with pytest.raises(RuntimeError) as info:
        fleet._download_chunk_from_cache_with_retry(1, 5, max_retry=1)
    assert str(info.value) == "Failed to download chunk 5: down 1\nRetrying..."
    assert capsys.readouterr().out.splitlines()[-1] == (
        "Give up downloading chunk 5 (exp_id=1) after 1 attempts: down 1")
    assert fleet._download_chunk_from_cache_with_retry(1, 5, max_retry=0) is None

    monkeypatch.setattr(fleet, "get_experiment_detail", lambda exp_id, set_space: 1 / 0)
    clock.sleeps.clear()
    assert fleet._get_experiment_detail_with_retry(1, max_retry=2, allow_empty=True) == {}
    assert clock.sleeps == [0.5]
    with pytest.raises(RuntimeError, match="^Get experiment detail failed: division by zero\n"
                                           "Retrying...$"):
        fleet._get_experiment_detail_with_retry(1, max_retry=1)
    capsys.readouterr()

    clock.sleeps.clear()
    fleet._remove_chunk_files([str(tmp_path / "missing.vqres")])
    assert clock.sleeps == [0.1, 0.1]
    assert capsys.readouterr().out.startswith(
        f"Warning: Failed to remove chunk file {tmp_path / 'missing.vqres'} after 3 retries: ")


@pytest.mark.parametrize("status, results, saved", [
    ("CANCELED", [], True), ("COMPLETE", [], False),
    ("COMPLETE", [{"piece_id": 0, "final_piece": True, "resource_id": None}], True),
    ("RUNNING", [{"piece_id": 0, "final_piece": True, "resource_id": None}], False)])
def test_the_incomplete_result_fallback(service, monkeypatch, tmp_path, capsys, status, results,
                                        saved):
    from solvarin_client.experiment.result import Result
    fleet = CloudFleet("g1")
    monkeypatch.setattr(fleet, "_get_experiment_detail_with_retry",
                        lambda exp_id, allow_empty: {"status": status})
    r = Result(False, False, 0, 0, {"amp": [1.0]}, None)
    complete = str(tmp_path / "complete_3.vqres")
    seen = []
    assert fleet._return_incomplete_result(3, r, results, lambda **kw: seen.append(kw["finished"]),
                                           False, complete, str(tmp_path)) is r
    assert os.path.exists(complete) is saved
    assert seen == [bool(results)]
    if saved:
        assert capsys.readouterr().out.startswith(f"Defensive fallback: Saved result to {complete}")


def test_dispatch_hands_the_last_listed_piece_on(service, monkeypatch):
    from solvarin_client.experiment.result import Result
    fleet = CloudFleet("g1")
    handed = []
    monkeypatch.setattr(fleet, "_pull_result_realtime", lambda *args: handed.append(args) or "r")
    records = [{"piece_id": p, "resource_id": None} for p in (0, 2, 1)]
    chunks = []
    assert fleet._pull_result_dispatch_initial(
        3, {"status": "RUNNING"}, records, "c", "d", None, chunks, Result(False, False),
        True) == "r"
    assert chunks == records and handed[0][5] == 1
    assert fleet._pull_result_dispatch_initial(
        3, {"status": "RUNNING"}, [], "c", "d", None, [], Result(False, False), True) is None


def test_live_pull_cadence(pulling, monkeypatch):
    """A clock that only sleeps move on: COMPLETE must last 2 s of idle passes (0.5 s each)."""
    b = pulling

    class SleepClock:
        now = 1_700_000_000.0

        def time(self):
            return self.now

        def sleep(self, seconds):
            self.now += seconds

        def __getattr__(self, name):
            import time
            return getattr(time, name)

    monkeypatch.setattr(cloud_fleet, "time", SleepClock())
    b.pieces = [{"piece_id": 0, "final_piece": False, "resource_id": None},
                {"piece_id": 1, "final_piece": True, "resource_id": None}]
    b.cache = {0: chunk_bytes(b.tmp, 0, 10), 1: chunk_bytes(b.tmp, 10, 20, final=True)}
    b.on_chunk = lambda piece: piece == 1 and b.detail.update(status="COMPLETE")
    seen = []
    r = b.fleet.pull_result(b.eid, update_callback=lambda **kw: seen.append(kw["finished"]))
    assert r.item_id_end == 19 and seen == [False, False, False, True]
    assert b.record_requests == 7
    os.remove(b.complete)
    b.detail["status"] = "RUNNING"
    before = b.record_requests
    assert b.fleet.pull_result(b.eid).item_id_end == 19
    assert b.record_requests - before == 7


@pytest.mark.parametrize("road", ["merged", "own", "named_later", "unreadable"])
def test_a_chunk_gone_from_the_cache_is_read_from_the_result_its_row_names(pulling, capsys, road):
    # Piece 1 is listed once piece 0 has been appended; the cache never has it, and the
    # status read every fifth pass still says RUNNING. "merged": both rows name the merged
    # result 7 (steps 0-19); "own": piece 1's row names its own stored piece 9; "named_later":
    # piece 1 is listed without a resource and its row names 7 when asked again;
    # "unreadable": its row names 8, which storage does not hold.
    b = pulling
    b.store(7, chunk_bytes(b.tmp, 0, 20, final=True, name="whole"))
    b.store(9, chunk_bytes(b.tmp, 10, 20, final=True))
    b.pieces = [{"piece_id": 0, "final_piece": False, "resource_id": None}]
    b.cache = {0: chunk_bytes(b.tmp, 0, 10)}
    final = {"piece_id": 1, "final_piece": True, "resource_id": None}

    def listed_after_piece_0(piece):
        if final in b.pieces:
            return
        b.pieces.append(final)
        named = {"merged": 7, "own": 9, "unreadable": 8}.get(road)
        for record in b.pieces if road == "merged" else [final]:
            record["resource_id"] = named

    b.on_chunk = listed_after_piece_0
    serve = b._chunk

    def chunk(call):
        if road == "named_later" and call.json["download_data"]["piece_id"] == 1:
            for record in b.pieces:
                record["resource_id"] = 7
        return serve(call)

    b.service.script("/result_cache/download_chunk_bin", chunk)
    seen = []

    def pull():
        return b.fleet.pull_result(b.eid, update_callback=lambda **kw: seen.append(
            (kw["finished"], kw["result"].item_id_end)))

    if road == "unreadable":
        with pytest.raises(RuntimeError) as info:
            pull()
        assert str(info.value).startswith("Failed to download chunk 1: ")
        out = capsys.readouterr().out
        assert "Warning: Stored result 8 of chunk 1 could not be read: Resource 8 not found\n" in out
        assert "Give up downloading chunk 1 (exp_id=" in out
        return
    r = pull()
    assert list(r["amp"]) == [float(i) for i in range(20)] and r.item_id_end == 19
    assert seen[-1] == (True, 19) and (False, 9) in seen
    assert "Failed to download chunk" not in capsys.readouterr().out
    # The pull asked for piece 1's chunk twice (the batch's probe and the pull itself), never
    # again: no retries.
    asked = [c.json["download_data"]["piece_id"]
             for c in b.service.calls_to("/result_cache/download_chunk_bin")]
    assert asked.count(1) == 2


def test_the_pieces_that_name_one_stored_result_come_with_it(pulling):
    # Both rows name the merged result while the status still says RUNNING and the cache is
    # empty: the first piece brings the whole result, the second is not asked for.
    b = pulling
    b.store(7, chunk_bytes(b.tmp, 0, 20, final=True, name="whole"))
    b.pieces = [{"piece_id": p, "final_piece": p == 1, "resource_id": 7} for p in (0, 1)]
    r = b.fleet.pull_result(b.eid, waiting_for_finished=False)
    assert list(r["amp"]) == [float(i) for i in range(20)]
    asked = [c.json["download_data"]["piece_id"]
             for c in b.service.calls_to("/result_cache/download_chunk_bin")]
    assert asked == [0]


# ---- chunk bytes loaded from memory or through a temporary file -----------------------------

def _array_map(array):
    return {b"nd": True, b"type": array.dtype.str, b"kind": b"", b"shape": list(array.shape),
            b"data": array.tobytes()}


def _saved(tmp_path, result):
    path = tmp_path / "saved.vqres"
    result.save_to_file(str(path))
    return path.read_bytes()


def _packed(change):
    import msgpack
    from solvarin_client.experiment.result import Result
    payload = Result(False, True, 3, 4, {"x": [0.0, 1.0, 2.0]}, [7]).serialize()
    change(payload)
    return msgpack.packb(payload)


def _chunk_case(name, tmp_path):
    """The bytes of one chunk, as the result-chunk cache would deliver them."""
    import numpy as np
    from solvarin_client.experiment.result import Result
    if name == "float64 and complex128":
        return _saved(tmp_path, Result(False, False, 2, 10, {"a": [1.0, 2.5], "z": [1j, 2 - 1j]},
                                       None))
    if name == "shot rows, dims and attachment":
        r = Result(True, True, 1, 0, {"shots": np.arange(12.0).reshape(4, 3), "v": [1, 2, 3, 4]},
                   [2, 2])
        r.attachment.update(fit={"f0": 5.1e9, "trace": [1.0, float("nan")]}, phase=1 + 2j)
        return _saved(tmp_path, r)
    if name == "empty":
        return _saved(tmp_path, Result(False, False))
    if name == "other dtypes and byte orders":
        def change(payload):
            payload["data"] = {
                "i": _array_map(np.array([1, -2, 3], dtype="<i4")),
                "be": _array_map(np.array([1.5, 2.0, -3.0], dtype=">f8")),
                "c8": _array_map(np.array([1j, 2, 3 + 1j], dtype=">c8")),
                "b": _array_map(np.array([True, False, True])),
                "u": _array_map(np.array([1, 2, 255], dtype="u1"))}
            payload["attachment"] = {"n": {b"nd": False, b"type": "<i8",
                                           b"data": np.int64(5).tobytes()}}
        return _packed(change)
    if name == "many steps":
        steps = np.arange(100_000, 150_000, dtype=np.float64)
        return _saved(tmp_path, Result(False, False, 0, 100_000, {"a": steps, "z": steps * 1j},
                                       None))
    full = _saved(tmp_path, Result(False, False, 0, 0, {"a": list(range(50))}, None))
    return {"truncated": full[:-10], "no bytes": b"", "not msgpack": b"\xc1",
            "not a result": b"\x92\x01\x02",
            "unknown dtype": _packed(lambda p: p["data"].update(x={
                b"nd": True, b"type": "nonsense", b"kind": b"", b"shape": [3],
                b"data": b"\0" * 24})),
            "shape that does not fit": _packed(lambda p: p["data"].update(x={
                b"nd": True, b"type": "<f8", b"kind": b"", b"shape": [2], b"data": b"\0" * 24})),
            "an object array": _packed(lambda p: p["data"].update(x={
                b"nd": True, b"type": "|O", b"kind": b"O", b"shape": [1], b"data": b"\x80\x04N."})),
            }[name]


GOOD_CHUNKS = ["float64 and complex128", "shot rows, dims and attachment", "empty",
               "other dtypes and byte orders", "many steps"]
CORRUPT_CHUNKS = ["truncated", "no bytes", "not msgpack", "not a result", "unknown dtype",
                  "shape that does not fit", "an object array"]


class RecordingTempfile:
    """The module's `tempfile`, recording every named temporary file made through it."""

    def __init__(self):
        import tempfile
        self.real, self.made = tempfile, []

    def NamedTemporaryFile(self, **kwargs):
        file = self.real.NamedTemporaryFile(**kwargs)
        self.made.append(file.name)
        return file


@pytest.fixture
def chunk_source(monkeypatch):
    """`_download_chunk` of an unbound fleet, fed from `source.data`, with the temporary files
    of the module recorded in `source.files`."""
    source = type("Source", (), {})()
    source.data = None
    source.files = RecordingTempfile()
    source.fleet = CloudFleet()
    monkeypatch.setattr(cloud_fleet, "download_result_chunk_from_cache",
                        lambda exp_id, piece_id: source.data)
    monkeypatch.setattr(cloud_fleet, "tempfile", source.files)
    return source


def _same_result(a, b):
    import numpy as np
    assert type(a) is type(b) and a == b  # NaN equal to NaN, in rows and attachment
    assert list(a.keys()) == list(b.keys()) and repr(a.attachment) == repr(b.attachment)
    assert (a.complete, a.final, a.chunk_id, a.item_id_start, a.item_id_end, a.dims) == (
        b.complete, b.final, b.chunk_id, b.item_id_start, b.item_id_end, b.dims)
    for key in a.keys():
        assert a[key].dtype == b[key].dtype and a[key].shape == b[key].shape
        np.testing.assert_array_equal(np.asarray(a[key]), np.asarray(b[key]))


def _failure(call):
    with pytest.raises(BaseException) as info:
        call()
    error = info.value
    return [(type(e), str(e)) for e in (error, error.__cause__, error.__context__)]


@pytest.mark.parametrize("name", GOOD_CHUNKS)
def test_a_chunk_loaded_from_memory_is_the_one_its_file_gives(chunk_source, tmp_path, name):
    from solvarin_client.experiment.result import Result
    chunk_source.data = _chunk_case(name, tmp_path)
    path = tmp_path / "chunk.vqres"
    path.write_bytes(chunk_source.data)
    loaded = chunk_source.fleet._download_chunk(1, 0)
    assert chunk_source.files.made == []
    _same_result(loaded, Result.load_from_file(str(path)))


@pytest.mark.parametrize("name", CORRUPT_CHUNKS)
def test_a_corrupt_chunk_fails_from_memory_as_from_its_file(chunk_source, tmp_path, name):
    from solvarin_client.experiment.result import Result
    chunk_source.data = _chunk_case(name, tmp_path)
    path = tmp_path / "chunk.vqres"
    path.write_bytes(chunk_source.data)
    from_memory = _failure(lambda: chunk_source.fleet._download_chunk(1, 0))
    assert chunk_source.files.made == []
    assert from_memory == _failure(lambda: Result.load_from_file(str(path)))
    assert from_memory[0][0] is ValueError


def _replace_load_from_file(monkeypatch, seen):
    from solvarin_client.experiment.result import Result
    own = vars(Result)["load_from_file"].__func__

    def load_from_file(cls, path):
        with open(path, "rb") as file:
            seen.append((path, file.read()))
        return own(cls, path)

    monkeypatch.setattr(Result, "load_from_file", classmethod(load_from_file))


@pytest.mark.parametrize("how", ["subclass", "replaced load_from_file", "bytearray",
                                 "loader attribute replaced"])
def test_the_temporary_file_is_used_for_anything_but_the_own_class(chunk_source, tmp_path,
                                                                   monkeypatch, how):
    from solvarin_client.experiment import result as result_module
    from solvarin_client.experiment.result import Result
    data = _chunk_case("shot rows, dims and attachment", tmp_path)
    chunk_source.data = data
    seen = []
    expected_type = Result
    if how == "subclass":
        class Mine(Result):
            @classmethod
            def deserialize(cls, map):
                raise AssertionError("load_from_file does not call it")

        monkeypatch.setattr(cloud_fleet, "Result", Mine)
        expected_type = Mine
    elif how == "replaced load_from_file":
        _replace_load_from_file(monkeypatch, seen)
    elif how == "bytearray":
        chunk_source.data = bytearray(data)
    else:
        monkeypatch.setattr(result_module, "_file_bytes_loader", object())
    loaded = chunk_source.fleet._download_chunk(1, 0)
    made = chunk_source.files.made
    assert len(made) == 1 and made[0].endswith(".vqres") and not os.path.exists(made[0])
    if seen:
        assert seen == [(made[0], data)]
    assert type(loaded) is expected_type
    path = tmp_path / "chunk.vqres"
    path.write_bytes(data)
    assert loaded == Result.load_from_file(str(path))


def test_a_corrupt_chunk_through_the_temporary_file_leaves_no_file(chunk_source, tmp_path,
                                                                   monkeypatch):
    from solvarin_client.experiment.result import Result
    seen = []
    _replace_load_from_file(monkeypatch, seen)
    chunk_source.data = _chunk_case("truncated", tmp_path)
    with pytest.raises(ValueError):
        chunk_source.fleet._download_chunk(1, 0)
    assert len(seen) == 1 and not os.path.exists(chunk_source.files.made[0])


def test_many_old_chunks_join_alike_from_memory_and_through_files(pulling, monkeypatch, tmp_path):
    import numpy as np
    from solvarin_client.experiment.result import Result
    b = pulling
    records = []
    for piece in range(40):
        start = piece * 300
        steps = np.arange(start, start + 300, dtype=np.float64)
        chunk = Result(False, piece == 39, piece, start, {"a": steps, "z": steps * 1j}, None)
        chunk.attachment[f"piece_{piece}"] = piece
        b.store(100 + piece, _saved(tmp_path, chunk))
        records.append({"piece_id": piece, "final_piece": piece == 39, "resource_id": 100 + piece})
    records.reverse()
    files = RecordingTempfile()
    monkeypatch.setattr(cloud_fleet, "tempfile", files)
    in_memory = b.fleet._download_old_result_chunks(b.eid, records, b.complete, b.cache_dir)
    written_in_memory = Path(b.complete).read_bytes()
    assert files.made == []
    os.remove(b.complete)
    seen = []
    _replace_load_from_file(monkeypatch, seen)
    through_files = b.fleet._download_old_result_chunks(b.eid, records, b.complete, b.cache_dir)
    assert len(files.made) == 40 and [path for path, _ in seen] == files.made
    _same_result(in_memory, through_files)
    assert Path(b.complete).read_bytes() == written_in_memory
    np.testing.assert_array_equal(np.asarray(in_memory["a"]), np.arange(12_000.0))
    assert in_memory.final and len(in_memory.attachment) == 40


def test_a_second_import_of_the_result_module_leaves_the_fleet_on_its_own_class(run_snippet):
    """The fleet keeps the Result class it imported; the loader of the module imported again
    belongs to another class, so that class's chunks go through the temporary file."""
    proc = run_snippet("""
        import os, sys, tempfile
        from solvarin_client.group import cloud_fleet
        first = cloud_fleet.Result
        del sys.modules["solvarin_client.experiment.result"]
        import solvarin_client.experiment.result as second
        assert second.Result is not first
        made = []
        real = tempfile.NamedTemporaryFile
        cloud_fleet.tempfile = type("T", (), {"NamedTemporaryFile": staticmethod(
            lambda **kw: made.append(1) or real(**kw))})
        data = {}
        cloud_fleet.download_result_chunk_from_cache = lambda e, p: data["bytes"]
        r = first(False, False, 0, 0, {"a": [1.0, 2.0]}, None)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "r.vqres")
            r.save_to_file(path)
            data["bytes"] = open(path, "rb").read()
        loaded = cloud_fleet.CloudFleet()._download_chunk(1, 0)
        print(type(loaded) is first, loaded == r, len(made))
        cloud_fleet.Result = second.Result
        loaded = cloud_fleet.CloudFleet()._download_chunk(1, 0)
        print(type(loaded) is second.Result, list(loaded["a"]), len(made))
    """)
    assert proc.stdout.split() == ["True", "True", "1", "True", "[1.0,", "2.0]", "1"]


# ---- the complete result file written while the chunks arrive -------------------------------

def _steps_chunk(piece, start, stop, *, final=False, fields=("a", "z"), complex_a=False,
                 dims=None, attachment=None):
    import numpy as np
    from solvarin_client.experiment.result import Result
    steps = np.arange(start, stop, dtype=np.float64)
    data = {"a": steps * (1 + 1j) if complex_a else steps, "z": steps * 1j, "b": steps * 2}
    chunk = Result(False, final, piece, start, {k: data[k] for k in fields}, dims)
    chunk.attachment.update(attachment or {})
    return chunk


def _ahead_chunks(case):
    """Chunks of one experiment, each (start, stop) of 200 steps unless the case says else."""
    spans = [(p * 200, p * 200 + 200) for p in range(6)]
    if case == "shorter last chunk":
        spans[-1] = (1000, 1050)
    if case == "a gap in the steps":
        spans[3] = (601, 800)
    chunks = []
    for piece, (start, stop) in enumerate(spans):
        options = {}
        if case == "a field joining later" and piece >= 2:
            options["fields"] = ("a", "z", "b")
        if case == "complex rows joining a real field" and piece == 4:
            options["complex_a"] = True
        if case == "dims from a later chunk" and piece == 3:
            options["dims"] = [6, 200]
        if case == "attachment growing" and piece in (0, 5):
            options["attachment"] = {f"note_{piece}": [piece, "x" * 40 * piece]}
        chunks.append(_steps_chunk(piece, start, stop, final=piece == 5, **options))
    return chunks


AHEAD_CASES = ["equal chunks", "shorter last chunk", "a field joining later",
               "complex rows joining a real field", "dims from a later chunk",
               "attachment growing"]


def _leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(".vqtmp-"))


@pytest.mark.parametrize("case", AHEAD_CASES)
def test_old_chunks_give_the_file_and_result_of_joining_them_one_by_one(pulling, monkeypatch,
                                                                        tmp_path, case):
    from solvarin_client.experiment.result import Result
    b = pulling
    chunks = _ahead_chunks(case)
    records = []
    for piece, chunk in enumerate(chunks):
        b.store(200 + piece, _saved(tmp_path, chunk))
        records.append({"piece_id": piece, "final_piece": piece == 5, "resource_id": 200 + piece})
    begun = []  # the temporary files beside the complete file, as each chunk is served
    real_object = b._object
    # The joining thread runs beside the downloads: from the second chunk on, it is given a
    # moment to begin the file before the temporaries are looked at.
    settle = [case == "equal chunks"]

    def watched(call):
        deadline = time.monotonic() + 10
        while settle[0] and begun and not _leftovers(b.cache_dir) and time.monotonic() < deadline:
            time.sleep(0.001)
        begun.append(_leftovers(b.cache_dir))
        return real_object(call)

    b.service.script("/minio/download_bin", watched)
    pulled = b.fleet._download_old_result_chunks(b.eid, records, b.complete, b.cache_dir)
    settle[0] = False
    written = Path(b.complete).read_bytes()
    assert _leftovers(b.cache_dir) == []
    if case == "equal chunks":  # the file is begun with the first chunk's rows
        assert begun[0] == [] and all(len(names) == 1 for names in begun[1:])
    expected = Result(False, False)
    for chunk in chunks:
        expected.concatenate(chunk)
    _same_result(pulled, expected)
    expected.save_to_file(str(tmp_path / "expected.vqres"))
    assert written == (tmp_path / "expected.vqres").read_bytes()
    _same_result(Result.load_from_file(b.complete), expected)
    # The same through the temporary files of a replaced load_from_file.
    os.remove(b.complete)
    _replace_load_from_file(monkeypatch, [])
    _same_result(b.fleet._download_old_result_chunks(b.eid, records, b.complete, b.cache_dir),
                 expected)
    assert Path(b.complete).read_bytes() == written


@pytest.mark.parametrize("case", ["a gap in the steps", "a corrupt chunk", "a missing chunk"])
def test_old_chunks_that_cannot_be_joined_fail_alike_and_leave_no_file(pulling, monkeypatch,
                                                                       tmp_path, case):
    b = pulling
    chunks = _ahead_chunks(case)
    records = []
    for piece, chunk in enumerate(chunks):
        data = _saved(tmp_path, chunk)
        if case == "a corrupt chunk" and piece == 3:
            data = data[:-10]
        if not (case == "a missing chunk" and piece == 4):
            b.store(200 + piece, data)
        records.append({"piece_id": piece, "final_piece": piece == 5, "resource_id": 200 + piece})
    in_memory = _failure(
        lambda: b.fleet._download_old_result_chunks(b.eid, records, b.complete, b.cache_dir))
    assert not os.path.exists(b.complete) and _leftovers(b.cache_dir) == []
    _replace_load_from_file(monkeypatch, [])
    through_files = _failure(
        lambda: b.fleet._download_old_result_chunks(b.eid, records, b.complete, b.cache_dir))
    assert in_memory == through_files
    assert in_memory[0][0] is {"a gap in the steps": RuntimeError, "a corrupt chunk": ValueError,
                               "a missing chunk": RuntimeError}[case]
    assert not os.path.exists(b.complete) and _leftovers(b.cache_dir) == []


@pytest.mark.parametrize("case", ["equal chunks", "shorter last chunk", "a callback adding steps",
                                  "a callback resetting the result"])
def test_a_live_pull_saves_the_file_of_the_result_it_returns(pulling, tmp_path, case):
    import numpy as np
    from solvarin_client.experiment.result import Result
    b = pulling
    chunks = _ahead_chunks("shorter last chunk" if case == "shorter last chunk" else "equal chunks")
    b.pieces = [{"piece_id": p, "final_piece": p == 5, "resource_id": None} for p in range(6)]
    b.cache = {p: _saved(tmp_path, chunk) for p, chunk in enumerate(chunks)}
    begun = []

    def served(piece):
        begun.append(_leftovers(b.cache_dir))
        if piece == 5:
            b.detail["status"] = "COMPLETE"

    changed = []

    def callback(result, finished, exp_detail):
        if finished or changed or result.item_id_end != 1199:
            return
        changed.append(True)
        if case == "a callback adding steps":
            result.put_data({"a": [np.nan], "z": [0j]})
        if case == "a callback resetting the result":
            result.__init__(False, False, 0, 0, {"a": np.zeros(1200), "z": np.ones(1200) * 1j})

    b.on_chunk = served
    pulled = b.fleet.pull_result(b.eid, update_callback=callback)
    assert _leftovers(b.cache_dir) == []
    if case == "equal chunks":
        assert any(len(names) == 1 for names in begun)
    expected = tmp_path / "expected.vqres"
    pulled.save_to_file(str(expected))
    assert Path(b.complete).read_bytes() == expected.read_bytes()
    joined = Result(False, False)
    for chunk in chunks:
        joined.concatenate(chunk)
    if case in ("equal chunks", "shorter last chunk"):
        _same_result(pulled, joined)
    else:
        assert changed and pulled.item_id_end == (1200 if case == "a callback adding steps" else 1199)


def test_fleets_made_at_once_on_a_new_group_folder_all_open(run_snippet, fresh_home):
    # Three threads behind a barrier make the fleet of a group whose space cache does not
    # exist yet (a new group each round, in local mode): each gets its fleet, and the cache
    # holds the group's row once.
    proc = run_snippet("""
        import sqlite3, threading
        from solvarin_client.com.connection_mode import set_connection_type
        from solvarin_client.group.cloud_fleet import CloudFleet
        from solvarin_client.utils.local import get_cache_dir
        set_connection_type("local")
        for round_ in range(20):
            group = f"lab{round_}"
            CloudFleet.create_group(group, "demo", 1)
            barrier, made, failed = threading.Barrier(3), [], []

            def make():
                barrier.wait(10)
                try:
                    made.append(CloudFleet(group, space_name="origin"))
                except Exception as error:
                    failed.append(repr(error))

            threads = [threading.Thread(target=make) for _ in range(3)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
            assert failed == [] and len(made) == 3, (round_, failed)
            assert len({fleet.space_id for fleet in made}) == 1
            path = f"{get_cache_dir()}/{group}/sp{made[0].space_id}.db"
            with sqlite3.connect(path) as conn:
                rows = conn.execute("SELECT group_name, space_id FROM group_table").fetchall()
            assert rows == [(group, made[0].space_id)], rows
        print("20 rounds")
    """)
    assert proc.stdout.strip().endswith("20 rounds"), proc.stdout + proc.stderr


# ---- acknowledged changes reach every later fleet (local mode, several processes) -------------

LOCAL_SPACE = """
    import os, sqlite3, sys, threading, time
    from solvarin_client.com.connection_mode import set_connection_type
    from solvarin_client.group.cloud_fleet import CloudFleet
    set_connection_type("local")
    LOCAL_DB = os.path.expanduser("~/solvarin_kx/local_store/solvarin_local/local.db")
"""


def test_a_change_stamped_while_its_write_waited_reaches_later_fleets(run_snippet, fresh_home):
    # A submission waits for the local database's write lock (held here by another
    # connection) across the turn of a second, while a second fleet of the same space
    # downloads another change and moves the shared store's mark on: the waiting change must
    # not lie below that mark, in the writer's own store or in any fleet opened after it.
    proc = run_snippet(LOCAL_SPACE + """
    from solvarin_client.com.space import add_parameter
    CloudFleet.create_group("lab", "demo", 1)
    reader = CloudFleet("lab", space_name="origin")
    writer = CloudFleet("lab", space_name="origin")
    add_parameter(reader.space_id, ["/early"], ["1"], ["int"])
    blocker = sqlite3.connect(LOCAL_DB, isolation_level=None, timeout=30)
    blocker.execute("BEGIN IMMEDIATE")

    def submit():
        writer.set_space_parameter({"/late": 2})
        writer.submit_space_parameter()

    started = time.time()
    threads = [threading.Thread(target=submit)]
    threads[0].start()
    time.sleep(max(0.0, int(started + 0.5) + 1.05 - time.time()))  # past the write's second
    threads.append(threading.Thread(target=reader.download_space_parameter))
    threads[1].start()
    threads[1].join(3)  # a read that does not wait for the write ends meanwhile
    blocker.execute("ROLLBACK")
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)
    writer.download_space_parameter()
    later = CloudFleet("lab", space_name="origin")
    print(sorted(k for k in ("/early", "/late") if k in writer.space_parameters),
          sorted(k for k in ("/early", "/late") if k in later.space_parameters))
    """)
    assert proc.stdout.split("\n")[-2] == "['/early', '/late'] ['/early', '/late']", proc.stdout


WRITER = LOCAL_SPACE + """
    name, seconds = sys.argv[1], float(sys.argv[2])
    fleet = CloudFleet("lab", space_name="origin")
    acknowledged, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        key = f"/w/{name}_{len(acknowledged)}"
        fleet.set_space_parameter({key: len(acknowledged)})
        fleet.submit_space_parameter()
        acknowledged.append(key)
    own_next = CloudFleet("lab", space_name="origin").space_parameters
    print(len(acknowledged), [key for key in acknowledged if key not in own_next])
"""


def test_every_acknowledged_change_of_several_writers_reaches_a_fresh_fleet(run_snippet,
                                                                             fresh_home, tmp_path):
    # Four interpreters on one data folder submit one new key at a time into a space of 3,000
    # keys (each submission's write holds the lock a while, so writes wait on each other and
    # the downloads of the others run meanwhile); every key a submission acknowledged is in
    # each writer's next fleet and in a fresh fleet afterwards.
    import subprocess
    import textwrap

    run_snippet(LOCAL_SPACE + """
    CloudFleet.create_group("lab", "demo", 1)
    fleet = CloudFleet("lab", space_name="origin")
    fleet.set_space_parameter({f"/fill/k{i}": i for i in range(3000)})
    fleet.submit_space_parameter()
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    writers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), f"w{i}", "4"],
                                env=env, cwd=tmp_path, stdout=subprocess.PIPE, text=True)
               for i in range(4)]
    acknowledged = 0
    for writer in writers:
        out, _ = writer.communicate(timeout=180)
        assert writer.returncode == 0, out
        count, own_missing = out.split(" ", 1)
        assert own_missing.strip() == "[]", out
        acknowledged += int(count)
    proc = run_snippet(LOCAL_SPACE + """
    held = CloudFleet("lab", space_name="origin").space_parameters
    print(sum(key.startswith("/w/") for key in held))
    """)
    assert int(proc.stdout.split()[-1]) == acknowledged
