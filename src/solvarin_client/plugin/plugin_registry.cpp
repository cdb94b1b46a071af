#include <solvarin/support.hpp>

SOLVARIN_MODULE(plugin_registry, m) { (void)m; }
