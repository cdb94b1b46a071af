"""Three hosts and three submitters sharing one command backlog in local.db.

Run as a script: `backlog_scenario.py RUNS COMMANDS WORK_DIR`. Each run gets a fresh HOME
below WORK_DIR (so a fresh local.db) and six processes: three submitters queueing COMMANDS
commands each for group "g", and three hosts polling "g" and reporting every command they
get as completed, until the submitters are done and the queue is empty. Every process takes
the backlog through `get_command_backlog()`, so each runs the scheduler thread, whose scans
and clean-up (every second here) open short connections of their own beside the
operations'. Prints one JSON line per run: the acknowledged submissions, the commands handed
out, the acknowledged ones never handed out ("lost"), the ones handed out more than once
("duplicated"), ids handed out that no submission acknowledged ("unknown"), refused
submissions, the database's integrity check and the run's seconds.
"""
import collections
import json
import multiprocessing as mp
import os
import sqlite3
import sys
import time
from pathlib import Path

SETTINGS = """[command]
poll_block_timeout = 0.2
command_pending_wait_timeout = 600
command_execution_timeout = 600
command_group_online_timeout = 600
command_timeout_scan_interval = 1
command_cleanup_interval = 1
"""


def host(start, submitters_done, out):
    from solvarin_client.com.local import command_backlog, local_db_schema

    local_db_schema.ensure_schema()
    backlog = command_backlog.get_command_backlog()
    backlog.poll_command("g", ["c"])  # announces the group and its command type
    start.wait()
    got, error = [], None
    try:
        while True:
            finished = submitters_done.is_set()
            command = backlog.poll_command("g", ["c"])
            if command is None:
                if finished:
                    break
                continue
            got.append(command["command_id"])
            backlog.update_command_status(command["command_id"], "completed", {"ok": True})
    except Exception as exc:  # reported; the run counts it as a failure
        error = repr(exc)
    out.put(("host", got, 0, error))


def submitter(count, start, out):
    from solvarin_client.com.local import command_backlog, local_db_schema

    local_db_schema.ensure_schema()
    backlog = command_backlog.get_command_backlog()
    start.wait()
    acknowledged, refused, error = [], 0, None
    try:
        for number in range(count):
            try:
                acknowledged.append(backlog.submit_command("g", "c", {"n": number}, 1))
            except RuntimeError:
                refused += 1
    except Exception as exc:  # reported; the run counts it as a failure
        error = repr(exc)
    out.put(("submitter", acknowledged, refused, error))


def one_run(home, count):
    settings = home / "solvarin_kx" / "solvarin.ini"
    settings.parent.mkdir(parents=True)
    settings.write_text(SETTINGS)
    os.environ["HOME"] = str(home)
    ctx = mp.get_context("spawn")
    start, done, out = ctx.Barrier(7), ctx.Event(), ctx.Queue()
    # The first host makes the schema and announces the group before anyone submits.
    hosts = [ctx.Process(target=host, args=(start, done, out)) for _ in range(3)]
    submitters = [ctx.Process(target=submitter, args=(count, start, out)) for _ in range(3)]
    for process in hosts + submitters:
        process.start()
    start.wait(timeout=120)
    began = time.monotonic()
    acknowledged, handed_out, refused, errors, reported = [], [], 0, [], 0
    for _ in range(6):
        kind, ids, refusals, error = out.get(timeout=300)
        if kind == "submitter":
            acknowledged += ids
            refused += refusals
            reported += 1
            if reported == 3:
                done.set()  # the hosts drain the queue and report
        else:
            handed_out += ids
        if error:
            errors.append(error)
    seconds = time.monotonic() - began
    for process in hosts + submitters:
        process.join(60)
    exits = [process.exitcode for process in hosts + submitters]
    counts = collections.Counter(handed_out)
    db = home / "solvarin_kx" / "local_store" / "solvarin_local" / "local.db"
    conn = sqlite3.connect(str(db))
    integrity = conn.execute("PRAGMA integrity_check").fetchone()[0]
    conn.close()
    known = set(acknowledged)
    return {
        "acknowledged": len(acknowledged),
        "handed_out": len(handed_out),
        "lost": sum(1 for cid in known if cid not in counts),
        "duplicated": sum(1 for n in counts.values() if n > 1),
        "unknown": sum(1 for cid in counts if cid not in known),
        "refused": refused,
        "errors": errors,
        "exits": exits,
        "integrity": integrity,
        "seconds": round(seconds, 2),
    }


def main():
    runs, count, work = int(sys.argv[1]), int(sys.argv[2]), Path(sys.argv[3])
    for run in range(runs):
        print(json.dumps(one_run(work / f"run{run}", count)), flush=True)


if __name__ == "__main__":
    main()
