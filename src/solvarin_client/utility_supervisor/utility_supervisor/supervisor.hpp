// What the parts of the utility supervisor share: the module handle, the two classes as the
// module holds them now, and the small Python-level helpers the parts use.
#pragma once

#include <solvarin/support.hpp>

namespace solvarin::utility_supervisor_module {

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

inline constexpr const char *kModule = "solvarin_client.utility_supervisor.utility_supervisor";

// The module object, kept for the life of the process once the module has loaded.
extern PyObject *g_module;

inline py::object mod() { return py::reinterpret_borrow<py::object>(g_module); }
// Names bound in the module (imports, rebound by tests and plugins), read at call time.
inline py::object mod_attr(const char *name) { return mod().attr(name); }
// The classes are looked up at call time too: static members are called through them.
inline py::object manager_class() { return mod_attr("UtilityServerManager"); }
inline py::object registration_class() { return mod_attr("UtilityRegistration"); }

inline bool is_set(py::handle value) { return support::truth(value); }
inline py::object get(py::handle mapping, const char *key, py::handle fallback = py::none()) {
  return mapping.attr("get")(key, fallback);
}
inline bool has_key(py::handle mapping, const char *key) {
  return support::contains(mapping, py::str(key));
}
inline bool equals(py::handle a, py::handle b) { return support::compare(a, b, Py_EQ); }

inline py::str text_arg(py::handle value, const char *name) {
  support::require_exact(value, &PyUnicode_Type, name);
  return py::reinterpret_borrow<py::str>(value);
}
inline py::object text_or_none_arg(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyUnicode_Type, name);
  return py::reinterpret_borrow<py::object>(value);
}
inline py::dict dict_arg(py::handle value, const char *name) {
  support::require_exact(value, &PyDict_Type, name);
  return py::reinterpret_borrow<py::dict>(value);
}
inline py::object dict_or_none_arg(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyDict_Type, name);
  return py::reinterpret_borrow<py::object>(value);
}
// An integer argument: any number through int(), anything else refused naming it.
inline py::int_ int_arg(py::handle value, const char *name) {
  return support::number_as_int(value, name);
}

// `a + b` as Python adds them.
inline py::object add(py::handle a, py::handle b) {
  return support::steal(PyNumber_Add(a.ptr(), b.ptr()));
}
inline py::object os_path(const char *name) { return support::module_attr("os.path", name); }
inline bool path_exists(py::handle path) { return is_set(os_path("exists")(path)); }

// "http://localhost:<port>", the child's own address on this machine.
inline py::str local_url(py::handle port) {
  return py::str(add(py::str("http://localhost:"), py::str(port)));
}

// True for an ordinary error (Exception), which the guarded steps swallow; an interrupt or
// an exit request passes.
inline bool ordinary(const py::error_already_set &e) { return support::matches(e, PyExc_Exception); }

[[noreturn]] inline void runtime_error(py::handle text) { support::raise(PyExc_RuntimeError, text); }

py::object build_mapped_url(py::object utility_name, py::object group_name,
                            py::object require_group_name);

// The attribute of a launch's RuntimeError that holds the error lines of a child that ended
// during the start-up check.
inline constexpr const char *kEndedChildLines = "_ended_child_stderr";
// True when a launch failed because its child ended during the start-up check, saying that
// its port was taken ("Address already in use", "[Errno 98]"): another program bound the
// port between the supervisor's bind test and the child's own bind.
bool child_lost_its_port(const py::error_already_set &launch_error);
// A random pause of up to half a second before such a launch is made again: starts that lost
// the same port at the same moment then pick their next ports one after another, each seeing
// the port the one before it took, instead of losing the next port together once more.
void pause_before_relaunch();

// A consistent copy of a stderr buffer while its reader may still append to it.
py::list snapshot_lines(py::handle buffer);
// What the pipe holds now, for a stream whose reader stopped without closing it; b"" for
// any other stream.
py::object read_abandoned_stream(py::handle stream);

// The parts of the two classes.
void define_registration(py::module_ &m);
void define_catalogue(support::ClassBuilder &cls);
void define_lifecycle(support::ClassBuilder &cls);
void define_processes(support::ClassBuilder &cls);

}  // namespace solvarin::utility_supervisor_module
