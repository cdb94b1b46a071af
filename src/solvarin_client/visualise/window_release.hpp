// How a closed window lets go of Tk, on the thread that made it.
//
// Tk's objects must be freed on the thread of their Tcl interpreter: dropping the last
// reference to a Tk interpreter on another thread aborts the process ("Tcl_AsyncDelete:
// async handler deleted by the wrong thread"), and a Tk variable or image freed there waits
// for a main loop to delete its Tcl side. A window is made of reference cycles (its widgets
// and their masters, the attributes that hold its widgets, Matplotlib's figure, canvas and
// artists), which only the garbage collector frees, on whatever thread it runs next. So a
// window, when it closes, drops the attributes that hold its parts and collects on its own
// thread before it returns: what is left of it (its data, its Tk handle) is in no cycle and
// is freed wherever its last holder lets go of it.
#pragma once

#include <solvarin/support.hpp>

#include <string>

namespace solvarin::visualise {

namespace py = pybind11;
namespace support = solvarin::support;

namespace release_detail {

// sys.modules[name].attr, or null while the module is not loaded (nothing is imported).
inline py::object loaded_attr(const char *module, const char *attr) {
  py::dict modules = py::module_::import("sys").attr("modules");
  py::object found = modules.attr("get")(module);
  if (found.is_none()) return py::object();
  return support::getattr_or(found, attr, py::none());
}

// The classes whose instances are parts of a window: Tk widgets, variables and images,
// Pillow's Tk images, and Matplotlib's artists, canvases and colour bars, of the libraries
// that are loaded.
inline py::tuple part_classes() {
  py::list classes;
  const std::pair<const char *, const char *> names[] = {
      {"tkinter", "Misc"},
      {"tkinter", "Variable"},
      {"tkinter", "Image"},
      {"PIL.ImageTk", "PhotoImage"},
      {"matplotlib.artist", "Artist"},
      {"matplotlib.backend_bases", "FigureCanvasBase"},
      {"matplotlib.colorbar", "Colorbar"}};
  for (const auto &[module, attr] : names) {
    py::object cls = loaded_attr(module, attr);
    if (cls && PyType_Check(cls.ptr())) classes.append(cls);
  }
  return py::tuple(classes);
}

// Whether `widget` lies below `window` in the same interpreter (the window itself and its
// masters are not its parts).
inline bool below(py::handle widget, py::handle window) {
  py::object own_tk = support::getattr_or(window, "tk", py::none());
  if (!support::getattr_or(widget, "tk", py::none()).is(own_tk)) return false;
  const std::string path = py::str(support::getattr_or(widget, "_w", py::str("")));
  const std::string top = py::str(support::getattr_or(window, "_w", py::str("")));
  const std::string prefix = top == "." ? top : top + ".";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// Whether `value` is a part of `window`, or a list, tuple or dict holding one (two levels
// deep: the plotter's check boxes are a dict of tuples holding a Tk variable).
inline bool holds_part(py::handle value, py::handle window, py::handle classes,
                       py::handle misc, int depth) {
  if (support::is_instance(value, classes)) {
    return !support::is_instance(value, misc) || below(value, window);
  }
  if (depth == 0) return false;
  if (PyDict_Check(value.ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      if (holds_part(item.second, window, classes, misc, depth - 1)) return true;
    }
    return false;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    for (py::handle item : value) {
      if (holds_part(item, window, classes, misc, depth - 1)) return true;
    }
  }
  return false;
}

// Matplotlib 3.6 (Debian 12's) caches a failed font look-up (a font of `font.sans-serif`
// that the machine lacks) as the exception it raises again at each look-up; every raise adds
// the frames of the drawing call (a window's methods, the window as their `self`) to that
// exception's traceback, for the life of the process. Clearing the cache lets those frames
// go here; the next look-up finds its font again.
inline void clear_font_cache() {
  py::object manager = loaded_attr("matplotlib.font_manager", "FontManager");
  if (!manager || manager.is_none()) return;
  py::object cached = support::getattr_or(manager, "_findfont_cached", py::none());
  if (!cached.is_none() && support::has_attr(cached, "cache_clear")) cached.attr("cache_clear")();
}

// How many closings this thread is inside, kept in the thread's own state dict so that the
// windows of every module share it.
inline py::object depth_key() {
  return py::str("solvarin.visualise.closing_depth");
}

inline long closing_depth(long change) {
  PyObject *state = PyThreadState_GetDict();
  if (!state) support::raise(PyExc_RuntimeError, "no thread state dict");
  py::dict dict = py::reinterpret_borrow<py::dict>(state);
  py::object key = depth_key();
  long depth = dict.contains(key) ? py::cast<long>(dict[key]) : 0;
  depth += change;
  if (depth > 0) {
    dict[key] = depth;
  } else if (dict.contains(key)) {
    PyDict_DelItem(state, key.ptr());
  }
  return depth;
}

}  // namespace release_detail

// Drops from `window`'s own attributes every value that holds a part of it: a widget below
// it, a Tk variable or image, a Matplotlib artist, canvas or colour bar, or a list, tuple or
// dict of them. Its data (arguments, results, numbers, texts), its masters and Tk's own
// fields stay.
inline void drop_window_parts(py::handle window) {
  py::tuple classes = release_detail::part_classes();
  py::object misc = release_detail::loaded_attr("tkinter", "Misc");
  if (!misc) misc = py::tuple();
  py::dict own = support::instance_dict(window);
  py::list drop;
  for (auto item : own) {
    if (release_detail::holds_part(item.second, window, classes, misc, 2)) drop.append(item.first);
  }
  for (py::handle name : drop) own.attr("pop")(name, py::none());
}

// Frees here what the closings on this thread let go of. One collection is not always
// enough: what the frames of a cleared font look-up held, and what Tk variables and images
// (objects with finalizers) held, can be left for the next one; the passes go on until one
// finds nothing, four at most.
inline void collect_here() {
  release_detail::clear_font_cache();
  py::object collect = support::module_attr("gc", "collect");
  for (int pass = 0; pass < 4; ++pass) {
    if (py::cast<long>(collect()) == 0) break;
  }
}

// Runs `body`, the closing of a window; the outermost closing on this thread then collects
// here, so that the window parts `body` let go of are freed on this thread. Closings inside
// it (a plotter closing its plot windows) leave the collection to it. When `body` fails, the
// collection still runs and the failure goes on.
template <typename F>
void closing(F &&body) {
  release_detail::closing_depth(+1);
  try {
    body();
  } catch (...) {
    if (release_detail::closing_depth(-1) == 0) {
      try {
        collect_here();
      } catch (py::error_already_set &e) {
        if (!support::matches(e, PyExc_Exception)) throw;
      }
    }
    throw;
  }
  if (release_detail::closing_depth(-1) == 0) collect_here();
}

}  // namespace solvarin::visualise
