// The process identities of the toolkit, for tests.
#include <solvarin/support.hpp>
#include <solvarin/support/process_alive.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// `Liveness::unknown` leaves the switch by `break` and shares the final return with a value
// outside the enumerators, so the function has a string for whatever it gets. With no default
// label, a compiler can still warn when an enumerator is added and not handled here.
const char *named(support::Liveness liveness) {
  switch (liveness) {
    case support::Liveness::alive:
      return "alive";
    case support::Liveness::gone:
      return "gone";
    case support::Liveness::unknown:
      break;
  }
  return "unknown";
}

}  // namespace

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
    // The four arguments are the fields that `this_process` reports under "pid", "boot", "pid_ns"
    // and "start". A test can therefore pass that identity back, whole or with one field changed,
    // and see how the verdict moves.
    support::ProcessIdentity owner;
    owner.pid = static_cast<pid_t>(pid);
    owner.boot = std::move(boot);
    owner.pid_namespace = pid_ns;
    owner.start = start;
    return named(support::process_liveness(owner));
  });
  // An owner without its start time, named by its boot's tag; or by its pid alone.
  m.def("tagged_liveness", [](int pid, uint64_t pid_ns, std::string boot_tag) {
    return named(support::process_liveness(pid, pid_ns, boot_tag));
  });
  m.def("pid_liveness", [](int pid) { return named(support::pid_liveness(pid)); });
  m.def("is_own_lock_owner", [](int owner) { return support::is_own_lock_owner(owner); });
  m.def("boot_tag", [](std::string boot) { return support::boot_tag(boot); });
  m.def("own_boot_tag", [] { return std::string(support::own_boot_tag()); });
}
