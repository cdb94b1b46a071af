// The live plot of a result pull: up to three fields of the partial result drawn side by
// side in one small figure, returned as an inline PNG image element; a one-line text
// summary when Matplotlib's pyplot cannot be loaded. The figure is a Figure of its own,
// outside pyplot: under a window back end (TkAgg in a desktop session) a pyplot figure is a
// Tk window, made at every update and destroyed only when a Tk loop next runs.
#include "notebook.hpp"

namespace solvarin::notebook {

namespace {

constexpr size_t kMostFields = 3;
constexpr size_t kSummaryFields = 5;

py::list first_of(py::handle names, size_t count) {
  py::list out;
  for (auto name : names) {
    if (py::len(out) == count) break;
    out.append(name);
  }
  return out;
}

// The summary shown without Matplotlib: the first fields with their sizes or values.
void show_summary(py::handle result) {
  if (!support::truth(result) || py::len(result) == 0) return;
  std::string items;
  for (auto name : first_of(result.attr("keys")(), kSummaryFields)) {
    std::string item;
    try {
      py::object value = result[name];
      if (support::has_attr(value, "__len__")) {
        item = text_of(name) + ": " + std::to_string(py::len(value)) + " points";
      } else {
        item = text_of(name) + ": " + text_of(value);
      }
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      continue;
    }
    if (!items.empty()) items += ", ";
    items += text_of(support::module_attr("html", "escape")(py::str(item), "quote"_a = true));
  }
  if (items.empty()) return;
  show_html("<div style=\"padding: 10px; background: #f0f0f0; border-radius: 3px;\">📊 Data: " +
            items + "</div>");
}

// The field's data as an array, or None when it cannot be had (the panel stays empty).
py::object field_array(py::handle value) {
  py::object np = global("np");
  try {
    if (support::has_attr(value, "reshape")) {
      try {
        return value.attr("reshape")();
      } catch (py::error_already_set &caught) {
        if (!support::matches(caught, PyExc_Exception)) throw;
      }
    }
    return np.attr("array")(value);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    return py::none();
  }
}

void centre_text(py::handle ax, const py::str &text) {
  ax.attr("text")(0.5, 0.5, text, "ha"_a = "center", "va"_a = "center",
                  "transform"_a = ax.attr("transAxes"));
}

void line_axes(py::handle ax) {
  ax.attr("grid")(true, "alpha"_a = 0.3);
  ax.attr("set_xlabel")("Index", "fontsize"_a = 8);
  ax.attr("set_ylabel")("Value", "fontsize"_a = 8);
}

// One panel: an image map for 2-D data, a line for 1-D data, a flattened line otherwise.
void draw_panel(py::handle fig, py::handle ax, py::handle array, const py::str &title) {
  py::object np = global("np");
  if (py::int_(array.attr("size")).cast<long long>() == 0) {
    centre_text(ax, py::str("No data"));
    ax.attr("set_title")(title, "fontsize"_a = 10);
    return;
  }
  const long long ndim = py::int_(array.attr("ndim")).cast<long long>();
  if (ndim == 2) {
    py::object data = support::truth(np.attr("iscomplexobj")(array))
                          ? np.attr("abs")(array)
                          : py::reinterpret_borrow<py::object>(array);
    py::object image =
        ax.attr("imshow")(data.attr("T"), "cmap"_a = "viridis", "interpolation"_a = "nearest",
                          "origin"_a = "lower", "aspect"_a = "auto");
    ax.attr("set_title")(title, "fontsize"_a = 10);
    fig.attr("colorbar")(image, "ax"_a = ax, "fraction"_a = 0.046, "pad"_a = 0.04);
    ax.attr("set_xlabel")("X", "fontsize"_a = 8);
    ax.attr("set_ylabel")("Y", "fontsize"_a = 8);
  } else if (ndim == 1) {
    ax.attr("plot")(np.attr("arange")(py::len(array)), array, ".-", "linewidth"_a = 1.5,
                    "alpha"_a = 0.7);
    ax.attr("set_title")(title, "fontsize"_a = 10);
    line_axes(ax);
  } else {
    py::object flat = array.attr("flatten")();
    ax.attr("plot")(np.attr("arange")(py::len(flat)), flat, "linewidth"_a = 1.5, "alpha"_a = 0.7);
    ax.attr("set_title")(title + py::str(" (flattened)"), "fontsize"_a = 10);
    line_axes(ax);
  }
}

// The figure of the chosen fields as Base64 PNG text.
std::string render(py::handle result, py::handle fields, py::handle exp_id) {
  const size_t count = py::len(fields);
  py::object fig = support::module_attr("matplotlib.figure", "Figure")(
      "figsize"_a = py::make_tuple(3.5 * count, 2.5));
  py::object axes = fig.attr("subplots")(1, count, "squeeze"_a = false)[py::int_(0)];
  for (size_t i = 0; i < count; ++i) {
    py::object name = fields[py::int_(i)];
    py::object ax = axes[py::int_(i)];
    try {
      py::object value = result[name];
      py::object array = field_array(value);
      if (array.is_none()) continue;
      draw_panel(fig, ax, array, py::str("Exp#{}: {}").format(exp_id, name));
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      py::str message(support::exception_value(caught));
      centre_text(ax, py::str("Error: ") + py::str(message[py::slice(0, 30, 1)]));
      ax.attr("set_title")(name, "fontsize"_a = 10);
    }
  }
  fig.attr("tight_layout")();
  py::object buffer = support::module_attr("io", "BytesIO")();
  fig.attr("savefig")(buffer, "format"_a = "png", "dpi"_a = 100, "bbox_inches"_a = "tight");
  py::object encoded = support::module_attr("base64", "b64encode")(buffer.attr("getvalue")());
  return encoded.attr("decode")("ascii").cast<std::string>();
}

}  // namespace

py::object match_fields(py::object all_fields, py::object select_fields) {
  support::require_exact(all_fields, &PyList_Type, "all_fields");
  if (PyList_Check(select_fields.ptr())) {
    py::list known;
    for (auto name : select_fields) {
      if (support::contains(all_fields, name)) known.append(name);
    }
    return first_of(known, kMostFields);
  }
  if (PyUnicode_Check(select_fields.ptr())) {
    py::object fnmatch = global("fnmatch").attr("fnmatch");
    py::list matched;
    for (auto name : all_fields) {
      if (support::truth(fnmatch(name, select_fields))) matched.append(name);
    }
    return first_of(matched, kMostFields);
  }
  return first_of(all_fields, kMostFields);
}

py::object show_realtime_plot(py::object result, py::object /*finished*/, py::object exp_detail,
                              py::object select_fields) {
  if (!PyDict_Check(exp_detail.ptr())) {
    support::require_exact(exp_detail, &PyDict_Type, "exp_detail");
  }
  try {
    py::module_::import("matplotlib.pyplot");  // the library as the notebook knows it
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_ImportError)) throw;
    show_summary(result);
    return py::none();
  }
  py::module_::import("io");
  py::module_::import("base64");
  try {
    py::object exp_id = exp_detail.attr("get")("job_run_id", "UNKNOWN");
    if (!support::truth(result) || py::len(result) == 0) return py::none();
    py::list all_fields(result.attr("keys")());
    if (py::len(all_fields) == 0) return py::none();
    py::object fields = global("_match_fields")(all_fields, select_fields);
    if (!support::truth(fields)) return py::none();
    std::string png = render(result, fields, exp_id);
    return py::str("<img src=\"data:image/png;base64," + png +
                   "\" style=\"max-width:100%; margin: 10px 0;\">");
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    return py::none();
  }
}

}  // namespace solvarin::notebook
