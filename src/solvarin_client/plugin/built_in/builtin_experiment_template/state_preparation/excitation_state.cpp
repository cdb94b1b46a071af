// The template that excites every chosen qubit to |1⟩ with a pi gate and measures it.
#include "single_gate_template.hpp"

namespace {

const state_preparation::SingleGateTemplate kExcitationState = {
    .class_name = "ExcitationState",
    .doc = "Excited-state preparation: one pi gate per qubit, then M.",
    .title = "Excited State |1⟩",
    .desc = "Excited state preparation",
    .setting_text = "Please configure the excited setting:",
    .gates = &state_preparation::excitation_gates,
    .default_gate = "X",
    .sentence_start = "Excited state (single-photon) preparation on ",
    .template_id = "state_preparation/excitation_state",
};

}  // namespace

SOLVARIN_MODULE(excitation_state, m) {
  state_preparation::define_single_gate_template(m, kExcitationState);
}
