"""The plugin centre app in this process: its functions, and its routes served by uvicorn
against the distribution centre of our own, with the plugin manager replaced by a recorder
where a route hands it work."""
import importlib
import os
import sys
import threading
import types

import pytest
import requests

import fake_centre as fake

MODULE = "solvarin_client.plugin.built_in.builtin_solvarin_plugin_center.plugin_center_utility.plugin_hub_app"
TOKEN = fake.DEFAULT_TOKEN
SOFTWARE = "/api/open/v1/software"


class VersionList(list):
    pass


def hub_module():
    return importlib.import_module(MODULE)


class Manager:
    """The plugin manager's class interface, recording what the routes hand it."""

    os_type = "Linux"
    python_version = "3.11"
    local = {}
    calls = []

    @classmethod
    def _get_os_type(cls):
        return cls.os_type

    @classmethod
    def _get_python_version(cls):
        return cls.python_version

    @classmethod
    def list_local_plugins(cls):
        return dict(cls.local)

    @classmethod
    def queue_plugin_for_installation(cls, path):
        cls.calls.append(("install", path, open(path, "rb").read()))
        return {"operation": "install", "target": path, "status": "queued"}

    @classmethod
    def queue_plugin_for_uninstallation(cls, name):
        cls.calls.append(("uninstall", name))
        return {"operation": "uninstall", "target": name, "status": "queued"}

    @classmethod
    def process_pending_plugin_operations(cls):
        cls.calls.append(("process",))


class Hub:
    def __init__(self, module, centre, url):
        self.module, self.centre, self.url = module, centre, url

    def get(self, path, **kw):
        return requests.get(self.url + path, timeout=30, **kw)

    def post(self, path, **kw):
        return requests.post(self.url + path, timeout=60, **kw)


@pytest.fixture(autouse=True)
def watched(monkeypatch):
    """The apps made here, each handed to the parent watchdog (replaced by a recorder: the
    real one ends its thread within a second at shutdown, and the launch tests run it)."""
    apps = []
    monkeypatch.setattr(hub_module(), "setup_parent_watchdog", apps.append)
    return apps


@pytest.fixture
def manager(monkeypatch):
    class Recorder(Manager):
        local = {}
        calls = []

    monkeypatch.setattr(hub_module(), "PluginManager", Recorder)
    return Recorder


@pytest.fixture
def hub(fresh_home, fake_centre, manager, serve_app, monkeypatch):
    """The app for utility "plugin_center" at the root, its centre the fake, a token stored
    and the icon caches empty."""
    m = hub_module()
    client = sys.modules["release_center"]
    monkeypatch.setattr(client, "RELEASE_CENTER_BASE_URL", fake_centre.url)
    monkeypatch.setattr(m, "RELEASE_CENTER_BASE_URL", fake_centre.url)
    for name, value in [("_ICON_CACHE", {}), ("_NO_ICON_PACKAGES", set()),
                        ("_DEFAULT_ICON_CACHE", None)]:
        monkeypatch.setattr(m, name, value)
    client.set_token_config(TOKEN)
    server = serve_app(m.create_utility_app("plugin_center", {"_base_path": "/"}))
    return Hub(m, fake_centre, server.url)


def package(pid, name, kind, **fields):
    record = {"id": pid, "name": name, "package_kind": kind}
    record.update(fields)
    return record


# --- the module's own functions -----------------------------------------------------------

def test_the_siblings_import_by_bare_name_from_the_module_folder():
    m = hub_module()
    assert m.SCRIPT_DIR in sys.path
    assert m.TEMPLATES_DIR == os.path.join(m.SCRIPT_DIR, "templates")
    assert m.get_token_config is sys.modules["release_center"].get_token_config
    assert m.mount_package_archive is sys.modules["file_tree_mount"].mount_package_archive


@pytest.mark.parametrize("fn, value, expected", [
    ("_normalize_target_os", "", "general"),
    ("_normalize_target_os", " Win ", "Windows"),
    ("_normalize_target_os", "DARWIN", "MacOS"),
    ("_normalize_target_os", " FreeBSD ", " FreeBSD "),
    ("_normalize_target_os", "   ", "   "),
    ("_normalize_python_tag", "  ", "general"),
    ("_normalize_python_tag", "py39", "3.9"),
    ("_normalize_python_tag", "Py312", "3.12"),
    ("_normalize_python_tag", "py3100", "py3100"),
    ("_normalize_python_tag", " CP312 ", "cp312"),
    ("_normalize_python_tag", "py", "py"),
    ("_version_compare_key", "1.2.3_beta", "1.2.3"),
    ("_version_compare_key", "2.0rc1", "2.0"),
    ("_version_compare_key", "1.2.", "1.2"),
    ("_version_compare_key", "v1.2", "v1.2"),
    ("_version_compare_key", "_1.0", ""),
    ("_version_compare_key", "   ", ""),
    ("_normalize_package_kind", None, "software"),
    ("_normalize_package_kind", " Plugin ", "plugin"),
    ("_normalize_package_kind", "Kind.FILE_MANAGER_SCRIPT", "file_manager_script"),
    ("_normalize_package_kind", "kind.", ""),
    ("_normalize_package_kind", "kind. plugin", " plugin"),
    ("_parse_ts", "1970-01-01T00:00:10Z", 10),
    ("_parse_ts", "1969-12-31T23:59:59.5+00:00", 0),
    ("_parse_ts", "not a date", 0),
    ("_parse_ts", 10, 0),
    ("_coerce_version_string", (1, 2, 3), "1.2.3"),
    ("_coerce_version_string", VersionList([1, 2, 3]), "1.2.3"),
    ("_coerce_version_string", (1, 2), None),
    ("_coerce_version_string", " 1.0 ", "1.0"),
    ("_coerce_version_string", "", None),
    ("_coerce_version_string", 5, "5"),
    ("_local_version_full", [1, 2, 3, "rc1"], "1.2.3rc1"),
    ("_local_version_full", [1, 2, 3, 4, 5], "1.2.3"),
    ("_parse_wheel_dist_info", "dir/Foo_Bar-1.2.0-py3-none-any.whl", ("foo-bar", "1.2.0")),
    ("_parse_wheel_dist_info", "Tool-2.0-py3-none-any.WHL", ("Tool", "2.0")),
    ("_parse_wheel_dist_info", "pkg-1.0-1-py3-none-any.WHL", ("pkg_1.0", "1")),
    ("_parse_wheel_dist_info", "pkg-1.0.WHL", None),
    ("_parse_wheel_dist_info", "readme.txt", None),
    ("_dist_name_variants", "a-b_c", ["a-b_c", "a_b_c", "a-b-c"]),
    ("_dist_name_variants", "foo", ["foo"]),
    ("_dist_name_variants", "  ", []),
])
def test_texts_versions_and_names(fn, value, expected):
    assert getattr(hub_module(), fn)(value) == expected


@pytest.mark.parametrize("fn, value", [
    ("_normalize_target_os", None), ("_version_compare_key", 1.0), ("_local_version_full", (1, 2, 3)),
    ("_latest_original_filename", None), ("_parse_wheel_dist_info", b"a.whl"),
])
def test_declared_types_are_exact(fn, value):
    with pytest.raises(TypeError):
        getattr(hub_module(), fn)(value)


def test_compatibility_and_the_version_choice(manager, monkeypatch):
    m = hub_module()
    records = [{"id": "1", "target_os": "win"}, {"id": 2, "python_tag": "py311"},
               {"id": 3, "target_os": "linux", "python_tag": "py312"}]
    monkeypatch.setattr(m, "list_deploy_plugin_versions", lambda pid: list(records))
    assert [m._version_compatible(r) for r in records] == [False, True, False]
    assert m._choose_package_version(7) is records[1]
    assert m._choose_package_version(7, 1.0, require_compatible=False) is records[0]
    assert m._choose_package_version(7, None, require_compatible=False) is records[0]
    for version_id, strict, text in [(9, False, "版本 9 不存在"), (3, True, "所选版本与当前环境不兼容")]:
        with pytest.raises(RuntimeError, match=f"^{text}$"):
            m._choose_package_version(7, version_id, require_compatible=strict)
    manager.os_type = ""  # no system known: the system part of the test is off
    assert m._version_compatible({"target_os": "win"}) is True
    with pytest.raises(TypeError):
        m._version_compatible({"target_os": 5})
    monkeypatch.setattr(m, "list_deploy_plugin_versions", lambda pid: [])
    with pytest.raises(RuntimeError, match="^没有可用版本$"):
        m._choose_package_version(7)


def test_installed_wheel_versions_prefer_the_loaded_module(monkeypatch):
    m = hub_module()
    loaded = types.ModuleType("demo_dist_mod")
    loaded.__VERSION__, loaded.__version__ = "2.0", "1.0"
    monkeypatch.setitem(sys.modules, "demo_dist_mod", loaded)
    assert m._pip_installed_version("demo-dist-mod") == "2.0"
    assert m._importlib_dist_version("pytest") == importlib.metadata.version("pytest")
    assert m._pip_installed_version("no-such-dist-anywhere-x") is None

    class Broken(types.ModuleType):
        @property
        def __VERSION__(self):
            raise RuntimeError("unreadable")

    monkeypatch.setitem(sys.modules, "demo_dist_mod", Broken("demo_dist_mod"))
    with pytest.raises(RuntimeError, match="unreadable"):  # only a missing one is passed over
        m._runtime_module_version("demo-dist-mod")


def test_wheel_status_of_a_row(manager, monkeypatch):
    m = hub_module()
    monkeypatch.setattr(m, "_pip_installed_version", lambda name: {"foo-bar": "1.3"}.get(name))
    row = {"latest_version_code": "9.9", "latest_filename": "", "need_update": False}
    versions = [{"original_filename": "x.zip", "target_os": "win"},
                {"version": "", "base_version": "1.2", "original_filename": "Foo_Bar-1.2-py3-none-any.whl"}]
    m._apply_wheel_status(row, versions)
    assert row == {"latest_version_code": "1.2", "latest_filename": "", "need_update": True,
                   "pip_install_enable": True, "wheel_dist_name": "foo-bar", "installed": True,
                   "local_version": "1.3"}
    row = {"latest_version_code": "1.0", "latest_filename": "Foo_Bar-1.0-py3-none-any.whl", "need_update": False}
    m._apply_wheel_status(row, [])
    assert row["pip_install_enable"] is False and row["need_update"] is False
    assert row["installed"] is True and row["wheel_dist_name"] == "foo-bar"


@pytest.mark.parametrize("template, expected", [
    ("{base_url}", "§"),
    ("${base_url}", "${base_url}"),
    ("{base_url}x {base_url}_ {base_url}-", "{base_url}x {base_url}_ §-"),
    ("{ base_url } {BASE_URL} {other}", "{ base_url } {BASE_URL} {other}"),
    ("a\r\nb\rc{base_url}", "a\nb\nc§"),
])
def test_template_placeholders(tmp_path, monkeypatch, template, expected):
    m = hub_module()
    (tmp_path / "t.html").write_bytes(template.encode("utf-8"))
    monkeypatch.setattr(m, "TEMPLATES_DIR", str(tmp_path))
    assert m._load_template("t.html", base_url="§") == expected
    assert m._load_template("t.html", base_url="\\1$x") == expected.replace("§", "\\1$x")


# --- the page and its base path ------------------------------------------------------------

class Supervisor:
    def __init__(self, registrations):
        self.registrations, self.asked = registrations, []

    def _get_utility_info(self, name):
        self.asked.append(name)
        return self.registrations.get(name)


@pytest.mark.parametrize("config, registration, base", [
    ({"_base_path": "/custom/x"}, {"require_group_name": True}, "/custom/x"),
    ({"group_name": "g1"}, {"require_group_name": True}, "/group_utility/alpha/g1"),
    ({"group_name": 7}, {"require_group_name": True}, "/group_utility/alpha/7"),
    ({"group_name": ""}, {"require_group_name": True}, "/utility/alpha"),
    ({"group_name": "g1"}, {}, "/utility/alpha"),
    ({"group_name": "g1"}, None, "/utility/alpha"),
    ({"_base_path": "/u/<b>x</b>"}, None, "/u/&lt;b&gt;x&lt;/b&gt;"),
])
def test_the_page_gets_its_base_path(serve_app, manager, monkeypatch, tmp_path, config, registration, base):
    m = hub_module()
    supervisor = Supervisor({"alpha": registration} if registration is not None else {})
    package = types.ModuleType("solvarin_client.utility_supervisor")
    package.utility_supervisor = supervisor
    monkeypatch.setitem(sys.modules, "solvarin_client.utility_supervisor", package)
    (tmp_path / "index.html").write_text("[{base_path}|${base_path}|{base_path}x|{base_url}]")
    monkeypatch.setattr(m, "TEMPLATES_DIR", str(tmp_path))
    monkeypatch.setattr(m, "RELEASE_CENTER_BASE_URL", "https://c.example/?a=1&b='2'")
    server = serve_app(m.create_utility_app("alpha", config))
    reply = requests.get(server.url + "/index", timeout=10)
    assert reply.headers["content-type"] == "text/html; charset=utf-8"
    assert reply.text == f"[{base}|${base}|{base}x|https://c.example/?a=1&amp;b=&#x27;2&#x27;]"
    assert supervisor.asked == ([] if "_base_path" in config else ["alpha"])


def test_page_failures_and_request_checks(hub, watched, monkeypatch, tmp_path):
    monkeypatch.setattr(hub.module, "TEMPLATES_DIR", str(tmp_path / "missing"))
    assert hub.get("/index").status_code == 500
    assert hub.get("/api/config").status_code == 200
    for method, path, body in [("post", "/api/config", {"api_token": ""}),
                               ("post", "/api/plugins/9/mount", {"organization_id": 0}),
                               ("post", "/api/plugins/9/mount", {}),
                               ("post", "/api/plugins/uninstall", {"plugin_name": ""}),
                               ("get", "/api/plugins/x/versions", None)]:
        assert getattr(hub, method)(path, json=body).status_code == 422, path
    assert len(watched) == 1 and watched[0].title == "Solvarin云服务"
    with pytest.raises(TypeError):
        hub.module.create_utility_app("u", [])
    with pytest.raises(TypeError):
        hub.module.create_utility_app(None)


# --- token settings and organisations -------------------------------------------------------

def test_the_token_is_checked_before_it_is_stored(hub):
    centre = hub.centre
    assert hub.get("/api/config").json() == {
        "base_url": centre.url, "configured": True, "api_token_masked": "slvr****1234",
        "os_type": "Linux", "python_version": "3.11"}
    centre.tokens.add("slvr_other_token_5678")
    centre.reply("/api/open/v1/me", {"username": "bob"})
    reply = hub.post("/api/config", json={"api_token": "  slvr_other_token_5678 "})
    assert reply.json() == {"ok": True, "username": "bob", "api_token_masked": "slvr****5678"}
    assert centre.seen("/api/open/v1/me")[-1].authorization == "Bearer slvr_other_token_5678"
    refused = hub.post("/api/config", json={"api_token": "slvr_wrong_000000"})
    assert refused.status_code == 400
    assert refused.json()["detail"].startswith("API 令牌无效或已过期：token refused")
    assert hub.get("/api/config").json()["api_token_masked"] == "slvr****5678"
    centre.reply("/api/open/v1/me", status=204)
    centre.tokens.add("short")
    accepted = hub.post("/api/config", json={"api_token": "short"})
    assert accepted.status_code == 200
    assert accepted.json() == {"ok": True, "username": None, "api_token_masked": "****"}
    assert hub.get("/api/config").json()["configured"] is True


def test_platform_falls_back_to_the_runtime(hub, manager):
    manager.os_type, manager.python_version = "", None
    config = hub.get("/api/config").json()
    assert config["os_type"] == __import__("platform").system()
    assert config["python_version"] == "%d.%d" % sys.version_info[:2]


@pytest.mark.parametrize("data, expected", [
    (None, {"items": [], "total": 0}),
    ({"x": 1}, {"items": [], "total": 0}),
    ({"organizations": [
        {"organization_id": "007", "device_count": None},
        {"name": "skipped"},
        {"organization_id": None},
        {"organization_id": 2, "name": "Two", "user_role": "MEMBER"},
        {"organization_id": 3, "organization_name": "Three", "name": "n", "device_count": 4}]},
     {"items": [{"organization_id": 7, "organization_name": "组织 007", "device_count": None, "user_role": None},
                {"organization_id": 2, "organization_name": "Two", "device_count": 0, "user_role": "MEMBER"},
                {"organization_id": 3, "organization_name": "Three", "device_count": 4, "user_role": None}],
      "total": 3}),
])
def test_organisation_rows(hub, monkeypatch, data, expected):
    monkeypatch.setattr(hub.module, "get_org_list", lambda: data)
    reply = hub.get("/api/organizations")
    assert reply.status_code == 200 and reply.json() == expected


@pytest.mark.parametrize("failure, detail", [
    (lambda: {"organizations": [{"organization_id": "x"}]}, "invalid literal for int() with base 10: 'x'"),
    (lambda: (_ for _ in ()).throw(RuntimeError("无权限")), "无权限"),
])
def test_organisation_failures(hub, monkeypatch, failure, detail):
    monkeypatch.setattr(hub.module, "get_org_list", failure)
    reply = hub.get("/api/organizations")
    assert reply.status_code == 400 and reply.json() == {"detail": detail}


def test_a_rebound_http_exception_raises_only_exceptions(run_snippet):
    """The routes raise whatever the module's HTTPException gives at the call: an exception
    as it is, chained as `raise ... from e` chains it; anything else TypeError, as `raise`
    answers it (in a child: chaining onto a value that is no exception would crash)."""
    out = run_snippet(f"""
        import importlib
        m = importlib.import_module({MODULE!r})
        m.setup_parent_watchdog = lambda app: None
        m.PluginManager = type("Manager", (), {{"list_local_plugins": classmethod(lambda cls: {{}})}})
        def refused():
            raise RuntimeError("无权限")
        m.get_org_list = refused
        routes = {{r.path: r.endpoint for r in m.create_utility_app("plugin_center").routes}}
        calls = [("guarded", lambda: routes["/api/organizations"]()),
                 ("refusal", lambda: routes["/api/plugins/uninstall"](
                     body=m.UninstallBody(plugin_name="p")))]
        for label, rebound in [("dict", lambda *a, **k: {{}}), ("none", lambda *a, **k: None),
                               ("int", lambda *a, **k: 0), ("class", ValueError)]:
            m.HTTPException = rebound
            for route, call in calls:
                try:
                    call()
                except Exception as e:
                    cause = type(e.__cause__).__name__ if e.__cause__ else "-"
                    context = type(e.__context__).__name__ if e.__context__ else "-"
                    print(label, route, type(e).__name__, e.args, cause, context)
    """).stdout
    wrong = "TypeError ('exceptions must derive from BaseException',)"
    assert out.splitlines() == [
        f"dict guarded {wrong} - RuntimeError",
        f"dict refusal {wrong} - -",
        f"none guarded {wrong} - RuntimeError",
        f"none refusal {wrong} - -",
        f"int guarded {wrong} - RuntimeError",
        f"int refusal {wrong} - -",
        "class guarded ValueError (400, '无权限') RuntimeError RuntimeError",
        "class refusal ValueError (400, '本地未安装插件：p') - -",
    ]


# --- catalogue and versions ----------------------------------------------------------------

def test_catalogue_rows_by_kind_and_installed_state(hub, manager, monkeypatch):
    manager.local = {"p1": {"plugin_version": [2, 0, 1]},
                     "p2": {"plugin_version": [1, 0, 0, "rc1"], "update_enable": False,
                            "uninstall_enable": False}}
    monkeypatch.setattr(hub.module, "_pip_installed_version", lambda name: None)
    items = [
        package(1, "P1", "plugin", plugin_name=" p1 ", latest_version={"version": "2.1.0"}),
        package(2, "P2", "plugin", plugin_name="p2", latest_version={"version": "3.0"}),
        package(3, "Blank", "plugin", plugin_name="  "),
        package(4, "S", "File_Manager_Script", file_manager_path=" a/b ", plugin_name="x"),
        package(5, "W", None, latest_version={"version": "1.0", "original_filename": "w-1.0-py3-none-any.whl"}),
        dict(package(6, "", "driver", file_manager_path="z"), name=None),
    ]
    hub.centre.reply(SOFTWARE, {"items": items, "total": 40})
    hub.centre.reply(SOFTWARE + "/5/versions", [{"id": 1, "version": "1.0",
                                                 "original_filename": "w-1.0-py3-none-any.whl"}])
    reply = hub.get("/api/plugins")
    assert hub.centre.seen(SOFTWARE)[0].query == [("keyword", ""), ("page", "1"), ("page_size", "24")]
    body = reply.json()
    assert (body["total"], body["page"], body["page_size"]) == (40, 1, 24)
    rows = {row["package_id"]: row for row in body["items"]}
    assert list(rows[1]) == ["package_id", "display_name", "plugin_name", "file_manager_path",
                             "local_plugin_name", "description", "category_name", "package_kind",
                             "latest_filename", "icon_path", "action_mode", "latest_version_code",
                             "version_count", "installed", "need_update", "local_version",
                             "uninstall_enable", "pip_install_enable", "wheel_dist_name"]
    pick = lambda r, *keys: tuple(r[k] for k in keys)
    keys = ("package_kind", "action_mode", "installed", "local_version", "need_update", "uninstall_enable")
    assert pick(rows[1], *keys) == ("plugin", "install", True, "2.0.1", True, True)
    assert pick(rows[2], *keys) == ("plugin", "install", True, "1.0.0rc1", False, False)
    assert pick(rows[3], *keys) == ("plugin", "install", False, None, False, False)
    assert rows[3]["plugin_name"] is None and rows[3]["latest_version_code"] == "0.0.0"
    assert pick(rows[4], "package_kind", "action_mode", "file_manager_path", "plugin_name") == (
        "file_manager_script", "mount", "a/b", None)
    assert pick(rows[5], "package_kind", "action_mode", "pip_install_enable", "wheel_dist_name") == (
        "python_wheel", "pip_install", True, "w")
    assert pick(rows[6], "display_name", "package_kind", "action_mode", "file_manager_path") == (
        None, "driver", "download", None)


def test_catalogue_failures(hub):
    hub.centre.reply(SOFTWARE, {"items": []})
    hub.centre.tokens.clear()
    reply = hub.get("/api/plugins")
    assert reply.status_code == 400 and reply.json()["detail"].startswith("API 令牌无效或已过期：")
    hub.centre.tokens.add(TOKEN)
    hub.centre.reply(SOFTWARE, {"items": [None]})
    assert hub.get("/api/plugins").status_code == 500


def test_versions_with_their_compatibility(hub):
    hub.centre.reply(SOFTWARE + "/7/versions", [
        {"id": 1, "version": "1.0", "target_os": "linux", "python_tag": "py311",
         "original_filename": "a.zip", "file_size": 10, "created_at": "1970-01-01T00:00:10Z"},
        {"id": 2, "target_os": "Windows"}, {}])
    assert hub.get("/api/plugins/7/versions").json() == {"items": [
        {"version_id": 1, "version": "1.0", "target_os": "linux", "python_tag": "py311",
         "original_filename": "a.zip", "file_size": 10, "compatible": True, "created_at": 10},
        {"version_id": 2, "version": "", "target_os": "Windows", "python_tag": "general",
         "original_filename": "", "file_size": 0, "compatible": False, "created_at": 0},
        {"version_id": None, "version": "", "target_os": "general", "python_tag": "general",
         "original_filename": "", "file_size": 0, "compatible": True, "created_at": 0}], "total": 3}
    hub.centre.reply(SOFTWARE + "/8/versions", [5])
    assert hub.get("/api/plugins/8/versions").status_code == 500


# --- downloads and installs ----------------------------------------------------------------

def script_download(centre, pid, record, versions, link, data=b"PK-bytes", path="/files/pkg"):
    centre.reply(f"{SOFTWARE}/{pid}", record)
    centre.reply(f"{SOFTWARE}/{pid}/versions", versions)
    for version in versions:
        centre.reply(f"{SOFTWARE}/{pid}/versions/{version['id']}/download",
                     dict(link, url=centre.url + path))
    centre.file(path, data)


@pytest.mark.parametrize("kind, extra, route, detail", [
    ("plugin", {"plugin_name": "p"}, "download-link", "该条目为Solvarin插件，请使用安装功能"),
    ("file_manager_script", {}, "download-link", "该条目为文件管理器脚本，请使用挂载功能"),
    ("file_manager_script", {}, "install", "该条目为文件管理器脚本，请使用挂载功能"),
    ("python_wheel", {}, "install", "该条目为 Python Wheel，请使用 pip 安装功能"),
    ("plugin", {"plugin_name": "p", "latest_version": {"original_filename": "p.WHL"}}, "install",
     "该条目为 Python Wheel，请使用 pip 安装功能"),
    ("software", {}, "install", "该条目为普通软件，请使用下载功能"),
    ("plugin", {"plugin_name": " "}, "install", "该插件未配置标识名（plugin_name），无法安装"),
    ("software", {}, "pip-install", "该条目不是 Python Wheel，请使用对应功能"),
    ("plugin", {"plugin_name": "p"}, "mount", "该条目不是文件管理器脚本，请使用对应功能"),
    ("file_manager_script", {"file_manager_path": "  "}, "mount", "该条目未配置默认挂载路径（file_manager_path）"),
])
def test_each_action_refuses_the_other_kinds_before_any_download(hub, kind, extra, route, detail):
    script_download(hub.centre, 4, package(4, "X", kind, **extra), [{"id": 1}], {})
    method = hub.get if route == "download-link" else hub.post
    reply = method(f"/api/plugins/4/{route}", json={"organization_id": 1})
    assert reply.status_code == 400 and reply.json() == {"detail": detail}
    assert not hub.centre.seen(f"{SOFTWARE}/4/versions") and not hub.centre.seen("/files/pkg")


def test_download_links_name_the_file(hub):
    versions = [{"id": 1, "target_os": "Windows", "original_filename": "tool-win.zip"}, {"id": 2}]
    script_download(hub.centre, 17, package(17, "T", "software"), versions, {})
    reply = hub.get("/api/plugins/17/download-link")
    assert reply.json() == {"ok": True, "url": hub.centre.url + "/files/pkg", "filename": "tool-win.zip"}
    assert hub.get("/api/plugins/17/download-link?version_id=2").json()["filename"] == "package_17.zip"
    assert not hub.centre.seen("/files/pkg")


def test_plugin_install_downloads_then_queues_and_processes(hub, manager, fresh_home):
    data = fake.zip_bytes({"p1/main.py": "__VQ_PLUGIN_NAME__ = 'p1'\n"})
    versions = [{"id": 1, "target_os": "Windows"}, {"id": 2, "target_os": "linux", "file_size": len(data)}]
    script_download(hub.centre, 7, package(7, "Demo", "plugin", plugin_name="p1"), versions,
                    {"filename": "sub/dir/p1.zip"}, data)
    reply = hub.post("/api/plugins/7/install", json={"version_id": 1})
    local = os.path.join(hub.module.get_cache_dir(), "deploy_plugin_download", "p1.zip")
    assert reply.json() == {"ok": True, "filename": "sub/dir/p1.zip", "plugin_name": "p1",
                            "detail": {"operation": "install", "target": local, "status": "queued"}}
    assert hub.centre.seen(f"{SOFTWARE}/7/versions/2/download")
    assert manager.calls == [("install", local, data), ("process",)]
    incompatible = hub.post("/api/plugins/7/install?version_id=1")
    assert incompatible.json() == {"detail": "所选版本与当前环境不兼容"}


@pytest.mark.parametrize("route", ["install", "pip-install", "mount"])
@pytest.mark.parametrize("filename", ["dir/", "dir/.", "..", "/"])
def test_a_download_name_that_names_no_file_is_refused(hub, route, filename):
    kinds = {"install": ("plugin", {"plugin_name": "p"}), "pip-install": ("python_wheel", {}),
             "mount": ("file_manager_script", {"file_manager_path": "scripts"})}
    kind, extra = kinds[route]
    script_download(hub.centre, 5, package(5, "X", kind, **extra), [{"id": 1}], {"filename": filename})
    reply = hub.post(f"/api/plugins/5/{route}", json={"organization_id": 1})
    assert reply.status_code == 400 and reply.json() == {"detail": "下载文件名无效"}
    assert not hub.centre.seen("/files/pkg")


@pytest.mark.parametrize("route", ["install", "pip-install", "mount"])
def test_a_download_of_another_size_than_recorded_is_deleted(hub, manager, route):
    kinds = {"install": ("plugin", {"plugin_name": "p"}, "deploy_plugin_download", "p.zip"),
             "pip-install": ("python_wheel", {}, "deploy_wheel_download", "p-1.0-py3-none-any.whl"),
             "mount": ("file_manager_script", {"file_manager_path": "scripts"}, "deploy_fm_mount", "p.zip")}
    kind, extra, folder, name = kinds[route]
    data = b"0123456789"
    script_download(hub.centre, 5, package(5, "X", kind, **extra),
                    [{"id": 1, "file_size": len(data) + 1}], {"filename": name}, data)
    reply = hub.post(f"/api/plugins/5/{route}", json={"organization_id": 1})
    assert reply.status_code == 400 and reply.json() == {"detail": "下载文件大小与版本记录不符"}
    assert not os.path.exists(os.path.join(hub.module.get_cache_dir(), folder, name))
    assert manager.calls == []


def test_uninstall_trims_the_name_and_needs_an_installed_plugin(hub, manager):
    manager.local = {"p1": {"plugin_version": [1, 0, 0]}}
    assert hub.post("/api/plugins/uninstall", json={"plugin_name": " p2 "}).json() == {
        "detail": "本地未安装插件：p2"}
    assert hub.post("/api/plugins/uninstall", json={"plugin_name": "  "}).json() == {
        "detail": "本地未安装插件："}
    reply = hub.post("/api/plugins/uninstall", json={"plugin_name": " p1 "})
    assert reply.json() == {"ok": True, "detail": {"operation": "uninstall", "target": "p1",
                                                  "status": "queued"}}
    assert manager.calls == [("uninstall", "p1"), ("process",)]


def test_plugin_manager_steps_of_two_requests_never_interleave(hub, manager, monkeypatch):
    inside = []
    overlap = []

    def slow_queue(name):
        inside.append(name)
        if len(inside) > 1:
            overlap.append(name)
        threading.Event().wait(0.2)
        return name

    def process():
        inside.pop()

    manager.local = {"a": {}, "b": {}}
    monkeypatch.setattr(manager, "queue_plugin_for_uninstallation", staticmethod(slow_queue))
    monkeypatch.setattr(manager, "process_pending_plugin_operations", staticmethod(process))
    threads = [threading.Thread(target=hub.post, args=("/api/plugins/uninstall",),
                                kwargs={"json": {"plugin_name": n}}) for n in "ab"]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert overlap == [] and inside == []


def test_pip_under_debians_interpreter_is_refused(hub):
    assert hub.module.sys.executable == sys.executable
    script_download(hub.centre, 6, package(6, "W", "python_wheel"), [{"id": 1, "version": "1.0"}],
                    {"filename": "demo_pkg-1.0-py3-none-any.whl"}, b"not really a wheel")
    if sys.prefix != sys.base_prefix:
        pytest.skip("the tests run in a virtual environment")
    reply = hub.post("/api/plugins/6/pip-install")
    assert reply.status_code == 400
    assert reply.json()["detail"].startswith("error: externally-managed-environment")
    assert os.path.exists(os.path.join(hub.module.get_cache_dir(), "deploy_wheel_download",
                                       "demo_pkg-1.0-py3-none-any.whl"))


def test_pip_failure_texts(monkeypatch):
    m = hub_module()
    for out, err, text in [("", "", "pip install 失败"), ("only out\n", "", "only out"),
                           ("o", "  broken \n", "broken")]:
        done = types.SimpleNamespace(returncode=1, stdout=out, stderr=err)
        monkeypatch.setattr(m.subprocess, "run", lambda *a, **k: done)
        with pytest.raises(RuntimeError, match=f"^{text}$"):
            m._pip_install_wheel("x.whl")


# --- icons --------------------------------------------------------------------------------

PNG = b"\x89PNG\r\n\x1a\nicon"
LOGO = b"\x89PNG\r\n\x1a\nlogo"


def icon(hub, path):
    reply = hub.get(path)
    assert reply.status_code == 200
    assert reply.headers["cache-control"] == "public, max-age=86400"
    return reply.headers["content-type"], reply.content


def test_icons_are_fetched_once_and_defaults_stay(hub):
    centre = hub.centre
    centre.reply("/static/img/logo.png", body=LOGO, content_type="image/png", auth=False)
    centre.reply("/icons/1.png", body=PNG, content_type="image/png; charset=x", auth=False)
    centre.reply(SOFTWARE + "/2", {"id": 2, "icon_path": " /icons/1.png "})
    assert icon(hub, "/api/icon/1?icon_path=/icons/1.png") == ("image/png", PNG)
    assert icon(hub, "/api/icon/1?icon_path=/other.png") == ("image/png", PNG)
    assert len(centre.seen("/icons/1.png")) == 1
    assert icon(hub, "/api/icon/2?icon_path=%20%20") == ("image/png", PNG)   # blanks: the details
    centre.reply(SOFTWARE + "/3", {"id": 3})
    assert icon(hub, "/api/icon/3") == ("image/png", LOGO)
    assert icon(hub, "/api/icon/3?icon_path=/icons/1.png") == ("image/png", LOGO)
    assert len(centre.seen(SOFTWARE + "/3")) == 1 and len(centre.seen("/static/img/logo.png")) == 1


def test_icons_only_come_from_the_centre_and_only_as_images(hub):
    other = fake.FakeCentre().start()
    try:
        other.reply("/x", body=PNG, content_type="image/png", auth=False)
        hub.centre.reply("/page.png", body=b"<html>", content_type="text/html", auth=False)
        hub.centre.reply(SOFTWARE + "/5", {"id": 5})
        for path in [f"/api/icon/5?icon_path={other.url}/x", "/api/icon/6?icon_path=//127.0.0.1:%d/x" % other.port,
                     "/api/icon/7?icon_path=/page.png"]:
            content_type, data = icon(hub, path)
            assert (content_type, data) == ("image/svg+xml", hub.module._FALLBACK_ICON[0])
        assert other.seen() == []
        assert hub.module._NO_ICON_PACKAGES == {5, 6, 7}
    finally:
        other.stop()


def test_the_built_in_icon_when_the_centre_is_unreachable(hub, monkeypatch):
    monkeypatch.setattr(sys.modules["release_center"], "RELEASE_CENTER_BASE_URL",
                        f"http://127.0.0.1:{fake.free_port()}")
    m = hub.module
    data, content_type = m._FALLBACK_ICON
    assert content_type == "image/svg+xml" and len(data) == 466
    assert data.startswith(b'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48" fill="none"><rect ')
    assert icon(hub, "/api/icon/9") == ("image/svg+xml", data)
    hub.centre.reply("/static/img/logo.png", body=LOGO, content_type="image/png", auth=False)
    monkeypatch.setattr(sys.modules["release_center"], "RELEASE_CENTER_BASE_URL", hub.centre.url)
    assert icon(hub, "/api/icon/10") == ("image/svg+xml", data)
    with pytest.raises(TypeError):
        m._icon_response("text", "image/png")


# --- script package mount into the local file manager -------------------------------------

@pytest.fixture
def local_shelf(hub, monkeypatch):
    """Local mode: the organisation "Local" and its file manager in the fresh home."""
    from solvarin_client.com import connection_mode
    from solvarin_client.utils.local import get_local_store_dir

    monkeypatch.setattr(connection_mode, "_CONNECTION_TYPE", "local", raising=False)
    return os.path.join(get_local_store_dir(), "script_manager", "Local")


def shelf_tree(root):
    found = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        found += [os.path.normpath(os.path.join(rel, n)) for n in files]
    return sorted(found)


def test_a_script_package_is_mounted_into_its_folder(hub, local_shelf):
    data = fake.zip_bytes({"a.txt": "A", "docs/b.md": "B", "docs/.notes": "n", ".DS_Store": "x",
                   "__MACOSX/docs/._b.md": "m"})
    record = package(9, "Scripts", "file_manager_script", file_manager_path=" scripts/tools ")
    script_download(hub.centre, 9, record, [{"id": 1, "target_os": "Windows"}], {"filename": "s.zip"}, data)
    reply = hub.post("/api/plugins/9/mount", json={"organization_id": 1})
    assert reply.status_code == 200, reply.text
    assert reply.json() == {"ok": True, "filename": "s.zip", "organization_id": 1,
                            "mount_path": "scripts/tools", "uploaded_count": 2,
                            "files": ["a.txt", "docs/b.md"]}
    assert shelf_tree(local_shelf) == ["scripts/tools/a.txt", "scripts/tools/docs/b.md"]
    assert hub.get("/api/organizations").json() == {"items": [
        {"organization_id": 1, "organization_name": "Local", "device_count": 0,
         "user_role": "ORG_ADMIN"}], "total": 1}


def test_a_member_past_the_upload_limit_mounts_nothing(hub, local_shelf):
    data = fake.zip_bytes({"a.txt": "A", "big.bin": b"\0" * (4 << 20)})
    record = package(9, "Scripts", "file_manager_script", file_manager_path="scripts/tools")
    script_download(hub.centre, 9, record, [{"id": 1}], {"filename": "s.zip"}, data)
    reply = hub.post("/api/plugins/9/mount", json={"organization_id": 1})
    assert reply.status_code == 400 and reply.json() == {"detail": "文件大小超过限制 (最大 3.0MB)"}
    assert [p for p in shelf_tree(local_shelf) if not p.endswith("/")] == []
