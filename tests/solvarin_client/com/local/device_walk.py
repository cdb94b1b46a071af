"""The /device/ routes walked with odd values in one fresh process.

Run as a script (the package roots of the build tree on sys.path, HOME a scratch folder):

    python3 tests/solvarin_client/com/local/device_walk.py walk [ROUNDS]
    python3 tests/solvarin_client/com/local/device_walk.py hidden [CALLS]

`walk`: a data folder with group g1 and device d1 made through the routes, then every /device/
route's valid request and that request with each of its leaves taking each odd value in turn,
ROUNDS times (default 1). `hidden`: `/device/set_device_hidden` of group 1, CALLS times
(default 100), each answer checked. Either prints one line "<mode>: N calls" at its end; a
read of freed memory (under PYTHONMALLOC=debug above all) ends the process with a signal
before it.
"""
import os
import shutil
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[3]
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))

ODD_VALUES = [None, True, -1, 2**63, 2**63 - 1, 2**70, 1e308, float("inf"), float("nan"), "",
              "\udcff", "\ud800", "a" * 2**16, b"x", [], {}, [1], {"a": 1}]


def main(argv):
    mode = argv[1] if len(argv) > 1 else "walk"
    count = int(argv[2]) if len(argv) > 2 else (1 if mode == "walk" else 100)
    home = tempfile.mkdtemp(prefix="device-walk-home-")
    os.environ["HOME"] = home
    for root in (BUILD / "test_python", BUILD / "python"):
        sys.path.insert(0, str(root))
    sys.path.insert(0, str(HERE))
    from route_requests import ROUTES, leaves, with_leaf
    from solvarin_client.com.local import command_backlog
    from solvarin_client.com.local.local_router import local_dispatch

    command_backlog._scheduler_started = True  # no scheduler thread in this process

    group = local_dispatch("/device/create_group", {"group_data": {"device_group_name": "g1"}})
    device = local_dispatch("/device/create_device", {"device_data": {"device_name": "d1"}})
    assert group["status"] == device["status"] == "ok", (group, device)
    calls = 0
    if mode == "hidden":
        for hidden in range(count):
            answer = local_dispatch("/device/set_device_hidden",
                                    {"device_data": {"device_id": 1, "hidden": hidden % 2 == 0}})
            assert answer == {"status": "ok", "data": True}, answer
            calls += 1
        missing = local_dispatch("/device/set_device_hidden",
                                 {"device_data": {"device_id": 9, "hidden": True}})
        assert missing == {"status": "error", "msg": "设备组不存在: 9"}, missing
    else:
        routes = {path: body for path, body in ROUTES.items() if path.startswith("/device/")}
        for _ in range(count):
            for path, body in routes.items():
                bodies = [body] + [with_leaf(body, leaf, value) for leaf in leaves(body)
                                   for value in ODD_VALUES]
                for request in bodies:
                    try:
                        local_dispatch(path, request)
                    except Exception:  # a refusal raised: what matters is the process lives
                        pass
                    calls += 1
    shutil.rmtree(home, ignore_errors=True)
    print(f"{mode}: {calls} calls")


if __name__ == "__main__":
    main(sys.argv)
