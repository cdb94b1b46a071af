"""Odd bytes for the result file's reader: `Result.load_from_file` reads the form the class
writes natively, and every other file through msgpack's own `unpackb`. Files the class
saves from real results of several shapes and types (and two written by msgpack-numpy) are
truncated at many offsets, have bytes flipped, huge lengths and counts written into their
msgpack fields, and fields given crafted shapes, types and data. Each file is loaded twice
in a sweep child: as it stands (the native reading) and with `unpackb` wrapped (a
replacement is always called, so the library reads it). Both must refuse it with the same
error, or both give equal results, each of which is then compared, read field by field,
saved and loaded again. A crash, a hang or a disagreement names its case with a one-line
reproduction.

Seeded (SOLVARIN_SWEEP_SEED); about 4,000 files by default, eight to ten times as many with
SOLVARIN_LONG_SWEEP=1.
"""
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import odd_bytes  # noqa: E402

MODULE = "test_reader_result_file"
STEPS_LIMIT = 1 << 20  # sweep arrays made only this large


# --- in the child: one file, read both ways ------------------------------------------------

def _described(result):
    """What a loaded result holds and does, read the way a user reads it: compared with
    itself first (the rows read natively), then field by field, serialised, saved and
    loaded again."""
    import numpy as np

    seen = [type(result).__name__, result == result, len(result), result.keys()]
    for key in result.keys():
        field = np.asarray(result[key])
        seen += [field.dtype.str, field.shape, field.tobytes()]
        if result.total_sweep_steps * max(1, field.size // max(1, len(result))) <= STEPS_LIMIT:
            seen.append(np.asarray(result[key].reshape()).tobytes())
    form = result.serialize()
    data = form.pop("data")
    seen += [repr(form), [(k, a.dtype.str, a.shape, a.tobytes()) for k, a in data.items()]]
    with tempfile.TemporaryDirectory() as folder:
        again = os.path.join(folder, "again.vqres")
        result.save_to_file(again)
        seen.append(type(result).load_from_file(again) == result)
    return seen


def _outcome(path):
    from solvarin_client.experiment.result import Result

    try:
        return _described(Result.load_from_file(path))
    except Exception as error:  # the error is the answer compared
        return [type(error).__name__, str(error)]


def check_file(data):
    """Loads `data` as a result file natively and through msgpack's unpackb; raises
    Disagreement when the two answer differently."""
    import msgpack

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "odd.vqres")
        with open(path, "wb") as file:
            file.write(data)
        native = _outcome(path)
        library = msgpack.unpackb
        msgpack.unpackb = lambda *args, **kwargs: library(*args, **kwargs)
        try:
            by_library = _outcome(path)
        finally:
            msgpack.unpackb = library
    if native != by_library:
        raise odd_bytes.Disagreement(f"native {str(native)[:120]} / library {str(by_library)[:120]}")


# --- in the test: the files and their mutations ----------------------------------------------

def _base_files(folder):
    """(name, bytes) of files saved from real results, and two of msgpack-numpy's writing."""
    import msgpack
    import msgpack_numpy
    import numpy as np
    from solvarin_client.experiment.result import Result

    def made(complete, final, chunk_id, start, data, dims, attachment=None):
        r = Result(complete, final, chunk_id, start, data, dims)
        r.attachment.update(attachment or {})
        return r

    results = {
        "floats": made(False, True, 2, 0, {"amp": np.arange(6.0), "phase": -np.arange(6.0)}, None),
        "complex": made(True, True, 0, 3, {"iq": np.arange(4) + 1j * np.arange(4.0),
                                           "a": np.ones(4)}, [8]),
        "shots": made(False, False, 1, 0, {"shots": np.arange(12.0).reshape(4, 3)}, [4, 1]),
        "complex shots": made(False, True, 5, 10, {"s": (np.arange(6.0) * 1j).reshape(3, 2)},
                              [2, 7]),
        "attachment": made(False, True, 0, 0, {"a": np.arange(2.0)}, None, {
            "fit": [1, 2.5, None, "s", {"n": np.arange(3.0)}], "c": 1 + 2j, "b": b"raw",
            7: {"deep": [[1]]}, "nan": float("nan"), "é": "ü"}),
        "empty": made(True, True, 0, 4, None, [0]),
        "one row": made(False, False, 0, 0, {"kkkkkkk": [0.5]}, None),
        "negative start": made(False, False, 2**63 - 1, -2, {"a": np.arange(3.0)}, [3]),
    }
    files = []
    for name, result in results.items():
        path = Path(folder) / "base.vqres"
        result.save_to_file(path)
        files.append((name, path.read_bytes()))
    payload = results["floats"].serialize()
    payload["data"] = {"be": np.arange(6.0, dtype=">f8"), "i": np.arange(6, dtype="<i4")}
    files.append(("library form", msgpack.packb(payload, default=msgpack_numpy.encode)))
    payload["data"] = {"b": np.array([True, False] * 3), "c8": np.ones(6, dtype="<c8")}
    files.append(("library form 2", msgpack.packb(payload, default=msgpack_numpy.encode)))
    return files


# The two types the native reading takes come up most.
TYPES = ["<f8"] * 4 + ["<c16"] * 4 + [">f8", "<i4", "|b1", "<f4", "<U1", "|O", "nonsense"]


def _packed(payload):
    import msgpack

    try:
        return msgpack.packb(payload)
    except OverflowError:  # a size past 64 bits: the largest that msgpack holds instead
        for field in payload["data"].values():
            if isinstance(field, dict) and b"shape" in field:
                field[b"shape"] = [min(max(d, -2**63), 2**64 - 1) for d in field[b"shape"]]
        return msgpack.packb(payload)


def _crafted(base, rng):
    """The file with one field's shape, type and data crafted (the steps it claims set to
    the shape's rows now and then, so that the reader gets past that check)."""
    import msgpack.fallback

    # msgpack's own decoder, not msgpack.unpackb: the hardware stage's import patches that
    # with msgpack-numpy's hooks for the whole process, which would hand us arrays here.
    payload = msgpack.fallback.unpackb(base, raw=False, strict_map_key=False)
    data = payload.get("data")
    if not isinstance(data, dict) or not data:
        data = payload["data"] = {"x": {b"nd": True, b"type": "<f8", b"kind": b"",
                                        b"shape": [0], b"data": b""}}
    field = data[rng.choice(sorted(data))]
    shape = odd_bytes.crafted_shape(rng)
    field[b"shape"] = shape
    field[b"type"] = rng.choice(TYPES)
    itemsize = 16 if "16" in field[b"type"] else 8
    count = 1
    for d in shape:
        count *= d
    # The data's size: none, one item, any, what the shape claims, and what the claim comes
    # to once it wraps around 2**64 (which a reader that lets it wrap finds matching).
    sizes = [0, itemsize, rng.randrange(64)]
    sizes += [size for size in (count * itemsize, (count * itemsize) % 2**64) if 0 <= size < 4096]
    field[b"data"] = b"\x01" * rng.choice(sizes)
    if rng.random() < 0.8 and shape:
        payload["item_id_end"] = max(min(payload["item_id_start"] + shape[0] - 1, 2**63 - 1),
                                     -2**63)
    if rng.random() < 0.1:
        del field[b"kind"]
    return _packed(payload)


def _deep_attachment(depth, as_map):
    """A file whose attachment holds lists (or maps) nested `depth` deep, written by hand
    (msgpack's packer stops at 511 levels)."""
    import msgpack

    mark = "@" * 20
    base = msgpack.packb({"format": "vqres", "version": 1, "complete": True, "final": True,
                          "chunk_id": 0, "item_id_start": 0, "item_id_end": -1, "dims": None,
                          "attachment": {"deep": mark}, "data": {}})
    nested = (b"\x81\xa1d" if as_map else b"\x91") * depth + b"\x01"
    return base.replace(msgpack.packb(mark), nested)


def _overflow_file():
    """The file of a field declaring (1, 2**61) float64 over no data: width times 8 wraps."""
    import msgpack

    return msgpack.packb({"format": "vqres", "version": 1, "complete": True, "final": True,
                          "chunk_id": 0, "item_id_start": 0, "item_id_end": 0, "dims": None,
                          "attachment": {}, "data": {"x": {
                              b"nd": True, b"type": "<f8", b"kind": b"", b"shape": [1, 2**61],
                              b"data": b""}}})


def make_cases(folder, per_base):
    rng = odd_bytes.rng_for("result file")
    cases = odd_bytes.Cases(MODULE, "check_file", ["truncated", "flipped", "huge length",
                                                   "crafted shape", "deep attachment", "whole"])
    cases.add("crafted shape", "(1, 2**61) <f8 over no data", _overflow_file())
    for depth in (509, 510, 511, 512, 600):
        for as_map in (False, True):
            cases.add("deep attachment", f"{depth} {'maps' if as_map else 'lists'}",
                      _deep_attachment(depth, as_map))
    for name, base in _base_files(folder):
        cases.add("whole", name, base)
        cases.add_mutations(name, base, rng, per_base)
        for i in range(per_base):
            cases.add("crafted shape", f"{name} #{i}", _crafted(base, rng))
    return cases


def test_result_file_reader_answers_odd_bytes_as_the_library_does(tmp_path):
    make_cases(tmp_path, odd_bytes.case_count(80)).run_and_check("result file reader")
