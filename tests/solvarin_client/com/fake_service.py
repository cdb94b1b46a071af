"""A stand-in for the remote service: a threaded HTTP server on 127.0.0.1, port 0.

Each test scripts the answers it needs and reads back what the client sent:

    service = FakeService()                  # started at once; service.url is "http://127.0.0.1:<port>"
    service.script("/org/get_org_list", {"status": "ok", "data": []})
    service.script("/minio/upload_bin", (404, b"", "text/plain"))
    service.script("/x", lambda call: (500, b"", None))     # computed per call
    service.script("/y", [reply1, reply2])                   # one per call, the last repeats
    ...
    call = service.calls[-1]                 # or service.calls_to("/org/get_org_list")
    call.path, call.query, call.headers, call.json, call.form, call.files, call.body
    service.close()

A reply is an envelope dictionary (sent as JSON with status 200), a tuple (status, body,
content type[, extra headers dict]) whose body is bytes, text or a JSON-able value (sent as
JSON), or a callable that takes the recorded call and returns one of these. Unscripted paths ending in "_bin"
answer 404 with an empty body; any other unscripted path answers
{"status": "error", "msg": "unscripted: " + path}. Every method (GET, POST, ...) is served
and recorded the same way.
"""
import email.parser
import email.policy
import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


@dataclass
class Call:
    method: str
    path: str                 # without the query
    query: str                # the raw query text ("" when none)
    headers: dict             # header names in lower case
    body: bytes
    json: object = None       # the parsed JSON body, None when empty or not JSON
    form: dict = field(default_factory=dict)    # multipart text fields
    files: dict = field(default_factory=dict)   # multipart file parts: name -> (filename, bytes)

    @property
    def target(self):
        """The path with its query, as the client asked for it."""
        return self.path + ("?" + self.query if self.query else "")


def _parse_multipart(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    form, files = {}, {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        payload = part.get_payload(decode=True) or b""
        filename = part.get_filename()
        if filename is None:
            form[name] = payload.decode("utf-8")
        else:
            files[name] = (filename, payload)
    return form, files


def _encode_reply(reply):
    headers = {}
    if isinstance(reply, tuple):
        status, body, content_type, *extra = reply
        headers = extra[0] if extra else {}
    else:
        status, body, content_type = 200, reply, "application/json"
    if isinstance(body, str):
        body = body.encode("utf-8")
    elif not isinstance(body, (bytes, bytearray)):
        body = json.dumps(body).encode("utf-8")
        content_type = content_type or "application/json"
    return status, bytes(body), content_type, headers


class FakeService:
    def __init__(self):
        self.calls = []
        self._script = {}
        self._lock = threading.Lock()
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True  # replies are written in pieces

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                status, payload, content_type, headers = service._answer(
                    self.command, self.path, dict(self.headers), body)
                self.send_response(status)
                if content_type:
                    self.send_header("Content-Type", content_type)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.01}, daemon=True)
        self._thread.start()
        self.url = "http://127.0.0.1:%d" % self._server.server_address[1]

    def script(self, path, reply):
        """Sets the answer for `path` (without query); see the module docstring."""
        with self._lock:
            self._script[path] = list(reply) if isinstance(reply, list) else reply

    def calls_to(self, path):
        with self._lock:
            return [call for call in self.calls if call.path == path]

    @property
    def paths(self):
        with self._lock:
            return [call.path for call in self.calls]

    def _record(self, method, target, headers, body):
        parts = urlsplit(target)
        call = Call(method, parts.path, parts.query,
                    {name.lower(): value for name, value in headers.items()}, body)
        content_type = call.headers.get("content-type", "")
        if content_type.startswith("multipart/form-data"):
            call.form, call.files = _parse_multipart(content_type, body)
        elif body:
            try:
                call.json = json.loads(body)
            except ValueError:
                call.json = None
        return call

    def _answer(self, method, target, headers, body):
        call = self._record(method, target, headers, body)
        with self._lock:
            self.calls.append(call)
            reply = self._script.get(call.path)
            if isinstance(reply, list):
                reply = reply.pop(0) if len(reply) > 1 else reply[0]
        if reply is None:
            if call.path.endswith("_bin"):
                reply = (404, b"", "text/plain")
            else:
                reply = {"status": "error", "msg": "unscripted: " + call.path}
        if callable(reply):
            reply = reply(call)
        return _encode_reply(reply)

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


class RecordingRouter:
    """Stands in for the local server's `local_dispatch` in local-mode tests.

    Records every call as (path, body) exactly as received (the body object itself, not a
    copy) in `calls`; answers from `script` like FakeService: a reply dictionary, a callable
    taking (path, body), or a list consumed one per call. Unscripted paths answer
    {"status": "error", "msg": "unscripted: " + path}.
    """

    def __init__(self):
        self.calls = []
        self.tokens = []
        self._script = {}

    def script(self, path, reply):
        self._script[path] = list(reply) if isinstance(reply, list) else reply

    def local_dispatch(self, api, post_data=None, token=True):
        self.calls.append((api, post_data))
        self.tokens.append(token)
        reply = self._script.get(api)
        if isinstance(reply, list):
            reply = reply.pop(0) if len(reply) > 1 else reply[0]
        if reply is None:
            return {"status": "error", "msg": "unscripted: " + api}
        if callable(reply):
            return reply(api, post_data)
        return reply
