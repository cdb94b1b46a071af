"""The host launcher, run as `python -m solvarin_client.host_launch_entry` in a child process."""
import json
import os
import subprocess
import sys

import pytest
from build_overlay import overlaid

VARIABLES = ["SOLVARIN_HOST_CONFIG_PATH", "SOLVARIN_HOST_GROUP_NAME", "SOLVARIN_DIRECT_LINE_PORT",
             "SOLVARIN_ADDR_LISTEN", "SOLVARIN_SHARED_MEMORY_MB"]
# The host script reports what it sees into seen.json; argv_after.json is written by an
# atexit hook, after the launcher has put its own argument list back.
HOST_SCRIPT = """\
import atexit, json, os, sys
seen = {"name": __name__, "argv": list(sys.argv),
        "env": {k: os.environ.get(k) for k in %r}}
json.dump(seen, open("seen.json", "w"))
atexit.register(lambda: json.dump(sys.argv, open("argv_after.json", "w")))
action = os.environ.get("HOST_ACTION")
if action == "exit3":
    sys.exit(3)
if action == "raise":
    raise ValueError("host failed")
""" % VARIABLES


def launch(cwd, config, *extra, env=None, python_path=None, config_name="cfg.json"):
    """Runs the launcher in `cwd` on `config` (a mapping or raw text; None: no argument)."""
    if config is not None:
        text = config if isinstance(config, str) else json.dumps(config)
        (cwd / config_name).write_text(text, encoding="utf-8")
    full_env = {k: v for k, v in os.environ.items() if k not in VARIABLES}
    full_env["PYTHONPATH"] = python_path or os.pathsep.join(sys.path)
    full_env.update(env or {})
    args = [] if config is None else [config_name]
    return subprocess.run([sys.executable, "-m", "solvarin_client.host_launch_entry", *args, *extra],
                          cwd=cwd, env=full_env, capture_output=True, text=True, timeout=60)


@pytest.fixture
def host(tmp_path):
    (tmp_path / "host.py").write_text(HOST_SCRIPT)
    return tmp_path


def seen(cwd):
    return json.loads((cwd / "seen.json").read_text())


def test_the_host_script_runs_as_main_with_the_host_settings(host):
    config = {"script_path": " ./host.py ", "group_name": " g1 ", "direct_line_port": "7000",
              "shared_memory_size_mb": 64.9}
    proc = launch(host, config, "ignored", env={"HOST_ACTION": "exit3"})
    script = str(host / "host.py")
    argv = [script, "g1", "-a", "0.0.0.0", "-p", "7000", "-s", "64"]
    assert proc.returncode == 3, proc.stderr
    assert proc.stdout == "[host_launch_entry] " + subprocess.list2cmdline([sys.executable, *argv]) + "\n"
    assert seen(host) == {"name": "__main__", "argv": argv, "env": {
        "SOLVARIN_HOST_CONFIG_PATH": str(host / "cfg.json"), "SOLVARIN_HOST_GROUP_NAME": "g1",
        "SOLVARIN_DIRECT_LINE_PORT": "7000", "SOLVARIN_ADDR_LISTEN": "0.0.0.0",
        "SOLVARIN_SHARED_MEMORY_MB": "64"}}
    restored = json.loads((host / "argv_after.json").read_text())
    assert restored[1:] == ["cfg.json", "ignored"]


def test_without_group_name_the_script_gets_its_path_alone(host):
    config = {"script_path": "sub/../host.py", "group_name": "   ", "direct_line_port": 6887.9,
              "addr_listen": " 10.0.0.1 "}
    proc = launch(host, config, env={"SOLVARIN_HOST_GROUP_NAME": "inherited"})
    script = str(host / "host.py")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"[host_launch_entry] {subprocess.list2cmdline([sys.executable, script])}\n"
    assert seen(host)["argv"] == [script]
    assert seen(host)["env"] == {
        "SOLVARIN_HOST_CONFIG_PATH": str(host / "cfg.json"), "SOLVARIN_HOST_GROUP_NAME": "inherited",
        "SOLVARIN_DIRECT_LINE_PORT": "6887", "SOLVARIN_ADDR_LISTEN": " 10.0.0.1 ",
        "SOLVARIN_SHARED_MEMORY_MB": "50"}


def test_a_group_name_with_a_blank_is_quoted_only_in_the_display(host):
    proc = launch(host, {"script_path": "host.py", "group_name": "my group", "direct_line_port": 0,
                         "addr_listen": None})
    assert proc.returncode == 0, proc.stderr
    assert '"my group"' in proc.stdout and seen(host)["argv"][1] == "my group"
    assert seen(host)["argv"][3:6] == ["0.0.0.0", "-p", "0"]


@pytest.mark.parametrize("config, message", [
    (None, "usage: python -m solvarin_client.host_launch_entry <config.json>"),
    ({}, "host_launch_entry: config missing script_path"),
    ({"script_path": "  "}, "host_launch_entry: config missing script_path"),
    ({"script_path": 0}, "host_launch_entry: config missing script_path"),
    ({"script_path": "./missing/../nope.py"}, "host_launch_entry: script_path is not a file: {cwd}/nope.py"),
    ({"script_path": "."}, "host_launch_entry: script_path is not a file: {cwd}"),
])
def test_own_errors_exit_with_status_2(host, config, message):
    proc = launch(host, config)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == message.format(cwd=host) + "\n"
    assert not (host / "seen.json").exists()


@pytest.mark.parametrize("config", [
    {"script_path": "host.py", "direct_line_port": None},
    {"script_path": "host.py", "shared_memory_size_mb": "fifty"},
    {"script_path": "host.py", "group_name": 5},
    "\ufeff{\"script_path\": \"host.py\"}",
    "[1, 2]",
])
def test_configuration_errors_stop_before_the_script(host, config):
    proc = launch(host, config)
    assert proc.returncode == 1 and "Traceback" in proc.stderr
    assert not (host / "seen.json").exists()


def test_an_error_of_the_script_passes_out_unchanged(host):
    proc = launch(host, {"script_path": "host.py", "group_name": "g"}, env={"HOST_ACTION": "raise"})
    assert proc.returncode == 1 and proc.stderr.rstrip().endswith("ValueError: host failed")
    assert json.loads((host / "argv_after.json").read_text())[1:] == ["cfg.json"]


def test_a_relative_configuration_path_is_made_absolute(host):
    (host / "conf").mkdir()
    proc = launch(host, {"script_path": "host.py"}, config_name="conf/../conf/c.json")
    assert proc.returncode == 0, proc.stderr
    assert seen(host)["env"]["SOLVARIN_HOST_CONFIG_PATH"] == str(host / "conf" / "c.json")


def test_runs_from_the_installed_tree(host, build_dir, tmp_path):
    # The install writes its manifest into the build folder: an overlay takes it.
    prefix = tmp_path / "prefix"
    subprocess.run([*overlaid(build_dir, tmp_path / "overlay"), "cmake", "--install",
                    str(build_dir), "--prefix", str(prefix)],
                   check=True, capture_output=True, text=True, timeout=300)
    site = next(prefix.glob("lib/python3*/site-packages"))
    proc = launch(host, {"script_path": "host.py", "group_name": "g"}, python_path=str(site))
    assert proc.returncode == 0, proc.stderr
    assert seen(host)["argv"][1] == "g"
