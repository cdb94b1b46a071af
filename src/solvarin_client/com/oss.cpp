// Client of the service's /oss/ API: the resource table (stored objects registered under an
// id that other records carry), the storage settings, and the resources of plugin packages.
//
// Every operation is one request with its fields under one wrap key, every field present
// (None kept) in a fixed order; the answer's "data" comes back unchanged. `request` is read
// as an attribute of this module at every call.
#include <solvarin/support.hpp>

#include "service_call.hpp"

#include <initializer_list>
#include <utility>

namespace py = pybind11;
namespace support = solvarin::support;
namespace com = solvarin::com;
using com::text;
using com::text_or_none;
using namespace pybind11::literals;

namespace {

// ---------------------------------------------------------------------------------------
// One request, one answer

py::object call(const py::module_ &m, const char *path, const char *wrap_key,
                std::initializer_list<com::Field> fields) {
  return com::service_call(m.attr("request"), path, wrap_key, fields);
}

// ---------------------------------------------------------------------------------------
// Operations

py::object get_global(const py::module_ &m) {
  // The one path sent without a body.
  return com::reply_data(m.attr("request")("/oss/get_global"));
}

py::object get_oss_config(const py::module_ &m, py::object organization_id) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  return call(m, "/oss/get_oss_config", "oss_query", {{"organization_id", org}});
}

py::object set_oss_auth(const py::module_ &m, py::object if_global, py::object auth_text,
                        py::object disabled, py::object organization_id) {
  const bool global = support::truth(if_global);
  text(auth_text, "auth_text");
  const bool off = support::truth(disabled);
  py::object org = support::real_as_int_or_none(organization_id, "organization_id");
  // The service stores the credentials in one canonical form; a text that is not JSON is
  // refused here, before anything is sent.
  py::object auth = auth_text;
  if (py::len(auth_text) > 0) {
    auth = support::module_attr("json", "dumps")(support::module_attr("json", "loads")(auth_text));
  }
  return call(m, "/oss/set_oss_auth", "oss_auth",
              {{"if_global", py::bool_(global)},
               {"auth_text", auth},
               {"disabled", py::bool_(off)},
               {"organization_id", org}});
}

py::object get_resource_info(const py::module_ &m, py::object resource_id_list) {
  support::require_exact(resource_id_list, &PyList_Type, "resource_id_list");
  return call(m, "/oss/get_resource_info", "oss_query", {{"resource_id_list", resource_id_list}});
}

py::object add_resource(const py::module_ &m, py::object file_name, py::object file_format,
                        py::object uri, py::object file_type, py::object source,
                        py::object device_group_id, py::object device_group_name,
                        py::object organization_id) {
  text(file_name, "file_name");
  text(file_format, "file_format");
  text(uri, "uri");
  text(file_type, "file_type");
  text(source, "source");
  py::object group_id = support::real_as_int_or_none(device_group_id, "device_group_id");
  text_or_none(device_group_name, "device_group_name");
  py::object org = support::real_as_int_or_none(organization_id, "organization_id");
  // All three owner fields go in every request; which of them must agree is the service's
  // rule, not checked here.
  return call(m, "/oss/add_resource", "oss_data",
              {{"device_group_id", group_id},
               {"device_group_name", device_group_name},
               {"organization_id", org},
               {"file_name", file_name},
               {"file_format", file_format},
               {"uri", uri},
               {"file_type", file_type},
               {"source", source}});
}

py::object add_plugin_resource(const py::module_ &m, py::object file_name, py::object file_format,
                               py::object uri, py::object source) {
  text(file_name, "file_name");
  text(file_format, "file_format");
  text(uri, "uri");
  text(source, "source");
  return call(
      m, "/oss/add_plugin_resource", "oss_data",
      {{"file_name", file_name}, {"file_format", file_format}, {"uri", uri}, {"source", source}});
}

py::object get_plugin_resource_info(const py::module_ &m, py::object plugin_id) {
  py::object id = support::real_as_int(plugin_id, "plugin_id");
  return call(m, "/oss/get_plugin_resource_info", "plugin_query", {{"plugin_id", id}});
}

py::object get_plugin_version_resource_info(const py::module_ &m, py::object plugin_version_id) {
  py::object id = support::real_as_int(plugin_version_id, "plugin_version_id");
  return call(m, "/oss/get_plugin_version_resource_info", "plugin_query",
              {{"plugin_version_id", id}});
}

}  // namespace

SOLVARIN_MODULE(oss, m) {
  m.doc() = "Client of the service's resource table and storage settings (/oss/ API).";
  support::import_names(m, "solvarin_client.com.request", {"request"});
  support::def(
      m, "get_global", [m]() { return get_global(m); }, "The global storage settings.");
  support::def(
      m, "get_oss_config", [m](py::object id) { return get_oss_config(m, id); },
      "The storage settings of one organisation.", py::arg("organization_id"));
  support::def(
      m, "set_oss_auth",
      [m](py::object if_global, py::object auth_text, py::object disabled, py::object org) {
        return set_oss_auth(m, if_global, auth_text, disabled, org);
      },
      "Sets the storage credentials (JSON text, sent in its canonical form) of the global "
      "storage or of one organisation.",
      py::arg("if_global"), py::arg("auth_text"), py::arg("disabled") = false,
      py::arg("organization_id") = py::none());
  support::def(
      m, "get_resource_info", [m](py::object ids) { return get_resource_info(m, ids); },
      "The resource records of the ids in the list: {\"list\": [...], \"total\": n}.",
      py::arg("resource_id_list"));
  support::def(
      m, "add_resource",
      [m](py::object file_name, py::object file_format, py::object uri, py::object file_type,
          py::object source, py::object device_group_id, py::object device_group_name,
          py::object organization_id) {
        return add_resource(m, file_name, file_format, uri, file_type, source, device_group_id,
                            device_group_name, organization_id);
      },
      "Registers a stored object as a resource; the answer holds its \"resource_id\".",
      py::arg("file_name"), py::arg("file_format"), py::arg("uri"), py::arg("file_type"),
      py::arg("source"), py::arg("device_group_id") = py::none(),
      py::arg("device_group_name") = py::none(), py::arg("organization_id") = py::none());
  support::def(
      m, "add_plugin_resource",
      [m](py::object file_name, py::object file_format, py::object uri, py::object source) {
        return add_plugin_resource(m, file_name, file_format, uri, source);
      },
      "Registers the stored package of a plugin as a resource.", py::arg("file_name"),
      py::arg("file_format"), py::arg("uri"), py::arg("source"));
  support::def(
      m, "get_plugin_resource_info", [m](py::object id) { return get_plugin_resource_info(m, id); },
      "The resource information of a plugin.", py::arg("plugin_id"));
  support::def(
      m, "get_plugin_version_resource_info",
      [m](py::object id) { return get_plugin_version_resource_info(m, id); },
      "The resource information of one plugin version.", py::arg("plugin_version_id"));
}
