// The built-in plugin of the state-preparation templates and their joint fitter: it offers
// the five templates under the hook "experiment_template_extension" and the fitter under
// "fitter_extension", both in the group "state_preparation".
#include <solvarin/support.hpp>

#include <array>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kName = "builtin_experiment_template";
constexpr const char *kDesc = "Built-in state-preparation experiment templates and fitter.";
constexpr const char *kPackage =
    "solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation.";
constexpr const char *kGroup = "state_preparation";
constexpr const char *kGroupTitle = "State Preparation";

struct Offer {
  const char *name;    // the name it is registered under
  const char *module;  // below kPackage
  const char *class_name;
};

constexpr std::array<Offer, 5> kTemplates = {{
    {"superposed_state", "superposed_state", "SuperposedState"},
    {"excitation_state", "excitation_state", "ExcitationState"},
    {"ghz", "ghz_template", "GHZ"},
    {"double_photon_excitation", "double_photon_excitation", "DoublePhotonExcitation"},
    {"circuit_run", "circuit_run", "RunQASMCircuit"},
}};

constexpr Offer kFitter = {"state_prep_joint_fitting", "state_prep_joint_fitting",
                           "StatePrepJointFitting"};

py::object offered_class(const Offer &offer) {
  return support::module_attr((std::string(kPackage) + offer.module).c_str(), offer.class_name);
}

// {"class", "title", "desc"}, the texts from the class's own description (its methods
// ignore the instance, so none is made).
py::dict entry(py::object cls, const char *describe) {
  py::object desc = cls.attr(describe)(py::none());
  return py::dict("class"_a = cls, "title"_a = desc[py::str("title")],
                  "desc"_a = desc[py::str("desc")]);
}

py::dict templates() {
  py::dict offers;
  for (const Offer &offer : kTemplates) {
    offers[offer.name] = entry(offered_class(offer), "get_template_description");
  }
  py::dict groups;
  groups[kGroup] = py::dict("title"_a = kGroupTitle,
                            "desc"_a = "Built-in state-preparation templates.", "exp"_a = offers);
  return groups;
}

// The fitter's module switches Matplotlib to "Agg" when it loads, so it is loaded only when
// the fitters are asked for.
py::dict fitters() {
  py::dict offers;
  offers[kFitter.name] = entry(offered_class(kFitter), "get_fitter_description");
  py::dict groups;
  groups[kGroup] = py::dict("title"_a = kGroupTitle,
                            "desc"_a = "Built-in state-preparation fitters.", "fitter"_a = offers);
  return groups;
}

}  // namespace

// Imported by the plugin registry while a template or fitter registry fills itself, so this
// module imports neither registry.
SOLVARIN_MODULE(main, m) {
  for (const Offer &offer : kTemplates) m.attr(offer.class_name) = offered_class(offer);
  m.attr("__VQ_PLUGIN_NAME__") = kName;
  m.attr("__VQ_PLUGIN_VERSION__") = py::list(py::make_tuple(1, 0, 0));
  m.attr("__VQ_PLUGIN_HOOKS__") =
      py::list(py::make_tuple("experiment_template_extension", "fitter_extension"));
  m.attr("__VQ_PLUGIN_DESC__") = kDesc;

  support::ClassBuilder(m, "Main")
      .doc("Plugin object of the built-in state-preparation templates.")
      .def(
          "__init__", [](py::object self) { self.attr("plugin_name") = kName; },
          "Names the plugin.")
      .def(
          "experiment_template_extension", [](py::object) { return templates(); },
          "The template group \"state_preparation\" and its five templates.")
      .def(
          "fitter_extension", [](py::object) { return fitters(); },
          "The fitter group \"state_preparation\" and its joint fitter.")
      .finish();
}
