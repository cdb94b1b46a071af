"""scripts/main as a newcomer runs it: its own usage before anything is built, its arguments
checked, a relative data folder taken from the caller's directory, and nothing written into
HOME or the temporary folder but what the run is asked to leave."""
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest
from build_overlay import build_files, overlaid, written
from terminal_start import foreground

ROOT = Path(__file__).resolve().parent.parent
MAIN = ROOT / "scripts" / "main"
STEPS = "--cancel-after takes a whole number of steps of at least 1, not "


def environment(tmp_path, build=None):
    home, cwd, temp = tmp_path / "home", tmp_path / "cwd", tmp_path / "tmp"
    for folder in (home, cwd, temp):
        folder.mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "XDG_CONFIG_HOME")}
    env.update(HOME=str(home), TMPDIR=str(temp), SOLVARIN_PREFIX=str(tmp_path / "prefix"),
               BUILD_DIR=str(build or tmp_path / "no-build"), BUILD_JOBS="6")
    return env


def main(tmp_path, *args, build=None, timeout=60, prefix=()):
    return subprocess.run([*prefix, str(MAIN), *args], cwd=tmp_path / "cwd",
                          env=environment(tmp_path, build), capture_output=True, text=True,
                          timeout=timeout)


def nothing_built(tmp_path):
    return not (tmp_path / "no-build").exists() and not (tmp_path / "prefix").exists()


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["data", "--help"]])
def test_help_is_the_scripts_own_and_builds_nothing(tmp_path, args):
    proc = main(tmp_path, *args)
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout.startswith("usage: scripts/main [-h] [DATA_FOLDER] [--cancel-after N]\n")
    for name in ("DATA_FOLDER", "--cancel-after N", "SOLVARIN_PREFIX", "BUILD_DIR", "BUILD_JOBS"):
        assert re.search(rf"^  {re.escape(name)} ", proc.stdout, re.M), name
    assert nothing_built(tmp_path)


@pytest.mark.parametrize("args, says", [
    (["--cancel-after", "0"], STEPS + "'0'"),
    (["--cancel-after", "-3"], STEPS + "'-3'"),
    (["--cancel-after=x"], STEPS + "'x'"),
    # Past 18 digits a count no longer fits the shell's arithmetic (2**64 + 5 would be 5).
    (["--cancel-after", "18446744073709551621"], STEPS + "'18446744073709551621'"),
    (["--cancel-after", "18446744073709551615"], STEPS + "'18446744073709551615'"),
    (["--cancel-after=1234567890123456789"], STEPS + "'1234567890123456789'"),
    (["--cancel-after"], "--cancel-after needs a count"),
    (["--fast"], "unknown option '--fast'"),
    (["one", "two"], "one DATA_FOLDER at the most ('one', then 'two')"),
])
def test_refused_arguments_show_the_usage_and_build_nothing(tmp_path, args, says):
    proc = main(tmp_path, *args)
    assert proc.returncode == 2 and proc.stdout == ""
    first, *rest = proc.stderr.splitlines()
    assert first == f"scripts/main: {says}"
    assert rest[0].startswith("usage: scripts/main ")
    assert nothing_built(tmp_path)


def test_the_road_leaves_home_and_the_temporary_folder_empty(tmp_path, build_dir):
    # The build is in place: the run builds nothing, installs into its own prefix and runs
    # both roads; a relative folder is the caller's. The checkout's build files, the
    # install's manifest among them, are left as they were.
    before = build_files(build_dir)
    proc = main(tmp_path, "runs/first", "--cancel-after", "1", build=build_dir, timeout=240,
                prefix=overlaid(build_dir, tmp_path / "overlay"))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert written(build_dir, before) == []
    manifest = (tmp_path / "overlay" / "upper" / "install_manifest.txt").read_text()
    assert manifest.startswith(f"{tmp_path}/prefix/lib/python3")
    data = tmp_path / "cwd" / "runs" / "first"
    lines = proc.stdout.splitlines()
    assert lines[0] == f"scripts/main: building into {build_dir}"
    assert f"data folder: {data}" in lines
    assert "Run 1 was cancelled as asked." in lines
    modules = len((build_dir / "modules.txt").read_text().split())
    assert any(re.fullmatch(rf"{modules} modules installed into {tmp_path}/prefix/lib/"
                            r"python3[.\d]*/site-packages import from there\.", line)
               for line in lines)
    assert (data / "rabi_1.vqres").is_file()
    assert list((tmp_path / "home").iterdir()) == []
    assert list((tmp_path / "tmp").iterdir()) == []


def read_only(folder):
    """The command run with `folder` mounted read-only, in a mount namespace of its own."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not available")
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        pytest.skip("no user and mount namespaces here")
    return ["unshare", "-rm", "sh", "-c", 'mount --bind -o ro "$1" "$1" && shift && exec "$@"',
            "sh", str(folder)]


@pytest.mark.parametrize("case", ["a file", "below a file", "read-only"])
def test_a_data_folder_it_cannot_use_is_refused_before_the_build(tmp_path, case):
    data, prefix = tmp_path / "data", []
    if case == "read-only":
        data.mkdir()
        prefix = read_only(data)
        folder, says = data, f"error: StageError: the data folder cannot be written: {data}"
    else:
        data.write_text("not a folder")
        folder = data / "run" if case == "below a file" else data
        says = f"error: NotADirectoryError: [Errno 20] Not a directory: '{data}'"
    proc = main(tmp_path, str(folder), prefix=prefix)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", says + "\n")
    assert nothing_built(tmp_path)
    assert list((tmp_path / "tmp").iterdir()) == []


def children(pid):
    """The processes below `pid`, by their command lines."""
    found, parents = [], {pid}
    for _ in range(8):
        for entry in Path("/proc").iterdir():
            try:
                if not entry.name.isdigit() or int(entry.name) in found:
                    continue
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                if ppid in parents:
                    found.append(int(entry.name))
            except (OSError, ValueError, IndexError):
                continue
        parents |= set(found)
    cmdlines = []
    for child in found:
        try:
            cmdlines.append(Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0"))
        except OSError:
            pass
    return cmdlines


def import_check_running(tmp_path, pid):
    site = str(tmp_path / "prefix").encode()
    return any(c[:2] == [b"/usr/bin/python3", b"-"] and c[2].startswith(site)
               for c in children(pid) if len(c) > 2)


# Where Ctrl+C comes: the line read last before it, and what may no longer be printed after it
# (a Ctrl+C taken late lets the stage run on to its end).
MOMENTS = {
    "the import check": (None, None),
    # The road's interpreter is starting: the Ctrl+C waits for it, blocked, and is taken at its
    # first line.
    "the local road's start": (r"scripts/main: the local mode's road", "script: submitted"),
    # The road's host is being spawned.
    "the local road's host start": (r"script: submitted experiment", "script: online hosts"),
    # The run has its first steps done.
    "the steps": (r"      \d+/41 steps", "[4/5]"),
}


@pytest.mark.parametrize("stage", MOMENTS)
def test_ctrl_c_is_one_line_and_the_run_is_cancelled(tmp_path, build_dir, stage):
    # Ctrl+C reaches the whole foreground process group, as a terminal sends it.
    marker, too_late = MOMENTS[stage]
    data, before = tmp_path / "data", build_files(build_dir)
    over = overlaid(build_dir, tmp_path / "overlay")
    proc = subprocess.Popen(foreground([*over, str(MAIN), str(data)]), cwd=tmp_path / "cwd",
                            env=environment(tmp_path, build_dir), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 200
        lines = []
        if stage == "the import check":
            while not import_check_running(tmp_path, proc.pid):
                assert proc.poll() is None and time.monotonic() < deadline, lines
                time.sleep(0.005)
        else:
            while not any(re.match(marker, line) for line in lines):
                line = proc.stdout.readline()
                assert line and time.monotonic() < deadline, lines
                lines.append(line)
        os.killpg(proc.pid, signal.SIGINT)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert (proc.returncode, err) == (130, "error: interrupted\n"), "".join(lines) + out
    assert too_late is None or too_late not in out, out
    # Within moments (at the steps 1.2-1.6 s, measured 2026-12-31 at load 7-14); the bound
    # leaves room for any load.
    assert took < 20, took
    assert written(build_dir, before) == []
    assert list((tmp_path / "tmp").iterdir()) == []  # the scratch folders are gone
    assert list((tmp_path / "home").iterdir()) == []
    if stage == "the steps":
        db = data / "solvarin_kx" / "local_store" / "solvarin_local" / "local.db"
        with sqlite3.connect(db) as conn:
            assert conn.execute("SELECT status FROM job_run").fetchall() == [("CANCELED",)]
