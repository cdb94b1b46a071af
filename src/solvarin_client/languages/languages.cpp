// The interface-language codes that the catalogue can serve.
#include <solvarin/support.hpp>

namespace py = pybind11;

SOLVARIN_MODULE(languages, m) {
  py::list codes;
  codes.append("cn");
  codes.append("en");
  m.attr("LANGUAGES") = codes;
}
