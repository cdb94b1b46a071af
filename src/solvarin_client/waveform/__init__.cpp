#include <solvarin/support.hpp>

SOLVARIN_MODULE(waveform, m) { (void)m; }
