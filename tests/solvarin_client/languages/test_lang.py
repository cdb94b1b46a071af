"""The catalogue object `lang`, the base class Language and the Chinese table."""
import string

import pytest

import solvarin_client.languages as catalogue
from solvarin_client.languages import Lang, lang
from solvarin_client.languages.cn import LangCN
from solvarin_client.languages.en import LangEN
from solvarin_client.languages.language import Language


def fields(template):
    return [(name, spec, conv) for _, name, spec, conv in string.Formatter().parse(template)
            if name is not None]


def test_language_keeps_its_code_and_a_fresh_table():
    first, second = Language("xx"), Language("yy")
    assert (first.language_code, first.msg_t) == ("xx", {})
    first.msg_t["k"] = "v"
    assert second.msg_t == {}

    class Custom(Language):
        def __init__(self):
            pass

    assert not hasattr(Custom(), "msg_t")  # subclassable without calling the base


def test_chinese_table_matches_the_english_one():
    english, chinese = LangEN().msg_t, LangCN().msg_t
    assert LangCN().language_code == "cn"
    assert isinstance(LangCN(), Language)
    assert list(chinese) == list(english)
    for key, text in english.items():
        # Callers fill templates positionally: bare "{}" only, as many as in English.
        assert fields(chinese[key]) == fields(text), key
        assert all(field == ("", "", None) for field in fields(chinese[key])), key
    translated = [key for key in english if chinese[key] != english[key]]
    assert len(translated) > 110


def test_default_catalogue_is_english():
    assert lang.language == "en"
    assert lang.msg("config_forms_max_length") == "max_length of field {} must be an integer."
    assert lang.msg_t["group_space_id_not_set"] == "Experiment space ID is not set."
    assert lang.msg_t == LangEN().msg_t
    assert "lang" in vars(catalogue) and "Lang" in vars(catalogue)


def test_unknown_key_gives_the_key_itself():
    assert lang.msg("no_such_key") == "no_such_key"
    assert lang.msg(42) == 42


def test_msg_reads_the_table_at_call_time(monkeypatch):
    monkeypatch.setitem(lang.msg_t, "common_day", "Tag")
    assert lang.msg("common_day") == "Tag"
    replacement = Lang("en")
    monkeypatch.setattr(replacement, "msg_t", {"x": "y"})
    assert replacement.msg("x") == "y"
    assert replacement.msg("common_day") == "common_day"


@pytest.mark.parametrize("requested, language", [
    ("cn", "cn"), ("CN", "cn"), ("en", "en"), ("fr", "en"), ("", "en"), (None, "en"),
])
def test_lang_language_choice(requested, language):
    assert Lang(requested).language == language


def test_a_key_the_active_table_lacks_falls_back_to_english(monkeypatch):
    class Partial(LangCN):
        def __init__(self):
            super().__init__()
            del self.msg_t["common_day"]

    monkeypatch.setattr("solvarin_client.languages.cn.LangCN", Partial)
    chinese = Lang("cn")
    assert chinese.msg("common_day") == "day"
    assert chinese.msg("common_hour") == LangCN().msg_t["common_hour"]


def test_the_catalogue_copies_the_tables_it_lays_over_each_other(monkeypatch):
    shared = dict(LangEN().msg_t)

    class Shared:  # a table class whose objects all hand out one dictionary
        msg_t = shared

    monkeypatch.setattr("solvarin_client.languages.en.LangEN", Shared)
    chinese = Lang("cn")
    assert chinese.msg("common_day") == "天" and shared == LangEN().msg_t
    assert chinese.msg_t is not shared


SHOW = "from solvarin_client.languages import lang; print(lang.language, lang.msg('common_day'))"


def write_ini(home, text):
    (home / "solvarin_kx").mkdir(parents=True, exist_ok=True)
    (home / "solvarin_kx" / "solvarin.ini").write_text(text, encoding="utf-8")


@pytest.mark.parametrize("env_lang, ini, shown", [
    ("cn", None, "cn 天"),
    ("Cn", None, "cn 天"),
    ("klingon", None, "en day"),
    ("", None, "en day"),
    ("", "[general]\nlanguage = cn\n", "cn 天"),
    ("en", "[general]\nlanguage = cn\n", "en day"),
    ("", "[general]\nlanguage = xx\n", "en day"),
    # A broken settings file must not make the client unimportable.
    ("", "language = cn\n", "en day"),
])
def test_active_language_at_import(run_snippet, tmp_path, env_lang, ini, shown):
    home = tmp_path / "home"
    home.mkdir()
    if ini is not None:
        write_ini(home, ini)
    out = run_snippet(SHOW, env={"HOME": str(home), "SOLVARIN_LANG": env_lang}).stdout
    assert out.strip() == shown
