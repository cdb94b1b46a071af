"""The local object store against plain Python doing the same work.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/com/local/bench_object_store.py

1,000 objects of 1 MiB go in through "/minio/upload_bin" and come back through
"/minio/download_bin"; the plain side hashes with SHA-256, makes the folders with
os.makedirs, writes a temporary file and renames it with os.replace, and reads with
open().read(), on the same file system. After a put, each side's files must hold the
payloads in order; every get must give each payload back.
"""
import hashlib
import os
import random
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
import harness  # noqa: E402

harness.home("bench-object-store-home-")

from solvarin_client.com.local.handlers import object_store_handler as osh  # noqa: E402

COUNT = harness.size(1000, 5)
SIZE = 1 << 20


def plain_put(root, payloads):
    keys = []
    date = time.strftime("%Y%m%d")
    for data in payloads:
        digits = str(random.randint(1000000000, 9999999999))
        digest = hashlib.sha256(data + digits.encode()).hexdigest()
        key = f"exp/{date}/bench_{digest}.bin"
        path = os.path.join(root, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        keys.append(key)
    return keys


def plain_get(root, keys, payloads):
    wrong = 0
    for key, data in zip(keys, payloads):
        with open(os.path.join(root, key), "rb") as f:
            wrong += f.read() != data
    return wrong


def built_put(payloads):
    return [osh.handle("/minio/upload_bin", {"_file_bytes": data, "file_cate": "exp",
                                             "indicator": "bench"})["data"]["object_key"]
            for data in payloads]


def built_get(keys, payloads):
    wrong = 0
    for key, data in zip(keys, payloads):
        answer = osh.handle("/minio/download_bin", {"download_data": {"uri": {
            "bucket_name": "local-minio-bucket", "object_key": key}}})
        wrong += answer["data"]["data_bytes"] != data
    return wrong


def build():
    payloads = [os.urandom(SIZE) for _ in range(COUNT)]
    bucket = Path(osh._local_base_dir()) / "local-minio-bucket"
    plain_root = Path(os.environ["HOME"]) / "plain"
    roots = {"ours": bucket, "peer": plain_root}
    keys = {}

    def empty(side):
        keys.pop(side, None)
        shutil.rmtree(roots[side], ignore_errors=True)

    def put(side):
        keys[side] = built_put(payloads) if side == "ours" else plain_put(str(plain_root), payloads)
        return side

    def stored(side):
        return [(roots[side] / key).read_bytes() == data for key, data in zip(keys[side], payloads)]

    def same_files(ours, peer):
        assert all(stored(ours)) and all(stored(peer)), "a stored object differs from its payload"
        assert len(keys[ours]) == len(keys[peer]) == COUNT

    bench = harness.Bench(__file__)
    bench.path("put 1,000 x 1 MiB", lambda: put("ours"), lambda: put("peer"), setup=empty, check=same_files,
               peer_label="hashlib, os.makedirs, write and os.replace")
    bench.path("get 1,000 x 1 MiB", lambda: built_get(keys["ours"], payloads),
               lambda: plain_get(str(plain_root), keys["peer"], payloads),
               check=lambda a, b: a == b == 0, peer_label="open().read()")
    return bench


if __name__ == "__main__":
    harness.main(build)
