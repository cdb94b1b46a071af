"""Connection mode: ~/solvarin_kx/server.ini and the per-process cache."""
import configparser
import os

import pytest

from solvarin_client.com import connection_mode as cm

ERROR = "connection_type 必须为 local 或 server"


@pytest.fixture
def ini(fresh_home, set_mode):
    set_mode(None)
    return fresh_home / "solvarin_kx" / "server.ini"


def write(ini, text):
    ini.parent.mkdir(parents=True, exist_ok=True)
    ini.write_text(text, encoding="utf-8")


def test_first_use_writes_server(ini, capsys):
    assert cm._server_ini_path() == str(ini)
    assert cm.get_connection_type() == "server"
    assert ini.read_bytes() == b"[DEFAULT]\nconnection_type = server\n\n"
    assert cm._CONNECTION_TYPE == "server"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("text, mode, rewritten", [
    ("[DEFAULT]\nconnection_type = local\n", "local", False),
    ("[DEFAULT]\n  Connection_Type :   local  \n", "local", False),
    ("[DEFAULT]\nconnection_type = server\n", "server", False),
    ("[DEFAULT]\nconnection_type = Local\n", "server", True),
    ("[DEFAULT]\nconnection_type = LOCAL\n", "server", True),
    ("[DEFAULT]\nconnection_type =\n", "server", True),
    ("[DEFAULT]\nconnection_type = cloud\n", "server", True),
    ("[server]\nconnection_type = local\n", "server", True),
    ("[default]\nconnection_type = local\n", "server", True),
])
def test_stored_values(ini, text, mode, rewritten):
    write(ini, text)
    assert cm.get_connection_type() == mode
    after = ini.read_text(encoding="utf-8")
    if not rewritten:
        assert after == text
    else:
        parser = configparser.ConfigParser(interpolation=None)
        parser.read_string(after)
        assert parser.defaults()["connection_type"] == "server"
        assert after.startswith("[DEFAULT]\nconnection_type = server\n\n")


def test_a_malformed_file_keeps_raising_and_is_kept(ini, set_mode):
    text = "connection_type = local\n[DEFAULT]\n"
    write(ini, text)
    for _ in range(2):
        with pytest.raises(configparser.MissingSectionHeaderError):
            cm.get_connection_type()
    with pytest.raises(configparser.MissingSectionHeaderError):
        cm.set_connection_type("local")
    assert cm._CONNECTION_TYPE is None
    assert ini.read_text(encoding="utf-8") == text


def test_a_file_that_is_not_utf8(ini):
    ini.parent.mkdir(parents=True)
    ini.write_bytes(b"[DEFAULT]\nconnection_type = local\n[x]\nname = caf\xe9\n")
    import locale
    if locale.getpreferredencoding(False).lower().replace("-", "") == "utf8":
        with pytest.raises(UnicodeDecodeError):
            cm.get_connection_type()
    else:
        assert cm.get_connection_type() == "local"


def test_set_keeps_other_sections(ini, capsys):
    write(ini, "# note\n[DEFAULT]\nConnection_Type = server\nOther = 100%\n"
               "[tool]\nPath = /a/%(b)s\nlines = one\n  two\n")
    cm.set_connection_type("local")
    assert capsys.readouterr().out == "[solvarin_client] connection_type: server -> local\n"
    assert ini.read_text(encoding="utf-8") == (
        "[DEFAULT]\nconnection_type = local\nother = 100%\n\n"
        "[tool]\npath = /a/%(b)s\nlines = one\n\ttwo\n\n")
    assert cm.get_connection_type() == "local"


def test_set_from_a_fresh_home_and_the_router_sees_local_calls(ini, local_router, set_mode,
                                                               capsys):
    from solvarin_client.com import organization
    set_mode(None)
    local_router.script("/org/get_org_list", {"status": "ok", "data": {"organizations": []}})
    cm.set_connection_type("local")
    assert capsys.readouterr().out == "[solvarin_client] connection_type: server -> local\n"
    assert ini.read_bytes() == b"[DEFAULT]\nconnection_type = local\n\n"
    assert organization.get_org_list() == {"organizations": []}
    assert local_router.calls == [("/org/get_org_list", None)]


def test_set_to_the_current_mode_prints_nothing_and_rewrites(ini, capsys):
    write(ini, "[DEFAULT]\n# comment\nconnection_type = server\n")
    cm.set_connection_type(ctype="server")
    assert capsys.readouterr().out == ""
    assert ini.read_bytes() == b"[DEFAULT]\nconnection_type = server\n\n"


@pytest.mark.parametrize("value, error", [
    ("Local", ValueError), (" local", ValueError), ("cloud", ValueError), ("", ValueError),
    (None, TypeError), (1, TypeError), (b"local", TypeError),
])
def test_refused_values_change_nothing(ini, capsys, value, error):
    write(ini, "[DEFAULT]\nconnection_type = server\n")
    with pytest.raises(error) as err:
        cm.set_connection_type(value)
    if error is ValueError:
        assert str(err.value) == ERROR
    else:
        assert "ctype" in str(err.value)
    assert cm._CONNECTION_TYPE is None
    assert ini.read_text(encoding="utf-8") == "[DEFAULT]\nconnection_type = server\n"
    assert capsys.readouterr().out == ""


def test_a_failed_save_leaves_the_mode(ini, monkeypatch, capsys):
    assert cm.get_connection_type() == "server"

    def broken(cfg):
        raise PermissionError(13, "Permission denied", str(ini))

    monkeypatch.setattr(cm, "_write_server_ini", broken)
    with pytest.raises(PermissionError):
        cm.set_connection_type("local")
    assert cm.get_connection_type() == "server"
    assert capsys.readouterr().out == ""
    assert ini.read_bytes() == b"[DEFAULT]\nconnection_type = server\n\n"


def test_the_cache_lasts_until_cleared(ini):
    assert cm.get_connection_type() == "server"
    write(ini, "[DEFAULT]\nconnection_type = local\n")
    assert cm.get_connection_type() == "server"
    cm.clear_connection()
    assert cm._CONNECTION_TYPE is None
    assert cm.get_connection_type() == "local"


def test_the_write_goes_through_a_temporary_sibling(ini, monkeypatch):
    # A reader never sees a half-written file: the target is replaced, not truncated.
    write(ini, "[DEFAULT]\nconnection_type = server\n")
    before = os.stat(ini).st_ino
    cm.set_connection_type("local")
    assert os.stat(ini).st_ino != before
    assert sorted(os.listdir(ini.parent)) == ["server.ini"]


def test_the_rewrite_keeps_the_permission_bits(ini):
    write(ini, "[DEFAULT]\nconnection_type = server\n")
    os.chmod(ini, 0o600)
    cm.set_connection_type("local")
    assert os.stat(ini).st_mode & 0o777 == 0o600


def test_a_file_in_the_way_of_the_directory(fresh_home, set_mode):
    set_mode(None)
    (fresh_home / "solvarin_kx").write_text("not a directory")
    with pytest.raises(FileExistsError):
        cm.get_connection_type()
    assert cm._CONNECTION_TYPE is None
