// Package kinds and the catalogue: the kind rule and its predicates, which the actions share
// with the listing, and the rows of one catalogue page with their installed state.
#include "hub.hpp"

namespace solvarin::plugin_hub {

namespace {

py::object normalize_package_kind(py::object value) {
  py::object chosen = support::truth(value) ? value : py::str("software");
  py::str text = py::str(chosen).attr("strip")().attr("lower")();
  if (support::contains(text, py::str("."))) text = text.attr("rsplit")(".", 1)[py::int_(1)];
  return text;
}

std::string kind_of(py::handle item) {
  dict_arg(item, "item");
  return py::str(mod("_normalize_package_kind")(get(item, "package_kind")));
}

py::object is_plugin_package(py::object item) { return py::bool_(kind_of(item) == "plugin"); }

py::object is_file_manager_script_package(py::object item) {
  return py::bool_(kind_of(item) == "file_manager_script");
}

py::object looks_like_wheel_package(py::object item) {
  dict_arg(item, "item");
  py::object name = mod("_latest_original_filename")(item);
  return name.attr("lower")().attr("endswith")(".whl");
}

py::object is_python_wheel_package(py::object item) {
  if (kind_of(item) == "python_wheel") return py::bool_(true);
  return py::bool_(support::truth(mod("_looks_like_wheel_package")(item)));
}

// The record's `field`, trimmed, when `predicate` holds for it; None when blank.
py::object trimmed_field_if(py::handle item, const char *predicate, const char *field) {
  dict_arg(item, "item");
  if (!support::truth(mod(predicate)(item))) return py::none();
  py::str text = strip(get_or(item, field, py::str("")));
  if (PyUnicode_GetLength(text.ptr()) == 0) return py::none();
  return text;
}

py::object plugin_identifier(py::object item) {
  return trimmed_field_if(item, "_is_plugin_package", "plugin_name");
}

py::object file_manager_path(py::object item) {
  return trimmed_field_if(item, "_is_file_manager_script_package", "file_manager_path");
}

// The installed-plugin rule of a row whose plugin the local table holds.
void apply_local_plugin(py::dict row, py::handle identifier, py::handle local, py::handle latest_key) {
  row["installed"] = true;
  row["local_plugin_name"] = identifier;
  py::object local_version = mod("_local_version_full")(get(local, "plugin_version"));
  row["local_version"] = local_version;
  if (mod("_version_compare_key")(local_version).equal(latest_key)) {
    row["need_update"] = false;
  } else {
    row["need_update"] = get(local, "update_enable", py::bool_(true));
  }
  row["uninstall_enable"] = get(local, "uninstall_enable", py::bool_(true));
}

py::dict enrich_one(py::handle record, py::handle local_plugins) {
  dict_arg(record, "item");
  py::object latest = get_or(record, "latest_version", py::dict());
  py::object latest_text = get_or(latest, "version", py::str("0.0.0"));
  py::object latest_key = mod("_version_compare_key")(get_or(latest, "base_version", latest_text));
  py::object display_name = get(record, "name", py::str(""));

  const bool plugin = support::truth(mod("_is_plugin_package")(record));
  const bool script = support::truth(mod("_is_file_manager_script_package")(record));
  const bool wheel = support::truth(mod("_is_python_wheel_package")(record));
  py::object identifier = mod("_plugin_identifier")(record);
  py::object mount_path = mod("_file_manager_path")(record);
  py::object kind = mod("_normalize_package_kind")(get(record, "package_kind"));
  if (wheel) kind = py::str("python_wheel");
  const char *action = script ? "mount" : plugin ? "install" : wheel ? "pip_install" : "download";

  py::dict row;
  row["package_id"] = get(record, "id");
  row["display_name"] = display_name;
  row["plugin_name"] = identifier;
  row["file_manager_path"] = mount_path;
  row["local_plugin_name"] = py::none();
  row["description"] = get(record, "description", py::str(""));
  row["category_name"] = get(record, "category_name");
  row["package_kind"] = kind;
  row["latest_filename"] = mod("_latest_original_filename")(record);
  row["icon_path"] = get(record, "icon_path");
  row["action_mode"] = action;
  row["latest_version_code"] = latest_text;
  row["version_count"] = get(record, "version_count", py::int_(0));
  row["installed"] = false;
  row["need_update"] = false;
  row["local_version"] = py::none();
  row["uninstall_enable"] = false;
  row["pip_install_enable"] = false;
  row["wheel_dist_name"] = py::none();

  py::object id = get(record, "id");
  if (wheel && support::truth(id)) {
    py::object versions;
    try {
      versions = mod("list_deploy_plugin_versions")(py::int_(id));
    } catch (py::error_already_set &e) {
      if (!support::matches(e, PyExc_Exception)) throw;
      versions = py::list();
    }
    mod("_apply_wheel_status")(row, versions);
  }
  if (plugin && !identifier.is_none() && support::contains(local_plugins, identifier)) {
    apply_local_plugin(row, identifier, local_plugins[identifier], latest_key);
  }
  return row;
}

py::object enrich_plugin_items(py::object items) {
  list_arg(items, "items");
  py::object local_plugins = manager().attr("list_local_plugins")();
  py::list rows;
  for (py::handle record : py::list(items)) rows.append(enrich_one(record, local_plugins));
  return rows;
}

}  // namespace

py::object list_plugins_route(py::object keyword, py::object page, py::object page_size) {
  py::object reply = guarded([&] {
    return mod("list_deploy_plugins")("keyword"_a = keyword, "page"_a = page, "page_size"_a = page_size);
  });
  py::object rows = mod("_enrich_plugin_items")(get(reply, "items", py::list()));
  py::dict answer;
  answer["items"] = rows;
  answer["total"] = get(reply, "total", py::int_(0));
  answer["page"] = page;
  answer["page_size"] = page_size;
  return answer;
}

void define_catalogue(py::module_ &m) {
  support::def(m, "_normalize_package_kind", &normalize_package_kind,
               "The package kind: trimmed, lower-cased, after its last '.'; 'software' when "
               "none is given.",
               py::arg("value"));
  support::def(m, "_is_plugin_package", &is_plugin_package, "Whether the package is a plugin.",
               py::arg("item"));
  support::def(m, "_is_file_manager_script_package", &is_file_manager_script_package,
               "Whether the package is a file-manager script package.", py::arg("item"));
  support::def(m, "_looks_like_wheel_package", &looks_like_wheel_package,
               "Whether the package's latest file is a wheel (.whl).", py::arg("item"));
  support::def(m, "_is_python_wheel_package", &is_python_wheel_package,
               "Whether the package is a Python wheel, by kind or by its latest file.",
               py::arg("item"));
  support::def(m, "_plugin_identifier", &plugin_identifier,
               "The trimmed plugin_name of a plugin package, or None.", py::arg("item"));
  support::def(m, "_file_manager_path", &file_manager_path,
               "The trimmed default mount folder of a file-manager script package, or None.",
               py::arg("item"));
  support::def(m, "_enrich_plugin_items", &enrich_plugin_items,
               "The catalogue rows of one page of package records.", py::arg("items"));
}

}  // namespace solvarin::plugin_hub
