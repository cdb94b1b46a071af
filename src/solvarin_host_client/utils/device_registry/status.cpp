// The status report of the host and its driver plugins.
#include "registry.hpp"

namespace solvarin::device_registry {

using namespace pybind11::literals;

namespace {

py::str unknown() {
  return py::str("unknown");
}

bool has_psutil() {
  return support::truth(mod("HAS_PSUTIL"));
}

// Whether an address entry of psutil's net_if_addrs is a non-loopback IPv4 address.
bool reported_ipv4(py::handle entry) {
  return entry.attr("family").equal(mod("socket").attr("AF_INET")) &&
         !support::truth(entry.attr("address").attr("startswith")("127."));
}

py::object login_name() {
  try {
    return mod("getpass").attr("getuser")();
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    return unknown();
  }
}

void add_user(py::dict &info) {
  py::object user_id = unknown(), user_name = unknown();
  try {
    py::object user = mod("get_user_info")();
    if (PyDict_Check(user.ptr()) && py::len(user) > 0) {
      user_id = user.attr("get")("user_id", unknown());
      user_name = user.attr("get")("user_name", unknown());
    } else {
      support::print(py::str("Warning: get_user_info() returned invalid data: ") + py::str(user));
    }
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    support::HandlingScope scope(caught);
    support::print(py::str("Error getting user info: ") + error_text(caught));
    user_id = user_name = unknown();
  }
  info["solvarin_user_id"] = user_id;
  info["solvarin_user_name"] = user_name;
}

py::object host_name() {
  try {
    py::object name = mod("platform").attr("node")();
    if (!support::truth(name)) name = mod("socket").attr("gethostname")();
    return support::truth(name) ? name : unknown();
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    support::HandlingScope scope(caught);
    support::print(py::str("Error getting hostname: ") + error_text(caught));
    return unknown();
  }
}

// The first non-loopback IPv4 address of the interfaces, else the address the OS would
// send from towards the probe address (a datagram socket's connect sends nothing).
py::object main_address() {
  py::object candidate = py::none();
  try {
    if (has_psutil()) {
      try {
        for (py::handle item : mod("psutil").attr("net_if_addrs")().attr("items")()) {
          for (py::handle entry : item[py::int_(1)]) {
            if (reported_ipv4(entry)) {
              candidate = entry.attr("address");
              break;
            }
          }
          if (support::truth(candidate)) break;
        }
      } catch (py::error_already_set &caught) {
        if (!is_ordinary(caught)) throw;
      }
    }
    if (!support::truth(candidate)) {
      py::object socket_module = mod("socket");
      py::object probe = py::none();
      try {
        probe = socket_module.attr("socket")(socket_module.attr("AF_INET"),
                                             socket_module.attr("SOCK_DGRAM"));
        probe.attr("connect")(mod("MAIN_IP_PROBE_ADDRESS"));
        candidate = probe.attr("getsockname")()[py::int_(0)];
      } catch (py::error_already_set &caught) {
        if (!is_ordinary(caught)) throw;
      }
      if (!probe.is_none()) probe.attr("close")();
    }
    return support::truth(candidate) ? candidate : unknown();
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    support::HandlingScope scope(caught);
    support::print(py::str("Error getting main IP: ") + error_text(caught));
    return unknown();
  }
}

py::list interfaces() {
  py::list records;
  if (!has_psutil()) return records;
  try {
    for (py::handle item : mod("psutil").attr("net_if_addrs")().attr("items")()) {
      for (py::handle entry : item[py::int_(1)]) {
        if (!reported_ipv4(entry)) continue;
        py::dict record;
        record["interface"] = item[py::int_(0)];
        record["ip"] = entry.attr("address");
        record["netmask"] = support::getattr_or(entry, "netmask", py::none());
        records.append(record);
      }
    }
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
  }
  return records;
}

}  // namespace

py::object get_plugin_status(py::object self) {
  py::dict info;
  info["pc_username"] = login_name();
  add_user(info);
  info["hostname"] = host_name();
  info["main_ip"] = main_address();
  py::list network = interfaces();
  py::dict report;
  report["system_info"] = info;
  report["device_models"] = support::copy_list(self.attr("device_models").attr("keys")());
  report["plugins"] = self.attr("plugin_desc");
  report["network_interfaces"] = network;
  return report;
}

}  // namespace solvarin::device_registry
