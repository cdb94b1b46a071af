#include <solvarin/support.hpp>

SOLVARIN_MODULE(file, m) { (void)m; }
