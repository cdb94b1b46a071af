// The fit inspector: one Tk main window (held by FitInspector, a plain class) with two tabs,
// the fitting image (zoom, fit-to-window, pan) and the fitting table file (a JSONDatatable:
// browse, add, edit and delete rows; new, open and save the file). Given a fitter, the window
// first runs the fit on a daemon worker behind a modal loading screen; the worker touches no
// widget, holds nothing of the window and hands its outcome back through a queue that the UI
// thread polls.
//
// Everything given to Tk is a Python callable; errors of event handlers surface as Python
// exceptions, which Tk reports through report_callback_exception.
#include <solvarin/support.hpp>

#include <optional>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.visualise.fit_inspector";
// What the last rendition was made from: display_image resamples only when these change.
constexpr const char *kRenderedImage = "_FitInspector__rendered_image";
constexpr const char *kRenderedScale = "_FitInspector__rendered_scale";
// The worker's hand-back: ("done", table_file, plot_file) or ("error", text).
constexpr const char *kHandback = "_FitInspector__handback";
// The pause between two looks at the worker's queue, and also the delay before fit_to_window tries
// again on a canvas without a size.
constexpr int kPollMs = 100;

// Looks `attr` up on the Python module itself. Each name used this way has to be put there by the
// SOLVARIN_MODULE block at the end, so a new library needs an entry in both places.
py::object name(const char *attr) {
  return support::module_attr(kModule, attr);
}

// KeyboardInterrupt and SystemExit do not derive from Exception. The handlers in this file test
// with this and rethrow what fails the test, so those two are not swallowed by an error box.
bool is_exception(const py::error_already_set &e) {
  return support::matches(e, PyExc_Exception);
}

// tkinter.messagebox.<kind>(title, text), read at call time.
py::object message_box(const char *kind, py::handle title, py::handle text) {
  return name("messagebox").attr(kind)(title, text);
}

void show_error(py::handle text) {
  message_box("showerror", py::str("Error"), text);
}

void show_warning(const char *text) {
  message_box("showwarning", py::str("Warning"), py::str(text));
}

// prefix + str(e)
py::str prefixed(const char *prefix, const py::error_already_set &e) {
  return py::str(prefix) + py::str(e.value());
}

// traceback.format_exc() while `caught` is the exception being handled.
py::object format_exc(const py::error_already_set &caught) {
  // traceback.format_exc reads the exception Python is handling at the moment. Catching it in C++
  // takes it out of that place, so the scope puts it back for the duration of the call.
  support::HandlingScope scope(caught);
  return name("traceback").attr("format_exc")();
}

// Looks only in the instance's own dictionary, so an attribute defined on the class does not count
// as set.
bool has_own(py::handle self, const char *attr) {
  return support::contains(support::instance_dict(self), py::str(attr));
}

// A Tk callback that ignores whatever Tk passes and runs `body`.
py::object callback(const char *label, std::function<void()> body) {
  // Whatever `body` captured lives as long as Python holds this function; a callback that captured
  // the inspector keeps it alive.
  return support::make_function({label, label, kModule},
                                [body = std::move(body)](py::args, py::kwargs) -> py::object {
                                  body();
                                  return py::none();
                                });
}

// ---- Construction, main menu, status, event loop -----------------------------------------

// The table-tab and image-tab commands of a menu: a tab that was never built (after a failed
// fitting run) is built empty first, so the command finds its widgets.
py::object table_command(py::handle self, const char *method) {
  // The handle owns nothing, while the menu entry outlives this call, so the closure takes a
  // reference of its own. `method` is kept as a bare pointer and must be a string literal.
  py::object owner = py::reinterpret_borrow<py::object>(self);
  return callback(method, [owner, method] {
    // setup_database_viewer creates `db_main_frame`, which makes it the mark of a built table tab.
    // The check runs at click time, so a tab built after the menu is noticed and not built twice.
    if (!has_own(owner, "db_main_frame")) owner.attr("setup_database_viewer")(py::none());
    owner.attr(method)();
  });
}

py::object image_command(py::handle self, const char *method) {
  py::object owner = py::reinterpret_borrow<py::object>(self);
  return callback(method, [owner, method] {
    // `img_main_frame` plays the same part for the image tab.
    if (!has_own(owner, "img_main_frame")) owner.attr("setup_image_editor")(py::none());
    owner.attr(method)();
  });
}

void add_commands(py::handle menu, py::handle self, std::initializer_list<const char *> labels,
                  std::initializer_list<const char *> methods) {
  // Labels and methods are paired by position and the iterator is not compared with its end, so
  // `methods` needs at least as many entries as `labels`.
  auto method = methods.begin();
  for (const char *label : labels) {
    menu.attr("add_command")("label"_a = label, "command"_a = table_command(self, *method++));
  }
}

// Creates the Tk root, stores the inputs and builds the window. Without a fitter both tabs are
// filled here from the given files; with one they stay empty until finish_loading receives the
// files of the fit.
void init(py::object self, py::object json_filename, py::object img_filename, py::object fitter,
          py::object exp_id, py::object exp, py::object result, py::kwargs kwargs) {
  py::object root = name("tk").attr("Tk")();
  self.attr("root") = root;
  root.attr("title")("Fitting Result Viewer");
  root.attr("geometry")("1200x800");
  self.attr("fitter") = fitter;
  self.attr("exp_id") = exp_id;
  self.attr("result") = result;
  self.attr("exp") = exp;
  self.attr("kwargs") = py::dict(kwargs);
  self.attr("img_filename") = img_filename;
  self.attr("json_filename") = json_filename;
  // No picture yet: the drawing, zoom and status methods return at once while `image` is None.
  self.attr("image") = py::none();
  self.attr("tk_image") = py::none();
  self.attr("image_scale") = 1.0;
  // A list and not a tuple, because zoom_image and do_pan write its two entries in place.
  self.attr("image_position") = py::list(py::make_tuple(0, 0));
  self.attr("drag_start") = py::none();
  // With a fitter this already starts the worker, which reads `fitter`, `exp_id`, `exp`, `result`
  // and `kwargs`, so those assignments must stand above it.
  self.attr("initialize_viewer")();
  if (fitter.is_none()) {
    self.attr("setup_image_editor")(self.attr("img_filename"));
    self.attr("setup_database_viewer")(self.attr("json_filename"));
  }
}

void initialize_viewer(py::object self) {
  // The menu comes first and works before the tabs are filled, since its commands build a missing
  // tab on demand.
  self.attr("create_main_menu")();
  py::object ttk = name("ttk");
  py::object tabs = ttk.attr("Notebook")(self.attr("root"));
  self.attr("tab_control") = tabs;
  py::object img_tab = ttk.attr("Frame")(tabs);
  self.attr("img_tab") = img_tab;
  tabs.attr("add")(img_tab, "text"_a = "Fitting Image");
  py::object db_tab = ttk.attr("Frame")(tabs);
  self.attr("db_tab") = db_tab;
  tabs.attr("add")(db_tab, "text"_a = "Fitting Data Viewer");
  tabs.attr("pack")("expand"_a = 1, "fill"_a = "both");
  if (!self.attr("fitter").is_none()) {
    // The loading screen has to exist before the run starts: finish_loading and show_fitting_error
    // both destroy `loading_window`.
    self.attr("show_loading_screen")();
    self.attr("start_fitting_process")();
  }
}

// The File and Edit menus on `parent`: the main window's carries "Open Image" between two
// separators; the table menu has only the separator before "Exit".
void install_menus(py::handle self, py::handle parent, bool with_image) {
  py::object tk = name("tk");
  py::object bar = tk.attr("Menu")(parent);
  py::object file = tk.attr("Menu")(bar, "tearoff"_a = 0);
  add_commands(file, self, {"New Database", "Open Database", "Save Database"},
               {"new_database", "open_database", "save_database"});
  file.attr("add_separator")();
  if (with_image) {
    file.attr("add_command")("label"_a = "Open Image",
                             "command"_a = image_command(self, "open_image"));
    file.attr("add_separator")();
  }
  // `quit` only ends the event loop; the widgets stay until `run` destroys the root.
  file.attr("add_command")("label"_a = "Exit", "command"_a = self.attr("root").attr("quit"));
  bar.attr("add_cascade")("label"_a = "File", "menu"_a = file);
  py::object edit = tk.attr("Menu")(bar, "tearoff"_a = 0);
  add_commands(edit, self, {"Add Row", "Edit Row", "Delete Row"},
               {"add_row", "edit_row", "delete_row"});
  bar.attr("add_cascade")("label"_a = "Edit", "menu"_a = edit);
  parent.attr("config")("menu"_a = bar);
}

void create_main_menu(py::object self) {
  install_menus(self, self.attr("root"), true);
}

void create_db_menu(py::object self, py::object parent) {
  install_menus(self, parent, false);
}

void update_status(py::object self) {
  py::object image = self.attr("image");
  if (image.is_none()) return;
  // Python's int is used to cut off fractions toward zero: an 801 pixel wide picture at scale 0.5
  // is reported as 400, and a position of -3.7 as -3.
  py::object to_int = support::module_attr("builtins", "int");
  py::object scale = self.attr("image_scale"), position = self.attr("image_position");
  py::object width = image.attr("width"), height = image.attr("height");
  py::str text("Scale: {:.2f}x | Position: ({}, {}) | Original: {}x{} | Display: {}x{}");
  self.attr("img_status_var")
      .attr("set")(text.format(scale, to_int(position[py::int_(0)]), to_int(position[py::int_(1)]),
                               width, height, to_int(width * scale), to_int(height * scale)));
}

// Blocks until the event loop ends, then tears the window down.
py::tuple run(py::object self) {
  py::object root = self.attr("root");
  root.attr("mainloop")();
  try {
    // If the window was closed through its frame, the root is already gone and a second destroy
    // raises TclError, which is ignored here.
    root.attr("destroy")();
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
  }
  // Read from the inspector rather than from the arguments, since finish_loading replaces both
  // names after a fit. The image comes first here, although the constructor takes the table file
  // first.
  return py::make_tuple(self.attr("img_filename"), self.attr("json_filename"));
}

void on_close(py::object self) {
  // Leaves the destroying to `run`, which still has work to do after the loop.
  self.attr("root").attr("quit")();
}

// ---- Fitting run and loading screen ------------------------------------------------------

void show_loading_screen(py::object self) {
  py::object root = self.attr("root");
  py::object window = name("tk").attr("Toplevel")(root);
  self.attr("loading_window") = window;
  window.attr("title")("Fitting in Progress");
  // Python's whole-number division centres the 300x150 window: on a 1920x1080 screen x is (1920 -
  // 300) // 2 = 810 and y is (1080 - 150) // 2 = 465, giving "300x150+810+465".
  py::object floordiv = support::module_attr("operator", "floordiv");
  py::object x = floordiv(root.attr("winfo_screenwidth")() - py::int_(300), 2);
  py::object y = floordiv(root.attr("winfo_screenheight")() - py::int_(150), 2);
  window.attr("geometry")(py::str("300x150+{}+{}").format(x, y));
  window.attr("transient")(root);
  // Tk refuses a grab on a window that is not yet viewable.
  window.attr("wait_visibility")();
  // The grab keeps input away from the main window and its menus while the fit runs. It ends when
  // the loading window is destroyed.
  window.attr("grab_set")();
  name("ttk")
      .attr("Label")(window, "text"_a = "Fitting in progress...",
                     "font"_a = py::make_tuple("Arial", 12))
      .attr("pack")("pady"_a = 20);
}

// Takes the worker's outcome on the UI thread: until it is there, looks again every 100 ms.
void poll_handback(py::object self) {
  // Ends in one of three ways: nothing there yet, so it arms itself again; an error, which is
  // shown; or a result, which fills the tabs. After a message has been taken the polling is over.
  py::object message;
  try {
    // The waiting form of `get` would freeze the window, as this runs on the UI thread.
    message = py::getattr(self, kHandback).attr("get_nowait")();
  } catch (py::error_already_set &e) {
    // Only an empty queue means "not yet"; any other error is passed on.
    if (!e.matches(name("queue").attr("Empty"))) throw;
    py::object again = callback("poll_handback", [self] { poll_handback(self); });
    self.attr("root").attr("after")(kPollMs, again);
    return;
  }
  if (py::str(message[py::int_(0)]).cast<std::string>() == "error") {
    self.attr("show_fitting_error")(message[py::int_(1)]);
    return;
  }
  try {
    // finish_loading destroys the loading window as its last step. If it fails earlier,
    // show_fitting_error must do so, or the grab would leave the main window out of reach.
    self.attr("finish_loading")(message[py::int_(1)], message[py::int_(2)]);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    py::object trace = format_exc(e);
    self.attr("show_fitting_error")(py::str("Fitting: {}\n{}").format(e.value(), trace));
  }
}

// What the fitting worker needs, read from the inspector on the UI thread. The worker holds
// these and never the inspector: a fit that outlives its window then frees nothing of Tk's
// on the worker's thread (the last reference to a Tk root dropped there aborts the process).
struct FitJob {
  // Shared references, not copies: the worker sees the same fitter and experiment objects as the
  // window's caller.
  py::object fitter, exp_id, exp, result, kwargs, handback;
};

// Needs the queue to be in place: reading it raises AttributeError before start_fitting_process
// has created it.
FitJob fit_job(py::handle self) {
  return {self.attr("fitter"), self.attr("exp_id"), self.attr("exp"), self.attr("result"),
          self.attr("kwargs"), py::getattr(self, kHandback)};
}

// The worker: a fresh fleet for the fitter's group, the fit, and the outcome on the queue.
void run_fit(const FitJob &job) {
  // An Exception from any step below ends as an "error" message on the queue. Without a message
  // poll_handback would keep asking and the loading screen would stay.
  try {
    py::object fitter = job.fitter;
    py::object group = fitter.attr("group");
    if (!group.is_none()) {
      // Name and space are read from the old group before the new fleet takes its place on the
      // fitter. A fitter without a group is left as it is.
      py::object group_name = group.attr("group_name");
      py::object space_id = group.attr("space_id");
      py::object fleet = name("CloudFleet")(group_name);
      fitter.attr("group") = fleet;
      fleet.attr("set_space")(space_id);
    }
    py::dict settings;
    settings["exp_id"] = job.exp_id;
    settings["exp"] = job.exp;
    settings["result"] = job.result;
    py::dict extra = job.kwargs;
    // The fitter base reads a supplied result only from "res".
    if (!extra.contains("res")) settings["res"] = job.result;
    // The caller's extra arguments go in last, so where a name is already set, the caller's value
    // wins.
    for (auto item : extra) settings[item.first] = item.second;
    py::object answer = fitter.attr("fit")(**settings);
    // If `get` gives None, as a dict does for a missing key, the matching tab is later built
    // without a file.
    py::object table_file = answer.attr("get")("table_file");
    py::object plot_file = answer.attr("get")("plot_file");
    // Table file before plot file: poll_handback passes the two on by position, in the order
    // finish_loading takes them.
    job.handback.attr("put")(py::make_tuple("done", table_file, plot_file));
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    py::object trace = format_exc(e);
    job.handback.attr("put")(
        py::make_tuple("error", py::str("Fitting: {}\n{}").format(e.value(), trace)));
  }
}

// Order matters: queue first, then the job that holds it, then the thread, and last the first look
// at the queue through the event loop.
void start_fitting_process(py::object self) {
  py::setattr(self, kHandback, name("queue").attr("Queue")());
  // The job is captured by value and `self` is not. Capturing the inspector here would hand the
  // worker a reference to the Tk root, which FitJob exists to avoid.
  py::object body = support::make_function(
      {"fitting_thread", "FitInspector.start_fitting_process.<locals>.fitting_thread", kModule},
      [job = fit_job(self)] { run_fit(job); });
  // As a daemon the thread does not hold up the end of the interpreter when the window is closed
  // in the middle of a fit.
  name("threading")
      .attr("Thread")("target"_a = support::thread_target(body), "daemon"_a = true)
      .attr("start")();
  // This closure does hold the inspector, which is fine because it is run by the event loop on the
  // UI thread.
  py::object poll = callback("poll_handback", [self] { poll_handback(self); });
  self.attr("root").attr("after")(kPollMs, poll);
}

// The worker's body, run on the calling thread.
void fitting_thread(py::object self) {
  // Blocks its caller for the whole fit. The outcome goes to the queue just as from the thread, so
  // poll_handback still has to collect it.
  run_fit(fit_job(self));
}

void finish_loading(py::object self, py::object json_filename, py::object img_filename) {
  // The new names are stored first: `run` returns them even if a file then fails to load.
  self.attr("json_filename") = json_filename;
  self.attr("img_filename") = img_filename;
  self.attr("setup_database_viewer")(json_filename);
  self.attr("setup_image_editor")(img_filename);
  // Last on purpose: the grab holds until both tabs have their widgets, so no menu command can
  // meet a half-built tab.
  self.attr("loading_window").attr("destroy")();
}

void show_fitting_error(py::object self, py::object error_msg) {
  // The message box waits for the user, and only then does the loading screen go. Neither tab gets
  // built here; table_command and image_command build one when a menu entry needs it.
  message_box("showerror", py::str("Fitting Error"),
              py::str("Fitting failed: {}").format(error_msg));
  self.attr("loading_window").attr("destroy")();
}

// ---- Image tab ----------------------------------------------------------------------------

void setup_image_editor(py::object self, py::object filename) {
  // Builds new widgets on each call and does not remove earlier ones, so it is meant to run once
  // per window; image_command checks for that before calling.
  py::object tk = name("tk"), ttk = name("ttk");
  self.attr("image") = py::none();
  // Clearing the photo also makes display_image resample the next picture, whatever the last
  // rendition was made from.
  self.attr("tk_image") = py::none();
  self.attr("image_scale") = 1.0;
  self.attr("image_position") = py::list(py::make_tuple(0, 0));

  py::object main = ttk.attr("Frame")(self.attr("img_tab"));
  self.attr("img_main_frame") = main;
  main.attr("pack")("fill"_a = "both", "expand"_a = true);
  py::object frame = ttk.attr("Frame")(main);
  self.attr("canvas_frame") = frame;
  frame.attr("pack")("fill"_a = "both", "expand"_a = true);
  // `pack` hands out space in calling order, so both scrollbars come before the canvas, which
  // expands into what is left.
  py::object hscroll = ttk.attr("Scrollbar")(frame, "orient"_a = "horizontal");
  self.attr("hscroll") = hscroll;
  hscroll.attr("pack")("side"_a = "bottom", "fill"_a = "x");
  py::object vscroll = ttk.attr("Scrollbar")(frame, "orient"_a = "vertical");
  self.attr("vscroll") = vscroll;
  vscroll.attr("pack")("side"_a = "right", "fill"_a = "y");
  py::object canvas =
      tk.attr("Canvas")(frame, "bg"_a = "gray", "xscrollcommand"_a = hscroll.attr("set"),
                        "yscrollcommand"_a = vscroll.attr("set"));
  self.attr("canvas") = canvas;
  canvas.attr("pack")("side"_a = "left", "fill"_a = "both", "expand"_a = true);
  // The link runs both ways: the canvas reports its view to the scrollbars through `set`, and they
  // move it through xview and yview. This half has to wait until the canvas exists.
  hscroll.attr("config")("command"_a = canvas.attr("xview"));
  vscroll.attr("config")("command"_a = canvas.attr("yview"));

  canvas.attr("bind")("<ButtonPress-1>", self.attr("start_pan"));
  canvas.attr("bind")("<B1-Motion>", self.attr("do_pan"));
  canvas.attr("bind")("<ButtonRelease-1>", self.attr("end_pan"));
  py::object zoom = self.attr("zoom_image");
  // Tk passes the event as the first positional argument, which for zoom_image is `factor`; the
  // wrapper hands it over by name instead.
  py::object wheel =
      support::make_function({"zoom_by_wheel", "zoom_by_wheel", kModule},
                             [zoom](py::object event) { return zoom("event"_a = event); });
  // Windows and macOS report the wheel as MouseWheel with a signed delta, X11 as presses of
  // buttons 4 and 5. Binding all three serves each platform.
  for (const char *sequence : {"<MouseWheel>", "<Button-4>", "<Button-5>"}) {
    canvas.attr("bind")(sequence, wheel);
  }

  py::object controls = ttk.attr("Frame")(main);
  self.attr("control_frame") = controls;
  controls.attr("pack")("fill"_a = "x", "padx"_a = 5, "pady"_a = 5);
  auto button = [&](const char *text, py::object command) {
    ttk.attr("Button")(controls, "text"_a = text, "command"_a = command)
        .attr("pack")("side"_a = "left", "padx"_a = 2);
  };
  // The two steps are not inverses: one zoom in and one zoom out leave 1.2 * 0.8 = 0.96 of the
  // former scale.
  button("+ Zoom In", callback("zoom_in", [zoom] { zoom("factor"_a = 1.2); }));
  button("- Zoom Out", callback("zoom_out", [zoom] { zoom("factor"_a = 0.8); }));
  button("Fit to Window", self.attr("fit_to_window"));
  button("Original Size", self.attr("reset_zoom"));
  // Naming the root as master ties the variable to this window and not to whichever root Tk holds
  // as its default.
  py::object status = tk.attr("StringVar")("master"_a = self.attr("root"));
  self.attr("img_status_var") = status;
  py::object bar =
      ttk.attr("Label")(self.attr("img_tab"), "textvariable"_a = status, "relief"_a = "sunken");
  self.attr("img_status_bar") = bar;
  bar.attr("pack")("fill"_a = "x", "side"_a = "bottom");
  // None and an empty name both leave the tab built but without a picture.
  if (support::truth(filename)) self.attr("load_image_file")(filename);
}

void open_image(py::object self) {
  py::object path =
      name("filedialog")
          .attr("askopenfilename")("filetypes"_a = py::list(py::make_tuple(py::make_tuple(
                                       "Image files", "*.jpg *.jpeg *.png *.bmp *.gif"))));
  // A cancelled dialog returns an empty value, and the present picture stays.
  if (support::truth(path)) self.attr("load_image_file")(path);
}

void load_image_file(py::object self, py::object filename) {
  try {
    // Pillow's `open` puts off reading the pixels and `convert` forces it, so a damaged file
    // raises here, before `image` is replaced, and the old picture stays in place.
    self.attr("image") = name("Image").attr("open")(filename).attr("convert")("RGB");
    self.attr("image_scale") = 1.0;
    self.attr("image_position") = py::list(py::make_tuple(0, 0));
    self.attr("canvas").attr("delete")("all");
    self.attr("display_image")();
    py::object image = self.attr("image");
    // This text lasts until the next display_image, which writes its own status line: at once if
    // the canvas already has a size, otherwise when the postponed fit runs.
    self.attr("img_status_var")
        .attr("set")(py::str("Image loaded: {} ({}x{})")
                         .format(filename, image.attr("width"), image.attr("height")));
    self.attr("fit_to_window")();
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    show_error(prefixed("Failed to open image: ", e));
  }
}

// Redraws the picture at `image_scale` with its top-left corner at `image_position`. The
// resampling (the costly part) runs only when the picture or the scale changed since the last
// rendition; a pan re-places the same photo.
void display_image(py::object self) {
  py::object image = self.attr("image");
  if (image.is_none()) return;
  py::object scale = self.attr("image_scale");
  py::dict own = support::instance_dict(self);
  // The picture is compared by identity, the scale by value. The `contains` test comes first
  // because neither record exists before the first rendition.
  const bool fresh = !self.attr("tk_image").is_none() && own.contains(kRenderedImage) &&
                     py::object(own[kRenderedImage]).is(image) &&
                     support::compare(own[kRenderedScale], scale, Py_EQ);
  if (!fresh) {
    py::object to_int = support::module_attr("builtins", "int");
    // Pillow refuses a size of 0: a sliver of a picture is drawn one pixel wide or high.
    const long width = std::max(1L, to_int(py::object(image.attr("width")) * scale).cast<long>());
    const long height = std::max(1L, to_int(py::object(image.attr("height")) * scale).cast<long>());
    py::object lanczos = name("Image").attr("Resampling").attr("LANCZOS");
    py::object resized = image.attr("resize")(py::make_tuple(width, height), lanczos);
    // The photo must be held on the inspector: Tk keeps no Python reference to it, and the picture
    // would vanish from the canvas once it was collected.
    self.attr("tk_image") =
        name("ImageTk").attr("PhotoImage")(resized, "master"_a = self.attr("root"));
    // Recorded only after the photo exists. If resizing raises, the old record stays and the next
    // call tries again instead of taking a stale photo for a fresh one.
    own[kRenderedImage] = image;
    own[kRenderedScale] = scale;
  }
  py::object canvas = self.attr("canvas");
  py::object position = self.attr("image_position");
  canvas.attr("delete")("all");
  // The "nw" anchor makes the position mean the top-left corner, which the arithmetic of zooming,
  // panning and fitting relies on.
  canvas.attr("create_image")(position[py::int_(0)], position[py::int_(1)], "anchor"_a = "nw",
                              "image"_a = self.attr("tk_image"));
  // The scroll range follows the picture's bounding box, so the scrollbars reach its edges after
  // each zoom and pan.
  canvas.attr("config")("scrollregion"_a = canvas.attr("bbox")("all"));
  self.attr("update_status")();
}

// ---- Image zoom and pan ------------------------------------------------------------------

double number(py::handle value) {
  return support::as_double(value);
}

// Changes the scale and shifts the picture so that one point stays where it is on the canvas: the
// point under the pointer for a wheel event, the middle of the canvas for a button.
void zoom_image(py::object self, py::object factor, py::object event) {
  if (self.attr("image").is_none()) return;
  if (!event.is_none()) {
    // For a MouseWheel event tkinter leaves `num` as a placeholder string that equals neither 4
    // nor 5, so the sign of `delta` decides. For the X11 buttons `num` decides. An event that
    // tells no direction changes nothing.
    py::object num = event.attr("num");
    if (support::compare(num, py::int_(5), Py_EQ) ||
        support::compare(event.attr("delta"), py::int_(0), Py_LT)) {
      factor = py::float_(0.8);
    } else if (support::compare(num, py::int_(4), Py_EQ) ||
               support::compare(event.attr("delta"), py::int_(0), Py_GT)) {
      factor = py::float_(1.2);
    } else {
      return;
    }
  }
  if (factor.is_none()) return;
  const double scale = number(self.attr("image_scale"));
  double new_scale = scale * number(factor);
  // The limits are applied before the new position is worked out; otherwise the picture would be
  // shifted for a scale it does not get. fit_to_window is not bound by this range, so a fitted
  // scale of 0.05 zoomed in becomes 0.1, not 0.06.
  if (new_scale < 0.1) {
    new_scale = 0.1;
  } else if (new_scale > 10) {
    new_scale = 10;
  }
  py::object canvas = self.attr("canvas");
  const double width = number(canvas.attr("winfo_width")());
  const double height = number(canvas.attr("winfo_height")());
  double x = width / 2, y = height / 2;
  if (!event.is_none()) {
    // Event coordinates count from the visible corner, while `image_position` is in canvas
    // coordinates. canvasx and canvasy add the scroll offset between the two.
    x = number(canvas.attr("canvasx")(event.attr("x")));
    y = number(canvas.attr("canvasy")(event.attr("y")));
  }
  py::object position = self.attr("image_position");
  // The point in unscaled picture pixels, so the old scale must be used. From scale 1 at position
  // 0 with the pointer at 100 and factor 1.2: img_x is 100, the new position is 100 - 120 = -20,
  // and the point lands at -20 + 120 = 100 again.
  const double img_x = (x - number(position[py::int_(0)])) / scale;
  const double img_y = (y - number(position[py::int_(1)])) / scale;
  self.attr("image_scale") = new_scale;
  position[py::int_(0)] = x - img_x * new_scale;
  position[py::int_(1)] = y - img_y * new_scale;
  self.attr("display_image")();
}

void fit_to_window(py::object self) {
  py::object image = self.attr("image");
  if (image.is_none()) return;
  py::object canvas = self.attr("canvas");
  const double width = number(canvas.attr("winfo_width")());
  const double height = number(canvas.attr("winfo_height")());
  // A canvas that has not been laid out reports a size of 1. The fit then tries again every 100 ms
  // until there is a real size to work with.
  if (width <= 1 || height <= 1) {
    self.attr("root").attr("after")(kPollMs, self.attr("fit_to_window"));
    return;
  }
  const double image_width = number(image.attr("width"));
  const double image_height = number(image.attr("height"));
  const double width_scale = width / image_width, height_scale = height / image_height;
  // The smaller ratio keeps the whole picture visible. A 400x200 picture on an 800x600 canvas has
  // ratios 2 and 3, is drawn at 2 as 800x400, and is placed at (0, 100). Small pictures are
  // enlarged by the same rule.
  const double scale = height_scale < width_scale ? height_scale : width_scale;
  self.attr("image_scale") = scale;
  self.attr("image_position") = py::list(
      py::make_tuple((width - image_width * scale) / 2, (height - image_height * scale) / 2));
  self.attr("display_image")();
}

void reset_zoom(py::object self) {
  if (self.attr("image").is_none()) return;
  self.attr("image_scale") = 1.0;
  // A new list and not a write into the old one, so the position starts afresh whatever panning
  // left behind.
  self.attr("image_position") = py::list(py::make_tuple(0, 0));
  self.attr("display_image")();
}

void start_pan(py::object self, py::object event) {
  // Holds the pointer's place at the last handled event of the drag; None means that no drag is
  // under way.
  self.attr("drag_start") = py::make_tuple(event.attr("x"), event.attr("y"));
}

void do_pan(py::object self, py::object event) {
  py::object start = self.attr("drag_start");
  if (start.is_none()) return;
  py::object x = event.attr("x"), y = event.attr("y");
  py::object position = self.attr("image_position");
  // Adds only the way covered since the last event, as the next assignment moves the start along.
  // A press at 10 followed by motion to 15 and 18 adds 5 and then 3; with a fixed start it would
  // add 5 and 8.
  position[py::int_(0)] = py::object(position[py::int_(0)]) + (x - py::object(start[py::int_(0)]));
  position[py::int_(1)] = py::object(position[py::int_(1)]) + (y - py::object(start[py::int_(1)]));
  self.attr("drag_start") = py::make_tuple(x, y);
  // The scale is unchanged, so this only moves the existing photo, which keeps dragging quick.
  self.attr("display_image")();
}

void end_pan(py::object self, py::object) {
  self.attr("drag_start") = py::none();
}

// ---- Table tab ----------------------------------------------------------------------------

void setup_database_viewer(py::object self, py::object filename) {
  // Like setup_image_editor, this adds widgets on each call, so it is meant to run once per
  // window. All widgets stand before the file is read: a file that fails to load leaves an empty
  // tab behind the error box.
  py::object tk = name("tk"), ttk = name("ttk");
  self.attr("db") = py::none();
  self.attr("current_table") = py::none();
  py::object db_tab = self.attr("db_tab");
  py::object main = ttk.attr("Frame")(db_tab);
  self.attr("db_main_frame") = main;
  main.attr("pack")("fill"_a = "both", "expand"_a = true, "padx"_a = 10, "pady"_a = 10);
  py::object tables = ttk.attr("LabelFrame")(main, "text"_a = "Tables");
  self.attr("table_frame") = tables;
  tables.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(0, 10));
  py::object chooser = ttk.attr("Combobox")(tables, "state"_a = "readonly");
  self.attr("table_combobox") = chooser;
  chooser.attr("pack")("side"_a = "left", "fill"_a = "x", "expand"_a = true, "padx"_a = 5,
                       "pady"_a = 5);
  py::object refresh =
      ttk.attr("Button")(tables, "text"_a = "Refresh", "command"_a = self.attr("refresh_tables"));
  self.attr("refresh_btn") = refresh;
  refresh.attr("pack")("side"_a = "left", "padx"_a = 5);
  py::object view = ttk.attr("LabelFrame")(main, "text"_a = "Data");
  self.attr("table_view_frame") = view;
  view.attr("pack")("fill"_a = "both", "expand"_a = true);
  py::object status = tk.attr("StringVar")("master"_a = self.attr("root"));
  self.attr("db_status_var") = status;
  py::object bar = ttk.attr("Label")(db_tab, "textvariable"_a = status, "relief"_a = "sunken");
  self.attr("db_status_bar") = bar;
  bar.attr("pack")("fill"_a = "x", "side"_a = "bottom");
  // Tree and vertical scrollbar get a frame of their own because they are placed with `grid`,
  // while the surrounding frame uses `pack`; Tk does not allow both managers for the children of
  // one container.
  py::object container = ttk.attr("Frame")(view);
  self.attr("tree_container") = container;
  container.attr("pack")("fill"_a = "both", "expand"_a = true);
  py::object scroll_y = ttk.attr("Scrollbar")(container, "orient"_a = "vertical");
  self.attr("tree_scroll_y") = scroll_y;
  scroll_y.attr("grid")("row"_a = 0, "column"_a = 1, "sticky"_a = "ns");
  py::object hscroll_frame = ttk.attr("Frame")(view);
  self.attr("hscroll_frame") = hscroll_frame;
  hscroll_frame.attr("pack")("fill"_a = "x", "side"_a = "bottom");
  py::object scroll_x = ttk.attr("Scrollbar")(hscroll_frame, "orient"_a = "horizontal");
  self.attr("tree_scroll_x") = scroll_x;
  scroll_x.attr("pack")("fill"_a = "x", "expand"_a = true);
  // "browse" allows a single selected row, so the first entry that selected_item takes is the
  // whole selection.
  py::object tree =
      ttk.attr("Treeview")(container, "yscrollcommand"_a = scroll_y.attr("set"),
                           "xscrollcommand"_a = scroll_x.attr("set"), "selectmode"_a = "browse");
  self.attr("tree") = tree;
  tree.attr("grid")("row"_a = 0, "column"_a = 0, "sticky"_a = "nsew");
  scroll_y.attr("config")("command"_a = tree.attr("yview"));
  scroll_x.attr("config")("command"_a = tree.attr("xview"));
  // With weight 1 the tree's cell takes the spare space when the window grows; the scrollbar's
  // column keeps its width.
  container.attr("grid_rowconfigure")(0, "weight"_a = 1);
  container.attr("grid_columnconfigure")(0, "weight"_a = 1);
  // Tk passes an event to this method while refresh_tables and save_row call it with none, which
  // is why its event parameter is optional.
  chooser.attr("bind")("<<ComboboxSelected>>", self.attr("load_table_data"));
  tree.attr("bind")("<Double-1>", self.attr("on_row_double_click"));
  tree.attr("bind")("<ButtonRelease-1>", self.attr("on_treeview_click"));
  tree.attr("bind")("<B1-Motion>", self.attr("on_treeview_drag"));

  // Without a file the tab still works: refresh_tables and the row commands test for a `db` of
  // None.
  if (!support::truth(filename)) return;
  try {
    self.attr("db") = name("JSONDatatable")(filename);
    self.attr("refresh_tables")();
    status.attr("set")(py::str("Database loaded: {}").format(filename));
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    show_error(prefixed("Failed to load database: ", e));
  }
}

void refresh_tables(py::object self) {
  py::object db = self.attr("db");
  py::object chooser = self.attr("table_combobox");
  // Without a file the chooser and the browser are both emptied, so nothing of an earlier one
  // stays on show.
  if (db.is_none()) {
    self.attr("clear_table")();
    chooser.attr("config")("values"_a = py::list());
    return;
  }
  py::list names(db.attr("tables").attr("keys")());
  chooser.attr("config")("values"_a = names);
  // The chooser refuses to select entry 0 of an empty list, so this case ends before that.
  if (names.empty()) {
    self.attr("clear_table")();
    return;
  }
  // Selecting from code does not fire the ComboboxSelected event, so the rows are loaded by an
  // explicit call. A refresh therefore returns to the first table, whichever was shown before.
  chooser.attr("current")(0);
  self.attr("load_table_data")();
}

void load_table_data(py::object self, py::object) {
  py::object db = self.attr("db");
  if (db.is_none()) return;
  py::object current = self.attr("table_combobox").attr("get")();
  // The row commands work on `current_table` and not on the chooser. An empty choice is stored
  // too, and table_chosen treats it as no table.
  self.attr("current_table") = current;
  if (!support::truth(current)) return;
  try {
    self.attr("clear_table")();
    py::list names;
    for (py::handle column : db.attr("tables")[current].attr("columns")) {
      names.append(column.attr("name"));
    }
    // The order of this list is what the browser numbers its rows by, and row_at_position counts
    // back from that number to the id. The two must agree on which rows are live and in what
    // order.
    py::list rows(db.attr("select")(current));
    py::object tree = self.attr("tree");
    // The columns have to be declared before they get headings and widths: Tk rejects a column
    // name it does not know.
    tree.attr("config")("columns"_a = names);
    tree.attr("heading")("#0", "text"_a = "Row", "anchor"_a = "w");
    tree.attr("column")("#0", "width"_a = 60, "minwidth"_a = 40, "stretch"_a = false);
    for (py::handle column : names) {
      // The first column starts at 200 pixels, the others at 120.
      const bool first = support::compare(column, names[0], Py_EQ);
      tree.attr("heading")(column, "text"_a = column);
      tree.attr("column")(column, "width"_a = first ? 200 : 120, "minwidth"_a = 50,
                          "stretch"_a = true);
    }
    Py_ssize_t position = 0;
    for (py::handle row : rows) {
      py::list values;
      // A row without an entry for a column shows an empty cell instead of failing the whole
      // table.
      for (py::handle column : names) values.append(row.attr("get")(column, ""));
      // The number goes into the "#0" column as text and is the only link from an item back to its
      // row: the first row gets "0", the next "1".
      tree.attr("insert")("", "end", "text"_a = py::str(py::int_(position++)), "values"_a = values);
    }
    self.attr("db_status_var")
        .attr("set")(py::str("Loaded table '{}' with {} rows").format(current, rows.size()));
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    show_error(prefixed("Failed to load table data: ", e));
  }
}

// A drag or release on a column separator: the column at the pointer keeps at least 50 px.
void resize_at_separator(py::object self, py::object event, int least) {
  py::object tree = self.attr("tree");
  py::object region = tree.attr("identify_region")(event.attr("x"), event.attr("y"));
  // Clicks on cells and headings come through the same bindings and are ignored here.
  if (py::str(region).cast<std::string>() != "separator") return;
  py::object column = tree.attr("identify_column")(event.attr("x"));
  py::object width = tree.attr("column")(column, "width");
  // `least` of 0 turns the minimum off, so a release writes back the width the column already has.
  // With 50, a column dragged to 40 is set to 50, while one at 120 keeps 120.
  if (least > 0 && !support::compare(width, py::int_(least), Py_GT)) width = py::int_(least);
  tree.attr("column")(column, "width"_a = width);
}

void on_treeview_click(py::object self, py::object event) {
  resize_at_separator(self, event, 0);
}

void on_treeview_drag(py::object self, py::object event) {
  resize_at_separator(self, event, 50);
}

void on_row_double_click(py::object self, py::object) {
  // Works through the selection, which the first click of the pair has set, and not through the
  // place of the click.
  self.attr("edit_row")();
}

void clear_table(py::object self) {
  py::object tree = self.attr("tree");
  // Rows are inserted at the top level, so listing the children of the root item reaches all of
  // them.
  for (py::handle item : tree.attr("get_children")()) tree.attr("delete")(item);
  tree.attr("config")("columns"_a = py::list());
}

// ---- Rows: locating, dialogs, deletion ----------------------------------------------------

bool is_deleted(py::handle row) {
  // A row whose every value is None counts as deleted, and so does a row with no values at all.
  // One value that is not None makes it live.
  for (py::handle value : row) {
    if (!value.is_none()) return false;
  }
  return true;
}

// The id of the row that the browser shows at `position`: the browser lists the live rows in
// table order, so the id is found by counting them, skipping deleted rows.
std::optional<Py_ssize_t> row_at_position(py::handle table, py::handle position) {
  // The position arrives as the item's text, so it goes through Python's int, which takes both "3"
  // and 3.
  const Py_ssize_t wanted =
      py::int_(py::reinterpret_borrow<py::object>(position)).cast<Py_ssize_t>();
  // `index` counts every stored row, `live` only those not deleted. With rows 0 and 2 live and row
  // 1 deleted, position 1 passes row 0, skips row 1 and returns id 2.
  Py_ssize_t index = 0, live = 0;
  for (py::handle row : table.attr("rows")) {
    if (!is_deleted(row)) {
      if (live == wanted) return index;
      ++live;
    }
    ++index;
  }
  // Fewer live rows than the position asks for; callers report this instead of touching some other
  // row.
  return std::nullopt;
}

// db is open and a table is chosen, else the "No table selected" warning.
bool table_chosen(py::handle self) {
  if (self.attr("db").is_none() || !support::truth(self.attr("current_table"))) {
    show_warning("No table selected");
    return false;
  }
  return true;
}

// The first selected item of the browser, or null after the "No row selected" warning.
py::object selected_item(py::handle self) {
  py::tuple selection(self.attr("tree").attr("selection")());
  if (selection.empty()) {
    show_warning("No row selected");
    // A null object, not Python's None: callers test it with `!item`.
    return py::object();
  }
  return selection[0];
}

py::object item_position(py::handle self, py::handle item) {
  // The text is the position that load_table_data wrote into the "#0" column, not the id of the
  // row.
  return self.attr("tree").attr("item")(item, "text");
}

// A field's text as the value handed to the table file. `original` is the value the field was
// filled from (the stored value, or the column's default), null when the field started empty
// without one.
py::object field_value(py::handle column, const py::str &text, const py::object &original,
                       const py::str &shown) {
  // An untouched field returns the stored value itself, so its type survives: a float 3.0 shown as
  // "3.0" comes back as a float and not as text. A stored None shown as an empty field likewise
  // stays None.
  if (original && support::compare(text, shown, Py_EQ)) return original;
  const std::string type = py::str(column.attr("data_type"));
  const std::string raw = text;
  // An emptied optional number, boolean or date means no value. In a column of another type an
  // empty text is a value of its own and is returned as such.
  if (raw.empty() && !support::truth(column.attr("required")) &&
      (type == "number" || type == "boolean" || type == "date")) {
    return py::none();
  }
  // Spaces and case are ignored, so " True " and "1" both give true. Other words, such as "yes",
  // fall through and are passed on as typed, as edited numbers are too.
  if (type == "boolean") {
    const std::string word = py::str(text.attr("strip")().attr("lower")());
    if (word == "true" || word == "1") return py::bool_(true);
    if (word == "false" || word == "0") return py::bool_(false);
  }
  return text;
}

// What one open dialog carries from its building to the Save button. Copies share the same Python
// dictionaries and widgets, so the copy inside the Save callback sees the entries made while the
// dialog was built.
struct Dialog {
  bool editing;
  // `window` is null until open_row_dialog has created it.
  py::object window, table;
  // Set only when editing; save_row reads it in that case alone.
  std::optional<Py_ssize_t> row_index;
  // All three are keyed by column name: the entry widget, the value the field was filled from, and
  // that value's text at the time. A column missing from `originals` started empty with no value
  // behind it.
  py::dict entries, originals, shown;
};

// Collects the fields, writes the row and closes the dialog. On a missing required value or a
// failed write the dialog stays open with the typed text, so it can be corrected and saved again.
void save_row(py::object self, const Dialog &dialog) {
  const char *failure = dialog.editing ? "Failed to update row: " : "Failed to add row: ";
  py::dict data;
  try {
    for (py::handle column : dialog.table.attr("columns")) {
      py::object column_name = column.attr("name");
      py::str text(dialog.entries[column_name].attr("get")());
      // Checked before anything is written, so a missing value leaves the table as it was.
      if (support::truth(column.attr("required")) && py::len(text) == 0) {
        show_error(py::str("Column '{}' is required").format(column_name));
        return;
      }
      // Null here means that no original exists; a stored None is a real original and is passed on
      // as such.
      py::object original;
      if (dialog.originals.contains(column_name)) original = dialog.originals[column_name];
      data[column_name] = field_value(column, text, original,
                                      original ? py::str(dialog.shown[column_name]) : py::str(""));
    }
    py::object db = self.attr("db"), current = self.attr("current_table");
    if (dialog.editing) {
      // edit_row opens the dialog only after it has found the row, so the id is present here.
      db.attr("update")(current, *dialog.row_index, data);
    } else {
      db.attr("insert")(current, data);
    }
    // The browser is reloaded and the dialog closed only after the write has gone through. The
    // success box comes last, as it waits for the user.
    self.attr("load_table_data")();
    dialog.window.attr("destroy")();
    message_box("showinfo", py::str("Success"),
                py::str(dialog.editing ? "Row updated successfully" : "Row added successfully"));
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    show_error(prefixed(failure, e));
  }
}

// The add or edit dialog: one labelled field per column, filled from `filling` (the stored
// row when editing, else the columns' defaults), then "Cancel" and "Save".
void open_row_dialog(py::object self, Dialog dialog, py::handle filling) {
  py::object tk = name("tk"), ttk = name("ttk"), root = self.attr("root");
  py::object table_name = self.attr("current_table");
  py::object window = tk.attr("Toplevel")(root);
  dialog.window = window;
  window.attr("title")(
      py::str(dialog.editing ? "Edit Row in {}" : "Add Row to {}").format(table_name));
  window.attr("transient")(root);
  // As for the loading screen, the grab below needs a window that is already on screen.
  window.attr("wait_visibility")();
  window.attr("grab_set")();
  if (dialog.editing) window.attr("resizable")(false, false);
  py::list columns(dialog.table.attr("columns"));
  Py_ssize_t index = 0;
  for (py::handle column : columns) {
    py::object column_name = column.attr("name");
    ttk.attr("Label")(window,
                      "text"_a = py::str("{} ({})").format(column_name, column.attr("data_type")))
        .attr("grid")("row"_a = index, "column"_a = 0, "padx"_a = 5, "pady"_a = 2,
                      "sticky"_a = "e");
    py::object entry = ttk.attr("Entry")(window);
    entry.attr("grid")("row"_a = index, "column"_a = 1, "padx"_a = 5, "pady"_a = 2,
                       "sticky"_a = "we");
    py::object value = py::none();
    if (dialog.editing) {
      py::sequence row = py::reinterpret_borrow<py::sequence>(filling);
      // A stored row may be shorter than the list of columns: with three values and four columns,
      // the fourth field starts empty with None as its original.
      if (index < static_cast<Py_ssize_t>(py::len(row))) value = row[index];
    } else {
      value = column.attr("default");
    }
    if (!value.is_none()) {
      // The text is kept beside the value because field_value recognises an untouched field by
      // comparing with exactly this string.
      py::str text(value);
      entry.attr("insert")(0, text);
      dialog.originals[column_name] = value;
      dialog.shown[column_name] = text;
    } else if (dialog.editing) {
      dialog.originals[column_name] = value;
      dialog.shown[column_name] = py::str("");
    }
    dialog.entries[column_name] = entry;
    // After the loop this is the first free grid row, where the buttons go.
    ++index;
  }
  ttk.attr("Button")(window, "text"_a = "Cancel", "command"_a = window.attr("destroy"))
      .attr("grid")("row"_a = index, "column"_a = 0, "pady"_a = 5, "sticky"_a = "w");
  // Captured after the loop, with `window` already set. The callback also keeps the inspector
  // alive for as long as the button exists.
  py::object save = callback("save", [self, dialog] { save_row(self, dialog); });
  ttk.attr("Button")(window, "text"_a = "Save", "command"_a = save)
      .attr("grid")("row"_a = index, "column"_a = 1, "pady"_a = 5, "sticky"_a = "e");
}

void add_row(py::object self) {
  if (!table_chosen(self)) return;
  // Marked as adding, with no window and no row id yet; the dictionaries start empty and are
  // filled by open_row_dialog.
  Dialog dialog{false, {}, self.attr("db").attr("tables")[self.attr("current_table")], {}, {},
                {},    {}};
  open_row_dialog(self, dialog, py::none());
}

void edit_row(py::object self) {
  if (!table_chosen(self)) return;
  py::object item = selected_item(self);
  if (!item) return;
  py::object table = self.attr("db").attr("tables")[self.attr("current_table")];
  // The id is settled when the dialog opens and used when it is saved. The dialog's grab keeps the
  // main window from changing rows in between.
  std::optional<Py_ssize_t> row_index = row_at_position(table, item_position(self, item));
  if (!row_index) {
    show_error(py::str("Could not locate row in database"));
    return;
  }
  // Covers the building of the dialog only. Errors on saving are raised later, inside the Save
  // callback, and save_row handles them itself.
  try {
    Dialog dialog{true, {}, table, row_index, {}, {}, {}};
    open_row_dialog(self, dialog, table.attr("rows")[py::int_(*row_index)]);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    show_error(prefixed("Failed to update row: ", e));
  }
}

void delete_row(py::object self) {
  if (!table_chosen(self)) return;
  py::object item = selected_item(self);
  if (!item) return;
  py::object current = self.attr("current_table");
  py::object table = self.attr("db").attr("tables")[current];
  // Taken from the browser before the question is asked, so the answer applies to the row selected
  // when the command was given.
  py::object position = item_position(self, item);
  py::object yes = message_box("askyesno", py::str("Confirm"),
                               py::str("Are you sure you want to delete this row?"));
  if (!support::truth(yes)) return;
  try {
    // The id is looked up after the answer, right before it is used, and so matches the table as
    // it stands at that moment.
    std::optional<Py_ssize_t> row_id = row_at_position(table, position);
    if (!row_id) {
      show_error(py::str("Could not locate row in database"));
      return;
    }
    self.attr("db").attr("delete")(current, *row_id);
    // Renumbers the browser. Without it the items would keep their old positions, and the next
    // edit or delete would count to the wrong row.
    self.attr("load_table_data")();
    message_box("showinfo", py::str("Success"), py::str("Row deleted successfully"));
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    show_error(prefixed("Failed to delete row: ", e));
  }
}

// ---- Table-file commands ------------------------------------------------------------------

py::list json_file_types() {
  return py::list(
      py::make_tuple(py::make_tuple("JSON files", "*.json"), py::make_tuple("All files", "*.*")));
}

void new_database(py::object self) {
  // The dialog adds ".json" to a name typed without an extension.
  py::object path = name("filedialog")
                        .attr("asksaveasfilename")("defaultextension"_a = ".json",
                                                   "filetypes"_a = json_file_types());
  if (!support::truth(path)) return;
  // There is no handler here: a failure goes to Tk's report, and `db` keeps its earlier value
  // because the assignment is not reached.
  self.attr("db") = name("JSONDatatable")(path);
  self.attr("refresh_tables")();
  self.attr("db_status_var").attr("set")(py::str("New database created: {}").format(path));
}

void open_database(py::object self) {
  py::object path = name("filedialog").attr("askopenfilename")("filetypes"_a = json_file_types());
  if (!support::truth(path)) return;
  try {
    // `db` changes only once the new file has been read, so a file that cannot be opened leaves
    // the earlier one in place.
    self.attr("db") = name("JSONDatatable")(path);
    self.attr("refresh_tables")();
    self.attr("db_status_var").attr("set")(py::str("Database loaded: {}").format(path));
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    show_error(prefixed("Failed to load database: ", e));
  }
}

void save_database(py::object self) {
  py::object db = self.attr("db");
  if (db.is_none()) {
    show_warning("No database is currently open");
    return;
  }
  try {
    // Writes the file that is open, under the name it already has; the status line changes only if
    // this succeeds.
    db.attr("save")();
    self.attr("db_status_var")
        .attr("set")(py::str("Database saved: {}").format(db.attr("filename")));
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    show_error(prefixed("Failed to save database: ", e));
  }
}

// ---- Entry --------------------------------------------------------------------------------

py::object run_fit_inspector(py::object json_filename, py::object img_filename, py::object fitter,
                             py::object exp_id, py::object exp, py::object result,
                             py::kwargs kwargs) {
  // The argument checks stand outside the try: a wrong type raises to the caller, while an error
  // from the window itself is printed and gives None.
  py::object checked_id = support::real_as_int_or_none(exp_id, "exp_id");
  support::require_exact_or_none(json_filename, &PyUnicode_Type, "json_filename");
  support::require_exact_or_none(img_filename, &PyUnicode_Type, "img_filename");
  try {
    py::object tkinter = name("tk");
    // tkinter remembers the first root as its default. One left by an earlier window is destroyed
    // and forgotten, so the new root takes that place.
    py::object left_over = tkinter.attr("_default_root");
    if (!left_over.is_none()) {
      try {
        // May fail if the old root is already gone; the reference is then dropped all the same.
        left_over.attr("destroy")();
      } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
      }
      tkinter.attr("_default_root") = py::none();
    }
    // Unreachable Tk objects caught in reference cycles are freed now, on this thread. Otherwise a
    // collection could run later on the fitting worker, where freeing a Tk root aborts the
    // process.
    name("gc").attr("collect")();
    // The class is fetched from the module, and whatever `kwargs` holds is passed on to reach the
    // fitter in the end.
    py::object inspector = name("FitInspector")(json_filename, img_filename, fitter, checked_id,
                                                exp, result, **kwargs);
    // Blocks until the window is closed.
    return inspector.attr("run")();
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    py::object trace = format_exc(e);
    support::print(py::str("FitInspector: {}\n{}").format(e.value(), trace));
    return py::none();
  }
}

}  // namespace

// Puts onto the module each name that `name` looks up, then binds the class and the entry
// function. The inspector's functions mostly call one another through `self.attr`, so a method
// left out of the class below would fail only when first called.
SOLVARIN_MODULE(fit_inspector, m) {
  m.attr("tk") = py::module_::import("tkinter");
  m.attr("ttk") = py::module_::import("tkinter.ttk");
  m.attr("messagebox") = py::module_::import("tkinter.messagebox");
  m.attr("filedialog") = py::module_::import("tkinter.filedialog");
  // As `from PIL import Image, ImageTk`: submodules, imported first.
  m.attr("Image") = py::module_::import("PIL.Image");
  m.attr("ImageTk") = py::module_::import("PIL.ImageTk");
  // Standard modules, reached later by these names: "gc" before a window opens, the others for the
  // worker, its queue and its error texts.
  for (const char *module : {"gc", "queue", "threading", "traceback"}) {
    m.attr(module) = py::module_::import(module);
  }
  support::import_names(m, "solvarin_client.utils.json_tablestore", {"JSONDatatable"});
  // These two and Fitter serve the annotations at the end.
  support::import_names(m, "solvarin_client.experiment.experiment", {"Experiment", "Result"});
  support::import_names(m, "solvarin_client.experiment.fitter", {"Fitter"});
  // Called by run_fit to replace the group of a fitter.
  support::import_names(m, "solvarin_client.group.cloud_fleet", {"CloudFleet"});

  support::ClassBuilder cls(m, "FitInspector");
  cls.doc("Viewer and editor of a fitting result: the fitting image and the fitting table file.")
      .def("__init__", &init, "Builds the window; with a fitter, starts the fitting run.",
           py::arg("json_filename") = py::none(), py::arg("img_filename") = py::none(),
           py::arg("fitter") = py::none(), py::arg("exp_id") = py::none(),
           py::arg("exp") = py::none(), py::arg("result") = py::none())
      .def("initialize_viewer", &initialize_viewer, "Builds the menu bar and the two tabs.")
      .def("create_main_menu", &create_main_menu, "Builds the File and Edit menus.")
      .def("create_db_menu", &create_db_menu, "Installs the table-file menu bar on `parent`.",
           py::arg("parent"))
      .def("update_status", &update_status, "Writes the image tab's status line.")
      .def("run", &run, "Runs the window; returns (image file, table file).")
      .def("on_close", &on_close, "Ends the event loop.")
      .def("show_loading_screen", &show_loading_screen, "Shows the modal loading screen.")
      .def("start_fitting_process", &start_fitting_process, "Starts the fitting worker.")
      .def("fitting_thread", &fitting_thread, "The fitting worker's body.")
      .def("finish_loading", &finish_loading, "Builds both tabs on the fit's files.",
           py::arg("json_filename"), py::arg("img_filename"))
      .def("show_fitting_error", &show_fitting_error, "Reports a failed fitting run.",
           py::arg("error_msg"))
      .def("setup_image_editor", &setup_image_editor, "Builds the image tab.",
           py::arg("filename") = py::none())
      .def("open_image", &open_image, "Asks for an image file and loads it.")
      .def("load_image_file", &load_image_file, "Loads an image file and fits it.",
           py::arg("filename"))
      .def("display_image", &display_image, "Redraws the image at its scale and position.")
      .def("zoom_image", &zoom_image, "Zooms by `factor`, or by the wheel `event`.",
           py::arg("factor") = py::none(), py::arg("event") = py::none())
      .def("fit_to_window", &fit_to_window, "Scales and centres the image to fit the canvas.")
      .def("reset_zoom", &reset_zoom, "Shows the image unscaled at the origin.")
      .def("start_pan", &start_pan, "Starts a drag.", py::arg("event"))
      .def("do_pan", &do_pan, "Moves the image by one drag step.", py::arg("event"))
      .def("end_pan", &end_pan, "Ends a drag.", py::arg("event"))
      .def("setup_database_viewer", &setup_database_viewer, "Builds the table tab.",
           py::arg("filename") = py::none())
      .def("refresh_tables", &refresh_tables, "Refills the table chooser.")
      .def("load_table_data", &load_table_data, "Shows the chosen table's rows.",
           py::arg("event") = py::none())
      .def("on_treeview_click", &on_treeview_click, "Keeps a column's width on release.",
           py::arg("event"))
      .def("on_treeview_drag", &on_treeview_drag, "Keeps columns at least 50 px wide.",
           py::arg("event"))
      .def("on_row_double_click", &on_row_double_click, "Edits the selected row.", py::arg("event"))
      .def("add_row", &add_row, "Opens the add-row dialog.")
      .def("edit_row", &edit_row, "Opens the edit dialog of the selected row.")
      .def("delete_row", &delete_row, "Deletes the selected row after confirmation.")
      .def("clear_table", &clear_table, "Empties the row browser.")
      .def("new_database", &new_database, "Starts a table file under a new name.")
      .def("open_database", &open_database, "Opens a table file.")
      .def("save_database", &save_database, "Writes the open table file.");
  // After the last method has been added; the entry function below is bound to the module and not
  // to the class.
  cls.finish();

  py::object builtins = py::module_::import("builtins");
  // Describes the named parameters only; the extra keyword arguments have no entry.
  py::dict annotations;
  annotations["json_filename"] = builtins.attr("str");
  annotations["img_filename"] = builtins.attr("str");
  annotations["fitter"] = m.attr("Fitter");
  annotations["exp_id"] = builtins.attr("int");
  annotations["exp"] = m.attr("Experiment");
  annotations["result"] = m.attr("Result");
  py::object entry = support::def(
      m, "run_fit_inspector", &run_fit_inspector,
      "Opens the fit inspector on the given files, or on what `fitter` produces, and runs it "
      "until it closes; returns (image file, table file), or None after an error.",
      py::arg("json_filename") = py::none(), py::arg("img_filename") = py::none(),
      py::arg("fitter") = py::none(), py::arg("exp_id") = py::none(), py::arg("exp") = py::none(),
      py::arg("result") = py::none());
  // The dictionary is attached to the finished function, where Python's inspection tools look for
  // it.
  entry.attr("__annotations__") = annotations;
}
