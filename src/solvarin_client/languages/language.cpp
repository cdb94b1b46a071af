// The base of every interface language: a language code and the message templates by key.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

SOLVARIN_MODULE(language, m) {
  support::ClassBuilder(m, "Language")
      .doc("An interface language: its code and, in msg_t, the template of each message key.")
      .def(
          "__init__",
          [](py::object self, py::object language_code) {
            self.attr("language_code") = language_code;
            self.attr("msg_t") = py::dict();
          },
          py::arg("language_code"))
      .finish();
}
