"""The utility supervisor: registrations from plugins, real utility children on loopback
ports, state files adopted across interpreters, the one-instance rules, access refusals,
early exits and the mended edge cases."""
import copy
import importlib
import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import types
import urllib.request

import psutil
import pytest

SERVER = textwrap.dedent("""\
    import argparse, http.server
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int)
    args, _ = parser.parse_known_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"echo"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    http.server.HTTPServer(("127.0.0.1", args.port), Handler).serve_forever()
""")


def module():
    return importlib.import_module("solvarin_client.utility_supervisor.utility_supervisor")


def port_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def gone(pid):
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def wait_gone(pid, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not gone(pid):
        time.sleep(0.05)
    return gone(pid)


def kill_quietly(pid):
    try:
        psutil.Process(pid).kill()
    except psutil.Error:
        pass


def get(url):
    with urllib.request.urlopen(url, timeout=5) as reply:
        return reply.read()


@pytest.fixture
def server_script(tmp_path):
    path = tmp_path / "echo_server.py"
    path.write_text(SERVER)
    return str(path)


class Supervisors:
    """Supervisors over a stand-in plugin registry and a configuration directory of the
    test; every child they know is stopped (and killed, should a stop fail) afterwards."""

    def __init__(self, tmp_path, monkeypatch):
        self.module = module()
        self.config = tmp_path / "config"
        self.config.mkdir()
        self.registrations = []
        self.made = []
        owner = self

        class Plugin:
            plugin_name = "dev_utilities"

            def utility_server_register(self):
                return list(owner.registrations)

        class Registry:
            def get_plugins_by_hook(self, hook):
                return [Plugin()] if hook == "utility_server_register" else []

        monkeypatch.setattr(self.module, "plugin_registry", Registry())
        monkeypatch.setattr(self.module, "get_default_config_dir", lambda: str(self.config))

    def __call__(self, *registrations):
        self.registrations[:] = registrations
        supervisor = self.module.UtilityServerManager()
        self.made.append(supervisor)
        return supervisor

    def close(self):
        for supervisor in self.made:
            supervisor.running = False
            pids = [record.get("pid") for record in supervisor.servers.values()]
            supervisor.stop_all_utility_servers()
            for pid in pids:
                if pid:
                    kill_quietly(pid)


@pytest.fixture
def supervisors(tmp_path, monkeypatch):
    made = Supervisors(tmp_path, monkeypatch)
    yield made
    made.close()


def reg(name, script, **extra):
    return {"utility_name": name, "script_path": script, **extra}


# --- the whole road across two interpreters --------------------------------------------

PLUGIN = """\
__VQ_PLUGIN_NAME__ = "echo_plugin"
__VQ_PLUGIN_VERSION__ = [1, 0, 0]
__VQ_PLUGIN_HOOKS__ = ["utility_server_register"]

class Main:
    def utility_server_register(self):
        return [
            {{"utility_name": "echo", "script_path": {script!r}, "persistent": True}},
            {{"utility_name": "g", "script_path": {script!r}, "require_group_name": True}},
        ]
"""


def test_start_persist_adopt_and_stop_across_interpreters(fresh_home, tmp_path, server_script, run_snippet):
    folder = tmp_path / "echo_plugin"
    folder.mkdir()
    (folder / "main.py").write_text(PLUGIN.format(script=server_script))
    config = fresh_home / "solvarin_kx"
    config.mkdir()
    (config / "plugin_includes.txt").write_text(str(folder) + "\n")
    expect_8890 = port_free(8890)
    started = run_snippet("""
        import json
        from solvarin_client.utility_supervisor import utility_supervisor as s
        result = s.start_utility_server("", "echo", {})
        try:
            s.start_utility_server("", "echo", {})
        except RuntimeError as error:
            second = str(error)
        a = s.start_utility_server("A", "g", {})
        b = s.start_utility_server("B", "g", {})
        try:
            s.start_utility_server("A", "g", {})
        except RuntimeError as error:
            again = str(error)
        grouped = s.list_all_running_utilities_grouped()
        by_group = {k: [e["url"] for e in v] for k, v in grouped["by_group"].items()}
        full = grouped["by_group"]["A"][0]["full_url"]
        for server_id in (a["server_id"], b["server_id"]):
            assert s.stop_utility_server(server_id)
        print(json.dumps({"result": result, "second": second, "again": again,
                          "by_group": by_group, "full": full}))
    """)
    out = json.loads(started.stdout.strip().splitlines()[-1])
    result = out["result"]
    try:
        assert list(result) == ["server_id", "port", "local_url", "url", "pid"]
        if expect_8890:
            assert result["port"] == 8890
        assert result["local_url"] == f"http://localhost:{result['port']}"
        assert get(result["local_url"].replace("localhost", "127.0.0.1")) == b"echo"
        assert result["url"] == "http://127.0.0.1:6886/utility/echo"
        state_file = config / "utility_states" / (result["server_id"] + ".json")
        state = json.loads(state_file.read_text(encoding="utf-8"))
        assert list(state) == ["server_id", "utility_name", "port", "pid", "config", "create_time",
                               "lang", "require_group_name", "studio_url"]
        assert (state["lang"], state["require_group_name"], state["studio_url"]) == (
            None, False, "http://127.0.0.1:6886")
        assert out["second"] == ("Utility 'echo' is already running globally. "
                                 "Only one global instance is allowed.")
        assert out["again"] == ("Utility 'g' is already running in group 'A'. "
                                "Only one instance per group is allowed.")
        assert list(out["by_group"]) == ["A", "B"]
        assert out["by_group"]["A"][0].endswith("/group_utility/g/A")
        assert out["full"] == out["by_group"]["A"][0] + "/"

        adopted = run_snippet(f"""
            import json
            from solvarin_client.utility_supervisor import utility_supervisor as s
            record = s.servers[{result['server_id']!r}]
            print(json.dumps({{"process": repr(record["process"]),
                              "used": {result['port']} in s.used_ports,
                              "stopped": s.stop_utility_server({result['server_id']!r})}}))
        """)
        seen = json.loads(adopted.stdout.strip().splitlines()[-1])
        assert seen == {"process": "None", "used": True, "stopped": True}
        assert wait_gone(result["pid"])
        assert not state_file.exists()
    finally:
        kill_quietly(result["pid"])


# --- starts that fail --------------------------------------------------------------------

@pytest.mark.parametrize("body, expected", [
    ("import sys\nsys.stderr.write('Traceback\\nModuleNotFoundError: No module named \\'zz\\'\\n')\nsys.exit(1)\n",
     "Failed to start utility server: Utility 启动失败: ModuleNotFoundError: No module named 'zz'"),
    ("import sys\nsys.exit(1)\n",
     "Failed to start utility server: Utility 启动失败:\nProcess exited with code 1"),
])
def test_an_early_exit_reports_the_last_error_line(supervisors, tmp_path, capsys, body, expected):
    script = tmp_path / "fails.py"
    script.write_text(body)
    supervisor = supervisors(reg("bad", str(script)))
    with pytest.raises(RuntimeError) as caught:
        supervisor.start_utility_server("", "bad", {})
    assert str(caught.value) == expected
    assert supervisor.servers == {} and supervisor.used_ports == set()
    if "zz" in expected:
        assert "[UTILITY-STDERR] ModuleNotFoundError: No module named 'zz'" in capsys.readouterr().out


# Eight studio processes start the same utility at one moment: each supervisor's bind test
# finds the same port free, and all but one child lose it to another process's child.
STARTER = """
import json, os, sys, time
from solvarin_client.utility_supervisor import utility_supervisor as s
launches = []
def counted(args, port, launch=s._start_process):
    launches.append(port)
    return launch(args, port)
s._start_process = counted
print("ready", flush=True)
while not os.path.exists(sys.argv[1]):
    time.sleep(0.002)
try:
    try:
        r = s.start_utility_server("", "echo", {})
        record = s.servers[r["server_id"]]
        print(json.dumps({"port": r["port"], "pid": r["pid"], "local_url": r["local_url"],
                          "record": [record["port"], record["pid"]],
                          "used": sorted(s.used_ports), "launches": launches}), flush=True)
    except Exception as error:
        print(json.dumps({"error": str(error), "launches": launches}), flush=True)
    sys.stdin.readline()
finally:
    s.stop_all_utility_servers()
"""

CONCURRENT_STARTS = """
import json, os, psutil, subprocess, sys
go = os.path.abspath("go")
children = [subprocess.Popen([sys.executable, "-c", {starter!r}, go], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True) for _ in range(8)]
def answer(child):  # the starter's line, past the children's echoed output
    for line in child.stdout:
        if line.startswith(("ready", "{{")):
            return line
for child in children:
    assert answer(child).strip() == "ready"
open(go, "w").close()
results = [json.loads(answer(child)) for child in children]
listening = [[c.laddr.port for c in psutil.Process(r["pid"]).connections("tcp")
              if c.status == psutil.CONN_LISTEN] if "pid" in r else None for r in results]
for child in children:
    child.stdin.write("\\n")
    child.stdin.flush()
for child in children:
    child.wait(60)
print(json.dumps({{"results": results, "listening": listening}}))
"""


def test_eight_processes_starting_at_once_get_distinct_ports(fresh_home, tmp_path, server_script,
                                                             run_snippet):
    folder = tmp_path / "echo_plugin"
    folder.mkdir()
    (folder / "main.py").write_text(PLUGIN.format(script=server_script))
    config = fresh_home / "solvarin_kx"
    config.mkdir()
    (config / "plugin_includes.txt").write_text(str(folder) + "\n")
    proc = run_snippet(CONCURRENT_STARTS.format(starter=STARTER), timeout=240)
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    results = out["results"]
    print("launches per process:", [r.get("launches") for r in results])
    try:
        assert [r.get("error") for r in results] == [None] * 8, results
        assert len({r["port"] for r in results}) == 8
        for result, listening in zip(results, out["listening"]):
            assert result["record"] == [result["port"], result["pid"]]
            assert result["local_url"] == f"http://localhost:{result['port']}"
            assert result["used"] == [result["port"]]
            assert listening == [result["port"]]
            assert 1 <= len(result["launches"]) <= 10 and result["launches"][-1] == result["port"]
        assert all(wait_gone(r["pid"]) for r in results)
    finally:
        for result in results:
            if "pid" in result:
                kill_quietly(result["pid"])


LOST_PORT = "OSError: [Errno 98] Address already in use"
UVICORN_LOST_PORT = "ERROR: [Errno 98] error while attempting to bind on address: address already in use"


@pytest.mark.parametrize("lines, failures, launches", [
    ([LOST_PORT], 2, 3),
    (["Traceback (most recent call last):", UVICORN_LOST_PORT, "exit"], 1, 2),
    ([LOST_PORT], 10, 10),
    (["ModuleNotFoundError: No module named 'zz'"], 1, 1),
    (None, 1, 1),  # a launch error that is no early exit of the child
], ids=["lost-twice", "uvicorn-words", "lost-every-time", "other-exit", "not-an-exit"])
def test_a_child_that_lost_its_port_is_launched_again(supervisors, server_script, monkeypatch,
                                                      lines, failures, launches):
    supervisor = supervisors(reg("echo", server_script))
    real_launch = supervisor._start_process
    seen, holders = [], []

    def launch(args, port):
        seen.append((port, int(args[args.index("--port") + 1])))
        if len(seen) > failures:
            return real_launch(args, port)
        holder = socket.socket()  # another program takes the port first
        holder.bind(("127.0.0.1", port))
        holder.listen()
        holders.append(holder)
        error = RuntimeError(f"launch {len(seen)} failed")
        if lines is not None:
            error._ended_child_stderr = list(lines)
        raise error

    monkeypatch.setattr(supervisor, "_start_process", launch)
    try:
        if failures >= launches:
            with pytest.raises(RuntimeError, match=f"^launch {launches} failed$"):
                supervisor.start_utility_server("", "echo", {})
            assert supervisor.servers == {} and supervisor.used_ports == set()
        else:
            started = supervisor.start_utility_server("", "echo", {})
            record = supervisor.servers[started["server_id"]]
            assert started["port"] == record["port"] == seen[-1][0]
            assert started["local_url"] == f"http://localhost:{seen[-1][0]}"
            assert supervisor.used_ports == {seen[-1][0]}
            assert get(f"http://127.0.0.1:{started['port']}/") == b"echo"
        assert len(seen) == launches
        assert all(port == in_args for port, in_args in seen)
        assert len({port for port, _ in seen}) == launches
    finally:
        for holder in holders:
            holder.close()


def test_a_config_json_cannot_hold_gives_the_port_back(supervisors, server_script, monkeypatch):
    supervisor = supervisors(reg("echo", server_script))
    launched = []
    monkeypatch.setattr(supervisor, "_start_process", lambda *a: launched.append(a))
    with pytest.raises(TypeError):
        supervisor.start_utility_server("", "echo", {"s": {1}})
    assert supervisor.used_ports == set() and launched == [] and supervisor.servers == {}


def test_two_threads_starting_one_utility_make_one_child(supervisors, server_script):
    supervisor = supervisors(reg("echo", server_script))
    outcomes = []

    def start():
        try:
            outcomes.append(supervisor.start_utility_server("", "echo", {}))
        except RuntimeError as error:
            outcomes.append(str(error))

    threads = [threading.Thread(target=start) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    results = [o for o in outcomes if isinstance(o, dict)]
    errors = [o for o in outcomes if isinstance(o, str)]
    assert len(results) == 1 and errors == [
        "Utility 'echo' is already running globally. Only one global instance is allowed."]
    assert len(supervisor.servers) == 1 and supervisor.used_ports == {results[0]["port"]}


def test_a_stopped_child_is_gone_and_its_port_free(supervisors, server_script):
    supervisor = supervisors(reg("echo", server_script))
    started = supervisor.start_utility_server("", "echo", {"x": "é"})
    assert supervisor.is_utility_server_running(started["server_id"])
    found = supervisor._find_running_utility("echo")
    assert (found["server_id"], found["default_route"], found["icon"]) == (started["server_id"], "/", None)
    assert supervisor._find_running_utility("echo", "A") is None
    assert supervisor.stop_utility_server(started["server_id"]) is True
    assert wait_gone(started["pid"])
    assert supervisor.servers == {} and supervisor.used_ports == set()
    assert supervisor.stop_utility_server(started["server_id"]) is False


def test_refusals_before_any_port_is_reserved(supervisors, server_script, monkeypatch):
    mod = supervisors.module
    monkeypatch.setattr(mod, "get_org_list", lambda: {
        "is_system_admin": False, "organizations": [{"organization_id": 1, "user_role": "ORG_ADMIN"}]})
    monkeypatch.setattr(mod, "get_group_detail", lambda name: {"organization_id": 2})
    supervisor = supervisors(
        reg("u", server_script, access_level="ORG_ADMIN", require_group_name=True),
        reg("s", server_script, access_level="sys_admin"),
        reg("p", server_script, require_group_name=True))
    cases = [
        ("lab2", "u", "Permission denied: You do not have permission to start utility 'u'. "
                      "Required permissions: access_level=ORG_ADMIN (You must be an admin of the "
                      "organization that owns device group 'lab2')"),
        ("lab2", "s", "Permission denied: You do not have permission to start utility 's'. "
                      "Required permissions: access_level=SYS_ADMIN"),
        ("", "p", "Utility 'p' requires group_name, but group_name was not provided."),
        ("", "nope", "Utility 'nope' is not registered."),
    ]
    for group, name, message in cases:
        with pytest.raises(RuntimeError) as caught:
            supervisor.start_utility_server(group, name, {})
        assert str(caught.value) == message
    assert supervisor.used_ports == set() and supervisor.servers == {}
    with pytest.raises(TypeError):
        supervisor.start_utility_server(None, "u", {})


# --- state files -------------------------------------------------------------------------

def test_state_files_that_name_other_paths_or_processes_are_left_alone(supervisors, tmp_path):
    states = supervisors.config / "utility_states"
    states.mkdir()
    outside = supervisors.config / "x.json"
    outside.write_text("{}")
    (states / "a.json").write_text(json.dumps({"server_id": "../x", "pid": 1, "port": 9000}))
    (states / "b.json").write_text(json.dumps({"server_id": "b", "pid": "1", "port": 9001}))
    foreign = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        (states / "s1.json").write_text(json.dumps(
            {"server_id": "s1", "utility_name": "echo", "pid": foreign.pid, "port": 9002}))
        (states / "dead.json").write_text(json.dumps({"server_id": "dead", "pid": 0, "port": 9003}))
        supervisor = supervisors()
        assert supervisor.servers == {} and supervisor.used_ports == set()
        assert sorted(p.name for p in states.iterdir()) == ["a.json", "b.json"]
        assert outside.exists()
        supervisor.stop_all_utility_servers()
        assert foreign.poll() is None
        with pytest.raises(ValueError):
            supervisor._state_file_path("../x")
        supervisor._remove_state_file("../x")
        assert outside.exists()
    finally:
        foreign.kill()
        foreign.wait(5)


def test_a_persisted_record_round_trips(supervisors):
    supervisor = supervisors()
    me = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", "--server-id", "r1"])
    try:
        record = {"server_id": "r1", "utility_name": "echo", "port": 9100, "pid": me.pid,
                  "process": me, "config": {"k": "é"}, "create_time": 5, "group_name": "G",
                  "studio_url": "http://h:1"}
        supervisor._persist_server_state(record, True)
        text = (supervisors.config / "utility_states" / "r1.json").read_text(encoding="utf-8")
        assert '"k": "é"' in text and '"lang": null' in text
        fresh = supervisors()
        assert fresh.servers["r1"] == {"server_id": "r1", "utility_name": "echo", "port": 9100,
                                       "pid": me.pid, "process": None, "config": {"k": "é"},
                                       "create_time": 5, "studio_url": "http://h:1", "group_name": "G"}
        assert fresh.used_ports == {9100}
        me.kill()
        me.wait(5)
        assert fresh.list_utility_servers() == [] and fresh.used_ports == set()
        assert not (supervisors.config / "utility_states" / "r1.json").exists()
    finally:
        me.kill()
        me.wait(5)


# --- catalogue -----------------------------------------------------------------------------

def test_registration_record_normalises_and_keeps_extras():
    Registration = module().UtilityRegistration
    data = {"utility_name": "a", "en_title": 5, "default_route": "", "require_group_name": "yes",
            "access_level": " org_admin ", "display_location": " NAV ", "create_exp_entry": True}
    record = Registration.from_dict(data, plugin_name="p")
    assert (record.title, record.en_title, record.default_route, record.require_group_name,
            record.access_level, record.display_location, record.plugin_name) == (
        "a", "5", "/", True, "ORG_ADMIN", "navbar", "p")
    assert list(record.to_dict())[-2:] == ["display_location", "create_exp_entry"]
    assert record.extra["create_exp_entry"] is data["create_exp_entry"]
    assert record == Registration.from_dict(data, plugin_name="p")
    record.extra = types.MappingProxyType({"k": 1, "title": "T"})
    assert (record.to_dict()["k"], record.to_dict()["title"]) == (1, "T")
    with pytest.raises(TypeError):
        Registration.from_dict({"access_level": None})


def test_listings_join_rights_running_state_and_icons(supervisors, server_script, tmp_path, monkeypatch):
    icon = tmp_path / "logo.SVG"
    icon.write_bytes(b"<svg/>")
    monkeypatch.setattr(supervisors.module, "get_org_list", lambda: (_ for _ in ()).throw(RuntimeError("down")))
    supervisor = supervisors(
        reg("nav", server_script, display_location="top", icon_path=str(icon)),
        reg("plain", server_script, create_exp_entry=1, title="beta"),
        reg("admin", server_script, access_level="SYS_ADMIN"),
        reg("grp", server_script, require_group_name=True, create_exp_entry=True, title="Alpha"))
    nav = supervisor.get_navbar_utilities()
    assert [e["utility_name"] for e in nav] == ["nav"]
    assert nav[0]["icon"] == "data:image/svg+xml;base64,PHN2Zy8+" and "icon_path" not in nav[0]
    assert [e["utility_name"] for e in supervisor.get_utilities_without_group_name()] == ["plain"]
    assert [e["title"] for e in supervisor.get_create_exp_utilities(" G ")] == ["Alpha", "beta"]
    assert [e["title"] for e in supervisor.get_create_exp_utilities("  ")] == ["beta"]
    started = supervisor.start_utility_server("G", "grp", {})
    [entry] = supervisor.get_utilities_with_group_name("G")
    assert entry["is_running"] and entry["server_id"] == started["server_id"]
    assert entry["full_url"] == entry["url"] + "/" and entry["group_name"] == "G"
    assert not supervisor.get_utilities_with_group_name("H")[0]["is_running"]


# --- what a call hands out is its own; what it is given keeps its keys and values ----------

def keeps_everything(before, after, cache_key=None):
    """`after` holds every key and value of `before`; the only key it may have gained is
    `cache_key` (an icon cache entry of the dictionary given to `_add_icon_to_utility_info`)."""
    assert {key: after.get(key, KeyError) for key in before} == before
    added = set(after) - set(before)
    assert added <= ({cache_key} if cache_key else set()), added


def icon_call(supervisor, icon, reg_dicts):
    given = {"utility_name": "z", "icon_path": str(icon), "title": "Z", "extra": [1]}
    empty = {"utility_name": "z", "icon_path": "", "title": "Z"}
    watched = [(given, "_icon_cache_" + str(icon)), (empty, None)]
    before = [copy.deepcopy(d) for d, _ in watched]
    results = [supervisor._add_icon_to_utility_info(given), supervisor._add_icon_to_utility_info(empty)]
    assert results[0]["icon"].startswith("data:image/png;base64,") and results[1]["icon"] is None
    assert "_icon_cache_" + str(icon) in given and "icon_path" not in results[0]
    return watched, before, results


def listing_calls(supervisor, icon, reg_dicts):
    supervisor.start_utility_server("", "plain", {})
    supervisor.start_utility_server("G", "grp", {})
    watched = [(d, "_icon_cache_" + str(icon) if d["icon_path"] else None) for d in reg_dicts()]
    before = [copy.deepcopy(d) for d, _ in watched]
    results = (supervisor.get_navbar_utilities() + supervisor.get_utilities_without_group_name()
               + supervisor.get_utilities_with_group_name("G") + supervisor.get_create_exp_utilities("G"))
    assert [(entry["utility_name"], entry["is_running"]) for entry in results] == [
        ("plain", True), ("grp", True), ("grp", True), ("nav", False)]
    handed_out = copy.deepcopy(results)
    supervisor.stop_all_utility_servers()
    later = supervisor.get_utilities_without_group_name() + supervisor.get_utilities_with_group_name("G")
    assert [entry["is_running"] for entry in later] == [False, False]
    assert not any("server_id" in entry for entry in later)
    assert results == handed_out  # an entry handed out earlier does not change under its holder
    return watched, before, results + later


def start_call(supervisor, icon, reg_dicts):
    navbar = {"a": 1, "group_name": "x", "nested": {"k": "v"}}
    plain = {"b": 2}
    watched = [(navbar, None), (plain, None)] + [(d, None) for d in reg_dicts()]
    before = [copy.deepcopy(d) for d, _ in watched]
    results = [supervisor.start_utility_server("lab1", "nav", navbar),
               supervisor.start_utility_server("", "plain", plain)]
    configs = [supervisor.servers[r["server_id"]]["config"] for r in results]
    assert configs == [{"a": 1, "nested": {"k": "v"}, "require_group_name": False,
                        "_deferred_group_selection": True}, {"b": 2}]
    return watched, before, results + configs


def process_args_call(supervisor, icon, reg_dicts):
    config = {"a": 1, "b": "é"}
    watched = [(config, None)]
    before = [copy.deepcopy(config)]
    args = supervisor._build_process_args("s.py", "id", "u", 8890, "g1", True, config)
    assert args[args.index("--config") + 1] == '{"a": 1, "b": "\\u00e9", "group_name": "g1"}'
    return watched, before, []


@pytest.mark.parametrize("call", [icon_call, listing_calls, start_call, process_args_call],
                         ids=["icon", "listings", "start", "process_args"])
def test_returned_dicts_are_new_and_the_given_ones_unchanged(supervisors, server_script, tmp_path, call):
    icon = tmp_path / "logo.png"
    icon.write_bytes(b"\x89PNG")
    supervisor = supervisors(
        reg("nav", server_script, display_location="navbar", require_group_name=True,
            icon_path=str(icon), create_exp_entry=True),
        reg("plain", server_script, icon_path=str(icon), title="P"),
        reg("grp", server_script, require_group_name=True, create_exp_entry=True, title="G"))
    watched, before, results = call(supervisor, icon, lambda: list(supervisor.utility_registry.values()))
    for (given, cache_key), snapshot in zip(watched, before):
        keeps_everything(snapshot, given, cache_key)
    kept = [id(given) for given, _ in watched] + [id(d) for d in supervisor.utility_registry.values()]
    assert not any(id(result) in kept for result in results)


# --- monitor and error-output tails -------------------------------------------------------

def test_the_monitor_forgets_a_server_whose_process_ended(supervisors, monkeypatch):
    supervisor = supervisors()
    ended = subprocess.Popen([sys.executable, "-c", "pass"])
    ended.wait(10)
    supervisor.servers["d1"] = {"server_id": "d1", "utility_name": "x", "port": 9500,
                                "pid": ended.pid, "process": None}
    supervisor.servers["keep"] = {"server_id": "keep", "utility_name": "x", "port": 9501,
                                  "pid": 0, "process": None}
    supervisor.used_ports.update({9500, 9501})
    supervisor.running = True
    monkeypatch.setattr("time.sleep", lambda seconds: setattr(supervisor, "running", False))
    supervisor._monitor_loop()
    assert list(supervisor.servers) == ["keep"] and supervisor.used_ports == {9501}


def test_the_stderr_tail_of_a_running_server(supervisors, tmp_path):
    script = tmp_path / "noisy.py"
    script.write_text("import sys, time\nfor i in range(3):\n    print('line', i, file=sys.stderr)\n"
                      "sys.stderr.flush()\ntime.sleep(60)\n")
    supervisor = supervisors(reg("noisy", str(script)))
    started = supervisor.start_utility_server("", "noisy", {})
    tail = supervisor.collect_utility_stderr_snippet(started["server_id"], 5.0)
    assert tail == "line 0\nline 1\nline 2"
    assert supervisor.get_utility_stderr_snippet(started["server_id"], 6) == "line 2"
    assert supervisor.get_utility_stderr_snippet(started["server_id"], 0) == ""
    assert supervisor.get_utility_stderr_snippet("unknown") == ""
    assert supervisor.collect_utility_stderr_snippet("unknown", 0) == ""
    supervisor.cleanup_all_servers()
    assert supervisor.servers == {} and supervisor.running is False
