// Three read-only views of a space: one level of its key tree, a word search over the keys
// of the local store, and parameter descriptions offered by plugins.
#include "fleet.hpp"

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

// Value text and tag in the readable form (structured values indented by 2).
py::tuple readable(py::handle self, py::handle key, py::handle value) {
  return self.attr("serialize_parameter")(key, value, "json_compact"_a = false);
}

}  // namespace

// Arguments: space_id, parent_tree, version (an int by now).
py::object get_space_parameter_by_tree(py::handle self, py::object *a) {
  if (!a[0].is_none()) self.attr("set_space")(a[0]);
  py::object parent_tree = a[1].is_none() ? py::list() : a[1];
  py::str parent_text("");
  if (py::len(parent_tree) > 0) parent_text = py::str("/") + py::str("/").attr("join")(parent_tree);
  py::object rows = global("get_parameter_tree")(self.attr("space_id"), a[2], parent_text);
  const bool current = a[2].equal(py::int_(0));
  py::list final;
  for (py::handle row : rows) {
    py::object node_name = row["node_name"];
    py::object full_key = parent_text + py::str("/") + node_name;
    py::object expandable = row["expandable"];
    py::dict entry;
    entry["full_key"] = full_key;
    entry["node_name"] = node_name;
    entry["expandable"] = expandable;
    if (expandable.ptr() == Py_True) {
      final.append(entry);
      continue;
    }
    py::object value = current
                           ? self.attr("get_space_parameter")(full_key, "refresh_cache"_a = true)
                           : self.attr("deserialize_single_parameter")(row.attr("get")("v"),
                                                                        row.attr("get")("t"));
    py::tuple typed = readable(self, full_key, value);
    entry["v"] = typed[0];
    entry["t"] = typed[1];
    final.append(entry);
  }
  return final;
}

// Arguments: search_word. Read permission on the group is asked every time; a search
// without a word matches nothing.
py::object search_space_parameters(py::handle self, py::object *a) {
  py::object allowed = global("check_device_permission_by_name")(self.attr("group_name"), "READ");
  if (!support::truth(allowed)) support::raise(PyExc_RuntimeError, "Permission Denied");
  py::object word = a[0].is_none() ? py::str("") : a[0];
  py::object keys = self.attr("space").attr("fuzzy_query")(word);
  py::list found;
  for (py::handle key : keys) {
    py::tuple typed = readable(self, key, self.attr("get_space_parameter")(key));
    py::dict entry;
    entry["full_key"] = key;
    entry["v"] = typed[0];
    entry["t"] = typed[1];
    found.append(entry);
  }
  return found;
}

// Arguments: full_key_list, language.
py::object get_parameter_description(py::handle, py::object *a) {
  py::object plugins =
      global("plugin_registry").attr("get_plugins_by_hook")("parameter_description_extension");
  py::dict descriptions;
  if (!support::truth(plugins)) return descriptions;
  for (py::handle plugin : plugins) {
    descriptions.attr("update")(
        plugin.attr("parameter_description_extension")(a[0], "language"_a = a[1]));
  }
  return descriptions;
}

}  // namespace solvarin::cloud_fleet
