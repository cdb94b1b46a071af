"""Fixtures of the local request handlers.

- `group(name)`: a device group of organisation 1, made through `get_session`.
- `space`: the id of space "s1" of group "g1", made through "/space/create_space".
- `fixed_time(t)`: pins `time.time` to t (seconds) and answers t.
- `db_clean()`: asserts the thread's connection holds no open transaction and the database
  passes its integrity check.
"""
import time

import pytest

from solvarin_client.com.local import local_db_schema, local_store
from solvarin_client.com.local.handlers import space_request_handler


@pytest.fixture
def group():
    def make(name="g1"):
        local_db_schema.ensure_schema()
        with local_store.get_session() as conn:
            conn.execute(
                "INSERT INTO device_group (device_group_name, organization_id, create_uid) "
                "VALUES (?, 1, 1)", (name,))
        return name

    return make


@pytest.fixture
def space(group):
    group("g1")
    answer = space_request_handler.handle(
        "/space/create_space", {"space_data": {"device_group_name": "g1", "space_name": "s1"}})
    return answer["data"]["space_id"]


@pytest.fixture
def fixed_time(monkeypatch):
    def pin(t):
        monkeypatch.setattr(time, "time", lambda: float(t))
        return t

    return pin


@pytest.fixture
def db_clean():
    def check():
        conn = local_store.get_connection()
        assert not conn.in_transaction
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"

    return check


WRAP_VALUES = ([1], "x", 5)
FIELD_VALUES = ([1, 2], {"a": 1}, object(), "abc", 2**70, float("nan"))


def unusable_bodies(wraps, fields, top_level=False):
    """Bodies whose wraps are no dicts, or whose fields hold values of every wrong kind."""
    bodies = [{w: bad for w in wraps} for bad in WRAP_VALUES]
    for bad in FIELD_VALUES:
        body = {w: {f: bad for f in fields} for w in wraps}
        if top_level:
            body.update({f: bad for f in fields})
        bodies.append(body)
    return bodies


@pytest.fixture
def answers_or_raises(db_clean):
    """Each body answers a dict (an error exactly "status" and "msg") or raises an Exception,
    and leaves no open transaction behind."""

    def check(handle, path, bodies):
        for body in bodies:
            try:
                answer = handle(path, body)
            except Exception:
                pass
            else:
                assert isinstance(answer, dict)
                if answer["status"] == "error":
                    assert set(answer) == {"status", "msg"}
            db_clean()

    return check
