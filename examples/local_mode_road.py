"""The local mode end to end, with no server: a script makes a device group and a space,
writes a parameter, submits an experiment; a measurement host (a second process, played
here through the local router) takes it, downloads its file and uploads the result in two
chunks; the script pulls the merged result.

Usage: local_mode_road.py WORK_DIR   (WORK_DIR becomes HOME: nothing else is touched)

Ctrl+C ends it with the one line "error: interrupted" and status 130; the host process
never takes it and is stopped by the script.
"""
import multiprocessing
import os
import signal
import sys
from multiprocessing import resource_tracker


def start_deaf_to_ctrl_c(worker):
    """Starts `worker`'s process with SIGINT blocked, which the process keeps across its exec:
    the host never takes Ctrl+C, the script stops it. A Ctrl+C during the start is not lost:
    it is noted, or waits pending, and is raised here once the start has returned."""
    # The first start of a spawned process starts multiprocessing's resource tracker, and
    # unblocks SIGINT after it: started first, nothing unblocks it during the host's start.
    resource_tracker.ensure_running()
    noted = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: noted.append(number))
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        worker.start()
    finally:
        signal.signal(signal.SIGINT, previous)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})  # a pending one raises
    if noted:
        raise KeyboardInterrupt


def host(eid):
    from solvarin_client.com.local.local_router import local_dispatch as D

    D("/command/poll", {"request": {"group_name": "g1", "command_type_list": ["run"]}})
    run = D("/job_run/pull_job_run", {"query": {"device_group_name": "g1"}})["data"]["job_run"]
    assert run["job_run_id"] == eid and run["status"] == "HOST_DOWNLOADED", run
    # Every report about the run names the attempt the take gave this host.
    attempt = run["attempt"]
    D("/job_run/upload_pull_status", {"job_run_status": {"job_run_id": eid, "attempt": attempt}})
    uri = D("/oss/get_resource_info", {"oss_query": {"resource_id_list": [run["resource_id"]]}}
            )["data"]["list"][0]["uri"]
    experiment = D("/minio/download_bin", {"download_data": {"uri": uri}})["data"]["data_bytes"]
    print(f"host: took experiment {eid} ({len(experiment)} bytes)")
    for piece in (0, 1):
        upload_piece(D, eid, attempt, piece)
    print("host: uploaded 2 result chunks")


def upload_piece(D, eid, attempt, piece):
    """Uploads piece 0 (steps 0-9) or the final piece 1 (steps 10-19) of run `eid`'s result,
    as its attempt `attempt`, through the local router `D`."""
    from solvarin_client.experiment.result import Result

    path = os.path.join(os.environ["HOME"], "chunk.vqres")
    (start, stop), final = [(0, 10), (10, 20)][piece], piece == 1
    r = Result(complete=False, final=final, chunk_id=piece, item_id_start=start, data=None,
               dims=[20, 1, 1])
    r.put_data({"amp": [float(i) for i in range(start, stop)]})
    r.save_to_file(path)
    with open(path, "rb") as f:
        answer = D("/result_cache/upload_chunk_bin", {
            "_file_bytes": f.read(), "job_run_id": str(eid), "piece_id": str(piece),
            "piece_start": str(start), "piece_end": str(stop - 1),
            "piece_status": "COMPLETE" if final else "RUNNING",
            "final_piece": "true" if final else "false", "attempt": str(attempt)})
    assert answer["status"] == "ok", answer


def road(work_dir):
    os.environ["HOME"] = os.path.abspath(work_dir)
    os.makedirs(os.path.join(work_dir, "solvarin_kx"), exist_ok=True)
    with open(os.path.join(work_dir, "solvarin_kx", "solvarin.ini"), "w") as f:
        f.write("[command]\npoll_block_timeout = 0.1\n")
    from solvarin_client.com.connection_mode import set_connection_type
    from solvarin_client.com.local.local_router import local_dispatch
    from solvarin_client.group.cloud_fleet import CloudFleet

    set_connection_type("local")
    CloudFleet.create_group("g1", "demo", 1)
    fleet = CloudFleet("g1", space_name="origin")
    fleet.set_space_parameter({"/q1/freq": 5.0})
    fleet.submit_space_parameter()
    eid = fleet.submit_exp(fleet.create_exp("road", "the local mode end to end"))
    print(f"script: submitted experiment {eid}")
    worker = multiprocessing.get_context("spawn").Process(target=host, args=(eid,))
    try:
        start_deaf_to_ctrl_c(worker)
        worker.join(120)
    finally:
        if worker.pid is not None and worker.exitcode is None:
            worker.terminate()
            worker.join(10)
    assert worker.exitcode == 0, worker.exitcode
    hosts = local_dispatch("/command/directline_status")["data"]["host_clients"]
    result = fleet.pull_result(eid)
    assert result.item_id_end == 19 and list(result["amp"]) == [float(i) for i in range(20)]
    devices = local_dispatch("/org/get_org_list")["data"]["organizations"][0]["device_count"]
    freq = CloudFleet("g1", space_name="origin").space_parameters["/q1/freq"]
    print(f"script: online hosts {[h['group_name'] for h in hosts]}, result items 0-"
          f"{result.item_id_end}, device groups {devices}, /q1/freq {freq}")


def main(work_dir):
    # Started with Ctrl+C blocked (scripts/main does so, that none cuts the interpreter's
    # start-up short), the script takes it from here on, a pending one at once.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        road(work_dir)
    except KeyboardInterrupt:
        # scripts/main says it for every stage (a stage may end before it could say it).
        if os.environ.get("SOLVARIN_CALLER_REPORTS_INTERRUPT") != "1":
            print("error: interrupted", file=sys.stderr, flush=True)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
