#include <solvarin/support.hpp>

SOLVARIN_MODULE(en, m) { (void)m; }
