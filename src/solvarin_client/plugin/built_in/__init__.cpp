// The plugins shipped with the client, by name; the plugin registry loads them like local
// ones.
#include <solvarin/support.hpp>

namespace py = pybind11;
using namespace pybind11::literals;

SOLVARIN_MODULE(built_in, m) {
  py::dict plugins;
  plugins["builtin_gate_lowerer"] =
      py::dict("file_name"_a = "builtin_gate_lowerer",
               "hook"_a = py::list(py::make_tuple("gate_lowerer_registry")), "version"_a = "1.0.0",
               "desc"_a = "Default gate lowerer; lowers no gate.");
  plugins["builtin_experiment_template"] = py::dict(
      "file_name"_a = "builtin_experiment_template",
      "hook"_a = py::list(py::make_tuple("experiment_template_extension", "fitter_extension")),
      "version"_a = "1.0.0",
      "desc"_a = "Built-in state-preparation experiment templates and fitter.");
  plugins["builtin_solvarin_plugin_center"] = py::dict(
      "file_name"_a = "builtin_solvarin_plugin_center",
      "hook"_a = py::list(py::make_tuple("utility_server_register")), "version"_a = "1.0.0",
      "desc"_a = "Built-in plugin centre: packages of the distribution centre.");
  m.attr("built_in_plugin_list") = plugins;
}
