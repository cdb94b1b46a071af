"""Process identities (pid, boot, pid namespace, start time), through solvarin_probe."""
import os
import signal
import subprocess
import sys
import time

import pytest

from solvarin_probe import process_alive


def identity_of(pid):
    with open(f"/proc/{pid}/stat") as stat:
        start = int(stat.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/sys/kernel/random/boot_id") as boot:
        own = boot.read().strip()
    return dict(pid=pid, boot=own, pid_ns=os.stat("/proc/self/ns/pid").st_ino, start=start)


def liveness(identity):
    return process_alive.liveness(identity["pid"], identity["boot"], identity["pid_ns"],
                                  identity["start"])


def test_this_process_is_as_proc_names_it():
    assert process_alive.this_process() == identity_of(os.getpid())
    assert liveness(process_alive.this_process()) == "alive"


def test_a_child_alive_stopped_zombie_and_reaped():
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        identity = identity_of(child.pid)
        assert liveness(identity) == "alive"
        os.kill(child.pid, signal.SIGSTOP)
        assert liveness(identity) == "alive"                   # a stopped process runs
        os.kill(child.pid, signal.SIGKILL)
        deadline = time.monotonic() + 10
        while liveness(identity) != "gone":                    # a zombie is gone
            assert time.monotonic() < deadline
            time.sleep(0.01)
    finally:
        child.kill()
        child.wait(10)
    assert liveness(identity) == "gone"                        # reaped


@pytest.mark.parametrize("change, answer", [
    (dict(start=1), "gone"),                         # the id taken by another process
    (dict(pid=2 ** 22 + 7), "gone"),                 # no such process
    (dict(pid_ns=1), "unknown"),                     # another pid namespace
    (dict(boot="another-machine"), "unknown"),
    (dict(boot=""), "unknown"), (dict(start=0), "unknown"), (dict(pid=0), "unknown"),
])
def test_what_cannot_be_this_process(change, answer):
    assert liveness(dict(process_alive.this_process(), **change)) == answer


def fnv1a32(text):
    value = 0x811c9dc5
    for byte in text.encode():
        value = ((value ^ byte) * 0x01000193) % 2 ** 32
    return f"{value:08x}"


def test_the_boot_tag_is_a_hash_of_the_boot_id():
    own = process_alive.this_process()["boot"]
    assert process_alive.own_boot_tag() == process_alive.boot_tag(own) == fnv1a32(own)
    assert process_alive.boot_tag("") == "00000000"          # a boot id that could not be read


def test_an_owner_without_its_start_time():
    own = process_alive.this_process()
    tag, pid_ns = process_alive.own_boot_tag(), own["pid_ns"]
    tagged = lambda pid, **change: process_alive.tagged_liveness(
        pid, change.get("pid_ns", pid_ns), change.get("tag", tag))
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        assert tagged(child.pid) == process_alive.pid_liveness(child.pid) == "alive"
        os.kill(child.pid, signal.SIGKILL)
        deadline = time.monotonic() + 10
        while open(f"/proc/{child.pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z":
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert tagged(child.pid) == "alive"                  # as kill(pid, 0) sees a zombie
    finally:
        child.kill()
        child.wait(10)
    assert tagged(child.pid) == process_alive.pid_liveness(child.pid) == "gone"
    assert tagged(os.getpid()) == tagged(1) == "alive"       # pid 1: not this one's to signal
    assert tagged(child.pid, pid_ns=pid_ns + 1) == "unknown"  # another pid namespace
    assert tagged(child.pid, pid_ns=0) == "unknown"
    assert tagged(child.pid, tag=fnv1a32("another-boot")) == "unknown"
    # Never kill(0 or -1, 0): those name process groups.
    assert [process_alive.pid_liveness(pid) for pid in (0, -1)] == ["unknown"] * 2
    assert tagged(0) == tagged(-1) == "unknown"


_FORKED = """
import ctypes, json, os, sys
from solvarin_probe import process_alive
parent = process_alive.this_process()                        # read, and kept, in the parent
# Root may put its children into a new pid namespace (this process stays in its own).
new_namespace = os.geteuid() == 0 and ctypes.CDLL(None).unshare(0x20000000) == 0  # CLONE_NEWPID
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    own = process_alive.this_process()
    judged = process_alive.tagged_liveness(os.getpid(), own["pid_ns"],
                                           process_alive.own_boot_tag())
    with open("/proc/self/stat") as stat:                    # /proc as this process sees it
        start = int(stat.read().rsplit(")", 1)[1].split()[19])
    whole = process_alive.liveness(own["pid"], own["boot"], own["pid_ns"], own["start"])
    os.write(write, json.dumps(dict(own=own, pid=os.getpid(), judged=judged, whole=whole,
                                    start=start, ns=os.stat("/proc/self/ns/pid").st_ino,
                                    proc_own=os.readlink("/proc/self") == str(os.getpid()))
                               ).encode())
    os._exit(0)
os.close(write)
with os.fdopen(read) as answer:
    found = json.loads(answer.read())
assert os.waitpid(pid, 0)[1] == 0
print(json.dumps(dict(found, parent=parent, new_namespace=new_namespace)))
"""


def test_a_forked_child_reads_its_own_identity():
    """The namespace is kept per process: a child forked into a new pid namespace reads it."""
    import json
    done = subprocess.run([sys.executable, "-c", _FORKED], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    own, parent = found["own"], found["parent"]
    assert own["pid"] == found["pid"] and own["pid_ns"] == found["ns"]
    assert own["start"] == found["start"] and own["boot"] == parent["boot"]
    assert found["judged"] == "alive"
    # Read through a /proc of another pid namespace, the pid would name another process.
    assert found["whole"] == ("alive" if found["proc_own"] else "unknown")
    if found["new_namespace"]:
        assert found["pid"] == 1 and own["pid_ns"] != parent["pid_ns"]
        assert not found["proc_own"]


def test_a_lock_owner_as_the_kernels_lock_queries_name_it(tmp_path):
    """The owner fcntl's lock queries give: this process for its own lock, not a child's."""
    import fcntl
    import struct
    layout = "hhqqi4x"  # struct flock: type, whence, start, length, pid

    def owner(fd, command):
        found = fcntl.fcntl(fd, command, struct.pack(layout, fcntl.F_WRLCK, 0, 0, 1, 0))
        return struct.unpack(layout, found)[4]

    path = tmp_path / "locked"
    path.write_bytes(b"x")
    fd = os.open(path, os.O_RDWR)
    child = subprocess.Popen([sys.executable, "-c", f"""
import fcntl, os, sys
fd = os.open({str(path)!r}, os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 1)
print("ready", flush=True)
sys.stdin.read()
"""], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        fcntl.lockf(fd, fcntl.LOCK_EX, 1, 0)  # this process's, on byte 0; the child's on 1
        probe = os.open(path, os.O_RDONLY)
        mine = owner(probe, fcntl.F_OFD_GETLK)
        found = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack(layout, fcntl.F_WRLCK, 0, 1, 1, 0))
        theirs = struct.unpack(layout, found)[4]
    finally:
        child.stdin.close()
        child.wait(timeout=30)
    assert (mine, theirs) == (os.getpid(), child.pid)
    assert process_alive.is_own_lock_owner(mine)
    assert not process_alive.is_own_lock_owner(theirs)
    assert not process_alive.is_own_lock_owner(0) and not process_alive.is_own_lock_owner(-1)
    os.close(probe)
    os.close(fd)


def lowest_free_descriptor():
    """A limit at this number leaves no descriptor to open."""
    fd = os.open(os.devnull, os.O_RDONLY)
    os.close(fd)
    return fd


def test_a_process_that_cannot_be_read_is_unknown_not_gone():
    # At the descriptor limit /proc/<pid>/stat cannot be opened (EMFILE): that says nothing
    # of the process, which runs.
    import resource
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        identity = identity_of(child.pid)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free_descriptor(), hard))
        try:
            at_limit = liveness(identity)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        assert at_limit == "unknown"
        assert liveness(identity) == "alive"
    finally:
        child.kill()
        child.wait(10)
