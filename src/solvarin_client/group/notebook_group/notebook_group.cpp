// The module: its imports, the live plot and progress functions, and `NotebookGroup`, the
// notebook flavour of `CloudFleet`: studio quick links on construction, a success box per
// submission, a live progress box while pulling, termination on Ctrl+C, and the fitting
// files of an experiment.
//
// Its three overrides (`__init__`, `submit_exp`, `pull_result`) call the base's function on
// `CloudFleet` as read from the module at the call; everything else goes through the
// instance, so a subclass or a rebinding takes effect at the next call.
#include "notebook.hpp"

#include <memory>

namespace solvarin::notebook {

namespace {

// Returns the function taken from the class, not bound to an instance, so callers pass self as the
// first argument. Going through self.attr("submit_exp") from inside an override would find the
// override again and recurse without end.
py::object base(const char *name) {
  return global("CloudFleet").attr(name);
}

// ---- HTML blocks --------------------------------------------------------------------------

constexpr const char *kQuickLinksStyle = R"(<style>
.quick-links-container { margin: 8px 0; padding: 10px; background: #f0f0f0; border-left: 3px solid #1890ff; border-radius: 3px; }
.quick-links-title { font-size: 13px; font-weight: 600; color: #333333; margin-bottom: 6px; }
.quick-link { color: #1890ff; text-decoration: none; font-size: 12px; padding: 4px 8px; background: #ffffff; border: 1px solid #999999; border-radius: 3px; transition: all 0.2s; }
.quick-link:hover { border-color: #40a9ff; color: #40a9ff; background: #f5f5f5; }
</style>
)";

// Each box carries its own style block with its own class prefix, so it renders correctly when
// displayed alone, and its rules do not restyle the other boxes in this module.
constexpr const char *kEntitiesStyle = R"(<style>
.entities-container { margin: 8px 0; padding: 8px; background: #f0f0f0; border-left: 3px solid #52c41a; border-radius: 3px; }
.entities-title { font-size: 12px; font-weight: 600; color: #333333; margin-bottom: 6px; }
.entity-item { padding: 4px 8px; background: #ffffff; border-radius: 2px; font-size: 12px; }
.entity-key { font-weight: 600; color: #52c41a; }
.entity-value { margin-left: 6px; color: #333333; font-family: 'Courier New', monospace; }
</style>
)";

constexpr const char *kSubmitStyle = R"(<style>
.submit-success-container { margin: 8px 0; padding: 8px 10px; background: #f0f0f0; border-left: 3px solid #52c41a; border-radius: 3px; }
.submit-success-text { font-size: 12px; color: #333333; }
.submit-success-divider { color: #999999; }
.submit-success-link { color: #52c41a; text-decoration: none; font-size: 12px; padding: 2px 6px; background: #ffffff; border: 1px solid #b7eb8f; border-radius: 2px; transition: all 0.2s; }
.submit-success-link:hover { border-color: #52c41a; color: #389e0d; background: #f5f5f5; }
</style>
)";

// Builds a list of tuples, not a dict, because the order given here is the order of the query
// parameters in the link. The Task link, for example, puts space_id before device_group_name,
// while the Parameters link does the reverse.
py::list pairs_of(std::initializer_list<std::pair<const char *, py::object>> items) {
  py::list pairs;
  for (const auto &[key, value] : items) pairs.append(py::make_tuple(key, value));
  return pairs;
}

// Only the link is escaped; cls and text go into the markup as they are, so pass literals for
// both. Escaping turns the "&" between two query pairs into "&amp;", which the browser reads back
// as "&", so "?space_id=7&exp_id=42" still opens the right page.
std::string anchor(const char *cls, const std::string &link, const char *text) {
  return "<a class=\"" + std::string(cls) + "\" href=\"" + escaped(py::str(link)) +
         "\" target=\"_blank\">" + text + "</a>\n";
}

// Reads group_name and space_id from the instance, which is why init calls it only after the
// base's `__init__` has run. All three links go into one HTML string, so they appear as a single
// output.
void show_quick_links(py::handle self) {
  py::object group = self.attr("group_name");
  py::object space_id = self.attr("space_id");
  std::string html = kQuickLinksStyle;
  html +=
      "<div class=\"quick-links-container\">\n"
      "<div class=\"quick-links-title\">🔗 Quick Links</div>\n"
      "<div style=\"display: flex; flex-wrap: wrap; gap: 6px;\">\n";
  html += anchor("quick-link",
                 studio_link("/groupDetail/overview", pairs_of({{"device_group_name", group}})),
                 "🏠 Group");
  html += anchor("quick-link",
                 studio_link("/groupDetail/task/experimentList",
                             pairs_of({{"space_id", space_id}, {"device_group_name", group}})),
                 "📋 Task");
  html += anchor("quick-link",
                 studio_link("/groupDetail/parameterManager",
                             pairs_of({{"device_group_name", group}, {"space_id", space_id}})),
                 "⚙️ Parameters");
  html += "</div>\n</div>";
  show_html(html);
}

// Needs an object whose items() yields indexable pairs; init calls it only for a truthy one, so an
// empty box is not drawn.
void show_entities(py::handle entities) {
  std::string html = kEntitiesStyle;
  html +=
      "<div class=\"entities-container\">\n"
      "<div class=\"entities-title\">📦 Entities</div>\n"
      "<div style=\"display: flex; flex-direction: column; gap: 4px;\">\n";
  py::object dumps = global("json").attr("dumps");
  for (auto item : entities.attr("items")()) {
    // Encoding as JSON keeps types apart: the number 1 shows as 1 and the string "1" keeps its
    // quotes, which escaped() then turns into &quot; for the markup. ensure_ascii=False leaves
    // non-ASCII text readable. A value that JSON cannot encode raises here, before the box is
    // displayed, and the exception leaves through the constructor.
    py::object value = dumps(item[py::int_(1)], "ensure_ascii"_a = false);
    html += "<div class=\"entity-item\"><span class=\"entity-key\">" + escaped(item[py::int_(0)]) +
            ":</span><span class=\"entity-value\">" + escaped(value) + "</span></div>\n";
  }
  html += "</div>\n</div>";
  show_html(html);
}

// exp_id arrives as a handle, which owns no reference, while pairs_of wants owning objects;
// reinterpret_borrow adds the reference that the temporary releases afterwards. The same id
// appears twice, percent-encoded in the link and HTML-escaped in the text.
void show_submitted(py::handle self, py::handle exp_id) {
  py::object group = self.attr("group_name");
  py::object space_id = self.attr("space_id");
  std::string link =
      studio_link("/experiment/waveforms",
                  pairs_of({{"device_group_name", py::reinterpret_borrow<py::object>(group)},
                            {"space_id", space_id},
                            {"exp_id", py::reinterpret_borrow<py::object>(exp_id)}}));
  std::string html = kSubmitStyle;
  html +=
      "<div class=\"submit-success-container\">\n"
      "<div style=\"display: flex; align-items: center; gap: 8px; flex-wrap: wrap;\">\n"
      "<span class=\"submit-success-text\">✅ Exp #<b>" +
      escaped(exp_id) +
      "</b> submitted</span>\n"
      "<span class=\"submit-success-divider\">|</span>\n" +
      anchor("submit-success-link", link, "🔗 View") + "</div>\n</div>";
  show_html(html);
}

// ---- construction and submission ------------------------------------------------------------

void init(py::object self, py::object group_name, py::object space_name, py::object space_version,
          py::object space_parameters, py::object temporary_parameters) {
  // All arguments are checked before the base's `__init__` is called, so a rejected one leaves
  // before the base has done anything. The value converted from space_version, not the caller's
  // object, is what the base receives.
  support::require_exact(group_name, &PyUnicode_Type, "group_name");
  support::require_exact(space_name, &PyUnicode_Type, "space_name");
  space_version = support::real_as_int_or_none(space_version, "space_version");
  support::require_exact_or_none(space_parameters, &PyDict_Type, "space_parameters");
  support::require_exact_or_none(temporary_parameters, &PyDict_Type, "temporary_parameters");
  // Must come before the two boxes: the links read group_name and space_id from self, and
  // get_space_parameter is called on the same instance.
  base("__init__")(self, group_name, space_name, space_version, space_parameters,
                   temporary_parameters);
  show_quick_links(self);
  // Called through the instance, so a subclass that overrides get_space_parameter decides what is
  // shown. None or an empty mapping is falsy and draws no box.
  py::object entities = self.attr("get_space_parameter")("/basic/entities");
  if (support::truth(entities)) show_entities(entities);
}

py::object submit_exp(py::object self, py::object exp, py::object space_timestamp,
                      py::object template_name, py::object source, py::object attachment,
                      py::object exp_folder_id, py::object exp_folder_path, py::object priority) {
  // The two values converted here and below replace the originals, so the base sees the results of
  // the conversion.
  space_timestamp = support::real_as_int_or_none(space_timestamp, "space_timestamp");
  support::require_exact_or_none(template_name, &PyUnicode_Type, "template_name");
  support::require_exact(source, &PyUnicode_Type, "source");
  support::require_exact_or_none(attachment, &PyDict_Type, "attachment");
  exp_folder_id = support::real_as_int_or_none(exp_folder_id, "exp_folder_id");
  support::require_exact_or_none(exp_folder_path, &PyUnicode_Type, "exp_folder_path");
  support::require_exact_or_none(priority, &PyUnicode_Type, "priority");
  // Done after the type check, which lets None through, so the base gets a str whether or not the
  // caller named a template.
  if (template_name.is_none()) template_name = py::str("");
  // The arguments are positional, so their order has to follow the base's signature. If the base
  // raises, the success box is skipped and the exception reaches the caller.
  py::object exp_id = base("submit_exp")(self, exp, space_timestamp, template_name, source,
                                         attachment, exp_folder_id, exp_folder_path, priority);
  show_submitted(self, exp_id);
  return exp_id;
}

// ---- pulling ----------------------------------------------------------------------------------

// The experiment detail of `get_experiment_detail`'s three items, unpacked as Python does.
py::object experiment_detail(py::handle answer) {
  // Accepts any iterable, as Python's own unpacking does, and collects the items so they can be
  // counted.
  py::list items;
  for (auto item : answer) {
    items.append(item);
    // Stops at the fourth item instead of draining the rest, so a long or endless iterable still
    // fails promptly.
    if (py::len(items) > 3)
      support::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
  }
  // An iterable of two items raises "not enough values to unpack (expected 3, got 2)".
  if (py::len(items) < 3) {
    support::raise(
        PyExc_ValueError,
        py::str("not enough values to unpack (expected 3, got {})").format(py::len(items)));
  }
  // The middle item is the detail; the first and third are needed only for the count.
  return items[1];
}

// Shared by the first box and the callback, so both draw with the same settings. The keys must
// equal show_progress's argument names because the dict is unpacked with **. The group and space
// are read anew at each call, so a change on the instance during a pull shows in the next box.
py::dict progress_keywords(py::handle self, bool plot, py::handle select_fields) {
  py::dict kwargs;
  kwargs["device_group_name"] = self.attr("group_name");
  kwargs["space_id"] = self.attr("space_id");
  kwargs["enable_plot"] = py::bool_(plot);
  kwargs["select_fields"] = select_fields;
  return kwargs;
}

py::object pull_result(py::object self, py::object exp_id, py::object waiting_for_finished,
                       py::object update_callback, py::object enable_realtime_plot,
                       py::object select_fields) {
  // Converted once here; the detail request, the pull, the termination and the printed messages
  // all use this value.
  exp_id = support::real_as_int(exp_id, "exp_id");
  const bool waiting = support::truth(waiting_for_finished);
  const bool plot = support::truth(enable_realtime_plot);
  // The latest result handed to the progress callback; what an interrupted pull returns.
  auto res_obj = std::make_shared<py::object>(py::none());

  // Runs before the try, so an interrupt at this point propagates and no termination is requested.
  // It also runs when the caller supplies a callback, so a detail answer that does not unpack into
  // three items fails before the pull starts.
  py::object exp_detail = experiment_detail(self.attr("get_experiment_detail")(exp_id));
  py::object callback = update_callback;
  // Only a waiting pull without a callback gets the live box. Otherwise the caller's callback, or
  // None, goes to the base unchanged and nothing fills res_obj during the pull, so an interrupt
  // then returns None.
  if (update_callback.is_none() && waiting) {
    // The lambda captures by copy, so a plain py::object would give it a separate variable.
    // Through the shared_ptr, the callback and the interrupt handler below see the same slot,
    // which also stays alive if something keeps the callback after this function returns.
    callback = support::make_function(
        {"wrapped_show_progress", "NotebookGroup.pull_result.<locals>.wrapped_show_progress",
         kModule},
        [self, plot, select_fields, res_obj](py::object result, py::object finished,
                                             py::object detail) {
          if (!PyDict_Check(detail.ptr())) {
            support::require_exact(detail, &PyDict_Type, "exp_detail");
          }
          *res_obj = result;
          // The result is stored before drawing, so if Ctrl+C lands while the box is being built
          // and reaches the handler below, this update is the one returned.
          global("show_progress")(result, py::bool_(support::truth(finished)), detail,
                                  **progress_keywords(self, plot, select_fields));
          return py::none();
        },
        py::arg("result"), py::arg("finished"), py::arg("exp_detail"));
    // Draws a first box from the detail already fetched and a fresh Result, so the cell shows the
    // experiment's status before the first update arrives.
    global("show_progress")(global("Result")(), false, exp_detail,
                            **progress_keywords(self, plot, select_fields));
  }

  try {
    py::object result = base("pull_result")(self, exp_id, "waiting_for_finished"_a = waiting,
                                            "update_callback"_a = callback);
    *res_obj = result;
    return result;
  } catch (py::error_already_set &caught) {
    // Only a keyboard interrupt means termination; any other exception is rethrown as it is, and
    // the experiment is left alone.
    if (!support::matches(caught, PyExc_KeyboardInterrupt)) throw;
    support::HandlingScope handling(caught);
    support::print(py::str("\n⚠️ 检测到中断信号 (Ctrl+C)，正在终止实验 #{}...")
                       .format(exp_id));
    try {
      self.attr("terminate_exp")(exp_id);
    } catch (py::error_already_set &failed) {
      // An ordinary failure is reported and ends the call with None, even if earlier updates had
      // stored a result. KeyboardInterrupt does not derive from Exception, so a second Ctrl+C
      // during termination is rethrown to the caller.
      if (!support::matches(failed, PyExc_Exception)) throw;
      support::print(py::str("❌ 终止实验时发生错误: ") + py::str(support::exception_value(failed)));
      return py::none();
    }
    support::print(py::str("✅ 实验 #{} 已成功终止").format(exp_id));
    // The last result the built-in callback received, or None if the interrupt came before the
    // first update.
    return *res_obj;
  }
}

// ---- fitting files and the parameter report ------------------------------------------------

py::str fit_file(py::handle exp_detail, const char *stem, const char *extension) {
  // Builds the path from the detail alone: the cache directory depends on group, creation time and
  // id, and the file name on stem, id and extension. With id 42, "plot_" and ".png" the name is
  // plot_42.png. The three keys must be present, or the lookup raises KeyError.
  py::object exp_id = exp_detail["job_run_id"];
  py::str dir = global("get_fit_cache_dir")(exp_detail["device_group_name"],
                                            exp_detail["create_time"], exp_id);
  py::object id = support::real_as_int(exp_id, "exp_id");
  return py::str("{}/{}{}{}").format(dir, stem, id, extension);
}

// PyDict_Check accepts dict subclasses too, so the exact-type check is reached only by objects
// that are not dicts at all.
void require_detail(py::handle exp_detail) {
  if (!PyDict_Check(exp_detail.ptr())) {
    support::require_exact(exp_detail, &PyDict_Type, "exp_detail");
  }
}

// Computes and prints the path but writes no image; the caller saves the figure there before
// handing the path to submit_fit.
py::object fit_png(py::object /*self*/, py::object exp_detail) {
  require_detail(exp_detail);
  py::str path = fit_file(exp_detail, "plot_", ".png");
  support::print("Fitting plot file:", path);
  return path;
}

py::object fit_tbl(py::object /*self*/, py::object exp_detail, py::object data) {
  require_detail(exp_detail);
  support::require_exact_or_none(data, &PyDict_Type, "data");
  py::str path = fit_file(exp_detail, "result_table_", ".json");
  // Unlike fit_png, this works on a table bound to the path, and the inserts below go through that
  // table object.
  py::object table = global("Fitter").attr("make_json_datatable")(path);
  py::dict placeholder;
  placeholder["key"] = "NOT AVAILABLE ON NOTEBOOKGROUP MODE";
  placeholder["value"] = "";
  placeholder["type"] = "";
  // No create_table precedes this insert, unlike for __USER_DATA__, so it relies on
  // make_json_datatable having set up a table of this name.
  table.attr("insert")("__SPACE_PARAMETER_UPDATING__", placeholder);
  // None and an empty dict differ: None leaves __USER_DATA__ out, while an empty dict creates the
  // table without rows.
  if (!data.is_none()) {
    py::object column = global("Column");
    py::list columns;
    columns.append(column("key", "string", true, true));
    columns.append(column("value", "string", false, false));
    table.attr("create_table")("__USER_DATA__", columns);
    for (auto item : data.attr("items")()) {
      py::dict row;
      row["key"] = item[py::int_(0)];
      // The value column is declared "string", so every value is stored as its str(): 0.5 becomes
      // "0.5" and a list becomes its printed form. Keys are passed on unconverted.
      row["value"] = py::str(item[py::int_(1)]);
      table.attr("insert")("__USER_DATA__", row);
    }
  }
  support::print("Fitting table file:", path);
  return path;
}

// Only reads waiting_for_submit; the queue is left as it was, so printing twice shows the same
// changes.
void print_space_update(py::object self) {
  const py::str rule(std::string(60, '='));
  support::print(rule);
  py::object pending = self.attr("waiting_for_submit");
  if (py::len(pending) == 0) {
    support::print("NO SPACE PARAMETERS TO BE UPDATED");
  } else {
    support::print("SPACE PARAMETERS TO BE UPDATED");
    for (auto item : pending.attr("items")()) {
      // A key "/q0/freq" with value 5.1 prints as " + /q0/freq: `5.1`".
      support::print(py::str(" + {}: `{}`").format(item[py::int_(0)], item[py::int_(1)]));
    }
  }
  support::print(rule);
}

// The C++ parameters end in _path because fit_png and fit_tbl are functions in this namespace;
// Python callers use the shorter names, which the checks also report. The space is the one the
// instance holds at the call, not one looked up from the experiment.
void submit_fit(py::object self, py::object exp_id, py::object fit_png_path,
                py::object fit_tbl_path, py::object space_parameters) {
  exp_id = support::real_as_int(exp_id, "exp_id");
  support::require_exact(fit_png_path, &PyUnicode_Type, "fit_png");
  support::require_exact(fit_tbl_path, &PyUnicode_Type, "fit_tbl");
  support::require_exact_or_none(space_parameters, &PyList_Type, "space_parameters");
  self.attr("submit_fitting_result")(self.attr("space_id"), exp_id, fit_png_path, fit_tbl_path,
                                     "space_parameters"_a = space_parameters,
                                     "update_space"_a = false);
}

}  // namespace

// Reads CloudFleet from the module once, as the base class, so the module must have imported it
// already. Rebinding the name later changes which function the overrides call, but not the class's
// inheritance.
void define_notebook_group(py::module_ &m) {
  support::ClassBuilder cls(m, "NotebookGroup", py::make_tuple(m.attr("CloudFleet")));
  cls.doc(
      "A cloud fleet for notebooks: studio links, submission boxes, live progress while "
      "pulling, termination on Ctrl+C, and fitting files.");
  cls.def("__init__", &init,
          "Binds the group and selects the space, then shows the studio quick links and the "
          "space's entities.",
          py::arg("group_name"), py::arg("space_name"), py::arg("space_version") = py::none(),
          py::arg("space_parameters") = py::none(), py::arg("temporary_parameters") = py::none());
  cls.def("submit_exp", &submit_exp,
          "Submits an experiment and shows a success box with its studio link; returns its id.",
          py::arg("exp"), py::arg("space_timestamp") = py::none(),
          py::arg("template_name") = py::none(), py::arg("source") = "SDK",
          py::arg("attachment") = py::none(), py::arg("exp_folder_id") = py::none(),
          py::arg("exp_folder_path") = py::none(), py::arg("priority") = py::none());
  cls.def("fit_png", &fit_png, "The path of the experiment's fitting image.",
          py::arg("exp_detail"));
  cls.def("fit_tbl", &fit_tbl,
          "Creates the experiment's fitting table file, with the user's data when given; "
          "returns its path.",
          py::arg("exp_detail"), py::arg("data") = py::none());
  cls.def("print_space_update", &print_space_update,
          "Prints the parameter changes queued and not yet submitted.");
  cls.def("submit_fit", &submit_fit,
          "Submits the fitting image and table of an experiment without updating the space.",
          py::arg("exp_id"), py::arg("fit_png"), py::arg("fit_tbl"),
          py::arg("space_parameters") = py::none());
  cls.def("pull_result", &pull_result,
          "The result of an experiment, with a live progress box (and plots) while waiting; "
          "Ctrl+C terminates the experiment and returns the result so far.",
          py::arg("exp_id"), py::arg("waiting_for_finished") = true,
          py::arg("update_callback") = py::none(), py::arg("enable_realtime_plot") = false,
          py::arg("select_fields") = py::none());
  cls.finish();
}

}  // namespace solvarin::notebook

namespace py = pybind11;
namespace support = solvarin::support;
namespace notebook = solvarin::notebook;

SOLVARIN_MODULE(notebook_group, m) {
  // The imports come before define_notebook_group, which needs CloudFleet as a module attribute.
  // The other names are put on the module because the C++ code finds them there by name when it
  // runs.
  support::import_names(m, "solvarin_client.group.cloud_fleet", {"CloudFleet"});
  support::import_names(m, "solvarin_client.experiment.experiment", {"Experiment"});
  support::import_names(m, "solvarin_client.experiment.fitter", {"Fitter"});
  support::import_names(m, "solvarin_client.utils.json_tablestore", {"Column"});
  support::import_names(m, "solvarin_client.experiment.result", {"Result"});
  support::import_names(m, "solvarin_client.utils.local", {"get_fit_cache_dir"});
  support::import_names(m, "IPython.display", {"display", "HTML", "clear_output"});
  m.attr("json") = py::module_::import("json");
  m.attr("time") = py::module_::import("time");
  m.attr("fnmatch") = py::module_::import("fnmatch");
  m.attr("np") = py::module_::import("numpy");
  support::def(m, "_match_fields", &notebook::match_fields,
               "The fields to plot (at most three): the listed names the result has, the names "
               "matching a wildcard pattern, or the first ones.",
               py::arg("all_fields"), py::arg("select_fields"));
  // Being registered on the module matters inside C++ as well: show_progress finds this function
  // by name, so removing or renaming the entry breaks plotting during a pull.
  support::def(m, "show_realtime_plot", &notebook::show_realtime_plot,
               "An inline PNG image element of up to three fields of a partial result, or "
               "None.",
               py::arg("result"), py::arg("finished"), py::arg("exp_detail"),
               py::arg("select_fields") = py::none());
  // Also looked up by name, from pull_result. Its keyword names are the ones progress_keywords
  // fills in, so the two have to change together.
  support::def(m, "show_progress", &notebook::show_progress,
               "Replaces the cell output with the experiment's progress box (and the live plot "
               "above it when enabled).",
               py::arg("result"), py::arg("finished"), py::arg("exp_detail"),
               py::arg("device_group_name") = py::none(), py::arg("space_id") = py::none(),
               py::arg("enable_plot") = false, py::arg("select_fields") = py::none());
  notebook::define_notebook_group(m);
}
