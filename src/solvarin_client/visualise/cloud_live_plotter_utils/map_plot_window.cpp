// Plot2DWindow: the live plotter's heat map of one field of a two-dimensional sweep. Columns
// along x are the steps of sweep dimension 0 and rows along y those of dimension 1, so the
// map fills column by column in the order the steps arrive. Cells are added incrementally,
// each a filled polygon coloured against a normalisation that follows the value range.
#include "../plot_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace visualise = solvarin::visualise;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule =
    "solvarin_client.visualise.cloud_live_plotter_utils.map_plot_window";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fetches np, Normalize, colormaps and the like from this module at the moment of use.
py::object name(const char *attr) {
  return support::module_attr(kModule, attr);
}

// One coordinate or value sequence as doubles.
std::vector<double> doubles(py::handle sequence) {
  // Integers and nested sequences become one flat float64 array. The contiguous layout asked for
  // here is what makes the plain pointer range in the copy below valid.
  py::array_t<double, py::array::c_style | py::array::forcecast> array =
      name("np").attr("asarray")(sequence, "dtype"_a = "float64").attr("ravel")();
  return std::vector<double>(array.data(), array.data() + array.size());
}

// The edges of the cell around position i: halfway to the neighbours, and half the outermost
// spacing beyond the first and the last position.
std::pair<double, double> cell_edges(const std::vector<double> &p, size_t i) {
  // Needs at least two positions, since the first and last cells read a neighbour; require_two
  // guards this. Positions 0, 1, 3 give the cells -0.5 to 0.5, 0.5 to 2 and 2 to 4: adjacent cells
  // share an edge, so uneven spacing leaves no gaps.
  const size_t n = p.size();
  if (i == 0) return {p[0] - (p[1] - p[0]) / 2, (p[0] + p[1]) / 2};
  if (i == n - 1) return {(p[i - 1] + p[i]) / 2, p[i] + (p[i] - p[i - 1]) / 2};
  return {(p[i - 1] + p[i]) / 2, (p[i] + p[i + 1]) / 2};
}

// Turns a sequence too short for cell_edges into a Python IndexError, which
// update_axes_from_selection reports instead of passing on.
void require_two(const std::vector<double> &p, const char *what) {
  if (p.size() < 2) {
    support::raise(PyExc_IndexError, std::string("a heat map needs at least two ") + what);
  }
}

// The smallest and largest cell edge of a position sequence (NaN when a position is NaN), so
// that the limits enclose every cell whichever way the positions run.
std::pair<double, double> edge_span(const std::vector<double> &p) {
  // Both edges enter both comparisons because descending positions swap them: 3, 1, 0 gives a
  // first cell from 4 to 2, and the span is still -0.5 to 4.
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (size_t i = 0; i < p.size(); ++i) {
    auto [a, b] = cell_edges(p, i);
    // NaN compares false with everything, so without this test the minimum and maximum could
    // silently skip it.
    if (std::isnan(a) || std::isnan(b)) return {kNaN, kNaN};
    low = std::min({low, a, b});
    high = std::max({high, a, b});
  }
  return {low, high};
}

// The y limits span the rows of all columns, since each column may have its own positions. The
// flag is set last, so an error on the way leaves the limits to be tried again on the next draw.
void set_limits(py::handle self, const std::vector<double> &x,
                const std::vector<std::vector<double>> &ys) {
  auto [x_low, x_high] = edge_span(x);
  py::object ax = self.attr("ax");
  ax.attr("set_xlim")(x_low, x_high);
  double y_low = kNaN, y_high = kNaN;
  bool first = true;
  for (const auto &y : ys) {
    auto [low, high] = edge_span(y);
    // The first column must be taken unconditionally, because no number compares below or above
    // the NaN start values.
    if (first || low < y_low) y_low = low;
    if (first || high > y_high) y_high = high;
    first = false;
  }
  // Without columns both limits are None, which matplotlib takes as "leave unchanged".
  ax.attr("set_ylim")(first ? py::none() : py::cast(y_low), first ? py::none() : py::cast(y_high));
  self.attr("set_xy_lim") = true;
}

// The same tolerance as numpy's isclose defaults, relative to the fresh value: around 100 a
// difference of about 0.001 still counts as equal. NaN is not close to anything, itself included.
bool close_to(double stored, double fresh) {
  return std::fabs(stored - fresh) <= 1e-8 + 1e-5 * std::fabs(fresh);
}

// numpy's nanmin and nanmax over every value: NaN ignored, NaN when nothing else is there.
std::pair<double, double> value_range(const std::vector<std::vector<double>> &vectors) {
  // NaN doubles as "nothing seen yet", so the first real value replaces it.
  double low = kNaN, high = kNaN;
  size_t count = 0;
  for (const auto &column : vectors) {
    // NaN entries are counted too, which separates a field with nothing measured yet, giving a NaN
    // range, from one with no entries at all, which raises.
    count += column.size();
    for (double v : column) {
      if (std::isnan(v)) continue;
      if (std::isnan(low) || v < low) low = v;
      if (std::isnan(high) || v > high) high = v;
    }
  }
  if (count == 0) {
    support::raise(PyExc_ValueError,
                   "zero-size array to reduction operation fmin which has no identity");
  }
  return {low, high};
}

// Applies the value range to the window's normalisation; true when it moved, which makes the
// walk draw every measured cell again.
void apply_range(py::handle self, double vmin, double vmax) {
  // On the first call the normalisation is created from the fresh range. The comparison below then
  // finds a finite range unchanged, and the function returns without touching latest_step.
  if (self.attr("norm").is_none() || self.attr("vmin").is_none() || self.attr("vmax").is_none()) {
    self.attr("norm") = name("Normalize")(vmin, vmax);
    self.attr("vmin") = vmin;
    self.attr("vmax") = vmax;
  }
  const double stored_min = py::cast<double>(self.attr("vmin"));
  const double stored_max = py::cast<double>(self.attr("vmax"));
  // The comparison is with the range last applied, not the last one seen, so small drifts add up
  // until they pass the tolerance.
  if (close_to(stored_min, vmin) && close_to(stored_max, vmax)) return;
  py::object norm = self.attr("norm");
  // The existing object is changed in place because the colour bar's mappable holds the same one;
  // a new object would leave the bar on the old range.
  norm.attr("vmin") = vmin;
  norm.attr("vmax") = vmax;
  self.attr("vmin") = vmin;
  self.attr("vmax") = vmax;
  // Cells already drawn carry colours from the old range. Starting the count at zero makes the
  // walk treat them as new and paint them again over the earlier ones.
  self.attr("latest_step") = 0;
}

// One measured cell in data coordinates. With descending positions the left edge is the larger
// number, and likewise for low and high.
struct Cell {
  double x_left, x_right, y_low, y_high, value;
};

// Fills the new cells, each one polygon in its colour, no edge line.
void draw_cells(py::handle self, const std::vector<Cell> &cells) {
  if (cells.empty()) return;
  // The values are gathered into one array so that the normalisation and the colour map run once
  // per batch rather than once per cell.
  py::array_t<double> values(static_cast<py::ssize_t>(cells.size()));
  for (size_t i = 0; i < cells.size(); ++i) values.mutable_data()[i] = cells[i].value;
  py::object cmap = name("colormaps")[py::str("viridis")];
  py::array_t<double, py::array::c_style | py::array::forcecast> rgba =
      cmap(self.attr("norm")(values));
  // One RGBA row per cell; `norm` and the colour maps are the caller's to replace.
  if (rgba.size() < static_cast<py::ssize_t>(4 * cells.size())) {
    support::raise(PyExc_IndexError, "the colour map gave fewer colours than cells");
  }
  py::object fill = self.attr("ax").attr("fill_between");
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell &c = cells[i];
    // The colours lie flat, four numbers per cell, so those of cell 2 begin at offset 8.
    const double *colour = rgba.data() + 4 * i;
    // Two x positions with a constant lower and a constant upper line make the filled area a
    // rectangle.
    fill(py::make_tuple(c.x_left, c.x_right), py::make_tuple(c.y_low, c.y_low),
         py::make_tuple(c.y_high, c.y_high),
         "color"_a = py::make_tuple(colour[0], colour[1], colour[2], colour[3]),
         "edgecolor"_a = "none");
  }
}

// Entry i of y_coords and of vectors belongs to column i of x_coords. The window keeps the count
// of drawn cells in latest_step, so a call with a longer result adds only what is new, unless the
// value range has moved.
void plot_heatmap_2d_by_col(py::object self, py::object x_coords, py::object y_coords,
                            py::object vectors) {
  std::vector<std::vector<double>> ys;
  for (py::handle y : y_coords) ys.push_back(doubles(y));
  const std::vector<double> xs = doubles(x_coords);

  // Done once per window. The length checks come first because set_limits calls cell_edges, which
  // reads a neighbour without testing for it.
  if (!support::truth(self.attr("set_xy_lim"))) {
    require_two(xs, "column positions");
    for (const auto &y : ys) require_two(y, "row positions in every column");
    set_limits(self, xs, ys);
  }

  std::vector<std::vector<double>> columns;
  for (py::handle column : vectors) columns.push_back(doubles(column));
  // The range has to be settled before the walk: apply_range may reset latest_step, which is read
  // right after it.
  auto [vmin, vmax] = value_range(columns);
  apply_range(self, vmin, vmax);

  // The walk: cells numbered in walk order, each column counted up to its first NaN; only
  // those past `latest_step` are new.
  const long long drawn = py::cast<long long>(self.attr("latest_step"));
  // With three rows per column and 4 cells drawn, the walk passes numbers 1 to 4 and starts adding
  // at number 5, the second row of the second column.
  long long latest = drawn, step = 0;
  std::vector<Cell> cells;
  // The shortest of the three sequences sets the number of columns, so a column without a position
  // or without values is not visited.
  const size_t count = std::min({xs.size(), ys.size(), columns.size()});
  // Used at the normal end and before the error below, so cells collected ahead of a bad column
  // are still drawn and counted.
  auto flush = [&] {
    self.attr("latest_step") = latest;
    draw_cells(self, cells);
  };
  // The edges need two positions, also once the limits are set.
  if (count > 0) require_two(xs, "column positions");
  for (size_t i = 0; i < count; ++i) {
    auto [x_left, x_right] = cell_edges(xs, i);
    const std::vector<double> &y = ys[i];
    for (size_t j = 0; j < columns[i].size(); ++j) {
      const double v = columns[i][j];
      // NaN marks a cell not measured yet and ends this column only; the next one is still
      // visited. The numbering relies on values arriving in walk order, since one appearing ahead
      // of cells already counted would shift their numbers.
      if (std::isnan(v)) break;
      // The step advances for each measured cell, skipped or not. From the first new cell on,
      // `latest` grows along with it, so the test stays false for the rest of the walk.
      if (++step <= latest) continue;
      // The lengths are checked per new cell because a column may hold more values than it has row
      // positions, and cell_edges would read past the end.
      if (j >= y.size() || y.size() < 2) {
        flush();
        support::raise(PyExc_IndexError, "a column holds more values than row positions");
      }
      auto [y_low, y_high] = cell_edges(y, j);
      ++latest;
      cells.push_back({x_left, x_right, y_low, y_high, v});
    }
  }
  flush();

  // Built once, on the first draw, since another colorbar call would add a second bar. It has to
  // wait until here because the normalisation does not exist before apply_range.
  if (!support::truth(self.attr("initialized"))) {
    py::object mappable =
        name("ScalarMappable")("cmap"_a = "viridis", "norm"_a = self.attr("norm"));
    // The mappable carries no data of its own; the bar needs just its colour map and its
    // normalisation.
    mappable.attr("set_array")(py::list());
    self.attr("cbar") = self.attr("figure").attr("colorbar")(
        mappable, "ax"_a = self.attr("ax"), "label"_a = self.attr("keys")[py::int_(0)]);
    self.attr("ax").attr("grid")(true);
    // Runs after the colour bar is added so that the layout makes room for it.
    self.attr("figure").attr("tight_layout")();
    self.attr("initialized") = true;
  }
  self.attr("canvas").attr("draw")();
}

void redraw_plot(py::object self) {
  py::object ax = self.attr("ax");
  // No axes exist when initialize_plot returned early for lack of keys.
  if (ax.is_none()) return;
  // A variable choice relabels its axis.
  ax.attr("set_xlabel")(self.attr("x_label"));
  ax.attr("set_ylabel")(self.attr("y_label"));
  py::object table = self.attr("exp_obj").attr("compiled_sweep_dict");
  // The positions come from the first entry of each dimension whichever variable is chosen, so a
  // choice changes the labels and leaves the cells in place.
  py::object x_coords = table[py::int_(0)][py::int_(0)]["value"];
  py::object rows = table[py::int_(1)][py::int_(0)];
  py::object dim = rows["dim"];
  py::object y_coords;
  // A list or tuple as `dim` means that "value" already holds one row sequence per column.
  if (PyList_Check(dim.ptr()) || PyTuple_Check(dim.ptr())) {
    y_coords = rows["value"];
  } else if (PyLong_Check(dim.ptr())) {
    // With a single integer all columns share one row sequence, so it is repeated per column:
    // three x positions and rows [0, 1] give three references to [0, 1]. They are only read, so
    // sharing them does no harm.
    py::list same;
    const py::ssize_t n = py::len(x_coords);
    py::object values = rows["value"];
    for (py::ssize_t i = 0; i < n; ++i) same.append(values);
    y_coords = same;
  } else {
    return;
  }
  // Read from res_obj on each redraw, which is how newly arrived values reach the map.
  py::object vectors = self.attr("res_obj")[self.attr("keys")[py::int_(0)]].attr("reshape")();
  self.attr("plot_heatmap_2d_by_col")("x_coords"_a = x_coords, "y_coords"_a = y_coords,
                                      "vectors"_a = vectors);
}

// Creates the axes once; later refreshes go through redraw_plot and keep adding to them. Only the
// first key is drawn.
void initialize_plot(py::object self) {
  py::object keys = self.attr("keys");
  if (keys.is_none() || !support::truth(keys) || py::len(keys) == 0) return;
  py::object ax = self.attr("figure").attr("subplots")(1, 1);
  self.attr("ax") = ax;
  ax.attr("set_xlabel")(self.attr("x_label"));
  ax.attr("set_ylabel")(self.attr("y_label"));
  ax.attr("set_title")(py::str(self.attr("fig_title")));
  self.attr("redraw_plot")();
}

// X lists the entries of sweep dimension 0 (the columns), Y those of dimension 1 (the rows).
void create_dimension_selectors(py::object self) {
  self.attr("dim0_options") =
      visualise::dimension_options(self.attr("exp_obj"), self.attr("sweeps"), 0);
  self.attr("dim1_options") =
      visualise::dimension_options(self.attr("exp_obj"), self.attr("sweeps"), 1);
  // Both selectors are built or neither is, because update_axes_from_selection reads both
  // variables.
  if (py::len(self.attr("dim0_options")) == 0 || py::len(self.attr("dim1_options")) == 0) return;
  py::object frame = self.attr("control_frame");
  auto [x_var, x_selector] = visualise::variable_selector(
      kModule, self, frame, "X Variable:", self.attr("dim0_options"), "update_axes_from_selection");
  self.attr("x_var") = x_var;
  self.attr("x_selector") = x_selector;
  auto [y_var, y_selector] = visualise::variable_selector(
      kModule, self, frame, "Y Variable:", self.attr("dim1_options"), "update_axes_from_selection");
  self.attr("y_var") = y_var;
  self.attr("y_selector") = y_selector;
}

// Records the chosen variable of each axis (its name and swept values) and redraws.
void choose_axis(py::handle self, const char *var, const char *options, int dim, const char *label,
                 const char *ticks) {
  py::object text = self.attr(var).attr("get")();
  py::object sweeps = self.attr("sweeps");
  // Without entries for this dimension the label and ticks stay as they are.
  if (!visualise::has_entries(sweeps, dim)) return;
  // The place in the option list is used as the place in the sweep entries, so the two must keep
  // the same order. An unknown text raises ValueError here, before the label or ticks have
  // changed.
  py::object position = self.attr(options).attr("index")(text);
  self.attr(label) = text;
  self.attr(ticks) = sweeps[py::int_(dim)][position]["value"];
}

// Handles the errors of a choice that does not fit the data, including the IndexError and
// ValueError raised while drawing the map, by printing them. Other kinds, such as TypeError, go on
// to the caller.
void update_axes_from_selection(py::object self) {
  try {
    choose_axis(self, "x_var", "dim0_options", 0, "x_label", "x_ticks");
    choose_axis(self, "y_var", "dim1_options", 1, "y_label", "y_ticks");
    self.attr("redraw_plot")();
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_ValueError) && !support::matches(e, PyExc_IndexError) &&
        !support::matches(e, PyExc_AttributeError)) {
      throw;
    }
    support::print(py::str("Error updating axes: ") + py::str(e.value()));
  }
}

void init(py::object self, py::object parent, py::object title, py::object cloud_fleet,
          py::object exp_obj, py::object exp_id, py::object exp_detail, py::object sweeps,
          py::object res_obj, py::object keys, py::object x_label, py::object y_label,
          py::object x_ticks, py::object y_ticks) {
  visualise::open_plot_frame(
      kModule, self,
      {parent, title, cloud_fleet, exp_obj, exp_id, exp_detail, sweeps, res_obj, keys}, "1000x600");
  self.attr("sweeps_info") = sweeps;
  visualise::control_strip(kModule, self);
  self.attr("dim0_options") = py::list();
  self.attr("dim1_options") = py::list();
  // Needs the sweeps, exp_obj and the control frame, so it follows the two setup calls; the empty
  // option lists are in place before it runs.
  self.attr("create_dimension_selectors")();
  visualise::build_figure(kModule, self, 10, 6);
  visualise::pack_canvas(self);

  self.attr("ax") = py::none();
  self.attr("cbar") = py::none();
  self.attr("initialized") = py::none();
  // None here and in the two fields below tells apply_range to create the normalisation on the
  // first draw.
  self.attr("norm") = py::none();
  self.attr("vmin") = py::none();
  self.attr("vmax") = py::none();
  // Together with latest_step at 0 this makes the first draw set the limits and treat all measured
  // cells as new.
  self.attr("set_xy_lim") = false;
  self.attr("latest_step") = 0;
  self.attr("images") = py::dict();
  self.attr("display_data") = py::dict();
  self.attr("animation_active") = false;
  self.attr("last_update_time") = visualise::now(kModule);
  self.attr("update_interval") = 100;
  self.attr("animation_id") = py::none();
  self.attr("pending_points") = name("deque")();
  self.attr("displayed_mask") = py::none();
  self.attr("points_per_second") = 1000;
  self.attr("last_res_obj_update_time") = visualise::now(kModule);
  self.attr("last_loaded_count") = 0;
  self.attr("data_shape") = py::none();
  self.attr("x_label") = x_label;
  self.attr("y_label") = y_label;
  self.attr("x_ticks") = x_ticks;
  self.attr("y_ticks") = y_ticks;
  // choose_axis overwrites the label and ticks of an axis but not these four copies, so the
  // constructor's values stay available.
  self.attr("original_x_label") = x_label;
  self.attr("original_y_label") = y_label;
  self.attr("original_x_ticks") = x_ticks;
  self.attr("original_y_ticks") = y_ticks;
  // Draws straight away, so the labels, the counters and the None markers above must all be set by
  // now.
  self.attr("initialize_plot")();
}

}  // namespace

SOLVARIN_MODULE(map_plot_window, m) {
  visualise::bind_window_names(m);
  // These imports supply the names the functions above fetch through name(), so they have to be
  // bound before a window is opened.
  support::import_names(m, "matplotlib", {"colormaps"});
  support::import_names(m, "matplotlib.colors", {"Normalize"});
  support::import_names(m, "matplotlib.cm", {"ScalarMappable"});
  support::import_names(m, "collections", {"deque"});

  py::object toplevel = py::module_::import("tkinter").attr("Toplevel");
  support::ClassBuilder cls(m, "Plot2DWindow", py::make_tuple(toplevel));
  cls.doc("Live heat map of one field of a two-dimensional sweep.");
  visualise::def_plot_window_init<true>(
      cls, &init, "Opens the map window and draws the field once.", "x_label", "y_label");
  // The methods call each other through these names. redraw_plot also passes its arguments to
  // plot_heatmap_2d_by_col by keyword, so the argument names declared here must match the ones
  // used there.
  cls.def("create_dimension_selectors", &create_dimension_selectors,
          "Builds the X and Y variable lists of the control strip.")
      .def("update_axes_from_selection", &update_axes_from_selection,
           "Takes the chosen variables' names and values and redraws.")
      .def("initialize_plot", &initialize_plot, "Creates the axes and draws the map.")
      .def(
          "redraw", [](py::object self) { self.attr("redraw_plot")(); },
          "Draws the map again from the current result.")
      .def("redraw_plot", &redraw_plot, "Draws the map from the current result.")
      .def("plot_heatmap_2d_by_col", &plot_heatmap_2d_by_col,
           "Adds the newly measured cells of the map, column by column.", py::arg("x_coords"),
           py::arg("y_coords"), py::arg("vectors"));
  visualise::def_plot_window_destroy(cls, kModule);
  cls.finish();
}
