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

constexpr const char *kRecordKeys[] = {
    "exp_id", "exp_json", "priority", "temporary_parameters", "pos", "steps", "total_steps",
    "raw_result", "compiled_sweep_len", "local_space_timestamp", "exp_options", "direct_line"};

void init(const py::object &cls, py::object self, py::object name, py::object group_name,
          py::object in_chl, py::object out_chl, py::object dl_server, py::object dl_port) {
  py::object port =
      stage::init_base(cls, self, name, group_name, in_chl, out_chl, dl_server, dl_port);
  for (const char *attr :
       {"_group", "space_name", "local_space_timestamp", "pos", "steps", "total_steps",
        "compiled_sweep_len", "exp_json", "exp_options", "temporary_parameters",
        "post_stage_space_store_timestamp", "raw_result", "final_result"}) {
    self.attr(attr) = py::none();
  }
  self.attr("direct_line_server"_n) = dl_server;
  self.attr("direct_line_port"_n) = port;
}

void post_stage(py::object self) { self.attr("final_result"_n) = self.attr("raw_result"_n); }

PyObject *g_post_stage = nullptr;  // the class's own post_stage

py::object process_data(py::object self, py::object data) {
  py::object record = global("pickle"_n).attr("loads"_n)(data);
  stage::copy_record(self, record, kRecordKeys);
  if (stage::cancelled(self)) return py::none();

  stage::select_space(self, record);
  stage::reload_parameters(self, "post_stage_space_store_timestamp");
  stage::replace_temporary_parameters(self);

  py::object clock = global("time"_n).attr("time"_n);
  py::object started = clock();
  if (stage::is_own_member(self, "post_stage"_n, g_post_stage)) {
    post_stage(self);
  } else {
    self.attr("post_stage"_n)();
  }
  py::object took = clock() - started;

  py::object final_result = self.attr("final_result"_n);
  if (support::truth(self.attr("exp_options"_n).attr("get"_n)("timing", false))) {
    py::list value;
    value.append(took);
    final_result[py::str("timing/post_stage")] = value;
  }
  py::dict out = stage::record_of(
      self,
      {"exp_id", "exp_json", "priority", "pos", "steps", "total_steps", "exp_options",
       "space_name", "compiled_sweep_len", "result", "direct_line", "direct_exp_id"},
      {{"result", final_result}});
  return global("pickle"_n).attr("dumps"_n)(out);
}

}  // namespace

SOLVARIN_MODULE(post_stage, m) {
  stage::import_stage_names(m);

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
  builder.def("process_data", &process_data,
              "Processes one stage record; returns the pickled result record, or None for "
              "a step of a cancelled experiment.",
              py::arg("data") = py::none());
  *cls = builder.finish();
  stage::keep_group_property(*cls);
  g_post_stage = Py_NewRef(py::dict(cls->attr("__dict__"))["post_stage"].ptr());
}
