#include <solvarin/support.hpp>

SOLVARIN_MODULE(local_fleet, m) { (void)m; }
