// The host launcher: `python -m solvarin_client.host_launch_entry <config.json>`.
//
// Reads the JSON host start configuration, publishes the host's settings as environment
// variables of this process (so the host script and every process it starts see them),
// installs the host script's argument list, prints the equivalent command line and runs the
// script in this process as its main module. Everything goes through Python's own os, json,
// runpy and subprocess, so paths, environment and argument rendering are exactly Python's.
#include <solvarin/support.hpp>

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr long kDefaultPort = 6887;
constexpr long kDefaultSharedMemoryMb = 50;

// The launcher's own errors: one line on standard error, then exit status 2.
[[noreturn]] void fail(const std::string &message) {
  support::print(message, "file"_a = support::module_attr("sys", "stderr"));
  support::raise(PyExc_SystemExit, py::int_(2));
}

py::object os_path(const char *name) {
  return support::module_attr("os.path", name);
}

// int() of a present key, the default for a missing one.
py::object integer_setting(py::handle config, const char *key, long fallback) {
  if (!support::contains(config, py::str(key))) return py::int_(fallback);
  return py::module_::import("builtins").attr("int")(config[py::str(key)]);
}

void main_() {
  py::object sys = py::module_::import("sys");
  py::object argv = sys.attr("argv");
  if (py::len(argv) < 2) fail("usage: python -m solvarin_client.host_launch_entry <config.json>");

  py::object config_path = os_path("abspath")(argv[py::int_(1)]);
  py::object config;
  {
    py::object file =
        py::module_::import("builtins").attr("open")(config_path, "r", "encoding"_a = "utf-8");
    try {
      config = support::module_attr("json", "load")(file);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  }

  py::object raw_script = config.attr("get")("script_path");
  if (!support::truth(raw_script) || py::len(py::str(raw_script).attr("strip")()) == 0) {
    fail("host_launch_entry: config missing script_path");
  }
  py::object script = os_path("abspath")(os_path("normpath")(py::str(raw_script).attr("strip")()));
  if (!support::truth(os_path("isfile")(script))) {
    fail("host_launch_entry: script_path is not a file: " + std::string(py::str(script)));
  }

  py::object environ = support::module_attr("os", "environ");
  environ[py::str("SOLVARIN_HOST_CONFIG_PATH")] = config_path;

  py::object group_value = config.attr("get")("group_name");
  if (!support::truth(group_value)) group_value = py::str("");
  py::object group = group_value.attr("strip")();
  if (support::truth(group)) environ[py::str("SOLVARIN_HOST_GROUP_NAME")] = group;

  py::object port = integer_setting(config, "direct_line_port", kDefaultPort);
  py::object address = config.attr("get")("addr_listen");
  address = support::truth(address) ? py::object(py::str(address)) : py::object(py::str("0.0.0.0"));
  py::object size = integer_setting(config, "shared_memory_size_mb", kDefaultSharedMemoryMb);

  environ[py::str("SOLVARIN_DIRECT_LINE_PORT")] = py::str(port);
  environ[py::str("SOLVARIN_ADDR_LISTEN")] = address;
  environ[py::str("SOLVARIN_SHARED_MEMORY_MB")] = py::str(size);

  py::object saved = argv;
  py::list script_argv;
  script_argv.append(script);
  if (support::truth(group)) {
    for (py::object item :
         {group, py::object(py::str("-a")), address, py::object(py::str("-p")),
          py::object(py::str(port)), py::object(py::str("-s")), py::object(py::str(size))}) {
      script_argv.append(item);
    }
  }
  sys.attr("argv") = script_argv;

  py::list shown;
  shown.append(sys.attr("executable"));
  for (py::handle item : script_argv) shown.append(item);
  py::object stdout_ = sys.attr("stdout");
  stdout_.attr("write")(py::str("[host_launch_entry] ") +
                        support::module_attr("subprocess", "list2cmdline")(shown) + py::str("\n"));
  stdout_.attr("flush")();

  try {
    support::module_attr("runpy", "run_path")(script, "run_name"_a = "__main__");
  } catch (...) {
    py::module_::import("sys").attr("argv") = saved;
    throw;
  }
  py::module_::import("sys").attr("argv") = saved;
}

}  // namespace

SOLVARIN_MODULE(host_launch_entry, m) {
  support::def(m, "main", &main_,
               "Runs the host script named by the JSON host start configuration given as the "
               "first command-line argument, in this process, as its main module.");
}
