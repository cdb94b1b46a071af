import re
import typing

import pytest

from solvarin_host_client.tools import channel_splitter as module
from solvarin_host_client.tools.channel_splitter import channel_splitter


def test_module_binds_re_and_tuple():
    assert [name for name in vars(module) if not name.startswith("__")] == [
        "re", "Tuple", "channel_splitter"]
    assert module.re is re and module.Tuple is typing.Tuple


def test_doc_and_annotations():
    assert channel_splitter.__doc__ == ("channel_splitter(str channel: str) -> Tuple[str, str]"
                                        "\n\nChannel splitter.")
    assert channel_splitter.__annotations__ == {"channel": "str", "return": "Tuple[str, str]"}


@pytest.mark.parametrize("channel, expected", [
    ("Q12", ("Q12", "")),
    ("Q12xy", ("Q12", "xy")),
    ("AB3_z", ("AB3", "_z")),
    ("Q1a2", ("Q1", "a2")),
    ("Q1ab\ncd", ("Q1", "ab")),
    ("Q\u0661\u0662", ("Q\u0661\u0662", "")),
    ("xy7.z", ("xy7", ".z")),
])
def test_split(channel, expected):
    result = channel_splitter(channel)
    assert type(result) is tuple and result == expected


@pytest.mark.parametrize("channel", ["", "XY", "1Q", "_Q1", " Q1", "\u00c91"])
def test_unparsable_channels(channel):
    with pytest.raises(RuntimeError) as caught:
        channel_splitter(channel)
    assert str(caught.value) == "Cannot parse channel " + channel


class Text(str):
    pass


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (Text("Q1"), "Text"),
                                              (b"Q1", "bytes")])
def test_only_an_exact_str_is_taken(value, type_name):
    with pytest.raises(TypeError) as caught:
        channel_splitter(value)
    assert str(caught.value) == (f"Argument 'channel' has incorrect type "
                                 f"(expected str, got {type_name})")


def test_argument_errors_in_the_interpreter_words():
    assert channel_splitter(channel="Z3") == ("Z3", "")
    with pytest.raises(TypeError) as caught:
        channel_splitter()
    assert str(caught.value) == "channel_splitter() missing 1 required positional argument: 'channel'"
    with pytest.raises(TypeError) as caught:
        channel_splitter("Q1", "x")
    assert str(caught.value) == "channel_splitter() takes 1 positional argument but 2 were given"


def test_the_module_s_re_is_read_at_call_time(monkeypatch):
    class FakeRe:
        @staticmethod
        def match(pattern, text):
            return re.match(pattern, "Q9rest")

    monkeypatch.setattr(module, "re", FakeRe)
    assert channel_splitter("anything") == ("Q9", "rest")
