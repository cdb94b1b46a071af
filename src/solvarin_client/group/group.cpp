#include <solvarin/support.hpp>

SOLVARIN_MODULE(group, m) { (void)m; }
