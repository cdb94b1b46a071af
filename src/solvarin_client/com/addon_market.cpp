#include <solvarin/support.hpp>

SOLVARIN_MODULE(addon_market, m) { (void)m; }
