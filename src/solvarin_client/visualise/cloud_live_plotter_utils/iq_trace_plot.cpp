// IQTracePlotWindow: the live plotter's IQ player. For one sweep step at a time it draws the
// complex values recorded at that step as dots in the IQ plane; a player steps through the
// sweep at a chosen speed, waits for steps that have not arrived, and a progress scale lets
// the user pick a step while the player stands.
#include "../plot_window.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace visualise = solvarin::visualise;
using namespace pybind11::literals;

namespace {

// Handed to module_attr and to the visualise helpers to say which module's names they should work
// with; np, tk and ttk are fetched through it at the moment of use.
constexpr const char *kModule = "solvarin_client.visualise.cloud_live_plotter_utils.iq_trace_plot";

py::object name(const char *attr) {
  return support::module_attr(kModule, attr);
}
double now() {
  return visualise::now(kModule);
}

// Looks up the first key in res_obj again on each call, so a caller sees what the result holds at
// that moment. The first axis of the returned value is counted and indexed as the sweep steps.
// With keys None or empty the lookup raises, so a caller has to check the keys or catch the error.
py::object field(py::handle self) {
  return self.attr("res_obj")[self.attr("keys")[py::int_(0)]].attr("reshape")();
}

// The index is zero-based; texts meant for the user add 1 to it.
long long index_of(py::handle self) {
  return py::cast<long long>(self.attr("current_data_index"));
}

void set_status(py::handle self, py::handle text) {
  self.attr("status_var").attr("set")(text);
}

// Separates ordinary errors from KeyboardInterrupt and SystemExit, which do not derive from
// Exception. The catch blocks below rethrow the latter, so an interrupt is not swallowed as a
// status message.
bool is_exception(const py::error_already_set &e) {
  return support::matches(e, PyExc_Exception);
}

// Clearing the axes removes these lines too, so they are added again after each clear.
void zero_lines(py::handle ax) {
  ax.attr("axhline")(0, "color"_a = "gray", "linestyle"_a = "--", "linewidth"_a = 0.5);
  ax.attr("axvline")(0, "color"_a = "gray", "linestyle"_a = "--", "linewidth"_a = 0.5);
}

// Without keys it returns before any axes exist, and `ax` keeps the None set by init. Otherwise it
// prepares the plane and loads the first step, but draws no dots: those come from
// _plot_current_data, which the player, the scale or update_plot calls later.
void initialize_plot(py::object self) {
  py::object keys = self.attr("keys");
  if (keys.is_none() || py::len(keys) == 0) {
    set_status(self, py::str("Status: No keys available"));
    return;
  }
  py::object figure = self.attr("figure");
  figure.attr("clear")();
  py::object ax = figure.attr("subplots")(1, 1);
  self.attr("ax") = ax;
  ax.attr("set_xlabel")("Real");
  ax.attr("set_ylabel")("Imaginary");
  ax.attr("set_title")(py::str(self.attr("fig_title")) + py::str(" - IQ Data"));
  ax.attr("grid")(true);
  // The result is ignored on purpose of the flow: a failed load has already written its reason to
  // the status line, and the empty plane is still worth setting up.
  self.attr("_load_current_data")();
  self.attr("_update_total_points")();
  self.attr("_update_progress_scale")();
  ax.attr("set_aspect")("equal", "adjustable"_a = "box");
  zero_lines(ax);
  self.attr("canvas").attr("draw")();
}

void update_total_points(py::object self) {
  try {
    const py::ssize_t total = py::len(field(self));
    self.attr("total_points") = total;
    // The scale carries zero-based indices, so its top is one less than the count: 50 steps give 0
    // to 49. An empty field gives 0 instead of -1.
    self.attr("progress_scale").attr("configure")("to"_a = total > 0 ? total - 1 : 0);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    // A field that cannot be read counts as having no steps, which makes on_progress_change reject
    // whatever index the scale reports.
    self.attr("total_points") = 0;
  }
}

void update_progress_scale(py::object self) {
  self.attr("progress_var").attr("set")(self.attr("current_data_index"));
}

// Ignored while the player runs, because the player owns current_data_index then. The callback's
// own argument is unused; the position is read from progress_var.
void on_progress_change(py::object self, py::object) {
  if (support::truth(self.attr("animation_active"))) return;
  // The variable yields a float, which a direct cast to an integer type would refuse. Going
  // through py::int_ truncates it, so a position of 7.9 selects index 7.
  const long long index = py::cast<long long>(py::int_(self.attr("progress_var").attr("get")()));
  if (index < 0 || index >= py::cast<long long>(self.attr("total_points"))) return;
  // The index has to move before the load, since _load_current_data reads it from the window. If
  // the load fails, the picture and the counter stay as they were and the status line gives the
  // reason.
  self.attr("current_data_index") = index;
  if (py::cast<bool>(self.attr("_load_current_data")())) {
    self.attr("_plot_current_data")();
    self.attr("update_index_display")();
    self.attr("canvas").attr("draw_idle")();
  }
}

// Only an ndarray with at least one non-NaN entry passes. A partly filled step is therefore
// drawable, while an all-NaN step counts as not arrived. An empty array fails as well, because
// all() over nothing is true, and so does a numpy scalar, which is what indexing a one-dimensional
// field returns.
bool is_data_valid(py::object, py::object data) {
  if (data.is_none()) return false;
  if (!support::is_instance(data, name("np").attr("ndarray"))) return false;
  return !support::truth(name("np").attr("isnan")(data).attr("all")());
}

// Returns true only after complex_points holds the current step. On failure it leaves
// complex_points alone, writes the reason to the status line and returns false, so callers can
// treat false as "not there yet" without handling Python errors themselves.
bool load_current_data(py::object self) {
  try {
    py::object data = field(self);
    const long long index = index_of(self);
    // Checking the length first turns an index past the end into a plain status text instead of an
    // indexing error.
    if (static_cast<long long>(py::len(data)) > index) {
      py::object points = data[py::int_(index)];
      if (py::cast<bool>(self.attr("_is_data_valid")(points))) {
        self.attr("complex_points") = points;
        set_status(self, py::str("Status: Data loaded"));
        return true;
      }
      // Messages count from 1: index 4 is reported as 5.
      set_status(self, py::str("Status: Data at {} is invalid (NaN)").format(index + 1));
      return false;
    }
    set_status(self, py::str("Status: Index {} out of range").format(index + 1));
    return false;
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    set_status(self, py::str("Status: Error loading data - ") + py::str(e.value()));
    return false;
  }
}

// Clearing drops the labels, title and grid along with the dots, so each call puts them back. It
// needs the axes made by initialize_plot and does not refresh the canvas; the callers do that.
void plot_current_data(py::object self) {
  py::object ax = self.attr("ax");
  ax.attr("clear")();
  ax.attr("set_xlabel")("Real");
  ax.attr("set_ylabel")("Imaginary");
  ax.attr("set_title")(py::str("{} - IQ Data (Step {})")
                           .format(py::str(self.attr("fig_title")), index_of(self) + 1));
  ax.attr("grid")(true);
  py::object points = self.attr("complex_points");
  // Checked again because complex_points is still None until a first load succeeds.
  if (py::cast<bool>(self.attr("_is_data_valid")(points))) {
    py::object np = name("np");
    ax.attr("scatter")(np.attr("real")(points), np.attr("imag")(points), "s"_a = 10,
                       "alpha"_a = 0.5);
    zero_lines(ax);
    // Equal scaling keeps a circle in the IQ plane round on the screen.
    ax.attr("set_aspect")("equal", "adjustable"_a = "box");
  } else {
    // The position is in axes coordinates, so the text sits in the centre whatever the data limits
    // are.
    ax.attr("text")(0.5, 0.5, "No valid data available", "transform"_a = ax.attr("transAxes"),
                    "ha"_a = "center", "va"_a = "center");
  }
}

// Asks the field for its length rather than using total_points. If that fails the counter still
// shows the position, for example "Point: 3/?".
void update_index_display(py::object self) {
  const long long shown = index_of(self) + 1;
  try {
    self.attr("index_var").attr("set")(py::str("Point: {}/{}").format(shown, py::len(field(self))));
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    self.attr("index_var").attr("set")(py::str("Point: {}/?").format(shown));
  }
}

// The early return keeps a second click on Play from starting a second chain of ticks.
void start_animation(py::object self) {
  if (support::truth(self.attr("animation_active"))) return;
  self.attr("animation_active") = true;
  // Restarting the clock keeps the time spent stopped from counting as playing time; after a pause
  // of 60 at 1x the first tick would otherwise jump 60 steps.
  self.attr("last_update_time") = now();
  self.attr("wait_start_time") = 0;
  set_status(self, py::str("Status: Playing"));
  // The flag must already be set here, because _schedule_next_update does nothing while it is
  // false.
  self.attr("_schedule_next_update")();
}

// Stops the player; the status line keeps its text (a stop of the player's own).
void halt(py::handle self) {
  // Clearing the flag also keeps a tick that is under way from arming another one, since
  // _schedule_next_update tests it.
  self.attr("animation_active") = false;
  if (!self.attr("animation_id").is_none()) {
    self.attr("after_cancel")(self.attr("animation_id"));
    // Forgetting the id means a second stop does not cancel the same callback again.
    self.attr("animation_id") = py::none();
  }
}

void stop_animation(py::object self) {
  halt(self);
  set_status(self, py::str("Status: Stopped"));
}

void schedule_next_update(py::object self) {
  if (!support::truth(self.attr("animation_active"))) return;
  // tkinter's after fires once, with the delay in milliseconds, so each tick has to arm the next;
  // the interval of 100 gives at most about ten ticks a second. The id is kept for halt to cancel.
  self.attr("animation_id") =
      self.attr("after")(self.attr("update_interval"), self.attr("_update_animation"));
}

// Moves `steps` steps on (wrapping past the last) and shows the step reached once it has
// loaded; a step that has not arrived keeps the picture, and the next tick waits for it.
void advance(py::handle self, long long steps) {
  const long long count = static_cast<long long>(py::len(field(self)));
  // The index wraps by Python's modulo: from index 8 of 10 steps, moving 5 on gives 13 mod 10,
  // which is 3. A count of zero raises a Python error that update_animation catches, where the C++
  // operator would be undefined.
  self.attr("current_data_index") =
      py::int_(index_of(self) + steps).attr("__mod__")(py::int_(count));
  if (py::cast<bool>(self.attr("_load_current_data")())) {
    self.attr("_plot_current_data")();
    self.attr("canvas").attr("draw_idle")();
  }
  // The counter and the scale follow the index even when the load failed, so they show the step
  // being waited for.
  self.attr("update_index_display")();
  self.attr("_update_progress_scale")();
}

// Each tick first loads the current step again and moves on only if that works, so a missing step
// holds the player in place. Unless it has stopped, the player arms the next tick at the end.
void update_animation(py::object self) {
  if (!support::truth(self.attr("animation_active"))) return;
  const double t = now();
  if (py::cast<bool>(self.attr("_load_current_data")())) {
    self.attr("wait_start_time") = 0;
    const double elapsed = t - py::cast<double>(self.attr("last_update_time"));
    // A speed text that is not in the mapping plays at 1.0.
    const double factor = py::cast<double>(
        self.attr("speed_mapping").attr("get")(self.attr("speed_var").attr("get")(), 1.0));
    // Whole steps only: at 5x an elapsed time of 0.15 gives 0.75 and no step, while 0.25 gives
    // 1.25 and one step.
    const long long steps = static_cast<long long>(elapsed * factor);
    if (steps > 0) {
      // The clock is reset only when a step is taken, so short ticks add up. Resetting it on each
      // tick would keep a 1x player from ever reaching a whole step.
      self.attr("last_update_time") = t;
      try {
        advance(self, steps);
      } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        set_status(self, py::str("Status: Error advancing - ") + py::str(e.value()));
        // The flag is off after this, so the scheduling call at the end of the function arms
        // nothing.
        halt(self);
      }
    }
  } else {
    // Zero stands for "not waiting". The first failed tick records the time, later ones measure
    // against it, and a successful load sets it back to zero.
    py::object started = self.attr("wait_start_time");
    if (started.equal(py::int_(0))) {
      self.attr("wait_start_time") = t;
    } else if (t - py::cast<double>(started) > py::cast<double>(self.attr("max_wait_time"))) {
      set_status(self, py::str("Status: Data timeout - stopped"));
      // halt is used rather than stop_animation, which would overwrite the timeout message with
      // "Stopped".
      halt(self);
      return;
    }
  }
  self.attr("_schedule_next_update")();
}

// Shows the current step again without moving the index; a failed load leaves the picture
// untouched.
void update_plot(py::object self) {
  py::object keys = self.attr("keys");
  if (keys.is_none() || py::len(keys) == 0) return;
  if (!py::cast<bool>(self.attr("_load_current_data")())) return;
  self.attr("_plot_current_data")();
  self.attr("update_index_display")();
  self.attr("_update_progress_scale")();
  self.attr("canvas").attr("draw_idle")();
}

// Draws nothing itself: it starts a player that stands, whatever stopped it, and leaves a running
// one alone.
void redraw(py::object self) {
  if (!support::truth(self.attr("animation_active"))) self.attr("start_animation")();
}

// Has to run before initialize_plot, which writes to the status text, the progress variable and
// the scale created here.
void build_controls(py::handle self) {
  py::object tk = name("tk"), ttk = name("ttk");
  py::object bar = self.attr("control_frame");
  // pack returns None, so the helper hands the widget back and it can be created, packed and
  // stored in one expression.
  auto left = [](py::object widget, int padx) {
    widget.attr("pack")("side"_a = "left", "padx"_a = padx);
    return widget;
  };
  self.attr("play_button") = left(
      ttk.attr("Button")(bar, "text"_a = "Play", "command"_a = self.attr("start_animation")), 5);
  self.attr("stop_button") = left(
      ttk.attr("Button")(bar, "text"_a = "Stop", "command"_a = self.attr("stop_animation")), 5);
  left(tk.attr("Label")(bar, "text"_a = "Speed:"), 5);
  self.attr("speed_var") = tk.attr("StringVar")("master"_a = self, "value"_a = "1x");
  // ttk's OptionMenu takes the default value ahead of the choices, which is why "1x" appears
  // twice. The choices have to match the keys of speed_mapping set in init.
  self.attr("speed_menu") = left(
      ttk.attr("OptionMenu")(bar, self.attr("speed_var"), "1x", "0.5x", "1x", "2x", "5x", "10x"),
      5);
  self.attr("progress_var") = tk.attr("DoubleVar")("master"_a = self, "value"_a = 0);
  // The upper end of 100 only holds until _update_total_points puts in the real range.
  py::object scale = ttk.attr("Scale")(bar, "from_"_a = 0, "to"_a = 100, "orient"_a = "horizontal",
                                       "variable"_a = self.attr("progress_var"),
                                       "command"_a = self.attr("on_progress_change"));
  scale.attr("pack")("side"_a = "left", "expand"_a = true, "fill"_a = "x", "padx"_a = 10);
  self.attr("progress_scale") = scale;
  self.attr("index_var") = tk.attr("StringVar")("master"_a = self, "value"_a = "Point: 0/0");
  left(tk.attr("Label")(bar, "textvariable"_a = self.attr("index_var")), 10);
  self.attr("status_var") = tk.attr("StringVar")("master"_a = self, "value"_a = "Status: Ready");
  left(tk.attr("Label")(bar, "textvariable"_a = self.attr("status_var")), 10);
}

void init(py::object self, py::object parent, py::object title, py::object cloud_fleet,
          py::object exp_id, py::object exp_detail, py::object sweeps, py::object res_obj,
          py::object keys, py::object dim0_label, py::object dim1_label, py::object x_ticks,
          py::object y_ticks) {
  // The empty object fills the slot where the map window passes its exp_obj; this window's
  // constructor has no such argument.
  visualise::open_plot_frame(
      kModule, self,
      {parent, title, cloud_fleet, py::object(), exp_id, exp_detail, sweeps, res_obj, keys},
      "1000x800");
  visualise::build_figure(kModule, self, 10, 8);
  visualise::control_strip(kModule, self);
  build_controls(self);
  visualise::pack_canvas(self);

  self.attr("ax") = py::none();
  self.attr("current_data_index") = 0;
  self.attr("complex_points") = py::none();
  self.attr("total_points") = 0;
  self.attr("dim0_label") = dim0_label;
  self.attr("dim1_label") = dim1_label;
  // Python mangles a double-underscore attribute used inside a class to this form. Setting it from
  // C++ skips the mangling, so the full name is spelled out.
  self.attr("_IQTracePlotWindow__xticks") = x_ticks;
  self.attr("_IQTracePlotWindow__yticks") = y_ticks;
  self.attr("animation_active") = false;
  self.attr("last_update_time") = now();
  self.attr("update_interval") = 100;
  self.attr("animation_id") = py::none();
  self.attr("max_wait_time") = 10000.0;
  self.attr("wait_start_time") = 0;
  py::dict speeds;
  speeds["0.5x"] = 0.5;
  speeds["1x"] = 1.0;
  speeds["2x"] = 2.0;
  speeds["5x"] = 5.0;
  speeds["10x"] = 10.0;
  self.attr("speed_mapping") = speeds;
  // Comes last because it reads the index and the widgets and replaces `ax`; defaults assigned
  // after it would undo its work.
  self.attr("initialize_plot")();
}

}  // namespace

SOLVARIN_MODULE(iq_trace_plot, m) {
  visualise::bind_window_names(m);
  py::object toplevel = py::module_::import("tkinter").attr("Toplevel");
  support::ClassBuilder cls(m, "IQTracePlotWindow", py::make_tuple(toplevel));
  cls.doc("Live IQ-plane player of the complex shots of a one-dimensional sweep.");
  // The false variant goes with an init that has no exp_obj parameter; the map window's init has
  // one and uses true.
  visualise::def_plot_window_init<false>(cls, &init, "Opens the IQ window and sets up its axes.",
                                         "dim0_label", "dim1_label");
  // The functions above reach each other through these Python names, so a renamed method must also
  // be renamed in the attr calls. It also means an override in a Python subclass takes effect.
  cls.def("initialize_plot", &initialize_plot, "Sets up the IQ plane and loads the first step.")
      .def("_update_total_points", &update_total_points,
           "Counts the steps and sets the progress scale's range.")
      .def("_update_progress_scale", &update_progress_scale,
           "Moves the progress scale to the current step.")
      .def("on_progress_change", &on_progress_change, "Shows the step the scale was moved to.",
           py::arg("event") = py::none())
      .def("_is_data_valid", &is_data_valid, "Whether the values hold something to draw.",
           py::arg("data"))
      .def("_load_current_data", &load_current_data, "Loads the current step's values.")
      .def("_plot_current_data", &plot_current_data, "Draws the current step's values.")
      .def("update_index_display", &update_index_display, "Rewrites the point counter.")
      .def("start_animation", &start_animation, "Starts the player.")
      .def("stop_animation", &stop_animation, "Stops the player.")
      .def("_schedule_next_update", &schedule_next_update, "Arms the next player tick.")
      .def("_update_animation", &update_animation, "One step of the player.")
      .def("update_plot", &update_plot, "Shows the current step again.")
      .def("redraw", &redraw, "Makes sure the player runs.");
  visualise::def_plot_window_destroy(cls, kModule);
  cls.finish();
}
