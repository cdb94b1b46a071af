#include "solvarin/support/module.hpp"
#include "solvarin/support/threads.hpp"

namespace solvarin::support {

int run_module_body(PyObject *module, void (*body)(pybind11::module_ &)) {
  namespace py = pybind11;
  park_thread_at_exit();  // an import in a daemon thread may meet the interpreter's exit
  try {
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    // The body runs behind a pybind11 function call, so that a C++ exception it throws is
    // translated to its Python exception by pybind11's registered translators.
    py::options options;
    options.disable_function_signatures();
    py::cpp_function run([m, body]() mutable { body(m); });
    run();
    return 0;
  } catch (py::error_already_set &e) {
    e.restore();
    return -1;
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_SystemError, e.what());
    return -1;
  }
}

}  // namespace solvarin::support
