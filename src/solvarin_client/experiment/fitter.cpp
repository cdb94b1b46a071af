#include <solvarin/support.hpp>

SOLVARIN_MODULE(fitter, m) { (void)m; }
