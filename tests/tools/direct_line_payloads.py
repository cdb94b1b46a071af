"""Measures what the direct line's result reader does with payloads, on both of its routes.

    SOLVARIN_BUILD_DIR=build /usr/bin/python3 tests/tools/direct_line_payloads.py ordinary
    SOLVARIN_BUILD_DIR=build /usr/bin/python3 tests/tools/direct_line_payloads.py keys

`ordinary`: the table the payload budget is sized from. Ordinary values (lists, tuples, dicts
and sets of small and large ints, floats, short and long texts, records, nested lists, empty
containers, numpy arrays of every kind, real results) under protocols 0 to 5, from about
1 KB to the body limit, each read by the reader (solvarin_probe.plain_pickle.read): the server
route reads the payload; the client route reads it as the attachment of a Result and runs
Result.deserialize after the measure of what it copies. Per value it prints the decoded length,
the most the reader held (its own charges, with what Result.deserialize copies on the client),
peak / length and the steps its keys took / length; the last lines give the largest peak /
length per kind and route of payloads of 256 KiB and more, the largest peak of a payload under
64 KiB and the largest steps / length. `--max-bytes N` caps the payloads (default 32 MiB;
the server admits bodies up to 1 GiB, 768 MiB decoded).

`keys`: the work of keys that allocate nothing (a tuple DAG as a dict key and in a set,
integer keys that all share a hash), each read by a real DirectLineServer (POST
/upload_result) and by DirectLineWorkerClient.get_result in a child process, with the
processor seconds of the child (all threads) for each route. `--limit S` kills a case after
S seconds (default 60).

The values themselves, for the tests: ordinary_values(), result_with_attachment(),
key_work_payloads().
"""
import argparse
import base64
import json
import os
import pickle
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
PYTHON = "/usr/bin/python3"
BODY_LIMIT = 32 << 20
LARGE = 256 << 10  # payloads from here on give the factor
SMALL = 64 << 10  # payloads below this give the constant


# --- the values ---------------------------------------------------------------------------

def _records(n):
    return [{"shot": i, "state": i % 2, "p": 0.5} for i in range(n)]


def plain_kinds():
    """(kind, make(n)) of the plain data a host puts into a result's attachment."""
    return [
        ("floats", lambda n: [i * 0.25 + 0.1 for i in range(n)]),
        ("ints", lambda n: list(range(1000, 1000 + n))),
        ("small ints", lambda n: [i % 200 for i in range(n)]),
        ("large ints", lambda n: [(i + 1) * 2**70 for i in range(n)]),
        ("labels", lambda n: [f"q{i % 64}_{i}" for i in range(n)]),
        ("long texts", lambda n: ["text %d " % i * 40 for i in range(max(1, n // 40))]),
        ("records", _records),
        ("pairs", lambda n: [(i, i * 0.5) for i in range(n)]),
        ("int-keyed maps", lambda n: {i: i * 0.5 for i in range(n)}),
        ("tuples", lambda n: tuple(range(n))),
        ("sets", lambda n: set(range(n))),
        ("frozensets", lambda n: frozenset(range(n))),
        ("float sets", lambda n: {i * 0.5 for i in range(n)}),
        ("nested lists", lambda n: [[[i, i + 1], [i * 0.5]] for i in range(max(1, n // 4))]),
        ("empty containers", lambda n: [make() for _ in range(max(1, n // 5))
                                        for make in (list, dict, set, tuple, str)]),
        ("empty lists and dicts", lambda n: [make() for _ in range(max(1, n // 2))
                                             for make in (list, dict)]),
        ("text-keyed map", lambda n: {f"k{i}": i for i in range(n)}),
    ]


def array_kinds():
    """(kind, make(n)) of numpy arrays of every kind."""
    import numpy as np

    rng = np.random.default_rng(0)
    kinds = []
    for code in ["f8", "f4", "f2", "i8", "i4", "i2", "i1", "u8", "u1", "c16", "c8", "?", "S8",
                 "U8", "M8[ns]", "m8[s]", "V8"]:
        kinds.append((f"array {code}", lambda n, c=code: np.zeros(n, dtype=c)))
    kinds += [
        ("array f8 random", lambda n: rng.random(n)),
        ("array 2-d", lambda n: rng.random((max(1, n // 16), 16))),
        ("array fortran", lambda n: np.asfortranarray(rng.random((max(1, n // 16), 16)))),
        ("array records", lambda n: np.zeros(n, dtype=[("x", "f8"), ("y", "i4")])),
        ("array objects", lambda n: np.array([i * 0.5 for i in range(n)], dtype=object)),
        ("dict of arrays", lambda n: {"amp": rng.random(n), "iq": rng.random(n) + 1j * rng.random(n)}),
    ]
    return kinds


def real_result(n):
    """The map of a real Result of n rows of floats and complex values."""
    import numpy as np

    from solvarin_client.experiment.result import Result

    rng = np.random.default_rng(n)
    r = Result(False, True, 0, 0, {"amp": rng.random(n), "iq": rng.random(n) + 1j * rng.random(n)},
               [n])
    return r.serialize()


def attachable(value):
    """True when a Result's attachment keeps `value` (plain data and numeric arrays)."""
    import numpy as np

    if isinstance(value, (set, frozenset)):
        return False
    if isinstance(value, np.ndarray):
        return value.dtype.kind in "biufc"
    if isinstance(value, dict):
        return all(attachable(k) and not isinstance(k, tuple) for k in value) and all(
            attachable(v) for v in value.values())
    if isinstance(value, (list, tuple)):
        return all(attachable(v) for v in value)
    return True


def result_with_attachment(plain):
    """The map of a Result (data {"amp": zeros(4)}) whose attachment holds `plain` (put into
    the map itself when a Result's attachment would refuse it)."""
    import numpy as np

    from solvarin_client.experiment.result import Result

    r = Result(False, True, 0, 0, {"amp": np.zeros(4)}, [4])
    if not attachable(plain):  # Result refuses it: the map carries it as a peer might
        made = r.serialize()
        made["attachment"] = {"plain": plain}
        return made
    r.attachment["plain"] = plain
    return r.serialize()


def ordinary_values(max_bytes=BODY_LIMIT):
    """(kind, protocol, pickle bytes) of ordinary values from about 1 KB up to `max_bytes`,
    one at a time."""
    kinds = plain_kinds() + array_kinds() + [("real result", real_result)]
    for kind, make in kinds:
        for protocol in range(6):
            n = 64
            while True:
                data = pickle.dumps(make(n), protocol)
                if len(data) > max_bytes:
                    break
                if len(data) >= 1000:
                    yield kind, protocol, data
                n *= 8


# --- key work -----------------------------------------------------------------------------

def tuple_dag(width, levels, under):
    """A tuple of `width` memo GETs of the level below, `levels` deep, as a dict key or in a
    set: its hash visits width**levels objects."""
    out = b"K\x01q\x000"
    for k in range(levels):
        out += b"(" + (b"h" + bytes([k])) * width + b"tq" + bytes([k + 1]) + b"0"
    top = b"h" + bytes([levels])
    if under == "dict key":
        return b"\x80\x02}" + out + top + b"Ns."
    return b"\x80\x04\x8f" + out + b"(" + top + b"\x90."


def colliding_ints(n, under):
    """n distinct integer keys that all hash to 0, as a dict or a set."""
    keys = [i * (2**61 - 1) for i in range(n)]
    return pickle.dumps(dict.fromkeys(keys) if under == "dict key" else set(keys), 4)


def colliding_pairs(n, under="dict key"):
    """n distinct pairs (i, b) of integers whose hashes are all one value (CPython's tuple
    hash solved for b), as dict keys or in a set."""
    m, modulus = 2**64, 2**61 - 1
    p1, p2, p5 = 11400714785074694791, 14029467366897019727, 2870177450012600261
    target = 12345
    before_length = (target - (2 ^ (p5 ^ 3527539))) % m
    wanted = (before_length * pow(p1, -1, m)) % m
    wanted = ((wanted >> 31) | (wanted << 33)) % m  # the sum before the last rotation
    keys, i = [], 0
    while len(keys) < n:
        acc = (p5 + (hash(i) % m) * p2) % m
        acc = ((((acc << 31) | (acc >> 33)) % m) * p1) % m
        lane = (wanted - acc) * pow(p2, -1, m) % m
        b = lane if lane < 2**63 else lane - m
        if -modulus < b < modulus and b != -1:
            keys.append((i, b))
        i += 1
    return pickle.dumps(dict.fromkeys(keys) if under == "dict key" else set(keys), 4)


def colliding_complex(n, under, protocol):
    """n distinct complex numbers that all hash to 0 (their parts' hashes cancel), as dict keys
    or in a set: each is a call of complex(), whose hash the walk leaves to the counting
    reader (under protocols 0 to 3 a set is set() of a list)."""
    keys = [complex(1000003 * i, -i) for i in range(1, n + 1)]
    return pickle.dumps(dict.fromkeys(keys) if under == "dict key" else set(keys), protocol)


def key_work_payloads():
    """(name, pickle bytes) of keys whose hashing or comparing allocates nothing."""
    return [
        ("tuple DAG 64 x 5 as a dict key", tuple_dag(64, 5, "dict key")),
        ("tuple DAG 64 x 6 as a dict key", tuple_dag(64, 6, "dict key")),
        ("tuple DAG 64 x 6 in a set", tuple_dag(64, 6, "set")),
        ("20,000 colliding int keys as a dict", colliding_ints(20_000, "dict key")),
        ("60,000 colliding int keys as a dict", colliding_ints(60_000, "dict key")),
        ("60,000 colliding int keys as a set", colliding_ints(60_000, "set")),
        ("30,000 colliding pairs as dict keys", colliding_pairs(30_000)),
        ("30,000 colliding complex keys as a dict", colliding_complex(30_000, "dict key", 4)),
        ("30,000 colliding complex numbers in set(), protocol 2",
         colliding_complex(30_000, "set", 2)),
    ]


# --- the child of the key-work table -------------------------------------------------------

# The servers of a child, for this file and the tests: a real DirectLineServer of group "G" at
# `url`, a plain HTTP server that answers every GET with {"status": "RUNNING", "result":
# reply["text"]}, and a DirectLineWorkerClient `client` of it; `http_session` posts.
SERVERS = r"""
import http.server, json, socket, threading, time
import requests
from solvarin_host_client.direct_fleet import DirectLineWorkerClient
from solvarin_host_client.server.direct_line import DirectLineServer

reply = {}

class Reply(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"status": "RUNNING", "result": reply["text"]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

replies = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Reply)
threading.Thread(target=replies.serve_forever, daemon=True).start()
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port=port).finished_starting()
for _ in range(500):
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        break
    except OSError:
        time.sleep(0.01)
url = f"http://127.0.0.1:{port}"
http_session = requests.Session()
client = DirectLineWorkerClient(f"http://127.0.0.1:{replies.server_address[1]}")
"""

CHILD = r"""
import base64, json, sys, time
""" + SERVERS + r"""
route, out, text = sys.argv[1], sys.argv[2], sys.stdin.read()
started = time.process_time()
if route == "server":
    answer = http_session.post(url + "/upload_result", json={
        "group_name": "G", "direct_exp_id": 1, "result": text}, timeout=600)
    outcome = [answer.status_code, answer.json().get("detail", "")[:200]]
else:
    reply["text"] = text
    try:
        client.get_result(1, timeout=5, group_name="G")
        outcome = ["read", ""]
    except Exception as error:
        outcome = [type(error).__name__, str(error)[:200]]
seconds = time.process_time() - started
with open(out, "w") as file:
    json.dump(outcome + [seconds], file)
"""


def run_child(route, data, limit):
    """(outcome, detail, processor seconds) of one payload on one route; None past `limit`."""
    import tempfile

    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(
        str(BUILD / part) for part in ("python", "test_python")))
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "measured.json"
        process = subprocess.Popen([PYTHON, "-c", textwrap.dedent(CHILD), route, str(out)],
                                   env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, text=True)
        try:
            process.communicate(base64.b64encode(data).decode(), timeout=limit + 15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return None
        return json.loads(out.read_text()) if out.exists() else None


def keys_table(limit):
    print(f"{'payload':44} {'bytes':>8}  route   answer  CPU s")
    for name, data in key_work_payloads():
        for route in ("server", "client"):
            measured = run_child(route, data, limit)
            if measured is None:
                print(f"{name:44} {len(data):>8}  {route:6}  (none)  > {limit}")
                continue
            outcome, detail, seconds = measured
            print(f"{name:44} {len(data):>8}  {route:6}  {str(outcome):6}  {seconds:6.2f}  "
                  f"{detail[:90]}")


# --- the ordinary-data table ----------------------------------------------------------------

def ordinary_table(max_bytes):
    sys.path[:0] = [str(BUILD / "python"), str(BUILD / "test_python")]
    from solvarin_client.experiment.result import Result
    from solvarin_probe import plain_pickle

    unlimited = 1 << 40  # a factor no payload reaches
    worst, small, most_passed = {}, (0, ""), (0, "")
    print(f"{'kind':22} {'route':6} {'proto':>5} {'bytes':>10} {'peak':>12} {'peak/bytes':>10} "
          f"{'steps/bytes':>12}")
    for kind, protocol, data in ordinary_values(max_bytes):
        value = pickle.loads(data)
        cases = [("server", data, None)]
        if kind == "real result":
            cases.append(("client", data, Result.deserialize))
        elif attachable(value):
            wrapped = pickle.dumps(result_with_attachment(value), protocol)
            cases.append(("client", wrapped, Result.deserialize))
        for route, payload, then in cases:
            text = base64.b64encode(payload).decode()
            read = plain_pickle.read(text, then, unlimited)
            peak, passed = read[1], read[3]  # the steps its keys took
            ratio = peak / len(payload)
            print(f"{kind:22} {route:6} {protocol:>5} {len(payload):>10} {peak:>12} {ratio:>10.2f} "
                  f"{passed / len(payload):>12.2f}", flush=True)
            most_passed = max(most_passed, (passed / len(payload), f"{kind} {route} protocol "
                                            f"{protocol} {len(payload)} B"))
            if len(payload) >= LARGE:
                key = (kind, route)
                worst[key] = max(worst.get(key, (0, 0, 0)), (ratio, len(payload), protocol))
            if len(payload) < SMALL:
                small = max(small, (peak, f"{kind} {route} protocol {protocol} {len(payload)} B"))
    print()
    print(f"largest peak/bytes of a payload of {LARGE >> 10} KiB or more, per kind and route:")
    for (kind, route), (ratio, size, protocol) in sorted(worst.items(), key=lambda i: -i[1][0]):
        print(f"  {kind:22} {route:6} {ratio:7.2f}  (protocol {protocol}, {size} B)")
    print(f"largest peak of a payload under {SMALL >> 10} KiB: {small[0]} ({small[1]})")
    print(f"largest steps/bytes: {most_passed[0]:.2f} ({most_passed[1]})")
    print(f"budget now: {plain_pickle.FACTOR} x bytes + {plain_pickle.CONSTANT}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("table", choices=["ordinary", "keys"])
    parser.add_argument("--max-bytes", type=int, default=BODY_LIMIT)
    parser.add_argument("--limit", type=float, default=60)
    args = parser.parse_args()
    if args.table == "ordinary":
        ordinary_table(args.max_bytes)
    else:
        keys_table(args.limit)


if __name__ == "__main__":
    main()
