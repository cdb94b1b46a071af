#include <solvarin/support.hpp>

SOLVARIN_MODULE(msgpack_unpack, m) { (void)m; }
