// The agent's preview of a finished experiment: which fields get a panel, how each field's
// data is classified, and the figure and information table filed as a fitting result.
#include "pusher.hpp"

namespace solvarin::pusher {

namespace {

// Calls the name's own Python `startswith`, so a value without that method raises here.
// select_fields checks each name to be a str before its filters get this far.
bool starts_with(py::handle name, const char *prefix) {
  return support::truth(name.attr("startswith"_n)(prefix));
}

// The complement of the three known prefixes, so a name falls in exactly one of four groups and no
// slot is filled twice by the same list entry.
bool is_other_field(py::handle name) {
  return !starts_with(name, "full_iq/") && !starts_with(name, "state/") &&
         !starts_with(name, "avg_iq/");
}

// The names of `fields` that pass `keep`, in order.
template <typename Keep>
py::list names_where(const py::list &fields, Keep keep) {
  // Builds a new list and leaves `fields` untouched. Order is kept and so are duplicates, so a
  // name listed twice can take two slots.
  py::list out;
  for (auto name : fields) {
    if (keep(name)) out.append(name);
  }
  return out;
}

void append_first(py::list &into, const py::list &from, Py_ssize_t count) {
  // A zero or negative count appends nothing, and a count above the list's size stops at its end.
  // Callers can therefore pass the slots still open without clamping them first.
  for (Py_ssize_t i = 0; i < count && i < static_cast<Py_ssize_t>(from.size()); ++i) {
    into.append(from[i]);
  }
}

py::object select_fields(py::object self, py::object all_fields, py::object max_fields) {
  support::require_exact(all_fields, &PyList_Type, "all_fields");
  if (!PyNumber_Check(max_fields.ptr()) || PyUnicode_Check(max_fields.ptr())) {
    support::raise(PyExc_TypeError,
                   concat("an integer is required for 'max_fields', got ",
                          py::type::handle_of(max_fields).attr("__name__"_n)));
  }
  // Conversion follows Python's int(), so 4.9 becomes 4. A number too large for Py_ssize_t makes
  // the cast throw.
  const Py_ssize_t max = support::steal(PyNumber_Long(max_fields.ptr())).cast<Py_ssize_t>();
  py::list fields = py::reinterpret_borrow<py::list>(all_fields);
  // The whole list is checked before anything is filtered, so one bad entry refuses the call even
  // if it would not have been selected. None gives AttributeError and other non-strings give
  // TypeError.
  for (auto name : fields) {
    if (name.is_none()) {
      support::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'startswith'");
    }
    if (!PyUnicode_Check(name.ptr())) {
      support::raise(PyExc_TypeError, concat("expected str, got ",
                                             py::type::handle_of(name).attr("__name__"_n)));
    }
  }
  py::list full_iq = names_where(fields, [](py::handle n) { return starts_with(n, "full_iq/"); });
  py::list state = names_where(fields, [](py::handle n) { return starts_with(n, "state/"); });
  py::list avg_iq = names_where(fields, [](py::handle n) { return starts_with(n, "avg_iq/"); });
  py::list selected;
  // A single full-IQ field shuts out the other groups, even when slots stay free: one such field
  // with a limit of 4 gives a selection of one.
  if (!full_iq.empty()) {
    append_first(selected, full_iq, max);
    say(self, concat("Selected ", selected.size(), " fields from full_iq: ", py::str(selected)));
  } else {
    const Py_ssize_t needed = max;
    // Half the slots, rounded down, go to state fields: a limit of 5 gives 2. The negative case
    // rounds down as Python's // does, -3 giving -2.
    const Py_ssize_t state_count = needed >= 0 ? needed / 2 : -((-needed + 1) / 2);
    if (!state.empty()) append_first(selected, state, state_count);
    if (!avg_iq.empty()) {
      // Averaged-IQ fields take whatever the state fields left, not a fixed half. With a limit of
      // 4, one state field and five averaged ones give 1 + 3.
      append_first(selected, avg_iq, needed - static_cast<Py_ssize_t>(selected.size()));
    }
    // The remaining slots go to names outside the three prefixes. State fields beyond their half
    // are not brought back: with a limit of 4, three state fields and one other give two state
    // fields and the other.
    if (static_cast<Py_ssize_t>(selected.size()) < needed) {
      py::list others = names_where(fields, [](py::handle n) { return is_other_field(n); });
      append_first(selected, others, needed - static_cast<Py_ssize_t>(selected.size()));
    }
    // There are no full-IQ names in this branch, so the three counts add up to the size of the
    // selection.
    size_t from_state = 0, from_avg = 0, from_other = 0;
    for (auto name : selected) {
      if (starts_with(name, "state/")) ++from_state;
      if (starts_with(name, "avg_iq/")) ++from_avg;
      if (is_other_field(name)) ++from_other;
    }
    say(self, concat("Selected ", selected.size(), " fields: ", from_state, " from state, ",
                     from_avg, " from avg_iq, ", from_other, " others"));
  }
  // Both branches already stop at the limit, so the slice cuts nothing off and simply returns a
  // new list.
  return selected[py::slice(py::none(), py::int_(max), py::none())];
}

bool is_one_of(const py::error_already_set &caught,
               std::initializer_list<PyObject *> types) {
  for (PyObject *type : types) {
    if (support::matches(caught, type)) return true;
  }
  return false;
}

// The field's data as an array, or None for data that is no array ("unknown").
py::object field_array(py::handle res_obj, py::handle key) {
  py::object np = global("np"_n);
  try {
    // A missing key is an ordinary outcome here, answered with None rather than an error.
    if (!support::contains(res_obj, key)) return py::none();
    py::object field_data = support::borrow(res_obj)[key];
    py::object data;
    if (support::has_attr(field_data, "reshape")) {
      // `reshape` is called without arguments, so it must be one that needs none. A TypeError is
      // not among the errors handled just below: it reaches the outer handler and ends as None.
      try {
        data = field_data.attr("reshape"_n)();
      } catch (py::error_already_set &caught) {
        if (!is_one_of(caught, {PyExc_ValueError, PyExc_AttributeError, PyExc_RuntimeError})) {
          throw;
        }
        // First fallback: the raw `data`, taken only if it is already an ndarray. An ndarray's own
        // `data` is a memoryview and does not qualify.
        if (support::has_attr(field_data, "data") &&
            support::is_instance(field_data.attr("data"_n), np.attr("ndarray"_n))) {
          data = field_data.attr("data"_n);
        } else if (support::has_attr(field_data, "__iter__")) {
          // The list comes first because np.array does not walk a plain iterator; it would wrap
          // the iterator itself in a zero-dimensional object array.
          data = np.attr("array"_n)(support::module_attr("builtins", "list")(field_data));
        } else {
          py::list one;
          // A lone value is wrapped so that the array has one axis of length 1 instead of none,
          // which matters because data_type compares axis counts.
          one.append(field_data);
          data = np.attr("array"_n)(one);
        }
      }
    } else {
      data = np.attr("array"_n)(field_data);
    }
    // `reshape` may return something other than an ndarray, while data_type needs `ndim` and
    // elementwise tests, so the result is converted once more.
    if (!support::is_instance(data, np.attr("ndarray"_n))) data = np.attr("array"_n)(data);
    return data;
  } catch (py::error_already_set &caught) {
    // These three mean that the object does not offer the data in a usable form. Other errors,
    // such as a ValueError from np.array, go on to data_type, which has its own handler.
    if (is_one_of(caught, {PyExc_KeyError, PyExc_AttributeError, PyExc_TypeError})) {
      return py::none();
    }
    throw;
  }
}

py::str data_type(py::object, py::object res_obj, py::object exp_obj, py::object key) {
  support::require_exact(key, &PyUnicode_Type, "key");
  py::object data;
  try {
    data = field_array(res_obj, key);
  } catch (py::error_already_set &caught) {
    // Conversions other than the membership test and look-up: "unknown".
    if (!is_exception(caught)) throw;
    return py::str("unknown");
  }
  if (data.is_none()) return py::str("unknown");
  try {
    // The empty default stands when there is no experiment or it lacks the attribute. No level
    // then counts as filled, and the field is classed as a scalar.
    py::object sweeps = py::dict();
    // hasattr as Python's: a failing property read (an experiment not compiled) raises.
    if (!exp_obj.is_none() && support::truth(support::module_attr("builtins", "hasattr")(
                                  exp_obj, "compiled_sweep_dict"))) {
      sweeps = exp_obj.attr("compiled_sweep_dict"_n);
    }
    if (!PyDict_Check(sweeps.ptr())) return py::str("unknown");
    // A missing index reads as an empty list and so as not filled. A value without a length
    // raises, and the handler below turns that into "unknown".
    auto filled = [&](int index) {
      py::object value = sweeps.attr("get"_n)(index, py::list());
      return py::len(value) > 0;
    };
    // Indices 0 to 2 are read as nested sweep levels that count only without a gap from 0: 0 and 1
    // filled give 2 dimensions, 0 and 2 give 1, and 1 and 2 without 0 give none.
    const bool s2 = filled(2), s1 = filled(1), s0 = filled(0);
    int dims = 0;
    if (s2 && s1 && s0) dims = 3;
    else if (s1 && s0) dims = 2;
    else if (!s1 && s0) dims = 1;
    // np.iscomplex tests for a nonzero imaginary part, not for the dtype. A complex array whose
    // imaginary parts are all zero is therefore classed as normal.
    const bool complex =
        support::truth(global("np"_n).attr("iscomplex"_n)(data).attr("any"_n)());
    const long axes = data.attr("ndim"_n).cast<long>();
    // Without a sweep, only complex data with two axes is a scatter. Everything else is
    // "scalar_normal", whatever its shape.
    if (dims == 0) {
      return py::str(complex && axes == 2 ? "scalar_complex_scatter" : "scalar_normal");
    }
    // The word depends on how the axis count compares with the sweep. For two dimensions, complex
    // data with 2 axes gives "2d_complex" and with 3 axes "2d_complex_scatter", while real data
    // with 3 axes is "unknown".
    const std::string d = std::to_string(dims) + "d_";
    if (complex && axes == dims) return py::str(d + "complex");
    if (!complex && axes == dims) return py::str(d + "normal");
    if (complex && axes == dims + 1) return py::str(d + "complex_scatter");
    return py::str("unknown");
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    return py::str("unknown");
  }
}

// --- generate_and_upload_plot_image ------------------------------------------------------------

bool file_exists(py::handle path) {
  return support::truth(global("os"_n).attr("path"_n).attr("exists"_n)(path));
}

void write_info_table(py::handle self, const py::str &table_file, const py::str &exp_id,
                      const py::list &fields) {
  // A failure to build the table does not stop the preview. The handler writes an empty JSON
  // object instead, because submit refuses to file a result whose table file is missing.
  guarded(
      [&] {
        py::object datatable = support::module_attr("solvarin_client.utils.json_tablestore",
                                                    "JSONDatatable");
        py::object column = support::module_attr("solvarin_client.utils.json_tablestore",
                                                 "Column");
        py::object jt = datatable(table_file);
        py::list columns;
        columns.append(column("key", "string", true, true));
        columns.append(column("value", "string", false, false));
        jt.attr("create_table"_n)("__EXPERIMENT_INFO__", columns);
        py::dict first, second;
        first["key"] = "exp_id";
        first["value"] = exp_id;
        jt.attr("insert"_n)("__EXPERIMENT_INFO__", first);
        second["key"] = "fields";
        // The field names become one comma-separated string in a single row, in the order of the
        // selection.
        second["value"] = py::str(",").attr("join"_n)(fields);
        jt.attr("insert"_n)("__EXPERIMENT_INFO__", second);
      },
      [&](const py::error_already_set &caught) {
        say(self, concat("Failed to create table file: ", message_of(caught)));
        py::object file = support::module_attr("builtins", "open")(table_file, "w");
        file.attr("write"_n)("{}");
        file.attr("close"_n)();
      });
}

void submit(py::handle self, py::handle group, py::handle space_id, const py::str &img_file,
            const py::str &table_file, const py::str &exp_id) {
  // The missing-file errors are raised inside the try, so they are logged in the same way as a
  // refused submission.
  try {
    if (!file_exists(img_file)) {
      support::raise(PyExc_FileNotFoundError, concat("Image file not found: ", img_file));
    }
    if (!file_exists(table_file)) {
      support::raise(PyExc_FileNotFoundError, concat("Table file not found: ", table_file));
    }
    group.attr("submit_fitting_result"_n)(
        "space_id"_a = space_id, "exp_id"_a = self.attr("exp_id"_n), "img_file"_a = img_file,
        "table_file"_a = table_file, "space_parameters"_a = py::none(),
        "update_space"_a = false);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    say(self, concat("Failed to upload plot image for exp_id ", exp_id, ": ",
                     message_of(caught), "\n", trace_of(caught)));
    // Rethrown so that preview_steps does not reach its removal of the files: after a failed
    // submission the image and the table stay on disk.
    throw;
  }
}

py::object field_names(py::handle self, py::handle result_obj) {
  // The flat key list is asked for first. If `keys` does not take `hierarchy`, a plain keys() call
  // is turned into a list; if that fails too, the result is an empty list with no log line.
  try {
    return result_obj.attr("keys"_n)("hierarchy"_a = false);
  } catch (py::error_already_set &caught) {
    if (is_one_of(caught, {PyExc_TypeError, PyExc_AttributeError})) {
      try {
        return support::module_attr("builtins", "list")(result_obj.attr("keys"_n)());
      } catch (py::error_already_set &again) {
        if (!is_exception(again)) throw;
        return py::list();
      }
    }
    if (!is_exception(caught)) throw;
    say(self, concat("Error getting fields from result_obj: ", message_of(caught)));
    return py::list();
  }
}

// Steps 4 to 16: false when the operation stopped early.
void preview_steps(py::handle self, py::handle group) {
  // An early stop only logs and returns, so the caller sees it as a normal end. Failures from the
  // field selection onwards are thrown to the caller instead.
  py::str exp_id = py::str(self.attr("exp_id"_n));
  py::object space_id, fit_work_dir;
  try {
    py::object detail = global("get_job_run_detail"_n)(self.attr("exp_id"_n));
    space_id = detail.attr("get"_n)("space_id");
    // Both values are needed later: the space id by submit, and the creation time to find the
    // cache directory that holds the two files.
    if (space_id.is_none()) {
      say(self, concat("Cannot get space_id for exp_id ", exp_id, ", skipping image upload"));
      return;
    }
    py::object create_time = detail.attr("get"_n)("create_time");
    if (create_time.is_none()) {
      say(self, concat("Cannot get create_time for exp_id ", exp_id, ", skipping image upload"));
      return;
    }
    fit_work_dir = global("get_fit_cache_dir"_n)(self.attr("group_name"_n), create_time,
                                               self.attr("exp_id"_n));
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    say(self, concat("Failed to get experiment detail for exp_id ", exp_id, ": ",
                     message_of(caught)));
    return;
  }

  if (self.attr("exp_json"_n).is_none()) {
    say(self, concat("No exp_json available for exp_id ", exp_id, ", skipping image upload"));
    return;
  }
  try {
    // An experiment already on the agent is used as it is, without deserializing or compiling it
    // again.
    if (self.attr("exp_obj"_n).is_none()) {
      py::object experiment =
          support::module_attr("solvarin_client.experiment.experiment", "Experiment");
      py::object made = experiment.attr("deserialize"_n)(self.attr("exp_json"_n), "group"_a = group);
      self.attr("exp_obj"_n) = made;
      // Compiling comes before any drawing because data_type reads `compiled_sweep_dict`, whose
      // property fails on an experiment that is not compiled.
      if (support::has_attr(made, "compile_scripts")) made.attr("compile_scripts"_n)(group);
    }
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    say(self, concat("Failed to deserialize or compile experiment for exp_id ", exp_id, ": ",
                     message_of(caught)));
    return;
  }
  py::object exp_obj = self.attr("exp_obj"_n);

  py::object result_obj = self.attr("result_obj"_n);
  py::object all_fields = field_names(self, result_obj);
  // field_names answers its own failures with an empty list, so those end here too. The chunk
  // details are logged to show what the result held.
  if (!support::truth(all_fields)) {
    say(self, concat("No fields found in result for exp_id ", exp_id, ", skipping image upload"));
    say(self, concat("Result object info: chunk_id=", result_obj.attr("chunk_id"_n),
                     ", item_id_start=", result_obj.attr("item_id_start"_n),
                     ", item_id_end=", result_obj.attr("item_id_end"_n),
                     ", length=", result_obj.attr("length"_n)));
    return;
  }
  // Called through the Python attribute, so a subclass or a replaced method takes effect. The name
  // must match the one registered in add_agent_preview.
  py::object fields = self.attr("_select_fields_for_plotting"_n)(all_fields, "max_fields"_a = 4);
  if (py::len(fields) == 0) return;

  // The preview's own figure, titled, laid out, saved and released through its own methods.
  py::object figure = draw_panels(self, fields, exp_obj, result_obj);
  figure.attr("suptitle"_n)(concat("Experiment ", exp_id, " Results Brief Review"),
                            "fontsize"_a = 10, "fontweight"_a = "bold");
  // tight_layout measures its pads in the process's default font size: they are scaled so
  // that the layout's unit is the preview's own text size (the default is read, never set).
  const double scale =
      kPreviewTextSize /
      support::module_attr("matplotlib", "rcParams")[py::str("font.size")].cast<double>();
  // The pads are multiples of the default font size, so the scale cancels it: at a default of 12,
  // 0.5 * (kPreviewTextSize / 12) * 12 is half of kPreviewTextSize in points, as at any other
  // default.
  figure.attr("tight_layout"_n)("pad"_a = 0.5 * scale, "h_pad"_a = 0.3 * scale,
                                "w_pad"_a = 0.3 * scale);
  py::object join = global("os"_n).attr("path"_n).attr("join"_n);
  py::str img_file = join(fit_work_dir, concat("plot_", exp_id, ".png"));
  figure.attr("savefig"_n)(img_file, "dpi"_a = 100, "bbox_inches"_a = "tight");
  // Clearing drops everything drawn on the figure, so it has to come after savefig.
  figure.attr("clear"_n)();

  py::str table_file = join(fit_work_dir, concat("table_", exp_id, ".json"));
  // A table left by an earlier failed submission would refuse the new table.
  if (file_exists(table_file)) global("os"_n).attr("remove"_n)(table_file);
  write_info_table(self, table_file, exp_id, py::list(fields));
  submit(self, group, space_id, img_file, table_file, exp_id);
  // Reached only once the result has been filed. The files are then no longer needed, and an error
  // in removing them is ignored so that it does not turn a filed result into a failure.
  guarded(
      [&] {
        if (file_exists(img_file)) global("os"_n).attr("remove"_n)(img_file);
        if (file_exists(table_file)) global("os"_n).attr("remove"_n)(table_file);
      },
      [](const py::error_already_set &) {});
}

// Prepares the group, then runs the steps. The group is created on first use and kept on the agent
// for later calls. Errors in this preparation lie outside the try and reach the caller without a
// log line.
void generate_and_upload_plot_image(py::object self) {
  if (self.attr("group"_n).is_none()) {
    self.attr("group"_n) = global("CloudFleet"_n)("group_name"_a = self.attr("group_name"_n),
                                             "space_name"_a = self.attr("space_name"_n));
  }
  py::object group = self.attr("group"_n);
  // The agent's storage client is lent only to a group that has none, so a client already set
  // there is not replaced.
  if (group.attr("minio"_n).is_none()) group.attr("minio"_n) = self.attr("minio"_n);
  try {
    preview_steps(self, group);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    say(self, concat("Error in generate_and_upload_plot_image: ", message_of(caught), "\n",
                     trace_of(caught)));
    // The error is logged and still passed on, so the caller decides what a failed preview means
    // for the run.
    throw;
  }
}

}  // namespace

// Must run before the builder's finish(). Besides the entry point it registers the two helpers as
// Python methods, and preview_steps depends on the first of them by name.
void add_agent_preview(support::ClassBuilder &builder) {
  builder.def("_select_fields_for_plotting", &select_fields,
              "At most max_fields field names for the preview: full-IQ fields if any, else "
              "state fields (half the slots), averaged-IQ fields, then the others.",
              py::arg("all_fields"), py::arg("max_fields") = 4);
  builder.def("_get_data_type", &data_type,
              "The data-type word of a field of the result for the experiment's sweep.",
              py::arg("res_obj"), py::arg("exp_obj"), py::arg("key"));
  builder.def("generate_and_upload_plot_image", &generate_and_upload_plot_image,
              "Draws the preview figure and information table of result_obj and files them "
              "at the service as a fitting result of the experiment.");
}

}  // namespace solvarin::pusher
