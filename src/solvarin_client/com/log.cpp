// The calibration log service: status lines of calibration nodes and their execution logs,
// each one request of "/log/<name>" with its fields under "cali_log". Each function returns
// the reply's "data" and raises the reply's "msg" as a RuntimeError otherwise. `request` is
// read from this module at each call.
#include <solvarin/support.hpp>

#include "service_call.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace com = solvarin::com;

namespace {

constexpr const char *kModule = "solvarin_client.com.log";

py::object call(const char *path, std::initializer_list<com::Field> fields) {
  return com::service_call(support::module_attr(kModule, "request"), path, "cali_log", fields);
}

py::object add_cali_node_status_log(py::object device_group_name, py::object node_id,
                                    py::object session_id, py::object status, py::object msg,
                                    py::object is_finished) {
  com::text(device_group_name, "device_group_name");
  py::object node = support::real_as_int_or_none(node_id, "node_id");
  py::object session = support::real_as_int_or_none(session_id, "session_id");
  com::text(status, "status");
  com::text(msg, "msg");
  return call("/log/add_cali_node_status_log",
              {{"device_group_name", device_group_name},
               {"node_id", node},
               {"session_id", session},
               {"status", status},
               {"msg", msg},
               {"is_finished", py::bool_(support::truth(is_finished))}});
}

py::object add_cali_execution_log(py::object device_group_name, py::object session_id,
                                  py::object node_id, py::object entity, py::object res) {
  com::text(device_group_name, "device_group_name");
  py::object session = support::real_as_int_or_none(session_id, "session_id");
  py::object node = support::real_as_int_or_none(node_id, "node_id");
  com::text(entity, "entity");
  com::text(res, "res");
  return call("/log/add_cali_execution_log", {{"device_group_name", device_group_name},
                                              {"session_id", session},
                                              {"node_id", node},
                                              {"entity", entity},
                                              {"res", res}});
}

}  // namespace

SOLVARIN_MODULE(log, m) {
  m.doc() = "Client of the service's calibration log (/log/ API).";
  support::import_names(m, "solvarin_client.com.request", {"request"});
  support::def(m, "add_cali_node_status_log", &add_cali_node_status_log,
               "Records one status line of a calibration node.", py::arg("device_group_name"),
               py::arg("node_id"), py::arg("session_id"), py::arg("status"), py::arg("msg"),
               py::arg("is_finished") = false);
  support::def(m, "add_cali_execution_log", &add_cali_execution_log,
               "Records an execution log of a calibration node for one entity.",
               py::arg("device_group_name"), py::arg("session_id"), py::arg("node_id"),
               py::arg("entity"), py::arg("res"));
}
