// What the parts of the plugin centre app share: the module's own names read per call,
// argument checks, the error forms of the routes, and the functions one part offers the
// others.
#pragma once

#include <solvarin/support.hpp>

#include <string>

namespace solvarin::plugin_hub {

namespace py = pybind11;
namespace support = solvarin::support;
using namespace py::literals;

inline constexpr const char *kModule =
    "solvarin_client.plugin.built_in.builtin_solvarin_plugin_center.plugin_center_utility."
    "plugin_hub_app";

// A name of this module (an import of its own, a function, a cache), read at every call so
// that a rebinding takes effect at once.
inline py::object mod(const char *name) { return support::module_attr(kModule, name); }
inline void set_mod(const char *name, py::handle value) {
  py::module_::import(kModule).attr(name) = value;
}

// The plugin manager, used through its class.
inline py::object manager() { return mod("PluginManager"); }

inline py::object os_path(const char *name) { return mod("os").attr("path").attr(name); }

[[noreturn]] inline void fail(py::handle text) { support::raise(PyExc_RuntimeError, text); }
[[noreturn]] inline void fail(const char *text) { fail(py::str(text)); }

inline py::object get(py::handle d, const char *key) { return d.attr("get")(key); }
inline py::object get(py::handle d, const char *key, py::handle fallback) {
  return d.attr("get")(key, fallback);
}
// `d.get(key) or fallback`
inline py::object get_or(py::handle d, const char *key, py::object fallback) {
  py::object value = get(d, key);
  return support::truth(value) ? value : fallback;
}

inline void text_arg(py::handle v, const char *name) {
  support::require_exact(v, &PyUnicode_Type, name);
}
inline void dict_arg(py::handle v, const char *name) {
  support::require_exact(v, &PyDict_Type, name);
}
inline void list_arg(py::handle v, const char *name) {
  support::require_exact(v, &PyList_Type, name);
}

inline py::str strip(py::handle text) { return text.attr("strip")(); }
inline bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }
inline bool empty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) == 0; }

// Raises what the module's HTTPException (fastapi's) gives for (status, detail). The name is
// read at the call, so whatever it is rebound to is what is raised; a value that is no
// exception raises TypeError("exceptions must derive from BaseException"), as `raise` does.
[[noreturn]] inline void http_error(int status, py::handle detail) {
  support::reraise(mod("HTTPException")(status, detail));
}

// Runs `body`; an HTTP answer passes unchanged, any other Exception is answered
// HTTPException(400, str(e)) raised from e (cause and context e, as `raise ... from e` in
// the handler sets them). The chain is set through the checked calls: the answer may be
// anything the rebound name returns.
template <typename Body>
py::object guarded(Body &&body) {
  static_assert(support::owned_result<decltype(body())>);
  try {
    return body();
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception) || support::matches(caught, mod("HTTPException"))) throw;
    py::object cause = support::exception_value(caught);
    support::HandlingScope handling(caught);  // what fails from here chains to `cause`
    py::object answer = mod("HTTPException")(400, py::str(cause));
    support::set_exception_context(answer, cause);
    support::set_exception_cause(answer, cause);
    support::reraise(answer);
  }
}

// --- versions.cpp ----------------------------------------------------------------------
void define_versions(py::module_ &m);
// The routes' body: GET /api/plugins/{package_id}/versions.
py::object list_versions_route(py::object package_id);

// --- wheels.cpp ------------------------------------------------------------------------
void define_wheels(py::module_ &m);

// --- catalogue.cpp ---------------------------------------------------------------------
void define_catalogue(py::module_ &m);
py::object list_plugins_route(py::object keyword, py::object page, py::object page_size);

// --- downloads.cpp ---------------------------------------------------------------------
void define_downloads(py::module_ &m);
py::object download_link_route(py::object package_id, py::object version_id);
py::object install_plugin_route(py::object package_id, py::object version_id);
py::object uninstall_plugin_route(py::object body);
py::object pip_install_route(py::object package_id, py::object version_id);
py::object mount_route(py::object package_id, py::object body);

// --- icons.cpp -------------------------------------------------------------------------
void define_icons(py::module_ &m);
py::object package_icon_route(py::object package_id, py::object icon_path);

// --- settings.cpp ----------------------------------------------------------------------
py::object get_config_route();
py::object save_config_route(py::object body);
py::object list_organizations_route();

// --- app.cpp ---------------------------------------------------------------------------
void define_app(py::module_ &m);

}  // namespace solvarin::plugin_hub
