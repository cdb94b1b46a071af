// The device-group service: the detail, listing and creation of device groups through the
// service's "/device/" API. Each function returns the reply's "data" (None when the service
// answers null, as for a group it does not know) and raises the reply's "msg" as a
// RuntimeError otherwise. `request` is read from this module at each call.
#include <solvarin/support.hpp>

#include "service_call.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace com = solvarin::com;

namespace {

constexpr const char *kModule = "solvarin_client.com.device";

py::object call(const char *path, std::initializer_list<com::Field> fields) {
  return com::service_call(support::module_attr(kModule, "request"), path, "group_data", fields);
}

py::object get_group_detail(py::object device_group_name) {
  return call("/device/get_group_detail", {{"device_group_name", device_group_name}});
}

py::object get_group_list(py::object page, py::object per_page, py::object org_id,
                          py::object show_hidden) {
  return call("/device/get_group_list", {{"page", page},
                                         {"per_page", per_page},
                                         {"organization_id", org_id},
                                         {"show_hidden", show_hidden}});
}

py::object create_group(py::object device_group_name, py::object description,
                        py::object organization_id) {
  return call("/device/create_group", {{"device_group_name", device_group_name},
                                       {"description", description},
                                       {"organization_id", organization_id}});
}

}  // namespace

SOLVARIN_MODULE(device, m) {
  support::import_names(m, "solvarin_client.com.request", {"request"});
  support::def(m, "get_group_detail", &get_group_detail,
               "The record of a device group, None for a group the service does not know.",
               py::arg("device_group_name"));
  support::def(m, "get_group_list", &get_group_list,
               "One page of the device groups visible to the user, as {\"list\", \"total\"}.",
               py::arg("page") = 1, py::arg("per_page") = 10, py::arg("org_id") = py::none(),
               py::arg("show_hidden") = true);
  support::def(m, "create_group", &create_group, "Creates a device group; the data is its record.",
               py::arg("device_group_name"), py::arg("description"),
               py::arg("organization_id"));
}
