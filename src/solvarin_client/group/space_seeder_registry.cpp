#include <solvarin/support.hpp>

SOLVARIN_MODULE(space_seeder_registry, m) { (void)m; }
