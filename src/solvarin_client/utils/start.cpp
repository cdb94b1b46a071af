// Console dialogues that prepare a new installation: cache directory, service address and
// user token. Each asks again until it succeeds.
#include <solvarin/support.hpp>

#include <sys/stat.h>
#include <string>
#include <string_view>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModule = "solvarin_client.utils.start";
constexpr const char *kSavedTo = "Configuration saved to: ";
constexpr mode_t kTokenMode = 0600;

// builtins.input and getpass.getpass are looked up at every call, so a replaced console
// (a test, a notebook front end) is the one that is asked.
py::object read_line(const char *prompt) {
  return support::module_attr("builtins", "input")(prompt).attr("strip")();
}

py::object read_secret(const char *prompt) {
  return support::module_attr("getpass", "getpass")(prompt).attr("strip")();
}

py::str concat(const char *prefix, py::handle value) {
  return py::str(py::str(prefix) + py::str(value));
}

// A closed console makes input() raise EOFError at once, every time; asking again would
// never end, so the dialogue stops with a text saying what was not set.
[[noreturn]] void end_of_console(const char *what_was_not_set,
                                 const py::error_already_set &caught) {
  py::str text(std::string("Console input ended; ") + what_was_not_set);
  support::print(text);
  support::raise_in_handler(PyExc_EOFError, text, caught);
}

// One dialogue asking for a value and handing it to a setter of the configuration module
// until the setter accepts it.
struct SettingDialogue {
  const char *prompt;
  const char *setter;
  const char *failure_prefix;
  const char *not_set;
};

// Prints the failure of one attempt when it belongs to the Exception family (the attempt
// is then retried); anything else, a KeyboardInterrupt above all, goes on up.
void report_or_rethrow(const char *failure_prefix) {
  try {
    throw;
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::print(concat(failure_prefix, support::exception_value(caught)));
  }
}

py::object run_setting_dialogue(const SettingDialogue &dialogue) {
  for (;;) {
    py::object answer;
    try {
      answer = read_line(dialogue.prompt);
    } catch (py::error_already_set &caught) {
      if (support::matches(caught, PyExc_EOFError)) end_of_console(dialogue.not_set, caught);
      report_or_rethrow(dialogue.failure_prefix);
      continue;
    }
    try {
      py::object setter = support::module_attr(kModule, dialogue.setter);
      py::object config_file = setter(answer);
      support::print(concat(kSavedTo, config_file));
      return answer;
    } catch (py::error_already_set &) {
      report_or_rethrow(dialogue.failure_prefix);
    }
  }
}

py::object first_run_setup() {
  support::print("First-time setup requires cache directory configuration");
  support::print("Please enter your desired cache directory path, ");
  return run_setting_dialogue({"you can leave blank for default: ", "set_cache_dir",
                               "Unable to set cache directory: ", "cache directory not set."});
}

py::object setup_server_addr() {
  return run_setting_dialogue(
      {"Please enter the http address of the cloud server: ", "set_server_addr",
       "Unable to set server address: ", "server address not set."});
}

std::string_view utf8_of(const py::str &text) {
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return {data, static_cast<size_t>(size)};
}

// The token goes through an owner-only temporary file renamed into place, so it is never
// readable by others, not even for a moment, and a failed write leaves the old file whole.
void save_token(const py::str &token) {
  py::object os = support::module_attr(kModule, "os");
  py::object os_path = os.attr("path");
  py::object home = support::module_attr(kModule, "Path").attr("home")();
  py::object config_dir = os_path.attr("join")(py::str(home), "solvarin_kx");
  os.attr("makedirs")(config_dir, py::arg("exist_ok") = true);
  py::object token_file = os_path.attr("join")(config_dir, "user_token");
  support::atomic_write_file(support::fspath(token_file), utf8_of(token), kTokenMode);
  os.attr("chmod")(token_file, kTokenMode);
}

bool setup_user_token() {
  for (;;) {
    // Read outside the guarded attempt: a closed console or an interrupt ends the dialogue.
    py::str token = read_secret("Please enter your authentication token: ");
    if (py::len(token) == 0) {
      support::print("Token cannot be empty. Please try again.");
      continue;
    }
    try {
      save_token(token);
      support::print("Token successfully saved with secure permissions");
      return true;
    } catch (py::error_already_set &) {
      report_or_rethrow("Failed to save token: ");
      support::print("Please try again");
    }
  }
}

}  // namespace

SOLVARIN_MODULE(start, m) {
  // Module globals, read at every call, as the names a Python module imports would be.
  m.attr("os") = py::module_::import("os");
  m.attr("Path") = support::module_attr("pathlib", "Path");
  py::module_ local = py::module_::import("solvarin_client.utils.local");
  m.attr("set_cache_dir") = local.attr("set_cache_dir");
  m.attr("set_server_addr") = local.attr("set_server_addr");
  support::def(m, "first_run_setup", &first_run_setup,
               "first_run_setup()\n\nInitial configuration wizard for first-time run");
  support::def(m, "setup_server_addr", &setup_server_addr, "setup_server_addr()");
  support::def(m, "setup_user_token", &setup_user_token,
               "setup_user_token()\n\nConfigure and save user authentication token");
}
