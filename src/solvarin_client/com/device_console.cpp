#include <solvarin/support.hpp>

SOLVARIN_MODULE(device_console, m) { (void)m; }
