// The settings of the command backlog: built-in defaults overlaid with the section
// [command] of solvarin.ini in the per-user configuration directory. The file is parsed
// again only when its modification time changes; every call gets its own copy.
//
// The cache is the pair `_config_cache` / `_config_cache_mtime`, read and written together
// with the GIL held and no Python code in between, so a reader never sees one half of a
// new pair.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

py::dict default_config() {
  py::dict config;
  config["command_pending_wait_timeout"] = 10;
  config["command_execution_timeout"] = 60;
  config["command_max_queue_length"] = 1000;
  config["command_max_storage_time"] = 3600;
  config["command_cleanup_interval"] = 300;
  config["command_timeout_scan_interval"] = 10;
  config["command_max_print_length"] = 10000;
  config["sync_poll_interval"] = 0.1;
  config["sync_max_wait_time"] = 120;
  config["poll_block_timeout"] = 5;
  config["command_group_online_timeout"] = 10;
  return config;
}

// float() of the stripped text; integer keys then through int(). Empty text, text that is
// no number and a value without an integer (NaN, infinity) keep the default.
py::object parse_value(const py::module_ &m, py::object key, py::object raw, py::object fallback) {
  py::str text = raw.is_none() ? py::str("") : py::str(raw.attr("strip")());
  if (py::len(text) == 0) return fallback;
  py::object number;
  try {
    number = py::module_::import("builtins").attr("float")(text);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_ValueError)) throw;
    return fallback;
  }
  if (support::contains(m.attr("_FLOAT_KEYS"), key)) return number;
  try {
    return py::int_(number);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_ValueError) && !caught.matches(PyExc_OverflowError)) throw;
    return fallback;
  }
}

// The file read into a new parser: UTF-8 first, else the platform's default encoding.
py::object read_settings(py::handle path) {
  py::object parser_type = support::module_attr("configparser", "ConfigParser");
  py::object open = py::module_::import("builtins").attr("open");
  auto read = [&](py::object encoding) {
    py::object parser = parser_type("interpolation"_a = py::none());
    py::object file = open(path, "encoding"_a = encoding);
    try {
      parser.attr("read_file")(file, "source"_a = path);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    return parser;
  };
  try {
    return read(py::str("utf-8"));
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_UnicodeDecodeError)) throw;
  }
  return read(py::none());
}

py::dict get_command_backlog_config(const py::module_ &m) {
  py::object os_path = support::module_attr("os", "path");
  py::object path = os_path.attr("join")(m.attr("get_default_config_dir")(), "solvarin.ini");
  const bool exists = support::truth(os_path.attr("exists")(path));
  py::object mtime = exists ? os_path.attr("getmtime")(path) : py::float_(-1.0);

  py::object cache = m.attr("_config_cache");
  py::object cache_mtime = m.attr("_config_cache_mtime");
  if (!cache.is_none() && cache_mtime.equal(mtime)) return support::copy_dict(cache);

  py::object defaults = m.attr("DEFAULT_COMMAND_CONFIG");
  py::dict result = support::copy_dict(defaults);
  if (support::truth(os_path.attr("exists")(path))) {
    py::object parser = read_settings(path);
    if (support::truth(parser.attr("has_section")("command"))) {
      for (py::handle key : defaults) {
        if (!support::truth(parser.attr("has_option")("command", key))) continue;
        result[key] = m.attr("_parse_value")(key, parser.attr("get")("command", key), result[key]);
      }
    }
  }
  m.attr("_config_cache") = result;
  m.attr("_config_cache_mtime") = mtime;
  return support::copy_dict(result);
}

}  // namespace

SOLVARIN_MODULE(command_backlog_config, m) {
  m.doc() = "Settings of the local command backlog (section [command] of solvarin.ini).";
  support::import_names(m, "solvarin_client.utils.local", {"get_default_config_dir"});
  m.attr("DEFAULT_COMMAND_CONFIG") = default_config();
  m.attr("_FLOAT_KEYS") = py::module_::import("builtins")
                              .attr("frozenset")(py::make_tuple("sync_poll_interval",
                                                                "poll_block_timeout"));
  m.attr("_config_cache") = py::none();
  m.attr("_config_cache_mtime") = py::none();
  support::def(
      m, "_parse_value",
      [m](py::object key, py::object raw, py::object fallback) {
        return parse_value(m, key, raw, fallback);
      },
      "The setting's value read from its text, or `default`.", py::arg("key"), py::arg("raw"),
      py::arg("default"));
  support::def(
      m, "get_command_backlog_config", [m]() { return get_command_backlog_config(m); },
      "A new dictionary of the 11 settings: the defaults overridden by solvarin.ini.");
}
