"""The build folder as a test run found it: every entry's kind, size and modification time,
so that a write into it (a file made, changed or removed; a folder whose entries changed)
shows at the end of the run.

What a build writes there is not the tests': the build tools' own files (ninja's state,
CMake's cache, generated build files and the configure step's listing), and the outputs that
ninja's log records as built while the run went on (a `scripts/build` or `scripts/test FILE`
run beside the tests in the same checkout), with the folders they were written in. A test
that writes there (a stray file, a `__pycache__`, a module changed) still shows."""
import os
from typing import NamedTuple

NINJA_LOG = ".ninja_log"
# Files the build tools keep for themselves: at the top of the build folder (ninja's state,
# ".ninja_log" and ".ninja_deps" with the ".recompact" files it renames over them, CMake's
# cache and generated files, the listing the configure step writes each time), and in each
# folder CMake generates into.
NINJA_PREFIX = ".ninja_"
BUILD_TOOL_FILES = frozenset({"build.ninja", "CMakeCache.txt", "compile_commands.json",
                              "modules.txt"})
CMAKE_FILES = frozenset({"cmake_install.cmake", "CTestTestfile.cmake"})
CMAKE_FOLDER = "CMakeFiles"  # with the objects ninja builds there


class Snapshot(NamedTuple):
    entries: dict  # listing()
    built: dict    # ninja_records()


def listing(build_dir):
    """{path relative to `build_dir` ("." for the folder itself): (kind, size, mtime in ns)}
    of every entry, symbolic links not followed; {} when there is no such folder."""
    found = {}

    def note(path, kind):
        try:
            info = os.lstat(path)
        except FileNotFoundError:
            return
        found[os.path.relpath(path, build_dir)] = (kind, info.st_size, info.st_mtime_ns)

    if os.path.isdir(build_dir):
        note(build_dir, "dir")
    for root, dirs, files in os.walk(build_dir):
        for name in dirs:
            note(os.path.join(root, name), "dir")
        for name in files:
            note(os.path.join(root, name), "file")
    return found


def ninja_records(build_dir):
    """{output path relative to `build_dir`: its last line in ninja's log (start and end of
    the command, the output's time, the command's hash)}; {} without a readable log. A build
    adds a line for each output it writes, so an output whose line changed between two
    readings was built in between (a log that ninja rewrote in its compact form keeps each
    output's last line)."""
    try:
        with open(os.path.join(build_dir, NINJA_LOG), encoding="utf-8",
                  errors="surrogateescape") as log:
            lines = log.read().splitlines()
    except OSError:
        return {}
    records = {}
    for line in lines:
        fields = line.split("\t")
        if line.startswith("#") or len(fields) != 5:
            continue
        path = fields[3]
        if os.path.isabs(path):
            path = os.path.relpath(path, build_dir)
        records[os.path.normpath(path)] = tuple(fields[:3] + fields[4:])
    return records


def snapshot(build_dir):
    return Snapshot(listing(build_dir), ninja_records(build_dir))


def build_tool_file(path):
    parts = path.split(os.sep)
    return (path in BUILD_TOOL_FILES or len(parts) == 1 and path.startswith(NINJA_PREFIX)
            or parts[-1] in CMAKE_FILES or CMAKE_FOLDER in parts)


def changes(before, after, limit=20):
    """Lines naming what differs between two snapshots and was not a build's writing (at most
    `limit`, then a count)."""
    old, new = before.entries, after.entries
    built = {path for path, record in after.built.items() if before.built.get(path) != record}
    made = sorted(new.keys() - old.keys())
    removed = sorted(old.keys() - new.keys())
    changed = sorted(p for p in old.keys() & new.keys() if old[p] != new[p])

    differ = [*made, *removed, *changed]
    builds = {p for p in differ if build_tool_file(p) or p in built}
    # A folder's own entry changes with every entry made, replaced or removed in it (a linker
    # replaces its output, ninja its log when it makes it compact), and ninja makes the
    # folders of its outputs: a folder that differs is the build's where the build made,
    # replaced or removed an entry in it (a folder's own change leaves its parent as it was).
    folders = {p for p in differ if (new.get(p) or old[p])[0] == "dir"}
    pending = list(builds)
    while pending:
        path = pending.pop()
        parent = os.path.dirname(path) or "."
        if path == parent or (path in folders and path in old and path in new):
            continue
        if parent in folders and parent not in builds:
            builds.add(parent)
            pending.append(parent)

    lines = [f"made: {p}" for p in made if p not in builds]
    lines += [f"removed: {p}" for p in removed if p not in builds]
    lines += [f"changed: {p}" for p in changed if p not in builds]
    if len(lines) > limit:
        lines = lines[:limit] + [f"... and {len(lines) - limit} more"]
    return lines
