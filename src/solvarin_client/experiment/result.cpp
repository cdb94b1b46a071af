#include <solvarin/support.hpp>

SOLVARIN_MODULE(result, m) { (void)m; }
