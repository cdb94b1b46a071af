"""What the sweep calls: the units of work of one module.

A unit is a generator of steps over one namespace: `Setup` statements (importing the module,
making an instance, replacing an attribute) and `Call` statements (the calls themselves).
The runner runs each step before it asks for the next, so a unit can look at what a setup
made (the signature of a bound method, the attributes of an instance); a setup that fails
ends its unit. Every statement is plain Python over the names the setups bind (`mod`, `obj`,
`native`) with the odd values written out as expressions, so that the setups of a unit and
one call are a program that repeats the call.

The units of a module: each function; each class called with odd arguments; its members
(methods, static and class methods, properties, protocol slots, also those it inherits from
project classes) on an instance made without __init__ (cls.__new__(cls)) and on one made by
a working constructor call; its protocol slots through the builtins (repr, len, iter, ==,
hash, copy, deepcopy, pickle...); each attribute of an instance replaced by odd values, the
private ones that hold native state among them; its methods after it is closed or stopped
and from two threads at once; the methods of the native objects it holds; the members of
module-level instances; and the module's globals rebound to values of the wrong kind while
its functions run.

Which odd values go to which parameter is chosen by a random generator seeded with the
sweep's seed and the callable's name: a run with the same seed makes the same calls. Some
values go to every parameter whatever the seed (ALWAYS); the long sweep gives every value.
"""
import fnmatch
import inspect
import random
import re
import types

from odd_values import LARGE, PLAIN, VALUES

PROJECT_PACKAGES = ("solvarin_client", "solvarin_host_client", "solvarin_studio", "solvarin_plugin")

# Values every parameter gets, whatever the seed: a None where native state was expected,
# values that contain themselves or nest beyond any stack, an argument whose every protocol
# slot raises, a zero and an empty text.
ALWAYS = ["None", "self-containing list", "self-containing dict", "list nested 100,000 deep",
          "hostile object", "0", "empty text"]
# Values the seed picks for each parameter besides those.
SEEDED_VALUES = 4

# Calls the sweep never makes, by qualified name (fnmatch patterns; a member also by the
# class that defines it), with the reason. Windows, processes, signals and the network beyond
# 127.0.0.1 need no entry: the children have no display, and their sandbox refuses the rest
# (see sandbox.py).
SKIPPED = {
    "solvarin_client.com.device_console.DeviceConsole.reconnect":
        "connects again until the device console answers; none listens in the sweep",
    "solvarin_client.com.local.command_backlog._local_command_scheduler_loop":
        "the backlog scheduler thread's body: runs until the process exits",
    "solvarin_client.plugin.parent_watchdog.ParentWatchdog._monitor_loop":
        "the watchdog thread's body: runs while the parent process (here pytest) lives",
    "solvarin_host_client.server.direct_line.DirectLineServer.finished_starting":
        "starts a thread that serves the direct line (uvicorn) until the process ends",
    "solvarin_host_client.server.direct_line.DirectLineServer.start_server":
        "the server thread's body: serves the direct line (uvicorn) until the process ends",
    "solvarin_host_client.server.direct_line.DirectLineServer._run_uvicorn_server":
        "serves the direct line (uvicorn) until the process ends",
}

# Loops kept running by state an instance makes on first use, by class (subclasses
# included): the statements that make them stop at once, run on every instance the sweep
# makes, so that a call of the loop is bounded work.
LOOP_STOPPERS = {
    # Worker.run runs until the instance's stop event is set.
    "solvarin_host_client.base.worker.Worker": [
        "obj._worker_stop_event = __import__('threading').Event()",
        "obj._worker_stop_event.set()"],
    # The puller's sources and consumer run until its stop event is set.
    "solvarin_host_client.workers.puller.PullerWorker": [
        "obj.stop_event = __import__('threading').Event()",
        "obj.stop_event.set()"],
}
# Attributes that keep loops running: an event that stops them, a flag that keeps them going.
# Before each call the sweep sets the events and lowers the flags an instance holds; an odd
# value put in one of them makes the calls after it unbounded work.
STOP_EVENTS = re.compile(r"stop|exit|shutdown|quit|terminate|cancel", re.IGNORECASE)
RUNNING_FLAGS = re.compile(r"(running|alive|active|serving)$")

# Parameters that set how long a call waits. Unless the call probes one of them, the sweep
# gives each a short time-out of its own, so that a default of 30 s or None (for ever) does
# not make a call given bounded work wait past the hang check's limit.
TIME_OUTS = re.compile(r"(time_?out|wait|delay|interval|deadline|seconds|period|patience|"
                       r"linger|grace)(_s|_sec|_seconds|_time)?$", re.IGNORECASE)
SHORT_TIME_OUT = "0.01"
# The odd values that are short time-outs. Any other value given to a time-out runs in the
# crash check only: None waits for ever, and so may NaN or an array (queue.Queue.get).
SHORT_TIME_OUTS = {"0", "-1", "-0.0", "True", "False"}

# Names of methods after which an object is closed or stopped.
CLOSERS = re.compile(r"^_?(close|stop|shutdown|terminate|disconnect|cleanup|cleanup_resources|"
                     r"release|quit|destroy|dispose|finish|stop_\w+|close_\w+|shutdown_\w+)$")

# Class members that are bookkeeping rather than behaviour (__hash__ is probed instead).
NOT_MEMBERS = {
    "__dict__", "__weakref__", "__module__", "__doc__", "__qualname__", "__annotations__",
    "__slots__", "__abstractmethods__", "_abc_impl", "__init_subclass__", "__subclasshook__",
    "__class_getitem__", "__match_args__", "__dataclass_fields__", "__dataclass_params__",
    "__hash__", "__orig_bases__", "__parameters__", "__firstlineno__", "__static_attributes__",
}

# Protocol slots tried through the builtins on every instance: (the slot its type must have,
# or None; the slot that answers; the statement).
PROBES = [
    (None, "__repr__", "repr(obj)"),
    (None, "__str__", "str(obj)"),
    ("__bool__", "__bool__", "bool(obj)"),
    ("__len__", "__len__", "len(obj)"),
    ("__hash__", "__hash__", "hash(obj)"),
    (None, "__eq__", "obj == obj"),
    (None, "__ne__", "obj != 0"),
    ("__iter__", "__iter__", "list(__import__('itertools').islice(iter(obj), 1000))"),
    ("__getitem__", "__getitem__", "obj[0]"),
    ("__getitem__", "__getitem__", "obj['odd']"),
    ("__contains__", "__contains__", "0 in obj"),
    (None, "__copy__", "__import__('copy').copy(obj)"),
    (None, "__deepcopy__", "__import__('copy').deepcopy(obj)"),
    (None, "__reduce_ex__", "__import__('pickle').loads(__import__('pickle').dumps(obj))"),
    (None, "__reduce_ex__", "obj.__reduce_ex__(2)"),
    (None, "__dir__", "dir(obj)"),
]

# Replacements for module globals: nothing, a callable that answers a dict (a rebound
# exception class that makes no exception), an exception instance, an object with nothing.
REBOUND_VALUES = ["None", "callable giving a dict", "exception", "plain object"]


class Setup:
    """A statement that prepares the calls of a unit (part of every reproduction)."""

    def __init__(self, source):
        self.source = source


class Call:
    """One call of `callable_name`. `bounded`: the call is given bounded work, so it must
    also return in time (the hang check); otherwise only a crash counts (the crash check)."""

    def __init__(self, callable_name, source, bounded=True):
        self.callable = callable_name
        self.source = source
        self.bounded = bounded


class Unit:
    """`key` names the unit (unique within a module); steps(namespace) gives its steps."""

    def __init__(self, key, steps):
        self.key = key
        self.steps = steps


class Options:
    def __init__(self, seed=0, long=False):
        self.seed = seed
        self.long = long


def skip_reason(name):
    for pattern, reason in SKIPPED.items():
        if fnmatch.fnmatchcase(name, pattern):
            return reason
    return None


def is_project_object(value):
    module = getattr(type(value), "__module__", "") or ""
    return module.split(".")[0] in PROJECT_PACKAGES


def is_native_type(cls):
    """A pybind11 class with native members (not a heap type with an instance dict)."""
    return type(cls).__name__ == "pybind11_type"


def loop_stoppers(obj, keep=None, made=True):
    """Statements that make the loops of `obj` end at once: those of its classes (when it
    was just made) and those its flags and stop events call for now, but for the attribute
    `keep`."""
    if obj is None:
        return
    if made:
        for klass in type(obj).__mro__:
            yield from LOOP_STOPPERS.get(f"{klass.__module__}.{klass.__qualname__}", ())
    try:
        state = sorted(vars(obj).items())
    except TypeError:
        return
    for name, value in state:
        if name == keep:
            continue
        if type(value).__name__ == "Event" and STOP_EVENTS.search(name) and not value.is_set():
            yield f"obj.{name}.set()"
        elif value is True and RUNNING_FLAGS.search(name):
            yield f"obj.{name} = False"


# --- arguments -----------------------------------------------------------------------------

def parameters(target):
    """The parameters of a callable (inspect.Parameter), None when it tells none."""
    try:
        return list(inspect.signature(target).parameters.values())
    except (TypeError, ValueError):
        return None


def _rng(options, *parts):
    return random.Random(":".join(map(str, (options.seed,) + parts)))


def _values_for(options, rng):
    """The names of the odd values one parameter gets."""
    if options.long:
        return list(VALUES)
    return ALWAYS + rng.sample([name for name in VALUES if name not in ALWAYS], SEEDED_VALUES)


_FILLERS = [VALUES[name] for name in VALUES if name not in LARGE]


def _filler(rng):
    """A value for a parameter the call does not probe: half the time a plain one."""
    return rng.choice(PLAIN) if rng.random() < 0.5 else rng.choice(_FILLERS)


def short_time_outs(params, given=()):
    """Keyword arguments giving each optional time-out parameter not in `given` a short
    time-out."""
    P = inspect.Parameter
    return [f"{p.name}={SHORT_TIME_OUT}" for p in params or ()
            if TIME_OUTS.search(p.name) and p.default is not P.empty and p.name not in given
            and p.kind in (P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY)]


def bare_arguments(target):
    """The arguments of a call without arguments: short time-outs only."""
    return ", ".join(short_time_outs(parameters(target)))


def argument_lists(options, name, params):
    """(arguments as source, bounded) of the calls of a callable with these parameters
    (None when its signature is unknown): wrong numbers of arguments, each parameter given
    each of its odd values (the others filled in), and every parameter given one value."""
    rng = _rng(options, name)
    if params is None:
        yield "", True
        for value in _values_for(options, rng):
            yield VALUES[value], value not in LARGE
            yield f"{_filler(rng)}, {VALUES[value]}", value not in LARGE
        return

    P = inspect.Parameter
    positional = [p for p in params if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    required = [p for p in positional if p.default is P.empty]
    required_keywords = [p for p in params if p.kind is P.KEYWORD_ONLY and p.default is P.empty]
    kinds = {p.kind for p in params}

    def fill(count):
        return [_filler(rng) for _ in range(count)]

    def keywords(probed=None, positional_count=0):
        """The required keyword-only arguments and the short time-outs, but for `probed`
        and the first `positional_count` positional parameters (given already)."""
        given = {p.name for p in positional[:positional_count]} | ({probed.name} if probed else set())
        return [f"{p.name}={_filler(rng)}" for p in required_keywords if p is not probed] \
            + short_time_outs(params, given)

    # Wrong numbers of arguments.
    yield ", ".join(short_time_outs(params)), True
    if P.VAR_POSITIONAL not in kinds:
        yield ", ".join(fill(len(positional) + 1) + keywords(None, len(positional))), True
    if P.VAR_KEYWORD not in kinds:
        yield ", ".join(fill(len(required)) + keywords(None, len(required))
                        + ["odd_keyword=0"]), True

    for param in params:
        time_out = TIME_OUTS.search(param.name)
        for value in _values_for(options, _rng(options, name, param.name)):
            text = VALUES[value]
            bounded = value in SHORT_TIME_OUTS if time_out else value not in LARGE
            if param.kind is P.VAR_POSITIONAL:
                args = fill(len(positional)) + [text] + keywords(None, len(positional))
            elif param.kind is P.VAR_KEYWORD:
                args = fill(len(required)) + keywords(None, len(required)) + [f"odd_keyword={text}"]
            elif param.kind is P.KEYWORD_ONLY:
                args = fill(len(required)) + keywords(param, len(required)) + [f"{param.name}={text}"]
            else:
                index = positional.index(param)
                if param.kind is P.POSITIONAL_OR_KEYWORD and index > len(required):
                    # Optional parameters come before it: it goes by name.
                    args = fill(len(required)) + keywords(param, len(required)) \
                        + [f"{param.name}={text}"]
                else:
                    later = [p for p in positional[index + 1:] if p.default is P.empty]
                    args = fill(index) + [text] + fill(len(later)) \
                        + keywords(param, index + 1 + len(later))
            yield ", ".join(args), bounded

    # The same value for every parameter a call needs (two values that contain themselves,
    # merged).
    if len(required) + len(required_keywords) >= 2:
        for value in (VALUES if options.long else ALWAYS):
            text = VALUES[value]
            args = [text] * len(required) + [f"{p.name}={text}" for p in required_keywords]
            yield ", ".join(args + short_time_outs(params, {p.name for p in required})), \
                value not in LARGE


def calls_of(options, name, expr, target):
    """The calls of `target` (named `name`), reached as `expr` in the statements."""
    for args, bounded in argument_lists(options, name, parameters(target)):
        yield Call(name, f"result = {expr}({args})", bounded)


# --- units -----------------------------------------------------------------------------------

def _import(module_name):
    return Setup(f"import {module_name} as mod")


def function_unit(module_name, attr, function, options):
    name = f"{module_name}.{attr}"

    def steps(ns):
        yield _import(module_name)
        yield from calls_of(options, name, f"mod.{attr}", function)
        yield Call(name, f"result = two_threads(lambda: mod.{attr}({bare_arguments(function)}))")

    return Unit(name, steps)


def members(cls):
    """(name, kind) of the members a class defines or takes from project classes, kind one
    of "method", "static" and "property"; the skipped ones left out."""
    seen = {}
    for klass in cls.__mro__:
        if klass is object or not (klass.__module__ or "").startswith(PROJECT_PACKAGES):
            continue
        for attr, value in vars(klass).items():
            if attr in seen or attr in NOT_MEMBERS:
                continue
            if isinstance(value, property):
                kind = "property"
            elif isinstance(value, (staticmethod, classmethod)):
                kind = "static"
            elif callable(value) and not isinstance(value, type):
                kind = "method"
            else:
                continue
            skipped = skip_reason(f"{klass.__module__}.{klass.__qualname__}.{attr}") or \
                skip_reason(f"{cls.__module__}.{cls.__qualname__}.{attr}")
            seen[attr] = None if skipped else kind
    return sorted((attr, kind) for attr, kind in seen.items() if kind)


def _plain_for(param):
    """A plausible value for a constructor parameter, by annotation or name."""
    by_type = {str: "'sweep'", int: "1", float: "0.5", bool: "True", list: "[]", dict: "{}"}
    if param.annotation in by_type:
        return by_type[param.annotation]
    if re.search(r"(port|count|num|size|timeout|interval|delay|id|index|retries|n)$", param.name):
        return "1"
    return "'sweep'"


def constructor_candidates(cls_expr, cls):
    """Statements that may make a working instance, the most plausible first."""
    yield f"obj = {cls_expr}()"
    P = inspect.Parameter
    required = [p for p in parameters(cls) or ()
                if p.default is P.empty and p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    if required:
        yield f"obj = {cls_expr}({', '.join(_plain_for(p) for p in required)})"
        for plain in ("'sweep'", "1", "None", "{}"):
            yield f"obj = {cls_expr}({', '.join([plain] * len(required))})"


class ClassWalk:
    """The units of one class (see the module text)."""

    def __init__(self, module_name, attr, cls, options, runner):
        self.module_name = module_name
        self.name = f"{module_name}.{attr}"
        self.expr = f"mod.{attr}"
        self.cls = cls
        self.options = options
        self.runner = runner
        self.members = members(cls)
        self.methods = [m for m, kind in self.members if kind == "method"]

    def units(self):
        new = f"obj = {self.expr}.__new__({self.expr})"
        yield Unit(f"{self.name}()", self._construction)
        for made, label in ((new, "new"), (None, "made")):
            yield Unit(f"{self.name} [{label}] protocols", lambda ns, s=made: self._probes(ns, s))
            for member, kind in self.members:
                yield Unit(f"{self.name}.{member} [{label}]",
                           lambda ns, s=made, m=member, k=kind: self._member(ns, s, m, k))
        yield Unit(f"{self.name} [made] attributes", self._attributes)
        for closer in filter(CLOSERS.match, self.methods):
            yield Unit(f"{self.name} [made] after {closer}()",
                       lambda ns, m=closer: self._after_close(ns, m))
        yield Unit(f"{self.name} [made] two threads", self._two_threads)
        yield Unit(f"{self.name} [made] native state", self._native_state)

    # --- instances

    def constructor(self):
        """The statement that makes a working instance, found once per child; None when no
        candidate makes one."""
        return self.runner.constructor(self.name, self._find_constructor)

    def _find_constructor(self):
        for statement in constructor_candidates(self.expr, self.cls):
            made = self.runner.try_setup([f"import {self.module_name} as mod", statement])
            if made is not None and isinstance(made.get("obj"), self.cls):
                return statement
        return None

    def _made(self, statement=None):
        """The steps that make an instance (by `statement`, else by the working constructor)
        and stop the loops it would run; None when the class has no working constructor."""
        statement = statement or self.constructor()
        if statement is None:
            return None

        def steps(ns):
            yield _import(self.module_name)
            yield Setup(statement)
            for stopper in loop_stoppers(ns.get("obj")):
                yield Setup(stopper)

        return steps

    @staticmethod
    def _stop_loops(ns, keep=None):
        """Stops the loops that earlier calls set going on the instance (a flag raised by a
        start method), so that the next call meets none."""
        for statement in loop_stoppers(ns.get("obj"), keep=keep, made=False):
            yield Setup(statement)

    @staticmethod
    def _bare(ns, member):
        try:
            return bare_arguments(getattr(ns["obj"], member))
        except Exception:
            return ""

    # --- the units

    def _construction(self, ns):
        yield _import(self.module_name)
        yield from calls_of(self.options, self.name, self.expr, self.cls)
        self.constructor()  # found here, so that a crash in it is this unit's

    def _probes(self, ns, statement):
        made = self._made(statement)
        if made is not None:
            yield from made(ns)
            yield from self._probe_calls(ns)

    def _probe_calls(self, ns, name=None, obj="obj"):
        """The protocol slots of the instance `obj`, called through the builtins."""
        kind = type(ns.get(obj))
        for needed, slot, source in PROBES:
            if needed is None or getattr(kind, needed, None) is not None:
                yield Call(f"{name or self.name}.{slot}", "result = " + source.replace("obj", obj))

    def _member(self, ns, statement, member, kind):
        made = self._made(statement)
        if made is None:
            return
        yield from made(ns)
        name = f"{self.name}.{member}"
        if kind == "property":
            yield Call(name, f"result = obj.{member}")
            for value in _values_for(self.options, _rng(self.options, name)):
                yield Call(name, f"obj.{member} = {VALUES[value]}", value not in LARGE)
            yield Call(name, f"del obj.{member}")
            return
        owner = self.expr if kind == "static" else "obj"
        try:
            target = getattr(ns["obj"] if owner == "obj" else self.cls, member)
        except Exception:
            target = None
        yield from calls_of(self.options, name, f"{owner}.{member}", target)

    def _attributes(self, ns):
        """Each attribute of a made instance replaced by each of its odd values, on a fresh
        instance each time; then its protocol slots, and (a seeded few of) its methods without
        arguments."""
        made = self._made()
        if made is None:
            return
        yield from made(ns)
        attributes = sorted(getattr(ns["obj"], "__dict__", ()))
        rng = _rng(self.options, self.name, "attributes")
        methods = [m for m in self.methods if not CLOSERS.match(m) and not m.startswith("__")]
        for attribute in attributes:
            for value in _values_for(self.options, _rng(self.options, self.name, attribute)):
                yield from made(ns)
                yield Setup(f"obj.{attribute} = {VALUES[value]}")
                bounded = value not in LARGE and not RUNNING_FLAGS.search(attribute) \
                    and not STOP_EVENTS.search(attribute)
                for call in self._probe_calls(ns):
                    call.bounded = bounded
                    yield call
                chosen = methods if self.options.long else rng.sample(methods, min(4, len(methods)))
                for method in chosen:
                    yield from self._stop_loops(ns, keep=attribute)
                    yield Call(f"{self.name}.{method}",
                               f"result = obj.{method}({self._bare(ns, method)})", bounded)

    def _after_close(self, ns, closer):
        made = self._made()
        if made is None:
            return
        yield from made(ns)
        yield Setup(f"obj.{closer}({self._bare(ns, closer)})")
        for method in self.methods:
            if method != closer:
                yield from self._stop_loops(ns)
                yield Call(f"{self.name}.{method}", f"result = obj.{method}({self._bare(ns, method)})")
        yield from self._probe_calls(ns)

    def _two_threads(self, ns):
        made = self._made()
        if made is None:
            return
        yield from made(ns)
        for method in self.methods:
            if not CLOSERS.match(method):
                yield from self._stop_loops(ns)
                yield Call(f"{self.name}.{method}",
                           f"result = two_threads(lambda: obj.{method}({self._bare(ns, method)}))")

    def _native_state(self, ns):
        """The native objects (pybind11 classes) a made instance holds: their protocol
        slots and methods with odd arguments, on the object held and on one made without
        __init__."""
        made = self._made()
        if made is None:
            return
        yield from made(ns)
        held = sorted(attribute for attribute, value in getattr(ns["obj"], "__dict__", {}).items()
                      if is_native_type(type(value)) and is_project_object(value))
        for attribute in held:
            kind = type(getattr(ns["obj"], attribute))
            name = f"{self.name}.{attribute}"
            for native in (f"native = obj.{attribute}",
                           f"native = type(obj.{attribute}).__new__(type(obj.{attribute}))"):
                yield from made(ns)
                yield Setup(native)
                yield from self._probe_calls(ns, name, "native")
                for member, value in sorted(vars(kind).items()):
                    if callable(value) and member not in NOT_MEMBERS | {"__init__", "__new__"}:
                        yield from calls_of(self.options, f"{name}.{member}", f"native.{member}", None)


def instance_units(module_name, attr, instance, options):
    """The members of a module-level instance of a project class (a registry, the message
    catalogue), with odd arguments."""
    name = f"{module_name}.{attr}"

    def unit(member, kind):
        qualified = f"{name}.{member}"

        def steps(ns):
            yield _import(module_name)
            if kind == "property":
                yield Call(qualified, f"result = mod.{attr}.{member}")
            else:
                yield from calls_of(options, qualified, f"mod.{attr}.{member}",
                                    getattr(instance, member, None))

        return Unit(qualified, steps)

    return [unit(member, kind) for member, kind in members(type(instance))]


def rebinding_unit(module_name, module, functions, options):
    """Each global of the module rebound to a value of the wrong kind while (a seeded two of)
    its functions run: collaborators are looked up at call time, so this reaches them."""
    name = f"{module_name} (globals rebound)"
    rng = _rng(options, name)
    # Each function's first call that probes an argument (after the wrong numbers of them).
    first_probe = {}
    for function in functions:
        lists = [args for args, bounded in argument_lists(
            options, f"{module_name}.{function}", parameters(getattr(module, function))) if bounded]
        first_probe[function] = (lists[3:4] or lists[:1])[0]

    def steps(ns):
        yield _import(module_name)
        for global_name in sorted(n for n in vars(module) if not n.startswith("__")):
            chosen = functions if options.long else rng.sample(functions, min(2, len(functions)))
            for replacement in (REBOUND_VALUES if options.long else [rng.choice(REBOUND_VALUES)]):
                for function in chosen:
                    yield Call(f"{module_name}.{function}",
                               f"result = rebound(mod, {global_name!r}, {VALUES[replacement]}, "
                               f"lambda: mod.{function}({first_probe[function]}))")

    return Unit(name, steps)


def module_units(module_name, module, options, runner):
    """Every unit of one module, in a fixed order."""
    units, functions = [], []
    for attr in sorted(vars(module)):
        value = getattr(module, attr)
        if attr.startswith("__") or skip_reason(f"{module_name}.{attr}") \
                or isinstance(value, types.ModuleType):
            continue
        if isinstance(value, type):
            if value.__module__ == module_name:
                units.extend(ClassWalk(module_name, attr, value, options, runner).units())
        elif callable(value):
            if getattr(value, "__module__", None) == module_name:
                functions.append(attr)
                units.append(function_unit(module_name, attr, value, options))
        elif is_project_object(value):
            units.extend(instance_units(module_name, attr, value, options))
    if functions:
        units.append(rebinding_unit(module_name, module, functions, options))
    return units
