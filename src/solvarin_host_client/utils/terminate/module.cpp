// The binding of solvarin_host_client.utils.terminate: the module's names and its calls.
#include "terminate.hpp"

#include <solvarin/support/calls.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
namespace signals = solvarin::terminate_module;

namespace solvarin::terminate_module {

namespace {
// Null until set_module runs. Both global() overloads hand it to PyModule_GetDict, which needs a
// real module, so neither may be called earlier.
PyObject *g_module = nullptr;  // this module, kept for the life of the process
}  // namespace

// Starts from the module's own dict at each call instead of a C++ symbol, so code such as
// send_report, which asks for "upload_cancel_status", goes through the name as the Python module
// holds it.
py::object global(const char *name) {
  return support::global(PyModule_GetDict(g_module), name);
}

// The same lookup for a name that is already a Python object, as now() passes for the time module.
py::object global(py::handle name) {
  return support::global(PyModule_GetDict(g_module), name);
}

// Takes a reference of its own, which nothing here gives back, so the pointer stays valid once the
// caller's handle is gone.
void set_module(py::module_ &m) { g_module = Py_NewRef(m.ptr()); }

}  // namespace solvarin::terminate_module

SOLVARIN_MODULE(terminate, m) {
  signals::set_module(m);
  // Bound as module attributes because the C++ code finds them through global(): the clean-up
  // takes os from here, now() takes time.
  for (const char *name : {"fcntl", "json", "os", "time"}) m.attr(name) = py::module_::import(name);
  support::import_names(m, "solvarin_client.com.job_run",
                        {"upload_job_run_status", "add_job_run_msg"});
  support::import_names(m, "solvarin_client.utils.run_status", {"CANCELED", "ERROR"});
  support::import_names(m, "solvarin_host_client.direct_fleet", {"DirectLineWorkerClient"});
  support::import_names(m, "solvarin_host_client.utils.local", {"get_cache_dir"});
  signals::init_signal_files();

  support::def(m, "write_terminate_signal", &signals::write_terminate_signal,
               "Marks an experiment as terminated for the whole host: writes the signal file "
               "of `direct_exp_id` (or, without one, of `exp_id`) unless a signal of that kind "
               "exists. Failures are printed, not raised: the error is returned (None when the "
               "signal was written or one exists).",
               py::arg("exp_id"), py::arg("direct_exp_id"), py::arg("terminate_type"),
               py::arg("message") = "");
  // Called by every stage before each step: bound without pybind11's dispatcher.
  support::FastSignature check_signature{
      "check_terminate_signal",
      {"exp_id", "direct_exp_id", "upload_status", "direct_client", "group_name"}, 0};
  // Only texts, one per parameter in order; the values really used for omitted arguments are those
  // in the lambda below, so change both together.
  check_signature.default_texts = {"None", "None", "False", "None", "None"};
  m.attr("check_terminate_signal") = support::make_fast_function(
      {"check_terminate_signal", "check_terminate_signal", py::str(m.attr("__name__"))},
      std::move(check_signature),
      [](const py::handle *bound) {
        // A slot is null when its argument was left out. With exp_id alone, slot 0 is passed on
        // and slots 1 to 4 become None, False, None, None.
        auto given = [bound](size_t i, py::handle absent) {
          return support::borrow(bound[i] ? bound[i] : absent);
        };
        return py::bool_(signals::check_terminate_signal(given(0, Py_None), given(1, Py_None),
                                                    given(2, Py_False), given(3, Py_None),
                                                    given(4, Py_None)));
      },
      py::str("True when a signal of the given kind exists (a direct-line one for "
              "`direct_exp_id`, else a job-run one for `exp_id`); with `upload_status` a "
              "signal not reported yet is also reported, and marked reported when the "
              "report went through."));
  support::def(m, "get_terminate_signal", &signals::get_terminate_signal,
               "The parsed signal file of id `exp_id`, or None.", py::arg("exp_id"));
  support::def(m, "remove_terminate_signal", &signals::remove_terminate_signal,
               "Deletes the signal file of id `exp_id`; failures are printed.", py::arg("exp_id"));
  support::def(m, "list_terminate_signal", &signals::list_terminate_signal,
               "Every signal file of the host: file name -> parsed content, in listing order.");
  // send_report calls this by position and takes the truth of the result as the outcome, so keep
  // the parameter order. The clean-up passes five arguments and relies on the default of
  // group_name.
  support::def(m, "upload_cancel_status", &signals::upload_cancel_status,
               "Reports one signal as the final status of its experiment: to the direct-line "
               "server for a \"direct\" signal, else to the service (status, then message). "
               "True when the report (or part of it) went through.",
               py::arg("cancel_id"), py::arg("terminate_type"), py::arg("exp_type"),
               py::arg("message"), py::arg("direct_client") = py::none(),
               py::arg("group_name") = py::none());
  // send_report does not come through here: settle writes the mark itself, under the signal's
  // lock.
  support::def(m, "_mark_terminate_signal_uploaded", &signals::mark_terminate_signal_uploaded,
               "Records in the signal file of `cancel_id` that it was reported.",
               py::arg("cancel_id"));
  // A signal aged exactly 10 s stays. So does one whose lock is busy, whose claim still counts, or
  // which lacks a member report_of reads, even if marked.
  support::def(m, "cleanup_old_ts_files", &signals::cleanup_old_ts_files,
               "Deletes the signals older than 10 s that are marked as reported or that are "
               "reported now with success.");
}
