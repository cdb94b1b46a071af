#include <solvarin/support.hpp>

SOLVARIN_MODULE(languages, m) { (void)m; }
