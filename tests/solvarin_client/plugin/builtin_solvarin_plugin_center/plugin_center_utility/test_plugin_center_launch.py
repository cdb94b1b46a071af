"""The plugin centre as a user meets it: started by the utility supervisor in a child process
of its own (local mode, a fresh home, the distribution centre of our own), or its launch
script run by a virtual environment's interpreter for pip installs."""
import base64
import hashlib
import json
import os
import stat
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import psutil
import pytest
import requests

import fake_centre as fake

TOKEN = fake.DEFAULT_TOKEN
SOFTWARE = "/api/open/v1/software"
PACKAGE_ROOTS = [p for p in sys.path if p.endswith(("build/python", "build/test_python"))]

# Holds the supervisor while the test talks to the app. Another process of the machine may
# take the chosen port between the supervisor's probe and the child's bind: a child that does
# not come to listen on its port is stopped and the utility started again.
DRIVER = textwrap.dedent("""\
    import json, sys, time
    import psutil
    from solvarin_client.com.connection_mode import set_connection_type
    set_connection_type("local")
    from solvarin_client.utility_supervisor import utility_supervisor

    def listens(pid, port):
        try:
            child = psutil.Process(pid)
            if child.status() == psutil.STATUS_ZOMBIE:
                return False
            return any(c.status == psutil.CONN_LISTEN and c.laddr.port == port
                       for c in child.connections())
        except psutil.NoSuchProcess:
            return False

    for attempt in range(5):
        started = utility_supervisor.start_utility_server("", "plugin_center", {"_base_path": "/"})
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not listens(started["pid"], started["port"]):
            if not psutil.pid_exists(started["pid"]) or psutil.Process(started["pid"]).status() == psutil.STATUS_ZOMBIE:
                break
            time.sleep(0.05)
        if listens(started["pid"], started["port"]):
            break
        utility_supervisor.stop_utility_server(started["server_id"])
    print("ANSWER", json.dumps(started), flush=True)
    sys.stdin.readline()
    print("ANSWER", json.dumps(utility_supervisor.stop_utility_server(started["server_id"])), flush=True)
""")


def child_env(home, centre, **extra):
    env = dict(os.environ, HOME=str(home), SOLVARIN_RELEASE_CENTER_URL=centre.url,
               PYTHONPATH=os.pathsep.join(PACKAGE_ROOTS), PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_INDEX="1")
    env.update(extra)
    return env


def wait_until_serving(url, alive, timeout=30.0):
    """The first answer of GET url/api/config, once the app listens; fails as soon as
    `alive()` turns false."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert alive(), f"the app of {url} ended"
        try:
            return requests.get(url + "/api/config", timeout=2)
        except requests.ConnectionError:
            time.sleep(0.05)
    pytest.fail(f"{url} does not answer")


def script_package(centre, pid, record, versions, link, data, path):
    centre.reply(f"{SOFTWARE}/{pid}", record)
    centre.reply(f"{SOFTWARE}/{pid}/versions", versions)
    for version in versions:
        centre.reply(f"{SOFTWARE}/{pid}/versions/{version['id']}/download",
                     dict(link, url=centre.url + path))
    centre.file(path, data)


@pytest.fixture
def supervised(fresh_home, fake_centre):
    """The plugin centre started through the utility supervisor of a driver process; yields
    (what start_utility_server gave, a function that stops it and gives stop's answer)."""
    driver = subprocess.Popen([sys.executable, "-c", DRIVER], env=child_env(fresh_home, fake_centre),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    def answer():
        for line in driver.stdout:
            if line.startswith("ANSWER "):
                return json.loads(line[len("ANSWER "):])
        pytest.fail(driver.stderr.read())

    try:
        started = answer()

        def stop():
            driver.stdin.write("\n")
            driver.stdin.flush()
            return answer()

        yield started, stop
    finally:
        if driver.poll() is None:
            driver.kill()
        driver.wait(10)


def test_the_supervised_plugin_centre_end_to_end(supervised, fake_centre, fresh_home, browser, tmp_path, png):
    started, stop = supervised
    assert started["url"] == "http://127.0.0.1:6886/utility/plugin_center"
    url = started["local_url"].replace("localhost", "127.0.0.1")
    centre = fake_centre
    first = wait_until_serving(url, lambda: psutil.pid_exists(started["pid"]))
    assert first.json() == {"base_url": centre.url, "configured": False, "api_token_masked": "",
                            "os_type": "Linux", "python_version": "3.11"}

    centre.reply("/api/open/v1/me", {"username": "alice"})
    saved = requests.post(url + "/api/config", json={"api_token": " slvr_abcdefgh1234 "}, timeout=30)
    assert saved.json() == {"ok": True, "username": "alice", "api_token_masked": "slvr****1234"}
    settings = fresh_home / "solvarin_kx" / "builtin_solvarin_plugin_center.ini"
    assert settings.read_text(encoding="utf-8") == (
        "[builtin_solvarin_plugin_center]\napi_token = slvr_abcdefgh1234\n\n")
    assert stat.S_IMODE(settings.stat().st_mode) == 0o600
    refused = requests.post(url + "/api/config", json={"api_token": "slvr_refused_0000"}, timeout=30)
    assert refused.status_code == 400 and refused.json()["detail"].startswith("API 令牌无效或已过期：")
    assert requests.get(url + "/api/config", timeout=10).json()["api_token_masked"] == "slvr****1234"
    assert requests.get(url + "/api/organizations", timeout=10).json() == {
        "items": [{"organization_id": 1, "organization_name": "Local", "device_count": 0,
                   "user_role": "ORG_ADMIN"}], "total": 1}

    main = "__VQ_PLUGIN_NAME__ = 'p1'\n__VQ_PLUGIN_VERSION__ = [2, 0, 1]\n__VQ_PLUGIN_HOOKS__ = []\n"
    data = fake.zip_bytes({"p1/main.py": main})
    record = {"id": 7, "name": "Demo Plugin", "package_kind": "plugin", "plugin_name": "p1",
              "latest_version": {"version": "2.1.0"}, "version_count": 2}
    versions = [{"id": 1, "target_os": "Windows"},
                {"id": 2, "target_os": "linux", "python_tag": "py311", "original_filename": "sub/p1.zip"}]
    script_package(centre, 7, record, versions, {}, data, "/files/p1.zip")
    centre.reply(SOFTWARE, {"items": [record], "total": 1})
    installed = requests.post(url + "/api/plugins/7/install", timeout=60)
    reply = installed.json()
    assert installed.status_code == 200, reply
    assert (reply["ok"], reply["filename"], reply["plugin_name"]) == (True, "sub/p1.zip", "p1")
    cache = fresh_home / "solvarin_kx" / "cache" / "deploy_plugin_download" / "p1.zip"
    assert cache.read_bytes() == data
    assert (fresh_home / "solvarin_kx" / "plugins" / "p1" / "main.py").is_file()
    (row,) = requests.get(url + "/api/plugins", timeout=30).json()["items"]
    assert (row["installed"], row["local_version"], row["need_update"]) == (True, "2.0.1", True)

    dom = browser.dump_dom(url + "/index")
    assert "Demo Plugin" in dom and "slvr****1234" in dom
    shot = browser.screenshot(url + "/index", tmp_path / "page.png")
    picture = png(shot)
    assert picture.size == (1200, 800) and len(picture.colours) > 1

    assert stop() is True
    assert _gone(started["pid"])


def _gone(pid, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if psutil.Process(pid).status() == psutil.STATUS_ZOMBIE:
                return True
        except psutil.NoSuchProcess:
            return True
        time.sleep(0.05)
    return False


# --- pip into the app's own interpreter --------------------------------------------------------

def wheel_bytes(name, version):
    files = {f"{name}/__init__.py": f"__version__ = {version!r}\n".encode(),
             f"{name}-{version}.dist-info/METADATA":
                 f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode(),
             f"{name}-{version}.dist-info/WHEEL":
                 b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    record = ""
    for path, content in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=").decode()
        record += f"{path},sha256={digest},{len(content)}\n"
    files[f"{name}-{version}.dist-info/RECORD"] = (record + f"{name}-{version}.dist-info/RECORD,,\n").encode()
    return fake.zip_bytes(files)


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory):
    folder = tmp_path_factory.mktemp("venv")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(folder)],
                   check=True, capture_output=True, timeout=120)
    return str(folder / "bin" / "python")


def test_a_wheel_is_pip_installed_into_the_apps_interpreter(venv_python, fresh_home, fake_centre, serve_app):
    from solvarin_client.plugin.built_in.builtin_solvarin_plugin_center.plugin_center_utility import (
        release_center, plugin_hub_app)

    release_center.set_token_config(TOKEN)
    name = "demo_pkg-1.0-py3-none-any.whl"
    record = {"id": 11, "name": "Demo Wheel", "package_kind": "python_wheel",
              "latest_version": {"version": "1.0", "original_filename": name}}
    version = {"id": 1, "version": "1.0", "original_filename": name}
    data = wheel_bytes("demo_pkg", "1.0")
    script_package(fake_centre, 11, record, [dict(version, file_size=len(data))], {}, data, "/files/w.whl")
    fake_centre.reply(SOFTWARE, {"items": [record], "total": 1})
    port = serve_app.free_port()
    runner = os.path.join(plugin_hub_app.SCRIPT_DIR, "plugin_center_server.py")
    app = subprocess.Popen([venv_python, "-s", "-u", runner, "--server-id", "t", "--utility-name",
                            "plugin_center", "--port", str(port), "--config", '{"_base_path": "/"}'],
                           env=child_env(fresh_home, fake_centre), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"
    try:
        wait_until_serving(url, lambda: app.poll() is None)
        (before,) = requests.get(url + "/api/plugins", timeout=60).json()["items"]
        assert (before["action_mode"], before["wheel_dist_name"], before["installed"]) == (
            "pip_install", "demo-pkg", False)
        reply = requests.post(url + "/api/plugins/11/pip-install", timeout=120)
        body = reply.json()
        assert reply.status_code == 200, body
        assert (body["ok"], body["filename"], body["version"]) == (True, name, "1.0")
        assert "demo_pkg" in body["pip_output"] or "demo-pkg" in body["pip_output"]
        imported = subprocess.run([venv_python, "-s", "-c", "import demo_pkg; print(demo_pkg.__version__)"],
                                  capture_output=True, text=True, timeout=60)
        assert imported.stdout.strip() == "1.0", imported.stderr
        (after,) = requests.get(url + "/api/plugins", timeout=60).json()["items"]
        assert (after["installed"], after["local_version"], after["need_update"]) == (True, "1.0", False)
    finally:
        app.terminate()
        app.wait(10)
