#include <solvarin/support.hpp>

SOLVARIN_MODULE(gate_lowerer, m) { (void)m; }
