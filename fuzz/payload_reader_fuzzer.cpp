// libFuzzer's target over the payload reader: each input is read as the direct line's server
// reads an upload (support::read_payload within the server's limits), in an interpreter
// embedded once, with numpy imported before the first input.
//
// Besides what the sanitizers and a crash show, the target stops (abort) when
// - the reading takes more processor time than the payload's work bound: 1 s below 1 MiB,
//   1 s a MiB above, allowed kWorkMargin times over (the sanitizers' build is slower; a
//   loaded machine slows processor time too);
// - the reader reads an input into another value than pickle.loads with the allow-list
//   (tests/tools/payload_reference.py) reads it, type for type, value for value and share for
//   share (a reference that fails on the value's depth itself, RecursionError or MemoryError,
//   or whose memo would pass the bound of bounded_reference_loads, is no verdict);
// - the reader refuses with another class than pickle.UnpicklingError and than the class the
//   reference raises for the same bytes;
// - a refusal comes without its exception, or as SystemError (a C API call left in error), or
//   as a C++ exception (which a binding turns into RuntimeError).
// SOLVARIN_FUZZ_COMPARE=0 in the environment leaves the two comparisons out (crashes and
// the sanitizers' findings only).
#include <Python.h>

#include <solvarin/support.hpp>
#include <solvarin/support/payload_reader.hpp>

#include "solvarin_host_client/plain_pickle.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

namespace py = pybind11;

namespace {

struct Reference {
  py::object loads;       // reference_loads(data)
  py::object difference;  // difference(a, b): None or text
  py::object unpickling_error;
  py::object tolerated;   // the reference's failures that give no verdict
};

Reference *reference = nullptr;
bool compare = true;

// The sanitizers' build runs the reader several times slower.
#ifdef SOLVARIN_FUZZ_SANITIZED
constexpr double kWorkMargin = 6.0;
#else
constexpr double kWorkMargin = 1.5;
#endif

double processor_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double work_bound(std::size_t size) {
  return std::max(1.0, double(size) / double(1 << 20)) * kWorkMargin;
}

[[noreturn]] void stop(const char *what, const std::string &detail) {
  std::fprintf(stderr, "\n== payload reader fuzz: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string described(const py::error_already_set &error) {
  return py::str(error.type()).cast<std::string>() + ": " + error.what();
}

// What the reference makes of `data`: its value, or null with its exception in `failure`.
py::object reference_read(const py::bytes &data, py::object &failure) {
  try {
    return reference->loads(data);
  } catch (py::error_already_set &error) {
    failure = error.value();
    return py::object();
  }
}

void check_value(const py::bytes &data, const py::object &value) {
  py::object failure;
  py::object expected = reference_read(data, failure);
  if (!expected) {
    if (PyObject_IsInstance(failure.ptr(), reference->tolerated.ptr()) == 1) return;
    stop("the reader reads what the reference refuses", py::repr(failure).cast<std::string>());
  }
  try {
    py::object found = reference->difference(expected, value);
    if (!found.is_none()) stop("the reader reads otherwise than the reference",
                               found.cast<std::string>());
  } catch (py::error_already_set &error) {
    if (!error.matches(reference->tolerated)) stop("the comparison failed", described(error));
  }
}

void check_refusal(const py::bytes &data, py::error_already_set &error) {
  if (error.matches(PyExc_SystemError)) stop("a refusal as SystemError", described(error));
  if (error.matches(reference->unpickling_error)) return;
  py::object failure;
  py::object expected = reference_read(data, failure);
  if (expected) stop("the reader refuses with another class what the reference reads",
                     described(error));
  if (PyObject_IsInstance(failure.ptr(), reference->tolerated.ptr()) == 1) return;
  if (!PyObject_TypeCheck(failure.ptr(), reinterpret_cast<PyTypeObject *>(error.type().ptr()))) {
    stop("the reader refuses with another class than the reference",
         described(error) + "\nthe reference: " + py::repr(failure).cast<std::string>());
  }
}

void check_time(std::size_t size, double started) {
  const double seconds = processor_seconds() - started;
  if (seconds > work_bound(size)) {
    stop("the reading passed its work bound",
         std::to_string(seconds) + " s of processor time for " + std::to_string(size) +
             " bytes, the bound " + std::to_string(work_bound(size)) + " s");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *setting = std::getenv("SOLVARIN_FUZZ_COMPARE");
  compare = !(setting && std::strcmp(setting, "0") == 0);
  Py_InitializeEx(0);
  try {
    py::module_::import("sys").attr("path").attr("insert")(0, SOLVARIN_REFERENCE_DIR);
    py::module_::import("numpy");
    py::module_ tools = py::module_::import("payload_reference");
    py::module_ builtins = py::module_::import("builtins");
    reference = new Reference{tools.attr("bounded_reference_loads"), tools.attr("difference"),
                              py::module_::import("pickle").attr("UnpicklingError"),
                              py::make_tuple(builtins.attr("RecursionError"),
                                             builtins.attr("MemoryError"))};
  } catch (py::error_already_set &error) {
    stop("the interpreter is not ready", described(error));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  static const solvarin::support::PayloadLimits limits = solvarin::host::plain_pickle::limits();
  py::bytes data(reinterpret_cast<const char *>(bytes), size);
  try {
    const double started = processor_seconds();
    py::object value;
    try {
      value = solvarin::support::read_payload(data, limits);
    } catch (...) {
      check_time(size, started);
      throw;
    }
    check_time(size, started);
    if (!value) stop("a reading without a value", "");
    if (compare) check_value(data, value);
  } catch (py::error_already_set &error) {
    if (compare) check_refusal(data, error);
  } catch (const std::exception &error) {
    // What a binding turns into RuntimeError (or another builtin error), never
    // pickle.UnpicklingError.
    if (compare) stop("the reader refuses with a C++ exception", error.what());
  }
  if (PyErr_Occurred()) {
    PyErr_Print();
    stop("an exception left set after the reading", "");
  }
  return 0;
}
