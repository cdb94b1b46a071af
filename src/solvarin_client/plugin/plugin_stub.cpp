#include <solvarin/support.hpp>

SOLVARIN_MODULE(plugin_stub, m) { (void)m; }
