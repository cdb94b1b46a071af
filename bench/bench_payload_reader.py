"""The direct line's payload reader on both of its routes against the standard library's
unpickler reading the same ordinary data.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_payload_reader.py

Ordinary results as a host uploads them (pickle's default protocol, Base64 text): lists of
10^5 ints, of 10^5 floats, of 10^5 records ({"shot", "state", "p"}) and of 10^5 short texts, a
dict of 10^5 int keys to floats, and a real Result of 10^5 steps (a float field and a complex
field).
  server: the upload route of a DirectLineServer (its endpoint called with the request's
          model, the Base64 text decoded and read; the experiment store is handed the value
          and does nothing else, and the value is taken back out of it, so that it is freed
          outside the timed calls as the peer's is) against pickle.loads;
  client: DirectLineWorkerClient.get_result of a reply that carries the Result map (the
          lists in its attachment), over a stand-in session that hands the reply over
          without HTTP, against pickle.loads and Result.deserialize.
Every side decodes the Base64 text with the one decoder the routes use (the toolkit's,
through its test module), so that the ratios compare the readers: Python's own
base64.b64decode takes 2.5 times as long as the reading of a real Result.
Both sides must give equal values (type for type, tests/tools/payload_reference.py).

The cost of each route against pickle.loads of the same data, best of 5 alternating rounds, for one build or for several side by side (the path names are the table's rows):

    /usr/bin/python3 bench/bench_payload_reader.py --costs [BUILD_DIR ...]
"""
import base64
import io
import json
import os
import pickle
import subprocess
import sys
import time
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

sys.path.insert(0, str(harness.ROOT / "tests" / "tools"))
sys.path.insert(1, str(harness.BUILD / "test_python"))  # the toolkit's test module

ROWS = harness.size(100_000, 1_000)
PYTHON = "/usr/bin/python3"


def ordinary_values():
    """(name, value) of the ordinary data of the server's paths."""
    import numpy as np

    from solvarin_client.experiment.result import Result

    rng = np.random.default_rng(5)
    real = Result(False, True, 0, 0, {"amp": rng.random(ROWS),
                                      "iq": rng.random(ROWS) + 1j * rng.random(ROWS)}, [ROWS])
    return [("10^5 ints", list(range(10**6, 10**6 + ROWS))),
            ("10^5 floats", [i * 0.25 + 0.1 for i in range(ROWS)]),
            ("10^5 records", [{"shot": i, "state": i % 2, "p": 0.5} for i in range(ROWS)]),
            ("a dict of 10^5 int keys", {i: i * 0.5 for i in range(ROWS)}),
            ("10^5 short texts", [f"q{i % 97}-{i}" for i in range(ROWS)]),
            ("a real Result", real.serialize())]


def result_maps():
    """(name, Result map) of the client's paths: the real Result, and Results carrying the
    lists in their attachment."""
    import numpy as np

    from solvarin_client.experiment.result import Result

    maps = []
    for name, value in ordinary_values():
        if name == "a real Result":
            maps.append((name, value))
            continue
        made = Result(False, True, 0, 0, {"amp": np.arange(4.0)}, [4])
        made.attachment["rows"] = value
        maps.append((f"{name} in a Result's attachment", made.serialize()))
    return maps


def server_route():
    """decode(text): the value the upload route's store was handed."""
    from solvarin_host_client.server import direct_line

    class Store:
        def __init__(self, group_name):
            self.value = None

        def add_result(self, direct_exp_id, result, status, message=""):
            self.value = result

        def set_status(self, *args):
            pass

    made = {}
    direct_line.uvicorn = types.SimpleNamespace(run=lambda app, **options: made.update(app=app))
    stores = []
    direct_line.DirectLineManager = lambda group: stores.append(Store(group)) or stores[-1]
    direct_line.DirectLineServer("bench", "G", dl_server="127.0.0.1", dl_port=1).start_server()
    upload = {route.path: route.endpoint for route in made["app"].routes}["/upload_result"]
    model = direct_line.UploadResultRequest

    def decode(text):
        upload(request=model(group_name="G", direct_exp_id=1, result=text, status="RUNNING"))
        # Taken out of the store, so that the value is freed where the peer's is, outside the
        # timed calls, and not by the next upload's assignment inside one.
        store = stores[-1]
        value, store.value = store.value, None
        return value

    return decode


class _Reply:
    status_code = 200

    def __init__(self, body):
        self.body = body

    def json(self):
        return self.body

    def raise_for_status(self):
        pass


def client_route():
    """read(text): the Result DirectLineWorkerClient.get_result makes of a reply of `text`."""
    from solvarin_host_client.direct_fleet import DirectLineWorkerClient

    body = {"status": "COMPLETE", "result": None}
    session = types.SimpleNamespace(get=lambda url, params=None, timeout=None: _Reply(body),
                                    close=lambda: None)
    client = DirectLineWorkerClient("http://127.0.0.1:1")
    client._get_session = lambda: session

    def read(text):
        body["result"] = text
        return client.get_result(1, timeout=30, group_name="G")

    return read


def bytes_of(text):
    """The Base64 text decoded as the routes decode it."""
    from solvarin_probe import toolkit

    return toolkit.decode_base64(text)


def plain_loads(text):
    return pickle.loads(bytes_of(text))


def plain_result(text):
    from solvarin_client.experiment.result import Result

    return Result.deserialize(pickle.loads(bytes_of(text)))


def same_value(a, b):
    from payload_reference import difference

    found = difference(b, a)
    assert found is None, found


def same_result(a, b):
    same_value(a.serialize(), b.serialize())
    same_value(a.attachment, b.attachment)


def encoded(value):
    """The Base64 text of the pickle a host uploads."""
    return base64.b64encode(pickle.dumps(value)).decode()


def build():
    real_stdout = sys.stdout
    sys.stdout = io.StringIO()  # the client's result lines
    bench = harness.Bench(__file__)
    bench.cleanup(lambda: setattr(sys, "stdout", real_stdout))
    decode, read = server_route(), client_route()
    for name, value in ordinary_values():
        text = encoded(value)
        bench.path(f"server: {name}", lambda t=text: decode(t), lambda t=text: plain_loads(t),
                   check=same_value, sense=harness.OURS_PER_PEER,
                   peer_label="the same Base64 decoding, pickle.loads")
    for name, value in result_maps():
        text = encoded(value)
        bench.path(f"client: {name}", lambda t=text: read(t), lambda t=text: plain_result(t),
                   check=same_result, sense=harness.OURS_PER_PEER,
                   peer_label="the same Base64 decoding, pickle.loads, Result.deserialize")
    return bench


# --- the costs against a bare pickle.loads --------------------------------------------------------

def best_of_alternating(ours, peer, rounds=5):
    best_ours = best_peer = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, harness.timed_clean(ours)[0])
        best_peer = min(best_peer, harness.timed_clean(peer)[0])
    return best_ours, best_peer


def costs():
    """{row: ratio} of each route's time against pickle.loads of the same text (decoded as
    the routes decode it; the client's also against pickle.loads and Result.deserialize),
    best of 5 alternating rounds."""
    real_stdout = sys.stdout
    sys.stdout = io.StringIO()
    try:
        decode, read = server_route(), client_route()
        rows = {}
        for name, value in ordinary_values():
            text = encoded(value)
            ours, bare = best_of_alternating(lambda: decode(text), lambda: plain_loads(text))
            rows[f"server: {name} / pickle.loads"] = ours / bare
        for name, value in result_maps():
            text = encoded(value)
            ours, bare = best_of_alternating(lambda: read(text), lambda: plain_loads(text))
            rows[f"client: {name} / pickle.loads"] = ours / bare
            ours, plain = best_of_alternating(lambda: read(text), lambda: plain_result(text))
            rows[f"client: {name} / + Result.deserialize"] = ours / plain
    finally:
        sys.stdout = real_stdout
    return rows


def print_costs(builds):
    """Runs `costs` against each build in a child of its own and prints them side by side."""
    columns = []
    for build in builds:
        env = dict(os.environ, SOLVARIN_BUILD_DIR=str(Path(build).resolve()))
        done = subprocess.run([PYTHON, __file__, "--costs-json"], env=env, capture_output=True,
                              text=True, timeout=1800)
        if done.returncode != 0:
            raise SystemExit(f"{build}: {done.stderr.strip()[-2000:]}")
        columns.append(json.loads(done.stdout.strip().splitlines()[-1]))
    width = max(len(row) for row in columns[0])
    print(f"{'route / peer, best of 5 alternating rounds':{width}}  " +
          "  ".join(f"{Path(b).resolve().parent.name + '/' + Path(b).name:>18}" for b in builds))
    for row in columns[0]:
        print(f"{row:{width}}  " + "  ".join(f"{column.get(row, float('nan')):>18.2f}"
                                             for column in columns))
    print(f"(measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, load average "
          f"{os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    if "--costs-json" in sys.argv:
        print(json.dumps(costs()))
    elif "--costs" in sys.argv:
        given = sys.argv[sys.argv.index("--costs") + 1:]
        print_costs(given or [str(harness.BUILD)])
    else:
        harness.main(build)
