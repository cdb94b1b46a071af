// DeviceConsole: the TCP client for device commands of a host client.
//
// One authenticated connection at a time; each command goes out as one JSON object tagged
// with a fresh id, and a listener thread files the replies under their ids for
// `wait_result` to pick up.
//
// The peer sends bare JSON objects with nothing between them, and TCP keeps no message
// boundaries: two replies may arrive in one read and one reply may be split over two. So
// each connection keeps a buffer that is cut into top-level objects by a string-aware brace
// scan, and every complete object is filed; anything but objects is a broken connection.
//
// Threads: `lock` guards `pending` and the writing of one command (never held across a
// pause or a connect; a write is bounded by a send time-out). At most one connection is ever
// current, and a listener serves exactly the connection it was started for, ending as
// soon as that connection is no longer `sock`, so there are never two.
#include <solvarin/support.hpp>

#include "service_call.hpp"

#include <string>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/time.h>
#endif

namespace py = pybind11;
namespace support = solvarin::support;
namespace com = solvarin::com;
using com::raise_value;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.com.device_console";
constexpr const char *kConnectLock = "_DeviceConsole__connect_lock";
constexpr const char *kSwapLock = "_DeviceConsole__swap_lock";
// Listener thread -> (its connection, bytes read after that connection's authentication
// reply), for the listener's life.
constexpr const char *kListeners = "_DeviceConsole__listeners";

constexpr double kOpenTimeout = 10.0;
constexpr double kAuthTimeout = 10.0;
constexpr int kWriteTimeoutSeconds = 10;
constexpr int kAuthReadSize = 1024;
constexpr int kListenReadSize = 40960;
// No reply of the host client comes near this; a peer that never closes its object must not
// make the buffer grow without end.
constexpr size_t kMaxBuffered = 16u << 20;
constexpr int kWriteAttempts = 10;
constexpr double kWritePause = 2.0;
constexpr double kReconnectPause = 1.0;
constexpr double kPollInterval = 0.1;
constexpr double kCommandTimeout = 10.0;

const char *const kTimeoutText = "Timeout while communicating with Cloud Server.";
const char *const kWriteFailedText = "Connect to device registry cloud service failed.";
const char *const kEmptyResultText = "Received response from cloud server failed.";

py::object sleep_for(double seconds) {
  return support::module_attr("time", "sleep")(seconds);
}
double now_seconds() {
  return support::module_attr("time", "time")().cast<double>();
}

bool is_text(py::handle value, std::string_view word) {
  return py::isinstance<py::str>(value) && value.cast<std::string>() == word;
}

// Shuts the connection down before closing it: a listener blocked in recv() on it wakes up
// at once, and the peer sees the close.
void close_connection(py::handle conn) {
  if (conn.is_none()) return;
  try {
    conn.attr("shutdown")(support::module_attr("socket", "SHUT_RDWR"));
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_OSError)) throw;
  }
  try {
    conn.attr("close")();
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_OSError)) throw;
  }
}

// ---- cutting the byte stream into JSON objects ---------------------------------------

struct Cut {
  std::vector<std::pair<size_t, size_t>> objects;  // [begin, end) of each complete object
  size_t consumed = 0;                             // bytes taken by the complete objects
  bool malformed = false;                          // something other than an object
};

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

Cut cut_objects(std::string_view data) {
  Cut cut;
  size_t i = 0;
  while (true) {
    while (i < data.size() && json_space(data[i])) ++i;
    cut.consumed = i;
    if (i == data.size()) return cut;
    if (data[i] != '{') {
      cut.malformed = true;
      return cut;
    }
    const size_t begin = i;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (; i < data.size(); ++i) {
      const char c = data[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        break;
      }
    }
    if (i == data.size()) return cut;  // the last object is not complete yet
    ++i;
    cut.objects.emplace_back(begin, i);
    cut.consumed = i;
  }
}

struct Malformed {};

// Takes every complete object off the front of `buffer`, parsed. Throws Malformed for
// anything that is not a JSON object (or not UTF-8), error_already_set for Python failures.
py::list take_objects(std::string &buffer) {
  Cut cut = cut_objects(buffer);
  if (cut.malformed) throw Malformed{};
  py::list parsed;
  py::object loads = support::module_attr("json", "loads");
  for (const auto &[begin, end] : cut.objects) {
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        buffer.data() + begin, static_cast<Py_ssize_t>(end - begin), "strict"));
    if (!text) {
      PyErr_Clear();
      throw Malformed{};
    }
    py::object value;
    try {
      value = loads(text);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_ValueError)) throw;
      throw Malformed{};
    }
    if (!py::isinstance<py::dict>(value)) throw Malformed{};
    parsed.append(value);
  }
  buffer.erase(0, cut.consumed);
  if (buffer.size() > kMaxBuffered) throw Malformed{};
  return parsed;
}

std::string bytes_of(py::handle data) {
  char *ptr = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &ptr, &size) != 0) throw py::error_already_set();
  return std::string(ptr, static_cast<size_t>(size));
}

py::bytes json_message(py::handle message) {
  py::str text = support::module_attr("json", "dumps")(message);
  return py::bytes(text.attr("encode")("utf-8"));
}

// ---- connection set-up ---------------------------------------------------------------

// Keep-alive: on, first probe after 60 s of silence, then every 30 s.
void set_keep_alive(py::handle conn) {
  py::module_ socket = py::module_::import("socket");
  conn.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_KEEPALIVE"), 1);
  if (support::has_attr(socket, "SIO_KEEPALIVE_VALS")) {
    conn.attr("ioctl")(socket.attr("SIO_KEEPALIVE_VALS"), py::make_tuple(1, 60000, 30000));
    return;
  }
  if (support::has_attr(socket, "TCP_KEEPIDLE")) {
    conn.attr("setsockopt")(socket.attr("IPPROTO_TCP"), socket.attr("TCP_KEEPIDLE"), 60);
  } else if (support::has_attr(socket, "TCP_KEEPALIVE")) {  // macOS spells the idle time so
    conn.attr("setsockopt")(socket.attr("IPPROTO_TCP"), socket.attr("TCP_KEEPALIVE"), 60);
  }
  if (support::has_attr(socket, "TCP_KEEPINTVL")) {
    conn.attr("setsockopt")(socket.attr("IPPROTO_TCP"), socket.attr("TCP_KEEPINTVL"), 30);
  }
}

// A kernel-level send time-out (SO_SNDTIMEO): a blocked write fails after that long without
// progress, while reads of the same connection stay without a time-out.
void set_write_timeout(py::handle conn) {
#ifdef _WIN32
  const DWORD value = kWriteTimeoutSeconds * 1000;
#else
  const timeval value{kWriteTimeoutSeconds, 0};
#endif
  py::bytes option(reinterpret_cast<const char *>(&value), sizeof value);
  py::module_ socket = py::module_::import("socket");
  if (!support::has_attr(socket, "SO_SNDTIMEO")) return;
  conn.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_SNDTIMEO"), option);
}

struct AuthFailed {};

// Reads until the first complete object (the authentication reply), within the time-out;
// what follows it is returned in `rest`.
py::object read_auth_reply(py::handle conn, std::string &rest) {
  const double deadline = now_seconds() + kAuthTimeout;
  std::string buffer;
  while (true) {
    const double left = deadline - now_seconds();
    if (left <= 0) throw AuthFailed{};
    conn.attr("settimeout")(left);
    py::object data = conn.attr("recv")(kAuthReadSize);
    if (py::len(data) == 0) throw AuthFailed{};
    buffer += bytes_of(data);
    Cut cut = cut_objects(buffer);
    if (cut.malformed) throw AuthFailed{};
    if (cut.objects.empty()) {
      if (buffer.size() > kMaxBuffered) throw AuthFailed{};
      continue;
    }
    const auto [begin, end] = cut.objects.front();
    std::string first = buffer.substr(begin, end - begin);
    rest = buffer.substr(end);
    py::list parsed = take_objects(first);
    return parsed[0];
  }
}

// ---- DeviceConsole -------------------------------------------------------------------
//
// `sock` changes hands only under a private swap lock that is never held across network
// I/O, so a time-out of `wait_result` or the drop of a broken connection never waits for a
// connection being opened. Opening is serialised by a second private lock, which nothing
// but `connect` takes. A listener learns its connection from a table keyed by its thread,
// filled by the `connect` that started it, so it never takes on a connection it was not
// started for.

bool is_current(py::handle self, py::handle conn) {
  return py::object(self.attr("sock")).ptr() == conn.ptr();
}

// A private lock, made on first use for a subclass that skipped __init__.
py::object private_lock(py::handle self, const char *name, const char *kind) {
  py::object lock = support::getattr_or(self, name, py::none());
  if (lock.is_none()) {
    lock = support::module_attr("threading", kind)();
    self.attr(name) = lock;
  }
  return lock;
}

py::object connect_lock(py::handle self) {
  return private_lock(self, kConnectLock, "RLock");
}

py::object swap_lock(py::handle self) {
  return private_lock(self, kSwapLock, "Lock");
}

py::dict listener_table(py::handle self) {
  py::object table = support::getattr_or(self, kListeners, py::none());
  if (!py::isinstance<py::dict>(table)) {
    table = py::dict();
    self.attr(kListeners) = table;
  }
  return py::reinterpret_borrow<py::dict>(table);
}

py::object current_thread() {
  return support::module_attr("threading", "current_thread")();
}

// (connection, bytes read after its authentication reply) of the listener running on this
// thread, or None on any other thread.
py::object own_listener_entry(py::handle self) {
  return listener_table(self).attr("get")(current_thread());
}

// Empties `sock` if it still holds `conn` and closes `conn`; false when another thread had
// already replaced or dropped it (and so closed it).
bool drop_if_current(py::handle self, py::handle conn) {
  {
    support::HeldLock swap(swap_lock(self));
    if (conn.is_none() || !is_current(self, conn)) return false;
    self.attr("sock") = py::none();
  }
  close_connection(conn);
  return true;
}

void init(py::object self, py::object host, py::object port) {
  support::require_exact(host, &PyUnicode_Type, "host");
  py::object port_number = support::real_as_int(port, "port");
  py::module_ threading = py::module_::import("threading");
  self.attr("host") = host;
  self.attr("port") = port_number;
  self.attr("token") = support::module_attr(kModule, "get_user_temp_token")();
  self.attr("sock") = py::none();
  self.attr("pending") = py::dict();
  self.attr("lock") = threading.attr("Lock")();
  self.attr("running") = false;
  self.attr(kConnectLock) = threading.attr("RLock")();
  self.attr(kSwapLock) = threading.attr("Lock")();
  self.attr(kListeners) = py::dict();
}

// Opens and authenticates one connection; the connection, or None on any failure.
py::object open_authenticated(py::object self, std::string &rest) {
  py::object conn;
  try {
    conn = support::module_attr("socket", "create_connection")(
        py::make_tuple(self.attr("host"), self.attr("port")), kOpenTimeout);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    return py::none();
  }
  try {
    set_keep_alive(conn);
    py::dict auth;
    auth["type"] = "client";
    auth["token"] = self.attr("token");
    conn.attr("settimeout")(kAuthTimeout);
    conn.attr("sendall")(json_message(auth));
    py::object reply = read_auth_reply(conn, rest);
    if (!support::truth(reply) || !is_text(reply.attr("get")("status"), "0")) throw AuthFailed{};
    // Reads wait as long as it takes (the listener); writes are bounded, so that a peer that
    // stops reading cannot hold `lock`, and with it every poll, for ever.
    conn.attr("settimeout")(py::none());
    set_write_timeout(conn);
    return conn;
  } catch (py::error_already_set &caught) {
    close_connection(conn);
    if (!support::matches(caught, PyExc_Exception)) throw;
  } catch (const AuthFailed &) {
    close_connection(conn);
  } catch (const Malformed &) {
    close_connection(conn);
  }
  return py::none();
}

void start_listener(py::object self, py::object conn, const std::string &rest) {
  py::object listener = support::module_attr("threading", "Thread")(
      "target"_a = support::thread_target(self.attr("listen")), "daemon"_a = true);
  py::dict table = listener_table(self);
  table[listener] = py::make_tuple(conn, py::bytes(rest));
  try {
    listener.attr("start")();
  } catch (py::error_already_set &) {
    table.attr("pop")(listener, py::none());
    throw;
  }
}

bool connect(py::object self) {
  if (!self.attr("sock").is_none()) return true;
  support::HeldLock serial(connect_lock(self));
  if (!self.attr("sock").is_none()) return true;
  std::string rest;
  py::object conn = open_authenticated(self, rest);
  if (conn.is_none()) return false;
  bool installed = false;
  {
    support::HeldLock swap(swap_lock(self));
    if (self.attr("sock").is_none()) {
      self.attr("sock") = conn;
      self.attr("running") = true;
      installed = true;
    }
  }
  if (!installed) {  // set from outside meanwhile: one connection at a time
    close_connection(conn);
    return true;
  }
  start_listener(self, conn, rest);
  return true;
}

// Replaces the connection being dropped (the calling listener's own, or else the current
// one) and connects again until that succeeds. When another thread has meanwhile put a
// different connection in `sock`, that one is kept and nothing is opened.
void reconnect(py::object self) {
  py::object entry = own_listener_entry(self);
  py::object replaced =
      entry.is_none() ? py::object(self.attr("sock")) : py::reinterpret_borrow<py::tuple>(entry)[0];
  while (true) {
    py::object to_close = py::none();
    {
      support::HeldLock swap(swap_lock(self));
      py::object current = self.attr("sock");
      if (!current.is_none() && current.ptr() != replaced.ptr()) {
        self.attr("running") = true;
        return;
      }
      self.attr("running") = false;
      self.attr("sock") = py::none();
      to_close = current;
    }
    close_connection(to_close);
    if (self.attr("connect")().cast<bool>()) {
      self.attr("running") = true;
      return;
    }
    sleep_for(kReconnectPause);
  }
}

// The listener's answer to a broken connection: if it is still the current one, drop it
// and reconnect; the new connection comes with its own listener, so this one ends either
// way. One that is no longer current was replaced or dropped by another thread.
void replace_broken(py::object self, py::handle conn) {
  if (drop_if_current(self, conn)) self.attr("reconnect")();
}

// Removes the listener's entry when it ends, however it ends.
class ListenerEntry {
 public:
  ListenerEntry(py::dict table, py::object thread)
      : table_(std::move(table)), thread_(std::move(thread)) {}
  ~ListenerEntry() {
    try {
      table_.attr("pop")(thread_, py::none());
    } catch (py::error_already_set &) {
    }
  }
  ListenerEntry(const ListenerEntry &) = delete;
  ListenerEntry &operator=(const ListenerEntry &) = delete;

 private:
  py::dict table_;
  py::object thread_;
};

// Files every complete reply in `buffer`; false when the stream or a reply is broken.
bool file_replies(py::object self, std::string &buffer) {
  try {
    for (py::handle reply : take_objects(buffer)) self.attr("handle_response")(reply);
    return true;
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
  } catch (const Malformed &) {
  }
  return false;
}

void listen(py::object self) {
  py::object thread = current_thread();
  py::dict table = listener_table(self);
  py::object entry = table.attr("get")(thread);
  if (entry.is_none()) {
    // Not a listener that connect started: a successful connect starts the one it needs.
    if (self.attr("sock").is_none()) self.attr("connect")();
    return;
  }
  ListenerEntry registered(table, thread);
  py::tuple served = py::reinterpret_borrow<py::tuple>(entry);
  py::object conn = served[0];
  std::string buffer = bytes_of(served[1]);
  while (true) {
    if (!file_replies(self, buffer)) return replace_broken(self, conn);
    if (!py::bool_(self.attr("running")).cast<bool>() || !is_current(self, conn)) return;
    py::object data;
    try {
      data = conn.attr("recv")(kListenReadSize);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      return replace_broken(self, conn);
    }
    if (py::len(data) == 0) return;  // the peer closed the connection
    buffer += bytes_of(data);
  }
}

void handle_response(py::object self, py::object response) {
  py::object cmd_id = response.attr("get")("command_id");
  if (!py::isinstance<py::str>(cmd_id)) return;
  support::HeldLock guard(self.attr("lock"));
  py::dict pending = self.attr("pending");
  if (!pending.contains(cmd_id)) return;
  py::object entry = pending[cmd_id];
  entry["status"] = response.attr("get")("status");
  entry["result"] = response.attr("get")("result");
  entry["msg"] = response.attr("get")("msg");
  entry["timestamp"] = now_seconds();
}

py::object get_status(py::object self, py::object cmd_id) {
  support::HeldLock guard(self.attr("lock"));
  py::object entry = self.attr("pending").attr("get")(cmd_id);
  if (entry.is_none()) return entry;
  return entry.attr("copy")();
}

py::object send_command(py::object self, py::object cmd_type, py::object payload,
                        py::object group_name) {
  py::str cmd_id(support::module_attr("uuid", "uuid4")());
  py::dict message;
  message["command_id"] = cmd_id;
  message["type"] = cmd_type;
  message["payload"] = payload;
  message["token"] = self.attr("token");
  message["timestamp"] = support::module_attr("time", "time_ns")();
  message["group_name"] = group_name;
  // A payload that is not JSON is the caller's error, not a connection failure.
  py::bytes data = json_message(message);
  {
    support::HeldLock guard(self.attr("lock"));
    py::dict entry;
    entry["status"] = "sent";
    self.attr("pending")[cmd_id] = entry;
  }
  for (int attempt = 1;; ++attempt) {
    py::object conn = self.attr("sock");
    try {
      if (conn.is_none()) support::raise(PyExc_ConnectionError, "not connected");
      support::HeldLock guard(self.attr("lock"));
      conn.attr("sendall")(data);  // bounded by the connection's write time-out
      return cmd_id;
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      support::print(py::str("Connect to device registry cloud service failed ({}), retrying...")
                         .format(py::str(support::exception_value(caught))));
    }
    sleep_for(kWritePause);
    if (attempt == kWriteAttempts) support::raise(PyExc_ConnectionError, kWriteFailedText);
    // A failed (possibly partial) write leaves the stream unusable.
    drop_if_current(self, conn);
    // One bounded attempt; the next write tells whether it worked.
    self.attr("connect")();
  }
}

py::object wait_result(py::object self, py::object cmd_id, py::object timeout) {
  const double limit = timeout.cast<double>();
  const double start = now_seconds();
  bool polled = false;
  while (now_seconds() - start < limit) {
    polled = true;
    py::object entry = self.attr("get_status")(cmd_id);
    if (entry.is_none()) raise_value(PyExc_KeyError, cmd_id);
    py::object status = entry.attr("get")("status");
    if (is_text(status, "0")) return entry.attr("get")("result");
    if (is_text(status, "1")) raise_value(PyExc_RuntimeError, entry.attr("get")("msg"));
    sleep_for(kPollInterval);
  }
  // An unknown id is the caller's error however short the time-out.
  if (!polled && self.attr("get_status")(cmd_id).is_none()) raise_value(PyExc_KeyError, cmd_id);
  // Closing ends the old connection's listener; the next command connects afresh.
  drop_if_current(self, self.attr("sock"));
  support::raise(PyExc_RuntimeError, kTimeoutText);
}

// ---- device commands -----------------------------------------------------------------

py::object exchange(py::object self, const char *cmd_type, py::object payload,
                    py::object group_name) {
  py::object cmd_id = self.attr("send_command")(cmd_type, payload, group_name);
  py::object result = self.attr("wait_result")(cmd_id, kCommandTimeout);
  // Only a missing result is a failure: [], {}, "", 0 and false are answers.
  if (result.is_none()) support::raise(PyExc_RuntimeError, kEmptyResultText);
  return result;
}

void require_group_text(py::handle group_name) {
  support::require_exact(group_name, &PyUnicode_Type, "group_name");
}

py::object socket_scan_devices(py::object self, py::object group_name) {
  require_group_text(group_name);
  return exchange(self, "scan", py::dict(), group_name);
}

py::object socket_add_device(py::object self, py::object device_data) {
  py::object user = support::module_attr(kModule, "get_user_id")();
  py::object user_id = user["user_id"];
  py::object record = device_data.attr("dict")();
  record["create_uid"] = user_id;
  py::object group_name = record["group_name"];
  return exchange(self, "add_device", record, group_name);
}

py::object socket_delete_device(py::object self, py::object sn, py::object group_name) {
  return exchange(self, "delete_device", com::fields_dict({{"sn", sn}, {"group_name", group_name}}),
                  group_name);
}

py::object socket_get_mapping_by_group(py::object self, py::object group_name) {
  return exchange(self, "get_channel_mapping", com::fields_dict({{"group_name", group_name}}),
                  group_name);
}

py::object socket_update_device(py::object self, py::object sn, py::object update_data,
                                py::object group_name) {
  require_group_text(group_name);
  return exchange(self, "update_device",
                  com::fields_dict({{"sn", sn}, {"update_data", update_data}}), group_name);
}

py::object socket_select_devices(py::object self, py::object group_name, py::object sn_list) {
  return exchange(self, "select_devices",
                  com::fields_dict({{"group_name", group_name}, {"sn_list", sn_list}}), group_name);
}

py::object socket_get_parameters(py::object self, py::object model, py::object group_name) {
  require_group_text(group_name);
  return exchange(self, "get_parameters", com::fields_dict({{"model", model}}), group_name);
}

py::object socket_query_devices_by_group(py::object self, py::object group_name) {
  return exchange(self, "query",
                  com::fields_dict({{"query_type", py::str("group")}, {"group", group_name}}),
                  group_name);
}

py::object socket_query_devices_by_sn(py::object self, py::object sn, py::object group_name) {
  require_group_text(group_name);
  return exchange(self, "query", com::fields_dict({{"query_type", py::str("single")}, {"sn", sn}}),
                  group_name);
}

py::object socket_query_device_snapshot(py::object self, py::object sn, py::object group_name) {
  require_group_text(group_name);
  return exchange(self, "snapshot", com::fields_dict({{"sn", sn}}), group_name);
}

py::object socket_query_client_host_status(py::object self, py::object group_name) {
  require_group_text(group_name);
  return exchange(self, "client_host_status", py::dict(), group_name);
}

}  // namespace

SOLVARIN_MODULE(device_console, m) {
  support::import_names(m, "solvarin_client.utils.local", {"get_user_temp_token"});
  support::import_names(m, "solvarin_client.com.user", {"get_user_id"});

  support::ClassBuilder(m, "DeviceConsole")
      .doc(
          "TCP client for the device commands of a host client: one authenticated "
          "connection, commands tagged by id, replies filed by a listener thread.")
      .def("__init__", &init, py::arg("host"), py::arg("port"))
      .def("connect", &connect,
           "Opens and authenticates a connection and starts its listener; True when "
           "connected. Never raises.")
      .def("send_command", &send_command,
           "Registers and writes one command; returns its id. Raises ConnectionError after "
           "10 failed attempts.",
           py::arg("cmd_type"), py::arg("payload"), py::arg("group_name") = py::none())
      .def("listen", &listen, "Body of the listener thread of one connection.")
      .def("handle_response", &handle_response, "Files one reply under its command id.",
           py::arg("response"))
      .def("get_status", &get_status, "A copy of the command's entry, or None.", py::arg("cmd_id"))
      .def("wait_result", &wait_result,
           "Waits for the final reply of a command and returns its result. RuntimeError on "
           "failure or time-out (which drops the connection); KeyError for an unknown id.",
           py::arg("cmd_id"), py::arg("timeout") = 2)
      .def("reconnect", &reconnect,
           "Drops the connection and connects again until it works (or until another thread "
           "has put a new one in place).")
      .def("socket_scan_devices", &socket_scan_devices,
           "Scans for the devices of device group `group_name` and returns the host's answer.",
           py::arg("group_name"))
      .def("socket_add_device", &socket_add_device,
           "Adds the device of record `device_data` (created by the current user) to its group.",
           py::arg("device_data"))
      .def("socket_delete_device", &socket_delete_device,
           "Deletes device `sn` from device group `group_name`.", py::arg("sn"),
           py::arg("group_name"))
      .def("socket_get_mapping_by_group", &socket_get_mapping_by_group,
           "The channel mapping of device group `group_name`.", py::arg("group_name"))
      .def("socket_update_device", &socket_update_device,
           "Applies `update_data` to device `sn` of device group `group_name`.", py::arg("sn"),
           py::arg("update_data"), py::arg("group_name"))
      .def("socket_select_devices", &socket_select_devices,
           "Selects the devices `sn_list` of device group `group_name`.", py::arg("group_name"),
           py::arg("sn_list"))
      .def("socket_get_parameters", &socket_get_parameters,
           "The parameters of device model `model`.", py::arg("model"), py::arg("group_name"))
      .def("socket_query_devices_by_group", &socket_query_devices_by_group,
           "The devices of device group `group_name`.", py::arg("group_name"))
      .def("socket_query_devices_by_sn", &socket_query_devices_by_sn,
           "The device with serial number `sn`.", py::arg("sn"), py::arg("group_name"))
      .def("socket_query_device_snapshot", &socket_query_device_snapshot,
           "The current snapshot of device `sn`.", py::arg("sn"), py::arg("group_name"))
      .def("socket_query_client_host_status", &socket_query_client_host_status,
           "The status of the host client serving device group `group_name`.",
           py::arg("group_name"))
      .finish();
}
