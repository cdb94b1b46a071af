#include <solvarin/support.hpp>

SOLVARIN_MODULE(waveform_registry, m) { (void)m; }
