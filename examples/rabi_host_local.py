"""A Rabi experiment's whole road on one machine, in local mode (SQLite and files, no service).

A device group "demo_lab" and its space "origin" are created through the cloud fleet; a
measurement host (task puller, a compiler stage, a hardware stage driving a simulated qubit,
the post stage and the pusher, each on a thread with channels between them) takes the
submitted experiment from the local router, runs its 41 steps and pushes the result back in
pieces while this script shows the run's progress; the merged result is pulled, fitted, the
fit is filed with its figure and table, and the fitted pi-pulse amplitude becomes a new
version of the space.

    /usr/bin/python3 examples/rabi_host_local.py [DATA_FOLDER] [--cancel-after N]

DATA_FOLDER serves as the home folder of this run (settings, local.db, caches); by default a
new temporary folder. A second run with the same folder adds to what the first left there.
--cancel-after N cancels the run at the first progress report of N or more steps done; the
run is pulled once the host has stopped, so the saved result holds every step the store holds.
"""
import argparse
import errno
import math
import os
import signal
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

GROUP = "demo_lab"
SPACE = "origin"
AMP_KEY = "/q01/drive/amp"
STEPS = 41
PULSE_NS = 40.0
# The simulated qubit's truth: the drive amplitude of a 40 ns pi pulse.
TRUE_X_PI = 0.42
# Averaged IQ points of the ground and excited states, and the readout noise per step.
IQ_GROUND = (0.05, -0.02)
IQ_EXCITED = (0.85, 0.30)
READOUT_NOISE = 0.01
STEP_SECONDS = 0.04
TERMINAL = ("COMPLETE", "CANCELED", "ERROR", "FAILED")


class StageError(RuntimeError):
    """A stage of the job failed; the message names the stage."""


def stage(number, text):
    print(f"[{number}/5] {text}", flush=True)


def square(t: float, amp: float, dt=1.0):
    """A flat pulse of amplitude `amp`: one sample per time of the grid `t`."""
    return np.full(len(t), amp)


# ---- the host program's own parts -------------------------------------------------------------

def host_classes():
    """The host stages of this example, made once the host modules are importable."""
    import msgpack
    import msgpack_numpy

    from solvarin_client.experiment.experiment import Experiment
    from solvarin_client.group.cloud_fleet import CloudFleet
    from solvarin_host_client.base.worker import Worker
    from solvarin_host_client.utils.terminate import check_terminate_signal, write_terminate_signal
    from solvarin_host_client.workers.qhal import QHALWorker

    class CompilerStage(Worker):
        """Turns a transfer record of the puller into one compiled step record per sweep
        step, put on the output channel as the steps are laid out."""

        def __init__(self, name, group_name, in_chl, out_chl):
            super().__init__(name, group_name, in_chl, out_chl)
            self.fleet = None

        def process_data(self, data=None):
            if data is None:
                return None
            record = msgpack.unpackb(data, strict_map_key=False)
            exp_id, direct_exp_id = record["exp_id"], record["direct_exp_id"]
            if self.fleet is None:
                self.fleet = CloudFleet(self.group_name, space_name=record["space_name"])
            else:
                self.fleet.set_space(record["space_name"])
            exp = Experiment.deserialize(record["exp_json"], group=self.fleet)
            exp.compile_scripts(self.fleet)
            lengths = [int(n) for n in exp.compiled_sweep_len]
            total = math.prod(max(n, 1) for n in lengths)
            options = record["exp_json"].get("options") or {}
            out_chl = self.out_chl

            def lay_out(wave_package, exp_obj, pos, steps, options):
                if check_terminate_signal(exp_id, direct_exp_id):
                    return {"interrupt": True}
                out_chl.put(msgpack.packb({
                    "exp_id": exp_id, "exp_json": record["exp_json"],
                    "priority": record["priority"], "compiled_data": {},
                    "temporary_parameters": exp_obj.group.get_serialized_temporary_parameters(),
                    "pos": list(pos), "steps": steps, "exp_options": options,
                    "total_steps": total, "local_space_timestamp": record["space_timestamp"],
                    "compiled_sweep_len": lengths, "direct_line": record["direct_line"],
                    "direct_exp_id": direct_exp_id, "space_name": record["space_name"],
                    "attempt": record.get("attempt"),
                    "wave_package": wave_package.serialize()}, default=msgpack_numpy.encode))
                return None

            try:
                exp.run_exp(lay_out, dict(options), self.fleet)
            except Exception as error:
                # A step that cannot be laid out fails the run for every stage and the client.
                write_terminate_signal(exp_id, direct_exp_id, "ERROR",
                                       f"Compiler: {type(error).__name__}: {error}")
                raise
            self.print(f"Compiled experiment {exp_id} into {total} steps.")
            return None

    class SimulatedQubit(QHALWorker):
        """The hardware stage on a simulated two-level system: the drive pulse's area sets
        the rotation angle, the excited-state population is sin^2 of half of it, and the
        readout answers an averaged IQ point with seeded noise."""

        def __init__(self, *args, seed=2026, **kwargs):
            super().__init__(*args, **kwargs)
            self.rng = np.random.default_rng(seed)
            self.runs = 0

        def qhal_run(self):
            _, channels = self.wave_package.get_sequences(1.0)
            area = float(np.sum(channels["q01.xy"]))
            angle = math.pi * area / (PULSE_NS * TRUE_X_PI)
            population = math.sin(angle / 2) ** 2
            noise = self.rng.normal(0.0, READOUT_NOISE, 2)
            i = IQ_GROUND[0] + population * (IQ_EXCITED[0] - IQ_GROUND[0]) + noise[0]
            q = IQ_GROUND[1] + population * (IQ_EXCITED[1] - IQ_GROUND[1]) + noise[1]
            self.runs += 1
            time.sleep(STEP_SECONDS)  # the instrument's repetitions
            return {"avg_iq/q01_i": [float(i)], "avg_iq/q01_q": [float(q)]}

    return CompilerStage, SimulatedQubit


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, thread, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if not thread.is_alive():
                break
            time.sleep(0.02)
    raise StageError(f"the direct-line server does not listen on port {port}")


class HostLog:
    """Standard output or error of this process while the host runs: the host's threads write
    their log lines into the host log file, the script's own lines go to the terminal (the
    host's start-up and shutdown lines, printed from the main thread, too go to the log)."""

    def __init__(self, terminal, log):
        self.terminal, self.log = terminal, log
        self.main_to_log = False

    def _target(self):
        if threading.current_thread() is threading.main_thread() and not self.main_to_log:
            return self.terminal
        return self.log

    def write(self, text):
        return self._target().write(text)

    def flush(self):
        self.terminal.flush()
        self.log.flush()

    def isatty(self):
        return self._target().isatty()

    def __getattr__(self, name):
        return getattr(self.terminal, name)


class Host:
    """The measurement host: direct-line server, puller, compiler, hardware, post, pusher."""

    def __init__(self, cache_dir, log_file):
        self.log_file = open(log_file, "a", encoding="utf-8")
        self.stdout = HostLog(sys.stdout, self.log_file)
        self.stderr = HostLog(sys.stderr, self.log_file)
        sys.stdout, sys.stderr = self.stdout, self.stderr
        self.stdout.main_to_log = self.stderr.main_to_log = True
        try:
            self._build(cache_dir)
        except BaseException:
            self._release()
            raise

    def _release(self):
        sys.stdout, sys.stderr = self.stdout.terminal, self.stderr.terminal
        self.log_file.close()

    def _build(self, cache_dir):
        from solvarin_client.group.cloud_fleet import CloudFleet
        from solvarin_host_client.base.channel import Channel
        from solvarin_host_client.server.direct_line import DirectLineServer
        from solvarin_host_client.utils.local import set_cache_dir
        from solvarin_host_client.workers.post_stage import PostStageWorker
        from solvarin_host_client.workers.puller import PullerWorker
        from solvarin_host_client.workers.pusher import PusherWorker

        # The host's cache folder must exist: the puller makes only its signal folder there.
        os.makedirs(cache_dir, exist_ok=True)
        set_cache_dir(str(cache_dir))
        CompilerStage, SimulatedQubit = host_classes()
        port = free_port()
        self.server = DirectLineServer("direct_line", GROUP, dl_server="127.0.0.1", dl_port=port)
        self.server.finished_starting()
        wait_for_port(port, self.server.server_thread)
        tasks, steps, raw, results = Channel(), Channel(), Channel(), Channel()
        self.puller = PullerWorker("puller", GROUP, None, tasks, "127.0.0.1", port)
        self.compiler = CompilerStage("compiler", GROUP, tasks, steps)
        self.qubit = SimulatedQubit("qhal", GROUP, steps, raw, "127.0.0.1", port)
        self.qubit.group = CloudFleet(GROUP, space_name=SPACE)
        self.post = PostStageWorker("post", GROUP, raw, results, "127.0.0.1", port)
        self.post.group = CloudFleet(GROUP, space_name=SPACE)
        self.pusher = PusherWorker("pusher", GROUP, results, None, "127.0.0.1", port)
        # The pusher tells the puller of each run whose end it reported: the polls then stop
        # holding it.
        self.pusher.puller = self.puller
        self.stages = [self.puller, self.compiler, self.qubit, self.post, self.pusher]
        self.threads = [threading.Thread(target=s.run, name=s.name, daemon=True)
                        for s in self.stages]

    def start(self):
        for thread in self.threads:
            thread.start()
        self.stdout.main_to_log = self.stderr.main_to_log = False

    def stop(self):
        self.stdout.main_to_log = self.stderr.main_to_log = True
        try:
            # The puller's threads are told first, so that their waits (up to a second) end
            # while the other stages shut down (the pusher settles its cancelled runs).
            if self.puller.stop_event is not None:
                self.puller.stop_event.set()
            for worker in self.stages:
                worker.shutdown()
            # A Ctrl+C may have cut the start short: only the threads started are joined.
            started = [thread for thread in self.threads if thread.ident is not None]
            for thread in started:
                thread.join(10)
            # Last, once no stage works on them: the runs the puller took that did not end
            # (another copy's, say) go back to the queue for another host.
            if self.puller.stop_event is not None:
                self.puller.stop()
            return [t.name for t in started if t.is_alive()]
        finally:
            self._release()


# ---- the fitter ---------------------------------------------------------------------------------

def rabi_model(x, a, b, x_pi):
    return a * np.sin(np.pi * x / (2 * x_pi)) ** 2 + b


def fit_rabi(x, y):
    """Least squares of y = A sin^2(pi x / (2 x_pi)) + B: A and B are linear, x_pi is found
    on a grid and then narrowed by golden-section search. Returns (A, B, x_pi)."""
    x, y = np.asarray(x, float), np.asarray(y, float)

    def solve(x_pi):
        basis = np.column_stack([np.sin(np.pi * x / (2 * x_pi)) ** 2, np.ones_like(x)])
        coef, *_ = np.linalg.lstsq(basis, y, rcond=None)
        return coef, float(np.sum((basis @ coef - y) ** 2))

    span = float(np.ptp(x)) or 1.0
    step = span / max(len(x) - 1, 1)
    grid = np.linspace(step, 4 * span, 2000)
    costs = [solve(g)[1] for g in grid]
    k = int(np.argmin(costs))
    lo, hi = grid[max(k - 1, 0)], grid[min(k + 1, len(grid) - 1)]
    ratio = (math.sqrt(5) - 1) / 2
    for _ in range(60):
        m1, m2 = hi - ratio * (hi - lo), lo + ratio * (hi - lo)
        if solve(m1)[1] < solve(m2)[1]:
            hi = m2
        else:
            lo = m1
    x_pi = (lo + hi) / 2
    (a, b), _ = solve(x_pi)
    return float(a), float(b), float(x_pi)


def rabi_fitter_class():
    from solvarin_client.experiment.fitter import Fitter

    class RabiFitter(Fitter):
        """Fits the pi-pulse amplitude to a Rabi sweep of the drive amplitude."""

        field = "avg_iq/q01_i"

        def set_fitter_setup(self):
            self.cm.add_integer("exp_id", "Experiment id", necessary=False)

        @staticmethod
        def get_fitter_description():
            return {"title": "Rabi", "desc": "pi-pulse amplitude from a drive amplitude sweep"}

        def fit(self, amps=None, out_dir=None, **kwargs):
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt

            y = np.asarray(self.res[self.field].reshape(), float).ravel()
            x = np.asarray(amps, float)[: len(y)]
            a, b, x_pi = fit_rabi(x, y)
            self.params = {"A": a, "B": b, "x_pi": x_pi}
            out = Path(out_dir)
            plot_file = str(out / f"rabi_fit_{self.exp_id}.png")
            fig, ax = plt.subplots(figsize=(6, 4))
            ax.plot(x, y, "o", label="measured")
            xs = np.linspace(x.min(), x.max(), 400)
            ax.plot(xs, rabi_model(xs, a, b, x_pi), "-", label=f"fit, x_pi = {x_pi:.4f}")
            ax.axvline(x_pi, color="grey", linestyle=":")
            ax.set_xlabel("drive amplitude (/q01/drive/amp)")
            ax.set_ylabel("averaged I (q01)")
            ax.set_title(f"Rabi on q01, experiment {self.exp_id}")
            ax.legend()
            fig.tight_layout()
            fig.savefig(plot_file, dpi=100)
            plt.close(fig)
            table_file = str(out / f"rabi_fit_{self.exp_id}.json")
            self.make_result_table(table_file=table_file)
            return {"table_file": table_file, "plot_file": plot_file}

        def make_result_table(self, table_file=None, **kwargs):
            table = self.make_json_datatable(table_file)
            value, kind = self.group.serialize_parameter(AMP_KEY, self.params["x_pi"])
            self.changes = [{"key": AMP_KEY, "type": kind, "value": value}]
            table.insert("__SPACE_PARAMETER_UPDATING__", dict(self.changes[0]))
            table.save()

    return RabiFitter


# ---- the job ------------------------------------------------------------------------------------

def progress_line(status):
    record = status.get("progress") or {}
    if not isinstance(record, dict):
        return None
    done, _, total = str(record.get("progress", "0/0")).partition("/")
    try:
        done, total = int(done), int(total)
    except ValueError:
        return None
    # "eta" is the estimated finish time (seconds since the epoch), 0.0 when not known.
    rate, eta = record.get("it_per_second", 0.0), record.get("eta", 0.0)
    left = max(eta - time.time(), 0.0) if eta else 0.0
    return done, total, f"{done}/{total} steps, {rate:.1f} steps/s, {left:.1f} s left"


def follow(fleet, eid, cancel_after, timeout=60.0):
    """Shows the run's progress until it ends; cancels it once `cancel_after` steps are done.
    Returns (status, cancelled)."""
    tty = sys.stdout.isatty()
    shown, cancelled = None, False
    deadline = time.monotonic() + timeout
    while True:
        status = fleet.get_experiment_status(eid)
        seen = progress_line(status)
        # A terminal redraws its bar at every poll; elsewhere one line per piece of progress.
        if seen and (seen[2] if tty else seen[:2]) != shown:
            done, total, text = seen
            shown = seen[2] if tty else seen[:2]
            if tty:
                width = 30
                bar = "#" * (width * done // max(total, 1))
                print(f"\r      [{bar:<{width}}] {text}", end="", flush=True)
            else:
                print(f"      {text}", flush=True)
            if cancel_after is not None and not cancelled and done >= cancel_after:
                fleet.terminate_exp(eid)
                cancelled = True
        if status["status"] in TERMINAL:
            if tty and shown:
                print()
            return status["status"], cancelled
        if time.monotonic() > deadline:
            raise StageError(f"the run did not end within {timeout:.0f} s "
                             f"(status {status['status']})")
        time.sleep(0.05)


def error_line(error):
    return f"error: {type(error).__name__}: {error}"


def check_folder(data_dir):
    """Refuses a data folder this run cannot use, making and writing nothing: it is a folder
    that can be written, or can be made in the nearest folder above it that exists."""
    existing = data_dir
    while not os.path.lexists(existing) and existing != existing.parent:
        existing = existing.parent
    if not existing.is_dir():
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), str(existing))
    if not os.access(existing, os.W_OK | os.X_OK):
        verb = "written" if existing == data_dir else "made"
        raise StageError(f"the data folder cannot be {verb}: {data_dir}")


def cancel_interrupted(fleet, eid, timeout=10.0):
    """Ctrl+C while the run goes on: it is cancelled as --cancel-after cancels it, and the
    host is given `timeout` seconds to report the cancel, so that the store does not keep
    the run RUNNING. The host here is this process's own, about to be stopped: rather than
    wait for its puller's next poll to write the cancel signal and for a stage's next round
    to report it (about a second), the job does both at once, as the puller would (the
    signal is reported once, whoever reports it; the stages drop the run's steps from then
    on, and the pusher sends what it holds as it stops)."""
    from solvarin_host_client.utils.terminate import check_terminate_signal, write_terminate_signal

    fleet.terminate_exp(eid)
    try:
        write_terminate_signal(eid, None, "USER", "User cancelled.")
        check_terminate_signal(eid, None, upload_status=True)
    except Exception:
        pass  # the host's puller and stages report it then, as without this
    deadline = time.monotonic() + timeout
    while (fleet.get_experiment_status(eid)["status"] not in TERMINAL
           and time.monotonic() < deadline):
        time.sleep(0.05)


def prepare_home(data_dir):
    check_folder(data_dir)
    settings_dir = data_dir / "solvarin_kx"
    settings_dir.mkdir(parents=True, exist_ok=True)
    # A folder that cannot be written (a used one mounted read-only) is refused before
    # anything is written or opened in it.
    for folder in (data_dir, settings_dir):
        if not os.access(folder, os.W_OK | os.X_OK):
            raise StageError(f"the data folder cannot be written: {folder}")
    os.environ["HOME"] = str(data_dir)
    settings = data_dir / "solvarin_kx" / "solvarin.ini"
    if not settings.exists():
        settings.write_text("[command]\npoll_block_timeout = 0.1\n", encoding="utf-8")
    return data_dir


def open_space():
    from solvarin_client.com.connection_mode import set_connection_type
    from solvarin_client.com.device import get_group_list
    from solvarin_client.group.cloud_fleet import CloudFleet

    set_connection_type("local")

    def group_exists():
        return GROUP in [g["device_group_name"] for g in get_group_list()["list"]]

    if not group_exists():
        try:
            CloudFleet.create_group(GROUP, "Demonstration lab", 1)
        except Exception:
            if not group_exists():  # else another run on this folder made it meanwhile
                raise
    fleet = CloudFleet(GROUP, space_name=SPACE)
    if AMP_KEY not in fleet.space_parameters:
        fleet.set_space_parameter({
            AMP_KEY: 0.5, "/q01/drive/freq": 5.12e9, "/q01/readout/freq": 6.85e9,
            "/q01/readout/amp": 0.08, "/q01/readout/length": 2e-6})
        fleet.submit_space_parameter()
    return fleet


def rabi_experiment(fleet):
    from solvarin_client.waveform.waveform_registry import waveform_registry

    waveform_registry.reg_waveform("square", square)
    exp = fleet.create_exp("Rabi", "Drive amplitude sweep on q01")
    gate = exp.add_wave_gate(("X", "q01"), 0)
    gate.add_wave("q01.xy", "square", 0.0, t=PULSE_NS, amp=0.5)
    exp.set_space_parameter_script(AMP_KEY, f"seq = linear(0, 1, {STEPS})\ndim = 0")
    exp.set_waveform_script_by_ids("q01", 0, [0], "amp", f"val = space('{AMP_KEY}')")
    return exp


def run(data_dir, cancel_after):
    started = time.monotonic()
    data_dir = prepare_home(data_dir)
    from solvarin_client.com.local.local_store import _get_local_data_dir
    from solvarin_client.group.cloud_fleet import CloudFleet

    fleet = open_space()
    stage(1, f"local mode: device group {GROUP!r}, space {SPACE!r} (id {fleet.space_id}), "
             f"{AMP_KEY} = {fleet.space_parameters[AMP_KEY]}")

    host_log = data_dir / "host.log"
    host = Host(data_dir / "host_cache", host_log)
    try:
        host.start()
        stage(2, f"measurement host started: {', '.join(s.name for s in host.stages)} on "
                 f"threads, log in {host_log}")
        exp = rabi_experiment(fleet)
        eid = fleet.submit_exp(exp)
        stage(3, f"experiment {eid} submitted ({STEPS} steps of {AMP_KEY} from 0 to 1)")
        try:
            status, cancelled = follow(fleet, eid, cancel_after)
        except KeyboardInterrupt:
            cancel_interrupted(fleet, eid)
            raise
    finally:
        # The status of a cancelled run is set as the cancel is reported, before the host
        # has sent the steps it still holds; its pusher sends them as it shuts down. Pulled
        # after the stop, the result holds every step that reached the store.
        stuck = host.stop()
    if stuck:
        raise StageError(f"stages still running after shutdown: {', '.join(stuck)}")
    result = fleet.pull_result(eid)
    steps_done = 0 if result.item_id_end is None else result.item_id_end + 1
    unwritten = host.puller.unwritten_cancels.get(("exp", eid))
    if cancelled and status != "CANCELED" and unwritten is not None:
        # The host could not write the cancel's signal, so no stage heard of it.
        print(f"      run {eid}: its cancel could not be written: {unwritten}", flush=True)
        cancelled = False
    print(f"      run {eid} ended {status}: {steps_done} steps pulled, "
          f"{host.qubit.runs} run on the qubit", flush=True)
    if cancelled and status == "COMPLETE":
        # The cancel was sent at a late progress report: the run had ended, or ended first.
        print(f"      run {eid} completed before its cancel took effect", flush=True)
        cancelled = False
    if cancelled:
        if status != "CANCELED":
            raise StageError(f"run {eid} was cancelled but ended {status}")
    elif status != "COMPLETE":
        raise StageError(f"run {eid} ended {status}: {fleet.get_experiment_msg(eid)}")
    result_file = data_dir / f"rabi_{eid}.vqres"
    result.save_to_file(str(result_file))
    if cancelled:
        stage(4, f"run {eid} cancelled after {steps_done} of {STEPS} steps: nothing to fit")
    else:
        fitter = rabi_fitter_class()("Rabi", "pi pulse of q01", fleet)
        fitter.input_settings(exp_id=eid, res=result)
        files = fitter.fit(amps=np.linspace(0, 1, STEPS), out_dir=data_dir)
        fleet.submit_fitting_result(fleet.space_id, eid, files["plot_file"],
                                    files["table_file"], space_parameters=fitter.changes,
                                    update_space=True)
        fitted = fitter.params["x_pi"]
        stored = CloudFleet(GROUP, space_name=SPACE).space_parameters[AMP_KEY]
        stage(4, f"fitted and filed: x_pi = {fitted:.5f}, {AMP_KEY} in the space now "
                 f"{stored} (simulated truth {TRUE_X_PI}, off by "
                 f"{abs(fitted - TRUE_X_PI) / TRUE_X_PI:.2%})")
    stage(5, f"host stopped; result {result_file}"
             + ("" if cancelled else f", figure {files['plot_file']}")
             + f", database {_get_local_data_dir() / 'local.db'} "
             f"({time.monotonic() - started:.1f} s)")
    if cancelled:
        print(f"Run {eid} was cancelled as asked.")
    else:
        print(f"Fitted pi-pulse amplitude: {fitted!r}")


def step_count(text):
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"a whole number of steps of at least 1, not {text!r}")
    return count


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data_folder", nargs="?", type=Path,
                        help="the run's home folder (default: a new temporary folder); a "
                             "relative path is taken from the current directory")
    parser.add_argument("--cancel-after", type=step_count, default=None, metavar="N",
                        help="cancel the run at the first progress report of N or more steps "
                             "done (progress comes in pieces of several steps, so a few more "
                             "steps run); the steps the store holds are pulled and saved")
    args = parser.parse_args(argv)
    # Started with Ctrl+C blocked (scripts/main does so, that none cuts the interpreter's
    # start-up short), the job takes it from here on, a pending one at once.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    data_dir = None
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        try:
            data_dir = (args.data_folder
                        or Path(tempfile.mkdtemp(prefix="rabi-host-"))).resolve()
        except OSError as error:
            print(error_line(error), file=sys.stderr, flush=True)
            return 1
        print(f"data folder: {data_dir}", flush=True)
        run(data_dir, args.cancel_after)
        code = 0
    except Exception as error:  # every stage's failure ends the job with its error
        print(error_line(error), file=sys.stderr, flush=True)
        code = 1
    except KeyboardInterrupt:
        # scripts/main says it for every stage (a stage may end before it could say it).
        if os.environ.get("SOLVARIN_CALLER_REPORTS_INTERRUPT") != "1":
            print("error: interrupted", file=sys.stderr, flush=True)
        code = 130
    if data_dir is None:
        return code
    host_log = data_dir / "host.log"
    try:
        # The direct-line server's thread ends with the process; its exit lines belong to the
        # host's log, after the job's last line.
        log = open(host_log, "a", encoding="utf-8") if host_log.exists() else None
    except OSError:
        log = None  # a log that cannot be written takes no more lines
    if log is not None:
        sys.stdout.flush()
        sys.stdout = log
    return code


if __name__ == "__main__":
    sys.exit(main())
