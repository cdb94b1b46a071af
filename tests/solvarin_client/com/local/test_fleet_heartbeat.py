import time

import pytest

from solvarin_client.com.local import fleet_heartbeat, local_db_schema, local_store


@pytest.fixture
def groups():
    local_db_schema.ensure_schema()
    with local_store.get_session() as conn:
        conn.execute("INSERT INTO device_group (device_group_name, organization_id, create_time) "
                     "VALUES ('g1', 1, 10), ('g2', 1, 20)")
        conn.execute("INSERT INTO fleet_heartbeat VALUES (2, 20)")


def heartbeats():
    conn = local_store.create_connection()
    try:
        return [tuple(r) for r in conn.execute("SELECT * FROM fleet_heartbeat ORDER BY 1")]
    finally:
        conn.close()


@pytest.mark.parametrize("name, expected", [
    ("g1", [(1, 1700000123), (2, 20)]),
    ("g2", [(2, 1700000123)]),
    ("G1", [(2, 20)]),
    (" g1", [(2, 20)]),
    ("nobody", [(2, 20)]),
])
def test_upsert(groups, monkeypatch, name, expected):
    monkeypatch.setattr(time, "time", lambda: 1700000123.99)
    with local_store.get_session() as conn:
        fleet_heartbeat.upsert_heartbeat_by_group_name(conn, name)
    assert heartbeats() == expected


def test_refused_name_and_a_failing_session_keep_the_old_row(groups):
    with local_store.get_session() as conn:
        with pytest.raises(TypeError, match="device_group_name"):
            fleet_heartbeat.upsert_heartbeat_by_group_name(conn, None)
    with pytest.raises(ValueError):
        with local_store.get_session() as conn:
            fleet_heartbeat.upsert_heartbeat_by_group_name(conn, device_group_name="g2")
            raise ValueError
    assert heartbeats() == [(2, 20)]
