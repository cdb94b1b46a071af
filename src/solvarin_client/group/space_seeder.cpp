#include <solvarin/support.hpp>

SOLVARIN_MODULE(space_seeder, m) { (void)m; }
