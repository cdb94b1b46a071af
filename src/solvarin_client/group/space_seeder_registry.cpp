// SpaceSeederRegistry: the one registry per process of space seeders, filled lazily from
// the plugins that serve "space_seeder_extension" and directly by scripts.
//
// A load from the plugins runs whenever a listing or a creation finds its table empty or
// no load has finished yet, so registering a seeder by hand before the first listing does
// not hide the plugins' seeders; a load that fails is tried again at the next call. A
// plugin record never replaces a seeder that was registered before the load began.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kHook = "space_seeder_extension";

py::object classes_of(py::handle self) {
  return self.attr("_SpaceSeederRegistry__initializers_class");
}
py::object listing_of(py::handle self) {
  return self.attr("_SpaceSeederRegistry__initializers");
}

bool load_finished(py::handle self) {
  return py::cast<bool>(self.attr("_SpaceSeederRegistry__loaded"));
}

void registry_init(py::object self) {
  py::setattr(self, "_SpaceSeederRegistry__initializers_class", py::dict());
  py::setattr(self, "_SpaceSeederRegistry__initializers", py::dict());
  py::setattr(self, "_SpaceSeederRegistry__loaded", py::bool_(false));
}

void reg_initializer(py::object self, py::object name, py::object detail) {
  support::require_exact(name, &PyUnicode_Type, "initializer_name");
  support::require_exact(detail, &PyDict_Type, "initializer_detail");
  classes_of(self)[name] = detail[py::str("class")];
  py::dict entry;
  entry["title"] = detail[py::str("title")];
  entry["desc"] = detail[py::str("desc")];
  listing_of(self)[name] = entry;
}

bool contains(py::handle container, py::handle key) {
  const int result = PySequence_Contains(container.ptr(), key.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// `name, record = item`, with the runtime's errors for a wrong number of values.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
  py::tuple values = py::tuple(py::reinterpret_borrow<py::object>(item));
  if (values.size() > 2) support::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (values.size() < 2) {
    support::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                         std::to_string(values.size()) + ")");
  }
  return {values[0], values[1]};
}

void load_initializers(py::object self) {
  py::object registry =
      support::module_attr("solvarin_client.plugin.plugin_registry", "plugin_registry");
  // Names present before the load were registered directly; they keep their records.
  py::object kept = py::module_::import("builtins").attr("set")(classes_of(self));
  py::object reg = self.attr("reg_initializer");
  for (auto plugin : registry.attr("get_plugins_by_hook")(kHook)) {
    py::object records = plugin.attr(kHook)();
    for (auto item : records.attr("items")()) {
      auto [name, record] = unpack_pair(item);
      if (contains(kept, name)) continue;
      reg(name, record);
    }
  }
  py::setattr(self, "_SpaceSeederRegistry__loaded", py::bool_(true));
}

void load_if_needed(py::object self, py::handle table) {
  if (py::len(table) == 0 || !load_finished(self)) {
    self.attr("_SpaceSeederRegistry__load_initializers")();
  }
}

py::object get_initializer(py::object self, py::object name, py::kwargs settings) {
  support::require_exact(name, &PyUnicode_Type, "initializer_name");
  load_if_needed(self, classes_of(self));
  py::object classes = classes_of(self);
  if (!classes.contains(name)) {
    support::raise(PyExc_RuntimeError, support::msg("initializer_no_initializer", name));
  }
  return classes[name](**py::dict(settings));
}

py::object list_initializers(py::object self) {
  load_if_needed(self, listing_of(self));
  return listing_of(self);
}

}  // namespace

SOLVARIN_MODULE(space_seeder_registry, m) {
  m.attr("SpaceSeeder") =
      py::module_::import("solvarin_client.group.space_seeder").attr("SpaceSeeder");

  py::object cls =
      support::ClassBuilder(m, "SpaceSeederRegistry")
          .doc("The process-wide registry of space seeders.")
          .def("__init__", &registry_init, "Starts with empty tables; plugins are asked later.")
          .def("reg_initializer", &reg_initializer,
               "Registers one seeder from a record with \"class\", \"title\" and \"desc\".",
               py::arg("initializer_name"), py::arg("initializer_detail"))
          .def("get_initializer", &get_initializer,
               "A new seeder of the named class, made with the keyword arguments given.",
               py::arg("initializer_name"))
          .def("list_initializers", &list_initializers,
               "Seeder name -> {\"title\", \"desc\"} of every registered seeder.")
          .def("_SpaceSeederRegistry__load_initializers", &load_initializers,
               "Registers the seeders of the plugins that serve space_seeder_extension.")
          .finish();
  py::object single = support::module_attr("solvarin_client.utils", "single_decorator");
  m.attr("SpaceSeederRegistry") = single(cls);
  m.attr("space_seeder_registry") = m.attr("SpaceSeederRegistry")();
}
