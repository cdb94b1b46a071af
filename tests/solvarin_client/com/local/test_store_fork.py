"""The local store's fork protocol: its pieces alone, and forks that must neither hang nor stall.

The lock-table reader runs on fixture text; the lock bytes it looks for are checked against
the locks a live SQLite connection takes. The fork scenarios run in fresh interpreters (fork
hooks registered before the store, threads of their own). SOLVARIN_FORK_COSTS=1 also measures
what an idle store adds to a fork.
"""
import json
import os
import sqlite3

import pytest

from solvarin_client.com.local import local_store

REFUSAL = ("RuntimeError: forked while other threads were using the local store; start the "
           "process with the 'spawn' or 'forkserver' method")

DB, SHM = (0xFE00, 1234567), (0xFE00, 1234568)  # st_dev 0xfe00 reads "fe:00" in the table
PID = 4242


def lock_line(kind="POSIX", mode="WRITE", pid=PID, file="fe:00:1234568", start="120",
              end="120", waiter=False):
    arrow = "-> " if waiter else ""
    return f"1: {arrow}{kind}  ADVISORY  {mode} {pid} {file} {start} {end}"


@pytest.mark.parametrize("lines, verdict, held", [
    ([], "none", ([], [])),
    # An idle connection: the database's reader range and the shared memory's in-use byte.
    ([lock_line(mode="READ", file="fe:00:1234567", start="1073741826", end="1073742335"),
      lock_line(mode="READ", start="128", end="128")], "none", ([0], [0])),
    ([lock_line()], "work", None),                                   # the WAL's write lock
    ([lock_line(mode="READ", start="123", end="123")], "work", None),  # a reader's mark
    ([lock_line(start="0", end="EOF")], "work", None),               # a range over them all
    ([lock_line(start="100", end="119"), lock_line(start="128", end="EOF")], "none", ([], [0])),
    ([lock_line(file="fe:00:1234567", start="1073741824", end="1073741824")], "work", None),
    ([lock_line(pid=4243)], "none", ([], [])),                       # another process's
    ([lock_line(file="fe:01:1234568")], "none", ([], [])),           # same inode, other device
    ([lock_line(file="08:00:1234568")], "none", ([], [])),
    ([lock_line(waiter=True)], "none", ([], [])),                    # waits, holds nothing
    ([lock_line(kind="FLOCK")], "none", ([], [])),
    ([lock_line(kind="OFDLCK", pid=-1)], "none", ([], [])),
    ([lock_line(file="fe:00:x1234568")], "unreadable", None),
    ([lock_line(pid="42x")], "unreadable", None),
    (["1: POSIX  ADVISORY  WRITE 4242"], "unreadable", None),
])
def test_the_lock_table_reader(tmp_path, lines, verdict, held):
    table = tmp_path / "locks"
    table.write_text("".join(line + "\n" for line in lines))
    found = local_store._fork_lock_table(str(table), PID, [DB], [SHM])
    assert found[0] == verdict
    if held is not None:
        assert (found[1], found[2]) == held


def test_the_lock_table_reader_reads_a_long_table_in_pieces(tmp_path):
    # Far more than one buffer of other processes' locks; the one that counts comes last, and
    # the last line has no newline.
    others = [lock_line(pid=5000 + i, file=f"fe:00:{9000000 + i}") for i in range(3000)]
    table = tmp_path / "locks"
    table.write_text("\n".join(others + [lock_line(mode="READ", start="127", end="127")]))
    assert local_store._fork_lock_table(str(table), PID, [DB], [SHM])[0] == "work"
    table.write_text("\n".join(others) + "\n")
    assert local_store._fork_lock_table(str(table), PID, [DB], [SHM])[0] == "none"


def test_the_lock_bytes_are_those_a_live_sqlite_connection_takes(tmp_path):
    layout = local_store._fork_lock_layout()
    path = tmp_path / "live.db"
    conn = sqlite3.connect(str(path), isolation_level=None)
    try:
        conn.execute("PRAGMA journal_mode = WAL")
        conn.execute("CREATE TABLE t (x)")
        conn.execute("SELECT COUNT(*) FROM t").fetchone()
        ids = [(os.stat(name).st_dev, os.stat(name).st_ino) for name in (path, f"{path}-shm")]

        def own_locks():
            found = []
            for line in open("/proc/locks").read().splitlines():
                fields = line.split()
                if fields[1] != "POSIX" or fields[4] != str(os.getpid()):
                    continue
                major, minor, inode = fields[5].split(":")
                file = (os.makedev(int(major, 16), int(minor, 16)), int(inode))
                if file in ids:
                    found.append((ids.index(file), fields[3], int(fields[6]), int(fields[7])))
            return sorted(found)

        first, size = layout["db_shared"]
        idle = [(0, "READ", first, first + size - 1), (1, "READ", layout["shm_in_use"],
                                                     layout["shm_in_use"])]
        assert own_locks() == idle
        assert local_store._fork_lock_table("/proc/locks", os.getpid(), [ids[0]], [ids[1]]) == (
            "none", [0], [0])
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("INSERT INTO t VALUES (1)")
        low, high = layout["shm_transaction"]
        held = [lock for lock in own_locks() if lock not in idle]
        assert held and all(lock[0] == 1 and low <= lock[2] <= lock[3] <= high for lock in held)
        assert local_store._fork_lock_table("/proc/locks", os.getpid(), [ids[0]], [ids[1]])[0] == (
            "work")
        conn.execute("COMMIT")
    finally:
        conn.close()
    assert local_store._fork_sqlite_mutexes() == 12


# ---- forks in fresh interpreters ---------------------------------------------------------

# forked(body): (what body() answered in a forked child, or "hung"; seconds the parent's
# os.fork() took; seconds to the child's answer).
FORKED = """
import json, os, select, sqlite3, sys, threading, time

def forked(body, wait=10.0):
    r, w = os.pipe()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            answer = f"ok {body()}"
        except BaseException as e:
            answer = f"{type(e).__name__}: {e}"
        os.write(w, answer.encode())
        os._exit(0)
    returned = time.monotonic() - start
    os.close(w)
    ready, _, _ = select.select([r], [], [], wait)
    answer = os.read(r, 4096).decode() if ready else "hung"
    if not ready:
        os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(r)
    return answer, returned, time.monotonic() - start

def store_work():
    conn = local_store.create_connection()
    try:
        return conn.execute("SELECT 1").fetchone()[0]
    finally:
        conn.close()
"""

HOOKED = FORKED + """
HOOK
from solvarin_client.com.local import local_store
with local_store.get_session() as conn:  # the thread keeps its connection
    conn.execute("CREATE TABLE IF NOT EXISTS t (x)")
results = []
for _ in range(3):
    results.append(forked(lambda: store_work()))
print("OUTCOME", json.dumps({"results": results, "hooked": hooked, "after": store_work()}))
"""

HOOKS = {
    "before": "os.register_at_fork(before=lambda: hooked.append(store_work()))",
    "after_in_parent": "os.register_at_fork(after_in_parent=lambda: hooked.append(store_work()))",
    "after_in_child": "os.register_at_fork(after_in_child=lambda: hooked.append(store_work()))",
    # A finalizer that runs on the forking thread while the fork's hooks run.
    "finalizer": """
class Finalized:
    def __del__(self):
        hooked.append(store_work())

def drop():
    cycle = Finalized()
    cycle.me = cycle
    del cycle
    import gc
    gc.collect()

os.register_at_fork(before=drop)
""",
}


@pytest.mark.parametrize("form", sorted(HOOKS))
def test_store_work_on_the_forking_thread_inside_the_forks_hooks(run_snippet, fresh_home, form):
    code = HOOKED.replace("HOOK", "hooked = []\n" + HOOKS[form])
    proc = run_snippet(code, timeout=60)
    [line] = [line for line in proc.stdout.splitlines() if line.startswith("OUTCOME ")]
    outcome = json.loads(line.split(" ", 1)[1])
    assert outcome["after"] == 1
    assert outcome["hooked"] == ([] if form == "after_in_child" else [1, 1, 1])
    for answer, returned, answered in outcome["results"]:
        assert answer in ("ok 1", REFUSAL), answer
        assert returned < 1.1 and answered < 1.1, (returned, answered)


# A thread's own sqlite3 connection begins a transaction after the store's hook found quiet,
# while a later hook before the fork lets the GIL go; a ticker thread notes its longest gap.
OWN_TRANSACTION = FORKED + """
begin, begun, done = threading.Event(), threading.Event(), threading.Event()

def later_hook():  # registered first: runs after the store's
    begin.set()
    begun.wait(5)

os.register_at_fork(before=later_hook)
from solvarin_client.com.local import local_store
path = str(local_store.get_local_db_path())
store_work()
with local_store.get_session() as conn:
    conn.execute("CREATE TABLE IF NOT EXISTS t (x)")

def own_connection():
    conn = sqlite3.connect(path, isolation_level=None)
    begin.wait(5)
    conn.execute("BEGIN IMMEDIATE")
    conn.execute("INSERT INTO t VALUES (1)")
    begun.set()
    done.wait(5)
    conn.execute("COMMIT")
    conn.close()

gaps = []

def ticker():
    last = time.monotonic()
    while not done.is_set():
        time.sleep(0.001)
        now = time.monotonic()
        gaps.append(now - last)
        last = now

threads = [threading.Thread(target=own_connection), threading.Thread(target=ticker)]
for thread in threads:
    thread.start()
time.sleep(0.05)
answer, returned, answered = forked(store_work)
done.set()
for thread in threads:
    thread.join()
print("OUTCOME", json.dumps({"answer": answer, "returned": returned, "stall": max(gaps),
                             "after": store_work()}))
"""


def test_a_transaction_begun_after_the_hook_found_quiet_refuses_the_child_at_once(run_snippet,
                                                                                 fresh_home):
    proc = run_snippet(OWN_TRANSACTION, timeout=60)
    [line] = [line for line in proc.stdout.splitlines() if line.startswith("OUTCOME ")]
    outcome = json.loads(line.split(" ", 1)[1])
    assert outcome["answer"] == REFUSAL
    assert outcome["returned"] < 0.3, outcome
    assert outcome["stall"] < 0.05, outcome
    assert outcome["after"] == 1


# The parent's os.fork() with an idle store (a thread connection open), against the same fork
# before the store was imported, at 20 and at 18,000 open descriptors: median of 50 each.
COSTS = """
import json, os, resource, statistics, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))

def fork_times(count=50):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        times.append(time.perf_counter() - start)
        os.waitpid(pid, 0)
    return statistics.median(times) * 1e3

extra = []
def descriptors(total):
    for _ in range(total - len(os.listdir("/proc/self/fd"))):
        extra.append(os.open("/dev/null", os.O_RDONLY))

results = {}
descriptors(20)
results["bare 20"] = fork_times()
descriptors(18000)
results["bare 18000"] = fork_times()
for fd in extra:
    os.close(fd)
extra.clear()
from solvarin_client.com.local import local_store
with local_store.get_session() as conn:
    conn.execute("CREATE TABLE IF NOT EXISTS t (x)")
descriptors(20)
results["store 20"] = fork_times()
descriptors(18000)
results["store 18000"] = fork_times()
print("OUTCOME", json.dumps(results))
"""


@pytest.mark.skipif(os.environ.get("SOLVARIN_FORK_COSTS") != "1",
                    reason="a measurement: SOLVARIN_FORK_COSTS=1")
def test_an_idle_store_costs_a_fork_little(run_snippet, fresh_home):
    proc = run_snippet(COSTS, timeout=300)
    [line] = [line for line in proc.stdout.splitlines() if line.startswith("OUTCOME ")]
    costs = json.loads(line.split(" ", 1)[1])
    print(costs)
    for fds in ("20", "18000"):
        assert costs[f"store {fds}"] <= 2 * costs[f"bare {fds}"] + 0.5, costs


# A hook after the fork in the child, registered before the store, that runs a session: it
# runs before the store's own hook, and must get a connection of the child's own.
CHILD_HOOK_SESSION = FORKED + """
def session_work():
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO t VALUES (1)")
        return conn is not parent[0]

seen = []
os.register_at_fork(after_in_child=lambda: seen.append(session_work()))
from solvarin_client.com.local import local_store
with local_store.get_session() as conn:
    conn.execute("CREATE TABLE IF NOT EXISTS t (x)")
parent = [local_store.get_connection()]
answer, returned, answered = forked(lambda: seen)
local_store.close_thread_connection()
conn = local_store.create_connection()
rows = conn.execute("SELECT COUNT(*) FROM t").fetchone()[0]
conn.close()
print("OUTCOME", json.dumps({"answer": answer, "rows": rows}))
"""


def test_a_childs_early_hook_gets_a_connection_of_the_childs_own(run_snippet, fresh_home):
    proc = run_snippet(CHILD_HOOK_SESSION, timeout=60)
    [line] = [line for line in proc.stdout.splitlines() if line.startswith("OUTCOME ")]
    outcome = json.loads(line.split(" ", 1)[1])
    assert outcome == {"answer": "ok [True]", "rows": 1}
