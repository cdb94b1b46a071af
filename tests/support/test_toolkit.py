"""The support toolkit, through the test-only module solvarin_probe.toolkit and friends."""
import base64
import copy
import functools
import importlib
import inspect
import os
import pickle
import signal
import stat
import subprocess
import sys
import threading
import textwrap
import time
import types

import pytest

from solvarin_probe import toolkit


# --- module definition -------------------------------------------------------------------

@pytest.mark.parametrize("cpp, exc_type, text", [
    (False, LookupError, "body failed on purpose"),
    (True, KeyError, "'from a C++ exception'"),
])
def test_failing_body_reaches_importer_with_its_own_exception(monkeypatch, cpp, exc_type, text):
    if cpp:
        monkeypatch.setenv("PROBE_FAIL_WITH_CPP", "1")
    for attempt in range(2):  # a failed import leaves nothing behind and can be tried again
        with pytest.raises(exc_type) as err:
            importlib.import_module("solvarin_probe.failing_body")
        assert type(err.value) is exc_type
        assert str(err.value) == text
        assert "solvarin_probe.failing_body" not in sys.modules


def test_body_sees_itself_in_sys_modules_and_import_cycles_get_the_partial_module(
        tmp_path, monkeypatch):
    (tmp_path / "probe_cycle_helper.py").write_text(
        "from solvarin_probe.import_cycle import early as seen\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("solvarin_probe.import_cycle")
    assert module.in_sys_modules_during_body is True
    assert module.helper_saw == "set before the import"
    assert module.late == "set after the import"


# --- function-like callable --------------------------------------------------------------

def test_function_identity_and_arguments():
    add = toolkit.add
    assert (add.__name__, add.__qualname__, add.__module__) == ("add", "add", "solvarin_probe.toolkit")
    assert add.__doc__ == "Add two values."
    assert add(2) == 3 and add(a=1, b=5) == 6
    assert repr(add).startswith("<function add at 0x")
    assert add.__annotations__ == {}
    assert copy.copy(add) is add and copy.deepcopy(add) is add
    with pytest.raises(TypeError):
        add()


def test_function_accepts_wraps_and_carries_signature():
    def original(x, y=2):
        """Original doc."""

    wrapper = functools.wraps(original)(toolkit.fresh_function())
    assert wrapper.__name__ == "original" and wrapper.__doc__ == "Original doc."
    assert wrapper.__wrapped__ is original
    assert str(inspect.signature(wrapper)) == "(x, y=2)"
    wrapper.__signature__ = inspect.Signature()
    wrapper.__annotations__ = {"x": int}
    wrapper.custom = 1
    assert str(inspect.signature(wrapper)) == "()"
    assert wrapper.__dict__["custom"] == 1


def test_signature_is_read_off_the_arguments():
    assert str(inspect.signature(toolkit.add)) == "(a, b=1)"
    assert str(inspect.signature(toolkit.Widget.grow)) == "(self, by=1)"
    assert str(inspect.signature(toolkit.Widget.describe)) == "(self)"
    assert str(inspect.signature(toolkit.Widget(1).grow)) == "(by=1)"
    assert str(inspect.signature(toolkit.Widget)) == "(size=1)"
    assert str(inspect.signature(toolkit.fresh_function())) == "(*args)"
    assert str(inspect.signature(toolkit.check_exact_str)) == "(value)"
    assert inspect.signature(toolkit.add).parameters["b"].default == 1


def _shaped(a, /, b, c=3, *, k, m=1):
    return (a, b, c, k, m)


def _spread(a, *rest, k, **options):
    return (a, rest, k, options)


def _add(a, b=1):
    return a + b


class _Widget:
    def __init__(self, size=1):
        self.size = size

    def grow(self, by=1):
        return self


_Widget.__qualname__ = "Widget"
_Widget.__init__.__qualname__ = "Widget.__init__"
_Widget.grow.__qualname__ = "Widget.grow"


def _renamed(make):
    def original(x, y=2):
        pass
    return functools.wraps(original)(make())


# Each call shape, made once against a Python def and once against the toolkit's function
# object of the same parameters.
CALL_SHAPES = [
    ("add", (), {}), ("add", (1, 2, 3), {}), ("add", (1, 2, 3, 4), {}), ("add", (1,), {"a": 2}),
    ("add", (1,), {"c": 3}), ("add", (), {"c": 3}), ("add", (), {"b": 2}),
    ("add", (1, 2), {"a": 1, "z": 2}),
    ("shaped", (), {}), ("shaped", (1,), {}), ("shaped", (1, 2), {}),
    ("shaped", (1, 2, 3, 4), {}), ("shaped", (1, 2, 3, 4), {"k": 1}),
    ("shaped", (1, 2, 3, 4, 5), {"k": 1, "m": 2}), ("shaped", (1,), {"a": 1, "b": 2, "k": 3}),
    ("shaped", (), {"z": 1, "a": 2}), ("shaped", (1, 2), {"k": 1, "z": 2}),
    ("shaped", (1, 2), {"k": 1, "b": 2}), ("shaped", (1,), {"b": 2, "m": 4}),
    ("spread", (), {}), ("spread", (1, 2, 3), {}), ("spread", (), {"k": 2, "x": 3}),
    ("spread", (1,), {"a": 1, "k": 2}),
    ("widget", (1, 2), {}), ("widget", (), {"size": 1, "by": 2}),
    ("grow", (1, 2), {}), ("grow", (1,), {"by": 2}), ("grow", (), {"step": 2}),
    ("class_grow", (), {}), ("class_grow", (object(), 1, 2), {}),
    ("renamed", (), {}), ("renamed", (1, 2, 3), {}),
]


def _callable_for(name, native):
    if name == "widget":
        return toolkit.Widget if native else _Widget
    if name == "grow":
        return (toolkit.Widget if native else _Widget)().grow
    if name == "class_grow":
        return (toolkit.Widget if native else _Widget).grow
    if name == "renamed":
        return _renamed(toolkit.fresh_adder if native else (lambda: _add_copy()))
    return getattr(toolkit, name) if native else globals()["_" + name]


def _add_copy():
    def adder(a, b=1):
        return a + b
    return adder


@pytest.mark.parametrize("name, args, kwargs", CALL_SHAPES)
def test_a_call_that_does_not_fit_is_refused_as_a_python_def_refuses_it(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        _callable_for(name, native=False)(*args, **kwargs)
    with pytest.raises(TypeError) as err:
        _callable_for(name, native=True)(*args, **kwargs)
    text = str(expected.value).replace("_shaped(", "shaped(").replace("_spread(", "spread(")
    text = text.replace("_add(", "add(")
    assert type(err.value) is TypeError and str(err.value) == text


@pytest.mark.parametrize("name, args, kwargs", [
    ("shaped", (1, 2), {"k": 4}), ("shaped", (1,), {"b": 2, "c": 5, "k": 4, "m": 0}),
    ("spread", (1, 2, 3), {"k": 4, "x": 5}), ("add", (), {"a": 1}),
])
def test_a_call_that_fits_binds_as_a_python_def_binds_it(name, args, kwargs):
    assert _callable_for(name, native=True)(*args, **kwargs) == \
        _callable_for(name, native=False)(*args, **kwargs)


def test_functions_pickle_by_reference_as_python_functions_do():
    assert pickle.loads(pickle.dumps(toolkit.add)) is toolkit.add
    assert pickle.loads(pickle.dumps(toolkit.Widget.grow)) is toolkit.Widget.grow
    with pytest.raises(pickle.PicklingError, match="attribute lookup fresh on"):
        pickle.dumps(toolkit.fresh_function())  # not reachable by its name


def test_a_value_of_the_wrong_type_keeps_the_native_message():
    with pytest.raises(TypeError, match=r"^Widget.grow\(\): incompatible function arguments"):
        toolkit.Widget().grow("x")


def test_function_binds_as_method_and_one_type_serves_all_modules():
    from solvarin_client.utils import run_status

    class Holder:
        call = toolkit.fresh_function()

    holder = Holder()
    assert holder.call(5) == (holder, 5)
    assert Holder.call(1, 2) == (1, 2)
    assert type(run_status.normalize_job_run_status) is type(toolkit.add)


# --- comparisons and number conversions ---------------------------------------------------

def test_compare_is_the_expression_not_the_identity_shortcut():
    nan = float("nan")

    class Loud:
        def __eq__(self, other):
            return [1]  # a truthy non-bool, as numpy-like values answer

        def __gt__(self, other):
            raise LookupError("no order")

    assert toolkit.compare(nan, nan, "==") is (nan == nan) is False
    assert toolkit.compare(nan, nan, "!=") is True
    assert toolkit.compare(1, 2.5, "<") is True and toolkit.compare("b", "a", ">") is True
    assert toolkit.compare(Loud(), 0, "==") is True
    with pytest.raises(LookupError, match="no order"):
        toolkit.compare(Loud(), 0, ">")
    with pytest.raises(TypeError, match="'<' not supported"):
        toolkit.compare("a", 1, "<")


def test_instance_dict_reads_past_a_class_property_named___dict__():
    class Masked:
        @property
        def __dict__(self):
            return {"fake": True}

    obj = Masked()
    obj.real = 1
    assert toolkit.instance_dict(obj) == {"real": 1}
    assert toolkit.instance_dict(types.SimpleNamespace(a=2)) == {"a": 2}


class _Floaty:
    def __float__(self):
        return 2.5


class _Indexy:
    def __index__(self):
        return 3


@pytest.mark.parametrize("value, expected", [
    (1.5, 1.5), (2, 2.0), (True, 1.0), (_Floaty(), 2.5), (_Indexy(), 3.0),
    (type("F", (float,), {})(0.25), 0.25),
])
def test_float_conversions_take_what_the_interpreter_takes(value, expected):
    assert toolkit.number_as_double(value) == expected
    assert toolkit.as_double(value) == expected


@pytest.mark.parametrize("value", ["1.0", None, 1j, [1]])
def test_float_conversions_refuse_with_their_own_words(value):
    with pytest.raises(TypeError) as err:
        toolkit.number_as_double(value)
    assert str(err.value) == (f"Argument 'dt' has incorrect type (expected float, got "
                              f"{type(value).__name__})")
    with pytest.raises(TypeError) as native:
        toolkit.as_double(value)
    with pytest.raises(TypeError) as python:
        import math
        math.fsum([value])  # the interpreter's own float conversion of one value
    assert str(native.value) == str(python.value)


def test_pair_unpacking_as_the_interpreter():
    def python(value):
        a, b = value
        return a, b

    drawn = []

    def counting():
        for i in range(5):
            drawn.append(i)
            yield i

    for value in [(1, 2), [3, 4], "ab", {5: 0, 6: 0}, iter((7, 8))]:
        assert toolkit.unpack_pair(value) == python(value if not hasattr(value, "__next__")
                                                    else iter((7, 8)))
    for value in [1, None, (1,), [], (1, 2, 3), "abc"]:
        with pytest.raises((TypeError, ValueError)) as expected:
            python(value)
        with pytest.raises(type(expected.value)) as err:
            toolkit.unpack_pair(value)
        assert str(err.value) == str(expected.value)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        toolkit.unpack_pair(counting())
    assert drawn == [0, 1, 2]      # one value past the two, as the interpreter draws


def test_integer_arguments_from_numbers_and_reals():
    import fractions
    import numpy as np

    for convert in (toolkit.number_as_int, toolkit.real_as_int):
        big = 2 ** 80
        assert convert(big) is big
        for value, expected in [(2.9, 2), (True, 1), (np.float64(-3.5), -3),
                                (fractions.Fraction(7, 2), 3)]:
            result = convert(value)
            assert type(result) is int and result == expected
    with pytest.raises(TypeError, match=r"int\(\) argument must be|can't convert complex"):
        toolkit.number_as_int(1j)  # a Number without an integer form: int()'s own error
    with pytest.raises(TypeError) as err:
        toolkit.real_as_int(1j)
    assert str(err.value) == "Argument 'page' has incorrect type (expected int, got complex)"
    for value in ("3", None):
        with pytest.raises(TypeError) as err:
            toolkit.number_as_int(value)
        assert str(err.value) == (f"Argument 'space_id' has incorrect type (expected int, got "
                                  f"{type(value).__name__})")


# --- heap types --------------------------------------------------------------------------

def test_heap_type_members():
    Widget = toolkit.Widget
    assert Widget.__doc__ == "A widget." and Widget.KIND == "widget"
    assert Widget.__module__ == "solvarin_probe.toolkit"
    assert Widget.grow.__qualname__ == "Widget.grow"
    w = Widget(3)
    assert w.grow().grow(by=2).size == 6
    assert w.double == 12
    assert w.label == "none"
    w.label = "big"
    assert w.label == "big" and w.__dict__["_label"] == "big"
    with pytest.raises(AttributeError):
        w.double = 1
    assert Widget.class_name() == "Widget" and Widget.make_default().size == 1
    members = [k for k in vars(Widget) if not k.startswith("__") or k == "__init__"]
    assert members == ["KIND", "__init__", "grow", "describe", "kind_name", "make_default",
                       "class_name", "double", "label"]


def test_python_subclass_without_super_init_and_deepcopy():
    class Sub(toolkit.Widget):
        def __init__(self, tag):
            self.tag = tag
            self.size = [1, 2]

        def kind_name(self):
            return "sub"

    s = Sub("t")
    assert s.describe() == "sub:[1, 2]"
    clone = copy.deepcopy(s)
    assert type(clone) is Sub and clone.__dict__ == s.__dict__
    assert clone.size is not s.size
    assert Sub.class_name() == "Sub"


def test_heap_type_deriving_from_runtime_error():
    err = toolkit.ProbeError("bad")
    assert isinstance(err, RuntimeError) and err.args == ("bad",) and err.code == 7
    with pytest.raises(RuntimeError, match="bad"):
        raise err
    assert issubclass(toolkit.ProbeFamilyError, ValueError)
    assert toolkit.ProbeFamilyError.__module__ == "solvarin_probe.toolkit"
    assert toolkit.ProbeFamilyError.__doc__ == "A probe family."


# --- argument checks and exceptions ------------------------------------------------------

class S(str):
    pass


@pytest.mark.parametrize("check, value, error", [
    (toolkit.check_exact_str, "ok", None),
    (toolkit.check_exact_str, S("x"), "Argument 'value' has incorrect type (expected str, got S)"),
    (toolkit.check_exact_str, None, "Argument 'value' has incorrect type (expected str, got NoneType)"),
    (toolkit.check_exact_str, 3, "Argument 'value' has incorrect type (expected str, got int)"),
    (toolkit.check_exact_str_or_none, None, None),
    (toolkit.check_exact_str_or_none, S("x"), "Argument 'value' has incorrect type (expected str, got S)"),
])
def test_exact_type_check(check, value, error):
    if error is None:
        check(value)
    else:
        with pytest.raises(TypeError) as err:
            check(value)
        assert str(err.value) == error


def fail():
    raise ZeroDivisionError("inner")


def test_raise_in_handler_sets_context_only():
    with pytest.raises(RuntimeError) as err:
        toolkit.call_and_wrap(fail)
    exc = err.value
    assert str(exc) == "wrapped"
    assert isinstance(exc.__context__, ZeroDivisionError) and exc.__cause__ is None
    assert exc.__suppress_context__ is False
    assert exc.__context__.__traceback__ is not None
    assert toolkit.call_and_wrap(lambda: 5) == 5


def test_raise_from_sets_cause():
    with pytest.raises(RuntimeError) as err:
        toolkit.call_and_wrap_from(fail)
    exc = err.value
    assert isinstance(exc.__cause__, ZeroDivisionError) and exc.__context__ is exc.__cause__
    assert exc.__suppress_context__ is True


def test_context_is_not_overwritten_inside_an_outer_except_block():
    try:
        raise KeyError("outer")
    except KeyError:
        with pytest.raises(RuntimeError) as err:
            toolkit.call_and_wrap(fail)
        with pytest.raises(ValueError) as plain:
            toolkit.raise_plain(ValueError, "plain")
    assert isinstance(err.value.__context__, ZeroDivisionError)
    # A plain raise chains to the exception being handled, as a raise statement does.
    assert isinstance(plain.value.__context__, KeyError)


# --- call-time look-ups --------------------------------------------------------------------

def test_message_is_looked_up_and_filled_at_call_time(monkeypatch):
    import solvarin_client.languages as languages

    assert toolkit.message("config_forms_required", "Title") == "Field Title is required."
    assert toolkit.message("config_forms_number_between", 1, None) == \
        "Default numeric value must between 1 and None."
    assert toolkit.message("group_space_id_not_set") == "Experiment space ID is not set."

    class Catalogue:
        def msg(self, key):
            return "<{}|{}>"

    monkeypatch.setattr(languages, "lang", Catalogue())
    assert toolkit.message("anything", "a", 2) == "<a|2>"


def test_print_goes_through_builtins_print(capsys, monkeypatch):
    toolkit.say("one", 2, None)
    assert capsys.readouterr().out == "one 2 None\n"
    seen = []
    monkeypatch.setattr("builtins.print", lambda *a: seen.append(a))
    toolkit.say("x")
    assert seen == [("x",)]


def test_module_attr_follows_rebinding(monkeypatch):
    assert toolkit.module_attr("time", "sleep") is time.sleep
    monkeypatch.setattr(time, "sleep", len)
    assert toolkit.module_attr("time", "sleep") is len


# --- files --------------------------------------------------------------------------------

def test_atomic_write_replaces_whole_file_with_mode(tmp_path):
    target = tmp_path / "state.json"
    target.write_text("old content that is longer")
    os.chmod(target, 0o666)
    toolkit.atomic_write(target, b"new", 0o600)
    assert target.read_bytes() == b"new"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    old_mask = os.umask(0o027)
    try:
        toolkit.atomic_write(str(target), b"")  # an existing file keeps its mode
        toolkit.atomic_write(tmp_path / "new.json", b"{}")  # a new one: 0666 less the umask
    finally:
        os.umask(old_mask)
    assert target.read_bytes() == b"" and stat.S_IMODE(target.stat().st_mode) == 0o600
    assert stat.S_IMODE((tmp_path / "new.json").stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["new.json", "state.json"]


def test_atomic_write_clears_only_dead_writers_temporaries_at_its_first_write(tmp_path):
    import subprocess
    gone = subprocess.Popen(["true"])
    gone.wait()
    dead, alive = gone.pid, os.getppid()
    folder = tmp_path / "f"
    folder.mkdir()
    kept = [f".vqtmp-{alive}-state.json-Ab12Cd",      # a living writer's
            f".vqtmp-{dead}-state.json",              # not named as a temporary
            f".vqtmp-{dead}-state.json-Ab12C!",
            f".vqtmp-{dead}-link-Ab12Cd",             # no regular file
            f".vqtmp-{dead}-folder-Ab12Cd",
            "state.json.tmp"]
    removed = [f".vqtmp-{dead}-state.json-Ab12Cd", f".vqtmp-{dead}-other-zz99ZZ",
               f".vqres-{dead}-complete_1.vqres-Xy34Zw"]  # as the result writer named its own
    for name in kept[:3] + kept[5:] + removed:
        (folder / name).write_bytes(b"x")
    (folder / kept[3]).symlink_to(folder / kept[0])
    (folder / kept[4]).mkdir()
    toolkit.atomic_write(folder / "state.json", b"{}")
    assert sorted(os.listdir(folder)) == sorted(kept + ["state.json"])
    # Only the first write of the process into the folder looks.
    (folder / removed[0]).write_bytes(b"x")
    toolkit.atomic_write(folder / "state.json", b"{}")
    assert (folder / removed[0]).exists()


def _write_from_a_new_process(target):
    """One toolkit write of `target` from a fresh process (its first write into the folder)."""
    import subprocess
    code = "import sys\nfrom solvarin_probe import toolkit\ntoolkit.atomic_write(sys.argv[1], b'{}')\n"
    subprocess.run([sys.executable, "-c", code, str(target)], check=True, timeout=60,
                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def test_a_temporary_is_named_with_its_pid_namespace_and_boot(tmp_path):
    tag = toolkit.temporary_owner_tag()
    pid, namespace, boot = tag.split(".")
    assert int(pid) == os.getpid() and int(namespace) == os.stat("/proc/self/ns/pid").st_ino
    assert len(boot) == 8 and int(boot, 16) >= 0
    name = os.path.basename(toolkit.owned_temporary_file(tmp_path / "state.json"))
    assert name.startswith(f".vqtmp-{tag}-state.json-") and len(name) == len(f".vqtmp-{tag}-state.json-") + 6
    assert toolkit.temporary_owner(name) == "this process"


def test_a_writer_of_another_pid_namespace_is_judged_by_the_age_of_its_file(tmp_path):
    import subprocess
    import time
    gone = subprocess.Popen(["true"])
    gone.wait()
    pid, namespace, boot = toolkit.temporary_owner_tag().split(".")
    other_boot = f"{(int(boot, 16) + 1) % 2**32:08x}"
    # The dead pid read in another namespace, or after another boot: nothing said of it here.
    fresh = [f".vqtmp-{gone.pid}.{int(namespace) + 1}.{boot}-state.json-Ab12Cd",
             f".vqtmp-{gone.pid}.{namespace}.{other_boot}-state.json-Ab12Cd",
             f".vqtmp-{gone.pid}.0.{boot}-state.json-Ab12Cd"]
    aged = [name.replace("Ab12Cd", "Old999") for name in fresh]
    dead = f".vqtmp-{gone.pid}.{namespace}.{boot}-state.json-Ab12Cd"  # this namespace's
    alive = f".vqtmp-{os.getppid()}.{namespace}.{boot}-state.json-Ab12Cd"
    odd = [f".vqtmp-{gone.pid}.{namespace}.{boot[:7]}-state.json-Ab12Cd",
           f".vqtmp-{gone.pid}.{namespace}.{boot[:7]}G-state.json-Ab12Cd",
           f".vqtmp-{gone.pid}.{namespace}-state.json-Ab12Cd",
           f".vqres-{gone.pid}.{namespace}.{boot}-state.json-Ab12Cd"]
    for name in fresh + aged + [dead, alive] + odd:
        (tmp_path / name).write_bytes(b"x")
    a_day_ago = time.time() - 86400 - 60
    for name in aged:
        os.utime(tmp_path / name, (a_day_ago, a_day_ago))
    assert [toolkit.temporary_owner(n) for n in fresh[:1] + [dead, alive, odd[0]]] == [
        "foreign", "dead", "alive", "none"]
    _write_from_a_new_process(tmp_path / "state.json")
    assert sorted(os.listdir(tmp_path)) == sorted(fresh + [alive] + odd + ["state.json"])


def test_a_live_writer_in_another_pid_namespace_keeps_its_temporary(tmp_path):
    """A writer inside `unshare --pid` whose pid there is free on this side."""
    import shutil
    import subprocess
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare(1)")
    probe = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"unshare --pid refused: {probe.stderr.decode().strip()}")

    def free(pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        except PermissionError:
            return False
        return False

    wanted = next(pid for pid in range(150, 30000) if free(pid))
    # Inside, processes are forked until one gets the wanted pid; it makes its temporary and
    # stays alive.
    code = textwrap.dedent(f"""
        import os, sys, time
        from solvarin_probe import toolkit
        while True:
            pid = os.fork()
            if pid == 0:
                if os.getpid() != {wanted}:
                    os._exit(0)
                print(os.path.basename(toolkit.owned_temporary_file(sys.argv[1])), flush=True)
                time.sleep(60)
                os._exit(0)
            os.waitpid(pid, 0)
            if pid >= {wanted}:
                break
    """)
    writer = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", sys.executable, "-c",
                               code, str(tmp_path / "state.json")],
                              stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        name = writer.stdout.readline().strip()
        assert name.startswith(f".vqtmp-{wanted}."), name
        assert free(wanted) and toolkit.temporary_owner(name) == "foreign"
        _write_from_a_new_process(tmp_path / "other.json")
        assert (tmp_path / name).exists()
    finally:
        writer.kill()
        writer.wait()


def test_atomic_write_takes_a_name_of_the_longest_length(tmp_path):
    target = tmp_path / ("n" * 255)
    toolkit.atomic_write(target, b"x")
    assert target.read_bytes() == b"x" and os.listdir(tmp_path) == [target.name]


@pytest.mark.parametrize("path", ["a\0b", b"a\0b"])
def test_atomic_write_refuses_a_path_with_nul(tmp_path, path):
    with pytest.raises(ValueError, match="embedded null byte"):
        toolkit.atomic_write(path, b"x")


def test_atomic_write_takes_undecodable_path_bytes(tmp_path):
    target = os.fsdecode(os.fsencode(str(tmp_path)) + b"/name-\xff")
    toolkit.atomic_write(target, b"x")
    assert os.listdir(os.fsencode(str(tmp_path))) == [b"name-\xff"]


def test_atomic_write_failure_leaves_nothing(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(NotADirectoryError) as err:
        toolkit.atomic_write(blocker / "child", b"data")
    assert err.value.filename == str(blocker / "child")
    with pytest.raises(FileNotFoundError):
        toolkit.atomic_write(tmp_path / "missing" / "f", b"data")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]


# --- values derived from files -----------------------------------------------------------------

SETTLE = 0.25  # the probe's cache keeps what was made from a file changed 0.2 s before or more


class Reader:
    """A `make` for the probe's cache: reads the file and counts the reads."""

    def __init__(self, path):
        self.path, self.reads = path, 0

    def __call__(self):
        self.reads += 1
        try:
            return self.path.read_text()
        except FileNotFoundError:
            return None


@pytest.fixture
def settled_file(tmp_path):
    toolkit.file_derived_clear()
    path = tmp_path / "settings.ini"
    path.write_text("server = alpha\n")
    time.sleep(SETTLE)
    yield path, Reader(path)
    toolkit.file_derived_clear()


def rewrite_in_place_keeping_mtime(path, text):
    before = os.stat(path)
    with open(path, "r+") as f:
        f.write(text)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def replace_by_rename_keeping_mtime(path, text):
    before = os.stat(path)
    other = path.with_name("other")
    other.write_text(text)
    os.utime(other, ns=(before.st_atime_ns, before.st_mtime_ns))
    os.replace(other, path)


def rewrite_in_another_process(path, text):
    subprocess.run([sys.executable, "-c", "import sys; open(sys.argv[1], 'w').write(sys.argv[2])",
                    str(path), text], check=True, timeout=60)


@pytest.mark.parametrize("change, seen", [
    (lambda p: p.write_text("server = alpha, beta\n"), "server = alpha, beta\n"),
    (lambda p: rewrite_in_place_keeping_mtime(p, "server = gamma\n"), "server = gamma\n"),
    (lambda p: replace_by_rename_keeping_mtime(p, "server = delta\n"), "server = delta\n"),
    (lambda p: rewrite_in_another_process(p, "server = omega\n"), "server = omega\n"),
    (lambda p: p.unlink(), None),
], ids=["longer", "same-size-mtime-restored", "renamed-over", "other-process", "removed"])
def test_file_derived_keeps_a_value_until_the_file_changes(settled_file, change, seen):
    path, read = settled_file
    assert [toolkit.file_derived(path, read) for _ in range(3)] == ["server = alpha\n"] * 3
    assert read.reads == 1
    change(path)
    assert toolkit.file_derived(path, read) == seen
    assert read.reads == 2


def test_file_derived_rereads_a_file_changed_within_the_settling_time(tmp_path):
    # Two writes of the same size within one time stamp tick leave the same stamp: a file
    # changed moments ago is read again on every call.
    toolkit.file_derived_clear()
    path = tmp_path / "settings.ini"
    read = Reader(path)
    for text in ("a = 1\n", "a = 2\n", "a = 3\n"):
        path.write_text(text)
        assert toolkit.file_derived(path, read) == text
    assert read.reads == 3
    time.sleep(SETTLE)
    assert [toolkit.file_derived(path, read) for _ in range(2)] == ["a = 3\n"] * 2
    assert read.reads == 4


def test_file_derived_keeps_a_missing_file_missing_until_it_appears(tmp_path):
    toolkit.file_derived_clear()
    path = tmp_path / "settings.ini"
    read = Reader(path)
    assert [toolkit.file_derived(path, read) for _ in range(3)] == [None] * 3
    assert read.reads == 1
    path.write_text("x")
    assert toolkit.file_derived(path, read) == "x"


def test_file_derived_keeps_nothing_from_a_failure(tmp_path):
    toolkit.file_derived_clear()
    blocker = tmp_path / "file"
    blocker.write_text("")
    calls = []

    def failing():
        calls.append(1)
        raise OSError("unreadable")

    time.sleep(SETTLE)
    for _ in range(2):  # a failing make, then a path stat cannot answer: asked every time
        with pytest.raises(OSError, match="unreadable"):
            toolkit.file_derived(blocker, failing)
    for _ in range(2):
        assert toolkit.file_derived(blocker / "child", lambda: calls.append(2) or "made") == "made"
    assert calls == [1, 1, 2, 2]
    assert toolkit.file_stamp(blocker / "child") is None
    assert toolkit.file_stamp(tmp_path / "missing") == ()
    with pytest.raises(ValueError, match="embedded null byte"):
        toolkit.file_derived("a\0b", failing)


# --- waiting and threads ---------------------------------------------------------------------

def test_sleep_releases_the_gil():
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    t = threading.Thread(target=count)
    t.start()
    start, before = time.monotonic(), len(ticks)
    toolkit.sleep(0.3)
    elapsed, during = time.monotonic() - start, len(ticks) - before
    stop.set()
    t.join()
    assert 0.28 <= elapsed < 10  # the upper bound a hang guard
    assert during > 2  # the other thread ran while this one slept


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("wait", [lambda: toolkit.sleep(10), lambda: toolkit.wait_flag(10)])
def test_waits_answer_signals(wait):
    toolkit.set_flag(False)

    def handler(signum, frame):
        raise Interrupted()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        start = time.monotonic()
        with pytest.raises(Interrupted):
            wait()
        assert time.monotonic() - start < 8  # before the wait's own 10 s
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def test_wait_until_times_out_and_wakes():
    toolkit.set_flag(False)
    start = time.monotonic()
    assert toolkit.wait_flag(0.2) is False
    assert 0.18 <= time.monotonic() - start < 10  # the upper bound a hang guard
    setter = threading.Timer(0.1, toolkit.set_flag, args=(True,))
    setter.start()
    assert toolkit.wait_flag(5) is True
    setter.join()
    toolkit.set_flag(False)


def test_start_thread_runs_body_in_a_python_thread(monkeypatch):
    seen = []
    thread = toolkit.run_in_thread(lambda: seen.append(threading.current_thread().name), daemon=False)
    thread.join(5)
    assert seen == ["probe-thread"] and thread.daemon is False
    assert toolkit.run_in_thread(lambda: None).daemon is True

    hooked = []
    monkeypatch.setattr(threading, "excepthook", lambda args: hooked.append(args.exc_type))
    toolkit.run_in_thread(fail).join(5)
    assert hooked == [ZeroDivisionError]


def test_call_parking_at_exit_calls_and_parks_a_daemon_thread_at_exit(run_snippet):
    assert toolkit.call_parking(lambda a, b=0: a + b, 1, b=2) == 3
    with pytest.raises(ZeroDivisionError):
        toolkit.call_parking(fail)
    # A daemon thread still inside the call when the interpreter exits: the process ends
    # normally, without the C++ frames above the call being unwound.
    proc = run_snippet("""
        import threading, time
        from solvarin_probe import toolkit

        def serve():
            while True:
                time.sleep(0.005)

        threading.Thread(target=toolkit.call_parking, args=(serve,), daemon=True).start()
        time.sleep(0.05)
        print("exiting")
    """)
    assert proc.returncode == 0 and proc.stdout == "exiting\n"


@pytest.mark.parametrize("make_lock", [threading.Lock, threading.RLock])
def test_held_lock_holds_for_the_scope_and_releases_on_errors(make_lock):
    lock = make_lock()

    def taken_elsewhere():
        got = []
        thread = threading.Thread(target=lambda: got.append(lock.acquire(blocking=False)))
        thread.start()
        thread.join(5)
        return not got[0]

    assert toolkit.under_lock(lock, taken_elsewhere) is True
    with pytest.raises(ZeroDivisionError):
        toolkit.under_lock(lock, fail)
    assert taken_elsewhere() is False
    with pytest.raises(AttributeError):
        toolkit.under_lock(None, fail)


# --- from-imports --------------------------------------------------------------------------

def test_import_names_binds_in_order_and_fails_as_from_import_does(monkeypatch):
    source = types.ModuleType("probe_source")
    source.first, source.second = 1, 2
    monkeypatch.setitem(sys.modules, "probe_source", source)
    target = types.ModuleType("probe_target")
    with pytest.raises(ImportError) as err:
        toolkit.import_names(target, "probe_source", ["first", "missing", "second"])
    assert str(err.value) == "cannot import name 'missing' from 'probe_source'"
    assert vars(target).get("first") == 1 and "second" not in vars(target)

    def broken(name):
        raise KeyError(name)
    source.__getattr__ = broken  # an error other than AttributeError is the module's own
    with pytest.raises(KeyError):
        toolkit.import_names(target, "probe_source", ["absent"])


# --- Base64 --------------------------------------------------------------------------------

@pytest.mark.parametrize("data", [b"", b"a", b"ab", b"abc", b"abcd", bytes(range(256)) * 5])
def test_base64_text_is_b64encode(data):
    text = toolkit.base64_text(data)
    assert type(text) is str and text == base64.b64encode(data).decode()


@pytest.mark.parametrize("text", [
    "aGk=", "YQ==", "YWJj", "", "AB==", "+/+/", b"aGk=",                # canonical: native
    "aGk", "a G\nk=", "YQ==YQ==", "=YQ=", "Y===", "*aGk=", "aGk=\n",    # lenient or refused
    "héllo", bytearray(b"aGk="), memoryview(b"YWJj"), 5,
])
def test_decode_base64_is_b64decode(text):
    try:
        expected = base64.b64decode(text)
    except Exception as error:
        with pytest.raises(type(error)) as err:
            toolkit.decode_base64(text)
        assert str(err.value) == str(error)
    else:
        assert toolkit.decode_base64(text) == expected


# --- fast-call argument binding ------------------------------------------------------------

def _plain(a, b, c=None):
    return (a, b, c)


def _method(self, a, b=None, *args):
    return (self, a, b)


def _positional(a, b, /):
    return (a, b)


BINDERS = {
    "plain": (_plain, (["a", "b", "c"], 2, False, False)),
    "method": (_method, (["self", "a", "b"], 2, False, True)),
    "positional": (_positional, (["a", "b"], 2, True, False)),
}


@pytest.mark.parametrize("kind, args, kwargs", [
    ("plain", (1, 2), {}), ("plain", (1,), {"c": 3, "b": 2}), ("plain", (), {}),
    ("plain", (1,), {}), ("plain", (1, 2, 3, 4), {}), ("plain", (1, 2), {"a": 5}),
    ("plain", (1, 2), {"d": 5}), ("plain", (1, 2, 3, 4), {"d": 5}), ("plain", (), {"c": 1}),
    ("method", (1, 2, 3, 4, 5), {}), ("method", (1,), {}), ("method", (1,), {"a": 2}),
    ("positional", (1, 2), {}), ("positional", (1, 2, 3), {}), ("positional", (1,), {}),
    ("positional", (), {"a": 1}), ("positional", (1,), {"x": 2}),
])
def test_fast_binder_binds_and_refuses_as_the_interpreter(kind, args, kwargs):
    python, signature = BINDERS[kind]
    probe = toolkit.binder_probe(*signature)
    try:
        expected = python(*args, **kwargs)
    except TypeError as error:
        with pytest.raises(TypeError) as err:
            probe(*args, **kwargs)
        assert str(err.value) == str(error).replace(python.__name__ + "()", "f()")
    else:
        assert probe(*args, **kwargs) == expected


def test_matmul_and_power_are_python_s_operators():
    import numpy as np
    a, b = np.array([[1, 2], [3, 4]]), np.array([[0, 1], [1, 0]])
    assert np.array_equal(toolkit.matmul(a, b), a @ b)
    assert toolkit.power(2, 10) == 1024 and toolkit.power(2.0, -1) == 0.5
    with pytest.raises(ValueError):
        toolkit.matmul(a, np.ones(3))
    with pytest.raises(TypeError):
        toolkit.power("2", 2)


def test_declared_parameters():
    import inspect
    probe = toolkit.declared_probe
    assert str(inspect.signature(probe)) == "(n, text=None, *, flag=False)"
    assert probe.__doc__ == "A probe."
    assert probe(2.9, flag=[1]) == (2, None, True)
    assert probe(True, "t") == (1, "t", False)
    for call, name in [(lambda: probe("2"), "n"), (lambda: probe(1, b"t"), "text"),
                       (lambda: probe(1, type("S", (str,), {})("t")), "text")]:
        with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
            call()
    with pytest.raises(TypeError):
        probe(1, "t", True)  # keyword-only
    assert toolkit.declared_result(None) is None
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        toolkit.declared_result([])


def test_import_name_at_call_time():
    assert toolkit.import_name("os.path", "join") is os.path.join
    with pytest.raises(ImportError, match="^cannot import name 'nothing' from 'os'$"):
        toolkit.import_name("os", "nothing")


def test_fast_function_binds_in_the_interpreter_words_and_acts_as_a_function():
    import functools
    import gc
    import inspect

    f = toolkit.fast_function(["a", "b", "c"], 2)
    gc.collect()
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        "f", "Probe.f", "probe_module", "A probe.")
    assert str(inspect.signature(f)) == "(a, b, c=None)"
    assert f(1, 2) == (1, 2, None) and f(1, c=3, b=2) == (1, 2, 3)
    for call, text in [
        (lambda: f(1), "Probe.f() missing 1 required positional argument: 'b'"),
        (lambda: f(1, 2, 3, 4), "Probe.f() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: f(1, 2, d=4), "Probe.f() got an unexpected keyword argument 'd'"),
    ]:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == text

    class Probe:
        method = f

    probe = Probe()
    assert probe.method(2) == (probe, 2, None)
    assert functools.wraps(f)(lambda: None).__wrapped__ is f
    g = toolkit.fast_function(["a", "b", "k"], 1, [False], 1)
    assert str(inspect.signature(g)) == "(a, /, b=None, *, k=None)"
    assert g(1, k=2) == (1, None, 2)


def test_concat_joins_the_str_of_each_part():
    class Shown:
        def __str__(self):
            return "shown"

    assert toolkit.concat(Shown(), ["x"]) == "id=7, value=shown, item=x."
    assert toolkit.concat(None, (1.5,)) == "id=7, value=None, item=1.5."


def test_route_handler_is_a_def_for_fastapi(serve_app):
    handler = toolkit.route_handler()
    assert (handler.__name__, handler.__qualname__, handler.__doc__) == ("listing", "make.<locals>.listing", "One page.")
    assert str(inspect.signature(handler)) == "(body: dict, page: int = 1)"
    assert handler.__annotations__ == {"body": dict, "page": int}
    assert handler(body={"a": 1}, page=2) == {"body": {"a": 1}, "page": 2}
    from fastapi import FastAPI
    import requests

    app = FastAPI()
    app.add_api_route("/x", handler, methods=["POST"])
    reply = requests.post(serve_app(app).url + "/x?page=3", json={"b": 2}, timeout=10)
    assert reply.json() == {"page": 3, "body": {"b": 2}}


# --- guards against crashing the interpreter ---------------------------------------------

class Holder:
    pass


@pytest.mark.parametrize("value, raised, text", [
    (ValueError("kept"), ValueError, "kept"),
    (KeyError, KeyError, ""),
    (None, TypeError, "exceptions must derive from BaseException"),
    (0, TypeError, "exceptions must derive from BaseException"),
    ({"a": 1}, TypeError, "exceptions must derive from BaseException"),
    (int, TypeError, "exceptions must derive from BaseException"),
])
def test_reraise_raises_only_exceptions(value, raised, text):
    with pytest.raises(raised) as info:
        toolkit.reraise(value)
    assert str(info.value).strip("'") == text
    assert type(info.value) is raised


def test_reraise_of_a_class_whose_call_gives_no_exception():
    class Odd(Exception):
        def __new__(cls, *args):
            return 5

    with pytest.raises(TypeError, match="should have returned an instance of BaseException, not int"):
        toolkit.reraise(Odd)


@pytest.mark.parametrize("setter", [toolkit.set_cause, toolkit.set_context])
def test_chaining_checks_both_sides(setter):
    exc, other = ValueError("a"), KeyError("b")
    setter(exc, other)
    assert (exc.__cause__ if setter is toolkit.set_cause else exc.__context__) is other
    setter(exc, None)
    for bad_exc, bad_other in [({}, other), (None, other), (exc, 1), (exc, {})]:
        with pytest.raises(TypeError):
            setter(bad_exc, bad_other)
    with pytest.raises(TypeError, match="exceptions must derive"):
        toolkit.traceback_of([])
    assert toolkit.traceback_of(ValueError()) is None


def test_recursion_guard_gives_recursion_error_not_a_crash():
    assert toolkit.nesting([[[]], []]) == 3
    cycle = []
    cycle.append(cycle)
    deep = []
    for _ in range(100_000):
        deep = [deep]
    for value in (cycle, deep):
        with pytest.raises(RecursionError, match="maximum recursion depth exceeded while measuring nesting"):
            toolkit.nesting(value)
    within = []
    for _ in range(sys.getrecursionlimit() // 2):
        within = [within]
    assert toolkit.nesting(within) == sys.getrecursionlimit() // 2 + 1


@pytest.mark.parametrize("reader, cls, value", [
    (toolkit.native_value, toolkit._Probe, 7),
    (toolkit.native_shared, toolkit._SharedProbe, 8),
])
def test_native_state_is_checked_before_use(reader, cls, value):
    holder = Holder()
    holder._probe = cls()
    assert reader(holder) == value
    other = toolkit._SharedProbe if cls is toolkit._Probe else toolkit._Probe
    for odd in (None, 0, "x", other()):
        holder._probe = odd
        with pytest.raises(TypeError, match=rf"'_probe' must hold a native {cls.__name__} object, not {type(odd).__name__}"):
            reader(holder)
    del holder._probe
    with pytest.raises(AttributeError):
        reader(holder)


def test_copies_are_new_objects():
    d, l, s = {"a": [1]}, [1, [2]], {1, 2}
    for copy_fn, value in [(toolkit.copy_dict, d), (toolkit.copy_list, l), (toolkit.copy_set, s)]:
        copied = copy_fn(value)
        assert copied == value and copied is not value and type(copied) is type(value)
    assert toolkit.copy_dict([("k", 1)]) == {"k": 1}
    assert toolkit.copy_list((1, 2)) == [1, 2]
    with pytest.raises(TypeError):
        toolkit.copy_dict(5)


class Attributes:
    present = 1

    @property
    def failing(self):
        raise KeyError("inside the property")

    @property
    def missing_inside(self):
        raise AttributeError("inside the property")


@pytest.mark.parametrize("name, value, has", [
    ("present", 1, True),
    ("absent", "fallback", False),
    ("missing_inside", "fallback", False),
])
def test_getattr_and_hasattr_as_python_has_them(name, value, has):
    obj = Attributes()
    assert toolkit.getattr_or(obj, name, "fallback") == getattr(obj, name, "fallback") == value
    assert toolkit.has_attr(obj, name) is hasattr(obj, name) is has


def test_getattr_and_hasattr_let_other_errors_through():
    with pytest.raises(KeyError):
        toolkit.getattr_or(Attributes(), "failing", None)
    with pytest.raises(KeyError):
        toolkit.has_attr(Attributes(), "failing")


@pytest.mark.parametrize("text, found", [
    ("plain", False), ("中文", False), ("emoji \U0001F600", False),
    ("\udcff", True), ("a\ud800b", True), (os.fsdecode(b"name\xff"), True), (b"\xff", False),
])
def test_lone_surrogates(text, found):
    assert toolkit.has_lone_surrogate(text) is found


@pytest.mark.parametrize("path", [
    b"", b".", b"..", b"/", b"//", b"///", b"////a", b"//a/b", b"///a/b", b"a", b"a/", b"a//b",
    b"./a", b"a/.", b"a/..", b"../a", b"../../a/..", b"/..", b"/../a", b"//../a", b"a/b/../../..",
    b"/a/./b/../c/", b"a/../..", b"\xff/\xfe/../x", b"/a/b/c", b"a/b/c/d/../../e/./f//",
])
def test_posix_normpath_and_join_are_posixpaths(path):
    import posixpath
    assert toolkit.posix_normpath(path) == posixpath.normpath(path)
    for other in (b"", b"x", b"/x", b"x/", b"../x"):
        assert toolkit.posix_join(path, other) == posixpath.join(path, other), other


def test_resolve_path_follows_every_link_like_realpath(tmp_path, monkeypatch):
    (tmp_path / "store").mkdir()
    (tmp_path / "outside").mkdir()
    (tmp_path / "store" / "file").write_text("x")
    links = {
        "dangling": tmp_path / "outside" / "nothing",
        "to_file": tmp_path / "store" / "file",
        "relative": "../outside",
        "chain": "relative",
        "loop_a": "loop_b",
        "loop_b": "loop_a",
        "to_missing_dir": tmp_path / "gone" / "deeper",
    }
    for name, target in links.items():
        os.symlink(target, tmp_path / "store" / name)
    monkeypatch.chdir(tmp_path / "store")
    cases = [str(tmp_path / "store" / name) for name in links] + [
        str(tmp_path / "store" / "chain" / "x" / ".." / "y"),
        str(tmp_path / "store" / "missing" / ".." / "file"),
        "relative/a", "../store/./to_file", "..", "/", "//x", "", "a/b/../../..",
        str(tmp_path / "store" / "loop_a" / "tail"),
    ]
    for path in cases:
        assert toolkit.resolve_path(path) == os.path.realpath(path), path
    assert toolkit.resolve_path(str(tmp_path / "store" / "dangling")) == str(tmp_path / "outside" / "nothing")


@pytest.fixture
def link_layout(tmp_path):
    """A resolved root holding links of every kind: inside, out of it, chained, dangling, looping."""
    base = os.path.realpath(tmp_path)
    root, outside = os.path.join(base, "root"), os.path.join(base, "outside")
    os.makedirs(os.path.join(root, "a"))
    os.makedirs(outside)
    with open(os.path.join(root, "a", "f"), "w") as f:
        f.write("x")
    links = {
        "rel_up": "../outside", "chain": "rel_up", "abs_in": os.path.join(root, "a"),
        "abs_out": outside, "dangling": "../outside/nothing", "to_file": "a/f",
        "loop_a": "loop_b", "loop_b": "loop_a", "up_and_back": "../root/a", "self": ".",
        "parent": "..", "through_link": "chain/../root/a", "deep_missing": "gone/deeper",
    }
    for name, target in links.items():
        os.symlink(target, os.path.join(root, name))
    os.symlink(os.path.join(root, "rel_up"), os.path.join(root, "a", "back_out"))
    return root


@pytest.mark.parametrize("relative", [
    "", "a", "a/f", "/a//f", "./a/./f", "a/../a/f", "a/missing/../f", "missing/x", "rel_up/x",
    "chain/y/../z", "dangling", "abs_in/f", "abs_out", "to_file", "to_file/..", "loop_a",
    "loop_a/tail", "up_and_back/f", "self/self/a", "parent/root/a", "through_link/f",
    "deep_missing/x", "a/back_out/../root", "..", "../..", "../../../../..", "../root/a/f",
])
def test_resolve_path_below_is_realpath_of_the_joined_path(link_layout, relative):
    assert toolkit.resolve_path_fully(link_layout) == (link_layout, True)
    expected = os.path.realpath(link_layout + "/" + relative)
    assert toolkit.resolve_path_below(link_layout, relative) == expected
    assert toolkit.resolve_path(link_layout + "/" + relative) == expected


def test_resolve_path_says_when_a_loop_stopped_it(link_layout):
    for name in ("loop_a", "loop_b/x", "a/../loop_a"):
        path = os.path.join(link_layout, name)
        assert toolkit.resolve_path_fully(path) == (os.path.realpath(path), False), name
    for name in ("dangling", "chain/x", "deep_missing"):
        path = os.path.join(link_layout, name)
        assert toolkit.resolve_path_fully(path) == (os.path.realpath(path), True), name


# --- native msgpack decoding -------------------------------------------------------------

import msgpack  # noqa: E402
import msgpack_numpy  # noqa: E402
import numpy as np  # noqa: E402

NUMPY_MARKERS = [b"nd", b"complex"]


def library_decode(data):
    return msgpack.unpackb(data, strict_map_key=False, object_hook=msgpack_numpy.decode)


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return type(a) is type(b) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return type(b) is list and len(a) == len(b) and all(map(same, a, b))
    return type(a) is type(b) and (a == b or (a != a and b != b))


@pytest.mark.parametrize("value", [
    None, True, False, 0, 127, 128, -1, -32, -33, 255, 256, 65535, 65536, 2**32, 2**63, 2**64 - 1,
    -2**7, -2**15, -2**31, -2**63, 1.5, float("nan"), float("inf"), -0.0, "", "x" * 31, "x" * 32,
    "中文" * 5000, b"", b"\x00" * 70000, [], [[], [1, [2, [3]]]], list(range(70000)),
    {}, {"a": 1, 2: "b", b"k": None, 1.5: [1], None: True, True: 0},
    {str(k): k for k in range(70000)}, {"x" * 40: 1, "ключ": 2, "x" * 8 + "y": 3, "x" * 9: 4},
    {"exp_id": 42, "pos": [3], "wave_package": {"waves": []}, "exp_json": {"title": "t"}},
    np.arange(6.0).reshape(2, 3), np.array([1 + 2j]), np.float32(2.5), 3 + 4j,
    {"arr": np.zeros((2, 2), dtype=np.int16), "nested": [np.arange(3), {"deep": np.ones(1)}]},
])
def test_decode_msgpack_gives_the_library_result(value):
    data = msgpack.packb(value, default=msgpack_numpy.encode)
    expected = library_decode(data)
    for source in (data, bytearray(data), memoryview(data)):
        got = toolkit.decode_msgpack(source, msgpack_numpy.decode, NUMPY_MARKERS)
        assert same(got, expected), value


def test_decode_msgpack_float32_and_hook_on_every_map_without_markers():
    data = msgpack.packb([1.25, {"a": {"b": 1}}], use_single_float=True)

    def recorder(seen):
        return lambda d: seen.append(d) or ("hooked", len(seen))

    ours, theirs = [], []
    got = toolkit.decode_msgpack(data, recorder(ours), [])
    assert got == msgpack.unpackb(data, object_hook=recorder(theirs)) == [1.25, ("hooked", 2)]
    assert ours == theirs == [{"b": 1}, {"a": ("hooked", 1)}]


@pytest.mark.parametrize("data", [
    msgpack.packb(msgpack.ExtType(5, b"x")), msgpack.packb(msgpack.Timestamp(1)),
    b"\xc1", b"\xa3ab", b"\x92\x01", msgpack.packb(1) + b"\x00", b"\xa2\xff\xfe",
    b"\xa3\xed\xa0\x80", b"\x81\x90\x01", b"\x81\x80\x01", b"", b"\x91" * 600 + b"\x90",
    b"\xdd\xff\xff\xff\xff", b"\xc6\xff\xff\xff\xff",
])
def test_decode_msgpack_leaves_the_rest_to_the_library(data):
    calls = []
    assert toolkit.decode_msgpack(data, calls.append, []) is NotImplemented
    assert calls == []


def test_decode_msgpack_refuses_non_buffers():
    assert toolkit.decode_msgpack("text", None, []) is NotImplemented


# --- global names by interned name ---------------------------------------------------------

def test_global_by_name_reads_globals_then_builtins_and_raises_lookup_errors():
    assert toolkit.global_named({"x": 1}, "x") == 1
    assert toolkit.global_named({}, "len") is len
    with pytest.raises(NameError, match=r"^name 'nowhere' is not defined$"):
        toolkit.global_named({}, "nowhere")

    class Clashing:  # the hash of "x", and a comparison that fails
        def __hash__(self):
            return hash("x")

        def __eq__(self, other):
            raise ValueError("no comparing")

    with pytest.raises(ValueError, match="no comparing"):
        toolkit.global_named({Clashing(): 1}, "x")


# --- native reading of plain pickles -------------------------------------------------------

PLAIN_VALUES = [
    None, True, False, 0, 1, 255, 256, 65535, 65536, -1, -2**31, 2**31 - 1, 2**31, -2**31 - 1,
    2**63 - 1, -2**63, 1.5, -0.0, float("inf"), float("-inf"), "", "x", "x" * 32, "x" * 33,
    "x" * 300, "中文" * 50, "a\ud800b", "é", b"", b"\x00" * 300, [], [1, [2, [3]]],
    list(range(2500)), (), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4), ((),),
    {}, {"a": 1, 2: "b", b"k": None, 1.5: [1], None: True, (1, "t"): ()},
    {str(k): k for k in range(2500)},
    {"exp_id": 42, "exp_json": {"title": "t"}, "priority": 1, "pos": [3], "steps": 3,
     "result": {"avg_iq/q01_amp": [0.25], "timing/qhal_timestamp": [1.7e9]},
     "direct_line": False, "direct_exp_id": None},
]


def plain_same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(plain_same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(map(plain_same, a, b))
    if isinstance(a, float):
        return a == b and str(a) == str(b)  # -0.0 stays -0.0
    return a == b


def has_bytes(value):
    if isinstance(value, bytes):
        return True
    if isinstance(value, dict):
        return any(has_bytes(k) or has_bytes(v) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return any(map(has_bytes, value))
    return False


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("value", PLAIN_VALUES)
def test_decode_plain_pickle_gives_the_library_result(value, protocol):
    data = pickle.dumps(value, protocol=protocol)
    got = toolkit.decode_plain_pickle(data)
    if protocol == 2 and has_bytes(value):
        assert got is NotImplemented  # bytes are a global call in protocol 2
    else:
        assert plain_same(got, pickle.loads(data)), value


def test_decode_plain_pickle_keeps_sharing_and_self_reference():
    shared = [1]
    loop = []
    loop.append(loop)
    mapping = {}
    mapping["me"] = mapping
    got = toolkit.decode_plain_pickle(pickle.dumps(
        {"a": shared, "b": shared, "t": (shared,), "loop": loop, "map": mapping}))
    assert got["a"] is got["b"] is got["t"][0] and got["a"] == [1]
    assert got["loop"][0] is got["loop"] and got["map"]["me"] is got["map"]
    got = toolkit.decode_plain_pickle(pickle.dumps([float("nan")]))
    assert got[0] != got[0]


class Plain:
    pass


@pytest.mark.parametrize("data", [
    pickle.dumps(np.arange(3)), pickle.dumps({"a": [np.float64(1.0)]}), pickle.dumps(2**64),
    pickle.dumps(-2**70), pickle.dumps(Plain()), pickle.dumps(3 + 4j), pickle.dumps({1, 2}),
    pickle.dumps(frozenset()), pickle.dumps(bytearray(b"x")), pickle.dumps([1], protocol=0),
    pickle.dumps("text", protocol=0), pickle.dumps([1, 2])[:-1], pickle.dumps([1, 2])[:5],
    b"", b"\x80\x06N.", b"\x80\x04(N.", b"\x80\x04NN.", b"\x80\x04}(K\x01u.",
    b"\x80\x04}(]K\x01u.",             # a list as a key: the library's TypeError
    b"\x80\x04h\x00.",                 # a memo entry that was never stored
    b"\x80\x04N\x94h\x05.", b"\x80\x04Nr\xff\xff\xff\x00.",   # an index past the memo
    b"\x80\x04\x8c\x02\xff\xfe.",      # invalid UTF-8
    b"\x80\x04K\x01a.", b"\x80\x04N]a.", b"\x80\x04(e.", b"\x80\x04N(K\x01e.",
    b"\x80\x04\x95\xff\x00\x00\x00\x00\x00\x00\x00N.",       # a frame past the end
    b"\x80\x04X\xff\xff\xff\xffabc.", b"\x80\x04\x8d\xff\xff\xff\xff\xff\xff\xff\xffab.",
])
def test_decode_plain_pickle_leaves_the_rest_to_the_library(data):
    assert toolkit.decode_plain_pickle(data) is NotImplemented


def test_decode_plain_pickle_reads_bytes_only_and_stops_where_the_library_stops():
    data = pickle.dumps({"a": 1})
    for source in (bytearray(data), memoryview(data), type("B", (bytes,), {})(data), "text"):
        assert toolkit.decode_plain_pickle(source) is NotImplemented
    assert toolkit.decode_plain_pickle(data + b"trailing") == pickle.loads(data + b"trailing")
