// Stored files of auto-calibration: graph documents uploaded to the organisation's object
// storage and registered as resources of the device group, read back by resource id, and
// fitting images uploaded the same way for node classes. The storage and resource clients
// are read from this module at each call.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// Moves files between the local disk and the organisation's object storage, with a resource record
// as the link between them. An upload reads the file, stores its bytes, writes the returned
// address as JSON text into the record's `uri` and hands back the record's id. A load goes the
// other way: id to record, record to `uri`, `uri` to downloaded content, content to parsed JSON.
// Both public uploads share one routine and differ in the category they pass. No state is kept
// between calls.
constexpr const char *kModule = "solvarin_client.auto_cali.utils";

// Looks the name up at call time, so an attribute replaced on the module takes effect with the
// next call.
py::object global(const char *name) {
  return support::module_attr(kModule, name);
}

// Stores the file under `category` and registers it; returns the resource id (an int).
py::object upload_file(py::object path, py::object device_group_id, py::object org_id,
                       const char *category, const char *path_arg) {
  // `path_arg` is the parameter name the Python caller knows, `json_path` or `img_path`, since one
  // check serves both uploads.
  support::require_exact(path, &PyUnicode_Type, path_arg);
  py::object group = support::real_as_int_or_none(device_group_id, "device_group_id");
  py::object org = support::real_as_int_or_none(org_id, "org_id");
  // The whole file is held in memory. An unreadable path raises here, before storage is contacted.
  py::object data = support::module_attr("pathlib", "Path")(path).attr("read_bytes")();
  py::object name = support::module_attr("os.path", "basename")(path);
  py::tuple info = global("FileKindUtils").attr("get_file_info")(name);
  // Leading dots are stripped: ".json" becomes "json". When nothing remains, the format falls back
  // to "bin".
  py::str format = py::object(info[0]).attr("lstrip")(".");
  if (py::len(format) == 0) format = py::str("bin");

  py::object client = global("get_minio_client")("organization_id"_a = org);
  // Storing comes first because the record needs the address; a failed upload raises with nothing
  // registered.
  py::object address =
      client.attr("upload")("indicator"_a = group, "data"_a = data, "file_cate"_a = category,
                            "file_format"_a = format, "original_filename"_a = name);
  // The address must be JSON-serialisable, and `category` serves both as storage category and as
  // the record's `source`.
  py::object resource = global("add_resource")(
      "file_name"_a = name, "file_format"_a = format,
      "uri"_a = support::module_attr("json", "dumps")(address), "file_type"_a = info[1],
      "source"_a = category, "device_group_id"_a = group, "organization_id"_a = org);
  return support::real_as_int(resource["resource_id"], "resource_id");
}

py::object upload_auto_cali_json(py::object json_path, py::object device_group_id,
                                 py::object org_id) {
  return upload_file(json_path, device_group_id, org_id, "auto_cali_json", "json_path");
}

py::object upload_fitting_img(py::object img_path, py::object device_group_id, py::object org_id) {
  return upload_file(img_path, device_group_id, org_id, "fitting", "img_path");
}

py::object load_json_file_data(py::object resource_id, py::object org_id) {
  py::object id = support::real_as_int(resource_id, "resource_id");
  py::object org = support::real_as_int_or_none(org_id, "org_id");
  // The lookup takes a list of ids, here holding just one.
  py::list ids;
  ids.append(id);
  py::object info = global("get_resource_info")(ids);
  // An empty lookup reply becomes an empty list, so it ends in the same RuntimeError as a reply
  // whose "list" is empty.
  py::object records = support::truth(info) ? py::object(info["list"]) : py::object(py::list());
  if (!support::truth(records)) {
    support::raise(PyExc_RuntimeError, py::str("Resource not found, resource_id={}").format(id));
  }
  // The first record is the one used; its `uri` goes to the client as the record holds it.
  py::object uri = records[py::int_(0)]["uri"];
  py::object client = global("get_minio_client")("organization_id"_a = org);
  return support::module_attr("json", "loads")(client.attr("download")(uri));
}

}  // namespace

// The imported names become module attributes, which is where `global` finds them.
SOLVARIN_MODULE(utils, m) {
  support::import_names(m, "solvarin_client.com.minio", {"get_minio_client"});
  support::import_names(m, "solvarin_client.com.oss", {"add_resource", "get_resource_info"});
  support::import_names(m, "solvarin_client.utils.file_kind_utils", {"FileKindUtils"});
  support::def(m, "upload_auto_cali_json", &upload_auto_cali_json,
               "Stores a calibration-graph JSON file as a resource of the device group; "
               "returns its resource id.",
               py::arg("json_path"), py::arg("device_group_id"), py::arg("org_id"));
  support::def(m, "load_json_file_data", &load_json_file_data,
               "The parsed JSON document stored under a resource id.", py::arg("resource_id"),
               py::arg("org_id"));
  support::def(m, "upload_fitting_img", &upload_fitting_img,
               "Stores a fitting image as a resource of the device group; returns its "
               "resource id.",
               py::arg("img_path"), py::arg("device_group_id"), py::arg("org_id"));
}
