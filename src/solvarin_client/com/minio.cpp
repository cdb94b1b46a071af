// Object-storage client: every object of the system (experiment files, results, attachments,
// fitting files, file-manager content) is stored and fetched through the service's /minio/
// paths; the client never talks to a storage server itself.
//
// Large payloads go through the raw-bytes paths while the request layer reports them
// available for the "minio" domain, else as Base64 inside JSON. The collaborators (request
// layer, user and membership services) are imported at load and read as attributes of this
// module at every call, so that a rebinding takes effect at the next call.
#include <solvarin/support.hpp>
#include <solvarin/support/keyword_calls.hpp>

#include "service_call.hpp"


#include <array>
#include <optional>
#include <string_view>

namespace py = pybind11;
namespace support = solvarin::support;
namespace com = solvarin::com;
using namespace pybind11::literals;
using namespace solvarin::support::literals;

namespace {

constexpr const char *kModule = "solvarin_client.com.minio";

constexpr std::array<std::string_view, 7> kCategories = {
    "exp", "exp_attachment", "result", "plugin", "fitting", "auto_cali_json", "file_manager"};
constexpr const char *kCategoryError =
    "The file category should be in [exp, exp_attachment, result, plugin, fitting, "
    "auto_cali_json, file_manager]";
constexpr const char *kDenied = "OSS Permission Denied.";
constexpr const char *kNoKey = "No bucket_name or object_key given";
constexpr int kDirectFetchTimeout = 120;

py::dict wrap(py::handle key, py::handle fields) {
  py::dict body;
  if (PyDict_SetItem(body.ptr(), key.ptr(), fields.ptr()) != 0) throw py::error_already_set();
  return body;
}

// ---------------------------------------------------------------------------------------
// Calls into Python and argument conversion

// `module.name` looked up at call time; an imported module is taken straight from
// sys.modules, sparing the import machinery on every transfer.
py::object stdlib_attr(py::handle module, py::handle name) {
  PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), module.ptr());
  if (found) return py::reinterpret_borrow<py::object>(found).attr(name);
  if (PyErr_Occurred()) throw py::error_already_set();
  PyObject *imported = PyImport_Import(module.ptr());
  if (!imported) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(imported).attr(name);
}

// `callable(*args)` through vectorcall (no argument tuple).
template <typename... Args>
py::object call(py::handle callable, Args... args) {
  PyObject *raw[] = {nullptr, py::handle(args).ptr()...};
  PyObject *result = PyObject_Vectorcall(callable.ptr(), raw + 1,
                                         sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// `callable(*args, **{names[i]: values[i]})` through vectorcall, with the keyword names as
// one tuple made once per call site.
template <size_t NArgs, size_t NKw>
py::object call_with_keywords(py::handle callable, std::array<py::handle, NArgs + NKw> values,
                              py::handle keyword_names) {
  std::array<PyObject *, NArgs + NKw> raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = values[i].ptr();
  PyObject *result = PyObject_Vectorcall(callable.ptr(), raw.data(), NArgs, keyword_names.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

std::string_view utf8_view(py::handle text) {
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return {data, static_cast<size_t>(size)};
}

// ---------------------------------------------------------------------------------------
// Service answers

[[noreturn]] void raise_answer(py::handle answer, const char *fallback) {
  com::raise_value(PyExc_RuntimeError, answer.attr("get"_n)("msg", fallback));
}

// The "data" of an object-storage answer is a storage address: a dictionary, or None.
py::object address_data(py::handle answer) {
  py::object data = answer["data"_n];
  if (!data.is_none() && !PyDict_Check(data.ptr())) {
    support::raise(PyExc_TypeError,
                   py::str("upload answer data has incorrect type (expected dict, got {})")
                       .format(py::type::of(data).attr("__name__"_n)));
  }
  return data;
}

// ---------------------------------------------------------------------------------------
// The raw-bytes route and its fallback rule

// What a failed raw-bytes call means for the operation. The service lacking the path marks
// the domain and falls back; a refusal (RuntimeError) is the caller's; anything else is
// taken for a glitch of the raw route and the JSON route is tried, the mark unchanged.
void handle_raw_failure(const py::module_ &m, py::error_already_set &caught) {
  com::fall_back_after_raw_failure(caught, m.attr("BinApiUnsupported"_n),
                                   m.attr("mark_bin_api_unsupported"_n), m.attr("_BIN_DOMAIN"_n));
}

bool raw_route_enabled(const py::module_ &m) {
  return support::truth(call(support::module_get(m, "bin_api_enabled"_n),
                             support::module_get(m, "_BIN_DOMAIN"_n)));
}

// ---------------------------------------------------------------------------------------
// MinIOAPI

void init_client(py::object self, py::object is_global, py::object organization_id) {
  const bool global = support::truth(is_global);
  py::object org = support::real_as_int_or_none(organization_id, "organization_id");
  self.attr("is_global"_n) = py::bool_(global);
  self.attr("organization_id"_n) = org;
}

std::optional<py::object> upload_raw(const py::module_ &m, py::handle self, py::handle indicator,
                                     py::handle data, py::handle file_cate, py::handle file_format,
                                     py::handle original_filename) {
  try {
    py::dict form;
    form["is_global"_n] = self.attr("is_global"_n);
    form["indicator"_n] = indicator;
    form["file_cate"_n] = file_cate;
    form["file_format"_n] = file_format;
    py::object org = self.attr("organization_id"_n);
    if (!org.is_none()) form["organization_id"_n] = org;
    if (!original_filename.is_none() && py::len(original_filename) > 0) {
      form["original_filename"_n] = original_filename;
    }
    py::object part = py::len(file_format) > 0
                          ? py::reinterpret_steal<py::object>(
                                PyUnicode_FromFormat("%S.%U", indicator.ptr(), file_format.ptr()))
                          : py::reinterpret_borrow<py::object>("blob"_n);
    if (!part) throw py::error_already_set();
    const py::handle keywords = support::keywords<"file_bytes", "filename">();
    py::object answer = call_with_keywords<2, 2>(
        m.attr("request_multipart"_n), {"/minio/upload_bin"_n, form, data, part}, keywords);
    call(m.attr("mark_bin_api_supported"_n), m.attr("_BIN_DOMAIN"_n));
    if (!com::reply_ok(answer)) raise_answer(answer, "Upload failed");
    return address_data(answer);
  } catch (py::error_already_set &caught) {
    handle_raw_failure(m, caught);
    return std::nullopt;
  }
}

py::object upload(const py::module_ &m, py::object self, py::object indicator, py::object data,
                  py::object file_cate, py::object file_format, py::object original_filename) {
  support::require_exact(file_cate, &PyUnicode_Type, "file_cate");
  support::require_exact(file_format, &PyUnicode_Type, "file_format");
  support::require_exact_or_none(original_filename, &PyUnicode_Type, "original_filename");
  const std::string_view category = utf8_view(file_cate);
  if (std::find(kCategories.begin(), kCategories.end(), category) == kCategories.end()) {
    support::raise(PyExc_RuntimeError, kCategoryError);
  }
  call(stdlib_attr("warnings"_n, "simplefilter"_n), "ignore"_n, py::handle(PyExc_ResourceWarning));

  py::object payload;
  if (PyUnicode_Check(data.ptr())) {
    payload = data.attr("encode"_n)("utf-8");
  } else if (PyBytes_Check(data.ptr())) {
    payload = data;  // the caller's object itself: a large payload is never copied
  } else {
    support::raise(PyExc_RuntimeError, "The data input should be encoded as bytes or string");
  }

  if (raw_route_enabled(m)) {
    if (auto address =
            upload_raw(m, self, indicator, payload, file_cate, file_format, original_filename)) {
      return *address;
    }
  }

  py::dict fields;
  fields["is_global"_n] = self.attr("is_global"_n);
  fields["organization_id"_n] = self.attr("organization_id"_n);
  fields["indicator"_n] = indicator;
  fields["data_base64"_n] = support::base64_text(payload);
  fields["file_cate"_n] = file_cate;
  fields["file_format"_n] = file_format;
  fields["original_filename"_n] = original_filename;
  py::object answer = call(m.attr("request"_n), "/minio/upload"_n, wrap("upload_data"_n, fields));
  if (!com::reply_ok(answer)) raise_answer(answer, "Upload failed");
  return address_data(answer);
}

py::object upload_normal(py::object self, py::object obj_key, py::object file_name) {
  support::require_exact(obj_key, &PyUnicode_Type, "obj_key");
  support::require_exact(file_name, &PyUnicode_Type, "file_name");
  py::object data = support::module_attr("pathlib", "Path")(file_name).attr("read_bytes"_n)();
  py::object category = obj_key.attr("split"_n)("/", 1)[py::int_(0)];
  py::module_ os_path = py::module_::import("os.path");
  py::tuple stem_ext = os_path.attr("splitext"_n)(os_path.attr("basename"_n)(file_name));
  py::str extension = stem_ext[1];
  py::str format = extension[py::slice(1, static_cast<ssize_t>(py::len(extension)), 1)];
  if (py::len(format) == 0) format = py::str("bin");
  return self.attr("upload"_n)(stem_ext[0], data, category, format);
}

py::object parse_uri(py::object uri) {
  if (PyUnicode_Check(uri.ptr())) return stdlib_attr("json"_n, "loads"_n)(uri);
  return uri;
}

void require_object_key(py::handle uri) {
  if (!support::contains(uri, "bucket_name"_n) || !support::contains(uri, "object_key"_n)) {
    support::raise(PyExc_RuntimeError, kNoKey);
  }
}

// A direct fetch by address through the shared session. An error status is a failed
// download, not content: returning the error page would pass it off as the object.
py::object fetch_url(const py::module_ &m, py::handle url) {
  py::object session = m.attr("get_http_session"_n)();
  py::object response = session.attr("get"_n)(url, "timeout"_a = kDirectFetchTimeout);
  py::object status = response.attr("status_code"_n);
  const bool success = support::compare(status, py::int_(200), Py_GE) &&
                       support::compare(status, py::int_(300), Py_LT);
  if (!success) {
    support::raise(PyExc_RuntimeError, py::str("Download failed: HTTP {}").format(status));
  }
  return response.attr("content"_n);
}

// The fields every storage request carries, read from the client at each request.
py::dict storage_fields(py::handle self, py::handle uri) {
  py::object is_global = support::steal(PyObject_GetAttr(self.ptr(), "is_global"_n.ptr()));
  py::object organization_id =
      support::steal(PyObject_GetAttr(self.ptr(), "organization_id"_n.ptr()));
  py::dict fields;
  if (PyDict_SetItem(fields.ptr(), "is_global"_n.ptr(), is_global.ptr()) != 0 ||
      PyDict_SetItem(fields.ptr(), "organization_id"_n.ptr(), organization_id.ptr()) != 0 ||
      PyDict_SetItem(fields.ptr(), "uri"_n.ptr(), uri.ptr()) != 0) {
    throw py::error_already_set();
  }
  return fields;
}

// Fetches an object of the service's storage by bucket name and object key.
py::object fetch_stored(const py::module_ &m, py::handle self, py::handle uri) {
  py::dict body = wrap("download_data"_n, storage_fields(self, uri));
  if (raw_route_enabled(m)) {
    try {
      py::object data =
          call(support::module_get(m, "request_binary_download"_n), "/minio/download_bin"_n, body);
      call(support::module_get(m, "mark_bin_api_supported"_n),
           support::module_get(m, "_BIN_DOMAIN"_n));
      return data;
    } catch (py::error_already_set &caught) {
      handle_raw_failure(m, caught);
    }
  }
  py::object answer = call(m.attr("request"_n), "/minio/download"_n, body);
  if (!com::reply_ok(answer)) raise_answer(answer, "Download failed");
  return support::decode_base64(answer["data"_n]["data_base64"]);
}

py::object download(const py::module_ &m, py::object self, py::object uri) {
  uri = parse_uri(uri);
  if (support::contains(uri, "url"_n)) {
    py::object url = uri["url"_n];
    if (!PyBytes_Check(url.ptr()) && !PyUnicode_Check(url.ptr())) {
      support::raise(PyExc_RuntimeError, "The url should be bytes or string.");
    }
    return fetch_url(m, url);
  }
  require_object_key(uri);
  return fetch_stored(m, self, uri);
}

void write_file(py::handle path, py::handle content) {
  py::object file = support::module_attr("builtins", "open")(path, "wb");
  try {
    file.attr("write"_n)(content);
  } catch (py::error_already_set &) {
    file.attr("close"_n)();
    throw;
  }
  file.attr("close"_n)();
}

void download_to_file(const py::module_ &m, py::object self, py::object uri, py::object path) {
  support::require_exact(path, &PyUnicode_Type, "path");
  uri = parse_uri(uri);
  py::object content;
  if (support::contains(uri, "url"_n) && !py::object(uri["url"_n]).is_none()) {
    content = fetch_url(m, uri["url"_n]);
  } else {
    require_object_key(uri);
    content = fetch_stored(m, self, uri);
  }
  // Only now that the whole object is here: a failed fetch leaves the file untouched.
  write_file(path, content);
}

py::object presign(const py::module_ &m, py::object self, py::object uri, py::object expiry_hour) {
  py::object hours = support::real_as_int(expiry_hour, "expiry_hour");
  uri = parse_uri(uri);
  require_object_key(uri);
  py::dict fields = storage_fields(self, uri);
  fields["expiry_hour"_n] = hours;
  py::object answer = call(m.attr("request"_n), "/minio/presign"_n, wrap("presign_data"_n, fields));
  if (!com::reply_ok(answer)) raise_answer(answer, "Generate presigned URL failed");
  return answer["data"_n]["presigned_url"_n];
}

// ---------------------------------------------------------------------------------------
// The per-process client cache

// The cache only saves making client objects; whoever asks is checked on every call. The
// dictionary operations are atomic under the GIL, so concurrent callers are safe; two
// first calls for one key may both make a client, and the one stored last stays.
py::object cached_or_new(const py::module_ &m, py::handle key, bool global, py::handle org) {
  py::object cache = m.attr("MINIO_MAP"_n);
  py::object client = cache.attr("get"_n)(key);
  if (!client.is_none()) return client;
  client = m.attr("MinIOAPI"_n)("is_global"_a = global, "organization_id"_a = org);
  cache[key] = client;
  return client;
}

py::object get_minio_client(const py::module_ &m, py::object is_global,
                            py::object organization_id) {
  const bool global = support::truth(is_global);
  py::object org = support::real_as_int_or_none(organization_id, "organization_id");
  py::object user_info = m.attr("get_user_info"_n)();
  py::object is_sys_admin = user_info["is_sys_admin"_n];
  if (global) return cached_or_new(m, py::str("global"), true, org);
  if (org.is_none()) support::raise(PyExc_RuntimeError, kDenied);
  const bool member = support::truth(m.attr("is_org_user"_n)(org, "ORG_MEMBER"));
  if (!member && !support::truth(is_sys_admin)) support::raise(PyExc_RuntimeError, kDenied);
  return cached_or_new(m, org, false, org);
}

void clear_minio_client_cache(const py::module_ &m, py::object is_global,
                              py::object organization_id) {
  const bool global = support::truth(is_global);
  py::object org = support::real_as_int_or_none(organization_id, "organization_id");
  py::object cache = m.attr("MINIO_MAP"_n);
  if (global) {
    cache.attr("pop"_n)("global", py::none());
  } else if (!org.is_none()) {
    cache.attr("pop"_n)(org, py::none());
  }
}

void import_collaborators(py::module_ &m) {
  support::import_names(m, "solvarin_client.com.request",
                        {"request", "request_multipart", "request_binary_download",
                         "BinApiUnsupported", "bin_api_enabled", "mark_bin_api_supported",
                         "mark_bin_api_unsupported", "get_http_session"});
  support::import_names(m, "solvarin_client.com.user", {"get_user_info"});
  support::import_names(m, "solvarin_client.com.organization", {"is_org_user"});
}

// ---------------------------------------------------------------------------------------
// The transfer methods' own call path

// upload and download run once per stored object, for result chunks many times a second;
// they take their arguments straight from the vectorcall, without the per-call tuple,
// dictionary and conversion records of the generic binding. Argument errors read as a
// Python method's.
const support::FastSignature kUploadSignature{
    "MinIOAPI.upload",
    {"self", "indicator", "data", "file_cate", "file_format", "original_filename"},
    5};
const support::FastSignature kDownloadSignature{"MinIOAPI.download", {"self", "uri"}, 2};

template <typename F>
PyObject *guarded(F &&body) {
  try {
    return body().release().ptr();
  } catch (py::error_already_set &error) {
    error.restore();
  } catch (py::builtin_exception &error) {
    error.set_error();
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (const std::exception &error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

py::object arg_or_none(py::handle value) {
  return value ? py::reinterpret_borrow<py::object>(value) : py::none();
}

PyObject *upload_call(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
  return guarded([&]() -> py::object {
    std::array<py::handle, 6> values{};
    support::bind_fast_arguments(kUploadSignature, args, nargs, kwnames, values.data());
    return upload(py::reinterpret_borrow<py::module_>(module), arg_or_none(values[0]),
                  arg_or_none(values[1]), arg_or_none(values[2]), arg_or_none(values[3]),
                  arg_or_none(values[4]), arg_or_none(values[5]));
  });
}

PyObject *download_call(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
  return guarded([&]() -> py::object {
    std::array<py::handle, 2> values{};
    support::bind_fast_arguments(kDownloadSignature, args, nargs, kwnames, values.data());
    return download(py::reinterpret_borrow<py::module_>(module), arg_or_none(values[0]),
                    arg_or_none(values[1]));
  });
}

PyMethodDef kUploadDef = {
    "upload", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&upload_call)),
    METH_FASTCALL | METH_KEYWORDS,
    "upload(self, indicator, data, file_cate, file_format, original_filename=None)\n--\n\n"};
PyMethodDef kDownloadDef = {
    "download", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&download_call)),
    METH_FASTCALL | METH_KEYWORDS, "download(self, uri)\n--\n\n"};

py::object transfer_method(py::module_ &m, PyMethodDef &def, const char *qualname,
                           const char *doc) {
  PyObject *body = PyCFunction_NewEx(&def, m.ptr(), py::str(kModule).ptr());
  if (!body) throw py::error_already_set();
  return support::wrap_function(py::reinterpret_steal<py::object>(body),
                                {def.ml_name, qualname, kModule}, py::str(doc));
}

void define_client_class(py::module_ &m) {
  support::ClassBuilder(m, "MinIOAPI")
      .doc(
          "Client of the service's object storage for the global storage or one "
          "organisation's. Holds only `is_global` and `organization_id`, read at each request.")
      .def("__init__", &init_client, py::arg("is_global") = false,
           py::arg("organization_id") = py::none())
      .attr("upload",
            transfer_method(m, kUploadDef, "MinIOAPI.upload",
                            "Stores `data` (bytes, or text as UTF-8) as an object of category "
                            "`file_cate` and returns its storage address {\"bucket_name\", "
                            "\"object_key\"}."))
      .def("upload_normal", &upload_normal,
           "Stores the local file `file_name`; the category is the first segment of `obj_key`.",
           py::arg("obj_key"), py::arg("file_name"))
      .attr("download",
            transfer_method(m, kDownloadDef, "MinIOAPI.download",
                            "Returns the bytes of the object at `uri` (a storage address or its "
                            "JSON text; an address with \"url\" is fetched directly)."))
      .def(
          "download_to_file",
          [m](py::object self, py::object uri, py::object path) {
            download_to_file(m, self, uri, path);
          },
          "Fetches the object at `uri` whole, then writes it to the file `path`.", py::arg("uri"),
          py::arg("path"))
      .def(
          "presign",
          [m](py::object self, py::object uri, py::object expiry_hour) {
            return presign(m, self, uri, expiry_hour);
          },
          "Returns a presigned link to the object at `uri`, valid for `expiry_hour` hours.",
          py::arg("uri"), py::arg("expiry_hour") = 2)
      .finish();
}

}  // namespace

SOLVARIN_MODULE(minio, m) {
  m.doc() = "Object-storage client of the service's /minio/ API.";
  import_collaborators(m);
  m.attr("MINIO_MAP"_n) = py::dict();
  m.attr("_BIN_DOMAIN"_n) = "minio";
  define_client_class(m);
  support::def(
      m, "get_minio_client",
      [m](py::object is_global, py::object organization_id) {
        return get_minio_client(m, is_global, organization_id);
      },
      "The object-storage client of the global storage or of one organisation, made once per "
      "process; raises RuntimeError(\"OSS Permission Denied.\") for a caller who may not have "
      "it.",
      py::arg("is_global") = false, py::arg("organization_id") = py::none());
  support::def(
      m, "clear_minio_client_cache",
      [m](py::object is_global, py::object organization_id) {
        clear_minio_client_cache(m, is_global, organization_id);
      },
      "Drops the cached client of the global storage or of one organisation.",
      py::arg("is_global") = false, py::arg("organization_id") = py::none());
  support::def(
      m, "clear_all_minio_client_cache", [m]() { m.attr("MINIO_MAP"_n).attr("clear"_n)(); },
      "Empties the client cache.");
}
