"""One child process of the odd-input sweep (started by test_odd_input.py).

    sweep_child.py --root DIR --progress-fd N [--seed S] [--long] [--start-unit U]
                   [--poisoned KEY ...] MODULE ...
    sweep_child.py --root DIR --progress-fd N --repro FILE

Confines itself to DIR (see sandbox.py), imports the modules and runs their units (see
walker.py) from unit U on, skipping the units and constructors named in --poisoned (the
ones that took an earlier child down). Before every step it writes a JSON line to the
progress descriptor (one write, so the line is out before the step can crash the process):

    {"k": "call" | "setup" | "gc" | "import", "u": unit index, "key": unit key,
     "s": statement, "b": bounded}

A step given bounded work that is still running after HANG_LIMIT seconds is interrupted and
reported ({"k": "hang", ...}); a step given unbounded work is interrupted after CRASH_LIMIT
seconds, which is not a failure. The last line is {"k": "end", ...} with the figures, and the
child leaves with os._exit after flushing, so nothing at interpreter exit is counted here.
--repro runs one reproduction (a file of statements) the same way, then a garbage
collection.
"""
import argparse
import builtins
import gc
import json
import os
import sys
import threading

import sandbox

HANG_LIMIT = 20.0
CRASH_LIMIT = 1.0


class TimeLimit(BaseException):
    """Raised into a call that ran past its time limit."""


def two_threads(call):
    """call() in two threads at once; the results (or exceptions) of both."""
    barrier = threading.Barrier(2)
    results = []

    def body():
        sandbox.calling.active = True
        try:
            barrier.wait(5)
            result = call()
            if hasattr(result, "close") and type(result).__name__ == "coroutine":
                result.close()
            results.append(result)
        except BaseException as error:  # noqa: B036 - whatever the call raises is its answer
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


class Runner:
    def __init__(self, progress_fd, poisoned):
        self.progress_fd = progress_fd
        self.poisoned = set(poisoned)
        self.unit_index = -1
        self.unit_key = ""
        self.calls = 0
        self.limits_reached = 0
        self.hangs = 0
        self.constructors = {}
        self.armed = False
        self.fired = False
        sandbox.on_alarm(self._alarm)

    # --- progress ---------------------------------------------------------------------

    def report(self, kind, source="", bounded=True, **extra):
        line = {"k": kind, "u": self.unit_index, "key": self.unit_key, "s": source, "b": bounded}
        line.update(extra)
        data = (json.dumps(line) + "\n").encode()
        while data:
            data = data[os.write(self.progress_fd, data):]

    # --- time limits ------------------------------------------------------------------

    def _alarm(self, number, frame):
        if self.armed:
            self.fired = True
            raise TimeLimit()

    def _timed(self, run, limit):
        """run() within `limit` seconds: (True, None) or (False, exception); the exception
        is TimeLimit when the limit was reached (even if the call turned it into another)."""
        self.fired = False
        try:
            try:
                self.armed = True
                sandbox.set_timer(limit, 0.25)
                sandbox.calling.active = True
                run()
                return True, None
            finally:
                self.armed = False
                sandbox.set_timer(0)
                sandbox.calling.active = False
        except BaseException as error:  # noqa: B036 - the call's own answer, or our limit
            return False, TimeLimit() if self.fired else error

    def execute(self, kind, source, bounded, ns, callable_name=None):
        """Runs one statement in `ns`: True when it raised nothing, None when it ran past
        its time limit."""
        if callable_name is None:
            self.report(kind, source, bounded)
        else:
            self.report(kind, source, bounded, c=callable_name)
        try:
            code = compile(source, "<sweep>", "exec")
        except SyntaxError:
            raise AssertionError(f"the sweep wrote a wrong statement: {source}")

        def run():
            exec(code, ns)
            if "result" in ns:
                ns["result"] = settle(ns["result"])

        done, error = self._timed(run, HANG_LIMIT if bounded else CRASH_LIMIT)
        ns.pop("result", None)
        if isinstance(error, TimeLimit):
            if bounded:
                self.hangs += 1
                self.report("hang", source, bounded, limit=HANG_LIMIT)
            else:
                self.limits_reached += 1
            return None
        return done

    # --- namespaces and constructors --------------------------------------------------

    def fresh_namespace(self):
        return {"__builtins__": builtins, "two_threads": two_threads, "rebound": rebound}

    def try_setup(self, statements, ns):
        return all(self.execute("setup", statement, True, ns) for statement in statements)

    def constructor(self, class_name, find):
        """The statement that makes a working instance of the class (found once)."""
        key = f"{class_name}()"
        if key in self.poisoned:
            return None
        if class_name not in self.constructors:
            self.constructors[class_name] = find()
        return self.constructors[class_name]

    # --- units -----------------------------------------------------------------------

    def run_unit(self, index, unit):
        self.unit_index, self.unit_key = index, unit.key
        ns = self.fresh_namespace()
        steps = unit.steps(ns)
        for step in steps:
            if type(step).__name__ == "Setup":
                done = self.execute("setup", step.source, True, ns)
            else:
                self.calls += 1
                done = self.execute("call", step.source, step.bounded, ns, step.callable)
                # After a hang the rest of the unit would meet the same object, still busy.
                if done is None and step.bounded:
                    done = False
                else:
                    done = True
            if not done:
                steps.close()
                break
        ns.clear()
        del steps, ns
        self.report("gc")
        gc.collect()


def run_repro(runner, path):
    with open(path) as file:
        statements = [line for line in file.read().splitlines() if line.strip()]
    ns = runner.fresh_namespace()
    for statement in statements:
        runner.execute("call", statement, True, ns, "reproduction")
    ns.clear()
    runner.report("gc")
    gc.collect()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--progress-fd", type=int, required=True)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--long", action="store_true")
    parser.add_argument("--start-unit", type=int, default=0)
    parser.add_argument("--poisoned", action="append", default=[])
    parser.add_argument("--repro")
    parser.add_argument("modules", nargs="*")
    args = parser.parse_args()

    in_kernel = sandbox.confine(args.root)
    import warnings

    warnings.simplefilter("ignore")
    runner = Runner(args.progress_fd, args.poisoned)
    if args.repro:
        run_repro(runner, args.repro)
        runner.report("end")
        sys.stdout.flush()
        sys.stderr.flush()
        sandbox.exit_now(0)

    import importlib

    import walker

    options = walker.Options(seed=args.seed, long=args.long)
    units = []
    for name in args.modules:
        runner.unit_key = name
        runner.report("import", f"import {name}")
        module = importlib.import_module(name)
        units.extend(walker.module_units(name, module, options, runner))
    keys = [unit.key for unit in units]
    if len(set(keys)) != len(keys):
        raise AssertionError("two units of the sweep have one key")
    for index, unit in enumerate(units):
        if index < args.start_unit or unit.key in runner.poisoned:
            continue
        runner.run_unit(index, unit)
    runner.unit_index, runner.unit_key = len(units), ""
    runner.report("end", units=len(units), calls=runner.calls, limits=runner.limits_reached,
                  hangs=runner.hangs, kernel=in_kernel,
                  skipped={pattern: reason for pattern, reason in walker.SKIPPED.items()})
    sys.stdout.flush()
    sys.stderr.flush()
    sandbox.exit_now(0)


if __name__ == "__main__":
    main()
