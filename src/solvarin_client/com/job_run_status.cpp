// The status words of a job run, each a constant holding its own name, and the list of the
// ten that the service shows for an experiment (no "WAITING", no "TIMEOUT").
#include <solvarin/support.hpp>

#include <array>

namespace py = pybind11;

namespace {

constexpr std::array<const char *, 12> kStatuses = {
    "SERVICE_QUEUING", "SERVICE_PENDING", "HOST_DOWNLOADED",                      //
    "WAITING", "RUNNING", "COMPLETE", "CANCELING", "CANCELED", "ERROR", "TIMEOUT",  //
    "HIDDEN", "SHOW"};

constexpr std::array<const char *, 10> kListed = {
    "SERVICE_QUEUING", "SERVICE_PENDING", "HOST_DOWNLOADED", "RUNNING", "COMPLETE",
    "CANCELING",       "CANCELED",        "ERROR",           "HIDDEN",  "SHOW"};

}  // namespace

SOLVARIN_MODULE(job_run_status, m) {
  for (const char *name : kStatuses) m.attr(name) = name;
  py::list listed;
  for (const char *name : kListed) listed.append(m.attr(name));
  m.attr("job_run_status_list") = listed;
}
