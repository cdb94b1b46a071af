#include <solvarin/support.hpp>

SOLVARIN_MODULE(local, m) { (void)m; }
