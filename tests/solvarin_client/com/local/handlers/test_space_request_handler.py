import base64
import json
import sqlite3

import msgpack
import pytest

from solvarin_client.com.local import local_store
from solvarin_client.com.local.handlers import space_request_handler as srh

from .conftest import unusable_bodies

H = srh.handle


def rows(space_id, columns="k_full, v, t, deleted_flag"):
    with local_store.get_session() as conn:
        return [tuple(r) for r in conn.execute(
            f"SELECT {columns} FROM full_parameter WHERE space_id = ? ORDER BY parameter_id",
            (space_id,))]


def add(space_id, keys, values, types=None, **extra):
    data = {"space_id": space_id, "parameter_keys": keys, "parameter_values": values,
            "parameter_types": types if types is not None else ["str"] * len(keys)}
    return H("/space/add_parameter", {"space_config_data": data, **extra})


def snapshot(space_id, **query):
    answer = H("/space/get_parameter", {"space_config_query": {"space_id": space_id, **query}})
    return sorted(answer["data"], key=lambda item: (item["key"], item["value"]))


def import_file(space_id, content, fmt="json"):
    raw = msgpack.packb(content) if fmt == "msgpack" else json.dumps(content).encode()
    return H("/space/import_parameter_file", {"import_data": {
        "space_id": space_id, "file_content_base64": base64.b64encode(raw).decode(),
        "format": fmt}})


# Routing and primitives -----------------------------------------------------------------

@pytest.mark.parametrize("api", ["/space/no_such_route", "/space/list_space/", "/SPACE/list_space", ""])
def test_unlisted_paths(api):
    assert H(api, {}) == {"status": "error", "msg": "本地模式暂不支持: " + api}


def test_argument_types():
    with pytest.raises(TypeError):
        H(None, {})
    with pytest.raises(TypeError):
        H("/space/list_space", None)
    with pytest.raises(TypeError):
        srh._get_parameter([])


@pytest.mark.parametrize("fn, arg, expected", [
    ("_normalize_k_full", "", ""), ("_normalize_k_full", "///", ""),
    ("_normalize_k_full", "a/b/", "/a/b"), ("_normalize_k_full", "//a", "//a"),
    ("_normalize_k_full", " a", "/ a"),
    ("_k_full_variants", " /a/b/ ", ["a/b", "/a/b"]), ("_k_full_variants", "/", []),
    ("_k_full_variants", "//a", ["a", "/a"]),
    ("_get_parent_paths", "/a/b/c", ["/a", "/a/b"]), ("_get_parent_paths", "/a", []),
    ("_get_parent_paths", "a/b/c", ["/b"]),
    ("_normalize_timestamp", 10**12 + 123, 10**9), ("_normalize_timestamp", 10**12, 10**12),
    ("_normalize_timestamp", 1.5e9, 1.5e9), ("_normalize_timestamp", "1700000000000", "1700000000000"),
    ("_normalize_timestamp", None, None),
    ("_snapshot_ts_bound", 10**12 + 999, 10**9), ("_snapshot_ts_bound", 10**9 + 0.9, 10**9),
    ("_snapshot_ts_bound", "1700000000000", 1700000000000),
])
def test_primitives(fn, arg, expected):
    result = getattr(srh, fn)(arg)
    assert result == expected and type(result) is type(expected)


def test_primitive_errors(fixed_time):
    fixed_time(1234.5)
    assert srh._snapshot_ts_bound(None) == srh._snapshot_ts_bound(0.0) == 1234
    with pytest.raises(ValueError):
        srh._snapshot_ts_bound("")
    with pytest.raises(TypeError):
        srh._normalize_k_full(None)
    with pytest.raises(RuntimeError, match='"/a/b"'):
        srh._check_parameter_path_conflicts({"/a/b"}, ["/a"], "EN")
    with pytest.raises(TypeError):
        srh._check_parameter_path_conflicts(frozenset(), [], "EN")


def test_latest_value_and_live_keys(space, fixed_time):
    fixed_time(100)
    add(space, ["/a", "/b"], [1, 2])
    import_file(space, {"c/d": 5})
    fixed_time(200)
    H("/space/delete_parameter", {"space_config_query": {"space_id": space, "key": "/a",
                                                         "deleted_flag": True}})
    with local_store.get_session() as conn:
        assert srh._latest_param_v_t(conn, space, "/a") == ("1", "str")
        assert srh._latest_param_v_t(conn, float(space), "c/d/") == ("5", "int")
        assert srh._latest_param_v_t(conn, space, "/") is None
        assert srh._list_latest_active_keys(conn, space) == {"/b", "/c/d"}
        with pytest.raises(TypeError):
            srh._latest_param_v_t(conn, str(space), "/a")


# Spaces ---------------------------------------------------------------------------------

def test_spaces(group, fixed_time):
    group("g1")
    group("g2")
    fixed_time(500)
    created = H("/space/create_space", {"space_data": {"device_group_name": " g1 ",
                                                       "space_name": " s "}})
    assert created == {"status": "ok", "data": {"space_id": created["data"]["space_id"],
                       "device_group_name": "g1", "space_name": "s", "description": "",
                       "create_time": 500}}
    sid = created["data"]["space_id"]
    assert H("/space/create_space", {"space_data": {"device_group_name": "g1", "space_name": "s"}}) \
        == {"status": "error", "msg": "空间名称已存在: s"}
    assert H("/space/create_space", {"space_data": {"device_group_name": "nope", "space_name": "s"}}) \
        == {"status": "error", "msg": "设备组不存在: nope"}
    assert H("/space/create_space", {"space_data": {"device_group_name": " ", "space_name": "s"}}) \
        == {"status": "error", "msg": "device_group_name 和 space_name 不能为空"}
    for i in range(6):
        fixed_time(600 + i)
        H("/space/create_space", {"space_data": {"device_group_name": "g2", "space_name": f"x{i}"}})
    page = H("/space/list_space", {"space_query": {"page": 2, "per_page": 5}})["data"]
    assert [r["space_name"] for r in page["list"]] == ["x0", "s"] and page["total"] == 7
    only = H("/space/list_space", {"space_query": {"device_group_name": "g1"}})["data"]
    assert only["total"] == 1
    assert H("/space/set_space_hidden", {"space_data": {"space_id": sid, "hidden": "x"}}) == \
        {"status": "ok", "msg": f"hidden space:{sid} success"}
    assert H("/space/get_space_detail", {"space_query": {"space_id": sid}})["data"]["space_id"] == sid
    assert H("/space/get_space_detail", {"space_query": {"space_id": 0}}) == \
        {"status": "error", "msg": "空间不存在: 0"}
    assert H("/space/set_space_hidden", {}) == {"status": "error", "msg": "space_id 不能为空"}
    with local_store.get_session() as conn:
        assert conn.execute("SELECT hidden FROM space WHERE space_id = ?", (sid,)).fetchone()[0] == 1


# Writes -----------------------------------------------------------------------------------

def test_write_rules(space, fixed_time):
    fixed_time(100)
    assert add(space, ["a/b/", "/s1/s2/s3/s4/s5/s6/s7/s8/s9"], [1, 2]) == {"status": "ok", "data": {}}
    segs = rows(space, "k_full, k0, k1, k2, k6")
    assert segs == [("/a/b", "a", "b", None, None), ("/s1/s2/s3/s4/s5/s6/s7/s8/s9", "s1", "s2", "s3", "s7")]
    assert add(space, ["/q1/freq"], [5.1], ["float"])["status"] == "ok"
    assert add(space, ["/q1/freq"], [5.1], ["float"])["status"] == "ok"
    assert add(space, ["/q1/freq"], [5.1], ["str"])["status"] == "ok"
    assert [r[:3] for r in rows(space) if r[0] == "/q1/freq"] == [("/q1/freq", "5.1", "float"),
                                                                  ("/q1/freq", "5.1", "str")]
    add(space, ["/n"], [None])
    add(space, ["/n"], [None])
    add(space, ["/x", "/x"], [1, 2])
    assert [r[1] for r in rows(space) if r[0] in ("/n", "/x")] == ["", "1", "2"]
    add(space, ["/k1", "/k2", "/k3"], [1, 2], ["int"])
    assert [r[:3] for r in rows(space) if r[0].startswith("/k")] == [("/k1", "1", "str"), ("/k2", "2", "str")]


@pytest.mark.parametrize("keys, lang, msg", [
    (["x", "a b", "c?"], None, "非法键: a b"),
    (["a*b"], "en", "Invalid key: a*b"),
    (["/a/b/c"], "EN", 'Parent path "/a/b" is already a leaf parameter and cannot have child paths; '
                       'delete it first, or use a different path'),
    (["/a"], "EN", 'Path already has child parameters (e.g. "/a/b") and cannot be written as a '
                   'leaf; delete the children first, or use a different path'),
    (["/a"], None, '路径下已有子参数（如 "/a/b"），不能再将该路径写为叶子节点；请先删除子参数，或改用其他路径'),
    ([""], None, '路径下已有子参数（如 "/a/b"），不能再将该路径写为叶子节点；请先删除子参数，或改用其他路径'),
])
def test_write_refusals(space, keys, lang, msg):
    add(space, ["/a/b"], [1])
    before = rows(space)
    extra = {"lang": lang} if lang else {}
    assert add(space, keys, [1] * len(keys), **extra) == {"status": "error", "msg": msg}
    assert rows(space) == before


def test_write_leaf_rules_and_empty_requests(space, monkeypatch):
    assert add(space, ["/a", "/a/b"], [1, 2])["status"] == "ok"
    assert add(space, ["/a/c"], [3])["status"] == "ok"  # /a is a leaf and a branch already
    assert add(0, ["/z"], [1]) == {"status": "error", "msg": "space_id 和 parameter_keys 不能为空"}
    assert H("/space/add_parameter", {"lang": "EN"})["msg"] == "space_id 和 parameter_keys 不能为空"
    monkeypatch.setenv("SOLVARIN_LANG", "en")
    assert add(space, ["a b"], [1])["msg"] == "Invalid key: a b"


def test_write_to_missing_space_is_refused():
    from solvarin_client.com.local import local_db_schema
    local_db_schema.ensure_schema()
    assert add(999999, ["/a/b"], [2], ["int"]) == {"status": "error", "msg": "空间不存在: 999999"}
    assert rows(999999) == []
    assert not local_store.get_connection().in_transaction


def test_import_write_delete_round(space, fixed_time):
    fixed_time(1000)
    assert import_file(space, {"a/b": 1}) == {"status": "ok", "data": {"imported_count": 1}}
    add(space, ["/a/b"], [2], ["int"])
    assert snapshot(space) == [{"key": "/a/b", "value": "1", "type": "int"},
                               {"key": "/a/b", "value": "2", "type": "int"}]
    assert H("/space/delete_parameter", {"space_config_query": {
        "space_id": space, "key": "/a/b", "deleted_flag": True}}) == {"status": "ok", "data": {}}
    assert snapshot(space) == []
    assert add(space, ["/a/b"], [2], ["int"]) == {"status": "ok", "data": {}}
    assert snapshot(space) == [{"key": "/a/b", "value": "2", "type": "int"}]
    log = H("/space/get_parameter_log", {"space_config_query": {"space_id": space}})["data"]
    assert [e["k_full"] for e in log] == ["/a/b", "/a/b", "a/b", "/a/b", "a/b"]
    assert [e["deleted_flag"] for e in log] == [0, 1, 1, 0, 0]
    # Restoring with a false flag copies the newest value row as a value row.
    H("/space/delete_parameter", {"space_config_query": {"space_id": space, "key": "a/b"}})
    assert rows(space)[-1] == ("/a/b", "2", "int", 0)
    assert H("/space/delete_parameter", {"space_config_query": {"space_id": space, "key": "//"}}) \
        == {"status": "error", "msg": "key 不能为空"}
    assert H("/space/delete_parameter", {"space_config_query": {"space_id": space, "key": "/zz"}}) \
        == {"status": "error", "msg": "参数不存在或已删除"}


# Reads ------------------------------------------------------------------------------------

def test_snapshot_times_and_categories(space, fixed_time):
    fixed_time(100)
    add(space, ["/a"], [1])
    fixed_time(200)
    add(space, ["/a"], [2])
    assert [i["value"] for i in snapshot(space, timestamp=150)] == ["1"]
    assert [i["value"] for i in snapshot(space, timestamp=150.7)] == ["1"]
    assert [i["value"] for i in snapshot(space, timestamp=0)] == ["2"]
    assert snapshot(space, timestamp=50) == []
    add(space, ["/q_1/a", "/qx1/b", "/Q_1/c", "/ab"], [1, 2, 3, 4])
    assert [i["key"] for i in snapshot(space, parent_category="/q_1")] == ["/q_1/a"]
    assert [i["key"] for i in snapshot(space, parent_category="/a/")] == ["/a"]
    hist = H("/space/get_parameter_history", {"space_config_query": {"space_id": space, "key": "/q_1"}})
    assert len(hist["data"][0]) == 1 and hist["data"][1] == 1
    hist = H("/space/get_parameter_history", {"space_config_query": {"space_id": space, "key": "%"}})
    assert hist["data"] == [[], 0]
    assert snapshot(None) == []


def test_same_second_rules(space, fixed_time):
    fixed_time(100)
    add(space, ["/a"], [1])
    H("/space/delete_parameter", {"space_config_query": {"space_id": space, "key": "/a",
                                                         "deleted_flag": True}})
    assert snapshot(space) == []
    tree = H("/space/get_parameter_tree", {"space_config_query": {"space_id": space}})["data"]
    assert tree == [{"node_name": "a", "expandable": False, "v": "1", "t": "str"}]


def test_key_read(space, fixed_time):
    fixed_time(100)
    import_file(space, {"a/b": 1})
    fixed_time(200)
    add(space, ["/a/b", "/a/bc"], [2, 3])
    fixed_time(300)
    import_file(space, {"a/b/c": 4})
    q = {"space_id": space, "key": " /a/b/ "}
    data = H("/space/get_parameter_by_key", {"space_config_query": q})["data"]
    assert [(d["key"], d["value"], d["timestamp"]) for d in data] == [("/a/b", "2", 200), ("a/b", "1", 100)]
    latest = H("/space/get_parameter_by_key", {"space_config_query": {**q, "latest": True}})["data"]
    assert [d["value"] for d in latest] == ["2"]
    assert H("/space/get_parameter_by_key", {"space_config_query": {**q, "timestamp": 301}}) == \
        {"status": "ok", "data": None}
    assert H("/space/get_parameter_by_key", {}) == {"status": "error", "msg": "space_id 不能为空"}
    assert H("/space/get_parameter_by_key", {"space_config_query": {"space_id": 0}}) == \
        {"status": "error", "msg": "空间不存在"}


def test_tree(space):
    add(space, ["/a/x", "/a/y/z", "/b", "/c//d", "/Q2", "/Q10", "/q1"], [1, 2, 5, 6, 7, 8, 9])
    tree = H("/space/get_parameter_tree", {"space_config_query": {"space_id": space}})["data"]
    assert [n["node_name"] for n in tree] == ["Q10", "Q2", "a", "b", "c", "q1"]
    assert tree[2] == {"node_name": "a", "expandable": True, "v": None, "t": None}
    assert tree[3] == {"node_name": "b", "expandable": False, "v": "5", "t": "str"}
    assert tree[4]["expandable"] is True
    for category in ("a", "/a", "a/", "/a/"):
        below = H("/space/get_parameter_tree", {"space_config_query": {
            "space_id": space, "parent_category": category}})["data"]
        assert below == [{"node_name": "x", "expandable": False, "v": "1", "t": "str"},
                         {"node_name": "y", "expandable": True, "v": None, "t": None}]


def test_history_paging_and_users(space, fixed_time):
    for i in range(12):
        fixed_time(100 + i)
        add(space, ["/p"], [i])
    q = {"space_id": space, "key": "/p"}
    page = H("/space/get_parameter_history", {"space_config_query": {**q, "page": 0, "per_page": 5}})
    entries, total = page["data"]
    assert total == 12 and [e["v"] for e in entries] == ["11", "10", "9", "8", "7"]
    assert entries[0]["user_name"] == "local" or entries[0]["user_name"]
    assert list(entries[0]) == ["k_full", "v", "t", "timestamp", "deleted_flag", "create_uid",
                                "experiment_id", "node_id", "session_id", "user_name"]
    assert len(H("/space/get_parameter_history", {"space_config_query": {**q, "per_page": 0}})["data"][0]) == 1
    assert H("/space/get_parameter_history", {"space_config_query": {"space_id": 0}}) == \
        {"status": "error", "msg": "Space not found"}
    log = H("/space/get_parameter_log", {"space_config_query": {"space_id": space, "timestamp": 110}})
    assert [e["v"] for e in log["data"]] == ["11", "10"]


# Clean-up -----------------------------------------------------------------------------------

def test_clean_up(space, fixed_time):
    day = 86400
    now = 100 * day
    for age in (10, 9, 8, 1):
        fixed_time(now - age * day)
        add(space, ["/k"], [age])
    fixed_time(now - 8 * day)
    add(space, ["/gone"], [1])
    H("/space/delete_parameter", {"space_config_query": {"space_id": space, "key": "/gone",
                                                         "deleted_flag": True}})
    fixed_time(now - 7 * day)
    add(space, ["/edge"], [1])
    add(space, ["/edge"], [2])
    fixed_time(now)
    answer = H("/space/clean_old_parameters", {})
    assert answer == {"status": "ok", "data": {"deleted_count": 3}}
    assert [r[:2] for r in rows(space)] == [("/k", "8"), ("/k", "1"), ("/gone", "1"),
                                             ("/edge", "1"), ("/edge", "2")]
    assert rows(space)[2][3] == 1
    assert H("/space/clean_old_parameters", {})["data"]["deleted_count"] == 0


def test_clean_up_keeps_the_current_row_after_a_clock_step(space, fixed_time):
    fixed_time(10 * 86400)
    add(space, ["/k"], [1])
    H("/space/delete_parameter", {"space_config_query": {"space_id": space, "key": "/k",
                                                         "deleted_flag": True}})
    fixed_time(9 * 86400)  # the clock was set back
    add(space, ["/j"], [1])
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO full_parameter (space_id, timestamp, k0, k_full, t, v, deleted_flag)"
                     " VALUES (?, ?, 'k', '/k', 'str', '0', 0)", (space, 9 * 86400))
    fixed_time(30 * 86400)
    H("/space/clean_old_parameters", {})
    assert [i["key"] for i in snapshot(space)] == ["/j"]


# Import -------------------------------------------------------------------------------------

def test_import_forms(space):
    content = {"a/b": 1, "/c": 1.5, "d": None, "e": True, "f": [1, 2.5], "g": {"x": "é"}}
    assert import_file(space, content)["data"]["imported_count"] == 6
    assert rows(space, "k_full, v, t") == [("a/b", "1", "int"), ("c", "1.5", "float"), ("d", "", "str"),
                                           ("e", "true", "bool"), ("f", "[1,2.5]", "list"),
                                           ("g", '{"x":"é"}', "dict")]
    assert import_file(space, content)["data"]["imported_count"] == 0
    par = {"parameter_keys": ["p/1", "p/2", "p/3"], "parameter_values": [1, 1.5, None, True]}
    assert import_file(space, par, "msgpack")["data"]["imported_count"] == 3
    assert rows(space, "k_full, v, t, k2")[-3:] == [("p/1", "1", "str", ""), ("p/2", "1.5", "str", ""),
                                                   ("p/3", "None", "str", "")]
    recs = [{"key": "r/1", "value": [1]}, {"k_full": "/r/2/", "v": 3, "t": "int"}, {"value": 1}]
    assert import_file(space, recs)["data"]["imported_count"] == 2
    assert rows(space, "k_full, v, t")[-2:] == [("r/1", "[1]", "str"), ("r/2", "3", "int")]


@pytest.mark.parametrize("data, msg", [
    ({}, "space_id 不能为空"),
    ({"space_id": 1}, "file_content_base64 不能为空"),
    ({"space_id": 1, "file_content_base64": "YWJ"}, "base64 解码失败: "),
    ({"space_id": 1, "file_content_base64": base64.b64encode(b"{").decode()}, "解析文件失败: "),
    ({"space_id": 1, "file_content_base64": base64.b64encode(b"[1]").decode()}, "文件中未找到有效参数"),
    ({"space_id": 999, "file_content_base64": base64.b64encode(b'{"a": 1}').decode()}, "空间不存在: 999"),
])
def test_import_refusals(space, data, msg):
    answer = H("/space/import_parameter_file", {"import_data": data})
    assert answer["status"] == "error" and answer["msg"].startswith(msg)
    assert rows(space) == []


# Every path with unusable bodies ---------------------------------------------------------

PATHS = ["/space/create_space", "/space/import_parameter_file", "/space/list_space",
         "/space/get_space_detail", "/space/set_space_hidden", "/space/add_parameter",
         "/space/delete_parameter", "/space/get_parameter", "/space/get_parameter_by_key",
         "/space/get_parameter_log", "/space/get_parameter_tree", "/space/get_parameter_history",
         "/space/clean_old_parameters"]
WRAPS = ["space_data", "space_query", "space_config_data", "space_config_query", "import_data"]
FIELDS = ["space_id", "device_group_name", "space_name", "page", "per_page", "key", "timestamp",
          "parent_category", "parameter_keys", "parameter_values", "parameter_types",
          "file_content_base64", "format", "hidden", "latest", "deleted_flag"]


@pytest.mark.parametrize("path", PATHS)
def test_unusable_bodies_answer_or_raise(space, path, answers_or_raises):
    answers_or_raises(H, path, unusable_bodies(WRAPS, FIELDS))
