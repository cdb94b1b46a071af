// The base of the experiment templates: a title, a description, a device group and one
// settings form. A template declares its settings on the form (`set_template_setup`) and
// turns the filled form into an unsubmitted experiment of the group (`make_experiment`).
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModule = "solvarin_client.experiment.experiment_template";

// The form is created here and never replaced, so `cm` is the same object from construction
// to every `make_experiment`. The base does not declare the settings itself: the templates
// call `set_template_setup` once they have set what it reads.
void init(py::object self, py::object title, py::object desc, py::object group) {
  self.attr("title") = title;
  self.attr("desc") = desc;
  self.attr("group") = group;
  self.attr("config_forms") = support::module_attr(kModule, "ConfigForms")();
}

// Reading `user_input` fills in the declared default of every field left out, so a
// template reads either the caller's value or the default, and a required field without a
// default fails here, before any experiment exists. The filled-in values are validated
// too: a choice item declared without a default takes its first option, a single text even
// where the item wants a list of choices, which a template would otherwise read as the
// characters of one name.
void input_settings(py::object self, py::kwargs kwargs) {
  py::object form = self.attr("cm");
  for (auto item : kwargs) form.attr("input")(item.first, item.second);
  form.attr("validate")();
  py::object filled = form.attr("user_input");
  form.attr("validate")();
}

}  // namespace

SOLVARIN_MODULE(experiment_template, m) {
  m.attr("ConfigForms") =
      py::module_::import("solvarin_client.utils.config_forms").attr("ConfigForms");

  support::ClassBuilder(m, "ExperimentTemplate")
      .doc(
          "The base of experiment templates: a template builds an experiment for a device "
          "group.")
      .def("__init__", &init, "Keeps the title, description and group; creates the empty form.",
           py::arg("title"), py::arg("desc"), py::arg("group"))
      .def_property_readonly(
          "cm", [](py::object self) -> py::object { return self.attr("config_forms"); }, "The settings form.")
      .def_static(
          "get_template_description", []() { return py::none(); },
          "A dictionary with the template's \"title\" and \"desc\"; the base has none.")
      .def(
          "set_template_setup", [](py::object) {},
          "Declare the template's settings on `cm`; the base declares none.")
      .def("input_settings", &input_settings,
           "Enter every keyword into `cm` under its field, validate, and fill in the defaults "
           "of the fields left out.")
      .def(
          "make_experiment", [](py::object, py::kwargs) { return py::none(); },
          "Build the experiment from the settings given as keywords; the base builds none.")
      .finish();
}
