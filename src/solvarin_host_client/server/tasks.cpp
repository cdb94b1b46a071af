// TasksServer: the host's task server stage, the stage base under its own name.
#include "plain_stage.hpp"

SOLVARIN_MODULE(tasks, m) {
  solvarin::host::define_plain_stage(m, "TasksServer");
}
