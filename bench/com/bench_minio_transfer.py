"""MinIOAPI transfers against a plain-Python client doing the same work.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/com/bench_minio_transfer.py

64 MiB go up and come back down through the request layer in local mode, answered by an
in-memory router, once on the JSON route (Base64 in the body) and once on the raw-bytes
route. The router keeps what it is given and hands it back, so the time measured is the
client's own. Prints time(built) / time(plain) per route and direction; exits non-zero when
one exceeds 1.1, or when a round trip does not give the bytes back.
"""
import base64
import json
import os
import sys
import tempfile
import time
import types
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-minio-home-")

SIZE = 64 * 1024 * 1024
MAX_RATIO = 1.1
ROUNDS = 8
RAW_CALLS = 20000
ADDRESS = {"bucket_name": "bench", "object_key": "exp/1"}
CATEGORIES = ("exp", "exp_attachment", "result", "plugin", "fitting", "auto_cali_json",
              "file_manager")


class MemoryRouter:
    """The local server's dispatcher, reduced to keeping one object in memory."""

    def __init__(self):
        self.stored = None

    def local_dispatch(self, api, post_data=None, token=True):
        if api == "/minio/upload_bin":
            self.stored = post_data["_file_bytes"]
            return {"status": "ok", "msg": "", "data": ADDRESS}
        if api == "/minio/upload":
            self.stored = post_data["upload_data"]["data_base64"]
            return {"status": "ok", "msg": "", "data": ADDRESS}
        if api == "/minio/download_bin":
            return {"status": "ok", "msg": "", "data": {"data_bytes": self.stored}}
        if api == "/minio/download":
            return {"status": "ok", "msg": "", "data": {"data_base64": self.stored}}
        return {"status": "error", "msg": "unknown path " + api}


def install_router():
    router = MemoryRouter()
    package = types.ModuleType("solvarin_client.com.local")
    module = types.ModuleType("solvarin_client.com.local.local_router")
    module.local_dispatch = router.local_dispatch
    sys.modules.setdefault("solvarin_client.com.local", package)
    sys.modules["solvarin_client.com.local.local_router"] = module
    return router


class PlainMinIO:
    """What the client does, written in plain Python over the same request layer."""

    def __init__(self, request, is_global=False, organization_id=None):
        self.request = request
        self.is_global = is_global
        self.organization_id = organization_id

    def upload(self, indicator, data, file_cate, file_format, original_filename=None):
        for name, value in (("file_cate", file_cate), ("file_format", file_format)):
            if type(value) is not str:
                raise TypeError(f"Argument {name!r} has incorrect type")
        if original_filename is not None and type(original_filename) is not str:
            raise TypeError("Argument 'original_filename' has incorrect type")
        if file_cate not in CATEGORIES:
            raise RuntimeError("bad category")
        warnings.simplefilter("ignore", ResourceWarning)
        if isinstance(data, str):
            data = data.encode("utf-8")
        elif not isinstance(data, bytes):
            raise RuntimeError("The data input should be encoded as bytes or string")
        rq = self.request
        if rq.bin_api_enabled("minio"):
            try:
                form = {"is_global": self.is_global, "indicator": indicator,
                        "file_cate": file_cate, "file_format": file_format}
                if self.organization_id is not None:
                    form["organization_id"] = self.organization_id
                if original_filename:
                    form["original_filename"] = original_filename
                name = f"{indicator}.{file_format}" if file_format else "blob"
                answer = rq.request_multipart("/minio/upload_bin", form, file_bytes=data,
                                              filename=name)
                rq.mark_bin_api_supported("minio")
                if answer["status"] == "ok":
                    result = answer["data"]
                    if result is not None and not isinstance(result, dict):
                        raise TypeError("data")
                    return result
                raise RuntimeError(answer.get("msg", "Upload failed"))
            except rq.BinApiUnsupported:
                rq.mark_bin_api_unsupported("minio")
            except RuntimeError:
                raise
            except Exception:
                pass
        body = {"upload_data": {
            "is_global": self.is_global, "organization_id": self.organization_id,
            "indicator": indicator, "data_base64": base64.b64encode(data).decode("ascii"),
            "file_cate": file_cate, "file_format": file_format,
            "original_filename": original_filename}}
        answer = rq.request("/minio/upload", body)
        if answer["status"] == "ok":
            return answer["data"]
        raise RuntimeError(answer.get("msg", "Upload failed"))

    def download(self, uri):
        if isinstance(uri, str):
            uri = json.loads(uri)
        if "url" in uri:
            raise RuntimeError("direct fetches are not measured here")
        if "bucket_name" not in uri or "object_key" not in uri:
            raise RuntimeError("No bucket_name or object_key given")
        body = {"download_data": {"is_global": self.is_global,
                                  "organization_id": self.organization_id, "uri": uri}}
        rq = self.request
        if rq.bin_api_enabled("minio"):
            try:
                data = rq.request_binary_download("/minio/download_bin", body)
                rq.mark_bin_api_supported("minio")
                return data
            except rq.BinApiUnsupported:
                rq.mark_bin_api_unsupported("minio")
            except RuntimeError:
                raise
            except Exception:
                pass
        answer = rq.request("/minio/download", body)
        if answer["status"] == "ok":
            return base64.b64decode(answer["data"]["data_base64"])
        raise RuntimeError(answer.get("msg", "Download failed"))


def timed(action, calls):
    start = time.perf_counter()
    for _ in range(calls):
        action()
    return (time.perf_counter() - start) / calls


def measure(route, request, router, built, plain, data):
    """Returns {direction: (built seconds, plain seconds)} for one route, per call."""
    if route == "json":
        # Once off, the raw route stays off for the process: it is measured first.
        request.mark_bin_api_unsupported("minio")
    # The raw route hands the object over without touching its bytes: a call costs
    # microseconds, so many are timed together.
    calls = RAW_CALLS if route == "raw" else 1
    clients = {"built": built, "plain": plain}
    results = {}
    for direction in ("up", "down"):
        best = {name: float("inf") for name in clients}
        for name, client in clients.items():
            client.upload(1, data, "exp", "vqexp")
            if (router.stored is data) != (route == "raw"):
                raise SystemExit(f"{name} client: the {route} route was not taken")
            if client.download(ADDRESS) != data:
                raise SystemExit(f"{name} client: the {route} round trip changed the bytes")
        # Rounds alternate the two clients, so that a busy moment of the machine does not
        # fall on one of them only.
        for round_ in range(ROUNDS):
            order = list(clients.items()) if round_ % 2 == 0 else list(clients.items())[::-1]
            for name, client in order:
                if direction == "up":
                    action = lambda: client.upload(1, data, "exp", "vqexp")  # noqa: E731
                else:
                    action = lambda: client.download(ADDRESS)  # noqa: E731
                best[name] = min(best[name], timed(action, calls))
        results[direction] = (best["built"], best["plain"])
    return results


def main():
    from solvarin_client.com import connection_mode, request
    from solvarin_client.com.minio import MinIOAPI

    router = install_router()
    connection_mode.set_connection_type("local")
    data = os.urandom(SIZE)
    built, plain = MinIOAPI(organization_id=1), PlainMinIO(request, organization_id=1)
    failed = False
    print(f"{SIZE // (1024 * 1024)} MiB through the request layer in local mode")
    for route in ("raw", "json"):
        results = measure(route, request, router, built, plain, data)
        for direction, (built_s, plain_s) in results.items():
            ratio = built_s / plain_s
            failed |= ratio > MAX_RATIO
            print(f"  {route:4} {direction:4}  built {built_s * 1e3:10.4f} ms   plain "
                  f"{plain_s * 1e3:10.4f} ms   time(built)/time(plain) = {ratio:5.2f}")
    if failed:
        raise SystemExit(f"a ratio exceeds {MAX_RATIO}")


if __name__ == "__main__":
    main()
