"""The distribution-centre client against a distribution centre of our own on 127.0.0.1."""
import configparser
import importlib
import os
import socket
import stat
from pathlib import Path

import pytest
import requests

import fake_centre as fake

MODULE = "solvarin_client.plugin.built_in.builtin_solvarin_plugin_center.plugin_center_utility.release_center"
TOKEN = fake.DEFAULT_TOKEN
SECTION = "builtin_solvarin_plugin_center"
SOFTWARE = "/api/open/v1/software"


@pytest.fixture
def rc(fresh_home):
    return importlib.import_module(MODULE)


@pytest.fixture
def config_dir(rc):
    return Path(rc.get_default_config_dir())


@pytest.fixture
def settings(config_dir):
    return config_dir / "builtin_solvarin_plugin_center.ini"


@pytest.fixture
def legacy(config_dir):
    return config_dir / "solvarin.ini"


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def raised(fn, *args, **kwargs):
    with pytest.raises(RuntimeError) as info:
        fn(*args, **kwargs)
    return info.value


# --- settings file and token store -------------------------------------------------------

def test_without_files_no_token_and_certificates_checked(rc, settings, legacy):
    assert rc.get_token_config() == (rc.RELEASE_CENTER_BASE_URL, None)
    assert rc.get_ssl_verify() is True
    assert not settings.exists() and not legacy.exists()


@pytest.mark.parametrize("text, verify", [
    *[(f"[{SECTION}]\ninsecure_ssl = {word}\n", False) for word in ("1", "TRUE", "Yes", "oN")],
    (f"[{SECTION}]\ninsecure_ssl =  true  \n", False),
    *[(f"[{SECTION}]\ninsecure_ssl = {word}\n", True)
      for word in ("0", "no", "false", "y", "enabled", "")],
    (f"[{SECTION}]\napi_token = x\n", True),
    ("[DEFAULT]\ninsecure_ssl = on\n", True),                       # no section: no effect
    (f"[DEFAULT]\ninsecure_ssl = on\n[{SECTION}]\n", False),         # DEFAULT lends it
    ("[Builtin_Solvarin_Plugin_Center]\ninsecure_ssl = 1\n", True),  # section names exact
    (f"[{SECTION}]\nINSECURE_SSL = 1\n", False),                      # key names folded
])
def test_certificate_switch(rc, settings, text, verify):
    settings.write_text(text, encoding="utf-8")
    assert rc.get_ssl_verify() is verify


def test_token_stored_owner_only(rc, settings):
    rc.set_token_config(" slvr_abcdefgh1234 ")
    assert settings.read_text(encoding="utf-8") == f"[{SECTION}]\napi_token = slvr_abcdefgh1234\n\n"
    assert mode_of(settings) == 0o600
    assert rc.get_token_config() == (rc.RELEASE_CENTER_BASE_URL, "slvr_abcdefgh1234")


def test_saving_keeps_other_settings_and_tightens_mode(rc, settings):
    settings.write_text(f"[other]\n# a note\nKey = v\n[{SECTION}]\nInsecure_SSL = true\n"
                        "api_token = old\n", encoding="utf-8")
    settings.chmod(0o644)
    rc.set_token_config("new%token")   # no interpolation: "%" is literal
    assert settings.read_text(encoding="utf-8") == (
        f"[other]\nkey = v\n\n[{SECTION}]\ninsecure_ssl = true\napi_token = new%token\n\n")
    assert mode_of(settings) == 0o600
    assert rc.get_token_config()[1] == "new%token" and rc.get_ssl_verify() is False
    assert os.listdir(settings.parent) == [settings.name]   # no temporary left behind


@pytest.mark.parametrize("token", ["", "   ", None])
def test_saving_an_empty_token_clears_it(rc, settings, token):
    rc.set_token_config("slvr_abcdefgh1234")
    rc.set_token_config(token)
    assert settings.read_text(encoding="utf-8") == f"[{SECTION}]\napi_token = \n\n"
    assert rc.get_token_config()[1] is None


def test_legacy_token_moves_over(rc, settings, legacy):
    legacy.write_text("[deploy_plugin_center]\napi_token = abcd1234efgh\n", encoding="utf-8")
    assert rc.get_token_config() == (rc.RELEASE_CENTER_BASE_URL, "abcd1234efgh")
    assert mode_of(settings) == 0o600
    assert settings.read_text(encoding="utf-8") == f"[{SECTION}]\napi_token = abcd1234efgh\n\n"
    assert legacy.read_text(encoding="utf-8") == ""
    assert rc.get_token_config()[1] == "abcd1234efgh"   # now from the settings file


@pytest.mark.parametrize("before, token, after", [
    # The plugin centre's own section is searched first; both entries go.
    (f"[{SECTION}]\napi_token = first\n[deploy_plugin_center]\napi_token = second\n"
     "[general]\nlanguage = en\n", "first", "[general]\nlanguage = en\n\n"),
    # A section with further keys stays, with them.
    ("[deploy_plugin_center]\napi_token = t0k3n\nmirror = x\n", "t0k3n",
     "[deploy_plugin_center]\nmirror = x\n\n"),
    # A blank token is none: the next section gives it.
    (f"[{SECTION}]\napi_token =   \n[deploy_plugin_center]\napi_token = second\n", "second", ""),
])
def test_legacy_search_and_clean_up(rc, legacy, before, token, after):
    legacy.write_text(before, encoding="utf-8")
    legacy.chmod(0o640)
    assert rc.get_token_config()[1] == token
    assert legacy.read_text(encoding="utf-8") == after
    assert mode_of(legacy) == 0o640   # the general settings file keeps its mode


def test_blank_stored_token_lets_the_legacy_one_in(rc, settings, legacy):
    settings.write_text(f"[{SECTION}]\napi_token =  \ninsecure_ssl = yes\n", encoding="utf-8")
    legacy.write_text("[deploy_plugin_center]\napi_token = old\n", encoding="utf-8")
    assert rc.get_token_config()[1] == "old"
    assert settings.read_text(encoding="utf-8") == (
        f"[{SECTION}]\napi_token = old\ninsecure_ssl = yes\n\n")


def test_legacy_file_without_token_sections_is_never_rewritten(rc, legacy):
    text = "[general]\n# keep me\nlanguage = en\n"
    legacy.write_text(text, encoding="utf-8")
    before = os.stat(legacy)
    assert rc.get_token_config()[1] is None
    rc.set_token_config("slvr_abcdefgh1234")
    assert legacy.read_text(encoding="utf-8") == text
    assert os.stat(legacy).st_ino == before.st_ino


def test_empty_legacy_section_goes_at_the_next_save(rc, legacy):
    legacy.write_text("[general]\na = 1\n[deploy_plugin_center]\n", encoding="utf-8")
    assert rc.get_token_config()[1] is None
    assert "deploy_plugin_center" in legacy.read_text(encoding="utf-8")
    rc.set_token_config("slvr_abcdefgh1234")
    assert legacy.read_text(encoding="utf-8") == "[general]\na = 1\n\n"


def test_legacy_file_in_the_platform_encoding_is_written_back_in_utf8(rc, legacy, monkeypatch):
    import locale
    monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: "latin-1")
    legacy.write_bytes("[general]\nname = café\n[deploy_plugin_center]\napi_token = tok\n"
                       .encode("latin-1"))
    assert rc.get_token_config()[1] == "tok"
    assert legacy.read_bytes().decode("utf-8") == "[general]\nname = café\n\n"


def test_unreadable_files_fail_and_nothing_is_rewritten(rc, settings, legacy):
    broken = "[deploy_plugin_center]\napi_token = a\n[deploy_plugin_center]\n"
    legacy.write_text(broken, encoding="utf-8")
    with pytest.raises(configparser.DuplicateSectionError):
        rc.get_token_config()
    assert not settings.exists() and legacy.read_text(encoding="utf-8") == broken
    # Once a token is stored, the legacy file is not read any more.
    settings.write_text(f"[{SECTION}]\napi_token = mine\n", encoding="utf-8")
    assert rc.get_token_config()[1] == "mine"
    # A byte-order mark is no part of a section header.
    settings.write_bytes(b"\xef\xbb\xbf" + f"[{SECTION}]\napi_token = x\n".encode())
    with pytest.raises(configparser.MissingSectionHeaderError):
        rc.get_token_config()


@pytest.mark.parametrize("token, masked", [
    (None, ""), ("   ", ""), ("ab", "****"), ("12345678", "****"),
    ("123456789", "1234****6789"), ("  slvr_abcdefgh1234 ", "slvr****1234"),
    ("令牌令牌令牌令牌令牌", "令牌令牌****令牌令牌"),   # characters, not bytes
])
def test_mask(rc, token, masked):
    assert rc.mask_api_token(token) == masked


# --- HTTP layer ----------------------------------------------------------------------------

@pytest.mark.parametrize("base, path, url", [
    ("http://h", "/api/x", "http://h/api/x"),
    ("http://h/", "api/x", "http://h/api/x"),
    ("http://h///", "///api/x", "http://h/api/x"),
    ("http://h/mirror", "/static/img/logo.png", "http://h/mirror/static/img/logo.png"),
    ("http://h/mirror/", "http://other:81/i.png", "http://other:81/i.png"),
])
def test_url(rc, base, path, url):
    assert rc._url(base, path) == url


def test_credentials(rc, monkeypatch):
    monkeypatch.setattr(rc, "RELEASE_CENTER_BASE_URL", "https://default.test")
    assert raised(rc._resolve_credentials).args == ("未配置分发中心 API 令牌",)
    rc.set_token_config("slvr_stored")
    assert rc._resolve_credentials() == ("https://default.test", "slvr_stored")
    assert rc._resolve_credentials("  http://h/x//  ", " tok ") == ("http://h/x", "tok")
    assert rc._resolve_credentials("", None) == ("https://default.test", "slvr_stored")
    for given in ("", "   "):   # a given token wins, even an empty one
        assert str(raised(rc._resolve_credentials, api_token=given)) == "未配置分发中心 API 令牌"
    assert rc._headers(" t ") == {"Authorization": "Bearer t"}


def test_one_session_without_environment(rc, fake_centre, monkeypatch):
    session = rc._deploy_http_session()
    assert rc._deploy_http_session() is session and session.trust_env is False
    retry = session.get_adapter("https://x").max_retries
    assert (retry.total, retry.backoff_factor, list(retry.status_forcelist)) == (
        2, 0.3, [502, 503, 504])
    # Proxy settings of the environment are not taken.
    monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{fake.free_port()}")
    fake_centre.reply("/api/open/v1/me", {"username": "alice"})
    assert rc.verify_deploy_token(TOKEN, base_url=fake_centre.url) == {"username": "alice"}


def _other(status):
    return f"请求分发中心失败（HTTP {status}）："


@pytest.mark.parametrize("status, body, expected", [
    (401, {"detail": "bad"}, "API 令牌无效或已过期：bad。请使用分发中心「我的主页 → API 令牌」"
                             "生成的个人令牌（slvr_ 前缀）。"),
    (401, {"detail": None}, "API 令牌无效或已过期：未登录或令牌无效。请使用分发中心「我的主页 → API 令牌」"
                            "生成的个人令牌（slvr_ 前缀）。"),
    (403, b"", "当前令牌无权访问分发中心：无权限"),
    (403, {"message": "read only"}, "当前令牌无权访问分发中心：read only"),
    (404, {"detail": "secret"}, "目标分发中心 {B} 未提供开放 API（/api/open/v1/software）。"
                                "请确认服务端已部署支持 /api/open/v1 的分发中心服务端版本。"),
    (500, {"message": ""}, "分发中心服务端异常（HTTP 500）：服务端错误"),
    (501, {"detail": "boom"}, "分发中心服务端异常（HTTP 501）：boom"),
    (418, b"", _other(418) + "HTTP 418"),
    (422, {"detail": [{"loc": ["body", "name"], "msg": "bad"}, {"msg": "other"}]},
     _other(422) + "body.name: bad; other"),
    (400, {"detail": None, "message": "m"}, _other(400) + "HTTP 400"),   # "detail" first
    (400, {"detail": ["x", "y"]}, _other(400) + "x; y"),
    (400, {"detail": [{"code": 1}, {"msg": "", "message": "alt"}]}, _other(400) + "{'code': 1}; alt"),
    (400, {"detail": {"code": 7}}, _other(400) + "{'code': 7}"),
    (400, b'["a", "b"]', _other(400) + '["a", "b"]'),                     # not an object
    (400, b"plain words", _other(400) + "plain words"),
    (409, {"other": 1}, _other(409) + '{"other": 1}'),                    # the body's text
])
def test_error_status_reports(rc, fake_centre, status, body, expected):
    raw = body if isinstance(body, bytes) else None
    fake_centre.reply(SOFTWARE, None if raw is not None else body, body=raw, status=status)
    error = raised(rc.list_deploy_plugins, base_url=fake_centre.url, api_token=TOKEN)
    assert str(error) == expected.replace("{B}", fake_centre.url)
    assert error.__cause__ is None and error.__context__ is None


def test_retried_statuses(rc, fake_centre):
    fake_centre.reply(SOFTWARE, {"items": [], "total": 0})
    fake_centre.reply(SOFTWARE, status=503, once=True)
    fake_centre.reply(SOFTWARE, status=502, once=True)
    assert rc.list_deploy_plugins(base_url=fake_centre.url, api_token=TOKEN) == {
        "items": [], "total": 0}
    assert len(fake_centre.seen(SOFTWARE)) == 3
    fake_centre.reset()
    fake_centre.reply(SOFTWARE, status=504)
    error = raised(rc.list_deploy_plugins, base_url=fake_centre.url, api_token=TOKEN)
    assert str(error).startswith(f"无法连接目标分发中心 {fake_centre.url}：")
    assert isinstance(error.__cause__, requests.exceptions.RetryError)
    assert len(fake_centre.seen(SOFTWARE)) == 3


@pytest.fixture
def silent_port():
    """A port that accepts connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield listener.getsockname()[1]


def test_connection_failures(rc, silent_port, monkeypatch):
    for base in (f"http://127.0.0.1:{fake.free_port()}", f"http://127.0.0.1:{silent_port}"):
        monkeypatch.setattr(rc, "_REQUEST_TIMEOUT", 0.2)
        error = raised(rc.verify_deploy_token, TOKEN, base_url=base + "/")
        # The message names the address as the call used it; read time-outs are retried and
        # end as connection failures.
        assert str(error) == f"无法连接目标分发中心 {base}，请检查网络、DNS、防火墙或代理设置。"
        assert isinstance(error.__cause__, requests.exceptions.ConnectionError)


class _FailingSession:
    def __init__(self, error):
        self.error = error

    def request(self, *args, **kwargs):
        raise self.error


_X = requests.exceptions


@pytest.mark.parametrize("error, expected", [
    (_X.SSLError("bad cert"), "无法安全连接目标分发中心 B（TLS 证书校验失败）。若使用自签名证书，可在 "
                              "builtin_solvarin_plugin_center.ini [builtin_solvarin_plugin_center] "
                              "下设置 insecure_ssl=true。"),
    (_X.ProxyError("no proxy"), "无法连接目标分发中心 B（代理不可用）。"),
    (_X.ConnectTimeout("slow"), "无法连接目标分发中心 B，请检查网络、DNS、防火墙或代理设置。"),
    (_X.ReadTimeout("late"), "连接目标分发中心 B 超时，请稍后重试。"),
    (_X.InvalidURL("odd url"), "无法连接目标分发中心 B：odd url"),
])
def test_transport_failure_rows(rc, monkeypatch, error, expected):
    monkeypatch.setattr(rc, "_deploy_session", _FailingSession(error))
    failure = raised(rc._request, "GET", "B", TOKEN, "/api/open/v1/me")
    assert str(failure) == expected and failure.__cause__ is error


def test_other_failures_pass_unchanged(rc, monkeypatch):
    error = KeyError("not the transport's")
    monkeypatch.setattr(rc, "_deploy_session", _FailingSession(error))
    with pytest.raises(KeyError) as info:
        rc._request("GET", "B", TOKEN, "/api/open/v1/me")
    assert info.value is error


def test_self_signed_certificate(rc, fake_centre_tls, settings):
    fake_centre_tls.reply("/api/open/v1/me", {"username": "alice"})
    error = raised(rc.verify_deploy_token, TOKEN, base_url=fake_centre_tls.url)
    assert str(error) == (
        f"无法安全连接目标分发中心 {fake_centre_tls.url}（TLS 证书校验失败）。若使用自签名证书，"
        "可在 builtin_solvarin_plugin_center.ini [builtin_solvarin_plugin_center] 下设置 "
        "insecure_ssl=true。")
    assert isinstance(error.__cause__, requests.exceptions.SSLError)
    session = rc._deploy_http_session()
    settings.write_text(f"[{SECTION}]\ninsecure_ssl = true\n", encoding="utf-8")
    with pytest.warns(Warning):   # urllib3 warns of an unverified request
        assert rc.verify_deploy_token(TOKEN, base_url=fake_centre_tls.url) == {"username": "alice"}
    assert rc._deploy_http_session() is session


def test_success_replies(rc, fake_centre):
    fake_centre.reply(SOFTWARE, status=204)
    fake_centre.reply(SOFTWARE + "/7", status=204)
    fake_centre.reply(SOFTWARE + "/7/versions", status=204)
    fake_centre.reply(SOFTWARE + "/8", [1, 2])
    fake_centre.reply(SOFTWARE + "/8/versions", {"items": [{"id": 1}]})
    fake_centre.reply(SOFTWARE + "/9", body=b"<html>", content_type="text/html")
    kw = {"base_url": fake_centre.url, "api_token": TOKEN}
    assert rc.list_deploy_plugins(**kw) is None
    assert rc.get_deploy_package_detail(7, **kw) is None
    for call in (lambda: rc.list_deploy_plugin_versions(7, **kw),
                 lambda: rc.list_deploy_plugin_versions(8, **kw),
                 lambda: rc.get_deploy_package_detail(8, **kw)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(requests.exceptions.JSONDecodeError):
        rc.get_deploy_package_detail(9, **kw)


# --- open-API operations ----------------------------------------------------------------

def test_catalogue_requests(rc, fake_centre):
    rc.set_token_config(TOKEN)
    page = {"items": [{"id": 7, "name": "Demo Plugin"}], "total": 1}
    fake_centre.reply(SOFTWARE, page)
    fake_centre.reply(SOFTWARE + "/7", {"id": 7})
    fake_centre.reply(SOFTWARE + "/7/versions", [{"id": 3}, {"id": 2}])
    fake_centre.reply(SOFTWARE + "/7/versions/3/download", {"url": "http://x/p1.zip"})
    base = fake_centre.url + "/ "
    assert rc.list_deploy_plugins(base_url=base) == page
    assert rc.list_deploy_plugins(keyword="demo", page=2.0, page_size=True, base_url=base) == page
    assert rc.get_deploy_package_detail(7.9, base_url=base) == {"id": 7}
    assert rc.list_deploy_plugin_versions(7, base_url=base) == [{"id": 3}, {"id": 2}]
    assert rc.get_deploy_plugin_download_link(7, 3, base_url=base) == {"url": "http://x/p1.zip"}
    seen = fake_centre.seen()
    assert [(r.method, r.path) for r in seen] == [("GET", SOFTWARE)] * 2 + [
        ("GET", SOFTWARE + "/7"), ("GET", SOFTWARE + "/7/versions"),
        ("GET", SOFTWARE + "/7/versions/3/download")]
    assert seen[0].query == [("keyword", ""), ("page", "1"), ("page_size", "100")]
    assert seen[1].query == [("keyword", "demo"), ("page", "2"), ("page_size", "1")]
    assert {r.authorization for r in seen} == {f"Bearer {TOKEN}"}


def test_default_address_is_read_per_call(rc, fake_centre, monkeypatch):
    monkeypatch.setattr(rc, "RELEASE_CENTER_BASE_URL", fake_centre.url)
    fake_centre.reply(SOFTWARE + "/7", {"id": 7})
    assert rc.get_deploy_package_detail(7, base_url="", api_token=TOKEN) == {"id": 7}
    assert rc.get_token_config()[0] == fake_centre.url


def test_given_token_wins_and_the_check_uses_its_own(rc, fake_centre):
    rc.set_token_config("slvr_stored_token")
    fake_centre.tokens = {"slvr_given_token"}
    fake_centre.reply("/api/open/v1/me", {"username": "bob"})
    fake_centre.reply(SOFTWARE + "/1", {"id": 1})
    assert rc.get_deploy_package_detail(1, base_url=fake_centre.url,
                                        api_token=" slvr_given_token ") == {"id": 1}
    assert rc.verify_deploy_token("slvr_given_token", base_url=fake_centre.url) == {
        "username": "bob"}
    error = raised(rc.verify_deploy_token, "", base_url=fake_centre.url)
    assert str(error).startswith("API 令牌无效或已过期：")
    assert fake_centre.seen()[-1].authorization == "Bearer "


CATALOGUE_CALLS = [
    lambda rc, **kw: rc.list_deploy_plugins(**kw),
    lambda rc, **kw: rc.get_deploy_package_detail(7, **kw),
    lambda rc, **kw: rc.list_deploy_plugin_versions(7, **kw),
    lambda rc, **kw: rc.get_deploy_plugin_download_link(7, 3, **kw),
]


@pytest.mark.parametrize("call", CATALOGUE_CALLS)
@pytest.mark.parametrize("stored, given", [(None, None), (TOKEN, ""), (TOKEN, "  ")])
def test_no_token_sends_nothing(rc, fake_centre, call, stored, given):
    if stored:
        rc.set_token_config(stored)
    error = raised(call, rc, base_url=fake_centre.url, api_token=given)
    assert str(error) == "未配置分发中心 API 令牌"
    assert fake_centre.requests == []


@pytest.mark.parametrize("call", [
    lambda rc, url: rc.list_deploy_plugins(page="2", base_url=url),
    lambda rc, url: rc.list_deploy_plugins(keyword=None, base_url=url),
    lambda rc, url: rc.get_deploy_package_detail("7", base_url=url),
    lambda rc, url: rc.get_deploy_plugin_download_link(7, None, base_url=url),
    lambda rc, url: rc.list_deploy_plugin_versions(7, base_url=url.encode()),
    lambda rc, url: rc.verify_deploy_token(None, base_url=url),
    lambda rc, url: rc.fetch_deploy_icon_bytes(b"/i.png", base_url=url),
    lambda rc, url: rc.download_deploy_plugin_file(url + "/f", 5),
    lambda rc, url: rc._request("GET", url, TOKEN, SOFTWARE, params=[("page", 1)]),
    lambda rc, url: rc.get_deploy_package_detail(7, url),    # keyword only
])
def test_wrong_arguments_send_nothing(rc, fake_centre, call):
    rc.set_token_config(TOKEN)
    with pytest.raises(TypeError):
        call(rc, fake_centre.url)
    assert fake_centre.requests == []


def test_argument_type_error_names_the_argument(rc):
    with pytest.raises(TypeError, match=r"'page' has incorrect type \(expected int, got str\)"):
        rc.list_deploy_plugins(page="2")


# --- icons and downloads ----------------------------------------------------------------

def test_icons(rc, fake_centre):
    rc.set_token_config(TOKEN)
    fake_centre.reply("/mirror" + rc.DEFAULT_DEPLOY_ICON_PATH, body=b"\x89PNG1", auth=False)
    fake_centre.reply("/i.svg", body=b"<svg/>", content_type="image/svg+xml; charset=utf-8",
                      auth=False)
    fake_centre.reply("/gone.png", status=404, auth=False)
    assert rc.fetch_deploy_icon_bytes(rc.DEFAULT_DEPLOY_ICON_PATH,
                                      base_url=fake_centre.url + "/mirror/") == (
        b"\x89PNG1", "image/png")
    with fake.FakeCentre() as other:
        other.reply("/x/i.png", body=b"other", content_type="image/gif", auth=False)
        assert rc.fetch_deploy_icon_bytes(other.url + "/x/i.png", base_url=fake_centre.url) == (
            b"other", "image/gif")
        assert other.seen()[0].authorization is None
    assert rc.fetch_deploy_icon_bytes("i.svg", base_url=fake_centre.url) == (
        b"<svg/>", "image/svg+xml")
    assert str(raised(rc.fetch_deploy_icon_bytes, "/gone.png", base_url=fake_centre.url)) == (
        "图标下载失败（HTTP 404）")
    assert {r.authorization for r in fake_centre.seen()} == {None}
    with pytest.raises(requests.exceptions.ConnectionError):   # passed on as raised
        rc.fetch_deploy_icon_bytes("/i.png", base_url=f"http://127.0.0.1:{fake.free_port()}")


def test_download_streams_the_exact_bytes(rc, fake_centre, tmp_path, monkeypatch):
    rc.set_token_config(TOKEN)
    data = os.urandom(2 * 1048576 + 12345)
    fake_centre.file("/files/p1.zip", data)
    fake_centre.file("/files/empty.zip", b"")
    monkeypatch.chdir(tmp_path)
    path = rc.download_deploy_plugin_file(fake_centre.url + "/files/p1.zip", "new/./x/../p1.zip")
    assert path == str(tmp_path / "new" / "p1.zip")
    assert Path(path).read_bytes() == data
    empty = rc.download_deploy_plugin_file(url=fake_centre.url + "/files/empty.zip",
                                           output_path=str(tmp_path / "e.zip"))
    assert Path(empty).read_bytes() == b""
    assert {r.authorization for r in fake_centre.seen()} == {None}


def test_download_refused_leaves_files_alone(rc, fake_centre, tmp_path):
    fake_centre.reply("/files/p1.zip", status=403, auth=False)
    kept = tmp_path / "kept.zip"
    kept.write_bytes(b"old")
    for target in (kept, tmp_path / "fresh.zip"):
        error = raised(rc.download_deploy_plugin_file, fake_centre.url + "/files/p1.zip",
                       str(target))
        assert str(error) == "下载插件包失败（HTTP 403）"
    assert kept.read_bytes() == b"old" and not (tmp_path / "fresh.zip").exists()


def test_download_transport_failures(rc, fake_centre, tmp_path):
    target = str(tmp_path / "p.zip")
    error = raised(rc.download_deploy_plugin_file, f"http://127.0.0.1:{fake.free_port()}/p.zip",
                   target)
    assert str(error).startswith("下载插件包时无法连接目标地址：")
    assert isinstance(error.__cause__, requests.exceptions.ConnectionError)

    fake_centre.file("/broken.zip", b"0123456789", break_after=4)
    error = raised(rc.download_deploy_plugin_file, fake_centre.url + "/broken.zip", target)
    assert str(error).startswith("下载插件包失败：")
    assert isinstance(error.__cause__, requests.exceptions.ChunkedEncodingError)
    assert Path(target).read_bytes() == b"0123"   # written in place, left as it is

    fake_centre.file("/busy.zip", b"", status=503)
    error = raised(rc.download_deploy_plugin_file, fake_centre.url + "/busy.zip", target)
    assert str(error).startswith("下载插件包失败：")
    assert isinstance(error.__cause__, requests.exceptions.RetryError)

    error = raised(rc.download_deploy_plugin_file, "no-scheme/p.zip", target)
    assert str(error).startswith("下载插件包失败：")


# --- module ---------------------------------------------------------------------------------

def test_base_address_from_environment_and_bare_import(run_snippet, build_dir):
    folder = build_dir / "python" / Path(*MODULE.split(".")[:-1])
    code = f"""
        import sys
        sys.path.insert(0, {str(folder)!r})
        import release_center
        from {MODULE.rsplit('.', 1)[0]} import release_center as full
        assert release_center is not full and release_center.__name__ == "release_center"
        print(release_center.RELEASE_CENTER_BASE_URL, full.RELEASE_CENTER_BASE_URL)
        print(release_center.get_token_config()[0], release_center.mask_api_token("x" * 9))
    """
    out = run_snippet(code, env={"SOLVARIN_RELEASE_CENTER_URL": "http://127.0.0.1:9"}).stdout
    assert out.split() == ["http://127.0.0.1:9"] * 3 + ["xxxx****xxxx"]
    out = run_snippet(code, env={"SOLVARIN_RELEASE_CENTER_URL": ""}).stdout
    assert out.split() == ["https://hub.solvarin.example"] * 3 + ["xxxx****xxxx"]
