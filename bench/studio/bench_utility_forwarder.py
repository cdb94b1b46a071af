"""The utility forwarder against a plain-Python route doing the same work.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/studio/bench_utility_forwarder.py

An upstream app (GET /echo: 1 KiB of JSON; POST /echo: the 64 KiB body back; /run/stream: ten
1 KiB chunks) and one studio app, both on uvicorn at loopback ports. The studio app holds the
forwarder's routes and a bare route "/bare/x/{path:path}" written in Python: one look-up in the
same stand-in supervisor, one shared httpx.AsyncClient with the same limits, the same header
filter, Response / StreamingResponse. 1,000 interleaved requests of each kind through one
keep-alive requests.Session; prints the median latency and forwarder/bare per kind, exits
non-zero when one exceeds 1.10. For information, the forwarder's latency with the real
supervisor's look-up (no server of that name runs, so it falls back to the stand-in).
"""
import asyncio
import os
import random
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-forwarder-home-")

import fastapi  # noqa: E402
import httpx  # noqa: E402
import requests  # noqa: E402
import uvicorn  # noqa: E402
from fastapi.responses import Response, StreamingResponse  # noqa: E402

from solvarin_studio.function import utility_forwarder as fw  # noqa: E402

ROUNDS = 1000
MAX_RATIO = 1.10
EXCLUDED = frozenset({"content-encoding", "transfer-encoding", "connection", "content-length"})


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def serve(app):
    port = free_port()
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="error"))
    threading.Thread(target=server.run, daemon=True).start()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return server, port
        except OSError:
            time.sleep(0.01)
    raise SystemExit(f"nothing listens on {port}")


def upstream_app():
    app = fastapi.FastAPI()
    payload = b'{"data": "' + b"x" * (1024 - 12) + b'"}'

    @app.get("/echo")
    def get_echo():
        return Response(payload, media_type="application/json")

    @app.post("/echo")
    async def post_echo(request: fastapi.Request):
        return Response(await request.body(), media_type="application/octet-stream")

    @app.get("/run/stream")
    def stream():
        return StreamingResponse(iter([b"y" * 1024] * 10))
    return app


class StandIn:
    def __init__(self, port):
        self.port = port

    def _find_running_utility(self, utility_name, group_name=None):
        return {"port": self.port} if utility_name == "x" and group_name is None else None


def studio_app(supervisor):
    app = fastapi.FastAPI()
    fw.register_utility_forwarder_routes(app)
    state = {}

    def client():
        if "client" not in state:
            state["client"] = httpx.AsyncClient(
                timeout=httpx.Timeout(connect=30.0, read=600.0, write=30.0, pool=30.0),
                limits=httpx.Limits(max_connections=100, max_keepalive_connections=20),
                http2=False)
        return state["client"]

    @app.api_route("/bare/x/{path:path}", methods=["GET", "POST"])
    async def bare(request: fastapi.Request, path: str):
        port = supervisor()._find_running_utility("x", None)["port"]
        url = f"http://127.0.0.1:{port}/{path.lstrip('/')}"
        if request.url.query:
            url += "?" + request.url.query
        body = await request.body()
        headers = {k: v for k, v in request.headers.items() if k not in ("host", "content-length")}
        content = body or None
        if path.lower().endswith("/stream"):
            stream_client = httpx.AsyncClient(timeout=httpx.Timeout(30.0, read=None))
            upstream = await stream_client.send(
                stream_client.build_request(request.method, url, headers=headers, content=content),
                stream=True)

            async def body_iter():
                try:
                    async for chunk in upstream.aiter_bytes():
                        if chunk:
                            yield chunk
                finally:
                    await upstream.aclose()
                    await stream_client.aclose()
            out = {k: v for k, v in upstream.headers.multi_items() if k.lower() not in EXCLUDED}
            out["Cache-Control"] = "no-cache"
            out["X-Accel-Buffering"] = "no"
            return StreamingResponse(body_iter(), status_code=upstream.status_code, headers=out,
                                     media_type=upstream.headers.get("content-type")
                                     or "application/x-ndjson")
        upstream = await client().request(request.method, url, headers=headers, content=content)
        out = {k: v for k, v in upstream.headers.multi_items() if k.lower() not in EXCLUDED}
        return Response(upstream.content, status_code=upstream.status_code, headers=out,
                        media_type=upstream.headers.get("content-type"))
    return app


def main():
    _, up_port = serve(upstream_app())
    standin = StandIn(up_port)
    fw.utility_supervisor = standin
    _, port = serve(studio_app(lambda: fw.utility_supervisor))
    base = f"http://127.0.0.1:{port}"
    session = requests.Session()
    body = os.urandom(64 * 1024)
    kinds = {
        "GET /echo": lambda prefix: session.get(f"{base}/{prefix}/echo"),
        "POST /echo 64 KiB": lambda prefix: session.post(f"{base}/{prefix}/echo", data=body),
        "GET /run/stream": lambda prefix: session.get(f"{base}/{prefix}/run/stream"),
    }
    expected = {"GET /echo": 1024, "POST /echo 64 KiB": 64 * 1024, "GET /run/stream": 10240}
    prefixes = {"forwarder": "utility/x", "bare": "bare/x"}
    times = {(k, p): [] for k in kinds for p in prefixes}
    for kind, call in kinds.items():  # warm-up
        for prefix in prefixes.values():
            assert len(call(prefix).content) == expected[kind]
    order = [(kind, name) for kind in kinds for name in prefixes]
    shuffle = random.Random(35).shuffle
    for _ in range(ROUNDS):
        shuffle(order)  # no request kind always follows the same other one
        for kind, name in order:
            start = time.perf_counter()
            reply = kinds[kind](prefixes[name])
            elapsed = time.perf_counter() - start
            assert reply.status_code == 200 and len(reply.content) == expected[kind]
            times[(kind, name)].append(elapsed)
    failed = False
    for kind in kinds:
        forwarded = statistics.median(times[(kind, "forwarder")])
        bare = statistics.median(times[(kind, "bare")])
        ratio = forwarded / bare
        failed |= ratio > MAX_RATIO
        print(f"{kind:20s} forwarder {forwarded * 1e3:7.3f} ms  bare {bare * 1e3:7.3f} ms  "
              f"ratio {ratio:.3f}")

    # The real supervisor's look-up first (it finds no server "x" and reads its state files),
    # then the stand-in's answer.
    from solvarin_client.utility_supervisor import utility_supervisor as real

    class WithRealLookup:
        def _find_running_utility(self, utility_name, group_name=None):
            real._find_running_utility(utility_name, group_name)
            return standin._find_running_utility(utility_name, group_name)
    fw.utility_supervisor = WithRealLookup()
    real_times = []
    for _ in range(ROUNDS // 4):
        start = time.perf_counter()
        kinds["GET /echo"]("utility/x")
        real_times.append(time.perf_counter() - start)
    print(f"GET /echo with the real supervisor's look-up: "
          f"{statistics.median(real_times) * 1e3:.3f} ms (information)")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
