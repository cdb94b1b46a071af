// The waveform package: the six classes of the pulse model under the package's name.
//
// They are looked up on first use (module __getattr__), so importing the registry alone
// loads neither the model nor the gate set it draws on.
#include <solvarin/support.hpp>

#include <array>
#include <string_view>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModelModule = "solvarin_client.waveform.waveform";
constexpr std::array<std::string_view, 6> kClasses = {"WaveBase",    "Sequence", "Waveform",
                                                      "WavePackage", "WaveGate", "WaveCircuit"};

py::object package_getattr(py::str name) {
  const std::string text = name;
  for (std::string_view cls : kClasses) {
    if (cls == text) return support::module_attr(kModelModule, text.c_str());
  }
  PyErr_Format(PyExc_AttributeError, "module 'solvarin_client.waveform' has no attribute '%U'",
               name.ptr());
  throw py::error_already_set();
}

py::list package_dir(py::module_ m) {
  py::list names(py::dict(m.attr("__dict__")).attr("keys")());
  for (std::string_view cls : kClasses) {
    py::str entry(cls.data(), cls.size());
    if (!names.contains(entry)) names.append(entry);
  }
  names.attr("sort")();
  return names;
}

}  // namespace

SOLVARIN_MODULE(waveform, m) {
  py::list all;
  for (std::string_view cls : kClasses) all.append(py::str(cls.data(), cls.size()));
  m.attr("__all__") = all;
  support::def(m, "__getattr__", &package_getattr,
               "The classes of the pulse model, loaded on first use.", py::arg("name"));
  py::module_ self = m;
  support::def(
      m, "__dir__", [self]() { return package_dir(self); },
      "The package's names, the lazily loaded classes included.");
}
