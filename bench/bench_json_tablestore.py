"""The JSON table store against a plain-Python version of the same algorithms.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_json_tablestore.py
Four paths, each a phase of the same stores:
  insert  100,000 inserts into id (number), name (string), score (number, optional) and
          ok (boolean, optional), no unique column, `save` a no-op on the instance;
  save    one real save of those 100,000 rows;
  load    loading a 100,000-row file whose "id" is unique;
  select  10,000 select(t, {"id": k}) through the index and 20 full scans select(t, {"name": v}).
Both versions write the file the same way (a temporary sibling, flushed, renamed over the
target); both must hold the same rows, write the same bytes and select the same rows.
"""
import dataclasses
import datetime
import json
import os
import re
import sys
import tempfile
from pathlib import Path
from typing import Any, Dict, List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

from solvarin_client.utils import json_tablestore as native  # noqa: E402

ROWS = harness.size(100_000, 500)
LOOKUPS = harness.size(10_000, 50)
SCANS = harness.size(20, 2)


# ---- the plain version --------------------------------------------------------------

@dataclasses.dataclass
class Column:
    name: str
    data_type: str
    required: bool = True
    unique: bool = False
    default: Any = None
    validation_pattern: Optional[str] = None


@dataclasses.dataclass
class Table:
    name: str
    columns: List[Column]
    rows: List[list] = dataclasses.field(default_factory=list)
    indexes: Dict[str, dict] = dataclasses.field(default_factory=dict)


def _deleted(row):
    return all(v is None for v in row)


def _write_atomically(path, data):
    mode = os.stat(path).st_mode & 0o7777 if os.path.exists(path) else None
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=os.path.basename(path) + ".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            if mode is None:
                umask = os.umask(0)
                os.umask(umask)
                mode = 0o666 & ~umask
            os.fchmod(f.fileno(), mode)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    dfd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def _json_key(key):
    return key is None or isinstance(key, (str, int, float))


class PyDatatable:
    def __init__(self, filename="database.json"):
        self.filename = filename
        self.tables = {}
        self.load()

    def create_table(self, table_name, columns):
        if table_name in self.tables:
            raise ValueError(f"Table '{table_name}' already exists")
        self.tables[table_name] = Table(table_name, columns)
        self._build_indexes(table_name)
        self.save()
        return True

    def insert(self, table_name, data):
        if type(table_name) is not str or type(data) is not dict:
            raise TypeError("table_name, data")
        if table_name not in self.tables:
            raise ValueError(f"Table '{table_name}' does not exist")
        table = self.tables[table_name]
        validated = self._validate_row(table, data)
        row = [validated[c.name] for c in table.columns]
        indexed = [(i, c.name) for i, c in enumerate(table.columns) if c.name in table.indexes]
        for i, _ in indexed:
            hash(row[i])
        row_id = len(table.rows)
        table.rows.append(row)
        for i, name in indexed:
            table.indexes[name].setdefault(row[i], []).append(row_id)
        self.save()
        return row_id

    def select(self, table_name, conditions=None, columns=None, limit=None):
        if type(table_name) is not str:
            raise TypeError("table_name")
        if table_name not in self.tables:
            raise ValueError(f"Table '{table_name}' does not exist")
        table = self.tables[table_name]
        results = []
        if conditions and len(conditions) == 1:
            (key, value), = conditions.items()
            if key in table.indexes:
                for row_id in table.indexes[key].get(value, []):
                    row = table.rows[row_id]
                    if _deleted(row):
                        continue
                    results.append(self._row_to_dict(table, row, columns))
                return results[:limit] if limit else results
        for row in table.rows:
            if _deleted(row):
                continue
            row_dict = self._row_to_dict(table, row)
            if conditions and any(row_dict.get(k) != v for k, v in conditions.items()):
                continue
            results.append(self._project_row(row_dict, columns))
            if limit and len(results) >= limit:
                break
        return results

    def _build_indexes(self, table_name):
        table = self.tables[table_name]
        table.indexes = {}
        for column in table.columns:
            if column.unique:
                self._build_index(table_name, column.name)

    def _build_index(self, table_name, column_name):
        table = self.tables[table_name]
        index = table.indexes[column_name] = {}
        names = [c.name for c in table.columns]
        position = names.index(column_name) if column_name in names else None
        for row_id, row in enumerate(table.rows):
            if _deleted(row):
                continue
            value = row[position] if position is not None else None
            try:
                hash(value)
            except TypeError:
                value = str(value)
            index.setdefault(value, []).append(row_id)

    def _row_to_dict(self, table, row, columns=None):
        return {c.name: row[i] for i, c in enumerate(table.columns)
                if columns is None or c.name in columns}

    def _validate_row(self, table, data, update=False, row_id=None):
        result = {}
        for column in table.columns:
            name = column.name
            value = data[name] if name in data else column.default
            if column.required and value is None and not update:
                raise ValueError(f"Column '{name}' is required")
            if value is not None:
                try:
                    if column.data_type == "number":
                        text = value if isinstance(value, str) else str(value)
                        if "." in text:
                            value = float(value)
                        elif isinstance(value, float) and value == value and abs(value) != float("inf"):
                            value = float(value)
                        else:
                            value = int(value)
                    elif column.data_type == "boolean":
                        value = bool(value)
                    elif column.data_type == "date" and isinstance(value, str):
                        value = datetime.datetime.strptime(value, "%Y-%m-%d").date()
                except (ValueError, TypeError):
                    raise ValueError(
                        f"Invalid {column.data_type} value for column '{name}'") from None
                if column.validation_pattern and isinstance(value, str):
                    if not re.match(column.validation_pattern, value):
                        raise ValueError(
                            f"Value for column '{name}' doesn't match validation pattern")
            result[name] = value
            if column.unique and value is not None:
                for i, row in enumerate(table.rows):
                    if _deleted(row) or (update and i == row_id):
                        continue
                    if self._row_to_dict(table, row).get(name) == value:
                        raise ValueError(f"Duplicate value for unique column '{name}'")
        return result

    def _project_row(self, row_dict, columns):
        if columns is None:
            return dict(row_dict)
        return {c: row_dict[c] for c in columns if c in row_dict}

    def save(self):
        document = {"tables": {}}
        for key, table in self.tables.items():
            indexes = {}
            for name, index in table.indexes.items():
                indexes[name] = index if all(_json_key(k) for k in index) else {
                    (k if _json_key(k) else str(k)): v for k, v in index.items()}
            document["tables"][key] = {
                "name": table.name,
                "columns": [dataclasses.asdict(c) for c in table.columns],
                "rows": [row for row in table.rows if not _deleted(row)],
                "indexes": indexes,
            }
        text = json.dumps(document, ensure_ascii=False, default=str)
        _write_atomically(self.filename, text.encode("utf-8"))

    def load(self):
        if not os.path.exists(self.filename):
            return
        try:
            with open(self.filename, "r", encoding="utf-8") as f:
                document = json.load(f)
            self.tables = {}
            for key, table_object in document.get("tables", {}).items():
                columns = [Column(c["name"], c["data_type"], c.get("required", True),
                                  c.get("unique", False), c.get("default"),
                                  c.get("validation_pattern"))
                           for c in table_object["columns"]]
                self.tables[key] = Table(table_object["name"], columns, table_object["rows"])
                self._build_indexes(key)
        except Exception as e:
            print(f"Error loading database: {e}")
            raise


# ---- the phases ---------------------------------------------------------------------

def row_data(i):
    data = {"id": str(i) if i % 3 == 0 else i, "name": f"name-{i % 1000}"}
    if i % 2:
        data["score"] = i * 0.5
    if i % 5:
        data["ok"] = i % 7 != 0
    return data


DATA = [row_data(i) for i in range(ROWS)]
VERSIONS = {"py": (sys.modules[__name__], PyDatatable), "native": (native, native.JSONDatatable)}


def columns_of(module, unique_id):
    return [module.Column("id", "number", True, unique_id), module.Column("name", "string"),
            module.Column("score", "number", False), module.Column("ok", "boolean", False)]


def filled_store(key, path, unique_id=False):
    module, store_type = VERSIONS[key]
    if os.path.exists(path):
        os.remove(path)
    store = store_type(path)
    store.create_table("t", columns_of(module, unique_id))
    store.save = lambda: None
    for data in DATA:
        store.insert("t", data)
    return store


def select_calls(store):
    names = [f"name-{k * 37 % 1000}" for k in range(SCANS)]
    hits = [store.select("t", {"id": k * 7 % ROWS}) for k in range(LOOKUPS)]
    scans = [store.select("t", {"name": v}) for v in names]
    return hits, scans


def all_rows(a, b):
    assert a.select("t") == b.select("t"), "the stores hold different rows"


def same_bytes(a, b):
    with open(a, "rb") as first, open(b, "rb") as second:
        assert first.read() == second.read(), "the two versions wrote different bytes"


def build():
    tmp = harness.scratch("bench-json-tablestore-")
    paths = {key: os.path.join(tmp, f"{key}.json") for key in VERSIONS}
    unique_path = os.path.join(tmp, "unique.json")
    stores, loaded = {}, {}

    def insert(key):
        stores[key] = None  # the last round's store goes before the next is filled
        stores[key] = filled_store(key, paths[key])
        return stores[key]

    def save(key):
        stores[key].__dict__.pop("save", None)  # the real one again
        stores[key].save()
        return paths[key]

    def unique_file(side):
        # The file of the load: the rows above with "id" made unique afterwards (the
        # uniqueness test of 100,000 inserts would take a quadratic time).
        if os.path.exists(unique_path):
            return
        filled = stores["native"]
        filled.tables["t"].columns[0].unique = True
        filled._build_indexes("t")
        filled.filename = unique_path
        filled.save()
        stores.clear()

    def load(key):
        loaded[key] = None
        loaded[key] = VERSIONS[key][1](unique_path)
        return loaded[key]

    bench = harness.Bench(__file__)
    label = "Python transcription (dataclasses, json)"
    for name, run, check, setup in (("insert", insert, all_rows, None), ("save", save, same_bytes, None),
                                    ("load", load, all_rows, unique_file),
                                    ("select", lambda key: select_calls(loaded[key]), harness.equal, None)):
        bench.path(name, lambda run=run: run("native"), lambda run=run: run("py"), check=check,
                   setup=setup, gc_off=True, peer_label=label)
    return bench


if __name__ == "__main__":
    harness.main(build)
