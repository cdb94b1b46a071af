#include <solvarin/support.hpp>

SOLVARIN_MODULE(experiment_template_registry, m) { (void)m; }
