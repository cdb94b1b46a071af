// Basic state vectors.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// state0 looks up prod under this module name on each call, so it has to match the module whose
// initialiser imports prod.
constexpr const char *kModule = "solvarin_client.qc.states";

py::list zero_list() {
  py::list list;
  list.append(0);
  return list;
}

// Builds a 1 followed by n - 1 zeros, n being the product of the levels: [2, 3] gives n = 6, so a
// 1 and five zeros.
py::list state0(py::object energy_levels) {
  // Only list subclasses enter here, so that their error carries the extra note; other types fail
  // at the plain check below.
  if (Py_TYPE(energy_levels.ptr()) != &PyList_Type && PyList_Check(energy_levels.ptr())) {
    try {
      support::require_exact(energy_levels, &PyList_Type, "energy_levels");
    } catch (py::error_already_set &e) {
      e.value().attr("add_note")(
          "Subclasses of built-in types are not accepted; pass a plain list.");
      throw;
    }
  }
  support::require_exact(energy_levels, &PyList_Type, "energy_levels");
  py::object n = support::module_attr(kModule, "prod")(energy_levels);
  py::list state;
  state.append(1);
  // Python list repetition gives an empty list for a count of zero or less, so an empty
  // energy_levels (product 1) yields [1].
  return state + support::steal(PyNumber_Multiply(zero_list().ptr(), (n - py::int_(1)).ptr()));
}

}  // namespace

SOLVARIN_MODULE(states, m) {
  support::import_names(m, "math", {"prod"});
  py::object fn = support::def(m, "state0", &state0,
                               "Get a state vector of the ground state.\n\n"
                               "Args:\n"
                               "    energy_levels: list of energy levels.\n\n"
                               "Returns:\n"
                               "    Ground state vector.",
                               py::arg("energy_levels"));
  py::object typing = py::module_::import("typing");
  py::dict annotations;
  annotations["energy_levels"] = typing.attr("List")[py::type::of(py::int_())];
  fn.attr("__annotations__") = annotations;
}
