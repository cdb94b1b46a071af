// The channel between two host stages: a first-in, first-out queue of records.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

// Each instance keeps its own queue.Queue in the attribute `queue`. It is made without a maximum
// size, so `put` does not wait for room.
SOLVARIN_MODULE(channel, m) {
  support::ClassBuilder(m, "Channel")
      .doc("A first-in, first-out channel between two host stages (a queue.Queue).")
      .def("__init__",
           [](py::object self) { self.attr("queue") = support::module_attr("queue", "Queue")(); })
      .def(
          "put", [](py::object self, py::object data) { self.attr("queue").attr("put")(data); },
          "Appends `data`.", py::arg("data"))
      .def(
          "get",
          [](py::object self, py::object timeout) {
            // The leading true is `block`: with a `timeout` of 0 an empty queue raises queue.Empty
            // at once.
            return self.attr("queue").attr("get")(true, timeout);
          },
          "The oldest item; waits up to `timeout` seconds (None: as long as it takes), then "
          "raises queue.Empty.",
          py::arg("timeout") = py::none())
      .finish();
}
