// Per-user locations and settings of an installation, all under ~/solvarin_kx.
//
// Every path is derived from the home directory at the moment of the call, so a changed
// HOME takes effect at once. The settings live in solvarin.ini, section [general], read
// and written by Python's configparser so that the file stays what users expect to edit.
//
// The getters run on every service request and every local-mode call, so what they read is
// kept per file and validated by one stat(2) per call (support::FileDerived): an edit by
// hand or by another process is seen by the next call all the same.
#include <solvarin/support.hpp>

#include <sys/stat.h>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kSection = "general";

py::object config_dir_path() {
  return support::module_attr("pathlib", "Path").attr("home")().attr("joinpath")("solvarin_kx");
}

py::object settings_file_path() {
  return config_dir_path().attr("joinpath")("solvarin.ini");
}

void make_dirs(py::handle path) {
  path.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
}

// make_dirs of a directory given as text, with one stat(2) when it already exists.
py::str made_dir(const py::str &dir) {
  struct stat st;
  if (::stat(support::fspath(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    make_dirs(support::module_attr("pathlib", "Path")(dir));
  }
  return dir;
}

// The path of a file in the configuration directory as the OS takes it, for the cache.
std::string config_file_key(const char *name) {
  return support::home_file(std::string("solvarin_kx/") + name);
}

support::FileDerived &file_cache() {
  static auto *cache = new support::FileDerived();
  return *cache;
}

py::object new_parser() {
  // No interpolation: a '%' in a path or an address is an ordinary character.
  return support::module_attr("configparser", "ConfigParser")("interpolation"_a = py::none());
}

py::object read_settings() {
  py::object parser = new_parser();
  py::object path = settings_file_path();
  py::object text;
  try {
    text = path.attr("read_text")("encoding"_a = "utf-8");
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_FileNotFoundError)) throw;
    return parser;
  }
  // An unreadable or malformed file raises: writing over it would lose the other settings.
  parser.attr("read_string")(text, "source"_a = py::str(path));
  return parser;
}

// The settings file as a pair: its [general] options with the defaults ({option: value}),
// and the directories derived from them ({option: path}, filled in by configured_dir).
py::tuple current_settings() {
  return file_cache().get(config_file_key("solvarin.ini"), []() -> py::object {
    py::object parser = read_settings();
    py::dict values;
    if (support::truth(parser.attr("has_section")(kSection))) {
      values = py::dict(parser.attr("items")(kSection));
    }
    return py::make_tuple(values, py::dict());
  });
}

py::str read_setting(const char *option) {
  PyObject *value = PyDict_GetItemString(current_settings()[0].ptr(), option);
  return value != nullptr ? py::reinterpret_borrow<py::str>(value) : py::str("");
}

// A value configparser would read back differently is refused rather than stored: a line
// break would start a new line of the file (a forged option or section), and surrounding
// white space is stripped on reading.
void require_storable(const py::str &value, const char *what) {
  if (py::len(value) == 0) return;
  // Joining the lines drops every character that Python counts as a line break.
  if (!py::str("").attr("join")(value.attr("splitlines")()).equal(value)) {
    support::raise(PyExc_ValueError,
                   py::str("{} must not contain a line break: {!r}").format(what, value));
  }
  if (!value.attr("strip")().equal(value)) {
    support::raise(PyExc_ValueError,
                   py::str("{} must not begin or end with white space: {!r}").format(what, value));
  }
}

// Sets (or, with None, removes) one option of [general] and rewrites the file whole.
py::str store_setting(const char *option, py::object value) {
  make_dirs(config_dir_path());
  py::object parser = read_settings();
  if (value.is_none()) {
    if (parser.attr("has_section")(kSection).cast<bool>()) {
      parser.attr("remove_option")(kSection, option);
    }
  } else {
    if (!parser.attr("has_section")(kSection).cast<bool>()) parser.attr("add_section")(kSection);
    parser.attr("set")(kSection, option, value);
  }
  py::object buffer = support::module_attr("io", "StringIO")();
  parser.attr("write")(buffer);
  py::str path(settings_file_path());
  support::atomic_write_file(support::fspath(path),
                             std::string(py::str(buffer.attr("getvalue")())));
  return path;
}

py::str text_argument(py::handle value, const char *name) {
  if (!py::isinstance<py::str>(value)) {
    support::raise(
        PyExc_TypeError,
        py::str("{} must be a str, not {}").format(name, py::type::of(value).attr("__name__")));
  }
  return py::reinterpret_borrow<py::str>(value);
}

py::str get_default_config_dir() {
  return made_dir(py::str(config_dir_path()));
}

py::str get_plugin_dir() {
  return py::str(config_dir_path().attr("joinpath")("plugins"));
}

// The directory that setting `option` names (with ~ expanded), else `default_name` in the
// configuration directory; created if missing.
py::str configured_dir(const char *option, const char *default_name) {
  py::tuple settings = current_settings();
  py::dict dirs = settings[1];
  if (PyObject *known = PyDict_GetItemString(dirs.ptr(), option)) {
    return made_dir(py::reinterpret_borrow<py::str>(known));
  }
  PyObject *value = PyDict_GetItemString(settings[0].ptr(), option);
  py::str configured = value != nullptr ? py::reinterpret_borrow<py::str>(value) : py::str("");
  py::object dir;
  if (py::len(configured) > 0) {
    dir = support::module_attr("pathlib",
                               "Path")(support::module_attr("os.path", "expanduser")(configured));
  } else {
    dir = config_dir_path().attr("joinpath")(default_name);
  }
  make_dirs(dir);
  py::str text(dir);
  dirs[option] = text;
  return text;
}

py::str get_cache_dir() {
  return configured_dir("cache_dir", "cache");
}

py::str set_cache_dir(py::object cache_dir) {
  py::str text = text_argument(support::module_attr("os", "fspath")(cache_dir), "cache_dir");
  if (py::len(text) == 0) return store_setting("cache_dir", py::none());
  require_storable(text, "Cache directory");
  py::object os_path = py::module_::import("os.path");
  py::str expanded = os_path.attr("expanduser")(text);
  if (!os_path.attr("isabs")(expanded).cast<bool>()) {
    support::raise(PyExc_ValueError,
                   py::str("Cache directory must be an absolute path: {}").format(text));
  }
  py::str absolute = os_path.attr("abspath")(expanded);
  require_storable(absolute, "Cache directory");
  make_dirs(support::module_attr("pathlib", "Path")(absolute));
  return store_setting("cache_dir", absolute);
}

// The folder where the fitting files of one experiment are kept:
// <cache dir>/<group>/fit/<create_time>/<exp_id>, both numbers truncated to integers; the
// group name must name one directory. Created if missing.
py::str get_fit_cache_dir(py::object group_name, py::object create_time, py::object exp_id) {
  support::require_exact(group_name, &PyUnicode_Type, "group_name");
  py::object time_part = support::real_as_int(create_time, "create_time");
  py::object id_part = support::real_as_int(exp_id, "exp_id");
  support::require_directory_name(group_name);
  py::str path = py::str("{}/{}/fit/{}/{}").format(get_cache_dir(), group_name, time_part, id_part);
  struct stat st;
  if (::stat(support::fspath(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    support::module_attr("os", "makedirs")(path, "exist_ok"_a = true);
  }
  return path;
}

py::str get_server_addr() {
  return read_setting("server_addr");
}

py::str set_server_addr(py::object url_addr) {
  py::str text = text_argument(url_addr, "url_addr");
  require_storable(text, "Server address");
  return store_setting("server_addr", text);
}

// The token that setup_user_token saved (~/solvarin_kx/user_token), checked anew on every
// call so that a token saved later is used at once; the empty text when there is none.
py::str get_user_temp_token() {
  return file_cache().get(config_file_key("user_token"), []() -> py::object {
    py::object path = config_dir_path().attr("joinpath")("user_token");
    try {
      return py::str(path.attr("read_text")("encoding"_a = "utf-8")).attr("strip")();
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_FileNotFoundError)) throw;
      return py::str("");
    }
  });
}

// The root of the data that local mode keeps (database, object store, file tree): the
// `local_store_dir` setting when one is stored, else ~/solvarin_kx/local_store; created if
// missing.
py::str get_local_store_dir() {
  return configured_dir("local_store_dir", "local_store");
}

py::str get_default_language() {
  py::object from_env = support::module_attr("os", "environ").attr("get")("SOLVARIN_LANG");
  if (!from_env.is_none() && py::len(from_env) > 0) return from_env;
  return read_setting("language");
}

// The address of the studio's own web server.
py::dict get_gui_addr() {
  py::dict address;
  address["server_addr"] = "127.0.0.1";
  address["port"] = 6886;
  return address;
}

}  // namespace

SOLVARIN_MODULE(local, m) {
  support::def(m, "get_default_config_dir", &get_default_config_dir,
               "The user configuration directory ~/solvarin_kx, created if missing.");
  support::def(m, "get_plugin_dir", &get_plugin_dir,
               "The directory of locally installed plugins (not created here).");
  support::def(m, "get_cache_dir", &get_cache_dir,
               "The cache directory: the one set with set_cache_dir, else ~/solvarin_kx/cache; "
               "created if missing.");
  support::def(m, "set_cache_dir", &set_cache_dir,
               "Stores the cache directory (an absolute path, `~` allowed; the empty text "
               "selects the default), creates it and returns the settings file's path.",
               py::arg("cache_dir"));
  support::def(m, "get_fit_cache_dir", &get_fit_cache_dir,
               "The fitting-file folder of one experiment, <cache dir>/<group>/fit/<create "
               "time>/<exp id> (the numbers truncated to integers), created if missing and "
               "returned without a trailing separator.",
               py::arg("group_name"), py::arg("create_time"), py::arg("exp_id"));
  support::def(m, "get_server_addr", &get_server_addr,
               "The stored service address, or the empty text.");
  support::def(m, "set_server_addr", &set_server_addr,
               "Stores the service address as given and returns the settings file's path.",
               py::arg("url_addr"));
  support::def(m, "get_user_temp_token", &get_user_temp_token,
               "The user's saved authentication token (~/solvarin_kx/user_token, stripped), or "
               "the empty text.");
  support::def(m, "get_local_store_dir", &get_local_store_dir,
               "The root directory of local-mode data: the `local_store_dir` setting, else "
               "~/solvarin_kx/local_store; created if missing.");
  support::def(m, "get_gui_addr", &get_gui_addr,
               "The studio web server's address: a new {\"server_addr\", \"port\"} dictionary.");
  support::def(m, "get_default_language", &get_default_language,
               "The interface language asked for: $SOLVARIN_LANG, else the `language` setting, "
               "else the empty text.");
}
