#include <solvarin/support.hpp>

SOLVARIN_MODULE(plugin_manager, m) { (void)m; }
