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
        return py::make_tuple(value, reading.peak(), reading.limit(), reading.passed());
      },
      py::arg("text"), py::arg("then") = py::none(), py::arg("limit") = py::none());
  // What the walk finds in a pickle stream: (the reader it needs, the objects its keys'
  // hashes visit, the comparisons of keys sharing a hash, the hash it works out for the
  // stream's value or None).
  support::def(
      m, "walk",
      [](py::bytes data) {
        const std::string bytes = data;
        const plain_pickle::Walked walked = plain_pickle::walk_stream(
            reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
            plain_pickle::python_hashes::hashes_match_interpreter());
        const char *names[] = {"plain", "building", "truncated", "too deep"};
        return py::make_tuple(names[static_cast<int>(walked.stream)], walked.hashing,
                              walked.colliding,
                              walked.top_known ? py::object(py::int_(walked.top_hash))
                                               : py::object(py::none()));
      },
      py::arg("data"));
  m.attr("WORK_FACTOR") = plain_pickle::kWorkFactor;
  m.attr("WORK_CONSTANT") = plain_pickle::kWorkConstant;
  m.attr("FACTOR") = plain_pickle::kBudgetFactor;
  m.attr("CONSTANT") = plain_pickle::kBudgetConstant;
  m.attr("MAX_NESTING") = plain_pickle::kMaxNesting;
}
