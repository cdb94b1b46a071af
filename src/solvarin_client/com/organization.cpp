#include <solvarin/support.hpp>

SOLVARIN_MODULE(organization, m) { (void)m; }
