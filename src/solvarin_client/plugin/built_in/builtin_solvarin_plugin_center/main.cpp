// The built-in plugin centre plugin: registers the plugin centre utility, the web app through
// which a user takes packages of the distribution centre into this installation.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kName = "builtin_solvarin_plugin_center";
constexpr const char *kDesc = "Built-in plugin centre: packages of the distribution centre.";

py::dict registration() {
  return py::dict("utility_name"_a = "plugin_center", "title"_a = "插件中心",
                  "en_title"_a = "Plugin Centre",
                  "script_path"_a = "builtin_solvarin_plugin_center/plugin_center_utility/plugin_center_server.py",
                  "default_route"_a = "/index", "display_location"_a = "navbar");
}

}  // namespace

SOLVARIN_MODULE(main, m) {
  m.attr("__VQ_PLUGIN_NAME__") = kName;
  m.attr("__VQ_PLUGIN_VERSION__") = py::list(py::make_tuple(1, 0, 0));
  m.attr("__VQ_PLUGIN_HOOKS__") = py::list(py::make_tuple("utility_server_register"));
  m.attr("__VQ_PLUGIN_DESC__") = kDesc;

  support::ClassBuilder(m, "Main")
      .doc("Plugin object of the built-in plugin centre.")
      .def(
          "__init__", [](py::object self) { self.attr("plugin_name") = kName; },
          "Names the plugin.")
      .def(
          "utility_server_register",
          [](py::object) {
            py::list entries;
            entries.append(registration());
            return entries;
          },
          "The utilities this plugin offers: the plugin centre.")
      .finish();
}
