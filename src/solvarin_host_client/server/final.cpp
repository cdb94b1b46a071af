// FinalServer: the host's final server stage, the stage base under its own name.
#include "plain_stage.hpp"

SOLVARIN_MODULE(final, m) {
  solvarin::host::define_plain_stage(m, "FinalServer");
}
