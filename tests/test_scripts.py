"""The commands a newcomer runs: each answers --help with its usage before it builds or
installs anything, and each installs the Debian package groups it needs and no others."""
import os
import re
import stat
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PACKAGES = ROOT / "scripts" / "debian-packages.txt"


def sections():
    """[(the groups a section's header names, [package, ...])] of scripts/debian-packages.txt."""
    found = []
    for line in PACKAGES.read_text().splitlines():
        line = line.split("#")[0].strip()
        if re.fullmatch(r"\[\w+( \w+)*\]", line):
            found.append((line[1:-1].split(), []))
        elif line:
            found[-1][1].append(line)
    return found


def groups():
    """{group: [package, ...]} as scripts/debian-packages.txt lists them."""
    found = {}
    for names, packages in sections():
        for name in names:
            found.setdefault(name, []).extend(packages)
    return found


def stub(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def run(tmp_path, command, *args, stubs=True):
    """Runs `command` of the checkout with HOME, the build folder and the install prefix in
    `tmp_path`. With `stubs`, dpkg-query finds no package installed, apt-get and sudo write
    what they are asked into the file `asked` and cmake fails, so that a command stops at its
    build; returns (the process, the apt-get lines)."""
    bin_dir, asked = tmp_path / "bin", tmp_path / "asked"
    bin_dir.mkdir(exist_ok=True)
    (tmp_path / "home").mkdir(exist_ok=True)
    if stubs:
        stub(bin_dir, "dpkg-query", "exit 1\n")
        stub(bin_dir, "apt-get", f'echo "$*" >> "{asked}"\n')
        stub(bin_dir, "sudo", '"$@"\n')
        stub(bin_dir, "cmake", "exit 3\n")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DISPLAY")}
    env.update(HOME=str(tmp_path / "home"), BUILD_DIR=str(tmp_path / "build"),
               SOLVARIN_BUILD_DIR=str(tmp_path / "build"),
               SOLVARIN_PREFIX=str(tmp_path / "prefix"),
               PATH=f"{bin_dir}{os.pathsep}{env['PATH']}")
    proc = subprocess.run([str(ROOT / command), *args], cwd=tmp_path, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    lines = asked.read_text().splitlines() if asked.exists() else []
    return proc, lines


def installed(lines):
    """The packages of the `apt-get install` lines."""
    return {word for line in lines if line.startswith("install ")
            for word in line.split()[1:] if not word.startswith("-")}


def test_every_package_is_named_once_in_one_of_four_groups():
    found = groups()
    assert list(found) == ["build", "run", "test", "fuzz"]
    names = [name for _, packages in sections() for name in packages]
    assert len(names) == len(set(names))
    assert {"clang-14", "libclang-rt-14-dev"} <= set(found["fuzz"])
    assert {"chromium", "xvfb"} <= set(found["test"])


# A usage's date (2026-12-30) or a measured duration (2 min 48 s, 6.0-7.6 s) belongs in the
# README, not in a usage.
DATED = re.compile(r"\b\d{4}-\d{2}-\d{2}\b|\b\d+(\.\d+)?(-\d+(\.\d+)?)? ?(min|s)\b")


@pytest.mark.parametrize("command, usage", [
    ("scripts/main", "usage: scripts/main "),
    ("scripts/test", "usage: scripts/test "),
    ("scripts/build", "usage: scripts/build "),
    ("scripts/fuzz", "usage: scripts/fuzz "),
    ("scripts/ensure-deps", "usage: scripts/ensure-deps "),
    ("scripts/test-each-file", "usage: scripts/test-each-file "),
    ("bench/run", "usage: bench/run "),
])
@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_is_the_usage_and_nothing_is_built_or_installed(tmp_path, command, usage, flag):
    proc, asked = run(tmp_path, command, flag)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    assert proc.stdout.startswith(usage), proc.stdout
    assert not DATED.search(proc.stdout), DATED.search(proc.stdout)
    assert asked == []
    assert not (tmp_path / "build").exists() and not (tmp_path / "prefix").exists()
    assert list((tmp_path / "home").iterdir()) == []


@pytest.mark.parametrize("command, wanted", [
    ("scripts/build", ["build", "run"]),
    ("scripts/main", ["build", "run"]),
    ("scripts/test", ["build", "run", "test"]),
    ("scripts/fuzz", ["build", "run", "fuzz"]),
])
def test_a_command_installs_its_groups_and_no_others(tmp_path, command, wanted):
    # Nothing is installed, by the stubs' account: the command asks for every package of its
    # groups, then stops at its build (cmake fails).
    proc, asked = run(tmp_path, command)
    assert proc.returncode != 0
    found = groups()
    assert installed(asked) == {name for group in wanted for name in found[group]}, asked


@pytest.mark.parametrize("args", [["fuzz"], ["run", "test"], ["build", "run", "test", "fuzz"]])
def test_ensure_deps_installs_the_missing_packages_of_the_groups_given(tmp_path, args):
    proc, asked = run(tmp_path, "scripts/ensure-deps", *args)
    assert proc.returncode == 0, proc.stderr
    found = groups()
    assert installed(asked) == {name for group in args for name in found[group]}
    assert asked[0] == "update -qq"


def test_ensure_deps_is_silent_when_everything_is_installed(tmp_path):
    # The real dpkg-query: the machine that runs the suite has every group installed.
    proc, asked = run(tmp_path, "scripts/ensure-deps", "build", "run", "test", stubs=False)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


@pytest.mark.parametrize("args, says", [
    ([], "scripts/ensure-deps: name at least one group"),
    (["run", "tests"], "scripts/ensure-deps: unknown group 'tests'"),
])
def test_ensure_deps_refuses_what_is_no_group(tmp_path, args, says):
    proc, asked = run(tmp_path, "scripts/ensure-deps", *args)
    assert proc.returncode == 2 and asked == []
    first, usage, *_ = proc.stderr.splitlines()
    assert (first, usage.split()[:2]) == (says, ["usage:", "scripts/ensure-deps"])
