// The plugin manager: applies the plugin installations and removals queued by the plugin
// centre. The plugin registry calls it on the class, before it scans the plugin folders.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// Nothing can be queued yet, so there is nothing to apply.
void process_pending_plugin_operations(py::object /*cls*/) {}

}  // namespace

SOLVARIN_MODULE(plugin_manager, m) {
  support::ClassBuilder(m, "PluginManager")
      .doc("Queued plugin installations and removals; used through the class itself.")
      .def_classmethod("process_pending_plugin_operations", &process_pending_plugin_operations,
                       "Applies the queued plugin operations.")
      .finish();
}
