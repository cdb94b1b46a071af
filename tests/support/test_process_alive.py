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
