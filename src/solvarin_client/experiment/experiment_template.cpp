#include <solvarin/support.hpp>

SOLVARIN_MODULE(experiment_template, m) { (void)m; }
