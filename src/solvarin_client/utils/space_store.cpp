#include <solvarin/support.hpp>

SOLVARIN_MODULE(space_store, m) { (void)m; }
