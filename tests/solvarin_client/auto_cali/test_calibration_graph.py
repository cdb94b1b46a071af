"""Calibration nodes, the run wrapper and the graph runner, through the real job-run and log
clients against the fake service."""
import inspect
import threading
import time
import types

import pytest

from solvarin_client.auto_cali import calibration_graph
from solvarin_client.auto_cali.calibration_graph import (
    CalibrationGraph, CalibrationNode, node_run_wrapper)
from solvarin_client.auto_cali.dag_schema import NodeConfig
from solvarin_client.group.cloud_fleet import CloudFleet


def ok(data):
    return {"status": "ok", "msg": "", "data": data}


def bodies(service, path):
    return [next(iter(call.json.values())) for call in service.calls_to(path)]


class FastClock:
    """The module's `time` with a short heartbeat pause."""

    def sleep(self, seconds):
        time.sleep(0.01)

    def __getattr__(self, name):
        return getattr(time, name)


@pytest.fixture
def fast_heartbeat(monkeypatch):
    monkeypatch.setattr(calibration_graph, "time", FastClock())


@pytest.fixture
def documents(monkeypatch):
    """`load_json_file_data` answering from a table of documents by resource id."""
    table = {}
    loads = []

    def load(resource_id, org_id):
        loads.append((resource_id, org_id))
        return table[resource_id]

    monkeypatch.setattr(calibration_graph, "load_json_file_data", load)
    return types.SimpleNamespace(table=table, loads=loads)


def graph_doc(*nodes):
    return {"title": "g", "description": None, "nodes": list(nodes)}


def spec(title, cls="N", depends_on=(), condition=None):
    entry = {"title": title, "node_class_name": cls, "config": {"k": title},
             "depends_on": list(depends_on)}
    if condition:
        entry["dependency_condition"] = condition
    return entry


def node_class(outcome=None, hook=None):
    class Node(CalibrationNode):
        @node_run_wrapper
        def run(self):
            if hook:
                hook(self)
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome
    return Node


def session_statuses(service):
    return [b["status"] for b in bodies(service, "/job_run/update_session_status")]


def status_lines(service):
    return [(b["node_id"], b["status"], b["msg"], b["is_finished"])
            for b in bodies(service, "/log/add_cali_node_status_log")]


# ---- the runner -------------------------------------------------------------------------

def test_graph_runs_in_dependency_order_with_a_heartbeat(cali_service, documents, fast_heartbeat,
                                                         capsys):
    cali_service.script("/job_run/session_heartbeat",
                        [{"status": "error", "msg": "hiccup"}, ok({})])
    documents.table[5] = graph_doc(spec("C", "NC", ["B"]), spec("B", "NB", ["A"]),
                                   spec("A", "NA"))

    def wait_for_heartbeats(node):
        deadline = time.monotonic() + 5
        while len(cali_service.calls_to("/job_run/session_heartbeat")) < 3:
            assert time.monotonic() < deadline
            time.sleep(0.01)

    seen = {}

    def keep(node):
        seen[node.node_name] = (node.index, node.node_id, node.session_id, node.space_id,
                                node.exp_folder_path, node.space_name, node.cloud_fleet)

    m = {"NA": node_class(hook=lambda n: (keep(n), wait_for_heartbeats(n))),
         "NB": node_class("complete", hook=keep), "NC": node_class("ERROR", hook=keep)}
    graph = CalibrationGraph()
    assert graph.run("g", 7.9, json_resource_id=5, node_class_map=m) is None

    out = capsys.readouterr()
    assert out.out.splitlines() == ["A: RUNNING", "A: COMPLETE", "B: RUNNING", "B: COMPLETE",
                                    "C: RUNNING", "C: ERROR"]
    assert "hiccup" in out.err  # the failed heartbeat's trace
    assert [(b["session_id"], b["node_name"], b["index"])
            for b in bodies(cali_service, "/job_run/create_node")] == [
        (99, "A", 0), (99, "B", 1), (99, "C", 2)]
    assert bodies(cali_service, "/job_run/create_cali_session") == [
        {"space_id": 7, "resource_id": 5}]
    assert session_statuses(cali_service) == ["RUNNING", "COMPLETE"]
    assert len(cali_service.calls_to("/job_run/session_heartbeat")) >= 3
    today = time.localtime()
    year, date = time.strftime("%Y", today), time.strftime("%Y%m%d", today)
    assert cali_service.folders == ["AutoCali", year, date]
    assert documents.loads == [(5, 2)]
    index, node_id, session, space, folder, space_name, fleet = seen["A"]
    assert (index, node_id, session, space, folder, space_name) == (
        0, 100, 99, 7, f"/AutoCali/{year}/{date}", "s1")
    assert isinstance(fleet, CloudFleet)
    assert status_lines(cali_service) == [
        (100, "RUNNING", "", False), (100, "COMPLETE", "", True),
        (101, "RUNNING", "", False), (101, "COMPLETE", "", True),
        (102, "RUNNING", "", False), (102, "ERROR", "", True)]
    assert graph._CalibrationGraph__heartbeat_thread is None
    assert graph.node_map == {} and graph.session_id is None and graph.cloud_fleet is None
    assert graph._CalibrationGraph__sorted_node_name_list == []
    assert graph._CalibrationGraph__heartbeat_active is False
    beats = len(cali_service.calls_to("/job_run/session_heartbeat"))
    time.sleep(0.05)
    assert len(cali_service.calls_to("/job_run/session_heartbeat")) == beats


@pytest.mark.parametrize("nodes, classes, text", [
    ([spec("A"), spec("B", depends_on=["X"])], {"N": node_class()},
     "Node depends_on not found, node_name=B, depends_on=X"),
    ([spec("a"), spec("b"), spec("a")], {"N": node_class()},
     "Node name unique error, node_name_list=['a', 'b', 'a']"),
    ([spec(""), spec("")], {"N": node_class()},
     "Node name unique error, node_name_list=['', '']"),
    ([spec("a"), spec("")], {"N": node_class()}, "Node name empty, node_name_list=['a', '']"),
    ([spec("a", "Missing")], {"N": len},
     "Node class name not match, please check the `node_class_name` in JSON file."),
    ([spec("a")], {"N": node_class(), "other": len}, "Node class not callable!"),
])
def test_refused_graphs_open_no_session(cali_service, documents, fast_heartbeat, capsys, nodes,
                                        classes, text):
    documents.table[5] = graph_doc(*nodes)
    CalibrationGraph().run("g", 7, exp_folder_path="/f", json_resource_id=5,
                           node_class_map=classes)
    assert capsys.readouterr().out == text + "\n"
    assert cali_service.calls_to("/job_run/create_cali_session") == []
    assert cali_service.calls_to("/job_run/create_node") == []
    assert session_statuses(cali_service) == []


def test_cycle_is_found_after_the_session_opened(cali_service, documents, capsys):
    documents.table[5] = graph_doc(spec("a", depends_on=["b"]), spec("b", depends_on=["a"]))
    CalibrationGraph().run("g", 7, json_resource_id=5, node_class_map={"N": node_class()})
    assert capsys.readouterr().out == "DAG contains cycles\n"
    assert session_statuses(cali_service) == ["ERROR"]
    assert cali_service.calls_to("/job_run/create_node") == []


def test_stuck_graph_cancels_the_nodes_left(cali_service, documents, fast_heartbeat, capsys):
    documents.table[5] = graph_doc(spec("A", "Fail"), spec("B", depends_on=["A"]),
                                   spec("C", depends_on=["B"], condition="IGNORE"),
                                   spec("D", depends_on=["A", "C"], condition="ANY_SUCCESS"))
    m = {"Fail": node_class(ValueError("broken")), "N": node_class()}
    CalibrationGraph().run("g", 7, json_resource_id=5, node_class_map=m)
    out = capsys.readouterr().out.splitlines()
    assert out == ["A: RUNNING", "A: ERROR", "C: RUNNING", "C: COMPLETE", "D: RUNNING",
                   "D: COMPLETE", "no node can run, stop running"]
    lines = status_lines(cali_service)
    assert lines[1] == (100, "ERROR", "broken", True)
    assert lines[-1] == (101, "CANCELED", "Canceled because of no node can run, session stop.",
                         False)
    assert [line[1] for line in lines].count("CANCELED") == 1
    assert session_statuses(cali_service) == ["RUNNING", "ERROR"]


def test_failure_escaping_a_node_ends_the_session(cali_service, documents, fast_heartbeat, capsys):
    class Raw(CalibrationNode):
        def run(self):
            raise LookupError("no device")

    documents.table[5] = graph_doc(spec("A", "Raw"), spec("B", depends_on=["A"],
                                                          condition="IGNORE"))
    graph = CalibrationGraph()
    graph.run("g", 7, json_resource_id=5, node_class_map={"Raw": Raw, "N": node_class()})
    assert capsys.readouterr().out == "no device\n"
    assert session_statuses(cali_service) == ["RUNNING", "ERROR"]
    assert status_lines(cali_service) == []
    assert graph._CalibrationGraph__heartbeat_thread is None and graph.node_map == {}


def test_interrupt_stops_the_heartbeat_and_reaches_the_caller(cali_service, documents,
                                                              fast_heartbeat):
    interrupt = KeyboardInterrupt()
    documents.table[5] = graph_doc(spec("A"))
    threads = []

    def hook(node):
        threads.append(graph._CalibrationGraph__heartbeat_thread)
        raise interrupt

    graph = CalibrationGraph()
    with pytest.raises(KeyboardInterrupt) as caught:
        graph.run("g", 7, json_resource_id=5, node_class_map={"N": node_class(hook=hook)})
    assert caught.value is interrupt
    assert threads[0].daemon and not threads[0].is_alive()
    assert graph._CalibrationGraph__heartbeat_thread is None and graph.session_id is None
    assert session_statuses(cali_service) == ["RUNNING"]
    assert status_lines(cali_service) == [(100, "RUNNING", "", False)]


def test_load_failures_and_uploads(cali_service, documents, monkeypatch, tmp_path, capsys):
    CalibrationGraph().run("g", 7, node_class_map={})
    CalibrationGraph().run("g", 7, json_path=str(tmp_path / "none.json"))
    assert capsys.readouterr().out.splitlines() == [
        "Load json file failed, json_path=None, json_resource_id=None",
        f"Load json file failed, json_path={tmp_path / 'none.json'}, json_resource_id=None"]
    assert cali_service.calls_to("/job_run/create_cali_session") == []

    uploads = []
    monkeypatch.setattr(calibration_graph, "upload_auto_cali_json",
                        lambda path, group, org: uploads.append((path, group, org)) or 6.0)
    document = tmp_path / "g.json"
    document.write_text("{}")
    documents.table[6] = graph_doc()
    CalibrationGraph().run("g", 7, json_resource_id=5, json_path=str(document),
                           node_class_map={})
    assert uploads == [(str(document), 1, 2)] and documents.loads == [(6, 2)]
    assert bodies(cali_service, "/job_run/create_cali_session") == [
        {"space_id": 7, "resource_id": 6}]
    assert session_statuses(cali_service) == ["RUNNING", "COMPLETE"]


def test_missing_node_class_map_and_empty_folder(cali_service, documents, capsys):
    documents.table[5] = graph_doc(spec("A"))
    CalibrationGraph().run("g", 7, json_resource_id=5)
    CalibrationGraph().run("g", 7, exp_folder_path="", json_resource_id=5, node_class_map={})
    assert capsys.readouterr().out.splitlines() == [
        "Argument 'node_class_map' has incorrect type (expected dict, got NoneType)",
        "folder_path cannot be empty"]
    assert cali_service.calls_to("/job_run/create_cali_session") == []


@pytest.mark.parametrize("args, kwargs, text", [
    (("g", "7"), {}, "Argument 'space_id' has incorrect type (expected int, got str)"),
    (("g", None), {}, "Argument 'space_id' has incorrect type (expected int, got NoneType)"),
    ((None, 7), {}, "Argument 'device_group_name' has incorrect type (expected str, got NoneType)"),
    (("g", 7), {"json_resource_id": "5"},
     "Argument 'json_resource_id' has incorrect type (expected int, got str)"),
    (("g", 7), {"node_class_map": []},
     "Argument 'node_class_map' has incorrect type (expected dict, got list)"),
])
def test_run_argument_errors_come_first(cali_service, args, kwargs, text):
    with pytest.raises(TypeError) as caught:
        CalibrationGraph().run(*args, **kwargs)
    assert str(caught.value) == text
    assert cali_service.calls == []


def test_run_rules_and_stop_test():
    graph = CalibrationGraph()
    graph.node_map = {name: types.SimpleNamespace(result=result, node_config=None)
                      for name, result in [("ok", "COMPLETE"), ("bad", "ERROR"),
                                           ("wait", "WAITING"), ("gone", "CANCELED")]}
    can_run = graph._CalibrationGraph__can_run

    def config(depends_on, condition):
        return NodeConfig(title="n", node_class_name="N", config={}, depends_on=depends_on,
                          dependency_condition=condition)

    assert can_run(config(["bad", "missing"], "IGNORE"))
    assert can_run(config([], "ANY_SUCCESS"))
    assert not can_run(config(["ok", "gone"], "ALL_SUCCESS"))
    assert can_run(config(["ok", "ok"], "ALL_SUCCESS"))
    assert can_run(config(["wait", "ok"], "ANY_SUCCESS"))
    assert not can_run(config(["wait", "bad"], "ANY_SUCCESS"))

    stop = graph._CalibrationGraph__check_stop_loop
    assert stop() is False
    waiting = config(["bad"], "ALL_SUCCESS")
    graph.node_map = {"x": types.SimpleNamespace(result="WAITING", node_config=waiting),
                      "y": types.SimpleNamespace(result="WAITING", node_config=waiting)}
    graph._CalibrationGraph__sorted_node_name_list = ["x", "y"]
    graph.node_map["bad"] = types.SimpleNamespace(result="ERROR")
    assert stop() is True
    graph.node_map["y"].node_config = config([], "ALL_SUCCESS")
    assert stop() is False
    graph.node_map["y"] = types.SimpleNamespace(result="RUNNING", node_config=waiting)
    assert stop() is False


def test_init_task_checks_its_arguments_first():
    graph = CalibrationGraph()
    init = graph._CalibrationGraph__init_task
    with pytest.raises(TypeError, match="'json_data' has incorrect type"):
        init("g", "s", None, {})
    assert graph.definition is None
    with pytest.raises(RuntimeError, match="^space_id must be set before initializing task$"):
        init("g", "s", graph_doc(spec("a")), {"N": node_class()})
    assert graph.definition.nodes[0].title == "a"


# ---- the node base and the wrapper --------------------------------------------------------

CONFIG = NodeConfig(title="n1", node_class_name="N", config={"q": 1})


@pytest.mark.parametrize("outcome, result, msg", [
    (None, "COMPLETE", ""), ("complete", "COMPLETE", ""), ("CANCELED", "CANCELED", ""),
    ("ERROR", "ERROR", ""), (ValueError("bad value"), "ERROR", "bad value"),
])
def test_wrapped_run_records_its_status(cali_service, capsys, outcome, result, msg):
    node = node_class(outcome)("g", "s1", 7, "/f", 99, CONFIG, 0)
    assert node.result == "WAITING" and node.node_id is None
    assert node.run() is None
    assert node.result == result
    assert capsys.readouterr().out == f"n1: RUNNING\nn1: {result}\n"
    assert status_lines(cali_service) == [(None, "RUNNING", "", False), (None, result, msg, True)]
    assert bodies(cali_service, "/log/add_cali_node_status_log")[0]["device_group_name"] == "g"


def test_wrapper_shape_and_interrupts(cali_service, capsys):
    def run(self, x, y=0):
        self.got = (x, y)
        raise KeyboardInterrupt

    wrapper = node_run_wrapper(run)
    assert wrapper.__name__ == "wrapper" and wrapper.__doc__ is None
    Node = type("Node", (CalibrationNode,), {"run": wrapper})
    node = Node("g", "s1", 7, "/f", 99, CONFIG, 0)
    with pytest.raises(KeyboardInterrupt):
        node.run(1, y=2)
    assert node.got == (1, 2) and node.result == "RUNNING"
    assert status_lines(cali_service) == [(None, "RUNNING", "", False)]


def test_node_fields_and_registration(cali_service):
    fleet = CloudFleet()
    node = node_class()("g", "s1", 3.9, "/f", 99.0, CONFIG, 2.0, fleet, auto_create=1)
    assert (node.result, node.device_group_name, node.space_name, node.node_name, node.space_id,
            node.exp_folder_path, node.node_id, node.session_id, node.node_config,
            node._job_runs_id_list, node.cloud_fleet, node.index) == (
        "WAITING", "g", "s1", "n1", 3, "/f", 102, 99, CONFIG, [], fleet, 2)
    assert bodies(cali_service, "/job_run/create_node") == [
        {"session_id": 99, "node_name": "n1", "index": 2}]
    node.save_cali_result("q01", '{"details": 1}')
    node.save_execution_log("q01", "{}")
    assert bodies(cali_service, "/job_run/save_cali_result") == [
        {"session_id": 99, "node_id": 102, "entity": "q01", "result_data": '{"details": 1}'}]
    assert bodies(cali_service, "/log/add_cali_execution_log") == [
        {"device_group_name": "g", "session_id": 99, "node_id": 102, "entity": "q01",
         "res": "{}"}]
    with pytest.raises(TypeError, match="'entity' has incorrect type"):
        node.save_cali_result(1, "x")
    with pytest.raises(TypeError, match="'res' has incorrect type"):
        node.save_execution_log("q", None)


@pytest.mark.parametrize("args, name", [
    (("g", "s", "7", "/f", 1, CONFIG, 0), "space_id"),
    (("g", None, 7, "/f", 1, CONFIG, 0), "space_name"),
    (("g", "s", 7, None, 1, CONFIG, 0), "exp_folder_path"),
    (("g", "s", 7, "/f", 1, CONFIG, "0"), "index"),
])
def test_node_argument_errors(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        node_class()(*args)


def test_abstract_base_and_registration_failure(cali_service):
    with pytest.raises(TypeError):
        CalibrationNode("g", "s", 7, "/f", 1, CONFIG, 0)
    with pytest.raises(TypeError):
        type("NoRun", (CalibrationNode,), {})("g", "s", 7, "/f", 1, CONFIG, 0)
    assert inspect.isabstract(CalibrationNode)
    cali_service.script("/job_run/create_node", {"status": "error", "msg": "no session"})
    with pytest.raises(RuntimeError, match="^no session$"):
        node_class()("g", "s", 7, "/f", 1, CONFIG, 0, auto_create=True)


def test_submit_space_parameter_picks_its_fleet():
    calls = []

    class Fleet(CloudFleet):
        def submit_space_parameter(self, **kwargs):
            calls.append((self, kwargs))

    own, given = Fleet(), Fleet()
    node = node_class()("g", "s", 7, "/f", 99, CONFIG, 0, cloud_fleet=own)
    node.node_id = 5
    node.submit_space_parameter(given, 12.0)
    node.submit_space_parameter()
    assert calls == [(given, {"session_id": 99, "node_id": 5, "experiment_id": 12}),
                     (own, {"session_id": 99, "node_id": 5, "experiment_id": None})]
    bare = node_class()("g", "s", 7, "/f", 99, CONFIG, 0)
    with pytest.raises(RuntimeError, match=r"^Submit space parameter failed, direct_fleet=None$"):
        bare.submit_space_parameter()
    with pytest.raises(RuntimeError, match=r"direct_fleet=x$"):
        bare.submit_space_parameter("x")
    with pytest.raises(TypeError, match="'exp_id' has incorrect type"):
        bare.submit_space_parameter(exp_id="1")
