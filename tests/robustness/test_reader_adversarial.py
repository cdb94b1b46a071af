"""Payloads an adversary writes (found_payloads.adversarial: numpy's forms as numpy never
writes them, arrays of objects and sub-array dtypes nested deep, chains of containers past
every depth, memo slots far and near, dtype states in other byte orders, odd opcode bytes and
global names), through the direct line's two routes, and the race of a fresh process's first
numpy reads.

The server's route: a real DirectLineServer on 127.0.0.1 in a child process. Before each case
a result of markers (found_payloads.MARKER, 4 MiB) is uploaded and replaced, so that memory it
held is free for the case to reuse; then the case is posted. The server must answer and go on
answering (a crash fails the case, and a new server serves the next); what it takes, GET
/get_result gives back (200); what it refuses gets 400 with the reader's pickle.UnpicklingError
message.

The judge, a second child (it may crash where the reader or pickle.loads does, and then names
the step): the reader's own answer for the bytes (its class and message); the client's route
(DirectLineWorkerClient.get_result of the value inside a Result map, from a reply server on
127.0.0.1); what GET gave back, compared with pickle.loads with the allow-list (type for
type, value for value), and searched for the marker and for words that look like the
server's own addresses.
"""
import base64
import json
import os
import pickle
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest
import requests

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import found_payloads  # noqa: E402

CASES = found_payloads.adversarial()
ANSWER_LIMIT = 120.0


def _env(build_dir):
    return dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(
        [str(build_dir / "python"), str(build_dir / "test_python"), str(HERE),
         str(HERE.parent / "tools")]))


SERVER = r"""
import socket, sys, types
import uvicorn
from solvarin_host_client.server import direct_line

def run(app, **options):
    uvicorn.Server(uvicorn.Config(app, **dict(options, log_level="error"))).run()

direct_line.uvicorn = types.SimpleNamespace(run=run)
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
# Named before the server's thread starts, which prints lines of its own.
print(f"port {port}", flush=True)
server = direct_line.DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port=port)
server.finished_starting()
sys.stdin.read()
"""


def listening_port(stdout):
    """The port the server child names on its output (the server prints lines of its own)."""
    for line in stdout:
        if line.startswith("port "):
            return int(line.split()[1])
    raise AssertionError("the server child ended before it listened")


class Server:
    """A DirectLineServer in a child process; a new one when the last one died."""

    def __init__(self, build_dir, script=SERVER):
        self.build_dir, self.script, self.process, self.deaths = build_dir, script, None, 0
        self.http = requests.Session()

    def ensure(self):
        if self.process is not None and self.process.poll() is None:
            return
        self.process = subprocess.Popen([sys.executable, "-c", self.script], env=_env(self.build_dir),
                                        text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        port = listening_port(self.process.stdout)
        self.url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "the server never listened"
                time.sleep(0.02)

    def upload(self, run, data, timeout=ANSWER_LIMIT):
        answer = self.http.post(self.url + "/upload_result", json={
            "group_name": "G", "direct_exp_id": run, "result": base64.b64encode(data).decode(),
            "status": "RUNNING"}, timeout=timeout)
        if answer.status_code == 200:
            return 200, None
        try:
            return answer.status_code, answer.json().get("detail")
        except ValueError:  # not the route's own answer
            return answer.status_code, answer.text[:300]

    def get(self, run, timeout=ANSWER_LIMIT):
        answer = self.http.get(self.url + "/get_result", params={
            "direct_exp_id": run, "group_name": "G"}, timeout=timeout)
        return answer.status_code, (answer.json().get("result") if answer.status_code == 200
                                    else answer.text[:300])

    def died(self):
        """Whether the server process ended (then the next case starts another)."""
        try:
            self.process.wait(2)
        except subprocess.TimeoutExpired:
            return False
        self.deaths += 1
        return True

    def close(self):
        self.http.close()
        if self.process is not None:
            self.process.kill()
            self.process.wait(30)


@pytest.fixture(scope="module")
def server(build_dir):
    made = Server(build_dir)
    yield made
    made.close()


JUDGE = r"""
import base64, json, pickle, sys, threading
import numpy as np
sys.setrecursionlimit(10**6)
threading.stack_size(1 << 29)
order = json.loads(sys.stdin.read())
data = base64.b64decode(order["data"])

def say(**fields):
    print(json.dumps(fields), flush=True)

def main():
    import found_payloads
    from payload_reference import difference, reference_loads
    from result_replies import ResultReplies
    from solvarin_probe import plain_pickle
    from solvarin_host_client.direct_fleet import DirectLineClientError, DirectLineWorkerClient

    say(step="reader")
    try:
        plain_pickle.read(order["data"])
        say(reader="read")
    except Exception as error:
        say(reader="refused", cls=type(error).__name__, reader_message=str(error))
    say(step="client")
    replies = ResultReplies()
    replies.text = base64.b64encode(found_payloads.in_result(data)).decode()
    client = DirectLineWorkerClient(replies.url)
    try:
        made = client.get_result(1, timeout=60, group_name="G")
        client_value = made.attachment["value"]
        say(client="read")
    except DirectLineClientError as error:
        client_value = None
        say(client="refused", client_message=str(error))
    finally:
        client.close()
        replies.close()
    if order["back"] is None and order["expected"] != "same":
        return
    say(step="reference")
    from solvarin_client.experiment.result import Result
    try:
        reference = reference_loads(data)
    except Exception as error:
        say(reference="refused", reference_message=repr(error)[:300])
        return
    say(reference="read")
    say(step="client reference")
    try:
        # What the client must answer: Result.deserialize of what pickle.loads reads.
        client_reference = Result.deserialize(reference_loads(found_payloads.in_result(data)))
        say(client_reference="read")
    except Exception as error:
        client_reference = None
        say(client_reference="refused", client_reference_message=str(error)[:300])
    if client_value is not None and client_reference is not None:
        say(step="client compare")
        say(client_difference=difference(client_reference.attachment["value"], client_value))
    if order["back"] is None:
        return
    back = base64.b64decode(order["back"])
    say(step="marker", marker=found_payloads.MARKER in back)
    say(step="read back")
    value = pickle.loads(back)
    say(difference=difference(reference, value))
    say(step="addresses")
    words = []
    def arrays(x, seen):
        if id(x) in seen:
            return
        seen.add(id(x))
        if isinstance(x, np.ndarray):
            if x.dtype.hasobject:
                for item in x.ravel():
                    arrays(item, seen)
            else:
                raw = x.tobytes()
                words.extend(int.from_bytes(raw[i:i + 8], "little")
                             for i in range(0, len(raw) - 7, 8))
        elif isinstance(x, (list, tuple, set, frozenset)):
            for item in x:
                arrays(item, seen)
        elif isinstance(x, dict):
            for item in x.values():
                arrays(item, seen)
    arrays(value, set())
    # User-space heap and library addresses of x86-64 Linux, not in the payload's own bytes.
    found = [w for w in words if 0x5500_0000_0000 <= w < 0x8000_0000_0000
             and w.to_bytes(8, "little") not in data]
    say(addresses=len(found))

thread = threading.Thread(target=main)
thread.start()
thread.join()
say(step="done")
"""


def judge(build_dir, data, back, expected):
    """The judge's lines for one case, and the step it crashed in (None when it finished)."""
    done = subprocess.run([sys.executable, "-c", JUDGE], env=_env(build_dir), text=True,
                          input=json.dumps({"data": base64.b64encode(data).decode(),
                                            "back": back, "expected": expected}),
                          capture_output=True, timeout=600)
    lines = {}
    step = None
    for line in done.stdout.splitlines():
        if line.startswith("{"):
            fields = json.loads(line)
            step = fields.get("step", step)
            lines.update(fields)
    crashed = None if lines.get("step") == "done" else f"{step} (status {done.returncode}): " \
        f"{done.stderr.strip().splitlines()[-1:] if done.stderr.strip() else ''}"
    return lines, crashed


@pytest.mark.parametrize("name, data, expected", CASES, ids=[case[0] for case in CASES])
def test_an_adversarial_payload_is_refused_or_given_back_on_both_routes(server, build_dir, name,
                                                                        data, expected):
    server.ensure()
    assert server.upload(1, found_payloads.marker_upload())[0] == 200
    assert server.upload(1, pickle.dumps(0, 4))[0] == 200  # the markers' memory freed
    problems = []
    back = None
    try:
        code, detail = server.upload(2, data)
        if code == 200:
            got, back = server.get(2)
            if got != 200:
                problems.append(f"taken, then GET /get_result answered {got}: {back}")
                back = None
    except requests.RequestException as error:
        code, detail = None, None
        problems.append(f"the server died on the upload ({type(error).__name__})" if server.died()
                        else f"no answer ({type(error).__name__})")
    if code is not None:
        try:
            following = server.upload(3, pickle.dumps([1.5], 4), timeout=30)[0]
            if following != 200:
                problems.append(f"the next upload answered {following}")
        except requests.RequestException as error:
            problems.append("the server died after the case" if server.died()
                            else f"the server answers no more ({type(error).__name__})")
    lines, crashed = judge(build_dir, data, back, expected)
    if crashed:
        problems.append(f"the judge crashed at {crashed}")
    if code == 400:
        if lines.get("cls") != "UnpicklingError":
            problems.append(f"refused with {lines.get('cls')}: "
                            f"{lines.get('reader_message')!r:.200}")
        elif not detail.endswith(lines["reader_message"]):
            problems.append(f"the 400 does not give the reader's message: {detail[:200]}")
    elif code not in (200, None):
        problems.append(f"answered {code}: {str(detail)[:200]}")
    if expected == "refused" and code == 200:
        problems.append("taken, not refused")
    if expected == "same" and code == 400:
        problems.append(f"refused what pickle.loads reads: {detail[:200]}")
    if lines.get("marker"):
        problems.append("GET gave back the marker of an earlier upload")
    if lines.get("addresses"):
        problems.append(f"GET gave back {lines['addresses']} words that look like addresses")
    if lines.get("difference"):
        problems.append(f"GET gave back another value: {lines['difference']}")
    if back is not None and lines.get("reference") == "refused":
        problems.append(f"taken, while pickle.loads refuses it: {lines['reference_message']}")
    # The client's route: the value inside a Result map.
    client = lines.get("client")
    if expected == "refused" and client == "read":
        problems.append("the client took it")
    words = lines.get("client_message", "")
    if client == "refused" and "Failed to deserialize result data" not in words and \
            lines.get("client_reference") != "refused":
        problems.append(f"the client's Result refused what Result.deserialize of pickle.loads "
                        f"reads: {words[:200]}")
    if expected == "same" and client == "refused" and "Failed to deserialize result data" in words:
        problems.append(f"the client refused what pickle.loads reads: {words[:200]}")
    if lines.get("client_difference"):
        problems.append(f"the client read another value: {lines['client_difference']}")
    print(f"\n{name} ({len(data)} bytes): server {code}, client {client}")
    assert not problems, "\n".join(problems)


# --- what a refused payload leaves in the server --------------------------------------------

# The server, answering each line of its input with the blocks its interpreter holds and the
# objects its collector tracks, once the last request's own are freed and the collector has
# run; what the server prints meanwhile goes nowhere, so that no pipe fills.
COUNTING_SERVER = SERVER.replace("sys.stdin.read()\n", """import gc, os, time
sys.stdout = open(os.devnull, "w")
for _ in sys.stdin:
    time.sleep(0.3)
    gc.collect()
    print(f"held {sys.getallocatedblocks()} {len(gc.get_objects())}", file=sys.__stdout__,
          flush=True)
""")


def held(server):
    """(blocks, objects) the counting server holds."""
    server.process.stdin.write("\n")
    server.process.stdin.flush()
    for line in server.process.stdout:
        if line.startswith("held "):
            return tuple(int(n) for n in line.split()[1:])
    raise AssertionError("the server ended")


def cycle_streams():
    """The cycles through numpy's objects that a payload may drop, return, or make through a
    dtype's metadata (test_payload_nesting.py's)."""
    sys.path.insert(0, str(HERE.parent / "support"))
    from test_payload_nesting import CYCLE_STREAMS

    return {name: data for name, data, _ in CYCLE_STREAMS[:3]}


@pytest.fixture(scope="module")
def counting_server(build_dir):
    made = Server(build_dir, COUNTING_SERVER)
    made.ensure()
    yield made
    made.close()


@pytest.mark.parametrize("name", list(cycle_streams()))
def test_300_uploads_of_a_cycle_leave_nothing_in_the_server(counting_server, name):
    data = cycle_streams()[name]
    for _ in range(300):  # the server's own caches filled first
        counting_server.upload(1, data)
    rounds, codes = [], set()
    for _ in range(2):  # the fewer of two rounds: a leak grows in each
        before = held(counting_server)
        codes |= {counting_server.upload(1, data)[0] for _ in range(300)}
        rounds.append([after - was for after, was in zip(held(counting_server), before)])
    blocks, objects = min(r[0] for r in rounds), min(r[1] for r in rounds)
    # A cycle left behind holds a few blocks and one or two tracked objects an upload.
    assert objects < 50 and blocks < 300, f"300 uploads left {rounds} more (blocks, objects)"
    assert codes == {400}


# --- numpy's first use, from many threads at once --------------------------------------------

# Eight numpy values, pickled here: the child that reads them imports numpy only through the
# reader.
def race_texts():
    import numpy as np

    values = (np.arange(8.0), np.dtype("f4"), np.float64(1.5), np.zeros((2, 2), "i2"),
              np.array(["a"]), np.dtype([("a", "u1")]), np.int8(3), np.ones(3, "c8"))
    return [base64.b64encode(pickle.dumps(value, 4)).decode() for value in values]


RACE_READS = r"""
import json, sys, threading
from solvarin_probe import plain_pickle

texts = json.loads(sys.argv[1])
barrier = threading.Barrier(len(texts))
done = []

def read(text):
    barrier.wait()
    done.append(type(plain_pickle.read(text)[0]).__name__)

threads = [threading.Thread(target=read, args=(text,)) for text in texts]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(len(done))
"""

RACE_UPLOADS = r"""
import json, subprocess, sys, threading
import requests
from test_reader_adversarial import listening_port
server = subprocess.Popen([sys.executable, "-c", sys.argv[1]], text=True, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE)
port = listening_port(server.stdout)
import socket, time
while True:
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        break
    except OSError:
        time.sleep(0.01)
texts = json.loads(sys.argv[2])
barrier = threading.Barrier(len(texts))
codes = []

def upload(run, text):
    body = {"group_name": "G", "direct_exp_id": run, "status": "RUNNING", "result": text}
    barrier.wait()
    try:
        codes.append(requests.post(f"http://127.0.0.1:{port}/upload_result", json=body,
                                   timeout=30).status_code)
    except requests.RequestException as error:
        codes.append(type(error).__name__)

threads = [threading.Thread(target=upload, args=(run, text)) for run, text in
           enumerate(texts)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
server.kill()
print(json.dumps(codes))
"""

# Runs of each route: a fresh process costs a fraction of a second, a fresh server more.
RACE_RUNS = {"8 threads of a fresh process": 20, "a fresh server's first 8 uploads": 3}


@pytest.mark.parametrize("route", ["8 threads of a fresh process", "a fresh server's first 8 uploads"])
def test_numpy_values_read_at_once_from_a_fresh_process_all_answer(build_dir, route):
    """Each run a fresh process: its first numpy reads, at once, all answer within 30 s."""
    failed = []
    texts = json.dumps(race_texts())
    runs = int(os.environ.get("SOLVARIN_RACE_RUNS", RACE_RUNS[route]))
    for run in range(runs):
        command = [sys.executable, "-c", RACE_READS, texts] if route.startswith("8") else \
            [sys.executable, "-c", RACE_UPLOADS, SERVER, texts]
        try:
            done = subprocess.run(command, env=_env(build_dir), text=True, capture_output=True,
                                  timeout=30 if route.startswith("8") else 60)
        except subprocess.TimeoutExpired:
            failed.append(f"run {run}: no answer within the bound")
            continue
        out = done.stdout.strip().splitlines()[-1:] or [done.stderr[-300:]]
        if route.startswith("8") and out != ["8"]:
            failed.append(f"run {run}: {out}")
        if not route.startswith("8") and (not out[0].startswith("[") or
                                           json.loads(out[0]) != [200] * 8):
            failed.append(f"run {run}: {out}")
    assert not failed, f"{len(failed)} of {runs} runs failed:\n" + "\n".join(failed)
