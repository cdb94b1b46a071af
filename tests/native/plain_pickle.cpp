// Exposes the direct line's result reader to the tests: what it reads, the most it held and
// the work its keys took.
#include <solvarin/support.hpp>

#include "../../src/solvarin_host_client/plain_pickle.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace plain_pickle = solvarin::host::plain_pickle;

SOLVARIN_MODULE(plain_pickle, m) {
  // (the value, the most the reading held, the payload's budget, the steps its keys took);
  // then(value), when given, runs after the measure of what Result.deserialize copies and its
  // result takes the value's place; `factor`, when given, replaces the budget's factor and
  // lifts its ceiling (for measuring).
  support::def(
      m, "read",
      [](py::object text, py::object then, py::object factor) {
        support::PayloadLimits limits = plain_pickle::limits();
        if (!factor.is_none()) {
          limits.budget_factor = factor.cast<std::uint64_t>();
          limits.ceiling = ~std::uint64_t(0);
        }
        plain_pickle::Reading reading(text, limits);
        py::object value = reading.load();
        if (!then.is_none()) value = reading.then(value, [&] { return then(value); });
        const support::PayloadFigures &figures = reading.figures();
        return py::make_tuple(value, figures.peak, figures.budget, figures.work);
      },
      py::arg("text"), py::arg("then") = py::none(), py::arg("factor") = py::none());
  m.attr("WORK_FACTOR") = plain_pickle::kWorkFactor;
  m.attr("WORK_CONSTANT") = plain_pickle::kWorkConstant;
  m.attr("FACTOR") = plain_pickle::kBudgetFactor;
  m.attr("CONSTANT") = plain_pickle::kBudgetConstant;
  m.attr("CEILING") = plain_pickle::kBudgetCeiling;
}
