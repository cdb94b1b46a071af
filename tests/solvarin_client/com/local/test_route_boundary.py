"""Every route of the local router against odd caller values.

For each route, its valid request (route_requests.ROUTES) must answer as it does by design;
then every leaf of that request in turn takes each of ODD_VALUES. Every answer must be the
route's reply (a refusal included) or an error it raises for a bad value (a TypeError or
ValueError of its argument checks, an error type of the project), never a raw library error.
A refused request (an error reply or a raised error) leaves every table of local.db and every
file of the data folder as they were, and no request leaves a file whose name is no UTF-8.
An odd value the route answers "ok" leaves no new row whose reference column is NULL where
the valid request stores a reference there (SQLite binds NaN as NULL, which no foreign key
checks); None asks for no reference and may store one.
"""
import copy
import hashlib
import json
import os
import re
import sqlite3

import pytest

from solvarin_client.com.local import command_backlog, local_db_schema, local_store
from solvarin_client.com.local.handlers import chunk_cache_handler, job_run_handler
from solvarin_client.com.local.local_router import local_dispatch

from .route_requests import REFUSING, ROUTES, WORLD, WORLD_IDS, leaves, with_leaf

BIG = 2**63
ODD_VALUES = [
    ("None", None), ("True", True), ("-1", -1), ("2**63", BIG), ("2**63-1", BIG - 1),
    ("2**70", 2**70), ("1e308", 1e308), ("inf", float("inf")), ("NaN", float("nan")),
    ("''", ""), ("'\\udcff'", "\udcff"), ("'\\ud800'", "\ud800"), ("1 MB text", "a" * 2**20),
    ("b'x'", b"x"), ("[]", []), ("{}", {}), ("[1]", [1]), ("{'a': 1}", {"a": 1}),
]
# The status of a refusal: "failed" is the command backlog's.
REFUSAL_STATUSES = ("error", "failed")
# Raised by a library, never the answer of a route to a caller's value.
RAW_ERRORS = (UnicodeError, OverflowError, sqlite3.Error, AttributeError, IndexError, KeyError)
# A leaf naming an integer id (of a row, a piece): 2**63-1 is one, and is answered, not raised.
ID_LEAF = re.compile(r"(^|_)ids?(_list)?$")
NOT_INTEGER_IDS = {"command_id"}
# The files SQLite keeps next to the database: read through the tables instead.
DB_FILES = re.compile(r"local\.db(-wal|-shm|-journal)?$")

# The cases of the issue that this walk must hold: (route, leaf path).
FOUND = [
    # Lone surrogates where a text is bound or turned into a name.
    ("/space/create_space", "space_data.space_name"),
    ("/space/create_space", "space_data.device_group_name"),
    ("/job_run/create_exp_folder", "exp_folder_data.exp_folder_name"),
    ("/job_run/create_job_run", "job_run_data.title"),
    ("/job_run/create_job_run", "job_run_data.description"),
    ("/job_run/create_job_run", "job_run_data.device_group_name"),
    ("/space/add_parameter", "space_config_data.parameter_keys[0]"),
    ("/oss/add_resource", "oss_data.file_name"),
    ("/oss/add_resource", "oss_data.file_format"),
    ("/oss/add_resource", "oss_data.file_type"),
    ("/device/create_device", "device_data.device_name"),
    ("/device/create_device", "device_data.type"),
    ("/device/get_group_detail", "group_data.device_group_name"),
    ("/job_run/pull_job_run", "query.device_group_name"),
    ("/space/list_space", "space_query.device_group_name"),
    ("/space/get_parameter_history", "space_config_query.key"),
    ("/result_cache/upload_chunk_bin", "progress"),
    ("/result_cache/upload_chunk_bin", "piece_status"),
    ("/minio/download_bin", "download_data.uri.object_key"),
    # Object names of unencodable texts.
    ("/minio/upload_bin", "indicator"),
    ("/minio/upload_bin", "file_format"),
    # Ids beyond the integer range, and 2**63-1 as a piece id.
    ("/job_run/get_job_run_detail", "query.job_run_id"),
    ("/job_run/get_job_run_result", "job_run_query.job_run_id"),
    ("/job_run/get_job_run_result", "job_run_query.last_piece_id"),
    ("/job_run/upload_pull_status", "job_run_status.job_run_id"),
    ("/job_run/list_job_runs", "query.space_id"),
    ("/job_run/create_job_run", "job_run_data.space_id"),
    ("/job_run/create_exp_folder", "exp_folder_data.space_id"),
    ("/job_run/get_exp_folder_tree", "exp_folder_tree_data.space_id"),
    ("/job_run/add_fitting_result", "fitting_result.job_run_id_list[0]"),
    ("/space/get_space_detail", "space_query.space_id"),
    ("/space/get_parameter", "space_config_query.space_id"),
    ("/space/get_parameter_log", "space_config_query.space_id"),
    ("/space/get_parameter_history", "space_config_query.space_id"),
    ("/space/add_parameter", "space_config_data.space_id"),
    ("/oss/add_resource", "oss_data.device_group_id"),
    ("/oss/get_resource_info", "oss_query.resource_id_list[0]"),
    # Ids naming no row where a row refers to them.
    ("/job_run/create_job_run", "job_run_data.resource_id"),
    ("/job_run/create_job_run", "job_run_data.exp_folder_id"),
    ("/job_run/add_fitting_result", "fitting_result.space_id"),
    # Paging numbers inf or NaN; inf/NaN ids of the file manager and the chunk download.
    ("/device/get_group_list", "group_data.page"),
    ("/device/get_group_list", "group_data.per_page"),
    ("/space/list_space", "space_query.page"),
    ("/space/list_space", "space_query.per_page"),
    ("/job_run/list_job_runs", "query.page"),
    ("/job_run/list_job_runs", "query.per_page"),
    ("/space/get_parameter_history", "space_config_query.page"),
    ("/device/get_devices_by_type", "device_query.per_page"),
    ("/file/get_file_versions", "version_query.page"),
    ("/file/get_file_versions", "version_query.per_page"),
    ("/file/get_file_info", "file_query.file_id"),
    ("/result_cache/download_chunk", "download_data.job_run_id"),
    ("/result_cache/download_chunk_bin", "download_data.piece_id"),
    # Names of no text; unbindable values where a scalar is stored.
    ("/device/create_group", "group_data.device_group_name"),
    ("/job_run/create_node", "node.node_name"),
    ("/device/get_device_group_mapping_config", "device_mapping_config.device_group_name"),
    ("/space/create_space", "space_data.description"),
    ("/job_run/upload_result", "job_run_result.progress"),
]


# ---- the walk ---------------------------------------------------------------------------------

def leaf_name(path):
    text = ""
    for step in path:
        text += f"[{step}]" if isinstance(step, int) else ("." if text else "") + step
    return text


def is_id_leaf(path):
    names = [step for step in path if isinstance(step, str)]
    return bool(names) and names[-1] not in NOT_INTEGER_IDS and bool(ID_LEAF.search(names[-1]))


def filled(body, world):
    """The body with every "<name>" string replaced by the world's value of that name."""
    if isinstance(body, dict):
        return {key: filled(item, world) for key, item in body.items()}
    if isinstance(body, list):
        return [filled(item, world) for item in body]
    if isinstance(body, str) and body.startswith("<") and body.endswith(">"):
        return copy.deepcopy(world[body[1:-1]])
    return body


# ---- the state a refusal must keep ------------------------------------------------------------

def table_hashes(conn):
    hashes = {}
    for (name,) in conn.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").fetchall():
        digest = hashlib.sha256()
        for row in conn.execute(f'SELECT * FROM "{name}" ORDER BY rowid'):
            digest.update(repr(row).encode("utf-8", "backslashreplace"))
        hashes[name] = digest.hexdigest()
    return hashes


def file_hashes(root):
    """Every folder and file below `root` (SQLite's files aside): its name, and its bytes' hash."""
    found = {}
    for folder, dirs, files in os.walk(os.fsencode(root)):
        for name in dirs:
            found[os.path.join(folder, name)] = "folder"
        for name in files:
            if DB_FILES.search(os.fsdecode(name)):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[path] = hashlib.sha256(f.read()).hexdigest()
    return found


def reference_columns(conn):
    """{table: [column, ...]} of the columns that refer to a row of another table."""
    refs = {}
    for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
        columns = sorted({row[3] for row in conn.execute(f'PRAGMA foreign_key_list("{name}")')})
        if columns:
            refs[name] = columns
    return refs


def unreadable_names(files):
    bad = []
    for path in files:
        try:
            path.decode("utf-8")
        except UnicodeDecodeError:
            bad.append(path)
    return bad


class State:
    """The tables of local.db (read through a connection of its own) and the files under the
    data folder. The tables are hashed again only when another connection has committed since
    the last reading (SQLite's data_version tells)."""

    def __init__(self, home):
        self.root = home / "solvarin_kx"
        db = self.root / "local_store" / "solvarin_local" / "local.db"
        self.conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True, isolation_level=None)
        self.refs = reference_columns(self.conn)
        self.version = None
        self.tables = None
        self.marks = None

    def read(self):
        version = self.conn.execute("PRAGMA data_version").fetchone()[0]
        if version != self.version:
            self.version, self.tables = version, table_hashes(self.conn)
            self.marks = {name: self.conn.execute(f'SELECT MAX(rowid) FROM "{name}"').fetchone()[0]
                          or 0 for name in self.refs}
        return self.tables, file_hashes(self.root)

    def new_references(self, marks):
        """(table, column, value) of the reference columns of every row added since `marks`."""
        found = []
        for name, columns in self.refs.items():
            listed = ", ".join(f'"{c}"' for c in columns)
            for row in self.conn.execute(f'SELECT {listed} FROM "{name}" WHERE rowid > ?',
                                         (marks[name],)):
                found.extend((name, column, value) for column, value in zip(columns, row))
        return found

    def close(self):
        self.conn.close()

    @staticmethod
    def changes(before, after):
        tables = sorted(name for name in set(before[0]) | set(after[0])
                        if before[0].get(name) != after[0].get(name))
        files = sorted(os.fsdecode(path) for path in set(before[1]) | set(after[1])
                       if before[1].get(path) != after[1].get(path))
        return tables, files


# ---- the world a route needs ------------------------------------------------------------------

def ok_data(path, body, world):
    answer = local_dispatch(path, filled(body, world))
    assert isinstance(answer, dict) and answer.get("status") == "ok", (path, answer)
    return answer


@pytest.fixture
def world(write_settings, monkeypatch):
    """The rows and files every route's request names, made through the routes: a group with a
    space, parameters, two experiment folders, a stored object registered as resource 1, two
    runs with a piece and a result, a device, a script folder with a file, a queued command."""
    write_settings(poll_block_timeout=0.05)
    from solvarin_client.com.local import command_backlog_sqlite
    monkeypatch.setattr(command_backlog, "_local_queue_instance",
                        command_backlog_sqlite.LocalSqliteQueueClient())
    monkeypatch.setattr(command_backlog, "_scheduler_started", True)
    # A final piece hands the run to the merger, which works on after the request.
    for module in (job_run_handler, chunk_cache_handler):
        monkeypatch.setattr(module, "upload_cached_results_to_minio_local", lambda run: True)
    made = {}
    for name, path, body, kept in WORLD:
        answer = ok_data(path, body, made)
        if kept:
            made[name] = answer[kept[0]][kept[1]]
        if name == "object_key":
            made["uri"] = {"bucket_name": answer["data"]["bucket_name"],
                           "object_key": made[name]}
            made["uri_text"] = json.dumps(made["uri"])
    assert {name: made[name] for name in WORLD_IDS} == WORLD_IDS
    # No route opens a calibration session.
    local_db_schema.ensure_schema()
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO cali_session (device_group_name, space_id, organization_id) "
                     "VALUES ('g1', 1, 1)")
    return made


# ---- the test ---------------------------------------------------------------------------------

def answer_of(path, body):
    """("reply", answer) or ("raised", exception)."""
    try:
        return "reply", local_dispatch(path, body)
    except Exception as e:  # every error is judged by the caller
        return "raised", e


def raw_error(e):
    """Why `e` is no error a route raises by design, or None."""
    if isinstance(e, RAW_ERRORS):
        return "raw library error"
    if isinstance(e, (TypeError, ValueError)) or type(e).__module__.startswith("solvarin"):
        return None
    return "unexpected error type"


def describe(e):
    text = str(e).replace("\n", " ")
    return f"{type(e).__name__}: {text[:160]}"


def test_every_route_has_a_request_and_the_issue_cases_are_walked():
    source = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "src",
                          "solvarin_client", "com", "local", "handlers")
    routes = set()
    for folder, _, files in os.walk(source):
        for name in files:
            if name.endswith(".cpp"):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    routes |= set(re.findall(r'\{"(/[a-z_]+/[a-z_]+)", "_', f.read()))
    assert routes and routes == set(ROUTES), sorted(routes ^ set(ROUTES))
    # The world's values as they are made (the placeholders' shapes).
    shapes = {"uri": {"bucket_name": "b", "object_key": "k"}, "uri_text": "{}",
              "command_id": "c", "pending_id": "p"}
    for route, leaf in FOUND:
        walked = {leaf_name(p) for p in leaves(filled(ROUTES[route], shapes))}
        assert leaf in walked, (route, leaf)


@pytest.mark.parametrize("route", sorted(ROUTES))
def test_route_answers_odd_values_with_its_own_refusal(route, world, local_home):
    state = State(local_home)
    try:
        walk_route(route, world, state)
    finally:
        state.close()


def walk_route(route, world, state):
    body = filled(ROUTES[route], world)

    state.read()
    marks = state.marks
    kind, answer = answer_of(route, copy.deepcopy(body))
    state.read()
    # The references the valid request stores: an odd value answered "ok" stores them too.
    referred = {(table, column) for table, column, value in state.new_references(marks)
                if value is not None}
    if route in REFUSING:
        assert (kind, answer) == ("reply", {"status": "error", "msg": REFUSING[route]})
    else:
        assert kind == "reply" and isinstance(answer, dict) and answer.get("status") == "ok", \
            f"the valid request of {route} fails: {answer!r}"[:2000]

    failures = []
    after = state.read()
    for path in leaves(body):
        for label, value in ODD_VALUES:
            case = f"{route} {leaf_name(path)} = {label}"
            # Nothing runs between two requests: the state after one is the state before the next.
            before, marks = after, state.marks
            kind, answer = answer_of(route, with_leaf(body, path, value))
            after = state.read()
            refused = kind == "raised" or (
                isinstance(answer, dict) and answer.get("status") in REFUSAL_STATUSES)
            if kind == "raised":
                why = raw_error(answer)
                if value == BIG - 1 and is_id_leaf(path):
                    why = f"{why} (and 2**63-1 is a valid id)" if why else "raised for a valid id"
                if why:
                    failures.append(f"{case}: {why}: {describe(answer)}")
            if refused:
                tables, files = State.changes(before, after)
                if tables or files:
                    shown = describe(answer) if kind == "raised" else repr(answer)[:120]
                    failures.append(f"{case}: refused ({shown}) but changed "
                                    f"tables {tables} files {[f[-60:] for f in files]}")
            if not refused and referred and value is not None and before[0] != after[0]:
                lost = sorted({f"{table}.{column}" for table, column, stored
                               in state.new_references(marks)
                               if stored is None and (table, column) in referred})
                if lost:
                    failures.append(f"{case}: answered ok and stored NULL in {lost}")
            unreadable = unreadable_names(set(after[1]) - set(before[1]))
            if unreadable:
                names = [os.fsdecode(p)[-60:] for p in unreadable]
                failures.append(f"{case}: answered {'error' if refused else 'ok'} and left "
                                f"files named in no UTF-8: {names}")
    assert not failures, f"{len(failures)} odd values of {route} fail:\n" + "\n".join(failures)
