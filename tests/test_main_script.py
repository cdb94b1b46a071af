"""scripts/main as a newcomer runs it: its own usage before anything is built, its arguments
checked, a relative data folder taken from the caller's directory, and nothing written into
HOME or the temporary folder but what the run is asked to leave."""
import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
MAIN = ROOT / "scripts" / "main"
STEPS = "--cancel-after takes a whole number of steps of at least 1, not "


def main(tmp_path, *args, build=None, timeout=60):
    home, cwd, temp = tmp_path / "home", tmp_path / "cwd", tmp_path / "tmp"
    for folder in (home, cwd, temp):
        folder.mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "XDG_CONFIG_HOME")}
    env.update(HOME=str(home), TMPDIR=str(temp), SOLVARIN_PREFIX=str(tmp_path / "prefix"),
               BUILD_DIR=str(build or tmp_path / "no-build"), BUILD_JOBS="6")
    return subprocess.run([str(MAIN), *args], cwd=cwd, env=env, capture_output=True, text=True,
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
    # both roads; a relative folder is the caller's.
    proc = main(tmp_path, "runs/first", "--cancel-after", "1", build=build_dir, timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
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
