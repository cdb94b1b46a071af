import sqlite3

import pytest

from solvarin_client.com.local import first_boot, local_db_schema, local_store

TABLES = {
    "organization", "user", "user_organization", "resource", "global_device_list",
    "device_global_config", "device_group", "fleet_heartbeat", "device_group_mapping_config",
    "space", "exp_folder", "job_run", "job_run_result", "job_run_message", "full_parameter",
    "fitting_result", "fitting_result_mapping", "cali_session", "cali_node",
}
JOB_RUN_INDEXES = {"idx_spr_sub_piece", "idx_sp_held", "idx_sp_lease", "idx_sp_dg_status", "idx_sp_space_folder"}
INDEXES = JOB_RUN_INDEXES | {"idx_fp_space", "uq_space_device_group_space_name"}


# A database set up by an earlier version: its job runs without the holder's columns.
EARLIER_JOB_RUNS = """
    CREATE TABLE organization (organization_id INTEGER PRIMARY KEY, name TEXT);
    CREATE TABLE job_run (job_run_id INTEGER PRIMARY KEY, device_group_name TEXT,
                          status TEXT, space_id INTEGER, exp_folder_id INTEGER);
    CREATE TABLE job_run_result (job_run_id INTEGER, piece_id INTEGER);
"""


def plain_connection(data_dir):
    data_dir.mkdir(parents=True, exist_ok=True)
    return sqlite3.connect(str(data_dir / "local.db"))


def names(conn, kind):
    rows = conn.execute("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'",
                        (kind,)).fetchall()
    return {row[0] for row in rows}


def test_a_new_database_is_set_up_and_seeded_once(data_dir, monkeypatch):
    local_db_schema.ensure_schema()
    assert (data_dir / "local.db").is_file() and (data_dir / "local.db.schema.lock").is_file()
    conn = plain_connection(data_dir)
    assert names(conn, "table") == TABLES
    assert names(conn, "index") == INDEXES
    assert conn.execute("SELECT organization_id, name FROM organization").fetchall() == [(1, "Local")]
    assert conn.execute('SELECT user_id, user_name, disabled, is_sys_admin, token FROM "user"').fetchall() \
        == [(1, "local_user", 0, 1, None)]
    assert conn.execute("SELECT user_id, organization_id, org_role, is_active FROM user_organization"
                        ).fetchall() == [(1, 1, "ORG_ADMIN", 1)]
    times = {row[0] for row in conn.execute(
        "SELECT create_time FROM organization UNION ALL SELECT create_time FROM \"user\" "
        "UNION ALL SELECT create_time FROM user_organization")}
    assert len(times) == 1
    assert conn.execute("SELECT COUNT(*) FROM fleet_heartbeat").fetchone()[0] == 0
    conn.close()
    assert local_db_schema._schema_ready and local_db_schema._indexes_ready

    def no_database():
        raise AssertionError("the database was touched again")

    monkeypatch.setattr(local_db_schema, "create_connection", no_database)
    local_db_schema.ensure_schema()


def test_a_failing_set_up_leaves_nothing_and_the_next_call_sets_up(data_dir, monkeypatch):
    def broken_seed(conn):
        raise RuntimeError("x")

    seed = first_boot.first_boot
    monkeypatch.setattr(first_boot, "first_boot", broken_seed)
    with pytest.raises(RuntimeError, match="^x$"):
        local_db_schema.ensure_schema()
    conn = plain_connection(data_dir)
    assert conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()[0] == 0
    assert local_db_schema._schema_ready is False
    monkeypatch.setattr(first_boot, "first_boot", seed)
    local_db_schema.ensure_schema()
    assert conn.execute("SELECT name FROM organization").fetchall() == [("Local",)]
    assert names(conn, "table") == TABLES
    conn.close()


def test_a_database_with_organization_gets_only_the_job_run_indexes(data_dir):
    conn = plain_connection(data_dir)
    conn.executescript(EARLIER_JOB_RUNS + """
        CREATE TABLE device_group (device_group_id INTEGER PRIMARY KEY, create_time INTEGER);
        INSERT INTO device_group VALUES (1, 5);
    """)
    local_db_schema.ensure_schema()
    assert names(conn, "table") == {"organization", "job_run", "job_run_result", "device_group"}
    assert names(conn, "index") == JOB_RUN_INDEXES
    assert conn.execute("SELECT COUNT(*) FROM organization").fetchone()[0] == 0
    conn.close()


def test_an_earlier_job_run_table_gets_the_holder_columns_and_keeps_its_runs(data_dir,
                                                                             run_snippet):
    # A folder of an earlier version: its runs stay as they were, held by no host known.
    conn = plain_connection(data_dir)
    conn.executescript(EARLIER_JOB_RUNS +
                       "INSERT INTO job_run VALUES (7, 'g1', 'RUNNING', NULL, NULL);")
    conn.close()
    # Two processes upgrade it at once: one adds the columns, the other finds them there.
    code = """
        import multiprocessing as mp
        def up():
            from solvarin_client.com.local import local_db_schema
            local_db_schema.ensure_schema()
        if __name__ == "__main__":
            procs = [mp.get_context("spawn").Process(target=up) for _ in range(2)]
            for p in procs: p.start()
            for p in procs: p.join(60)
            print([p.exitcode for p in procs])
    """
    path = data_dir.parent / "upgrade.py"
    path.write_text(__import__("textwrap").dedent(code))
    proc = run_snippet(f"import runpy; runpy.run_path({str(path)!r}, run_name='__main__')")
    assert proc.stdout.split("\n")[0] == "[0, 0]"
    conn = plain_connection(data_dir)
    conn.row_factory = sqlite3.Row
    (run,) = conn.execute("SELECT * FROM job_run").fetchall()
    assert dict(run) == {"job_run_id": 7, "device_group_name": "g1", "status": "RUNNING",
                         "space_id": None, "exp_folder_id": None, "attempt": 0,
                         "holder_pid": None, "holder_start": None, "holder_boot": None,
                         "holder_pid_ns": None, "gone_holder_pid": None,
                         "lease_attempt": None, "lease_until": None, "release_note": None}
    assert "idx_sp_held" in names(conn, "index")
    conn.close()


def test_the_set_up_upgrades_tables_of_an_earlier_schema(data_dir):
    conn = plain_connection(data_dir)
    conn.executescript("""
        CREATE TABLE device_group (device_group_id INTEGER PRIMARY KEY AUTOINCREMENT,
            uuid TEXT UNIQUE, device_group_name TEXT NOT NULL UNIQUE, description TEXT,
            create_uid INTEGER, create_time INTEGER, hidden INTEGER DEFAULT 0,
            organization_id INTEGER NOT NULL);
        CREATE TABLE fleet_heartbeat (device_group_id INTEGER PRIMARY KEY,
            latest_heartbeat INTEGER);
        CREATE TABLE full_parameter (parameter_id INTEGER PRIMARY KEY AUTOINCREMENT,
            space_id INTEGER NOT NULL, timestamp INTEGER, v TEXT);
        INSERT INTO device_group (device_group_name, create_time, organization_id)
            VALUES ('a', 111, 1), ('b', 222, 1);
        INSERT INTO fleet_heartbeat VALUES (2, 999);
        INSERT INTO full_parameter (space_id, timestamp, v) VALUES (1, 1, 'x');
    """)
    conn.close()
    local_db_schema.ensure_schema()
    conn = plain_connection(data_dir)
    assert conn.execute("SELECT device_group_id, latest_heartbeat FROM fleet_heartbeat "
                        "ORDER BY 1").fetchall() == [(1, 111), (2, 999)]
    assert conn.execute("SELECT deleted_flag FROM full_parameter").fetchall() == [(0,)]
    conn.close()


def test_the_second_process_waits_for_the_first_and_takes_the_index_path(run_snippet, data_dir):
    # Two processes on a new database: one sets up, the other finds it set up.
    code = """
        import multiprocessing as mp
        from solvarin_client.com.local import local_db_schema, local_store

        def work(barrier):
            barrier.wait()
            local_db_schema.ensure_schema()

        if __name__ == "__main__":
            ctx = mp.get_context("spawn")
            barrier = ctx.Barrier(2)
            procs = [ctx.Process(target=work, args=(barrier,)) for _ in range(2)]
            for p in procs: p.start()
            for p in procs: p.join(60)
            assert [p.exitcode for p in procs] == [0, 0]
            conn = local_store.create_connection()
            print(conn.execute("SELECT COUNT(*) FROM organization").fetchone()[0],
                  conn.execute('SELECT COUNT(*) FROM "user"').fetchone()[0])
    """
    path = data_dir.parent / "two.py"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(__import__("textwrap").dedent(code))
    proc = run_snippet(f"import runpy; runpy.run_path({str(path)!r}, run_name='__main__')")
    assert proc.stdout.split() == ["1", "1"]


@pytest.mark.parametrize("error, locked", [
    (sqlite3.OperationalError("database is locked"), True),
    (sqlite3.OperationalError("database table is LOCKED"), True),
    (sqlite3.OperationalError("no such table: x"), False),
    (sqlite3.IntegrityError("locked"), False),
    (RuntimeError("locked"), False),
])
def test_locked_errors(error, locked):
    assert local_db_schema._is_sqlite_locked_error(error) is locked


def test_a_probe_that_stays_locked_gives_up_after_five_attempts(monkeypatch):
    sleeps = []
    opened = []

    class Locked:
        def execute(self, sql):
            raise sqlite3.OperationalError("database is locked")

        def close(self):
            opened.append("closed")

    monkeypatch.setattr(local_db_schema, "create_connection", lambda: Locked())
    monkeypatch.setattr(local_db_schema.time, "sleep", sleeps.append)
    with pytest.raises(sqlite3.OperationalError, match="locked"):
        local_db_schema.ensure_schema()
    assert sleeps == pytest.approx([0.2, 0.4, 0.6, 0.8]) and opened == ["closed"] * 5
    assert local_db_schema._schema_ready is False
