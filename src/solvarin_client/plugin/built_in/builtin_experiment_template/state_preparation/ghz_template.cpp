// The GHZ template: a Hadamard gate on the first qubit, then a chain of entangling gates
// that passes each target on as the next control, then a measurement of every qubit.
#include "template_support.hpp"

namespace py = pybind11;
namespace sp = state_preparation;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule =
    "solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation.ghz_template";

py::object gate(const char *name, py::handle qubits) {
  return support::module_attr(kModule, name)(qubits);
}

void place(py::handle circuit, py::handle gate_object, Py_ssize_t layer) {
  circuit.attr("add_wave_gate")(gate_object, "layer"_a = layer);
}

// The pair qubits[i:i + 2] as the list slice that CNOT and CZ take.
py::object pair_at(py::handle qubits, Py_ssize_t i) {
  PyObject *slice = PySequence_GetSlice(qubits.ptr(), i, i + 2);
  if (!slice) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(slice);
}

void set_template_setup(py::object self) {
  py::object qubits = self.attr("group").attr("get_space_parameter")("/basic/qubits");
  py::object form = self.attr("cm");
  form.attr("add_text")("text1", "Please configure the GHZ setting:");
  sp::add_qubits_item(form, qubits, qubits);
  form.attr("add_enum")(
      "field"_a = "cz_cr_cnot", "title"_a = "Use CZ, CR or CNOT gate as the two-qubit gate",
      "options"_a =
          sp::choices({{"cnot", "CNOT gate"}, {"cz", "CZ gate"}, {"cr", "Cross-resonance gate"}}),
      "multi_choose"_a = false, "necessary"_a = true, "default"_a = "cnot");
  sp::add_shots_item(form);
}

// Layers for n qubits, i = 0 … n − 2: H on q[0] at 0; the entangling gate on q[i], q[i + 1]
// at 3i + 2 (a CZ framed by H on q[i + 1] at 3i + 1 and 3i + 3); M on every qubit at 3n − 2.
py::object make_experiment(py::object self, py::kwargs kwargs) {
  auto [qubits, two_qubit_gate, shots] =
      sp::read_settings<3>(self, kwargs, {"qubits", "cz_cr_cnot", "shots"});
  py::object exp = self.attr("group").attr("create_exp")("GHZ state", "GHZ state");
  sp::set_shots(exp, shots);
  const Py_ssize_t n = py::len(qubits);
  if (n <= 1) support::raise(PyExc_RuntimeError, "GHZ can must be applied to multi qubits.");
  const bool cnot = two_qubit_gate.equal(py::str("cnot"));
  if (!cnot && !two_qubit_gate.equal(py::str("cz"))) {
    support::raise(PyExc_RuntimeError,
                   py::str("GHZ Experiment does not support {} gates yet.").format(two_qubit_gate));
  }
  py::object circuit = exp.attr("circuit");
  place(circuit, gate("H", qubits[py::int_(0)]), 0);
  for (Py_ssize_t i = 0; i + 1 < n; ++i) {
    if (cnot) {
      place(circuit, gate("CNOT", pair_at(qubits, i)), 3 * i + 2);
    } else {
      py::object target = qubits[py::int_(i + 1)];
      place(circuit, gate("H", target), 3 * i + 1);
      place(circuit, gate("CZ", pair_at(qubits, i)), 3 * i + 2);
      place(circuit, gate("H", target), 3 * i + 3);
    }
  }
  for (py::handle qubit : qubits) place(circuit, gate("M", qubit), 3 * n - 2);
  exp.attr("template") = "state_preparation/ghz";
  return exp;
}

}  // namespace

SOLVARIN_MODULE(ghz_template, m) {
  support::import_names(m, "solvarin_client.qc.gates", {"H", "M", "CNOT", "CZ"});
  sp::define_template(
      m,
      {"GHZ", "GHZ state preparation with a chain of CNOT gates or of CZ gates framed by H.",
       "GHZ Preparation", "GHZ state preparation.",
       "Declares the qubits (all chosen by default), the two-qubit gate and the shots.",
       "The GHZ experiment for the settings given as keywords (qubits, cz_cr_cnot, shots), "
       "not submitted."},
      &set_template_setup, &make_experiment);
}
