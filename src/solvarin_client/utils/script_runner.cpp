// The runner of scan scripts: small Python snippets that give a space parameter or a
// waveform parameter one value or a sweep. Every snippet sees the group's parameters
// through `space` and `device` (the keys it reads are recorded, so that the experiment can
// tell which scripts depend on a swept key), the scan functions, numpy as `np`, plugin
// functions and one `public` object shared by the scripts of one runner.
#include <solvarin/support.hpp>
#include <solvarin/support/keyword_calls.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModuleName = "solvarin_client.utils.script_runner";
constexpr const char *kUseSpace = "_ScriptRunner__use_space";
constexpr const char *kEvalTimestamp = "_ScriptRunner__eval_timestamp";
constexpr const char *kPublicPattern = "^'(\\w+)' object has no attribute '(\\w+)'$";
// Compiled snippets are kept by their text: a run evaluates the same scripts again at
// every step. Bounded, since script texts come from users.
constexpr Py_ssize_t kCodeCacheLimit = 4096;

// Time stamps are integers; any other real number is truncated as int() truncates, and
// one int() cannot convert (NaN, infinity) fails with int()'s own error.
py::object timestamp_or_none(py::handle value) {
  if (value.is_none() || PyLong_CheckExact(value.ptr())) {
    return py::reinterpret_borrow<py::object>(value);
  }
  return support::real_as_int(value, "timestamp");
}

// Names interned once and kept for the life of the process: the accessors and the
// evaluation run at every step of a run.
using support::intern;

struct Names {
  PyObject *use_space = intern(kUseSpace);
  PyObject *eval_timestamp = intern(kEvalTimestamp);
  PyObject *group = intern("group");
  PyObject *functions = intern("functions");
  PyObject *variables = intern("variables");
  PyObject *space_accessor = intern("get_space_parameter");
  PyObject *device_accessor = intern("get_device_parameter");
  PyObject *space = intern("space");
  PyObject *device = intern("device");
  PyObject *builtins = intern("__builtins__");
  PyObject *seq = intern("seq");
  PyObject *var = intern("var");
  PyObject *val = intern("val");
};

const Names &names() {
  static const Names *const table = new Names();
  return *table;
}

py::object get(py::handle object, PyObject *name) {
  PyObject *value = PyObject_GetAttr(object.ptr(), name);
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

void set(py::handle object, PyObject *name, py::handle value) {
  if (PyObject_SetAttr(object.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

py::object plugin_registry() {
  return support::module_attr("solvarin_client.plugin.plugin_registry", "plugin_registry");
}

// ---------------------------------------------------------------------------------------
// Scan functions: f(linspace(start, end, steps)) + b, with numpy's own rules and warnings.

struct ScanFunction {
  const char *name;    // module function name
  const char *script;  // name in scripts
  const char *ufunc;   // numpy function applied to the grid
};
constexpr std::array<ScanFunction, 5> kScanFunctions = {{
    {"scan_exp", "exp", "exp"},
    {"scan_log", "log", "log"},
    {"scan_sin", "sin", "sin"},
    {"scan_cos", "cos", "cos"},
    {"scan_sqrt", "sqrt", "sqrt"},
}};

std::string scan_doc(const ScanFunction &f) {
  return std::string(f.name) + "(start, end, steps, b=0)\n\nS = np.linspace(start, end, steps)\n" +
         "The scan sequence is defined by f(x) = " + f.ufunc + "(S) + b";
}

py::object make_scan_function(const ScanFunction &f) {
  const std::string doc = scan_doc(f);
  const char *ufunc = f.ufunc;
  py::object fn = support::make_function(
      {f.name, f.name, kModuleName},
      [ufunc](py::object start, py::object end, py::object steps, py::object b) {
        py::module_ np = py::module_::import("numpy");
        py::object grid = np.attr("linspace")(start, end, steps);
        return py::reinterpret_steal<py::object>(PyNumber_Add(np.attr(ufunc)(grid).ptr(), b.ptr()));
      },
      doc.c_str(), py::arg("start"), py::arg("end"), py::arg("steps"), py::arg("b") = 0);
  // Like a def without annotations: an empty mapping, which register_function reads.
  fn.attr("__annotations__") = py::dict();
  return fn;
}

// ---------------------------------------------------------------------------------------
// ScriptRunner

void init_runner(py::object self, py::object group) {
  self.attr("functions") = py::dict();
  self.attr("function_description") = py::dict();
  self.attr("group") = group;
  py::object public_obj = support::module_attr(kModuleName, "Public")();
  self.attr("variables") = py::dict("np"_a = py::module_::import("numpy"), "public"_a = public_obj);
  py::object module = py::module_::import(kModuleName);
  for (const auto &f : kScanFunctions) {
    self.attr("register_function")(f.script, module.attr(f.name));
  }
  self.attr("register_function")("linear", py::module_::import("numpy").attr("linspace"));
  for (py::handle plugin :
       plugin_registry().attr("get_plugins_by_hook")("script_runner_function_extension")) {
    py::object offered = plugin.attr("script_runner_function_extension")();
    for (py::handle item : offered.attr("items")()) {
      self.attr("register_function")(item[py::int_(0)], item[py::int_(1)]);
    }
  }
  self.attr(kUseSpace) = py::list();
  self.attr(kEvalTimestamp) = py::none();
}

void register_function(py::object self, py::object func_name, py::object func) {
  // Stored first: a function whose description fails stays callable.
  self.attr("functions")[func_name] = func;
  py::object parse_type = support::module_attr("solvarin_client.utils", "parse_type");
  py::dict parameters;
  for (py::handle item : func.attr("__annotations__").attr("items")()) {
    parameters[item[py::int_(0)]] = parse_type(item[py::int_(1)]);
  }
  self.attr("function_description")[func_name] = py::dict(
      "parameters"_a = parameters, "docstring"_a = support::getattr_or(func, "__doc__", py::none()));
}

void note_key(py::handle self, py::handle key) {
  support::require_exact(key, &PyUnicode_Type, "key");
  py::object keys = get(self, names().use_space);
  if (PyList_CheckExact(keys.ptr())) {
    if (PyList_Append(keys.ptr(), key.ptr()) != 0) throw py::error_already_set();
  } else {
    keys.attr("append")(key);
  }
}

py::object get_space_parameter(py::object self, py::object key) {
  PyObject *const kwnames = support::keywords<"timestamp">().ptr();
  note_key(self, key);
  py::object group = get(self, names().group);
  py::object stamp = get(self, names().eval_timestamp);
  PyObject *args[] = {group.ptr(), key.ptr(), stamp.ptr()};
  PyObject *value = PyObject_VectorcallMethod(names().space_accessor, args,
                                              2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

py::object get_device_parameter(py::object self, py::object key) {
  note_key(self, key);
  return get(get(self, names().group), names().device_accessor)(key);
}

py::dict evaluation_context(py::object self) {
  const Names &n = names();
  py::dict context;
  if (PyDict_SetItem(context.ptr(), n.space, get(self, n.space_accessor).ptr()) != 0 ||
      PyDict_SetItem(context.ptr(), n.device, get(self, n.device_accessor).ptr()) != 0) {
    throw py::error_already_set();
  }
  for (PyObject *table : {n.functions, n.variables}) {
    if (PyDict_Update(context.ptr(), get(self, table).ptr()) != 0) throw py::error_already_set();
  }
  // What exec() would add to a namespace without it.
  const int has_builtins = PyDict_Contains(context.ptr(), n.builtins);
  if (has_builtins < 0) throw py::error_already_set();
  if (has_builtins == 0 && PyDict_SetItem(context.ptr(), n.builtins, PyEval_GetBuiltins()) != 0) {
    throw py::error_already_set();
  }
  return context;
}

py::object compiled_code(py::dict cache, py::str expression) {
  PyObject *hit = PyDict_GetItemWithError(cache.ptr(), expression.ptr());
  if (hit) return py::reinterpret_borrow<py::object>(hit);
  if (PyErr_Occurred()) throw py::error_already_set();
  // compile() itself, so that a NUL in the text is refused as exec() refuses it.
  py::object code = support::module_attr("builtins", "compile")(expression, "<string>", "exec");
  if (PyDict_GET_SIZE(cache.ptr()) >= kCodeCacheLimit) PyDict_Clear(cache.ptr());
  cache[expression] = code;
  return code;
}

// The script's failure as the runner reports it: a missing `public` attribute by name,
// every other error of the Exception family as scr_eval_error, anything else unchanged.
[[noreturn]] void report_script_error(const py::error_already_set &caught) {
  if (!support::matches(caught, PyExc_Exception)) throw caught;
  py::object error = support::exception_value(caught);
  if (support::matches(caught, PyExc_AttributeError)) {
    py::tuple args = error.attr("args");
    if (py::len(args) > 0 && PyUnicode_Check(args[0].ptr())) {
      py::object found = support::module_attr("re", "match")(kPublicPattern, args[0]);
      if (!found.is_none() && py::str(found.attr("group")(1)).equal(py::str("Public"))) {
        support::raise_in_handler(
            PyExc_RuntimeError,
            py::str("Public variable '{}' is not defined in the context, please check the "
                    "script definition order.")
                .format(found.attr("group")(2)),
            caught);
      }
    }
  }
  support::raise_in_handler(PyExc_RuntimeError, support::msg("scr_eval_error", error), caught);
}

py::dict evaluation_result(bool sweep, py::handle dim, py::handle seq, py::handle var,
                           py::handle use_space, py::handle val) {
  static PyObject *const keys[] = {intern("type"), intern("dim"),       intern("seq"),
                                   intern("var"),  intern("use_space"), intern("val")};
  static PyObject *const kinds[] = {intern("val"), intern("seq")};
  PyObject *values[] = {kinds[sweep ? 1 : 0], dim.ptr(), seq.ptr(), var.ptr(),
                        use_space.ptr(),      val.ptr()};
  py::dict result;
  for (size_t i = 0; i < 6; ++i) {
    if (PyDict_SetItem(result.ptr(), keys[i], values[i]) != 0) throw py::error_already_set();
  }
  return result;
}

// The key lists of the evaluations in progress, innermost last. A script may evaluate
// another script on the same runner (through a registered function): when the inner
// evaluation ends it hands the runner back the outer one's list, so that the outer
// script's later reads are recorded in its own result. The outermost evaluation leaves its
// list on the runner, which after a failure shows the keys read up to it.
std::vector<PyObject *> &lists_in_progress() {
  static auto *const lists = new std::vector<PyObject *>();
  return *lists;
}

bool in_progress(py::handle keys) {
  const auto &lists = lists_in_progress();
  return std::find(lists.begin(), lists.end(), keys.ptr()) != lists.end();
}

// What an evaluation replaces on the runner, and puts back when it ends.
struct OuterState {
  py::object timestamp;
  py::object keys;
};

OuterState begin_evaluation(py::handle self, py::handle stamp, py::handle own_keys) {
  const Names &n = names();
  OuterState outer{get(self, n.eval_timestamp), get(self, n.use_space)};
  set(self, n.eval_timestamp, stamp);
  try {
    set(self, n.use_space, own_keys);
  } catch (...) {
    set(self, n.eval_timestamp, outer.timestamp);
    throw;
  }
  lists_in_progress().push_back(own_keys.ptr());
  return outer;
}

void end_evaluation(py::handle self, const OuterState &outer, py::handle own_keys) {
  auto &lists = lists_in_progress();
  auto mine = std::find(lists.rbegin(), lists.rend(), own_keys.ptr());
  if (mine != lists.rend()) lists.erase(std::next(mine).base());
  const Names &n = names();
  set(self, n.eval_timestamp, outer.timestamp);
  if (in_progress(outer.keys)) set(self, n.use_space, outer.keys);
}

py::dict evaluate(py::dict cache, py::object self, py::object expression, py::object timestamp) {
  support::require_exact(expression, &PyUnicode_Type, "expression");
  py::object stamp = timestamp_or_none(timestamp);
  py::dict context = evaluation_context(self);

  const Names &n = names();
  py::list use_space;
  const OuterState outer = begin_evaluation(self, stamp, use_space);
  try {
    py::object code = compiled_code(cache, expression);
    py::object done = py::reinterpret_steal<py::object>(
        PyEval_EvalCode(code.ptr(), context.ptr(), context.ptr()));
    if (!done) throw py::error_already_set();
  } catch (py::error_already_set &caught) {
    end_evaluation(self, outer, use_space);
    report_script_error(caught);
  } catch (...) {
    end_evaluation(self, outer, use_space);
    throw;
  }
  end_evaluation(self, outer, use_space);

  auto bound = [&context](PyObject *name) -> py::object {
    PyObject *value = PyDict_GetItemWithError(context.ptr(), name);
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value ? py::reinterpret_borrow<py::object>(value) : py::none();
  };
  py::object seq = bound(n.seq);
  py::object var = bound(n.var);
  if (!seq.is_none()) {
    py::object dim;
    try {
      dim = context["dim"];
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_KeyError)) throw;
      support::raise_in_handler(PyExc_ValueError,
                                support::msg("scr_eval_missing", support::exception_value(caught)),
                                caught);
    }
    return evaluation_result(true, dim, seq, var, use_space, py::none());
  }
  return evaluation_result(false, py::none(), py::none(), var, use_space, bound(n.val));
}

py::object evaluate_expression(py::object, py::object expression, py::object context) {
  support::require_exact(expression, &PyUnicode_Type, "expression");
  support::require_exact(context, &PyDict_Type, "context");
  py::dict globals("__builtins__"_a = py::none());
  try {
    return support::module_attr("builtins", "eval")(expression, globals, context);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::raise_in_handler(
        PyExc_ValueError, support::msg("scr_eval_error", support::exception_value(caught)), caught);
  }
}

// A hook point: the method's own body, wrapped by reg_to_hook under `hook`, so that
// plugins serving the hook answer in its place.
template <typename F, typename... Extra>
void hooked(support::ClassBuilder &cls, const char *hook, const char *name, const char *doc, F &&f,
            const Extra &...extra) {
  py::object impl = support::make_function({name, cls.qualname() + "." + name, kModuleName},
                                           std::forward<F>(f), doc, extra...);
  py::object reg_to_hook =
      support::module_attr("solvarin_client.plugin.plugin_registry", "reg_to_hook");
  cls.attr(name, reg_to_hook(hook)(impl));
}

void define_runner(py::module_ &m) {
  py::dict cache;
  m.attr("_compiled_scripts") = cache;
  support::ClassBuilder cls(m, "ScriptRunner");
  cls.doc("Evaluates scan scripts against a device group's space and device parameters.")
      .def("__init__", &init_runner,
           "Builds the runner with the scan functions and the plugins' script functions.",
           py::arg("group") = py::none())
      .def("register_function", &register_function,
           "Makes `func` callable as `func_name` in later scripts and records its description.",
           py::arg("func_name"), py::arg("func"));
  hooked(cls, "script_runner_get_space_parameter", "get_space_parameter",
         "The group's space parameter `key` at the evaluation's time stamp (script name "
         "`space`).",
         &get_space_parameter, py::arg("self"), py::arg("key"));
  hooked(cls, "script_runner_get_device_parameter", "get_device_parameter",
         "The group's device parameter `key` (script name `device`).", &get_device_parameter,
         py::arg("self"), py::arg("key"));
  hooked(
      cls, "evaluate_script", "evaluate",
      "Runs one scan script; returns its value result or sweep result.",
      [cache](py::object self, py::object expression, py::object timestamp) {
        return evaluate(cache, self, expression, timestamp);
      },
      py::arg("self"), py::arg("expression"), py::arg("timestamp") = py::none());
  cls.def("_evaluate_expression", &evaluate_expression,
          "The value of one expression over `context`, without builtins.", py::arg("expression"),
          py::arg("context"));
  cls.finish();
}

}  // namespace

SOLVARIN_MODULE(script_runner, m) {
  m.attr("np") = py::module_::import("numpy");
  for (const auto &f : kScanFunctions) m.attr(f.name) = make_scan_function(f);
  support::ClassBuilder(m, "Public")
      .doc("Values that one scan script leaves for the scripts evaluated after it.")
      .finish();
  define_runner(m);
}
