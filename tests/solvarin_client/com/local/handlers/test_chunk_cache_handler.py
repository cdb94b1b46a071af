import base64
import threading

import pytest

from solvarin_client.com.local import local_store
from solvarin_client.com.local.handlers import chunk_cache_handler as cch

from .conftest import FIELD_VALUES, unusable_bodies

H = cch.handle


@pytest.fixture
def merges(monkeypatch):
    calls = []
    monkeypatch.setattr(cch, "upload_cached_results_to_minio_local", lambda run: calls.append(run))
    return calls


try:
    from solvarin_client.com.local.handlers import job_run_handler
except ImportError:  # built on a tree without the job-run handler
    job_run_handler = None


@pytest.fixture
def job_run(group):
    """job_run(status): a run of group g1, made by the job-run handler's routes where they
    can give it that status ("RUNNING", "CANCELING"), otherwise stored by SQL."""
    group("g1")

    def make(status="RUNNING"):
        if job_run_handler is not None and status in ("RUNNING", "CANCELING"):
            answer = job_run_handler.handle("/job_run/create_job_run",
                                            {"job_run_data": {"device_group_name": "g1"}})
            run = answer["data"]["job_run_id"]
            if status == "CANCELING":
                job_run_handler.handle("/job_run/terminate_task", {"query": {"job_run_id": run}})
            else:
                job_run_handler.handle("/job_run/upload_job_run_status", {
                    "job_run_status": {"job_run_id": run, "status": status}})
            assert run_row(run)[0] == status
            return run
        with local_store.get_session() as conn:
            cur = conn.execute(
                "INSERT INTO job_run (device_group_name, organization_id, status, create_uid) "
                "VALUES ('g1', 1, ?, 1)", (status,))
            return cur.lastrowid

    return make


def run_row(run):
    with local_store.get_session() as conn:
        return tuple(conn.execute("SELECT status, progress FROM job_run WHERE job_run_id = ?",
                                  (run,)).fetchone())


def pieces(run):
    with local_store.get_session() as conn:
        return [tuple(r) for r in conn.execute(
            "SELECT piece_id, piece_start, piece_end, piece_status, final_piece, progress "
            "FROM job_run_result WHERE job_run_id = ? ORDER BY job_run_result_id", (run,))]


def upload(run, piece, data=b"", **fields):
    return H("/result_cache/upload_chunk", {"upload_data": {
        "job_run_id": run, "piece_id": piece, "data_base64": base64.b64encode(data).decode(),
        **fields}})


OK = {"status": "ok", "data": {"success": True}}


def test_canceling_run(job_run, merges):
    run = job_run("CANCELING")
    assert upload(run, 0, b"abc", piece_status="RUNNING", progress="10%") == OK
    assert run_row(run) == ("CANCELING", "10%")
    assert merges == []
    answer = H("/result_cache/upload_chunk_bin", {
        "_file_bytes": b"def", "job_run_id": str(run), "piece_id": "1", "piece_status": "CANCELED",
        "final_piece": " YES "})
    assert answer == OK
    assert run_row(run) == ("CANCELED", "")
    assert merges == [run] and type(merges[0]) is int
    assert H("/result_cache/download_chunk_bin", {"download_data": {"job_run_id": run, "piece_id": 0}}) \
        == {"status": "ok", "data": {"data_bytes": b"abc"}}
    assert H("/result_cache/download_chunk", {"download_data": {"job_run_id": float(run), "piece_id": True}}) \
        == {"status": "ok", "data": {"data_base64": "ZGVm"}}
    assert pieces(run) == [(0, 0, 0, "RUNNING", 0, "10%"), (1, 0, 0, "CANCELED", 1, "")]


def test_status_rule(job_run, merges):
    run = job_run("RUNNING")
    upload(run, 0, piece_status="CANCELING")
    assert run_row(run)[0] == "CANCELING"
    upload(run, 1)
    assert run_row(run)[0] == "CANCELING"
    upload(run, 2, piece_status="COMPLETE")
    assert run_row(run)[0] == "COMPLETE" and merges == [run]
    upload(run, 3, piece_status="RUNNING")
    assert run_row(run)[0] == "RUNNING"


def test_null_status_and_a_number_status(job_run, merges):
    run = job_run(None)
    assert upload(run, 0, piece_status=7) == OK
    assert run_row(run)[0] == "7"


def test_unknown_run_leaves_nothing(job_run, merges):
    job_run()
    assert upload(999999, 0, b"x") == {"status": "error", "msg": "Job run not found"}
    assert not (cch._get_result_cache_dir() / "999999").exists()


@pytest.mark.parametrize("fields, msg", [
    ({"piece_id": None}, "job_run_id 和 piece_id 不能为空"),
    ({"piece_id": "3.5"}, "invalid id: "),
    ({"piece_id": [1]}, "invalid id: "),
    ({"piece_start": "x"}, "invalid id: "),
    ({"data_base64": "YWJ"}, "base64 解码失败: "),
])
def test_upload_refusals(job_run, merges, fields, msg):
    run = job_run()
    body = {"job_run_id": run, "piece_id": 0, "data_base64": "", **fields}
    answer = H("/result_cache/upload_chunk", {"upload_data": body})
    assert answer["status"] == "error" and answer["msg"].startswith(msg) and set(answer) == {"status", "msg"}
    assert pieces(run) == []
    assert H("/result_cache/upload_chunk_bin", {"job_run_id": run, "piece_id": 0}) == \
        {"status": "error", "msg": "binary file is required"}


def test_fields_and_flags(job_run, merges):
    run = job_run()
    assert upload(" %d " % run, 3.9, b"", piece_start="0", piece_end=True) == OK
    assert (cch._get_result_cache_dir() / str(run) / "3").read_bytes() == b""
    for value, expected in [("YES", True), (" on ", True), ("1", True), (2.5, True), (True, True),
                            ("off", False), ("", False), (0, False), (None, False), ("maybe", False)]:
        assert cch._coerce_bool(value) is expected
    assert cch._coerce_bool("maybe", "d") == "d" and cch._coerce_bool(None, True) is True
    assert cch._coerce_bool("", True) is False


def files_under(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*")) if path.exists() else []


OUT_OF_RANGE = [1e308, 1e200, 2**70, 2**63, -2**63 - 1, float(2**63)]


@pytest.mark.parametrize("route", ["/result_cache/upload_chunk", "/result_cache/upload_chunk_bin"])
@pytest.mark.parametrize("field", ["job_run_id", "piece_id", "piece_start", "piece_end"])
@pytest.mark.parametrize("value", OUT_OF_RANGE)
def test_ids_beyond_sqlite_integers_are_refused_before_the_disk(job_run, merges, data_dir,
                                                                 route, field, value):
    run = job_run()
    before = files_under(data_dir)
    fields = {"job_run_id": run, "piece_id": 0, field: value}
    body = ({"upload_data": {**fields, "data_base64": "eA=="}} if route.endswith("chunk")
            else {**fields, "_file_bytes": b"x"})
    assert H(route, body) == {"status": "error", "msg": f"invalid id: {field} lies outside "
                                                         "the integer range (-2**63 to 2**63-1)"}
    assert files_under(data_dir) == before
    assert pieces(run) == []


@pytest.mark.parametrize("field", ["job_run_id", "piece_id"])
@pytest.mark.parametrize("value", OUT_OF_RANGE)
def test_downloads_of_ids_beyond_sqlite_integers(job_run, field, value):
    body = {"download_data": {"job_run_id": 1, "piece_id": 0, field: value}}
    assert H("/result_cache/download_chunk_bin", body) == {
        "status": "error",
        "msg": f"invalid id: {field} lies outside the integer range (-2**63 to 2**63-1)"}


def test_ids_at_the_ends_of_the_range_are_ids(job_run, merges):
    for run in (2**63 - 1, -2**63):
        assert upload(run, 0, b"x") == {"status": "error", "msg": "Job run not found"}
        assert not (cch._get_result_cache_dir() / str(run)).exists()
    run = job_run()
    assert upload(run, 2**63 - 1, b"x", piece_start=-2**63, piece_end=2**63 - 1) == OK
    assert pieces(run) == [(2**63 - 1, -2**63, 2**63 - 1, "", 0, "")]


@pytest.mark.parametrize("word, flag", [("\udcff", 0), ("tr\udcffue", 0), (" yes\udcff", 0),
                                        ("\ud800", 0), (" TRUE ", 1)])
def test_final_piece_words_with_lone_surrogates_are_unknown_words(job_run, merges, word, flag):
    run = job_run()
    assert H("/result_cache/upload_chunk_bin", {"_file_bytes": b"x", "job_run_id": str(run),
                                                "piece_id": "0", "final_piece": word}) == OK
    assert pieces(run)[0][4] == flag
    assert cch._coerce_bool(word, "d") == ("d" if not flag else True)


def test_download_refusals(job_run):
    assert H("/result_cache/download_chunk_bin", {}) == \
        {"status": "error", "msg": "job_run_id 和 piece_id 不能为空"}
    assert H("/result_cache/download_chunk_bin", {"download_data": {"job_run_id": 5, "piece_id": 9}}) == \
        {"status": "error", "msg": "Chunk not found in cache"}
    with pytest.raises(TypeError, match=r"^Argument 'job_run_id' has incorrect type \(expected int, got str\)$"):
        H("/result_cache/download_chunk_bin", {"download_data": {"job_run_id": "5", "piece_id": 0}})
    assert H("/result_cache/list", {}) == {"status": "error", "msg": "本地模式暂不支持: /result_cache/list"}


def test_parallel_uploads_of_one_piece(job_run, merges):
    run = job_run()
    payloads = [bytes([i]) * 200_000 for i in range(16)]
    barrier = threading.Barrier(16)
    answers = []

    def work(data):
        barrier.wait(10)
        answers.append(H("/result_cache/upload_chunk_bin", {
            "_file_bytes": data, "job_run_id": run, "piece_id": 5}))
        local_store.close_thread_connection()

    threads = [threading.Thread(target=work, args=(p,)) for p in payloads]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert answers == [OK] * 16
    folder = cch._get_result_cache_dir() / str(run)
    assert sorted(p.name for p in folder.iterdir()) == ["5"]
    assert (folder / "5").read_bytes() in payloads
    assert len(pieces(run)) == 16


@pytest.mark.parametrize("path", ["/result_cache/upload_chunk", "/result_cache/upload_chunk_bin",
                                  "/result_cache/download_chunk", "/result_cache/download_chunk_bin"])
def test_unusable_bodies(job_run, merges, path, answers_or_raises):
    run = job_run()
    fields = ["job_run_id", "piece_id", "progress", "piece_start", "piece_end", "piece_status",
              "final_piece", "data_base64", "_file_bytes"]
    bodies = unusable_bodies(["upload_data", "download_data"], fields, top_level=True)
    for bad in FIELD_VALUES:
        one = {"job_run_id": run, "piece_id": 0, "_file_bytes": b"", "data_base64": "",
               "progress": bad, "piece_status": bad}
        bodies.append({"upload_data": one, **one})
    answers_or_raises(H, path, bodies)


# ---------------------------------------------------------------------------------------
# The stored piece and its row change together: every field is checked before the disk, the
# piece waits in a temporary file until its row is committed.

def upload_bin(run, piece, data, **fields):
    return H("/result_cache/upload_chunk_bin",
             {"job_run_id": run, "piece_id": piece, "_file_bytes": data, **fields})


def cache_files(data_dir):
    """Every file under the chunk cache, by its path below the cache root, with its bytes."""
    root = data_dir / "result_cache"
    if not root.exists():
        return {}
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}


REFUSED_REUPLOADS = [
    ({"piece_status": 2**70}, "piece_status 超出整数范围"),
    ({"piece_status": "\udcff"}, "名称包含无法编码的字符"),
    ({"progress": "\ud800"}, "名称包含无法编码的字符"),
    ({"progress": {"a": 1}}, "progress 的类型无法存储"),
    ({"progress": [1]}, "progress 的类型无法存储"),
]


def test_a_status_given_as_bytes_is_stored_as_it_comes(job_run, merges):
    run = job_run()
    assert upload_bin(run, 0, b"abc", piece_status=b"x", progress=b"5%") == OK
    assert [piece[3:] for piece in pieces(run)] == [(b"x", 0, b"5%")]


@pytest.mark.parametrize("fields, msg", REFUSED_REUPLOADS)
def test_refused_reupload_leaves_the_acknowledged_piece(job_run, merges, data_dir, fields, msg):
    run = job_run()
    assert upload_bin(run, 0, b"first", progress="10%") == OK
    before = (cache_files(data_dir), pieces(run), run_row(run))
    assert upload_bin(run, 0, b"second", **fields) == {"status": "error", "msg": msg}
    assert (cache_files(data_dir), pieces(run), run_row(run)) == before


@pytest.mark.parametrize("fields, msg", REFUSED_REUPLOADS)
def test_refused_new_piece_leaves_no_file(job_run, merges, data_dir, fields, msg):
    run = job_run()
    assert upload_bin(run, 3, b"new", **fields) == {"status": "error", "msg": msg}
    assert cache_files(data_dir) == {} and pieces(run) == []
    assert not (data_dir / "result_cache" / str(run)).exists()


@pytest.fixture
def failing_row_write():
    """Makes every insert of a piece row fail (a trigger), as a full or broken database would."""
    def arm():
        with local_store.get_session() as conn:
            conn.execute("CREATE TRIGGER no_pieces BEFORE INSERT ON job_run_result "
                         "BEGIN SELECT RAISE(ABORT, 'piece rows refused'); END")
    return arm


def test_failed_row_write_keeps_the_stored_piece_and_its_row(job_run, merges, data_dir,
                                                             failing_row_write, db_clean):
    import sqlite3
    run = job_run()
    assert upload_bin(run, 0, b"first", progress="10%") == OK
    before = (cache_files(data_dir), pieces(run), run_row(run))
    failing_row_write()
    with pytest.raises(sqlite3.IntegrityError, match="piece rows refused"):
        upload_bin(run, 0, b"second", progress="20%")
    with pytest.raises(sqlite3.IntegrityError, match="piece rows refused"):
        upload_bin(run, 1, b"other")
    # The old bytes, the old rows, and no temporary or piece file of the failed uploads.
    assert (cache_files(data_dir), pieces(run), run_row(run)) == before
    db_clean()


def test_failed_row_write_of_a_new_run_leaves_no_folder(job_run, merges, data_dir,
                                                        failing_row_write):
    import sqlite3
    run = job_run()
    failing_row_write()
    with pytest.raises(sqlite3.IntegrityError):
        upload_bin(run, 0, b"data")
    assert not (data_dir / "result_cache" / str(run)).exists()


def test_every_stored_piece_has_its_row(job_run, merges, data_dir):
    run = job_run()
    assert upload_bin(run, 0, b"a") == OK
    assert upload_bin(run, 0, b"b") == OK  # a replaced piece: one more row, the new bytes
    assert upload_bin(999, 1, b"c") == {"status": "error", "msg": "Job run not found"}
    assert cache_files(data_dir) == {f"{run}/0": b"b"}
    assert [p[0] for p in pieces(run)] == [0, 0]


def dead_pid():
    import subprocess
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_abandoned_temporaries_go_with_the_next_write_of_the_piece(job_run, merges, data_dir):
    import os
    import threading
    run = job_run()
    assert upload_bin(run, 0, b"a") == OK
    folder = data_dir / "result_cache" / str(run)
    killed = folder / f"0.{dead_pid()}.1.tmp"         # a writer killed mid-way
    older = folder / "0.tmp"                           # the bare name of older writers
    living = folder / f"0.{os.getpid()}.{threading.get_native_id() + 1}.tmp"  # a live writer
    other_piece = folder / f"1.{dead_pid()}.1.tmp"
    for path in (killed, older, living, other_piece):
        path.write_bytes(b"")
    assert upload_bin(run, 0, b"b") == OK
    assert not killed.exists() and not older.exists()
    assert living.exists() and other_piece.exists()
    assert (folder / "0").read_bytes() == b"b"


def test_failed_chunk_write_leaves_no_temporary_nor_run_folder(run_snippet, fresh_home):
    # A file-size limit of 0 makes every write of data fail with EFBIG, as a full disk fails
    # it with ENOSPC: the upload answers the failure and leaves nothing behind.
    proc = run_snippet("""
        import os, resource, signal
        from solvarin_client.com.local import local_store
        from solvarin_client.com.local.local_router import local_dispatch as D
        D("/device/get_group_list", {})
        with local_store.get_session() as conn:
            conn.execute("INSERT INTO device_group (device_group_name, organization_id, create_uid)"
                         " VALUES ('g1', 1, 1)")
            run = conn.execute("INSERT INTO job_run (device_group_name, organization_id, status)"
                               " VALUES ('g1', 1, 'RUNNING')").lastrowid
        root = local_store.get_local_db_path().parent / "result_cache"
        root.mkdir()
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))
        answer = D("/result_cache/upload_chunk_bin",
                   {"job_run_id": run, "piece_id": 0, "_file_bytes": b"data"})
        print(answer["status"], answer["msg"].split(":")[0])
        print(sorted(str(p.relative_to(root)) for p in root.rglob("*")))
    """, env={"HOME": str(fresh_home)})
    assert proc.stdout.split("\n")[:2] == ["error chunk 写入失败", "[]"]
