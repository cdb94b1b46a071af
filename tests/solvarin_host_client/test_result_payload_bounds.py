"""Small result payloads that made the direct line's reader allocate gigabytes or compute for
minutes, read by the server (POST /upload_result, then GET /get_result) and by the client
(`DirectLineWorkerClient.get_result` of a reply that carries the payload).

Each case runs in a child process (`Child`, replaced after a case that ended or hung it): a
real DirectLineServer on 127.0.0.1 and a plain HTTP server that replies to the client with
the payload, both in the child, which measures the growth of its own peak resident size
(VmHWM, reset before each case) and the CPU time the answer took (its threads'). A payload is refused, or read
within its budget (what the reader lets it allocate: its decoded length times the reader's
factor, and its constant): the peak grows by less than the budget and 64 MiB, in under two
seconds of CPU. The child's address space is capped, so that a payload that still allocates fails
there instead of taking the machine's memory. Real results, as Result.serialize makes them,
of 4 MB and more under every protocol, come back equal on both routes.
"""
import base64
import json
import os
import pickle
import queue
import struct
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "robustness"))
# Lists and dtypes that share what they hold, as the reader sweep makes them.
from test_reader_direct_line import budget, shared_fields, shared_lists  # noqa: E402
import found_payloads  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import direct_line_payloads  # noqa: E402
from direct_line_payloads import SERVERS  # noqa: E402

MiB = 2**20
TIME_LIMIT = 2.0


def J(n):
    return b"J" + struct.pack("<i", n)


P2 = b"\x80\x02"
NDARRAY = b"cnumpy\nndarray\n"
RECONSTRUCT = b"cnumpy.core.multiarray\n_reconstruct\n"
SET, FROZENSET = b"cbuiltins\nset\n", b"cbuiltins\nfrozenset\n"
COMPLEX = b"cbuiltins\ncomplex\n"
# A BUILD of an empty dictionary's state after the call: it sends the stream to the
# pure-Python reader, whose call opcodes unpack their arguments.
BUILD_AFTER = b"}}b0"


def rows(n):
    """ndarray((n, 0)): no elements, n rows."""
    return NDARRAY + J(n) + b"K\x00\x86\x85R"


def reconstructed_rows(n):
    return RECONSTRUCT + NDARRAY + J(n) + b"K\x00\x86U\x02f8\x87R"


def sub_array_rows(n):
    """ndarray((n,), dtype(("f8", (0,)))): numpy makes it of shape (n, 0)."""
    return NDARRAY + J(n) + b"\x85cnumpy\ndtype\nU\x02f8K\x00\x85\x86\x85R\x86R"


def unsized(n, code):
    """ndarray((n,), code) for an unsized code ("S0", "V0", ...)."""
    return NDARRAY + J(n) + b"\x85U" + bytes([len(code)]) + code + b"\x86R"


def reconstructed(n, code):
    """_reconstruct(ndarray, (n,), code): numpy makes an unsized "S" one byte, "U" four."""
    return RECONSTRUCT + NDARRAY + J(n) + b"\x85U" + bytes([len(code)]) + code + b"\x87R"


def unsized_state(n):
    """numpy's own form of an array, with a state of n items of dtype "S0"."""
    dtype = b"cnumpy\ndtype\nU\x02S0\x89\x88\x87R"
    return (RECONSTRUCT + NDARRAY + b"K\x00\x85C\x01b\x87R(K\x01" + J(n) + b"\x85" + dtype +
            b"\x89C\x00tb")


def nested_object_arrays(levels):
    """Arrays of objects in numpy's own form, each holding the one before: numpy frees them
    by recursing in C, a few KiB of stack a level."""
    dtype = (b"cnumpy\ndtype\nU\x01O\x89\x88\x87R(K\x03U\x01|NNNJ\xff\xff\xff\xffJ\xff\xff"
             b"\xff\xffK?tbq\x00")
    wrap = (b"r\x01\x00\x00\x000" + RECONSTRUCT + NDARRAY + b"K\x00\x85C\x01b\x87R(K\x01K\x01\x85h"
            b"\x00\x89]j\x01\x00\x00\x00atb")
    return P2 + dtype + b"0N" + wrap * levels + b"."


TOO_MUCH = "would allocate more than"
KEY_WORK = "steps to hash and compare in all"
NESTING = "nests its containers more than 600 levels deep"
# numpy writes no call of ndarray: an array is _reconstruct and its BUILD, or _frombuffer.
NDARRAY_CALL = "calls numpy.ndarray with a form numpy does not write"
# A sub-array dtype made by a call without numpy's copy flag is refused before the call it feeds.
NUMPY_FORM = "a form numpy does not write"
RECONSTRUCT_FORM = "_reconstruct with a form numpy does not write"
NOT_A_TUPLE = "args argument must be a tuple"
READ = None  # read (within the budget)

# (name, payload, what the reader answers: a fragment of its refusal, or READ).
CASES = [
    # A memo index in a line that int() reads but that is not plain digits: the C unpickler
    # grew its memo to twice the index.
    ("padded PUT", b"I1\np 100000000\n.", READ),
    ("padded PUT of 2**28", b"I1\np 268435456\n.", READ),
    ("PUT with a sign", b"I1\np+100000000\n.", READ),
    ("PUT with underscores", b"I1\np1_0000_0000\n.", READ),
    ("PUT after a tab", b"I1\np\t100000000\n.", READ),
    ("PUT before a space", b"I1\np100000000 \n.", READ),
    ("PUT cut by a zero byte", b"I1\np100000000\x00\n.", READ),
    ("padded PUT, protocol 2", P2 + b"K\x01p 100000000\n.", READ),
    ("far LONG_BINPUT", P2 + b"K\x01r\x00\x00\x00\x04.", READ),
    # Call arguments that are not a tuple: the pure-Python reader unpacked them.
    ("REDUCE of the rows of ndarray((10**7, 0))",
     P2 + COMPLEX + rows(10**7) + b"R" + BUILD_AFTER + b".", NDARRAY_CALL),
    ("REDUCE of the rows of ndarray((2*10**7, 0))",
     P2 + COMPLEX + rows(2 * 10**7) + b"R" + BUILD_AFTER + b".", NDARRAY_CALL),
    ("REDUCE of the rows of a _reconstruct",
     P2 + COMPLEX + reconstructed_rows(10**7) + b"R" + BUILD_AFTER + b".", TOO_MUCH),
    ("REDUCE of the rows of a sub-array dtype",
     P2 + COMPLEX + sub_array_rows(10**7) + b"R" + BUILD_AFTER + b".", NUMPY_FORM),
    ("NEWOBJ set(*rows)", P2 + SET + rows(10**7) + b"\x81" + BUILD_AFTER + b".", NDARRAY_CALL),
    ("NEWOBJ_EX set(*rows)", b"\x80\x04" + SET + rows(10**7) + b"}\x92" + BUILD_AFTER + b".",
     NDARRAY_CALL),
    ("REDUCE of a small array", P2 + COMPLEX + rows(3) + b"R" + BUILD_AFTER + b".", NDARRAY_CALL),
    ("REDUCE of a list", P2 + COMPLEX + b"]K\x01aK\x02aR" + BUILD_AFTER + b".",
     "REDUCE " + NOT_A_TUPLE + ", not list"),
    ("NEWOBJ of a list", P2 + COMPLEX + b"]K\x01a\x81" + BUILD_AFTER + b".",
     "NEWOBJ " + NOT_A_TUPLE + ", not list"),
    ("NEWOBJ_EX of a list", b"\x80\x04" + COMPLEX + b"]K\x01a}\x92" + BUILD_AFTER + b".",
     "NEWOBJ_EX " + NOT_A_TUPLE + ", not list"),
    ("NEWOBJ_EX with keywords of a list", b"\x80\x04" + COMPLEX + b")]\x92" + BUILD_AFTER + b".",
     "NEWOBJ_EX kwargs argument must be a dict, not list"),
    # set() as its __new__ makes it; then the BUILD of a dict, which pickle.loads refuses too.
    ("NEWOBJ of set", P2 + SET + b")\x81" + BUILD_AFTER + b".",
     "the payload builds dict, which the reader does not build"),
    # Sets over arrays of unsized items: one numpy scalar per item.
    ("set over 2**30 items 'S0'", P2 + SET + unsized(2**30, b"S0") + b"\x85R.", NDARRAY_CALL),
    ("frozenset over 2**30 items 'S0'", P2 + FROZENSET + unsized(2**30, b"S0") + b"\x85R.",
     NDARRAY_CALL),
    ("set over 2**30 items 'V0'", P2 + SET + unsized(2**30, b"V0") + b"\x85R.", NDARRAY_CALL),
    ("set over 10**5 items 'S0'", P2 + SET + unsized(10**5, b"S0") + b"\x85R.", NDARRAY_CALL),
    ("set over 1000 items 'S0'", P2 + SET + unsized(1000, b"S0") + b"\x85R.", NDARRAY_CALL),
    ("set over the rows of ndarray((2**30, 0))", P2 + SET + rows(2**30) + b"\x85R.",
     NDARRAY_CALL),
    # Unsized items that numpy makes larger than the dtype says.
    ("_reconstruct of 2**31 - 1 items 'S'", P2 + reconstructed(2**31 - 1, b"S") + b".",
     RECONSTRUCT_FORM),
    ("_reconstruct of 2**29 items 'U'", P2 + reconstructed(2**29, b"U") + b".", RECONSTRUCT_FORM),
    ("ndarray of 2**31 - 1 items 'S'", P2 + unsized(2**31 - 1, b"S") + b".", NDARRAY_CALL),
    ("an array state of 2**31 - 1 items 'S0'", P2 + unsized_state(2**31 - 1) + b".", TOO_MUCH),
    # A shape of -1 over a buffer: numpy divides the buffer's length by the item size.
    ("ndarray((-1,), 'S0') over b''", P2 + NDARRAY + J(-1) + b"\x85U\x02S0C\x00\x87R.",
     NDARRAY_CALL),
    ("ndarray((-1,), sub-array (2, 0)) over b''",
     P2 + NDARRAY + J(-1) + b"\x85cnumpy\ndtype\nU\x02u1K\x02K\x00\x86\x86\x85RC\x00\x87R.",
     NUMPY_FORM),
    # Arrays of objects holding one another: freeing 4,000 of them overflowed the stack. Each
    # costs pickle's writer four levels.
    ("object arrays nested 4,000 deep", nested_object_arrays(4000), NESTING),
    ("object arrays nested 200 deep", nested_object_arrays(200), NESTING),
    ("object arrays nested 140 deep", nested_object_arrays(140), READ),
    # Shared containers and dtypes, which the reader's own checks walked as trees.
    ("lists sharing lists, 40 deep", shared_lists(40), READ),
    ("dtypes sharing fields, 40 deep", shared_fields(40), "a form numpy does not write"),
    # Keys whose hashing or comparing allocates nothing: refused by the work they take, keys
    # sharing one full hash included.
    *[(name, data, KEY_WORK) for name, data in direct_line_payloads.key_work_payloads()],
    # The same forms within the work a payload of their size may take, and a few keys of one
    # hash.
    ("tuple DAG 64 x 3 as a dict key", direct_line_payloads.tuple_dag(64, 3, "dict key"), READ),
    ("tuple DAG 16 x 5 in a set", direct_line_payloads.tuple_dag(16, 5, "set"), READ),
    ("3,000 colliding int keys as a dict", direct_line_payloads.colliding_ints(3000, "dict key"),
     KEY_WORK),
    ("8 colliding int keys as a dict", direct_line_payloads.colliding_ints(8, "dict key"), READ),
    ("3,000 colliding int keys as a set", direct_line_payloads.colliding_ints(3000, "set"),
     KEY_WORK),
    ("8 colliding pairs as dict keys", direct_line_payloads.colliding_pairs(8), READ),
    ("3,000 colliding complex keys as a dict",
     direct_line_payloads.colliding_complex(3000, "dict key", 4), KEY_WORK),
    ("8 colliding complex numbers in set()", direct_line_payloads.colliding_complex(8, "set", 2),
     READ),
]


CHILD = r"""
import base64, http.server, json, re, resource, socket, sys, threading, time
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
import numpy as np, requests
""" + SERVERS + r"""

def status(field):
    text = open("/proc/self/status").read()
    return int(re.search(field + r":\s+(\d+) kB", text).group(1)) * 1024

def server(text, run):
    answer = http_session.post(url + "/upload_result", json={
        "group_name": "G", "direct_exp_id": run, "result": text}, timeout=60)
    if answer.status_code != 200:
        return ["refused", answer.status_code, answer.json()["detail"]]
    back = http_session.get(url + "/get_result", params={"direct_exp_id": run, "group_name": "G"},
                            timeout=60)
    return ["read", back.status_code, str(back.json())[:300]]

def through_client(text, run):
    reply["text"] = text
    try:
        return ["read", 200, repr(client.get_result(run, timeout=5, group_name="G"))[:300]]
    except Exception as error:
        return ["raised", type(error).__name__, str(error)[:300]]

def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and
                np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
    if isinstance(a, dict):
        return type(a) is type(b) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    return type(a) is type(b) and a == b

def server_round_trip(text, run):
    import pickle
    outcome = server(text, run)
    if outcome[0] != "read":
        return outcome
    back = http_session.get(url + "/get_result", params={"direct_exp_id": run, "group_name": "G"},
                            timeout=60).json()["result"]
    sent = pickle.loads(base64.b64decode(text))
    return ["read", 200, same(pickle.loads(base64.b64decode(back)), sent)]

def fetched(text, run):
    # The client's reading of `text`, and what was sent; or the outcome of its refusal.
    import pickle
    reply["text"] = text
    try:
        made = client.get_result(run, timeout=5, group_name="G")
    except Exception as error:
        return None, None, ["raised", type(error).__name__, str(error)[:300]]
    return made, pickle.loads(base64.b64decode(text)), None

def same_data(made, sent):
    return all(same(np.asarray(made.serialize()["data"][k]), v) for k, v in sent["data"].items())

def client_round_trip(text, run):
    made, sent, refused = fetched(text, run)
    return refused or ["read", 200, same_data(made, sent)]

def plain(value):
    # What Result keeps of plain data: lists for tuples, numbers for numpy scalars.
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, np.generic):
        return value.item()
    return value

def server_equal(text, run):
    # One experiment for every case: each upload replaces the last one's value.
    return server_round_trip(text, 1)

def client_attachment_round_trip(text, run):
    made, sent, refused = fetched(text, run)
    return refused or ["read", 200, same(made.attachment, plain(sent["attachment"])) and
                       same_data(made, sent)]

ROUTES = {"server": server, "client": through_client, "server round trip": server_round_trip,
          "client round trip": client_round_trip, "server equal": server_equal,
          "client attachment round trip": client_attachment_round_trip}

warm = base64.b64encode(b"\x80\x02cnumpy\nndarray\nK\x01\x85\x85R.").decode()
server(warm, 0)
through_client(warm, 0)
print("ready", flush=True)
for run, line in enumerate(sys.stdin, 1):
    route, text = json.loads(line)
    with open("/proc/self/clear_refs", "w") as file:
        file.write("5")  # the peak starts again from here
    before = status("VmRSS")
    started = time.process_time()  # the work, whatever the machine's load
    answer = ROUTES[route](text, run)
    seconds = time.process_time() - started
    print("measured " + json.dumps(answer + [status("VmHWM") - before, seconds]), flush=True)
"""


class Child:
    """The child process: its server, its reply server, and one case per call."""

    def __init__(self, build_dir):
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(
            str(build_dir / part) for part in ("python", "test_python")))
        self.process = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(CHILD)], env=env, text=True,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next("ready", 60)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def next(self, mark, timeout):
        """The rest of the next line that starts with `mark`; None when the child ended or
        wrote none in time."""
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                return None
            if line is None or line.startswith(mark):
                return line and line[len(mark):].strip()

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        self.process.kill()
        self.process.wait(30)


class Children:
    """Runs each case in the running child; a child that died on a case or did not answer it
    within HANG_LIMIT seconds is replaced for the next one."""

    HANG_LIMIT = 20

    def __init__(self, build_dir):
        self.build_dir, self.child = build_dir, None

    def run(self, route, data):
        if self.child is None:
            self.child = Child(self.build_dir)
        try:
            line = json.dumps([route, base64.b64encode(data).decode()])
            self.child.process.stdin.write(line + "\n")
            self.child.process.stdin.flush()
        except OSError:
            pass
        line = self.child.next("measured ", self.HANG_LIMIT)
        if line is None:
            status = self.child.process.poll()
            self.close()
            pytest.fail(f"the child ended (status {status})" if status is not None else
                        f"no answer within {self.HANG_LIMIT} s")
        return json.loads(line)

    def close(self):
        if self.child is not None:
            self.child.close()
            self.child = None


@pytest.fixture(scope="module")
def child(build_dir):
    children = Children(build_dir)
    yield children
    children.close()


def within_budget(data, grown, seconds):
    assert grown < budget(len(data)) + 64 * MiB, f"the peak grew by {grown / MiB:.0f} MiB"
    assert seconds < TIME_LIMIT, f"the answer took {seconds:.1f} s of CPU"


@pytest.mark.parametrize("name, data, refusal", CASES, ids=[case[0] for case in CASES])
def test_the_server_answers_a_small_payload_within_its_budget(child, name, data, refusal):
    outcome, code, detail, grown, seconds = child.run("server", data)
    within_budget(data, grown, seconds)
    if refusal is READ:
        assert (outcome, code) == ("read", 200), detail
    else:
        assert (outcome, code) == ("refused", 400), detail
        assert detail.startswith("Failed to deserialize result data (direct_exp_id=")
        assert refusal in detail


@pytest.mark.parametrize("name, data, refusal", CASES, ids=[case[0] for case in CASES])
def test_the_client_reads_a_small_payload_within_its_budget(child, name, data, refusal):
    outcome, kind, message, grown, seconds = child.run("client", data)
    within_budget(data, grown, seconds)
    # None of them is a result: the reader refuses it, or Result refuses what it read.
    assert (outcome, kind) == ("raised", "DirectLineClientError"), message
    if refusal is READ:
        assert message.startswith("Failed to deserialize Result object (direct_exp_id=")
    else:
        assert message.startswith("Failed to deserialize result data (direct_exp_id=")
        assert refusal in message


FOUND = found_payloads.found()


@pytest.mark.parametrize("route", ["server", "client"])
@pytest.mark.parametrize("name, data, _", FOUND, ids=[case[0] for case in FOUND])
def test_payloads_that_built_far_beyond_their_size_stay_within_their_budget(child, route, name,
                                                                            data, _):
    outcome, code, detail, grown, seconds = child.run(route, data)
    within_budget(data, grown, seconds)
    assert outcome in ("refused", "raised", "read"), detail


def real_result(megabytes):
    """The map of a result of `megabytes` MB of floats, as Result.serialize makes it."""
    import numpy as np

    from solvarin_client.experiment.result import Result

    rows = (megabytes << 20) // 8
    amp = np.random.default_rng(megabytes).random(rows)
    return Result(False, True, 0, 0, {"amp": amp}, [rows]).serialize()


@pytest.mark.parametrize("megabytes", [4, 32])
@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize("route", ["server round trip", "client round trip"])
def test_a_real_result_reads_back_equal_under_every_protocol(child, route, protocol, megabytes):
    import pickle

    data = pickle.dumps(real_result(megabytes), protocol)
    outcome, code, same, grown, seconds = child.run(route, data)
    assert (outcome, code, same) == ("read", 200, True)


@pytest.mark.parametrize("field", ["floats", "complex"])
def test_the_ceiling_holds_a_real_result_of_the_largest_body_on_the_client(field):
    # What the client charges for a real result (its reading, then what Result.deserialize
    # copies) grows with its arrays' bytes: scaled to the largest body the server admits
    # (Base64, three quarters of it decoded), it stays under the ceiling, so that a result
    # the server took can always be read back.
    import numpy as np

    from solvarin_client.experiment.result import Result
    from solvarin_host_client.server import direct_line
    from solvarin_probe import plain_pickle

    rows = (8 << 20) // 16
    values = np.random.default_rng(3).random(rows)
    if field == "complex":
        values = values + 1j * values
    data = pickle.dumps(Result(False, True, 0, 0, {"v": values}, [rows]).serialize())
    result, peak, _, _ = plain_pickle.read(base64.b64encode(data).decode(),
                                           then=Result.deserialize)
    assert isinstance(result, Result)
    largest = int(direct_line.MAX_REQUEST_BODY_BYTES) // 4 * 3
    assert peak / len(data) * largest + plain_pickle.CONSTANT <= plain_pickle.CEILING


# Plain data in the attachment of a Result, pickled as a host pickles it: the kinds a host
# puts there, at three lengths, under four protocols.
PLAIN_KINDS = {
    "floats": lambda n: [i * 0.25 + 0.1 for i in range(n)],
    "ints": lambda n: list(range(1000, 1000 + n)),
    "small ints": lambda n: [i % 200 for i in range(n)],
    "labels": lambda n: [f"q{i % 64}_{i}" for i in range(n)],
    "records": lambda n: [{"shot": i, "state": i % 2, "p": 0.5} for i in range(n)],
    "pairs": lambda n: [(i, i * 0.5) for i in range(n)],
    "int-keyed maps": lambda n: {i: i * 0.5 for i in range(n)},
}
PLAIN_CASES = [(kind, n, protocol) for kind in PLAIN_KINDS for n in (20_000, 100_000, 400_000)
               for protocol in (0, 2, 4, 5)]
# Single results a new user tried.
PLAIN_CASES += [("ints", 50_000, 2), ("labels", 50_000, 4), ("int-keyed maps", 25_000, 4),
                ("records", 20_000, 4), *[("floats", 100_000, p) for p in (3,)]]


def attachment_payload(kind, n, protocol):
    return pickle.dumps(direct_line_payloads.result_with_attachment(PLAIN_KINDS[kind](n)), protocol)


@pytest.mark.parametrize("route", ["server equal", "client attachment round trip"])
@pytest.mark.parametrize("kind, n, protocol", PLAIN_CASES,
                         ids=[f"{k}-{n}-p{p}" for k, n, p in PLAIN_CASES])
def test_plain_data_in_an_attachment_reads_back_equal(child, route, kind, n, protocol):
    outcome, code, same, grown, seconds = child.run(route, attachment_payload(kind, n, protocol))
    assert (outcome, code) == ("read", 200), same
    assert same is True


# The values the payload budget was sized from (direct_line_payloads.py ordinary), up to
# 320 KiB: each reads back equal through the server; the client reads each one that a Result's
# attachment holds (plain data and numeric arrays) back equal in a Result, and the rest (sets,
# arrays of texts, dates, records or objects), which Result itself refuses, past the reader.
ORDINARY = list(direct_line_payloads.ordinary_values(320 << 10))


@pytest.mark.parametrize("kind, protocol, data", ORDINARY,
                         ids=[f"{k}-p{p}-{len(d)}" for k, p, d in ORDINARY])
def test_every_value_of_the_budget_table_reads_back_equal(child, kind, protocol, data):
    outcome, code, same = child.run("server equal", data)[:3]
    assert (outcome, code, same) == ("read", 200, True), same
    value = pickle.loads(data)
    if kind == "real result":
        assert child.run("client round trip", data)[:3] == ["read", 200, True]
        return
    wrapped = pickle.dumps(direct_line_payloads.result_with_attachment(value), protocol)
    outcome, code, same = child.run("client attachment round trip", wrapped)[:3]
    if direct_line_payloads.attachable(value):
        assert (outcome, code, same) == ("read", 200, True), same
    else:
        assert (outcome, code) == ("raised", "DirectLineClientError"), same
        assert same.startswith("Failed to deserialize Result object"), same
