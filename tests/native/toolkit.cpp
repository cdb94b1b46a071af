// Exposes each helper of the support toolkit to the tests.
#include <solvarin/support.hpp>
#include <solvarin/support/msgpack.hpp>
#include <solvarin/support/once.hpp>
#include <solvarin/support/pickle.hpp>
#include <solvarin/support/pickle_writer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// Works for ever with Python objects held by its C++ frames, in the way `mode` names: calling
// `fn` ("python"), letting the GIL go through pybind11's own guard ("released"), or calling
// `fn` while an exception is being handled ("handler"). For a daemon thread the interpreter
// ends at exit.
[[noreturn]] void busy_for_ever(const std::string &mode, py::object fn) {
  for (;;) {
    // The list is made anew in each round and owns what `fn` returned, so this frame holds a live
    // Python reference wherever the thread is stopped. A mode other than "released" or "handler",
    // "python" included, takes neither branch and just calls `fn` again. An exception from `fn`
    // outside the try block unwinds out of the loop, which `[[noreturn]]` permits.
    py::list kept;
    kept.append(fn());
    if (mode == "released") {
      // The guard's destructor takes the GIL back at the end of this block, before `kept` is
      // destroyed at the end of the round, so the list is never released without the GIL. That
      // reacquisition is also where the interpreter can stop a daemon thread during shutdown.
      py::gil_scoped_release release;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else if (mode == "handler") {
      try {
        support::raise(PyExc_ValueError, "probe");
      } catch (py::error_already_set &caught) {
        // This second call runs inside the catch block, so Python code executes while the C++
        // exception object `caught` is still alive in this frame.
        kept.append(fn());
      }
    }
  }
}

// The mutex guards `g_flag`, which is a plain bool: `set_flag` writes it under the lock, and the
// predicate of `wait_flag` reads it.
std::mutex g_flag_mutex;
std::condition_variable g_flag_cv;
bool g_flag = false;

// A vectorcall function binding its arguments with bind_fast_arguments; it returns the
// bound values as a tuple, None for an optional argument left out.
struct BinderProbe {
  // Signature and method definition share one allocation because a builtin function object keeps a
  // pointer to its PyMethodDef, not a copy. The struct must therefore live as long as the function
  // made from it.
  support::FastSignature signature;
  PyMethodDef def;
};

// The capsule arrives as the function's self and leads back to the BinderProbe. The name passed to
// PyCapsule_GetPointer is null because `binder_probe` creates the capsule without one; the two
// must agree or the lookup fails with a Python error set. The interpreter calls this directly, so
// a Python error thrown below has to become a restored error and a null return.
PyObject *call_binder_probe(PyObject *capsule, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
  const auto *probe = static_cast<const BinderProbe *>(PyCapsule_GetPointer(capsule, nullptr));
  if (!probe) return nullptr;
  try {
    // There is one slot per parameter name, each starting as a null handle. A slot still null
    // after binding is an optional argument left out: with names a and b, one of them required,
    // calling with 5 alone gives (5, None).
    std::vector<py::handle> bound(probe->signature.names.size());
    support::bind_fast_arguments(probe->signature, args, nargs, kwnames, bound.data());
    py::tuple out(bound.size());
    for (size_t i = 0; i < bound.size(); ++i) out[i] = bound[i] ? bound[i] : py::none();
    return out.release().ptr();
  } catch (py::error_already_set &e) {
    e.restore();
    return nullptr;
  }
}

py::object binder_probe(std::vector<std::string> names, size_t required, bool positional_only,
                        bool var_positional) {
  // The names are moved into the signature, and the definition starts empty because it can only be
  // filled once the struct has its final address.
  auto *probe = new BinderProbe{{"f", std::move(names), required, positional_only, var_positional},
                                PyMethodDef{}};
  // METH_FASTCALL with METH_KEYWORDS makes the interpreter pass a C array of values plus a tuple
  // of keyword names, which is the four-parameter form of `call_binder_probe`. PyCFunction
  // declares two parameters, hence the cast, which goes through a generic function pointer type.
  probe->def = {"f", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_binder_probe)),
                METH_FASTCALL | METH_KEYWORDS, nullptr};
  // From here the capsule owns the probe, so the throw below frees it too. On success the new
  // function takes its own reference to the capsule, and the probe is deleted when the function's
  // last reference goes.
  py::capsule holder(probe, [](void *p) { delete static_cast<BinderProbe *>(p); });
  PyObject *fn = PyCFunction_NewEx(&probe->def, holder.ptr(), nullptr);
  if (!fn) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fn);
}

// A table-described function: (n: int, text: str = None, *, flag: bool = False) -> the
// checked arguments; and one whose declared result is a dict.
constexpr support::Signature kDeclaredProbe = {
    support::arg("n", support::Declared::Int), support::none("text", support::Declared::Str),
    support::kw(support::with_bool("flag", support::Declared::Bool, false))};

py::object run_declared_probe(const void *, py::handle, py::object *args) {
  // The checks index `args` by the rows of `kDeclaredProbe`, so slot 0 is `n`, slot 1 is `text`
  // and slot 2 is `flag`. The tuple is built only if the checks did not throw.
  support::check_declared_arguments(kDeclaredProbe, args);
  return py::make_tuple(args[0], args[1], args[2]);
}

py::object run_declared_result(const void *, py::handle, py::object *args) {
  // The function hands its argument straight back, so the caller chooses what the result check
  // sees: a dict meets the declaration, and a list does not.
  support::check_declared_result(support::Declared::Dict, args[0]);
  return args[0];
}

void define_declared(py::module_ &m) {
  // The three numbers add up to the rows of the table passed with them: 1 + 1 + 1 for the three
  // parameters here, and 1 + 0 + 0 for the single `value` of `declared_result`. Adding a row means
  // changing them as well.
  m.attr("declared_probe") = support::declared_function<false, 1, 1, 1>(
      {"declared_probe", "declared_probe", "solvarin_probe.toolkit"}, kDeclaredProbe,
      &run_declared_probe, nullptr, "A probe.");
  // Static storage keeps this table in existence after `define_declared` returns, since the
  // function made from it is called later.
  static constexpr support::Signature one = {support::arg("value")};
  m.attr("declared_result") = support::declared_function<false, 1, 0, 0>(
      {"declared_result", "declared_result", "solvarin_probe.toolkit"}, one, &run_declared_result,
      nullptr, nullptr);
}

void define_classes(py::module_ &m) {
  // The methods take `self` as a plain Python object and keep their state in instance attributes.
  // A default Widget has size 1; `grow(2)` makes it 3 and returns the same object, after which
  // `double` gives 6 and `describe` gives "widget:3". `make_default` looks the class up by module
  // name when called, so the module must be importable as solvarin_probe.toolkit by then. `label`
  // reads the instance dict directly, which lets an unset label answer "none" instead of raising.
  support::ClassBuilder(m, "Widget")
      .doc("A widget.")
      .attr("KIND", py::str("widget"))
      .def("__init__", [](py::object self, py::object size) { self.attr("size") = size; },
           py::arg("size") = 1)
      .def("grow", [](py::object self, int by) {
             self.attr("size") = py::object(self.attr("size")) + py::int_(by);
             return self;
           }, py::arg("by") = 1)
      .def("describe", [](py::object self) {
             // Overridable: calls its own method through the instance.
             return py::str("{}:{}").format(self.attr("kind_name")(), self.attr("size"));
           })
      .def("kind_name", [](py::object) { return py::str("widget"); })
      .def_static("make_default", []() { return py::module_::import("solvarin_probe.toolkit").attr("Widget")(); })
      .def_classmethod("class_name", [](py::object cls) { return py::object(cls.attr("__name__")); })
      .def_property_readonly("double", [](py::object self) { return py::object(self.attr("size")) * py::int_(2); })
      .def_property("label", [](py::object self) { return py::object(self.attr("__dict__").attr("get")("_label", "none")); },
                    [](py::object self, py::object v) { self.attr("_label") = v; })
      .finish();

  support::ClassBuilder(m, "ProbeError", py::make_tuple(py::handle(PyExc_RuntimeError)))
      .def("__init__", [](py::object self, py::object text) {
             // The base initialiser is called through the class with `self` passed explicitly, as
             // an unbound call in Python would be, so the text reaches RuntimeError before `code`
             // is added.
             py::handle(PyExc_RuntimeError).attr("__init__")(self, text);
             self.attr("code") = 7;
           })
      .finish();
}

// A native value for the checked reads of native state.
struct Probe {
  // The default differs from the 8 in SharedProbe, so the number a test reads back shows which
  // native type was reached.
  int value = 7;
};
struct SharedProbe {
  int value = 8;
};

// list -> depth of the deepest list, walked natively under the recursion guard.
size_t nesting(py::handle value) {
  // The guard is taken before the type check, so the leaves count as a level too, and it is given
  // back when the frame ends. A list that contains itself has no deepest level, and only the guard
  // stops that walk. Otherwise a non-list gives 0, [] gives 1, and [[], [[]]] gives 3: its items
  // give 1 and 2, and the outer list adds one.
  support::RecursionGuard guard(" while measuring nesting");
  if (!PyList_Check(value.ptr())) return 0;
  size_t deepest = 0;
  for (py::handle item : py::reinterpret_borrow<py::list>(value)) deepest = std::max(deepest, nesting(item));
  return deepest + 1;
}

void define_guards(py::module_ &m) {
  py::class_<Probe>(m, "_Probe").def(py::init<>());
  // `_Probe` has pybind11's default holder, while this class is held by a shared_ptr, so that a
  // native reader can share ownership of the value with the Python object.
  py::class_<SharedProbe, std::shared_ptr<SharedProbe>>(m, "_SharedProbe").def(py::init<>());
  support::def(m, "reraise", [](py::object value) { support::reraise(value); });
  support::def(m, "set_cause", [](py::object exc, py::object cause) { support::set_exception_cause(exc, cause); });
  support::def(m, "set_context", [](py::object exc, py::object ctx) { support::set_exception_context(exc, ctx); });
  support::def(m, "traceback_of", [](py::object exc) { return support::exception_traceback(exc); });
  support::def(m, "nesting", [](py::object value) { return nesting(value); });
  support::def(m, "native_value", [](py::object holder) {
    return support::native_attr<Probe>(holder, "_probe")->value;
  });
  support::def(m, "native_shared", [](py::object holder) {
    return support::native_shared_attr<SharedProbe>(holder, "_probe")->value;
  });
  support::def(m, "copy_dict", [](py::object v) { return support::copy_dict(v); });
  support::def(m, "copy_list", [](py::object v) { return support::copy_list(v); });
  support::def(m, "copy_set", [](py::object v) { return support::copy_set(v); });
  support::def(m, "getattr_or", [](py::object obj, py::str name, py::object fallback) {
    return support::getattr_or(obj, name, fallback);
  });
  support::def(m, "has_attr", [](py::object obj, py::str name) { return support::has_attr(obj, name); });
  support::def(m, "has_lone_surrogate", [](py::object text) { return support::has_lone_surrogate(text); });
  support::def(m, "decode_msgpack", [](py::object data, py::object hook, std::vector<py::bytes> markers) {
    std::vector<py::object> kept(markers.begin(), markers.end());
    std::optional<py::object> decoded = support::decode_msgpack(data, hook, kept);
    // An empty optional becomes NotImplemented instead of None, because None is itself a value
    // that can be decoded. The pickle helpers below report their empty results in the same way.
    return decoded ? *decoded : py::reinterpret_borrow<py::object>(Py_NotImplemented);
  });
  support::def(m, "global_named", [](py::dict ns, py::str name) {
    return support::global(ns, py::handle(name));
  });
  support::def(m, "decode_plain_pickle", [](py::object data) {
    std::optional<py::object> decoded = support::decode_plain_pickle(data);
    return decoded ? *decoded : py::reinterpret_borrow<py::object>(Py_NotImplemented);
  });
  // Paths go in and come out as bytes, so no text decoding can alter or reject them on the way.
  support::def(m, "posix_normpath", [](py::bytes path) {
    return py::bytes(support::posix_normpath(std::string(path)));
  });
  support::def(m, "posix_join", [](py::bytes left, py::bytes right) {
    return py::bytes(support::posix_join(std::string(left), std::string(right)));
  });
  support::def(m, "encode_plain_pickle", [](py::object value) {
    std::optional<py::object> encoded = support::encode_plain_pickle(value);
    return encoded ? *encoded : py::reinterpret_borrow<py::object>(Py_NotImplemented);
  });
  support::def(m, "encode_plain_pickle_items", [](std::vector<py::str> keys, py::list values) {
    // This must precede the loop and the encoder call: both take their length from `keys` alone,
    // so a shorter `values` would be read past its end.
    if (keys.size() != values.size()) support::raise(PyExc_ValueError, "one value per key");
    // Handles own nothing. The objects stay alive through the encoder call because the `keys`
    // vector and the `values` list still hold them.
    std::vector<py::handle> key_handles, value_handles;
    for (size_t i = 0; i < keys.size(); ++i) {
      key_handles.push_back(keys[i]);
      value_handles.push_back(values[i]);
    }
    std::optional<py::object> encoded =
        support::encode_plain_pickle_items(key_handles.data(), value_handles.data(), keys.size());
    return encoded ? *encoded : py::reinterpret_borrow<py::object>(Py_NotImplemented);
  });
  support::def(m, "resolve_path", [](py::object path) {
    // The resolved path is wrapped in bytes and decoded by os.fsdecode. Returning the std::string
    // itself would make pybind11 decode it as strict UTF-8, which raises on a file name in other
    // bytes.
    return py::module_::import("os").attr("fsdecode")(py::bytes(support::resolve_path(support::fspath(path))));
  });
  support::def(m, "resolve_path_fully", [](py::object path) {
    bool complete = true;
    // The call has its own statement so that `complete` is final before the tuple reads it. The
    // order in which function arguments are evaluated is unspecified, so inside make_tuple the
    // flag could be copied first.
    std::string resolved = support::resolve_path(support::fspath(path), complete);
    return py::make_tuple(py::module_::import("os").attr("fsdecode")(py::bytes(resolved)), complete);
  });
  support::def(m, "resolve_path_below", [](py::object base, py::object relative) {
    return py::module_::import("os").attr("fsdecode")(py::bytes(
        support::resolve_path_below(support::fspath(base), support::fspath(relative))));
  });
}

// toolkit.say(*values, **print's keywords): support::print_call called straight from Python
// (a plain C function, no pybind11 dispatcher in between, which alone costs about what
// print costs), so a measurement of our print sees its own cost.
PyObject *say(PyObject *, PyObject *args, PyObject *kwargs) {
  // This comes before the first use of the arguments, outside the try block.
  support::park_thread_at_exit();
  try {
    // The order of the handlers matters. error_already_set derives from std::exception, so with
    // the general handler first, each Python error would be replaced by a RuntimeError carrying
    // its text. As it stands, Python errors keep their type and only other C++ exceptions are
    // converted.
    support::print_call(args, kwargs);
  } catch (py::error_already_set &failure) {
    failure.restore();
    return nullptr;
  } catch (const std::exception &failure) {
    PyErr_SetString(PyExc_RuntimeError, failure.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}
// The definition has static storage because the function object created in `define_functions`
// keeps a pointer to it.
PyMethodDef say_def = {"say", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(say)),
                       METH_VARARGS | METH_KEYWORDS, nullptr};

void define_functions(py::module_ &m) {
  m.attr("say") = support::steal(PyCFunction_NewEx(&say_def, nullptr, nullptr));
  // A route handler (body: dict, page: int = 1) answering its keywords as a dict.
  support::def(m, "route_handler", []() {
    py::object int_type = py::reinterpret_borrow<py::object>((PyObject *)&PyLong_Type);
    py::object dict_type = py::reinterpret_borrow<py::object>((PyObject *)&PyDict_Type);
    // An empty object in the third place marks a parameter without a default, as for `body`, while
    // `page` carries the int 1.
    return support::route_handler({"listing", "make.<locals>.listing", "solvarin_probe.toolkit"},
                                  "One page.", {{"body", dict_type, py::object()}, {"page", int_type, py::int_(1)}},
                                  [](py::dict kw) { return py::object(py::dict(kw)); });
  });
  support::def(m, "concat", [](py::object value, py::object item) {
    // The pieces are of different kinds on purpose of coverage: literals, a C++ int, a Python
    // object, a subscript accessor not yet turned into an object, and a std::string.
    return support::concat("id=", 7, ", value=", value, ", item=", item[py::int_(0)],
                           std::string("."));
  });
  support::def(m, "add", [](py::object a, py::object b) { return a + b; },
               "Add two values.", py::arg("a"), py::arg("b") = 1);
  // A new function object on every call, returning its positional arguments.
  support::def(m, "fresh_function", [m]() {
    return support::make_function({"fresh", "fresh", "solvarin_probe.toolkit"},
                                  [](py::args args) { return py::tuple(args); });
  });
  // def shaped(a, /, b, c=3, *, k, m=1) and def spread(a, *rest, k, **options)
  support::def(m, "shaped", [](py::object a, py::object b, py::object c, py::object k, py::object m) {
    return py::make_tuple(a, b, c, k, m);
  }, py::arg("a"), py::pos_only(), py::arg("b"), py::arg("c") = 3, py::kw_only(), py::arg("k"),
     py::arg("m") = 1);
  // `rest` needs no annotation of its own. pybind11 treats a parameter that follows py::args as
  // keyword-only, which is what makes `k` one here.
  support::def(m, "spread", [](py::object a, py::args rest, py::object k, py::kwargs options) {
    return py::make_tuple(a, rest, k, options);
  }, py::arg("a"), py::arg("k"));
  // A new (a, b=1) function object on every call, for functools.wraps to rename.
  support::def(m, "fresh_adder", []() {
    return support::make_function({"adder", "adder", "solvarin_probe.toolkit"},
                                  [](py::object a, py::object b) { return a + b; },
                                  py::arg("a"), py::arg("b") = 1);
  });
  support::def(m, "compare", [](py::object a, py::object b, const std::string &op) {
    // Three operators are matched by text and everything else falls through to Py_GT, so ">" is
    // handled by the last branch.
    const int code = op == "==" ? Py_EQ : op == "!=" ? Py_NE : op == "<" ? Py_LT : Py_GT;
    return support::compare(a, b, code);
  });
  support::def(m, "instance_dict", [](py::object obj) { return support::instance_dict(obj); });
  support::def(m, "number_as_double", [](py::object v) { return support::number_as_double(v, "dt"); });
  support::def(m, "as_double", [](py::object v) { return support::as_double(v); });
  support::def(m, "number_as_int", [](py::object v) { return support::number_as_int(v, "space_id"); });
  support::def(m, "real_as_int", [](py::object v) { return support::real_as_int(v, "page"); });
  support::def(m, "unpack_pair", [](py::object v) {
    auto [first, second] = support::unpack_pair(v);
    return py::make_tuple(first, second);
  });
  support::def(m, "check_exact_str", [](py::object v) { support::require_exact(v, &PyUnicode_Type, "value"); },
               py::arg("value"));
  support::def(m, "check_exact_str_or_none",
               [](py::object v) { support::require_exact_or_none(v, &PyUnicode_Type, "value"); },
               py::arg("value"));
  support::def(m, "call_and_wrap", [](py::object fn) {
    try {
      return fn();
    } catch (py::error_already_set &e) {
      // The raise happens inside the catch block, while `e` is still alive to be attached to the
      // new exception. No return follows, so the helper has to leave by throwing.
      support::raise_in_handler(PyExc_RuntimeError, py::str("wrapped"), e);
    }
  });
  support::def(m, "call_and_wrap_from", [](py::object fn) {
    try {
      return fn();
    } catch (py::error_already_set &e) {
      support::raise_from(PyExc_RuntimeError, py::str("caused"), e);
    }
  });
  support::def(m, "raise_plain", [](py::object type, py::object arg) { support::raise(type, arg); });
  support::def(m, "message", [](const char *key, py::args values) {
    // At most two values are passed on; a third or later one is ignored.
    if (py::len(values) == 0) return support::msg(key);
    if (py::len(values) == 1) return support::msg(key, values[0]);
    return support::msg(key, values[0], values[1]);
  });
  support::def(m, "module_attr", [](const char *mod, const char *name) { return support::module_attr(mod, name); });
  support::def(m, "atomic_write", [](py::object path, py::bytes data, std::optional<int> mode) {
    // The mode is converted only when given. None stays an empty optional, which is distinct from
    // a mode of 0. The string_view below points into `data`, which the parameter keeps alive for
    // the whole call.
    std::optional<mode_t> file_mode;
    if (mode) file_mode = static_cast<mode_t>(*mode);
    support::atomic_write_file(support::fspath(path), std::string_view(data), file_mode);
  }, py::arg("path"), py::arg("data"), py::arg("mode") = py::none());
  support::def(m, "atomic_write_staged", [](py::object staging, py::object path, py::bytes data) {
    support::atomic_write_file_staged(support::fspath(staging), support::fspath(path),
                                      std::string_view(data));
  });
  support::def(m, "owned_temporary_file", [](py::object path) { return support::owned_temporary_file(path); });
  support::def(m, "temporary_owner_tag", [] { return support::temporary_owner_tag(); });
  support::def(m, "temporary_owner", [](py::object name) {
    switch (support::temporary_owner(support::fspath(name))) {
      case support::TemporaryOwner::none: return "none";
      case support::TemporaryOwner::this_process: return "this process";
      case support::TemporaryOwner::alive: return "alive";
      case support::TemporaryOwner::dead: return "dead";
      case support::TemporaryOwner::foreign: return "foreign";
    }
    return "?";
  });
  support::def(m, "owner_of_tag", [](std::string tag) {
    // Every verdict other than `none` is folded into "judged", so a test can check that a tag was
    // recognised without depending on which process it names.
    return support::owner_of_tag(tag) == support::TemporaryOwner::none ? "none" : "judged";
  });
  // One cache for the tests, with a short settling time so that they need not wait long.
  static auto *derived = new support::FileDerived(std::chrono::milliseconds(200));
  // `derived` is a static pointer, so the lambdas use it without capturing it. The cache is not
  // destroyed with the other statics at exit, when releasing Python objects would come too late.
  support::def(m, "file_derived", [](py::object path, py::object make) {
    return derived->get(support::fspath(path), [&make] { return make(); });
  });
  support::def(m, "file_derived_clear", [] { derived->clear(); });
  // The return type is spelled out because the branches yield different types. None means that no
  // stamp was obtained, an empty tuple that the stamp says the file does not exist, and a tuple of
  // five numbers describes an existing file.
  support::def(m, "file_stamp", [](py::object path) -> py::object {
    std::optional<support::FileStamp> stamp = support::file_stamp(support::fspath(path));
    if (!stamp) return py::none();
    if (!stamp->exists) return py::make_tuple();
    return py::make_tuple(stamp->device, stamp->inode, stamp->size, stamp->modified_ns,
                          stamp->changed_ns);
  });
  support::def(m, "sleep", [](double s) { support::sleep_interruptible(s); });
  support::def(m, "set_flag", [](bool v) {
    {
      // The GIL is let go before the mutex is requested: waiting for the mutex with the GIL held
      // could deadlock against a thread that owns the mutex and wants the GIL. Destruction runs in
      // reverse, so the mutex is freed before the GIL is retaken. The notification follows the
      // block, so a woken waiter does not find the mutex still held here.
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(g_flag_mutex);
      g_flag = v;
    }
    g_flag_cv.notify_all();
  });
  support::def(m, "wait_flag", [](std::optional<double> timeout) {
    return support::wait_until(g_flag_cv, g_flag_mutex, [] { return g_flag; }, timeout);
  }, py::arg("timeout") = py::none());
  support::def(m, "run_in_thread", [](py::object fn, bool daemon) {
    // `fn` is captured by value, so the closure has its own reference after this call has
    // returned. What `fn` returns is discarded.
    return support::start_thread([fn]() { fn(); }, "probe-thread", daemon);
  }, py::arg("fn"), py::arg("daemon") = true);
  support::def(m, "busy_for_ever", &busy_for_ever, py::arg("mode"), py::arg("fn"));
  support::def(m, "call_parking", [](py::object fn, py::args args, py::kwargs kwargs) {
    return support::call_parking_at_exit(fn, args, kwargs);
  });
  support::def(m, "under_lock", [](py::object lock, py::object fn) {
    // The result of `fn` is computed before `held` is destroyed, and an exception destroys it as
    // well, so the lock covers the call on both ways out.
    support::HeldLock held(lock);
    return fn();
  });
  support::def(m, "binder_probe", &binder_probe);
  support::def(m, "fast_function", [](std::vector<std::string> names, size_t required,
                                       std::vector<bool> keyword_only_required,
                                       size_t leading_positional_only) {
    // The count is read before `names` is moved into the signature, since the vector's size cannot
    // be relied on afterwards. The callback captures it by value because it runs long after this
    // function has returned.
    const size_t count = names.size();
    support::FastSignature signature{"", std::move(names), required};
    signature.keyword_only_required = std::move(keyword_only_required);
    signature.leading_positional_only = leading_positional_only;
    return support::make_fast_function(
        {"f", "Probe.f", "probe_module"}, std::move(signature),
        [count](const py::handle *bound) {
          py::tuple out(count);
          for (size_t i = 0; i < count; ++i) out[i] = bound[i] ? bound[i] : py::none();
          return py::object(out);
        },
        py::str("A probe."));
  }, py::arg("names"), py::arg("required"), py::arg("keyword_only_required") = std::vector<bool>{},
     py::arg("leading_positional_only") = 0);
  support::def(m, "import_names", [](py::object target, const char *module, std::vector<std::string> names) {
    py::module_ into = py::reinterpret_borrow<py::module_>(target);
    // import_names takes a fixed list; the probe binds one name at a time, in order.
    for (const auto &name : names) support::import_names(into, module, {name.c_str()});
  });
  support::def(m, "import_name", [](const char *module, const char *name) {
    return support::import_name(module, name);
  });
  support::def(m, "base64_text", [](py::object data) { return support::base64_text(data); });
  support::def(m, "decode_base64", [](py::object text) { return support::decode_base64(text); });
  support::def(m, "matmul", [](py::object a, py::object b) { return support::matmul(a, b); });
  support::def(m, "power", [](py::object a, py::object b) { return support::power(a, b); });
  // The guard and codec probes are registered from here; the module body does not call
  // `define_guards` itself.
  define_guards(m);
  m.attr("ProbeFamilyError") = support::new_exception_type("solvarin_probe.toolkit.ProbeFamilyError",
                                                           PyExc_ValueError, "A probe family.");
}

// Once-only values: `_Once()` is a fresh one per object (a first use for each test), and
// the `once_*` functions hold process-wide statics of each kind, as modules hold them.
struct OnceProbe {
  support::Once<py::object> value;
};

struct OncePair {
  py::object first, second;
};

void define_once(py::module_ &m) {
  py::class_<OnceProbe>(m, "_Once").def(py::init<>()).def("get", [](OnceProbe &self, py::object make) {
    // `make` is captured by reference, which suffices while `get` runs. The value belongs to this
    // `_Once` object, whereas the functions below keep theirs in function statics shared by all
    // callers.
    return self.value.get([&] { return make(); });
  });
  support::def(m, "once_object", [](py::object make) {
    static support::Once<py::object> value;
    return value.get([&] { return make(); });
  });
  support::def(m, "once_pair", [](py::object make_first, py::object make_second) {
    static support::Once<OncePair> pair;
    // Braced initialisation evaluates from left to right, so `make_first` runs before
    // `make_second`. If the second throws, the first result is released and no pair is produced.
    const OncePair &kept = pair.get([&] { return OncePair{make_first(), make_second()}; });
    return py::make_tuple(kept.first, kept.second);
  });
  support::def(m, "once_reference", [](py::object make) {
    static support::Once<PyObject *> value;
    // PyObject_CallNoArgs returns a new reference, or null with a Python error set, and the
    // factory passes either on as it is. The stored pointer keeps that reference, so the result is
    // borrowed from it and not stolen; stealing would give away the reference that later calls
    // rely on.
    return support::borrow(value.get([&] { return PyObject_CallNoArgs(make.ptr()); }));
  });
}

}  // namespace

SOLVARIN_MODULE(toolkit, m) {
  define_declared(m);
  define_classes(m);
  define_functions(m);
  define_once(m);
}
