"""The utility forwarder against a plain-Python route doing the same work.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/studio/bench_utility_forwarder.py

An upstream app (GET /echo: 1 KiB of JSON; POST /echo: the 64 KiB body back; /run/stream: ten
1 KiB chunks) and one studio app, both on uvicorn at loopback ports. The studio app holds the
forwarder's routes and a bare route "/bare/x/{path:path}" written in Python: one look-up in the
same stand-in supervisor, one shared httpx.AsyncClient with the same limits, the same header
filter, Response / StreamingResponse. Rounds of 200 requests of a kind (50 streamed) through one
keep-alive requests.Session, forwarder and bare route interleaved in batches of 10 (each side's
batches summed per round); both must give the upstream's answer. For information, the forwarder's latency with the real supervisor's look-up (no
server of that name runs, so it falls back to the stand-in).
"""
import os
import socket
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import harness  # noqa: E402

harness.home("bench-forwarder-home-")

import fastapi  # noqa: E402
import httpx  # noqa: E402
import requests  # noqa: E402
import uvicorn  # noqa: E402
from fastapi.responses import Response, StreamingResponse  # noqa: E402

from solvarin_studio.function import utility_forwarder as fw  # noqa: E402

# Requests of a kind a round: a streamed reply takes some 40 ms on both routes (the
# client's delayed acknowledgement), the others a few.
REQUESTS = {"GET /echo": harness.size(200, 2), "POST /echo 64 KiB": harness.size(200, 2),
            "GET /run/stream": harness.size(50, 2)}
EXCLUDED = frozenset({"content-encoding", "transfer-encoding", "connection", "content-length"})
BATCH = 10  # requests of one side in a row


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


def build():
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

    def requests_of(kind, prefix, count):
        call = kinds[kind]

        def run():
            reply = None
            for _ in range(count):
                reply = call(prefix)
            return reply.status_code, reply.content
        return run

    def upstream_answer(kind):
        def check(ours, bare):
            assert ours == bare, "the two routes answer differently"
            assert ours[0] == 200 and len(ours[1]) == expected[kind], (ours[0], len(ours[1]))
        return check

    bench = harness.Bench(__file__)
    for kind, call in kinds.items():  # warm-up
        for prefix in ("utility/x", "bare/x"):
            assert len(call(prefix).content) == expected[kind]
    # The client, both routes and the upstream share one process and take turns at the
    # interpreter, so a request's time follows the machine's load closely: each round
    # interleaves the two sides in batches of BATCH requests, which then meet the same load,
    # and sums each side's batches.
    def interleaved():
        out = {}
        for kind in kinds:
            batch = min(BATCH, REQUESTS[kind])
            ours_run = requests_of(kind, "utility/x", batch)
            peer_run = requests_of(kind, "bare/x", batch)
            ours_times, peer_times, differs = [], [], None
            for round_ in range(1 if harness.SMOKE else harness.ROUNDS):
                ours_total = peer_total = 0.0
                for _ in range(REQUESTS[kind] // batch):
                    seconds, mine = harness.timed_clean(ours_run)
                    ours_total += seconds
                    seconds, theirs = harness.timed_clean(peer_run)
                    peer_total += seconds
                    if round_ == 0 and differs is None:
                        differs = harness.verdict(upstream_answer(kind), mine, theirs)
                ours_times.append(ours_total)
                peer_times.append(peer_total)
            out[kind] = (ours_times, peer_times, differs)
        return out

    bench.samples(list(kinds), interleaved, senses={k: harness.OURS_PER_PEER for k in kinds},
                  peer_label="Python route: httpx.AsyncClient, same header filter")

    # The real supervisor's look-up first (it finds no server "x" and reads its state files),
    # then the stand-in's answer.
    from solvarin_client.utility_supervisor import utility_supervisor as real

    class WithRealLookup:
        def _find_running_utility(self, utility_name, group_name=None):
            real._find_running_utility(utility_name, group_name)
            return standin._find_running_utility(utility_name, group_name)

    def real_lookup():
        fw.utility_supervisor = WithRealLookup()
        try:
            times = []
            for _ in range(harness.size(250, 2)):
                start = time.perf_counter()
                kinds["GET /echo"]("utility/x")
                times.append(time.perf_counter() - start)
        finally:
            fw.utility_supervisor = standin
        return statistics.median(times)

    bench.note(f"GET /echo with the real supervisor's look-up: {real_lookup() * 1e3:.3f} ms "
               "(median)")
    return bench


if __name__ == "__main__":
    harness.main(build)
