// The template that takes an OpenQASM 2 program and a shot count. The program is parsed
// and checked with pyqasm, loaded at the call so that the template and its form work
// without it.
#include "template_support.hpp"

namespace py = pybind11;
namespace sp = state_preparation;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kDefaultProgram =
    "OPENQASM 2.0;\n"
    "include \"qelib1.inc\";\n"
    "qreg q[2];\n"
    "h q[0];\n"
    "cx q[0], q[1];";

void set_template_setup(py::object self) {
  py::object form = self.attr("cm");
  form.attr("add_string")("field"_a = "circuit", "title"_a = "QASM Circuit Script",
                          "necessary"_a = true, "default"_a = kDefaultProgram);
  sp::add_shots_item(form);
}

// Parses, checks and prints the program. An import error (pyqasm missing, or raised while
// it works) and any other error become the template's RuntimeErrors, chained to the error
// as a `raise` inside `except` would.
void parse_program(py::handle text) {
  try {
    py::object pyqasm = py::module_::import("pyqasm");
    py::object program = pyqasm.attr("loads")(text);
    program.attr("validate")();
    support::print(program);
  } catch (py::error_already_set &caught) {
    if (support::matches(caught, PyExc_ImportError)) {
      support::raise_in_handler(
          PyExc_RuntimeError,
          py::str("Cannot import pyqasm ({}), please install pyqasm package by `pip install "
                  "pyqasm`.")
              .format(py::str(support::exception_value(caught))),
          caught);
    }
    if (!support::matches(caught, PyExc_Exception)) throw;
    py::object error = support::exception_value(caught);
    py::object refusal =
        py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("Cannot parse QASM string:", error);
    support::set_exception_context(refusal, error);
    support::reraise(refusal);
  }
}

// A validated program is not yet laid onto an experiment's circuit, so no experiment is
// made: one without the program's gates would run nothing.
py::object make_experiment(py::object self, py::kwargs kwargs) {
  auto [circuit, shots] = sp::read_settings<2>(self, kwargs, {"circuit", "shots"});
  parse_program(circuit);
  support::raise(PyExc_RuntimeError,
                 "Cannot lay a QASM program onto the experiment's circuit yet.");
}

}  // namespace

SOLVARIN_MODULE(circuit_run, m) {
  sp::define_template(
      m,
      {"RunQASMCircuit", "Runs a quantum circuit given as an OpenQASM 2 program.",
       "Run QASM Circuit", "Run a quantum circuit by QASM script.",
       "Declares the program text and the shots on `cm`.",
       "Parses and checks the program given as the keyword `circuit` (with `shots`)."},
      &set_template_setup, &make_experiment);
}
