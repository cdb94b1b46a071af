// The built-in gate lowerer plugin: registers the default lowerer, chosen for every group
// whose extension setting names none. It lowers no gate, since no gate has fixed waves of
// its own; real lowering comes from the lowerer named in "/basic/group_extension".
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kName = "builtin_gate_lowerer";

}  // namespace

// Imported by the plugin registry while the lowerer registry fills itself, so this module
// must not import the lowerer registry.
SOLVARIN_MODULE(main, m) {
  py::object base = support::module_attr("solvarin_client.compiler.gate_lowerer", "GateLowerer");
  m.attr("GateLowerer") = base;
  m.attr("__VQ_PLUGIN_NAME__") = kName;
  m.attr("__VQ_PLUGIN_VERSION__") = py::list(py::make_tuple(1, 0, 0));
  m.attr("__VQ_PLUGIN_HOOKS__") = py::list(py::make_tuple("gate_lowerer_registry"));
  m.attr("__VQ_PLUGIN_DESC__") = "Default gate lowerer; lowers no gate.";

  py::object lowerer = support::ClassBuilder(m, "BuiltinGateLowerer", py::make_tuple(base))
                           .doc("The default gate lowerer: supports no gate.")
                           .def(
                               "__init__",
                               [base](py::object self, py::object group) {
                                 base.attr("__init__")(self, group, kName);
                               },
                               "Binds the lowerer to `group`.", py::arg("group"))
                           .finish();

  support::ClassBuilder(m, "Main")
      .doc("Plugin object of the built-in gate lowerer.")
      .def(
          "__init__", [](py::object self) { self.attr("plugin_name") = kName; },
          "Names the plugin.")
      .def(
          "gate_lowerer_registry",
          [lowerer](py::object) {
            return py::dict("compiler_name"_a = kName, "class"_a = lowerer);
          },
          "The lowerer this plugin offers.")
      .finish();
}
