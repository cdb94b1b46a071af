// The distribution-centre client: the personal token and certificate settings, one retrying
// HTTP session for the process, and the open-API operations with icon and package downloads.
//
// Settings live in builtin_solvarin_plugin_center.ini in the per-user configuration
// directory, read anew on every call, so a change made by hand takes effect at once. A token
// still kept in the older solvarin.ini is moved over on the first look and removed there.
// Both files go through Python's configparser (no interpolation) and are replaced
// atomically; the settings file, which holds the token, is owner-only.
//
// Every failure the client detects is a RuntimeError whose text tells the user what went
// wrong: transport failures carry the library's error as their cause, error statuses none.
// The module's own functions, the collaborators it imports and its constants are read from
// the module at each call, so rebinding any of them takes effect at the next call. The same
// library is importable by its bare name from its folder (the plugin centre app does so);
// each import is a module object of its own.
#include <solvarin/support.hpp>

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kConfigFilename = "builtin_solvarin_plugin_center.ini";
constexpr const char *kSection = "builtin_solvarin_plugin_center";
constexpr const char *kLegacyFilename = "solvarin.ini";
constexpr const char *kLegacySection = "deploy_plugin_center";
constexpr const char *kDefaultBaseUrl = "https://hub.solvarin.example";
constexpr const char *kBaseUrlVariable = "SOLVARIN_RELEASE_CENTER_URL";
constexpr const char *kTokenPrefix = "slvr_";
constexpr const char *kNoToken = "未配置分发中心 API 令牌";
constexpr Py_ssize_t kDownloadPiece = 1048576;
constexpr mode_t kOwnerOnly = 0600;

// ---------------------------------------------------------------------------------------
// Arguments and small text helpers

py::str text_arg(py::handle value, const char *name) {
  support::require_exact(value, &PyUnicode_Type, name);
  return py::reinterpret_borrow<py::str>(value);
}

py::object text_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyUnicode_Type, name);
  return py::reinterpret_borrow<py::object>(value);
}

py::str stripped(py::handle text) {
  return text.is_none() ? py::str("") : py::str(text.attr("strip")());
}

bool is_empty(const py::str &text) {
  return PyUnicode_GetLength(text.ptr()) == 0;
}

std::string type_name(py::handle value) {
  return Py_TYPE(value.ptr())->tp_name;
}

// ---------------------------------------------------------------------------------------
// Settings files

py::object config_dir_file(const py::module_ &m, const char *filename) {
  return m.attr("os").attr("path").attr("join")(m.attr("get_default_config_dir")(), filename);
}

py::object new_document(const py::module_ &m) {
  // No interpolation: a '%' in a token or an address is an ordinary character.
  return m.attr("configparser").attr("ConfigParser")("interpolation"_a = py::none());
}

// The file as a document: UTF-8 first, the platform's default encoding only when the bytes
// are not UTF-8; a missing file is an empty document. Errors of the reader pass unchanged.
py::object read_document(const py::module_ &m, py::handle path) {
  py::object document = new_document(m);
  if (!support::truth(m.attr("os").attr("path").attr("exists")(path))) return document;
  py::object file = support::module_attr("pathlib", "Path")(path);
  py::object text;
  try {
    text = file.attr("read_text")("encoding"_a = "utf-8");
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_UnicodeDecodeError)) throw;
  }
  if (!text) {
    py::object encoding = support::module_attr("locale", "getpreferredencoding")(false);
    text = file.attr("read_text")("encoding"_a = encoding);
  }
  document.attr("read_string")(text, "source"_a = path);
  return document;
}

// The whole file replaced by the document, in UTF-8, atomically; `mode` as atomic_write_file
// takes it (none: an existing file keeps its own).
void write_document(py::handle document, py::handle path, std::optional<mode_t> mode) {
  py::object buffer = support::module_attr("io", "StringIO")();
  document.attr("write")(buffer);
  support::atomic_write_file(support::fspath(path), std::string(py::str(buffer.attr("getvalue")())),
                             mode);
}

// The section's api_token without surrounding white space; empty when the section or the
// key is missing.
py::str section_token(py::handle document, const char *section) {
  if (!support::truth(document.attr("has_section")(section))) return py::str("");
  return stripped(document.attr("get")(section, "api_token", "fallback"_a = ""));
}

bool ini_bool(py::handle value) {
  support::require_exact_or_none(value, &PyUnicode_Type, "value");
  py::str word = py::str(stripped(value).attr("lower")());
  for (const char *truth : {"1", "true", "yes", "on"}) {
    if (word.equal(py::str(truth))) return true;
  }
  return false;
}

py::str mask_api_token(py::handle token) {
  support::require_exact_or_none(token, &PyUnicode_Type, "token");
  py::str text = stripped(token);
  const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  if (length == 0) return text;
  if (length <= 8) return py::str("****");
  return py::str(text[py::slice(0, 4, 1)]) + py::str("****") +
         py::str(text[py::slice(length - 4, length, 1)]);
}

void write_config(const py::module_ &m, py::handle document) {
  py::object path = m.attr("_config_path")();
  py::object os = m.attr("os");
  os.attr("makedirs")(os.attr("path").attr("dirname")(path), "exist_ok"_a = true);
  // The file holds the personal token: owner-only, whatever mode it had before.
  write_document(document, path, kOwnerOnly);
}

bool get_ssl_verify(const py::module_ &m) {
  py::object document = m.attr("_read_config")();
  if (!support::truth(document.attr("has_section")(kSection))) return true;
  return !support::truth(
      m.attr("_ini_bool")(document.attr("get")(kSection, "insecure_ssl", "fallback"_a = "")));
}

py::tuple get_token_config(const py::module_ &m) {
  m.attr("_migrate_legacy_token")();
  py::str token = section_token(m.attr("_read_config")(), kSection);
  return py::make_tuple(m.attr("RELEASE_CENTER_BASE_URL"),
                        is_empty(token) ? py::object(py::none()) : py::object(token));
}

void set_token_config(const py::module_ &m, py::handle api_token) {
  support::require_exact_or_none(api_token, &PyUnicode_Type, "api_token");
  py::object document = m.attr("_read_config")();
  if (!support::truth(document.attr("has_section")(kSection))) {
    document.attr("add_section")(kSection);
  }
  document.attr("set")(kSection, "api_token", stripped(api_token));
  m.attr("_write_config")(document);
  // Only once the new file is complete: a failed write leaves the legacy token to move later.
  m.attr("_cleanup_legacy_token_in_solvarin_ini")();
}

void cleanup_legacy_token(const py::module_ &m) {
  py::object path = config_dir_file(m, kLegacyFilename);
  if (!support::truth(m.attr("os").attr("path").attr("exists")(path))) return;
  py::object document = m.attr("_read_legacy_solvarin_ini")();
  bool changed = false;
  for (const char *section : {kSection, kLegacySection}) {
    if (!support::truth(document.attr("has_section")(section))) continue;
    // remove_option tells whether the section itself held the key (not only DEFAULT).
    if (support::truth(document.attr("remove_option")(section, "api_token"))) changed = true;
    if (!support::truth(document.attr("options")(section))) {
      document.attr("remove_section")(section);
      changed = true;
    }
  }
  // The file belongs to the whole installation: its mode stays as the user set it.
  if (changed) write_document(document, path, std::nullopt);
}

py::object migrate_legacy_token(const py::module_ &m) {
  if (!is_empty(section_token(m.attr("_read_config")(), kSection))) return py::none();
  py::object legacy = m.attr("_read_legacy_solvarin_ini")();
  for (const char *section : {kSection, kLegacySection}) {
    py::str token = section_token(legacy, section);
    if (is_empty(token)) continue;
    m.attr("set_token_config")(token);
    return token;
  }
  return py::none();
}

// ---------------------------------------------------------------------------------------
// Transport

py::object deploy_http_session(const py::module_ &m) {
  py::object cached = m.attr("_deploy_session");
  if (!cached.is_none()) return cached;
  py::object session = m.attr("requests").attr("Session")();
  // No proxies, certificate bundles or netrc credentials from the environment.
  session.attr("trust_env") = false;
  py::list retried_statuses;
  for (int status : {502, 503, 504}) retried_statuses.append(status);
  py::object retry = m.attr("Retry")("total"_a = 2, "backoff_factor"_a = 0.3,
                                     "status_forcelist"_a = retried_statuses);
  py::object adapter = m.attr("HTTPAdapter")("max_retries"_a = retry);
  session.attr("mount")("http://", adapter);
  session.attr("mount")("https://", adapter);
  m.attr("_deploy_session") = session;
  return m.attr("_deploy_session");
}

py::dict auth_headers(py::handle token) {
  py::dict headers;
  headers["Authorization"] = py::str("Bearer ") + stripped(text_arg(token, "token"));
  return headers;
}

py::object join_url(const py::module_ &m, py::handle base, py::handle path) {
  py::str base_text = text_arg(base, "base");
  py::str path_text = text_arg(path, "path");
  return m.attr("urljoin")(py::str(base_text.attr("rstrip")("/")) + py::str("/"),
                           path_text.attr("lstrip")("/"));
}

// The base-URL rule: the given address when not empty, else the default; no surrounding
// white space, no trailing "/".
py::str base_url_or_default(const py::module_ &m, py::handle base_url) {
  py::object chosen = py::reinterpret_borrow<py::object>(base_url);
  if (base_url.is_none() || is_empty(py::reinterpret_borrow<py::str>(base_url))) {
    chosen = m.attr("RELEASE_CENTER_BASE_URL");
  }
  return py::str(stripped(chosen).attr("rstrip")("/"));
}

py::tuple resolve_credentials(const py::module_ &m, py::handle base_url, py::handle api_token) {
  text_or_none(base_url, "base_url");
  text_or_none(api_token, "api_token");
  py::object stored = py::tuple(m.attr("get_token_config")())[1];
  py::str base = base_url_or_default(m, base_url);
  py::str token = api_token.is_none() ? stripped(stored) : stripped(api_token);
  if (is_empty(token)) support::raise(PyExc_RuntimeError, kNoToken);
  return py::make_tuple(base, token);
}

py::str format_item(py::handle item) {
  if (!PyDict_Check(item.ptr())) return py::str(item);
  py::dict record = py::reinterpret_borrow<py::dict>(item);
  py::object message = record.attr("get")("msg");
  if (!support::truth(message)) message = record.attr("get")("message");
  if (!support::truth(message)) message = record;
  py::object loc = record.attr("get")("loc");
  if (!support::truth(loc)) return py::str(message);
  py::str where = py::str(loc);
  if (PyList_Check(loc.ptr()) || PyTuple_Check(loc.ptr())) {
    py::list parts;
    for (py::handle part : loc) parts.append(py::str(part));
    where = py::str(".").attr("join")(parts);
  }
  return where + py::str(": ") + py::str(message);
}

py::str format_http_detail(py::handle detail) {
  if (detail.is_none()) return py::str("");
  if (PyList_Check(detail.ptr())) {
    py::list texts;
    for (py::handle item : detail) texts.append(format_item(item));
    return py::str("; ").attr("join")(texts);
  }
  if (PyUnicode_Check(detail.ptr())) return py::reinterpret_borrow<py::str>(detail);
  return py::str(detail);
}

// The detail text of an error reply: "detail", else "message", else the body's text, as
// _format_http_detail writes it; the body's text when the body is no JSON object.
py::str reply_detail(const py::module_ &m, py::handle response) {
  try {
    py::object payload = response.attr("json")();
    if (PyDict_Check(payload.ptr())) {
      py::dict body = py::reinterpret_borrow<py::dict>(payload);
      py::object value = body.contains("detail")    ? py::object(body["detail"])
                         : body.contains("message") ? py::object(body["message"])
                                                    : py::object(response.attr("text"));
      return py::str(m.attr("_format_http_detail")(value));
    }
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception)) throw;
  }
  py::object text = response.attr("text");
  return support::truth(text) ? py::str(text) : py::str("");
}

py::str or_default(const py::str &detail, const py::str &fallback) {
  return is_empty(detail) ? fallback : detail;
}

[[noreturn]] void raise_http_error(py::handle base_url, py::handle path, py::handle status_code,
                                   py::handle detail) {
  py::str base = text_arg(base_url, "base_url");
  py::str api_path = text_arg(path, "path");
  py::str status = py::str(support::real_as_int(status_code, "status_code"));
  py::str text = text_arg(detail, "detail");
  const long code = py::cast<long>(support::real_as_int(status_code, "status_code"));
  py::str message;
  if (code == 401) {
    message = support::concat(
        "API 令牌无效或已过期：", or_default(text, py::str("未登录或令牌无效")),
        "。请使用分发中心「我的主页 → API 令牌」生成的个人令牌（", kTokenPrefix, " 前缀）。");
  } else if (code == 403) {
    message = support::concat("当前令牌无权访问分发中心：", or_default(text, py::str("无权限")));
  } else if (code == 404) {
    message = support::concat("目标分发中心 ", base, " 未提供开放 API（", api_path,
                              "）。请确认服务端已部署支持 /api/open/v1 的分发中心服务端版本。");
  } else if (code >= 500) {
    message = support::concat("分发中心服务端异常（HTTP ", status, "）：",
                              or_default(text, py::str("服务端错误")));
  } else {
    message = support::concat("请求分发中心失败（HTTP ", status, "）：",
                              or_default(text, support::concat("HTTP ", status)));
  }
  support::raise(PyExc_RuntimeError, message);
}

// The user's report of a failed send, by the first kind of the library's failures that fits
// (a TLS or proxy failure before the connection failures they also are; a time-out while
// connecting is a connection failure); none for a failure of any other kind.
py::object transport_message(const py::module_ &m, const py::error_already_set &caught,
                             const py::str &base) {
  py::object errors = m.attr("requests").attr("exceptions");
  if (support::matches(caught, errors.attr("SSLError"))) {
    return support::concat("无法安全连接目标分发中心 ", base,
                           "（TLS 证书校验失败）。若使用自签名证书，可在 ", kConfigFilename, " [",
                           kSection, "] 下设置 insecure_ssl=true。");
  }
  if (support::matches(caught, errors.attr("ProxyError"))) {
    return support::concat("无法连接目标分发中心 ", base, "（代理不可用）。");
  }
  if (support::matches(caught, errors.attr("ConnectionError"))) {
    return support::concat("无法连接目标分发中心 ", base, "，请检查网络、DNS、防火墙或代理设置。");
  }
  if (support::matches(caught, errors.attr("Timeout"))) {
    return support::concat("连接目标分发中心 ", base, " 超时，请稍后重试。");
  }
  if (support::matches(caught, errors.attr("RequestException"))) {
    return support::concat("无法连接目标分发中心 ", base, "：",
                           py::str(support::exception_value(caught)));
  }
  return py::none();
}

py::object send_request(const py::module_ &m, py::handle method, py::handle base_url,
                        py::handle token, py::handle path, py::handle params) {
  text_arg(method, "method");
  py::str base = text_arg(base_url, "base_url");
  text_arg(token, "token");
  text_arg(path, "path");
  if (!params.is_none() &&
      !support::is_instance(params, support::module_attr("collections.abc", "Mapping"))) {
    support::raise(PyExc_TypeError, support::concat("Argument 'params' has incorrect type "
                                                    "(expected Mapping, got ",
                                                    type_name(params), ")"));
  }
  py::object verify = m.attr("get_ssl_verify")();
  py::object session = m.attr("_deploy_http_session")();
  py::object url = m.attr("_url")(base_url, path);
  py::object headers = m.attr("_headers")(token);
  py::object response;
  try {
    response =
        session.attr("request")(method, url, "headers"_a = headers, "params"_a = params,
                                "timeout"_a = m.attr("_REQUEST_TIMEOUT"), "verify"_a = verify);
  } catch (py::error_already_set &caught) {
    py::object message = transport_message(m, caught, base);
    if (message.is_none()) throw;
    support::raise_from(PyExc_RuntimeError, message, caught);
  }
  const long status = py::cast<long>(response.attr("status_code"));
  if (status >= 400 && status <= 599) {
    py::str detail = reply_detail(m, response);
    m.attr("_raise_http_error")(base_url, path, status, detail);
  }
  if (status == 204) return py::none();
  return response.attr("json")();
}

// ---------------------------------------------------------------------------------------
// Open-API operations

py::object json_object(py::object reply) {
  if (reply.is_none() || PyDict_Check(reply.ptr())) return reply;
  support::raise(PyExc_TypeError,
                 support::concat("expected a JSON object from the distribution centre, got ",
                                 type_name(reply)));
}

py::object get_record(const py::module_ &m, const std::string &path, py::handle base_url,
                      py::handle api_token, py::object params = py::none()) {
  py::tuple credentials = m.attr("_resolve_credentials")(base_url, api_token);
  return m.attr("_request")("GET", credentials[0], credentials[1], path, "params"_a = params);
}

std::string software_path(const py::module_ &m, py::handle package_id) {
  return support::concat(m.attr("_OPEN_API_PREFIX"), "/", package_id);
}

py::object verify_deploy_token(const py::module_ &m, py::handle api_token, py::handle base_url) {
  text_arg(api_token, "api_token");
  text_or_none(base_url, "base_url");
  py::str base = base_url_or_default(m, base_url);
  return json_object(m.attr("_request")("GET", base, api_token, "/api/open/v1/me"));
}

py::object list_deploy_plugins(const py::module_ &m, py::handle keyword, py::handle page,
                               py::handle page_size, py::handle base_url, py::handle api_token) {
  text_arg(keyword, "keyword");
  py::object page_number = support::real_as_int(page, "page");
  py::object size = support::real_as_int(page_size, "page_size");
  text_or_none(base_url, "base_url");
  text_or_none(api_token, "api_token");
  py::dict params;
  params["keyword"] = keyword;
  params["page"] = page_number;
  params["page_size"] = size;
  return json_object(
      get_record(m, py::str(m.attr("_OPEN_API_PREFIX")), base_url, api_token, std::move(params)));
}

py::object get_deploy_package_detail(const py::module_ &m, py::handle package_id,
                                     py::handle base_url, py::handle api_token) {
  py::object id = support::real_as_int(package_id, "package_id");
  text_or_none(base_url, "base_url");
  text_or_none(api_token, "api_token");
  return json_object(get_record(m, software_path(m, id), base_url, api_token));
}

py::list list_deploy_plugin_versions(const py::module_ &m, py::handle package_id,
                                     py::handle base_url, py::handle api_token) {
  py::object id = support::real_as_int(package_id, "package_id");
  text_or_none(base_url, "base_url");
  text_or_none(api_token, "api_token");
  py::object reply = get_record(m, software_path(m, id) + "/versions", base_url, api_token);
  // Only an array holds version records: an object would give its keys, a text its letters.
  if (!PyList_Check(reply.ptr())) {
    support::raise(PyExc_TypeError,
                   support::concat("expected a JSON array of versions from the distribution "
                                   "centre, got ",
                                   type_name(reply)));
  }
  return py::list(reply);
}

py::object get_deploy_plugin_download_link(const py::module_ &m, py::handle package_id,
                                           py::handle version_id, py::handle base_url,
                                           py::handle api_token) {
  py::object package = support::real_as_int(package_id, "package_id");
  py::object version = support::real_as_int(version_id, "version_id");
  text_or_none(base_url, "base_url");
  text_or_none(api_token, "api_token");
  std::string path = support::concat(software_path(m, package), "/versions/", version, "/download");
  return json_object(get_record(m, path, base_url, api_token));
}

py::tuple fetch_deploy_icon_bytes(const py::module_ &m, py::handle icon_path, py::handle base_url) {
  text_arg(icon_path, "icon_path");
  text_or_none(base_url, "base_url");
  py::str base = base_url_or_default(m, base_url);
  py::object verify = m.attr("get_ssl_verify")();
  py::object session = m.attr("_deploy_http_session")();
  py::object response =
      session.attr("get")(m.attr("_url")(base, icon_path), "timeout"_a = m.attr("_REQUEST_TIMEOUT"),
                          "verify"_a = verify);
  py::object status = response.attr("status_code");
  if (py::cast<long>(status) >= 400) {
    support::raise(PyExc_RuntimeError, support::concat("图标下载失败（HTTP ", status, "）"));
  }
  py::object content_type = response.attr("headers").attr("get")("content-type");
  if (!support::truth(content_type)) content_type = py::str("image/png");
  py::str kind = py::str(py::str(content_type).attr("split")(";", 1).attr("__getitem__")(0));
  return py::make_tuple(response.attr("content"), kind.attr("strip")());
}

// Closes a Python object (a reply, a file) when the scope ends, on every path.
class Closing {
 public:
  explicit Closing(py::object target) : target_(std::move(target)) {}
  ~Closing() {
    if (!target_) return;
    // A failing close must not replace the error that is unwinding the scope.
    try {
      target_.attr("close")();
    } catch (py::error_already_set &) {
    }
  }
  Closing(const Closing &) = delete;
  Closing &operator=(const Closing &) = delete;
  // Closes now, letting a failure of the close itself through.
  void close() {
    py::object target = std::move(target_);
    target.attr("close")();
  }

 private:
  py::object target_;
};

// Streams the reply of `url` into `path`, written in place piece by piece.
void stream_to_file(const py::module_ &m, py::handle url, py::handle path) {
  py::object verify = m.attr("get_ssl_verify")();
  py::object session = m.attr("_deploy_http_session")();
  py::object response = session.attr("get")(
      url, "stream"_a = true, "timeout"_a = m.attr("_REQUEST_TIMEOUT"), "verify"_a = verify);
  Closing reply(response);
  py::object status = response.attr("status_code");
  if (py::cast<long>(status) >= 400) {
    // Before the file is opened: an earlier file at the path stays as it was.
    support::raise(PyExc_RuntimeError, support::concat("下载插件包失败（HTTP ", status, "）"));
  }
  py::object file = py::module_::import("builtins").attr("open")(path, "wb");
  Closing output(file);
  py::object write = file.attr("write");
  for (py::handle piece : response.attr("iter_content")("chunk_size"_a = kDownloadPiece)) {
    if (PyObject_Length(piece.ptr()) > 0) write(piece);
  }
  output.close();
  reply.close();
}

py::object download_deploy_plugin_file(const py::module_ &m, py::handle url,
                                       py::handle output_path) {
  text_arg(url, "url");
  text_arg(output_path, "output_path");
  py::object os_path = m.attr("os").attr("path");
  py::object target = os_path.attr("abspath")(output_path);
  m.attr("os").attr("makedirs")(os_path.attr("dirname")(target), "exist_ok"_a = true);
  try {
    stream_to_file(m, url, target);
  } catch (py::error_already_set &caught) {
    py::object errors = m.attr("requests").attr("exceptions");
    py::str text = py::str(support::exception_value(caught));
    if (support::matches(caught, errors.attr("ConnectionError"))) {
      support::raise_from(PyExc_RuntimeError,
                          support::concat("下载插件包时无法连接目标地址：", text), caught);
    }
    if (support::matches(caught, errors.attr("RequestException"))) {
      support::raise_from(PyExc_RuntimeError, support::concat("下载插件包失败：", text), caught);
    }
    throw;
  }
  return target;
}

// ---------------------------------------------------------------------------------------
// Binding

py::object base_url_at_load() {
  py::object configured = support::module_attr("os", "environ").attr("get")(kBaseUrlVariable);
  if (support::truth(configured)) return configured;
  return py::str(kDefaultBaseUrl);
}

void bind_settings(py::module_ &m) {
  support::def(
      m, "_config_path", [m]() { return config_dir_file(m, kConfigFilename); },
      "Path of the plugin centre's settings file in the configuration directory.");
  support::def(
      m, "_read_config", [m]() { return read_document(m, m.attr("_config_path")()); },
      "The settings file as a ConfigParser (empty when the file is missing).");
  support::def(
      m, "_write_config", [m](py::object document) { write_config(m, document); },
      "Replaces the settings file by `config` (atomically, owner-only).", py::arg("config"));
  support::def(
      m, "_read_legacy_solvarin_ini",
      [m]() { return read_document(m, config_dir_file(m, kLegacyFilename)); },
      "The general settings file solvarin.ini as a ConfigParser (empty when missing).");
  support::def(m, "_ini_bool", &ini_bool,
               "Whether `value` is a true word: 1, true, yes or on, in any case.",
               py::arg("value"));
  support::def(m, "mask_api_token", &mask_api_token,
               "The token for display: four characters each side of \"****\".", py::arg("token"));
  support::def(
      m, "get_ssl_verify", [m]() { return get_ssl_verify(m); },
      "False when the settings turn TLS certificate verification off.");
  support::def(
      m, "get_token_config", [m]() { return get_token_config(m); },
      "(base address, stored token or None), after moving a legacy token over.");
  support::def(
      m, "set_token_config", [m](py::object api_token) { set_token_config(m, api_token); },
      "Stores the personal token, then removes the copies left in solvarin.ini.",
      py::arg("api_token"));
  support::def(
      m, "_cleanup_legacy_token_in_solvarin_ini", [m]() { cleanup_legacy_token(m); },
      "Removes the token entries (and sections left empty) from solvarin.ini.");
  support::def(
      m, "_migrate_legacy_token", [m]() { return migrate_legacy_token(m); },
      "Moves a token found in solvarin.ini into the settings file; the token or None.");
}

void bind_transport(py::module_ &m) {
  support::def(
      m, "_deploy_http_session", [m]() { return deploy_http_session(m); },
      "The process's shared requests.Session, made on first use.");
  support::def(
      m, "_headers", [](py::object token) { return auth_headers(token); },
      "The bearer header of `token`.", py::arg("token"));
  support::def(
      m, "_url", [m](py::object base, py::object path) { return join_url(m, base, path); },
      "The absolute URL of `path` below `base` (an absolute `path` stands as it is).",
      py::arg("base"), py::arg("path"));
  support::def(
      m, "_resolve_credentials",
      [m](py::object base_url, py::object api_token) {
        return resolve_credentials(m, base_url, api_token);
      },
      "(base address, token) of a call: the given ones, else the defaults and the stored token.",
      py::arg("base_url") = py::none(), py::arg("api_token") = py::none());
  support::def(
      m, "_request",
      [m](py::object method, py::object base_url, py::object token, py::object path,
          py::object params) { return send_request(m, method, base_url, token, path, params); },
      "Sends one open-API request; the decoded JSON reply, None for 204.", py::arg("method"),
      py::arg("base_url"), py::arg("token"), py::arg("path"), py::kw_only(),
      py::arg("params") = py::none());
  support::def(
      m, "_raise_http_error",
      [](py::object base_url, py::object path, py::object status_code, py::object detail) {
        raise_http_error(base_url, path, status_code, detail);
      },
      "Raises the user's RuntimeError for an HTTP error status.", py::arg("base_url"),
      py::arg("path"), py::arg("status_code"), py::arg("detail"));
  support::def(m, "_format_http_detail", &format_http_detail,
               "The text of an error reply's detail (a text, or a list of located messages).",
               py::arg("detail"));
}

void bind_operations(py::module_ &m) {
  support::def(
      m, "verify_deploy_token",
      [m](py::object api_token, py::object base_url) {
        return verify_deploy_token(m, api_token, base_url);
      },
      "Asks the distribution centre about `api_token`: the owner's record, or None.",
      py::arg("api_token"), py::kw_only(), py::arg("base_url") = py::none());
  support::def(
      m, "list_deploy_plugins",
      [m](py::object keyword, py::object page, py::object page_size, py::object base_url,
          py::object api_token) {
        return list_deploy_plugins(m, keyword, page, page_size, base_url, api_token);
      },
      "One page of the catalogue: {\"items\": [...], \"total\": n}, or None.", py::kw_only(),
      py::arg("keyword") = "", py::arg("page") = 1, py::arg("page_size") = 100,
      py::arg("base_url") = py::none(), py::arg("api_token") = py::none());
  support::def(
      m, "get_deploy_package_detail",
      [m](py::object package_id, py::object base_url, py::object api_token) {
        return get_deploy_package_detail(m, package_id, base_url, api_token);
      },
      "The record of one package, or None.", py::arg("package_id"), py::kw_only(),
      py::arg("base_url") = py::none(), py::arg("api_token") = py::none());
  support::def(
      m, "list_deploy_plugin_versions",
      [m](py::object package_id, py::object base_url, py::object api_token) {
        return list_deploy_plugin_versions(m, package_id, base_url, api_token);
      },
      "The version records of one package, in the distribution centre's order.",
      py::arg("package_id"), py::kw_only(), py::arg("base_url") = py::none(),
      py::arg("api_token") = py::none());
  support::def(
      m, "get_deploy_plugin_download_link",
      [m](py::object package_id, py::object version_id, py::object base_url, py::object api_token) {
        return get_deploy_plugin_download_link(m, package_id, version_id, base_url, api_token);
      },
      "The download link record ({\"url\", \"filename\"}) of one version, or None.",
      py::arg("package_id"), py::arg("version_id"), py::kw_only(), py::arg("base_url") = py::none(),
      py::arg("api_token") = py::none());
  support::def(
      m, "fetch_deploy_icon_bytes",
      [m](py::object icon_path, py::object base_url) {
        return fetch_deploy_icon_bytes(m, icon_path, base_url);
      },
      "(bytes, content type) of an icon, fetched without token.", py::arg("icon_path"),
      py::kw_only(), py::arg("base_url") = py::none());
  support::def(
      m, "download_deploy_plugin_file",
      [m](py::object url, py::object output_path) {
        return download_deploy_plugin_file(m, url, output_path);
      },
      "Streams `url` into `output_path` (no token); the file's absolute path.", py::arg("url"),
      py::arg("output_path"));
}

}  // namespace

SOLVARIN_MODULE(release_center, m) {
  m.doc() = "Client of the plugin distribution centre's open API.";
  m.attr("os") = py::module_::import("os");
  m.attr("configparser") = py::module_::import("configparser");
  m.attr("requests") = py::module_::import("requests");
  support::import_names(m, "requests.adapters", {"HTTPAdapter"});
  support::import_names(m, "urllib3.util.retry", {"Retry"});
  support::import_names(m, "urllib.parse", {"urljoin"});
  support::import_names(m, "solvarin_client.utils.local", {"get_default_config_dir"});

  m.attr("RELEASE_CENTER_BASE_URL") = base_url_at_load();
  m.attr("DEFAULT_DEPLOY_ICON_PATH") = "/static/img/logo.png";
  m.attr("_CONFIG_FILENAME") = kConfigFilename;
  m.attr("_INI_SECTION") = kSection;
  m.attr("_REQUEST_TIMEOUT") = 60;
  m.attr("_OPEN_API_PREFIX") = "/api/open/v1/software";
  m.attr("_deploy_session") = py::none();

  bind_settings(m);
  bind_transport(m);
  bind_operations(m);
}
