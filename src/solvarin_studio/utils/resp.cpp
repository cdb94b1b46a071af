// The studio's reply envelope: Resp(data, msg="", status=0)() gives
// {"status", "msg", "lang", "vers", "data"}, the language asked for anew at every call.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

SOLVARIN_MODULE(resp, m) {
  support::import_names(m, "solvarin_client.utils.local", {"get_default_language"});
  // The version is the package's at the time this module loads, as an import would bind it.
  py::object version = support::import_name("solvarin_client", "__VERSION__");
  py::dict ns = m.attr("__dict__");

  support::ClassBuilder(m, "Resp")
      .def(
          "__init__",
          [](py::object self, py::object data, py::object msg, py::object status) {
            py::dict fields = support::instance_dict(self);
            fields["data"] = data;
            fields["msg"] = msg;
            fields["status"] = status;
          },
          py::arg("data"), py::arg("msg") = "", py::arg("status") = 0)
      .def(
          "__call__",
          [ns, version](py::object self, py::args, py::kwargs) {
            py::dict envelope;
            envelope["status"] = self.attr("status");
            envelope["msg"] = self.attr("msg");
            envelope["lang"] = support::global(ns, "get_default_language")();
            envelope["vers"] = version;
            envelope["data"] = self.attr("data");
            return envelope;
          })
      .finish();
}
