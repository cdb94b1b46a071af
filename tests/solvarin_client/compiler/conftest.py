"""Groups with a gate-lowerer setting (the registry fixture `lowerers` is the suite's)."""
import textwrap

import pytest

from solvarin_client.group.group import Group

SETTING_KEY = "/basic/group_extension/gate_lowerer"


@pytest.fixture
def group_with():
    def make(setting=None, name="g1"):
        space = {} if setting is None else {SETTING_KEY: setting}
        return Group(name, 1, None, space, None)

    return make


@pytest.fixture
def script(tmp_path):
    """Writes a lowerer script; returns its path as text."""

    def write(source, name="low.py"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(source), encoding="utf-8")
        return str(path)

    return write
