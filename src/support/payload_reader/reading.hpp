// What the parts of the payload reader share: its budget and its refusals. Private to the
// toolkit.
#pragma once

#include "charges.hpp"
#include "solvarin/support/payload_reader.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace solvarin::support::payload {

namespace py = pybind11;

// `made`, or the error the call that returned null set.
inline PyObject *checked(PyObject *made) {
  if (!made) throw py::error_already_set();
  return made;
}

// The name of `value`'s type, as the library's refusals give it.
inline std::string type_name(PyObject *value) {
  py::object name = py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value))).attr("__name__");
  return py::str(name);
}

// pickle.UnpicklingError, the class of every refusal.
py::object unpickling_error();

// pickle.UnpicklingError with `text`.
[[noreturn]] void refuse(py::handle text);
[[noreturn]] void refuse(const std::string &text);

// The memory one reading holds and the work its keys take, against their limits.
struct Budget {
  const PayloadLimits *limits = nullptr;
  std::uint64_t decoded = 0;
  std::uint64_t limit = 0;
  std::uint64_t held = 0;
  std::uint64_t peak = 0;
  std::uint64_t work = 0;
  std::uint64_t work_limit = 0;

  [[gnu::always_inline]] void charge(std::uint64_t bytes) {
    held = plus(held, bytes);
    if (held > peak) peak = held;
    if (held > limit) [[unlikely]] refuse_payload_budget(*limits, decoded);
  }
  void release(std::uint64_t bytes) { held = bytes > held ? 0 : held - bytes; }
  void charge_work(std::uint64_t steps) {
    work = plus(work, steps);
    if (work > work_limit) refuse_work();
  }
  [[noreturn]] void refuse_work() const;
  [[noreturn]] static void refuse_nesting();
  // `levels`, refused past kMostNesting.
  static std::uint32_t nesting(std::uint64_t levels) {
    if (levels > kMostNesting) [[unlikely]] refuse_nesting();
    return static_cast<std::uint32_t>(levels);
  }
};

// --- the nesting walk (nesting.cpp) ----------------------------------------------------------

// How many levels pickle's writer recurses over `root` (kMostNesting and more refused), each
// object visited once (its first naming, as the writer's memo), each visit charged as work,
// and what `others` hold that `root` does not; a cycle of references through one of numpy's
// objects (an array, a dtype, a scalar) is refused, since they take no part in the collector's
// cycles. Iterative.
std::uint32_t walk_nesting(Budget &budget, PyObject *root, const std::vector<PyObject *> &others = {});
// The refusal of such a cycle.
[[noreturn]] void refuse_cycle();

// --- numpy's forms (numpy_forms.cpp) -----------------------------------------------------

// The object an allowed numpy global names (numpy.ndarray, numpy.dtype,
// numpy.core.multiarray._reconstruct and scalar, numpy.core.numeric._frombuffer), imported
// as pickle's find_class would; null for another name.
py::object numpy_global(const std::string &module, const std::string &name);

enum class NumpyCall { none, ndarray, dtype, reconstruct, scalar, frombuffer };
// Whether `value` is one of numpy's objects that holds others: an array or scalar of a dtype
// holding objects, or a dtype.
bool is_array_of_objects(PyObject *value);
// Which of numpy's globals `callee` is (numpy_global's objects, compared by identity).
NumpyCall numpy_call_of(py::handle callee);

// The call `kind(*args)` of numpy's form, made by the reader with its arguments checked.
py::object numpy_call(Budget &budget, NumpyCall kind, py::handle args);

bool is_exact_ndarray(py::handle value);
bool is_dtype(py::handle value);
bool is_numpy_scalar(py::handle value);
// numpy ready to be used (imported once per process, by the first reading that needs it).
void import_numpy();

// BUILD of an array or dtype the payload has just made and nothing holds: the new object
// made from `state` in the form numpy writes, which takes the place of `target`.
py::object build_array(Budget &budget, py::handle state);
py::object build_dtype(Budget &budget, py::handle target, py::handle state);

}  // namespace solvarin::support::payload
