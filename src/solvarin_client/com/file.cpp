// Client of an organisation's file manager (the script manager): directories, files and
// their versions, file content, uploads of local files, and the download of a file into a
// local directory.
//
// Every wrapper is one call of the service's /file/ API through the request layer, which in
// local mode answers in-process; only the upload composites and the download look at the
// connection mode. Collaborators are imported at load and read as attributes of this module
// at every call, calls between this module's own functions included, so that a rebinding by
// a plugin or a test takes effect at the next call.
#include <solvarin/support.hpp>

#include "service_call.hpp"

#include <sys/stat.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace py = pybind11;
namespace support = solvarin::support;
namespace com = solvarin::com;
using com::text;
using com::text_or_none;
using namespace pybind11::literals;

namespace {

// 3 * 1024 * 1024 is 3145728 bytes. This is just the starting value of the module attribute
// `MAX_FILE_SIZE`; the size checks and the error text read the attribute, so rebinding it changes
// the limit without touching this constant.
constexpr long kMaxFileSize = 3L * 1024 * 1024;
constexpr const char *kOctetStream = "application/octet-stream";

// ---------------------------------------------------------------------------------------
// Small Python-level helpers

// `head + tail`, as Python's str concatenation does it.
py::str concat(py::handle head, py::handle tail) {
  // PyUnicode_Concat returns a new reference, or null with a Python error set. The null case must
  // be turned into an exception before the steal, which takes over the reference without counting
  // it again. An operand that is not a str ends in a TypeError.
  PyObject *joined = PyUnicode_Concat(head.ptr(), tail.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

// The prefix is decoded as UTF-8, which is what lets the Chinese message literals in this file be
// joined with Python text.
py::str concat(const char *prefix, py::handle text) {
  return concat(py::str(prefix), text);
}

// Importing at each use costs little, since Python returns the loaded module from sys.modules, and
// it avoids a static Python object that could outlive the interpreter.
py::module_ os_path() {
  return py::module_::import("os.path");
}

py::list single(py::handle item) {
  py::list items;
  items.append(item);
  return items;
}

// ---------------------------------------------------------------------------------------
// Argument conversion

// ---------------------------------------------------------------------------------------
// Every /file/ wrapper is one service call

py::object call(const py::module_ &m, const char *path, const char *wrap_key,
                std::initializer_list<com::Field> fields) {
  // `path` and `wrap_key` belong together: the key names the parameter that the fields are sent
  // under, and it differs between endpoints ("file_data" for create_file, "file_query" for
  // get_file_info). Change them as a pair.
  return com::service_call(m.attr("request"), path, wrap_key, fields);
}

// A tag list as sent: the given list, or a new empty one for none.
py::object tag_list(py::handle tags) {
  // None and an empty list both become a new empty list, so the "tags" field is sent as a list and
  // not as None. A non-empty list such as ["a"] goes on as the same object, without a copy.
  if (tags.is_none() || py::len(tags) == 0) return py::list();
  return py::reinterpret_borrow<py::object>(tags);
}

// ---------------------------------------------------------------------------------------
// Files

py::object create_file(const py::module_ &m, py::object organization_id, py::object dir_id,
                       py::object file_name, py::object resource_id, py::object file_size,
                       py::object description, py::object tags) {
  // All arguments are converted or checked before the request is built, so a bad one raises
  // without the service being called. The numeric fields send the converted objects (`org`, `dir`,
  // `resource`, `size`); the text checks are called for their errors alone, and the original
  // objects are sent.
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object dir = support::real_as_int_or_none(dir_id, "dir_id");
  text_or_none(file_name, "file_name");
  py::object resource = support::real_as_int_or_none(resource_id, "resource_id");
  py::object size = support::real_as_int_or_none(file_size, "file_size");
  text_or_none(description, "description");
  support::require_exact_or_none(tags, &PyList_Type, "tags");
  return call(m, "/file/create_file", "file_data",
              {{"organization_id", org},
               {"dir_id", dir},
               {"file_name", file_name},
               {"resource_id", resource},
               {"file_size", size},
               {"description", description},
               {"tags", tag_list(tags)}});
}

py::object get_file_info(const py::module_ &m, py::object file_id) {
  py::object id = support::real_as_int(file_id, "file_id");
  return call(m, "/file/get_file_info", "file_query", {{"file_id", id}});
}

py::object delete_file(const py::module_ &m, py::object file_id) {
  py::object id = support::real_as_int(file_id, "file_id");
  return call(m, "/file/delete_file", "delete_data", {{"file_id", id}});
}

py::object get_file_by_path(const py::module_ &m, py::object file_path) {
  text(file_path, "file_path");
  return call(m, "/file/get_file_by_path", "file_path_query", {{"file_path", file_path}});
}

// Moving and copying send the same three fields, so one body serves both; define_file_wrappers
// supplies the path and the matching wrap key. A None for `target_dir_id` or `new_name` is sent as
// it is, and the service decides what it means.
py::object move_or_copy(const py::module_ &m, const char *path, const char *wrap_key,
                        py::object file_id, py::object target_dir_id, py::object new_name) {
  py::object id = support::real_as_int(file_id, "file_id");
  py::object target = support::real_as_int_or_none(target_dir_id, "target_dir_id");
  text_or_none(new_name, "new_name");
  return call(m, path, wrap_key,
              {{"file_id", id}, {"target_dir_id", target}, {"new_name", new_name}});
}

// Tags arrive as one label, the JSON text of a list of labels, or a list.
py::object normalize_tags(py::object tags) {
  // None stays None rather than becoming an empty list; tag_list makes that change later, when the
  // request is built.
  if (tags.is_none()) return py::none();
  if (PyUnicode_Check(tags.ptr())) {
    py::object parsed;
    try {
      // The text '["a", "b"]' parses to a list of two labels, while 'draft' is not JSON, fails to
      // parse and becomes ["draft"].
      parsed = support::module_attr("json", "loads")(tags);
    } catch (py::error_already_set &caught) {
      // A parse failure just means that the text is a plain label. Other errors, such as a
      // RecursionError from very deep nesting, are not about the label and go on to the caller.
      if (support::matches(caught, support::module_attr("json", "JSONDecodeError")) ||
          support::matches(caught, PyExc_TypeError)) {
        return single(tags);
      }
      throw;
    }
    // Text can be valid JSON without being a list: '5' parses to the number 5. The original text
    // is wrapped then, not the parsed value, so the label stays the text "5".
    if (PyList_Check(parsed.ptr())) return parsed;
    return single(tags);
  }
  // The caller's own list object is returned, with its elements unchecked. Any other value is
  // turned into text first, so 7 becomes ["7"].
  if (PyList_Check(tags.ptr())) return tags;
  return single(py::str(tags));
}

// ---------------------------------------------------------------------------------------
// Directories and versions

py::object create_directory(const py::module_ &m, py::object organization_id,
                            py::object parent_dir_id, py::object dir_name, py::object description) {
  // Only the organisation is required to be a number here; a parent of None passes the conversion
  // and is sent as None.
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object parent = support::real_as_int_or_none(parent_dir_id, "parent_dir_id");
  text_or_none(dir_name, "dir_name");
  text_or_none(description, "description");
  return call(m, "/file/create_directory", "dir_data",
              {{"organization_id", org},
               {"parent_dir_id", parent},
               {"dir_name", dir_name},
               {"description", description}});
}

py::object get_directory_content(const py::module_ &m, py::object organization_id,
                                 py::object parent_dir_id) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object parent = support::real_as_int_or_none(parent_dir_id, "parent_dir_id");
  return call(m, "/file/get_directory_content", "content_query",
              {{"organization_id", org}, {"parent_dir_id", parent}});
}

py::object move_directory(const py::module_ &m, py::object dir_id, py::object new_parent_dir_id) {
  py::object dir = support::real_as_int(dir_id, "dir_id");
  py::object parent = support::real_as_int_or_none(new_parent_dir_id, "new_parent_dir_id");
  return call(m, "/file/move_directory", "move_data",
              {{"dir_id", dir}, {"new_parent_dir_id", parent}});
}

py::object delete_directory(const py::module_ &m, py::object dir_id) {
  py::object dir = support::real_as_int(dir_id, "dir_id");
  // The request is complete before the type of its reply is looked at, so the TypeError below
  // tells of an unexpected reply and not that the directory is still there.
  py::object data = call(m, "/file/delete_directory", "delete_data", {{"dir_id", dir}});
  // The check is for an exact dict, so an instance of a dict subclass is refused as well; None
  // passes.
  if (!data.is_none() && !PyDict_CheckExact(data.ptr())) {
    PyErr_Format(PyExc_TypeError,
                 "Return value of delete_directory has incorrect type (expected dict, got %s)",
                 Py_TYPE(data.ptr())->tp_name);
    throw py::error_already_set();
  }
  return data;
}

// `resource_id` must be given here, unlike in create_file, where None is accepted. In server mode
// upload_file_version_with_upload calls this last, with the id that store_and_register returned.
py::object upload_file_version(const py::module_ &m, py::object file_id, py::object resource_id,
                               py::object file_size, py::object version_name,
                               py::object change_log) {
  py::object id = support::real_as_int(file_id, "file_id");
  py::object resource = support::real_as_int(resource_id, "resource_id");
  py::object size = support::real_as_int_or_none(file_size, "file_size");
  text_or_none(version_name, "version_name");
  text_or_none(change_log, "change_log");
  return call(m, "/file/upload_file_version", "version_data",
              {{"file_id", id},
               {"resource_id", resource},
               {"file_size", size},
               {"version_name", version_name},
               {"change_log", change_log}});
}

// `page` and `per_page` must be numbers. A caller who leaves them out gets 1 and 10 from the
// Python binding, not from this function.
py::object get_file_versions(const py::module_ &m, py::object file_id, py::object page,
                             py::object per_page) {
  py::object id = support::real_as_int(file_id, "file_id");
  py::object page_number = support::real_as_int(page, "page");
  py::object page_size = support::real_as_int(per_page, "per_page");
  return call(m, "/file/get_file_versions", "version_query",
              {{"file_id", id}, {"page", page_number}, {"per_page", page_size}});
}

py::object get_file_version_info(const py::module_ &m, py::object version_id, py::object file_id) {
  py::object version = support::real_as_int(version_id, "version_id");
  py::object id = support::real_as_int(file_id, "file_id");
  return call(m, "/file/get_file_version_info", "version_query",
              {{"version_id", version}, {"file_id", id}});
}

// ---------------------------------------------------------------------------------------
// File content as Base64

py::object read_file_bytes(const py::module_ &m, py::object file_id, py::object version_id) {
  // This wrapper builds its request itself instead of using `call`, because the reply is not
  // handed back as it came: it is unpacked into a tuple of decoded content, name and MIME type.
  py::object id = support::real_as_int(file_id, "file_id");
  py::object version = support::real_as_int_or_none(version_id, "version_id");
  py::dict query("file_id"_a = id, "version_id"_a = version);
  py::object data =
      com::reply_data(m.attr("request")("/file/read_file_bytes", py::dict("file_query"_a = query)));
  // Python's lenient decoding: characters outside the alphabet are skipped, bad padding fails.
  py::object content = support::decode_base64(data["content_base64"]);
  // The content and the name are read by subscript, so a reply without them raises. The MIME type
  // is read with `get`, so a reply without it gives None and takes the fallback below.
  py::object name = data["file_name"];
  py::object mime = data.attr("get")("mime_type");
  // A missing, None or empty MIME type becomes application/octet-stream. The text check comes
  // before `len` because a value without a length, such as a number, would raise there; a value of
  // another type is returned unchanged.
  if (mime.is_none() || (PyUnicode_Check(mime.ptr()) && py::len(mime) == 0)) {
    mime = py::str(kOctetStream);
  }
  return py::make_tuple(content, name, mime);
}

py::object write_uploaded_file(const py::module_ &m, py::object organization_id, py::object dir_id,
                               py::object file_name, py::object content, py::object description,
                               py::object tags) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object dir = support::real_as_int_or_none(dir_id, "dir_id");
  // A name is required here, while create_file accepts None. The content must be exactly `bytes`,
  // which is why take_content converts subclasses before create_file_with_upload comes here.
  text(file_name, "file_name");
  support::require_exact(content, &PyBytes_Type, "content");
  text_or_none(description, "description");
  support::require_exact_or_none(tags, &PyList_Type, "tags");
  // The content travels as Base64 text, four characters for every three bytes: a file of 3145728
  // bytes, the default limit, becomes 4194304 characters in the request.
  return call(m, "/file/write_uploaded_file", "write_data",
              {{"organization_id", org},
               {"dir_id", dir},
               {"file_name", file_name},
               {"content_base64", support::base64_text(content)},
               {"description", description},
               {"tags", tag_list(tags)}});
}

// Writes content as a new version in a single request. Only `file_id` says where it belongs: no
// organisation, directory or file name is sent.
py::object write_file_version_content(const py::module_ &m, py::object file_id, py::object content,
                                      py::object version_name, py::object change_log) {
  py::object id = support::real_as_int(file_id, "file_id");
  support::require_exact(content, &PyBytes_Type, "content");
  text_or_none(version_name, "version_name");
  text_or_none(change_log, "change_log");
  return call(m, "/file/write_file_version_content", "write_data",
              {{"file_id", id},
               {"content_base64", support::base64_text(content)},
               {"version_name", version_name},
               {"change_log", change_log}});
}

// ---------------------------------------------------------------------------------------
// Uploads of new files and versions

[[noreturn]] void raise_too_large(const py::module_ &m) {
  // Python's true division gives a float, so the default limit goes 3145728 to 3072.0 to 3.0 and
  // the message says 3.0MB. A limit rebound to 1572864 would read 1.5MB.
  py::object mib = py::reinterpret_steal<py::object>(
      PyNumber_TrueDivide(m.attr("MAX_FILE_SIZE").ptr(), py::int_(1024).ptr()));
  if (!mib) throw py::error_already_set();
  mib = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(mib.ptr(), py::int_(1024).ptr()));
  if (!mib) throw py::error_already_set();
  support::raise(PyExc_ValueError, py::str("文件大小超过限制 (最大 {}MB)").format(py::repr(mib)));
}

// The limit itself is still allowed: with the default, 3145728 bytes pass and 3145729 are refused.
// Both sides are compared as Python objects, so a rebound limit need not fit a C type.
bool larger_than_limit(const py::module_ &m, py::handle size) {
  return support::compare(size, m.attr("MAX_FILE_SIZE"), Py_GT);
}

// Reads a local file whole. It is sized first, so that a file far beyond the limit is
// refused without being read into memory.
py::object read_local_file(const py::module_ &m, py::handle path) {
  py::module_ paths = os_path();
  // Existence is tested before the file type so that a missing path and a directory get different
  // messages.
  if (!support::truth(paths.attr("exists")(path))) {
    support::raise(PyExc_RuntimeError, concat("文件不存在: ", path));
  }
  if (!support::truth(paths.attr("isfile")(path))) {
    support::raise(PyExc_RuntimeError, concat("路径不是文件: ", path));
  }
  py::object size;
  // Stays null unless the file was read. After the try block, null therefore means that the size
  // was over the limit.
  py::object content;
  try {
    size = support::module_attr("os", "stat")(path).attr("st_size");
    if (!larger_than_limit(m, size)) {
      py::object file = support::module_attr("builtins", "open")(path, "rb");
      // The file is closed on both ways out. After a failed read the error is rethrown, and the
      // outer handler turns it into the RuntimeError that callers see.
      try {
        content = file.attr("read")();
      } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
      }
      file.attr("close")();
    }
  } catch (py::error_already_set &caught) {
    // Things that are not an Exception, such as KeyboardInterrupt and SystemExit, must pass
    // unchanged, or the user could not interrupt a long read.
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::raise_in_handler(PyExc_RuntimeError,
                              concat("读取文件失败: ", py::str(support::exception_value(caught))),
                              caught);
  }
  // Raised out here and not inside the try block, where the handler would catch this ValueError
  // and rewrite it as a RuntimeError about a failed read.
  if (!content) raise_too_large(m);
  return content;
}

// The content of an upload, checked against the limits. `file_path_or_content` is a path
// (text) or the content itself (bytes); subclasses of either count.
py::object take_content(const py::module_ &m, py::handle file_path_or_content,
                        const std::optional<py::object> &required_name) {
  py::object content;
  if (PyUnicode_Check(file_path_or_content.ptr())) {
    content = read_local_file(m, file_path_or_content);
  } else if (PyBytes_Check(file_path_or_content.ptr())) {
    // An empty optional means that the caller needs no name, as for a new version, which uses the
    // stored file's name. An optional holding None or "" means that a name was needed and not
    // given, which is refused for bytes because they have no path to take a name from.
    if (required_name && (required_name->is_none() || py::len(*required_name) == 0)) {
      support::raise(PyExc_ValueError, "使用文件内容时必须指定 file_name");
    }
    content = py::reinterpret_borrow<py::object>(file_path_or_content);
  } else {
    support::raise(PyExc_ValueError,
                   "file_path_or_content 必须是文件路径（str）或文件内容（bytes）");
  }
  // PyBytes_GET_SIZE does no type check, so each branch above must leave a bytes object in
  // `content` or raise.
  const Py_ssize_t length = PyBytes_GET_SIZE(content.ptr());
  if (length == 0) support::raise(PyExc_ValueError, "文件内容为空");
  // Bytes passed in directly meet the limit for the first time here. A local file is measured
  // again because it may have grown between the stat and the read.
  if (larger_than_limit(m, py::int_(length))) raise_too_large(m);
  // The content writes downstream take exactly bytes; a subclass is copied once it passed.
  if (!PyBytes_CheckExact(content.ptr())) {
    content = py::reinterpret_steal<py::object>(
        PyBytes_FromStringAndSize(PyBytes_AS_STRING(content.ptr()), length));
    if (!content) throw py::error_already_set();
  }
  return content;
}

// "." and the text after the last "." of a name, or the empty text.
py::str extension_of(py::handle name) {
  // rpartition splits at the last dot: "a.tar.gz" gives ".gz", and "name." gives ".". Without a
  // dot the middle part is empty, so "README" gives "". Unlike os.path.splitext, ".bashrc" counts
  // as all extension.
  py::tuple parts = name.attr("rpartition")(".");
  if (py::len(parts[1]) == 0) return py::str("");
  return concat(".", parts[2]);
}

// The final name of a new file: a given name keeps an extension of its own (which must
// match the source's, letter case aside) or takes the source's.
py::object final_name(py::handle file_name, py::handle source_name, py::handle path) {
  // With the source run.py, the name "job" becomes "job.py", "job.PY" is kept as given, "job.txt"
  // is refused, and None or "" gives "run.py".
  const bool given = !file_name.is_none() && py::len(file_name) > 0;
  // Any dot makes the rest of the name its extension. For the source run.py, the name "v1.2" has
  // the extension ".2" and is refused rather than becoming "v1.2.py".
  if (given && support::contains(file_name, py::str("."))) {
    py::str source_ext = extension_of(source_name);
    // A source without an extension has nothing to compare with, so the given name is accepted
    // whatever its extension.
    if (py::len(source_ext) > 0) {
      py::str user_ext = extension_of(file_name);
      if (!user_ext.attr("lower")().equal(source_ext.attr("lower")())) {
        support::raise(PyExc_RuntimeError,
                       py::str("文件扩展名不一致：指定的扩展名为 {}，原文件扩展名为 {}")
                           .format(user_ext, source_ext));
      }
    }
    return py::reinterpret_borrow<py::object>(file_name);
  }
  if (given) return concat(file_name, extension_of(source_name));
  // Reached with a path only: for bytes, take_content has already refused a missing or empty name.
  // It must therefore run before this function.
  return os_path().attr("basename")(path);
}

// What storage and the resource record need to know about a file, derived from its name and not
// from its content.
struct Kind {
  py::object file_type;
  // The extension without its leading dot, such as "py", or "bin" when the name yields none.
  py::object file_format;
};

Kind kind_of(const py::module_ &m, py::handle name) {
  // This is the helper class's own get_file_info, which takes a name, and not the wrapper of the
  // same name in this module, which takes a file id. Item 0 of its result is used as the extension
  // and item 1 as the type.
  py::object info = m.attr("FileKindUtils").attr("get_file_info")(name);
  py::str format = py::object(info[py::int_(0)]).attr("lstrip")(".");
  if (py::len(format) == 0) format = py::str("bin");
  return {info[py::int_(1)], format};
}

// Server route of both composites: the object, then its resource; returns the resource id.
py::object store_and_register(const py::module_ &m, py::handle organization_id, py::handle content,
                              py::handle name, const Kind &kind) {
  // The client is made for the file's own organisation. download_file_to_local asks for it with
  // the same arguments, so both sides must change together.
  py::object client =
      m.attr("get_minio_client")("is_global"_a = false, "organization_id"_a = organization_id);
  // The upload has to come first, because the resource record is made from the address it returns.
  py::object address = client.attr("upload")(
      "indicator"_a = organization_id, "data"_a = content, "file_cate"_a = "file_manager",
      "file_format"_a = kind.file_format, "original_filename"_a = name);
  // The address is stored as JSON text in "uri". download_file_to_local parses that text again and
  // hands the result to the client's `download`, so the encoding here and the decoding there are a
  // pair.
  py::object resource = m.attr("add_resource")(
      "file_name"_a = name, "file_format"_a = kind.file_format,
      "uri"_a = support::module_attr("json", "dumps")(address), "file_type"_a = kind.file_type,
      "source"_a = "file_manager", "organization_id"_a = organization_id);
  return resource["resource_id"];
}

// Any connection type other than exactly "local" takes the server route. The mode is asked for at
// each use and not remembered, so a switch applies to the next upload or download.
bool local_mode(const py::module_ &m) {
  return m.attr("get_connection_type")().equal(py::str("local"));
}

// Arguments, content, name and tags are all settled before the modes part, so a refused upload has
// stored nothing. Local mode then sends the bytes in one request; server mode stores the object,
// registers it as a resource and records the file last.
py::object create_file_with_upload(const py::module_ &m, py::object organization_id,
                                   py::object file_path_or_content, py::object dir_id,
                                   py::object file_name, py::object description, py::object tags) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object dir = support::real_as_int_or_none(dir_id, "dir_id");
  text_or_none(file_name, "file_name");
  text_or_none(description, "description");
  // Zero and negative ids are refused before the local file is opened.
  if (support::compare(org, py::int_(0), Py_LE)) {
    support::raise(PyExc_ValueError, "无效的组织ID");
  }
  const bool from_path = PyUnicode_Check(file_path_or_content.ptr());
  // Must run before the name is worked out: for bytes it makes sure that `file_name` is not None
  // or empty, and basename would fail on None.
  py::object content = take_content(m, file_path_or_content, file_name);
  // Bytes have no name of their own, so the given name stands in as the source. Its extension is
  // then compared with itself and final_name returns the name as given.
  py::object source_name = os_path().attr("basename")(from_path ? file_path_or_content : file_name);
  py::object name = final_name(file_name, source_name, file_path_or_content);
  Kind kind = kind_of(m, name);
  // Callers may pass a label or JSON text here, but the functions called below accept only a list
  // or None.
  py::object tag_values = m.attr("_normalize_tags")(tags);

  if (local_mode(m)) {
    return m.attr("write_uploaded_file")("organization_id"_a = org, "dir_id"_a = dir,
                                         "file_name"_a = name, "content"_a = content,
                                         "description"_a = description, "tags"_a = tag_values);
  }
  // The file record is created after this returns, because it has to carry the id of a registered
  // resource.
  py::object resource_id = store_and_register(m, org, content, name, kind);
  return m.attr("create_file")("organization_id"_a = org, "dir_id"_a = dir, "file_name"_a = name,
                               "resource_id"_a = resource_id, "file_size"_a = py::len(content),
                               "description"_a = description, "tags"_a = tag_values);
}

py::object upload_file_version_with_upload(const py::module_ &m, py::object file_id,
                                           py::object file_path_or_content, py::object version_name,
                                           py::object change_log) {
  py::object id = support::real_as_int(file_id, "file_id");
  text_or_none(version_name, "version_name");
  text_or_none(change_log, "change_log");
  // The record is fetched before the content is read: it shows that the file exists, and it
  // supplies the organisation and the name that the caller does not pass.
  py::object record = m.attr("get_file_info")("file_id"_a = id);
  if (!support::truth(record)) {
    support::raise(PyExc_RuntimeError, concat("文件不存在: file_id=", py::str(id)));
  }
  py::object org = record.attr("get")("organization_id");
  // The test is for truth, so an organisation id of 0 counts as missing, just like None.
  if (!support::truth(org)) support::raise(PyExc_RuntimeError, "文件信息中缺少 organization_id");
  py::object source_name = record.attr("get")("file_name");
  if (!support::truth(source_name)) support::raise(PyExc_RuntimeError, "文件信息中缺少 file_name");
  // No name is required, and the local file's extension is not compared with the stored one.
  py::object content = take_content(m, file_path_or_content, std::nullopt);

  if (local_mode(m)) {
    return m.attr("write_file_version_content")("file_id"_a = id, "content"_a = content,
                                                "version_name"_a = version_name,
                                                "change_log"_a = change_log);
  }
  // A version keeps the stored file's name and format, whatever the local file is called.
  Kind kind = kind_of(m, source_name);
  // The stored name goes to storage and to the resource record, so uploading draft.txt as a
  // version of run.py is still registered as run.py with run.py's format.
  py::object resource_id = store_and_register(m, org, content, source_name, kind);
  return m.attr("upload_file_version")(
      "file_id"_a = id, "resource_id"_a = resource_id, "file_size"_a = py::len(content),
      "version_name"_a = version_name, "change_log"_a = change_log);
}

// ---------------------------------------------------------------------------------------
// Download into a local directory

// The saved copy must stay in the target directory: a name is one path component (and a
// NUL, which no file name can hold, would otherwise surface as a ValueError of the write).
void require_plain_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return;
  // The NUL is built with an explicit length because the one-argument constructor stops at the
  // first NUL and would give an empty string; every name contains that, so every name would be
  // refused. "." and ".." are compared as whole names, so "..a" and "a..b" pass, while "x/a.py"
  // does not.
  const bool plain = !support::contains(name, py::str("/")) &&
                     !support::contains(name, py::str("\\")) &&
                     !support::contains(name, py::str("\0", 1)) && !py::str(".").equal(name) &&
                     !py::str("..").equal(name);
  if (!plain) {
    support::raise(PyExc_RuntimeError, concat("保存文件失败: invalid file name: ", name));
  }
}

// Both download routes build their answer here, so callers get the same keys in either mode.
// "file_path" is the path exactly as the caller gave it, and "default_file_name" keeps the stored
// name even when the copy was saved under another.
py::object download_result(py::handle file_id, py::handle name, py::handle default_name,
                           py::handle script_manager_path, py::handle local_dir,
                           py::handle local_file_path, py::handle file_size) {
  py::dict result;
  result["success"] = py::bool_(true);
  result["file_id"] = file_id;
  result["file_name"] = name;
  result["default_file_name"] = default_name;
  result["file_path"] = script_manager_path;
  result["local_dir"] = local_dir;
  result["local_file_path"] = local_file_path;
  result["file_size"] = file_size;
  return result;
}

// Writes the downloaded content beside the target and moves it over, so that a failed
// write leaves an existing file whole. An existing file keeps its permission bits.
void save_content(py::handle path, py::handle content) {
  std::string target = support::fspath(path);
  // Stays empty when there is no regular file at the target; otherwise it carries the old
  // permissions over to the file that replaces it.
  std::optional<mode_t> mode;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100640 becomes 0640.
    mode = existing.st_mode & 07777;
  }
  // The view points straight into the bytes object, with no copy. That works because the caller
  // holds the content for the whole call.
  if (PyBytes_Check(content.ptr())) {
    support::atomic_write_file(
        target,
        std::string_view(PyBytes_AS_STRING(content.ptr()),
                         static_cast<size_t>(PyBytes_GET_SIZE(content.ptr()))),
        mode);
    return;
  }
  // Content without a buffer, such as a str, raises a TypeError here. The caller translates only
  // OSError, so this error reaches the user as it is.
  if (!PyObject_CheckBuffer(content.ptr())) {
    PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%s'",
                 Py_TYPE(content.ptr())->tp_name);
    throw py::error_already_set();
  }
  // `view` must live until the write has finished: while it is held, a bytearray cannot be resized
  // under the pointer. Its `size` counts elements, so 10 items of 4 bytes make 40 bytes to write.
  py::buffer_info view = py::reinterpret_borrow<py::buffer>(content).request();
  support::atomic_write_file(target,
                             std::string_view(static_cast<const char *>(view.ptr),
                                              static_cast<size_t>(view.size * view.itemsize)),
                             mode);
}

// Makes the target directory (with its parents) when it is missing; a path that exists but
// is no directory is refused.
void prepare_directory(py::handle dir, bool translate_errors) {
  // An existing directory is left as it is. Both download routes call this before writing, since
  // the temporary file is created beside the target and needs the directory to be there.
  py::module_ paths = os_path();
  if (support::truth(paths.attr("exists")(dir))) {
    if (!support::truth(paths.attr("isdir")(dir))) {
      support::raise(PyExc_RuntimeError, concat("指定的路径不是目录: ", dir));
    }
    return;
  }
  try {
    // exist_ok covers the case in which another process makes the directory after the check above.
    support::module_attr("os", "makedirs")(dir, "exist_ok"_a = true);
  } catch (py::error_already_set &caught) {
    // The server route asks for translation and gets a RuntimeError; the local route passes false
    // and lets the OSError through.
    if (!translate_errors || !support::matches(caught, PyExc_OSError)) throw;
    support::raise_in_handler(
        PyExc_RuntimeError, concat("无法创建本地目录: ", py::str(support::exception_value(caught))),
        caught);
  }
}

// The text of a failed copy. The copy goes through a temporary sibling, so an error that
// names files names that temporary; the caller asked for source -> target, so the text says that.
py::str copy_error_text(py::error_already_set &caught, py::handle source, py::handle target) {
  py::object error = support::exception_value(caught);
  py::object code = support::getattr_or(error, "errno", py::none());
  py::object reason = support::getattr_or(error, "strerror", py::none());
  const bool names_files = !support::getattr_or(error, "filename", py::none()).is_none() ||
                           !support::getattr_or(error, "filename2", py::none()).is_none();
  // An error that names no file, or that has no errno or strerror (shutil's SameFileError carries
  // just a message), cannot mention the temporary in those fields, so its own text is used.
  if (!names_files || code.is_none() || reason.is_none()) return py::str(error);
  // OSError's five arguments are errno, strerror, filename, winerror and filename2; the None fills
  // the winerror place. The text then reads like "[Errno 13] Permission denied: 'source' ->
  // 'target'".
  return py::str(
      py::reinterpret_borrow<py::object>(PyExc_OSError)(code, reason, source, py::none(), target));
}

py::object download_from_storage(const py::module_ &m, py::object script_manager_path,
                                 py::object local_path, py::object file_name) {
  // The checks are repeated although download_file_to_local has made them, because this function
  // is also bound under its own name and can be called directly.
  text(script_manager_path, "script_manager_path");
  text(local_path, "local_path");
  text_or_none(file_name, "file_name");
  py::object stripped = script_manager_path.attr("strip")();
  if (py::len(stripped) == 0) support::raise(PyExc_RuntimeError, "脚本路径不能为空");
  // Leading slashes must go, because os.path.join drops everything before an absolute part:
  // "/Org/scripts/a.py" becomes "Org/scripts/a.py" and so lands below the root.
  py::object relative = stripped.attr("lstrip")("/").attr("replace")("\\", "/");
  if (py::len(relative) == 0) support::raise(PyExc_RuntimeError, "脚本路径无效");

  py::module_ paths = os_path();
  py::object store = m.attr("get_local_store_dir")();
  // The root is normalised like the source because the test below compares it for equality with a
  // common path; a leftover ".." or doubled slash in it would make good paths fail.
  py::object root = paths.attr("normpath")(paths.attr("join")(store, "script_manager"));
  py::object source = paths.attr("normpath")(paths.attr("join")(root, relative));
  // ".." segments must not lead out of the file tree (a lexical test: links inside the
  // tree still work).
  if (!support::module_attr("os.path", "commonpath")(py::make_tuple(root, source)).equal(root)) {
    support::raise(PyExc_RuntimeError, "脚本路径无效");
  }
  if (!support::truth(paths.attr("isfile")(source))) {
    py::str message = concat("本地模式：脚本文件不存在。请将脚本放置到: ", source);
    support::raise(
        PyExc_RuntimeError,
        concat(message, py::str("\n或使用 source: 'local' 并在 script 中填写本地绝对路径。")));
  }
  py::object default_name = paths.attr("basename")(source);
  py::object name = (!file_name.is_none() && py::len(file_name) > 0) ? file_name : default_name;
  // Checked before the directory is made, so a refused name leaves nothing behind on disk.
  require_plain_name(name);

  py::object target = paths.attr("normpath")(local_path.attr("strip")());
  prepare_directory(target, false);
  py::object local_file_path = paths.attr("join")(target, name);

  // Copied beside the target and moved over it: a failed copy leaves an existing file whole.
  py::object temporary = py::none();
  try {
    temporary = support::owned_temporary_file(local_file_path);
    // copy2 carries over the permission bits and modification time along with the content, so the
    // replaced file takes on those of the source.
    support::module_attr("shutil", "copy2")(source, temporary);
    // The replace is a single rename step, which needs both names on one file system; that is why
    // the temporary is made beside the target and not in the system's temporary directory.
    support::module_attr("os", "replace")(temporary, local_file_path);
  } catch (py::error_already_set &caught) {
    if (!temporary.is_none()) {
      // An error while removing the temporary is dropped on purpose, so that the failure of the
      // copy itself is the one reported.
      try {
        support::module_attr("os", "unlink")(temporary);
      } catch (py::error_already_set &) {
      }
    }
    // The temporary is already gone by now, so errors of other kinds can go on unchanged.
    if (!support::matches(caught, PyExc_OSError)) throw;
    support::raise_from(
        PyExc_RuntimeError,
        concat("复制脚本文件失败: ", copy_error_text(caught, source, local_file_path)), caught);
  }
  py::object size = paths.attr("getsize")(local_file_path);
  // No file record is looked up on this route, so the result carries 0 as its file id. The size is
  // measured on the finished copy.
  return download_result(py::int_(0), name, default_name, script_manager_path, target,
                         local_file_path, size);
}

py::object download_file_to_local(const py::module_ &m, py::object script_manager_path,
                                  py::object local_path, py::object file_name) {
  text(script_manager_path, "script_manager_path");
  text(local_path, "local_path");
  text_or_none(file_name, "file_name");
  py::object stripped = local_path.attr("strip")();
  // A blank path is refused here because normpath turns an empty string into ".", which would save
  // into the current directory.
  if (py::len(stripped) == 0) support::raise(PyExc_RuntimeError, "本地目录路径不能为空");
  py::module_ paths = os_path();
  py::object local_dir = paths.attr("normpath")(stripped);

  if (local_mode(m)) {
    // The directory is passed on already stripped and normalised; doing both again on the other
    // side changes nothing.
    return m.attr("_download_file_to_local_from_storage")(script_manager_path, local_dir,
                                                          file_name);
  }

  py::object record = m.attr("get_file_by_path")(script_manager_path);
  // The order counts twice: the first missing key is the one named in the error, and the
  // structured binding below takes its names by position. A new key needs a change in the array
  // sizes, here and there.
  const std::array<const char *, 4> keys = {"file_id", "organization_id", "resource_id",
                                            "file_name"};
  std::array<py::object, 4> values;
  for (size_t i = 0; i < keys.size(); ++i) values[i] = record.attr("get")(keys[i]);
  for (size_t i = 0; i < keys.size(); ++i) {
    // Values are tested for truth, so 0 and "" count as missing. The stored name is required even
    // when the caller gives another, because the result reports it.
    if (!support::truth(values[i]))
      support::raise(PyExc_RuntimeError, concat("文件信息中缺少", py::str(keys[i])));
  }
  const auto &[file_id, organization_id, resource_id, default_name] = values;
  py::object name = (!file_name.is_none() && py::len(file_name) > 0) ? file_name : default_name;
  require_plain_name(name);

  // The lookup takes a list of ids, hence the list of one; just the first entry of the answer is
  // used below.
  py::object resources = m.attr("get_resource_info")(single(resource_id));
  if (!support::truth(resources) || !support::truth(resources["list"])) {
    support::raise(PyExc_RuntimeError, "资源不存在");
  }
  py::object uri = resources["list"][py::int_(0)]["uri"];
  // The address may come as JSON text, the form store_and_register saves, or already parsed. Only
  // text is decoded.
  if (PyUnicode_Check(uri.ptr())) {
    try {
      uri = support::module_attr("json", "loads")(uri);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, support::module_attr("json", "JSONDecodeError"))) throw;
      support::raise_in_handler(PyExc_RuntimeError, "资源URI格式错误", caught);
    }
  }
  py::object client =
      m.attr("get_minio_client")("is_global"_a = false, "organization_id"_a = organization_id);
  // The content is fetched before the directory is made, so a failed download does not leave a
  // new, empty directory.
  py::object content = client.attr("download")(uri);

  prepare_directory(local_dir, true);
  py::object local_file_path = paths.attr("join")(local_dir, name);
  try {
    save_content(local_file_path, content);
  } catch (py::error_already_set &caught) {
    // Disk errors become a RuntimeError with the same opening words as a refused file name; other
    // errors, such as the TypeError for content without a buffer, pass through.
    if (!support::matches(caught, PyExc_OSError)) throw;
    support::raise_in_handler(PyExc_RuntimeError,
                              concat("保存文件失败: ", py::str(support::exception_value(caught))),
                              caught);
  }
  return download_result(file_id, name, default_name, script_manager_path, local_dir,
                         local_file_path, py::int_(py::len(content)));
}

// ---------------------------------------------------------------------------------------
// Module set-up

void define_file_wrappers(py::module_ &m) {
  // Each lambda keeps the module so that the function can read its collaborators from it at call
  // time. The py::arg names are part of the contract: the composites call `create_file`,
  // `get_file_info` and others by keyword, so renaming an argument here breaks them.
  support::def(
      m, "create_file",
      [m](py::object organization_id, py::object dir_id, py::object file_name,
          py::object resource_id, py::object file_size, py::object description, py::object tags) {
        return create_file(m, organization_id, dir_id, file_name, resource_id, file_size,
                           description, tags);
      },
      "Records a file whose content is already stored and registered as resource "
      "`resource_id`; `dir_id` None is the organisation's root directory.",
      py::arg("organization_id"), py::arg("dir_id") = py::none(), py::arg("file_name") = py::none(),
      py::arg("resource_id") = py::none(), py::arg("file_size") = py::none(),
      py::arg("description") = py::none(), py::arg("tags") = py::none());
  support::def(
      m, "get_file_info", [m](py::object file_id) { return get_file_info(m, file_id); },
      "The record of file `file_id`.", py::arg("file_id"));
  support::def(
      m, "delete_file", [m](py::object file_id) { return delete_file(m, file_id); },
      "Deletes file `file_id`.", py::arg("file_id"));
  support::def(
      m, "get_file_by_path", [m](py::object path) { return get_file_by_path(m, path); },
      "The record of the file at a file-manager path such as /Org/scripts/a.py.",
      py::arg("file_path"));
  support::def(
      m, "move_file",
      [m](py::object file_id, py::object target_dir_id, py::object new_name) {
        return move_or_copy(m, "/file/move_file", "move_data", file_id, target_dir_id, new_name);
      },
      "Moves file `file_id` to another directory and/or renames it.", py::arg("file_id"),
      py::arg("target_dir_id") = py::none(), py::arg("new_name") = py::none());
  support::def(
      m, "copy_file",
      [m](py::object file_id, py::object target_dir_id, py::object new_name) {
        return move_or_copy(m, "/file/copy_file", "copy_data", file_id, target_dir_id, new_name);
      },
      "Makes a new file from file `file_id`.", py::arg("file_id"),
      py::arg("target_dir_id") = py::none(), py::arg("new_name") = py::none());
  // Needs nothing from the module, so it is bound directly without a lambda.
  // create_file_with_upload finds it by this name, underscore included.
  support::def(m, "_normalize_tags", &normalize_tags,
               "None, or the tags as a list: a list as it is, the JSON text of a list parsed, "
               "any other value as one label.",
               py::arg("tags"));
}

// The short lambda parameter names are internal; Python callers see the py::arg names, which have
// to stand in the same order as the parameters.
void define_directory_wrappers(py::module_ &m) {
  support::def(
      m, "create_directory",
      [m](py::object org, py::object parent, py::object name, py::object description) {
        return create_directory(m, org, parent, name, description);
      },
      "Creates a directory and returns its record (with \"dir_id\").", py::arg("organization_id"),
      py::arg("parent_dir_id") = py::none(), py::arg("dir_name") = py::none(),
      py::arg("description") = py::none());
  support::def(
      m, "get_directory_content",
      [m](py::object org, py::object parent) { return get_directory_content(m, org, parent); },
      "One level of the organisation's tree: {\"directories\": [...], \"files\": [...]}; "
      "`parent_dir_id` None lists the top level.",
      py::arg("organization_id"), py::arg("parent_dir_id") = py::none());
  support::def(
      m, "move_directory",
      [m](py::object dir_id, py::object parent) { return move_directory(m, dir_id, parent); },
      "Moves directory `dir_id` under another parent.", py::arg("dir_id"),
      py::arg("new_parent_dir_id") = py::none());
  support::def(
      m, "delete_directory", [m](py::object dir_id) { return delete_directory(m, dir_id); },
      "Deletes directory `dir_id`; returns the deletion result (a dict or None).",
      py::arg("dir_id"));
  support::def(
      m, "upload_file_version",
      [m](py::object file_id, py::object resource_id, py::object file_size, py::object version_name,
          py::object change_log) {
        return upload_file_version(m, file_id, resource_id, file_size, version_name, change_log);
      },
      "Records a new version of file `file_id` whose content is resource `resource_id`.",
      py::arg("file_id"), py::arg("resource_id"), py::arg("file_size") = py::none(),
      py::arg("version_name") = py::none(), py::arg("change_log") = py::none());
  support::def(
      m, "get_file_versions",
      [m](py::object file_id, py::object page, py::object per_page) {
        return get_file_versions(m, file_id, page, per_page);
      },
      "One page (counted from 1) of the versions of file `file_id`.", py::arg("file_id"),
      py::arg("page") = 1, py::arg("per_page") = 10);
  support::def(
      m, "get_file_version_info",
      [m](py::object version_id, py::object file_id) {
        return get_file_version_info(m, version_id, file_id);
      },
      "The record of version `version_id` of file `file_id`.", py::arg("version_id"),
      py::arg("file_id"));
}

void define_content_functions(py::module_ &m) {
  support::def(
      m, "read_file_bytes",
      [m](py::object file_id, py::object version_id) {
        return read_file_bytes(m, file_id, version_id);
      },
      "(content, file name, MIME type) of a file, or of one of its versions.", py::arg("file_id"),
      py::arg("version_id") = py::none());
  // `dir_id` has no default here, unlike in create_file, so a caller who wants the root directory
  // must pass None explicitly.
  support::def(
      m, "write_uploaded_file",
      [m](py::object org, py::object dir_id, py::object file_name, py::object content,
          py::object description, py::object tags) {
        return write_uploaded_file(m, org, dir_id, file_name, content, description, tags);
      },
      "Creates a file with its content in directory `dir_id` (None: the root directory).",
      py::arg("organization_id"), py::arg("dir_id"), py::arg("file_name"), py::arg("content"),
      py::arg("description") = py::none(), py::arg("tags") = py::none());
  support::def(
      m, "write_file_version_content",
      [m](py::object file_id, py::object content, py::object version_name, py::object change_log) {
        return write_file_version_content(m, file_id, content, version_name, change_log);
      },
      "Replaces the content of file `file_id`, recording a new version.", py::arg("file_id"),
      py::arg("content"), py::arg("version_name") = py::none(), py::arg("change_log") = py::none());
}

// The content comes second in both upload functions, ahead of the optional arguments, so the
// positional order differs from that of `create_file` and `write_uploaded_file`.
void define_composites(py::module_ &m) {
  support::def(
      m, "create_file_with_upload",
      [m](py::object org, py::object source, py::object dir_id, py::object file_name,
          py::object description, py::object tags) {
        return create_file_with_upload(m, org, source, dir_id, file_name, description, tags);
      },
      "Creates a file-manager file from a local file (a path) or from bytes, in either "
      "connection mode; returns the new file's record.",
      py::arg("organization_id"), py::arg("file_path_or_content"), py::arg("dir_id") = py::none(),
      py::arg("file_name") = py::none(), py::arg("description") = py::none(),
      py::arg("tags") = py::none());
  support::def(
      m, "upload_file_version_with_upload",
      [m](py::object file_id, py::object source, py::object version_name, py::object change_log) {
        return upload_file_version_with_upload(m, file_id, source, version_name, change_log);
      },
      "Records new content (a local file or bytes) for file `file_id` as a new version; "
      "returns the version's record.",
      py::arg("file_id"), py::arg("file_path_or_content"), py::arg("version_name") = py::none(),
      py::arg("change_log") = py::none());
  support::def(
      m, "download_file_to_local",
      [m](py::object path, py::object local_path, py::object file_name) {
        return download_file_to_local(m, path, local_path, file_name);
      },
      "Saves the file-manager file at `script_manager_path` into the directory `local_path` "
      "(under `file_name`, else its own name) and describes the copy.",
      py::arg("script_manager_path"), py::arg("local_path"), py::arg("file_name") = py::none());
  // Bound although its name is private, because download_file_to_local calls it through the
  // module, by position, so the order of these three arguments matters.
  support::def(
      m, "_download_file_to_local_from_storage",
      [m](py::object path, py::object local_path, py::object file_name) {
        return download_from_storage(m, path, local_path, file_name);
      },
      "Local mode: copies the file out of the local file tree.", py::arg("script_manager_path"),
      py::arg("local_path"), py::arg("file_name") = py::none());
}

}  // namespace

SOLVARIN_MODULE(file, m) {
  m.doc() = "File Service Client";
  // These names must be attributes of the module, since the functions above look them up there by
  // the same spelling; a name left out would show only as an AttributeError at the first call that
  // needs it.
  support::import_names(m, "solvarin_client.com.request", {"request"});
  support::import_names(m, "solvarin_client.com.connection_mode", {"get_connection_type"});
  support::import_names(m, "solvarin_client.com.minio", {"get_minio_client"});
  support::import_names(m, "solvarin_client.com.oss", {"get_resource_info", "add_resource"});
  support::import_names(m, "solvarin_client.utils.file_kind_utils", {"FileKindUtils"});
  support::import_names(m, "solvarin_client.utils.local", {"get_local_store_dir"});
  m.attr("MAX_FILE_SIZE") = py::int_(kMaxFileSize);
  // The order of these four calls is free: functions that use one another look each other up when
  // called, not while the module is being set up.
  define_file_wrappers(m);
  define_directory_wrappers(m);
  define_content_functions(m);
  define_composites(m);
}
