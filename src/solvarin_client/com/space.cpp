// The parameter-space service: spaces of a device group and their versioned parameters.
//
// Each function is one call of the service's "/space/" API under the wrap key and field
// names that the service reads; it returns the reply's "data" ("msg" for set_space_hidden,
// whose reply carries no data) and raises the reply's "msg" as a RuntimeError otherwise.
// `request` is read from this module at each call.
#include <solvarin/support.hpp>

#include "service_call.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace com = solvarin::com;

namespace {

// The import path of this very module. The module body binds `request` under it and the lookups
// below find it again through this text, so renaming the module means changing both together.
constexpr const char *kModule = "solvarin_client.com.space";

// The common path of the functions here apart from set_space_hidden. The braced field list of a
// caller lives until its call expression ends, so it is handed straight on and not stored.
py::object call(const char *path, const char *wrap, std::initializer_list<com::Field> fields) {
  return com::service_call(support::module_attr(kModule, "request"), path, wrap, fields);
}

// For space 7 the field is "space_id": 7 under the wrap key "space_query"; the id is passed on as
// given, without a check or conversion here.
py::object get_space_detail(py::object space_id) {
  return call("/space/get_space_detail", "space_query", {{"space_id", space_id}});
}

// The Python name and the service name of the last argument differ: `show_hidden_space` travels as
// "show_hidden". Renaming either side must leave the other as it is.
py::object list_space(py::object device_group_name, py::object page, py::object per_page,
                      py::object show_hidden_space) {
  return call("/space/list_space", "space_query",
              {{"device_group_name", device_group_name},
               {"page", page},
               {"per_page", per_page},
               {"show_hidden", show_hidden_space}});
}

// `name` and `desc` are the Python-side names; the service gets them as "space_name" and
// "description". The wrap key is "space_data" here, while the two reading calls above use
// "space_query".
py::object create_space(py::object device_group_name, py::object name, py::object desc) {
  return call("/space/create_space", "space_data",
              {{"device_group_name", device_group_name},
               {"space_name", name},
               {"description", desc}});
}

// Builds its body by hand and calls `request` itself, because the value wanted from the reply is
// the message. With id 7 and hidden True the body is {"space_data": {"space_id": 7, "hidden":
// True}}.
py::object set_space_hidden(py::object space_id, py::object hidden) {
  py::dict fields;
  fields["space_id"] = space_id;
  fields["hidden"] = hidden;
  py::dict body;
  body["space_data"] = fields;
  py::object reply = support::module_attr(kModule, "request")("/space/set_space_hidden", body);
  // A refusal carries its reason in "msg" too, so the status has to be tested first; without this
  // test a refused change would come back looking like the message of a successful one.
  if (!com::reply_ok(reply)) com::raise_value(PyExc_RuntimeError, reply["msg"]);
  return reply["msg"];
}

// Sends the same three fields under the same wrap key as get_parameter_tree; the path alone tells
// the service which of the two answers is wanted.
py::object get_parameter(py::object space_id, py::object timestamp, py::object parent_category) {
  return call("/space/get_parameter", "space_config_query",
              {{"space_id", space_id},
               {"timestamp", timestamp},
               {"parent_category", parent_category}});
}

// The time stamp marks where the log starts, whereas in get_parameter it names the moment to look
// at. The binding therefore defaults it to None here and to 0 there.
py::object get_parameter_log(py::object space_id, py::object timestamp) {
  return call("/space/get_parameter_log", "space_config_query",
              {{"space_id", space_id}, {"timestamp", timestamp}});
}

// `key` narrows the history to one parameter and is None by default. Paging starts at page 1 with
// 10 entries, as in list_space.
py::object get_parameter_history(py::object space_id, py::object key, py::object page,
                                 py::object per_page) {
  return call("/space/get_parameter_history", "space_config_query",
              {{"space_id", space_id}, {"key", key}, {"page", page}, {"per_page", per_page}});
}

// A tree version is a time stamp (0: now); the parent is the path text of the node.
py::object get_parameter_tree(py::object space_id, py::object version,
                              py::object parent_tree_str) {
  // `version` goes out as "timestamp" and `parent_tree_str` as "parent_category", the names
  // get_parameter uses as well.
  return call("/space/get_parameter_tree", "space_config_query",
              {{"space_id", space_id},
               {"timestamp", version},
               {"parent_category", parent_tree_str}});
}

// The three lists are matched by position, so the caller keeps them equally long: with keys ["a",
// "b"] and values [1, 2], "b" gets 2 and the second type. They are passed on as given, and the
// three ids default to None.
py::object add_parameter(py::object space_id, py::object key_list, py::object value_list,
                         py::object type_list, py::object experiment_id, py::object node_id,
                         py::object session_id) {
  return call("/space/add_parameter", "space_config_data",
              {{"space_id", space_id},
               {"parameter_keys", key_list},
               {"parameter_values", value_list},
               {"parameter_types", type_list},
               {"experiment_id", experiment_id},
               {"node_id", node_id},
               {"session_id", session_id}});
}

// `delete_status` is sent as "deleted_flag", and the binding's default is True. The wrap key is
// the query one, although the call changes data.
py::object delete_parameter(py::object space_id, py::object key, py::object delete_status) {
  return call("/space/delete_parameter", "space_config_query",
              {{"space_id", space_id}, {"key", key}, {"deleted_flag", delete_status}});
}

}  // namespace

// The argument names given here are the keyword names Python callers use, so they are part of the
// interface even where the service field is called something else. The defaults live here too: the
// C++ functions have none and expect a full set of arguments.
SOLVARIN_MODULE(space, m) {
  support::import_names(m, "solvarin_client.com.request", {"request"});
  support::def(m, "get_space_detail", &get_space_detail, "The record of a space.",
               py::arg("space_id"));
  support::def(m, "list_space", &list_space,
               "One page of the spaces of a device group (hidden ones when asked).",
               py::arg("device_group_name"), py::arg("page") = 1, py::arg("per_page") = 10,
               py::arg("show_hidden_space") = false);
  support::def(m, "create_space", &create_space, "Creates a space; the data is its record.",
               py::arg("device_group_name"), py::arg("name"), py::arg("desc"));
  support::def(m, "set_space_hidden", &set_space_hidden,
               "Hides (True) or shows (False) a space; returns the service's message.",
               py::arg("space_id"), py::arg("hidden"));
  support::def(m, "get_parameter", &get_parameter,
               "Every parameter of a space as of `timestamp` (0 or None: now), as records "
               "with \"key\", \"value\" and \"type\".",
               py::arg("space_id"), py::arg("timestamp") = 0,
               py::arg("parent_category") = py::none());
  support::def(m, "get_parameter_log", &get_parameter_log,
               "The parameter changes of a space from `timestamp` on, newest first.",
               py::arg("space_id"), py::arg("timestamp") = py::none());
  support::def(m, "get_parameter_history", &get_parameter_history,
               "One page of the recorded changes of a space (of one key when given), as "
               "[entries, total].",
               py::arg("space_id"), py::arg("key") = py::none(), py::arg("page") = 1,
               py::arg("per_page") = 10);
  support::def(m, "get_parameter_tree", &get_parameter_tree,
               "The children of one node of a space's key tree as of `version` (0: now).",
               py::arg("space_id"), py::arg("version") = 0, py::arg("parent_tree_str") = "");
  support::def(m, "add_parameter", &add_parameter,
               "Stores new values for the keys of three parallel lists, with the ids of the "
               "experiment, node and session they came from.",
               py::arg("space_id"), py::arg("key_list"), py::arg("value_list"),
               py::arg("type_list"), py::arg("experiment_id") = py::none(),
               py::arg("node_id") = py::none(), py::arg("session_id") = py::none());
  support::def(m, "delete_parameter", &delete_parameter, "Removes one parameter of a space.",
               py::arg("space_id"), py::arg("key"), py::arg("delete_status") = true);
}
