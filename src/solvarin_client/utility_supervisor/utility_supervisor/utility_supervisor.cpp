// The utility supervisor: which utility servers the plugins offer, and running them as
// loopback child processes of the studio back end. The module builds the one supervisor,
// `utility_supervisor`, when it is first imported.
#include "supervisor.hpp"

namespace solvarin::utility_supervisor_module {

PyObject *g_module = nullptr;

py::object build_mapped_url(py::object utility_name, py::object group_name,
                            py::object require_group_name) {
  text_arg(utility_name, "utility_name");
  text_or_none_arg(group_name, "group_name");
  py::object address = mod_attr("get_gui_addr")();
  py::object base = is_set(address)
                        ? py::str("http://{}:{}").format(py::str(get(address, "server_addr", py::str("127.0.0.1"))),
                                                         py::str(get(address, "port", py::int_(6886))))
                        : py::str("http://127.0.0.1:6886");
  py::object path = (is_set(group_name) && is_set(require_group_name))
                        ? py::str("/group_utility/{}/{}").format(utility_name, group_name)
                        : py::str("/utility/{}").format(utility_name);
  return add(base, path);
}

namespace {

py::object utility_child_python_executable() {
  py::module_ sys = py::module_::import("sys");
  py::object base = support::getattr_or(sys, "_base_executable", py::none());
  py::object chosen = sys.attr("executable");
  if (PyUnicode_Check(base.ptr()) && py::len(base.attr("strip")()) > 0 &&
      is_set(os_path("isfile")(base))) {
    chosen = base;
  }
  if (equals(support::module_attr("platform", "system")(), py::str("Windows")) &&
      is_set(chosen.attr("lower")().attr("endswith")("pythonw.exe"))) {
    py::object console = add(chosen[py::slice(0, -11, 1)], py::str("python.exe"));
    if (is_set(os_path("isfile")(console))) return console;
  }
  return chosen;
}

py::object load_psutil() {
  try {
    return py::module_::import("psutil");
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
    return py::none();
  }
}

}  // namespace

}  // namespace solvarin::utility_supervisor_module

namespace usm = solvarin::utility_supervisor_module;

SOLVARIN_MODULE(utility_supervisor, m) {
  usm::g_module = m.ptr();
  Py_INCREF(usm::g_module);
  usm::support::def(m, "_utility_child_python_executable", &usm::utility_child_python_executable,
                    "The interpreter that runs utility scripts.");
  m.attr("psutil") = usm::load_psutil();
  m.attr("plugin_registry") =
      usm::support::import_name("solvarin_client.plugin.plugin_registry", "plugin_registry");
  usm::support::import_names(m, "solvarin_client.utils.local",
                             {"get_default_config_dir", "get_default_language", "get_gui_addr"});
  usm::support::import_names(m, "solvarin_client.com.organization", {"get_org_list"});
  usm::support::import_names(m, "solvarin_client.com.device", {"get_group_detail"});
  usm::support::def(m, "_build_mapped_url", &usm::build_mapped_url,
                    "The address under which the studio forwards to a utility server.",
                    usm::py::arg("utility_name"), usm::py::arg("group_name"),
                    usm::py::arg("require_group_name"));
  usm::define_registration(m);
  usm::support::ClassBuilder manager(m, "UtilityServerManager");
  manager.doc("Utility servers: the plugins' registrations and the running child processes.");
  usm::define_lifecycle(manager);
  usm::define_catalogue(manager);
  usm::define_processes(manager);
  manager.finish();
  m.attr("utility_supervisor") = m.attr("UtilityServerManager")();
}
