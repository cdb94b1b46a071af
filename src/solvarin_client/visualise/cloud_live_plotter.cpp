// The desktop live plotter: one Tk main window (CloudLivePlotter) that follows one experiment
// of a device group. A daemon thread blocks in the fleet's result pull and hands each report
// of it over through a queue; on the Tk thread a 100 ms drain takes the reports into the
// window (its three whole-value fields and the field tree), and a refresh tick shows the
// progress and feeds every open plot window the newest result. Checking a field opens the
// window of its kind.
//
// The pull thread holds nothing of the window: it keeps the fleet, the experiment id and a
// weak reference to the report queue, so a pull that outlives its window drops what it
// brings, and the window's Tk objects are never freed on that thread (see window_release.hpp).
//
// Everything given to Tk is a Python callable; errors surface as Python exceptions, which Tk
// reports through report_callback_exception.
#include "plot_window.hpp"

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
namespace visualise = solvarin::visualise;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.visualise.cloud_live_plotter";
constexpr const char *kXTicks = "_CloudLivePlotter__xticks";
constexpr const char *kYTicks = "_CloudLivePlotter__yticks";
constexpr const char *kOpenPrefix = "[OPEN] ";
// The pull's reports on their way to the window: ("progress", result, finished, exp_detail)
// or ("failed", error). The window holds the queue, the pull thread only a weak reference.
constexpr const char *kPullReports = "_CloudLivePlotter__pull_reports";

py::object name(const char *attr) {
  return support::module_attr(kModule, attr);
}
py::object builtin(const char *attr) {
  return support::module_attr("builtins", attr);
}

bool is_exception(const py::error_already_set &e) {
  return support::matches(e, PyExc_Exception);
}

// print("CloudLivePlotter Error:", e)
void report(const py::error_already_set &e) {
  support::print("CloudLivePlotter Error:", e.value());
}

// traceback.format_exc() while `caught` is the exception being handled.
py::object format_exc(const py::error_already_set &caught) {
  support::HandlingScope scope(caught);
  return name("traceback").attr("format_exc")();
}

void show_error(py::handle text) {
  name("messagebox").attr("showerror")("Error", text);
}

void set_status(py::handle self, py::handle text) {
  self.attr("status_label").attr("config")("text"_a = text);
}

// ---- Arguments ---------------------------------------------------------------------------

struct Arguments {
  py::object exp_id, update_interval, select_keys;
};

// The entry's and the constructor's checks: `exp_id` None or a real number (through int()),
// `update_interval` a real number (through float()), `select_keys` None or exactly a list.
Arguments check_arguments(py::handle exp_id, py::handle update_interval, py::handle select_keys) {
  Arguments out;
  out.exp_id = support::real_as_int_or_none(exp_id, "exp_id");
  if (!support::is_instance(update_interval, support::module_attr("numbers", "Real"))) {
    PyErr_Format(PyExc_TypeError,
                 "Argument 'update_interval' has incorrect type (expected float, got %.200s)",
                 Py_TYPE(update_interval.ptr())->tp_name);
    throw py::error_already_set();
  }
  out.update_interval = py::float_(py::reinterpret_borrow<py::object>(update_interval));
  support::require_exact_or_none(select_keys, &PyList_Type, "select_keys");
  out.select_keys = py::reinterpret_borrow<py::object>(select_keys);
  return out;
}

// ---- Window icon and fonts ---------------------------------------------------------------

// The icons live in the client package's utils/resources folder, two levels above this file.
py::str icon_folder() {
  py::object path = name("os").attr("path");
  py::object here = path.attr("abspath")(name("__file__"));
  return py::str(path.attr("dirname")(path.attr("dirname")(here))) + py::str("/utils/resources/");
}

// The .ico where the platform takes it, else the PNG; a window without icon is no error.
void set_window_icon(py::handle window) {
  const py::str folder = icon_folder();
  try {
    window.attr("iconbitmap")(folder + py::str("/favicon.ico"));
    return;
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
  }
  try {
    py::object image = name("tk").attr("PhotoImage")("file"_a = folder + py::str("/favicon.png"));
    window.attr("tk").attr("call")("wm", "iconphoto", window.attr("_w"), image);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    support::print(py::str("Cannot load window icon: ") + py::str(e.value()));
  }
}

// Fonts with Chinese glyphs for every figure of the process, by platform.
void set_figure_fonts() {
  try {
    const std::string system = py::str(name("platform").attr("system")());
    py::list fonts;
    if (system == "Windows") {
      fonts = py::make_tuple("SimHei", "Microsoft YaHei", "WenQuanYi Zen Hei");
    } else if (system == "Darwin") {
      fonts = py::make_tuple("PingFang SC", "STHeiti", "Hiragino Sans GB", "Apple Color Emoji");
    } else {
      fonts = py::make_tuple("WenQuanYi Micro Hei", "WenQuanYi Zen Hei");
    }
    py::object params = name("rcParams");
    params["font.sans-serif"] = fonts;
    params["axes.unicode_minus"] = false;
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    support::print(py::str("设置中文字体时出错: ") + py::str(e.value()));
    support::print("中文可能显示为方块或问号");
  }
}

// ---- Construction and the window shell ---------------------------------------------------

void build_widgets(py::handle self) {
  py::object tk = name("tk"), ttk = name("ttk");
  py::object pane = tk.attr("PanedWindow")(self, "orient"_a = "horizontal");
  pane.attr("pack")("expand"_a = true, "fill"_a = "both", "padx"_a = 5, "pady"_a = 5);
  self.attr("main_pane") = pane;
  py::object title_frame = tk.attr("Frame")(pane);
  title_frame.attr("pack")("fill"_a = "x", "padx"_a = 5, "pady"_a = py::make_tuple(5, 0));
  tk.attr("Label")(title_frame, "text"_a = "Data Field",
                   "font"_a = py::make_tuple("Arial", 10, "bold"))
      .attr("pack")();
  py::object tree =
      ttk.attr("Treeview")(pane, "columns"_a = py::make_tuple("type"), "show"_a = "tree");
  self.attr("tree") = tree;
  py::object scrollbar =
      ttk.attr("Scrollbar")(tree, "orient"_a = "vertical", "command"_a = tree.attr("yview"));
  tree.attr("configure")("yscrollcommand"_a = scrollbar.attr("set"));
  scrollbar.attr("pack")("side"_a = "right", "fill"_a = "y");
  tree.attr("pack")("expand"_a = true, "fill"_a = "both", "padx"_a = 5, "pady"_a = 5);
  // Bound once: each tag_bind registers a new Tcl command, which Tk keeps until the tree is
  // destroyed, so a binding made at every pull report would pile one up per report.
  tree.attr("tag_bind")("check", "<Button-1>", self.attr("toggle_checkbox"));
  self.attr("checkboxes") = py::dict();
  tk.attr("Frame")(pane).attr("pack")("fill"_a = "x", "padx"_a = 5, "pady"_a = 10);
  py::object status =
      tk.attr("Label")(pane, "text"_a = "Ready", "relief"_a = "sunken", "anchor"_a = "w",
                       "padx"_a = 5, "pady"_a = 5, "font"_a = py::make_tuple("Arial", 9),
                       "bg"_a = "#f0f0f0", "fg"_a = "#333333", "bd"_a = 2, "justify"_a = "left");
  status.attr("pack")("fill"_a = "x", "padx"_a = 5, "pady"_a = 5, "ipady"_a = 2);
  self.attr("status_label") = status;
}

void init(py::object self, py::object cloud_fleet, py::object exp_id, py::object update_interval,
          py::object select_keys) {
  Arguments args = check_arguments(exp_id, update_interval, select_keys);
  name("tk").attr("Tk").attr("__init__")(self);
  self.attr("title")("Solvarin Cloud Experiment Plotter");
  self.attr("geometry")("300x600");
  set_window_icon(self);
  set_figure_fonts();
  self.attr("init_select_keys") = args.select_keys;
  self.attr("already_init_select_keys") = false;
  self.attr("create_menu_bar")();

  self.attr("_cloud_fleet") = cloud_fleet;
  self.attr("update_interval") = args.update_interval;
  self.attr("exp_id") = args.exp_id;
  self.attr("data_queue") = name("queue").attr("Queue")();
  self.attr(kPullReports) = name("queue").attr("SimpleQueue")();
  self.attr("running") = false;
  self.attr("finished") = false;
  self.attr("fetch_thread") = py::none();
  self.attr("exp_obj") = py::none();
  self.attr("sweeps") = py::none();
  self.attr("exp_detail") = py::none();
  self.attr("space_detail") = py::none();
  self.attr("dim0_label") = py::none();
  self.attr("dim1_label") = py::none();
  self.attr("res_obj") = py::none();
  self.attr(kXTicks) = py::list();
  self.attr(kYTicks) = py::list();
  self.attr("after_id") = py::list();
  self.attr("plot_windows") = py::dict();
  // The error that ended the result pull, shown by the next refresh tick.
  self.attr("fetch_error") = py::none();
  build_widgets(self);

  self.attr("lift")();
  self.attr("focus_force")();
  self.attr("attributes")("-topmost", true);
  self.attr("after_id")
      .attr("append")(self.attr("after")(
          100, visualise::ignoring_arguments(kModule, self, "attributes",
                                             py::make_tuple("-topmost", false))));
  if (!args.exp_id.is_none() && !self.attr("cloud_fleet").is_none()) {
    self.attr("start_experiment")();
  }
  self.attr("protocol")("WM_DELETE_WINDOW", self.attr("on_close"));
}

void create_menu_bar(py::object self) {
  py::object menu = name("tk").attr("Menu");
  py::object menubar = menu(self);
  py::object file_menu = menu(menubar, "tearoff"_a = 0);
  file_menu.attr("add_command")("label"_a = "Open Experiment ...",
                                "command"_a = self.attr("show_input_dialog"));
  file_menu.attr("add_separator")();
  file_menu.attr("add_command")("label"_a = "Exit", "command"_a = self.attr("on_close"));
  menubar.attr("add_cascade")("label"_a = "File", "menu"_a = file_menu);
  self.attr("config")("menu"_a = menubar);
}

// A themed entry filling the dialog's width, pre-filled with `text` unless it is None.
py::object dialog_field(py::handle dialog, const char *label, py::handle text) {
  name("tk").attr("Label")(dialog, "text"_a = label, "justify"_a = "left").attr("pack")();
  py::object entry = name("ttk").attr("Entry")(dialog);
  entry.attr("pack")("padx"_a = 10, "fill"_a = "x");
  if (!text.is_none()) entry.attr("insert")(0, text);
  return entry;
}

void show_input_dialog(py::object self) {
  py::object dialog = name("tk").attr("Toplevel")(self);
  dialog.attr("title")("Open Experiment ...");
  dialog.attr("geometry")("300x140");
  dialog.attr("resizable")(false, false);
  set_window_icon(dialog);
  dialog.attr("update_idletasks")();
  const long long screen_width = py::cast<long long>(dialog.attr("winfo_screenwidth")());
  const long long screen_height = py::cast<long long>(dialog.attr("winfo_screenheight")());
  const long long width = py::cast<long long>(dialog.attr("winfo_width")());
  const long long height = py::cast<long long>(dialog.attr("winfo_height")());
  // Floor division, as Python's // gives for negative differences too.
  py::object x = py::int_(screen_width - width).attr("__floordiv__")(2);
  py::object y = py::int_(screen_height - height).attr("__floordiv__")(2);
  dialog.attr("geometry")(py::str("+{}+{}").format(x, y));

  py::object fleet = self.attr("_cloud_fleet");
  py::object group_entry =
      dialog_field(dialog, "Device Group Name:",
                   fleet.is_none() ? py::object(py::none()) : py::object(fleet.attr("group_name")));
  py::object exp_id = self.attr("exp_id");
  py::object exp_id_entry = dialog_field(
      dialog,
      "Experiment ID:", exp_id.is_none() ? py::object(py::none()) : py::object(py::str(exp_id)));
  // The newest dialog's fields on the plotter; each dialog reads its own.
  self.attr("group_entry") = group_entry;
  self.attr("exp_id_entry") = exp_id_entry;
  dialog.attr("group_entry") = group_entry;
  dialog.attr("exp_id_entry") = exp_id_entry;

  py::object buttons = name("tk").attr("Frame")(dialog);
  buttons.attr("pack")("pady"_a = 10);
  py::object open = name("functools").attr("partial")(self.attr("start_from_dialog"), dialog);
  name("ttk")
      .attr("Button")(buttons, "text"_a = "Open", "command"_a = open)
      .attr("pack")("side"_a = "left", "padx"_a = 5);
  exp_id_entry.attr("bind")(
      "<Return>",
      visualise::ignoring_arguments(kModule, self, "start_from_dialog", py::make_tuple(dialog)));
}

void start_from_dialog(py::object /*self*/, py::object dialog) {
  try {
    py::object group_name = dialog.attr("group_entry").attr("get")().attr("strip")();
    py::object exp_id_text = dialog.attr("exp_id_entry").attr("get")().attr("strip")();
    if (py::len(group_name) == 0 || py::len(exp_id_text) == 0) {
      show_error(py::str("Both fields are required"));
      return;
    }
    py::object exp_id;
    try {
      exp_id = builtin("int")(exp_id_text);
    } catch (py::error_already_set &e) {
      if (!support::matches(e, PyExc_ValueError)) throw;
      show_error(py::str("Experiment ID must be a number"));
      return;
    }
    dialog.attr("destroy")();
    py::object fleet = name("CloudFleet")(group_name);
    name("run_cloud_live_plotter")(fleet, exp_id);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    py::object trace = format_exc(e);
    show_error(py::str("Failed to start experiment: {}\n{}").format(e.value(), trace));
  }
}

void stop_experiment(py::object self) {
  if (!support::truth(self.attr("running"))) return;
  py::object thread = self.attr("fetch_thread");
  if (!thread.is_none() && support::truth(thread.attr("is_alive")())) {
    self.attr("cloud_fleet").attr("terminate_exp")(self.attr("exp_id"));
  }
  self.attr("running") = false;
  self.attr("finished") = true;
  set_status(self, py::str("Experiment stopped"));
}

// ---- The pull and its hand-over -----------------------------------------------------------

void check_detail(py::handle exp_detail) {
  if (!PyDict_Check(exp_detail.ptr())) {
    PyErr_Format(PyExc_TypeError,
                 "Argument 'exp_detail' has incorrect type (expected dict, got %.200s)",
                 Py_TYPE(exp_detail.ptr())->tp_name);
    throw py::error_already_set();
  }
}

// Puts `report` on the queue behind `reports` while the window still holds it; dropped once
// the window has closed.
void hand_over(py::handle reports, py::object report) {
  py::object queue = reports();
  if (!queue.is_none()) queue.attr("put")(report);
}

// One blocking pull of experiment `exp_id`, its reports handed over through `reports` (a
// weak reference to the window's report queue). A detail that is no dict is refused into
// the pull; a failing pull hands its error over for the refresh tick to show, then leaves
// with it (the default report of thread errors prints it).
void pull(py::object fleet, py::object exp_id, py::object reports) {
  py::object progress = support::make_function(
      {"data_callback", "CloudLivePlotter.fetch_data.<locals>.data_callback", kModule},
      [reports](py::object result, py::object finished, py::object exp_detail) {
        check_detail(exp_detail);
        hand_over(reports, py::make_tuple("progress", result, finished, exp_detail));
      },
      py::arg("result"), py::arg("finished"), py::arg("exp_detail"));
  try {
    fleet.attr("pull_result")(exp_id, "update_callback"_a = progress);
  } catch (py::error_already_set &e) {
    if (is_exception(e)) hand_over(reports, py::make_tuple("failed", e.value()));
    throw;
  }
}

py::object pull_reports_ref(py::handle self) {
  return support::steal(PyWeakref_NewRef(py::object(self.attr(kPullReports)).ptr(), nullptr));
}

// The pull thread's body, run on the calling thread.
void fetch_data(py::object self) {
  pull(self.attr("cloud_fleet"), self.attr("exp_id"), pull_reports_ref(self));
}

// The progress callback: whole-value replacements, then the field listing for the tree. The
// drain calls it on the Tk thread with each report of the pull.
void data_callback(py::object self, py::object result, py::object finished, py::object exp_detail) {
  check_detail(exp_detail);
  self.attr("finished") = support::truth(finished);
  self.attr("res_obj") = result;
  self.attr("exp_detail") = exp_detail;
  if (!result.is_none()) {
    self.attr("data_queue")
        .attr("put")(py::make_tuple("update_tree", result.attr("keys")("hierarchy"_a = true)));
  }
}

// Hands every item pending on `queue` to `handle`, each under its own guard (an error is
// printed and the next item taken).
template <typename F>
void drain(py::handle queue, F &&handle) {
  py::object empty = name("queue").attr("Empty");
  while (true) {
    py::object item;
    try {
      item = queue.attr("get_nowait")();
    } catch (py::error_already_set &e) {
      if (!support::matches(e, empty)) throw;
      return;
    }
    try {
      handle(item);
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      report(e);
    }
  }
}

// One report of the pull, taken into the window.
void take_pull_report(py::handle self, py::handle item) {
  if (py::object(item[py::int_(0)]).equal(py::str("failed"))) {
    self.attr("fetch_error") = item[py::int_(1)];
    return;
  }
  self.attr("data_callback")("result"_a = item[py::int_(1)], "finished"_a = item[py::int_(2)],
                             "exp_detail"_a = item[py::int_(3)]);
}

void handle_message(py::handle self, py::handle message) {
  py::tuple pair = builtin("tuple")(message);
  if (pair.size() != 2) {
    support::raise(PyExc_ValueError, pair.size() > 2
                                         ? std::string("too many values to unpack (expected 2)")
                                         : "not enough values to unpack (expected 2, got " +
                                               std::to_string(pair.size()) + ")");
  }
  if (py::object(pair[0]).equal(py::str("update_tree"))) self.attr("fill_tree_selector")(pair[1]);
}

// The pull's reports, then every pending message, each under its own guard; the drain
// always re-arms.
void process_queue(py::object self) {
  py::object reports = support::getattr_or(self, kPullReports, py::none());
  if (!reports.is_none()) drain(reports, [&](py::handle item) { take_pull_report(self, item); });
  drain(self.attr("data_queue"), [&](py::handle message) { handle_message(self, message); });
  self.attr("after_id").attr("append")(self.attr("after")(100, self.attr("process_queue")));
}

// ---- Field tree and plot windows ------------------------------------------------------------

void fill_tree_selector(py::object self, py::object categories) {
  py::object tree = self.attr("tree");
  py::object checkboxes = self.attr("checkboxes");
  for (auto item : categories.attr("items")()) {
    py::object category = item[py::int_(0)];
    if (!support::truth(tree.attr("exists")(category))) {
      tree.attr("insert")("", "end", "text"_a = category, "iid"_a = category, "open"_a = true);
    }
    for (py::handle field : item[py::int_(1)]) {
      py::object key = category + py::str("/") + py::reinterpret_borrow<py::object>(field);
      if (support::truth(tree.attr("exists")(key))) continue;
      py::object row = tree.attr("insert")(category, "end", "text"_a = field, "iid"_a = key);
      if (!support::contains(checkboxes, row)) {
        checkboxes[row] = py::make_tuple(
            category, field, name("tk").attr("BooleanVar")("master"_a = self, "value"_a = false));
      }
      tree.attr("item")(row, "tags"_a = py::make_tuple("check"));
    }
  }
  if (!support::truth(self.attr("already_init_select_keys"))) {
    self.attr("already_init_select_keys") = true;
    py::object keys = self.attr("init_select_keys");
    if (!keys.is_none()) {
      for (py::handle key : keys) self.attr("select_key")(key);
    }
  }
}

void toggle_checkbox(py::object self, py::object event) {
  self.attr("select_key")(self.attr("tree").attr("identify_row")(event.attr("y")));
}

// The key of a field's category window: its text before the first "/".
py::object father_title(py::handle key) {
  return py::str(key).attr("split")("/")[py::int_(0)];
}

void select_key(py::object self, py::object item) {
  py::object checkboxes = self.attr("checkboxes");
  if (!support::contains(checkboxes, item)) return;
  py::object checked = checkboxes[item][py::int_(2)];
  py::object windows = self.attr("plot_windows");
  if (!support::truth(checked.attr("get")())) {
    // Checked only when a window shows the field afterwards: its own, or its category's
    // scalar window made or extended by this call.
    py::object father = father_title(item);
    py::object category_window = windows.attr("get")(father);
    const size_t category_keys =
        category_window.is_none() ? 0 : py::len(category_window.attr("keys"));
    self.attr("open_plot_window")(item);
    py::object now_window = windows.attr("get")(father);
    const bool opened =
        support::contains(windows, item) ||
        (!now_window.is_none() &&
         (!now_window.is(category_window) || py::len(now_window.attr("keys")) > category_keys));
    if (opened) checked.attr("set")(true);
  } else {
    if (support::contains(windows, item)) {
      windows[item].attr("destroy")();
      windows.attr("__delitem__")(item);
    }
    checked.attr("set")(false);
  }
  self.attr("update_checkbox_icons")();
}

py::str get_data_type(py::object self, py::object key) {
  py::object data = self.attr("res_obj")[key].attr("reshape")();
  py::object sweeps = self.attr("sweeps");
  const py::ssize_t rows = py::len(sweeps[py::int_(1)]);
  const py::ssize_t columns = py::len(sweeps[py::int_(0)]);
  if (rows > 0 && columns > 0) return py::str("2d_sweep");
  if (rows != 0 || columns == 0) return py::str("scalar");
  py::object np = name("np");
  // Complex when some imaginary part is not zero; NaN counts as not zero.
  const bool is_complex = support::truth(np.attr("any")(np.attr("imag")(data).attr("__ne__")(0)));
  const long ndim = py::cast<long>(data.attr("ndim"));
  if (is_complex && ndim == 1) return py::str("1d_complex");
  if (!is_complex && ndim == 1) return py::str("1d_normal");
  if (is_complex && ndim == 2) return py::str("1d_full_iq");
  return py::str("unknown");
}

void open_plot_window(py::object self, py::object key) {
  py::object windows = self.attr("plot_windows");
  if (support::contains(windows, key)) return;
  const std::string type = py::str(self.attr("get_data_type")(key));
  py::object title = py::str("Plot: ") + key + py::str(" - Exp ") + py::str(self.attr("exp_id"));
  py::object fleet = self.attr("cloud_fleet");
  py::object exp_obj = self.attr("exp_obj"), exp_id = self.attr("exp_id");
  py::object detail = self.attr("exp_detail"), sweeps = self.attr("sweeps");
  py::object dim0 = self.attr("dim0_label"), dim1 = self.attr("dim1_label");
  py::object xticks = self.attr(kXTicks), yticks = self.attr(kYTicks);
  py::list keys;
  keys.append(key);
  py::object store_key = key;
  if (type == "1d_normal") {
    windows[key] = name("Plot1DRealWindow")(
        self, title, fleet, exp_obj, exp_id, detail, sweeps, self.attr("res_obj"), keys,
        "dim0_label"_a = dim0, "dim1_label"_a = dim1, "x_ticks"_a = xticks, "y_ticks"_a = yticks);
  } else if (type == "1d_full_iq") {
    windows[key] = name("IQTracePlotWindow")(
        self, title, fleet, exp_id, detail, sweeps, self.attr("res_obj"), keys,
        "dim0_label"_a = dim0, "dim1_label"_a = dim1, "x_ticks"_a = xticks, "y_ticks"_a = yticks);
  } else if (type == "2d_sweep") {
    // The map's columns are sweep dimension 0, which the plotter keeps as its y label and
    // ticks; each axis gets the label and range of the dimension it shows.
    windows[key] = name("Plot2DWindow")(
        self, title, fleet, exp_obj, exp_id, detail, sweeps, self.attr("res_obj"), keys,
        "x_label"_a = dim1, "y_label"_a = dim0, "x_ticks"_a = yticks, "y_ticks"_a = xticks);
  } else if (type == "scalar") {
    store_key = father_title(key);
    if (support::contains(windows, store_key)) {
      windows[store_key].attr("keys").attr("append")(key);
      return;
    }
    py::list category;
    category.append(store_key);
    windows[store_key] = name("PlotScalarWindow")(
        self, title, fleet, exp_obj, exp_id, detail, sweeps, self.attr("res_obj"), category,
        "x_label"_a = dim0, "y_label"_a = dim1, "x_ticks"_a = xticks, "y_ticks"_a = yticks);
  } else {
    show_error(py::str("Cannot plot {} with type {}.").format(key, type));
    return;
  }
  windows[store_key].attr("protocol")(
      "WM_DELETE_WINDOW",
      name("functools").attr("partial")(self.attr("close_plot_window"), store_key));
}

void close_plot_window(py::object self, py::object key) {
  py::object windows = self.attr("plot_windows");
  if (support::contains(windows, key)) {
    windows[key].attr("destroy")();
    windows.attr("__delitem__")(key);
  }
  py::object checkboxes = self.attr("checkboxes");
  if (support::contains(checkboxes, key)) {
    checkboxes[key][py::int_(2)].attr("set")(false);
    self.attr("update_checkbox_icons")();
    return;
  }
  // A category's scalar window: its fields lose their checks, unless a window of their own
  // still shows them.
  bool cleared = false;
  for (auto entry : checkboxes.attr("items")()) {
    py::object item = entry[py::int_(0)];
    py::object checked = entry[py::int_(1)][py::int_(2)];
    if (!father_title(item).equal(key) || support::contains(windows, item)) continue;
    if (!support::truth(checked.attr("get")())) continue;
    checked.attr("set")(false);
    cleared = true;
  }
  if (cleared) self.attr("update_checkbox_icons")();
}

void update_checkbox_icons(py::object self) {
  py::object tree = self.attr("tree");
  const py::str prefix(kOpenPrefix);
  for (auto entry : self.attr("checkboxes").attr("items")()) {
    py::object item = entry[py::int_(0)];
    const bool checked = support::truth(entry[py::int_(1)][py::int_(2)].attr("get")());
    py::str text = py::str(tree.attr("item")(item, "text"));
    if (support::truth(text.attr("startswith")(prefix))) text = text.attr("removeprefix")(prefix);
    tree.attr("item")(item, "text"_a = checked ? prefix + text : text);
  }
}

// ---- Refresh tick and experiment start ---------------------------------------------------

py::str error_text(py::handle self, py::handle error) {
  py::object fleet = self.attr("cloud_fleet");
  return py::str("Experiment {} - Error\nError: {}\nGroup: {}\nSpace: {}")
      .format(self.attr("exp_id"), error, fleet.attr("group_name"), fleet.attr("space_name"));
}

// The status line and window title; the finished (or failed) experiment stops the ticks.
void show_progress(py::handle self) {
  if (!self.attr("fetch_error").is_none()) {
    set_status(self, error_text(self, self.attr("fetch_error")));
    self.attr("running") = false;
    return;
  }
  py::object result = self.attr("res_obj");
  if (result.is_none()) return;
  const long long end = py::cast<long long>(result.attr("item_id_end"));
  py::str progress("Waiting to start");
  double percent = 0;
  if (end >= 0) {
    py::object total = result.attr("total_sweep_steps");
    const double steps = py::cast<double>(total);
    if (steps == 0) support::raise(PyExc_ZeroDivisionError, "division by zero");
    progress = py::str("{}/{}").format(end + 1, total);
    percent = static_cast<double>(end + 1) / steps * 100;
  }
  py::object fleet = self.attr("cloud_fleet");
  py::object head =
      py::str("Exp {}: {}").format(self.attr("exp_id"), self.attr("exp_obj").attr("title"));
  py::object tail =
      py::str("Group: {}\nSpace: {}").format(fleet.attr("group_name"), fleet.attr("space_name"));
  if (!support::truth(self.attr("finished"))) {
    set_status(self,
               py::str("{}\nProgress: {} ({:.1f}%)\n{}").format(head, progress, percent, tail));
  } else {
    set_status(self,
               py::str("{}\nStatus: {}\n{}").format(head, self.attr("exp_detail")["status"], tail));
    self.attr("running") = false;
  }
  self.attr("title")(py::str("Experiment ") + py::str(self.attr("exp_id")) + py::str("::") +
                     progress + py::str("::") + self.attr("exp_detail")["title"]);
}

// One refresh: each step and each window under its own guard, so one failure neither
// starves the other windows nor ends the ticks.
void update_plot(py::object self) {
  if (!support::truth(self.attr("running"))) return;
  auto guarded = [&](auto &&step) {
    try {
      step();
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      set_status(self, error_text(self, e.value()));
      report(e);
    }
  };
  guarded([&] { show_progress(self); });
  py::list windows = self.attr("plot_windows").attr("items")();
  for (py::handle entry : windows) {
    py::object window = entry[py::int_(1)];
    guarded([&] {
      if (!support::truth(window.attr("winfo_exists")())) return;
      window.attr("res_obj") = self.attr("res_obj");
      window.attr("redraw")();
    });
  }
  if (support::truth(self.attr("running"))) {
    const double interval = py::cast<double>(self.attr("update_interval"));
    py::object delay = py::int_(py::float_(interval * 1000));
    self.attr("after_id").attr("append")(self.attr("after")(delay, self.attr("update_plot")));
  }
}

// The smallest and largest value of every entry of a dimension; a dimension-related entry
// gives the extremes of each of its value sequences.
py::tuple range_over(py::handle entries) {
  py::object min = builtin("min"), max = builtin("max");
  py::object low = py::none(), high = py::none();
  auto take = [&](py::handle values) {
    py::object a = min(values), b = max(values);
    low = low.is_none() ? a : min(low, a);
    high = high.is_none() ? b : max(high, b);
  };
  for (py::handle entry : entries) {
    py::object dim = entry["dim"];
    if (PyList_Check(dim.ptr()) || PyTuple_Check(dim.ptr())) {
      for (py::handle values : entry["value"]) take(values);
    } else {
      take(entry["value"]);
    }
  }
  return py::make_tuple(low, high);
}

py::tuple first_range(py::handle entries) {
  py::object values = entries[py::int_(0)]["value"];
  return py::make_tuple(builtin("min")(values), builtin("max")(values));
}

bool has_dim_related_entry(py::handle sweeps) {
  for (auto item : sweeps.attr("items")()) {
    for (py::handle entry : item[py::int_(1)]) {
      py::object dim = entry["dim"];
      if (PyList_Check(dim.ptr()) || PyTuple_Check(dim.ptr())) return true;
    }
  }
  return false;
}

// Labels and ticks of the plots' axes: x shows dimension 0 of a 1-D sweep, dimension 1 of a
// 2-D one (then y shows dimension 0).
void derive_axes(py::handle self, py::handle exp_obj, py::handle sweeps) {
  py::object columns = sweeps[py::int_(0)], rows = sweeps[py::int_(1)];
  if (py::len(rows) > 0 && py::len(columns) > 0) {
    if (has_dim_related_entry(sweeps)) {
      self.attr(kXTicks) = range_over(rows);
      self.attr(kYTicks) = range_over(columns);
    } else {
      self.attr(kXTicks) = first_range(rows);
      self.attr(kYTicks) = first_range(columns);
    }
    self.attr("dim0_label") = visualise::sweep_entry_label(exp_obj, rows[py::int_(0)]);
    self.attr("dim1_label") = visualise::sweep_entry_label(exp_obj, columns[py::int_(0)]);
  } else if (py::len(rows) == 0 && py::len(columns) > 0) {
    self.attr(kXTicks) = columns[py::int_(0)]["value"];
    self.attr("dim0_label") = visualise::sweep_entry_label(exp_obj, columns[py::int_(0)]);
  }
}

void start_experiment(py::object self) {
  try {
    self.attr("dim0_label") = py::none();
    self.attr("dim1_label") = py::none();
    py::object fleet = self.attr("cloud_fleet");
    py::tuple detail = builtin("tuple")(fleet.attr("get_experiment_detail")(self.attr("exp_id")));
    if (detail.size() != 3) {
      support::raise(PyExc_ValueError, detail.size() > 3
                                           ? std::string("too many values to unpack (expected 3)")
                                           : "not enough values to unpack (expected 3, got " +
                                                 std::to_string(detail.size()) + ")");
    }
    self.attr("exp_obj") = detail[0];
    self.attr("exp_detail") = detail[1];
    self.attr("space_detail") = detail[2];
    py::object exp_obj = detail[0];
    exp_obj.attr("compile_scripts")();
    py::object sweeps = exp_obj.attr("compiled_sweep_dict");
    self.attr("sweeps") = sweeps;
    if (py::len(sweeps[py::int_(2)]) != 0) {
      support::raise(PyExc_RuntimeError,
                     name("lang").attr("msg")("realtime_plotter_two_more_dims"));
    }
    derive_axes(self, exp_obj, sweeps);
    self.attr("after_id").attr("append")(self.attr("after")(100, self.attr("process_queue")));
    self.attr("running") = true;
    self.attr("finished") = false;
    // The thread's body holds what the pull needs, never the window.
    py::object reports = pull_reports_ref(self);
    py::object body = support::make_function(
        {"fetch_data", "CloudLivePlotter.start_experiment.<locals>.fetch_data", kModule},
        [fleet, exp_id = self.attr("exp_id"), reports] { pull(fleet, exp_id, reports); });
    py::object thread = name("threading").attr("Thread")(
        "target"_a = support::thread_target(body), "daemon"_a = true);
    self.attr("fetch_thread") = thread;
    thread.attr("start")();
    set_status(self, py::str("Starting..."));
    self.attr("fig_title") =
        py::str("Exp {}: {}\n(Group: {}, Space: {}, {})")
            .format(self.attr("exp_id"), exp_obj.attr("title"), fleet.attr("group_name"),
                    fleet.attr("space_name"), name("time").attr("strftime")("%Y-%m-%d %H:%M:%S"));
    self.attr("update_plot")();
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    py::object trace = format_exc(e);
    show_error(py::str("Failed to start experiment: {}\n{}").format(e.value(), trace));
    set_status(self, py::str("Error: {}").format(e.value()));
  }
}

// A step of a closing whose failure is ignored.
template <typename F>
void quietly(F &&step) {
  try {
    step();
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
  }
}

// What every closing of the plotter lets go of before its window goes: the timers, the
// plot windows (each destroyed, then forgotten), the check boxes (cleared, then forgotten)
// and the pull's report queue, so that a pull going on drops what it brings.
void release_followers(py::handle self) {
  self.attr("running") = false;
  for (py::handle id : self.attr("after_id")) quietly([&] { self.attr("after_cancel")(id); });
  py::object windows = self.attr("plot_windows");
  py::list open = support::copy_list(windows.attr("items")());  // a snapshot
  for (py::handle entry : open) {
    quietly([&] { entry[py::int_(1)].attr("destroy")(); });
    windows.attr("__delitem__")(entry[py::int_(0)]);
  }
  py::object checkboxes = self.attr("checkboxes");
  for (py::handle triple : checkboxes.attr("values")())
    quietly([&] { triple[py::int_(2)].attr("set")(false); });
  checkboxes.attr("clear")();
  support::instance_dict(self).attr("pop")(kPullReports, py::none());
}

// Tk's destroy of the main window after the closing steps; the window then lets go of its
// parts, and they are collected on this thread (window_release.hpp).
void destroy(py::object self) {
  visualise::closing([&] {
    release_followers(self);
    try {
      name("tk").attr("Tk").attr("destroy")(self);
    } catch (py::error_already_set &) {
      visualise::drop_window_parts(self);
      throw;
    }
    visualise::drop_window_parts(self);
  });
}

void on_close(py::object self) {
  visualise::closing([&] {
    release_followers(self);
    quietly([&] {
      self.attr("quit")();
      self.attr("destroy")();
    });
  });
}

py::object run(py::object self) {
  self.attr("mainloop")();
  return self.attr("res_obj");
}

py::object run_cloud_live_plotter(py::object cloud_fleet, py::object exp_id,
                                  py::object update_interval, py::object select_keys) {
  Arguments args = check_arguments(exp_id, update_interval, select_keys);
  try {
    py::object plotter =
        name("CloudLivePlotter")(cloud_fleet, args.exp_id, args.update_interval, args.select_keys);
    return plotter.attr("run")();
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    py::object trace = format_exc(e);
    support::print(py::str("CloudLivePlotter: {}\n{}").format(e.value(), trace));
    return py::none();
  }
}

}  // namespace

SOLVARIN_MODULE(cloud_live_plotter, m) {
  m.attr("tk") = py::module_::import("tkinter");
  m.attr("ttk") = py::module_::import("tkinter.ttk");
  m.attr("messagebox") = py::module_::import("tkinter.messagebox");
  support::import_names(m, "tkinter", {"PhotoImage"});
  support::import_names(m, "matplotlib", {"rcParams"});
  m.attr("np") = py::module_::import("numpy");
  for (const char *module :
       {"os", "gc", "time", "queue", "platform", "threading", "traceback", "functools"}) {
    m.attr(module) = py::module_::import(module);
  }
  support::import_names(m, "solvarin_client.group.cloud_fleet", {"CloudFleet"});
  support::import_names(m, "solvarin_client.experiment.result", {"Result"});
  support::import_names(m, "solvarin_client.languages", {"lang"});
  support::import_names(m, "solvarin_client.visualise.cloud_live_plotter_utils.trace_plot_window",
                        {"Plot1DRealWindow"});
  support::import_names(m, "solvarin_client.visualise.cloud_live_plotter_utils.iq_trace_plot",
                        {"IQTracePlotWindow"});
  support::import_names(m, "solvarin_client.visualise.cloud_live_plotter_utils.map_plot_window",
                        {"Plot2DWindow"});
  support::import_names(m, "solvarin_client.visualise.cloud_live_plotter_utils.scalar_plot_window",
                        {"PlotScalarWindow"});

  py::object tk_root = py::module_::import("tkinter").attr("Tk");
  support::ClassBuilder cls(m, "CloudLivePlotter", py::make_tuple(tk_root));
  cls.doc("Desktop window that follows one experiment and plots its result as it arrives.")
      .def("__init__", &init, "Builds the main window; with a fleet and an id it starts following.",
           py::arg("cloud_fleet") = py::none(), py::arg("exp_id") = py::none(),
           py::arg("update_interval") = 1.0, py::arg("select_keys") = py::none())
      .def("create_menu_bar", &create_menu_bar, "Builds the File menu.")
      .def("show_input_dialog", &show_input_dialog, "Opens the \"Open Experiment ...\" dialog.")
      .def("start_from_dialog", &start_from_dialog,
           "Starts a plotter for the dialog's group and id.", py::arg("dialog"))
      .def("stop_experiment", &stop_experiment, "Terminates the followed experiment.")
      .def_property(
          "cloud_fleet", [](py::object self) -> py::object { return self.attr("_cloud_fleet"); },
          [](py::object self, py::object value) { self.attr("_cloud_fleet") = value; },
          "The device group whose experiment is followed.")
      .def("fetch_data", &fetch_data, "Pulls the result (the pull thread's body).")
      .def("data_callback", &data_callback, "Takes one progress report of the pull.",
           py::arg("result"), py::arg("finished"), py::arg("exp_detail"))
      .def("process_queue", &process_queue, "Drains the pull's messages into the field tree.")
      .def("fill_tree_selector", &fill_tree_selector, "Adds new fields to the tree.",
           py::arg("categories"))
      .def("toggle_checkbox", &toggle_checkbox, "Toggles the clicked field.", py::arg("event"))
      .def("select_key", &select_key, "Opens or closes the plot window of one field.",
           py::arg("item"))
      .def("get_data_type", &get_data_type, "The plotting type of one field.", py::arg("key"))
      .def("open_plot_window", &open_plot_window, "Opens the window that fits the field.",
           py::arg("key"))
      .def("close_plot_window", &close_plot_window, "Closes the window stored under `key`.",
           py::arg("key"))
      .def("update_checkbox_icons", &update_checkbox_icons, "Marks the rows of checked fields.")
      .def("update_plot", &update_plot, "One refresh of the status and the open plot windows.")
      .def("start_experiment", &start_experiment, "Starts following the experiment.")
      .def("on_close", &on_close, "Closes the main window and its plot windows.")
      .def("run", &run, "Runs the window until it is closed; returns the latest result.")
      .def("destroy", &destroy,
           "Destroys the main window and its plot windows and lets go of their Tk objects on "
           "this thread.");
  py::object plotter = cls.finish();
  py::object typing = py::module_::import("typing");
  py::dict annotations;
  annotations["cloud_fleet"] = m.attr("CloudFleet");
  annotations["exp_id"] = builtin("int");
  annotations["update_interval"] = builtin("float");
  annotations["select_keys"] = typing.attr("List")[builtin("str")];
  plotter.attr("__dict__")["__init__"].attr("__annotations__") = annotations;

  py::object entry =
      support::def(m, "run_cloud_live_plotter", &run_cloud_live_plotter,
                   "Opens the live plotter for experiment `exp_id` of `cloud_fleet` and runs it "
                   "until its window "
                   "closes; returns the latest result.",
                   py::arg("cloud_fleet") = py::none(), py::arg("exp_id") = py::none(),
                   py::arg("update_interval") = 1.0, py::arg("select_keys") = py::none());
  entry.attr("__annotations__") = annotations;
}
