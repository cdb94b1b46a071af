#include <solvarin/support.hpp>

SOLVARIN_MODULE(experiment, m) { (void)m; }
