// The base of the host's pipeline stages: a named stage of one device group that turns the
// records of its input channel (or nothing, for a first stage) into records for its output
// channel, one `process_data` call at a time, until it is shut down.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;
using namespace solvarin::support::literals;

namespace {

// The stop flag of the run loop: a threading.Event made by whichever of `run` and
// `shutdown` comes first (dict.setdefault keeps that one even when both race).
py::object stop_event(py::handle self) {
  py::dict state = support::instance_dict(self);
  py::object made = support::module_attr("threading", "Event")();
  PyObject *kept = PyDict_SetDefault(state.ptr(), "_worker_stop_event"_n.ptr(), made.ptr());
  if (!kept) throw py::error_already_set();
  return support::borrow(kept);
}

void init(py::object self, py::object name, py::object group_name, py::object in_chl,
          py::object out_chl, py::object /*dl_server*/, py::object /*dl_port*/) {
  self.attr("name") = name;
  self.attr("group_name") = group_name;
  self.attr("in_chl") = in_chl;
  self.attr("out_chl") = out_chl;
}

void worker_print(py::object self, py::object text) {
  py::object now = support::module_attr("datetime", "datetime").attr("now")();
  support::print(py::str("[Worker {}]@[{}] {}").format(self.attr("name"), py::str(now), text));
}

// Waits up to `seconds` for the stop flag; true once it is set.
bool stopped_within(py::handle event, double seconds) {
  return support::truth(event.attr("wait")(seconds));
}

// One turn of the loop: the next input record (or none), its result handed on.
void one_turn(py::handle self, py::handle event) {
  py::object in_chl = self.attr("in_chl");
  py::object result;
  if (!in_chl.is_none()) {
    py::object record;
    try {
      record = in_chl.attr("get")("timeout"_a = 0.5);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, support::module_attr("queue", "Empty"))) throw;
      return;
    }
    result = self.attr("process_data")(record);
  } else {
    result = self.attr("process_data")();
    if (result.is_none()) {
      stopped_within(event, 0.05);
      return;
    }
  }
  if (!result.is_none()) self.attr("out_chl").attr("put")(result);
}

void run(py::object self) {
  py::object event = stop_event(self);
  while (!support::truth(event.attr("is_set")())) {
    try {
      one_turn(self, event);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      py::object value = support::exception_value(caught);
      py::object lines = support::module_attr("traceback", "format_exception")(
          py::type::handle_of(value), value, value.attr("__traceback__"));
      py::str trace = py::str("").attr("join")(lines);
      self.attr("print")(py::str("Exception: {}\n{}").format(py::str(value), trace));
      stopped_within(event, 1.0);
    }
  }
}

void shutdown(py::object self) {
  stop_event(self).attr("set")();
  self.attr("_cleanup_resources")();
}

}  // namespace

SOLVARIN_MODULE(worker, m) {
  support::ClassBuilder(m, "Worker")
      .doc(
          "A stage of the host's pipeline: `run` calls `process_data` with each record of "
          "`in_chl` (or with nothing, when the stage has no input) and puts each result that "
          "is not None into `out_chl`, until `shutdown`.")
      .def("__init__", &init, py::arg("name"), py::arg("group_name"),
           py::arg("in_chl") = py::none(), py::arg("out_chl") = py::none(),
           py::arg("dl_server") = "0.0.0.0", py::arg("dl_port") = 6887)
      .def("print", &worker_print,
           "Writes one log line of the stage: \"[Worker <name>]@[<now>] <text>\".", py::arg("text"))
      .def(
          "process_data", [](py::object, py::object) { return py::none(); },
          "The stage's work on one record; returns the record for the next stage, or None. "
          "The base hands nothing on.",
          py::arg("data") = py::none())
      .def("run", &run,
           "The stage's loop: with an input channel, waits up to 0.5 s for a record and "
           "processes it; without one, calls process_data() every 50 ms while it gives "
           "None. Results that are not None go to the output channel; an Exception is "
           "logged with its trace and the loop goes on after 1 s. Ends after shutdown().")
      .def("shutdown", &shutdown,
           "Ends the run loop (within its current wait), then releases the stage's "
           "resources.")
      .def(
          "_cleanup_resources", [](py::object) {},
          "Releases what the stage holds; the base holds nothing.")
      .finish();
}
