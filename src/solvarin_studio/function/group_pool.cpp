// The cloud fleets of the studio process, one per device-group name, shared by its functions.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

SOLVARIN_MODULE(group_pool, m) {
  support::import_names(m, "solvarin_client.group.cloud_fleet", {"CloudFleet"});
  py::object typing_dict = support::module_attr("typing", "Dict");
  py::dict annotations;
  annotations["group_pool"] = typing_dict[py::make_tuple(py::type::of(py::str()), m.attr("CloudFleet"))];
  m.attr("__annotations__") = annotations;
  m.attr("group_pool") = py::dict();
}
