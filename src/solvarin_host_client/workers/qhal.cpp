// The hardware stage of the host's pipeline: takes one compiled step (msgpack) at a time,
// brings the device group up to date for it, runs it through the overridable `qhal_run`
// and hands the step with its raw result on to the post stage (a pickled record).
#include "stage_common.hpp"

#include <solvarin/support/library_own.hpp>
#include <solvarin/support/msgpack.hpp>

#include <optional>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace stage = solvarin::host_stage;
using namespace pybind11::literals;
using namespace solvarin::support::literals;

namespace {

using stage::global;

// The step record's keys that become attributes, in order.
const std::array<py::handle, 12> &record_keys() {
  static const std::array<py::handle, 12> keys = {
      "exp_id"_n, "exp_json"_n, "priority"_n, "compiled_data"_n, "temporary_parameters"_n,
      "pos"_n, "steps"_n, "exp_options"_n, "total_steps"_n, "local_space_timestamp"_n,
      "compiled_sweep_len"_n, "direct_line"_n};
  return keys;
}

// The stage record handed on, in order; "raw_result" is the hardware call's result.
const std::array<py::handle, 16> &out_keys() {
  static const std::array<py::handle, 16> keys = {
      "exp_id"_n, "exp_json"_n, "priority"_n, "temporary_parameters"_n, "pos"_n, "steps"_n,
      "total_steps"_n, "compiled_sweep_len"_n, "exp_options"_n, "raw_result"_n, "space_name"_n,
      "local_space_timestamp"_n, "direct_line"_n, "direct_exp_id"_n, "attempt"_n, "step_time"_n};
  return keys;
}

py::handle out_shape() {
  static support::Once<PyObject *> made;
  return made.get([] { return stage::record_shape(out_keys()).ptr(); });
}

// Step 2: msgpack_numpy.patch(), then msgpack.unpackb(data, strict_map_key=False). While
// the `unpackb` found then is msgpack-numpy's own and what it calls (msgpack's `unpackb`, C or
// pure Python, functools' `partial` (the type `_functools` defines) and its own `decode`, read from its module at this call)
// are the libraries' own, the message is decoded natively with that `decode` as the map
// decoder (the library's result, without a Python call per map); anything the native decoder
// leaves, and any replaced or wrapped function, goes through the call.
py::object decode_step(py::handle data) {
  static const support::LibraryFunction *numpy_unpackb =
      new support::LibraryFunction("msgpack_numpy", "unpackb");
  static const support::LibraryFunction *numpy_decode =
      new support::LibraryFunction("msgpack_numpy", "decode");
  static const support::LibraryCFunction *c_unpackb =
      new support::LibraryCFunction("msgpack._cmsgpack", "unpackb");
  static const support::LibraryFunction *fallback_unpackb =
      new support::LibraryFunction("msgpack.fallback", "unpackb");
  static const support::LibraryCType *c_partial = new support::LibraryCType("_functools", "partial");
  py::object msgpack = global("msgpack"_n), msgpack_numpy = global("msgpack_numpy"_n);
  support::call(support::get_attr(msgpack_numpy, "patch"_n));
  py::object unpackb = support::get_attr(msgpack, "unpackb"_n);
  if (numpy_unpackb->is(unpackb)) {
    PyObject *globals = PyFunction_GET_GLOBALS(unpackb.ptr());
    py::handle inner = support::dict_entry(globals, "_unpackb"_n.ptr());
    py::handle decode = support::dict_entry(globals, "decode"_n.ptr());
    PyObject *partial =
        support::plain_module_entry(support::dict_entry(globals, "functools"_n.ptr()),
                                    "partial"_n.ptr());
    if ((c_unpackb->is(inner) || fallback_unpackb->is(inner)) && numpy_decode->is(decode) &&
        c_partial->is(partial)) {
      static const std::vector<py::object> markers = {py::bytes("nd"), py::bytes("complex")};
      if (std::optional<py::object> decoded = support::decode_msgpack(data, decode, markers)) {
        return std::move(*decoded);
      }
    }
  }
  const py::handle kwnames = support::keywords<"strict_map_key">();
  PyObject *argv[] = {nullptr, data.ptr(), Py_False};
  return support::steal(PyObject_Vectorcall(unpackb.ptr(), argv + 1,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

void init(const py::object &cls, py::object self, py::object name, py::object group_name,
          py::object in_chl, py::object out_chl, py::object dl_server, py::object dl_port) {
  py::object port =
      stage::init_base(cls, self, name, group_name, in_chl, out_chl, dl_server, dl_port);
  for (const char *attr : {"_group", "space_name", "local_space_timestamp", "pos", "steps",
                           "total_steps", "compiled_sweep_len", "exp_json", "exp_options",
                           "temporary_parameters", "qhal_space_store_timestamp",
                           "wave_package", "compiled_data"}) {
    self.attr(attr) = py::none();
  }
  self.attr("qhal_full_timing"_n) = global("time"_n).attr("time"_n)();
  self.attr("direct_line_server"_n) = dl_server;
  self.attr("direct_line_port"_n) = port;
  self.attr("monitor_exp_id"_n) = py::none();
}

// Random readout values after 0.3 s; about three runs in a hundred fail.
py::object qhal_run(py::object) {
  global("time"_n).attr("sleep"_n)(0.3);
  py::object random = global("random"_n).attr("random"_n);
  if (random().cast<double>() > 0.97) {
    support::raise(PyExc_RuntimeError, "Something went wrong.");
  }
  py::dict result;
  for (const char *field : {"avg_iq/q01_amp", "avg_iq/q02_amp", "avg_iq/q01_phase",
                            "avg_iq/q02_phase"}) {
    py::list value;
    value.append(random());
    result[field] = value;
  }
  return result;
}

// "Running step <steps + 1>/<total_steps> of experiment <exp_id>." (of a direct line
// experiment, its direct id), each part its str() as in an f-string.
py::str progress_line(py::handle self) {
  static const py::handle one = py::int_(1).release();
  static const py::handle running = support::intern("Running step ");
  static const py::handle slash = support::intern("/");
  static const py::handle of_experiment = support::intern(" of experiment ");
  static const py::handle of_direct = support::intern(" of direct line experiment ");
  static const py::handle stop = support::intern(".");
  py::object step =
      support::steal(PyNumber_Add(support::instance_get(self, "steps"_n).ptr(), one.ptr()));
  const bool direct = support::truth(support::instance_get(self, "direct_line"_n));
  py::object parts[] = {
      support::borrow(running), support::steal(PyObject_Str(step.ptr())), support::borrow(slash),
      support::steal(PyObject_Str(support::instance_get(self, "total_steps"_n).ptr())),
      support::borrow(direct ? of_direct : of_experiment),
      support::steal(PyObject_Str(
          support::instance_get(self, direct ? "direct_exp_id"_n : "exp_id"_n).ptr())),
      support::borrow(stop)};
  PyObject *items[std::size(parts)];
  for (size_t i = 0; i < std::size(parts); ++i) items[i] = parts[i].ptr();
  static const py::handle empty = support::intern("");
#if PY_VERSION_HEX < 0x030D0000
  return support::steal(_PyUnicode_JoinArray(empty.ptr(), items, std::size(parts)));
#else
  // Python 3.13 made the array join internal: the public join of a tuple of the parts.
  py::tuple joined(std::size(parts));
  for (size_t i = 0; i < std::size(parts); ++i) {
    PyTuple_SET_ITEM(joined.ptr(), i, Py_NewRef(items[i]));
  }
  return support::steal(PyUnicode_Join(empty.ptr(), joined.ptr()));
#endif
}

py::list one_value(py::object value) {
  py::list out(1);
  PyList_SET_ITEM(out.ptr(), 0, value.release().ptr());
  return out;
}

py::object process_data(py::object self, py::object data) {
  py::object clock = support::get_attr(global("time"_n), "time"_n);  // read once per step
  support::instance_set(self, "qhal_full_timing"_n, support::call(clock));
  py::object record = decode_step(data);
  stage::copy_record(self, record, record_keys());
  if (stage::cancelled(self)) return py::none();

  py::object group = stage::group_of(self);
  stage::select_space(self, group, record);
  stage::reload_parameters(self, group, "qhal_space_store_timestamp"_n);
  support::call_method(global("waveform_registry"_n), "load_waveforms_for_group"_n, group);
  support::instance_set(self, "wave_package"_n,
                    support::call_method(global("WavePackage"_n), "deserialize"_n,
                                         support::get_item(record, "wave_package"_n)));
  stage::replace_temporary_parameters(self, group);

  support::call_method(self, "print"_n, progress_line(self));
  py::object raw = support::call_method(self, "qhal_run"_n);
  py::object started = support::instance_get(self, "qhal_full_timing"_n);
  py::object period = support::steal(PyNumber_Subtract(support::call(clock).ptr(), started.ptr()));
  static const py::handle period_key = support::intern("timing/qhal_full_period");
  static const py::handle stamp_key = support::intern("timing/qhal_timestamp");
  support::set_item(raw, period_key, one_value(period));
  py::object measured = support::call(clock);
  support::set_item(raw, stamp_key, one_value(measured));
  support::instance_set(self, "step_time"_n, measured);

  return stage::pickled_record(self, out_keys(), out_shape(), "raw_result"_n, raw,
                               [] { return global("pickle"_n); });
}

}  // namespace

SOLVARIN_MODULE(qhal, m) {
  stage::import_stage_names(m);
  for (const char *name : {"random", "msgpack", "msgpack_numpy"}) {
    m.attr(name) = py::module_::import(name);
  }
  support::import_names(m, "solvarin_client.waveform.waveform_registry", {"waveform_registry"});
  support::import_names(m, "solvarin_client.waveform", {"WavePackage"});

  auto cls = std::make_shared<py::object>();
  support::ClassBuilder builder(m, "QHALWorker", py::make_tuple(m.attr("Worker"_n)));
  builder.doc(
      "The hardware stage: for each compiled step (msgpack bytes) it selects the step's "
      "space, reloads parameters from the local cache when their time stamp changes, loads "
      "the group's waveforms, rebuilds the wave package, sets the step's temporary "
      "parameters, runs qhal_run() and returns the pickled stage record with the timing.");
  stage::def_stage_basics(builder, cls, &init, "The device group (a CloudFleet) the steps run on.");
  builder.def("qhal_run", &qhal_run,
              "The hardware call of one step; returns {field: [values]}. This one drives no "
              "hardware: random readouts after 0.3 s, failing now and then.");
  // Called once per step: bound without pybind11's dispatcher.
  builder.attr("process_data",
               stage::step_method(builder, "process_data", &process_data,
              "Runs one compiled step record; returns the pickled stage record, or None "
              "for a step of a cancelled experiment."));
  *cls = builder.finish();
  stage::keep_group_property(*cls);
}
