// Single-qubit state tomography with ideal numbers: the probability of outcome 0 along an
// axis, the density matrix by linear inversion of three such probabilities, and the density
// matrix that a gate sequence prepares from |0>.
//
// All three share one sign convention for the y component (the y rotation H·S and the
// transposed product kron(psi, conj(psi) as a column)), so that tomography of the measured
// probabilities gives back get_ideal_rho. The arithmetic is numpy's, called through Python.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModule = "solvarin_client.qc.tomography.qst";

py::object own(const char *name) {
  return support::module_attr(kModule, name);
}

// `value == text`, as Python tests it (so any object may be compared).
bool equals(py::handle value, const char *text) {
  return py::reinterpret_borrow<py::object>(value).equal(py::str(text));
}

template <typename... Items>
py::list list_of(Items &&...items) {
  py::list list;
  (list.append(std::forward<Items>(items)), ...);
  return list;
}

// A numpy array from nested rows.
py::object matrix(py::list rows) {
  return own("np").attr("array")(rows);
}

py::object measure_in_basis(py::object tomo_gate, py::object basis) {
  py::object np = own("np");
  py::object rotation;
  if (equals(basis, "x")) {
    rotation = own("H")().attr("matrix");
  } else if (equals(basis, "y")) {
    rotation = support::matmul(own("H")().attr("matrix"), own("S")().attr("matrix"));
  } else {
    rotation = np.attr("eye")(2);
  }
  py::object start = np.attr("array")(list_of(1, 0));
  py::object rotated = support::matmul(support::matmul(rotation, tomo_gate.attr("matrix")), start);
  return support::power(np.attr("abs")(rotated[py::int_(0)]), py::int_(2));
}

py::object state_tomography(py::object prob0_x, py::object prob0_y, py::object prob0_z) {
  py::object np = own("np");
  const py::object one = py::int_(1), two = py::int_(2);
  py::object sx = two * prob0_x - one, sy = two * prob0_y - one, sz = two * prob0_z - one;
  const py::object i = py::module_::import("builtins").attr("complex")(0.0, 1.0);
  py::object pauli_x = matrix(list_of(list_of(0, 1), list_of(1, 0)));
  py::object pauli_y = matrix(list_of(list_of(0, -i), list_of(i, 0)));
  py::object pauli_z = matrix(list_of(list_of(1, 0), list_of(0, -1)));
  py::object sum = np.attr("eye")(2) + sx * pauli_x;
  sum = sum + sy * pauli_y;
  sum = sum + sz * pauli_z;
  return py::float_(0.5) * sum;
}

py::object get_ideal_rho(py::object gates) {
  py::object np = own("np");
  if (support::is_instance(gates, own("FixedGate"))) gates = list_of(gates);
  py::object state = np.attr("array")(list_of(1.0, 0.0));
  for (py::handle gate : gates) {
    py::object m = gate.attr("matrix");
    if (m.is_none()) {
      support::raise(PyExc_RuntimeError,
                     "Gate " + std::string(py::str(gate.attr("gate_name"))) + " has no matrix.");
    }
    state = support::matmul(m, state);
  }
  return np.attr("kron")(state, state.attr("conj")().attr("reshape")(-1, 1));
}

}  // namespace

SOLVARIN_MODULE(qst, m) {
  m.attr("np") = py::module_::import("numpy");
  support::import_names(m, "solvarin_client.qc.gates", {"H", "S"});
  support::import_names(m, "solvarin_client.qc.qc_utils.gate_object", {"FixedGate"});

  support::def(m, "measure_in_basis", &measure_in_basis,
               "The probability of outcome 0 when the state that `tomo_gate` prepares from |0> "
               "is measured along `basis` (\"x\", \"y\", anything else meaning z).",
               py::arg("tomo_gate"), py::arg("basis"));
  support::def(m, "state_tomography", &state_tomography,
               "The density matrix 0.5 * (I + sx X + sy Y + sz Z) with s = 2 p0 - 1 per axis.",
               py::arg("prob0_x"), py::arg("prob0_y"), py::arg("prob0_z"));
  py::object ideal = support::def(
      m, "get_ideal_rho", &get_ideal_rho,
      "The density matrix of the state that `gates` (one gate, or a sequence applied first to "
      "last) prepare from |0>.",
      py::arg("gates"));
  py::object typing = py::module_::import("typing");
  py::object fixed = m.attr("FixedGate");
  py::dict annotations;
  annotations["gates"] = typing.attr("Union")[py::make_tuple(fixed, typing.attr("List")[fixed])];
  ideal.attr("__annotations__") = annotations;
}
