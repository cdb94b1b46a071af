#include <solvarin/support.hpp>

SOLVARIN_MODULE(file_kind_utils, m) { (void)m; }
