"""The local object store against plain Python doing the same work.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/com/local/bench_object_store.py

1,000 objects of 1 MiB go in through "/minio/upload_bin" and come back through
"/minio/download_bin"; the plain side hashes with SHA-256, makes the folders with
os.makedirs, writes a temporary file and renames it with os.replace, and reads with
open().read(), on the same file system. Best of 3 per side. Prints plain/built for put and
get; exits non-zero when one is below 0.9 or a payload does not come back.
"""
import hashlib
import os
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-object-store-home-")

from solvarin_client.com.local.handlers import object_store_handler as osh  # noqa: E402

COUNT = 1000
SIZE = 1 << 20
ROUNDS = 3
MIN_RATIO = 0.9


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


def best(fn):
    times, result = [], None
    for _ in range(ROUNDS):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    payloads = [os.urandom(SIZE) for _ in range(COUNT)]
    bucket = Path(osh._local_base_dir()) / "local-minio-bucket"
    plain_root = Path(os.environ["HOME"]) / "plain"

    def plain_round():
        shutil.rmtree(plain_root, ignore_errors=True)
        return plain_put(str(plain_root), payloads)

    def built_round():
        shutil.rmtree(bucket, ignore_errors=True)
        return built_put(payloads)

    plain_put_s, plain_keys = best(plain_round)
    built_put_s, built_keys = best(built_round)
    plain_get_s, plain_wrong = best(lambda: plain_get(str(plain_root), plain_keys, payloads))
    built_get_s, built_wrong = best(lambda: built_get(built_keys, payloads))
    ok = plain_wrong == 0 and built_wrong == 0
    ratios = {"put": plain_put_s / built_put_s, "get": plain_get_s / built_get_s}
    print(f"put: plain {plain_put_s:.3f} s, built {built_put_s:.3f} s, plain/built {ratios['put']:.2f}")
    print(f"get: plain {plain_get_s:.3f} s, built {built_get_s:.3f} s, plain/built {ratios['get']:.2f}")
    shutil.rmtree(os.environ["HOME"], ignore_errors=True)
    if not ok or min(ratios.values()) < MIN_RATIO:
        print("FAILED" if not ok else f"a ratio is below {MIN_RATIO}")
        sys.exit(1)


if __name__ == "__main__":
    main()
