// The template that prepares |2⟩: the chosen pi gate (0→1), then a gaussian pulse at the
// qubit's 1-2 frequency with its calibrated 1-2 pi-pulse length and amplitude, then M.
#include "template_support.hpp"

namespace py = pybind11;
namespace sp = state_preparation;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kTitle = "Excited State |2⟩";

// The calibration leaves read for every qubit, in the order they are read and checked.
constexpr std::array<const char *, 3> kLeaves = {"/freq/f12", "/wave/pi_12_duration",
                                                 "/wave/pi_12_amp"};

void set_template_setup(py::object self) {
  sp::add_single_gate_settings(
      self, "Please configure the excited setting:", sp::excitation_gates(), "X");
}

// f12, pulse length, pulse amplitude of `qubit`; a missing one (None) is refused, the
// first missing in leaf order named.
std::array<py::object, 3> calibration(py::handle group, py::handle qubit) {
  py::str name(qubit);
  std::array<py::object, 3> values;
  for (size_t i = 0; i < kLeaves.size(); ++i) {
    values[i] = group.attr("get_space_parameter")(py::str("/qubits/{}{}").format(name, kLeaves[i]));
  }
  for (size_t i = 0; i < kLeaves.size(); ++i) {
    if (values[i].is_none()) {
      support::raise(PyExc_RuntimeError,
                     py::str("`/qubits/{}{}` of does not exist.").format(name, kLeaves[i]));
    }
  }
  return values;
}

py::object make_experiment(py::object self, py::kwargs kwargs) {
  auto [qubits, use_gate, shots] =
      sp::read_settings<3>(self, kwargs, {"qubits", "use_gate", "shots"});
  py::str sentence = py::str("Excited state (double-photon) preparation on {} using gate {}.")
                         .format(sp::joined_names(qubits), py::str(use_gate));
  py::object group = self.attr("group");
  py::object exp = group.attr("create_exp")(kTitle, sentence);
  sp::set_shots(exp, shots);
  for (py::handle qubit : qubits) {
    exp.attr("add_wave_gate")(py::make_tuple(use_gate, qubit), 0);
    py::object gate_x = exp.attr("add_wave_gate")(py::make_tuple("X", qubit), 1);
    auto [f12, pulse_length, pulse_amp] = calibration(group, qubit);
    py::object channel = py::reinterpret_borrow<py::object>(qubit) + py::str("X");
    gate_x.attr("add_wave")(channel, "gaussian", "t0"_a = 0, "amp"_a = pulse_amp, "tau"_a = 0.5,
                            "sigma"_a = 0.15, "t"_a = pulse_length, "freq"_a = f12);
    exp.attr("add_wave_gate")(py::make_tuple("M", qubit), 2);
  }
  exp.attr("template") = "state_preparation/double_photon_excitation";
  return exp;
}

}  // namespace

SOLVARIN_MODULE(double_photon_excitation, m) {
  sp::define_template(
      m,
      {"DoublePhotonExcitation",
       "Second-excited-state preparation: pi gate, calibrated 1-2 gaussian pulse, then M.", kTitle,
       "Excited state  preparation(double-photon).",
       "Declares the qubits, the first gate and the shots on `cm`.",
       "The experiment for the settings given as keywords (qubits, use_gate, shots), not "
       "submitted."},
      &set_template_setup, &make_experiment);
}
