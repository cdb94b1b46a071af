// Plot1DRealWindow: the live plotter's trace of real data along sweep dimension 0. It draws
// one line per field key and reveals newly arrived points a few at a time, at a rate that
// follows their arrival (one and a half times it, between 0.1 and 10 points a second), with
// the progress in the axes title. An "X Variable:" list picks which swept variable gives the
// x values.
#include "../plot_window.hpp"

#include <algorithm>

namespace py = pybind11;
namespace support = solvarin::support;
namespace visualise = solvarin::visualise;
using namespace pybind11::literals;

namespace {

// Goes to the shared helpers that take a module name; field access and the Tk calls on the window
// itself do without it.
constexpr const char *kModule =
    "solvarin_client.visualise.cloud_live_plotter_utils.trace_plot_window";
// Python rewrites a private attribute `__xticks` of class Plot1DRealWindow to this name. C++ gets
// no such rewriting, so the full form is spelled out here and must change together with the class
// name.
constexpr const char *kXTicks = "_Plot1DRealWindow__xticks";

double now() {
  return visualise::now(kModule);
}

py::object field(py::handle self, py::handle key) {
  return self.attr("res_obj")[key].attr("reshape")();
}

// The revealed prefix of one field as its line takes it: the first `count` entries and as
// many x values.
std::pair<py::object, py::object> revealed(py::handle self, py::handle key, py::ssize_t count) {
  // y is cut first because a field can hold fewer entries than `count`; x is then cut again to the
  // length y came out with. With count 8 and 5 entries in y, x also ends at 5. Matplotlib refuses
  // x and y of different lengths.
  py::object y = visualise::prefix(field(self, key), count);
  py::object x = visualise::prefix(visualise::prefix(self.attr(kXTicks), count), py::len(y));
  return {x, y};
}

// The y label: the category of every key (its text before the first "/"), each once.
py::str y_label(py::handle keys) {
  py::list parts;
  for (py::handle key : keys) {
    // A key without "/" counts whole. The keys "a/x", "a/y" and "b" give "a or b", in order of
    // first appearance.
    py::object part = py::str(key).attr("split")("/", 1)[py::int_(0)];
    if (!support::contains(parts, part)) parts.append(part);
  }
  return py::str(" or ").attr("join")(parts);
}

// Rebuilds the plot from nothing and shows at once whatever has already arrived; only later points
// are revealed step by step.
void initialize_plot(py::object self) {
  py::object keys = self.attr("keys");
  // Without keys the figure is left untouched and no timer starts.
  if (py::len(keys) == 0) return;
  py::object figure = self.attr("figure");
  figure.attr("clear")();
  py::object ax = figure.attr("subplots")();
  // The axes are kept in a one-element list, and the other methods read them as ax[0].
  py::list axes;
  axes.append(ax);
  self.attr("ax") = axes;

  py::object dim0_label = self.attr("dim0_label");
  // The label may be one string or a sequence of labels, of which the first is used.
  ax.attr("set_xlabel")(PyUnicode_Check(dim0_label.ptr()) ? dim0_label : dim0_label[py::int_(0)]);
  ax.attr("set_ylabel")(y_label(keys));
  ax.attr("set_title")(self.attr("fig_title"));
  ax.attr("grid")(true);

  py::dict lines;
  self.attr("lines") = lines;
  self.attr("current_point") = 0;
  // The longest field decides the count. The + 1 turns an index into a count: last valid indices 4
  // and 6 give 7 points. `revealed` copes with the shorter field.
  py::ssize_t shown = 0;
  for (py::handle key : keys) {
    shown = std::max(shown, visualise::last_valid_index(kModule, field(self, key)) + 1);
  }
  for (py::handle key : keys) {
    auto [x, y] = revealed(self, key, shown);
    // `plot` returns a list with one line for one x/y pair, hence the [0]. The label is what the
    // legend below prints.
    lines[key] = ax.attr("plot")(x, y, ".-", "label"_a = key)[py::int_(0)];
  }
  // The reveal goes on from this count, so points drawn here are not revealed a second time.
  self.attr("current_point") = shown;
  ax.attr("relim")();
  ax.attr("autoscale_view")();
  // The timer starts only while the sweep has x values that are not drawn yet: 50 ticks with 50
  // points shown need none.
  if (static_cast<size_t>(shown) < py::len(self.attr(kXTicks))) self.attr("start_animation")();
  ax.attr("legend")();
  figure.attr("tight_layout")();
  self.attr("canvas").attr("draw")();
}

// With no options `x_var` and `x_selector` are not set here. The callback is handed over by its
// method name.
void create_dimension_selectors(py::object self) {
  py::list options = visualise::dimension_options(self.attr("exp_obj"), self.attr("sweeps"), 0);
  self.attr("dim0_options") = options;
  if (py::len(options) == 0) return;
  auto [var, selector] =
      visualise::variable_selector(kModule, self, self.attr("control_frame"),
                                   "X Variable:", options, "update_axes_from_selection");
  self.attr("x_var") = var;
  self.attr("x_selector") = selector;
}

void update_axes_from_selection(py::object self) {
  try {
    py::object text = self.attr("x_var").attr("get")();
    py::object sweeps = self.attr("sweeps");
    if (visualise::has_entries(sweeps, 0)) {
      // One position serves both lists, so `dim0_options` must keep the order of sweeps[0]. A text
      // that is not among the options raises ValueError, handled below.
      py::object position = self.attr("dim0_options").attr("index")(text);
      self.attr("x_label") = text;
      self.attr(kXTicks) = sweeps[py::int_(0)][position]["value"];
    }
    self.attr("redraw_plot")();
  } catch (py::error_already_set &e) {
    // These three kinds end as a printed line, and the plot keeps running; anything else goes on
    // to the caller.
    if (!support::matches(e, PyExc_ValueError) && !support::matches(e, PyExc_IndexError) &&
        !support::matches(e, PyExc_AttributeError)) {
      throw;
    }
    support::print(py::str("Error updating axes: ") + py::str(e.value()));
  }
}

void redraw_plot(py::object self) {
  py::object ax = self.attr("ax")[py::int_(0)];
  ax.attr("set_xlabel")(self.attr("x_label"));
  py::object line = self.attr("lines")[self.attr("keys")[py::int_(0)]];
  // Cut to the points revealed so far, not the whole sweep, because the line's y data has not
  // grown past `current_point`.
  line.attr("set_xdata")(
      visualise::prefix(self.attr(kXTicks), py::cast<py::ssize_t>(self.attr("current_point"))));
  ax.attr("relim")();
  // Unlike autoscale_view, this also switches autoscaling back on, so the new x range shows even
  // after the limits were set by hand.
  ax.attr("autoscale")();
  self.attr("canvas").attr("draw")();
}

void start_animation(py::object self) {
  // A second start while running would arm a second chain of timers.
  if (support::truth(self.attr("animation_active"))) return;
  self.attr("animation_active") = true;
  // Restarting the clock keeps idle time from counting as due points: 60 idle seconds at 2 points
  // a second would otherwise release 120 at once.
  self.attr("last_update_time") = now();
  self.attr("_schedule_next_update")();
}

void stop_animation(py::object self) {
  // The flag goes down as well as the timer: when the stop comes from inside a tick, the re-arming
  // that follows sees the flag and does nothing.
  self.attr("animation_active") = false;
  if (!self.attr("animation_id").is_none()) self.attr("after_cancel")(self.attr("animation_id"));
  self.attr("animation_id") = py::none();
}

void schedule_next_update(py::object self) {
  if (!support::truth(self.attr("animation_active"))) return;
  // Tk's `after` fires once, so each tick has to arm the next. The id is kept for stop_animation
  // to cancel.
  self.attr("animation_id") =
      self.attr("after")(self.attr("update_interval"), self.attr("_update_animation"));
}

// A failing tick arms its successor before its error goes to Tk's report, so one bad result
// does not stop the window for good.
void update_animation(py::object self) {
  if (!support::truth(self.attr("animation_active"))) return;
  try {
    self.attr("update_plot_incremental")();
  } catch (py::error_already_set &) {
    self.attr("_schedule_next_update")();
    throw;
  }
  self.attr("_schedule_next_update")();
}

// One reveal tick. The first key alone stands for the arrival of data and for the total; the
// resulting count is then applied to every line.
void update_plot_incremental(py::object self) {
  py::object keys = self.attr("keys");
  if (py::len(keys) == 0) return;
  py::object first = field(self, keys[py::int_(0)]);
  const py::ssize_t total = py::len(first);
  // `total` divides the percentage below, so an empty field ends the tick here.
  if (total == 0) support::raise(PyExc_ValueError, "the first field holds no entry");
  const py::ssize_t last = visualise::last_valid_index(kModule, first);
  const double t = now();

  const long long seen = py::cast<long long>(self.attr("last_res_obj_update_index"));
  // The speed is measured anew only when the last valid index has grown. `seen` starts at -1, so a
  // first point at index 0 counts as one arrival.
  if (last > seen) {
    const double elapsed = t - py::cast<double>(self.attr("last_res_obj_update_time"));
    // C++ would yield infinity here, which the clamp below would turn into 10; the check raises
    // the error of a Python division instead.
    if (elapsed == 0) support::raise(PyExc_ZeroDivisionError, "float division by zero");
    const double rate = static_cast<double>(last - seen) / elapsed;
    // Four points in 2 seconds give 2 a second and a reveal speed of 3. Twenty in one second would
    // give 30 and are held to 10; one in 60 seconds would give 0.025 and is raised to 0.1.
    self.attr("points_per_second") = std::min(std::max(rate * 1.5, 0.1), 10.0);
    self.attr("last_res_obj_update_time") = t;
    self.attr("last_res_obj_update_index") = last;
  }
  const double due = (t - py::cast<double>(self.attr("last_update_time"))) *
                     py::cast<double>(self.attr("points_per_second"));
  const long long points_to_add = static_cast<long long>(due);
  // Returning without touching `last_update_time` lets fractions add up: at 2 points a second a
  // 100 ms tick earns 0.2, so about every fifth tick reveals a point.
  if (points_to_add <= 0) return;
  const long long current = std::min<long long>(
      py::cast<long long>(self.attr("current_point")) + points_to_add, last + 1);
  self.attr("current_point") = current;
  // The clock restarts even if the cap at last + 1 left nothing to add, so waiting for data does
  // not build up a burst.
  self.attr("last_update_time") = t;

  py::object lines = self.attr("lines");
  for (py::handle key : keys) {
    auto [x, y] = revealed(self, key, current);
    lines[key].attr("set_data")(x, y);
  }
  // The cast drops the fraction: 2 of 3 points show as 66%.
  const long long percent =
      static_cast<long long>(static_cast<double>(current) * 100 / static_cast<double>(total));
  py::object ax = self.attr("ax")[py::int_(0)];
  ax.attr("set_title")(
      py::str("{} [Step {}/{}, {}%]").format(self.attr("fig_title"), current, total, percent));
  ax.attr("relim")();
  ax.attr("autoscale_view")();
  // draw_idle leaves the drawing to the canvas's next idle moment, so ticks in quick succession
  // can share one redraw.
  self.attr("canvas").attr("draw_idle")();
}

// Draws nothing itself: it restarts a stopped reveal, whose ticks then pick up the new points.
void redraw(py::object self) {
  if (!support::truth(self.attr("animation_active"))) self.attr("start_animation")();
}

void init(py::object self, py::object parent, py::object title, py::object cloud_fleet,
          py::object exp_obj, py::object exp_id, py::object exp_detail, py::object sweeps,
          py::object res_obj, py::object keys, py::object dim0_label, py::object dim1_label,
          py::object x_ticks, py::object y_ticks) {
  visualise::open_plot_frame(
      kModule, self,
      {parent, title, cloud_fleet, exp_obj, exp_id, exp_detail, sweeps, res_obj, keys}, "1000x600");
  visualise::control_strip(kModule, self);
  self.attr("dim0_options") = py::list();
  self.attr("create_dimension_selectors")();
  visualise::build_figure(kModule, self, 10, 6);
  visualise::pack_canvas(self);
  self.attr("ax") = py::none();
  self.attr("lines") = py::dict();
  self.attr("dim0_label") = dim0_label;
  self.attr("dim1_label") = dim1_label;
  self.attr(kXTicks) = x_ticks;
  self.attr("_Plot1DRealWindow__yticks") = y_ticks;
  self.attr("_Plot1DRealWindow__cbars") = py::list();
  // From here on the reveal state gets its starting values. It must all exist before
  // initialize_plot, which may call start_animation and so read the flag, the interval and the
  // tick method's state.
  self.attr("animation_active") = false;
  self.attr("last_update_time") = now();
  self.attr("last_res_obj_update_time") = now();
  self.attr("last_res_obj_update_index") = -1;
  // Points a second until the first arrival has been measured.
  self.attr("points_per_second") = 2;
  self.attr("current_point") = 0;
  // Milliseconds, as Tk's `after` takes them.
  self.attr("update_interval") = 100;
  self.attr("animation_id") = py::none();
  self.attr("initialize_plot")();
}

}  // namespace

SOLVARIN_MODULE(trace_plot_window, m) {
  visualise::bind_window_names(m);
  py::object toplevel = py::module_::import("tkinter").attr("Toplevel");
  support::ClassBuilder cls(m, "Plot1DRealWindow", py::make_tuple(toplevel));
  cls.doc("Live trace of real data along sweep dimension 0, revealed as it arrives.");
  visualise::def_plot_window_init<true>(
      cls, &init, "Opens the trace window and draws the fields once.", "dim0_label", "dim1_label");
  cls.def("initialize_plot", &initialize_plot, "Draws the axes and one line per key.")
      .def("create_dimension_selectors", &create_dimension_selectors,
           "Builds the \"X Variable:\" list of the control strip.")
      .def("update_axes_from_selection", &update_axes_from_selection,
           "Takes the chosen variable's name and values for the x axis.")
      .def("redraw_plot", &redraw_plot, "Redraws the x axis of the first line.")
      .def("start_animation", &start_animation, "Starts the point reveal unless it runs.")
      .def("stop_animation", &stop_animation, "Stops the point reveal.")
      .def("_schedule_next_update", &schedule_next_update, "Arms the next reveal tick.")
      .def("_update_animation", &update_animation, "Runs one reveal tick and arms the next.")
      .def("update_plot_incremental", &update_plot_incremental, "Reveals the points that are due.")
      .def("redraw", &redraw, "Makes sure the point reveal runs.");
  visualise::def_plot_window_destroy(cls, kModule);
  cls.finish();
}
