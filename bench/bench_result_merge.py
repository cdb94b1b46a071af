"""Result chunk merging against plain numpy and msgpack doing the same work.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_result_merge.py
1,000 chunk files of 1,000 steps each (dims [1000, 1000, 1]; five float fields and one
complex field, about 56 MB in all) are loaded, merged, saved and loaded back, once through
Result (load_from_file, merge_from_objs, save_to_file, load_from_file) and once through
plain numpy and msgpack (frombuffer hook, np.concatenate per field, pack, write, read,
unpack); the merged fields must be equal. Beside it, 1,000 `concatenate` calls against one
`merge_from_objs` of the same chunks (both ours): the joined results must be equal.

Both versions save the merged file the way a save that must not leave a half-written file
does it: into a temporary sibling, flushed to disk, renamed over the target, the folder
flushed. The files go to the system's temporary folder (BENCH_DIR chooses another).
"""
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

import msgpack  # noqa: E402
import numpy as np  # noqa: E402

from solvarin_client.experiment.result import Result  # noqa: E402

CHUNKS = harness.size(1000, 10)
STEPS = harness.size(1000, 50)
DIMS = [CHUNKS, STEPS, 1]
FLOAT_FIELDS = [f"avg_iq/q{i:02d}_amp" for i in range(1, 6)]
COMPLEX_FIELD = "avg_iq/q01_iq"


def write_chunks(folder):
    rng = np.random.default_rng(7)
    paths = []
    for c in range(CHUNKS):
        r = Result(complete=False, final=c == CHUNKS - 1, chunk_id=c, item_id_start=c * STEPS,
                   data=None, dims=DIMS)
        data = {name: rng.random(STEPS) for name in FLOAT_FIELDS}
        data[COMPLEX_FIELD] = rng.random(STEPS) + 1j * rng.random(STEPS)
        r.put_data(data)
        path = folder / f"chunk_{c}.vqres"
        r.save_to_file(path)
        paths.append(path)
    return paths


def with_result(paths, out):
    loaded = [Result.load_from_file(p) for p in paths]
    merged = Result(False, False)
    merged.merge_from_objs(loaded)
    merged.save_to_file(out)
    return Result.load_from_file(out)


def decode(obj):
    if b"nd" in obj:
        return np.frombuffer(obj[b"data"], dtype=np.dtype(obj[b"type"])).reshape(obj[b"shape"])
    return obj


def encode(obj):
    if isinstance(obj, np.ndarray):
        return {b"nd": True, b"type": obj.dtype.str, b"kind": b"", b"shape": list(obj.shape),
                b"data": obj.data}
    raise TypeError(type(obj).__name__)


def read_map(path):
    with open(path, "rb") as f:
        return msgpack.unpackb(f.read(), raw=False, strict_map_key=False, object_hook=decode)


def write_atomically(path, data):
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=".bench-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    folder = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def with_numpy(paths, out):
    loaded = [read_map(p) for p in paths]
    merged = dict(loaded[0])
    merged["item_id_end"] = loaded[-1]["item_id_end"]
    merged["final"] = loaded[-1]["final"]
    merged["data"] = {key: np.concatenate([c["data"][key] for c in loaded]) for key in loaded[0]["data"]}
    write_atomically(out, msgpack.packb(merged, default=encode))
    return read_map(out)


def join_by_concatenate(chunks):
    acc = Result(False, False)
    for c in chunks:
        acc.concatenate(c)
    return acc


def join_by_merge(chunks):
    acc = Result(False, False)
    acc.merge_from_objs(chunks)
    return acc


def same_fields(result, plain):
    for key, array in plain["data"].items():
        assert np.array_equal(result[key], array), f"{key} differs"


def build():
    tmp = tempfile.TemporaryDirectory(prefix="bench-result-", dir=os.environ.get("BENCH_DIR"))
    folder = Path(tmp.name)
    paths = write_chunks(folder)
    # The chunk files reach the disk before timing starts: otherwise the first flush
    # timed (of either version) pays for writing them back too.
    os.sync()
    chunks = [Result.load_from_file(p) for p in paths]
    bench = harness.Bench(__file__)
    bench.cleanup(tmp.cleanup)
    bench.path("load + merge + save + load", lambda: with_result(paths, folder / "merged_result.vqres"),
               lambda: with_numpy(paths, folder / "merged_numpy.vqres"), check=same_fields,
               peer_label="numpy and msgpack: concatenate per field, atomic write")
    bench.path("join 1000 chunks: concatenate / merge_from_objs", lambda: join_by_concatenate(chunks),
               lambda: join_by_merge(chunks), check=lambda a, b: a == b,
               peer_label="one merge_from_objs (ours)", sense=harness.OURS_PER_PEER)
    return bench


if __name__ == "__main__":
    harness.main(build)
