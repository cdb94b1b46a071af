import os
import sqlite3
import threading
import traceback
from collections import Counter
from pathlib import Path

import pytest

from solvarin_client.com.local import local_store


def test_path_creates_nothing_and_the_first_connection_makes_the_directory(data_dir):
    path = local_store.get_local_db_path()
    assert isinstance(path, Path) and path == data_dir / "local.db"
    assert not data_dir.exists()
    conn = local_store.create_connection()
    try:
        assert data_dir.is_dir()
        assert conn.execute("PRAGMA foreign_keys").fetchone()[0] == 1
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        assert conn.execute("PRAGMA busy_timeout").fetchone()[0] == 30000
        assert conn.execute("PRAGMA synchronous").fetchone()[0] == 1
        row = conn.execute("SELECT 1 AS one").fetchone()
        assert isinstance(row, sqlite3.Row) and row["one"] == row[0] == 1
    finally:
        conn.close()


def connection_of_another_thread():
    """The connection a new thread gets, closed by that thread before it ends."""
    seen = []

    def in_worker():
        seen.append(local_store.get_connection())
        local_store.close_thread_connection()

    worker = threading.Thread(target=in_worker)
    worker.start()
    worker.join()
    return seen[0]


def test_thread_connections_are_reused_per_thread_and_closed_on_request():
    first = local_store.get_connection()
    assert local_store.get_connection() is first
    assert connection_of_another_thread() is not first
    fresh = local_store.create_connection()
    assert fresh is not first and local_store.get_connection() is first
    fresh.close()
    local_store.close_thread_connection()
    assert local_store._thread_local.conn is None
    assert local_store.get_connection() is not first
    local_store.close_thread_connection()
    local_store.close_thread_connection()


class LocalSubclass(threading.local):
    pass


@pytest.mark.parametrize("change", ["rebind", "delete", "replace local", "subclass"])
def test_what_the_thread_slot_holds_now_is_the_connection(monkeypatch, change):
    first = local_store.get_connection()
    assert local_store.get_connection() is first  # read twice: kept between the reads
    stand_in = object()
    try:
        if change == "rebind":
            local_store._thread_local.conn = stand_in
        elif change == "delete":
            del local_store._thread_local.conn
        else:
            replaced = LocalSubclass() if change == "subclass" else threading.local()
            replaced.conn = stand_in
            monkeypatch.setattr(local_store, "_thread_local", replaced)
        got = local_store.get_connection()
        if change == "delete":
            assert got is not first and isinstance(got, sqlite3.Connection)
        else:
            assert got is stand_in
        assert local_store.get_connection() is got
        other = connection_of_another_thread()
        assert isinstance(other, sqlite3.Connection) and other is not got
    finally:
        monkeypatch.undo()
        if change == "delete":
            local_store.close_thread_connection()
        local_store._thread_local.conn = first


def test_a_failing_configuration_closes_the_new_connection(monkeypatch, db_files):
    def refuse(conn):
        raise sqlite3.OperationalError("no pragmas today")

    monkeypatch.setattr(local_store, "configure_sqlite_connection", refuse)
    with pytest.raises(sqlite3.OperationalError, match="no pragmas today"):
        local_store.get_connection()
    assert getattr(local_store._thread_local, "conn", None) is None
    assert db_files() == []


def count_rows():
    conn = local_store.create_connection()
    try:
        return conn.execute("SELECT COUNT(*) FROM t").fetchone()[0]
    finally:
        conn.close()


@pytest.fixture
def table():
    with local_store.get_session() as conn:
        conn.execute("CREATE TABLE t (x INTEGER)")


def test_sessions_commit_roll_back_and_nest(table):
    with local_store.get_session() as conn:
        assert conn is local_store.get_connection()
        conn.execute("INSERT INTO t VALUES (1)")
    assert count_rows() == 1
    error = ValueError("block failed")
    with pytest.raises(ValueError) as caught:
        with local_store.get_session() as conn:
            conn.execute("INSERT INTO t VALUES (2)")
            raise error
    assert caught.value is error and count_rows() == 1
    # Nested sessions share one transaction: the inner failure undoes the outer writes too.
    with pytest.raises(KeyError):
        with local_store.get_session() as outer:
            outer.execute("INSERT INTO t VALUES (3)")
            with local_store.get_session() as inner:
                assert inner is outer
                raise KeyError("inner")
    assert count_rows() == 1


def test_an_interruption_passes_with_neither_commit_nor_rollback(table):
    with pytest.raises(KeyboardInterrupt):
        with local_store.get_session() as conn:
            conn.execute("INSERT INTO t VALUES (1)")
            raise KeyboardInterrupt
    conn = local_store.get_connection()
    assert conn.in_transaction and count_rows() == 0
    conn.rollback()


class FailingConnection:
    """Stands in for a connection whose commit or rollback fails."""

    def __init__(self, commit_error=None, rollback_error=None):
        self.commit_error, self.rollback_error, self.calls = commit_error, rollback_error, []

    def commit(self):
        self.calls.append("commit")
        if self.commit_error:
            raise self.commit_error

    def rollback(self):
        self.calls.append("rollback")
        if self.rollback_error:
            raise self.rollback_error


@pytest.mark.parametrize("commit_fails, block_fails, expected", [
    (True, False, "commit"),
    (False, True, "rollback"),
    (True, True, "rollback"),
])
def test_failing_commit_or_rollback(monkeypatch, commit_fails, block_fails, expected):
    commit_error = sqlite3.OperationalError("database is locked") if commit_fails else None
    rollback_error = sqlite3.OperationalError("rollback failed")
    conn = FailingConnection(commit_error, rollback_error if block_fails or commit_fails else None)
    monkeypatch.setattr(local_store, "get_connection", lambda: conn)
    block_error = ValueError("block")
    with pytest.raises(Exception) as caught:
        with local_store.get_session():
            if block_fails:
                raise block_error
    # A failing rollback's error replaces the original, which becomes its context.
    assert caught.value is rollback_error
    assert caught.value.__context__ is (block_error if block_fails else commit_error)
    assert conn.calls == (["rollback"] if block_fails else ["commit", "rollback"])


def test_a_failed_commit_is_rolled_back_and_raised(monkeypatch):
    error = sqlite3.OperationalError("database is locked")
    conn = FailingConnection(commit_error=error)
    monkeypatch.setattr(local_store, "get_connection", lambda: conn)
    with pytest.raises(sqlite3.OperationalError) as caught:
        with local_store.get_session():
            pass
    assert caught.value is error and conn.calls == ["commit", "rollback"]


def test_configuration_turns_memory_mapped_reads_off(data_dir):
    data_dir.mkdir(parents=True)
    plain = sqlite3.connect(str(data_dir / "local.db"))
    plain.execute("PRAGMA mmap_size = 268435456")
    local_store.configure_sqlite_connection(plain)
    own = local_store.create_connection()
    try:
        assert plain.execute("PRAGMA mmap_size").fetchone()[0] == 0
        assert own.execute("PRAGMA mmap_size").fetchone()[0] == 0
        assert own.execute("PRAGMA cache_size").fetchone()[0] == -65536
        assert own.execute("PRAGMA wal_autocheckpoint").fetchone()[0] == 2000
        assert own.execute("PRAGMA temp_store").fetchone()[0] == 2
    finally:
        plain.close()
        own.close()


@pytest.mark.parametrize("error, opens", [(AttributeError, True), (RuntimeError, False)])
def test_only_a_missing_thread_slot_counts_as_no_connection(monkeypatch, db_files, error, opens):
    class Slot:
        stored = []

        @property
        def conn(self):
            raise error("slot unreadable")

        @conn.setter
        def conn(self, value):
            self.stored.append(value)

    own = local_store._thread_local
    monkeypatch.setattr(local_store, "_thread_local", Slot())
    try:
        if opens:
            conn = local_store.get_connection()
            assert Slot.stored == [conn]
            conn.close()
        else:
            with pytest.raises(RuntimeError, match="slot unreadable"):
                local_store.get_connection()
            assert Slot.stored == [] and db_files() == []
    finally:
        local_store._thread_local = own


def test_the_folder_step_keeps_pathlibs_outcomes(data_dir, monkeypatch):
    # Missing parents are made; an existing folder is fine; anything else in the way is
    # pathlib's own error.
    assert not data_dir.parent.exists()
    local_store.create_connection().close()
    local_store.create_connection().close()
    assert data_dir.is_dir()
    data_dir.joinpath("local.db").unlink()
    for name in list(data_dir.iterdir()):
        name.unlink()
    data_dir.rmdir()
    data_dir.write_text("in the way")
    with pytest.raises(FileExistsError) as caught:
        local_store.create_connection()
    assert caught.value.filename == str(data_dir)
    data_dir.unlink()


@pytest.mark.parametrize("target", ["Path.mkdir", "os.mkdir", "os.stat"])
def test_a_replaced_folder_function_takes_effect(data_dir, monkeypatch, target):
    import os
    import pathlib
    data_dir.mkdir(parents=True)
    owner, name = (pathlib.Path, "mkdir") if target == "Path.mkdir" else (os, target[3:])
    original = getattr(owner, name)
    calls = []

    def spy(*args, **kwargs):
        calls.append(args[0])
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, spy)
    local_store.create_connection().close()
    assert str(data_dir) in [str(p) for p in calls]


# ---- the handlers' session shortcut ---------------------------------------------------

class Refusing:
    """A connection whose statements fail."""

    def execute(self, sql, params=()):
        raise sqlite3.OperationalError("no statements today")

    def commit(self):
        raise AssertionError("commit after a failed statement")

    def rollback(self):
        pass


def replace_session(patch, replaced, calls):
    """Replaces `replaced` (a member of local_store._LocalSession, or "subclass": the class
    itself) with a stand-in that records its call and does what the original does."""
    own = local_store._LocalSession
    if replaced == "subclass":
        class Session(own):
            def __exit__(self, *exc):
                calls.append(("subclass", exc[0]))
                return super().__exit__(*exc)

        patch.setattr(local_store, "_LocalSession", Session)
        return
    original = own.__dict__.get(replaced)

    def spy(*args):
        calls.append((replaced, args[1] if replaced == "__exit__" else None))
        if replaced == "__new__":
            return object.__new__(args[0])
        return original(*args)

    patch.setattr(own, replaced, staticmethod(spy) if replaced == "__new__" else spy)


@pytest.mark.parametrize("fails", [False, True], ids=["ok", "statement fails"])
@pytest.mark.parametrize("replaced", ["__exit__", "__enter__", "__init__", "__new__",
                                      "subclass"])
def test_a_replaced_session_class_or_member_is_called_by_a_routes_request(replaced, fails):
    from solvarin_client.com.local import local_db_schema
    from solvarin_client.com.local.local_router import local_dispatch
    local_db_schema.ensure_schema()
    assert local_dispatch("/org/get_org_list", {})["status"] == "ok"  # the shortcut's path
    calls = []
    with pytest.MonkeyPatch.context() as patch:
        replace_session(patch, replaced, calls)
        if fails:
            patch.setattr(local_store, "get_connection", lambda: Refusing())
            with pytest.raises(sqlite3.OperationalError, match="no statements today"):
                local_dispatch("/org/get_org_list", {})
        else:
            assert local_dispatch("/org/get_org_list", {})["status"] == "ok"
    kind = sqlite3.OperationalError if fails else None
    assert calls == [(replaced, kind if replaced in ("__exit__", "subclass") else None)]
    calls.clear()
    assert local_dispatch("/org/get_org_list", {})["status"] == "ok"
    assert calls == [] and not local_store.get_connection().in_transaction


# ---- connections across fork() ----------------------------------------------------------

def in_child(body):
    """Runs body() in a forked child; returns its pid (exit status 0: body returned)."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        except BaseException:  # noqa: BLE001 - reported, then the child ends
            traceback.print_exc()
        finally:
            os._exit(code)
    return pid


def rows_of(run):
    """How many rows of `run` a new connection of the parent finds."""
    conn = local_store.create_connection()
    try:
        return conn.execute("SELECT COUNT(*) FROM t WHERE x = ?", (run,)).fetchone()[0]
    finally:
        conn.close()


def test_a_forked_childs_commit_after_the_parent_closed_its_connection_is_kept(table):
    kept = []
    for run in range(10):
        with local_store.get_session() as conn:  # the thread keeps its connection
            conn.execute("INSERT INTO t VALUES (?)", (-1,))
        go_read, go_write = os.pipe()

        def child():
            os.read(go_read, 1)
            with local_store.get_session() as conn:
                conn.execute("INSERT INTO t VALUES (?)", (run,))

        pid = in_child(child)
        # The parent's last connection: the child's locks keep its close from removing the WAL.
        local_store.close_thread_connection()
        os.write(go_write, b"x")
        assert os.waitpid(pid, 0)[1] == 0
        os.close(go_read)
        os.close(go_write)
        kept.append(rows_of(run))
    assert kept == [1] * 10


def test_a_forked_childs_open_transaction_survives_the_parent_closing_its_last_connection(table):
    # The child's connection joins SQLite's inherited file records; unless the child holds
    # the kernel's locks they stand for, the parent's close finds the database unused,
    # checkpoints it and deletes the WAL under the child's transaction.
    kept = []
    for run in range(5):
        with local_store.get_session() as conn:  # the thread keeps its connection
            conn.execute("INSERT INTO t VALUES (?)", (-1,))
        begun_read, begun_write = os.pipe()
        go_read, go_write = os.pipe()

        def child():
            with local_store.get_session() as conn:
                conn.execute("INSERT INTO t VALUES (?)", (run,))
                os.write(begun_write, b"x")
                os.read(go_read, 1)

        pid = in_child(child)
        os.read(begun_read, 1)
        local_store.close_thread_connection()  # the parent's last connection
        os.write(go_write, b"x")
        assert os.waitpid(pid, 0)[1] == 0
        for fd in (begun_read, begun_write, go_read, go_write):
            os.close(fd)
        kept.append(rows_of(run))
    assert kept == [1] * 5


def test_a_child_closes_none_of_its_parents_connections(table, db_files):
    # Another thread's connection too: the child has no such thread, and its slot is
    # dropped there before any fork hook runs.
    ready, done = threading.Event(), threading.Event()

    def worker():
        local_store.get_connection().execute("SELECT COUNT(*) FROM t").fetchone()
        ready.set()
        done.wait()
        local_store.close_thread_connection()

    thread = threading.Thread(target=worker)
    thread.start()
    ready.wait()
    parent = local_store.get_connection()
    try:
        held = sorted(db_files())
        assert len(held) >= 4  # two connections' database and log files, the shared memory

        def child():
            import gc
            gc.collect()
            # Every descriptor of the parent's is still open; the child's own are those it
            # keeps the inherited locks through, on the database and its shared memory.
            now = Counter(db_files())
            assert not Counter(held) - now
            assert {Path(name).name for name in now - Counter(held)} <= {"local.db", "local.db-shm"}
            # The forking thread's slot is empty; its next session opens a connection.
            assert local_store._thread_local.conn is None
            with local_store.get_session() as conn:
                assert conn is not parent
                conn.execute("INSERT INTO t VALUES (7)")

        assert os.waitpid(in_child(child), 0)[1] == 0
    finally:
        done.set()
        thread.join()
    assert count_rows() == 1
