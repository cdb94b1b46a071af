#include <solvarin/support.hpp>

SOLVARIN_MODULE(script_runner, m) { (void)m; }
