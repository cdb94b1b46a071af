// Auto-calibration: the node base `CalibrationNode` with its run wrapper `node_run_wrapper`,
// and the runner `CalibrationGraph`, which runs a calibration graph as one calibration
// session of the service, node by node in dependency order, with a heartbeat thread
// keeping the session alive.
//
// Every collaborator (the job-run and log calls, the storage helpers, `CloudFleet`, `time`,
// `networkx`, the run-status and dependency constants) is a name of this module read at
// each call, and the classes reach their own members through the instance, so rebinding a
// name or overriding a member takes effect at the next call.
#include <solvarin/support.hpp>

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.auto_cali.calibration_graph";

// Nothing checks these names when the module is built: a name that the module initialiser does not
// bind fails only when the caller first runs. The status constants come from its star import, and
// the rest from its explicit imports.
py::object global(const char *name) {
  return support::module_attr(kModule, name);
}

// ---- CalibrationNode --------------------------------------------------------------------

void node_init(py::object self, py::object device_group_name, py::object space_name,
               py::object space_id, py::object exp_folder_path, py::object session_id,
               py::object node_config, py::object index, py::object cloud_fleet,
               py::object auto_create) {
  // The exact-type checks and integer conversions come before the first attribute is set, so a
  // refused argument leaves the instance without any of these fields.
  support::require_exact(device_group_name, &PyUnicode_Type, "device_group_name");
  support::require_exact(space_name, &PyUnicode_Type, "space_name");
  space_id = support::real_as_int(space_id, "space_id");
  support::require_exact(exp_folder_path, &PyUnicode_Type, "exp_folder_path");
  session_id = support::real_as_int(session_id, "session_id");
  index = support::real_as_int(index, "index");

  self.attr("result") = global("WAITING");
  self.attr("device_group_name") = device_group_name;
  self.attr("space_name") = space_name;
  self.attr("node_name") = node_config.attr("title");
  self.attr("space_id") = space_id;
  self.attr("exp_folder_path") = exp_folder_path;
  // The id stays None until the service has answered `create_node`. With `auto_create` false
  // nothing here fills it, and the save, log and submit methods would send None as the node id.
  self.attr("node_id") = py::none();
  self.attr("session_id") = session_id;
  self.attr("node_config") = node_config;
  self.attr("_job_runs_id_list") = py::list();
  self.attr("cloud_fleet") = cloud_fleet;
  self.attr("index") = index;
  // This goes last because the registration reads the session id, name and index back from the
  // instance. The private name is spelled out in full because Python mangles such names only in
  // source inside a class body, not in attribute lookups by string.
  if (support::truth(auto_create)) self.attr("_CalibrationNode__create_node")();
}

void create_node(py::object self) {
  py::object reply =
      global("create_node")(self.attr("session_id"), self.attr("node_name"), self.attr("index"));
  self.attr("node_id") = reply["node_id"];
}

void save_cali_result(py::object self, py::object entity, py::object res) {
  support::require_exact(entity, &PyUnicode_Type, "entity");
  support::require_exact(res, &PyUnicode_Type, "res");
  global("save_cali_result")(self.attr("session_id"), self.attr("node_id"), entity, res);
}

void save_execution_log(py::object self, py::object entity, py::object res) {
  support::require_exact(entity, &PyUnicode_Type, "entity");
  support::require_exact(res, &PyUnicode_Type, "res");
  global("add_cali_execution_log")(self.attr("device_group_name"), self.attr("session_id"),
                                   self.attr("node_id"), entity, res);
}

// Picks the fleet in two steps. A `direct_fleet` that is a `CloudFleet` wins; anything else,
// including None or an object of another type, falls back to the node's own `cloud_fleet` without
// a message. RuntimeError comes only when neither qualifies, and then nothing has been sent.
void node_submit_space_parameter(py::object self, py::object direct_fleet, py::object exp_id) {
  exp_id = support::real_as_int_or_none(exp_id, "exp_id");
  py::object fleet_type = global("CloudFleet");
  py::object fleet = direct_fleet;
  if (!support::is_instance(fleet, fleet_type)) {
    fleet = self.attr("cloud_fleet");
    if (!support::is_instance(fleet, fleet_type)) {
      support::raise(PyExc_RuntimeError, py::str("Submit space parameter failed, direct_fleet=") +
                                             py::str(direct_fleet));
    }
  }
  fleet.attr("submit_space_parameter")("session_id"_a = self.attr("session_id"),
                                       "node_id"_a = self.attr("node_id"),
                                       "experiment_id"_a = exp_id);
}

// Reads `result` at the moment of the call, so callers set the new status first; otherwise the
// console shows the previous one.
void print_status(py::handle node) {
  support::print(py::str("{}: {}").format(node.attr("node_name"), node.attr("result")));
}

void log_status(py::handle node, py::handle status, py::handle msg, bool finished) {
  py::object log = global("add_cali_node_status_log");
  py::object group = node.attr("device_group_name");
  py::object node_id = node.attr("node_id");
  py::object session = node.attr("session_id");
  // The keyword is passed only for an end record. For the others it is left out altogether, so the
  // log function's own default applies.
  if (finished) {
    log(group, node_id, session, status, msg, "is_finished"_a = true);
  } else {
    log(group, node_id, session, status, msg);
  }
}

// The wrapped run: status records and console lines around the node's own `run`; an
// ordinary failure of the run becomes the status "ERROR".
py::object wrapped_run(const py::object &func, py::object self, py::args args, py::kwargs kwargs) {
  // These three steps stand outside the try block. If the opening record cannot be written, the
  // node's `run` is not called and the exception goes to the caller, which in a graph run ends the
  // session as ERROR instead of only this node.
  self.attr("result") = global("RUNNING");
  log_status(self, global("RUNNING"), py::str(""), false);
  print_status(self);
  try {
    // The wrapper receives `self` as a named parameter, so it has to be put back in front for the
    // plain function: a call with (1, 2) on a node becomes func(node, 1, 2).
    py::tuple call_args(py::len(args) + 1);
    call_args[0] = self;
    for (size_t i = 0; i < py::len(args); ++i) call_args[i + 1] = args[i];
    py::object status = func(*call_args, **kwargs);
    // COMPLETE is the fallback, not only a match. A `run` that returns None or an unlisted text
    // such as "DONE" counts as COMPLETE, while "CANCELED" and "ERROR" are kept. Dependent nodes
    // are released on this value, so a run has to return one of those two, or raise, to hold back
    // nodes that need its success.
    py::object final_status = global("COMPLETE");
    for (const char *name : {"COMPLETE", "CANCELED", "ERROR"}) {
      py::object known = global(name);
      if (status.equal(known)) {
        final_status = known;
        break;
      }
    }
    self.attr("result") = final_status;
    // Still inside the try block: if writing the end record raises an ordinary exception, the
    // handler below turns the node's result into ERROR, even though its `run` had returned.
    log_status(self, final_status, py::str(""), true);
  } catch (py::error_already_set &caught) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and stop
    // the whole graph. When one comes out of the node's `run`, `result` is still RUNNING.
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::HandlingScope handling(caught);
    log_status(self, global("ERROR"), py::str(support::exception_value(caught)), true);
    self.attr("result") = global("ERROR");
  }
  print_status(self);
  // The outcome travels through `result`, which the dependency checks read; the return value of a
  // wrapped run carries nothing.
  return py::none();
}

// The returned function holds `func` in its closure and takes only `self` by name, so other
// positional and keyword arguments pass through unchanged. Its name is fixed as "wrapper" and is
// not taken from `func`.
py::object node_run_wrapper(py::object func) {
  return support::make_function(
      {"wrapper", "node_run_wrapper.<locals>.wrapper", kModule},
      [func](py::object self, py::args args, py::kwargs kwargs) {
        return wrapped_run(func, std::move(self), std::move(args), std::move(kwargs));
      },
      py::arg("self"));
}

void define_node(py::module_ &m) {
  // The base class is read from the module itself, so `ABC` must already have been imported into
  // it.
  support::ClassBuilder cls(m, "CalibrationNode", py::make_tuple(m.attr("ABC")));
  cls.doc(
      "Automatically calibrate the node class, you need to inherit it and implement the run "
      "method.");
  cls.def("__init__", &node_init,
          "Keeps the node's identity and settings; registers it with the calibration session "
          "when `auto_create` is true.",
          py::arg("device_group_name"), py::arg("space_name"), py::arg("space_id"),
          py::arg("exp_folder_path"), py::arg("session_id"), py::arg("node_config"),
          py::arg("index"), py::arg("cloud_fleet") = py::none(), py::arg("auto_create") = false);
  cls.def("_CalibrationNode__create_node", &create_node,
          "Registers the node with its calibration session and keeps its node id.");
  py::object run = support::make_function(
      {"run", "CalibrationNode.run", kModule},
      [](py::object, py::args, py::kwargs) { return py::none(); }, py::arg("self"),
      "The node's work. Returns the node's finish status as a string: \"COMPLETE\", "
      "\"CANCELED\" or \"ERROR\".");
  // This is the mark that Python's `abstractmethod` sets. ABCMeta collects marked names when a
  // class is created, so the flag must be on the function before the class is finished; a subclass
  // without its own `run` then cannot be instantiated.
  run.attr("__isabstractmethod__") = true;
  cls.attr("run", run);
  cls.def("save_cali_result", &save_cali_result,
          "Stores the node's calibration result (JSON text with \"image_rid\", \"job_run_ids\" "
          "and \"details\") for one entity.",
          py::arg("entity"), py::arg("res"));
  cls.def("save_execution_log", &save_execution_log,
          "Stores an execution log (JSON text) of the node for one entity.", py::arg("entity"),
          py::arg("res"));
  cls.def("submit_space_parameter", &node_submit_space_parameter,
          "Sends the parameter changes queued on a fleet (the given one, else the node's own), "
          "tagged with this node and its session.",
          py::arg("direct_fleet") = py::none(), py::arg("exp_id") = py::none());
  cls.finish();
}

// ---- CalibrationGraph -------------------------------------------------------------------

namespace field {
// These are the mangled forms Python gives to double-underscore names in a class called
// `CalibrationGraph`. Renaming the class would mean changing them here and in the method names
// registered below.
constexpr const char *heartbeat_active = "_CalibrationGraph__heartbeat_active";
constexpr const char *heartbeat_thread = "_CalibrationGraph__heartbeat_thread";
constexpr const char *sorted_names = "_CalibrationGraph__sorted_node_name_list";
}  // namespace field

// Serves both as the constructor and as the last step of a run, so an instance can run again. The
// dict and list are new objects each time, and no node of an earlier run carries over. It also
// means that results and session id can no longer be read from the graph once `run` has returned.
void reset_config(py::object self) {
  self.attr("definition") = py::none();
  self.attr("node_map") = py::dict();
  self.attr("graph") = py::none();
  self.attr("folder_path") = py::none();
  self.attr("exp_folder_id") = py::none();
  self.attr("space_id") = py::none();
  self.attr("cloud_fleet") = py::none();
  self.attr("session_id") = py::none();
  self.attr("json_resource_id") = py::none();
  self.attr(field::heartbeat_active) = false;
  self.attr(field::heartbeat_thread) = py::none();
  self.attr(field::sorted_names) = py::list();
}

// One heartbeat a second while the flag is up. A failed heartbeat (a network hiccup, an
// error reply) is reported on standard error and the loop goes on: stopping would let the
// service expire a session that the run still drives.
void heartbeat(py::object self) {
  // The flag is read once per round, before the beat. If it drops 0.3 s into the sleep, the thread
  // ends about 0.7 s later without another beat.
  while (support::truth(self.attr(field::heartbeat_active))) {
    try {
      global("session_heartbeat")(self.attr("session_id"));
    } catch (py::error_already_set &caught) {
      // An exception outside the Exception family is not swallowed; it leaves the loop and ends
      // the thread.
      if (!support::matches(caught, PyExc_Exception)) throw;
      support::HandlingScope handling(caught);
      support::print_exc();
    }
    // The pause is outside the try block, so it also follows a failed beat, and a service that
    // keeps refusing is not called in a tight loop.
    global("time").attr("sleep")(1);
  }
}

void start_session_heartbeat(py::object self) {
  // The flag must be up before the thread starts, or the loop could find it down at its first test
  // and end without a beat.
  self.attr(field::heartbeat_active) = true;
  // As a daemon thread it does not keep the interpreter from exiting if the run never reaches its
  // clean-up.
  py::object thread = global("threading")
                          .attr("Thread")("target"_a = support::thread_target(
                                              self.attr("_CalibrationGraph__heartbeat")),
                                          "daemon"_a = true);
  // Kept on the instance because the end of the run has to join this very thread.
  self.attr(field::heartbeat_thread) = thread;
  thread.attr("start")();
}

// An existing local file takes precedence over a given resource id. With id 7 and a file whose
// upload returns 12, resource 12 is read; if the path names no file, resource 7 is read and the
// path is ignored without a message. The upload needs the fleet's device group id, so
// `cloud_fleet` must be set first.
py::object load_json_config(py::object self, py::object json_resource_id, py::object json_path,
                            py::object org_id) {
  json_resource_id = support::real_as_int_or_none(json_resource_id, "json_resource_id");
  support::require_exact_or_none(json_path, &PyUnicode_Type, "json_path");
  org_id = support::real_as_int_or_none(org_id, "org_id");
  if (!json_path.is_none() &&
      support::truth(support::module_attr("os.path", "isfile")(json_path))) {
    py::object uploaded = global("upload_auto_cali_json")(
        json_path, self.attr("cloud_fleet").attr("device_group_id"), org_id);
    json_resource_id = support::real_as_int_or_none(uploaded, "json_resource_id");
  }
  if (!json_resource_id.is_none()) {
    // Stored as well as used, because the session is later created with this id as its
    // `resource_id`.
    self.attr("json_resource_id") = json_resource_id;
    return global("load_json_file_data")(json_resource_id, org_id);
  }
  // Reached when no id was given and the path is None or names no file, or when the upload itself
  // returned None.
  support::raise(PyExc_RuntimeError,
                 py::str("Load json file failed, json_path={}, json_resource_id={}")
                     .format(json_path, json_resource_id));
}

// Reads the titles from `self.definition`, which must therefore be set before the call. It only
// checks and raises, and it changes no field.
void check_node_name(py::object self, py::object node_class_map) {
  py::list nodes = self.attr("definition").attr("nodes");
  py::list names;
  for (auto node : nodes) names.append(node.attr("title"));
  // A set drops repeats, so ["a", "b", "a"] gives 2 against 3 and is refused. Titles are the keys
  // of the node map, of the graph and of the run order, where two equal ones would merge into one
  // node.
  if (py::len(py::set(names)) < py::len(names)) {
    support::raise(PyExc_RuntimeError,
                   py::str("Node name unique error, node_name_list=") + py::repr(names));
  }
  if (support::contains(names, py::str(""))) {
    support::raise(PyExc_RuntimeError,
                   py::str("Node name empty, node_name_list=") + py::repr(names));
  }
  for (auto node : nodes) {
    if (!support::contains(node_class_map, node.attr("node_class_name"))) {
      support::raise(PyExc_RuntimeError,
                     "Node class name not match, please check the `node_class_name` in JSON "
                     "file.");
    }
  }
  // Goes through the whole map, including classes that no node names. Each value must be a real
  // type: a factory function is refused although it can be called.
  for (auto value : node_class_map.attr("values")()) {
    if (!PyType_Check(value.ptr())) support::raise(PyExc_RuntimeError, "Node class not callable!");
  }
  // A dependency that names no node could never be met: refused before a session opens.
  for (auto node : nodes) {
    for (auto dependency : node.attr("depends_on")) {
      // The check also protects the graph: networkx's `add_edge` silently creates an endpoint it
      // does not know, which would put a title into the run order that has no entry in the node
      // map.
      if (!support::contains(names, dependency)) {
        support::raise(PyExc_RuntimeError,
                       py::str("Node depends_on not found, node_name={}, depends_on={}")
                           .format(node.attr("title"), dependency));
      }
    }
  }
}

void init_task(py::object self, py::object device_group_name, py::object space_name,
               py::object json_data, py::object node_class_map) {
  support::require_exact(device_group_name, &PyUnicode_Type, "device_group_name");
  support::require_exact(space_name, &PyUnicode_Type, "space_name");
  support::require_exact(json_data, &PyDict_Type, "json_data");
  // `run` lets None through for this argument, but here it must be a dict. A run without a class
  // map therefore fails at this point, before a session exists.
  support::require_exact(node_class_map, &PyDict_Type, "node_class_map");

  self.attr("definition") = global("DAGSchema").attr("model_validate")(json_data);
  self.attr("_CalibrationGraph__check_node_name")(node_class_map);
  py::object space_id = self.attr("space_id");
  if (space_id.is_none()) {
    support::raise(PyExc_RuntimeError, "space_id must be set before initializing task");
  }
  py::object session =
      global("create_cali_session")(space_id, "resource_id"_a = self.attr("json_resource_id"));
  // Stored before the graph is built, because the steps below can still raise. With the id on the
  // instance, the error path of `run` can mark the session just opened as ERROR, for example when
  // the graph turns out to have a cycle.
  self.attr("session_id") = session["cali_session_id"];

  py::object networkx = global("networkx");
  py::object graph = networkx.attr("DiGraph")();
  self.attr("graph") = graph;
  py::list nodes = self.attr("definition").attr("nodes");
  for (auto node : nodes) {
    py::object title = node.attr("title");
    // Each title is added on its own, so a node with no dependencies and no dependents is still
    // part of the sort.
    graph.attr("add_node")(title);
    // The edge points from the dependency to the node that needs it. If B depends on A, the edge
    // is A to B, and the topological order puts A first.
    for (auto dependency : node.attr("depends_on")) graph.attr("add_edge")(dependency, title);
  }
  if (!support::truth(networkx.attr("is_directed_acyclic_graph")(graph))) {
    support::raise(PyExc_ValueError, "DAG contains cycles");
  }
  py::list order(networkx.attr("topological_sort")(graph));
  // This list is also the run's work list: the main loop removes titles from it as nodes finish.
  self.attr(field::sorted_names) = order;

  // Maps each title to its rank, so the order [A, C, B] gives A 0, C 1 and B 2. Sorting the node
  // definitions by it lines them up with the run order.
  py::dict position;
  for (size_t i = 0; i < py::len(order); ++i) position[order[i]] = py::int_(i);
  // A bare function handed to `sorted` (read at call time): it marks its thread for the
  // interpreter's exit, as toolkit callables do, should anything call it from another one.
  py::list ordered = support::module_attr("builtins", "sorted")(
      nodes, "key"_a = py::cpp_function([position](py::object node) -> py::object {
               support::park_thread_at_exit();
               return position[node.attr("title")];
             }));
  py::object node_map = self.attr("node_map");
  for (size_t index = 0; index < py::len(ordered); ++index) {
    py::object config = ordered[index];
    py::object node_class = node_class_map[config.attr("node_class_name")];
    // A node class with its own `__init__` must accept exactly these six positional and three
    // keyword arguments. Since `auto_create` is true, each node is registered with the service as
    // it is built, in dependency order, and `index` is its rank in that order. An exception
    // partway leaves the earlier nodes registered.
    node_map[config.attr("title")] =
        node_class(device_group_name, space_name, self.attr("space_id"), self.attr("folder_path"),
                   self.attr("session_id"), config, "index"_a = index,
                   "cloud_fleet"_a = self.attr("cloud_fleet"), "auto_create"_a = true);
  }
}

// Judges only by the results of the dependencies, not by the node's own state, so it would also
// say yes for a node that has already run. What prevents a second run is the removal from the work
// list.
bool can_run(py::object self, py::object config) {
  py::object condition = config.attr("dependency_condition");
  // Tested before the dependencies are looked at, so a node with this condition may run while they
  // are still waiting or after they have failed.
  if (condition.equal(global("IGNORE"))) return true;
  py::object depends_on = config.attr("depends_on");
  if (!support::truth(depends_on)) return true;
  py::object node_map = self.attr("node_map");
  py::list results;
  // Finished nodes leave the work list but stay in the node map, which is why their results can
  // still be found here.
  for (auto name : depends_on) results.append(py::object(node_map[name]).attr("result"));
  py::object complete = global("COMPLETE");
  // Any result other than COMPLETE holds the node back, whether it is WAITING, CANCELED or ERROR.
  // With results COMPLETE and ERROR this condition says no and the next one says yes.
  if (condition.equal(global("ALL_SUCCESS"))) {
    for (auto result : results) {
      if (!result.equal(complete)) return false;
    }
    return true;
  }
  // One success is enough, and the others may still be waiting. Because the main loop scans in
  // dependency order, a dependency that can run is still tried before this node.
  if (condition.equal(global("ANY_SUCCESS"))) {
    for (auto result : results) {
      if (result.equal(complete)) return true;
    }
    return false;
  }
  // A node with dependencies and any other condition never runs; one without dependencies has
  // already been let through above.
  return false;
}

// Counts only the titles still in the work list. If A ended in ERROR and B needs its success, B
// alone is left: running 0, waiting 1, runnable 0, so the answer is true. One runnable or running
// node is enough for false.
bool check_stop_loop(py::object self) {
  size_t running = 0, waiting = 0, runnable = 0;
  py::object node_map = self.attr("node_map");
  for (auto title : py::list(self.attr(field::sorted_names))) {
    py::object node = node_map[title];
    py::object result = node.attr("result");
    if (result.equal(global("WAITING"))) ++waiting;
    if (result.equal(global("RUNNING"))) ++running;
    if (support::truth(self.attr("_CalibrationGraph__can_run")(node.attr("node_config")))) {
      ++runnable;
    }
  }
  return running == 0 && waiting > 0 && runnable == 0;
}

// "/AutoCali/<year>/<year><month><day>" of the local date, read once.
py::str auto_folder_path() {
  py::object time = global("time");
  // Both parts are formatted from this one value. Two readings around midnight on New Year's Eve
  // could give the year folder 2024 with the date 20250101. The fifth of March 2024 gives
  // /AutoCali/2024/20240305.
  py::object now = time.attr("localtime")();
  py::str year = time.attr("strftime")("%Y", now);
  py::str date = time.attr("strftime")("%Y%m%d", now);
  return py::str("/AutoCali/{}/{}").format(year, date);
}

// Steps 1 to 12 of a run: fleet, space, folder, definition, session, nodes, end status.
void run_session(py::object self, py::object device_group_name, py::object space_id,
                 py::object exp_folder_path, py::object json_resource_id, py::object json_path,
                 py::object node_class_map) {
  // The fleet, space and folder are kept on the instance as they become known, because the later
  // steps read them from there instead of taking them as arguments.
  py::object fleet = global("CloudFleet")(device_group_name);
  self.attr("cloud_fleet") = fleet;
  self.attr("space_id") = space_id;
  fleet.attr("set_space")(space_id);
  py::object space_name = fleet.attr("space_name");

  // Only None selects the dated folder; an empty string is passed on as the path.
  py::object path = exp_folder_path.is_none() ? py::object(auto_folder_path()) : exp_folder_path;
  py::object folder = fleet.attr("create_exp_folder")(self.attr("space_id"), path);
  self.attr("exp_folder_id") = folder.attr("get")("exp_folder_id");
  self.attr("folder_path") = path;
  fleet.attr("set_space")(space_name);

  py::object json_data = self.attr("_CalibrationGraph__load_json_config")(
      json_resource_id, json_path, "org_id"_a = fleet.attr("organization_id"));
  self.attr("_CalibrationGraph__init_task")(device_group_name, space_name, json_data,
                                            node_class_map);
  // Started only after the session id is stored, since the thread reads it at each beat. Nodes run
  // on the calling thread, so a long `run` needs this second thread to keep the beats coming.
  self.attr("_CalibrationGraph__start_session_heartbeat")();
  global("update_cali_session_status")(self.attr("session_id"), global("RUNNING"));

  while (true) {
    // Converting a Python list to `py::list` shares the same object and does not copy it, so the
    // removal below also shortens the list on the instance that the stop check reads.
    py::list remaining = self.attr(field::sorted_names);
    if (py::len(remaining) == 0) break;
    bool ran = false;
    for (size_t i = 0; i < py::len(remaining); ++i) {
      py::object title = remaining[i];
      py::object node = self.attr("node_map")[title];
      if (support::truth(self.attr("_CalibrationGraph__can_run")(node.attr("node_config")))) {
        node.attr("run")();
        // Removed whatever its result, so a failed node is not tried again. The scan then restarts
        // at the head, because the removal has shifted the indices and the new result may have
        // released other nodes. With order [A, B, C], A in ERROR, B needing A's success and C set
        // to IGNORE, C runs next and B stays.
        remaining.attr("remove")(title);
        ran = true;
        break;
      }
    }
    if (ran) continue;
    if (support::truth(self.attr("_CalibrationGraph__check_stop_loop")())) {
      support::print("no node can run, stop running");
      break;
    }
  }

  // What is left are nodes that were never run. They get a CANCELED record at the service, while
  // their `result` on the instance is not changed.
  py::list remaining = self.attr(field::sorted_names);
  for (auto title : py::list(remaining)) {
    py::object node = self.attr("node_map")[title];
    global("add_cali_node_status_log")(device_group_name, node.attr("node_id"),
                                       node.attr("session_id"), global("CANCELED"),
                                       "Canceled because of no node can run, session stop.");
  }
  // The session's status depends on whether nodes were left over, not on their results: if one
  // node ended in ERROR but all of them ran, the session is COMPLETE; if that error kept another
  // node from running, it is ERROR.
  global("update_cali_session_status")(self.attr("session_id"),
                                       global(py::len(remaining) > 0 ? "ERROR" : "COMPLETE"));
}

// The end of every run: the heartbeat stopped and waited for, the fields reset.
void finish_run(py::object self) {
  // The order matters. The flag goes down first, or the join would wait on a loop that does not
  // end. The fields are reset only after the join, because the thread still reads the session id,
  // which the reset sets to None. The join can take the rest of a beat plus up to a second of
  // sleep.
  self.attr(field::heartbeat_active) = false;
  py::object thread = self.attr(field::heartbeat_thread);
  // There is no thread when the run failed before the heartbeat was started.
  if (!thread.is_none()) thread.attr("join")();
  self.attr("_CalibrationGraph__reset_config")();
}

// Argument errors are raised to the caller, as these checks precede the try block and have touched
// no field. An ordinary failure after that is printed and not raised, so a normal return does not
// prove success. The instance's fields hold the state of one run, so runs on the same instance
// must follow one another.
void run(py::object self, py::object device_group_name, py::object space_id,
         py::object exp_folder_path, py::object json_resource_id, py::object json_path,
         py::object node_class_map) {
  support::require_exact(device_group_name, &PyUnicode_Type, "device_group_name");
  space_id = support::real_as_int(space_id, "space_id");
  support::require_exact_or_none(exp_folder_path, &PyUnicode_Type, "exp_folder_path");
  json_resource_id = support::real_as_int_or_none(json_resource_id, "json_resource_id");
  support::require_exact_or_none(json_path, &PyUnicode_Type, "json_path");
  support::require_exact_or_none(node_class_map, &PyDict_Type, "node_class_map");

  try {
    run_session(self, device_group_name, space_id, exp_folder_path, json_resource_id, json_path,
                node_class_map);
  } catch (py::error_already_set &caught) {
    // An interrupt or exit request cleans up and goes on to the caller without a status update, so
    // no further call to the service delays it.
    if (!support::matches(caught, PyExc_Exception)) {
      finish_run(self);
      throw;
    }
    try {
      support::HandlingScope handling(caught);
      py::object session = self.attr("session_id");
      // The id is still None if the failure came before the session was created, and then there is
      // nothing to mark.
      if (!session.is_none()) global("update_cali_session_status")(session, global("ERROR"));
      support::print(support::exception_value(caught));
    } catch (py::error_already_set &) {
      // Reporting the failure can fail too, for instance when the service cannot be reached. The
      // heartbeat is still stopped and the fields reset, and the caller gets this second
      // exception.
      finish_run(self);
      throw;
    }
  }
  finish_run(self);
}

void define_graph(py::module_ &m) {
  support::ClassBuilder cls(m, "CalibrationGraph");
  cls.doc("Automatically calibrate DAG management class");
  cls.def("__init__", &reset_config, "An idle runner.");
  cls.def("_CalibrationGraph__reset_config", &reset_config, "Returns every field to idle.");
  cls.def("_CalibrationGraph__heartbeat", &heartbeat,
          "The heartbeat thread's body: one heartbeat a second while the flag is up.");
  cls.def("_CalibrationGraph__start_session_heartbeat", &start_session_heartbeat,
          "Starts the heartbeat thread of the session.");
  cls.def("_CalibrationGraph__load_json_config", &load_json_config,
          "The graph document: the local file uploaded first when there is one, then read "
          "back through its resource.",
          py::arg("json_resource_id") = py::none(), py::arg("json_path") = py::none(),
          py::arg("org_id") = py::none());
  cls.def("run", &run,
          "Runs a calibration graph as one calibration session.\n\n"
          "device_group_name: group name\n"
          "space_id: space id\n"
          "exp_folder_path: experiment folder path (default \"/AutoCali/<year>/<date>\")\n"
          "json_resource_id: JSON resource id\n"
          "json_path: JSON file absolute path\n"
          "node_class_map: node class map; its keys must match the `node_class_name` of the "
          "`nodes` in the JSON, each value the node class, derived from CalibrationNode and "
          "implementing run.\n\n"
          "One of json_resource_id and json_path must be given. A node class reports its end "
          "state from its run as a string.",
          py::arg("device_group_name"), py::arg("space_id"),
          py::arg("exp_folder_path") = py::none(), py::arg("json_resource_id") = py::none(),
          py::arg("json_path") = py::none(), py::arg("node_class_map") = py::none());
  cls.def("_CalibrationGraph__check_node_name", &check_node_name,
          "Checks the node titles, their classes and their dependencies.",
          py::arg("node_class_map"));
  cls.def("_CalibrationGraph__init_task", &init_task,
          "Validates the graph, opens the session and builds the node objects in dependency "
          "order.",
          py::arg("device_group_name"), py::arg("space_name"), py::arg("json_data"),
          py::arg("node_class_map"));
  cls.def("_CalibrationGraph__check_stop_loop", &check_stop_loop,
          "Whether the nodes left can never run.");
  cls.def("_CalibrationGraph__can_run", &can_run,
          "Whether a node's dependency condition lets it run now.", py::arg("config"));
  cls.finish();
}

// Follows Python's `from module import *`: the names in `__all__` if it is defined, otherwise
// those without a leading underscore, so RUNNING would be taken and _helper left out. A name the
// target module already has is replaced.
void star_import(py::module_ &m, const char *module) {
  py::module_ source = py::module_::import(module);
  py::object names = support::getattr_or(source, "__all__", py::none());
  if (names.is_none()) {
    py::list visible;
    for (auto name : source.attr("__dict__")) {
      if (!py::str(name).attr("startswith")("_").cast<bool>()) visible.append(name);
    }
    names = visible;
  }
  for (auto name : names) m.attr(name) = source.attr(name);
}

}  // namespace

SOLVARIN_MODULE(calibration_graph, m) {
  support::import_names(m, "abc", {"ABC", "abstractmethod"});
  m.attr("threading") = py::module_::import("threading");
  m.attr("time") = py::module_::import("time");
  m.attr("traceback") = py::module_::import("traceback");
  m.attr("networkx") = py::module_::import("networkx");
  support::import_names(m, "solvarin_client.auto_cali.dag_schema",
                        {"DAGSchema", "NodeConfig", "ALL_SUCCESS", "ANY_SUCCESS", "IGNORE"});
  support::import_names(m, "solvarin_client.com.job_run",
                        {"create_cali_session", "create_node", "save_cali_result",
                         "session_heartbeat", "update_cali_session_status"});
  support::import_names(m, "solvarin_client.com.log",
                        {"add_cali_node_status_log", "add_cali_execution_log"});
  support::import_names(m, "solvarin_client.auto_cali.utils",
                        {"load_json_file_data", "upload_auto_cali_json"});
  support::import_names(m, "solvarin_client.group.cloud_fleet", {"CloudFleet"});
  // Supplies the status names such as WAITING, RUNNING and COMPLETE, which no list above mentions.
  // If one were renamed there, this import would still succeed and the lookup would fail only
  // during a run.
  star_import(m, "solvarin_client.utils.run_status");
  support::def(m, "node_run_wrapper", &node_run_wrapper,
               "Decorates a node class's run: status records and console lines before and "
               "after it, a failing run recorded as \"ERROR\".",
               py::arg("func"));
  define_node(m);
  define_graph(m);
}
