#include <solvarin/support.hpp>

SOLVARIN_MODULE(main, m) { (void)m; }
