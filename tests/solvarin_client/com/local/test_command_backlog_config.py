import configparser
import os

import pytest

from solvarin_client.com.local import command_backlog_config as cfg

DEFAULTS = {
    "command_pending_wait_timeout": 10, "command_execution_timeout": 60,
    "command_max_queue_length": 1000, "command_max_storage_time": 3600,
    "command_cleanup_interval": 300, "command_timeout_scan_interval": 10,
    "command_max_print_length": 10000, "sync_poll_interval": 0.1, "sync_max_wait_time": 120,
    "poll_block_timeout": 5, "command_group_online_timeout": 10,
}


def typed(config):
    return [(key, type(value).__name__, value) for key, value in config.items()]


def test_without_a_file_the_defaults_in_order():
    config = cfg.get_command_backlog_config()
    assert typed(config) == typed(DEFAULTS)
    assert config is not cfg.DEFAULT_COMMAND_CONFIG and cfg._config_cache_mtime == -1.0


@pytest.mark.parametrize("text, key, value", [
    ("poll_block_timeout = 2", "poll_block_timeout", 2.0),
    ("sync_max_wait_time = 30.7", "sync_max_wait_time", 30),
    ("command_cleanup_interval = -2.9", "command_cleanup_interval", -2),
    ("command_max_storage_time = 1e3", "command_max_storage_time", 1000),
    ("command_execution_timeout = abc", "command_execution_timeout", 60),
    ("command_execution_timeout =", "command_execution_timeout", 60),
    ("command_execution_timeout = 90 ; note", "command_execution_timeout", 60),
    ("command_execution_timeout = nan", "command_execution_timeout", 60),
    ("command_execution_timeout = inf", "command_execution_timeout", 60),
    ("sync_poll_interval = inf", "sync_poll_interval", float("inf")),
    ("COMMAND_EXECUTION_TIMEOUT = 7", "command_execution_timeout", 7),
    ("command_execution_timeout = 5%", "command_execution_timeout", 60),
])
def test_values_from_the_command_section(write_settings, text, key, value):
    write_settings(extra=text)
    config = cfg.get_command_backlog_config()
    assert config[key] == value and type(config[key]) is type(value)
    assert list(config) == list(DEFAULTS)


@pytest.mark.parametrize("content, expected", [
    ("[Command]\ncommand_execution_timeout = 7\n", 60),
    ("[DEFAULT]\ncommand_execution_timeout = 7\n[command]\n", 7),
    ("[DEFAULT]\ncommand_execution_timeout = 7\n", 60),
    ("[other]\ncommand_execution_timeout = 7\n[command]\nunknown = 1\n", 60),
])
def test_sections(local_home, write_settings, content, expected):
    path = write_settings()
    path.write_text(content)
    os.utime(path, ns=(10**18, 10**18))
    config = cfg.get_command_backlog_config()
    assert config["command_execution_timeout"] == expected and "unknown" not in config


def test_the_file_is_read_again_only_when_its_time_changes(write_settings):
    path = write_settings(command_execution_timeout=7)
    first = cfg.get_command_backlog_config()
    first["command_execution_timeout"] = 99
    stat = path.stat()
    path.write_text("[command]\ncommand_execution_timeout = 8\n")
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert cfg.get_command_backlog_config()["command_execution_timeout"] == 7
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
    assert cfg.get_command_backlog_config()["command_execution_timeout"] == 8
    path.unlink()
    assert cfg.get_command_backlog_config()["command_execution_timeout"] == 60


def test_an_unreadable_file_raises_and_caches_nothing(write_settings):
    write_settings(extra="command_execution_timeout = 1\ncommand_execution_timeout = 2\n")
    with pytest.raises(configparser.DuplicateOptionError):
        cfg.get_command_backlog_config()
    assert cfg._config_cache is None and cfg._config_cache_mtime is None
