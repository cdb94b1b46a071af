#include <solvarin/support.hpp>

SOLVARIN_MODULE(built_in, m) { (void)m; }
