// The plugin centre app: the web application through which a user takes packages of the
// distribution centre into this installation (plugins, wheels, script packages, downloads).
//
// Its siblings `release_center` and `file_tree_mount` lie in this module's folder and are
// imported by their bare names; the launch script's folder is that folder, and a plain import
// of this module puts it on the search path too.
#include "hub.hpp"

namespace hub = solvarin::plugin_hub;
namespace support = solvarin::support;
namespace py = pybind11;

SOLVARIN_MODULE(plugin_hub_app, m) {
  for (const char *name : {"html", "os", "platform", "re", "subprocess", "sys", "threading"}) {
    m.attr(name) = py::module_::import(name);
  }
  support::import_names(m, "datetime", {"datetime"});
  support::import_names(m, "typing", {"Optional"});
  support::import_names(m, "fastapi", {"FastAPI", "HTTPException", "Query"});
  support::import_names(m, "fastapi.responses", {"HTMLResponse"});
  support::import_names(m, "starlette.responses", {"Response"});
  support::import_names(m, "pydantic", {"conint", "constr", "create_model"});

  py::object path = m.attr("os").attr("path");
  m.attr("SCRIPT_DIR") = path.attr("dirname")(path.attr("abspath")(m.attr("__file__")));
  m.attr("TEMPLATES_DIR") = path.attr("join")(m.attr("SCRIPT_DIR"), "templates");
  py::list search = m.attr("sys").attr("path");
  if (!support::contains(search, m.attr("SCRIPT_DIR"))) search.append(m.attr("SCRIPT_DIR"));

  support::import_names(m, "release_center",
                        {"get_token_config", "set_token_config", "mask_api_token", "verify_deploy_token",
                         "list_deploy_plugins", "get_deploy_package_detail", "list_deploy_plugin_versions",
                         "get_deploy_plugin_download_link", "download_deploy_plugin_file",
                         "fetch_deploy_icon_bytes", "DEFAULT_DEPLOY_ICON_PATH", "RELEASE_CENTER_BASE_URL"});
  support::import_names(m, "file_tree_mount", {"mount_package_archive"});
  support::import_names(m, "solvarin_client.com.organization", {"get_org_list"});
  support::import_names(m, "solvarin_client.plugin.parent_watchdog", {"setup_parent_watchdog"});
  support::import_names(m, "solvarin_client.utils.local", {"get_cache_dir"});
  support::import_names(m, "solvarin_plugin.plugin_manager", {"PluginManager"});

  hub::define_icons(m);
  hub::define_versions(m);
  hub::define_wheels(m);
  hub::define_catalogue(m);
  hub::define_downloads(m);
  hub::define_app(m);
}
