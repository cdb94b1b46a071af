"""Signal files: their paths, how they are read (odd entries passed by), written and dated."""
import json
import os
import pathlib
import types

import pytest

from solvarin_host_client.utils import terminate

from .conftest import CLOCK, age, folder, signal_file


def recorded(calls, fn, about):
    """`fn`, recording the positional arguments of the calls about the text `about`."""
    def wrapper(*args, **kwargs):
        if any(str(about) in str(arg) for arg in args):
            calls.append(args)
        return fn(*args, **kwargs)
    return wrapper


@pytest.mark.parametrize("replaced", ["module os", "os.path.join", "os.path.exists", "os.stat"])
def test_check_uses_the_path_functions_read_at_the_call(cache, monkeypatch, replaced):
    terminate.write_terminate_signal(3, None, "USER")
    calls = []
    if replaced == "module os":
        fake_path = types.SimpleNamespace(join=recorded(calls, os.path.join, cache),
                                          exists=recorded(calls, os.path.exists, cache))
        monkeypatch.setattr(terminate, "os", types.SimpleNamespace(path=fake_path))
    elif replaced == "os.stat":
        monkeypatch.setattr(os, "stat", recorded(calls, os.stat, cache))
    else:
        owner, name = os.path, replaced.rsplit(".", 1)[1]
        monkeypatch.setattr(owner, name, recorded(calls, getattr(owner, name), cache))
    assert terminate.check_terminate_signal(exp_id=3) is True
    assert terminate.check_terminate_signal(exp_id=4) is False
    monkeypatch.undo()
    path3, path4 = (str(cache / "terminal_signal" / f".{i}.ts") for i in (3, 4))
    expected = {
        "module os": [(str(cache), "terminal_signal/.3.ts"), (path3,),
                      (str(cache), "terminal_signal/.4.ts"), (path4,)],
        "os.path.join": [(str(cache), "terminal_signal/.3.ts"),
                         (str(cache), "terminal_signal/.4.ts")],
        "os.path.exists": [(path3,), (path4,)],
    }.get(replaced, [(path3,), (path4,)])
    assert calls == expected


@pytest.mark.parametrize("form, found", [
    (str, True), (lambda p: str(p) + "/", True), (pathlib.Path, True), (os.fsencode, None),
    (lambda p: str(p) + "\0x", False), (lambda p: str(p) + "/\udcff", False),
    (lambda p: str(p) + "/\ud800", False),
])
def test_check_takes_the_cache_dir_as_os_path_does(cache, monkeypatch, form, found):
    terminate.write_terminate_signal(5, None, "USER")
    monkeypatch.setattr(terminate, "get_cache_dir", lambda: form(cache))
    if found is None:  # bytes and a str name: os.path.join's own TypeError
        with pytest.raises(TypeError, match="Can't mix strings and bytes"):
            terminate.check_terminate_signal(exp_id=5)
        return
    assert terminate.check_terminate_signal(exp_id=5) is found
    assert terminate.check_terminate_signal(exp_id=6) is False


ODD_FILES = """
import json, os, resource, sys, threading, time
from solvarin_host_client.utils import local, terminate
cache, kind = sys.argv[1], sys.argv[2]
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))   # a runaway read fails, not the box
local.set_cache_dir(cache)
folder = os.path.join(cache, "terminal_signal")
os.makedirs(folder)
path = os.path.join(folder, ".7.ts")
if kind == "FIFO":
    os.mkfifo(path)
elif kind == "symlink to /dev/zero":
    os.symlink("/dev/zero", path)
elif kind == "symlink to a signal":
    with open(os.path.join(folder, "elsewhere"), "w") as f:
        f.write(json.dumps({"cancel_id": 7, "time": 1.0, "type": "USER", "message": "m",
                            "exp_type": "exp", "uploaded": False}))
    os.symlink("elsewhere", path)
elif kind == "folder":
    os.mkdir(path)
else:
    with open(path, "w") as f:
        f.write(" " * (64 * 1024) + "{}")
terminate.write_terminate_signal(8, None, "USER", "User cancelled.")
reports, statuses = [], []
terminate.upload_cancel_status = lambda cancel_id, *rest: reports.append(cancel_id) or True
terminate.upload_job_run_status = lambda *args: statuses.append(args)

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def old(name):
    then = time.time() - 11
    os.utime(os.path.join(folder, name), (then, then), follow_symlinks=False)

calls = [
    ("get", lambda: terminate.get_terminate_signal(7)),
    ("check", lambda: terminate.check_terminate_signal(None, 7)),
    ("check with upload", lambda: terminate.check_terminate_signal(7, None, True)),
    ("listing", lambda: sorted(terminate.list_terminate_signal())),
    ("clean-up", lambda: (old(".7.ts"), old(".8.ts"), terminate.cleanup_old_ts_files())[2]),
    ("listing after", lambda: sorted(terminate.list_terminate_signal())),
]
before = rss()
took, answers = {}, {}
for name, call in calls:
    start = time.monotonic()
    answers[name] = call()
    took[name] = time.monotonic() - start
outcome = {"took": took, "answers": answers, "growth": rss() - before, "reports": reports,
           "statuses": statuses, "left": sorted(os.listdir(folder))}
print("OUTCOME " + json.dumps(outcome))
"""


@pytest.mark.parametrize("kind, what", [
    ("FIFO", "a FIFO"), ("symlink to /dev/zero", "a symbolic link"),
    ("symlink to a signal", "a symbolic link"), ("65 KiB", "larger than 64 KiB"),
    ("folder", "a folder")])
def test_a_signal_path_that_is_no_small_regular_file_is_skipped(cache, run_snippet, kind,
                                                                what):
    code = f"import sys; sys.argv[1:] = {[str(cache), kind]!r}\n" + ODD_FILES
    proc = run_snippet(code, timeout=60, check=False)
    assert "OUTCOME " in proc.stdout, proc.stdout + proc.stderr
    outcome = json.loads(proc.stdout.split("OUTCOME ", 1)[1])
    # A FIFO opened or /dev/zero read would block for good: the bound is a hang guard.
    assert max(outcome["took"].values()) < 20, outcome
    assert outcome["growth"] < 10 << 20
    assert outcome["answers"] == {"get": None, "check": True, "check with upload": True,
                       "listing": [".8.ts"], "clean-up": None, "listing after": []}
    # No readable signal: the job run is set CANCELED, as for a broken one; the regular
    # signal beside it is reported once, by the clean-up; the odd entry stays as it was.
    assert outcome["statuses"] == [[7, "CANCELED"]] and outcome["reports"] == [8]
    assert ".7.ts" in outcome["left"]
    path = cache / "terminal_signal" / ".7.ts"
    assert proc.stdout.count(f"Signal file {path} skipped: no readable signal ({what}).\n") == 1
    assert proc.stderr == ""


def test_the_listing_passes_by_what_holds_no_readable_signal(cache, capsys):
    # One odd entry must not keep the puller from every other signal (it lists them at each
    # pass): it is left out, and named once in the host log.
    assert terminate.list_terminate_signal() == {}
    assert folder(cache).is_dir()
    terminate.write_terminate_signal(1, None, "USER")
    (folder(cache) / "x.ts.tmp-abc").write_text("partial")
    (folder(cache) / "plain.ts").write_text('{"a": 1}')
    listing = terminate.list_terminate_signal()
    assert sorted(listing) == [".1.ts", "plain.ts"] and listing["plain.ts"] == {"a": 1}
    assert list(listing) == [n for n in os.listdir(folder(cache)) if n.endswith(".ts")]
    odd = {".2.ts": "not JSON", ".3.ts": "not UTF-8 text", ".99.ts": "a folder"}
    signal_file(cache, 2).write_text("broken")
    signal_file(cache, 3).write_bytes(b'{"cancel_id": 3, "message": "\xff"}')
    signal_file(cache, 99).mkdir()
    capsys.readouterr()
    for _ in range(2):
        assert sorted(terminate.list_terminate_signal()) == [".1.ts", "plain.ts"]
    out = capsys.readouterr().out
    for name, what in odd.items():
        line = f"Signal file {folder(cache) / name} skipped: no readable signal ({what}).\n"
        assert out.count(line) == 1, out
    assert len(out.splitlines()) == 3


def test_listing_without_cache_directory_raises(fresh_home):
    from solvarin_host_client.utils import local
    local.set_cache_dir(str(fresh_home / "missing"))
    (fresh_home / "missing").rmdir()                        # removed after it was configured
    with pytest.raises(FileNotFoundError):
        terminate.list_terminate_signal()


def test_the_folder_holds_only_the_signals(cache, monkeypatch):
    # Checks, reports, marks and clean-ups leave nothing beside the signals: no lock file, no
    # temporary.
    monkeypatch.setattr(terminate, "upload_cancel_status", lambda *args: True)
    for signal_id in (1, 2, 3):
        terminate.write_terminate_signal(signal_id, None, "USER", "User cancelled.")
    assert terminate.check_terminate_signal(1, None, True) is True
    terminate._mark_terminate_signal_uploaded(2)
    age(signal_file(cache, 3), 11)
    terminate.cleanup_old_ts_files()
    assert sorted(os.listdir(folder(cache))) == [".1.ts", ".2.ts"]


DATED = CLOCK + """
import json, os, sys
from solvarin_host_client.utils import local, terminate
local.set_cache_dir(sys.argv[1])
clock = terminate.time = Clock()
clock.jump = 1000.0           # a clock of its own (a network file system's server keeps another)
terminate.write_terminate_signal(4, None, "USER", "User cancelled.")
path = os.path.join(sys.argv[1], "terminal_signal", ".4.ts")
written = os.stat(path).st_mtime
terminate.upload_cancel_status = lambda *args: True
terminate.check_terminate_signal(4, None, True)        # claimed, then marked
clock.passed = 5.0
terminate._mark_terminate_signal_uploaded(4)
print(json.dumps({"time": json.load(open(path))["time"], "written": written,
                  "marked": os.stat(path).st_mtime, "now": clock.time()}))
"""


def test_a_signal_is_dated_by_the_module_clock(cache, run_snippet):
    # The clean-up reads a signal's age in the clock that wrote it: the file's time is the
    # record's "time", and a mark dates it anew.
    proc = run_snippet(f"import sys; sys.argv[1:] = [{str(cache)!r}]\n" + DATED)
    dates = json.loads(proc.stdout)
    assert abs(dates["written"] - dates["time"]) < 1e-3
    assert dates["written"] > __import__("time").time() + 900
    assert abs(dates["marked"] - dates["now"]) < 1.0
