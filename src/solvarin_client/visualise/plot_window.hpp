// What the live plotter and its plot windows share: the Tk and Matplotlib names each module
// binds at load, the frame every plot window builds (a top-level window, a figure with its Tk
// canvas and toolbar), callbacks that hold their window weakly, the `destroy` that lets go
// of a window's parts on its own thread, and the display name of a sweep entry.
#pragma once

#include "window_release.hpp"

#include <solvarin/support.hpp>

#include <string>

namespace solvarin::visualise {

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

// Binds the toolkit names a window module uses, as its Python form would import them; every
// call reads them back through the module (`support::module_attr`), so both ways of patching
// work.
inline void bind_window_names(py::module_ &m) {
  m.attr("tk") = py::module_::import("tkinter");
  m.attr("ttk") = py::module_::import("tkinter.ttk");
  m.attr("np") = py::module_::import("numpy");
  m.attr("time") = py::module_::import("time");
  support::import_names(m, "matplotlib.figure", {"Figure"});
  support::import_names(m, "matplotlib.backends.backend_tkagg",
                        {"FigureCanvasTkAgg", "NavigationToolbar2Tk"});
}

// time.time() as the module sees it.
inline double now(const char *module) {
  return py::cast<double>(support::module_attr(module, "time").attr("time")());
}

// The top-level window under `parent` with its title and size (no position).
inline void open_window(const char *module, py::handle self, py::handle parent, py::handle title,
                        const char *geometry) {
  support::module_attr(module, "tk").attr("Toplevel").attr("__init__")(self, parent);
  self.attr("title")(title);
  self.attr("geometry")(geometry);
}

// What every plot window is built with and keeps under the same names; `exp_obj` is left
// null by the window that takes none.
struct WindowArguments {
  py::object parent, title, cloud_fleet, exp_obj, exp_id, exp_detail, sweeps, res_obj, keys;
};

// The first steps of every plot window: the top-level window, the arguments as attributes,
// and the parent's figure title, read once.
inline void open_plot_frame(const char *module, py::handle self, const WindowArguments &a,
                            const char *geometry) {
  open_window(module, self, a.parent, a.title, geometry);
  const std::pair<const char *, py::handle> kept[] = {
      {"parent", a.parent},         {"cloud_fleet", a.cloud_fleet},
      {"exp_obj", a.exp_obj},       {"exp_id", a.exp_id},
      {"exp_detail", a.exp_detail}, {"sweeps", a.sweeps},
      {"res_obj", a.res_obj},       {"keys", a.keys}};
  for (const auto &[attr, value] : kept) {
    if (value) self.attr(attr) = value;
  }
  self.attr("fig_title") = a.parent.attr("fig_title");
}

// Binds a plot window's constructor with the contract's parameters, all required: the
// window's own names of the two labels, and `exp_obj` unless `WithExperiment` is false.
template <bool WithExperiment, typename F>
void def_plot_window_init(support::ClassBuilder &cls, F &&init, const char *doc,
                          const char *x_label, const char *y_label) {
  if constexpr (WithExperiment) {
    cls.def("__init__", std::forward<F>(init), doc, py::arg("parent"), py::arg("title"),
            py::arg("cloud_fleet"), py::arg("exp_obj"), py::arg("exp_id"), py::arg("exp_detail"),
            py::arg("sweeps"), py::arg("res_obj"), py::arg("keys"), py::arg(x_label),
            py::arg(y_label), py::arg("x_ticks"), py::arg("y_ticks"));
  } else {
    cls.def("__init__", std::forward<F>(init), doc, py::arg("parent"), py::arg("title"),
            py::arg("cloud_fleet"), py::arg("exp_id"), py::arg("exp_detail"), py::arg("sweeps"),
            py::arg("res_obj"), py::arg("keys"), py::arg(x_label), py::arg(y_label),
            py::arg("x_ticks"), py::arg("y_ticks"));
  }
}

// Tk's destroy of a plot window, after which the window lets go of its parts and the
// outermost closing on this thread collects them here (window_release.hpp). The window's
// timers are cancelled first, its own tick (the reveal or the player, `animation_id`) and the
// canvas's pending idle draw, as Matplotlib's own window manager cancels it: Tk's destroy
// deletes their commands, and a timer left armed fires into nothing ("invalid command
// name"). A Tk destroy that fails still lets go of the parts, then raises.
inline void destroy_plot_window(const char *module, py::handle self) {
  closing([&] {
    py::object tick = support::getattr_or(self, "animation_id", py::none());
    if (!tick.is_none()) {
      self.attr("animation_active") = false;
      self.attr("after_cancel")(tick);
      self.attr("animation_id") = py::none();
    }
    py::object canvas = support::getattr_or(self, "canvas", py::none());
    py::object idle_draw = support::getattr_or(canvas, "_idle_draw_id", py::none());
    if (!idle_draw.is_none()) {
      // Through the widget that armed it, which forgets its command then.
      canvas.attr("get_tk_widget")().attr("after_cancel")(idle_draw);
      canvas.attr("_idle_draw_id") = py::none();
    }
    try {
      support::module_attr(module, "tk").attr("Toplevel").attr("destroy")(self);
    } catch (py::error_already_set &) {
      drop_window_parts(self);
      throw;
    }
    drop_window_parts(self);
  });
}

// Binds that `destroy` as the class's own; `module` is the window module's name (a literal).
inline void def_plot_window_destroy(support::ClassBuilder &cls, const char *module) {
  cls.def(
      "destroy", [module](py::object self) { destroy_plot_window(module, self); },
      "Destroys the window and lets go of its widgets, variables and figure on this thread.");
}

// The control strip along the bottom edge.
inline py::object control_strip(const char *module, py::handle self) {
  py::object frame = support::module_attr(module, "tk").attr("Frame")(self);
  frame.attr("pack")("side"_a = "bottom", "fill"_a = "x", "padx"_a = 5, "pady"_a = 5);
  self.attr("control_frame") = frame;
  return frame;
}

// `figure` (tight layout), its Tk `canvas` in the window and the `toolbar` packed on top.
inline void build_figure(const char *module, py::handle self, double width, double height) {
  py::object figure = support::module_attr(module, "Figure")(
      "figsize"_a = py::make_tuple(width, height), "tight_layout"_a = true);
  self.attr("figure") = figure;
  py::object canvas = support::module_attr(module, "FigureCanvasTkAgg")(figure, "master"_a = self);
  self.attr("canvas") = canvas;
  py::object toolbar = support::module_attr(module, "NavigationToolbar2Tk")(canvas, self);
  self.attr("toolbar") = toolbar;
  toolbar.attr("update")();
  toolbar.attr("pack")("side"_a = "top", "fill"_a = "x");
}

// `canvas_widget`, packed to take the room between toolbar and control strip.
inline void pack_canvas(py::handle self) {
  py::object widget = self.attr("canvas").attr("get_tk_widget")();
  self.attr("canvas_widget") = widget;
  widget.attr("pack")("expand"_a = true, "fill"_a = "both");
}

// A callable for Tk (a variable trace, a key binding) that takes whatever arguments Tk passes,
// ignores them and calls `self.<method>(*bound)`. It holds the window weakly, so the window
// and what it draws go with the window once Tk lets go of it; after that it does nothing.
inline py::object ignoring_arguments(const char *module, py::handle self, const char *method,
                                     py::tuple bound = py::tuple()) {
  py::object ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(self.ptr(), nullptr));
  if (!ref) throw py::error_already_set();
  std::string name(method);
  return support::make_function({name, name, module},
                                [ref, name, bound](py::args, py::kwargs) -> py::object {
                                  py::object target = ref();
                                  if (target.is_none()) return py::none();
                                  return target.attr(name.c_str())(*bound);
                                });
}

// Whether `sweeps` holds a non-empty entry list under `dim`.
inline bool has_entries(py::handle sweeps, int dim) {
  py::int_ key(dim);
  return support::contains(sweeps, key) && py::len(sweeps[key]) > 0;
}

// The display name of a sweep entry: a waveform-parameter entry ("t" "w") names its gate, the
// entity and layer, the swept waves and the parameter ("X(q01 layer 2) -> w0|w1 -> amp");
// any other entry its "key", as it stands.
inline py::object sweep_entry_label(py::handle exp_obj, py::handle entry) {
  if (!py::object(entry["t"]).equal(py::str("w"))) return entry["key"];
  py::object entity = entry["entity"];
  py::object layer = entry["layer"];
  py::object gate = exp_obj.attr("circuit").attr("search_gates")(entity, layer)[py::int_(0)];
  py::object waves = gate.attr("waves");
  py::list names;
  for (py::handle id : entry["wave_ids"]) names.append(waves[id].attr("name"));
  return py::str("{}({} layer {}) -> {} -> {}")
      .format(gate.attr("gate_name"), entity, layer, py::str("|").attr("join")(names),
              entry["parameter"]);
}

// The option texts of one sweep dimension, one per entry, in order; empty without entries.
inline py::list dimension_options(py::handle exp_obj, py::handle sweeps, int dim) {
  py::list options;
  if (!has_entries(sweeps, dim)) return options;
  for (py::handle entry : sweeps[py::int_(dim)]) options.append(sweep_entry_label(exp_obj, entry));
  return options;
}

// A read-only drop-down in `frame` after its label, showing `options` with the first chosen,
// whose writes call `self.<method>()`. The label and the list are packed left; the variable
// and the list are returned.
inline std::pair<py::object, py::object> variable_selector(const char *module, py::handle self,
                                                           py::handle frame, const char *label,
                                                           py::handle options, const char *method) {
  support::module_attr(module, "tk")
      .attr("Label")(frame, "text"_a = label)
      .attr("pack")("side"_a = "left", "padx"_a = 5);
  py::object var = support::module_attr(module, "tk").attr("StringVar")("master"_a = self);
  py::object selector =
      support::module_attr(module, "ttk")
          .attr("Combobox")(frame, "textvariable"_a = var, "state"_a = "readonly", "width"_a = 40);
  selector.attr("configure")("values"_a = options);
  if (py::len(options) > 0) selector.attr("current")(0);
  var.attr("trace_add")("write", ignoring_arguments(module, self, method));
  selector.attr("pack")("side"_a = "left", "padx"_a = 5);
  return {var, selector};
}

// The first `count` items of a sequence (all of them when it is shorter), as `seq[:count]`.
inline py::object prefix(py::handle sequence, py::ssize_t count) {
  return sequence[py::slice(py::int_(0), py::int_(count), py::none())];
}

// The index of the last entry that is not NaN (NaN in either part of a complex entry counts),
// -1 when every entry is NaN.
inline py::ssize_t last_valid_index(const char *module, py::handle data) {
  py::array_t<bool, py::array::c_style | py::array::forcecast> nan =
      support::module_attr(module, "np").attr("isnan")(data);
  const bool *flags = nan.data();
  for (py::ssize_t i = nan.size() - 1; i >= 0; --i) {
    if (!flags[i]) return i;
  }
  return -1;
}

}  // namespace solvarin::visualise
