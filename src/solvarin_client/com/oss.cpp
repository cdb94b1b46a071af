#include <solvarin/support.hpp>

SOLVARIN_MODULE(oss, m) { (void)m; }
