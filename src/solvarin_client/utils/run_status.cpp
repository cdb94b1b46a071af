// Job-run status names, and the mapping of status words from the local database and
// older records onto them.
#include <solvarin/support.hpp>

#include <array>
#include <string_view>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// Each name becomes a module attribute holding its own text, and this order is the order of
// `__RUN_STATUS__`.
constexpr std::array<const char *, 12> kStatuses = {
    "SERVICE_QUEUING", "SERVICE_PENDING", "HOST_DOWNLOADED",                      //
    "WAITING", "RUNNING", "COMPLETE", "CANCELING", "CANCELED", "ERROR", "TIMEOUT",  //
    "HIDDEN", "SHOW"};

struct LegacyWord {
  std::string_view word;
  const char *status;
};
// Words must be upper case here, because the lookup compares them with text already stripped and
// upper-cased.
constexpr std::array<LegacyWord, 4> kLegacyWords = {{
    {"FINISHED", "COMPLETE"},
    {"DONE", "COMPLETE"},
    {"FAILED", "ERROR"},
    {"CANCELLED", "CANCELED"},
}};

// None and blank text give the empty text; a word without a legacy entry comes back upper-cased,
// not refused. " done " becomes "DONE", then "COMPLETE", while "paused" yields "PAUSED".
py::str normalize_job_run_status(py::object status) {
  if (status.is_none()) return py::str("");
  support::require_exact(status, &PyUnicode_Type, "status");
  // str.strip() and str.upper() keep Python's notion of white space and case.
  py::str word = status.attr("strip")();
  if (py::len(word) == 0) return word;
  word = word.attr("upper")();
  Py_ssize_t size = 0;
  // The buffer belongs to `word`, which must stay alive and unassigned while `text` views it. A
  // lone surrogate cannot be encoded and raises.
  const char *utf8 = PyUnicode_AsUTF8AndSize(word.ptr(), &size);
  if (!utf8) throw py::error_already_set();
  const std::string_view text(utf8, static_cast<size_t>(size));
  for (const auto &legacy : kLegacyWords) {
    if (legacy.word == text) return py::str(legacy.status);
  }
  return word;
}

}  // namespace

SOLVARIN_MODULE(run_status, m) {
  py::list all;
  for (const char *name : kStatuses) {
    m.attr(name) = name;
    all.append(m.attr(name));
  }
  m.attr("__RUN_STATUS__") = all;
  support::def(m, "normalize_job_run_status", &normalize_job_run_status, py::arg("status"));
}
