"""The build folder as a test run found it: every entry's kind, size and modification time,
so that a write into it (a file made, changed or removed; a folder whose entries changed)
shows at the end of the run."""
import os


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


def changes(before, after, limit=20):
    """Lines naming what differs between two listings (at most `limit`, then a count)."""
    lines = [f"made: {p}" for p in sorted(after.keys() - before.keys())]
    lines += [f"removed: {p}" for p in sorted(before.keys() - after.keys())]
    lines += [f"changed: {p}" for p in sorted(before.keys() & after.keys())
              if before[p] != after[p]]
    if len(lines) > limit:
        lines = lines[:limit] + [f"... and {len(lines) - limit} more"]
    return lines
