// SpaceSeeder: the base of the plugin procedures that make the parameters of a new space.
// It owns the seeder's title, description and settings form; subclasses declare the form's
// items in set_initializer_setup (called from the constructor, through the object, so a
// Python override runs there) and make the parameters in make_parameters.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModuleName = "solvarin_client.group.space_seeder";

void seeder_init(py::object self, py::object title, py::object desc) {
  support::require_exact(title, &PyUnicode_Type, "title");
  support::require_exact(desc, &PyUnicode_Type, "desc");
  py::setattr(self, "title", title);
  py::setattr(self, "desc", desc);
  py::setattr(self, "config_forms", support::module_attr(kModuleName, "ConfigForms")());
  self.attr("set_initializer_setup")();
}

void input_settings(py::object self, py::kwargs settings) {
  py::object form = self.attr("config_forms");
  py::object input = form.attr("input");
  for (auto entry : settings) input(entry.first, entry.second);
  form.attr("validate")();
}

// A member that takes keyword arguments only besides the instance; made directly so that
// the instance is named `self` as in a `def name(self, **kwargs)`.
template <typename F>
py::object keywords_member(py::module_ &m, const char *name, F &&body, const char *doc) {
  return support::make_function(
      {name, std::string("SpaceSeeder.") + name, py::str(m.attr("__name__"))},
      std::forward<F>(body), doc, py::arg("self"));
}

}  // namespace

SOLVARIN_MODULE(space_seeder, m) {
  m.attr("ConfigForms") =
      py::module_::import("solvarin_client.utils.config_forms").attr("ConfigForms");

  support::ClassBuilder(m, "SpaceSeeder")
      .doc("Base class of space seeders: a title, a description and a settings form.")
      .def("__init__", &seeder_init,
           "Stores the title and description, makes an empty settings form and lets the "
           "subclass declare its items.",
           py::arg("title"), py::arg("desc"))
      .def_property_readonly(
          "cm", [](py::object self) -> py::object { return self.attr("config_forms"); },
          "The seeder's settings form.")
      .def(
          "get_initializer_setup",
          [](py::object self) -> py::object { return self.attr("config_forms").attr("config_items"); },
          "The items declared in the settings form (the form's own table).")
      .def(
          "set_initializer_setup", [](py::object) {},
          "Declares the settings form's items; subclasses override it.")
      .def_static(
          "get_initializer_description", []() { return py::none(); },
          "A description of the seeder, or None; subclasses may override it.")
      .attr("make_parameters",
            keywords_member(
                m, "make_parameters", [](py::object, py::kwargs) { return py::none(); },
                "Makes the space's parameters from keyword settings; subclasses override it."))
      .attr("input_settings",
            keywords_member(m, "input_settings", &input_settings,
                            "Enters keyword settings into the form, then validates every value "
                            "entered so far."))
      .finish();
}
