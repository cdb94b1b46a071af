// The post-processing stage of the host's pipeline: turns each step's raw result into its
// final result through the overridable `post_stage`, times it, and hands the step on to the
// pusher (a pickled record).
#include "stage_common.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace stage = solvarin::host_stage;
using namespace pybind11::literals;
using namespace solvarin::support::literals;

namespace {

using stage::global;

// The stage record's keys that become attributes, in order.
const std::array<py::handle, 12> &record_keys() {
  // Built on the first call and shared by later ones. The array size must follow the list: with 11
  // names the twelfth handle would be null.
  static const std::array<py::handle, 12> keys = {
      "exp_id"_n, "exp_json"_n, "priority"_n, "temporary_parameters"_n, "pos"_n, "steps"_n,
      "total_steps"_n, "raw_result"_n, "compiled_sweep_len"_n, "local_space_timestamp"_n,
      "exp_options"_n, "direct_line"_n};
  return keys;
}

// The result record handed on, in order; "result" is the final result.
const std::array<py::handle, 14> &out_keys() {
  // The names space_name, result, direct_exp_id, attempt and step_time are not among
  // record_keys(), so copying the stage record by those keys does not supply them. The result is
  // handed over by process_data.
  static const std::array<py::handle, 14> keys = {
      "exp_id"_n, "exp_json"_n, "priority"_n, "pos"_n, "steps"_n, "total_steps"_n,
      "exp_options"_n, "space_name"_n, "compiled_sweep_len"_n, "result"_n, "direct_line"_n,
      "direct_exp_id"_n, "attempt"_n, "step_time"_n};
  return keys;
}

py::handle out_shape() {
  static support::Once<PyObject *> made;
  // The shape is made from out_keys() once and reused for each step's record.
  return made.get([] { return stage::record_shape(out_keys()).ptr(); });
}

void init(const py::object &cls, py::object self, py::object name, py::object group_name,
          py::object in_chl, py::object out_chl, py::object dl_server, py::object dl_port) {
  // init_base returns the port to keep; that value, not dl_port, is stored below.
  py::object port =
      stage::init_base(cls, self, name, group_name, in_chl, out_chl, dl_server, dl_port);
  for (const char *attr :
       {"_group", "space_name", "local_space_timestamp", "pos", "steps", "total_steps",
        "compiled_sweep_len", "exp_json", "exp_options", "temporary_parameters",
        "post_stage_space_store_timestamp", "raw_result", "final_result"}) {
    // Gives each attribute a value before the first step, so reading one early finds None instead
    // of raising.
    self.attr(attr) = py::none();
  }
  self.attr("direct_line_server"_n) = dl_server;
  self.attr("direct_line_port"_n) = port;
}

// The default stage. An override must likewise leave its answer in final_result, because
// process_data reads that attribute and ignores what the method returns.
void post_stage(py::object self) {
  support::instance_set(self, "final_result"_n, support::instance_get(self, "raw_result"_n));
}

// Null until the module's initialiser has finished the class; process_data compares against it to
// detect an override.
PyObject *g_post_stage = nullptr;  // the class's own post_stage

py::object process_data(py::object self, py::object data) {
  py::object pickle = global("pickle"_n);  // read once per step
  py::object record = stage::pickle_loads(pickle, data);
  stage::copy_record(self, record, record_keys());
  // The check sees only self, so it must follow copy_record, which puts this step's values there.
  // A cancelled step ends before any space or parameter work.
  if (stage::cancelled(self)) return py::none();

  py::object group = stage::group_of(self);
  // The order matters: the space is chosen first, its parameters are reloaded next, and the
  // temporary ones go in last so that a reload does not undo them.
  stage::select_space(self, group, record);
  stage::reload_parameters(self, group, "post_stage_space_store_timestamp"_n);
  stage::replace_temporary_parameters(self, group);

  // The clock function is fetched before the first reading, so its lookup is not counted in the
  // stage's time.
  py::object clock = support::get_attr(global("time"_n), "time"_n);
  py::object started = support::call(clock);
  // Without an override the C++ function is called directly, sparing a Python call per step.
  if (stage::is_own_member(self, "post_stage"_n, g_post_stage)) {
    post_stage(self);
  } else {
    support::call_method(self, "post_stage"_n);
  }
  py::object took = support::steal(PyNumber_Subtract(support::call(clock).ptr(), started.ptr()));

  // Read only after the stage has run, since the stage sets it.
  py::object final_result = support::instance_get(self, "final_result"_n);
  py::object options = support::instance_get(self, "exp_options"_n);
  // Experiments without a timing option count as not asking for it, and their result gets no extra
  // entry.
  if (support::truth(support::get_item_or(options, "timing"_n, Py_False))) {
    static const py::handle timing_key = support::intern("timing/post_stage");
    py::list value(1);
    // PyList_SET_ITEM takes over the reference, hence release(); took is empty afterwards.
    // Readings of 100.0 and 100.25 store [0.25] under timing/post_stage.
    PyList_SET_ITEM(value.ptr(), 0, took.release().ptr());
    support::set_item(final_result, timing_key, value);
  }
  // The lambda hands back the pickle module read at the start, so one step loads and dumps with
  // the same one.
  return stage::pickled_record(self, out_keys(), out_shape(), "result"_n, final_result,
                               [&] { return pickle; });
}

}  // namespace

SOLVARIN_MODULE(post_stage, m) {
  // Must come first: the class below takes its base, Worker, from this module's attributes.
  stage::import_stage_names(m);

  // The constructor needs the class object, which exists only after finish(). This shared holder
  // is passed on empty and filled then.
  auto cls = std::make_shared<py::object>();
  support::ClassBuilder builder(m, "PostStageWorker", py::make_tuple(m.attr("Worker"_n)));
  builder.doc(
      "The post-processing stage: for each stage record (pickle) it selects the step's "
      "space, reloads parameters from the local cache when their time stamp changes, sets "
      "the step's temporary parameters, runs post_stage() and returns the pickled result "
      "record, timed when the experiment's options ask for it.");
  stage::def_stage_basics(builder, cls, &init, "The device group (a CloudFleet) the steps are processed with.");
  builder.def("post_stage", &post_stage,
              "Turns raw_result into final_result; this one passes the raw result on as it "
              "is.");
  // Called once per step: bound without pybind11's dispatcher.
  builder.attr("process_data",
               stage::step_method(builder, "process_data", &process_data,
              "Processes one stage record; returns the pickled result record, or None for "
              "a step of a cancelled experiment."));
  *cls = builder.finish();
  stage::keep_group_property(*cls);
  // Taken from the class's own __dict__ once the class is finished. The added reference keeps the
  // function alive for later comparisons.
  g_post_stage = Py_NewRef(py::dict(cls->attr("__dict__"))["post_stage"].ptr());
}
