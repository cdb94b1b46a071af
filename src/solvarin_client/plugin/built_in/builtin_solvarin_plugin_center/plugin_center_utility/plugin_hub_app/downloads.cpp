// Taking a package: the download a version choice leads to, the download-link route, the
// plugin install and uninstall through the plugin manager, the pip install of a wheel and the
// mount of a file-manager script package.
//
// Overlapping requests meet at two places: the plugin manager, whose queue-and-process pair
// runs under one lock of the module, and a file in a download folder, which is locked by its
// path from the download to the end of its use (plugin manager, pip, mount).
#include "hub.hpp"

namespace solvarin::plugin_hub {

namespace {

py::object resolve_package_download(py::object package_id, py::object version_id,
                                    py::object require_compatible) {
  py::object id = support::real_as_int(package_id, "package_id");
  py::object wanted = support::real_as_int_or_none(version_id, "version_id");
  py::object version = mod("_choose_package_version")(id, wanted, "require_compatible"_a = require_compatible);
  py::object link = mod("get_deploy_plugin_download_link")(id, py::int_(version[py::str("id")]));
  py::object filename = get(link, "filename");
  if (!support::truth(filename)) filename = get(version, "original_filename");
  if (!support::truth(filename)) filename = support::concat("package_", id, ".zip");
  py::dict record;
  record["url"] = link[py::str("url")];
  record["filename"] = filename;
  return py::make_tuple(version, record);
}

py::object resolve(py::handle package_id, py::handle version_id, bool require_compatible) {
  return mod("_resolve_package_download")(package_id, version_id,
                                          "require_compatible"_a = require_compatible);
}

// <cache>/<folder>/<last component of the download name>. A name whose last component is
// empty, "." or ".." names no file in the folder and is refused before any download.
py::object local_download_path(py::handle folder, py::handle filename) {
  py::str base = os_path("basename")(filename);
  const std::string text = base;
  if (text.empty() || text == "." || text == "..") fail("下载文件名无效");
  return os_path("join")(os_path("join")(mod("get_cache_dir")(), folder), base);
}

// The lock of one local download path, made on first use.
py::object path_lock(py::handle path) {
  py::object key = os_path("abspath")(path);
  py::dict locks = mod("_DOWNLOAD_LOCKS");
  py::object made = mod("threading").attr("Lock")();
  py::object kept = locks.attr("setdefault")(key, made);
  if (kept.is(made)) support::fresh_in_child(made);  // held across the download
  return kept;
}

// Downloads `url` to `path`; when the chosen version records a positive size, a file of
// another size is deleted and refused (the records carry no digest).
void download_checked(py::handle url, py::handle path, py::handle version) {
  mod("download_deploy_plugin_file")(url, path);
  py::object expected = get(version, "file_size");
  if (!PyLong_CheckExact(expected.ptr()) || !support::compare(expected, py::int_(0), Py_GT)) return;
  py::object size = os_path("getsize")(path);
  if (size.equal(expected)) return;
  mod("os").attr("remove")(path);
  fail("下载文件大小与版本记录不符");
}

// The plugin manager's queue call and the processing of its queue, as one step.
py::object queue_and_process(const char *queue, py::handle argument) {
  support::HeldLock held(mod("_PLUGIN_OPERATION_LOCK"));
  py::object detail = manager().attr(queue)(argument);
  manager().attr("process_pending_plugin_operations")();
  return detail;
}

// Downloads the chosen file into <cache>/<folder> and hands its local path to `use`, the
// path locked from the download to the end of the use. `make_folder`: the folder is made
// first (the download makes it otherwise).
template <typename Use>
py::object fetch_and_use(const char *folder, py::tuple chosen, bool make_folder, Use &&use) {
  py::object record = chosen[1];
  py::object path = local_download_path(py::str(folder), record[py::str("filename")]);
  if (make_folder) {
    mod("os").attr("makedirs")(os_path("join")(mod("get_cache_dir")(), folder), "exist_ok"_a = true);
  }
  support::HeldLock held(path_lock(path));
  download_checked(record[py::str("url")], path, chosen[0]);
  return use(path);
}

}  // namespace

py::object download_link_route(py::object package_id, py::object version_id) {
  return guarded([&] {
    py::object package = mod("get_deploy_package_detail")(package_id);
    if (support::truth(mod("_is_plugin_package")(package))) fail("该条目为Solvarin插件，请使用安装功能");
    if (support::truth(mod("_is_file_manager_script_package")(package))) {
      fail("该条目为文件管理器脚本，请使用挂载功能");
    }
    py::object record = resolve(package_id, version_id, false)[py::int_(1)];
    py::dict reply;
    reply["ok"] = true;
    for (auto item : py::dict(record)) reply[item.first] = item.second;
    return py::object(reply);
  });
}

py::object install_plugin_route(py::object package_id, py::object version_id) {
  return guarded([&] {
    py::object package = mod("get_deploy_package_detail")(package_id);
    if (support::truth(mod("_is_file_manager_script_package")(package))) {
      fail("该条目为文件管理器脚本，请使用挂载功能");
    }
    if (support::truth(mod("_is_python_wheel_package")(package))) fail("该条目为 Python Wheel，请使用 pip 安装功能");
    if (!support::truth(mod("_is_plugin_package")(package))) fail("该条目为普通软件，请使用下载功能");
    py::object identifier = mod("_plugin_identifier")(package);
    if (!support::truth(identifier)) fail("该插件未配置标识名（plugin_name），无法安装");
    py::tuple chosen = resolve(package_id, version_id, true);
    py::object detail = fetch_and_use("deploy_plugin_download", chosen, false, [](py::handle path) {
      return queue_and_process("queue_plugin_for_installation", path);
    });
    py::dict reply;
    reply["ok"] = true;
    reply["filename"] = chosen[1][py::str("filename")];
    reply["plugin_name"] = identifier;
    reply["detail"] = detail;
    return py::object(reply);
  });
}

py::object uninstall_plugin_route(py::object body) {
  py::str name = strip(body.attr("plugin_name"));
  if (!support::contains(manager().attr("list_local_plugins")(), name)) {
    http_error(400, support::concat("本地未安装插件：", name));
  }
  return guarded([&] {
    py::object detail = queue_and_process("queue_plugin_for_uninstallation", name);
    return py::object(py::dict("ok"_a = true, "detail"_a = detail));
  });
}

py::object pip_install_route(py::object package_id, py::object version_id) {
  return guarded([&] {
    py::object package = mod("get_deploy_package_detail")(package_id);
    if (!support::truth(mod("_is_python_wheel_package")(package))) fail("该条目不是 Python Wheel，请使用对应功能");
    py::tuple chosen = resolve(package_id, version_id, true);
    py::object result = fetch_and_use("deploy_wheel_download", chosen, true,
                                      [](py::handle path) { return mod("_pip_install_wheel")(path); });
    py::dict reply;
    reply["ok"] = true;
    reply["filename"] = chosen[1][py::str("filename")];
    reply["version"] = get(chosen[0], "version");
    reply["pip_output"] = get_or(result, "stdout", py::str(""));
    return py::object(reply);
  });
}

py::object mount_route(py::object package_id, py::object body) {
  return guarded([&] {
    py::object package = mod("get_deploy_package_detail")(package_id);
    if (!support::truth(mod("_is_file_manager_script_package")(package))) {
      fail("该条目不是文件管理器脚本，请使用对应功能");
    }
    py::object mount_path = mod("_file_manager_path")(package);
    if (!support::truth(mount_path)) fail("该条目未配置默认挂载路径（file_manager_path）");
    py::tuple chosen = resolve(package_id, body.attr("version_id"), false);
    py::object mounted = fetch_and_use("deploy_fm_mount", chosen, true, [&](py::handle path) {
      return mod("mount_package_archive")(body.attr("organization_id"), path, mount_path);
    });
    py::dict reply;
    reply["ok"] = true;
    reply["filename"] = chosen[1][py::str("filename")];
    for (auto item : py::dict(mounted)) reply[item.first] = item.second;
    return py::object(reply);
  });
}

void define_downloads(py::module_ &m) {
  support::def(m, "_resolve_package_download", &resolve_package_download,
               "(chosen version record, {\"url\", \"filename\"}) of a package download.",
               py::arg("package_id"), py::arg("version_id") = py::none(), py::kw_only(),
               py::arg("require_compatible") = true);
  m.attr("_PLUGIN_OPERATION_LOCK") = support::process_lock();
  m.attr("_DOWNLOAD_LOCKS") = py::dict();
}

}  // namespace solvarin::plugin_hub
