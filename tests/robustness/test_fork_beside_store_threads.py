"""fork() while other threads use the local store.

A child forked while a thread of its parent was inside SQLite or a store transaction would
inherit that state with none of the threads that end it: its first write waited for ever, or
failed after the 30-second busy timeout. Now the fork waits (a second at most) for the store
to be quiet, so that the child works, or the child refuses the store at its first request
with one clear error. Each scenario runs in a fresh interpreter that forks; every child must
answer, well within the busy timeout, and nothing the parent or a child was told is stored
may be missing.
"""
import json
from pathlib import Path

import pytest

REFUSAL = ("RuntimeError: forked while other threads were using the local store; start the "
           "process with the 'spawn' or 'forkserver' method")

# Child code: a local store with the device group "g1"; submit() creates a run and answers
# its id; stored() is the set of stored run ids.
STORE = """
import json, os, select, sys, threading, time
from solvarin_client.com.local import local_store
from solvarin_client.com.local.local_router import local_dispatch as D

D("/device/get_group_list", {})
with local_store.get_session() as conn:
    conn.execute("INSERT INTO device_group (device_group_name, organization_id, create_uid)"
                 " VALUES ('g1', 1, 1)")

def submit():
    answer = D("/job_run/create_job_run", {"job_run_data": {"device_group_name": "g1"}})
    assert answer["status"] == "ok", answer
    return answer["data"]["job_run_id"]

def stored():
    conn = local_store.create_connection()
    try:
        return {row[0] for row in conn.execute("SELECT job_run_id FROM job_run")}
    finally:
        conn.close()

def forked(body, wait=10.0):
    # (what body() answered in a forked child, or "hung", seconds from the fork on).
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
    os.close(w)
    ready, _, _ = select.select([r], [], [], wait)
    answer = os.read(r, 4096).decode() if ready else "hung"
    took = time.monotonic() - start
    if not ready:
        os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(r)
    return answer, took
"""

def outcome_of(proc):
    [line] = [line for line in proc.stdout.splitlines() if line.startswith("OUTCOME ")]
    return json.loads(line.split(" ", 1)[1])


BUSY_PARENT = STORE + """
acked, failures, stop = [], [], threading.Event()

def submitter():
    try:
        while not stop.is_set():
            acked.append(submit())
            time.sleep(0.001)
    except BaseException as e:
        failures.append(repr(e))

threads = [threading.Thread(target=submitter) for _ in range(3)]
for thread in threads:
    thread.start()
time.sleep(0.2)
children = [forked(submit) for _ in range(FORKS)]
stop.set()
for thread in threads:
    thread.join()
runs = acked + [int(answer.split()[1]) for answer, _ in children if answer.startswith("ok")]
print("OUTCOME", json.dumps({"children": children, "parent_runs": len(acked), "failures": failures,
                  "lost": len(set(runs) - stored())}))
"""


def test_forks_of_a_parent_whose_threads_submit_runs(run_snippet, fresh_home):
    proc = run_snippet(BUSY_PARENT.replace("FORKS", "8"), timeout=120)
    outcome = outcome_of(proc)
    assert outcome["failures"] == [] and outcome["parent_runs"] > 0 and outcome["lost"] == 0
    for answer, took in outcome["children"]:
        assert answer.startswith("ok ") or answer == REFUSAL, answer
        assert took < 15, (answer, took)  # well within the 30 s busy timeout


# Threads of the parent that keep working in the store while the main thread forks; every
# child uses the store. Each case: what a thread does over and over, how many threads, how
# many forks, and what a child does.
BESIDE_THREADS = STORE + """
from solvarin_client.utils.space_store import SpaceStore
stop, done, failures = threading.Event(), [0], []

WORK

def keep_working():
    try:
        while not stop.is_set():
            work()
            done[0] += 1
    except BaseException as e:
        failures.append(repr(e))

threads = [threading.Thread(target=keep_working) for _ in range(THREADS)]
for thread in threads:
    thread.start()
time.sleep(1.0)
children = [forked(CHILD) for _ in range(FORKS)]
stop.set()
for thread in threads:
    thread.join()
print("OUTCOME", json.dumps({"children": children, "done": done[0], "failures": failures}))
"""

BESIDE = {
    # Each new cache opens its SQLite file, a lock no fork took before; the fork holds it
    # back all the same.
    "a thread opening new parameter caches": ("""
def work():
    cache = SpaceStore("g1", done[0] % 5)
    cache.update_cache(["/q0/f"], ["1"], ["float"], [None], [None], time.time())
""", 1, 30, "submit"),
    # Each holds local.db's write lock a while for its write: the fork waits for the write
    # under way, not for every thread behind it (those wait in SQLite's busy handler,
    # holding nothing of the store), so each child is forked while the queue is still long.
    # The child reads: a write of its own would wait its turn among the parent's writers.
    "threads queued for the write lock": ("""
def work():
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO job_run (device_group_name, organization_id, status)"
                     " VALUES ('g1', 1, 'QUEUED')")
        time.sleep(0.06)
    time.sleep(0.01)
""", 24, 5, "lambda: len(stored())"),
}


@pytest.mark.parametrize("case", sorted(BESIDE))
def test_forks_beside_threads_at_store_work(run_snippet, fresh_home, case):
    work, threads, forks, child = BESIDE[case]
    code = (BESIDE_THREADS.replace("WORK", work).replace("THREADS", str(threads))
            .replace("FORKS", str(forks)).replace("CHILD", child))
    proc = run_snippet(code, timeout=120)
    outcome = outcome_of(proc)
    assert outcome["failures"] == [] and outcome["done"] > 0
    for answer, took in outcome["children"]:
        assert answer.startswith("ok "), answer
        assert took < 15, (answer, took)  # well within the 30 s busy timeout


# A thread of the parent inside a transaction for the whole fork: a session of the store, or
# a connection of its own whose transaction only the kernel's locks show.
OPEN_TRANSACTION = STORE + """
inside = threading.Event()

def hold(kind):
    conn = local_store.create_connection() if kind == "own connection" else None
    session = local_store.get_session() if conn is None else None
    if session is not None:
        conn = session.__enter__()
    conn.execute("INSERT INTO job_run (device_group_name, organization_id, status)"
                 " VALUES ('g1', 1, 'HELD')")
    inside.set()
    time.sleep(2.0)
    if session is not None:
        session.__exit__(None, None, None)
    else:
        conn.commit()
        conn.close()

thread = threading.Thread(target=hold, args=(KIND,))
thread.start()
inside.wait()
answer, took = forked(submit)
thread.join()
conn = local_store.create_connection()
held = conn.execute("SELECT COUNT(*) FROM job_run WHERE status = 'HELD'").fetchone()[0]
conn.close()
after = submit()  # the parent goes on
print("OUTCOME", json.dumps({"answer": answer, "took": took, "held": held, "after": after in stored()}))
"""


@pytest.mark.parametrize("kind", ["session", "own connection"])
def test_a_child_forked_inside_a_transaction_refuses_the_store_at_once(run_snippet, fresh_home,
                                                                       kind):
    proc = run_snippet(OPEN_TRANSACTION.replace("KIND", repr(kind)), timeout=60)
    outcome = outcome_of(proc)
    assert outcome["answer"] == REFUSAL
    assert outcome["took"] < 15  # well within the 30 s busy timeout
    assert outcome["held"] == 1 and outcome["after"]


EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# The example's host, started in this process beside the notebook's fleet.
HOST_HERE = """
import multiprocessing as mp, sys, tempfile, time
from pathlib import Path
sys.path.insert(0, EXAMPLES)
import rabi_host_local as ex

data = ex.prepare_home(Path(tempfile.mkdtemp(dir=".")))
fleet = ex.open_space()
host = ex.Host(data / "host_cache", data / "host.log")
host.start()
"""

# The notebook's case: the example's host measuring in this process, and a fork Pool of three
# workers that each submit runs.
POOL_BESIDE_HOST = HOST_HERE + """
def work(i):
    start = time.monotonic()
    try:
        from solvarin_client.com.local.local_router import local_dispatch as D
        answer = D("/job_run/create_job_run", {"job_run_data": {"device_group_name": ex.GROUP}})
        return "ok", answer["data"]["job_run_id"], time.monotonic() - start
    except BaseException as e:
        return f"{type(e).__name__}: {e}", None, time.monotonic() - start

answers, hung = [], 0
try:
    eid = fleet.submit_exp(ex.rabi_experiment(fleet))
    time.sleep(0.3)
    for _ in range(ROUNDS):
        pool = mp.get_context("fork").Pool(3)
        try:
            answers += pool.map_async(work, range(6)).get(timeout=20)
        except mp.TimeoutError:
            hung += 1
        finally:
            pool.terminate()
            pool.join()
    status, _ = ex.follow(fleet, eid, None)
finally:
    host.stop()
from solvarin_client.com.local import local_store
conn = local_store.create_connection()
stored = {row[0] for row in conn.execute("SELECT job_run_id FROM job_run")}
conn.close()
print("OUTCOME", json.dumps({"answers": answers, "hung": hung, "status": status,
                  "lost": len([run for _, run, _ in answers if run and run not in stored])}))
"""


def test_a_fork_pool_beside_a_measuring_host(run_snippet, fresh_home):
    code = "import json\n" + POOL_BESIDE_HOST.replace("EXAMPLES", repr(str(EXAMPLES))).replace(
        "ROUNDS", "2")
    proc = run_snippet(code, timeout=180)
    outcome = outcome_of(proc)
    assert outcome["hung"] == 0 and outcome["lost"] == 0 and outcome["status"] == "COMPLETE"
    assert len(outcome["answers"]) == 12
    for answer, _, took in outcome["answers"]:
        assert answer == "ok" or answer == REFUSAL, answer
        assert took < 15, (answer, took)  # well within the 30 s busy timeout


# The notebook's case with fleets: the host measuring in this process, a thread of it reading
# the space cache as its compiler does for each run, and a fork Pool whose workers each open
# a fleet of the group and submit a run. A worker forked while the parent read the cache
# inherited SQLite's record of that read's lock: the new fleet's write to the cache waited
# the 5 s time-out and failed ("database is locked"), keeping every other process's readers
# out meanwhile.
FLEETS_BESIDE_HOST = HOST_HERE + """
import json, threading
from solvarin_client.group.cloud_fleet import CloudFleet
stop, reads, failures = threading.Event(), [0], []

def compile_like():
    reader = CloudFleet(ex.GROUP, space_name=ex.SPACE)
    try:
        while not stop.is_set():
            reader.set_space(ex.SPACE)
            reads[0] += 1
    except BaseException as e:
        failures.append(f"{type(e).__name__}: {e}")

def work(i):
    start = time.monotonic()
    try:
        mine = CloudFleet(ex.GROUP, space_name=ex.SPACE)
        return "ok", mine.submit_exp(ex.rabi_experiment(mine)), time.monotonic() - start
    except BaseException as e:
        return f"{type(e).__name__}: {e}", None, time.monotonic() - start

answers, hung = [], 0
reader = threading.Thread(target=compile_like)
try:
    eid = fleet.submit_exp(ex.rabi_experiment(fleet))
    reader.start()
    for _ in range(ROUNDS):
        pool = mp.get_context("fork").Pool(3)
        try:
            answers += pool.map_async(work, range(6), chunksize=1).get(timeout=60)
        except mp.TimeoutError:
            hung += 1
        finally:
            pool.terminate()
            pool.join()
    stop.set()
    reader.join(30)
    for _, run, _ in answers:
        if run:
            fleet.terminate_exp(run)
    status, _ = ex.follow(fleet, eid, None, timeout=120)
finally:
    stop.set()
    host.stop()
print("OUTCOME", json.dumps({"answers": answers, "hung": hung, "status": status,
                             "reads": reads[0], "failures": failures}))
"""


def test_fleets_of_a_fork_pool_beside_a_measuring_host(run_snippet, fresh_home):
    code = FLEETS_BESIDE_HOST.replace("EXAMPLES", repr(str(EXAMPLES))).replace("ROUNDS", "8")
    proc = run_snippet(code, timeout=400)
    outcome = outcome_of(proc)
    assert outcome["hung"] == 0 and outcome["failures"] == [] and outcome["reads"] > 0
    assert outcome["status"] == "COMPLETE"
    assert len(outcome["answers"]) == 48
    # Every worker submits: the cache never keeps a submission waiting, and a thread that
    # waited for one fork's hold looks again before it counts itself in, so the next fork of
    # the pool still finds the store quiet.
    for answer, _, took in outcome["answers"]:
        assert answer == "ok", answer
        assert took < 15, (answer, took)  # well within the 30 s busy timeout
