#include <solvarin/support.hpp>

SOLVARIN_MODULE(gate_lowerer_registry, m) { (void)m; }
