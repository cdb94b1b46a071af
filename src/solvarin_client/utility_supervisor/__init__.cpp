// The utility-supervisor package: its one supervisor, from the module that builds it.
#include <solvarin/support.hpp>

namespace support = solvarin::support;

SOLVARIN_MODULE(utility_supervisor, m) {
  support::import_names(m, "solvarin_client.utility_supervisor.utility_supervisor",
                        {"utility_supervisor"});
}
