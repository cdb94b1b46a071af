#include <solvarin/support.hpp>

SOLVARIN_MODULE(gates, m) { (void)m; }
