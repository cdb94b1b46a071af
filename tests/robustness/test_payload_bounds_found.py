"""Payloads that passed the direct line's reader bounds, each refused or read within its bound,
on the routes where they were found.

- memory: the server's peak resident size grows by at most the payload's budget (what the
  reader lets a payload of its decoded length hold: its factor times the length and its
  constant, never past its ceiling) and 64 MiB;
- work: the route takes at most 1 s of processor time for a payload below 1 MiB decoded and
  1 s per MiB above it. What is measured is the processor time of the process (every thread),
  not the wall time; a loaded machine slows both, so the bound is allowed a margin over
  (payload_bounds.py, wider under the debug allocator), far below what an unbounded step
  takes (tens of seconds);
- answers: a gc callback appended during a decode changes no answer and gets no MemoryError;
  an octal protocol-0 integer reads as the library reads it;
- the body limit, which follows from the budget's ceiling: a request that declares a body
  past it is answered 413 before it is read.

Each case runs in a fresh child process (CHILD below), a real DirectLineServer on 127.0.0.1
posted to over HTTP by this process, or a DirectLineWorkerClient in the child reading the
payload from a reply server here. The child measures itself: its peak resident size (VmHWM,
started again from the current size through /proc/self/clear_refs just before the payload)
and its processor time. Its address space is capped, so that a payload that still allocates
without bound fails there and not in the machine's memory.
"""
import base64
import json
import os
import pickle
import queue
import socket
import struct
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))  # found_payloads, beside this file
import found_payloads  # noqa: E402
from payload_bounds import MiB, budget, work_bound  # noqa: E402
from payload_reference import difference  # noqa: E402
from result_replies import ResultReplies  # noqa: E402

SLACK_MEMORY = 64 * MiB
ANSWER_LIMIT = 120.0  # seconds of wall time past the work bound before a case counts as hung
ADDRESS_SPACE = 8 << 30  # the child's cap


# --- the payloads ------------------------------------------------------------------------------

M61 = 2**61 - 1  # an int's hash is its value modulo this prime


def long4(value):
    data = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8b" + struct.pack("<I", len(data)) + data


def long1(value):
    data = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8a" + bytes([len(data)]) + data


def nones_in_a_list(size):
    """`size` bytes of NONE in one list: a value per stream byte."""
    return b"\x80\x04(" + b"N" * size + b"l."


def long_colliding_ints(count, length):
    """`count` distinct ints of `length` bytes sharing one hash, as the keys of a dict: each
    insertion compares the new key with every one before it, digit by digit."""
    base = int.from_bytes(b"\x5a" * length, "little")
    out = bytearray(b"\x80\x04}(")
    for i in range(count):
        out += long4(base + i * M61) + b"N"
    return bytes(out + b"u.")


def one_int_named(times, length, under, wrapped=False):
    """One int of `length` bytes (or a tuple of it, `wrapped`) put in the memo and named
    `times` times: as the items of a tuple used as a dict key, as dict keys, or as the items
    of a frozenset. Each naming hashes it again (neither an int nor a tuple keeps its hash)."""
    big = int.from_bytes(bytes([0x33]) * length, "little")
    out = b"\x80\x04" + long4(big) + (b"\x85" if wrapped else b"") + b"q\x00" + b"0"
    if under == "tuple items":
        return out + b"}(" + b"h\x00" * times + b"tNs."
    if under == "dict keys":
        return out + b"}(" + b"h\x00N" * times + b"u."
    return out + b"(" + b"h\x00" * times + b"\x91."


def colliding_frozensets(count, items):
    """set() over `count` distinct frozensets of `items` ints that all share one hash (every
    item hashes to 0, so every frozenset of that size hashes alike): each insertion compares
    the new frozenset with those before it, item by item."""
    out = bytearray(b"\x80\x04\x8c\x08builtins\x94\x8c\x03set\x94\x93]\x94(")
    n = 1
    for _ in range(count):
        out += b"("
        for _ in range(items):
            out += long1(n * M61)
            n += 1
        out += b"\x91"
    return bytes(out + b"e\x85R.")


class Reduced:
    """Pickles as `call(*args)`."""

    def __init__(self, call, args):
        self.call, self.args = call, args

    def __reduce__(self):
        return self.call, self.args


def object_scalars_of_a_list(times, items):
    """scalar(dtype('O'), L) `times` over, L one list of `items` small ints named through the
    memo: a reader that walks a call's arguments walks L at every call."""
    import numpy as np

    shared = [7] * items
    calls = [Reduced(np.core.multiarray.scalar, (np.dtype("O"), shared)) for _ in range(times)]
    return pickle.dumps(calls, 2)


def kept_sets_of_one_list(times, items):
    """`times` sets made from one list of `items` ints, all kept: a few hundred bytes of
    calls that build a set of the whole list each. A BUILD of an empty state on an empty
    dict at the end, which changes nothing, took the stream to a reader written in Python,
    where another thread gets the GIL during the decode."""
    listed = b"](" + b"".join(b"M" + struct.pack("<H", i) for i in range(items)) + b"e"
    out = b"\x80\x02" + listed + b"q\x00" + b"0cbuiltins\nset\nq\x01" + b"0"
    return out + b"](" + b"h\x01h\x00\x85R" * times + b"e}}b0."


# (name, payload, routes) of the found payloads, by what they passed: memory, then work.
MEMORY = [(f"NONE x {mib} MiB in one list", nones_in_a_list(mib * MiB)) for mib in (2, 8, 32)]
WORK = [
    ("10,000 ints of 700 bytes sharing a hash as dict keys", long_colliding_ints(10_000, 700)),
    ("4,000 ints of 700 bytes sharing a hash as dict keys", long_colliding_ints(4_000, 700)),
    *[(f"a 400 KB int named 100,000 times as {under}", one_int_named(100_000, 400_000, under))
      for under in ("tuple items", "dict keys", "frozenset items")],
    *[(f"a tuple of a 400 KB int named 100,000 times as {under}",
       one_int_named(100_000, 400_000, under, wrapped=True))
      for under in ("dict keys", "frozenset items")],
    ("set() over 4,500 frozensets sharing a hash", colliding_frozensets(4_500, 18)),
    ("scalar(dtype('O'), L) x 100 over one list L", object_scalars_of_a_list(100, 200_000)),
    # dtype states of many fields, and dtypes made from texts of many fields
    *found_payloads.work_cases(),
]
TRACEMALLOC_PAYLOAD = kept_sets_of_one_list(300, 65_536)
OCTAL = b"(dp0\nI010\nI1\nsI8\nI2\ns."


def octal_result_map():
    """A protocol-0 map of a final Result whose attachment is the octal dict."""
    import numpy as np

    from solvarin_client.experiment.result import Result

    made = Result(False, True, 0, 0, {"amp": np.zeros(4)}, [4])
    made.attachment["keys"] = {8: 2}
    data = pickle.dumps(made.serialize(), 0)
    assert data.count(b"I8\nI2\ns") == 1
    return data.replace(b"I8\nI2\ns", b"I010\nI1\nsI8\nI2\ns")


# --- the child ---------------------------------------------------------------------------------

CHILD = r"""
import base64, gc, json, re, resource, socket, sys, threading, time, tracemalloc
resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
import types, uvicorn
from solvarin_host_client.direct_fleet import DirectLineWorkerClient
from solvarin_host_client.server import direct_line

direct_line.uvicorn = types.SimpleNamespace(
    run=lambda app, **o: uvicorn.Server(uvicorn.Config(app, **dict(o, log_level="error"))).run())
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
server = direct_line.DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port=port)
server.finished_starting()
for _ in range(3000):
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        break
    except OSError:
        time.sleep(0.01)
stop = threading.Event()
memory_errors = []

def status(field):
    text = open("/proc/self/status").read()
    return int(re.search(field + r":\s+(\d+) kB", text).group(1)) * 1024

def toggle_tracemalloc():
    sys.setswitchinterval(1e-4)  # the decoding thread hands the GIL over often
    while not stop.is_set():
        tracemalloc.start()
        time.sleep(0.0005)
        tracemalloc.stop()
        time.sleep(0.0005)

def callback(phase, info):
    if len(memory_errors) < 1000:
        try:
            bytearray(32 << 20)
        except MemoryError:
            memory_errors.append(info["generation"])

def append_callbacks():
    sys.setswitchinterval(1e-4)
    while not stop.is_set():
        gc.callbacks.append(callback)
        time.sleep(0.001)
        gc.callbacks.remove(callback)
        time.sleep(0.0005)

def client_read(url, run):
    client = DirectLineWorkerClient(url)
    try:
        made = client.get_result(run, timeout=600, group_name="G")
        return ["read", type(made).__name__, repr(getattr(made, "attachment", None))[:300]]
    except Exception as error:
        return ["raised", type(error).__name__ + ": " + str(error)[:300]]
    finally:
        client.close()

print(json.dumps({"port": port}), flush=True)
base = cpu = 0
for line in sys.stdin:
    order = json.loads(line)
    answer = {}
    if order["do"] == "reset":
        gc.collect()
        with open("/proc/self/clear_refs", "w") as file:
            file.write("5")
        base, cpu = status("VmRSS"), time.process_time()
    elif order["do"] == "measure":
        answer = {"grown": status("VmHWM") - base, "cpu": time.process_time() - cpu,
                  "memory_errors": len(memory_errors)}
    elif order["do"] == "client":
        answer = {"outcome": client_read(order["url"], order["run"])}
    elif order["do"] == "tracemalloc":
        threading.Thread(target=toggle_tracemalloc, daemon=True).start()
    elif order["do"] == "gc callbacks":
        threading.Thread(target=append_callbacks, daemon=True).start()
    elif order["do"] == "stop":
        stop.set()
    elif order["do"] == "ceiling":
        direct_line.PAYLOAD_BUDGET_CEILING = order["value"]
    print(json.dumps(answer), flush=True)
"""


class Child:
    """One child process: its DirectLineServer at `url`, and orders answered line by line."""

    def __init__(self, build_dir):
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(
            str(build_dir / part) for part in ("python", "test_python")))
        code = textwrap.dedent(CHILD).replace("ADDRESS_SPACE", str(ADDRESS_SPACE))
        self.process = subprocess.Popen([sys.executable, "-c", code], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.errors = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()
        started = self.next(120)
        self.url = f"http://127.0.0.1:{started['port']}"
        self.http = requests.Session()
        self.runs = 0
        self.upload(pickle.dumps([1.5, {"a": 1}], 4))  # the first use, not measured

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("{"):
                self.lines.put(json.loads(line))
        self.lines.put(None)

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line.rstrip()[:300])

    def next(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            line = None
        if line is None:
            tail = "\n".join(self.errors[-5:])
            pytest.fail(f"the child gave no answer within {timeout:.0f} s "
                        f"(status {self.process.poll()}):\n{tail}")
        return line

    def order(self, do, timeout=60, **fields):
        self.process.stdin.write(json.dumps(dict(fields, do=do)) + "\n")
        self.process.stdin.flush()
        return self.next(timeout)

    def upload(self, data, timeout=ANSWER_LIMIT, read_back=False):
        """(status code, detail, or the stored value read back from GET /get_result when
        `read_back`) of one upload."""
        self.runs += 1
        try:
            answer = self.http.post(self.url + "/upload_result", json={
                "group_name": "G", "direct_exp_id": self.runs,
                "result": base64.b64encode(data).decode(), "status": "RUNNING"}, timeout=timeout)
        except requests.Timeout:
            pytest.fail(f"the server gave no answer within {timeout:.0f} s")
        if answer.status_code != 200 or not read_back:
            return answer.status_code, answer.json().get("detail")
        back = self.http.get(self.url + "/get_result",
                             params={"direct_exp_id": self.runs, "group_name": "G"}, timeout=timeout)
        assert back.status_code == 200, back.text[:300]
        return 200, pickle.loads(base64.b64decode(back.json()["result"]))

    def close(self):
        self.http.close()
        try:
            self.process.stdin.close()
        except OSError:
            pass
        self.process.kill()
        self.process.wait(30)


@pytest.fixture
def child(build_dir):
    made = []

    def start():
        made.append(Child(build_dir))
        return made[-1]

    yield start
    for one in made:
        one.close()


@pytest.fixture(scope="module")
def replies():
    made = ResultReplies()
    yield made
    made.close()


def measured(child, route, data, replies=None):
    """(outcome, grown bytes, processor seconds) of one payload on one route."""
    child.order("reset")
    limit = work_bound(len(data)) * 4 + ANSWER_LIMIT
    if route == "server":
        code, detail = child.upload(data, timeout=limit)
        outcome = "read" if code == 200 else f"{code} {str(detail)[:200]}"
    else:
        replies.text = base64.b64encode(data).decode()
        outcome = child.order("client", timeout=limit, url=replies.url, run=1)["outcome"]
    figures = child.order("measure")
    return outcome, figures["grown"], figures["cpu"]


def refused_or_read(outcome):
    """True for an answer of a reader that finished: read, or refused in the route's words."""
    if outcome == "read" or outcome[0] == "read":
        return True
    if isinstance(outcome, list):  # the client: its own error for the payload or the Result
        return outcome[1].startswith("DirectLineClientError: Failed to deserialize")
    return outcome.startswith("400 Failed to deserialize result data")


@pytest.mark.parametrize("name, data", MEMORY, ids=[case[0] for case in MEMORY])
def test_the_server_reads_a_value_per_byte_within_its_budget(child, name, data):
    outcome, grown, seconds = measured(child(), "server", data)
    print(f"\n{name}: {outcome}, peak +{grown / MiB:.0f} MiB (budget {budget(len(data)) / MiB:.0f}"
          f" MiB), {seconds:.2f} s of CPU")
    assert refused_or_read(outcome), outcome
    assert grown <= budget(len(data)) + SLACK_MEMORY, \
        f"the peak grew by {grown / MiB:.0f} MiB, budget {budget(len(data)) / MiB:.0f} MiB"
    assert seconds <= work_bound(len(data)), f"{seconds:.1f} s of CPU"


@pytest.mark.parametrize("route", ["server", "client"])
@pytest.mark.parametrize("name, data", WORK, ids=[case[0] for case in WORK])
def test_keys_and_calls_take_work_bounded_by_their_bytes(child, replies, route, name, data):
    outcome, grown, seconds = measured(child(), route, data, replies)
    print(f"\n{name} ({len(data) / MiB:.2f} MiB), {route}: {outcome}, {seconds:.2f} s of CPU "
          f"(bound {work_bound(len(data)):.1f} s), peak +{grown / MiB:.0f} MiB")
    assert refused_or_read(outcome), outcome
    assert seconds <= work_bound(len(data)), \
        f"{seconds:.1f} s of CPU, bound {work_bound(len(data)):.1f} s"
    assert grown <= budget(len(data)) + SLACK_MEMORY, f"the peak grew by {grown / MiB:.0f} MiB"


def test_a_profiler_started_and_stopped_throughout_leaves_the_budget_whole(child):
    """tracemalloc, started and stopped by another thread every few milliseconds, swaps the
    allocators under 20 uploads of a payload that builds 600 MB when nothing bounds it."""
    data = TRACEMALLOC_PAYLOAD
    server = child()
    server.order("reset")
    server.order("tracemalloc")
    outcomes = [server.upload(data)[0] for _ in range(20)]
    server.order("stop")
    figures = server.order("measure")
    allowed = budget(len(data)) + SLACK_MEMORY
    print(f"\n{len(data) / 1024:.0f} KB x 20: {outcomes}, peak +{figures['grown'] / MiB:.0f} MiB"
          f" (allowed {allowed / MiB:.0f} MiB)")
    assert set(outcomes) <= {200, 400}, outcomes
    assert figures["grown"] <= allowed, f"the peak grew by {figures['grown'] / MiB:.0f} MiB"


def rows_and_an_array():
    """Ordinary data whose decode runs the collector many times: 20,000 small lists, and an
    array, whose BUILD took the stream to a reader written in Python (where another thread
    gets the GIL during the decode)."""
    import numpy as np

    return pickle.dumps({"rows": [[i, "x"] for i in range(20_000)], "amp": np.arange(8.0)}, 4)


def test_a_gc_callback_appended_during_decodes_changes_nothing(child):
    """Another thread appends and removes a gc callback that allocates 32 MiB at the start
    and the end of each collection, all through 10 uploads of a value whose decode runs the collector many
    times: every upload reads back equal, and the callback never meets a MemoryError."""
    data = rows_and_an_array()
    server = child()
    server.order("gc callbacks")
    answers = [server.upload(data, timeout=60, read_back=True) for _ in range(10)]
    server.order("stop")
    errors = server.order("measure")["memory_errors"]
    expected = pickle.loads(data)
    for code, value in answers:
        assert code == 200, value
        assert difference(expected, value) is None
    assert errors == 0, f"the callback met {errors} MemoryErrors"


@pytest.mark.parametrize("route", ["server", "client"])
def test_a_protocol_0_octal_int_reads_as_the_library_reads_it(child, replies, route):
    if route == "server":
        code, value = child().upload(OCTAL, read_back=True)
        assert code == 200, value
        assert difference(pickle.loads(OCTAL), value) is None, value
        return
    data = octal_result_map()
    assert pickle.loads(data)["attachment"]["keys"] == {8: 2}
    replies.text = base64.b64encode(data).decode()
    outcome = child().order("client", timeout=ANSWER_LIMIT, url=replies.url, run=1)["outcome"]
    assert outcome == ["read", "Result", repr({"keys": {8: 2}})], outcome


@pytest.mark.parametrize("ceiling", [None, 96 * MiB], ids=["the default ceiling", "96 MiB"])
def test_a_body_past_what_the_ceiling_admits_is_refused_before_it_is_read(child, ceiling):
    """The budget's ceiling (PAYLOAD_BUDGET_CEILING of the server's module, read at every
    request) sets the body limit: no more than MAX_REQUEST_BODY_BYTES, nor than two thirds of
    the ceiling (a body's Base64 decodes to three quarters of its length, and reading a real
    result holds about its decoded length again). A request that declares a body one byte
    longer is answered 413 at once, its body never sent."""
    from solvarin_host_client.server import direct_line

    server = child()
    if ceiling is None:
        ceiling = int(direct_line.PAYLOAD_BUDGET_CEILING)
    else:
        server.order("ceiling", value=ceiling)
    limit = min(int(direct_line.MAX_REQUEST_BODY_BYTES), ceiling // 3 * 2)
    port = int(server.url.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(b"POST /upload_result HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"Content-Type: application/json\r\n"
                           b"Content-Length: " + str(limit + 1).encode() + b"\r\n\r\n{\"res")
        answer = b""
        try:
            while b"\r\n\r\n" not in answer:
                part = connection.recv(4096)
                if not part:
                    break
                answer += part
        except socket.timeout:
            pytest.fail(f"no answer within 30 s: the server waits for a body of {limit + 1} bytes")
    assert answer.startswith(b"HTTP/1.1 413"), answer[:200]
