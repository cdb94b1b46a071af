"""Payloads that build far more than their size, in the classes the direct line's reader met:
constructors without their data argument, containers and dtypes repeated through the memo
and handed to calls, copying constructors over views, tuples nested deeper than C's hash
recursion survives, and shared references that the client's Result expands. Each is a
(name, pickle bytes, route) triple; route "both", or "client" for those that only the
client's Result.deserialize expands."""
import pickle
import struct

MULTIARRAY = b"cnumpy.core.multiarray\n"


def _text(value):
    data = value.encode()
    return b"X" + struct.pack("<I", len(data)) + data


def _bytes(data):
    return (b"C" + bytes([len(data)]) if len(data) < 256 else b"B" + struct.pack("<I", len(data))) + data


def _get(index):
    return b"j" + struct.pack("<I", index)


def _put(index):
    return b"r" + struct.pack("<I", index)


def _int(n):
    return b"J" + struct.pack("<i", n)


def _dtype(code):
    return b"cnumpy\ndtype\n" + _text(code) + b"\x89\x88\x87R"


def scalar_without_data(code):
    """numpy.core.multiarray.scalar(dtype(code)): numpy makes a zeroed item of its own."""
    return b"\x80\x02" + MULTIARRAY + b"scalar\n" + _dtype(code) + b"\x85R."


def scalars_of_one_dtype(code, times, data=b""):
    """One dtype, then `times` scalars of it through memo GETs, kept in a list."""
    out = b"\x80\x02" + _dtype(code) + _put(0) + b"0"
    out += MULTIARRAY + b"scalar\n" + _put(1) + b"0"
    if data:
        out += _bytes(data) + _put(2) + b"0"
    out += b"]("
    for _ in range(times):
        out += _get(1) + _get(0) + (_get(2) + b"\x86" if data else b"\x85") + b"R"
    return out + b"e."


def sets_of_one_container(kind, items, times, keep):
    """set() of one container of `items` ints `times` over, each kept or popped."""
    if kind == "list":
        made = b"](" + b"".join(_int(i) for i in range(items)) + b"e"
    else:
        made = b"}(" + b"".join(_int(i) + b"N" for i in range(items)) + b"u"
    out = b"\x80\x02" + made + _put(0) + b"0cbuiltins\nset\n" + _put(1) + b"0"
    call = _get(1) + _get(0) + b"\x85R"
    if keep:
        return out + b"](" + call * times + b"e."
    return out + (call + b"0") * times + b"N."


def bytearrays_over_a_view(size, times):
    """One array of `size` bytes of stride 0 over one byte (ndarray(shape, "u1", buffer, 0,
    (0,))), then bytearray() of it `times` over: each copies it whole."""
    data = (b"\x80\x02cnumpy\nndarray\n(" + _int(size) + b"\x85" + _text("u1") + _bytes(b"\x00") +
            _int(0) + b"K\x00\x85tR" + _put(0) + b"0cbuiltins\nbytearray\n" + _put(1) + b"0](")
    return data + (_get(1) + _get(0) + b"\x85R") * times + b"e."


def nested_tuples(depth, under):
    """A tuple nested `depth` deep as a dict key, or inside set() / frozenset()."""
    inner = b"K\x01" + b"\x85" * depth
    if under == "dict key":
        return b"\x80\x02}" + inner + b"K\x02s."
    return b"\x80\x02cbuiltins\n" + under.encode() + b"\n]" + inner + b"a\x85R."


def shared_rows(rows, width):
    """A result map whose column is `rows` references to one row of `width` floats."""
    row = list(map(float, range(width)))
    column = [row] * rows
    return pickle.dumps(result_map({"amp": column}, rows, {}), 4)


def shared_attachment(refs, width):
    """A result map whose attachment holds `refs` references to one list of `width` ints."""
    item = list(range(width))
    return pickle.dumps(result_map({}, 0, {"a": [item] * refs}), 4)


def result_map(data, rows, attachment):
    return {"format": "vqres", "version": 1, "complete": False, "final": True, "chunk_id": 0,
            "item_id_start": 0, "item_id_end": rows, "dims": [rows] if data else [],
            "attachment": attachment, "data": data}


def found():
    cases = [
        ("scalar of V 2**30 without data", scalar_without_data("V1073741824"), "both"),
        ("scalar of S 2**30 without data", scalar_without_data("S1073741824"), "both"),
        ("scalar of U 2**28 without data", scalar_without_data("U268435456"), "both"),
        ("scalar of (2**30,)u1 without data", scalar_without_data("(1073741824,)u1"), "both"),
        ("scalar of (1024,1024)V1024 without data", scalar_without_data("(1024,1024)V1024"), "both"),
        ("1,500 scalars of one V 2**20 dtype", scalars_of_one_dtype("V1048576", 1500), "both"),
        ("2,000 scalars of V500000 over one 500 KB bytes",
         scalars_of_one_dtype("V500000", 2000, b"\x01" * 500_000), "both"),
        ("300 sets of one list of 65,536 ints, kept", sets_of_one_container("list", 65536, 300, True),
         "both"),
        ("40,000 sets of one list of 65,536 ints, popped",
         sets_of_one_container("list", 65536, 40_000, False), "both"),
        ("40,000 sets of one dict of 65,536 ints, popped",
         sets_of_one_container("dict", 65536, 40_000, False), "both"),
        ("900 bytearrays of a zero-stride array of 10**6 bytes", bytearrays_over_a_view(10**6, 900),
         "both"),
    ]
    for depth in (150_000, 200_000, 300_000, 900_000):
        for under in ("dict key", "set", "frozenset"):
            cases.append((f"a tuple {depth} deep as {under}", nested_tuples(depth, under), "both"))
    cases.append(("a column of 50,000 references to one row of 2,000 floats",
                  shared_rows(50_000, 2_000), "both"))
    cases.append(("an attachment of 200,000 references to one list of 1,000 ints",
                  shared_attachment(200_000, 1_000), "both"))
    return cases


# --- one case in this process -----------------------------------------------------------------

def server_route():
    """decode(text) through a DirectLineServer's /upload_result, then /get_result:
    ("refused", detail) or ("accepted", what came back)."""
    import base64
    import types

    from solvarin_host_client.server import direct_line

    made = {}
    direct_line.uvicorn = types.SimpleNamespace(run=lambda app, **options: made.update(app=app))
    direct_line.DirectLineServer("dl", "G", dl_server="127.0.0.1", dl_port=1).start_server()
    routes = {route.path: route.endpoint for route in made["app"].routes}

    def decode(text):
        request = direct_line.UploadResultRequest(group_name="G", direct_exp_id=1, result=text,
                                                  status="RUNNING")
        try:
            routes["/upload_result"](request=request)
            record = routes["/get_result"](direct_exp_id=1, group_name="G")
        except direct_line.HTTPException as error:
            return "refused", f"{error.status_code} {error.detail}"
        return "accepted", type(pickle.loads(base64.b64decode(record.result))).__name__

    return decode


class _Answer:
    status_code = 200

    def __init__(self, text):
        self.text = text

    def json(self):
        return {"status": "COMPLETE", "result": self.text}

    def raise_for_status(self):
        pass


class _Session:
    """A stand-in for the client's HTTP session: /get_result answers one payload."""

    def __init__(self):
        self.text = None

    def get(self, url, params=None, timeout=None):
        return _Answer(self.text)

    def close(self):
        pass


def client_route():
    """decode(text) through DirectLineWorkerClient.get_result over a stand-in session."""
    from solvarin_host_client.direct_fleet import DirectLineClientError, DirectLineWorkerClient

    session = _Session()
    client = DirectLineWorkerClient("http://127.0.0.1:1")
    client._get_session = lambda: session

    def decode(text):
        session.text = text
        try:
            # A payload of None is waited for again: the time-out ends the wait.
            return "accepted", type(client.get_result(1, timeout=1, group_name="G")).__name__
        except DirectLineClientError as error:
            return "refused", str(error)

    return decode


def peak_and_resident():
    with open("/proc/self/status") as file:
        text = file.read()
    return [int(text.split(field + ":")[1].split()[0]) << 10 for field in ("VmHWM", "VmRSS")]


def run_one(index, route):
    """Runs case `index` through `route` in this process; prints one JSON line."""
    import base64
    import contextlib
    import io
    import json
    import resource
    import time

    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    name, data, _ = found()[index]
    decode = server_route() if route == "server" else client_route()
    text = base64.b64encode(data).decode()
    with contextlib.redirect_stdout(io.StringIO()):
        decode(base64.b64encode(pickle.dumps(1.5)).decode())  # the first use, not measured
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        resident = peak_and_resident()[1]
        started = time.monotonic()
        try:
            outcome, detail = decode(text)
        except MemoryError:
            outcome, detail = "MemoryError", ""
        seconds = time.monotonic() - started
    grown = peak_and_resident()[0] - resident
    print(json.dumps({"name": name, "route": route, "size": len(data), "outcome": outcome,
                      "detail": detail[-160:], "grown": grown, "seconds": seconds}))


if __name__ == "__main__":
    import sys

    run_one(int(sys.argv[1]), sys.argv[2])
