// The plugin centre's launch: reads the options the utility supervisor starts a utility with,
// builds the plugin centre app for the named utility and its configuration, and serves it on
// the loopback address until the process ends. The launch script beside this module calls
// main(); this module is imported by its bare name from that folder.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kApp =
    "solvarin_client.plugin.built_in.builtin_solvarin_plugin_center.plugin_center_utility.plugin_hub_app";

py::object parse_options(py::object argv) {
  py::object parser = support::module_attr("argparse", "ArgumentParser")(
      "description"_a = "Plugin centre utility server");
  parser.attr("add_argument")("--server-id", "default"_a = "");
  parser.attr("add_argument")("--utility-name", "default"_a = "plugin_center");
  parser.attr("add_argument")("--port", "type"_a = py::module_::import("builtins").attr("int"), "required"_a = true);
  parser.attr("add_argument")("--group-name", "default"_a = "");
  parser.attr("add_argument")("--config", "default"_a = "{}");
  parser.attr("add_argument")("--lang", "default"_a = "");
  parser.attr("add_argument")("--studio-url", "default"_a = "");
  parser.attr("add_argument")("--persistent", "action"_a = "store_true");
  return parser.attr("parse_known_args")(argv)[py::int_(0)];
}

void main_entry(py::object argv) {
  py::object options = parse_options(argv);
  py::object config = support::module_attr("json", "loads")(options.attr("config"));
  py::object app = support::module_attr(kApp, "create_utility_app")(options.attr("utility_name"), config);
  support::module_attr("uvicorn", "run")(app, "host"_a = "127.0.0.1", "port"_a = options.attr("port"),
                                         "log_level"_a = "warning");
}

}  // namespace

SOLVARIN_MODULE(plugin_center_launch, m) {
  support::def(m, "main", &main_entry,
               "Serves the plugin centre app on 127.0.0.1 at the port of the command line "
               "(--port, --utility-name, --config as JSON, and the supervisor's other options).",
               py::arg("argv") = py::none());
}
