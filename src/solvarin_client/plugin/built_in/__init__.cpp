// The plugins shipped with the client, by name; the plugin registry loads them like local
// ones.
#include <solvarin/support.hpp>

namespace py = pybind11;

SOLVARIN_MODULE(built_in, m) {
  m.attr("built_in_plugin_list") = py::dict();
}
