import time

import pytest

from solvarin_client.com.local import first_boot, local_db_schema, local_store


@pytest.fixture
def conn(monkeypatch):
    """A connection on freshly made tables (no seed), its writes left uncommitted."""
    conn = local_store.create_connection()
    local_db_schema.create_tables(conn)
    monkeypatch.setattr(time, "time", lambda: 1700000000.9)
    yield conn
    conn.close()


def rows(conn, sql):
    return [tuple(row) for row in conn.execute(sql)]


@pytest.mark.parametrize("setup, organizations, users, memberships", [
    ("", [(1, "Local", 1700000000)], [(1, "local_user", 0, 1)], [(1, 1, "ORG_ADMIN", 1)]),
    ("INSERT INTO organization (organization_id, name) VALUES (1, 'default'), (2, 'default2')",
     [(1, "Local", None), (2, "default2", None)], [(1, "local_user", 0, 1)],
     [(1, 1, "ORG_ADMIN", 1)]),
    ("INSERT INTO organization (organization_id, name) VALUES (1, 'Mine');"
     "INSERT INTO \"user\" (user_id, user_name) VALUES (5, 'someone')",
     [(1, "Mine", None)], [(5, "someone", 0, 0)], []),
])
def test_the_seed(conn, setup, organizations, users, memberships):
    if setup:
        conn.executescript(setup)
    first_boot.first_boot(conn)
    assert conn.in_transaction
    assert rows(conn, "SELECT organization_id, name, create_time FROM organization") == organizations
    assert rows(conn, 'SELECT user_id, user_name, disabled, is_sys_admin FROM "user"') == users
    assert rows(conn, "SELECT user_id, organization_id, org_role, is_active FROM user_organization") \
        == memberships
    first_boot.first_boot(conn)
    assert rows(conn, "SELECT organization_id, name, create_time FROM organization") == organizations


def test_no_membership_without_organization_one(conn):
    conn.execute("INSERT INTO organization (organization_id, name) VALUES (2, 'Other')")
    with pytest.raises(Exception, match="FOREIGN KEY"):
        first_boot.first_boot(conn)
