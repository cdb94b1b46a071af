// The hardware stage of the host's pipeline: takes one compiled step (msgpack) at a time,
// brings the device group up to date for it, runs it through the overridable `qhal_run`
// and hands the step with its raw result on to the post stage (a pickled record).
#include "stage_common.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace stage = solvarin::host_stage;
using namespace pybind11::literals;
using namespace solvarin::support::literals;

namespace {

using stage::global;

constexpr const char *kRecordKeys[] = {
    "exp_id", "exp_json", "priority", "compiled_data", "temporary_parameters", "pos", "steps",
    "exp_options", "total_steps", "local_space_timestamp", "compiled_sweep_len", "direct_line"};

double now() { return global("time"_n).attr("time"_n)().cast<double>(); }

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

py::str progress_line(py::handle self) {
  py::object step = py::object(self.attr("steps"_n)) + py::int_(1);
  if (support::truth(self.attr("direct_line"_n))) {
    return support::concat("Running step ", step, "/", self.attr("total_steps"_n),
                           " of direct line experiment ", self.attr("direct_exp_id"_n), ".");
  }
  return support::concat("Running step ", step, "/", self.attr("total_steps"_n),
                         " of experiment ", self.attr("exp_id"_n), ".");
}

py::list one_value(py::object value) {
  py::list out;
  out.append(value);
  return out;
}

py::object process_data(py::object self, py::object data) {
  self.attr("qhal_full_timing"_n) = global("time"_n).attr("time"_n)();
  global("msgpack_numpy"_n).attr("patch"_n)();
  py::object record = global("msgpack"_n).attr("unpackb"_n)(data, "strict_map_key"_a = false);
  stage::copy_record(self, record, kRecordKeys);
  if (stage::cancelled(self)) return py::none();

  stage::select_space(self, record);
  stage::reload_parameters(self, "qhal_space_store_timestamp");
  global("waveform_registry"_n).attr("load_waveforms_for_group"_n)(stage::group_of(self));
  self.attr("wave_package"_n) =
      global("WavePackage"_n).attr("deserialize"_n)(stage::required(record, "wave_package"));
  stage::replace_temporary_parameters(self);

  self.attr("print"_n)(progress_line(self));
  py::object raw = self.attr("qhal_run"_n)();
  const double started = self.attr("qhal_full_timing"_n).cast<double>();
  raw[py::str("timing/qhal_full_period")] = one_value(py::float_(now() - started));
  raw[py::str("timing/qhal_timestamp")] = one_value(py::float_(now()));

  py::dict out = stage::record_of(
      self,
      {"exp_id", "exp_json", "priority", "temporary_parameters", "pos", "steps", "total_steps",
       "compiled_sweep_len", "exp_options", "raw_result", "space_name", "local_space_timestamp",
       "direct_line", "direct_exp_id"},
      {{"raw_result", raw}});
  return global("pickle"_n).attr("dumps"_n)(out);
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
  builder.def("process_data", &process_data,
              "Runs one compiled step record; returns the pickled stage record, or None "
              "for a step of a cancelled experiment.",
              py::arg("data") = py::none());
  *cls = builder.finish();
  stage::keep_group_property(*cls);
}
