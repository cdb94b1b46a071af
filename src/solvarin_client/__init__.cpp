// The client package itself: the project version, as text. It imports nothing.
#include <solvarin/support.hpp>

SOLVARIN_MODULE(solvarin_client, m) { m.attr("__VERSION__") = SOLVARIN_VERSION; }
