#include <solvarin/support.hpp>

SOLVARIN_MODULE(images, m) { (void)m; }
