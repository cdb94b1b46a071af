#include <solvarin/support.hpp>

SOLVARIN_MODULE(gate_object, m) { (void)m; }
