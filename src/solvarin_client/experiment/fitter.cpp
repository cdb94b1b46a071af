// The base of every result analyser: it takes its settings through a settings form, loads
// an experiment and its result through a device group and creates the result-table file.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.experiment.fitter";
constexpr const char *kUpdatingTable = "__SPACE_PARAMETER_UPDATING__";
// A parameter key's form; it is the key column's default value, not a pattern it enforces,
// so explanatory sentences stored as keys are accepted.
constexpr const char *kKeyForm = "^\\/[^\\/]+(\\/[^\\/]+)+$";

void init(py::object self, py::object title, py::object desc, py::object group) {
  support::require_exact(title, &PyUnicode_Type, "title");
  support::require_exact(desc, &PyUnicode_Type, "desc");
  self.attr("title") = title;
  self.attr("desc") = desc;
  self.attr("group") = group;
  self.attr("config_forms") = support::module_attr(kModule, "ConfigForms")();
  self.attr("set_fitter_setup")();
  self.attr("exp_id") = py::none();
  self.attr("exp") = py::none();
  self.attr("exp_detail") = py::dict();
  self.attr("space_detail") = py::dict();
  self.attr("res") = py::none();
}

py::object given(const py::kwargs &kwargs, const char *name) {
  return kwargs.contains(name) ? py::object(kwargs[name]) : py::none();
}

// The group's (experiment, detail, space detail), taken apart before any attribute changes.
void load_experiment(py::object self, py::object exp_id) {
  py::object detail = self.attr("group").attr("get_experiment_detail")(exp_id);
  py::object values[3];
  size_t count = 0;
  for (py::handle value : detail) {  // a result that cannot be iterated raises TypeError
    if (count == 3) support::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    values[count++] = py::reinterpret_borrow<py::object>(value);
  }
  if (count < 3) {
    support::raise(PyExc_ValueError,
                   py::str("not enough values to unpack (expected 3, got {})").format(count));
  }
  self.attr("exp") = values[0];
  self.attr("exp_detail") = values[1];
  self.attr("space_detail") = values[2];
}

void input_settings(py::object self, py::kwargs kwargs) {
  py::object forms = self.attr("config_forms");
  for (auto item : kwargs) forms.attr("input")(item.first, item.second);
  forms.attr("validate")();
  py::object exp_id = self.attr("cm")[py::str("exp_id")];
  self.attr("exp_id") = exp_id;

  py::object exp = given(kwargs, "exp");
  if (!exp.is_none()) {
    self.attr("exp") = exp;
  } else if (exp_id.is_none()) {
    support::raise(PyExc_RuntimeError, "exp and exp_id cannot all be None.");
  } else {
    load_experiment(self, exp_id);
  }
  self.attr("exp").attr("compile_scripts")();

  py::object res = given(kwargs, "res");
  if (res.is_none()) {
    res = self.attr("group").attr("pull_result")(exp_id, "waiting_for_finished"_a = false);
  }
  self.attr("res") = res;
}

py::object make_json_datatable(py::object table_file) {
  if (py::bool_(support::module_attr("os.path", "exists")(table_file))) {
    support::module_attr("os", "remove")(table_file);
  }
  py::object datatable = support::module_attr(kModule, "JSONDatatable")(table_file);
  py::object column = support::module_attr(kModule, "Column");
  py::list columns;
  columns.append(column("key", "string", true, true, kKeyForm));
  columns.append(column("type", "string", true, false));
  columns.append(column("value", "string", false, false));
  datatable.attr("create_table")(kUpdatingTable, columns);
  datatable.attr("save")();
  return datatable;
}

}  // namespace

SOLVARIN_MODULE(fitter, m) {
  m.attr("ConfigForms") =
      py::module_::import("solvarin_client.utils.config_forms").attr("ConfigForms");
  py::module_ tablestore = py::module_::import("solvarin_client.utils.json_tablestore");
  m.attr("JSONDatatable") = tablestore.attr("JSONDatatable");
  m.attr("Column") = tablestore.attr("Column");
  // The declared types of `group` and `res`; nothing of them is called here. The experiment
  // class is not imported: the fitter only calls the experiment it is given or loads.
  m.attr("Group") = py::module_::import("solvarin_client.group.group").attr("Group");
  m.attr("Result") = py::module_::import("solvarin_client.experiment.result").attr("Result");

  support::ClassBuilder(m, "Fitter")
      .doc(
          "The base of result analysers: settings form, experiment and result loading, and "
          "the result-table file.")
      .def("__init__", &init, py::arg("title"), py::arg("desc"), py::arg("group"))
      .def_property_readonly(
          "cm", [](py::object self) -> py::object { return self.attr("config_forms"); }, "The settings form.")
      .def(
          "get_fitter_setup",
          [](py::object self) -> py::object { return self.attr("config_forms").attr("config_items"); },
          "The settings items of the form (its own table, not a copy).")
      .def(
          "set_fitter_setup", [](py::object) {},
          "Declare the fitter's settings on `cm`; the base declares none.")
      .def_static(
          "get_fitter_description", []() { return py::none(); },
          "A dictionary with the fitter's \"title\" and \"desc\"; the base has none.")
      .def("input_settings", &input_settings,
           "Take the settings from the keyword arguments, then load the experiment (\"exp\", "
           "else by exp_id through the group) and its result (\"res\", else pulled from the "
           "group).")
      .def(
          "fit", [](py::object, py::kwargs) { return py::dict(); },
          "Analyse the experiment and return {\"table_file\": ..., \"plot_file\": ...}; the base "
          "returns an empty dictionary.")
      .def_static("make_json_datatable", &make_json_datatable,
                  "Create the result-table file at `table_file` (replacing any file there) with "
                  "the empty table \"__SPACE_PARAMETER_UPDATING__\" (key, type, value) and "
                  "return its JSONDatatable.",
                  py::arg("table_file"))
      .def(
          "make_result_table", [](py::object, py::kwargs) {},
          "Choose the result files and create the table file; the base does nothing.")
      .finish();
}
