// The installation's connection mode, "local" or "server": stored per user in
// ~/solvarin_kx/server.ini ([DEFAULT] connection_type) and cached per process.
//
// The file belongs to every process of the user and may carry sections of other tools, so
// it is always rewritten from a full parse (configparser, no interpolation) and a file the
// parser refuses keeps raising instead of being overwritten. The helpers call each other
// through the module's attributes so that a rebinding (tests, plugins) takes effect.
#include <solvarin/support.hpp>

#include <sys/types.h>
#include <optional>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.com.connection_mode";
constexpr const char *kCache = "_CONNECTION_TYPE";
constexpr const char *kDefaultSection = "DEFAULT";
constexpr const char *kOption = "connection_type";

py::object self_attr(const char *name) {
  return support::module_attr(kModule, name);
}

bool is_mode_word(py::handle value) {
  if (!py::isinstance<py::str>(value)) return false;
  const std::string word = value.cast<std::string>();
  return word == "local" || word == "server";
}

py::str server_ini_path() {
  py::object home = support::module_attr("pathlib", "Path").attr("home")();
  return support::module_attr("os.path", "join")(py::str(home), "solvarin_kx", "server.ini");
}

py::object read_server_ini() {
  py::str path = self_attr("_server_ini_path")();
  py::object os = py::module_::import("os");
  os.attr("makedirs")(os.attr("path").attr("dirname")(path), "exist_ok"_a = true);
  py::object parser =
      support::module_attr("configparser", "ConfigParser")("interpolation"_a = py::none());
  if (!os.attr("path").attr("exists")(path).cast<bool>()) return parser;
  py::object text;
  try {
    // The whole text is decoded before parsing, so a decoding failure leaves the parser
    // empty for the second pass.
    py::object file = support::module_attr("builtins", "open")(path, "r", "encoding"_a = "utf-8");
    try {
      text = file.attr("read")();
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_UnicodeDecodeError)) throw;
    // A legacy file: read it in the platform's locale encoding instead.
    py::object file = support::module_attr("builtins", "open")(path, "r");
    try {
      parser.attr("read_file")(file, "source"_a = path);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    return parser;
  }
  parser.attr("read_string")(text, "source"_a = path);
  return parser;
}

void write_server_ini(py::object cfg) {
  py::str path = self_attr("_server_ini_path")();
  py::object buffer = support::module_attr("io", "StringIO")();
  cfg.attr("write")(buffer);
  // Through a temporary sibling: another process never reads a half-written file. The new
  // file keeps the permission bits of the one it replaces.
  std::optional<mode_t> mode;
  try {
    py::object st = support::module_attr("os", "stat")(path);
    mode = static_cast<mode_t>(
        support::module_attr("stat", "S_IMODE")(st.attr("st_mode")).cast<unsigned>());
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_FileNotFoundError)) throw;
  }
  support::atomic_write_file(support::fspath(path),
                             py::str(buffer.attr("getvalue")()).cast<std::string>(), mode);
}

py::object stored_mode(py::handle cfg) {
  return cfg.attr("get")(kDefaultSection, kOption, "fallback"_a = py::none());
}

py::str load_connection_type_from_config() {
  py::object cfg = self_attr("_read_server_ini")();
  py::object stored = stored_mode(cfg);
  py::str mode = is_mode_word(stored) ? py::str(stored) : py::str("server");
  if (stored.is_none() || !stored.equal(mode)) {
    cfg.attr("set")(kDefaultSection, kOption, mode);
    self_attr("_write_server_ini")(cfg);
  }
  return mode;
}

void save_connection_type_to_config(py::object ctype) {
  py::object cfg = self_attr("_read_server_ini")();
  cfg.attr("set")(kDefaultSection, kOption, ctype);
  self_attr("_write_server_ini")(cfg);
}

py::object get_connection_type() {
  // Asked on every service call: the module is read as sys.modules holds it.
  static auto *entry = new support::SysModule(kModule);
  py::object m = entry->module();
  py::object cached = support::getattr_or(m, kCache, py::none());
  if (!cached.is_none()) return cached;
  py::object mode = m.attr("_load_connection_type_from_config")();
  m.attr(kCache) = mode;
  return mode;
}

void set_connection_type(py::object ctype) {
  support::require_exact(ctype, &PyUnicode_Type, "ctype");
  if (!is_mode_word(ctype)) {
    support::raise(PyExc_ValueError, "connection_type 必须为 local 或 server");
  }
  py::module_ m = py::module_::import(kModule);
  py::object previous = m.attr("get_connection_type")();
  // The cache follows the file: a failed save leaves the process in the mode it had.
  m.attr("_save_connection_type_to_config")(ctype);
  m.attr(kCache) = ctype;
  if (!previous.equal(ctype)) {
    support::print(py::str("[solvarin_client] connection_type: {} -> {}").format(previous, ctype));
  }
}

void clear_connection() {
  py::module_::import(kModule).attr(kCache) = py::none();
}

}  // namespace

SOLVARIN_MODULE(connection_mode, m) {
  m.attr(kCache) = py::none();
  support::def(m, "_server_ini_path", &server_ini_path, "The path of ~/solvarin_kx/server.ini.");
  support::def(m, "_read_server_ini", &read_server_ini,
               "A parser holding server.ini (empty without a file); creates the directory.");
  support::def(m, "_write_server_ini", &write_server_ini,
               "Replaces server.ini with the written form of `cfg`.", py::arg("cfg"));
  support::def(m, "_load_connection_type_from_config", &load_connection_type_from_config,
               "The stored mode; a missing or invalid one is written back as \"server\".");
  support::def(m, "_save_connection_type_to_config", &save_connection_type_to_config,
               "Stores `ctype` in server.ini, keeping every other section and key.",
               py::arg("ctype"));
  support::def(m, "get_connection_type", &get_connection_type,
               "The connection mode, \"local\" or \"server\" (cached per process).");
  support::def(m, "set_connection_type", &set_connection_type,
               "Sets the connection mode (\"local\" or \"server\") and stores it.",
               py::arg("ctype"));
  support::def(m, "clear_connection", &clear_connection,
               "Forgets the cached mode; the next get_connection_type reads the file again.");
}
