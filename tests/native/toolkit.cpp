// Exposes each helper of the support toolkit to the tests.
#include <solvarin/support.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

std::mutex g_flag_mutex;
std::condition_variable g_flag_cv;
bool g_flag = false;

void define_classes(py::module_ &m) {
  support::ClassBuilder(m, "Widget")
      .doc("A widget.")
      .attr("KIND", py::str("widget"))
      .def("__init__", [](py::object self, py::object size) { self.attr("size") = size; },
           py::arg("size") = 1)
      .def("grow", [](py::object self, int by) {
             self.attr("size") = py::object(self.attr("size")) + py::int_(by);
             return self;
           }, py::arg("by") = 1)
      .def("describe", [](py::object self) {
             // Overridable: calls its own method through the instance.
             return py::str("{}:{}").format(self.attr("kind_name")(), self.attr("size"));
           })
      .def("kind_name", [](py::object) { return py::str("widget"); })
      .def_static("make_default", []() { return py::module_::import("solvarin_probe.toolkit").attr("Widget")(); })
      .def_classmethod("class_name", [](py::object cls) { return py::object(cls.attr("__name__")); })
      .def_property_readonly("double", [](py::object self) { return py::object(self.attr("size")) * py::int_(2); })
      .def_property("label", [](py::object self) { return py::object(self.attr("__dict__").attr("get")("_label", "none")); },
                    [](py::object self, py::object v) { self.attr("_label") = v; })
      .finish();

  support::ClassBuilder(m, "ProbeError", py::make_tuple(py::handle(PyExc_RuntimeError)))
      .def("__init__", [](py::object self, py::object text) {
             py::handle(PyExc_RuntimeError).attr("__init__")(self, text);
             self.attr("code") = 7;
           })
      .finish();
}

void define_functions(py::module_ &m) {
  support::def(m, "add", [](py::object a, py::object b) { return a + b; },
               "Add two values.", py::arg("a"), py::arg("b") = 1);
  // A new function object on every call, returning its positional arguments.
  support::def(m, "fresh_function", [m]() {
    return support::make_function({"fresh", "fresh", "solvarin_probe.toolkit"},
                                  [](py::args args) { return py::tuple(args); });
  });
  support::def(m, "check_exact_str", [](py::object v) { support::require_exact(v, &PyUnicode_Type, "value"); },
               py::arg("value"));
  support::def(m, "check_exact_str_or_none",
               [](py::object v) { support::require_exact_or_none(v, &PyUnicode_Type, "value"); },
               py::arg("value"));
  support::def(m, "call_and_wrap", [](py::object fn) {
    try {
      return fn();
    } catch (py::error_already_set &e) {
      support::raise_in_handler(PyExc_RuntimeError, py::str("wrapped"), e);
    }
  });
  support::def(m, "call_and_wrap_from", [](py::object fn) {
    try {
      return fn();
    } catch (py::error_already_set &e) {
      support::raise_from(PyExc_RuntimeError, py::str("caused"), e);
    }
  });
  support::def(m, "raise_plain", [](py::object type, py::object arg) { support::raise(type, arg); });
  support::def(m, "message", [](const char *key, py::args values) {
    if (py::len(values) == 0) return support::msg(key);
    if (py::len(values) == 1) return support::msg(key, values[0]);
    return support::msg(key, values[0], values[1]);
  });
  support::def(m, "say", [](py::args args) { support::print(*args); });
  support::def(m, "module_attr", [](const char *mod, const char *name) { return support::module_attr(mod, name); });
  support::def(m, "atomic_write", [](py::object path, py::bytes data, std::optional<int> mode) {
    std::optional<mode_t> file_mode;
    if (mode) file_mode = static_cast<mode_t>(*mode);
    support::atomic_write_file(support::fspath(path), std::string_view(data), file_mode);
  }, py::arg("path"), py::arg("data"), py::arg("mode") = py::none());
  support::def(m, "sleep", [](double s) { support::sleep_interruptible(s); });
  support::def(m, "set_flag", [](bool v) {
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(g_flag_mutex);
      g_flag = v;
    }
    g_flag_cv.notify_all();
  });
  support::def(m, "wait_flag", [](std::optional<double> timeout) {
    return support::wait_until(g_flag_cv, g_flag_mutex, [] { return g_flag; }, timeout);
  }, py::arg("timeout") = py::none());
  support::def(m, "run_in_thread", [](py::object fn, bool daemon) {
    return support::start_thread([fn]() { fn(); }, "probe-thread", daemon);
  }, py::arg("fn"), py::arg("daemon") = true);
  m.attr("ProbeFamilyError") = support::new_exception_type("solvarin_probe.toolkit.ProbeFamilyError",
                                                           PyExc_ValueError, "A probe family.");
}

}  // namespace

SOLVARIN_MODULE(toolkit, m) {
  define_classes(m);
  define_functions(m);
}
