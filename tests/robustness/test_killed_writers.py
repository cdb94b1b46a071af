"""Writers killed in the middle of a write, and what they leave beside the file they replace.

Each writer of a file that is replaced whole writes a temporary sibling named with its owner
(".vqtmp-<pid>.<pid namespace>.<boot>-<name>-XXXXXX"). A child that writes in a loop is killed with SIGKILL while its
temporary is there, a few times over (each new writer clearing its forerunner's); then a new
process writes once into the same folder: the dead writer's temporary is gone, and a
temporary of a process that lives is kept.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

KILLS = 3

# What the children share: a local store with a device group and a run (in local mode).
LOCAL = """
import sys
from solvarin_client.com.local import local_store
from solvarin_client.com.local.local_router import local_dispatch as D
D("/device/get_group_list", {})
def a_run():
    with local_store.get_session() as conn:
        if conn.execute("SELECT 1 FROM device_group WHERE device_group_name = 'g1'").fetchone() is None:
            conn.execute("INSERT INTO device_group (device_group_name, organization_id, create_uid)"
                         " VALUES ('g1', 1, 1)")
        row = conn.execute("SELECT job_run_id FROM job_run LIMIT 1").fetchone()
        if row:
            return row[0]
        return conn.execute("INSERT INTO job_run (device_group_name, organization_id, status)"
                            " VALUES ('g1', 1, 'RUNNING')").lastrowid
data_dir = local_store.get_local_db_path().parent
"""

# writer: (the folder written into, code written once, code that writes in a loop). In the
# code, FOLDER is the folder and SIZE a payload's size.
WRITERS = {
    # The toolkit's replacing write, which the pull's merged file, the experiment cache and
    # the settings files use.
    "a replaced file": (
        lambda tmp, home: tmp / "cache",
        textwrap.dedent("""
        import os, sys
        from solvarin_probe import toolkit
        os.makedirs(FOLDER, exist_ok=True)
        def write():
            toolkit.atomic_write(os.path.join(FOLDER, "complete_1.vqres"), b"r" * SIZE)
        """)),
    "a result file's save": (
        lambda tmp, home: tmp / "cache",
        textwrap.dedent("""
        import os, numpy as np
        from solvarin_client.experiment.result import Result
        os.makedirs(FOLDER, exist_ok=True)
        result = Result(False, False, 0, 0, {"a": np.zeros(SIZE // 8)}, None)
        def write():
            result.save_to_file(os.path.join(FOLDER, "complete_1.vqres"))
        """)),
    "a result chunk": (
        lambda tmp, home: None,
        LOCAL + textwrap.dedent("""
        run = a_run()
        FOLDER = str(data_dir / "result_cache" / str(run))
        piece = iter(range(10**6))
        def write():
            answer = D("/result_cache/upload_chunk_bin",
                       {"job_run_id": run, "piece_id": next(piece), "_file_bytes": b"c" * SIZE})
            assert answer["status"] == "ok", answer
        """)),
    "an object upload": (
        lambda tmp, home: None,
        LOCAL + textwrap.dedent("""
        import os, time
        from solvarin_client.com.local.handlers import object_store_handler as osh
        FOLDER = os.path.dirname(str(osh._abs_object_file(
            osh.LOCAL_MINIO_BUCKET, "exp/" + time.strftime("%Y%m%d") + "/probe")))
        def write():
            answer = D("/minio/upload_bin", {"_file_bytes": b"o" * SIZE, "file_cate": "exp"})
            assert answer["status"] == "ok", answer
        """)),
}


def owned(folder, pid=None):
    mark = ".vqtmp-" if pid is None else f".vqtmp-{pid}."
    return sorted(n for n in os.listdir(folder) if n.startswith(mark)) if os.path.isdir(folder) else []


@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_killed_writers_temporary_goes_with_the_next_write_into_its_folder(tmp_path, writer):
    folder_of, code = WRITERS[writer]
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), PYTHONPATH=os.pathsep.join(sys.path))
    prelude = code.replace("SIZE", str(40_000_000))
    known = folder_of(tmp_path, home)
    if known is not None:
        prelude = f"FOLDER = {str(known)!r}\n" + prelude
    # The folder as the writer's own code names it.
    folder = subprocess.run([sys.executable, "-c", prelude + "\nprint(FOLDER)"], env=env,
                            capture_output=True, text=True, check=True).stdout.split()[-1]
    dead = []
    for _ in range(KILLS):
        child = subprocess.Popen([sys.executable, "-c", prelude + "\nwhile True: write()\n"],
                                 env=env, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while not owned(folder, child.pid):
                assert child.poll() is None, child.stderr.read().decode()
                assert time.monotonic() < deadline
                time.sleep(0.001)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stderr.close()
        dead.append(child.pid)
    # Each writer cleared its dead forerunner's at its first write: the last one's is left.
    assert [name.split("-")[1].split(".")[0] for name in owned(folder)] == [str(dead[-1])]
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        live = f".vqtmp-{sleeper.pid}-complete_1.vqres-Ab12Cd"
        with open(os.path.join(folder, live), "wb") as file:
            file.write(b"a live writer's bytes")
        subprocess.run([sys.executable, "-c", prelude + "\nwrite()\n"], env=env, check=True)
        assert owned(folder) == [live]
    finally:
        sleeper.kill()
        sleeper.wait()
