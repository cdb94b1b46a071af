#include <solvarin/support.hpp>

SOLVARIN_MODULE(minio, m) { (void)m; }
