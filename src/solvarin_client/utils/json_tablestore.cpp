#include <solvarin/support.hpp>

SOLVARIN_MODULE(json_tablestore, m) { (void)m; }
