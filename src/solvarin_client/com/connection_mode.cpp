#include <solvarin/support.hpp>

SOLVARIN_MODULE(connection_mode, m) { (void)m; }
