#include <solvarin/support.hpp>

SOLVARIN_MODULE(utils, m) { (void)m; }
