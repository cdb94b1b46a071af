// A module whose body fails: the importer must see the body's own exception.
#include <solvarin/support.hpp>

namespace py = pybind11;

SOLVARIN_MODULE(failing_body, m) {
  m.attr("partial") = 1;
  if (!py::module_::import("os").attr("environ").attr("get")("PROBE_FAIL_WITH_CPP").is_none()) {
    throw py::key_error("from a C++ exception");
  }
  solvarin::support::raise(PyExc_LookupError, "body failed on purpose");
}
