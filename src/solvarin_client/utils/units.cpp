#include <solvarin/support.hpp>

SOLVARIN_MODULE(units, m) { (void)m; }
