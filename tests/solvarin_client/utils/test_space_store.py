import multiprocessing
import os
import sqlite3
import threading
import time

import pytest

from solvarin_client.utils import space_store
from solvarin_client.utils.space_store import SpaceStore

KEYS = ["/q1/freq", "/q1/amp", "/q2/freq"]


@pytest.fixture
def cache_dir(fresh_home):
    return fresh_home / "solvarin_kx" / "cache"


@pytest.fixture
def store(cache_dir):
    return SpaceStore("lab", 17)


@pytest.fixture
def filled(store):
    store.update_cache(KEYS, ["5.0", "0.1", "6.0"], ["float"] * 3, [None] * 3,
                       [None, "amp", None], 1700000000)
    return store


def rows(store):
    with sqlite3.connect(store.db_filename) as other:
        return other.execute("SELECT key, value, dtype, create_uid, description FROM parameters "
                             "ORDER BY key").fetchall()


# ---- file, connection and schema ----------------------------------------------------

def test_new_store_makes_directory_file_and_row(store, cache_dir):
    assert store.db_filename == str(cache_dir) + "/lab/sp17.db"
    assert os.path.isfile(store.db_filename)
    assert store.create_cache_dir() == str(cache_dir) + "/lab"
    assert store.get_cache_info() == {"group_name": "lab", "space_id": 17, "last_updated": 0}
    assert isinstance(store.conn, sqlite3.Connection)
    assert list(vars(store)) == ["_SpaceStore__db_filename", "group_name", "space_id", "conn"]
    with pytest.raises(AttributeError):
        store.db_filename = "elsewhere"


def test_stores_made_at_once_on_a_new_folder_make_one_row(fresh_home, monkeypatch):
    # Three makers behind a barrier, each round on a folder none has made yet: the folder,
    # the file, the tables and the group's row are made once, and every maker gets its store.
    for round_ in range(20):
        monkeypatch.setenv("HOME", str(fresh_home / str(round_)))
        barrier, made, failed = threading.Barrier(3), [], []

        def make():
            barrier.wait(10)
            try:
                made.append(SpaceStore("lab", 17))
            except Exception as error:
                failed.append(error)

        threads = [threading.Thread(target=make) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert failed == [] and len(made) == 3, (round_, failed)
        with sqlite3.connect(made[0].db_filename) as other:
            assert other.execute("SELECT * FROM group_table").fetchall() == [("lab", 17, 0)]
        for store in made:
            assert store.get_cache_info() == {"group_name": "lab", "space_id": 17,
                                              "last_updated": 0}
            store.conn.close()


def test_reopening_keeps_row_and_parameters(filled):
    again = SpaceStore("other", 17.9)
    assert again.db_filename != filled.db_filename
    same = SpaceStore(space_id=17, group_name="lab")
    assert same.get_cache_info() == {"group_name": "lab", "space_id": 17,
                                     "last_updated": 1700000000}
    assert same.read_all()["keys"] == KEYS
    same.create_tables()
    assert same.get_cache_info()["last_updated"] == 1700000000


@pytest.mark.parametrize("space_id, expected", [(17.9, 17), (True, 1), (-2.5, -2)])
def test_space_id_is_truncated(cache_dir, space_id, expected):
    s = SpaceStore("lab", space_id)
    assert s.space_id == expected and s.db_filename.endswith(f"/sp{expected}.db")


@pytest.mark.parametrize("group_name, space_id, message", [
    ("lab", None, "Argument 'space_id' has incorrect type (expected int, got NoneType)"),
    ("lab", "17", "Argument 'space_id' has incorrect type (expected int, got str)"),
    (None, 17, "Argument 'group_name' has incorrect type (expected str, got NoneType)"),
    (None, None, "Argument 'space_id' has incorrect type (expected int, got NoneType)"),
])
def test_argument_kinds_refused_before_anything_is_made(cache_dir, group_name, space_id,
                                                        message):
    with pytest.raises(TypeError) as caught:
        SpaceStore(group_name, space_id)
    assert str(caught.value) == message
    assert not (cache_dir / "lab").exists()


@pytest.mark.parametrize("group_name", ["..", "../x", "a/b", "/abs"])
def test_group_name_cannot_leave_the_cache_directory(cache_dir, group_name):
    with pytest.raises(ValueError, match="group_name"):
        SpaceStore(group_name, 1)
    assert not cache_dir.exists() or os.listdir(cache_dir) == []


def test_reassigned_group_name_is_checked_too(store):
    store.group_name = ".."
    with pytest.raises(ValueError, match="group_name"):
        store.create_connection()


def test_space_id_none_on_a_live_store(store, cache_dir):
    store.space_id = None
    store.group_name = "fresh"
    with pytest.raises(RuntimeError) as caught:
        store.create_connection()
    assert str(caught.value) == "Experiment space ID is not set."
    assert not (cache_dir / "fresh").exists()


def test_second_connection_leaves_conn_alone(store):
    conn = store.conn
    other = store.create_connection()
    assert other is not conn and store.conn is conn
    other.close()


@pytest.mark.parametrize("blocker", ["file at directory", "garbage database"])
def test_connect_failures(cache_dir, blocker):
    cache_dir.mkdir(parents=True)
    if blocker == "file at directory":
        (cache_dir / "lab").write_text("not a directory")
    else:
        (cache_dir / "lab").mkdir()
        (cache_dir / "lab" / "sp1.db").write_bytes(b"this is no database" * 100)
    with pytest.raises(RuntimeError) as caught:
        SpaceStore("lab", 1)
    text = str(caught.value)
    assert text.startswith("Cannot connect to the experiment space parameter local cache: ")
    assert isinstance(caught.value.__context__, sqlite3.Error)
    assert caught.value.__cause__ is None


def test_cache_dir_is_read_at_each_call(store, monkeypatch, tmp_path):
    monkeypatch.setattr(space_store, "get_cache_dir", lambda: str(tmp_path / "other"))
    assert store.create_cache_dir() == str(tmp_path / "other") + "/lab"
    assert (tmp_path / "other" / "lab").is_dir()


def test_read_failure_is_translated(store):
    store.conn.execute("DROP TABLE group_table")
    with pytest.raises(RuntimeError) as caught:
        store.get_cache_info()
    assert str(caught.value) == ("Cannot read the experiment space parameter local cache: "
                                 "no such table: group_table")


# ---- parameters ---------------------------------------------------------------------

def test_update_cache_then_read(filled):
    assert filled.get_cache_info() == {"group_name": "lab", "space_id": 17,
                                       "last_updated": 1700000000}
    amp = {"key": "/q1/amp", "value": "0.1", "type": "float", "create_uid": None,
           "description": "amp"}
    assert filled.read_by_keys(["/q1/amp", "/nope", "/q1/amp"], return_desc=True) == [
        amp, None, amp]
    assert filled.read_by_keys(["/q1/amp"]) == [
        {"key": "/q1/amp", "value": "0.1", "type": "float", "create_uid": None}]
    assert filled.read_all() == {"keys": KEYS, "values": ["5.0", "0.1", "6.0"],
                                 "types": ["float"] * 3, "create_uids": [None] * 3}
    assert filled.read_all(return_desc=True)["descriptions"] == [None, "amp", None]


def test_upsert_keeps_description_unless_given(filled):
    filled.update_cache(["/q1/amp", "/new"], ["0.2", "1"], ["float", "int"], ["u1", None],
                        [None, None], 1700000100)
    filled.update_cache(["/q2/freq"], ["7.0"], ["float"], [None], ["second"], 1700000200)
    assert rows(filled) == [("/new", "1", "int", None, None),
                            ("/q1/amp", "0.2", "float", "u1", "amp"),
                            ("/q1/freq", "5.0", "float", None, None),
                            ("/q2/freq", "7.0", "float", None, "second")]
    assert filled.get_cache_info()["last_updated"] == 1700000200


def test_update_cache_edge_lengths(store):
    store.update_cache([], [], [], [], [], 5)
    assert store.get_cache_info()["last_updated"] == 0
    store.update_cache(["/a"], [], [], [], [], 6)  # no row, but the time stamp moves
    assert store.read_all()["keys"] == [] and store.get_cache_info()["last_updated"] == 6
    store.update_cache(("/a", "/b", "/c"), ["1", "2"], ("t", "t", "t"), [None] * 3, [None] * 3, 7)
    assert store.read_all()["keys"] == ["/a", "/b"]
    with pytest.raises(TypeError):
        store.update_cache(iter(["/a"]), [], [], [], [], 8)


def test_failed_update_cache_is_rolled_back(filled):
    with pytest.raises(RuntimeError) as caught:
        filled.update_cache(["/x1", "/x2"], ["1", ["not bindable"]], ["t", "t"], [None] * 2,
                            [None] * 2, 1800000000)
    assert str(caught.value).startswith(
        "Cannot update the experiment space parameter local cache: ")
    assert isinstance(caught.value.__context__, sqlite3.Error) and caught.value.__cause__ is None
    # the next commit on the connection carries none of the failed call's rows
    filled.remove_key("/q2/freq", 1700000300)
    assert [r[0] for r in rows(filled)] == ["/q1/amp", "/q1/freq"]
    assert filled.get_cache_info()["last_updated"] == 1700000300


def failing_values():
    raise ValueError("no values")
    yield  # pragma: no cover


@pytest.mark.parametrize("call, error", [
    (lambda s: s.remove_key("/a", 5), sqlite3.OperationalError),
    (lambda s: s.update_cache(["/a"], ["1"], ["t"], [None], [None], 5), RuntimeError),
    (lambda s: s.update_cache(["/a"], None, ["t"], [None], [None], 5), TypeError),
    (lambda s: s.update_cache(["/a"], failing_values(), ["t"], [None], [None], 5), ValueError),
])
def test_failure_before_any_write_keeps_the_callers_transaction(store, call, error):
    store.conn.execute("DROP TABLE parameters")  # the first statement of either call fails
    store.conn.execute("INSERT INTO group_table VALUES ('mine', 1, 0)")
    with pytest.raises(error):
        call(store)
    assert store.conn.in_transaction
    store.conn.commit()
    assert store.conn.execute("SELECT COUNT(*) FROM group_table").fetchone() == (2,)


def test_failed_remove_key_keeps_the_sqlite_error(store):
    store.conn.execute("DROP TABLE group_table")
    with pytest.raises(sqlite3.OperationalError):
        store.remove_key("/a", 5)
    assert not store.conn.in_transaction


def test_remove_key(filled):
    filled.remove_key("/not/stored", timestamp=1700000001)
    assert filled.get_cache_info()["last_updated"] == 1700000001
    filled.remove_key("/q1/amp", 1700000002)
    assert filled.read_by_keys(["/q1/amp"]) == [None]
    with pytest.raises(TypeError):
        filled.remove_key(None, 1)


@pytest.mark.parametrize("mark, since, expected", [
    (1700000000, 1700000000, 1700000050),  # nothing came between: the download's own mark
    (1700000020, 1700000000, 1700000050),  # a quicker download moved it on
    (1700000090, 1700000000, 1700000050),  # ... past this one's rows, which may be older
    (1699999990, 1700000000, 1699999990),  # a slower one moved it back: rows below are unread
])
def test_a_change_log_moves_the_mark_only_from_where_it_began(filled, mark, since, expected):
    filled.update_cache(["/q1/freq"], ["5.0"], ["float"], [None], [None], mark)
    assert filled._write_change_log(["/q1/amp", "/absent"], ["/new", "/q2/freq"], ["1", "7.0"],
                                    ["int", "float"], [None, None], [None, None], since,
                                    1700000050) is None
    assert rows(filled) == [("/new", "1", "int", None, None), ("/q1/freq", "5.0", "float", None,
                                                                None),
                            ("/q2/freq", "7.0", "float", None, None)]
    assert filled.get_cache_info()["last_updated"] == expected


def test_a_failed_change_log_writes_none_of_it(filled):
    before = rows(filled)
    with pytest.raises(RuntimeError) as caught:
        filled._write_change_log(["/q1/amp"], ["/x1", "/x2"], ["1", ["not bindable"]], ["t", "t"],
                                 [None] * 2, [None] * 2, 1700000000, 1800000000)
    assert str(caught.value).startswith(
        "Cannot update the experiment space parameter local cache: ")
    assert not filled.conn.in_transaction
    assert rows(filled) == before and filled.get_cache_info()["last_updated"] == 1700000000


def old_layout_file(cache_dir, mark):
    (cache_dir / "lab").mkdir(parents=True)
    with sqlite3.connect(cache_dir / "lab" / "sp17.db") as conn:
        conn.execute("CREATE TABLE group_table (group_name TEXT PRIMARY KEY, space_id INT NOT "
                     "NULL, last_updated INT)")
        conn.execute("CREATE TABLE parameters (key VARCHAR(230) NOT NULL PRIMARY KEY UNIQUE, "
                     "value TEXT, dtype TEXT, create_uid TEXT, description VARCHAR(512))")
        conn.execute("INSERT INTO group_table VALUES ('lab', 17, ?)", (mark,))
        conn.execute("INSERT INTO parameters VALUES ('/q1/freq', '5.0', 'float', NULL, 'f')")
    return cache_dir / "lab" / "sp17.db"


@pytest.mark.parametrize("mark, moved", [(1700000000, 1), (0, 0)])
def test_a_file_of_an_older_build_reads_the_whole_log_again(cache_dir, mark, moved):
    # An older build's mark may lie above changes its file never received: the file keeps
    # its rows, and its mark goes back to the start of the log once (a never-filled file's
    # 0 stays, its next download is the whole space anyway).
    path = old_layout_file(cache_dir, mark)
    store = SpaceStore("lab", 17)
    assert store.get_cache_info() == {"group_name": "lab", "space_id": 17, "last_updated": moved}
    assert rows(store) == [("/q1/freq", "5.0", "float", None, "f")]
    store.update_cache(["/a"], ["1"], ["int"], [None], [None], 1700000100)
    again = SpaceStore("lab", 17)
    assert again.get_cache_info()["last_updated"] == 1700000100
    for made in (path, SpaceStore("lab", 18).db_filename):  # the old file and a new one
        with sqlite3.connect(made) as conn:
            assert conn.execute("PRAGMA user_version").fetchone() == (1,)


@pytest.mark.parametrize("query, expected", [
    ("freq q1", ["/q1/freq"]),
    ("q1 freq", ["/q1/freq"]),
    ("freq", ["/q1/freq", "/q2/freq"]),
    ("  \t ", []),
    ("", []),
    ("FREQ", []),
    ("q", ["/q1/freq", "/q1/amp", "/q2/freq"]),
    ("q q", ["/q1/freq", "/q2/freq"]),  # the q of "freq" counts
    ("q q q", []),
    ("1 amp", ["/q1/amp"]),
])
def test_fuzzy_query(filled, query, expected):
    assert sorted(filled.fuzzy_query(query)) == sorted(expected)


def test_fuzzy_query_counts_non_overlapping_occurrences(store):
    store.update_cache(["aaa"], ["1"], ["int"], [None], [None], 1)
    assert store.fuzzy_query("aa") == ["aaa"]
    assert store.fuzzy_query("aa aa") == []


@pytest.mark.parametrize("call", [
    lambda s: s.fuzzy_query(None), lambda s: s.read_by_keys(("/a",)), lambda s: s.read_by_keys(None),
])
def test_read_argument_kinds(store, call):
    with pytest.raises(TypeError):
        call(store)


def test_read_by_keys_edges(filled):
    filled.conn.execute("DROP TABLE parameters")
    assert filled.read_by_keys([]) == []
    with pytest.raises(RuntimeError, match="^Cannot read the experiment space parameter local "):
        filled.read_by_keys(["/a"])
    with pytest.raises(RuntimeError, match="no such table: parameters"):
        filled.read_all()


def test_read_by_keys_element_kinds(filled):
    assert filled.read_by_keys([None, "/q1/amp"])[0] is None
    with pytest.raises(TypeError):
        filled.read_by_keys([1])


def test_long_values_are_stored_whole(store):
    key, description = "/" + "k" * 300, "d" * 600
    store.update_cache([key], ["v"], ["str"], [None], [description], 1)
    assert store.read_by_keys([key], True)[0]["description"] == description


def test_messages_come_from_lang_at_call_time(store, monkeypatch):
    class Lang:
        def msg(self, key):
            return f"[{key}] {{}}"

    monkeypatch.setattr(space_store, "lang", Lang())
    store.conn.execute("DROP TABLE group_table")
    with pytest.raises(RuntimeError, match=r"^\[group_failed_read_cache\] no such table"):
        store.get_cache_info()


def test_a_write_in_progress_keeps_other_threads_out(store):
    # While one thread's update_cache waits between two of its rows, another thread's
    # remove_key must wait too: its commit would otherwise carry the first row alone.
    inside, go = threading.Event(), threading.Event()
    removed = threading.Event()

    def values():
        yield "1"
        inside.set()
        go.wait(10)
        yield "2"

    writer = threading.Thread(target=store.update_cache,
                              args=(["/a", "/b"], values(), ["t"] * 2, [None] * 2, [None] * 2, 5))
    remover = threading.Thread(target=lambda: (store.remove_key("/c", 6), removed.set()))
    writer.start()
    assert inside.wait(10)
    remover.start()
    try:
        assert not removed.wait(0.3)
        assert rows(store) == []  # nothing of the half-written batch is committed
    finally:
        go.set()
        writer.join(10)
        remover.join(10)
    assert removed.is_set()
    assert [r[0] for r in rows(store)] == ["/a", "/b"]
    assert store.get_cache_info()["last_updated"] == 6


# ---- across fork() ------------------------------------------------------------------

def forked(body, *args, meanwhile=lambda: None):
    """Runs body(*args) in a multiprocessing worker of the fork start method, and meanwhile()
    in this process once it started; returns its exit code (0: body returned; a worker still
    running after 20 s is killed)."""
    worker = multiprocessing.get_context("fork").Process(target=body, args=args)
    worker.start()
    meanwhile()
    worker.join(20)
    if worker.is_alive():
        worker.kill()
        worker.join()
    return worker.exitcode


def write_in_child(store, parent, go):
    assert store.conn is None  # the parent's connection forgotten, not closed
    go.wait(10)
    store.update_cache(["/child"], ["1"], ["int"], [None], [None], 1700000001)
    assert store.conn is not parent and isinstance(store.conn, sqlite3.Connection)


def test_a_forked_child_writes_through_a_connection_of_its_own(filled):
    parent = filled.conn
    go = multiprocessing.get_context("fork").Event()

    def close_then_go():
        parent.close()  # the parent's last connection to the file
        go.set()

    assert forked(write_in_child, filled, parent, go, meanwhile=close_then_go) == 0
    assert "/child" in [r[0] for r in rows(filled)]


def read_in_child(store):
    assert store.read_all()["keys"] == []


def test_a_child_forked_while_a_thread_holds_the_store_uses_it(store):
    inside, go = threading.Event(), threading.Event()

    def values():
        yield "1"
        inside.set()
        go.wait(10)

    writer = threading.Thread(target=store.update_cache,
                              args=(["/a", "/b"], values(), ["t"] * 2, [None] * 2, [None] * 2,
                                    5))
    writer.start()
    assert inside.wait(10)
    try:
        # The writer holds the store's lock; the child has no such thread. (Its write
        # transaction is the parent's: the child reads beside it.)
        assert forked(read_in_child, store) == 0
    finally:
        go.set()
        writer.join(10)
    assert [r[0] for r in rows(store)] == ["/a"]


REFUSAL = ("forked while another thread was using the experiment space parameter local cache; "
           "start the process with the 'spawn' or 'forkserver' method")


def test_opening_an_existing_store_writes_nothing(filled):
    # Another connection holds the file's write lock: a store opened on the existing file
    # and space only reads, so it opens at once (a write would wait the 5 s time-out).
    with sqlite3.connect(filled.db_filename) as writer:
        writer.execute("BEGIN IMMEDIATE")
        writer.execute("UPDATE parameters SET value = '9' WHERE key = '/q1/freq'")
        start = time.monotonic()
        again = SpaceStore("lab", 17)
        assert time.monotonic() - start < 4.5  # well within the write's 5 s wait
        assert again.get_cache_info() == filled.get_cache_info()
        assert again.read_by_keys(["/q1/freq"])[0]["value"] == "5.0"
        writer.rollback()
    assert rows(again) == rows(filled)


def write_in_a_child_beside_a_reader(store):
    start = time.monotonic()
    store.update_cache(["/old"], ["1"], ["int"], [None], [None], 1700000002)
    SpaceStore("lab", 17).update_cache(["/new"], ["2"], ["int"], [None], [None], 1700000003)
    assert time.monotonic() - start < 4.5  # a lock the child inherited would wait out 5 s


def test_children_forked_beside_a_reading_thread_write(filled):
    # A thread of the parent reads the store without a pause: each fork waits for its read
    # to end, so that no child inherits SQLite's record of a lock its parent held.
    filled.update_cache([f"/k{i}" for i in range(2000)], ["1"] * 2000, ["int"] * 2000,
                        [None] * 2000, [None] * 2000, 1700000001)
    stop, failures = threading.Event(), []

    def read():
        try:
            while not stop.is_set():
                filled.read_all()
        except Exception as error:
            failures.append(error)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        codes = [forked(write_in_a_child_beside_a_reader, filled) for _ in range(12)]
    finally:
        stop.set()
        reader.join(10)
    assert codes == [0] * 12 and failures == []
    assert {"/old", "/new"} <= {r[0] for r in rows(filled)}


class Blocking:
    """A value whose adaptation (inside the write statement) waits for `go`."""

    def __init__(self, inside, go):
        self.inside, self.go = inside, go

    def __conform__(self, protocol):
        self.inside.set()
        self.go.wait(10)
        return "2"


def refused_at_once(call):
    start = time.monotonic()
    with pytest.raises(RuntimeError) as caught:
        call()
    # At once: not after the writer's 10 s wait.
    assert str(caught.value) == REFUSAL and time.monotonic() - start < 5


def use_a_file_whose_lock_was_inherited(store, reads_too):
    other = SpaceStore("lab", 18)  # another file: untouched by the parent's operation
    other.update_cache(["/x"], ["1"], ["int"], [None], [None], 1700000004)
    refused_at_once(lambda: store.update_cache(["/c"], ["1"], ["int"], [None], [None], 9))
    refused_at_once(lambda: store.remove_key("/a", 9))
    if reads_too:
        refused_at_once(store.read_all)
        refused_at_once(lambda: SpaceStore("lab", 17))
    else:
        assert store.read_all()["keys"] == []
        again = SpaceStore("lab", 17)
        refused_at_once(lambda: again.update_cache(["/c"], ["1"], ["int"], [None], [None], 9))


@pytest.mark.parametrize("where", ["between two statements", "inside a write statement"])
def test_a_child_forked_inside_an_operation_refuses_what_its_lock_record_rules_out(store, where):
    # The operation outlasts the fork's wait: the child inherited SQLite's record of the
    # parent's lock on the file. Writes to it could never commit (and would keep other
    # processes' readers out for the 5 s time-out), reads wait where the parent may have
    # been committing: both are refused at once. The parent's write goes on.
    inside, go = threading.Event(), threading.Event()
    if where == "between two statements":
        def values():
            yield "1"
            inside.set()
            go.wait(10)
            yield "2"
        values = values()
    else:
        values = ["1", Blocking(inside, go)]
    writer = threading.Thread(target=store.update_cache,
                              args=(["/a", "/b"], values, ["t"] * 2, [None] * 2, [None] * 2, 5))
    writer.start()
    assert inside.wait(10)
    try:
        start = time.monotonic()
        code = forked(use_a_file_whose_lock_was_inherited, store,
                      where == "inside a write statement")
        assert time.monotonic() - start < 10
    finally:
        go.set()
        writer.join(10)
    assert code == 0
    assert [r[0] for r in rows(store)] == ["/a", "/b"]


def test_waiting_for_the_store_answers_ctrl_c(run_snippet, fresh_home):
    out = run_snippet("""
        import _thread, signal, threading, time
        from solvarin_client.utils.space_store import SpaceStore

        # A shell starting the tests in the background leaves SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)

        store = SpaceStore("lab", 1)
        inside, go = threading.Event(), threading.Event()

        def values():
            inside.set()
            go.wait(10)
            yield "1"

        writer = threading.Thread(target=store.update_cache,
                                  args=(["/a"], values(), ["t"], [None], [None], 1))
        writer.start()
        inside.wait(10)
        threading.Timer(0.2, _thread.interrupt_main).start()
        fallback = threading.Timer(5, go.set)  # ends the wait should the interrupt not
        fallback.start()
        start = time.monotonic()
        try:
            store.get_cache_info()
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted after", "less" if time.monotonic() - start < 2 else "more",
                  "than 2 s")
        fallback.cancel()
        go.set()
        writer.join()
        print(store.read_all()["keys"])
    """, timeout=60).stdout
    assert out == "interrupted after less than 2 s\n['/a']\n"


def test_rows_and_items_of_other_shapes_are_errors_not_crashes(run_snippet, fresh_home):
    """Rows come from the connection's row factory and the upserts from the `zip` of the
    builtins, both the caller's to replace: a short row or an item that is no 5-tuple is a
    Python error (in a child: reading past a tuple's end would crash)."""
    out = run_snippet("""
        import builtins
        from solvarin_client.utils.space_store import SpaceStore
        store = SpaceStore("lab", 1)
        store.update_cache(["/a"], ["1"], ["int"], ["u"], [None], 5)

        def attempt(label, call):
            try:
                print(label, call())
            except Exception as e:
                print(label, type(e).__name__, e)

        store.conn.row_factory = lambda cursor, row: (row[0],)
        attempt("short rows", store.read_all)
        store.conn.row_factory = lambda cursor, row: list(row)
        attempt("list rows", lambda: store.read_all()["values"])
        store.conn.row_factory = None
        plain_zip = builtins.zip
        for label, item in [("list items", lambda t: list(t)), ("short items", lambda t: t[:3])]:
            builtins.zip = lambda *columns: [item(t) for t in plain_zip(*columns)]
            attempt(label, lambda: store.update_cache(["/b"], ["2"], ["int"], ["u"], [None], 6))
        builtins.zip = plain_zip
        print(store.read_all()["keys"])
    """).stdout
    assert out.splitlines() == [
        "short rows IndexError tuple index out of range",
        "list rows ['1']",
        "list items None",
        "short items ValueError not enough values to unpack (expected 5, got 3)",
        "['/a', '/b']",
    ]
