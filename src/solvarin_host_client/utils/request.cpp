// The host's HTTP client: one requests.Session for the whole process, made on first use.
#include <solvarin/support.hpp>


namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModule = "solvarin_host_client.utils.request";

// The session lives in the module's `_session` so that tests can reset or replace it; the
// lock makes threads asking at once share one.
py::object request() {
  py::module_ module = py::module_::import(kModule);
  py::object session = module.attr("_session");
  if (!session.is_none()) return session;
  py::object lock = module.attr("_session_lock");
  lock.attr("acquire")();
  try {
    session = module.attr("_session");
    if (session.is_none()) {
      session = support::module_attr("requests", "Session")();
      module.attr("_session") = session;
    }
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return session;
}

}  // namespace

SOLVARIN_MODULE(request, m) {
  m.attr("_session") = py::none();
  m.attr("_session_lock") = support::process_lock();  // held across the session's making
  support::def(m, "request", &request,
               "The host's HTTP client: one requests.Session shared by the process, made on "
               "first use.");
}
