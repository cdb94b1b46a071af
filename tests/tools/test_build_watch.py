"""The build folder's snapshot, which the test run compares at its end: every write of a test
shows, and what a build beside the tests writes does not."""
import os

import pytest
from build_watch import Snapshot, changes, listing, snapshot

LONG_AGO = 10**18  # ns: 2001, so that a write now gives every entry it touches a new time
LOG_HEAD = "# ninja log v5\n"
MODULE_LINE = "10\t20\t1000000000000000000\tpython/pkg/m.so\t1a5a36b7fee86376\n"


@pytest.fixture
def build(tmp_path):
    (tmp_path / "python" / "pkg").mkdir(parents=True)
    (tmp_path / "python" / "pkg" / "m.so").write_bytes(b"module")
    (tmp_path / "python" / "pkg" / "n.so").write_bytes(b"module")
    (tmp_path / "install_manifest.txt").write_text("/a\n")
    (tmp_path / "CMakeFiles" / "m.dir").mkdir(parents=True)
    (tmp_path / "CMakeFiles" / "m.dir" / "m.cpp.o").write_bytes(b"object")
    (tmp_path / ".ninja_log").write_text(LOG_HEAD + MODULE_LINE)
    (tmp_path / ".ninja_deps").write_bytes(b"deps")
    for path in [*tmp_path.rglob("*"), tmp_path]:
        os.utime(path, ns=(LONG_AGO, LONG_AGO))
    return tmp_path


def relink(b, name="m.so", log_line=True, absolute=False):
    """What ninja does for an output: the linker replaces the file, ninja logs it."""
    (b / "python" / "pkg" / name).unlink(missing_ok=True)
    (b / "python" / "pkg" / name).write_bytes(b"module again")
    (b / "CMakeFiles" / "m.dir" / "m.cpp.o").write_bytes(b"object again")
    with open(b / ".ninja_deps", "ab") as deps:
        deps.write(b"more")
    if log_line:
        path = b / "python" / "pkg" / name if absolute else f"python/pkg/{name}"
        with open(b / ".ninja_log", "a") as log:
            log.write(f"30\t45\t{10**18 + 5}\t{path}\t1a5a36b7fee86377\n")


def compact_log(b):
    """Ninja's log rewritten in its compact form (one line an output), by a rename."""
    (b / ".ninja_log.recompact").write_text(
        LOG_HEAD + f"30\t45\t{10**18 + 5}\tpython/pkg/m.so\t1a5a36b7fee86377\n")
    os.replace(b / ".ninja_log.recompact", b / ".ninja_log")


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
    # A module replaced as a linker replaces it, but by no build: ninja's log has no line.
    (lambda b: relink(b, log_line=False), ["changed: python/pkg", "changed: python/pkg/m.so"]),
    # A build beside the tests, and a test's writes meanwhile: only the test's show.
    (lambda b: (relink(b), (b / "python" / "stray.txt").write_text("x")),
     ["made: python/stray.txt", "changed: python"]),
    (lambda b: (relink(b), (b / "python" / "pkg" / "__pycache__").mkdir()),
     ["made: python/pkg/__pycache__"]),
    (lambda b: (relink(b), (b / "python" / "pkg" / "n.so").write_bytes(b"module")),
     ["changed: python/pkg/n.so"]),
])
def test_every_write_of_a_test_shows(build, write, says):
    before = snapshot(build)
    write(build)
    assert changes(before, snapshot(build)) == says


@pytest.mark.parametrize("build_beside", [
    relink,                                                   # a module rebuilt
    lambda b: relink(b, name="new.so"),                       # a module the build makes
    lambda b: relink(b, absolute=True),                       # logged by its absolute path
    lambda b: (relink(b), compact_log(b)),                    # and the log made compact
    # A new package folder of a module, ninja making the folder.
    lambda b: ((b / "python" / "new").mkdir(), (b / "python" / "new" / "x.so").write_bytes(b""),
               open(b / ".ninja_log", "a").write("1\t2\t3\tpython/new/x.so\tff\n")),
    # The configure step again: CMake's files, and its listing of the modules.
    lambda b: ((b / "CMakeCache.txt").write_text("x"), (b / "build.ninja").write_text("x"),
               (b / "modules.txt").write_text("pkg.m\n")),
])
def test_a_build_beside_the_tests_is_not_theirs(build, build_beside):
    before = snapshot(build)
    build_beside(build)
    assert changes(before, snapshot(build)) == []


def test_reading_changes_nothing_and_no_folder_is_an_empty_listing(build, tmp_path):
    before = snapshot(build)
    (build / "python" / "pkg" / "m.so").read_bytes()
    assert changes(before, snapshot(build)) == []
    assert listing(tmp_path / "absent") == {}
    assert snapshot(tmp_path / "absent") == ({}, {})


def test_a_long_list_of_changes_is_cut():
    before = Snapshot({f"f{i}": ("file", 1, 1) for i in range(30)}, {})
    lines = changes(before, Snapshot({}, {}))
    assert len(lines) == 21 and lines[-1] == "... and 10 more"
