// The studio's forwarder to utility servers: "/utility/<name>/..." and
// "/group_utility/<name>/<group>/..." reach the utility server of that name (and group),
// started on first use, and its reply comes back whole or streamed chunk by chunk.
//
// The coroutines are short `async def` shells compiled into this module at load: they await
// what must be awaited and call the helpers below, which make every decision. Shells and
// helpers read the module's globals at call time, so rebinding one (the supervisor, the start
// function, the shared client) takes effect at the next request.
#include <solvarin/support.hpp>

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
            upstream = await _get_http_client().request(
                method, target_url, headers=headers, content=content)
            return _plain_reply(upstream)
        except Exception as exc:
            _proxy_failure(exc, False)
    client = _stream_client()
    try:
        upstream = await client.send(
            client.build_request(method, target_url, headers=headers, content=content),
            stream=True)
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

bool is_streaming_path(py::handle path) {
  if (!support::truth(path)) return false;
  std::string text = py::str(path.attr("lower")()).cast<std::string>();
  if (text.find("execute-stream") != std::string::npos) return true;
  constexpr std::string_view tail = "/stream";
  if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
    return true;
  return text.find("/stream/") != std::string::npos;
}

py::str build_target_url(py::handle port, py::handle path, py::handle query) {
  std::string rest = support::truth(path) ? py::str(path).cast<std::string>() : std::string();
  rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size()
                                                                 : rest.find_first_not_of('/'));
  std::string url = kUpstreamHost + py::str(port).cast<std::string>() + "/" + rest;
  if (support::truth(query)) url += "?" + py::str(query).cast<std::string>();
  return py::str(url);
}

py::object find_utility_port(py::handle ns, py::object utility_name, py::object group_name) {
  try {
    py::object running = support::global(ns, "utility_supervisor")
                             .attr("_find_running_utility")(utility_name, group_name);
    if (support::truth(running) && support::contains(running, py::str("port")))
      return py::int_(running["port"]);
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
  return std::move(arguments);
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
py::list resolution_attempts(py::object path, py::object fixed_group_name) {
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

// What goes upstream: (streaming?, method, headers, content). The incoming headers keep one
// value a name (the first, as dict(request.headers)), less "host" and "content-length";
// cookies and credentials go on. An empty body is sent as no body.
py::tuple upstream_request(py::object request, py::object target_url, py::object body) {
  support::require_exact(target_url, &PyUnicode_Type, "target_url");
  py::dict headers;
  for (py::handle pair : request.attr("headers").attr("raw")) {
    py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
    std::string_view name = bytes_view(item[0]);
    std::string key = lower(name);
    if (key == "host" || key == "content-length") continue;
    py::str text = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeLatin1(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
    if (!text) throw py::error_already_set();
    if (headers.contains(text)) continue;
    std::string_view value = bytes_view(item[1]);
    py::object decoded = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeLatin1(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr));
    if (!decoded) throw py::error_already_set();
    headers[text] = decoded;
  }
  py::object path = target_url.attr("split")("?", 1)[py::int_(0)];
  py::object content = support::truth(body) ? body : py::none();
  return py::make_tuple(py::bool_(is_streaming_path(path)), request.attr("method"), headers,
                        content);
}

// The upstream reply's header pairs minus the framing ones (and, for a stream, the two it
// sets itself); duplicates such as two Set-Cookie stay two. `content_type` gets the first
// content type.
py::list reply_headers(py::object upstream, bool streaming, py::object &content_type) {
  py::list pairs;
  for (py::handle pair : upstream.attr("headers").attr("raw")) {
    py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
    std::string key = lower(bytes_view(item[0]));
    if (excluded_header(key)) continue;
    if (key == "content-type") {
      if (content_type.is_none()) content_type = item[1];
      if (streaming && !support::truth(item[1])) continue;
    }
    if (streaming && (key == "cache-control" || key == "x-accel-buffering")) continue;
    pairs.append(py::make_tuple(py::bytes(key), item[1]));
  }
  return pairs;
}

py::object text_of(py::object value) {
  return value.is_none() ? value : value.attr("decode")("latin-1");
}

py::object plain_reply(py::handle ns, py::object upstream) {
  py::object content_type = py::none();
  py::list pairs = reply_headers(upstream, false, content_type);
  py::dict options;
  options["content"] = upstream.attr("content");
  options["status_code"] = upstream.attr("status_code");
  py::object reply = support::global(ns, "Response")(**options);
  // The framework's own header (the decoded body's length) follows the upstream's.
  for (py::handle own : reply.attr("raw_headers")) pairs.append(own);
  reply.attr("raw_headers") = pairs;
  reply.attr("media_type") = text_of(content_type);
  return reply;
}

py::object streaming_reply(py::handle ns, py::object upstream, py::object body, py::object client) {
  py::object content_type = py::none();
  py::list pairs = reply_headers(upstream, true, content_type);
  pairs.append(py::make_tuple(py::bytes("cache-control"), py::bytes("no-cache")));
  pairs.append(py::make_tuple(py::bytes("x-accel-buffering"), py::bytes("no")));
  py::object media_type = text_of(content_type);
  if (!support::truth(media_type)) {
    media_type = py::str(kNdjson);
    pairs.append(py::make_tuple(py::bytes("content-type"), py::bytes(kNdjson)));
  }
  py::dict options;
  options["status_code"] = upstream.attr("status_code");
  // Closes the upstream reply and its client also when the body is never read to its end
  // (the browser left before it began); closing twice does nothing.
  options["background"] =
      support::global(ns, "BackgroundTask")(support::global(ns, "_close_stream"), upstream, client);
  py::object reply = support::global(ns, "StreamingResponse")(body, **options);
  reply.attr("raw_headers") = pairs;
  reply.attr("media_type") = media_type;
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

// One client per streamed request: no read limit, the other limits 30 s.
py::object stream_client(py::handle ns) {
  py::object httpx = support::global(ns, "httpx");
  py::dict limits;
  limits["read"] = py::none();
  py::dict options;
  options["timeout"] = httpx.attr("Timeout")(30.0, **limits);
  return httpx.attr("AsyncClient")(**options);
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

  // Helpers of the shells.
  support::def(m, "_start_arguments", [ns](py::object u, py::object g) { return start_arguments(ns, u, g); });
  support::def(m, "_started_port", [ns](py::object u, py::object r) { return started_port(ns, u, r); });
  support::def(m, "_ready_port",
               [ns](py::object u, py::object p, py::object r) { return ready_port(ns, u, p, r); });
  support::def(m, "_auto_start_failed",
               [ns](py::object u, py::object e) { return auto_start_failed(ns, u, e); });
  support::def(m, "_resolution_attempts", [](py::object, py::object path, py::object group) {
    return resolution_attempts(path, group);
  });
  support::def(m, "_raise_not_found",
               [ns](py::object u, py::object g) { raise_not_found(ns, u, g); });
  support::def(m, "_upstream_request", &upstream_request);
  support::def(m, "_plain_reply", [ns](py::object upstream) { return plain_reply(ns, upstream); });
  support::def(m, "_streaming_reply", [ns](py::object upstream, py::object body, py::object client) {
    return streaming_reply(ns, upstream, body, client);
  });
  support::def(m, "_proxy_failure",
               [ns](py::object exc, bool streaming) { proxy_failure(ns, exc, streaming); });
  support::def(m, "_stream_client", [ns]() { return stream_client(ns); });
  support::def(
      m, "register_utility_forwarder_routes", [ns](py::object app) { register_routes(ns, app); },
      "Registers the four forwarding routes on the studio's FastAPI application.", py::arg("app"));

  py::object code = support::module_attr("builtins", "compile")(
      kShells, "<" + py::str(m.attr("__name__")).cast<std::string>() + ">", "exec");
  support::module_attr("builtins", "exec")(code, ns);
}
