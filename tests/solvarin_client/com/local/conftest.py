"""Fixtures of the local server's database and command backlog.

- Every test here runs in a fresh HOME (so a fresh local store and settings file), with the
  schema flags and the settings cache of this process reset, and closes the main thread's
  database connection afterwards.
- `data_dir`: the local data directory (where local.db lives); not created.
- `write_settings(**options)`: writes the [command] section of solvarin.ini.
- `client`: each back end of the command backlog in turn, installed as the process's
  backlog (the scheduler thread is not started), with a 0.05 s poll block.
"""
import os
import time

import pytest

from solvarin_client.com.local import (command_backlog, command_backlog_config, local_db_schema,
                                       local_store)


@pytest.fixture(autouse=True)
def local_home(fresh_home, monkeypatch):
    monkeypatch.setattr(local_db_schema, "_schema_ready", False)
    monkeypatch.setattr(local_db_schema, "_indexes_ready", False)
    monkeypatch.setattr(command_backlog_config, "_config_cache", None)
    monkeypatch.setattr(command_backlog_config, "_config_cache_mtime", None)
    yield fresh_home
    local_store.close_thread_connection()


@pytest.fixture
def data_dir(local_home):
    return local_home / "solvarin_kx" / "local_store" / "solvarin_local"


def settings_text(options, extra=""):
    lines = ["[command]"] + [f"{key} = {value}" for key, value in options.items()]
    return "\n".join(lines) + "\n" + extra


@pytest.fixture
def write_settings(local_home):
    def write(extra="", **options):
        path = local_home / "solvarin_kx" / "solvarin.ini"
        path.parent.mkdir(parents=True, exist_ok=True)
        before = path.stat().st_mtime_ns if path.exists() else 0
        path.write_text(settings_text(options, extra), encoding="utf-8")
        # A new modification time, however coarse the file system's clock.
        stamp = max(time.time_ns(), before + 10_000_000)
        os.utime(path, ns=(stamp, stamp))
        return path

    return write


@pytest.fixture(params=["memory", "sqlite"])
def client(request, write_settings, monkeypatch):
    write_settings(poll_block_timeout=0.05)
    if request.param == "memory":
        instance = command_backlog.LocalMemoryQueueClient()
    else:
        from solvarin_client.com.local import command_backlog_sqlite
        instance = command_backlog_sqlite.LocalSqliteQueueClient()
    monkeypatch.setattr(command_backlog, "_local_queue_instance", instance)
    monkeypatch.setattr(command_backlog, "_scheduler_started", True)
    return instance


@pytest.fixture
def db_files(data_dir):
    """db_files(): the files under the data directory that this process holds open."""

    def links():
        found = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if target.startswith(str(data_dir)):
                found.append(target)
        return found

    return links
