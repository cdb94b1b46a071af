// Places files in an organisation's file manager for the plugin centre: a mount path becomes
// a chain of folders below the root folder (missing ones created), a local file is uploaded
// into a folder (a new version of a same-named file, else a new file), and a script package
// (a zip archive or a single file) is unpacked and mounted under its path.
//
// Every access goes through the file-manager client, one request at a time on the caller's
// thread. The client's operations, `os`, `tempfile` and `zipfile` are bound at load and read
// from this module at every call, as are its own functions when they call one another, so a
// rebinding takes effect at the next call. The module also loads under its bare name when its
// folder is on sys.path; each module object then reads its own attributes.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kFileClient = "solvarin_client.com.file";
constexpr const char *kInvalidMountPath = "挂载路径无效";

// Each function gets the module object it belongs to.
using Module = py::module_;

py::object fn(const Module &m, const char *name) {
  return m.attr(name);
}

py::object get_field(py::handle record, const char *key) {
  return record.attr("get")(key);
}

// `record.get(key) or []`: a missing, None or empty list counts as no entries.
py::object entries(py::handle listing, const char *key) {
  py::object value = get_field(listing, key);
  return support::truth(value) ? value : py::list();
}

// `record.get(key) or ""`.
py::object name_field(py::handle record, const char *key) {
  py::object value = get_field(record, key);
  return support::truth(value) ? value : py::str("");
}

// int(record[key]): a missing key is a KeyError, an unconvertible value int()'s own error.
py::object id_field(py::handle record, const char *key) {
  py::object value = py::reinterpret_borrow<py::object>(record)[py::str(key)];
  PyObject *number = PyNumber_Long(value.ptr());
  if (!number) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(number);
}

bool starts_with(py::handle text, const char *prefix) {
  return support::truth(text.attr("startswith")(prefix));
}

// ---------------------------------------------------------------------------------------
// Folder tree

py::str normalize_mount_path(py::object path) {
  support::require_exact(path, &PyUnicode_Type, "path");
  py::str text = path.attr("strip")();
  text = text.attr("replace")("\\", "/");
  text = text.attr("strip")("/");
  if (py::len(text) == 0 || text.attr("split")("/").contains("..")) {
    support::raise(PyExc_RuntimeError, kInvalidMountPath);
  }
  return text;
}

py::object get_root_dir_id(const Module &m, py::object organization_id) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object top = fn(m, "get_directory_content")(org, py::none());
  py::object directories = entries(top, "directories");
  if (!support::truth(directories)) support::raise(PyExc_RuntimeError, "无法获取文件管理器根目录");
  return id_field(directories[py::int_(0)], "dir_id");
}

// The id of the first folder of `listing` named exactly `name`, or None.
py::object find_directory(py::handle listing, py::handle name) {
  for (py::handle entry : entries(listing, "directories")) {
    if (support::compare(name_field(entry, "dir_name"), name, Py_EQ)) {
      return id_field(entry, "dir_id");
    }
  }
  return py::none();
}

py::object ensure_directory_id(const Module &m, py::object organization_id, py::object mount_path) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  support::require_exact(mount_path, &PyUnicode_Type, "mount_path");
  py::str normalized = fn(m, "_normalize_mount_path")(mount_path);
  py::list segments;
  for (py::handle segment : normalized.attr("split")("/")) {
    if (py::len(segment) > 0) segments.append(segment);
  }
  if (py::len(segments) == 0) support::raise(PyExc_RuntimeError, kInvalidMountPath);
  // The root is asked for only once the path has passed its checks.
  py::object current = fn(m, "_get_root_dir_id")(org);
  for (py::handle segment : segments) {
    py::object listing = fn(m, "get_directory_content")(org, current);
    py::object found = find_directory(listing, segment);
    if (found.is_none()) {
      found = id_field(fn(m, "create_directory")(org, current, segment), "dir_id");
    }
    current = found;
  }
  return current;
}

py::object find_file_in_dir(const Module &m, py::object organization_id, py::object dir_id,
                            py::object file_name) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object dir = support::real_as_int(dir_id, "dir_id");
  support::require_exact(file_name, &PyUnicode_Type, "file_name");
  py::object listing = fn(m, "get_directory_content")(org, dir);
  for (py::handle entry : entries(listing, "files")) {
    if (support::compare(name_field(entry, "file_name"), file_name, Py_EQ)) {
      return py::reinterpret_borrow<py::object>(entry);
    }
  }
  return py::none();
}

// The whole file, as `open(path, "rb")` reads it.
py::bytes read_whole_file(py::handle path) {
  return support::module_attr("pathlib", "Path")(path).attr("read_bytes")();
}

py::object upload_file_to_dir(const Module &m, py::object organization_id, py::object dir_id,
                              py::object local_path, py::object file_name) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object dir = support::real_as_int(dir_id, "dir_id");
  support::require_exact(local_path, &PyUnicode_Type, "local_path");
  support::require_exact(file_name, &PyUnicode_Type, "file_name");
  // Read before anything is asked of the file manager: an unreadable file sends nothing.
  py::bytes content = read_whole_file(local_path);
  py::object existing = fn(m, "_find_file_in_dir")(org, dir, file_name);
  if (support::truth(existing) && support::truth(get_field(existing, "file_id"))) {
    return fn(m, "upload_file_version_with_upload")(id_field(existing, "file_id"), content);
  }
  return fn(m, "create_file_with_upload")(org, content, "dir_id"_a = dir,
                                          "file_name"_a = file_name);
}

// ---------------------------------------------------------------------------------------
// Script packages

py::bool_ should_skip_archive_name(const Module &m, py::object name) {
  support::require_exact(name, &PyUnicode_Type, "name");
  py::str text = name;
  if (support::compare(fn(m, "os").attr("sep"), py::str("\\"), Py_EQ)) {
    text = text.attr("replace")("\\", "/");
  }
  py::str base = text.attr("rpartition")("/")[py::int_(2)];
  if (py::len(base) == 0 || starts_with(base, ".")) return py::bool_(true);
  py::str parts_text = py::str(name).attr("replace")("\\", "/");
  for (py::handle part : parts_text.attr("split")("/")) {
    if (starts_with(part, "__MACOSX")) return py::bool_(true);
  }
  return py::bool_(false);
}

// The member's path below the extraction folder as zipfile writes it (a drive, a leading
// separator, "." and ".." dropped), with "/" between its parts; empty when nothing is left.
py::str extracted_name(const Module &m, py::handle member_name) {
  py::object os_path = fn(m, "os").attr("path");
  py::object sep = os_path.attr("sep"), altsep = os_path.attr("altsep");
  py::object arcname = py::str(member_name).attr("replace")("/", sep);
  if (!altsep.is_none()) arcname = arcname.attr("replace")(altsep, sep);
  arcname = os_path.attr("splitdrive")(arcname)[py::int_(1)];
  py::list parts;
  for (py::handle part : arcname.attr("split")(sep)) {
    const bool invalid = py::len(part) == 0 ||
                         support::compare(part, os_path.attr("curdir"), Py_EQ) ||
                         support::compare(part, os_path.attr("pardir"), Py_EQ);
    if (!invalid) parts.append(part);
  }
  return py::str("/").attr("join")(parts);
}

// The upload limit's refusal, in the file-manager client's words.
[[noreturn]] void raise_too_large(py::handle limit) {
  py::object mib = py::reinterpret_borrow<py::object>(limit) / py::int_(1024) / py::int_(1024);
  support::raise(PyExc_ValueError, py::str("文件大小超过限制 (最大 {}MB)").format(py::repr(mib)));
}

// Writes the archive's members into `folder`. Nothing is written when a member that would be
// mounted declares more than the upload limit; a member the name filter refuses is not
// written, though its folders are.
void extract_archive(const Module &m, py::handle archive_path, py::handle folder) {
  py::object archive = fn(m, "zipfile").attr("ZipFile")(archive_path, "r");
  try {
    py::object skip = fn(m, "_should_skip_archive_name");
    py::object limit = support::module_attr(kFileClient, "MAX_FILE_SIZE");
    py::list members = archive.attr("infolist")();
    std::vector<py::object> names;
    std::vector<bool> written;
    for (py::handle member : members) {
      py::str name = extracted_name(m, member.attr("filename"));
      const bool is_file = !support::truth(member.attr("is_dir")());
      const bool mountable = is_file && !support::truth(skip(name));
      if (mountable && support::compare(member.attr("file_size"), limit, Py_GT)) {
        raise_too_large(limit);
      }
      names.push_back(name);
      written.push_back(mountable || !is_file);
    }
    py::object os = fn(m, "os");
    for (size_t i = 0; i < names.size(); ++i) {
      if (written[i]) {
        archive.attr("extract")(members[i], folder);
        continue;
      }
      py::object parent = os.attr("path").attr("dirname")(names[i]);
      if (py::len(parent) > 0) {
        os.attr("makedirs")(os.attr("path").attr("join")(folder, parent), "exist_ok"_a = true);
      }
    }
  } catch (py::error_already_set &) {
    archive.attr("close")();
    throw;
  }
  archive.attr("close")();
}

// Rebuilds the extracted tree under the mount path and uploads what the name filter lets
// through, appending each uploaded file's path relative to the archive root to `uploaded`.
void mount_extracted_tree(const Module &m, py::handle org, py::handle folder, py::handle mount_path,
                          py::handle base_id, py::list &uploaded) {
  py::object os = fn(m, "os");
  py::object os_path = os.attr("path");
  py::object sep = os_path.attr("sep");
  py::object skip = fn(m, "_should_skip_archive_name");
  for (py::handle step : os.attr("walk")(folder)) {
    py::object root = step[py::int_(0)], dirs = step[py::int_(1)], files = step[py::int_(2)];
    // Pruned in place: os.walk then never enters these folders.
    py::list kept;
    for (py::handle dir : dirs) {
      if (!starts_with(dir, "__MACOSX")) kept.append(dir);
    }
    if (PySequence_SetSlice(dirs.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) < 0) {
      throw py::error_already_set();
    }
    py::str relative = os_path.attr("relpath")(root, folder);
    const bool top = support::compare(relative, py::str("."), Py_EQ);
    py::str relative_posix = relative.attr("replace")(sep, "/");
    py::object target = top ? py::reinterpret_borrow<py::object>(base_id)
                            : fn(m, "ensure_directory_id")(
                                  org, py::str("{}/{}").format(mount_path, relative_posix));
    for (py::handle file_name : files) {
      py::str name = top ? py::str(file_name) : py::str("{}/{}").format(relative_posix, file_name);
      if (support::truth(skip(name))) continue;
      fn(m, "_upload_file_to_dir")(org, target, os_path.attr("join")(root, file_name), file_name);
      uploaded.append(name.attr("replace")("\\", "/"));
    }
  }
}

py::dict mount_package_archive(const Module &m, py::object organization_id, py::object archive_path,
                               py::object mount_path) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  support::require_exact(archive_path, &PyUnicode_Type, "archive_path");
  support::require_exact(mount_path, &PyUnicode_Type, "mount_path");
  py::object os = fn(m, "os");
  if (!support::truth(os.attr("path").attr("isfile")(archive_path))) {
    support::raise(PyExc_RuntimeError, py::str("安装包不存在: ") + py::str(archive_path));
  }
  py::str normalized = fn(m, "_normalize_mount_path")(mount_path);
  // The folder chain exists from here on, whatever happens later.
  py::object base_id = fn(m, "ensure_directory_id")(org, normalized);
  py::list uploaded;
  if (support::truth(fn(m, "zipfile").attr("is_zipfile")(archive_path))) {
    py::object temporary = fn(m, "tempfile").attr("TemporaryDirectory")();
    try {
      py::object folder = temporary.attr("name");
      extract_archive(m, archive_path, folder);
      mount_extracted_tree(m, org, folder, normalized, base_id, uploaded);
    } catch (py::error_already_set &) {
      temporary.attr("cleanup")();
      throw;
    }
    temporary.attr("cleanup")();
  } else {
    py::object base_name = os.attr("path").attr("basename")(archive_path);
    fn(m, "_upload_file_to_dir")(org, base_id, archive_path, base_name);
    uploaded.append(base_name);
  }
  if (py::len(uploaded) == 0) support::raise(PyExc_RuntimeError, "安装包内没有可挂载的文件");
  py::dict result;
  result["organization_id"] = org;
  result["mount_path"] = normalized;
  result["uploaded_count"] = py::len(uploaded);
  result["files"] = uploaded;
  return result;
}

}  // namespace

SOLVARIN_MODULE(file_tree_mount, m) {
  m.doc() =
      "File-manager folders and uploads for the plugin centre, and the mount of script "
      "packages.";
  for (const char *name : {"os", "tempfile", "zipfile"}) m.attr(name) = py::module_::import(name);
  support::import_names(m, kFileClient,
                        {"create_directory", "create_file_with_upload", "get_directory_content",
                         "upload_file_version_with_upload"});
  support::def(m, "_normalize_mount_path", &normalize_mount_path,
               "The mount path trimmed, with \"/\" as its only separator and none at either "
               "end; RuntimeError for an empty path or one with a \"..\" segment.",
               py::arg("path"));
  support::def(
      m, "_get_root_dir_id", [m](py::object org) { return get_root_dir_id(m, org); },
      "The id of the root folder of the organisation's file manager.", py::arg("organization_id"));
  support::def(
      m, "ensure_directory_id",
      [m](py::object org, py::object path) { return ensure_directory_id(m, org, path); },
      "The id of the folder that `mount_path` names below the root folder, each missing "
      "folder on the way created.",
      py::arg("organization_id"), py::arg("mount_path"));
  support::def(
      m, "_find_file_in_dir",
      [m](py::object org, py::object dir_id, py::object name) {
        return find_file_in_dir(m, org, dir_id, name);
      },
      "The first file entry of folder `dir_id` named exactly `file_name`, or None.",
      py::arg("organization_id"), py::arg("dir_id"), py::arg("file_name"));
  support::def(
      m, "_upload_file_to_dir",
      [m](py::object org, py::object dir_id, py::object path, py::object name) {
        return upload_file_to_dir(m, org, dir_id, path, name);
      },
      "Stores the local file in folder `dir_id` as `file_name`: a new version of the file of "
      "that name, else a new file; returns the file manager's record.",
      py::arg("organization_id"), py::arg("dir_id"), py::arg("local_path"), py::arg("file_name"));
  support::def(
      m, "_should_skip_archive_name",
      [m](py::object name) { return should_skip_archive_name(m, name); },
      "True for archive members that are never mounted: hidden files and anything under a "
      "__MACOSX folder.",
      py::arg("name"));
  support::def(
      m, "mount_package_archive",
      [m](py::object org, py::object archive_path, py::object mount_path) {
        return mount_package_archive(m, org, archive_path, mount_path);
      },
      "Unpacks the package at `archive_path` (a zip archive, else one file) into the folder "
      "`mount_path` of the organisation's file manager; returns the organisation, the mount "
      "path, the number of files uploaded and their names.",
      py::arg("organization_id"), py::arg("archive_path"), py::arg("mount_path"));
}
