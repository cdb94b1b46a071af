"""The local store's fork protocol: its pieces alone, and forks that must neither hang nor stall.

The lock-table reader runs on fixture text; the lock bytes it looks for are checked against
the locks a live SQLite connection takes. The fork scenarios run in fresh interpreters (fork
hooks registered before the store, threads of their own). SOLVARIN_FORK_COSTS=1 also measures
what an idle store adds to a fork.
"""
import contextlib
import json
import os
import sqlite3
import subprocess
import sys

import pytest

from solvarin_client.com.local import local_store

REFUSAL = ("RuntimeError: forked while other threads were using the local store; start the "
           "process with the 'spawn' or 'forkserver' method")

# ---- what this process holds on a store file, asked of the kernel ---------------------------

# A connection put in `state` on a WAL database: at rest ("idle"), inside a write transaction
# ("write"), or inside a read transaction whose statement is still stepping ("read"); it
# answers the statement of the read, to be finished by the caller.
CONNECTION = """
import sqlite3

def connection_in(state, path):
    conn = sqlite3.connect(str(path), isolation_level=None)
    conn.execute("PRAGMA journal_mode = WAL")
    conn.execute("CREATE TABLE IF NOT EXISTS t (x)")
    if conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] < 50:
        conn.executemany("INSERT INTO t VALUES (?)", [(i,) for i in range(50)])
    rows = None
    if state == "write":
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("INSERT INTO t VALUES (1)")
    elif state == "read":
        rows = conn.execute("SELECT x FROM t")
        rows.fetchone()
    return conn, rows
"""
exec(CONNECTION)

# A helper process: a connection in `state`, or N byte-range locks on a file of its own
# ("ranges"). It answers "ready" and holds until its stdin closes.
HOLDER = CONNECTION + """
import fcntl, os, sys
state, path = sys.argv[1], sys.argv[2]
if state == "ranges":
    fd = os.open(path, os.O_RDWR | os.O_CREAT)
    for i in range(int(sys.argv[3])):
        fcntl.lockf(fd, fcntl.LOCK_EX, 1, 2 * i)
else:
    held = connection_in(state, path)
print("ready", flush=True)
sys.stdin.read()
"""


@contextlib.contextmanager
def holder(state, path, *extra):
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, state, str(path), *map(str, extra)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        yield proc
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)


@contextlib.contextmanager
def own(state, path):
    """This process's connection in `state` (None: no connection of ours)."""
    if state is None:
        yield
        return
    conn, rows = connection_in(state, path)
    try:
        yield
        if state == "write":
            conn.execute("COMMIT")
        elif rows is not None:
            rows.fetchall()
    finally:
        conn.close()


def file_locks(path):
    """What the fork's step finds this process holding on the database and its shared memory
    (the descriptors stay open until the caller's connections are closed: closing one drops
    every lock of this process on the file)."""
    fds = [os.open(name, os.O_RDONLY) for name in (path, f"{path}-shm")]
    return fds, (local_store._fork_file_locks(fds[0], False),
                 local_store._fork_file_locks(fds[1], True))


# (ours, another process's first, then ours), what the step finds: ((database: a
# transaction's, an open connection's), (shared memory: the same)). Another process's shared
# lock on the same bytes hides whether an in-use lock is ours: counted as ours (the child
# takes it again); a reader mark is looked up in this process's own lock lines.
@pytest.mark.parametrize("mine, theirs, found", [
    ("idle", None, ((False, True), (False, True))),
    ("write", None, ((False, True), (True, True))),
    ("read", None, ((False, True), (True, True))),          # a statement still stepping
    (None, "idle", ((False, True), (False, True))),         # theirs hides whether we hold
    (None, "write", ((False, True), (False, True))),        # their write lock is not ours
    ("idle", "write", ((False, True), (False, True))),
    ("write", "idle", ((False, True), (True, True))),
    ("read", "read", ((False, True), (True, True))),
    (None, "read", ((False, True), (False, True))),         # their reader mark, not ours
    ("idle", "ranges", ((False, True), (False, True))),     # locks on another file
])
def test_what_this_process_holds_on_a_store_file(tmp_path, mine, theirs, found):
    path = tmp_path / "store.db"
    with own("idle", path):
        pass  # the database and its table made, the files left
    with contextlib.ExitStack() as stack:
        if theirs == "ranges":
            stack.enter_context(holder("ranges", tmp_path / "other", 1000))
        elif theirs:
            stack.enter_context(holder(theirs, path))
        stack.enter_context(own(mine, path))
        if mine is None:  # the shared memory file is theirs to make
            assert os.path.exists(f"{path}-shm")
        fds, seen = file_locks(path)
    for fd in fds:
        os.close(fd)
    assert seen == found


@pytest.mark.parametrize("theirs", [None, "idle", "write"])
def test_a_lock_of_this_process_is_told_from_another_processs(tmp_path, theirs):
    # One byte at a time, as the fork's step asks: an exclusive lock excludes every other
    # owner, so the answer is exact whoever else holds the file.
    layout = local_store._fork_lock_layout()
    path = tmp_path / "store.db"
    with own("idle", path):
        pass
    with contextlib.ExitStack() as stack:
        if theirs:
            stack.enter_context(holder(theirs, path))
        conn = sqlite3.connect(str(path), isolation_level=None)
        conn.execute("SELECT COUNT(*) FROM t").fetchone()
        fd = os.open(f"{path}-shm", os.O_RDONLY)
        write_lock = local_store._fork_own_lock(fd, False, 120, 1)  # ours: none
        in_use = local_store._fork_own_lock(fd, True, layout["shm_in_use"], 1)
        conn.close()
        os.close(fd)
    assert write_lock == "no"
    assert in_use == ("yes" if theirs is None else "maybe")


def test_the_lock_bytes_are_those_a_live_sqlite_connection_takes(tmp_path):
    layout = local_store._fork_lock_layout()
    path = tmp_path / "live.db"
    conn = sqlite3.connect(str(path), isolation_level=None)
    try:
        conn.execute("PRAGMA journal_mode = WAL")
        conn.execute("CREATE TABLE t (x)")
        conn.execute("SELECT COUNT(*) FROM t").fetchone()
        ids = [(os.stat(name).st_dev, os.stat(name).st_ino) for name in (path, f"{path}-shm")]

        def own_locks():  # the whole table, in the test only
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
        assert layout["db_pending"] == first - 2
        idle = [(0, "READ", first, first + size - 1), (1, "READ", layout["shm_in_use"],
                                                     layout["shm_in_use"])]
        assert own_locks() == idle
        fds = [os.open(name, os.O_RDONLY) for name in (path, f"{path}-shm")]
        assert local_store._fork_file_locks(fds[0], False) == (False, True)
        assert local_store._fork_file_locks(fds[1], True) == (False, True)
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("INSERT INTO t VALUES (1)")
        low, high = layout["shm_transaction"]
        held = [lock for lock in own_locks() if lock not in idle]
        assert held and all(lock[0] == 1 and low <= lock[2] <= lock[3] <= high for lock in held)
        assert local_store._fork_file_locks(fds[1], True) == (True, True)
        conn.execute("COMMIT")
    finally:
        conn.close()
    for fd in fds:
        os.close(fd)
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
    # At once, not after the fork's wait of a second; and the wait holds no other thread up
    # (a wait that kept the GIL would stall the ticker for that second).
    assert outcome["returned"] < 0.7, outcome
    assert outcome["stall"] < 0.5, outcome
    assert outcome["after"] == 1


# The parent's os.fork() with an idle store (a thread connection open), against the same fork
# before the store was imported: with another process holding 10, 5,000 and 20,000 byte-range
# locks on a file of its own, and at 20 and at 18,000 open descriptors; median of 50 each, in
# one run. Also what one read of the machine's lock table takes at 20,000 such locks.
COSTS = """
import json, os, resource, statistics, subprocess, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))

LOCKER = '''
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
for line in sys.stdin:
    fcntl.lockf(fd, fcntl.LOCK_UN, 0, 0)
    for i in range(int(line)):
        fcntl.lockf(fd, fcntl.LOCK_EX, 1, 2 * i)
    print("ok", flush=True)
'''
locker = subprocess.Popen([sys.executable, "-c", LOCKER, os.path.abspath("foreign.locks")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

def foreign_locks(count):
    locker.stdin.write(f"{count}\\n")
    locker.stdin.flush()
    assert locker.stdout.readline().strip() == "ok"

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

def measure(kind):
    for count in (10, 5000, 20000):
        foreign_locks(count)
        results[f"{kind} locks {count}"] = fork_times()
    foreign_locks(10)
    descriptors(20)
    results[f"{kind} fds 20"] = fork_times()
    descriptors(18000)
    results[f"{kind} fds 18000"] = fork_times()
    for fd in extra:
        os.close(fd)
    extra.clear()

results = {}
measure("bare")
foreign_locks(20000)
start = time.perf_counter()
with open("/proc/locks") as table:
    table.read()
results["lock table read at 20000"] = (time.perf_counter() - start) * 1e3
from solvarin_client.com.local import local_store
with local_store.get_session() as conn:
    conn.execute("CREATE TABLE IF NOT EXISTS t (x)")
measure("store")
locker.stdin.close()
locker.wait()
print("OUTCOME", json.dumps(results))
"""


@pytest.mark.skipif(os.environ.get("SOLVARIN_FORK_COSTS") != "1",
                    reason="a measurement: SOLVARIN_FORK_COSTS=1")
def test_an_idle_store_costs_a_fork_little(run_snippet, fresh_home):
    proc = run_snippet(COSTS, timeout=600)
    [line] = [line for line in proc.stdout.splitlines() if line.startswith("OUTCOME ")]
    costs = json.loads(line.split(" ", 1)[1])
    print(costs)
    for case in ("locks 10", "locks 5000", "locks 20000", "fds 20", "fds 18000"):
        assert costs[f"store {case}"] <= 2 * costs[f"bare {case}"] + 0.5, costs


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


# A parent holding an open write transaction on its thread's connection forks: the child is
# refused, also under a /proc of another pid namespace (`unshare --pid --fork` without a new
# /proc: the process is pid 1 there, and /proc names it otherwise). A refused child keeps no
# descriptor of the store's open.
OPEN_TRANSACTION = FORKED + """
from solvarin_client.com.local import local_store
names = [os.getpid(), os.readlink("/proc/self")]
conn = local_store.get_connection()
conn.execute("CREATE TABLE IF NOT EXISTS t (x)")
conn.commit()
conn.execute("INSERT INTO t VALUES (1)")  # Python's transaction handling opens one

def refused_child():
    try:
        store_work()
    except RuntimeError as e:
        kept = [fd for _, fd in local_store._fork_kept_files()]
        raise RuntimeError(f"{e}") if not kept else AssertionError(f"kept open: {kept}")

answer, returned, answered = forked(refused_child)
conn.commit()
print("OUTCOME", json.dumps({"answer": answer, "names": names, "after": store_work()}))
"""


def unshare_refused():
    try:
        return subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True,
                              timeout=30).returncode != 0
    except (OSError, subprocess.TimeoutExpired):
        return True


@pytest.mark.parametrize("proc_of", ["own", "another pid namespace"])
def test_a_parents_open_transaction_refuses_the_child_under_any_proc(run_snippet, fresh_home,
                                                                    proc_of):
    code = OPEN_TRANSACTION
    if proc_of != "own":
        if unshare_refused():
            pytest.skip("unshare --pid --fork is refused here")
        code = ("import subprocess, sys\n"
                f"sys.exit(subprocess.run(['unshare', '--pid', '--fork', sys.executable, '-c', "
                f"{OPEN_TRANSACTION!r}]).returncode)\n")
    proc = run_snippet(code, timeout=120)
    [line] = [line for line in proc.stdout.splitlines() if line.startswith("OUTCOME ")]
    outcome = json.loads(line.split(" ", 1)[1])
    pid, named = outcome["names"]
    if proc_of != "own":
        assert pid == 1 and named != "1", outcome  # the trap is there
    assert outcome["answer"] == REFUSAL, outcome
    assert outcome["after"] == 1


# Rounds of a store in a new folder, a fork while the folder is there, the folder removed
# (the store's connection closed first, or left open over the removal and closed after the
# next fork), then one more fork: what this process still holds open on the removed files
# (/proc/self/fd links), and whether the connection left open kept its locks meanwhile.
REMOVED_STORES = FORKED + """
import shutil, tempfile
from solvarin_client.com.local import local_store

def deleted_links(folders):
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the listing's own descriptor, closed since
        if link.endswith(" (deleted)") and link.startswith(tuple(folders)):
            found.append((int(fd), link))
    return found

def connection_holds_its_lock(folders):
    # Asked through the descriptors open on the removed database (a new one's close would
    # drop every lock of this process on the file).
    return [local_store._fork_file_locks(fd, False)[1] for fd, link in deleted_links(folders)
            if link.endswith("local.db (deleted)")]

folders, answers, held = [], [], None
for _ in range(ROUNDS):
    home = tempfile.mkdtemp(prefix="store-round-")
    folders.append(home)
    os.environ["HOME"] = home
    with local_store.get_session() as conn:
        conn.execute("CREATE TABLE IF NOT EXISTS t (x)")
    if not OPEN:
        local_store.close_thread_connection()
    answers.append(forked(lambda: 1)[0])
    shutil.rmtree(home)
if OPEN:
    answers.append(forked(lambda: 1)[0])
    held = connection_holds_its_lock(folders)
    local_store.close_thread_connection()
answers.append(forked(lambda: 1)[0])
print("OUTCOME", json.dumps({"answers": answers, "held": held,
                             "deleted": [link for _, link in deleted_links(folders)]}))
"""


@pytest.mark.parametrize("store", ["closed before the removal", "open over the removal"])
def test_the_fork_lets_go_of_the_files_of_a_removed_store(run_snippet, fresh_home, store):
    opened = store == "open over the removal"
    code = REMOVED_STORES.replace("ROUNDS", "1" if opened else "10").replace("OPEN", str(opened))
    proc = run_snippet(code, timeout=120)
    [line] = [line for line in proc.stdout.splitlines() if line.startswith("OUTCOME ")]
    outcome = json.loads(line.split(" ", 1)[1])
    assert set(outcome["answers"]) == {"ok 1"}, outcome
    if opened:
        # While its connection was open, the fork kept the removed database's descriptor:
        # closing it then would have dropped the connection's locks.
        assert outcome["held"] and all(outcome["held"]), outcome
    assert outcome["deleted"] == [], outcome


# A space request waits on a thread for the write lock that another process holds, while the
# main thread forks three times; then the lock is let go. A read (the snapshot or the change
# log) waits for the write in progress between tries of its own, a write in SQLite's busy
# handler; neither holds anything of the store while it waits.
WAITING_READ = FORKED + """
import subprocess
from solvarin_client.com.local import local_db_schema, local_store
from solvarin_client.com.local.handlers import space_request_handler as srh
local_db_schema.ensure_schema()
with local_store.get_session() as conn:
    conn.execute("INSERT INTO device_group (device_group_name, organization_id, create_uid) "
                 "VALUES ('g1', 1, 1)")
space = srh.handle("/space/create_space",
                   {"space_data": {"device_group_name": "g1", "space_name": "s1"}})["data"]["space_id"]
srh.handle("/space/add_parameter", {"space_config_data": {
    "space_id": space, "parameter_keys": ["/a"], "parameter_values": ["1"],
    "parameter_types": ["int"]}})
HOLD = ("import sqlite3, sys\\n"
        "conn = sqlite3.connect(sys.argv[1], isolation_level=None)\\n"
        "conn.execute('BEGIN IMMEDIATE')\\n"
        "print('held', flush=True)\\n"
        "sys.stdin.read()\\n"
        "conn.execute('ROLLBACK')\\n")
holder = subprocess.Popen([sys.executable, "-c", HOLD, str(local_store.get_local_db_path())],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline().strip() == "held"
entered, read = threading.Event(), {}

def keys(route):
    answer = srh.handle(route, {"space_config_query": {"space_id": space, "timestamp": 0}})
    return sorted(item.get("key", item.get("k_full")) for item in answer["data"])

def download():
    entered.set()
    if ROUTE == "/space/add_parameter":
        assert srh.handle(ROUTE, {"space_config_data": {
            "space_id": space, "parameter_keys": ["/b"], "parameter_values": ["2"],
            "parameter_types": ["int"]}})["status"] == "ok"
        read["keys"] = keys("/space/get_parameter")
    else:
        read["keys"] = keys(ROUTE)

thread = threading.Thread(target=download)
thread.start()
entered.wait(10)
time.sleep(0.1)  # the read is inside its wait (the write's lock is held until stdin closes)
results = [forked(store_work) for _ in range(3)]
waited = thread.is_alive()
holder.stdin.close()
holder.wait(30)
thread.join(30)
print("OUTCOME", json.dumps({"results": results, "waited": waited, "read": read,
                             "after": store_work()}))
"""


@pytest.mark.parametrize("route, stored", [
    ("/space/get_parameter", ["/a"]),
    ("/space/get_parameter_log", ["/a"]),
    ("/space/add_parameter", ["/a", "/b"]),
])
def test_a_request_waiting_for_another_processs_write_lets_a_fork_through(run_snippet,
                                                                         fresh_home, route,
                                                                         stored):
    proc = run_snippet(WAITING_READ.replace("ROUTE", repr(route)), timeout=120)
    [line] = [line for line in proc.stdout.splitlines() if line.startswith("OUTCOME ")]
    outcome = json.loads(line.split(" ", 1)[1])
    assert outcome["waited"], outcome  # every fork came while the read waited
    for answer, returned, answered in outcome["results"]:
        assert answer == "ok 1", outcome
        assert returned < 0.8 and answered < 0.8, outcome  # not after the fork's 1 s wait
    assert outcome["read"] == {"keys": stored}, outcome
    assert outcome["after"] == 1
