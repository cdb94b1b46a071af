// The application: its factory and route table, the request models, the base path the page
// reaches the app under, and the page itself.
#include "hub.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace solvarin::plugin_hub {

namespace {

constexpr const char *kLocals = "create_utility_app.<locals>.";

struct AppState {
  py::object utility_name;
  py::object config;
};
using StateRef = std::shared_ptr<AppState>;

py::object type_of(PyTypeObject *type) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(type));
}
py::object optional_of(py::object type) { return mod("Optional")[type]; }

// --- template filling ------------------------------------------------------------------

py::object load_template(py::object name, py::kwargs values) {
  text_arg(name, "name");
  // Read anew at every call, in text mode: line ends become "\n".
  py::object path = os_path("join")(mod("TEMPLATES_DIR"), name);
  py::object text = support::module_attr("pathlib", "Path")(path).attr("read_text")("encoding"_a = "utf-8");
  py::object re = mod("re");
  for (auto item : values) {
    py::str key = py::str(item.first);
    py::object value = py::reinterpret_borrow<py::object>(item.second);
    text_arg(value, std::string(key).c_str());
    py::str pattern = support::concat(R"((?<!\$)\{)", re.attr("escape")(key), R"(\}(?![a-zA-Z0-9_]))");
    // A replacement function inserts the value literally: no group references, no escapes.
    py::cpp_function literal([value](py::object) { return value; });
    text = re.attr("sub")(pattern, literal, text);
  }
  return text;
}

// --- base path and page ----------------------------------------------------------------

py::object resolve_base_path(const AppState &state) {
  py::object configured = get(state.config, "_base_path");
  if (support::truth(configured)) {
    text_arg(configured, "_base_path");
    return configured;
  }
  py::object supervisor = support::import_name("solvarin_client.utility_supervisor", "utility_supervisor");
  py::object info = supervisor.attr("_get_utility_info")(state.utility_name);
  bool per_group = false;
  if (support::truth(info)) per_group = support::truth(get(info, "require_group_name", py::bool_(false)));
  py::object group = get(state.config, "group_name");
  py::str group_text = support::truth(group) ? py::str(group) : py::str("");
  if (per_group && PyUnicode_GetLength(group_text.ptr()) > 0) {
    return support::concat("/group_utility/", state.utility_name, "/", group_text);
  }
  return support::concat("/utility/", state.utility_name);
}

py::object index_page(py::object resolve) {
  py::object base_path = resolve();
  py::object escape = mod("html").attr("escape");
  py::object safe_base_path = escape(base_path, "quote"_a = true);
  py::object page = mod("_load_template")(
      "index.html", "base_url"_a = escape(mod("RELEASE_CENTER_BASE_URL"), "quote"_a = true),
      "base_path"_a = safe_base_path);
  if (support::contains(page, py::str("{base_path}"))) {
    page = page.attr("replace")("{base_path}", safe_base_path);
  }
  return mod("HTMLResponse")("content"_a = page);
}

// --- handlers --------------------------------------------------------------------------

using Param = support::RouteParam;

py::object endpoint(const char *name, const char *doc, const std::vector<Param> &params,
                    std::function<py::object(py::dict)> body) {
  return support::route_handler({name, std::string(kLocals) + name, kModule}, doc, params, std::move(body));
}

void add_route(py::handle app, const char *method, const char *path, py::object fn,
               py::object response_class = py::object()) {
  py::list methods;
  methods.append(method);
  if (response_class) {
    app.attr("add_api_route")(path, fn, "methods"_a = methods, "response_class"_a = response_class);
  } else {
    app.attr("add_api_route")(path, fn, "methods"_a = methods);
  }
}

py::object query(py::object value) { return mod("Query")(value); }

void register_routes(py::handle app, const StateRef &state) {
  py::object int_t = type_of(&PyLong_Type);
  py::object str_t = type_of(&PyUnicode_Type);
  const Param package_id{"package_id", int_t, py::object()};
  auto version_id = [&] { return Param{"version_id", optional_of(int_t), query(py::none())}; };

  py::object resolve = support::make_function(
      {"_resolve_base_path", std::string(kLocals) + "_resolve_base_path", kModule},
      [state]() { return resolve_base_path(*state); }, "The base path the page reaches the app under.");

  add_route(app, "GET", "/index",
            endpoint("index_page", "The plugin centre page.", {},
                     [resolve](py::dict) { return index_page(resolve); }),
            mod("HTMLResponse"));
  add_route(app, "GET", "/api/config",
            endpoint("get_config", "The masked token and this machine's platform.", {},
                     [](py::dict) { return get_config_route(); }));
  add_route(app, "POST", "/api/config",
            endpoint("save_config", "Checks a personal token with the distribution centre and stores it.",
                     {{"body", mod("TokenUpdateBody"), py::object()}},
                     [](py::dict kw) { return save_config_route(kw["body"]); }));
  add_route(app, "GET", "/api/organizations",
            endpoint("api_list_organizations", "The user's organisations.", {},
                     [](py::dict) { return list_organizations_route(); }));
  add_route(app, "GET", "/api/plugins",
            endpoint("api_list_plugins", "One page of the catalogue.",
                     {{"keyword", str_t, query(py::str(""))},
                      {"page", int_t, query(py::int_(1))},
                      {"page_size", int_t, query(py::int_(24))}},
                     [](py::dict kw) { return list_plugins_route(kw["keyword"], kw["page"], kw["page_size"]); }));
  add_route(app, "GET", "/api/icon/{package_id}",
            endpoint("api_package_icon", "The icon of a package.",
                     {package_id, {"icon_path", optional_of(str_t), query(py::none())}},
                     [](py::dict kw) { return package_icon_route(kw["package_id"], kw["icon_path"]); }));
  add_route(app, "GET", "/api/plugins/{package_id}/versions",
            endpoint("api_list_versions", "The versions of a package and their compatibility.",
                     {package_id}, [](py::dict kw) { return list_versions_route(kw["package_id"]); }));
  add_route(app, "GET", "/api/plugins/{package_id}/download-link",
            endpoint("api_download_link", "The download link of a package that is no plugin.",
                     {package_id, version_id()},
                     [](py::dict kw) { return download_link_route(kw["package_id"], kw["version_id"]); }));
  add_route(app, "POST", "/api/plugins/{package_id}/install",
            endpoint("api_install_plugin", "Downloads a plugin and has the plugin manager install it.",
                     {package_id, version_id()},
                     [](py::dict kw) { return install_plugin_route(kw["package_id"], kw["version_id"]); }));
  add_route(app, "POST", "/api/plugins/{package_id}/pip-install",
            endpoint("api_pip_install_wheel", "Downloads a wheel and installs it with pip.",
                     {package_id, version_id()},
                     [](py::dict kw) { return pip_install_route(kw["package_id"], kw["version_id"]); }));
  add_route(app, "POST", "/api/plugins/{package_id}/mount",
            endpoint("api_mount_file_manager_script",
                     "Unpacks a script package into its folder of an organisation's file manager.",
                     {package_id, {"body", mod("MountBody"), py::object()}},
                     [](py::dict kw) { return mount_route(kw["package_id"], kw["body"]); }));
  add_route(app, "POST", "/api/plugins/uninstall",
            endpoint("api_uninstall_plugin", "Has the plugin manager remove a local plugin.",
                     {{"body", mod("UninstallBody"), py::object()}},
                     [](py::dict kw) { return uninstall_plugin_route(kw["body"]); }));
}

py::object create_utility_app(py::object utility_name, py::object config) {
  text_arg(utility_name, "utility_name");
  support::require_exact_or_none(config, &PyDict_Type, "config");
  py::object app = mod("FastAPI")("title"_a = "Solvarin云服务");
  mod("setup_parent_watchdog")(app);
  auto state = std::make_shared<AppState>();
  state->utility_name = utility_name;
  state->config = support::truth(config) ? config : py::dict();
  register_routes(app, state);
  return app;
}

void define_models(py::module_ &m) {
  py::object create = m.attr("create_model");
  py::object int_t = type_of(&PyLong_Type);
  auto required = [](py::object type) { return py::make_tuple(type, py::ellipsis()); };
  py::object text = m.attr("constr")("min_length"_a = 1);
  m.attr("TokenUpdateBody") = create("TokenUpdateBody", "__module__"_a = kModule, "api_token"_a = required(text));
  m.attr("UninstallBody") = create("UninstallBody", "__module__"_a = kModule, "plugin_name"_a = required(text));
  m.attr("MountBody") = create("MountBody", "__module__"_a = kModule,
                               "organization_id"_a = required(m.attr("conint")("gt"_a = 0)),
                               "version_id"_a = py::make_tuple(m.attr("Optional")[int_t], py::none()));
}

}  // namespace

void define_app(py::module_ &m) {
  define_models(m);
  py::object str_t = type_of(&PyUnicode_Type);
  py::object load = support::def(m, "_load_template", &load_template,
                                 "A template of TEMPLATES_DIR with each {name} placeholder filled by its value.",
                                 py::arg("name"));
  load.attr("__annotations__") = py::dict("name"_a = str_t, "values"_a = str_t, "return"_a = str_t);
  py::object create = support::def(m, "create_utility_app", &create_utility_app,
                                   "The plugin centre's web application for the utility `utility_name`.",
                                   py::arg("utility_name"), py::arg("config") = py::none());
  create.attr("__annotations__") =
      py::dict("utility_name"_a = str_t, "config"_a = m.attr("Optional")[type_of(&PyDict_Type)],
               "return"_a = m.attr("FastAPI"));
}

}  // namespace solvarin::plugin_hub
