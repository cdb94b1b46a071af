// The notebook group module: what its files share. Module-level names (IPython's display
// functions, `CloudFleet`, `Result`, `json`, `time`, `fnmatch`, `np`, ...) are read from the
// module at every call, so a rebinding takes effect at the next call.
#pragma once

#include <solvarin/support.hpp>

#include <string>

namespace solvarin::notebook {

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

inline constexpr const char *kModule = "solvarin_client.group.notebook_group";

inline py::object global(const char *name) {
  return support::module_attr(kModule, name);
}

// The UTF-8 text of str(value).
inline std::string text_of(py::handle value) {
  return py::str(value).cast<std::string>();
}

// str(value) escaped for a place between tags or inside an attribute (quotes included).
inline std::string escaped(py::handle value) {
  return text_of(support::module_attr("html", "escape")(py::str(value), "quote"_a = true));
}

// "http://127.0.0.1:6886" + path + "?" + the pairs, each value percent-encoded as a query
// component.
std::string studio_link(const char *path, py::list pairs);

// `display(HTML(text))` through the module's names.
inline void show_html(const std::string &text) {
  global("display")(global("HTML")(py::str(text)));
}

// ---- the module's functions (live_plot.cpp, progress.cpp) -----------------------------
py::object match_fields(py::object all_fields, py::object select_fields);
py::object show_realtime_plot(py::object result, py::object finished, py::object exp_detail,
                              py::object select_fields);
py::object show_progress(py::object result, py::object finished, py::object exp_detail,
                         py::object device_group_name, py::object space_id, py::object enable_plot,
                         py::object select_fields);

// ---- the class (notebook_group.cpp) ----------------------------------------------------
void define_notebook_group(py::module_ &m);

}  // namespace solvarin::notebook
