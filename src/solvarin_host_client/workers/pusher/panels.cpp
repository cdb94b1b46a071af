// The panels of the preview figure: a 2 by 2 grid, one panel per selected field, drawn by
// the kind of the field's data (full-IQ scatter, line, image, slice or value), the cells
// without a field switched off.
//
// The figure is the preview's own: a matplotlib Figure on an Agg canvas, outside pyplot's
// registry, drawn only through its own methods and those of its axes. The pusher thread
// draws it while the host program may be drawing with pyplot on another thread, so nothing
// here touches process-wide plotting state (pyplot's current figure, rcParams): the texts
// that the process's default font size would size are given their size here.
#include "pusher.hpp"

namespace solvarin::pusher {

namespace {

constexpr int kCells = 4;

bool starts_with(py::handle text, const char *prefix) {
  return support::truth(text.attr("startswith"_n)(prefix));
}
bool ends_with(py::handle text, const char *suffix) {
  return support::truth(text.attr("endswith"_n)(suffix));
}

void labels(py::handle ax, const char *x, py::handle y, py::handle title) {
  ax.attr("set_xlabel"_n)(x, "fontsize"_a = 7);
  ax.attr("set_ylabel"_n)(y, "fontsize"_a = 7);
  ax.attr("set_title"_n)(title, "fontsize"_a = 8);
  ax.attr("tick_params"_n)("labelsize"_a = 6);
}

void centred_text(py::handle ax, const py::str &text) {
  ax.attr("text"_n)(0.5, 0.5, text, "transform"_a = ax.attr("transAxes"_n), "ha"_a = "center",
                  "va"_a = "center", "fontsize"_a = 8);
}

void scatter_points(py::handle ax, py::handle points, py::list &all_real, py::list &all_imag,
                    py::object color = py::none()) {
  py::object np = global("np"_n);
  py::object real = np.attr("real"_n)(points);
  py::object imag = np.attr("imag"_n)(points);
  all_real.attr("extend"_n)(real.attr("tolist"_n)());
  all_imag.attr("extend"_n)(imag.attr("tolist"_n)());
  if (color.is_none()) {
    ax.attr("scatter"_n)(real, imag, "s"_a = 5, "alpha"_a = 0.6);
  } else {
    ax.attr("scatter"_n)(real, imag, "s"_a = 5, "alpha"_a = 0.6, "color"_a = color);
  }
}

void full_iq_panel(py::handle ax, py::handle field, py::handle data) {
  py::object np = global("np"_n);
  py::list all_real, all_imag;
  if (support::truth(np.attr("iscomplexobj"_n)(data))) {
    const long axes = data.attr("ndim"_n).cast<long>();
    if (axes == 2 || axes == 3) {
      const long steps = data.attr("shape"_n)[py::int_(0)].cast<long>();
      py::object colors = support::module_attr("matplotlib.cm", "viridis")(
          np.attr("linspace"_n)(0, 1, steps));
      for (long step = 0; step < steps; ++step) {
        py::object slice = data[py::int_(step)];
        if (axes == 3) slice = slice.attr("flatten"_n)();
        py::object colour = colors[py::int_(step)][py::slice(py::none(), py::int_(3), py::none())];
        scatter_points(ax, slice, all_real, all_imag, colour);
      }
    } else if (axes == 1) {
      scatter_points(ax, data, all_real, all_imag);
    } else {
      scatter_points(ax, data.attr("flatten"_n)(), all_real, all_imag);
    }
  } else {
    ax.attr("plot"_n)(data);
  }
  for (const char *line : {"axhline", "axvline"}) {
    ax.attr(line)(0, "color"_a = "gray", "linestyle"_a = "--", "linewidth"_a = 0.5,
                  "alpha"_a = 0.5);
  }
  ax.attr("set_aspect"_n)("equal", "adjustable"_a = "box");
  if (!all_real.empty() && !all_imag.empty()) {
    py::object builtins = py::module_::import("builtins");
    const double rmin = builtins.attr("min"_n)(all_real).cast<double>();
    const double rmax = builtins.attr("max"_n)(all_real).cast<double>();
    const double imin = builtins.attr("min"_n)(all_imag).cast<double>();
    const double imax = builtins.attr("max"_n)(all_imag).cast<double>();
    const double real_range = std::abs(rmax - rmin), imag_range = std::abs(imax - imin);
    const double max_range = imag_range > real_range ? imag_range : real_range;
    if (max_range > 0) {
      const double cr = (rmin + rmax) / 2, ci = (imin + imax) / 2, half = max_range / 2 * 1.1;
      ax.attr("set_xlim"_n)(cr - half, cr + half);
      ax.attr("set_ylim"_n)(ci - half, ci + half);
    }
  } else {
    ax.attr("set_xlim"_n)(-1, 1);
    ax.attr("set_ylim"_n)(-1, 1);
  }
  labels(ax, "Real", py::str("Imaginary"), field);
  ax.attr("grid"_n)(true, "alpha"_a = 0.3);
}

// An axes' texts that its own calls do not size: its tick labels (until `labels` sizes them)
// and the offset texts of both axes (1e-5, +1.2), which tick_params never sizes.
void default_text_sizes(py::handle ax) {
  ax.attr("tick_params"_n)("labelsize"_a = kPreviewTextSize);
  for (const char *axis : {"xaxis", "yaxis"}) {
    ax.attr(axis).attr("offsetText"_n).attr("set_fontsize"_n)(kPreviewTextSize);
  }
}

void image(py::handle ax, py::handle values, bool complex) {
  py::object np = global("np"_n);
  py::object shown = complex ? np.attr("abs"_n)(values) : support::borrow(values);
  py::object im = ax.attr("imshow"_n)(shown, "aspect"_a = "auto", "origin"_a = "lower",
                                    "cmap"_a = "viridis");
  py::object cbar = ax.attr("figure"_n).attr("colorbar"_n)(im, "ax"_a = ax);
  default_text_sizes(cbar.attr("ax"_n));
  if (complex) cbar.attr("set_label"_n)("Magnitude");
  cbar.attr("ax"_n).attr("tick_params"_n)("labelsize"_a = 6);
  if (complex) cbar.attr("set_label"_n)("Magnitude", "fontsize"_a = 7);
}

void typed_panel(py::handle ax, py::handle field, py::handle data, const py::str &plot_type) {
  py::object np = global("np"_n);
  const bool complex = ends_with(plot_type, "_complex");
  if (starts_with(plot_type, "1d_")) {
    if (complex) {
      ax.attr("plot"_n)(np.attr("real"_n)(data), "label"_a = "Real");
      ax.attr("plot"_n)(np.attr("imag"_n)(data), "label"_a = "Imag");
      ax.attr("legend"_n)("fontsize"_a = 6);
    } else {
      ax.attr("plot"_n)(data);
    }
    labels(ax, "Index", field, field);
    ax.attr("grid"_n)(true, "alpha"_a = 0.3);
  } else if (starts_with(plot_type, "2d_")) {
    image(ax, data, complex);
    labels(ax, "X", py::str("Y"), field);
  } else if (starts_with(plot_type, "3d_")) {
    py::object slice = data.attr("ndim"_n).cast<long>() == 3 ? data[py::int_(0)]
                                                            : support::borrow(data);
    image(ax, slice, complex);
    labels(ax, "X", py::str("Y"), concat(field, " (slice 0)"));
  } else {
    centred_text(ax, concat(field, "\nValue: ", data));
    ax.attr("set_title"_n)(field, "fontsize"_a = 8);
    ax.attr("axis"_n)("off");
  }
}

// The field's data as an array, or None when it is skipped (with its message).
py::object panel_data(py::handle agent, py::handle field, py::handle result) {
  py::object np = global("np"_n);
  py::object data;
  try {
    py::object field_data = support::borrow(result)[field];
    if (support::has_attr(field_data, "reshape")) {
      try {
        data = field_data.attr("reshape"_n)();
      } catch (py::error_already_set &caught) {
        if (!support::matches(caught, PyExc_ValueError) &&
            !support::matches(caught, PyExc_AttributeError)) {
          throw;
        }
        data = np.attr("array"_n)(field_data);
      }
    } else {
      data = np.attr("array"_n)(field_data);
    }
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    say(agent, concat("Error getting data for field ", field, ": ", message_of(caught)));
    return py::none();
  }
  if (!support::is_instance(data, np.attr("ndarray"_n))) data = np.attr("array"_n)(data);
  if (data.attr("size"_n).cast<long>() == 0) {
    say(agent, concat("Field ", field, " has empty data, skipping"));
    return py::none();
  }
  return data;
}

void one_panel(py::handle agent, py::handle axes, long idx, py::handle field,
               py::handle exp_obj, py::handle result) {
  py::object ax = axes[py::int_(idx)];
  if (!support::contains(result, field)) return;
  py::object data = panel_data(agent, field, result);
  if (data.is_none()) return;
  py::str plot_type = agent.attr("_get_data_type"_n)(result, exp_obj, field);
  if (starts_with(field, "full_iq/")) {
    guarded([&] { full_iq_panel(ax, field, data); },
            [&](const py::error_already_set &caught) {
              say(agent, concat("Error plotting full_iq field ", field, ": ", message_of(caught)));
            });
    return;
  }
  typed_panel(ax, field, data, plot_type);
}

}  // namespace

py::object draw_panels(py::handle agent, py::handle fields, py::handle exp_obj,
                       py::handle result) {
  py::object figure = support::module_attr("matplotlib.figure", "Figure")(
      "figsize"_a = py::make_tuple(4, 4));
  support::module_attr("matplotlib.backends.backend_agg", "FigureCanvasAgg")(figure);
  py::object grid = figure.attr("subplots"_n)(2, 2);
  py::object axes;
  try {
    axes = grid.attr("flatten"_n)();
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    axes = support::module_attr("builtins", "list")(grid);
  }
  const long cells = static_cast<long>(py::len(axes));
  // Every cell's own texts at the preview's size from the start: a panel's tick labels are
  // sized again by its labels, but its offset texts (+1.8e9 over a time stamp) and the tick
  // labels of a cell left empty or of a failed full-IQ panel are not.
  for (long idx = 0; idx < cells; ++idx) default_text_sizes(axes[py::int_(idx)]);
  py::list chosen = support::borrow(fields)[py::slice(py::none(), py::int_(kCells), py::none())];
  for (long idx = 0; idx < static_cast<long>(chosen.size()); ++idx) {
    py::object field = chosen[idx];
    guarded([&] { one_panel(agent, axes, idx, field, exp_obj, result); },
            [&](const py::error_already_set &caught) {
              say(agent, concat("Error plotting field ", field, ": ", message_of(caught)));
              if (idx < cells) {
                py::object ax = axes[py::int_(idx)];
                centred_text(ax, concat("Error plotting ", field));
                ax.attr("axis"_n)("off");
              }
            });
  }
  const long drawn = std::min<long>(static_cast<long>(py::len(fields)), kCells);
  for (long idx = drawn; idx < cells; ++idx) axes[py::int_(idx)].attr("axis"_n)("off");
  return figure;
}

}  // namespace solvarin::pusher
