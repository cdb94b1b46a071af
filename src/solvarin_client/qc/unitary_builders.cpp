#include <solvarin/support.hpp>

SOLVARIN_MODULE(unitary_builders, m) { (void)m; }
