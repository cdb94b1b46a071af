// The base class of a plugin's `Main`: a default display name and event methods that do
// nothing, so a plugin overrides only the events it cares about.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

void init_stub(py::object self) {
  self.attr("name") = py::str("plugin");
}

void no_event(py::object) {}

}  // namespace

SOLVARIN_MODULE(plugin_stub, m) {
  // No class attribute `name`: a subclass whose __init__ skips ours has none at all.
  support::ClassBuilder(m, "PluginStub")
      .def("__init__", &init_stub, "PluginStub.__init__(self)")
      .def("on_install", &no_event, "PluginStub.on_install(self)")
      .def("on_uninstall", &no_event, "PluginStub.on_uninstall(self)")
      .def("on_load", &no_event, "PluginStub.on_load(self)")
      .def("on_unload", &no_event, "PluginStub.on_unload(self)")
      .finish();
}
