#include <solvarin/support.hpp>

SOLVARIN_MODULE(fitter_registry, m) { (void)m; }
