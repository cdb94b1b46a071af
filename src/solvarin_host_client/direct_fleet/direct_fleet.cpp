// The module: the names it imports, in the order its reader expects them, then its six
// classes: the client's error family, the client, the fleet.
#include "direct_fleet.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace direct_fleet = solvarin::direct_fleet;

namespace {

void import_modules(py::module_ &m, std::initializer_list<const char *> names) {
  for (const char *name : names) m.attr(name) = py::module_::import(name);
}

}  // namespace

SOLVARIN_MODULE(direct_fleet, m) {
  import_modules(m, {"base64", "json", "os", "pickle", "time", "traceback"});
  m.attr("np") = py::module_::import("numpy");
  import_modules(m, {"msgpack", "requests"});
  support::import_names(m, "solvarin_client.experiment.experiment", {"Experiment"});
  support::import_names(m, "solvarin_client.experiment.result", {"Result"});
  support::import_names(m, "solvarin_client.experiment.fitter", {"Fitter"});
  support::import_names(m, "solvarin_client.group.cloud_fleet", {"CloudFleet"});
  support::import_names(m, "solvarin_client.utils.json_tablestore", {"JSONDatatable", "Column"});
  support::import_names(m, "solvarin_client.utils.local", {"get_fit_cache_dir"});
  support::import_names(m, "solvarin_client.utils.run_status",
                        {"CANCELED", "COMPLETE", "RUNNING", "ERROR"});
  support::import_names(m, "solvarin_client.com.minio", {"get_minio_client"});
  support::import_names(m, "solvarin_client.com.oss", {"add_resource"});
  support::import_names(m, "solvarin_client.com.job_run",
                        {"create_job_run", "upload_job_run_status", "upload_result"});

  direct_fleet::bind_errors(m);
  direct_fleet::bind_client(m);
  direct_fleet::bind_fleet(m);
}
