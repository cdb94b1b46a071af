"""One child process of the odd-input sweep (started by test_odd_input.py).

    sweep_child.py --root DIR --progress-fd N [--seed S] [--long] [--hang-limit H]
                   [--crash-limit L] [--start-unit U] [--start-call C] [--poisoned KEY ...]
                   MODULE ...
    sweep_child.py --root DIR --progress-fd N --repro FILE

Confines itself to DIR (see sandbox.py), imports the modules and runs their units (see
walker.py) from call C of unit U on (the setups of unit U all run, its calls before C are
left out), skipping the units and constructors named in --poisoned (the ones that took an
earlier child down too often). Before every step it writes a JSON line to the progress
descriptor, in one write, so that the line is out before the step can crash the process:

    {"k": "call" | "setup" | "gc" | "import", "u": unit index, "i": call index in the unit,
     "key": unit key, "s": statement, "b": bounded work, "c": the callable (calls only)}

A step given bounded work that is still running after H seconds is interrupted and reported
({"k": "hang", ...}), and the rest of its unit is left out; a step given unbounded work is
interrupted after L seconds, which is no failure. The last line is
{"k": "end", ...} with the figures; the child then leaves with os._exit, so nothing done at
interpreter exit is counted here. --repro runs the statements of a reproduction the same
way, each followed by {"k": "outcome", "answer": "ErrorType: text" or null}, then a garbage
collection.
"""
import argparse
import builtins
import gc
import importlib
import json
import os
import sys
import threading
import traceback
import warnings

import sandbox

class TimeLimit(BaseException):
    """Raised into a call that ran past its time limit."""


# --- helpers the statements use ----------------------------------------------------------

def two_threads(call):
    """call() in two threads at once; the results (or exceptions) of both."""
    barrier = threading.Barrier(2)
    results = []

    def body():
        sandbox.calling.active = True
        try:
            barrier.wait(5)
            result = call()
            if type(result).__name__ == "coroutine":
                result.close()
            results.append(result)
        except BaseException as error:  # whatever the call raises is its answer
            results.append(error)

    threads = [threading.Thread(target=body, daemon=True) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def rebound(module, name, value, call):
    """call() while module.name is value."""
    saved = getattr(module, name)
    setattr(module, name, value)
    try:
        return call()
    finally:
        setattr(module, name, saved)


def settle(result):
    """Runs what a call handed back for later: a coroutine to its end, the first items of a
    generator."""
    kind = type(result).__name__
    if kind == "coroutine":
        import asyncio

        loop = asyncio.new_event_loop()
        try:
            return loop.run_until_complete(result)
        finally:
            loop.close()
    if kind == "generator":
        import itertools

        return list(itertools.islice(result, 1000))
    return result


def other_threads():
    """Where the other threads are (for a hang, which may wait for one of them). Takes no
    lock of the threading module: a thread stuck while holding one would stop this too."""
    found = []
    for ident, frame in sys._current_frames().items():
        if ident != threading.main_thread().ident:
            thread = threading._active.get(ident)
            stack = "".join(traceback.format_stack(frame)[-6:])
            found.append(f"thread {thread.name if thread else ident}:\n{stack}")
    return found[:20]


def fresh_namespace():
    return {"__builtins__": builtins, "two_threads": two_threads, "rebound": rebound}


# --- the runner ----------------------------------------------------------------------------

class Runner:
    def __init__(self, progress_fd, hang_limit, crash_limit, poisoned=()):
        self.progress_fd = progress_fd
        self.hang_limit, self.crash_limit = hang_limit, crash_limit
        self.poisoned = set(poisoned)
        self.unit_index, self.call_index, self.unit_key = -1, -1, ""
        self.calls = 0
        self.limits_reached = 0
        self.constructors = {}
        self.armed = self.fired = False
        self.fired_at = []  # the stack the time limit interrupted
        self.last_error = None
        sandbox.on_alarm(self._alarm)

    def report(self, kind, source="", bounded=True, **extra):
        line = {"k": kind, "u": self.unit_index, "i": self.call_index, "key": self.unit_key,
                "s": source, "b": bounded, **extra}
        data = (json.dumps(line) + "\n").encode()
        while data:
            data = data[os.write(self.progress_fd, data):]

    def _alarm(self, number, frame):
        if self.armed:
            if not self.fired:  # where it was, without reading any file here
                self.fired_at = traceback.StackSummary.extract(
                    traceback.walk_stack(frame), limit=12, lookup_lines=False)
            self.fired = True
            raise TimeLimit()

    def _timed(self, run, limit):
        """run() within `limit` seconds: the exception it raised, or None. TimeLimit when the
        limit was reached, even if the call made another exception of it."""
        self.fired = False
        try:
            try:
                self.armed = True
                sandbox.set_timer(limit, 0.25)
                sandbox.calling.active = True
                run()
                return None
            finally:
                self.armed = False
                sandbox.set_timer(0)
                sandbox.calling.active = False
        except BaseException as error:  # the call's own answer, or the time limit
            return TimeLimit() if self.fired else error

    def execute(self, kind, source, bounded, ns, callable_name=None):
        """Runs one statement in `ns`: "done", "raised" or "timed out"."""
        extra = {} if callable_name is None else {"c": callable_name}
        self.report(kind, source, bounded, **extra)
        code = compile(source, "<sweep>", "exec")

        def run():
            exec(code, ns)
            if "result" in ns:
                ns["result"] = settle(ns["result"])

        error = self._timed(run, self.hang_limit if bounded else self.crash_limit)
        ns.pop("result", None)
        self.last_error = error
        if isinstance(error, TimeLimit):
            if bounded:
                where = "".join(traceback.format_list(list(reversed(self.fired_at))))
                self.report("hang", source, bounded, where=where, threads=other_threads())
            else:
                self.limits_reached += 1
            return "timed out"
        return "done" if error is None else "raised"

    def try_setup(self, statements):
        """Runs setup statements in a fresh namespace: the namespace when they all
        succeeded, else None."""
        ns = fresh_namespace()
        if all(self.execute("setup", s, True, ns) == "done" for s in statements):
            return ns
        return None

    def constructor(self, class_name, find):
        """The statement that makes a working instance of the class, found once; its lines
        carry the key of the class's construction unit, which --poisoned names if it
        crashed."""
        key = f"{class_name}()"
        if key in self.poisoned:
            return None
        if class_name not in self.constructors:
            unit_key, self.unit_key = self.unit_key, key
            try:
                self.constructors[class_name] = find()
            finally:
                self.unit_key = unit_key
        return self.constructors[class_name]

    def run_unit(self, index, unit, start_call=0):
        self.unit_index, self.unit_key, self.call_index = index, unit.key, -1
        ns = fresh_namespace()
        steps = unit.steps(ns)
        for step in steps:
            if type(step).__name__ == "Setup":
                if self.execute("setup", step.source, True, ns) != "done":
                    break
                continue
            self.call_index += 1
            if self.call_index < start_call:
                continue
            self.calls += 1
            outcome = self.execute("call", step.source, step.bounded, ns, step.callable)
            # After a hang the rest of the unit would meet the same busy object.
            if outcome == "timed out" and step.bounded:
                break
        steps.close()
        ns.clear()
        self.report("gc")
        gc.collect()


def describe_error(error):
    """"TypeError: text" of an exception, None for none."""
    if error is None:
        return None
    try:
        return f"{type(error).__name__}: {str(error)[:300]}"
    except Exception:
        return type(error).__name__


def run_repro(runner, path):
    with open(path) as file:
        statements = [line for line in file.read().splitlines() if line.strip()]
    ns = fresh_namespace()
    for statement in statements:
        runner.execute("call", statement, True, ns, "reproduction")
        runner.report("outcome", statement, answer=describe_error(runner.last_error))
    ns.clear()
    runner.report("gc")
    gc.collect()


def leave():
    """Flushes what is left (a call may have closed the streams) and ends the process."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    sandbox.exit_now(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--progress-fd", type=int, required=True)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--long", action="store_true")
    parser.add_argument("--hang-limit", type=float, default=20.0)
    parser.add_argument("--crash-limit", type=float, default=1.0)
    parser.add_argument("--start-unit", type=int, default=0)
    parser.add_argument("--start-call", type=int, default=0)
    parser.add_argument("--poisoned", action="append", default=[])
    parser.add_argument("--repro")
    parser.add_argument("modules", nargs="*")
    args = parser.parse_args()

    in_kernel = sandbox.confine(args.root)
    # Out of reach of calls that close a small descriptor they were given as a file.
    progress_fd = os.dup2(args.progress_fd, 1000 + args.progress_fd)
    os.close(args.progress_fd)
    warnings.simplefilter("ignore")
    runner = Runner(progress_fd, args.hang_limit, args.crash_limit, args.poisoned)
    if args.repro:
        run_repro(runner, args.repro)
        runner.report("end", kernel=in_kernel)
        leave()

    import walker

    options = walker.Options(seed=args.seed, long=args.long)
    units = []
    for name in args.modules:
        runner.unit_key = name
        runner.report("import", f"import {name}")
        units.extend(walker.module_units(name, importlib.import_module(name), options, runner))
    keys = [unit.key for unit in units]
    assert len(set(keys)) == len(keys), "two units of the sweep have one key"
    for index, unit in enumerate(units):
        if index >= args.start_unit and unit.key not in runner.poisoned:
            runner.run_unit(index, unit, args.start_call if index == args.start_unit else 0)
    runner.unit_index, runner.call_index, runner.unit_key = len(units), -1, ""
    runner.report("end", units=len(units), calls=runner.calls, limits=runner.limits_reached,
                  kernel=in_kernel, skipped=walker.SKIPPED)
    leave()


if __name__ == "__main__":
    main()
