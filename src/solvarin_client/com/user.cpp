#include <solvarin/support.hpp>

SOLVARIN_MODULE(user, m) { (void)m; }
