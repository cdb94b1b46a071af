"""DeviceConsole against a scripted TCP peer on 127.0.0.1."""
import json
import socket
import struct
import sys
import threading
import time

import pytest

from solvarin_client.com import device_console
from solvarin_client.com.device_console import DeviceConsole

TIMEOUT_TEXT = "Timeout while communicating with Cloud Server."
EMPTY_TEXT = "Received response from cloud server failed."


class Peer:
    """A host client stand-in: answers the authentication, records every command and
    answers it through `respond(msg)` (bytes, a list of byte chunks sent apart, or None).

    `auth_reply` is the bytes of the authentication reply, None for none, or a function of
    the connection's index giving either. With `stall`, nothing is read after it."""

    def __init__(self, auth_reply=b'{"status": "0"}', stall=False):
        self.auth_reply = auth_reply
        self.stall = stall
        self._closing = threading.Event()
        self.respond = None
        self.first_reads = []
        self.messages = []
        self.closed = []
        self.conns = []
        self._server = socket.create_server(("127.0.0.1", 0))
        self.port = self._server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            self.conns.append(conn)
            self.closed.append(threading.Event())
            threading.Thread(target=self._serve, args=(conn, len(self.conns) - 1),
                             daemon=True).start()

    def _serve(self, conn, index):
        try:
            self.first_reads.append(conn.recv(65536))
            auth_reply = self.auth_reply(index) if callable(self.auth_reply) else self.auth_reply
            if auth_reply is not None:
                conn.sendall(auth_reply)
            if self.stall:
                self._closing.wait()
            buffer, decoder = "", json.JSONDecoder()
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                buffer += data.decode()
                while buffer.strip():
                    try:
                        msg, end = decoder.raw_decode(buffer.lstrip())
                    except ValueError:
                        break
                    buffer = buffer.lstrip()[end:]
                    self.messages.append(msg)
                    reply = self.respond(msg) if self.respond else None
                    for chunk in (reply if isinstance(reply, list) else [reply] if reply else []):
                        conn.sendall(chunk)
                        time.sleep(0.05)
        except OSError:
            pass
        finally:
            self.closed[index].set()

    def wait_for(self, predicate, timeout=3.0):
        end = time.time() + timeout
        while time.time() < end:
            if predicate():
                return True
            time.sleep(0.01)
        return False

    def close(self):
        # Shut down first: a close alone does not wake a thread blocked on the socket.
        self._closing.set()
        for sock in [self._server] + self.conns:
            for end in (lambda: sock.shutdown(socket.SHUT_RDWR), sock.close):
                try:
                    end()
                except OSError:
                    pass


def reply(cmd_id, status="0", **extra):
    return json.dumps({"command_id": cmd_id, "status": status, **extra}).encode()


def listeners():
    return [t for t in threading.enumerate() if t.name.endswith("(listen)") and t.is_alive()]


@pytest.fixture
def token(fresh_home):
    (fresh_home / "solvarin_kx").mkdir(exist_ok=True)
    (fresh_home / "solvarin_kx" / "user_token").write_text("tok")
    return "tok"


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.close()


@pytest.fixture
def fast_sleep(monkeypatch):
    """Pauses shortened to a few ms; records what was asked for."""
    asked = []
    real = time.sleep

    def sleep(seconds):
        asked.append(seconds)
        real(min(seconds, 0.005))

    monkeypatch.setattr(time, "sleep", sleep)
    return asked


@pytest.fixture
def connected(console):
    assert console.connect()
    return console


def park(dc):
    """Retires a console: a closed stand-in takes `sock`, so a listener or a reconnect still
    running sees that its connection is no longer current and ends; the real one is closed."""
    parked = socket.socket()
    parked.close()
    old, dc.sock = dc.sock, parked
    if old is not None:
        try:
            old.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        old.close()


@pytest.fixture
def console(token, peer):
    dc = DeviceConsole("127.0.0.1", peer.port)
    yield dc
    park(dc)


def test_construction_reads_the_token_and_does_not_connect(token, peer):
    dc = DeviceConsole("127.0.0.1", peer.port)
    assert (dc.host, dc.port, dc.token, dc.sock, dc.pending, dc.running) == \
        ("127.0.0.1", peer.port, "tok", None, {}, False)
    assert type(dc.lock) is type(threading.Lock())
    assert peer.conns == []


def test_connect_authenticates_and_sets_keep_alive(console, peer):
    assert console.connect() is True
    assert peer.wait_for(lambda: peer.first_reads)
    assert peer.first_reads[0] == b'{"type": "client", "token": "tok"}'
    assert console.running is True
    sock = console.sock
    assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) == 1
    if hasattr(socket, "TCP_KEEPIDLE"):
        assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE) == 60
        assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL) == 30
    # Connected: no new traffic.
    assert console.connect() is True
    assert len(peer.conns) == 1


@pytest.mark.parametrize("auth_reply", [
    b'{"status": 0}', b'{}', b'{"msg": "x"}', b'{"status": "1"}', b'[1]', b'not json',
    b'\xff\xfe{}',
])
def test_a_refused_authentication_answers_false(token, auth_reply):
    p = Peer(auth_reply=auth_reply)
    try:
        dc = DeviceConsole("127.0.0.1", p.port)
        assert dc.connect() is False
        assert dc.sock is None
        assert p.wait_for(lambda: p.closed and p.closed[0].is_set())
    finally:
        p.close()


def test_connect_to_nothing_answers_false(token):
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()
    dc = DeviceConsole("127.0.0.1", port)
    assert dc.connect() is False and dc.sock is None


def test_query_sends_the_command_and_takes_replies_sent_together(console, peer):
    peer.respond = lambda msg: reply(msg["command_id"], "2") + reply(msg["command_id"], result=[])
    assert console.connect()
    before = time.time_ns()
    assert console.socket_query_devices_by_group("G") == []
    msg = peer.messages[0]
    assert list(msg) == ["command_id", "type", "payload", "token", "timestamp", "group_name"]
    assert msg["type"] == "query" and msg["token"] == "tok" and msg["group_name"] == "G"
    assert msg["payload"] == {"query_type": "group", "group": "G"}
    assert isinstance(msg["timestamp"], int) and msg["timestamp"] >= before
    assert len(msg["command_id"]) == 36 and msg["command_id"].count("-") == 4
    entry = console.get_status(msg["command_id"])
    assert entry["status"] == "0" and entry["result"] == [] and entry["msg"] is None
    assert isinstance(entry["timestamp"], float)


def test_a_reply_split_across_reads_is_filed(console, peer):
    def split(msg):
        text = reply(msg["command_id"], result={"k": "a}b\"{"})
        return [text[:7], text[7:]]
    peer.respond = split
    assert console.connect()
    cid = console.send_command("snapshot", {"sn": 1}, "G")
    assert console.wait_result(cid, timeout=3) == {"k": "a}b\"{"}


def test_bytes_after_the_authentication_reply_reach_the_listener(token):
    p = Peer(auth_reply=b'{"status": "0"}' + reply("early", result=5))
    try:
        dc = DeviceConsole("127.0.0.1", p.port)
        dc.pending["early"] = {"status": "sent"}
        assert dc.connect()
        assert dc.wait_result("early", timeout=3) == 5
    finally:
        p.close()


@pytest.mark.parametrize("answer, outcome", [
    ({"status": "0", "result": [1, 2]}, [1, 2]),
    ({"status": "0"}, None),
    ({"status": "1", "msg": "busy"}, RuntimeError("busy")),
    ({"status": "1"}, RuntimeError("None")),
])
def test_wait_result(console, peer, answer, outcome):
    peer.respond = lambda msg: json.dumps({"command_id": msg["command_id"], **answer}).encode()
    assert console.connect()
    cid = console.send_command("scan", {}, "G")
    if isinstance(outcome, Exception):
        with pytest.raises(RuntimeError) as err:
            console.wait_result(cid, timeout=3)
        assert str(err.value) == str(outcome)
    else:
        assert console.wait_result(cid, timeout=3) == outcome
        # The entry stays: asking again answers at once.
        assert console.wait_result(cid, timeout=0.05) == outcome


def test_a_time_out_drops_the_connection_and_its_listener(console, peer, fast_sleep):
    old = set(listeners())
    assert console.connect()
    assert peer.wait_for(lambda: len(set(listeners()) - old) == 1)
    before = set(listeners()) - old
    cid = console.send_command("scan", {}, "G")
    with pytest.raises(RuntimeError, match="^" + TIMEOUT_TEXT + "$"):
        console.wait_result(cid, timeout=0.3)
    assert console.sock is None
    assert peer.closed[0].wait(1)
    assert peer.wait_for(lambda: not (before & set(listeners())), timeout=1)
    assert console.get_status(cid)["status"] == "sent"
    # The next command connects afresh.
    peer.respond = lambda msg: reply(msg["command_id"], result="ok")
    assert console.socket_scan_devices("G") == "ok"
    assert len(peer.conns) == 2
    assert len(console.pending) == 2


@pytest.mark.parametrize("timeout", [1, 0, -1])
def test_wait_result_for_an_unknown_id(connected, timeout):
    sock = connected.sock
    with pytest.raises(KeyError) as err:
        connected.wait_result("nope", timeout=timeout)
    assert err.value.args == ("nope",)
    assert connected.sock is sock


def test_a_reply_for_no_pending_command_changes_nothing(console, peer):
    peer.respond = lambda msg: reply("other", result=1) + reply(msg["command_id"], result=2)
    assert console.connect()
    cid = console.send_command("scan", {}, "G")
    assert console.wait_result(cid, timeout=3) == 2
    assert list(console.pending) == [cid]


def test_a_broken_stream_reconnects(console, peer):
    peer.respond = lambda msg: b"[1, 2]"
    old = set(listeners())
    assert console.connect()
    console.send_command("scan", {}, "G")
    assert peer.wait_for(lambda: len(peer.conns) == 2 and len(peer.first_reads) == 2)
    assert peer.closed[0].wait(1)
    assert peer.first_reads[1] == b'{"type": "client", "token": "tok"}'
    assert peer.wait_for(lambda: len(set(listeners()) - old) == 1)


def test_the_peer_closing_ends_the_listener_without_reconnect(console, peer):
    old = set(listeners())
    assert console.connect()
    assert peer.wait_for(lambda: len(set(listeners()) - old) == 1)
    peer.conns[0].shutdown(socket.SHUT_RDWR)
    assert peer.wait_for(lambda: not (set(listeners()) - old))
    time.sleep(0.1)
    assert len(peer.conns) == 1
    assert console.sock is not None and console.running is True


def test_send_without_a_connection_connects_between_attempts(console, peer, fast_sleep, capsys):
    peer.respond = lambda msg: reply(msg["command_id"], result=1)
    cid = console.send_command("scan", {}, "G")
    assert capsys.readouterr().out == (
        "Connect to device registry cloud service failed (not connected), retrying...\n")
    assert fast_sleep[:1] == [2.0]
    assert console.wait_result(cid, timeout=3) == 1


def test_ten_failed_writes_raise(token, fast_sleep, capsys):
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()
    dc = DeviceConsole("127.0.0.1", port)
    with pytest.raises(ConnectionError, match="^Connect to device registry cloud service failed.$"):
        dc.send_command("scan", {}, "G")
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 10 and all(line.endswith("), retrying...") for line in lines)
    assert fast_sleep.count(2.0) == 10
    [entry] = dc.pending.values()
    assert entry == {"status": "sent"}


# ---- several threads ------------------------------------------------------------------

def test_a_writers_connection_survives_the_listeners_reconnect(token, monkeypatch):
    # Connection 0 works; 1 (the listener's first reconnect attempt) is refused; 2 works.
    p = Peer(auth_reply=lambda index: b'{"status": "1"}' if index == 1 else b'{"status": "0"}')
    p.respond = lambda msg: reply(msg["command_id"], result=msg["type"])
    paused = threading.Event()
    real = time.sleep

    def sleep(seconds):
        # The listener's pause between attempts outlasts the writer's whole command.
        real(0.5 if seconds == 1.0 else 0.005)
        if seconds == 1.0:
            paused.set()

    monkeypatch.setattr(time, "sleep", sleep)
    dc = DeviceConsole("127.0.0.1", p.port)
    try:
        assert dc.connect()
        p.conns[0].sendall(b"[1]")
        assert p.wait_for(lambda: len(p.closed) > 1 and p.closed[1].is_set())
        assert dc.socket_scan_devices("G") == "scan"
        writers = dc.sock
        assert paused.wait(2)
        real(0.2)  # the listener's next pass
        assert dc.sock is writers and len(p.conns) == 3 and not p.closed[2].is_set()
        assert dc.socket_scan_devices("G") == "scan"
    finally:
        park(dc)
        p.close()


def test_a_time_out_keeps_its_deadline_while_a_reconnect_waits(token, fast_sleep):
    # The listener's reconnect meets a peer that never answers the authentication.
    p = Peer(auth_reply=lambda index: None if index == 1 else b'{"status": "0"}')
    dc = DeviceConsole("127.0.0.1", p.port)
    try:
        assert dc.connect()
        cid = dc.send_command("scan", {}, "G")
        p.conns[0].sendall(b"[1]")
        assert p.wait_for(lambda: len(p.first_reads) == 2)
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="^" + TIMEOUT_TEXT + "$"):
            dc.wait_result(cid, timeout=0.3)
        # Not held by the reconnect's wait for the authentication, which gives up after 10 s.
        assert time.monotonic() - start < 5
    finally:
        park(dc)
        p.close()


def test_a_listener_whose_connection_is_gone_ends_without_connecting(console, peer, monkeypatch):
    started_late = []

    class Deferred(threading.Thread):
        def start(self):
            if self.name.endswith("(listen)"):
                started_late.append(self)
            else:  # the peer's own threads
                super().start()

    with monkeypatch.context() as patch:
        patch.setattr(threading, "Thread", Deferred)
        assert console.connect()
    cid = console.send_command("scan", {}, "G")
    with pytest.raises(RuntimeError, match="^" + TIMEOUT_TEXT + "$"):
        console.wait_result(cid, timeout=0.1)
    [listener] = started_late
    threading.Thread.start(listener)
    listener.join(1)
    assert not listener.is_alive()
    assert console.sock is None and len(peer.conns) == 1


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="struct timeval layout")
def test_a_peer_that_stops_reading_cannot_stall_the_polls(token, fast_sleep, monkeypatch, capsys):
    p = Peer(stall=True)
    real_create = socket.create_connection

    class ShortSendTimeout(socket.socket):
        def setsockopt(self, level, option, value):
            if option == socket.SO_SNDTIMEO:
                value = struct.pack("ll", 0, 200_000)
            super().setsockopt(level, option, value)

    monkeypatch.setattr(socket, "create_connection",
                        lambda *a, **k: ShortSendTimeout(fileno=real_create(*a, **k).detach()))
    dc = DeviceConsole("127.0.0.1", p.port)
    outcome = {}

    def big_command():
        try:
            dc.send_command("scan", {"blob": "x" * (32 << 20)}, "G")
        except ConnectionError as error:
            outcome["writer"] = str(error)

    def poll(cid):
        try:
            dc.wait_result(cid, timeout=0.3)
        except RuntimeError as error:
            outcome["poll"] = str(error)

    try:
        assert dc.connect()
        small = dc.send_command("scan", {}, "G")
        writer = threading.Thread(target=big_command, daemon=True)
        writer.start()
        time.sleep(0.1)  # the writer now holds `lock`, blocked in its write
        poller = threading.Thread(target=poll, args=(small,), daemon=True)
        poller.start()
        poller.join(3)
        assert outcome.get("poll") == TIMEOUT_TEXT
    finally:
        park(dc)
        p.close()
    writer.join(5)
    assert outcome.get("writer") == "Connect to device registry cloud service failed."


def test_commands_from_several_threads(connected, peer):
    peer.respond = lambda msg: reply(msg["command_id"], result=msg["payload"]["sn"])
    results = {}

    def run(index):
        results[index] = connected.socket_query_devices_by_sn("S%d" % index, "G")

    threads = [threading.Thread(target=run, args=(index,)) for index in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(5)
    assert results == {index: "S%d" % index for index in range(8)}
    assert len(peer.messages) == 8 and len(peer.conns) == 1


def test_a_payload_that_is_not_json_is_refused_before_sending(console):
    with pytest.raises(TypeError):
        console.send_command("scan", {"x": object()}, "G")
    assert console.pending == {}


# ---- device commands ------------------------------------------------------------------

@pytest.mark.parametrize("method, args, cmd_type, payload, group", [
    ("socket_scan_devices", ("G",), "scan", {}, "G"),
    ("socket_delete_device", ("S1", "G"), "delete_device", {"sn": "S1", "group_name": "G"}, "G"),
    ("socket_delete_device", ("S1", None), "delete_device", {"sn": "S1", "group_name": None},
     None),
    ("socket_get_mapping_by_group", ("G",), "get_channel_mapping", {"group_name": "G"}, "G"),
    ("socket_update_device", ("S1", {"a": 1}, "G"), "update_device",
     {"sn": "S1", "update_data": {"a": 1}}, "G"),
    ("socket_select_devices", ("G", ["S1", "S2"]), "select_devices",
     {"group_name": "G", "sn_list": ["S1", "S2"]}, "G"),
    ("socket_get_parameters", ("M", "G"), "get_parameters", {"model": "M"}, "G"),
    ("socket_query_devices_by_sn", ("S1", "G"), "query", {"query_type": "single", "sn": "S1"},
     "G"),
    ("socket_query_device_snapshot", ("S1", "G"), "snapshot", {"sn": "S1"}, "G"),
    ("socket_query_client_host_status", ("G",), "client_host_status", {}, "G"),
])
def test_commands(connected, peer, method, args, cmd_type, payload, group):
    peer.respond = lambda msg: reply(msg["command_id"], result={"done": True})
    assert getattr(connected, method)(*args) == {"done": True}
    msg = peer.messages[-1]
    assert (msg["type"], msg["payload"], msg["group_name"]) == (cmd_type, payload, group)
    assert list(msg["payload"]) == list(payload)


@pytest.mark.parametrize("result", [[], {}, "", 0, False])
def test_empty_but_present_results_are_answers(connected, peer, result):
    peer.respond = lambda msg: reply(msg["command_id"], result=result)
    assert connected.socket_query_client_host_status("G") == result


@pytest.mark.parametrize("answer", [{"status": "0"}, {"status": "0", "result": None}])
def test_a_missing_result_is_a_failure(connected, peer, answer):
    peer.respond = lambda msg: json.dumps({"command_id": msg["command_id"], **answer}).encode()
    with pytest.raises(RuntimeError, match="^" + EMPTY_TEXT + "$"):
        connected.socket_scan_devices("G")


@pytest.mark.parametrize("method, args", [
    ("socket_scan_devices", (None,)), ("socket_update_device", ("S", {}, 3)),
    ("socket_get_parameters", ("M", b"G")), ("socket_query_devices_by_sn", ("S", None)),
    ("socket_query_device_snapshot", ("S", None)), ("socket_query_client_host_status", (1,)),
])
def test_text_only_group_names(console, peer, method, args):
    with pytest.raises(TypeError, match="group_name"):
        getattr(console, method)(*args)
    assert console.pending == {} and peer.conns == []


class Record:
    def __init__(self, **fields):
        self.fields = fields

    def dict(self):
        return dict(self.fields)


def test_add_device(connected, peer, monkeypatch):
    monkeypatch.setattr(device_console, "get_user_id", lambda: {"user_id": 42})
    peer.respond = lambda msg: reply(msg["command_id"], result={"id": 9})
    record = Record(sn="S1", create_uid=1, group_name="G", model="M")
    assert connected.socket_add_device(record) == {"id": 9}
    msg = peer.messages[-1]
    assert msg["type"] == "add_device" and msg["group_name"] == "G"
    assert msg["payload"] == {"sn": "S1", "create_uid": 42, "group_name": "G", "model": "M"}
    assert list(msg["payload"]) == ["sn", "create_uid", "group_name", "model"]
    assert record.fields["create_uid"] == 1


COMMANDS = [
    "socket_scan_devices", "socket_add_device", "socket_delete_device",
    "socket_get_mapping_by_group", "socket_update_device", "socket_select_devices",
    "socket_get_parameters", "socket_query_devices_by_group", "socket_query_devices_by_sn",
    "socket_query_device_snapshot", "socket_query_client_host_status",
]


def test_every_device_command_has_a_one_line_docstring():
    for name in COMMANDS:
        doc = getattr(DeviceConsole, name).__doc__
        assert doc and doc.strip() and "\n" not in doc, name


def test_add_device_without_group_sends_nothing(console, peer, monkeypatch):
    asked = []
    monkeypatch.setattr(device_console, "get_user_id", lambda: asked.append(1) or {"user_id": 1})
    with pytest.raises(KeyError):
        console.socket_add_device(Record(sn="S1"))
    assert asked == [1] and console.pending == {} and peer.conns == []
