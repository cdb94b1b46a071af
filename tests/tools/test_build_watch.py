"""The build folder's listing, which the test run compares at its end: every write shows."""
import os

import pytest
from build_watch import changes, listing

LONG_AGO = 10**18  # ns: 2001, so that a write now gives every entry it touches a new time


@pytest.fixture
def build(tmp_path):
    (tmp_path / "python" / "pkg").mkdir(parents=True)
    (tmp_path / "python" / "pkg" / "m.so").write_bytes(b"module")
    (tmp_path / "install_manifest.txt").write_text("/a\n")
    for path in [*tmp_path.rglob("*"), tmp_path]:
        os.utime(path, ns=(LONG_AGO, LONG_AGO))
    return tmp_path


@pytest.mark.parametrize("write, says", [
    (lambda b: (b / "odd-input-sweep.txt").write_text("x"),
     ["made: odd-input-sweep.txt", "changed: ."]),
    (lambda b: (b / "install_manifest.txt").unlink(),
     ["removed: install_manifest.txt", "changed: ."]),
    (lambda b: os.utime(b / "install_manifest.txt"), ["changed: install_manifest.txt"]),
    (lambda b: (b / "python" / "pkg" / "m.so").write_bytes(b"module"),
     ["changed: python/pkg/m.so"]),
    # Made and removed again: the folder's own entry tells.
    (lambda b: ((b / "python" / "pkg" / "__pycache__").mkdir(),
                (b / "python" / "pkg" / "__pycache__").rmdir()), ["changed: python/pkg"]),
])
def test_every_write_shows(build, write, says):
    before = listing(build)
    write(build)
    assert changes(before, listing(build)) == says


def test_reading_changes_nothing_and_no_folder_is_an_empty_listing(build, tmp_path):
    before = listing(build)
    (build / "python" / "pkg" / "m.so").read_bytes()
    assert changes(before, listing(build)) == []
    assert listing(tmp_path / "absent") == {}


def test_a_long_list_of_changes_is_cut():
    before = {f"f{i}": ("file", 1, 1) for i in range(30)}
    lines = changes(before, {})
    assert len(lines) == 21 and lines[-1] == "... and 10 more"
