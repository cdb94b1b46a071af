// The local object store behind the "/minio/" paths: every object is one plain file at
// <local store>/minio_local/<bucket>/<object key>, keyed category/date/indicator_hash.format,
// and answered with the storage address {"bucket_name", "object_key"} the remote service
// uses. An address is resolved lexically and then with its links followed; either way it
// must stay inside the store. Writes go to a temporary sibling that is renamed over the
// object; reads make no directories.
#include "handler.hpp"
#include "file_io.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;
using namespace pybind11::literals;

namespace {

using handlers::error;
using handlers::field;
using handlers::ok;
using handlers::wrap;

constexpr const char *kBucket = "local-minio-bucket";

[[noreturn]] void invalid_key() {
  support::raise(PyExc_ValueError, "invalid object_key");
  throw std::logic_error("unreachable");
}

bool holds_nul(py::handle text) { return support::contains(text, py::str("\0", 1)); }

// Paths are worked on as the OS bytes of their text (os.fsencode) and handed back decoded
// the same way, so undecodable names survive.
py::str fs_text(const std::string &path) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// os.path.abspath for POSIX paths.
std::string abspath(const std::string &path) {
  if (!path.empty() && path[0] == '/') return support::posix_normpath(path);
  return support::posix_normpath(
      support::posix_join(support::fspath(support::module_attr("os", "getcwd")()), path));
}

// `path` equals `base` or lies below it.
bool inside(const std::string &path, const std::string &base) {
  if (path == base) return true;
  std::string below = base == "/" ? base : base + "/";
  return path.compare(0, below.size(), below) == 0;
}

bool is_directory(const std::string &path) { return handlers::path_kind(path) == 2; }

// The functions this module defined that its own steps call through the module (so that a
// replaced one takes effect): while the attribute is still the function made here, its C++
// body runs in place. Kept for the life of the process, as module functions are.
PyObject *own_local_base_dir = nullptr;
PyObject *own_object_path_resolved = nullptr;
PyObject *own_read_object_bytes = nullptr;

bool is_own(const py::module_ &m, const char *name, PyObject *own) {
  return own && m.attr(name).ptr() == own;
}

// A stat of the store root made by `_local_base_dir` itself, for the bounds check that follows.
struct RootStat {
  std::string path;
  std::optional<support::FileStamp> stamp;
  std::int64_t taken_ns = 0;
};

// The resolved paths of store roots (os.path.realpath of each), made again only when a stat
// of the root shows it changed. None stands for a root whose resolution meets a link loop.
support::FileDerived *const root_resolutions = new support::FileDerived();

py::object resolved_root(const std::string &abs_root, const RootStat *seen) {
  auto make = [&]() -> py::object {
    bool complete = true;
    std::string resolved = support::resolve_path(abs_root, complete);
    if (!complete) return py::none();
    return py::bytes(resolved);
  };
  if (seen && seen->path == abs_root) {
    return root_resolutions->get(abs_root, seen->stamp, seen->taken_ns, make);
  }
  return root_resolutions->get(abs_root, make);
}

// <local store>/minio_local as OS bytes, the module's get_local_store_dir called.
std::string root_path(const py::module_ &m) {
  return support::posix_join(support::fspath(m.attr("get_local_store_dir")()), "minio_local");
}

// `root` made when missing; a stat of it that shows a folder goes into `seen`.
py::object ensure_root(const std::string &root, RootStat *seen) {
  py::str text = fs_text(root);
  const std::int64_t taken = support::wall_clock_ns();
  struct stat info {};
  int failure = 0;
  {
    py::gil_scoped_release unlocked;
    failure = ::stat(root.c_str(), &info) == 0 ? 0 : errno;
  }
  // Anything there but a regular file counts as the folder, as stat alone can tell.
  if (failure || S_ISREG(info.st_mode)) {
    support::module_attr("os", "makedirs")(text, "exist_ok"_a = true);
  } else if (seen) {
    *seen = {root, support::stamp_of(info), taken};
  }
  return text;
}

py::object local_base_dir(const py::module_ &m, RootStat *seen = nullptr) {
  return ensure_root(root_path(m), seen);
}

// The object path of `bucket` and `object_key` below the absolute `root`, when it stays
// there as written (else empty).
std::string lexical_object_path(const std::string &root, py::handle bucket, py::handle object_key) {
  const std::string abs_root = support::posix_normpath(root);
  const std::string bucket_dir = abspath(support::posix_join(root, support::fspath(bucket)));
  if (!inside(bucket_dir, abs_root)) return {};
  std::string path = abspath(support::posix_join(bucket_dir, support::fspath(object_key)));
  if (!inside(path, bucket_dir)) return {};
  return path;
}

// What a read's resolution found at the object's path: what stat(2) says of it and, when the
// kernel call that found it also opened it, the open file (closed with this, unless taken).
struct Reached {
  std::optional<struct stat> info;
  int fd = -1;

  Reached() = default;
  Reached(const Reached &) = delete;
  Reached &operator=(const Reached &) = delete;
  ~Reached() { reset(); }

  void reset() {
    info.reset();
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

py::object object_path_resolved(const py::module_ &m, py::object bucket, py::object object_key,
                                Reached *reached = nullptr) {
  if (reached) reached->reset();
  if (!PyUnicode_Check(bucket.ptr())) support::require_exact(bucket, &PyUnicode_Type, "bucket");
  if (!PyUnicode_Check(object_key.ptr())) {
    support::require_exact(object_key, &PyUnicode_Type, "object_key");
  }
  if (holds_nul(bucket) || holds_nul(object_key)) invalid_key();
  RootStat root_stat;
  const bool own_base = is_own(m, "_local_base_dir", own_local_base_dir);
  std::string root;
  if (own_base) {
    root = root_path(m);
    // An object whose path exists with no link on the way is its own resolution, inside the
    // root as written; the root exists then, so making it sure of changes nothing. Tried for
    // reads (which ask what the path leads to), whose objects exist as a rule.
    if (reached && !root.empty() && root.front() == '/') {
      const std::string path = lexical_object_path(root, bucket, object_key);
      support::OpenedFile found;
      if (!path.empty()) {
        py::gil_scoped_release unlocked;
        found = support::open_without_links(path);
      }
      if (found.fd >= 0) {
        reached->info = found.info;
        reached->fd = found.fd;
        return fs_text(path);
      }
    }
    root = support::fspath(ensure_root(root, &root_stat));
  } else {
    root = support::fspath(m.attr("_local_base_dir")());
  }
  std::string abs_root = abspath(root);
  std::string bucket_dir = abspath(support::posix_join(root, support::fspath(bucket)));
  if (!inside(bucket_dir, abs_root)) invalid_key();
  std::string path = abspath(support::posix_join(bucket_dir, support::fspath(object_key)));
  if (!inside(path, bucket_dir)) invalid_key();
  // The path with every link followed, a dangling one included (a write through it would
  // land where it points), must lie below the root as written or as resolved. realpath walks
  // the root's components first: with the root's own resolution at hand (kept while the
  // root is unchanged) only the part below it is walked, which gives the same path.
  py::object root_resolution = resolved_root(abs_root, own_base ? &root_stat : nullptr);
  if (root_resolution.is_none()) {
    const std::string resolved = support::resolve_path(path);
    if (!inside(resolved, abs_root) && !inside(resolved, support::resolve_path(abs_root))) {
      invalid_key();
    }
    return fs_text(path);
  }
  const std::string real_root = py::bytes(root_resolution);
  const std::string below = path.size() > abs_root.size() ? path.substr(abs_root.size()) : "";
  const std::string resolved =
      support::resolve_path_below(real_root, below, reached ? &reached->info : nullptr);
  if (!inside(resolved, abs_root) && !inside(resolved, real_root)) invalid_key();
  return fs_text(path);
}

py::object abs_object_file(const py::module_ &m, py::object bucket, py::object object_key) {
  py::object path = m.attr("_object_path_resolved")(bucket, object_key);
  std::string file = support::fspath(path);
  std::string parent = file.substr(0, file.find_last_of('/'));
  if (!parent.empty() && !is_directory(parent)) {
    support::module_attr("os", "makedirs")(fs_text(parent), "exist_ok"_a = true);
  }
  return path;
}

std::string random_digits() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<long long> draw(1000000000LL, 9999999999LL);
  return std::to_string(draw(engine));
}

// A text that becomes part of one file name: "/" or NUL in it would leave the name; one
// holding a lone surrogate is refused (a name of no UTF-8 that no resource could record).
py::str name_part(py::handle value) {
  py::str text(value);
  handlers::encodable(text);
  if (support::contains(text, py::str("/")) || holds_nul(text)) invalid_key();
  return text;
}

py::object error_text(const char *prefix, const py::error_already_set &caught) {
  return error(py::str(prefix) + py::str(support::exception_value(caught)));
}

py::object write_object(const py::module_ &m, py::object data, py::object file_cate,
                        py::object file_format, py::object indicator,
                        py::object original_filename) {
  if (!PyBytes_Check(data.ptr())) support::require_exact(data, &PyBytes_Type, "data");
  if (!support::contains(m.attr("_FILE_CATES"), file_cate)) {
    return error(
        "The file category should be in [exp, exp_attachment, result, plugin, fitting, "
        "auto_cali_json, file_manager]");
  }
  bool named = py::str(file_cate).equal(py::str("file_manager")) && !original_filename.is_none() &&
               !original_filename.equal(py::str(""));
  py::str head = name_part(indicator);
  py::str tail = named ? name_part(original_filename) : name_part(file_format);
  py::str date = m.attr("time").attr("strftime")("%Y%m%d");
  std::string digits = random_digits();
  py::object hasher = m.attr("hashlib").attr("sha256")(data);
  hasher.attr("update")(py::bytes(digits));
  py::str digest = hasher.attr("hexdigest")();
  py::str file_name = named ? head + py::str("_") + digest + py::str("_") + tail
                            : head + py::str("_") + digest + py::str(".") + tail;
  // A name longer than a folder entry is refused before any folder is made for it.
  handlers::entry_name(file_name, named ? "original_filename" : "indicator 或 file_format");
  py::str key = py::str(file_cate) + py::str("/") + date + py::str("/") + file_name;
  py::object path = m.attr("_abs_object_file")(kBucket, key);
  std::string target = support::fspath(path);
  try {
    handlers::write_replacing(target, handlers::bytes_view(data));
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_OSError)) throw;
    return error_text("write failed: ", caught);
  }
  py::dict address;
  address["bucket_name"] = kBucket;
  address["object_key"] = key;
  return ok(address);
}

// The storage address named by a request's "uri": a dict or its JSON text. Returns the
// address, or an error answer in `refusal`.
py::object address_of(const py::module_ &m, py::object uri, py::object &refusal) {
  if (PyUnicode_Check(uri.ptr())) {
    try {
      uri = m.attr("json").attr("loads")(uri);
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_ValueError)) throw;
      refusal = error_text("invalid uri json: ", caught);
      return py::none();
    }
  }
  if (!PyDict_Check(uri.ptr())) {
    refusal = error("uri required");
    return py::none();
  }
  py::dict address = py::reinterpret_borrow<py::dict>(uri);
  if (!address.contains("bucket_name") || !address.contains("object_key")) {
    refusal = error("No bucket_name or object_key given");
    return py::none();
  }
  handlers::fs_encodable(address["bucket_name"]);
  handlers::fs_encodable(address["object_key"]);
  return address;
}

py::object read_object_bytes(const py::module_ &m, py::object post_data) {
  support::require_exact(post_data, &PyDict_Type, "post_data");
  py::object uri = field(wrap(post_data, "download_data"), "uri");
  py::object refusal;
  py::object address = address_of(m, uri, refusal);
  if (address.is_none()) return py::make_tuple(py::none(), refusal);
  py::object key = address["object_key"];
  // The resolution may already have seen what the path leads to, or opened it.
  Reached reached;
  py::object path =
      is_own(m, "_object_path_resolved", own_object_path_resolved)
          ? object_path_resolved(m, address["bucket_name"], key, &reached)
          : m.attr("_object_path_resolved")(address["bucket_name"], key);
  std::string file = support::fspath(path);
  const int kind =
      reached.info ? (S_ISREG(reached.info->st_mode) ? 1 : 2) : handlers::path_kind(file);
  if (kind != 1) {
    return py::make_tuple(py::none(), error(py::str("object not found: ") + py::str(key)));
  }
  try {
    if (reached.fd >= 0) {
      const off_t size = reached.info->st_size;
      return py::make_tuple(handlers::read_open_file(std::exchange(reached.fd, -1), size, file),
                            py::none());
    }
    std::optional<off_t> size;
    if (reached.info) size = reached.info->st_size;
    return py::make_tuple(handlers::read_file_bytes(file, size), py::none());
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_OSError)) throw;
    return py::make_tuple(py::none(), error_text("read failed: ", caught));
  }
}

py::object upload(const py::module_ &m, py::dict post_data) {
  py::dict fields = wrap(post_data, "upload_data");
  py::object text = field(fields, "data_base64");
  if (!support::truth(text)) return error("data_base64 is required");
  py::object data;
  try {
    data = support::decode_base64(text);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception)) throw;
    return error_text("base64 decode failed: ", caught);
  }
  return m.attr("_write_object")(data, field(fields, "file_cate"),
                                 handlers::field_or(fields, "file_format", py::str("bin")),
                                 field(fields, "indicator"), field(fields, "original_filename"));
}

py::object upload_bin(const py::module_ &m, py::dict post_data) {
  py::object payload = handlers::uploaded_bytes(post_data);
  if (!payload) return error("binary file is required");
  return m.attr("_write_object")(payload, field(post_data, "file_cate"),
                                 handlers::field_or(post_data, "file_format", py::str("bin")),
                                 field(post_data, "indicator"),
                                 field(post_data, "original_filename"));
}

py::object download(const py::module_ &m, py::dict post_data, bool as_bytes) {
  py::tuple pair = is_own(m, "_read_object_bytes", own_read_object_bytes)
                      ? py::tuple(read_object_bytes(m, post_data))
                      : py::tuple(m.attr("_read_object_bytes")(post_data));
  if (!pair[1].is_none()) return pair[1];
  py::object content = pair[0];
  py::dict data;
  if (as_bytes) {
    data["data_bytes"] = content;
  } else {
    data["data_base64"] = support::base64_text(content);
  }
  data["size"] = py::len(content);
  return ok(data);
}

py::object presign(const py::module_ &m, py::dict post_data) {
  py::dict fields = wrap(post_data, "presign_data");
  py::object refusal;
  py::object address = address_of(m, field(fields, "uri"), refusal);
  if (address.is_none()) return refusal;
  py::object key = address["object_key"];
  py::object path = m.attr("_object_path_resolved")(address["bucket_name"], key);
  if (handlers::path_kind(support::fspath(path)) != 1) {
    return error(py::str("object not found: ") + py::str(key));
  }
  py::dict data;
  data["presigned_url"] = support::module_attr("pathlib", "Path")(path).attr("as_uri")();
  return ok(data);
}

}  // namespace

SOLVARIN_MODULE(object_store_handler, m) {
  m.attr("json") = py::module_::import("json");
  m.attr("hashlib") = py::module_::import("hashlib");
  m.attr("time") = py::module_::import("time");
  support::import_names(m, "solvarin_client.utils.local", {"get_local_store_dir"});
  m.attr("LOCAL_MINIO_BUCKET") = kBucket;
  py::set categories;
  for (const char *name :
       {"exp", "exp_attachment", "result", "plugin", "fitting", "auto_cali_json", "file_manager"}) {
    categories.add(py::str(name));
  }
  m.attr("_FILE_CATES") = categories;

  own_local_base_dir =
      support::def(m, "_local_base_dir", [m]() { return local_base_dir(m); },
                   "The store root <local store>/minio_local, made when missing.")
          .release()
          .ptr();
  const char *resolved_doc =
      "The absolute path of an object; ValueError(\"invalid object_key\") for an address that "
      "leaves the store, lexically or through a link.";
  own_object_path_resolved =
      support::def(
          m, "_object_path_resolved",
          [m](py::object bucket, py::object object_key) {
            return object_path_resolved(m, bucket, object_key);
          },
          resolved_doc, py::arg("bucket"), py::arg("object_key"))
          .release()
          .ptr();
  support::def(
      m, "get_local_object_path",
      [m](py::object bucket_name, py::object object_key) {
        return object_path_resolved(m, bucket_name, object_key);
      },
      resolved_doc, py::arg("bucket_name"), py::arg("object_key"));
  support::def(
      m, "_abs_object_file",
      [m](py::object bucket, py::object object_key) { return abs_object_file(m, bucket, object_key); },
      "The path of an object, its parent directory made.", py::arg("bucket"),
      py::arg("object_key"));
  support::def(
      m, "_write_object",
      [m](py::object data, py::object file_cate, py::object file_format, py::object indicator,
          py::object original_filename) {
        return handlers::refusing([&] {
          return write_object(m, data, file_cate, file_format, indicator, original_filename);
        });
      },
      "Stores a new object; answers its storage address.", py::arg("data"),
      py::arg("file_cate"), py::arg("file_format"), py::arg("indicator"),
      py::arg("original_filename"));
  own_read_object_bytes =
      support::def(
          m, "_read_object_bytes",
          [m](py::object post_data) { return read_object_bytes(m, post_data); },
          "(content, None), or (None, error answer), for a download request.",
          py::arg("post_data"))
          .release()
          .ptr();

  handlers::def_route(m, "_upload", handlers::refusing_route([m](py::dict body) { return upload(m, body); }),
                      "Stores an object sent as base64.");
  handlers::def_route(m, "_upload_bin", handlers::refusing_route([m](py::dict body) { return upload_bin(m, body); }),
                      "Stores an object sent as bytes.");
  handlers::def_route(m, "_download", handlers::refusing_route([m](py::dict body) { return download(m, body, false); }),
                      "Answers an object as base64.");
  handlers::def_route(m, "_download_bin", handlers::refusing_route([m](py::dict body) { return download(m, body, true); }),
                      "Answers an object as bytes.");
  handlers::def_route(m, "_presign", handlers::refusing_route([m](py::dict body) { return presign(m, body); }),
                      "Answers the file URI of an object.");
  handlers::def_handle(m,
                       {{"/minio/upload", "_upload"},
                        {"/minio/upload_bin", "_upload_bin"},
                        {"/minio/download", "_download"},
                        {"/minio/download_bin", "_download_bin"},
                        {"/minio/presign", "_presign"}},
                       "Answers one \"/minio/\" request from the local object store.",
                       {/*ensure_schema=*/false, /*check_result=*/false});
}
