"""The host's settings file ~/solvarin_kx/host_client.ini."""
import configparser
import threading

import pytest

from solvarin_host_client.utils import local, request


def ini(home):
    return home / "solvarin_kx" / "host_client.ini"


def test_no_file_or_no_option_gives_none(fresh_home):
    assert local.get_cache_dir() is None
    ini(fresh_home).parent.mkdir(parents=True, exist_ok=True)
    ini(fresh_home).write_text("[DEFAULT]\nfirst_run = False\n", encoding="utf-8")
    assert local.get_cache_dir() is None


@pytest.mark.parametrize("value", ["", "/data/cache", "/with %percent"])
def test_the_stored_value_is_read_at_every_call(fresh_home, value):
    ini(fresh_home).parent.mkdir(parents=True, exist_ok=True)
    ini(fresh_home).write_text(f"[DEFAULT]\ncache_dir = {value}\n", encoding="utf-8")
    assert local.get_cache_dir() == value


def test_set_cache_dir_without_a_path_makes_an_empty_file_once(fresh_home):
    path = local.set_cache_dir()
    assert path == str(ini(fresh_home))
    assert ini(fresh_home).read_text(encoding="utf-8").strip() == "[DEFAULT]"
    ini(fresh_home).write_text("[DEFAULT]\ncache_dir = /kept\n", encoding="utf-8")
    local.set_cache_dir()
    assert local.get_cache_dir() == "/kept"


def test_set_cache_dir_stores_an_absolute_path_and_keeps_other_options(fresh_home, monkeypatch, tmp_path):
    ini(fresh_home).parent.mkdir(parents=True, exist_ok=True)
    ini(fresh_home).write_text("[DEFAULT]\nfirst_run = False\n", encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    local.set_cache_dir("rel/cache")
    assert local.get_cache_dir() == str(tmp_path / "rel" / "cache")
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(ini(fresh_home))
    assert parser.defaults()["first_run"] == "False"
    local.set_cache_dir(tmp_path / "p")
    assert local.get_cache_dir() == str(tmp_path / "p")


def test_set_cache_dir_creates_the_folder_the_stages_work_in(fresh_home, tmp_path):
    from solvarin_host_client.utils import terminate

    folder = tmp_path / "new" / "cache"
    local.set_cache_dir(str(folder))
    assert folder.is_dir() and local.get_cache_dir() == str(folder)
    # The signal listing makes only its own folder inside the cache folder.
    assert terminate.list_terminate_signal() == {}
    local.set_cache_dir(str(folder))
    assert (folder / "terminal_signal").is_dir()


def test_a_cache_folder_that_cannot_be_made_is_not_stored(fresh_home, tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        local.set_cache_dir(str(tmp_path / "file" / "cache"))
    assert local.get_cache_dir() is None


def test_set_cache_dir_refuses_a_non_path(fresh_home):
    with pytest.raises(TypeError):
        local.set_cache_dir(5)
    assert not ini(fresh_home).exists()


def test_one_session_for_the_whole_process(monkeypatch):
    monkeypatch.setattr(request, "_session", None)
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(request.request())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert len({id(s) for s in seen}) == 1
    import requests

    assert isinstance(seen[0], requests.Session)
    assert request.request() is seen[0]
