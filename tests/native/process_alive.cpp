// The process identities of the toolkit, for tests.
#include <solvarin/support.hpp>
#include <solvarin/support/process_alive.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

SOLVARIN_MODULE(process_alive, m) {
  m.def("this_process", [] {
    const support::ProcessIdentity self = support::this_process();
    py::dict identity;
    identity["pid"] = self.pid;
    identity["boot"] = self.boot;
    identity["pid_ns"] = self.pid_namespace;
    identity["start"] = self.start;
    return identity;
  });
  m.def("liveness", [](long long pid, std::string boot, uint64_t pid_ns, uint64_t start) {
    support::ProcessIdentity owner;
    owner.pid = static_cast<pid_t>(pid);
    owner.boot = std::move(boot);
    owner.pid_namespace = pid_ns;
    owner.start = start;
    switch (support::process_liveness(owner)) {
      case support::Liveness::alive:
        return "alive";
      case support::Liveness::gone:
        return "gone";
      case support::Liveness::unknown:
        break;
    }
    return "unknown";
  });
}
