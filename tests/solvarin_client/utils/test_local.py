"""Per-user locations and settings under ~/solvarin_kx."""
import configparser
import os
import stat
import subprocess
import sys
import time

import pytest

from solvarin_client.utils import local


def ini_of(home):
    return home / "solvarin_kx" / "solvarin.ini"


def read_ini(home):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read_string(ini_of(home).read_text(encoding="utf-8"))
    return parser


def test_locations_follow_home_at_every_call(fresh_home, tmp_path, monkeypatch):
    config = fresh_home / "solvarin_kx"
    assert local.get_default_config_dir() == str(config)
    assert config.is_dir()
    assert local.get_plugin_dir() == str(config / "plugins")
    assert not (config / "plugins").exists()
    assert local.get_cache_dir() == str(config / "cache")
    assert (config / "cache").is_dir()

    other = tmp_path / "other"
    other.mkdir()
    monkeypatch.setenv("HOME", str(other))
    assert local.get_default_config_dir() == str(other / "solvarin_kx")
    assert local.get_plugin_dir() == str(other / "solvarin_kx" / "plugins")
    assert local.get_cache_dir() == str(other / "solvarin_kx" / "cache")
    assert local.get_server_addr() == ""


def test_set_cache_dir(fresh_home, tmp_path):
    target = tmp_path / "data" / "cache"
    assert local.set_cache_dir(str(target)) == str(ini_of(fresh_home))
    assert target.is_dir()
    assert local.get_cache_dir() == str(target)
    assert read_ini(fresh_home)["general"]["cache_dir"] == str(target)
    assert stat.S_IMODE(os.stat(ini_of(fresh_home)).st_mode) == 0o644

    # The empty text goes back to the default.
    local.set_cache_dir("")
    assert local.get_cache_dir() == str(fresh_home / "solvarin_kx" / "cache")


@pytest.mark.parametrize("given, stored", [
    ("~/cache", "{home}/cache"),
    ("~/a/../b/", "{home}/b"),
    ("{tmp}/100%/x", "{tmp}/100%/x"),
])
def test_set_cache_dir_stores_the_absolute_expanded_path(fresh_home, tmp_path, given, stored):
    expected = stored.format(home=fresh_home, tmp=tmp_path)
    local.set_cache_dir(given.format(tmp=tmp_path))
    assert local.get_cache_dir() == expected
    assert os.path.isdir(expected)


@pytest.mark.parametrize("given, error", [
    ("relative/cache", "Cache directory must be an absolute path: relative/cache"),
    ("~nosuchuser_x/c", "Cache directory must be an absolute path: ~nosuchuser_x/c"),
    ("/tmp/x\n[general]\nserver_addr = evil", "Cache directory must not contain a line break"),
    ("/tmp/x\r", "Cache directory must not contain a line break"),
    ("/tmp/x ", "Cache directory must not begin or end with white space"),
])
def test_set_cache_dir_refuses(fresh_home, given, error):
    with pytest.raises(ValueError) as err:
        local.set_cache_dir(given)
    assert str(err.value).startswith(error)
    assert not ini_of(fresh_home).exists()


def test_set_cache_dir_reports_a_directory_it_cannot_make(fresh_home, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(OSError):
        local.set_cache_dir(str(blocker / "cache"))
    assert not ini_of(fresh_home).exists()


@pytest.mark.parametrize("addr", ["http://10.0.0.5:8080/api?x=%20", "", "https://a.b/;#c"])
def test_server_addr_round_trip(fresh_home, addr):
    assert local.set_server_addr(addr) == str(ini_of(fresh_home))
    assert local.get_server_addr() == addr


def test_server_addr_with_a_line_break_is_refused(fresh_home):
    with pytest.raises(ValueError, match="Server address must not contain a line break"):
        local.set_server_addr("http://x\nlanguage = cn")
    assert local.get_server_addr() == ""


def test_other_settings_are_kept(fresh_home, tmp_path):
    ini_of(fresh_home).parent.mkdir()
    ini_of(fresh_home).write_text(
        "[general]\nlanguage = cn\n\n[mine]\nkey = %(raw)s\n", encoding="utf-8")
    local.set_server_addr("http://a")
    local.set_cache_dir(str(tmp_path / "c"))
    parser = read_ini(fresh_home)
    assert dict(parser["general"]) == {
        "language": "cn", "server_addr": "http://a", "cache_dir": str(tmp_path / "c")}
    assert parser["mine"]["key"] == "%(raw)s"


def test_a_broken_settings_file_is_not_overwritten(fresh_home):
    ini_of(fresh_home).parent.mkdir()
    ini_of(fresh_home).write_text("no section here\n", encoding="utf-8")
    with pytest.raises(configparser.Error):
        local.set_server_addr("http://a")
    assert ini_of(fresh_home).read_text(encoding="utf-8") == "no section here\n"


def test_default_language(fresh_home, monkeypatch):
    monkeypatch.delenv("SOLVARIN_LANG", raising=False)
    assert local.get_default_language() == ""
    ini_of(fresh_home).parent.mkdir()
    ini_of(fresh_home).write_text("[general]\nlanguage = cn\n", encoding="utf-8")
    assert local.get_default_language() == "cn"
    monkeypatch.setenv("SOLVARIN_LANG", "en")
    assert local.get_default_language() == "en"
    monkeypatch.setenv("SOLVARIN_LANG", "")
    assert local.get_default_language() == "cn"


@pytest.mark.parametrize("call", [local.set_cache_dir, local.set_server_addr])
def test_non_text_is_refused(fresh_home, call):
    with pytest.raises(TypeError):
        call(3)


@pytest.mark.parametrize("content, token", [(None, ""), ("abc123", "abc123"), (" tok\n", "tok")])
def test_user_temp_token_is_read_at_every_call(fresh_home, content, token):
    if content is not None:
        (fresh_home / "solvarin_kx").mkdir()
        (fresh_home / "solvarin_kx" / "user_token").write_text(content, encoding="utf-8")
    assert local.get_user_temp_token() == token


def test_local_store_dir(fresh_home, tmp_path):
    default = fresh_home / "solvarin_kx" / "local_store"
    assert local.get_local_store_dir() == str(default)
    assert default.is_dir()
    ini_of(fresh_home).write_text("[general]\nlocal_store_dir = ~/data/store\n", encoding="utf-8")
    assert local.get_local_store_dir() == str(fresh_home / "data" / "store")
    assert (fresh_home / "data" / "store").is_dir()


def test_fit_cache_dir_is_made_below_the_group_folder(fresh_home):
    path = local.get_fit_cache_dir("g", 1700000000.9, 3)
    assert path == local.get_cache_dir() + "/g/fit/1700000000/3"
    assert os.path.isdir(path)
    assert local.get_fit_cache_dir("g", True, 3.7).endswith("/g/fit/1/3")


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("..", 1, 2), ValueError, "group_name must name one directory (not '..', no '/'): '..'"),
        (("a/b", 1, 2), ValueError, "group_name must name one directory (not '..', no '/'): 'a/b'"),
        (("g", "1", 2), TypeError, "Argument 'create_time' has incorrect type (expected int, got str)"),
        (("g", 1, None), TypeError, "Argument 'exp_id' has incorrect type (expected int, got NoneType)"),
        ((b"g", 1, 2), TypeError, "Argument 'group_name' has incorrect type (expected str, got bytes)"),
    ],
)
def test_fit_cache_dir_refuses_before_making_anything(fresh_home, args, error, text):
    before = sorted(os.listdir(local.get_cache_dir()))
    with pytest.raises(error) as caught:
        local.get_fit_cache_dir(*args)
    assert str(caught.value) == text
    assert sorted(os.listdir(local.get_cache_dir())) == before


def rewrite_keeping_size_and_mtime(path, old, new):
    assert len(old) == len(new)
    before = os.stat(path)
    path.write_text(path.read_text(encoding="utf-8").replace(old, new), encoding="utf-8")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def test_settings_kept_between_calls_follow_every_change(tmp_path, monkeypatch):
    # The getters keep what they read while the file is unchanged; a file left alone for two
    # seconds is kept, so every change below hits a kept value.
    homes = {name: tmp_path / name for name in ("hand", "process", "token", "store")}
    for home in homes.values():
        (home / "solvarin_kx").mkdir(parents=True)
        ini_of(home).write_text(
            f"[general]\nserver_addr = http://one:1\nlocal_store_dir = {home}/data\n",
            encoding="utf-8")
    (homes["token"] / "solvarin_kx" / "user_token").write_text("first", encoding="utf-8")
    time.sleep(2.1)

    def read(home):
        monkeypatch.setenv("HOME", str(home))
        return (local.get_server_addr(), local.get_user_temp_token(), local.get_local_store_dir())

    for _ in range(2):
        for home in homes.values():
            assert read(home) == ("http://one:1", "first" if home == homes["token"] else "",
                                  f"{home}/data")

    rewrite_keeping_size_and_mtime(ini_of(homes["hand"]), "http://one:1", "http://two:2")
    subprocess.run([sys.executable, "-c", "import sys, pathlib; p = pathlib.Path(sys.argv[1]); "
                    "p.write_text(p.read_text().replace('one:1', 'six:6'))",
                    str(ini_of(homes["process"]))], check=True, timeout=60)
    rewrite_keeping_size_and_mtime(homes["token"] / "solvarin_kx" / "user_token", "first", "again")
    os.rmdir(homes["store"] / "data")

    assert read(homes["hand"])[0] == "http://two:2"
    assert read(homes["process"])[0] == "http://six:6"
    assert read(homes["token"])[1] == "again"
    assert read(homes["store"])[2] == f"{homes['store']}/data"
    assert (homes["store"] / "data").is_dir()


def test_a_rewrite_right_after_a_read_is_seen(fresh_home):
    # Same size, same moment: the file's time stamp cannot tell the two versions apart.
    ini_of(fresh_home).parent.mkdir()
    for addr in ("http://a:1", "http://b:2", "http://c:3"):
        ini_of(fresh_home).write_text(f"[general]\nserver_addr = {addr}\n", encoding="utf-8")
        assert local.get_server_addr() == addr
        assert local.get_server_addr() == addr
