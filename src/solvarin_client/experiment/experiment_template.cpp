// The base of the experiment templates. For now only the class that templates derive from
// and that the template registry names as the type it hands out.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

SOLVARIN_MODULE(experiment_template, m) {
  support::ClassBuilder(m, "ExperimentTemplate")
      .doc(
          "The base of experiment templates: a template builds an experiment for a device "
          "group.")
      .finish();
}
