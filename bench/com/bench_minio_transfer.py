"""MinIOAPI transfers against a plain-Python client doing the same work.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/com/bench_minio_transfer.py

64 MiB go up and come back down through the request layer in local mode, answered by an
in-memory router, once on the raw-bytes route and once on the JSON route (Base64 in the
body). The router keeps what it is given and hands it back, so the time measured is the
client's own. Each client must take the route meant and give the bytes back unchanged.
"""
import base64
import json
import os
import sys
import types
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import harness  # noqa: E402

harness.home("bench-minio-home-")

SIZE = harness.size(64 * 1024 * 1024, 64 * 1024)
ROUNDS = 8
RAW_CALLS = harness.size(20000, 10)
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


def build():
    from solvarin_client.com import connection_mode, request
    from solvarin_client.com.minio import MinIOAPI

    router = install_router()
    connection_mode.set_connection_type("local")
    data = os.urandom(SIZE)
    clients = {"ours": MinIOAPI(organization_id=1), "peer": PlainMinIO(request, organization_id=1)}
    routes_checked = set()

    def route_taken(route):
        def setup(side):
            if route in routes_checked:
                return
            if route == "json":
                # Once off, the raw route stays off for the process: it is measured first.
                request.mark_bin_api_unsupported("minio")
            for name, client in clients.items():
                client.upload(1, data, "exp", "vqexp")
                if (router.stored is data) != (route == "raw"):
                    raise AssertionError(f"{name} client: the {route} route was not taken")
                if client.download(ADDRESS) != data:
                    raise AssertionError(f"{name} client: the {route} round trip changed the bytes")
            routes_checked.add(route)
        return setup

    def up(side, calls):
        client = clients[side]
        return harness.repeat(lambda: client.upload(1, data, "exp", "vqexp"), calls)

    def down(side, calls):
        client = clients[side]
        return harness.repeat(lambda: client.download(ADDRESS), calls)

    bench = harness.Bench(__file__)
    for route in ("raw", "json"):
        # The raw route hands the object over without touching its bytes: a call costs
        # microseconds, so many are timed together.
        calls = RAW_CALLS if route == "raw" else 1
        for direction, fn, check in (("up", up, harness.equal),
                                     ("down", down, lambda a, b: a == data and b == data)):
            bench.path(f"{route} {direction}", lambda fn=fn, calls=calls: fn("ours", calls),
                       lambda fn=fn, calls=calls: fn("peer", calls), setup=route_taken(route),
                       check=check, rounds=ROUNDS, sense=harness.OURS_PER_PEER,
                       peer_label="plain Python client over the same request layer")
    return bench


if __name__ == "__main__":
    harness.main(build)
