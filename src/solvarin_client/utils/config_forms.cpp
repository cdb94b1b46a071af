#include <solvarin/support.hpp>

SOLVARIN_MODULE(config_forms, m) { (void)m; }
