// The registration record of one utility server, as a plugin declares it, and its two
// normalisation rules.
#include "supervisor.hpp"

#include <array>

namespace solvarin::utility_supervisor_module {

namespace {

// The fields in constructor order; the first 14 are the registration dictionary's keys.
constexpr std::array<const char *, 15> kFields = {
    "utility_name", "title",   "en_title",     "description", "en_description",
    "script_path",  "default_route", "require_group_name", "plugin_name", "builtin",
    "access_level", "persistent",    "icon_path",          "display_location", "extra"};
constexpr std::size_t kKnownKeys = 14;

bool is_known_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  for (std::size_t i = 0; i < kKnownKeys; ++i) {
    if (PyUnicode_CompareWithASCIIString(key.ptr(), kFields[i]) == 0) return true;
  }
  return false;
}

py::object normalize_access_level(py::object access_level) {
  py::str level = text_arg(access_level, "access_level");
  if (py::len(level) == 0) return py::str("ALL");
  py::str word = level.attr("strip")().attr("upper")();
  if (equals(word, py::str("SYS_ADMIN"))) return py::str("SYS_ADMIN");
  if (equals(word, py::str("ORG_ADMIN"))) return py::str("ORG_ADMIN");
  return py::str("ALL");
}

py::object normalize_display_location(py::object value) {
  if (value.is_none() || equals(value, py::str(""))) return py::str("default");
  py::str word = py::str(value).attr("strip")().attr("lower")();
  for (const char *name : {"navbar", "nav", "topnav", "top", "header"}) {
    if (equals(word, py::str(name))) return py::str("navbar");
  }
  return py::str("default");
}

py::object convert_legacy_access_fields(py::object data) {
  py::dict d = dict_arg(data, "data");
  return registration_class().attr("_normalize_access_level")(get(d, "access_level", py::str("ALL")));
}

py::object text_when_set(py::handle value) {
  return is_set(value) ? py::object(py::str(value)) : py::object(py::str(""));
}

py::object from_dict(py::object data, py::object plugin_name) {
  py::dict d = dict_arg(data, "data");
  text_or_none_arg(plugin_name, "plugin_name");
  py::object cls = registration_class();
  py::object access_level = cls.attr("_convert_legacy_access_fields")(d);
  py::object utility_name = get(d, "utility_name", py::str(""));
  py::object title = has_key(d, "title") ? py::object(d["title"]) : utility_name;
  py::object en_title = text_when_set(get(d, "en_title"));
  py::object description = get(d, "description", py::str(""));
  py::object en_description = text_when_set(get(d, "en_description"));
  py::object script_path = get(d, "script_path", py::str(""));
  py::object route = get(d, "default_route");
  py::object default_route = is_set(route) ? route : py::object(py::str("/"));
  py::bool_ require_group_name(is_set(get(d, "require_group_name")));
  py::object plugin = has_key(d, "plugin_name") ? py::object(d["plugin_name"]) : plugin_name;
  py::bool_ builtin(is_set(get(d, "builtin")));
  py::bool_ persistent(is_set(get(d, "persistent")));
  py::object icon_path = get(d, "icon_path", py::str(""));
  py::object display_location =
      cls.attr("_normalize_display_location")(get(d, "display_location", py::str("default")));
  py::dict extra;
  for (auto item : d) {
    if (!is_known_key(item.first)) extra[item.first] = item.second;
  }
  return cls(utility_name, title, en_title, description, en_description, script_path,
             default_route, require_group_name, plugin, builtin, access_level, persistent,
             icon_path, display_location, extra);
}

py::object to_dict(py::object self) {
  py::dict result;
  for (std::size_t i = 0; i < kKnownKeys; ++i) result[kFields[i]] = self.attr(kFields[i]);
  py::object extra = self.attr("extra");
  // `extra` is an attribute a caller may have replaced: read as the mapping it claims to be.
  for (py::handle pair : extra.attr("items")()) result[pair[py::int_(0)]] = pair[py::int_(1)];
  return result;
}

py::tuple field_values(py::handle self) {
  py::tuple values(kFields.size());
  for (std::size_t i = 0; i < kFields.size(); ++i) values[i] = self.attr(kFields[i]);
  return values;
}

}  // namespace

void define_registration(py::module_ &m) {
  support::ClassBuilder(m, "UtilityRegistration")
      .doc("One utility server as a plugin registers it, normalised.")
      .def(
          "__init__",
          [](py::object self, py::object utility_name, py::object title, py::object en_title,
             py::object description, py::object en_description, py::object script_path,
             py::object default_route, py::object require_group_name, py::object plugin_name,
             py::object builtin, py::object access_level, py::object persistent,
             py::object icon_path, py::object display_location, py::object extra) {
            py::dict d = support::instance_dict(self);
            const std::array<py::object, 15> values = {
                utility_name, title,        en_title,    description,  en_description,
                script_path,  default_route, require_group_name, plugin_name, builtin,
                access_level, persistent,   icon_path,   display_location,
                extra.is_none() ? py::object(py::dict()) : extra};
            for (std::size_t i = 0; i < kFields.size(); ++i) d[kFields[i]] = values[i];
          },
          py::arg("utility_name"), py::arg("title") = "", py::arg("en_title") = "",
          py::arg("description") = "", py::arg("en_description") = "",
          py::arg("script_path") = "", py::arg("default_route") = "/",
          py::arg("require_group_name") = false, py::arg("plugin_name") = py::none(),
          py::arg("builtin") = false, py::arg("access_level") = "ALL",
          py::arg("persistent") = false, py::arg("icon_path") = "",
          py::arg("display_location") = "default", py::arg("extra") = py::none())
      .def("__eq__",
           [](py::object self, py::object other) -> py::object {
             if (!py::type::of(other).is(py::type::of(self))) {
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             }
             return py::bool_(equals(field_values(self), field_values(other)));
           },
           py::arg("other"))
      .attr("__hash__", py::none())
      .def("__repr__",
           [](py::object self) {
             py::list parts;
             for (const char *field : kFields) {
               parts.append(py::str("{}={!r}").format(field, self.attr(field)));
             }
             return py::str("UtilityRegistration({})").format(py::str(", ").attr("join")(parts));
           })
      .def_static("from_dict", &from_dict,
                  "A record from one registration dictionary as a plugin gives it.",
                  py::arg("data"), py::arg("plugin_name") = py::none())
      .def("to_dict", &to_dict, "The registration dictionary of this record (a new one).")
      .def_static("_convert_legacy_access_fields", &convert_legacy_access_fields,
                  py::arg("data"))
      .def_static("_normalize_access_level", &normalize_access_level, py::arg("access_level"))
      .def_static("_normalize_display_location", &normalize_display_location, py::arg("value"))
      .finish();
}

}  // namespace solvarin::utility_supervisor_module
