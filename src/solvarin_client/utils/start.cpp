#include <solvarin/support.hpp>

SOLVARIN_MODULE(start, m) { (void)m; }
