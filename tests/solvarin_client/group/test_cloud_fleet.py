"""CloudFleet: the frame, binding, spaces and parameters, through the real request layer
against the fake service of the service-client tests."""
import importlib.util
import inspect
import os
import sys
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
    """The fleet's `time`: every reading is 3 s after the one before."""

    def __init__(self, start=1_700_000_000):
        self.now = start - 3
        self.readings = []

    def time(self):
        self.now += 3
        self.readings.append(self.now)
        return self.now + 0.25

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


@pytest.mark.parametrize("member, args", [
    ("pull_result", (3,)), ("submit_exp", (object(),)), ("download_result", (1, [])),
    ("_try_resolve_terminal_from_results", (1, [], {}, "f", "d", None)),
])
def test_the_submission_and_pulling_side_is_not_built_yet(member, args):
    fleet = CloudFleet()
    with pytest.raises(NotImplementedError, match=f"^CloudFleet.{member} is not built yet.$"):
        getattr(fleet, member)(*args)
    with pytest.raises(TypeError, match="Argument 'exp_id'"):
        fleet.pull_result("3")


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


def test_a_later_fleet_continues_from_the_stored_mark(service):
    CloudFleet("g1", space_name="s1")
    service.script("/space/get_parameter_log", ok([{"k_full": "/c", "v": "x", "t": "str"}]))
    second = CloudFleet("g1", space_name="s1")
    assert len(service.calls_to("/space/get_parameter")) == 1
    assert second.space_parameters == {"/basic/a": 1, "/c": "x"}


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
