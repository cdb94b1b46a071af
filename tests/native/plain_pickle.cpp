// Exposes the direct line's result reader to the tests: what it reads and what that
// allocates.
#include <solvarin/support.hpp>

#include "../../src/solvarin_host_client/plain_pickle.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace plain_pickle = solvarin::host::plain_pickle;

SOLVARIN_MODULE(plain_pickle, m) {
  // (the value, bytes allocated reading it, the payload's budget); then(value), when given,
  // runs within the same count and its result takes the value's place; `limit` replaces
  // the budget of the count (the charges keep the payload's).
  support::def(
      m, "read",
      [](py::object text, py::object then, py::object limit) {
        auto reading = limit.is_none() ? plain_pickle::Reading(text)
                                       : plain_pickle::Reading(text, limit.cast<std::uint64_t>());
        py::object value = reading.load();
        if (!then.is_none()) value = reading.then([&] { return then(value); });
        return py::make_tuple(value, reading.allocated(), reading.limit());
      },
      py::arg("text"), py::arg("then") = py::none(), py::arg("limit") = py::none());
  m.attr("FACTOR") = plain_pickle::kBudgetFactor;
  m.attr("CONSTANT") = plain_pickle::kBudgetConstant;
  m.attr("MAX_NESTING") = plain_pickle::kMaxNesting;
}
