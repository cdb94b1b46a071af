// The local resource table behind the "/oss/" paths: records that name a stored object (its
// storage address as JSON text) or a local file, added once the file is found and read back
// by id.
#include "handler.hpp"
#include "../resource_rows.hpp"

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;

namespace {

using handlers::error;
using handlers::field;
using handlers::ok;
using handlers::wrap;

bool has_address(py::handle uri) {
  py::dict address = py::reinterpret_borrow<py::dict>(uri);
  return address.contains("bucket_name") && address.contains("object_key");
}

// The object file of a storage address, "" for one the store refuses as leaving it.
py::object object_file(const py::module_ &m, py::handle address) {
  py::object resolve = m.attr("object_store_handler").attr("get_local_object_path");
  try {
    return resolve(address["bucket_name"], address["object_key"]);
  } catch (py::error_already_set &caught) {
    if (caught.matches(PyExc_ValueError) &&
        py::str(support::exception_value(caught)).equal(py::str("invalid object_key"))) {
      return py::str("");
    }
    throw;
  }
}

py::object uri_to_existing_local_path(const py::module_ &m, py::object uri) {
  if (PyDict_Check(uri.ptr())) {
    return has_address(uri) ? object_file(m, uri) : py::str("");
  }
  if (!PyUnicode_Check(uri.ptr())) return py::str("");
  py::str trimmed = uri.attr("strip")();
  if (py::len(trimmed) == 0) return trimmed;
  if (support::truth(trimmed.attr("startswith")("{"))) {
    py::object parsed;
    try {
      parsed = m.attr("json").attr("loads")(trimmed);
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_ValueError)) throw;
      return trimmed;
    }
    if (PyDict_Check(parsed.ptr()) && has_address(parsed)) {
      try {
        return object_file(m, parsed);
      } catch (py::error_already_set &caught) {
        if (!caught.matches(PyExc_TypeError)) throw;
        return trimmed;
      }
    }
  }
  return trimmed;
}

py::object add_resource(const py::module_ &m, py::dict post_data) {
  py::dict fields = wrap(post_data, "oss_data");
  py::object file_name = handlers::scalar_value(field(fields, "file_name", py::str("")), "file_name");
  py::object file_format =
      handlers::scalar_value(field(fields, "file_format", py::str("")), "file_format");
  py::object uri = field(fields, "uri", py::str(""));
  py::object file_type = handlers::scalar_value(field(fields, "file_type", py::str("")), "file_type");
  py::object source = handlers::scalar_value(field(fields, "source", py::str("SDK")), "source");
  py::object device_group_id =
      handlers::scalar_value(field(fields, "device_group_id"), "device_group_id");
  py::object organization_id =
      handlers::id_value(field(fields, "organization_id", py::int_(1)), "organization_id");
  const char *empty = "uri 不能为空";
  if (uri.is_none()) return error(empty);
  if (PyUnicode_Check(uri.ptr()) && py::len(uri.attr("strip")()) == 0) return error(empty);
  if (PyDict_Check(uri.ptr())) {
    py::dict address = py::reinterpret_borrow<py::dict>(uri);
    if (!support::truth(address.attr("get")("bucket_name")) ||
        !support::truth(address.attr("get")("object_key"))) {
      return error(empty);
    }
  }
  py::object local_path = m.attr("_uri_to_existing_local_path")(uri);
  if (!support::truth(local_path)) return error(empty);
  // A storage address given as a dict is kept as its JSON text, the form callers send.
  py::object stored = PyDict_Check(uri.ptr()) ? m.attr("json").attr("dumps")(uri) : uri;
  if (!support::truth(support::module_attr("os.path", "isfile")(local_path))) {
    return error(py::str("本地文件不存在: ") + py::str(stored));
  }
  handlers::encodable(stored);  // a file found by a name that cannot be stored
  return handlers::in_session(m, [&](py::object conn) -> py::object {
    handlers::begin_immediate(conn);
    handlers::require_row(conn, "organization", "organization_id", organization_id,
                          py::str("组织不存在: ") + py::str(organization_id));
    py::object now = handlers::now_seconds(m);
    py::object id = solvarin::local::insert_resource(conn, organization_id, device_group_id,
                                                     file_name, file_format, stored, now,
                                                     file_type, source);
    py::dict data;
    data["resource_id"] = id;
    return ok(data);
  });
}

py::object get_resource_info(const py::module_ &m, py::dict post_data) {
  py::dict query = wrap(post_data, "oss_query");
  py::object ids = handlers::field_or(query, "resource_id_list", py::list());
  py::dict empty;
  if (!support::truth(ids)) {
    empty["list"] = py::list();
    empty["total"] = 0;
    return ok(empty);
  }
  if (!PyList_Check(ids.ptr()) && !PyTuple_Check(ids.ptr())) {
    support::require_exact(ids, &PyList_Type, "resource_id_list");
  }
  ids = handlers::id_list(ids, "resource_id_list");
  py::list rows = handlers::in_session(m, [&](py::object conn) -> py::list {
    return conn
        .attr("execute")(
            "SELECT resource_id, file_name, file_format, uri, create_time, create_uid, "
            "file_type, source FROM resource WHERE resource_id IN (" +
                handlers::placeholders(py::len(ids)) + ")",
            py::tuple(ids))
        .attr("fetchall")();
  });
  static const char *kNames[] = {"resource_id", "file_name", "file_format", "uri",
                                 "create_time", "create_uid", "file_type", "source"};
  py::list records;
  for (py::handle row : rows) {
    py::dict record;
    for (int i = 0; i < 8; ++i) record[kNames[i]] = row[py::int_(i)];
    records.append(record);
  }
  py::dict data;
  data["list"] = records;
  data["total"] = py::len(records);
  return ok(data);
}

}  // namespace

SOLVARIN_MODULE(resource_handler, m) {
  m.attr("json") = py::module_::import("json");
  m.attr("time") = py::module_::import("time");
  m.attr("object_store_handler") =
      py::module_::import("solvarin_client.com.local.handlers.object_store_handler");
  support::import_names(m, "solvarin_client.com.local.local_db_schema", {"ensure_schema"});
  support::import_names(m, "solvarin_client.com.local.local_store", {"get_session"});

  support::def(
      m, "_uri_to_existing_local_path",
      [m](py::object uri) { return uri_to_existing_local_path(m, uri); },
      "The local path a resource's uri names, or \"\" for none.", py::arg("uri"));
  handlers::def_route(m, "_add_resource",
                      handlers::refusing_route([m](py::dict body) { return add_resource(m, body); }),
                      "Registers a stored object or a local file as a resource.");
  handlers::def_route(m, "_get_resource_info",
                      handlers::refusing_route(
                          [m](py::dict body) { return get_resource_info(m, body); }),
                      "Reads resources by id.");
  handlers::def_handle(m,
                       {{"/oss/add_resource", "_add_resource"},
                        {"/oss/get_resource_info", "_get_resource_info"}},
                       "Answers one \"/oss/\" request from the local resource table.",
                       {/*ensure_schema=*/true, /*check_result=*/false});
}
