// The studio's forwarder to utility servers: "/utility/<name>/..." and
// "/group_utility/<name>/<group>/..." reach the utility server of that name (and group),
// started on first use, and its reply comes back whole or streamed chunk by chunk.
//
// The coroutines are short `async def` shells compiled into this module at load: they await
// what must be awaited and call the helpers below, which make every decision. Shells and
// helpers read the module's globals at call time, so rebinding one (the supervisor, the start
// function, the shared client) takes effect at the next request.
//
// Two things the client library would make afresh for every request are kept instead, both
// used only while the client at hand is exactly the library's own `AsyncClient` (checked at
// each request): the parsed target URL (the library's URL parser costs about as much as the
// rest of a forwarded request's own work) and, for the stream client made per streamed
// request, the TLS settings it would load from the CA bundle (some 30 ms a client).
#include <solvarin/support.hpp>
#include <solvarin/support/keyword_calls.hpp>
#include <solvarin/support/calls.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// Where the supervisor's children listen.
constexpr const char *kUpstreamHost = "http://127.0.0.1:";
constexpr const char *kNdjson = "application/x-ndjson";

const char *const kShells = R"PY(
async def _wait_for_server_ready(port, max_wait_time=30.0):
    return await asyncio.get_running_loop().run_in_executor(
        None, _wait_for_server_ready_sync, port, float(max_wait_time))


async def _ensure_utility_running(utility_name, group_name=None):
    port = _find_utility_port(utility_name, group_name)
    if port is not None:
        return port
    try:
        arguments = _start_arguments(utility_name, group_name)
        if arguments is None:
            return None
        started = await asyncio.get_running_loop().run_in_executor(
            None, functools.partial(api_start_utility, **arguments))
        port = _started_port(utility_name, started)
        if port is None:
            return None
        return _ready_port(utility_name, port, await _wait_for_server_ready(port))
    except Exception as exc:
        return _auto_start_failed(utility_name, exc)


async def _resolve_port_and_path(utility_name, path, *, fixed_group_name=None):
    for group_name, upstream_path in _resolution_attempts(utility_name, path, fixed_group_name):
        port = await _ensure_utility_running(utility_name, group_name)
        if port is not None:
            return port, upstream_path
    _raise_not_found(utility_name, fixed_group_name)


async def _close_stream(upstream, client):
    with anyio.CancelScope(shield=True):
        await upstream.aclose()
        await client.aclose()


async def _close_client(client):
    with anyio.CancelScope(shield=True):
        await client.aclose()


async def proxy_to_utility_server(request, target_url):
    streaming, method, headers, content = _upstream_request(
        request, target_url, await request.body())
    if not streaming:
        try:
            upstream = await _send_plain(method, target_url, headers, content)
            return _plain_reply(upstream)
        except Exception as exc:
            _proxy_failure(exc, False)
    client = _stream_client()
    try:
        upstream = await _send_streaming(client, method, target_url, headers, content)
    except BaseException as exc:
        await _close_client(client)
        _proxy_failure(exc, True)

    async def stream_body():
        try:
            async for chunk in upstream.aiter_bytes():
                if chunk:
                    yield chunk
        finally:
            await _close_stream(upstream, client)

    try:
        return _streaming_reply(upstream, stream_body(), client)
    except BaseException:
        await _close_stream(upstream, client)
        raise


async def _forward_utility(request, utility_name, path, *, group_name=None):
    port, upstream_path = await _resolve_port_and_path(
        utility_name, path, fixed_group_name=group_name)
    return await proxy_to_utility_server(
        request, _build_target_url(port, upstream_path, request.url.query))


def _forwarder_handlers():
    async def proxy_group_utility_root(request: Request, utility_name: str, group_name: str):
        return await _forward_utility(request, utility_name, "", group_name=group_name)

    async def proxy_group_utility(request: Request, utility_name: str, group_name: str,
                                  path: str):
        return await _forward_utility(request, utility_name, path, group_name=group_name)

    async def proxy_utility_root(request: Request, utility_name: str):
        return await _forward_utility(request, utility_name, "")

    async def proxy_utility(request: Request, utility_name: str, path: str):
        return await _forward_utility(request, utility_name, path)

    return (proxy_group_utility_root, proxy_group_utility, proxy_utility_root, proxy_utility)


async def close_proxy_http_client():
    global _http_client
    if _http_client is None:
        return
    await _http_client.aclose()
    _http_client = None
)PY";

// The routes, in the order they are registered.
constexpr const char *kRoutes[] = {
    "/group_utility/{utility_name}/{group_name}",
    "/group_utility/{utility_name}/{group_name}/{path:path}",
    "/utility/{utility_name}",
    "/utility/{utility_name}/{path:path}",
};

using namespace support::literals;

// What the forwarder keeps between requests, from the client library as it was loaded.
struct Kept {
  py::object async_client;        // httpx.AsyncClient
  py::object url;                 // httpx.URL
  py::object request;             // AsyncClient.request, as the class defines it
  py::object build_request;       // AsyncClient.build_request, as the class defines it
  py::object create_ssl_context;  // httpx.create_ssl_context
  py::object ssl_config;          // httpx._config.SSLConfig (the library's CA bundle)
  py::object bundle_from_env;     // the CA bundle SSL_CERT_FILE or SSL_CERT_DIR names, or None
  py::dict targets;               // target URL text -> its httpx.URL
  py::object keylog = py::none();  // SSLKEYLOGFILE when the kept TLS settings were made
  support::FileDerived tls{};     // the TLS settings, kept while the CA bundle is unchanged
};

// Parsed targets kept at most; past that the table starts afresh.
constexpr Py_ssize_t kKeptTargets = 256;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Upstream reply headers never passed on: the reply is re-framed here.
bool excluded_header(std::string_view lower_name) {
  return lower_name == "content-encoding" || lower_name == "transfer-encoding" ||
         lower_name == "connection" || lower_name == "content-length";
}

std::string_view bytes_view(py::handle b) {
  char *data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) < 0) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

void log(py::handle ns, const char *level, const char *text, py::handle arg) {
  support::global(ns, "logging").attr(level)(text, arg);
}

bool is_streaming_text(std::string_view text) {
  if (text.find("execute-stream") != std::string_view::npos) return true;
  constexpr std::string_view tail = "/stream";
  if (text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail) return true;
  return text.find("/stream/") != std::string_view::npos;
}

// An ASCII text in lower case (str.lower of ASCII text).
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view ascii_view(py::handle text) {  // `text` an exact ASCII str
  return {static_cast<const char *>(PyUnicode_DATA(text.ptr())),
          static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
}

bool is_ascii_str(py::handle value) {
  return PyUnicode_CheckExact(value.ptr()) && PyUnicode_IS_ASCII(value.ptr());
}

bool is_streaming_path(py::handle path) {
  if (!support::truth(path)) return false;
  if (is_ascii_str(path)) return is_streaming_text(ascii_lower(ascii_view(path)));
  std::string text = py::str(path.attr("lower")()).cast<std::string>();
  return is_streaming_text(text);
}

py::str build_target_url(py::handle port, py::handle path, py::handle query) {
  std::string rest = support::truth(path) ? py::str(path).cast<std::string>() : std::string();
  rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size()
                                                                 : rest.find_first_not_of('/'));
  std::string url = kUpstreamHost + py::str(port).cast<std::string>() + "/" + rest;
  if (support::truth(query)) url += "?" + py::str(query).cast<std::string>();
  return py::str(url);
}

py::object find_utility_port(py::handle ns, py::handle utility_name, py::handle group_name) {
  try {
    py::object running = support::call_method(support::global(ns, "utility_supervisor"),
                                              "_find_running_utility"_n, utility_name, group_name);
    if (support::truth(running) && support::contains(running, "port"_n))
      return py::int_(support::get_item(running, "port"_n));
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_Exception)) throw;
    support::HandlingScope scope(e);
    log(ns, "warning", "查找 Utility Server 失败: %s", e.value());
  }
  return py::none();
}

// Steps before a start: the registration must exist, and a utility that needs a device group
// (outside the navigation bar) gets one. The start function's keyword arguments, or None.
py::object start_arguments(py::handle ns, py::object utility_name, py::object group_name) {
  py::object supervisor = support::global(ns, "utility_supervisor");
  py::object info = supervisor.attr("_get_utility_info")(utility_name);
  if (!support::truth(info)) {
    log(ns, "warning", "Utility '%s' 未注册，无法自动启动", utility_name);
    return py::none();
  }
  bool require_group = support::truth(info.attr("get")("require_group_name", false));
  bool is_navbar = support::truth(supervisor.attr("_utility_is_navbar")(info));
  if (require_group && !is_navbar && !support::truth(group_name)) {
    log(ns, "warning", "Utility '%s' 需要 group_name，但未提供", utility_name);
    return py::none();
  }
  py::dict arguments;
  arguments["group_name"] = group_name;
  arguments["utility_name"] = utility_name;
  arguments["config"] = py::dict();
  return arguments;
}

py::object started_port(py::handle ns, py::object utility_name, py::object started) {
  if (!support::truth(started) || !support::contains(started, py::str("port"))) {
    log(ns, "warning", "启动 Utility '%s' 失败：未返回 port", utility_name);
    return py::none();
  }
  return py::int_(started["port"]);
}

py::object ready_port(py::handle ns, py::object utility_name, py::object port, py::object ready) {
  if (support::truth(ready)) return port;
  log(ns, "warning", "Utility '%s' 已启动但未在超时内就绪", utility_name);
  return py::none();
}

py::object auto_start_failed(py::handle ns, py::object utility_name, py::object exc) {
  support::global(ns, "logging").attr("error")("自动启动 Utility '%s' 失败: %s", utility_name, exc);
  return py::none();
}

// The (group, upstream path) pairs to try in order. A fixed group is the only attempt;
// otherwise the group-less server with the whole path comes first, then the first path
// segment as a group when a slash follows it.
py::list resolution_attempts(py::handle path, py::handle fixed_group_name) {
  py::str whole = support::truth(path) ? py::str(path) : py::str("");
  py::list attempts;
  if (!fixed_group_name.is_none()) {
    attempts.append(py::make_tuple(fixed_group_name, whole));
    return attempts;
  }
  attempts.append(py::make_tuple(py::none(), whole));
  py::list pieces = whole.attr("split")("/", 1);
  if (pieces.size() == 2 && support::truth(pieces[0]))
    attempts.append(py::make_tuple(pieces[0], pieces[1]));
  return attempts;
}

[[noreturn]] void raise_http(py::handle ns, int status, py::object detail, py::handle cause) {
  py::dict options;
  options["status_code"] = status;
  options["detail"] = detail;
  // `HTTPException` is read at call time and may have been rebound to anything: only an
  // exception is chained and raised, anything else is the TypeError of `raise`.
  py::object error = support::global(ns, "HTTPException")(**options);
  if (cause) {
    // raise error from cause (a class is instantiated first, as `raise Cls from cause` does)
    if (PyExceptionClass_Check(error.ptr())) error = error();
    support::set_exception_cause(error, cause);
    support::set_exception_context(error, cause);
  }
  support::reraise(error);
}

[[noreturn]] void raise_not_found(py::handle ns, py::object utility_name, py::object group) {
  std::string detail = "Utility Server '" + py::str(utility_name).cast<std::string>() + "'";
  if (!group.is_none()) detail += " with group '" + py::str(group).cast<std::string>() + "'";
  detail += " not found or not running";
  raise_http(ns, 404, py::str(detail), py::handle());
}

py::str latin1_text(std::string_view bytes) {
  PyObject *text =
      PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// What goes upstream: (streaming?, method, headers, content). The incoming headers keep one
// value a name (the first, as dict(request.headers)), less "host" and "content-length";
// cookies and credentials go on. An empty body is sent as no body.
py::tuple upstream_request(py::handle request, py::handle target_url, py::handle body) {
  support::require_exact(target_url, &PyUnicode_Type, "target_url");
  py::dict headers;
  py::object raw = support::get_attr(support::get_attr(request, "headers"_n), "raw"_n);
  for (py::handle pair : raw) {
    py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
    std::string key = lower(bytes_view(item[0]));
    if (key == "host" || key == "content-length") continue;
    py::str text = latin1_text(key);
    if (headers.contains(text)) continue;
    headers[text] = latin1_text(bytes_view(item[1]));
  }
  // The streaming test sees the target without its query.
  bool streaming;
  if (PyUnicode_IS_ASCII(target_url.ptr())) {
    std::string_view url = ascii_view(target_url);
    streaming = is_streaming_text(ascii_lower(url.substr(0, url.find('?'))));
  } else {
    streaming = is_streaming_path(target_url.attr("split")("?", 1)[py::int_(0)]);
  }
  py::object method = support::get_attr(request, "method"_n);
  py::object content = support::truth(body) ? py::reinterpret_borrow<py::object>(body) : py::none();
  return py::make_tuple(py::bool_(streaming), method, headers, content);
}

bool own_method(py::handle bound, py::handle function) {
  return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == function.ptr();
}

// The target as the client's `build_request` is handed it: the library's own client (exactly
// that class, its `build_request` the class's own) gets the URL that method would parse from
// the text, parsed once per text; any other client the text. A text that does not parse is
// handed on as it is, for the client to refuse.
py::object client_target(Kept &kept, py::handle client, py::handle build, py::handle target_url) {
  if (Py_TYPE(client.ptr()) != reinterpret_cast<PyTypeObject *>(kept.async_client.ptr()) ||
      !PyUnicode_CheckExact(target_url.ptr()) || !own_method(build, kept.build_request))
    return py::reinterpret_borrow<py::object>(target_url);
  if (PyObject *found = PyDict_GetItemWithError(kept.targets.ptr(), target_url.ptr()))
    return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object url;
  try {
    url = support::call(kept.url, target_url);
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_Exception)) throw;
    return py::reinterpret_borrow<py::object>(target_url);
  }
  if (PyDict_Size(kept.targets.ptr()) >= kKeptTargets) PyDict_Clear(kept.targets.ptr());
  support::set_item(kept.targets, target_url, url);
  return url;
}

// `_get_http_client().request(method, target_url, headers=headers, content=content)`, to be
// awaited.
py::object send_plain(py::handle ns, Kept &kept, py::handle method, py::handle target_url,
                      py::handle headers, py::handle content) {
  const py::handle names = support::keywords<"headers", "content">();
  py::object client = support::call(support::global(ns, "_get_http_client"));
  py::object request = support::get_attr(client, "request"_n);
  py::object target = py::reinterpret_borrow<py::object>(target_url);
  // The client's own `request` hands the target on to its `build_request`.
  if (Py_TYPE(client.ptr()) == reinterpret_cast<PyTypeObject *>(kept.async_client.ptr()) &&
      own_method(request, kept.request))
    target = client_target(kept, client, support::get_attr(client, "build_request"_n), target_url);
  return support::call_kw(request, names, method, target, headers, content);
}

// `client.send(client.build_request(method, target_url, headers=headers, content=content),
// stream=True)`, to be awaited.
py::object send_streaming(Kept &kept, py::handle client, py::handle method, py::handle target_url,
                          py::handle headers, py::handle content) {
  const py::handle build_names = support::keywords<"headers", "content">();
  const py::handle send_names = support::keywords<"stream">();
  py::object send = support::get_attr(client, "send"_n);
  py::object build = support::get_attr(client, "build_request"_n);
  py::object target = client_target(kept, client, build, target_url);
  py::object request = support::call_kw(build, build_names, method, target, headers, content);
  return support::call_kw(send, send_names, request, py::handle(Py_True));
}

// The upstream reply's header pairs minus the framing ones (and, for a stream, the two it
// sets itself); duplicates such as two Set-Cookie stay two. `content_type` gets the first
// content type.
py::list reply_headers(py::handle upstream, bool streaming, py::object &content_type) {
  py::list pairs;
  py::object raw = support::get_attr(support::get_attr(upstream, "headers"_n), "raw"_n);
  for (py::handle pair : raw) {
    py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
    py::object name = item[0];
    std::string_view raw_name = bytes_view(name);
    std::string key = lower(raw_name);
    if (excluded_header(key)) continue;
    py::object value = item[1];
    if (key == "content-type") {
      if (content_type.is_none()) content_type = value;
      if (streaming && !support::truth(value)) continue;
    }
    if (streaming && (key == "cache-control" || key == "x-accel-buffering")) continue;
    // A pair already in lower case goes on as it came: the same two values.
    if (key == raw_name && PyBytes_CheckExact(name.ptr()) && PyTuple_CheckExact(pair.ptr()) &&
        PyTuple_GET_SIZE(pair.ptr()) == 2) {
      pairs.append(pair);
    } else {
      pairs.append(py::make_tuple(py::bytes(key), value));
    }
  }
  return pairs;
}

py::object text_of(py::object value) {
  if (value.is_none()) return value;
  if (PyBytes_CheckExact(value.ptr())) return latin1_text(bytes_view(value));
  return value.attr("decode")("latin-1");
}

py::object plain_reply(py::handle ns, py::handle upstream) {
  const py::handle names = support::keywords<"content", "status_code">();
  py::object content_type = py::none();
  py::list pairs = reply_headers(upstream, false, content_type);
  py::object content = support::get_attr(upstream, "content"_n);
  py::object status = support::get_attr(upstream, "status_code"_n);
  py::object reply = support::call_kw(support::global(ns, "Response"), names, content, status);
  // The framework's own header (the decoded body's length) follows the upstream's.
  for (py::handle own : support::get_attr(reply, "raw_headers"_n)) pairs.append(own);
  support::set_attr(reply, "raw_headers"_n, pairs);
  support::set_attr(reply, "media_type"_n, text_of(content_type));
  return reply;
}

py::object streaming_reply(py::handle ns, py::handle upstream, py::handle body, py::handle client) {
  const py::handle names = support::keywords<"status_code", "background">();
  py::object content_type = py::none();
  py::list pairs = reply_headers(upstream, true, content_type);
  pairs.append(py::make_tuple(py::bytes("cache-control"), py::bytes("no-cache")));
  pairs.append(py::make_tuple(py::bytes("x-accel-buffering"), py::bytes("no")));
  py::object media_type = text_of(content_type);
  if (!support::truth(media_type)) {
    media_type = py::str(kNdjson);
    pairs.append(py::make_tuple(py::bytes("content-type"), py::bytes(kNdjson)));
  }
  py::object status = support::get_attr(upstream, "status_code"_n);
  // Closes the upstream reply and its client also when the body is never read to its end
  // (the browser left before it began); closing twice does nothing.
  py::object task = support::global(ns, "BackgroundTask");
  py::object background = support::call(task, support::global(ns, "_close_stream"), upstream, client);
  py::object reply =
      support::call_kw(support::global(ns, "StreamingResponse"), names, body, status, background);
  support::set_attr(reply, "raw_headers"_n, pairs);
  support::set_attr(reply, "media_type"_n, media_type);
  return reply;
}

// The client's errors as HTTP errors of the studio: an upstream status error keeps its status,
// a request error is 502, anything else 500 on the whole-reply path and itself on the
// streaming path.
[[noreturn]] void proxy_failure(py::handle ns, py::object exc, bool streaming) {
  py::object httpx = support::global(ns, "httpx");
  std::string text = py::str(exc).cast<std::string>();
  if (support::is_instance(exc, httpx.attr("HTTPStatusError"))) {
    raise_http(ns, exc.attr("response").attr("status_code").cast<int>(),
               py::str("Utility Server returned error: " + text), exc);
  }
  if (support::is_instance(exc, httpx.attr("RequestError")))
    raise_http(ns, 502, py::str("Failed to proxy request to Utility Server: " + text), exc);
  if (streaming || !support::is_instance(exc, PyExc_Exception)) support::reraise(exc);
  raise_http(ns, 500, py::str("Internal error: " + text), exc);
}

py::object get_http_client(py::handle ns) {
  py::object client = support::global(ns, "_http_client");
  if (!client.is_none()) return client;
  py::object httpx = support::global(ns, "httpx");
  py::dict limits;
  limits["max_connections"] = 100;
  limits["max_keepalive_connections"] = 20;
  py::dict options;
  options["timeout"] = support::global(ns, "_UTILITY_FORWARDER_TIMEOUT");
  options["limits"] = httpx.attr("Limits")(**limits);
  options["http2"] = false;
  client = httpx.attr("AsyncClient")(**options);
  py::reinterpret_borrow<py::dict>(ns)["_http_client"] = client;
  return client;
}

// The TLS settings the library's client loads for itself when given none (verified, the CA
// bundle the environment names or else the library's own, no client certificate, HTTP/1.1),
// made by the library's own function and kept while the bundle it loads shows the same stamp
// and SSLKEYLOGFILE the same value. Null, for the client to load its own, where anything
// here fails.
py::object kept_tls(Kept &kept) {
  try {
    py::object environ = support::module_attr("os", "environ");
    py::object keylog = support::call_method(environ, "get"_n, "SSLKEYLOGFILE"_n);
    if (!support::compare(keylog, kept.keylog, Py_EQ)) {
      kept.tls.clear();
      kept.keylog = keylog;
    }
    py::object bundle = support::call(kept.bundle_from_env);
    if (bundle.is_none()) bundle = support::get_attr(kept.ssl_config, "DEFAULT_CA_BUNDLE_PATH"_n);
    return kept.tls.get(support::fspath(bundle),
                        [&] { return support::call(kept.create_ssl_context); });
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_Exception)) throw;
    return py::object();
  }
}

// One client per streamed request: no read limit, the other limits 30 s.
py::object stream_client(py::handle ns, Kept &kept) {
  py::object httpx = support::global(ns, "httpx");
  py::dict limits;
  limits["read"] = py::none();
  py::dict options;
  options["timeout"] = httpx.attr("Timeout")(30.0, **limits);
  py::object make = httpx.attr("AsyncClient");
  if (make.is(kept.async_client)) {
    if (py::object tls = kept_tls(kept)) options["verify"] = tls;
  }
  return make(**options);
}

void register_routes(py::handle ns, py::object app) {
  py::object methods = support::global(ns, "_UTILITY_FORWARDER_METHODS");
  py::tuple handlers = support::global(ns, "_forwarder_handlers")();
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    py::object handler = handlers[i];
    handler.attr("__qualname__") =
        "register_utility_forwarder_routes.<locals>." + py::str(handler.attr("__name__")).cast<std::string>();
    py::dict options;
    options["methods"] = methods;
    app.attr("api_route")(kRoutes[i], **options)(handler);
  }
}

}  // namespace

SOLVARIN_MODULE(utility_forwarder, m) {
  for (const char *name : {"asyncio", "functools", "logging", "anyio", "httpx"})
    m.attr(name) = py::module_::import(name);
  support::import_names(m, "fastapi", {"HTTPException", "Request"});
  support::import_names(m, "fastapi.responses", {"Response", "StreamingResponse"});
  support::import_names(m, "starlette.background", {"BackgroundTask"});
  support::import_names(m, "solvarin_client.utility_supervisor", {"utility_supervisor"});
  support::import_names(m, "solvarin_studio.function.utility",
                        {"api_start_utility", "_wait_for_server_ready_sync"});

  py::list methods;
  for (const char *method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"})
    methods.append(method);
  m.attr("_UTILITY_FORWARDER_METHODS") = methods;
  py::list excluded;
  for (const char *name : {"content-encoding", "transfer-encoding", "connection", "content-length"})
    excluded.append(name);
  m.attr("_UPSTREAM_EXCLUDED_HEADERS") = py::reinterpret_steal<py::object>(PyFrozenSet_New(excluded.ptr()));
  py::dict timeout;
  timeout["connect"] = 30.0;
  timeout["read"] = 600.0;
  timeout["write"] = 30.0;
  timeout["pool"] = 30.0;
  m.attr("_UTILITY_FORWARDER_TIMEOUT") = m.attr("httpx").attr("Timeout")(**timeout);
  m.attr("_http_client") = py::none();

  // Kept for the process (the helpers below hold it), as the module's functions are.
  py::object httpx = m.attr("httpx");
  py::object config = py::module_::import("httpx._config");
  py::object async_client = httpx.attr("AsyncClient");
  Kept *kept = new Kept{async_client, httpx.attr("URL"), async_client.attr("request"),
                        async_client.attr("build_request"),
                        httpx.attr("create_ssl_context"), config.attr("SSLConfig"),
                        config.attr("get_ca_bundle_from_env"), py::dict()};

  py::dict ns = m.attr("__dict__");
  support::def(m, "_get_http_client", [ns]() { return get_http_client(ns); },
               "The shared client of ordinary forwarded requests, made on first use.");
  support::def(m, "_is_streaming_upstream_path",
               [](py::object path) { return is_streaming_path(path); },
               "Whether a request to this upstream path is relayed as a stream.", py::arg("path"));
  support::def(m, "_build_target_url", &build_target_url,
               "The URL of `path` (and `query`, as it is) on the utility server at `port`.",
               py::arg("port"), py::arg("path"), py::arg("query"));
  support::def(
      m, "_find_utility_port",
      [ns](py::object utility_name, py::object group_name) {
        return find_utility_port(ns, utility_name, group_name);
      },
      "The port of a running server of the utility (and group), or None.",
      py::arg("utility_name"), py::arg("group_name") = py::none());

  // Helpers of the shells; those of every request without pybind11's dispatcher.
  py::object no_doc = py::none();
  support::def(m, "_start_arguments", [ns](py::object u, py::object g) { return start_arguments(ns, u, g); });
  support::def(m, "_started_port", [ns](py::object u, py::object r) { return started_port(ns, u, r); });
  support::def(m, "_ready_port",
               [ns](py::object u, py::object p, py::object r) { return ready_port(ns, u, p, r); });
  support::def(m, "_auto_start_failed",
               [ns](py::object u, py::object e) { return auto_start_failed(ns, u, e); });
  support::def_fast(
      m, "_resolution_attempts", {"utility_name", "path", "fixed_group_name"}, 3,
      [](const py::handle *a) -> py::object { return resolution_attempts(a[1], a[2]); }, no_doc);
  support::def(m, "_raise_not_found",
               [ns](py::object u, py::object g) { raise_not_found(ns, u, g); });
  support::def_fast(
      m, "_upstream_request", {"request", "target_url", "body"}, 3,
      [](const py::handle *a) -> py::object { return upstream_request(a[0], a[1], a[2]); },
      no_doc);
  support::def_fast(
      m, "_send_plain", {"method", "target_url", "headers", "content"}, 4,
      [ns, kept](const py::handle *a) { return send_plain(ns, *kept, a[0], a[1], a[2], a[3]); },
      no_doc);
  support::def_fast(
      m, "_send_streaming", {"client", "method", "target_url", "headers", "content"}, 5,
      [kept](const py::handle *a) { return send_streaming(*kept, a[0], a[1], a[2], a[3], a[4]); },
      no_doc);
  support::def_fast(
      m, "_plain_reply", {"upstream"}, 1,
      [ns](const py::handle *a) { return plain_reply(ns, a[0]); }, no_doc);
  support::def_fast(
      m, "_streaming_reply", {"upstream", "body", "client"}, 3,
      [ns](const py::handle *a) { return streaming_reply(ns, a[0], a[1], a[2]); }, no_doc);
  support::def(m, "_proxy_failure",
               [ns](py::object exc, bool streaming) { proxy_failure(ns, exc, streaming); });
  support::def_fast(
      m, "_stream_client", {}, 0, [ns, kept](const py::handle *) { return stream_client(ns, *kept); },
      no_doc);
  support::def(
      m, "register_utility_forwarder_routes", [ns](py::object app) { register_routes(ns, app); },
      "Registers the four forwarding routes on the studio's FastAPI application.", py::arg("app"));

  py::object code = support::module_attr("builtins", "compile")(
      kShells, "<" + py::str(m.attr("__name__")).cast<std::string>() + ">", "exec");
  support::module_attr("builtins", "exec")(code, ns);
}
