"""A scriptable distribution centre: a threaded HTTP(S) server on 127.0.0.1.

Replies are scripted per path (the path without its query). Each reply has a status, a body
(JSON, raw bytes or none), a content type and extra headers; a reply may be served once
(queued one-off replies are served first, in order) or stand for every later request.
Unscripted paths answer 404 {"detail": "Not Found"}.

The centre checks the bearer token: a request to a path whose reply has `auth=True` (the
default) must carry "Authorization: Bearer <t>" with `t` in `tokens`, else it is answered
401 {"detail": "token refused"} (set `refusal` to change that body). Icons and file
downloads are fetched without a token: script them with `auth=False`.

Every request is recorded in `requests` (method, path, query pairs in order, lower-cased
headers, body), also the refused ones.
"""
import io
import json as _json
import socket
import ssl
import subprocess
import threading
import zipfile
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

DEFAULT_TOKEN = "slvr_abcdefgh1234"


@dataclass
class SeenRequest:
    method: str
    path: str
    query: list                 # [(name, value), ...] in the order sent
    headers: dict               # lower-cased names
    body: bytes = b""

    @property
    def params(self):
        return dict(self.query)

    @property
    def authorization(self):
        return self.headers.get("authorization")


@dataclass
class Reply:
    status: int = 200
    json: object = None
    body: bytes = None          # raw bytes, sent exactly; wins over `json`
    content_type: str = None    # None: "application/json" for JSON, none for raw bytes
    headers: dict = field(default_factory=dict)
    auth: bool = True
    break_after: int = None     # send this many body bytes (chunked), then drop the line
    method: str = None          # None: any method

    def payload(self):
        if self.status in (204, 304):
            return b"", self.content_type
        if self.body is not None:
            return bytes(self.body), self.content_type
        if self.json is None:
            return b"", self.content_type
        data = _json.dumps(self.json, ensure_ascii=False).encode("utf-8")
        return data, self.content_type or "application/json"


_JSON_MISSING = object()


class FakeCentre:
    def __init__(self, *, tls_dir=None, tokens=(DEFAULT_TOKEN,)):
        self.tokens = set(tokens)
        self.refusal = {"detail": "token refused"}
        self.requests = []
        self._standing = {}
        self._once = {}
        self._lock = threading.Lock()
        self.cert_path = None
        context = None
        if tls_dir is not None:
            self.cert_path, key_path = _self_signed_certificate(Path(tls_dir))
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.cert_path, key_path)
        self._server = _Server(("127.0.0.1", 0), _Handler, self, context)
        self.port = self._server.server_address[1]
        scheme = "https" if context else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)

    # -- scripting ------------------------------------------------------------------------
    def reply(self, path, json=_JSON_MISSING, *, status=200, body=None, content_type=None,
              headers=None, auth=True, break_after=None, method=None, once=False):
        """Scripts the reply to `path`; `once=True` queues a one-off reply served first."""
        reply = Reply(status=status, json=None if json is _JSON_MISSING else json, body=body,
                      content_type=content_type, headers=dict(headers or {}), auth=auth,
                      break_after=break_after, method=method)
        with self._lock:
            if once:
                self._once.setdefault(path, []).append(reply)
            else:
                self._standing[path] = reply
        return reply

    def file(self, path, data, *, content_type="application/octet-stream", **kw):
        """A download without token: the exact bytes `data`."""
        return self.reply(path, body=data, content_type=content_type, auth=False, **kw)

    def reset(self):
        with self._lock:
            self._standing.clear()
            self._once.clear()
            self.requests.clear()

    def url_for(self, path):
        return self.url + path

    def seen(self, path=None):
        """The recorded requests, all or those to `path`."""
        with self._lock:
            return [r for r in self.requests if path is None or r.path == path]

    # -- life cycle ---------------------------------------------------------------------
    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- serving ------------------------------------------------------------------------
    def _pick(self, seen):
        with self._lock:
            self.requests.append(seen)
            queue = self._once.get(seen.path)
            for i, reply in enumerate(queue or []):
                if reply.method in (None, seen.method):
                    return queue.pop(i)
            reply = self._standing.get(seen.path)
            if reply is not None and reply.method in (None, seen.method):
                return reply
        return Reply(status=404, json={"detail": "Not Found"}, auth=False)

    def _authorised(self, seen):
        auth = seen.authorization or ""
        return auth.startswith("Bearer ") and auth[len("Bearer "):] in self.tokens


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, centre, context):
        self.centre = centre
        self.context = context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the request's own thread, so a client that refuses the
        # certificate (or never speaks) cannot stall the accept loop.
        if self.context is not None:
            request.settimeout(10)
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # broken or refused connections are what some tests make on purpose


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        centre = self.server.centre
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        seen = SeenRequest(method=self.command, path=parts.path,
                           query=parse_qsl(parts.query, keep_blank_values=True),
                           headers={k.lower(): v for k, v in self.headers.items()}, body=body)
        reply = centre._pick(seen)
        if reply.auth and not centre._authorised(seen):
            reply = Reply(status=401, json=centre.refusal)
        data, content_type = reply.payload()
        self.send_response(reply.status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        if reply.break_after is not None:
            # A transfer that breaks off: part of the body in one chunk, no closing chunk.
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.close_connection = True
            self.end_headers()
            part = data[:reply.break_after]
            if part:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.flush()
            return
        if reply.status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD" and data:
            self.wfile.write(data)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve


def _self_signed_certificate(folder):
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
         "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True, timeout=60)
    return str(cert), str(key)


def free_port():
    """A port on 127.0.0.1 that nothing listens on (for connection-refused cases)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def zip_bytes(members):
    """A zip archive, as bytes, holding {member name: text or bytes}: the package files that
    tests publish on the centre."""
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as archive:
        for name, content in members.items():
            archive.writestr(name, content)
    return data.getvalue()
