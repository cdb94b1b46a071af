import asyncio
import json
import logging
import textwrap
import threading
import time

import fastapi
import httpx
import pytest
import requests
from fastapi.middleware.gzip import GZipMiddleware
from fastapi.responses import JSONResponse, Response, StreamingResponse

from solvarin_studio.function import utility_forwarder as fw


class StandIn:
    """The supervisor as the forwarder sees it: running servers by (name, group) and the
    registrations by name."""

    def __init__(self, running=None, registered=None):
        self.running = dict(running or {})
        self.registered = dict(registered or {})
        self.lookups = []

    def _find_running_utility(self, utility_name, group_name=None):
        self.lookups.append((utility_name, group_name))
        port = self.running.get((utility_name, group_name))
        return None if port is None else {"port": port, "utility_name": utility_name}

    def _get_utility_info(self, utility_name):
        return self.registered.get(utility_name)

    @staticmethod
    def _utility_is_navbar(info):
        return info.get("display_location", "default") == "navbar"


@pytest.fixture
def standin(monkeypatch):
    supervisor = StandIn()
    starts = []

    def start(**arguments):
        starts.append(arguments)
        port = supervisor.running.get("start")
        if port is not None:
            supervisor.running[(arguments["utility_name"], arguments["group_name"])] = port
            return {"port": port}
        return None

    monkeypatch.setattr(fw, "utility_supervisor", supervisor)
    monkeypatch.setattr(fw, "api_start_utility", start)
    monkeypatch.setattr(fw, "_wait_for_server_ready_sync", lambda port, wait: True)
    supervisor.starts = starts
    return supervisor


def studio_app():
    app = fastapi.FastAPI()
    fw.register_utility_forwarder_routes(app)
    app.add_event_handler("shutdown", fw.close_proxy_http_client)
    return app


class Upstream:
    def __init__(self):
        self.seen = []
        self.stream_closed = threading.Event()
        app = fastapi.FastAPI()
        app.add_middleware(GZipMiddleware, minimum_size=10)

        @app.get("/missing")
        def missing():
            return JSONResponse({"detail": "nothing here"}, status_code=404)

        @app.get("/run/stream")
        def run_stream():
            return StreamingResponse(iter([b"a\n", b"", b"b\n", b"c\n"]), media_type=None)

        @app.get("/hang/stream")
        async def hang_stream():
            async def body():
                try:
                    yield b"first\n"
                    await asyncio.sleep(30)
                finally:
                    self.stream_closed.set()
            return StreamingResponse(body(), media_type="text/event-stream")

        @app.api_route("/{path:path}", methods=["GET", "POST", "PUT", "DELETE", "PATCH",
                                                 "OPTIONS", "HEAD"])
        async def echo(request: fastapi.Request, path: str):
            body = await request.body()
            self.seen.append({"method": request.method, "path": request.url.path,
                              "query": request.url.query, "body": body,
                              "headers": dict(request.headers)})
            reply = Response(("echo:" + path + ":" + "x" * 200).encode(),
                             media_type="text/plain")
            reply.set_cookie("one", "1")
            reply.set_cookie("two", "2")
            return reply

        self.app = app


@pytest.fixture
def servers(serve_app, standin):
    upstream = Upstream()
    up = serve_app(upstream.app)
    studio = serve_app(studio_app())
    standin.running[("x", None)] = up.port
    return upstream, up, studio


# --- target URL and streaming test -----------------------------------------------------------

@pytest.mark.parametrize("port, path, query, url", [
    (8890, "//a/b", "x=1&y=2", "http://127.0.0.1:8890/a/b?x=1&y=2"),
    (8890, "/api/x", "", "http://127.0.0.1:8890/api/x"),
    (8890, "", "", "http://127.0.0.1:8890/"),
    (8890, None, "q=%20", "http://127.0.0.1:8890/?q=%20"),
])
def test_build_target_url(port, path, query, url):
    assert fw._build_target_url(port, path, query) == url


@pytest.mark.parametrize("path, streaming", [
    ("/API/Execute-Stream/run", True), ("/x/stream", True), ("/x/stream/", True),
    ("/x/stream/abc", True), ("/x/streams", False), ("/x/upstream", False), ("", False),
    (None, False),
])
def test_is_streaming_upstream_path(path, streaming):
    assert fw._is_streaming_upstream_path(path) is streaming


def test_module_constants():
    assert fw._UTILITY_FORWARDER_METHODS == ["GET", "POST", "PUT", "DELETE", "PATCH",
                                             "OPTIONS", "HEAD"]
    assert fw._UPSTREAM_EXCLUDED_HEADERS == frozenset(
        {"content-encoding", "transfer-encoding", "connection", "content-length"})
    assert isinstance(fw._UPSTREAM_EXCLUDED_HEADERS, frozenset)
    t = fw._UTILITY_FORWARDER_TIMEOUT
    assert isinstance(t, httpx.Timeout) and (t.connect, t.read, t.write, t.pool) == (
        30.0, 600.0, 30.0, 30.0)


# --- resolution ------------------------------------------------------------------------------

NEEDS_GROUP = {"require_group_name": True}
NO_GROUP = {"require_group_name": False}

RESOLUTION = [
    # running servers, registrations, (name, path, fixed group) -> port or 404 detail
    ({("x", None): 1}, {}, ("x", "", None), (1, "")),
    ({("x", None): 1, ("x", "a"): 2}, {}, ("x", "a/b", None), (1, "a/b")),
    ({("x", "g"): 2}, {"x": NEEDS_GROUP}, ("x", "g/a/b", None), (2, "a/b")),
    ({("x", "g"): 2}, {"x": NEEDS_GROUP}, ("x", "g", None),
     "Utility Server 'x' not found or not running"),
    ({("x", "g"): 2}, {"x": NEEDS_GROUP}, ("x", "g/", None), (2, "")),
    ({("x", ""): 2}, {"x": NEEDS_GROUP}, ("x", "/a", None),
     "Utility Server 'x' not found or not running"),
    ({("x", None): 1}, {}, ("x", "p", "g"),
     "Utility Server 'x' with group 'g' not found or not running"),
    ({("x", "g"): 2}, {}, ("x", "a/b", "g"), (2, "a/b")),
]


@pytest.mark.parametrize("running, registered, request_, expected", RESOLUTION)
def test_resolution(standin, running, registered, request_, expected):
    standin.running.update(running)
    standin.registered.update(registered)
    name, path, group = request_
    call = fw._resolve_port_and_path(name, path, fixed_group_name=group)
    if isinstance(expected, tuple):
        assert asyncio.run(call) == expected
    else:
        with pytest.raises(fastapi.HTTPException) as caught:
            asyncio.run(call)
        assert (caught.value.status_code, caught.value.detail) == (404, expected)


def test_group_less_start_comes_first_and_gets_the_whole_path(standin):
    standin.registered["x"] = NO_GROUP
    standin.running.update({("x", "g"): 2, "start": 7})
    assert asyncio.run(fw._resolve_port_and_path("x", "g/a")) == (7, "g/a")
    assert standin.starts == [{"group_name": None, "utility_name": "x", "config": {}}]


def test_fixed_group_start_names_the_group(standin):
    standin.registered["x"] = NEEDS_GROUP
    standin.running["start"] = 5
    assert asyncio.run(fw._resolve_port_and_path("x", "", fixed_group_name="g")) == (5, "")
    assert standin.starts == [{"group_name": "g", "utility_name": "x", "config": {}}]


def test_navbar_utility_starts_without_a_group(standin):
    standin.registered["x"] = {"require_group_name": True, "display_location": "navbar"}
    standin.running["start"] = 5
    assert asyncio.run(fw._resolve_port_and_path("x", "a")) == (5, "a")


def messages(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "root"]


def test_unregistered_utility_warns_for_each_attempt(standin, caplog):
    with pytest.raises(fastapi.HTTPException):
        asyncio.run(fw._resolve_port_and_path("nope", "g/x"))
    assert messages(caplog) == [("WARNING", "Utility '%s' 未注册，无法自动启动", ("nope",))] * 2
    assert standin.starts == []


@pytest.mark.parametrize("started, ready, message", [
    (None, True, "启动 Utility '%s' 失败：未返回 port"),
    ({"pid": 1}, True, "启动 Utility '%s' 失败：未返回 port"),
    ({"port": 9}, False, "Utility '%s' 已启动但未在超时内就绪"),
])
def test_start_that_gives_no_ready_port(monkeypatch, standin, caplog, started, ready, message):
    standin.registered["x"] = NO_GROUP
    monkeypatch.setattr(fw, "api_start_utility", lambda **a: started)
    monkeypatch.setattr(fw, "_wait_for_server_ready_sync", lambda port, wait: ready)
    assert asyncio.run(fw._ensure_utility_running("x", "g")) is None
    assert messages(caplog) == [("WARNING", message, ("x",))]


def test_group_required_but_missing(standin, caplog):
    standin.registered["x"] = NEEDS_GROUP
    assert asyncio.run(fw._ensure_utility_running("x")) is None
    assert messages(caplog) == [("WARNING", "Utility '%s' 需要 group_name，但未提供", ("x",))]


def test_failures_while_finding_or_starting_are_logged(monkeypatch, standin, caplog):
    error = OSError("state file")

    def broken(*args):
        raise error
    standin.registered["x"] = NO_GROUP
    monkeypatch.setattr(standin, "_find_running_utility", broken)

    def start(**arguments):
        raise RuntimeError("no start")
    monkeypatch.setattr(fw, "api_start_utility", start)
    assert fw._find_utility_port("x") is None
    assert asyncio.run(fw._ensure_utility_running("x")) is None
    logged = messages(caplog)
    assert logged[0] == ("WARNING", "查找 Utility Server 失败: %s", (error,))
    assert logged[-1][:2] == ("ERROR", "自动启动 Utility '%s' 失败: %s")
    assert logged[-1][2][0] == "x" and str(logged[-1][2][1]) == "no start"


def test_wait_runs_in_a_worker_thread_with_a_float(monkeypatch):
    seen = []
    monkeypatch.setattr(fw, "_wait_for_server_ready_sync",
                        lambda port, wait: seen.append((port, wait, threading.current_thread()))
                        or "yes")
    assert asyncio.run(fw._wait_for_server_ready(5, 2)) == "yes"
    port, wait, thread = seen[0]
    assert (port, wait, type(wait)) == (5, 2.0, float)
    assert thread is not threading.main_thread()


# --- relaying --------------------------------------------------------------------------------

def test_whole_reply_relayed_decoded_with_its_cookies(servers):
    upstream, up, studio = servers
    reply = requests.get(f"{studio.url}/utility/x/a/b?q=1&q=2", timeout=10, headers={
        "Cookie": "s=1", "Authorization": "Bearer t", "Accept-Encoding": "gzip"})
    seen = upstream.seen[-1]
    assert (seen["method"], seen["path"], seen["query"], seen["body"]) == (
        "GET", "/a/b", "q=1&q=2", b"")
    assert seen["headers"]["cookie"] == "s=1"
    assert seen["headers"]["authorization"] == "Bearer t"
    assert seen["headers"]["host"] == f"127.0.0.1:{up.port}"
    assert reply.status_code == 200
    assert reply.content == b"echo:a/b:" + b"x" * 200
    assert len(reply.raw.headers.getlist("set-cookie")) == 2
    assert {"one", "two"} <= set(reply.cookies.keys())
    assert "content-encoding" not in reply.headers
    assert "transfer-encoding" not in reply.headers
    assert int(reply.headers["content-length"]) == len(reply.content)
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"


@pytest.mark.parametrize("method", ["POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"])
def test_every_method_is_forwarded(servers, method):
    upstream, up, studio = servers
    reply = requests.request(method, f"{studio.url}/utility/x/m", data=b"payload", timeout=10)
    assert reply.status_code == 200
    assert upstream.seen[-1]["method"] == method
    assert upstream.seen[-1]["body"] == b"payload"


def test_group_routes_and_root_routes(servers, standin):
    upstream, up, studio = servers
    standin.running[("x", "g")] = up.port
    for url, path in [("/group_utility/x/g", "/"), ("/group_utility/x/g/p/q", "/p/q"),
                      ("/utility/x", "/")]:
        assert requests.get(studio.url + url, timeout=10).status_code == 200
        assert upstream.seen[-1]["path"] == path


def test_upstream_error_status_is_relayed(servers):
    upstream, up, studio = servers
    reply = requests.get(f"{studio.url}/utility/x/missing", timeout=10)
    assert (reply.status_code, reply.json()) == (404, {"detail": "nothing here"})


@pytest.mark.parametrize("path", ["a", "run/stream"])
def test_nothing_listening_is_502(serve_app, standin, path):
    standin.running[("x", None)] = serve_app.free_port()
    studio = serve_app(studio_app())
    reply = requests.get(f"{studio.url}/utility/x/{path}", timeout=10)
    assert reply.status_code == 502
    assert reply.json()["detail"].startswith("Failed to proxy request to Utility Server: ")


def test_not_found_is_404(servers):
    upstream, up, studio = servers
    reply = requests.get(f"{studio.url}/utility/nope/g/x", timeout=10)
    assert (reply.status_code, reply.json()) == (
        404, {"detail": "Utility Server 'nope' not found or not running"})


def test_stream_is_relayed_chunk_by_chunk(servers):
    upstream, up, studio = servers
    reply = requests.get(f"{studio.url}/utility/x/run/stream", timeout=10)
    assert reply.status_code == 200
    assert reply.content == b"a\nb\nc\n"
    assert reply.headers["content-type"] == "application/x-ndjson"
    assert reply.raw.headers.getlist("cache-control") == ["no-cache"]
    assert reply.headers["x-accel-buffering"] == "no"


@pytest.mark.parametrize("path, streaming", [
    ("a/stream?q=1", True), ("a?mode=stream", False), ("a?x=execute-stream", False),
    ("A/Execute-Stream/b?c", True), ("%C3%9C/STREAM", True), ("%C3%9C/STREAMS?s=/stream", False),
])
def test_streaming_is_decided_by_the_path_without_its_query(servers, path, streaming):
    upstream, up, studio = servers
    reply = requests.get(f"{studio.url}/utility/x/{path}", timeout=10)
    assert reply.status_code == 200
    assert reply.content.startswith(b"echo:")
    assert ("x-accel-buffering" in reply.headers) is streaming
    assert ("content-length" in reply.headers) is not streaming


def test_each_of_many_targets_reaches_its_own_path(servers):
    # more distinct targets than the forwarder keeps parsed, each asked for twice
    upstream, up, studio = servers
    with requests.Session() as session:
        for i in list(range(300)) + [0, 299, 150]:
            reply = session.get(f"{studio.url}/utility/x/p{i}/q?i={i}", timeout=10)
            assert reply.content.startswith(f"echo:p{i}/q:".encode())
            assert (upstream.seen[-1]["path"], upstream.seen[-1]["query"]) == (f"/p{i}/q", f"i={i}")


class RecordingClient:
    """A client that records what it is handed and answers 200 with an empty body."""

    def __init__(self, **options):
        self.options = options
        self.calls = []

    async def request(self, method, url, **options):
        self.calls.append(("request", method, url, options))
        return httpx.Response(200, request=httpx.Request(method, url))

    def build_request(self, method, url, **options):
        self.calls.append(("build_request", method, url, options))
        return httpx.Request(method, url)

    async def send(self, request, **options):
        self.calls.append(("send", options))
        return httpx.Response(200, content=b"", request=request)

    async def aclose(self):
        self.calls.append(("aclose",))


def test_a_client_of_another_kind_is_handed_the_target_text(monkeypatch):
    shared, streaming = RecordingClient(), RecordingClient()
    monkeypatch.setattr(fw, "_http_client", shared)
    monkeypatch.setattr(fw, "_stream_client", lambda: streaming)

    def incoming(path):
        async def receive():
            return {"type": "http.request", "body": b"data", "more_body": False}
        return fastapi.Request({"type": "http", "method": "PUT", "path": path, "query_string": b"",
                                "headers": [(b"host", b"h"), (b"x-a", b"1")]}, receive)

    async def run():
        await fw.proxy_to_utility_server(incoming("/a"), "http://127.0.0.1:1/a?b=1")
        reply = await fw.proxy_to_utility_server(incoming("/s"), "http://127.0.0.1:1/s/stream")
        async for _ in reply.body_iterator:
            pass
    asyncio.run(run())
    assert shared.calls == [("request", "PUT", "http://127.0.0.1:1/a?b=1",
                             {"headers": {"x-a": "1"}, "content": b"data"})]
    assert streaming.calls[:2] == [
        ("build_request", "PUT", "http://127.0.0.1:1/s/stream",
         {"headers": {"x-a": "1"}, "content": b"data"}),
        ("send", {"stream": True})]
    assert all(type(call[2]) is str for call in shared.calls + streaming.calls[:1])


def test_a_library_client_with_a_replaced_method_is_handed_the_target_text(monkeypatch):
    seen = []
    client = httpx.AsyncClient(transport=httpx.MockTransport(lambda r: httpx.Response(204)))
    own_build = client.build_request
    client.build_request = lambda method, url, **options: seen.append(url) or own_build(
        method, url, **options)
    monkeypatch.setattr(fw, "_http_client", client)
    monkeypatch.setattr(fw, "_stream_client", lambda: client)

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def run():
        for path in ("/a", "/a/stream"):
            request = fastapi.Request({"type": "http", "method": "GET", "path": path,
                                       "query_string": b"", "headers": []}, receive)
            reply = await fw.proxy_to_utility_server(request, "http://127.0.0.1:1" + path)
            assert reply.status_code == 204
    asyncio.run(run())
    assert seen == ["http://127.0.0.1:1/a", "http://127.0.0.1:1/a/stream"]
    assert all(type(url) is str for url in seen)


def tls_settings(client):
    context = client._transport._pool._ssl_context
    return (context.verify_mode, context.check_hostname, context.options, context.minimum_version,
            context.post_handshake_auth, context.hostname_checks_common_name,
            context.keylog_filename, context.cert_store_stats(),
            [cipher["name"] for cipher in context.get_ciphers()])


def test_stream_clients_load_the_tls_settings_the_library_would(monkeypatch, tmp_path):
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", "SSLKEYLOGFILE"):
        monkeypatch.delenv(name, raising=False)
    default = httpx.AsyncClient()
    first, second = fw._stream_client(), fw._stream_client()
    assert tls_settings(first) == tls_settings(second) == tls_settings(default)
    assert first.timeout == httpx.Timeout(30.0, read=None)
    assert first is not second

    # a bundle of its own named by the environment, and a key log, as the library reads them
    bundle = httpx._config.SSLConfig.DEFAULT_CA_BUNDLE_PATH.read_text()
    one = tmp_path / "one.pem"
    one.write_text(bundle[:bundle.index("-----END CERTIFICATE-----")] + "-----END CERTIFICATE-----\n")
    monkeypatch.setenv("SSL_CERT_FILE", str(one))
    monkeypatch.setenv("SSLKEYLOGFILE", str(tmp_path / "keys.log"))
    own = fw._stream_client()
    assert tls_settings(own) == tls_settings(httpx.AsyncClient())
    assert own._transport._pool._ssl_context.cert_store_stats()["x509"] == 1
    assert own._transport._pool._ssl_context.keylog_filename == str(tmp_path / "keys.log")

    for name in ("SSL_CERT_FILE", "SSLKEYLOGFILE"):
        monkeypatch.delenv(name)
    assert tls_settings(fw._stream_client()) == tls_settings(default)


def test_a_replaced_client_class_is_called_as_before(monkeypatch):
    made = []
    monkeypatch.setattr(fw.httpx, "AsyncClient", lambda **options: made.append(options) or "c")
    assert fw._stream_client() == "c"
    assert made == [{"timeout": httpx.Timeout(30.0, read=None)}]


def test_stream_dropped_by_the_browser_is_closed_upstream(servers):
    upstream, up, studio = servers
    # identity: the upstream's GZip middleware would hold the chunk back
    reply = requests.get(f"{studio.url}/utility/x/hang/stream", stream=True, timeout=10,
                         headers={"Accept-Encoding": "identity"})
    assert reply.headers["content-type"].startswith("text/event-stream")
    assert next(reply.iter_content(chunk_size=None)) == b"first\n"
    reply.close()
    assert upstream.stream_closed.wait(5)


def test_mapped_errors_carry_their_cause():
    request = httpx.Request("GET", "http://127.0.0.1:1/")
    status_error = httpx.HTTPStatusError("bad", request=request,
                                         response=httpx.Response(418, request=request))
    cases = [(status_error, False, 418, "Utility Server returned error: bad"),
             (httpx.ConnectError("refused"), True, 502,
              "Failed to proxy request to Utility Server: refused"),
             (ValueError("odd"), False, 500, "Internal error: odd")]
    for error, streaming, status, detail in cases:
        with pytest.raises(fastapi.HTTPException) as caught:
            fw._proxy_failure(error, streaming)
        assert (caught.value.status_code, caught.value.detail) == (status, detail)
        assert caught.value.__cause__ is error
    with pytest.raises(ValueError):
        fw._proxy_failure(ValueError("odd"), True)


# Refusals a caller can provoke with odd values or a rebound `HTTPException`: each in a fresh
# interpreter, since the fault they guard against took the interpreter down (at once, or at the
# next garbage collection).
ODD_FAILURES = """
import gc, json, httpx, fastapi
from solvarin_studio.function import utility_forwarder as fw
request = httpx.Request("GET", "http://127.0.0.1:1/")
status_error = httpx.HTTPStatusError("bad", request=request,
                                     response=httpx.Response(418, request=request))
{setup}
try:
    {call}
except BaseException as exc:
    cause = exc.__cause__
    out = [type(exc).__name__, str(exc), None if cause is None else type(cause).__name__]
else:
    out = None
gc.collect()
print(json.dumps(out))
"""

NOT_AN_EXCEPTION = "exceptions must derive from BaseException"


@pytest.mark.parametrize("setup, call, expected", [
    ("", "fw._proxy_failure(None, False)", ["TypeError", NOT_AN_EXCEPTION, None]),
    ("", "fw._proxy_failure({'a': 1}, True)", ["TypeError", NOT_AN_EXCEPTION, None]),
    ("", "fw._proxy_failure(0, True)", ["TypeError", NOT_AN_EXCEPTION, None]),
    ("", "fw._proxy_failure(0, False)", ["TypeError", NOT_AN_EXCEPTION, None]),
    ("", "fw._proxy_failure(KeyError, True)", ["KeyError", "", None]),
    ("fw.HTTPException = lambda **kw: {}",
     "fw._proxy_failure(httpx.RequestError('boom'), False)", ["TypeError", NOT_AN_EXCEPTION, None]),
    ("fw.HTTPException = lambda **kw: {}",
     "fw._proxy_failure(status_error, True)", ["TypeError", NOT_AN_EXCEPTION, None]),
    ("fw.HTTPException = lambda **kw: None",
     "fw._proxy_failure(ValueError('odd'), False)", ["TypeError", NOT_AN_EXCEPTION, None]),
    ("fw.HTTPException = lambda **kw: 0",
     "fw._raise_not_found('u', None)", ["TypeError", NOT_AN_EXCEPTION, None]),
    # What `raise HTTPException(...) from exc` does with an exception class or instance.
    ("fw.HTTPException = lambda **kw: LookupError",
     "fw._proxy_failure(httpx.RequestError('boom'), False)", ["LookupError", "", "RequestError"]),
    ("fw.HTTPException = lambda **kw: KeyError(kw['status_code'])",
     "fw._proxy_failure(httpx.RequestError('boom'), True)", ["KeyError", "502", "RequestError"]),
    ("fw.HTTPException = lambda **kw: LookupError",
     "fw._raise_not_found('u', None)", ["LookupError", "", None]),
])
def test_odd_failures_are_python_errors(run_snippet, setup, call, expected):
    proc = run_snippet(ODD_FAILURES.format(setup=setup, call=call), check=False)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == expected


def test_shared_client_is_made_once_and_closed_once(monkeypatch):
    monkeypatch.setattr(fw, "_http_client", None)

    async def run():
        await fw.close_proxy_http_client()
        client = fw._get_http_client()
        assert fw._get_http_client() is client
        await fw.close_proxy_http_client()
        assert fw._http_client is None and client.is_closed
        await fw.close_proxy_http_client()
        again = fw._get_http_client()
        assert again is not client
        await fw.close_proxy_http_client()
    asyncio.run(run())


def test_target_url_must_be_text():
    class FakeRequest:
        async def body(self):
            return b""
    with pytest.raises(TypeError, match="target_url"):
        asyncio.run(fw.proxy_to_utility_server(FakeRequest(), b"http://x/"))


def test_handlers_are_registered_in_order(standin):
    app = fastapi.FastAPI()
    fw.register_utility_forwarder_routes(app)
    routes = [(r.path, r.name, sorted(r.methods)) for r in app.routes if r.path.startswith(
        ("/utility", "/group_utility"))]
    assert [r[:2] for r in routes] == [
        ("/group_utility/{utility_name}/{group_name}", "proxy_group_utility_root"),
        ("/group_utility/{utility_name}/{group_name}/{path:path}", "proxy_group_utility"),
        ("/utility/{utility_name}", "proxy_utility_root"),
        ("/utility/{utility_name}/{path:path}", "proxy_utility")]
    assert all(r[2] == sorted(fw._UTILITY_FORWARDER_METHODS) for r in routes)


# --- with the real supervisor: a development plugin's utility, started on first use -------

ECHO_SERVER = textwrap.dedent("""\
    import argparse, http.server, json
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int)
    args, _ = parser.parse_known_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            found = self.path == "/ping"
            body = json.dumps({"pong": True} if found else {"path": self.path}).encode()
            self.send_response(200 if found else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    http.server.HTTPServer(("127.0.0.1", args.port), Handler).serve_forever()
""")

PLUGIN = """\
__VQ_PLUGIN_NAME__ = "echo_utility_plugin"
__VQ_PLUGIN_VERSION__ = [1, 0, 0]
__VQ_PLUGIN_HOOKS__ = ["utility_server_register"]

class Main:
    def utility_server_register(self):
        return [{{"utility_name": "echo", "script_path": {script!r}}}]
"""

STUDIO = """
import json, logging, socket, threading, time
import fastapi, psutil, requests, uvicorn
from solvarin_studio.function import utility_forwarder as fw
from solvarin_client.utility_supervisor import utility_supervisor

starts = []
real_start = fw.api_start_utility
def counted(**arguments):
    starts.append(arguments)
    return real_start(**arguments)
fw.api_start_utility = counted

warnings = []
class Collect(logging.Handler):
    def emit(self, record):
        warnings.append([record.levelname, record.msg, list(record.args)])
logging.getLogger().addHandler(Collect())

app = fastapi.FastAPI()
fw.register_utility_forwarder_routes(app)
app.add_event_handler("shutdown", fw.close_proxy_http_client)
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="error"))
thread = threading.Thread(target=server.run, daemon=True)
thread.start()
while not server.started:
    time.sleep(0.01)
base = f"http://127.0.0.1:{port}"
first = requests.get(base + "/utility/echo/ping", timeout=60)
second = requests.get(base + "/utility/echo/ping", timeout=60)
missing = requests.get(base + "/utility/nope/g/x", timeout=60)
pids = [s["pid"] for s in utility_supervisor.servers.values() if s.get("utility_name") == "echo"]
utility_supervisor.stop_all_utility_servers()
exited = [not psutil.pid_exists(p) or psutil.Process(p).status() == psutil.STATUS_ZOMBIE
          for p in pids]
server.should_exit = True
thread.join(10)
print(json.dumps({
    "first": [first.status_code, first.json()], "second": [second.status_code, second.json()],
    "missing": [missing.status_code, missing.json()], "starts": starts,
    "warnings": [w for w in warnings if w[0] in ("WARNING", "ERROR")],
    "pids": pids, "exited": exited}, ensure_ascii=False))
"""


def test_auto_start_reuse_and_stop(fresh_home, tmp_path, run_snippet):
    script = tmp_path / "echo_server.py"
    script.write_text(ECHO_SERVER)
    folder = tmp_path / "echo_utility_plugin"
    folder.mkdir()
    (folder / "main.py").write_text(PLUGIN.format(script=str(script)))
    config = fresh_home / "solvarin_kx"
    config.mkdir(exist_ok=True)
    (config / "plugin_includes.txt").write_text(str(folder) + "\n")

    out = json.loads(run_snippet(STUDIO, timeout=120).stdout.strip().splitlines()[-1])
    assert out["first"] == [200, {"pong": True}]
    assert out["second"] == [200, {"pong": True}]
    assert out["starts"] == [{"group_name": None, "utility_name": "echo", "config": {}}]
    assert out["missing"] == [404, {"detail": "Utility Server 'nope' not found or not running"}]
    assert out["warnings"] == [["WARNING", "Utility '%s' 未注册，无法自动启动", ["nope"]]] * 2
    assert len(out["pids"]) == 1 and out["exited"] == [True]
