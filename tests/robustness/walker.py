"""What the sweep calls: the units of work for one module.

A unit is a generator of steps over one namespace: `Setup` statements (importing the module,
making an instance, replacing an attribute) and `Call` statements (the calls themselves, each
recorded before it runs). The runner runs each step before it asks for the next, so a unit
can look at what a setup made (the signature of a bound method, the attributes of an
instance); a setup that fails ends its unit. Every statement is plain Python source over the names it sets up (`mod`, `obj`,
`native`) and the odd values written out as expressions, so the setup lines of a unit and
one call make a reproduction of that call.

Which odd values go to which parameter is chosen by a random generator seeded with the
sweep's seed and the callable's name: a run with the same seed makes the same calls.
"""
import fnmatch
import inspect
import random
import re
import types

from odd_values import LARGE, PLAIN, VALUES

PROJECT_PACKAGES = ("solvarin_client", "solvarin_host_client", "solvarin_studio", "solvarin_plugin")

# Values every parameter gets, whatever the seed: the ones that broke native code before
# (a None where native state was expected, values that contain themselves or nest beyond any
# stack, an argument whose every protocol slot raises).
ALWAYS = ["None", "self-containing list", "self-containing dict", "list nested 100,000 deep",
          "hostile object", "0", "empty text"]

# Calls the sweep never makes, by qualified name (fnmatch patterns), with the reason.
SKIPPED = {
    "solvarin_client.com.device_console.DeviceConsole.reconnect":
        "connects again until the device console answers; none listens in the sweep",
    "solvarin_client.com.local.command_backlog._local_command_scheduler_loop":
        "the backlog scheduler thread's body: runs until the process exits",
    "solvarin_client.plugin.parent_watchdog.ParentWatchdog._monitor_loop":
        "the watchdog thread's body: runs while the parent process (here pytest) lives",
    "solvarin_host_client.server.direct_line.DirectLineServer.start_server":
        "serves the direct line (uvicorn) until it is stopped",
}

# Loops kept running by state that an instance makes on first use, by class (and its
# subclasses): the statements that make them stop at once, run on every instance the sweep
# makes, so that a call of the loop is bounded work.
LOOP_STOPPERS = {
    # Worker.run runs until the stop event of the instance is set.
    "solvarin_host_client.base.worker.Worker": [
        "obj._worker_stop_event = __import__('threading').Event()",
        "obj._worker_stop_event.set()"],
    # The puller's sources and consumer run until its stop event is set.
    "solvarin_host_client.workers.puller.PullerWorker": [
        "obj.stop_event = __import__('threading').Event()",
        "obj.stop_event.set()"],
}
# The attributes that keep loops running, when an instance holds them already.
STOP_EVENTS = re.compile(r"stop|exit|shutdown|quit|terminate|cancel", re.IGNORECASE)
RUNNING_FLAGS = re.compile(r"(running|alive|active|serving)$")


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


# Names of methods after which an object is closed or stopped.
CLOSERS = re.compile(r"^_?(close|stop|shutdown|terminate|disconnect|cleanup|cleanup_resources|"
                     r"release|quit|destroy|dispose|finish|stop_\w+|close_\w+|shutdown_\w+)$")

# Class members that are bookkeeping rather than behaviour.
NOT_MEMBERS = {
    "__dict__", "__weakref__", "__module__", "__doc__", "__qualname__", "__annotations__",
    "__slots__", "__abstractmethods__", "_abc_impl", "__init_subclass__", "__subclasshook__",
    "__class_getitem__", "__match_args__", "__dataclass_fields__", "__dataclass_params__",
    "__hash__", "__orig_bases__", "__parameters__", "__firstlineno__", "__static_attributes__",
}

# Protocol slots tried through the builtins on every instance: (the slot the type must have,
# or None for every type; the slot that answers; the statement).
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


class Setup:
    """A statement that prepares the calls of a unit (part of every reproduction)."""

    def __init__(self, source):
        self.source = source


class Call:
    """One call of the sweep. `bounded`: the call is given bounded work, so it must also
    return in time (the hang check); otherwise only a crash counts (the crash check)."""

    def __init__(self, callable_name, source, bounded=True):
        self.callable = callable_name
        self.source = source
        self.bounded = bounded


class Unit:
    def __init__(self, key, callables, steps):
        self.key = key              # unique and stable within the run: names the unit
        self.callables = callables  # the qualified names of what it calls
        self.steps = steps          # steps(namespace) -> generator of Setup / Call


class Options:
    def __init__(self, seed=0, long=False, extra_values=4):
        self.seed = seed
        self.long = long
        self.extra_values = extra_values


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


# --- arguments -------------------------------------------------------------------------

def _parameters(target):
    try:
        return list(inspect.signature(target).parameters.values())
    except (TypeError, ValueError):
        return None


def _rng(options, *parts):
    return random.Random(":".join(map(str, (options.seed,) + parts)))


def _values_for(options, rng):
    if options.long:
        return list(VALUES)
    rest = [name for name in VALUES if name not in ALWAYS]
    return ALWAYS + rng.sample(rest, options.extra_values)


_FILLERS = [name for name in VALUES if name not in LARGE]


def _filler(rng):
    """A value for a parameter the call does not probe: half the time a plain one."""
    if rng.random() < 0.5:
        return rng.choice(PLAIN), False
    return VALUES[rng.choice(_FILLERS)], False


# Parameters that set how long a call waits. Unless the call probes one of them, the sweep
# gives each a short time-out of its own, so that a default of 30 s or None (for ever) does not
# make a call that gets bounded work wait past the hang check's limit.
TIME_OUTS = re.compile(r"(time_?out|wait|delay|interval|deadline|seconds|period|patience|"
                       r"linger|grace)(_s|_sec|_seconds|_time)?$", re.IGNORECASE)
SHORT_TIME_OUT = "0.01"


def short_time_outs(params, given=()):
    """Keyword arguments giving each optional time-out parameter not in `given` a short
    time-out."""
    P = inspect.Parameter
    return [f"{p.name}={SHORT_TIME_OUT}" for p in params or ()
            if TIME_OUTS.search(p.name) and p.default is not P.empty and p.name not in given
            and p.kind in (P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY)]


def argument_lists(options, name, params):
    """(arguments source, bounded) for the calls of a callable with these parameters
    (inspect.Parameter objects; None when the signature is unknown)."""
    rng = _rng(options, name)
    if params is None:
        yield "", True
        for value in _values_for(options, rng):
            yield VALUES[value], value not in LARGE
            filler, _ = _filler(rng)
            yield f"{filler}, {VALUES[value]}", value not in LARGE
        return

    P = inspect.Parameter
    positional = [p for p in params if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    keyword_only = [p for p in params if p.kind is P.KEYWORD_ONLY]
    var_positional = any(p.kind is P.VAR_POSITIONAL for p in params)
    var_keyword = any(p.kind is P.VAR_KEYWORD for p in params)
    required = [p for p in positional if p.default is P.empty]
    required_keywords = [p for p in keyword_only if p.default is P.empty]

    def fill(count):
        return [_filler(rng)[0] for _ in range(count)]

    def keywords(exclude=None, positional_count=0):
        given = {p.name for p in positional[:positional_count]}
        if exclude is not None:
            given.add(exclude.name)
        return [f"{p.name}={_filler(rng)[0]}" for p in required_keywords if p is not exclude] \
            + short_time_outs(params, given)

    # Wrong numbers of arguments.
    yield ", ".join(short_time_outs(params)), True
    if not var_positional:
        yield ", ".join(fill(len(positional) + 1) + keywords(positional_count=len(positional))), True
    if not var_keyword:
        yield ", ".join(fill(len(required)) + keywords(positional_count=len(required))
                        + ["odd_keyword=0"]), True

    for param in params:
        # A time-out of None waits for ever; one of NaN, for queue.Queue, as well.
        unbounded = LARGE | ({"None", "nan"} if TIME_OUTS.search(param.name) else set())
        for value in _values_for(options, _rng(options, name, param.name)):
            text, bounded = VALUES[value], value not in unbounded
            if param.kind is P.VAR_POSITIONAL:
                args = fill(len(positional)) + [text] + keywords(positional_count=len(positional))
            elif param.kind is P.VAR_KEYWORD:
                args = fill(len(required)) + keywords(positional_count=len(required)) \
                    + [f"odd_keyword={text}"]
            elif param.kind is P.KEYWORD_ONLY:
                args = fill(len(required)) + keywords(param, len(required)) \
                    + [f"{param.name}={text}"]
            else:
                index = positional.index(param)
                before = positional[:index]
                if param.kind is P.POSITIONAL_OR_KEYWORD and len(before) > len(required):
                    # Optional parameters come first: the probed one goes by name.
                    args = fill(len(required)) + keywords(param, len(required)) \
                        + [f"{param.name}={text}"]
                else:
                    later = [p for p in positional[index + 1:] if p.default is P.empty]
                    count = len(before) + 1 + len(later)
                    args = fill(len(before)) + [text] + fill(len(later)) \
                        + keywords(param, count)
            yield ", ".join(args), bounded


# --- units -------------------------------------------------------------------------------

def bare_arguments(target):
    """The arguments of a call without arguments: short time-outs only."""
    return ", ".join(short_time_outs(_parameters(target)))


def _import(module_name):
    return Setup(f"import {module_name} as mod")


def calls_of(options, name, expr, target):
    """The calls of `target`, reached as `expr` in the statements."""
    for args, bounded in argument_lists(options, name, _parameters(target)):
        yield Call(name, f"result = {expr}({args})", bounded)


def function_unit(module_name, attr, function, options):
    name = f"{module_name}.{attr}"

    def steps(ns):
        yield _import(module_name)
        yield from calls_of(options, name, f"mod.{attr}", function)
        yield Call(name, f"result = two_threads(lambda: mod.{attr}({bare_arguments(function)}))")

    return Unit(name, [name], steps)


def _members(cls):
    """(name, kind) of the members a class defines or takes from project bases, kind one of
    "method", "static", "property"; without the skipped ones (named by the class that
    defines them or by this one)."""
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
            seen[attr] = kind
            if skip_reason(f"{klass.__module__}.{klass.__qualname__}.{attr}") or \
                    skip_reason(f"{cls.__module__}.{cls.__qualname__}.{attr}"):
                seen[attr] = None
    return sorted((attr, kind) for attr, kind in seen.items() if kind)


def _plain_for(param):
    annotation = param.annotation
    by_type = {str: "'sweep'", int: "1", float: "0.5", bool: "True", list: "[]", dict: "{}"}
    if annotation in by_type:
        return by_type[annotation]
    if re.search(r"port$", param.name):
        return "1"
    if re.search(r"(count|num|size|timeout|interval|delay|id|index|retries|n)$", param.name):
        return "1"
    return "'sweep'"


def constructor_candidates(cls_expr, cls):
    """Statements that may make a working instance, most plausible first."""
    yield f"obj = {cls_expr}()"
    params = _parameters(cls)
    if not params:
        return
    P = inspect.Parameter
    required = [p for p in params
                if p.default is P.empty and p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    if not required:
        return
    yield f"obj = {cls_expr}({', '.join(_plain_for(p) for p in required)})"
    for plain in ("'sweep'", "1", "None", "{}"):
        yield f"obj = {cls_expr}({', '.join([plain] * len(required))})"


class ClassWalk:
    """The units of one class: its constructor, its members on an instance made without
    __init__ (cls.__new__(cls)) and on one made by a working constructor call, its protocol
    slots, its attributes replaced by odd values, calls after it is closed, calls from two
    threads at once, and the native state it holds."""

    def __init__(self, module_name, owner_expr, attr, cls, options, runner):
        self.module_name = module_name
        self.name = f"{module_name}.{attr}"
        self.expr = f"{owner_expr}.{attr}"
        self.cls = cls
        self.options = options
        self.runner = runner
        self.members = _members(cls)

    # The working constructor, found once per child (None when no candidate works).
    def constructor(self):
        return self.runner.constructor(self.name, lambda: self._find_constructor())

    def _find_constructor(self):
        for statement in constructor_candidates(self.expr, self.cls):
            ns = self.runner.fresh_namespace()
            if self.runner.try_setup([f"import {self.module_name} as mod", statement], ns) \
                    and isinstance(ns.get("obj"), self.cls):
                return statement
        return None

    def units(self):
        yield Unit(f"{self.name}()", [self.name], self._construction)
        new = f"obj = {self.expr}.__new__({self.expr})"
        yield Unit(f"{self.name} [new] protocols", [], lambda ns: self._probes(ns, new))
        for member, kind in self.members:
            yield Unit(f"{self.name}.{member} [new]", [f"{self.name}.{member}"],
                       lambda ns, m=member, k=kind: self._member(ns, new, m, k))
        yield Unit(f"{self.name} [made] protocols", [], lambda ns: self._probes(ns, None))
        for member, kind in self.members:
            yield Unit(f"{self.name}.{member} [made]", [f"{self.name}.{member}"],
                       lambda ns, m=member, k=kind: self._member(ns, None, m, k))
        yield Unit(f"{self.name} [made] attributes", [], self._attributes)
        for member, kind in self.members:
            if kind == "method" and CLOSERS.match(member):
                yield Unit(f"{self.name} [made] after {member}()", [],
                           lambda ns, m=member: self._after_close(ns, m))
        yield Unit(f"{self.name} [made] two threads", [], self._two_threads)
        yield Unit(f"{self.name} [made] native state", [], self._native_state)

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
        """Stops the loops that earlier calls started on the instance (a loop flag raised
        by a start method), so that the next call meets none."""
        for statement in loop_stoppers(ns.get("obj"), keep=keep, made=False):
            yield Setup(statement)

    @staticmethod
    def _bare(ns, member):
        try:
            return bare_arguments(getattr(ns["obj"], member))
        except Exception:
            return ""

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
            target = getattr(ns["obj"], member) if owner == "obj" else getattr(self.cls, member)
        except Exception:
            target = None
        yield from calls_of(self.options, name, f"{owner}.{member}", target)

    def _attributes(self, ns):
        """Each attribute of a made instance replaced by odd values, then its protocol slots
        and (a seeded few of) its methods without arguments."""
        made = self._made()
        if made is None:
            return
        yield from made(ns)
        attributes = sorted(vars(ns["obj"])) if hasattr(ns["obj"], "__dict__") else []
        rng = _rng(self.options, self.name, "attributes")
        methods = [m for m, kind in self.members if kind == "method"
                   and not CLOSERS.match(m) and not m.startswith("__")]
        for attribute in attributes:
            for value in _values_for(self.options, _rng(self.options, self.name, attribute)):
                yield from made(ns)
                yield Setup(f"obj.{attribute} = {VALUES[value]}")
                # An odd value in the flag or stop event of a loop may keep it running.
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
        for member, kind in self.members:
            if kind == "method" and member != closer:
                yield from self._stop_loops(ns)
                yield Call(f"{self.name}.{member}",
                           f"result = obj.{member}({self._bare(ns, member)})")
        yield from self._probe_calls(ns)

    def _two_threads(self, ns):
        made = self._made()
        if made is None:
            return
        yield from made(ns)
        for member, kind in self.members:
            if kind == "method" and not CLOSERS.match(member):
                yield from self._stop_loops(ns)
                yield Call(f"{self.name}.{member}",
                           f"result = two_threads(lambda: obj.{member}({self._bare(ns, member)}))")

    def _native_state(self, ns):
        """Attributes holding native objects (pybind11 classes): their methods with odd
        arguments and their protocol slots, on the held object and on one made without
        __init__."""
        made = self._made()
        if made is None:
            return
        yield from made(ns)
        obj = ns["obj"]
        held = sorted(a for a, v in getattr(obj, "__dict__", {}).items()
                      if is_native_type(type(v)) and is_project_object(v))
        for attribute in held:
            kind = type(getattr(obj, attribute))
            type_name = f"{self.name}.{attribute}"
            for native in (f"native = obj.{attribute}",
                           f"native = type(obj.{attribute}).__new__(type(obj.{attribute}))"):
                yield from made(ns)
                yield Setup(native)
                yield from self._probe_calls(ns, type_name, "native")
                for member in sorted(vars(kind)):
                    if member in NOT_MEMBERS or member in ("__init__", "__new__") \
                            or not callable(vars(kind)[member]):
                        continue
                    yield from calls_of(self.options, f"{type_name}.{member}",
                                        f"native.{member}", None)


def instance_units(module_name, attr, instance, options):
    """Units of a module-level instance of a project class (a registry, the catalogue)."""
    name = f"{module_name}.{attr}"
    units = []
    for member, kind in _members(type(instance)):
        qualified = f"{name}.{member}"

        def steps(ns, member=member, kind=kind, qualified=qualified):
            yield _import(module_name)
            if kind == "property":
                yield Call(qualified, f"result = mod.{attr}.{member}")
                return
            target = getattr(instance, member, None)
            yield from calls_of(options, qualified, f"mod.{attr}.{member}", target)

        units.append(Unit(qualified, [qualified], steps))
    return units


def rebinding_unit(module_name, module, functions, options):
    """Each module global rebound to a value of the wrong kind while one of the module's
    functions runs (collaborators are looked up at call time, so this reaches them)."""
    name = f"{module_name} (globals rebound)"
    rng = _rng(options, name)
    names = sorted(n for n in vars(module) if not n.startswith("__"))
    replacements = ["None", "callable giving a dict", "exception", "plain object"]

    def steps(ns):
        yield _import(module_name)
        for global_name in names:
            chosen = functions if options.long else rng.sample(functions, min(2, len(functions)))
            for replacement in (replacements if options.long else [rng.choice(replacements)]):
                for function in chosen:
                    args = next(iter(_argument_sample(options, f"{module_name}.{function}",
                                                      getattr(module, function))))
                    yield Call(f"{module_name}.{function}",
                               f"result = rebound(mod, {global_name!r}, {VALUES[replacement]}, "
                               f"lambda: mod.{function}({args}))")

    return Unit(name, [], steps)


def _argument_sample(options, name, target):
    """The first probing argument list of `target` (after the wrong-arity ones)."""
    lists = [args for args, bounded in argument_lists(options, name, _parameters(target)) if bounded]
    return lists[3:4] or lists[:1]


def module_units(module_name, module, options, runner):
    """Every unit of one module, in a fixed order."""
    units = []
    functions = []
    for attr in sorted(vars(module)):
        if attr.startswith("__"):
            continue
        value = getattr(module, attr)
        name = f"{module_name}.{attr}"
        if skip_reason(name):
            continue
        if isinstance(value, type):
            if value.__module__ == module_name:
                units.extend(ClassWalk(module_name, "mod", attr, value, options, runner).units())
        elif isinstance(value, types.ModuleType):
            continue
        elif callable(value) and getattr(value, "__module__", None) == module_name:
            functions.append(attr)
            units.append(function_unit(module_name, attr, value, options))
        elif is_project_object(value) and type(value).__module__.startswith(PROJECT_PACKAGES) \
                and not callable(value):
            units.extend(instance_units(module_name, attr, value, options))
    if functions:
        units.append(rebinding_unit(module_name, module, functions, options))
    return units
