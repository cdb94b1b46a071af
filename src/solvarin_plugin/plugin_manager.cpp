// The plugin manager: installs plugin packages into the plugin directory and removes
// installed plugins, on behalf of the plugin centre; used through the class itself.
//
// Installations and removals are queued (process-wide, under the class's lock) and applied
// by `process_pending_plugin_operations`, which takes the queue under the lock and applies
// it outside: applying imports the plugin registry, whose import calls it again. A package
// is unpacked into a staging folder inside the plugin directory (one the registry's scan
// never enters) and replaces the plugin's folder only once it is complete; a removal moves
// the folder there before deleting it. Collaborators are bound at load and read from the
// module at every call.
#include <solvarin/support.hpp>

#include <optional>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kRegistry = "solvarin_client.plugin.plugin_registry";
constexpr const char *kNameKey = "__VQ_PLUGIN_NAME__";
// A folder name the registry's scan skips, so a half-made plugin is never found.
constexpr const char *kStagingFolder = "plugin_temp_extract";
constexpr unsigned long kFileTypeMask = 0170000, kSymlinkType = 0120000;

using Module = py::module_;

// Holds a Python lock for one scope.
class Held {
 public:
  explicit Held(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~Held() {
    try {
      lock_.attr("release")();
    } catch (py::error_already_set &caught) {
      caught.discard_as_unraisable(__func__);
    }
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

 private:
  py::object lock_;
};

py::object os_path(const Module &m) {
  return m.attr("os").attr("path");
}

py::object join(const Module &m, py::handle a, py::handle b) {
  return os_path(m).attr("join")(a, b);
}

bool starts_with(py::handle text, const char *prefix) {
  return support::truth(text.attr("startswith")(prefix));
}

// True when `path` lies inside the folder `root` (or is `root` itself, unless `strictly`).
// Both are resolved as os.path.realpath does, every link followed (a link to a missing
// file outside included), then compared component by component.
bool lies_inside(py::handle root, py::handle path, bool strictly) {
  const std::string real_root = support::resolve_path(support::fspath(root));
  const std::string real_path = support::resolve_path(support::fspath(path));
  if (real_root == real_path) return !strictly;
  if (real_path.compare(0, real_root.size(), real_root) != 0) return false;
  return real_root.back() == '/' || real_path[real_root.size()] == '/';
}

// ---------------------------------------------------------------------------------------
// The queue

py::dict queue_operation(py::handle cls, const char *operation, py::object target) {
  {
    Held held(cls.attr("_lock"));
    cls.attr("_pending_operations").attr("append")(py::make_tuple(operation, target));
  }
  py::dict reply;
  reply["operation"] = operation;
  reply["target"] = target;
  reply["status"] = "queued";
  return reply;
}

py::dict queue_installation(const Module &m, py::object cls, py::object package_path) {
  py::object path = m.attr("os").attr("fspath")(package_path);
  support::require_exact(path, &PyUnicode_Type, "package_path");
  return queue_operation(cls, "install", path);
}

py::dict queue_uninstallation(py::object cls, py::object plugin_name) {
  support::require_exact(plugin_name, &PyUnicode_Type, "plugin_name");
  return queue_operation(cls, "uninstall", plugin_name);
}

// ---------------------------------------------------------------------------------------
// Installed plugins

// The registry's scan records by name. While the registry module is still being imported
// (its registry applies the queue before its first scan), its scan is asked directly.
py::object scan_records() {
  py::module_ registry = py::module_::import(kRegistry);
  if (support::has_attr(registry, "plugin_registry")) {
    return registry.attr("plugin_registry").attr("list_local_plugins")();
  }
  return registry.attr("_scan_local_plugins")()[py::int_(0)];
}

py::dict list_local_plugins(const Module &m, py::object /*cls*/) {
  py::object records = scan_records();
  py::object plugin_dir = m.attr("get_plugin_dir")();
  py::object paths = os_path(m);
  py::dict installed;
  for (py::handle item : records.attr("items")()) {
    py::object name = item[py::int_(0)], record = item[py::int_(1)];
    py::object folder = m.attr("os").attr("fspath")(record[py::str("path")]);
    // Records of the includes file name their folder relatively: development folders.
    if (!support::truth(paths.attr("isabs")(folder))) continue;
    if (lies_inside(plugin_dir, folder, true)) installed[name] = record;
  }
  return installed;
}

// ---------------------------------------------------------------------------------------
// Staging

py::object new_staging_folder(const Module &m, py::handle plugin_dir) {
  py::object parent = join(m, plugin_dir, py::str(kStagingFolder));
  m.attr("os").attr("makedirs")(parent, "exist_ok"_a = true);
  return m.attr("tempfile").attr("mkdtemp")("dir"_a = parent);
}

void remove_staging_folder(const Module &m, py::handle stage) {
  m.attr("shutil").attr("rmtree")(stage, "ignore_errors"_a = true);
}

// Runs `body` with a new staging folder, removed afterwards on every path.
template <typename Body>
void with_staging_folder(const Module &m, py::handle plugin_dir, Body &&body) {
  py::object stage = new_staging_folder(m, plugin_dir);
  try {
    body(stage);
  } catch (py::error_already_set &) {
    remove_staging_folder(m, stage);
    throw;
  }
  remove_staging_folder(m, stage);
}

// ---------------------------------------------------------------------------------------
// Installation

[[noreturn]] void refuse_member(py::handle name) {
  support::raise(PyExc_RuntimeError, py::str("插件包含非法路径: ") + py::str(name));
}

// A member that could land outside the plugin's folder refuses the whole package.
void check_member(const Module &m, py::handle member) {
  py::str name = member.attr("filename");
  bool illegal = starts_with(name, "/") || starts_with(name, "\\");
  illegal = illegal || py::len(m.attr("ntpath").attr("splitdrive")(name)[py::int_(0)]) > 0;
  py::str posix = name.attr("replace")("\\", "/");
  for (py::handle part : posix.attr("split")("/")) {
    if (support::compare(part, py::str(".."), Py_EQ)) illegal = true;
  }
  const auto attributes = member.attr("external_attr").cast<unsigned long long>();
  if (((attributes >> 16) & kFileTypeMask) == kSymlinkType) illegal = true;
  if (illegal) refuse_member(name);
}

// "" when main.py lies at the package's top, else the one top folder that holds it.
py::str package_root(const py::list &members) {
  py::list names;
  py::dict tops;
  for (py::handle member : members) {
    py::str name = member.attr("filename");
    names.append(name);
    tops[name.attr("split")("/")[py::int_(0)]] = py::none();
  }
  if (names.contains("main.py")) return py::str("");
  if (py::len(tops) == 1) {
    py::str top = py::list(tops)[0];
    if (names.contains(top + py::str("/main.py"))) return top;
  }
  support::raise(PyExc_RuntimeError, "插件包中未找到 main.py");
}

// The plugin's name as its main.py declares it, read without running the file.
py::str plugin_name(const Module &m, py::handle main_file) {
  py::object meta = support::module_attr(kRegistry, "_read_plugin_metadata_from_main")(main_file);
  if (meta.is_none()) {
    support::raise(PyExc_RuntimeError, "无法从插件包的 main.py 读取插件名称（__VQ_PLUGIN_NAME__）");
  }
  py::object name = meta[py::str(kNameKey)];
  bool plain = PyUnicode_CheckExact(name.ptr()) && py::len(name) > 0;
  if (plain) {
    py::str text = name;
    plain = !support::compare(text, py::str("."), Py_EQ) &&
            !support::compare(text, py::str(".."), Py_EQ) && !text.contains("/") &&
            !text.contains("\\") && !text.contains(py::str("\0", 1)) &&
            py::len(m.attr("ntpath").attr("splitdrive")(text)[py::int_(0)]) == 0 &&
            !support::truth(support::module_attr(kRegistry, "_should_skip_plugin_dir")(text));
  }
  if (!plain) support::raise(PyExc_RuntimeError, py::str("插件名称无效: ") + py::str(name));
  return name;
}

// Puts the complete folder `ready` at `target`; a folder already there is moved into the
// staging folder first and put back if the move fails.
void replace_folder(const Module &m, py::handle ready, py::handle target, py::handle stage) {
  py::object os = m.attr("os");
  py::object previous = join(m, stage, py::str("previous"));
  const bool had_previous = support::truth(os_path(m).attr("lexists")(target));
  if (had_previous) os.attr("rename")(target, previous);
  try {
    os.attr("rename")(ready, target);
  } catch (py::error_already_set &) {
    if (had_previous) os.attr("rename")(previous, target);
    throw;
  }
}

void extract_into(const Module &m, py::handle archive, const py::list &members, py::handle folder) {
  for (py::handle member : members) {
    py::object target = join(m, folder, member.attr("filename"));
    if (!lies_inside(folder, target, false)) refuse_member(member.attr("filename"));
    archive.attr("extract")(member, folder);
  }
}

void install_package(const Module &m, py::handle package_path) {
  py::object plugin_dir = m.attr("get_plugin_dir")();
  m.attr("os").attr("makedirs")(plugin_dir, "exist_ok"_a = true);
  py::object archive = m.attr("zipfile").attr("ZipFile")(package_path, "r");
  try {
    py::list members = archive.attr("infolist")();
    for (py::handle member : members) check_member(m, member);
    py::str root = package_root(members);
    with_staging_folder(m, plugin_dir, [&](py::handle stage) {
      py::object unpacked = join(m, stage, py::str("package"));
      m.attr("os").attr("mkdir")(unpacked);
      extract_into(m, archive, members, unpacked);
      py::object ready = py::len(root) == 0 ? unpacked : join(m, unpacked, root);
      py::str name = plugin_name(m, join(m, ready, py::str("main.py")));
      replace_folder(m, ready, join(m, plugin_dir, name), stage);
    });
  } catch (py::error_already_set &) {
    archive.attr("close")();
    throw;
  }
  archive.attr("close")();
}

// ---------------------------------------------------------------------------------------
// Removal

void uninstall_plugin(const Module &m, py::handle cls, py::handle name) {
  py::object installed = cls.attr("list_local_plugins")();
  if (!installed.contains(name)) {
    support::raise(PyExc_RuntimeError, py::str("插件未安装: ") + py::str(name));
  }
  py::object folder = installed[name][py::str("path")];
  with_staging_folder(m, m.attr("get_plugin_dir")(), [&](py::handle stage) {
    m.attr("os").attr("rename")(folder, join(m, stage, py::str("removed")));
  });
}

// ---------------------------------------------------------------------------------------
// Applying the queue

void apply_operation(const Module &m, py::handle cls, py::handle operation) {
  py::object kind = operation[py::int_(0)], target = operation[py::int_(1)];
  if (support::compare(kind, py::str("install"), Py_EQ)) {
    install_package(m, target);
  } else {
    uninstall_plugin(m, cls, target);
  }
}

// Every queued operation is tried once, in order; the first failure is raised once all have
// been tried. An interruption puts the operations not yet tried back in front of the queue.
py::object process_pending_plugin_operations(const Module &m, py::object cls) {
  py::list taken;
  {
    Held held(cls.attr("_lock"));
    py::object pending = cls.attr("_pending_operations");
    taken = py::reinterpret_steal<py::list>(PySequence_List(pending.ptr()));  // a copy
    if (!taken) throw py::error_already_set();
    pending.attr("clear")();
  }
  std::optional<py::error_already_set> first_failure;
  const Py_ssize_t count = py::len(taken);
  for (Py_ssize_t i = 0; i < count; ++i) {
    try {
      apply_operation(m, cls, taken[i]);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) {
        py::object rest = taken[py::slice(i + 1, count, 1)];
        Held held(cls.attr("_lock"));
        py::object pending = cls.attr("_pending_operations");
        if (PySequence_SetSlice(pending.ptr(), 0, 0, rest.ptr()) < 0) throw py::error_already_set();
        throw;
      }
      if (!first_failure) first_failure.emplace(std::move(caught));
    }
  }
  if (first_failure) throw std::move(*first_failure);
  return py::none();
}

// ---------------------------------------------------------------------------------------
// The platform

py::str get_os_type(const Module &m, py::object /*cls*/) {
  py::str system = m.attr("platform").attr("system")();
  if (support::compare(system, py::str("Darwin"), Py_EQ)) return py::str("MacOS");
  return system;
}

py::str get_python_version(const Module &m, py::object /*cls*/) {
  py::object version = m.attr("sys").attr("version_info");
  return py::str("{}.{}").format(version.attr("major"), version.attr("minor"));
}

}  // namespace

SOLVARIN_MODULE(plugin_manager, m) {
  for (const char *name : {"ntpath", "os", "platform", "shutil", "sys", "tempfile", "zipfile"}) {
    m.attr(name) = py::module_::import(name);
  }
  m.attr("get_plugin_dir") = support::module_attr("solvarin_client.utils.local", "get_plugin_dir");
  Module module = m;
  support::ClassBuilder(m, "PluginManager")
      .doc(
          "The plugins installed in the plugin directory; installations and removals are "
          "queued, then applied. Used through the class itself.")
      .attr("_lock", support::process_lock())
      .attr("_pending_operations", py::list())
      .def_classmethod(
          "list_local_plugins",
          [module](py::object cls) { return list_local_plugins(module, cls); },
          "The plugin registry's scan records, by name, of the plugins whose folder lies "
          "inside the plugin directory.")
      .def_classmethod(
          "queue_plugin_for_installation",
          [module](py::object cls, py::object path) {
            return queue_installation(module, cls, path);
          },
          "Queues the installation of the plugin package (a zip file) at `package_path`.",
          py::arg("package_path"))
      .def_classmethod("queue_plugin_for_uninstallation", &queue_uninstallation,
                       "Queues the removal of the installed plugin `plugin_name`.",
                       py::arg("plugin_name"))
      .def_classmethod(
          "process_pending_plugin_operations",
          [module](py::object cls) { return process_pending_plugin_operations(module, cls); },
          "Applies the queued plugin operations in order; the first failure is raised once "
          "every operation has been tried.")
      .def_classmethod(
          "_get_os_type", [module](py::object cls) { return get_os_type(module, cls); },
          "The running system: \"Windows\", \"Linux\" or \"MacOS\" (or the platform's own "
          "name for another).")
      .def_classmethod(
          "_get_python_version",
          [module](py::object cls) { return get_python_version(module, cls); },
          "The running interpreter's major.minor version, such as \"3.11\".")
      .finish();
}
