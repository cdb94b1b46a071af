import importlib
import json
import os
import logging
import shutil
import sys
import subprocess
import tempfile
import textwrap
import threading
import time
import types

import pytest

from solvarin_client.com.local import local_db_schema, local_store, result_cache_merger as merger
from solvarin_client.experiment.result import Result

STATUSES = ("SERVICE_QUEUING", "SERVICE_PENDING", "HOST_DOWNLOADED", "WAITING", "RUNNING",
            "COMPLETE", "CANCELING", "CANCELED", "ERROR", "TIMEOUT", "HIDDEN", "SHOW")


@pytest.fixture(autouse=True)
def job_run_status(monkeypatch):
    """The job-run client's status names (a stand-in where that module is not built)."""
    try:
        importlib.import_module("solvarin_client.com.job_run_status")
    except ImportError:
        module = types.ModuleType("solvarin_client.com.job_run_status")
        for name in STATUSES:
            setattr(module, name, name)
        monkeypatch.setitem(sys.modules, module.__name__, module)


@pytest.fixture
def tmp_files(tmp_path, monkeypatch):
    """The folder that temporary files go to during the test."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def chunk_bytes(start, stop, tmp_path):
    r = Result(complete=False, final=False, chunk_id=0, item_id_start=start, data=None,
               dims=[30, 1, 1])
    r.put_data({"amp": [float(i) for i in range(start, stop)]})
    path = tmp_path / f"chunk{start}.vqres"
    r.save_to_file(path)
    return path.read_bytes()


class Store:
    """Recording object-store and resource clients; the resource goes into local.db, each
    stored object into a file of `objects` (res-1, res-2, ...)."""

    def __init__(self, objects):
        self.clients, self.uploads = [], []
        self.objects = objects
        objects.mkdir()

    def get_minio_client(self, **kwargs):
        self.clients.append(kwargs)
        return self

    def upload(self, **kwargs):
        self.uploads.append(kwargs)
        address = {"bucket_name": "results", "object_key": f"res/{len(self.uploads)}"}
        self.object_path(**address).write_bytes(kwargs["data"])
        return address

    def object_path(self, bucket_name, object_key):
        return self.objects / object_key.replace("/", "-")

    def kept(self):
        """The numbers of the uploads whose objects are still stored."""
        return sorted(int(path.name.split("-")[1]) for path in self.objects.iterdir())

    def download(self, address):
        return self.uploads[int(address["object_key"].split("/")[1]) - 1]["data"]


@pytest.fixture
def experiment(tmp_path, monkeypatch, tmp_files):
    """Job run J of group g1 with three unmerged pieces cached as 1, 2, 10 (and a tmp3)."""
    local_db_schema.ensure_schema()
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO device_group (device_group_name, organization_id) VALUES ('g0', 1)")
        conn.execute("INSERT INTO device_group (device_group_name, organization_id) VALUES ('g1', 1)")
        job = conn.execute("INSERT INTO job_run (device_group_name, organization_id) "
                           "VALUES ('g1', 1)").lastrowid
        for piece in (1, 2, 10):
            conn.execute("INSERT INTO job_run_result (job_run_id, piece_id) VALUES (?, ?)",
                         (job, piece))
    folder = merger._result_cache_root() / str(job)
    folder.mkdir(parents=True)
    (folder / "1").write_bytes(chunk_bytes(0, 10, tmp_path))
    (folder / "2").write_bytes(chunk_bytes(10, 20, tmp_path))
    (folder / "10").write_bytes(chunk_bytes(20, 30, tmp_path))
    (folder / "tmp3").write_bytes(b"still being written")
    (folder / "4").mkdir()
    store = Store(tmp_path / "objects")
    monkeypatch.setattr(merger, "get_minio_client", store.get_minio_client)
    monkeypatch.setattr(merger, "get_local_object_path", store.object_path)
    schedule = merger._schedule_local_result_cache_delete
    monkeypatch.setattr(merger, "_schedule_local_result_cache_delete",
                        lambda job_run_id, delay_seconds=60: schedule(job_run_id, 0.1))
    return types.SimpleNamespace(id=job, folder=folder, store=store, schedule=schedule)


def piece_resources(job):
    conn = local_store.create_connection()
    try:
        return [r[0] for r in conn.execute("SELECT resource_id FROM job_run_result "
                                           "WHERE job_run_id = ? ORDER BY piece_id", (job,))]
    finally:
        conn.close()


def resource_rows():
    """The resource rows as the merge registered them."""
    conn = local_store.create_connection()
    try:
        names = ("file_name", "file_format", "uri", "file_type", "source", "device_group_id",
                 "organization_id")
        return [dict(zip(names, row)) for row in conn.execute(
            f"SELECT {', '.join(names)} FROM resource ORDER BY resource_id")]
    finally:
        conn.close()


def registered():
    conn = local_store.create_connection()
    try:
        return [r[0] for r in conn.execute("SELECT resource_id FROM resource ORDER BY resource_id")]
    finally:
        conn.close()


def add_piece(experiment, piece, start, stop, tmp_path):
    """A piece as the chunk-cache handler records it: its row, then its file."""
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO job_run_result (job_run_id, piece_id) VALUES (?, ?)",
                     (experiment.id, piece))
    experiment.folder.mkdir(parents=True, exist_ok=True)
    (experiment.folder / str(piece)).write_bytes(chunk_bytes(start, stop, tmp_path))


def merge_before_piece_10(experiment):
    """Merges pieces 1 and 2 as if piece 10 had not come yet; returns piece 10's bytes, once
    the merged run's folder has gone."""
    late = (experiment.folder / "10").read_bytes()
    (experiment.folder / "10").unlink()
    with local_store.get_session() as conn:
        conn.execute("DELETE FROM job_run_result WHERE job_run_id = ? AND piece_id = 10",
                     (experiment.id,))
    assert merger.upload_cached_results_to_minio_local(experiment.id) is True
    assert wait_for(lambda: not experiment.folder.exists())
    return late


def wait_for(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def test_the_pieces_merge_in_order_into_one_registered_result(experiment, tmp_path, tmp_files):
    assert merger.upload_cached_results_to_minio_local(experiment.id + 0.9) is True
    store = experiment.store
    assert store.clients == [{"is_global": False, "organization_id": 1}]
    [upload] = store.uploads
    assert {k: v for k, v in upload.items() if k != "data"} == {
        "indicator": "res", "file_cate": "result", "file_format": "vqres"}
    merged_path = tmp_path / "merged.vqres"
    merged_path.write_bytes(upload["data"])
    merged = Result.load_from_file(str(merged_path))
    assert merged.item_id_end == 29 and list(merged["amp"]) == [float(i) for i in range(30)]
    [resource] = resource_rows()
    assert resource == {"file_name": "", "file_format": "vqres",
                        "uri": json.dumps({"bucket_name": "results", "object_key": "res/1"}),
                        "file_type": "result", "source": "SDK", "device_group_id": 2,
                        "organization_id": 1}
    assert piece_resources(experiment.id) == [1, 1, 1]
    assert wait_for(lambda: not experiment.folder.exists())
    assert list(tmp_files.iterdir()) == []
    assert merger.upload_cached_results_to_minio_local(experiment.id) is False
    assert len(store.uploads) == 1


class HeldMerges:
    """The first `count` merges wait inside their merge step, each until it is let go."""

    def __init__(self, monkeypatch, count):
        self.entered = [threading.Event() for _ in range(count)]
        self.go = [threading.Event() for _ in range(count)]
        self.calls, self.results, self.threads = 0, {}, {}
        merge = merger.merge_result_chunks

        def held(chunks):
            number = self.calls
            self.calls += 1
            if number < count:
                self.entered[number].set()
                assert self.go[number].wait(30)
            return merge(chunks)

        monkeypatch.setattr(merger, "merge_result_chunks", held)

    def start(self, name, job):
        """Starts a merge of `job` and returns once it waits in its merge step."""
        number = len(self.threads)
        thread = threading.Thread(target=lambda: self.results.setdefault(
            name, merger.upload_cached_results_to_minio_local(job)))
        self.threads[name] = thread
        thread.start()
        assert self.entered[number].wait(30)

    def finish(self, name):
        self.go[list(self.threads).index(name)].set()
        self.threads[name].join(30)
        assert not self.threads[name].is_alive()


@pytest.mark.parametrize("after_a_merge", [False, True])
@pytest.mark.parametrize("first_to_end", ["fewer", "more"])
def test_overlapping_merges_leave_one_named_result_of_every_piece(experiment, monkeypatch,
                                                                   tmp_path, after_a_merge,
                                                                   first_to_end):
    # A cancel's report merges what is cached; the host's last piece arrives meanwhile and
    # merges again. Both read the rows before either writes; the order of their ends varies.
    store = experiment.store
    if after_a_merge:  # both are merges of pieces recorded after an earlier merge
        merge_before_piece_10(experiment)
        add_piece(experiment, 10, 20, 30, tmp_path)
    merges = HeldMerges(monkeypatch, 2)
    merges.start("fewer", experiment.id)
    add_piece(experiment, 11, 30, 40, tmp_path)
    merges.start("more", experiment.id)
    merges.finish(first_to_end)
    merges.finish("more" if first_to_end == "fewer" else "fewer")

    [named] = set(piece_resources(experiment.id))
    merged_path = tmp_path / "merged.vqres"
    merged_path.write_bytes(store.object_path("results", f"res/{named}").read_bytes())
    assert list(Result.load_from_file(str(merged_path))["amp"]) == [float(i) for i in range(40)]
    assert registered() == [named]  # no stored result is left that no row names
    assert store.kept() == [named]
    # The merge of fewer pieces that ends last finds a row naming a result of a piece it
    # lacks: it keeps nothing of its own and merges nothing more.
    assert merges.results == {"more": True, "fewer": first_to_end == "fewer"}
    assert wait_for(lambda: not experiment.folder.exists())
    # A piece after all of it merges again, into the one result.
    add_piece(experiment, 12, 40, 50, tmp_path)
    assert merger.upload_cached_results_to_minio_local(experiment.id) is True
    [latest] = set(piece_resources(experiment.id))
    assert registered() == [latest] and store.kept() == [latest] and latest != named


@pytest.mark.parametrize("what, stays", [
    ("a row without resource", True),
    ("a piece on its way in", True),
    ("a dead writer's temporary", False),
])
def test_the_folder_goes_only_when_nothing_unmerged_is_in_it(experiment, tmp_path, what, stays):
    from solvarin_probe import toolkit
    with local_store.get_session() as conn:
        resource = conn.execute("INSERT INTO resource (file_name, uri) VALUES ('', '{}')").lastrowid
        conn.execute("UPDATE job_run_result SET resource_id = ? WHERE job_run_id = ?",
                     (resource, experiment.id))
    (experiment.folder / "tmp3").unlink()
    pid, namespace, boot = toolkit.temporary_owner_tag().split(".")
    if what == "a row without resource":
        with local_store.get_session() as conn:
            conn.execute("INSERT INTO job_run_result (job_run_id, piece_id) VALUES (?, 11)",
                         (experiment.id,))
    else:
        if what == "a dead writer's temporary":
            ended = subprocess.Popen(["true"])
            ended.wait()
            pid = ended.pid
        (experiment.folder / f".vqtmp-{pid}.{namespace}.{boot}-11-abcdef").write_bytes(b"x")
    # Deletions due at once run in order: once the second folder has gone, the first's
    # deletion has run.
    after = merger._result_cache_root() / "999999"
    after.mkdir()
    experiment.schedule(experiment.id, 0)
    experiment.schedule(999999, 0)
    assert wait_for(lambda: not after.exists())
    assert experiment.folder.is_dir() is stays


@pytest.mark.parametrize("job_run_id, text", [
    ("1", "got str"), (b"1", "got bytes"), (None, "got NoneType"), (1j, "got complex"),
])
def test_an_id_that_is_no_real_number_is_refused(experiment, job_run_id, text):
    with pytest.raises(TypeError, match=f"Argument 'job_run_id' has incorrect type \\(expected int, {text}\\)"):
        merger.upload_cached_results_to_minio_local(job_run_id)
    with pytest.raises(TypeError, match="Argument 'job_run_id'"):
        experiment.schedule(job_run_id, 1)
    with pytest.raises(TypeError, match="Argument 'delay_seconds'"):
        experiment.schedule(1, "1")
    assert experiment.store.uploads == []


def test_a_piece_recorded_after_the_merge_keeps_the_folder(experiment):
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO job_run_result (job_run_id, piece_id, resource_id) VALUES (?, 1, NULL)",
                     (experiment.id,))
    experiment.schedule(experiment.id, 0.05)
    time.sleep(0.4)
    assert experiment.folder.is_dir()


@pytest.mark.parametrize("late_file", [True, False])
def test_a_piece_recorded_after_the_merge_joins_the_merged_result(experiment, tmp_path, late_file):
    # A cancelled run's last piece comes after its final status had the pieces merged.
    late = merge_before_piece_10(experiment)
    experiment.folder.mkdir(parents=True)
    if late_file:
        (experiment.folder / "10").write_bytes(late)
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO job_run_result (job_run_id, piece_id) VALUES (?, 10)",
                     (experiment.id,))
    store = experiment.store
    assert merger.upload_cached_results_to_minio_local(experiment.id) is late_file
    if not late_file:
        assert piece_resources(experiment.id) == [1, 1, None] and len(store.uploads) == 1
        return
    merged_path = tmp_path / "merged.vqres"
    merged_path.write_bytes(store.uploads[-1]["data"])
    merged = Result.load_from_file(str(merged_path))
    assert list(merged["amp"]) == [float(i) for i in range(30)]
    assert piece_resources(experiment.id) == [2, 2, 2]
    # The earlier result, which no row names any more, is gone with its object.
    assert registered() == [2] and store.kept() == [2]
    assert wait_for(lambda: not experiment.folder.exists())
    assert merger.upload_cached_results_to_minio_local(experiment.id) is False


def test_quiet_refusals(experiment, caplog):
    caplog.set_level(logging.DEBUG, logger=merger.logger.name)
    assert merger.upload_cached_results_to_minio_local(experiment.id + 1000) is False
    for name in ("1", "2", "10"):
        (experiment.folder / name).unlink()
    assert merger.upload_cached_results_to_minio_local(experiment.id) is False
    shutil.rmtree(experiment.folder)
    assert merger.upload_cached_results_to_minio_local(experiment.id) is False
    assert caplog.records == [] and experiment.store.uploads == []


def test_a_corrupt_piece_logs_and_changes_nothing(experiment, caplog):
    caplog.set_level(logging.DEBUG, logger=merger.logger.name)
    (experiment.folder / "2").write_bytes(b"no result here")
    assert merger.upload_cached_results_to_minio_local(experiment.id) is False
    warning, debug = caplog.records
    assert warning.levelno == logging.WARNING and warning.args[0] == experiment.id
    assert warning.getMessage().startswith(
        f"Failed to merge and upload cached results to MinIO for job_run {experiment.id}: ")
    assert debug.levelno == logging.DEBUG and "Traceback" in debug.getMessage()
    assert piece_resources(experiment.id) == [None, None, None]
    assert (experiment.folder / "1").is_file() and experiment.store.uploads == []


def test_a_merge_whose_naming_fails_leaves_no_result(experiment, monkeypatch):
    # Another writer holds the write lock past the busy time-out from the moment the result
    # is stored: the merge fails, and neither its object nor a resource row stays.
    import sqlite3
    store, blocker = experiment.store, []
    upload = store.upload

    def upload_then_lock(**kwargs):
        address = upload(**kwargs)
        conn = sqlite3.connect(local_store.get_local_db_path(), isolation_level=None)
        conn.execute("BEGIN IMMEDIATE")
        blocker.append(conn)
        return address

    monkeypatch.setattr(store, "upload", upload_then_lock)
    monkeypatch.setattr(local_store, "_SQLITE_BUSY_TIMEOUT_MS", 50)
    try:
        assert merger.upload_cached_results_to_minio_local(experiment.id) is False
    finally:
        for conn in blocker:
            conn.rollback()
            conn.close()
    assert len(store.uploads) == 1 and store.kept() == []
    assert registered() == [] and piece_resources(experiment.id) == [None, None, None]
    # The next merge stores and names one result.
    monkeypatch.setattr(store, "upload", upload)
    assert merger.upload_cached_results_to_minio_local(experiment.id) is True
    assert store.kept() == [2] and registered() == [1] and piece_resources(experiment.id) == [1, 1, 1]


def test_a_group_without_row_registers_without_group_id(experiment):
    with local_store.get_session() as conn:
        conn.execute("PRAGMA foreign_keys = OFF")
        conn.execute("UPDATE job_run SET device_group_name = 'gone' WHERE job_run_id = ?",
                     (experiment.id,))
    assert merger.upload_cached_results_to_minio_local(experiment.id) is True
    assert resource_rows()[0]["device_group_id"] is None


def test_merge_result_chunks_refusals(tmp_files):
    with pytest.raises(RuntimeError, match="^No chunks to merge$"):
        merger.merge_result_chunks([])
    with pytest.raises(TypeError, match="chunk_data_list"):
        merger.merge_result_chunks((b"x",))
    with pytest.raises(Exception):
        merger.merge_result_chunks([b"broken", b"also broken"])
    assert list(tmp_files.iterdir()) == []


@pytest.mark.parametrize("args, expected", [
    (("CANCELING", "RUNNING", "false", "COMPLETE"), True),
    (("X", "complete", True, ""), False),
    (("RUNNING", "COMPLETE", False, ""), True),
    (("RUNNING", "TIMEOUT", 0, "RUNNING"), True),
    (("RUNNING", "RUNNING", 1, ""), False),
    (("RUNNING", "RUNNING", 0, "COMPLETE"), False),
    (("RUNNING", "", 1, ""), False),
    (("RUNNING", "ERROR ", 1, ""), False),
    (("", "", [1], "CANCELED"), True),
])
def test_merge_rule(args, expected):
    assert merger.should_merge_cached_results_on_upload(*args) is expected


@pytest.mark.parametrize("args, name", [
    ((None, "", False, ""), "current_status"),
    (("", None, False, ""), "piece_status"),
    (("", "COMPLETE", False, 5), "new_status"),
])
def test_merge_rule_refuses_statuses_that_are_not_text(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        merger.should_merge_cached_results_on_upload(*args)


# A fresh process with a recording store and `runs(n)`: n job runs of group g, each with one
# unmerged piece cached; `loose(n)`: n cache folders of ids without piece rows (nothing keeps
# them); `folder(job)` is a run's cache folder and `os_threads()` counts the process's threads.
CHILD = """
    import json, logging, os, shutil, tempfile, threading, time
    from pathlib import Path
    from solvarin_client.com.local import local_db_schema, local_store, result_cache_merger as merger
    from solvarin_client.experiment.result import Result

    work = Path(tempfile.mkdtemp())
    r = Result(complete=False, final=False, chunk_id=0, item_id_start=0, data=None, dims=[3, 1, 1])
    r.put_data({"amp": [0.0, 1.0, 2.0]})
    r.save_to_file(work / "chunk.vqres")
    CHUNK = (work / "chunk.vqres").read_bytes()
    shutil.rmtree(work)

    class Store:
        def get_minio_client(self, **kwargs):
            return self
        def upload(self, **kwargs):
            return {"bucket_name": "results", "object_key": "res"}
    store = Store()
    merger.get_minio_client = store.get_minio_client
    local_db_schema.ensure_schema()
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO device_group (device_group_name, organization_id) VALUES ('g', 1)")

    def folder(job):
        return merger._result_cache_root() / str(job)

    def runs(n):
        with local_store.get_session() as conn:
            jobs = [conn.execute("INSERT INTO job_run (device_group_name, organization_id) "
                                 "VALUES ('g', 1)").lastrowid for _ in range(n)]
            conn.executemany("INSERT INTO job_run_result (job_run_id, piece_id) VALUES (?, 1)",
                             [(job,) for job in jobs])
        for job in jobs:
            folder(job).mkdir(parents=True)
            (folder(job) / "1").write_bytes(CHUNK)
        return jobs

    loose_ids = iter(range(900000, 1000000))

    def loose(n):
        jobs = [next(loose_ids) for _ in range(n)]
        for job in jobs:
            folder(job).mkdir(parents=True)
        return jobs

    def os_threads():
        with open("/proc/self/status") as status:
            return int(next(l for l in status if l.startswith("Threads:")).split()[1])

    def wait_for(condition, timeout):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True
"""


def run_child(run_snippet, body):
    proc = run_snippet(textwrap.dedent(CHILD) + textwrap.dedent(body), timeout=120)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_finishing_many_runs_keeps_one_clean_up_thread(run_snippet):
    # Each merge schedules its folder's deletion 60 s later; the process keeps one thread for
    # all of them.
    found = run_child(run_snippet, """
        jobs = runs(2000)
        merged = sum(merger.upload_cached_results_to_minio_local(job) for job in jobs)
        names = sorted(t.name for t in threading.enumerate())
        print(json.dumps({"merged": merged, "threads": os_threads(), "names": names,
                          "folders": sum(folder(job).is_dir() for job in jobs)}))
    """)
    assert found["merged"] == 2000 and found["folders"] == 2000
    assert found["threads"] < 50
    assert found["names"] == ["MainThread", "result-cache-cleanup"]


def test_each_deletion_runs_at_its_time_earliest_first(run_snippet):
    found = run_child(run_snippet, """
        waiting, soon, later = loose(3), loose(1)[0], loose(1)[0]
        began = time.monotonic()
        for job in waiting:
            merger._schedule_local_result_cache_delete(job)
        merger._schedule_local_result_cache_delete(later, 3)
        merger._schedule_local_result_cache_delete(soon, delay_seconds=1)
        returned = time.monotonic() - began
        early = folder(soon).is_dir() and folder(later).is_dir()
        assert wait_for(lambda: not folder(soon).is_dir(), 5)
        soon_at = time.monotonic() - began
        mid = [folder(job).is_dir() for job in waiting + [later]]
        assert wait_for(lambda: not folder(later).is_dir(), 5)
        later_at = time.monotonic() - began
        print(json.dumps({"returned": returned, "early": early, "soon": soon_at, "mid": mid,
                          "later": later_at, "left": [folder(job).is_dir() for job in waiting],
                          "threads": sum(t.name == "result-cache-cleanup"
                                         for t in threading.enumerate())}))
    """)
    # The scheduling waits for no deletion (both folders are there when it returns); each
    # deletion comes no earlier than its time, the earlier one first (the later folder is
    # still there when the earlier one goes), within the waits' bounds.
    assert found["returned"] < 30 and found["early"] is True
    assert 0.9 <= found["soon"] and found["mid"] == [True, True, True, True]
    assert 2.9 <= found["later"]
    assert found["left"] == [True, True, True] and found["threads"] == 1


def test_a_clean_up_that_cannot_start_still_counts_the_merge(run_snippet):
    # The merge's result is stored and named all the same; the next call starts the thread.
    found = run_child(run_snippet, """
        records = []
        handler = logging.Handler()
        handler.emit = records.append
        merger.logger.addHandler(handler)
        merger.logger.setLevel(logging.DEBUG)
        first, second = runs(1)[0], loose(1)[0]
        real_start = threading.Thread.start
        def refuse(self):
            raise RuntimeError("can't start new thread")
        threading.Thread.start = refuse
        merged = merger.upload_cached_results_to_minio_local(first)
        threading.Thread.start = real_start
        with local_store.get_session() as conn:
            named = conn.execute("SELECT resource_id FROM job_run_result WHERE job_run_id = ?",
                                 (first,)).fetchone()[0]
        still = folder(first).is_dir()
        merger._schedule_local_result_cache_delete(second, 0)
        gone = wait_for(lambda: not folder(second).is_dir(), 5)
        print(json.dumps({"merged": merged, "named": named, "records": len(records),
                          "still": still, "gone": gone}))
    """)
    assert found == {"merged": True, "named": 1, "records": 0, "still": True, "gone": True}


def test_a_forked_child_runs_its_own_clean_up(run_snippet):
    found = run_child(run_snippet, """
        parents, mine = loose(2)
        merger._schedule_local_result_cache_delete(parents)  # the parent's thread runs
        pid = os.fork()
        if pid == 0:
            merger._schedule_local_result_cache_delete(mine, 0)
            os._exit(0 if wait_for(lambda: not folder(mine).is_dir(), 5) else 1)
        _, status = os.waitpid(pid, 0)
        print(json.dumps({"child": os.waitstatus_to_exitcode(status),
                          "parents": folder(parents).is_dir()}))
    """)
    assert found == {"child": 0, "parents": True}


def test_a_process_that_ends_before_the_deletion_is_due_leaves_no_merged_folder(run_snippet,
                                                                                 tmp_path):
    home = tmp_path / "data"
    home.mkdir()
    found = run_child_in(run_snippet, home, """
        jobs = runs(3)
        assert all(merger.upload_cached_results_to_minio_local(job) for job in jobs[:2])
        print(json.dumps({"pid": os.getpid(), "folders": [str(folder(job)) for job in jobs],
                          "marks": [sorted(p.name for p in folder(job).glob(".merged-*"))
                                    for job in jobs]}))
    """)
    tag = f"{found['pid']}.{os.stat('/proc/self/ns/pid').st_ino}."
    assert [len(m) == 1 and m[0].startswith(".merged-" + tag) for m in found["marks"]] == [
        True, True, False]
    # The two merged folders went at the exit; the unmerged one stays.
    assert [os.path.isdir(f) for f in found["folders"]] == [False, False, True]


def test_the_folders_of_a_merger_that_ended_go_with_the_next_process(run_snippet, tmp_path):
    import subprocess
    home = tmp_path / "data"
    home.mkdir()
    # A merger killed before its clean-up: its folders stay, marked with it.
    killed = run_child_in(run_snippet, home, """
        jobs = runs(3)
        merged = [merger.upload_cached_results_to_minio_local(job) for job in jobs[:2]]
        with local_store.get_session() as conn:  # a piece recorded after the merge
            conn.execute("INSERT INTO job_run_result (job_run_id, piece_id) VALUES (?, 2)",
                         (jobs[1],))
        print(json.dumps({"jobs": jobs, "merged": merged, "tag": _toolkit.temporary_owner_tag()}),
              flush=True)
        os._exit(0)
    """)
    assert killed["merged"] == [True, True]
    first, late, unmerged = killed["jobs"]
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        # A folder of a merger that still runs, and one of another pid namespace.
        ns = os.stat("/proc/self/ns/pid").st_ino
        boot = killed["tag"].split(".")[2]
        found = run_child_in(run_snippet, home, f"""
            live, foreign, old_foreign = loose(3)
            for job, mark in ((live, ".merged-{sleeper.pid}.{ns}.{boot}"),
                              (foreign, ".merged-{sleeper.pid}.{ns + 1}.{boot}"),
                              (old_foreign, ".merged-{sleeper.pid}.{ns + 1}.{boot}")):
                (folder(job) / mark).write_bytes(b"")
            day_old = time.time() - 86400 - 60
            os.utime(folder(old_foreign) / ".merged-{sleeper.pid}.{ns + 1}.{boot}",
                     (day_old, day_old))
            before = [folder(job).is_dir() for job in {[first, late, unmerged]}]
            merger.upload_cached_results_to_minio_local(runs(1)[0])  # the next use of the cache
            print(json.dumps({{"before": before, "after": [folder(job).is_dir() for job in
                              {[first, late, unmerged]} + [live, foreign, old_foreign]]}}))
        """)
    finally:
        sleeper.kill()
        sleeper.wait()
    assert found["before"] == [True, True, True]
    # The ended merger's folder goes; one with a piece still unmerged, one never merged, a live
    # merger's and a young foreign one's stay.
    assert found["after"] == [False, True, True, True, True, False]


def run_child_in(run_snippet, home, body):
    # A second process on the same data folder finds the group there.
    child = CHILD.replace("INSERT INTO device_group", "INSERT OR IGNORE INTO device_group")
    code = textwrap.dedent(child) + textwrap.dedent("""
        from solvarin_probe import toolkit as _toolkit
    """) + textwrap.dedent(body)
    proc = run_snippet(code, env={"HOME": str(home)}, timeout=120)
    found = json.loads(proc.stdout.strip().splitlines()[-1])
    return found
