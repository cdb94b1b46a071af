#include <solvarin/support.hpp>

SOLVARIN_MODULE(request, m) { (void)m; }
