// The local server's single entry: picks the handler module of a path's area, loads it on
// first use and returns its reply untouched. It holds no state and loads nothing at import.
#include <solvarin/support.hpp>

#include <cstring>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

struct Area {
  const char *prefix;
  const char *handler;  // nullptr: refused by the router itself
};

// Tested in this order; the first prefix that matches decides.
constexpr Area kAreas[] = {
    {"/user/", "account_handler"},
    {"/device/", "instrument_handler"},
    {"/space/", "space_request_handler"},
    {"/job_run/", "job_run_handler"},
    {"/result_cache/", "chunk_cache_handler"},
    {"/org/", "organization_handler"},
    {"/tunnel/", "tunnel_link_handler"},
    {"/cloud_pairing/", nullptr},
    {"/oss/", "resource_handler"},
    {"/minio/", "object_store_handler"},
    {"/command/", "cmd_handler"},
    {"/file/", "doc_handler"},
};

constexpr const char *kPackage = "solvarin_client.com.local.handlers.";

py::dict not_implemented(py::object api) {
  support::require_exact(api, &PyUnicode_Type, "api");
  py::dict answer;
  answer["status"] = "error";
  answer["msg"] = py::str("本地模式暂不支持: ") + api;
  return answer;
}

// The handler module, imported now (a module already loaded is found in sys.modules).
py::object handler_module(const py::module_ &m, const char *name) {
  std::string dotted = std::string(kPackage) + name;
  PyObject *loaded = PyImport_GetModule(py::str(dotted).ptr());
  if (loaded) {
    py::object module = py::reinterpret_steal<py::object>(loaded);
    // None is the mark of a blocked import, and a module still initialising (another thread
    // importing it) must be waited for: both go through the import machinery, which raises
    // the one and waits for the other, as importlib's own check of sys.modules does.
    if (!module.is_none()) {
      py::object spec = support::getattr_or(module, "__spec__", py::none());
      if (spec.is_none() ||
          !support::truth(support::getattr_or(spec, "_initializing", py::bool_(false)))) {
        return module;
      }
    }
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return m.attr("importlib").attr("import_module")(dotted);
}

py::object local_dispatch(const py::module_ &m, py::object api, py::object post_data,
                          py::object token) {
  support::require_exact(api, &PyUnicode_Type, "api");
  support::require_exact_or_none(post_data, &PyDict_Type, "post_data");
  (void)support::truth(token);  // local mode checks no token
  py::object body = post_data;
  if (body.is_none() || PyDict_GET_SIZE(body.ptr()) == 0) body = py::dict();

  Py_ssize_t length = 0;
  const char *path = PyUnicode_AsUTF8AndSize(api.ptr(), &length);
  if (!path) throw py::error_already_set();
  for (const Area &area : kAreas) {
    const size_t prefix_length = std::strlen(area.prefix);
    if (static_cast<size_t>(length) < prefix_length ||
        std::memcmp(path, area.prefix, prefix_length) != 0) {
      continue;
    }
    if (!area.handler) {
      py::dict answer;
      answer["status"] = "error";
      answer["msg"] = "本地模式不支持，请连接至 OnsiteServer。";
      return answer;
    }
    py::object answer = handler_module(m, area.handler).attr("handle")(api, body);
    if (!answer.is_none() && !PyDict_Check(answer.ptr())) {
      support::require_exact(answer, &PyDict_Type, "handle");
    }
    return answer;
  }
  return m.attr("_not_implemented")(api);
}

}  // namespace

SOLVARIN_MODULE(local_router, m) {
  m.doc() = "The local server: answers every service path in-process, through the handler "
            "module of its area.";
  m.attr("importlib") = py::module_::import("importlib");
  support::def(m, "_not_implemented", &not_implemented,
               "The reply for a path under none of the local areas.", py::arg("api"));
  support::def(
      m, "local_dispatch",
      [m](py::object api, py::object post_data, py::object token) {
        return local_dispatch(m, api, post_data, token);
      },
      "Answers one service request in the local mode: the reply of the handler of the path's "
      "area, or the router's own refusal.",
      py::arg("api"), py::arg("post_data") = py::none(), py::arg("token") = true);
}
