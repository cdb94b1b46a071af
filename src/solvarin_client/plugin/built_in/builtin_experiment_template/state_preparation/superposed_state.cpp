// The template that puts every chosen qubit into a superposition with a half-pi or
// Hadamard gate and measures it.
#include "single_gate_template.hpp"

namespace {

namespace py = pybind11;

py::dict superposition_gates() {
  return state_preparation::choices({{"HX", "Half-pi X Gate"},
                                     {"HY", "Half-pi Y Gate"},
                                     {"-HX", "Half-pi -X Gate"},
                                     {"-HY", "Half-pi -Y Gate"},
                                     {"H", "Hadamard Gate"}});
}

const state_preparation::SingleGateTemplate kSuperposedState = {
    .class_name = "SuperposedState",
    .doc = "Superposition state preparation: one half-pi or Hadamard gate per qubit, then M.",
    .title = "Superposition State",
    .desc = "Superposition state preparation",
    .setting_text = "Please configure the superposition setting:",
    .gates = &superposition_gates,
    .default_gate = "HX",
    .sentence_start = "Superposition state preparation on ",
    .template_id = "state_preparation/superposed_state",
};

}  // namespace

SOLVARIN_MODULE(superposed_state, m) {
  state_preparation::define_single_gate_template(m, kSuperposedState);
}
