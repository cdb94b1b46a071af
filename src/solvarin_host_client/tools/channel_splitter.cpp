// Splits a channel name into its leading letters-and-digits name and the rest.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// The pattern is matched by Python's own `re` (Unicode digits; "." stops at a line feed).
constexpr const char *kPattern = "([a-zA-Z]+\\d+)(.*)";

py::object channel_splitter(py::handle ns, py::handle channel) {
  support::require_exact(channel, &PyUnicode_Type, "channel");
  py::object match = support::global(ns, "re").attr("match")(kPattern, channel);
  if (match.is_none()) {
    support::raise(PyExc_RuntimeError,
                   py::str("Cannot parse channel ") + py::reinterpret_borrow<py::str>(channel));
  }
  return py::make_tuple(match.attr("group")(1), match.attr("group")(2));
}

}  // namespace

SOLVARIN_MODULE(channel_splitter, m) {
  m.attr("re") = py::module_::import("re");
  m.attr("Tuple") = py::module_::import("typing").attr("Tuple");
  py::object ns = m.attr("__dict__");
  py::object function = support::def_fast(
      m, "channel_splitter", {"channel"}, 1,
      [ns](const py::handle *args) { return channel_splitter(ns, args[0]); },
      py::str("channel_splitter(str channel: str) -> Tuple[str, str]\n\nChannel splitter."));
  py::dict annotations;
  annotations["channel"] = "str";
  annotations["return"] = "Tuple[str, str]";
  function.attr("__annotations__") = annotations;
}
