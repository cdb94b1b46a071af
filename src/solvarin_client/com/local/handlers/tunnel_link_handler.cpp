// The local server's /tunnel/ paths: local mode has no on-site server, so no tunnel link is
// listed and none can be created or deleted.
#include <solvarin/support.hpp>

#include "handler.hpp"

#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;

namespace {

// Each path is paired with the name of the module function that answers it. Paths match as whole
// texts, so "/tunnel/list_links/" finds nothing. A route added here also needs a function of that
// name defined on the module, or its request raises an AttributeError.
const std::vector<handlers::Route> kRoutes = {
    {"/tunnel/list_links", "_list_links"},
    {"/tunnel/create_link", "_create_link"},
    {"/tunnel/delete_link", "_delete_link"},
};

py::dict refusal() { return handlers::error("本地模式不支持 Tunnel Link，请连接 OnsiteServer"); }

}  // namespace

SOLVARIN_MODULE(tunnel_link_handler, m) {
  m.doc() = "The local server's /tunnel/ paths: no tunnel links.";
  py::dict table;
  for (const auto &route : kRoutes) table[route.path] = py::str(support::intern(route.function));
  support::def(
      m, "handle",
      [m, table](py::object api, py::object post_data) -> py::object {
        support::require_exact(api, &PyUnicode_Type, "api");
        support::require_exact(post_data, &PyDict_Type, "post_data");
        // The name is a borrowed reference, kept alive by the table the lambda captured.
        PyObject *name = PyDict_GetItemWithError(table.ptr(), api.ptr());
        if (!name) {
          // A null result means either an absent path or a failed lookup; only the pending
          // exception tells them apart.
          if (PyErr_Occurred()) throw py::error_already_set();
          return handlers::error(py::str("本地模式不支持: ") + api);
        }
        // The function is looked up on the module at each call, so replacing the module's
        // attribute changes which function answers.
        py::object answer = m.attr(name)(post_data);
        // None passes as well as a dict; any other answer is checked under the function's name.
        if (!answer.is_none() && !PyDict_Check(answer.ptr())) {
          support::require_exact(answer, &PyDict_Type, PyUnicode_AsUTF8(name));
        }
        return answer;
      },
      "Answers one /tunnel/ request: an empty list, or a refusal.", py::arg("api"),
      py::arg("post_data"));
  handlers::def_route(
      m, "_list_links",
      [](const py::dict &) {
        py::dict data;
        data["items"] = py::list();
        data["total"] = 0;
        return handlers::ok(data);
      },
      "No tunnel links in local mode.");
  handlers::def_route(
      m, "_create_link", [](const py::dict &) { return refusal(); },
      "Refused: links need an on-site server.");
  handlers::def_route(
      m, "_delete_link", [](const py::dict &) { return refusal(); },
      "Refused: links need an on-site server.");
}
