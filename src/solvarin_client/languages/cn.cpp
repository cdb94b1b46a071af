#include <solvarin/support.hpp>

SOLVARIN_MODULE(cn, m) { (void)m; }
