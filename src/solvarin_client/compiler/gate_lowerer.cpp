// The base of every gate lowerer: a named object bound to one device group that turns a
// gate on entities into the waves realising it. The base lowers nothing; plugins and
// lowerer scripts supply the working subclasses.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// Time stamps are integers; any other real number (bool and numpy scalars included) is
// truncated as int() truncates, and one int() cannot convert fails with int()'s error.
py::object timestamp_or_none(py::handle value) {
  return support::real_as_int_or_none(value, "timestamp");
}

void init(py::object self, py::object group, py::object compiler_name) {
  // Checked first, so that a refused name leaves no half-made object behind.
  support::require_exact(compiler_name, &PyUnicode_Type, "compiler_name");
  self.attr("group") = group;
  self.attr("_GateLowerer__compiler_name") = compiler_name;
}

py::object compile_gate(py::object, py::object gate_on_entity, py::object timestamp) {
  (void)gate_on_entity;
  timestamp_or_none(timestamp);
  return support::module_attr("solvarin_client.waveform.waveform", "WavePackage")();
}

}  // namespace

SOLVARIN_MODULE(gate_lowerer, m) {
  py::object cls =
      support::ClassBuilder(m, "GateLowerer")
          .doc(
              "Base class of the gate lowerers: turns a gate on entities into the waves of one "
              "device group. Subclasses take the group alone and pass their own name.")
          .def("__init__", &init, "Binds the lowerer to `group` under the name `compiler_name`.",
               py::arg("group"), py::arg("compiler_name"))
          .def_property_readonly(
              "compiler_name",
              [](py::object self) -> py::object { return self.attr("_GateLowerer__compiler_name"); },
              "The lowerer's name, fixed at construction.")
          .def("compile", &compile_gate,
               "Lowers one gate, (gate name, entity or entities) or a GateObject, into a "
               "WavePackage; an empty package means the gate is not supported. The base "
               "supports none.",
               py::arg("gate_on_entity"), py::arg("timestamp") = py::none())
          .def(
              "gate_list", [](py::object) { return py::dict(); },
              "A description of the gates this lowerer supports (the base: none).")
          .attr("__annotations__", py::dict("group"_a = "Group", "compiler_name"_a = "str"))
          .finish();
  // Declared as text, as under postponed evaluation of annotations: the base loads none of
  // those modules, since the lowerer registry imports it while the plugins fill the table.
  cls.attr("__dict__")["compile"].attr("__annotations__") =
      py::dict("gate_on_entity"_a = "Union[Tuple[str, Union[str, List[str]]], GateObject]",
               "timestamp"_a = "Optional[int]", "return"_a = "WavePackage");
}
