"""Shortcuts taken while a collaborator is the library's own: a wrapper put in place before
the module's first import (a fixture, a plugin, `mock.patch` around the import) is called
like any later replacement, and once the library's function is back the native path is
taken again. Each case runs in a child, where the module is imported for the first time."""
import json

import pytest

PUSHER_STUBS = r'''
import types


def stub_pusher(pusher, cache, printed):
    """The pusher's service calls answered here; its agents' lines kept in `printed`."""
    pusher.get_group_detail = lambda name: {"organization_id": 5}
    pusher.get_cache_dir = lambda: cache
    pusher.get_minio_client = lambda **kw: "minio"
    pusher.upload_result_chunk_to_cache = lambda **kw: None
    pusher.upload_job_run_status = lambda *args: None
    pusher.check_terminate_signal = lambda *args, **kw: False
    pusher.DirectLineWorkerClient = lambda base: types.SimpleNamespace(close=lambda: None)
    pusher.ExpAgent.generate_and_upload_plot_image = lambda self: None
    pusher.ExpAgent._get_experiment_status = lambda self: "RUNNING"
    pusher.ExpAgent.print = (
        lambda self, *values, **options: printed.append(" ".join(map(str, values))))
'''

DRIVERS = r'''
import pickle, types


def specialised(code):
    """Whether the interpreter has specialised `code`, which it does once the code ran a few
    times (a witness that needs no trace or profile function: with one set, the shortcuts
    leave the work to the library)."""
    import dis
    return any(a.opname != b.opname for a, b in zip(dis.get_instructions(code, adaptive=True),
                                                     dis.get_instructions(code)))


def library_ran(step, function):
    """Whether `step`, run twenty times, runs the library function `function`: its code is
    replaced with an equal copy (still the library's own), fresh to the interpreter."""
    if function is None:
        step()
        return None
    function.__code__ = copy = function.__code__.replace()
    for _ in range(20):
        step()
    return specialised(copy)


def pusher_driver(module):
    pusher = module
    printed = []
    stub_pusher(pusher, cache, printed)
    worker = pusher.PusherWorker("p", "g1")
    worker.print = lambda text: printed.append(text)
    counter = iter(range(10**6))

    def step():
        exp_id = next(counter)
        for steps in range(2):  # two pieces: the first step's and the last one's
            worker.process_data(pickle.dumps({
                "exp_id": exp_id, "exp_json": {}, "priority": 1, "pos": [steps],
                "steps": steps, "total_steps": 2, "exp_options": {}, "space_name": "s1",
                "compiled_sweep_len": [2], "result": {"a": [steps / 2]}, "direct_line": False,
                "direct_exp_id": None}))
        assert not [p for p in printed if "Exception" in str(p)], printed

    return step


def stage_driver(module, loads=pickle.loads):
    module.check_terminate_signal = lambda *args, **kw: False
    cls = module.PostStageWorker if hasattr(module, "PostStageWorker") else module.QHALWorker
    worker = cls("s", "g1")
    worker.group = types.SimpleNamespace(
        set_space=lambda *a, **k: None, load_parameters_from_local_cache=lambda: None,
        clear_temporary_parameters=lambda: None,
        set_serialized_temporary_parameters=lambda p: None)
    if cls.__name__ == "QHALWorker":
        worker.qhal_run = lambda: {"avg_iq/q01_amp": [0.5]}
        worker.print = lambda *args: None
        module.waveform_registry = types.SimpleNamespace(load_waveforms_for_group=lambda g: None)
    record = {"exp_id": 42, "exp_json": {}, "priority": 1, "temporary_parameters": {},
              "pos": [0], "steps": 0, "total_steps": 3, "compiled_sweep_len": [3],
              "exp_options": {}, "raw_result": {"avg_iq/q01_amp": [0.5]}, "space_name": "s1",
              "local_space_timestamp": 100, "direct_line": False, "direct_exp_id": None}
    if cls.__name__ == "QHALWorker":  # its records come as msgpack
        import msgpack
        record = {k: v for k, v in record.items() if k != "raw_result"}
        record.update(compiled_data={"c": 0}, wave_package={"waves": []})
        data = msgpack.packb(record)
    else:
        data = pickle.dumps(record)

    def step():
        out = worker.process_data(data)
        assert isinstance(loads(out), dict)
        return out

    return step
'''

SNIPPET = PUSHER_STUBS + DRIVERS + r'''
import json, os, pickle, pkgutil, sys, tempfile, threading, types
from unittest import mock

target, module_name, marker, library = sys.argv[1:5]
home = tempfile.mkdtemp()
__import__("atexit").register(__import__("shutil").rmtree, home, True)  # leaves nothing behind
cache = os.path.join(home, "cache")
os.mkdir(cache)
import solvarin_host_client.utils.local as local
local.set_cache_dir(cache)


def terminate_driver(module):
    def step():
        assert module.check_terminate_signal(exp_id=5) is False
    return step


owner, _, name = target.rpartition(".")
if owner == "threading.Thread":
    patch = mock.patch.object(threading.Thread, name, autospec=True,
                              side_effect=getattr(threading.Thread, name))
else:
    patch = mock.patch(target, wraps=pkgutil.resolve_name(target))
with patch as wrapper:
    import importlib
    module = importlib.import_module(module_name)
    drivers = {"terminate": terminate_driver, "pusher": pusher_driver,
               "post_stage": stage_driver, "qhal": stage_driver}
    step = drivers[module_name.rpartition(".")[2]](module)
    before = len(wrapper.call_args_list)
    step()
    # The calls this module makes (the library's other users call it too).
    patched = sum(marker in repr(call) for call in wrapper.call_args_list[before:])
# The library's function is back.
ran = library_ran(step, pkgutil.resolve_name(library) if library else None)
print(json.dumps({"patched": patched, "library_ran": ran}))
'''


TERMINATE = "solvarin_host_client.utils.terminate"
PUSHER = "solvarin_host_client.workers.pusher"
POST = "solvarin_host_client.workers.post_stage"
QHAL = "solvarin_host_client.workers.qhal"


# target, module, a text in the module's calls' arguments, its calls per step, and the
# library's function that the native path does not run
@pytest.mark.parametrize("target, module, marker, calls, library_function", [
    ("os.path.exists", TERMINATE, "terminal_signal", 1, "genericpath.exists"),
    ("os.path.join", TERMINATE, "terminal_signal", 1, "posixpath.join"),
    ("os.stat", TERMINATE, "terminal_signal", 1, None),
    ("json.dumps", PUSHER, "it_per_second", 2, None),
    ("tempfile.mkstemp", PUSHER, ".tmp", 2, None),
    ("tempfile._mkstemp_inner", PUSHER, ".tmp", 2, None),
    ("json._default_encoder.encode", PUSHER, "it_per_second", 2, None),
    ("os.replace", PUSHER, "result_chunk_obj", 2, None),
    ("pickle.loads", PUSHER, "exp_options", 2, None),
    ("threading.Thread.is_alive", PUSHER, "", 1, "threading.Thread.is_alive"),
    ("pickle.loads", POST, "raw_result", 1, None),
    ("pickle.dumps", POST, "result", 1, None),
    ("pickle.dumps", QHAL, "raw_result", 1, None),
    ("msgpack_numpy.unpackb", QHAL, "compiled_data", 1, "msgpack_numpy.unpackb"),
    ("msgpack_numpy.decode", QHAL, "compiled_data", 1, "msgpack_numpy.decode"),
    ("msgpack_numpy._unpackb", QHAL, "compiled_data", 1, "msgpack_numpy.unpackb"),
])
def test_a_wrapper_put_before_the_first_import_is_called(run_snippet, tmp_path, target, module,
                                                         marker, calls, library_function):
    script = tmp_path / "first_import.py"
    script.write_text(SNIPPET)
    out = run_snippet(f"import runpy, sys; sys.argv = ['first_import', {target!r}, {module!r}, "
                      f"{marker!r}, {library_function or ''!r}]; "
                      f"runpy.run_path({str(script)!r}, run_name='__main__')")
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["patched"] >= calls
    if library_function is not None:
        # The native path again: the library's Python function no longer runs.
        assert seen["library_ran"] is False


CANDIDATES = PUSHER_STUBS + r'''
import json, os, pickle, tempfile, types
from solvarin_host_client.workers import pusher
from solvarin_host_client.workers.pusher import PusherWorker, ExpAgent

cache = tempfile.mkdtemp()
__import__("atexit").register(__import__("shutil").rmtree, cache, True)  # leaves nothing behind
printed = []
stub_pusher(pusher, cache, printed)
out = {}
for kind, names in {"list": ["a", "b"], "None": None, "text": "abc", "int": 3}.items():
    tempfile._get_candidate_names = lambda names=names: names
    try:
        tempfile.mkstemp(dir=cache, suffix=".tmp")
    except Exception as error:
        library = f"{type(error).__name__}: {error}"
    printed.clear()
    worker = PusherWorker("p", "g1")
    worker.print = lambda text: None
    worker.process_data(pickle.dumps({
        "exp_id": 1, "exp_json": {}, "priority": 1, "pos": [0], "steps": 0, "total_steps": 5,
        "exp_options": {}, "space_name": "s1", "compiled_sweep_len": [5], "result": {"a": [1]},
        "direct_line": False, "direct_exp_id": None}))
    worker._cleanup_resources()
    lines = [text.splitlines()[-1] for text in printed if text.startswith("Exception")]
    out[kind] = [library, lines]
print(json.dumps(out))
'''


def test_rebound_candidate_names_give_the_library_error(run_snippet):
    out = run_snippet(CANDIDATES)
    for kind, (library, lines) in json.loads(out.stdout).items():
        assert library.startswith("TypeError: ")
        assert lines == [library], kind


IDENTITY = PUSHER_STUBS + DRIVERS + r'''
import functools, json, os, pickle, sys, tempfile, threading, types

case = sys.argv[1]
home = tempfile.mkdtemp()
__import__("atexit").register(__import__("shutil").rmtree, home, True)  # leaves nothing behind
os.environ["HOME"] = home
cache = os.path.join(home, "cache")
os.mkdir(cache)
import solvarin_host_client.utils.local as local
local.set_cache_dir(cache)
seen = []


def terminate_step():
    from solvarin_host_client.utils import terminate
    assert terminate.check_terminate_signal(exp_id=5) is False


out = {}
if case == "replaced code":
    import genericpath
    own = genericpath.exists.__code__
    genericpath._seen = seen
    made = {}
    # Compiled under the library file's name and the function's qualified name.
    exec(compile("def exists(path):\n    _seen.append(path)\n    try:\n        os.stat(path)\n"
                 "    except (OSError, ValueError):\n        return False\n    return True\n",
                 own.co_filename, "exec"), made)
    genericpath.exists.__code__ = made["exists"].__code__
    terminate_step()
    out["replaced"] = len(seen)
    genericpath.exists.__code__ = own
    out["restored_ran"] = library_ran(terminate_step, genericpath.exists)
elif case == "module text run again":
    import _imp, posixpath
    text = open(posixpath.__file__).read().replace(
        "def join(a, *p):\n", "def join(a, *p):\n    _seen.append(a)\n", 1)
    posixpath._seen = seen
    exec(compile(text, posixpath.join.__code__.co_filename, "exec"), posixpath.__dict__)
    terminate_step()
    out["replaced"] = len(seen)
    exec(_imp.get_frozen_object("posixpath"), posixpath.__dict__)
    out["restored_ran"] = library_ran(terminate_step, posixpath.join)
elif case == "C module's name":
    import marshal
    from solvarin_host_client.workers import post_stage
    own = pickle.dumps
    step = stage_driver(post_stage, loads=marshal.loads)
    marshal.__name__ = "_pickle"  # a writable name: the module's definition stays marshal's
    pickle.dumps = marshal.dumps
    out["replaced"] = isinstance(marshal.loads(step()), dict)
    pickle.dumps = own
    stage_driver(post_stage)()
    out["restored_ran"] = False
elif case == "partial from elsewhere":
    import _functools, msgpack_numpy
    own = functools.partial

    class Partial(functools.partial):
        def __new__(cls, *args, **kwargs):
            seen.append(cls.__name__)
            return super().__new__(cls, *args, **kwargs)

    from solvarin_host_client.workers import qhal
    step = stage_driver(qhal)
    functools.partial = _functools.partial = Partial  # both public names
    step()
    out["replaced"] = len(seen)
    functools.partial = _functools.partial = own
    out["restored_ran"] = library_ran(step, msgpack_numpy.unpackb)
elif case.startswith("session member "):
    member = case.rpartition(" ")[2]
    from solvarin_client.com.local import local_db_schema, local_store
    from solvarin_client.com.local.local_router import local_dispatch
    local_db_schema.ensure_schema()
    cls = local_store._LocalSession

    class Recorded:
        def __set_name__(self, owner, name):
            self.name = name

        def __get__(self, obj, owner=None):
            seen.append("get")
            return obj.__dict__["kept" + self.name]

        def __set__(self, obj, value):
            seen.append("set")
            obj.__dict__["kept" + self.name] = value

    if member == "__del__":
        cls.__del__ = lambda self: seen.append("del")
    else:
        descriptor = Recorded()
        descriptor.__set_name__(cls, member)
        setattr(cls, member, descriptor)
    answer = local_dispatch("/org/get_org_list", {})
    out["replaced"] = len(seen)
    delattr(cls, member)
    seen.clear()
    assert local_dispatch("/org/get_org_list", {}) == answer
    out["restored_ran"] = bool(seen)
elif case == "thread subclass":
    from solvarin_host_client.workers import pusher
    step = pusher_driver(pusher)

    class Watched(threading.Thread):
        def _wait_for_tstate_lock(self, *args, **kwargs):
            seen.append(self.name)
            return super()._wait_for_tstate_lock(*args, **kwargs)

    pusher.threading = types.ModuleType("threading")
    pusher.threading.__dict__.update(threading.__dict__, Thread=Watched)
    step()
    out["replaced"] = len(seen)
    pusher.threading = threading
    step = pusher_driver(pusher)
    out["restored_ran"] = library_ran(step, threading.Thread.is_alive)
print(json.dumps(out))
'''


@pytest.mark.parametrize("case", [
    "replaced code", "module text run again", "C module's name", "partial from elsewhere",
    "session member __del__", "session member _conn", "session member _get_connection",
    "thread subclass"])
def test_a_stand_in_is_called_as_plain_code_calls_it(run_snippet, tmp_path, case):
    """What Python code can write (a function's code, a module's text run again, a C module's
    name, a public name of a C type, a session class's members, a thread class's helper) never
    passes for the library: the stand-in runs, and the shortcut returns with the library."""
    script = tmp_path / "identity.py"
    script.write_text(IDENTITY)
    out = run_snippet(f"import runpy, sys; sys.argv = ['identity', {case!r}]; "
                      f"runpy.run_path({str(script)!r}, run_name='__main__')")
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["replaced"], seen
    assert seen["restored_ran"] is False, seen


PROFILED = r'''
import json, os, sys, tempfile
home = tempfile.mkdtemp()
__import__("atexit").register(__import__("shutil").rmtree, home, True)  # leaves nothing behind
import solvarin_host_client.utils.local as local
local.set_cache_dir(home)
from solvarin_host_client.utils import terminate
frames = []


def profile(frame, event, arg):
    if event == "call":
        frames.append(frame.f_code.co_qualname)


terminate.check_terminate_signal(exp_id=5)  # the shortcut's first verdicts made untraced
sys.setprofile(profile)
assert terminate.check_terminate_signal(exp_id=5) is False
sys.setprofile(None)
print(json.dumps(frames))
'''


def test_a_profile_function_sees_the_library_frames_of_a_cancel_check(run_snippet):
    frames = json.loads(run_snippet(PROFILED).stdout.strip().splitlines()[-1])
    assert {"join", "exists"} <= set(frames), frames
