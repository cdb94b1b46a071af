#include <solvarin/support.hpp>

SOLVARIN_MODULE(language, m) { (void)m; }
