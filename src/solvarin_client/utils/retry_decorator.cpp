#include <solvarin/support.hpp>

SOLVARIN_MODULE(retry_decorator, m) { (void)m; }
