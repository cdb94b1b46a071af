"""The direct line's payload reader against the standard library's unpickler, on a generated
corpus: whatever the reference (`pickle.loads` restricted to the reader's allow-list,
tests/tools/payload_reference.py) reads, each route reads equal to it, type for type, value
for value and share for share; whatever the reference refuses, each route refuses.

The corpus (seeded, SOLVARIN_CORPUS_SEED=N for another draw) holds plain data nested and
shared (self-containing lists and dicts among it) under every protocol 0 to 5; numpy arrays
of every dtype kind, byte order, memory order and shape (0-d, empty, sliced and transposed
ones among them, object arrays of plain items, structured and sub-array dtypes, read-only
ones), numpy scalars and dtypes; the project's own results (a Rabi experiment run on an
in-memory group, results as the pusher uploads them); streams the library reads in its own
way (bytes after STOP, a mark left open, an octal protocol-0 int); and streams the reference
refuses: globals outside the allow-list, numpy subclasses, malformed and truncated streams,
and out-of-band buffers (the routes carry a pickle as Base64 text and no buffers beside it).

The routes, both in this process, both over HTTP on 127.0.0.1:
- server: POST /upload_result of a real DirectLineServer, whose experiment store is the real
  DirectLineManager recording what it was handed (the reader's own object, compared as it
  is: flags and sharing, which a second pickling would hide);
- client: DirectLineWorkerClient.get_result of a reply server that answers the payload as
  the result of a Result map (the value in its attachment), against
  Result.deserialize(reference_loads(...)); a refusal of the reader or of Result comes back
  in the client's own words.
"""
import base64
import functools
import os
import pickle
import random
import socket
import sys
import time
import types
import warnings
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))  # found_payloads, beside this file
import found_payloads  # noqa: E402
from payload_reference import difference, needs_too_much, outcome, reference_loads  # noqa: E402
from result_replies import ResultReplies  # noqa: E402

SEED = int(os.environ.get("SOLVARIN_CORPUS_SEED", "0"))
GROUP = "G"


# --- the corpus -------------------------------------------------------------------------------

def _atoms(rng):
    ints = [0, 1, -1, 255, 256, -256, 65535, 65536, 2**31 - 1, -2**31, 2**31, 2**63 - 1,
            -2**63, 2**63, 2**64, -2**64 - 1, 10**40, -(2**1000), 2**2047 + 1]
    floats = [0.0, -0.0, 0.5, -1.5, 1e308, -1e-308, 5e-324, float("inf"), float("-inf"),
              float("nan"), 1 / 3, 2.0**61]
    texts = ["", "a", "é", "量子比特", "\U0001f600", "x" * 300, "line\nbreak", "back\\slash",
             "\ud800 lone", "\x00nul"]
    data = [b"", b"\x00\xff", bytes(range(256)), b"y" * 70_000]
    atoms = ints + floats + texts + data + [None, True, False, 1 + 2j, complex(float("nan"), -0.0),
                                            bytearray(b"xy"), bytearray()]
    atoms += [rng.randint(-2**130, 2**130) for _ in range(6)]
    atoms += [rng.uniform(-1e6, 1e6) for _ in range(6)]
    return atoms


def _hashable(value):
    try:
        hash(value)
    except TypeError:
        return False
    return True


class PlainValues:
    """Random trees of plain data; a container already made is named again now and then."""

    def __init__(self, rng):
        self.rng, self.atoms, self.made = rng, _atoms(rng), []

    def value(self, depth=0):
        rng = self.rng
        if self.made and rng.random() < 0.15:
            return rng.choice(self.made)
        if depth >= 4 or rng.random() < 0.35:
            return rng.choice(self.atoms)
        kind = rng.choice(["list", "tuple", "dict", "set", "frozenset", "list", "dict"])
        items = [self.value(depth + 1) for _ in range(rng.randint(0, 6))]
        if kind == "list":
            made = items
        elif kind == "tuple":
            made = tuple(items)
        elif kind == "dict":
            made = {}
            for item in items:
                key = item if _hashable(item) else rng.choice(self.atoms[:40])
                if not _hashable(key):
                    key = len(made)
                made[key] = self.value(depth + 1)
        else:
            keys = [item for item in items if _hashable(item)]
            made = set(keys) if kind == "set" else frozenset(keys)
        self.made.append(made)
        return made


def plain_values(rng, count):
    gen = PlainValues(rng)
    values = [(f"random tree {i}", gen.value()) for i in range(count)]
    row = [1.5, "q0", None]
    looped = [1, 2]
    looped.append(looped)
    table = {"name": "t"}
    table["self"] = table
    values += [
        ("atoms", gen.atoms),
        ("one row named three times", [row, row, {"again": row}, (row,)]),
        ("a self-containing list", looped),
        ("a self-containing dict", table),
        ("a tuple shared as a key and a value", (lambda t: {t: t, "t": [t]})((1, "a", 2.5))),
        ("keys of mixed types", {1: "int", 1.5: "float", "1": "str", b"1": "bytes", (1,): "tuple",
                                 None: "none", frozenset({1}): "frozenset", 2j: "complex"}),
        ("sets of equal numbers of other types", [{1, 2.5}, {True, 2}, {1.0, "x"}, frozenset({0})]),
        ("nested 200 deep", _nested(200)),
        ("a long list of small ints", list(range(-500, 3000))),
        ("a dict past a batch", {i: -i for i in range(2500)}),
        ("a set past a batch", set(range(2500))),
    ]
    return values


def _nested(depth):
    value = "bottom"
    for i in range(depth):
        value = [value] if i % 2 else (value,)
    return value


DTYPE_CODES = ["?", "i1", "<i2", ">i2", "<i4", ">i4", "<i8", ">i8", "u1", "<u2", ">u4", "<u8",
               ">u8", "<f2", ">f2", "<f4", ">f4", "<f8", ">f8", "g", "<c8", ">c16", "G", "S1",
               "S7", "<U1", ">U5", "V4", "V16", "<M8[ns]", ">M8[D]", "<m8[s]", "m8[us]", "O"]
STRUCTURED = [
    [("x", "<f8"), ("y", ">i2")],
    [("a", "u1", (3,)), ("b", [("c", ">i4"), ("d", "S3")])],
    {"names": ["a", "b"], "formats": ["u1", "<f8"], "offsets": [0, 8], "itemsize": 24},
    [("t", "<M8[ms]"), ("iq", "<c8"), ("ok", "?")],
    [("f", "<f4", (2, 2))],
    [("n", "<i4"), ("o", "O")],
]
SHAPES = [(), (0,), (7,), (3, 4), (2, 0, 3), (2, 3, 4)]


def _filled(dtype, shape, rng):
    """An array of `shape` and `dtype` holding values of its kind (NaNs, infinities and
    extremes among the numbers, NaT among the dates)."""
    if dtype.names:
        made = np.zeros(shape, dtype)
        for name in dtype.names:
            made[name] = _filled(made[name].dtype, made[name].shape, rng)
        return made
    if dtype.subdtype:
        base, inner = dtype.subdtype
        return _filled(base, shape + inner, rng)
    size = int(np.prod(shape, dtype=np.int64))
    kind = dtype.kind
    if kind == "O":
        shared = [1, "two"]
        pool = [None, 1, -2**70, 2.5, float("nan"), "text", b"raw", shared, shared, (3, 4),
                {"k": shared}, 1j]
        flat = np.empty(size, dtype=object)
        for i in range(size):
            flat[i] = pool[rng.randrange(len(pool))]
        return flat.reshape(shape)
    if kind == "U":
        pool = ["", "a", "é", "量子", "\U0001f600", "abcde"]
        return np.array([pool[rng.randrange(len(pool))] for _ in range(size)],
                        dtype=dtype).reshape(shape)
    if kind in "fc":
        pool = [0.0, -0.0, 1.5, float("nan"), float("inf"), -float("inf"), 1e-30, -7.25]
        values = np.empty(size, dtype="c16" if kind == "c" else "f8")
        values.real = [pool[rng.randrange(len(pool))] for _ in range(size)]
        if kind == "c":
            values.imag = [pool[rng.randrange(len(pool))] for _ in range(size)]
        return _without_padding(values.astype(dtype).reshape(shape))
    # Every other kind: bytes that spell valid items (bools of 0 and 1 only).
    raw = bytes(rng.randrange(256) for _ in range(size * dtype.itemsize))
    made = np.frombuffer(raw, dtype=dtype).copy().reshape(shape)
    if kind == "b":
        made = made.view("u1") % 2 == 1
    return made


def _without_padding(made):
    """`made` with the padding of its long doubles zeroed: the x87's 80-bit numbers stand in
    16 bytes, and the 6 after them are whatever the allocator left, so that the corpus would
    be other bytes on every run."""
    if made.dtype.kind not in "fc" or np.finfo(made.dtype).nmant != 63:
        return made
    part = made.dtype.itemsize // (2 if made.dtype.kind == "c" else 1)
    made = np.ascontiguousarray(made)
    made.view(np.uint8).reshape(-1, part)[:, 10:] = 0
    return made


def array_values(rng):
    values = []
    dtypes = [np.dtype(code) for code in DTYPE_CODES] + [np.dtype(spec) for spec in STRUCTURED]
    dtypes += [np.dtype([("a", "u1"), ("b", "<f8")], align=True), np.dtype(("<i4", (2, 3)))]
    for dtype in dtypes:
        for shape in rng.sample(SHAPES, 3):
            made = _filled(dtype, shape, rng)
            values.append((f"{dtype} {shape}", made))
        base = _filled(dtype, (4, 6), rng)
        # A copy into zeroed memory: numpy copies a record field by field, and the padding
        # of an aligned record would hold what the allocator left.
        fortran = np.zeros(base.shape, base.dtype, order="F")
        fortran[...] = base
        values.append((f"{dtype} fortran", fortran))
        values.append((f"{dtype} sliced", base[::2, 1::3]))
        values.append((f"{dtype} transposed", base.T))
    readonly = np.arange(12.0).reshape(3, 4)
    readonly.flags.writeable = False
    shared = np.arange(5)
    values += [
        ("a read-only array", readonly),
        ("one array named twice", [shared, shared, {"again": shared}]),
        ("a view and its base", (lambda a: [a, a[1:]])(np.arange(6.0))),
        ("arrays in a result map", {"amp": np.linspace(0, 1, 50), "iq": np.ones(50) * (1 - 2j),
                                    "counts": np.arange(16).reshape(4, 4)}),
        ("a big float array", np.random.default_rng(SEED).random(20_000)),
    ]
    scalars = [np.float64(1.5), np.float32(-0.0), np.float16(np.nan),
               _without_padding(np.array([np.longdouble(1) / 3]))[0],
               np.int8(-3), np.uint64(2**64 - 1), np.int64(-2**63), np.complex64(1j),
               np.complex128(complex("nan+1j")), np.bool_(True), np.str_("量子"),
               np.bytes_(b"b\x00"), np.datetime64("2020-01-01T12:00"), np.timedelta64(5, "s"),
               np.datetime64("NaT"), np.zeros(1, dtype=STRUCTURED[0])[0],
               np.array([(1, b"ab")], dtype=[("i", ">i2"), ("s", "S2")])[0]]
    values.append(("numpy scalars", scalars))
    keys = [np.float64(1.5), np.float32(-0.0), np.int8(-3), np.uint64(2**64 - 1),
            np.complex64(1j), np.bool_(True), np.str_("量子"), np.bytes_(b"b")]
    values.append(("numpy scalars as dict keys", {key: i for i, key in enumerate(keys)}))
    values.append(("dtypes", [np.dtype(code) for code in DTYPE_CODES] +
                   [np.dtype(spec) for spec in STRUCTURED] +
                   [np.dtype("<f8", metadata={"unit": "V"})]))
    return values


class Own:
    """A class of the caller's own, which no payload may name."""


def refused_streams(rng):
    """(name, stream) the reference refuses."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        matrix = np.matrix([[1, 2]])
    cases = [(name, pickle.dumps(value, protocol)) for name, value, protocol in [
        ("a class of the test's own", Own(), 4),
        ("a class of the test's own, protocol 0 (copyreg's reconstructor)", Own(), 0),
        ("an OrderedDict", __import__("collections").OrderedDict(a=1), 2),
        ("a datetime", __import__("datetime").datetime(2020, 1, 1), 4),
        ("a Decimal", __import__("decimal").Decimal("1.5"), 4),
        ("a range", range(3), 4),
        ("a numpy matrix", matrix, 4),
        ("a numpy record array", np.rec.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f8")]), 2),
        ("a masked array", np.ma.masked_array([1, 2], mask=[0, 1]), 4),
        ("a numpy ufunc", np.add, 4),
    ]]
    cases += [
        ("os.system", b"\x80\x02cos\nsystem\nX\x04\x00\x00\x00trueq\x00\x85R."),
        ("builtins.eval", b"cbuiltins\neval\n(S'1'\ntR."),
        ("builtins.getattr of an allowed global", b"\x80\x04cbuiltins\ngetattr\n."),
        ("numpy.core.multiarray of another name", b"\x80\x02cnumpy.core.multiarray\nempty\n."),
        ("numpy.frombuffer", b"\x80\x02cnumpy\nfrombuffer\n."),
        ("numpy 2's module name on this numpy", b"\x80\x04cnumpy._core.multiarray\nscalar\n."),
        ("STACK_GLOBAL of a forbidden name",
         b"\x80\x04\x8c\x02os\x94\x8c\x06getcwd\x94\x93)R."),
        ("no STOP", b"\x80\x04K\x01"),
        ("protocol 6", b"\x80\x06K\x01."),
        ("an unknown opcode", b"\x80\x04\xff."),
        ("an empty stack at STOP", b"\x80\x04."),
        ("a memo GET of nothing", b"\x80\x04h\x05."),
        ("APPEND to a dict", b"\x80\x04}K\x01a."),
        ("SETITEM of an unhashable key", b"\x80\x04}]K\x01s."),
    ]
    buffers = []
    cases.append(("an out-of-band buffer", pickle.dumps(np.arange(4.0), 5,
                                                        buffer_callback=buffers.append)))
    cases.append(("an out-of-band read-only buffer",
                  pickle.dumps(pickle.PickleBuffer(b"abc"), 5, buffer_callback=lambda b: False)))
    for name, value in [("a result map", {"amp": np.arange(10.0), "n": [1, 2, 3]}),
                        ("plain data", [{"a": (1, 2.5)}, "text" * 20, b"raw" * 30])]:
        for protocol in range(6):
            data = pickle.dumps(value, protocol)
            cut = rng.randrange(1, len(data) - 1)
            cases.append((f"{name}, protocol {protocol}, cut at {cut} of {len(data)}", data[:cut]))
    return cases


def real_results():
    """(name, Result map) of the project's results: a Rabi experiment run end to end on an
    in-memory group, a sweep of several fields with an attachment, and the chunks a host
    uploads."""
    from solvarin_client.experiment.result import Result

    rng = np.random.default_rng(SEED)
    sweep = Result(False, True, 0, 0, {"amp": rng.random(400), "iq": rng.random(400) +
                                       1j * rng.random(400),
                                       "counts": rng.integers(0, 1000, 400)}, [20, 20])
    sweep.attachment["fit"] = {"pi_amp": 0.49, "params": [1.0, 0.5, 0.01], "ok": True}
    sweep.attachment["labels"] = [f"q{i}" for i in range(8)]
    piece = Result(complete=False, final=True, chunk_id=1, item_id_start=10, data=None,
                   dims=[20, 1, 1])
    piece.put_data({"amp": [float(i) for i in range(10, 20)]})
    # As the pusher uploads it once the run is over: final, so the client takes it at once.
    rabi = dict(_rabi_result(), final=True)
    return [("a Rabi experiment's result", rabi),
            ("a 20 x 20 sweep with an attachment", sweep.serialize()),
            ("the final chunk a host uploads", piece.serialize())]


RABI = r"""
import base64, pickle, sys
sys.path.insert(0, sys.argv[1])
import rabi_local
from solvarin_client.experiment.experiment import Experiment, Result
from solvarin_client.group.local_fleet import LocalFleet
from solvarin_client.waveform.waveform_registry import waveform_registry

group = LocalFleet("corpus_lab", 1, space_parameters={"/q01/drive/amp": 0.5})
exp = Experiment("Rabi", "Drive amplitude sweep on q01", group=group)
waveform_registry.reg_waveform("square", rabi_local.square)
exp.add_wave_gate(("X", "q01"), 0).add_wave("q01.xy", "square", 0.0, t=40.0, amp=0.5)
exp.set_space_parameter_script("/q01/drive/amp", "seq = linear(0, 1, 21)\ndim = 0")
exp.set_waveform_script_by_ids("q01", 0, [0], "amp", "val = space('/q01/drive/amp')")
made = exp.run_exp(rabi_local.simulated_qubit, group=group)
made = made if isinstance(made, Result) else made["result"]
print(base64.b64encode(pickle.dumps(made.serialize())).decode())
"""


def _rabi_result():
    """The map of the Rabi example's Result (examples/rabi_local.py: its pulse and its
    simulated qubit, 21 steps on a LocalFleet), made in a child process, whose registries it
    fills."""
    import subprocess

    root = Path(__file__).resolve().parents[2]
    build = Path(os.environ.get("SOLVARIN_BUILD_DIR", root / "build"))
    env = dict(os.environ, PYTHONPATH=str(build / "python"))
    done = subprocess.run([sys.executable, "-c", RABI, str(root / "examples")], env=env,
                          capture_output=True, text=True, timeout=300, check=True)
    return pickle.loads(base64.b64decode(done.stdout.strip().splitlines()[-1]))


def result_map(value):
    """The map of a final Result (data {"amp": 4 floats}) whose attachment holds `value`, as a
    host's pusher would upload it."""
    from solvarin_client.experiment.result import Result

    made = Result(False, True, 0, 0, {"amp": np.arange(4.0)}, [4]).serialize()
    made["attachment"] = {"value": value}
    return made


class Case:
    def __init__(self, group, name, server, client, protocol=None):
        self.group, self.name, self.server, self.client = group, name, server, client
        self.protocol = protocol


@functools.cache
def corpus():
    """Every case: its group, its name, the server's stream and the client's (the stream of a
    Result map carrying the value)."""
    rng = random.Random(SEED)
    cases = []

    def add(group, name, value, protocols):
        for protocol in protocols:
            cases.append(Case(group, f"{name}, protocol {protocol}", pickle.dumps(value, protocol),
                              pickle.dumps(result_map(value), protocol), protocol))

    for name, value in plain_values(rng, 40):
        add("plain", name, value, range(6))
    for name, value in array_values(rng):
        add("numpy", name, value, sorted(rng.sample(range(6), 2)))
    for name, made in real_results():
        for protocol in range(6):
            data = pickle.dumps(made, protocol)
            cases.append(Case("results", f"{name}, protocol {protocol}", data, data, protocol))
    for name, data in refused_streams(rng):
        cases.append(Case("refused", name, data, data))
    # After STOP the library reads no further: what follows it changes nothing.
    cases.append(Case("plain", "bytes after STOP", b"\x80\x04K\x01.tail",
                      pickle.dumps(result_map(1), 4) + b"tail", 4))
    cases.append(Case("plain", "a mark left open at STOP", b"\x80\x04(K\x01.",
                      b"\x80\x04(" + pickle.dumps(result_map(1), 4)[2:], 4))
    cases.append(Case("plain", "a protocol-0 int in octal", b"(dp0\nI010\nI1\nsI8\nI2\ns.",
                      pickle.dumps(result_map({8: 2}), 0), 0))
    return cases


GROUPS = ["plain", "numpy", "results", "refused"]


# --- the routes -------------------------------------------------------------------------------

def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _wait_for(port, alive):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if not alive():
            pytest.fail("the server's thread ended")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    pytest.fail(f"nothing listens on port {port}")


class ServerRoute:
    """A DirectLineServer on 127.0.0.1 whose store records what the reader made."""

    def __init__(self, direct_line, store_class):
        import requests
        import uvicorn

        self.stored, self.servers = {}, []
        stored = self.stored

        class Recording(store_class):
            def add_result(self, direct_exp_id, result, status, message=""):
                stored[direct_exp_id] = result
                return super().add_result(direct_exp_id, result, status, message)

        def run(app, **options):
            server = uvicorn.Server(uvicorn.Config(app, **dict(options, log_level="error")))
            self.servers.append(server)
            server.run()

        self.patched = {"DirectLineManager": Recording,
                        "uvicorn": types.SimpleNamespace(run=run)}
        self.module = direct_line
        self.saved = {name: getattr(direct_line, name) for name in self.patched}
        for name, value in self.patched.items():
            setattr(direct_line, name, value)
        port = _free_port()
        self.server = direct_line.DirectLineServer("corpus", GROUP, dl_server="127.0.0.1",
                                                   dl_port=port)
        self.server.finished_starting()
        _wait_for(port, self.server.server_thread.is_alive)
        self.url = f"http://127.0.0.1:{port}"
        self.http = requests.Session()
        self.runs = 0

    def read(self, data):
        """("read", the object the store was handed) or ("refused", the 400's detail)."""
        self.runs += 1
        answer = self.http.post(self.url + "/upload_result", json={
            "group_name": GROUP, "direct_exp_id": self.runs,
            "result": base64.b64encode(data).decode(), "status": "RUNNING"}, timeout=120)
        if answer.status_code == 200:
            return "read", self.stored.pop(self.runs)
        detail = answer.json().get("detail")
        assert answer.status_code == 400, (answer.status_code, detail)
        return "refused", detail

    def close(self):
        for server in self.servers:
            server.should_exit = True
        self.server.server_thread.join(10)
        self.http.close()
        for name, value in self.saved.items():
            setattr(self.module, name, value)


class ClientRoute:
    """DirectLineWorkerClient.get_result of a reply server that answers one payload."""

    def __init__(self):
        from solvarin_host_client.direct_fleet import DirectLineWorkerClient

        self.replies = ResultReplies()
        self.client = DirectLineWorkerClient(self.replies.url)
        self.runs = 0

    def read(self, data):
        """("read", the Result) or ("refused", the client's error text)."""
        from solvarin_host_client.direct_fleet import DirectLineClientError

        self.runs += 1
        self.replies.text = base64.b64encode(data).decode()
        try:
            return "read", self.client.get_result(self.runs, timeout=30, group_name=GROUP)
        except DirectLineClientError as error:
            return "refused", str(error)

    def close(self):
        self.client.close()
        self.replies.close()


@pytest.fixture(scope="module")
def server_route():
    from solvarin_host_client.server import direct_line

    route = ServerRoute(direct_line, direct_line.DirectLineManager)
    yield route
    route.close()


@pytest.fixture(scope="module")
def client_route():
    route = ClientRoute()
    yield route
    route.close()


# --- the comparisons --------------------------------------------------------------------------

def server_mismatch(route, case):
    """None when the server's route answers the case as the reference does, else why not."""
    expected, reference = outcome(reference_loads, case.server)
    got, value = route.read(case.server)
    if (got, expected) == ("refused", "refused"):
        prefix = "Failed to deserialize result data (direct_exp_id="
        if not value.startswith(prefix):
            return f"refused in other words: {value[:200]}"
        if isinstance(reference, pickle.UnpicklingError) and "is forbidden" in str(reference) \
                and str(reference) not in value:
            return f"refused, not naming the global ({reference}): {value[:200]}"
        return None
    if got != expected:
        return f"the reference {expected} it ({reference!r:.200}), the server {got} it " \
               f"({value!r:.200})"
    return difference(reference, value)


def client_mismatch(route, case):
    """None when the client's route answers as Result.deserialize(reference_loads(...)) does,
    else why not."""
    from solvarin_client.experiment.result import Result

    read, loaded = outcome(reference_loads, case.client)
    if read == "read":
        read, expected = outcome(Result.deserialize, loaded)
        words = "Failed to deserialize Result object (direct_exp_id="
    else:
        expected, words = loaded, "Failed to deserialize result data (direct_exp_id="
    got, value = route.read(case.client)
    if got != read:
        return f"the reference {read} it ({expected!r:.200}), the client {got} it " \
               f"({value!r:.200})"
    if got == "refused":
        if not value.startswith(words):
            return f"refused in other words: {value[:200]} (the reference: {expected!r:.200})"
        if words.startswith("Failed to deserialize Result") and str(expected) not in value:
            return f"Result refused it otherwise: {value[:200]} against {expected}"
        return None
    return (difference(expected.serialize(), value.serialize()) or
            difference(expected.attachment, value.attachment))


def mismatches(route, cases, compare):
    found = []
    for case in cases:
        why = compare(route, case)
        if why:
            found.append(f"{case.name}: {why}")
    return found


@pytest.mark.parametrize("group", GROUPS)
def test_the_server_reads_the_corpus_as_the_reference_does(server_route, group):
    cases = [case for case in corpus() if case.group == group]
    found = mismatches(server_route, cases, server_mismatch)
    assert not found, f"{len(found)} of {len(cases)} cases differ:\n" + "\n".join(found[:40])


@pytest.mark.parametrize("group", GROUPS)
def test_the_client_reads_the_corpus_as_the_reference_does(client_route, group, capsys):
    cases = [case for case in corpus() if case.group == group]
    found = mismatches(client_route, cases, client_mismatch)
    assert not found, f"{len(found)} of {len(cases)} cases differ:\n" + "\n".join(found[:40])


def test_the_corpus_covers_what_it_claims():
    """Every protocol in every group of values, every dtype kind among the arrays, and both
    outcomes of the reference."""
    cases = corpus()
    kinds = set()
    for case in cases:
        if case.group == "numpy":
            read, value = outcome(reference_loads, case.server)
            if isinstance(value, np.ndarray):
                kinds.add(value.dtype.kind)
    assert kinds >= set("biufcSUVMmO")
    for group in ("plain", "numpy", "results"):
        assert {case.protocol for case in cases if case.group == group} == set(range(6))
    refused = {outcome(reference_loads, case.server)[0] for case in cases
               if case.group == "refused"}
    assert refused == {"refused"}
    assert len(cases) >= 300


# What the comparison must tell apart: a route that loses any of these is caught.
NEAR_MISSES = [
    ("an int for a bool", True, 1),
    ("a float for a numpy float64", np.float64(1.5), 1.5),
    ("-0.0 for 0.0", 0.0, -0.0),
    ("a list for a tuple", (1, 2), [1, 2]),
    ("dict order", {"a": 1, "b": 2}, {"b": 2, "a": 1}),
    ("a set item's type", {1, 2}, {1.0, 2}),
    ("a copy for a shared list", (lambda x: [x, x])([1]), [[1], [1]]),
    ("a shared list for two", [[1], [1]], (lambda x: [x, x])([1])),
    ("byte order", np.arange(3, dtype="<i4"), np.arange(3, dtype=">i4")),
    ("memory order", np.asfortranarray(np.ones((2, 3))), np.ones((2, 3))),
    ("a read-only array", (lambda a: (a.setflags(write=False), a)[1])(np.ones(3)), np.ones(3)),
    ("a NaN's sign", np.array([np.nan]), -np.array([np.nan])),
    ("dtype metadata", np.dtype("f8", metadata={"u": 1}), np.dtype("f8")),
    ("an aligned record", np.dtype([("a", "u1"), ("b", "f8")], align=True),
     np.dtype({"names": ["a", "b"], "formats": ["u1", "f8"], "offsets": [0, 8], "itemsize": 16})),
    ("a 0-d array for a scalar", np.array(1.5), np.float64(1.5)),
    ("an object item", np.array([1, [2]], dtype=object), np.array([1, [3]], dtype=object)),
]


@pytest.mark.parametrize("name, a, b", NEAR_MISSES, ids=[case[0] for case in NEAR_MISSES])
def test_the_comparison_tells_near_misses_apart(name, a, b):
    assert difference(a, b) is not None
    assert difference(a, pickle.loads(pickle.dumps(a, 5))) is None


@pytest.mark.parametrize("data, too_much", [
    (b"\x80\x02]r\x00\x00\x00\x40.", True),  # LONG_BINPUT 2**30
    (b"(lp268435456\n.", True),
    # A PUT line whose digits end at a NUL, which the library reads, then a far LONG_BINPUT.
    (b"(lp22\x00\x00\n(lr\x00\x00\x00\x40.", True),
    (b"\x80\x04B\x00\x00\x00\x80", True),  # BINBYTES declaring 2 GiB that are not there
    # A LONG_BINPUT whose index runs past its frame's end: the library reads the index from
    # the bytes after the frame, "\x00\x00\x40." (0x2E400000).
    (b"\x80\x04\x95\x04" + bytes(7) + b"K\x01r\x00\x00\x00\x40.", True),
    (pickle.dumps([list(range(3))] * 500, 4), False),  # frames whose opcodes end in them
    (pickle.dumps([list(range(3))] * 500, 0), False),
    (pickle.dumps(["r\xff\xff\xff\xff", b"q\xff" * 8], 4), False),  # bytes in data, not opcodes
])
def test_the_reference_gives_no_verdict_where_the_library_would_allocate_past_its_bounds(
        data, too_much):
    assert needs_too_much(data) is too_much


def test_the_comparison_matches_the_set_items_holding_a_nan_whatever_their_order():
    # A NaN hashes by its identity: each reading iterates these sets in an order of its own,
    # which the objects made between two readings move.
    data = dict(found_payloads.fuzz_findings())["sets of frozensets that share one holding a NaN"]
    kept = []
    for shift in range(20):
        kept.append([object() for _ in range(shift % 7)])
        assert difference(pickle.loads(data), pickle.loads(data)) is None


def test_the_comparison_takes_a_dtype_for_its_value_not_its_sharing():
    # Which of a dtype's equal parts are one object is no part of what it is.
    text = np.dtype("S3")
    shared = np.dtype([("x", text), ("y", text)])
    apart = np.dtype([("x", np.dtype("S3")), ("y", np.dtype("S3"))])
    assert shared.fields["x"][0] is shared.fields["y"][0]
    assert difference(shared, apart) is None
    assert difference(shared, np.dtype([("x", "S3"), ("y", "S4")])) is not None
