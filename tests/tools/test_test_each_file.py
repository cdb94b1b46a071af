"""scripts/test-each-file runs exactly the tests it is given: files, folders and node ids, as
pytest takes them, each file in a process of its own."""
import subprocess
import sys
from pathlib import Path

import pytest

EACH_FILE = Path(__file__).resolve().parents[2] / "scripts" / "test-each-file"

TESTS = '''
import pytest

def test_one():
    pass

def test_fails():
    assert False

@pytest.mark.parametrize("n", [1, 2, 3])
def test_numbered(n):
    assert n != 3
'''


@pytest.fixture
def folder(tmp_path):
    # The script's copy in a checkout beside the tests' folder: the two share a folder that is
    # not the file system's root (as a checkout in /tmp and pytest's own temporaries do), so a
    # pytest started anywhere but in the caller's folder would take that shared folder as its
    # root and name the tests from there.
    (tmp_path / "checkout" / "scripts").mkdir(parents=True)
    (tmp_path / "checkout" / "scripts" / EACH_FILE.name).write_bytes(EACH_FILE.read_bytes())
    work = tmp_path / "work"
    (work / "more").mkdir(parents=True)
    for path in (work / "test_a.py", work / "more" / "test_b.py"):
        path.write_text(TESTS)
    (work / "more" / "helper.py").write_text("x = 1\n")  # no test file
    return work


def each_file(cwd, *args):
    script = cwd.parent / "checkout" / "scripts" / EACH_FILE.name
    done = subprocess.run([sys.executable, str(script), "--label", "got", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=240)
    return done.returncode, done.stdout.splitlines()[-1]


@pytest.mark.parametrize("args, code, closing", [
    (["test_a.py::test_one"], 0, "got: 1 passed, 0 failed, 0 skipped"),
    (["test_a.py::test_numbered[2]", "more/test_b.py::test_one"], 0,
     "got: 2 passed, 0 failed, 0 skipped"),
    (["test_a.py::test_numbered"], 1, "got: 2 passed, 1 failed, 0 skipped"),
    # The whole file given too: the whole file runs, once.
    (["test_a.py::test_one", "test_a.py"], 1, "got: 3 passed, 2 failed, 0 skipped"),
    (["more"], 1, "got: 3 passed, 2 failed, 0 skipped"),
    (["test_a.py", "more"], 1, "got: 6 passed, 4 failed, 0 skipped"),
])
def test_what_is_given_runs_alone(folder, args, code, closing):
    assert each_file(folder, *args) == (code, closing)


@pytest.mark.parametrize("args, closing", [
    # A node id after --deselect is an option's value, not a test to run.
    (["test_a.py", "--deselect", "test_a.py::test_fails", "-k", "not numbered"],
     "got: 1 passed, 0 failed, 0 skipped"),
    (["-k", "one", "more/test_b.py", "test_a.py::test_one"], "got: 2 passed, 0 failed, 0 skipped"),
    (["test_a.py::test_one", "-x"], "got: 1 passed, 0 failed, 0 skipped"),
])
def test_a_pytest_command_line_is_split_into_tests_and_options(folder, args, closing):
    assert each_file(folder, "--pytest-args", *args) == (0, closing)
