// SpaceSeederRegistry: the one registry per process of space seeders, filled lazily from
// the plugins that serve "space_seeder_extension" and directly by scripts.
//
// A load from the plugins runs whenever a listing or a creation finds its table empty or
// no load has finished yet, so registering a seeder by hand before the first listing does
// not hide the plugins' seeders; a load that fails is tried again at the next call. A
// plugin record never replaces a seeder registered directly (outside any load), while a
// later plugin replaces an earlier plugin's record, so a retried load ends with the table
// of a clean one.
//
// The collaborators (plugin_registry, lang) are read from this module's attributes at
// every call, so rebinding them here takes effect as it would in a Python module.
#include <solvarin/support.hpp>

#include <algorithm>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModuleName = "solvarin_client.group.space_seeder_registry";
constexpr const char *kHook = "space_seeder_extension";
constexpr const char *kDirect = "_SpaceSeederRegistry__registered_directly";

py::object classes_of(py::handle self) {
  return self.attr("_SpaceSeederRegistry__initializers_class");
}
py::object listing_of(py::handle self) {
  return self.attr("_SpaceSeederRegistry__initializers");
}

bool load_finished(py::handle self) {
  return py::cast<bool>(self.attr("_SpaceSeederRegistry__loaded"));
}

// The registries whose plugin load is running on this thread: what reg_initializer stores
// for one of them comes from a plugin, not from a direct call. Per thread, so that another
// thread registering by hand during a load still counts as direct.
thread_local std::vector<PyObject *> loading_registries;

class LoadingScope {
 public:
  explicit LoadingScope(py::handle registry) { loading_registries.push_back(registry.ptr()); }
  ~LoadingScope() { loading_registries.pop_back(); }
  LoadingScope(const LoadingScope &) = delete;
  LoadingScope &operator=(const LoadingScope &) = delete;
};

bool is_loading(py::handle registry) {
  return std::find(loading_registries.begin(), loading_registries.end(), registry.ptr()) !=
         loading_registries.end();
}

void registry_init(py::object self) {
  py::setattr(self, "_SpaceSeederRegistry__initializers_class", py::dict());
  py::setattr(self, "_SpaceSeederRegistry__initializers", py::dict());
  py::setattr(self, "_SpaceSeederRegistry__loaded", py::bool_(false));
  py::setattr(self, kDirect, py::set());
}

void reg_initializer(py::object self, py::object name, py::object detail) {
  support::require_exact(name, &PyUnicode_Type, "initializer_name");
  support::require_exact(detail, &PyDict_Type, "initializer_detail");
  classes_of(self)[name] = detail[py::str("class")];
  if (!is_loading(self)) self.attr(kDirect).attr("add")(name);
  py::dict entry;
  entry["title"] = detail[py::str("title")];
  entry["desc"] = detail[py::str("desc")];
  listing_of(self)[name] = entry;
}

void load_initializers(py::object self) {
  py::object registry = support::module_attr(kModuleName, "plugin_registry");
  py::object reg = self.attr("reg_initializer");
  const LoadingScope loading(self);
  for (auto plugin : registry.attr("get_plugins_by_hook")(kHook)) {
    py::object records = plugin.attr(kHook)();
    for (auto item : records.attr("items")()) {
      auto [name, record] = support::unpack_pair(item);
      // Read at each record: a direct registration may happen while the plugins run.
      if (support::contains(self.attr(kDirect), name)) continue;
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
    py::object lang = support::module_attr(kModuleName, "lang");
    support::raise(
        PyExc_RuntimeError,
        py::str(lang.attr("msg")("initializer_no_initializer").attr("format")(py::str(name))));
  }
  return classes[name](**py::dict(settings));
}

py::object list_initializers(py::object self) {
  load_if_needed(self, listing_of(self));
  return listing_of(self);
}

}  // namespace

SOLVARIN_MODULE(space_seeder_registry, m) {
  // The four names this module takes from others, as `from ... import` would bind them.
  auto bind = [&m](const char *module, const char *name) {
    m.attr(name) = py::module_::import(module).attr(name);
  };
  bind("solvarin_client.plugin.plugin_registry", "plugin_registry");
  bind("solvarin_client.group.space_seeder", "SpaceSeeder");
  bind("solvarin_client.languages", "lang");
  bind("solvarin_client.utils", "single_decorator");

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
  m.attr("SpaceSeederRegistry") = m.attr("single_decorator")(cls);
  m.attr("space_seeder_registry") = m.attr("SpaceSeederRegistry")();
}
