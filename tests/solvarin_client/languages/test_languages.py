from solvarin_client.languages import languages


def test_the_two_codes_chinese_first():
    assert languages.LANGUAGES == ["cn", "en"]
    assert type(languages.LANGUAGES) is list


def test_defines_nothing_else():
    assert {name for name in vars(languages) if not name.startswith("__")} == {"LANGUAGES"}
