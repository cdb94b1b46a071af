// The local server's single entry: picks the handler module of a path's area, loads it on
// first use and returns its reply untouched. It holds no state and loads nothing at import.
#include <solvarin/support.hpp>

#include "store_fork.hpp"

#include <string>
#include <string_view>

namespace py = pybind11;
namespace support = solvarin::support;
namespace local = solvarin::local;

namespace {

struct Area {
  std::string_view prefix;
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
constexpr size_t kAreaCount = sizeof(kAreas) / sizeof(kAreas[0]);

// Each area's handler module as sys.modules holds it (made at load, kept for the process).
support::SysModule *handlers[kAreaCount] = {};

void make_handler_modules() {
  for (size_t i = 0; i < kAreaCount; ++i) {
    if (kAreas[i].handler && !handlers[i]) {
      handlers[i] = new support::SysModule((std::string(kPackage) + kAreas[i].handler).c_str());
    }
  }
}

// The area of `path` (exactly a str), or kAreaCount for none. The path object met last is
// kept (a reference, so no other object takes its address) with its area: a caller passing
// the same str again is routed without reading its text.
size_t area_of(py::handle path) {
  static PyObject *last_path = nullptr;
  static size_t last_area = kAreaCount;
  if (path.ptr() == last_path) return last_area;
  Py_ssize_t length = 0;
  const char *text = PyUnicode_AsUTF8AndSize(path.ptr(), &length);
  if (!text) throw py::error_already_set();
  const std::string_view view(text, static_cast<size_t>(length));
  size_t found = kAreaCount;
  for (size_t i = 0; i < kAreaCount; ++i) {
    const std::string_view prefix = kAreas[i].prefix;
    // Every prefix is "/" and a name: its first letter rules most out at once.
    if (view.size() >= prefix.size() && view[1] == prefix[1] &&
        view.substr(0, prefix.size()) == prefix) {
      found = i;
      break;
    }
  }
  PyObject *old = last_path;
  last_path = Py_NewRef(path.ptr());
  last_area = found;
  Py_XDECREF(old);
  return found;
}

py::dict not_implemented(py::object api) {
  support::require_exact(api, &PyUnicode_Type, "api");
  py::dict answer;
  answer["status"] = "error";
  answer["msg"] = py::str("本地模式暂不支持: ") + api;
  return answer;
}

// The handler module, imported now (a module already loaded is found in sys.modules).
//
// Loading a handler counts as store work (it leads to the store, and a handler may touch the
// store as it loads): a fork waits for loads in progress and holds new ones back, as it does
// the store's own work. A child forked while another thread was loading a handler would find
// the module in sys.modules still initialising, its import lock owned by a thread the child
// does not have, and wait in the import machinery for ever; such a child is refused the store
// at once, before the look-up.
py::object handler_module(const py::module_ &m, support::SysModule &slot) {
  if (py::handle module = slot.current()) return py::reinterpret_borrow<py::object>(module);
  local::refuse_in_unquiet_child();
  local::StoreWork loading;
  PyObject *loaded = PyImport_GetModule(slot.name().ptr());
  if (loaded) {
    py::object module = py::reinterpret_steal<py::object>(loaded);
    // None is the mark of a blocked import, and a module still initialising (another thread
    // importing it) must be waited for: both go through the import machinery, which raises
    // the one and waits for the other, as importlib's own check of sys.modules does.
    if (!module.is_none() && !support::module_initialising(module)) {
      slot.keep(module);
      return module;
    }
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return m.attr("importlib").attr("import_module")(slot.name());
}

py::object local_dispatch(const py::module_ &m, py::handle api, py::handle post_data,
                          py::handle token) {
  support::require_exact(api, &PyUnicode_Type, "api");
  support::require_exact_or_none(post_data, &PyDict_Type, "post_data");
  (void)support::truth(token);  // local mode checks no token
  py::object body = py::reinterpret_borrow<py::object>(post_data);
  if (body.is_none() || PyDict_GET_SIZE(body.ptr()) == 0) body = py::dict();

  const size_t area = area_of(api);
  if (area == kAreaCount) return m.attr("_not_implemented")(api);
  if (!kAreas[area].handler) {
    py::dict answer;
    answer["status"] = "error";
    answer["msg"] = "本地模式不支持，请连接至 OnsiteServer。";
    return answer;
  }
  using namespace support::literals;
  py::object handle = support::module_get(handler_module(m, *handlers[area]), "handle"_n);
  // A handler's own `handle` (a fast function) has its body run in place.
  PyObject *args[] = {api.ptr(), body.ptr()};
  py::object answer = support::call_fast(handle, args, 2);
  if (!answer.is_none() && !PyDict_Check(answer.ptr())) {
    support::require_exact(answer, &PyDict_Type, "handle");
  }
  return answer;
}

}  // namespace

SOLVARIN_MODULE(local_router, m) {
  m.doc() = "The local server: answers every service path in-process, through the handler "
            "module of its area.";
  m.attr("importlib") = py::module_::import("importlib");
  make_handler_modules();
  support::def(m, "_not_implemented", &not_implemented,
               "The reply for a path under none of the local areas.", py::arg("api"));
  support::FastSignature signature{"local_dispatch", {"api", "post_data", "token"}, 1};
  signature.default_texts = {"None", "True"};
  m.attr("local_dispatch") = support::make_fast_function(
      {"local_dispatch", "local_dispatch", py::str(m.attr("__name__"))},
      std::move(signature),
      [m](const py::handle *bound) {
        return local_dispatch(m, bound[0], bound[1] ? bound[1] : py::handle(Py_None),
                              bound[2] ? bound[2] : py::handle(Py_True));
      },
      py::str("Answers one service request in the local mode: the reply of the handler of the "
              "path's area, or the router's own refusal."));
}
