// The host's own settings: ~/solvarin_kx/host_client.ini, section [DEFAULT].
//
// The file is checked on every call (HOME taken at that moment), so an edit by hand or
// another process takes effect at once; it is written atomically.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

py::object settings_path() {
  return support::module_attr("pathlib", "Path")
      .attr("home")()
      .attr("joinpath")("solvarin_kx", "host_client.ini");
}

py::object new_parser() {
  return support::module_attr("configparser", "ConfigParser")("interpolation"_a = py::none());
}

// The parser holding the file, or None when there is no file.
py::object read_settings(py::handle path) {
  if (!support::truth(path.attr("exists")())) return py::none();
  py::object parser = new_parser();
  parser.attr("read_string")(path.attr("read_text")("encoding"_a = "utf-8"));
  return parser;
}

void write_settings(py::handle path, py::handle parser) {
  path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  py::object buffer = support::module_attr("io", "StringIO")();
  parser.attr("write")(buffer);
  std::string text = py::str(buffer.attr("getvalue")()).cast<std::string>();
  // configparser leaves out an empty [DEFAULT]; the new file shows where the setting goes.
  if (text.empty()) text = "[DEFAULT]\n\n";
  support::atomic_write_file(support::fspath(path), text);
}

// The configured host cache directory, None when the file or the option is missing; an
// empty value is returned as it stands. Read on every pipeline step, so what the file gives
// is kept while one stat(2) shows it unchanged (an edit by hand is seen at the next call).
py::object get_cache_dir() {
  static auto *cache = new support::FileDerived();
  return cache->get(support::home_file("solvarin_kx/host_client.ini"), []() -> py::object {
    py::object parser = read_settings(settings_path());
    if (parser.is_none()) return py::none();
    py::object defaults = parser.attr("defaults")();
    if (!support::contains(defaults, py::str("cache_dir"))) return py::none();
    return defaults[py::str("cache_dir")];
  });
}

// Stores `cache_dir` as an absolute path and creates that folder (the stages make only their
// own folders inside it); without one, makes sure the file exists with a [DEFAULT] section for
// the user to fill in. Returns the file's path as text.
py::str set_cache_dir(py::object cache_dir) {
  py::object path = settings_path();
  py::object parser = read_settings(path);
  bool exists = !parser.is_none();
  if (!exists) parser = new_parser();
  if (cache_dir.is_none()) {
    if (!exists) write_settings(path, parser);
    return py::str(path);
  }
  py::object fs = support::module_attr("os", "fspath")(cache_dir);
  support::require_exact(fs, &PyUnicode_Type, "cache_dir");
  py::object os_path = py::module_::import("os.path");
  py::str absolute = os_path.attr("abspath")(os_path.attr("expanduser")(fs));
  support::module_attr("os", "makedirs")(absolute, "exist_ok"_a = true);
  parser.attr("defaults")()[py::str("cache_dir")] = absolute;
  write_settings(path, parser);
  return py::str(path);
}

}  // namespace

SOLVARIN_MODULE(local, m) {
  // Read by every pipeline step: bound without pybind11's dispatcher.
  support::def_fast(
      m, "get_cache_dir", {}, 0, [](const py::handle *) { return get_cache_dir(); },
      py::str("The host cache directory: [DEFAULT] cache_dir of ~/solvarin_kx/host_client.ini, "
              "or None when the file or the option is missing."));
  support::def(m, "set_cache_dir", &set_cache_dir,
               "Stores the host cache directory as an absolute path (`~` expanded) and creates "
               "the folder; without one, "
               "creates host_client.ini with an empty [DEFAULT] section when it is missing. "
               "Returns the file's path.",
               py::arg("cache_dir") = py::none());
}
