#include <solvarin/support.hpp>

SOLVARIN_MODULE(tunnel, m) { (void)m; }
