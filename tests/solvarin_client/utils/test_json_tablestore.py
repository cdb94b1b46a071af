import copy
import datetime
import inspect
import json
import math
import os
import stat

import pytest

from solvarin_client.utils.json_tablestore import Column, JSONDatatable, Table


@pytest.fixture
def path(tmp_path):
    return tmp_path / "db.json"


@pytest.fixture
def store(path):
    """A store with table t: a unique number id and an optional text name."""
    db = JSONDatatable(str(path))
    db.create_table("t", [Column("id", "number", True, True), Column("name", "string", False)])
    return db


def read(path):
    return json.loads(path.read_text(encoding="utf-8"))


# ---- records ------------------------------------------------------------------------

def test_records_are_mutable_values_with_fresh_defaults():
    column = Column("id", "number")
    assert (column.required, column.unique, column.default, column.validation_pattern) == (
        True, False, None, None)
    assert column == Column(name="id", data_type="number", required=True)
    assert column != Column("id", "number", False)
    assert repr(column) == ("Column(name='id', data_type='number', required=True, unique=False, "
                            "default=None, validation_pattern=None)")
    a, b = Table("t", []), Table("t", [])
    assert a == b and a.rows == [] and a.indexes == {}
    assert a.rows is not b.rows and a.indexes is not b.indexes
    a.rows.append([1])
    assert a != b and copy.deepcopy(a) == a
    with pytest.raises(TypeError):
        hash(column)


# ---- the file -----------------------------------------------------------------------

def test_first_insert_writes_the_exact_document(path):
    db = JSONDatatable(str(path))
    assert not path.exists() and db.tables == {}
    assert db.create_table("t", [Column("id", "number", True, True),
                                 Column("name", "string", False)]) is True
    assert db.insert("t", {"id": "12", "name": "é"}) == 0
    assert path.read_bytes().decode("utf-8") == (
        '{"tables": {"t": {"name": "t", "columns": [{"name": "id", "data_type": "number", '
        '"required": true, "unique": true, "default": null, "validation_pattern": null}, '
        '{"name": "name", "data_type": "string", "required": false, "unique": false, '
        '"default": null, "validation_pattern": null}], "rows": [[12, "é"]], '
        '"indexes": {"id": {"12": [0]}}}}}')


def test_save_leaves_deleted_rows_out_and_writes_special_values(store, path):
    store.insert("t", {"id": 1, "name": float("nan")})
    store.insert("t", {"id": 2, "name": float("inf")})
    store.insert("t", {"id": 3, "name": datetime.date(2024, 3, 5)})
    store.insert("t", {"id": 4, "name": ""})
    store.delete("t", 1)
    text = path.read_text(encoding="utf-8")
    assert '"rows": [[1, NaN], [3, "2024-03-05"], [4, ""]]' in text
    before = path.read_bytes()
    store.save()
    assert path.read_bytes() == before
    rows = JSONDatatable(str(path)).tables["t"].rows
    assert math.isnan(rows[0][1]) and rows[1][1] == "2024-03-05"


def test_load_rebuilds_indexes_from_the_rows(store, path):
    for i in (1, 2, 3):
        store.insert("t", {"id": i})
    assert store.delete("t", 1) is True
    assert store.insert("t", {"id": 4}) == 3
    assert read(path)["tables"]["t"]["indexes"] == {"id": {"1": [0], "3": [2], "4": [3]}}
    loaded = JSONDatatable(str(path))
    # The file's ids count the deleted row; the loaded table has none.
    assert loaded.tables["t"].indexes == {"id": {1: [0], 3: [1], 4: [2]}}
    assert loaded.select("t", {"id": 4}) == [{"id": 4, "name": None}]
    assert loaded.insert("t", {"id": 5}) == 3
    with pytest.raises(ValueError, match="Duplicate value for unique column 'id'"):
        loaded.insert("t", {"id": 3})


def test_load_fills_absent_fields_and_keeps_table_keys(path):
    path.write_text(json.dumps({"tables": {"key": {
        "name": "other", "columns": [{"name": "a", "data_type": "x"}], "rows": [[1]]}}}))
    db = JSONDatatable(str(path))
    assert list(db.tables) == ["key"]
    table = db.tables["key"]
    assert table.name == "other" and table.rows == [[1]] and table.indexes == {}
    assert table.columns == [Column("a", "x", True, False, None, None)]
    db.save()
    assert read(path)["tables"]["key"]["name"] == "other"


@pytest.mark.parametrize("content, error", [
    ("", json.JSONDecodeError),
    ('{"tables": null}', AttributeError),
    ('{"tables": {"t": {"name": "t", "columns": []}}}', KeyError),
    ("\ufeff{}", json.JSONDecodeError),
])
def test_unreadable_file_fails_construction_after_printing(path, capsys, content, error):
    path.write_text(content, encoding="utf-8")
    with pytest.raises(error) as caught:
        JSONDatatable(str(path))
    assert capsys.readouterr().out == f"Error loading database: {caught.value}\n"
    assert caught.value.__cause__ is None


def test_document_without_tables_loads_empty(path):
    path.write_text("{}")
    assert JSONDatatable(str(path)).tables == {}


def test_load_replaces_tables_with_a_new_dict(store, path):
    old = store.tables
    store.save = lambda: None
    store.create_table("extra", [])  # not saved: the load drops it
    store.load()
    assert store.tables is not old and list(store.tables) == ["t"]


def test_failed_save_keeps_the_old_file(store, path):
    store.insert("t", {"id": 1})
    before = path.read_bytes()
    with pytest.raises(UnicodeEncodeError):  # a lone surrogate cannot be written
        store.insert("t", {"id": 2, "name": "\ud800"})
    # the change stays in memory, the file keeps its bytes and no temporary file is left
    assert len(store.tables["t"].rows) == 2
    assert path.read_bytes() == before
    assert os.listdir(path.parent) == [path.name]


def test_failed_write_leaves_the_target_alone(store, tmp_path):
    store.filename = str(tmp_path / "missing" / "db.json")
    with pytest.raises(FileNotFoundError):
        store.insert("t", {"id": 1})
    assert not (tmp_path / "missing").exists()


def test_save_keeps_the_file_mode(store, path):
    os.chmod(path, 0o640)
    store.insert("t", {"id": 1})
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640


def test_unique_date_column_saves_and_reloads(path):
    db = JSONDatatable(str(path))
    db.create_table("d", [Column("day", "date", True, True)])
    db.insert("d", {"day": "2024-03-05"})
    assert db.tables["d"].indexes == {"day": {datetime.date(2024, 3, 5): [0]}}
    assert read(path)["tables"]["d"]["indexes"] == {"day": {"2024-03-05": [0]}}
    loaded = JSONDatatable(str(path))
    assert loaded.select("d", {"day": "2024-03-05"}) == [{"day": "2024-03-05"}]


def test_unhashable_cell_read_back_is_indexed_by_its_text(path):
    db = JSONDatatable(str(path))
    db.create_table("p", [Column("pair", "any", True, True)])
    db.insert("p", {"pair": (1, 2)})
    loaded = JSONDatatable(str(path))
    assert loaded.tables["p"].rows == [[[1, 2]]]
    assert loaded.select("p", {"pair": [1, 2]}) == [{"pair": [1, 2]}]
    assert loaded.delete("p", 0) and loaded.tables["p"].indexes == {"pair": {}}



@pytest.mark.parametrize("text, value", [
    ("[1, 2]", [1, 2]),
    ("{'a': 1}", {"a": 1}),
    ("[]", []),
])
@pytest.mark.parametrize("with_value_row", [False, True])
def test_index_lookup_tells_a_value_from_its_text(path, text, value, with_value_row):
    # A value that cannot be hashed is filed under its str(), the same key as a text of
    # that spelling; a lookup must still find only the rows that hold what was asked for.
    rows = [[text], [value]] if with_value_row else [[text]]
    path.write_text(json.dumps({"tables": {"t": {"name": "t", "columns": [
        {"name": "k", "data_type": "any", "unique": True}], "rows": rows}}}))
    db = JSONDatatable(str(path))
    table = db.tables["t"]
    assert table.indexes == {"k": {text: list(range(len(rows)))}}
    assert db.select("t", {"k": text}) == [{"k": text}]
    assert db._dict_to_row_id(table, {"k": text}) == 0
    assert db.select("t", {"k": value}) == ([{"k": value}] if with_value_row else [])
    assert db._dict_to_row_id(table, {"k": value}) == (1 if with_value_row else None)


# ---- table definitions --------------------------------------------------------------

def test_create_table_indexes_only_unique_columns(path):
    db = JSONDatatable(str(path))
    db.create_table("t", [Column("a", "x", unique=True), Column("b", "x"),
                          Column("c", "x", unique=True)])
    assert list(db.tables["t"].indexes.items()) == [("a", {}), ("c", {})]
    assert read(path)["tables"]["t"]["rows"] == []
    with pytest.raises(ValueError, match="^Table 't' already exists$"):
        db.create_table("t", [])
    assert db.create_table("empty", []) is True and db.tables["empty"].indexes == {}


@pytest.mark.parametrize("args, message", [
    ((None, []), "Argument 'table_name' has incorrect type (expected str, got NoneType)"),
    (("t", (Column("a", "x"),)), "Argument 'columns' has incorrect type (expected list, got tuple)"),
])
def test_create_table_argument_kinds(path, args, message):
    db = JSONDatatable(str(path))
    with pytest.raises(TypeError) as caught:
        db.create_table(*args)
    assert str(caught.value) == message and not path.exists()


def test_build_indexes_skips_deleted_rows_and_counts_their_ids(store):
    table = store.tables["t"]
    table.rows[:] = [[1, 10], [None, None], [2, 20], [1, 30]]
    table.indexes["stale"] = {}
    store._build_indexes("t")
    assert table.indexes == {"id": {1: [0, 3], 2: [2]}}
    with pytest.raises(KeyError):
        store._build_index("missing", "id")


def test_clear_table_soft_deletes_every_row(store, path):
    for i in range(3):
        store.insert("t", {"id": i})
    assert store.clear_table("t") is True
    assert store.tables["t"].rows == [[None, None]] * 3
    assert store.tables["t"].indexes == {"id": {}}
    assert read(path)["tables"]["t"]["rows"] == []
    assert store.insert("t", {"id": 0}) == 3
    with pytest.raises(ValueError, match="^Table 'x' does not exist$"):
        store.clear_table("x")


# ---- row validation -----------------------------------------------------------------

@pytest.mark.parametrize("data_type, value, stored", [
    ("number", "12", 12), ("number", " 7 ", 7), ("number", "3.50", 3.5),
    ("number", "1.5e3", 1500.0), ("number", 7, 7), ("number", 2.0, 2.0), ("number", True, 1),
    ("number", 1e-05, 1e-05), ("number", 1e16, 1e16),
    ("boolean", "false", True), ("boolean", 0, False), ("boolean", "", False),
    ("date", "2024-03-05", datetime.date(2024, 3, 5)), ("date", "2024-3-5", datetime.date(2024, 3, 5)),
    ("date", 20240305, 20240305), ("string", [1], [1]),
])
def test_kind_conversion(path, data_type, value, stored):
    db = JSONDatatable(str(path))
    db.create_table("k", [Column("v", data_type)])
    db.insert("k", {"v": value})
    cell = db.tables["k"].rows[0][0]
    assert cell == stored and type(cell) is type(stored)


@pytest.mark.parametrize("data_type, value", [
    ("number", "1e5"), ("number", "abc"), ("number", "1.2.3"), ("number", [1]),
    ("number", float("nan")), ("date", "2024-03-05 10:00"), ("date", "05.03.2024"),
    ("date", "2024-02-30"),
])
def test_kind_conversion_refusals(path, data_type, value):
    db = JSONDatatable(str(path))
    db.create_table("k", [Column("v", data_type)])
    with pytest.raises(ValueError) as caught:
        db.insert("k", {"v": value})
    assert str(caught.value) == f"Invalid {data_type} value for column 'v'"
    assert db.tables["k"].rows == []


def test_infinite_number_overflows(path):
    db = JSONDatatable(str(path))
    db.create_table("k", [Column("v", "number")])
    with pytest.raises(OverflowError):
        db.insert("k", {"v": float("inf")})


@pytest.mark.parametrize("column, data, message", [
    (Column("a", "x"), {}, "Column 'a' is required"),
    (Column("a", "x"), {"a": None}, "Column 'a' is required"),
    (Column("a", "x", default=5), {"a": None}, "Column 'a' is required"),
    (Column("a", "x", validation_pattern="[0-9]+"), {"a": "ab12"},
     "Value for column 'a' doesn't match validation pattern"),
    (Column("a", "number", default="x"), {}, "Invalid number value for column 'a'"),
])
def test_validation_refusals(path, column, data, message):
    db = JSONDatatable(str(path))
    db.create_table("v", [column])
    with pytest.raises(ValueError) as caught:
        db.insert("v", data)
    assert str(caught.value) == message


def test_defaults_patterns_and_unknown_keys(path):
    db = JSONDatatable(str(path))
    db.create_table("v", [Column("a", "number", default="3"),
                          Column("b", "x", False, validation_pattern="[0-9]+"),
                          Column("c", "number", False, validation_pattern="^9")])
    db.insert("v", {"b": "12ab", "c": 5, "other": 1})
    assert db.tables["v"].rows == [[3, "12ab", 5]]
    assert db._validate_row(db.tables["v"], {"a": None}, update=True) == {
        "a": None, "b": None, "c": None}


def test_uniqueness(path):
    store = JSONDatatable(str(path))
    store.create_table("t", [Column("id", "number", False, True), Column("name", "string", False)])
    store.insert("t", {"id": 1})
    store.insert("t", {"id": None})
    store.insert("t", {"id": None, "name": "second none"})
    for duplicate in (1, 1.0, True, "1"):
        with pytest.raises(ValueError, match="^Duplicate value for unique column 'id'$"):
            store.insert("t", {"id": duplicate, "name": "x"})
    store.delete("t", 0)
    assert store.insert("t", {"id": 1}) == 3  # deleted rows never refuse


def test_default_of_unique_column_is_tested(path):
    db = JSONDatatable(str(path))
    db.create_table("u", [Column("k", "x", True, True, default="same")])
    db.insert("u", {})
    with pytest.raises(ValueError, match="Duplicate value for unique column 'k'"):
        db.insert("u", {})


def test_unhashable_value_for_an_index_is_refused_before_any_change(path):
    db = JSONDatatable(str(path))
    db.create_table("u", [Column("k", "x", True, True)])
    db.insert("u", {"k": "a"})
    for call in (lambda: db.insert("u", {"k": [1]}), lambda: db.update("u", 0, {"k": {}})):
        with pytest.raises(TypeError):
            call()
    assert db.tables["u"].rows == [["a"]] and db.tables["u"].indexes == {"k": {"a": [0]}}


# ---- writing rows -------------------------------------------------------------------

def test_update_replaces_the_whole_row_and_moves_index_ids(store):
    store.insert("t", {"id": 1, "name": "a"})
    store.insert("t", {"id": 2, "name": "b"})
    store.insert("t", {"id": 3})
    assert store.update("t", 0, {"id": 1}) is True
    assert store.tables["t"].rows[0] == [1, None]
    assert store.update("t", 1.9, {"id": 5, "name": "c"}) is True
    assert store.tables["t"].indexes == {"id": {1: [0], 3: [2], 5: [1]}}
    assert store.update("t", 0, {"name": "z"}) is True  # update mode: required may be none
    assert store.tables["t"].indexes == {"id": {3: [2], 5: [1], None: [0]}}


def test_refused_update_changes_nothing(store, path):
    store.insert("t", {"id": 1})
    store.insert("t", {"id": 2})
    store.insert("t", {"id": 7})
    store.tables["t"].indexes["id"][7].insert(0, 99)  # an order that must survive
    indexes = copy.deepcopy(store.tables["t"].indexes)
    before = path.read_bytes()
    with pytest.raises(ValueError, match="Duplicate value for unique column 'id'"):
        store.update("t", 0, {"id": 2})
    with pytest.raises(ValueError, match="Invalid number value"):
        store.update("t", 2, {"id": "x"})
    assert store.tables["t"].indexes == indexes
    assert list(store.tables["t"].indexes["id"]) == list(indexes["id"])
    assert store.tables["t"].rows == [[1, None], [2, None], [7, None]]
    assert path.read_bytes() == before


def test_update_revives_a_deleted_row(store):
    store.insert("t", {"id": 1})
    store.delete("t", 0)
    assert store.delete("t", 0) is True
    store.update("t", 0, {"id": 8})
    assert store.select("t") == [{"id": 8, "name": None}]


@pytest.mark.parametrize("row_id", [-1, 3, 3.5])
def test_row_id_out_of_range(store, path, row_id):
    for i in range(3):
        store.insert("t", {"id": i})
    before = path.read_bytes()
    with pytest.raises(IndexError) as caught:
        store.update("t", row_id, {})
    assert str(caught.value) == f"Row index {int(row_id)} out of range"
    with pytest.raises(IndexError, match="^Row index out of range$"):
        store.delete("t", row_id)
    with pytest.raises(IndexError) as caught:
        store.get_row("t", row_id)
    assert str(caught.value) == f"Row index ({int(row_id)}) out of range"
    assert path.read_bytes() == before


@pytest.mark.parametrize("call, message", [
    (lambda db: db.insert("t", {"id": 1}.items()),
     "Argument 'data' has incorrect type (expected dict, got dict_items)"),
    (lambda db: db.insert(b"t", {}), "Argument 'table_name' has incorrect type (expected str, got bytes)"),
    (lambda db: db.update("t", "0", {}), "Argument 'row_id' has incorrect type (expected int, got str)"),
    (lambda db: db.delete("t", None), "Argument 'row_id' has incorrect type (expected int, got NoneType)"),
    (lambda db: db.select("t", columns=("id",)),
     "Argument 'columns' has incorrect type (expected list, got tuple)"),
    (lambda db: db._project_row({}, [1]),
     "Argument 'columns' has incorrect type (expected a list of str, got an item of type int)"),
])
def test_argument_kinds(store, call, message):
    with pytest.raises(TypeError) as caught:
        call(store)
    assert str(caught.value) == message


@pytest.mark.parametrize("args, kwargs, message", [
    (("t",), {}, "JSONDatatable.insert() missing 1 required positional argument: 'data'"),
    ((), {}, "JSONDatatable.insert() missing 2 required positional arguments: 'table_name' and "
             "'data'"),
    (("t", {}, 1), {}, "JSONDatatable.insert() takes 3 positional arguments but 4 were given"),
    (("t",), {"data": {}, "x": 1}, "JSONDatatable.insert() got an unexpected keyword argument 'x'"),
    (("t",), {"table_name": "t"},
     "JSONDatatable.insert() got multiple values for argument 'table_name'"),
])
def test_insert_argument_errors(store, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        store.insert(*args, **kwargs)
    assert str(caught.value) == message


def test_insert_by_keyword_and_unbound(store):
    assert store.insert(data={"id": 1}, table_name="t") == 0
    assert JSONDatatable.insert(store, "t", {"id": 2}) == 1
    assert str(inspect.signature(JSONDatatable.insert)) == "(self, table_name, data)"
    assert str(inspect.signature(store.insert)) == "(table_name, data)"
    with pytest.raises(TypeError) as caught:
        JSONDatatable.insert()
    assert str(caught.value) == ("JSONDatatable.insert() missing 3 required positional "
                                 "arguments: 'self', 'table_name', and 'data'")


def test_dict_subclass_is_refused(store):
    class D(dict):
        pass

    with pytest.raises(TypeError, match="expected dict, got D"):
        store.insert("t", D(id=1))


@pytest.mark.parametrize("call", [
    lambda db: db.insert("x", {}), lambda db: db.update("x", 0, {}), lambda db: db.delete("x", 0),
    lambda db: db.select("x"), lambda db: db.get_row("x", 0),
])
def test_missing_table(store, call):
    with pytest.raises(ValueError, match="^Table 'x' does not exist$"):
        call(store)


def test_changes_save_through_the_instance(store):
    saves = []
    store.save = lambda: saves.append(1)
    store.insert("t", {"id": 1})
    store.update("t", 0, {"id": 2})
    store.delete("t", 0)
    store.clear_table("t")
    assert saves == [1, 1, 1, 1]


# ---- reading rows -------------------------------------------------------------------

@pytest.fixture
def people(path):
    db = JSONDatatable(str(path))
    db.create_table("p", [Column("a", "x", False, True), Column("b", "x", False)])
    for a, b in [(1, "x"), (2, "y"), (3, "x"), (4, "x"), (5, "x"), (6, "x")]:
        db.insert("p", {"a": a, "b": b})
    db.delete("p", 2)
    return db


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [1, 2, 4, 5, 6]),
    ({"conditions": {}}, [1, 2, 4, 5, 6]),
    ({"conditions": {"b": "x"}}, [1, 4, 5, 6]),
    ({"conditions": {"b": "x"}, "limit": 2}, [1, 4]),
    ({"conditions": {"b": "x"}, "limit": 0}, [1, 4, 5, 6]),
    ({"conditions": {"a": 4.0}}, [4]),
    ({"conditions": {"a": 3}}, []),
    ({"conditions": {"a": "4"}}, []),
    ({"conditions": {"a": 4, "b": "x"}}, [4]),
    ({"conditions": {"nope": None}}, [1, 2, 4, 5, 6]),
    ({"conditions": {"nope": 1}}, []),
    ({"limit": 2.9}, [1, 2]),
])
def test_select(people, kwargs, expected):
    assert [row["a"] for row in people.select("p", **kwargs)] == expected


def test_select_column_order_differs_between_paths(people):
    assert list(people.select("p", {"a": 1}, columns=["b", "a", 5])[0]) == ["a", "b"]
    assert list(people.select("p", {"b": "y"}, columns=["b", "a", "b", "zz"])[0]) == ["b", "a"]
    with pytest.raises(TypeError):
        people.select("p", {"b": "y"}, columns=["b", 5])


def test_select_returns_new_dicts(people):
    people.select("p")[0]["a"] = 99
    assert people.get_row("p", 0) == {"a": 1, "b": "x"}


def test_get_row(people):
    assert people.get_row("p", 1.7) == {"a": 2, "b": "y"}
    with pytest.raises(ValueError, match="^Row has been deleted$"):
        people.get_row("p", 2)


def test_row_of_none_values_is_invisible(people):
    assert people.insert("p", {}) == 6
    assert people.tables["p"].indexes["a"][None] == [6]
    assert len(people.select("p")) == 5
    with pytest.raises(ValueError, match="Row has been deleted"):
        people.get_row("p", 6)


def test_short_row_raises_index_error(people):
    people.tables["p"].rows.append([7])
    with pytest.raises(IndexError):
        people.select("p")


def test_dict_to_row_id(people):
    table = people.tables["p"]
    assert people._dict_to_row_id(table, {"a": 4, "b": "wrong"}) == 3
    assert people._dict_to_row_id(table, {"b": "y"}) == 1
    assert people._dict_to_row_id(table, {"b": "x"}) == 0
    assert people._dict_to_row_id(table, {}) == 0
    assert people._dict_to_row_id(table, {"zz": 1}) is None
    assert people._dict_to_row_id(table, {"a": 3}) is None  # deleted
    assert people._dict_to_row_id(table, {"b": 1}) is None
    empty = Table("e", [Column("a", "x")])
    assert people._dict_to_row_id(empty, {}) is None


def test_dict_to_row_id_scan_compares_by_value(path):
    db = JSONDatatable(str(path))
    db.create_table("n", [Column("v", "x")])
    db.insert("n", {"v": 2})
    assert db._dict_to_row_id(db.tables["n"], {"v": 2.0}) == 0
    assert db._dict_to_row_id(db.tables["n"], {"v": "2"}) is None


def test_row_to_dict_and_project_row(people):
    table = people.tables["p"]
    assert people._row_to_dict(table, [1, 2, 3], ["b", "zz"]) == {"b": 2}
    assert people._project_row({"a": 1, "b": 2}, None) == {"a": 1, "b": 2}
    assert list(people._project_row({"a": 1, "b": 2}, ["b", None, "a", "b"])) == ["b", "a"]
    with pytest.raises(TypeError):
        people._row_to_dict(table, (1, 2))


def test_display_table(path, capsys):
    db = JSONDatatable(str(path))
    db.create_table("d", [Column("id", "number"), Column("x", "x", False)])
    for i in range(25):
        db.insert("d", {"id": i, "x": "long text" if i == 1 else None})
    for i in (0, 5, 6):
        db.delete("d", i)
    db.display_table("d")
    out = capsys.readouterr().out.split("\n")
    assert out[:4] == ["", "id | x        ", "-" * 14, "1  | long text"]
    assert out[4] == "2  | None     "
    assert len(out) == 3 + 10 + 4 and out[-4:] == ["", "Showing 10 of 22 rows", "", ""]
    db.display_table("d", 0)
    assert "Showing 22 of 22 rows" in capsys.readouterr().out
    db.display_table("nope")
    assert capsys.readouterr().out == "Table 'nope' does not exist\n"
    db.create_table("none", [])
    db.display_table("none")
    assert capsys.readouterr().out == "Table has no columns\n"
    db.clear_table("d")
    db.display_table("d")
    assert capsys.readouterr().out == "\nid | x\n------\n\nShowing 0 of 0 rows\n\n"


class Name(str):
    """A column name of a caller's own str type."""


@pytest.mark.parametrize("name", [str, Name])
def test_a_name_listed_twice_gives_its_columns_the_value_validated_last(path, name):
    db = JSONDatatable(path)
    columns = [Column(name("a"), "number"), Column("b", "string"), Column(name("a"), "string")]
    db.create_table("t", columns)
    assert db.insert("t", {"a": "2.5", "b": "x"}) == 0
    assert db.tables["t"].rows == [["2.5", "x", "2.5"]]
    validated = db._validate_row(db.tables["t"], {"a": "7", "b": "y"})
    assert validated == {"a": "7", "b": "y"} and list(validated) == ["a", "b"]
    assert type(next(iter(validated))) is name  # the first column's name object is the key
    # The first column's conversion still runs: a text it cannot read is refused.
    with pytest.raises(ValueError, match="^Invalid number value for column 'a'$"):
        db.insert("t", {"a": "x", "b": "z"})
    assert db.update("t", 0, {"a": "3", "b": "w"}) is True
    assert db.tables["t"].rows == [["3", "w", "3"]]
