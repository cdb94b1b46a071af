// PlotScalarWindow: the live plotter's bar chart of the scalar fields of one category, one bar
// per field (its first value), rebuilt from the current result on every refresh. A field shown
// once keeps its bar with its last value.
#include "../plot_window.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace visualise = solvarin::visualise;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule =
    "solvarin_client.visualise.cloud_live_plotter_utils.scalar_plot_window";

py::object field(py::handle self, py::handle key) {
  return self.attr("res_obj")[key].attr("reshape")();
}

// The bar of one field: its first value, whatever its axes (a field without axes is one
// value; a 1 x n field gives its first entry, not a row).
py::object bar_value(py::handle array) {
  return support::module_attr(kModule, "np").attr("ravel")(array)[py::int_(0)];
}

void initialize_plot(py::object self) {
  py::object keys = self.attr("keys");
  if (py::len(keys) == 0) return;
  py::object figure = self.attr("figure");
  figure.attr("clear")();
  py::object ax = figure.attr("subplots")(1, 1);
  self.attr("ax") = ax;
  ax.attr("set_xlabel")(self.attr("x_label"));
  ax.attr("set_ylabel")(self.attr("y_label"));
  ax.attr("set_title")(py::str(self.attr("fig_title")));
  ax.attr("grid")(true);

  const py::str prefix = py::str(keys[py::int_(0)]) + py::str("/");
  py::dict display = self.attr("display_data");
  py::object res = self.attr("res_obj");
  for (py::handle key : res.attr("keys")()) {
    if (!support::truth(key.attr("startswith")(prefix))) continue;
    py::tuple shape = field(self, key).attr("shape");
    self.attr("data_shape") = shape;
    if (shape.size() != 1 && shape.size() > 0 && py::cast<py::ssize_t>(shape[0]) > 1) {
      support::raise(PyExc_ValueError, "Input data must be scalar.");
    }
    display[key] = support::module_attr(kModule, "np").attr("array")(field(self, key));
  }
  py::list labels, values;
  for (auto item : display) {
    labels.append(item.first);
    values.append(bar_value(item.second));
  }
  self.attr("images") = ax.attr("bar")(labels, values, "width"_a = 0.6);
  ax.attr("set_title")(py::str(self.attr("fig_title")) + py::str(" [Loaded 1/1, 100%]"));
  self.attr("canvas").attr("draw")();
}

void init(py::object self, py::object parent, py::object title, py::object cloud_fleet,
          py::object exp_obj, py::object exp_id, py::object exp_detail, py::object sweeps,
          py::object res_obj, py::object keys, py::object x_label, py::object y_label, py::object,
          py::object) {
  visualise::open_plot_frame(
      kModule, self,
      {parent, title, cloud_fleet, exp_obj, exp_id, exp_detail, sweeps, res_obj, keys}, "1000x600");
  visualise::build_figure(kModule, self, 10, 6);
  visualise::pack_canvas(self);
  self.attr("ax") = py::none();
  self.attr("images") = py::dict();
  self.attr("display_data") = py::dict();
  self.attr("x_label") = x_label;
  self.attr("y_label") = y_label;
  self.attr("data_shape") = py::none();
  self.attr("initialize_plot")();
}

}  // namespace

SOLVARIN_MODULE(scalar_plot_window, m) {
  visualise::bind_window_names(m);
  py::object toplevel = py::module_::import("tkinter").attr("Toplevel");
  support::ClassBuilder cls(m, "PlotScalarWindow", py::make_tuple(toplevel));
  cls.doc("Bar chart of the scalar fields of one result category.");
  visualise::def_plot_window_init<true>(cls, &init, "Opens the scalar window and draws its bars.",
                                        "x_label", "y_label");
  cls.def("initialize_plot", &initialize_plot, "Draws the bars from the current result.")
      .def(
          "redraw", [](py::object self) { self.attr("initialize_plot")(); },
          "Draws the bars again from the current result.");
  visualise::def_plot_window_destroy(cls, kModule);
  cls.finish();
}
