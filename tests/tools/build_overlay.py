"""Commands that run with the build folder seen through an overlay, in a mount namespace of
their own: what they write there (an install's manifest, ninja's logs) lands in a scratch
folder, and the checkout's build files stay as they are."""
import shutil
import subprocess

import pytest

import build_watch


def overlaid(build_dir, scratch):
    """The prefix of a command line that runs the command over the overlay; its writes into
    `build_dir` land in `scratch`/upper. Skips the test where no such mount can be made."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not available")
    upper, work = scratch / "upper", scratch / "work"
    upper.mkdir(parents=True)
    work.mkdir()
    mount = f"lowerdir={build_dir},upperdir={upper},workdir={work}"
    probe = ["unshare", "-rm", "mount", "-t", "overlay", "overlay", "-o", mount, str(build_dir)]
    if subprocess.run(probe, capture_output=True).returncode != 0:
        pytest.skip("no overlay mounts in a namespace of our own here")
    return ["unshare", "-rm", "sh", "-c",
            'mount -t overlay overlay -o "$1" "$2" && shift 2 && exec "$@"', "sh", mount,
            str(build_dir)]


def build_files(build_dir):
    """The build folder as it is now, for `written` to compare with after the command."""
    return build_watch.snapshot(build_dir)


def written(build_dir, before):
    """What was written into the build folder since `before` (the install's manifest, a
    stray file) other than by a build run meanwhile beside the tests: nothing, when the
    command's writes all went into the overlay."""
    return build_watch.changes(before, build_watch.snapshot(build_dir))
