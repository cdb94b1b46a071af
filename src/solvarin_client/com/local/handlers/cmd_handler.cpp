// The local server's /command/ paths: commands for the measurement host of a device group,
// carried over the command backlog. Replies are {"status", "data", "msg"} with "ok" or
// "failed"; only a path outside the table is answered "error". The backlog client, the
// settings, the clock and the sleep are read from this module at every call.
#include <solvarin/support.hpp>

#include "handler.hpp"

#include <cmath>

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;
using handlers::field;
using namespace pybind11::literals;

namespace {

const std::vector<handlers::Route> kRoutes = {
    {"/command/submit", "_submit"},
    {"/command/status", "_status"},
    {"/command/print", "_print"},
    {"/command/list", "_list"},
    {"/command/cancel", "_cancel"},
    {"/command/poll", "_poll"},
    {"/command/update_status", "_update_status"},
    {"/command/upload_print", "_upload_print"},
    {"/command/upload_print_batch", "_upload_print_batch"},
    {"/command/directline_status", "_directline_status"},
};

constexpr int kLocalCreateUid = 1;
constexpr double kDefaultMaxWait = 120;
constexpr double kDefaultPollInterval = 0.1;
constexpr double kFirstTier = 1.0;   // below this elapsed time: the base interval
constexpr double kSecondTier = 5.0;  // below this: twice the base interval
constexpr double kLongestInterval = 1.0;

constexpr const char *kPollingTimeout = "Command polling timeout";
constexpr const char *kExecutionTimeout =
    "Command execution timeout: Host did not complete within command_execution_timeout "
    "(solvarin.ini [command]).";
constexpr const char *kPendingTimeout =
    "Command pending timeout: Host did not poll/dequeue this command in time (check Host is "
    "running, group_name matches, command_type_list includes this type, or raise "
    "command_pending_wait_timeout in solvarin.ini [command]).";

py::dict envelope(const char *status, py::object data, py::object msg) {
  support::require_exact(msg, &PyUnicode_Type, "msg");
  py::dict answer;
  answer["status"] = status;
  answer["data"] = std::move(data);
  answer["msg"] = std::move(msg);
  return answer;
}

py::dict ok(py::object data = py::none()) { return envelope("ok", std::move(data), py::str("")); }
py::dict fail(py::object msg, py::object data = py::none()) {
  return envelope("failed", std::move(data), std::move(msg));
}
py::dict fail(const char *msg, py::object data = py::none()) {
  return fail(py::str(msg), std::move(data));
}

py::dict status_ok() {
  py::dict data;
  data["status"] = "ok";
  return ok(data);
}

// The request fields: the body's "request" dictionary, by the wrap rule of every handler.
py::dict req(py::handle post_data) {
  support::require_exact(post_data, &PyDict_Type, "post_data");
  return handlers::wrap(post_data, "request");
}

py::object backlog(const py::module_ &m) { return m.attr("get_command_backlog")(); }

py::str text(py::handle value) { return py::str(value); }

// "Command not found: " and the id as text.
py::dict not_found(py::handle id) { return fail(py::str("Command not found: ") + text(id)); }

// The text of a caught error: str(e), or repr(e) when that is empty (a RuntimeError keeps
// its text, empty or not).
py::str error_text(const py::error_already_set &caught) {
  py::object value = support::exception_value(caught);
  py::str message = py::str(value);
  if (caught.matches(PyExc_RuntimeError) || py::len(message) > 0) return message;
  return py::repr(value);
}

// Runs `body`, answering an Exception it raises as `fail` with its text; anything else
// (an interrupt) leaves the call.
template <typename F>
py::dict guarded(F &&body) {
  static_assert(support::owned_result<decltype(body())>);
  try {
    return body();
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception)) throw;
    return fail(error_text(caught));
  }
}

py::object record_value(py::handle record, const char *name) {
  return record.attr("get")(name);
}

py::dict format_sync_response(const py::module_ &m, py::object record) {
  py::object status = record_value(record, "status");
  auto pick = [&](std::initializer_list<const char *> names) {
    py::dict data;
    for (const char *name : names) data[name] = record_value(record, name);
    return data;
  };
  auto is = [&](const char *constant) {
    return support::compare(status, m.attr(constant), Py_EQ);
  };
  if (is("COMMAND_COMPLETED")) {
    return ok(pick({"command_id", "status", "result", "create_time", "start_time", "end_time"}));
  }
  if (is("COMMAND_FAILED")) {
    return ok(pick({"command_id", "status", "error", "create_time", "start_time", "end_time"}));
  }
  if (is("COMMAND_TIMEOUT")) {
    const bool started = support::truth(record_value(record, "start_time"));
    py::dict data = pick({"command_id", "status"});
    data["timeout_phase"] = started ? "execution" : "pending";
    return fail(started ? kExecutionTimeout : kPendingTimeout, data);
  }
  if (is("COMMAND_CANCELLED")) return fail("Command was cancelled", pick({"command_id", "status"}));
  return ok(pick({"command_id", "status"}));
}

bool is_final(const py::module_ &m, py::handle record) {
  return support::truth(record) &&
         support::contains(m.attr("COMMAND_FINAL_STATUSES"), record_value(record, "status"));
}

double config_seconds(const py::dict &config, const char *name, double fallback) {
  return support::as_double(config.attr("get")(name, fallback));
}

py::dict wait_for_command_completion(const py::module_ &m, py::object command_id) {
  py::object client = backlog(m);
  py::dict config = m.attr("get_command_backlog_config")();
  const double max_wait = config_seconds(config, "sync_max_wait_time", kDefaultMaxWait);
  const double base = config_seconds(config, "sync_poll_interval", kDefaultPollInterval);
  py::object clock = m.attr("time");
  auto now = [&] { return support::as_double(clock.attr("time")()); };
  const double start = now();
  const double deadline = start + max_wait;
  const double long_interval = std::min(5 * base, kLongestInterval);
  while (now() < deadline) {
    try {
      py::object record = client.attr("get_command_status")(command_id);
      if (is_final(m, record)) return format_sync_response(m, record);
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_Exception)) throw;
    }
    const double elapsed = now() - start;
    const double interval =
        elapsed < kFirstTier ? base : (elapsed < kSecondTier ? 2 * base : long_interval);
    const double remaining = deadline - now();
    if (remaining <= 0) break;
    m.attr("time").attr("sleep")(std::min(interval, remaining));
  }
  py::object record = client.attr("get_command_status")(command_id);
  // A command that ended after the last look is answered by its outcome, not as a timeout.
  if (is_final(m, record)) return format_sync_response(m, record);
  py::dict data;
  data["command_id"] = command_id;
  if (support::truth(record)) {
    data["status"] = record_value(record, "status");
    data["error"] = kPollingTimeout;
  }
  return fail(kPollingTimeout, data);
}

py::dict submit(const py::module_ &m, const py::dict &post_data) {
  py::dict request = req(post_data);
  py::object group = handlers::field_or(request, "group_name", py::str(""));
  py::object type = handlers::field_or(request, "command_type", py::str(""));
  py::object payload = handlers::field_or(request, "payload", py::dict());
  const bool sync = support::truth(field(request, "sync"));
  return guarded([&]() -> py::dict {
    py::object id = backlog(m).attr("submit_command")(
        "group_name"_a = group, "command_type"_a = type, "payload"_a = payload,
        "create_uid"_a = m.attr("LOCAL_CREATE_UID"), "sync"_a = sync);
    if (!sync) {
      py::dict data;
      data["command_id"] = id;
      return ok(data);
    }
    return wait_for_command_completion(m, id);
  });
}

// A request without "command_id" names no command; the backlogs refuse a None id with a
// TypeError, so it is answered here.
py::dict status(const py::module_ &m, const py::dict &post_data) {
  py::object id = field(req(post_data), "command_id");
  if (id.is_none()) return not_found(id);
  py::object record = backlog(m).attr("get_command_status")(id);
  if (record.is_none()) return not_found(id);
  return ok(record);
}

py::dict cancel(const py::module_ &m, const py::dict &post_data) {
  py::object id = field(req(post_data), "command_id");
  if (id.is_none()) return not_found(id);
  py::object client = backlog(m);
  py::object record = client.attr("get_command_status")(id);
  if (record.is_none()) return not_found(id);
  if (support::truth(client.attr("cancel_command")(id))) return status_ok();
  return fail(py::str("Command cannot be cancelled: current status is ") +
              text(record.attr("get")("status", "unknown")));
}

py::dict poll(const py::module_ &m, const py::dict &post_data) {
  py::dict request = req(post_data);
  py::object group = handlers::field_or(request, "group_name", py::str(""));
  py::object types = handlers::field_or(request, "command_type_list", py::list());
  return guarded([&] {
    py::object command = backlog(m).attr("poll_command")("group_name"_a = group,
                                                         "command_type_list"_a = types);
    py::dict data;
    data["command"] = command;
    return ok(data);
  });
}

py::dict update_status(const py::module_ &m, const py::dict &post_data) {
  py::dict request = req(post_data);
  py::object status = handlers::field_or(request, "status", py::str(""));
  py::object allowed = m.attr("COMMAND_HOST_CLIENT_STATUSES");
  if (!support::contains(allowed, status)) {
    return fail(py::str("Invalid status: ") + text(status) +
                py::str(". Host Client can only set: ") + py::str(", ").attr("join")(allowed));
  }
  py::object id = field(request, "command_id");
  if (id.is_none()) return not_found(id);
  py::object changed = backlog(m).attr("update_command_status")(
      "command_id"_a = id, "status"_a = status, "result"_a = field(request, "result"),
      "error"_a = field(request, "error"));
  if (!support::truth(changed)) return not_found(id);
  return status_ok();
}

// Reads nothing of the body (which the route has already checked to be a dictionary).
py::dict directline_status(const py::module_ &m, const py::dict &) {
  py::object get_session =
      py::module_::import("solvarin_client.com.local.local_store").attr("get_session");
  py::object online = backlog(m).attr("get_online_host_clients")();
  py::list hosts;
  return guarded([&] {
    solvarin::local::in_session(get_session(), [&](py::object conn) {
      for (py::handle entry : online) {
        py::object name = entry.attr("get")("group_name");
        if (!support::truth(name)) continue;
        py::object row = handlers::execute(
                             conn, "SELECT uuid FROM device_group WHERE device_group_name = ? LIMIT 1",
                             py::make_tuple(name))
                             .attr("fetchone")();
        py::object uuid = py::none();
        if (!row.is_none() && support::truth(row[py::int_(0)])) uuid = row[py::int_(0)];
        py::dict host;
        host["group_name"] = name;
        host["group_uuid"] = uuid;
        host["online"] = true;
        host["last_poll_time"] = entry.attr("get")("last_poll_time");
        hosts.append(host);
      }
    });
    py::dict data;
    data["host_clients"] = hosts;
    return ok(data);
  });
}

// int() of a value, or `fallback` when it is empty.
// int(value), or `fallback` for a false value; a float that is no finite number is refused
// as int() refuses a text of no number: a ValueError (with int()'s own text).
py::object int_or(py::handle value, long fallback) {
  if (!support::truth(value)) return py::int_(fallback);
  if (PyFloat_Check(value.ptr()) && std::isinf(PyFloat_AS_DOUBLE(value.ptr()))) {
    support::raise(PyExc_ValueError, "cannot convert float infinity to integer");
  }
  PyObject *number = PyNumber_Long(value.ptr());
  if (!number) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(number);
}

py::object max_one(py::object value) {
  return support::compare(value, py::int_(1), Py_LT) ? py::int_(1) : value;
}

py::tuple parse_list_paging(py::object request) {
  support::require_exact(request, &PyDict_Type, "req");
  py::dict fields = py::reinterpret_borrow<py::dict>(request);
  py::object limit = field(fields, "limit");
  py::object offset = field(fields, "offset");
  if (!limit.is_none() || !offset.is_none()) {
    py::object size = max_one(int_or(limit, 10));
    py::object start = int_or(offset, 0);
    return py::make_tuple(start.attr("__floordiv__")(size) + py::int_(1), size);
  }
  return py::make_tuple(max_one(int_or(field(fields, "page"), 1)),
                        max_one(int_or(field(fields, "per_page"), 10)));
}

py::dict print(const py::module_ &m, const py::dict &post_data) {
  py::dict request = req(post_data);
  py::object id = field(request, "command_id");
  return guarded([&] {
    py::object client = backlog(m);
    py::object found = client.attr("get_command_print")(
        "command_id"_a = id, "last_timestamp"_a = field(request, "last_timestamp"),
        "limit"_a = int_or(field(request, "limit"), 100));
    if (support::truth(found.attr("get")("deleted"))) return not_found(id);
    py::dict data;
    for (const char *name : {"command_id", "print_data", "has_more"}) data[name] = found[name];
    return ok(data);
  });
}

py::dict list(const py::module_ &m, const py::dict &post_data) {
  py::dict request = req(post_data);
  py::object group = handlers::field_or(request, "group_name", py::str(""));
  if (!support::truth(group)) return fail("group_name is required");
  py::tuple paging = parse_list_paging(request);
  py::object status = field(request, "status");
  py::list statuses;
  for (const char *word : {"pending", "running", "completed", "failed", "timeout", "cancelled"}) {
    statuses.append(word);
  }
  if (support::truth(status) && !support::contains(statuses, status)) {
    return fail(py::str("Invalid status: ") + text(status) + py::str(". Must be one of ") +
                py::str(statuses));
  }
  return ok(backlog(m).attr("list_commands")("group_name"_a = group, "status"_a = status,
                                             "page"_a = paging[0], "per_page"_a = paging[1]));
}

py::dict upload_print(const py::module_ &m, const py::dict &post_data) {
  py::dict request = req(post_data);
  py::object id = field(request, "command_id");
  py::object stored = backlog(m).attr("upload_print")(
      "command_id"_a = id, "data"_a = handlers::field_or(request, "data", py::str("")),
      "level"_a = handlers::field_or(request, "level", py::str("stdout")));
  if (!support::truth(stored)) return not_found(id);
  return status_ok();
}

py::dict upload_print_batch(const py::module_ &m, const py::dict &post_data) {
  py::dict request = req(post_data);
  py::object id = field(request, "command_id");
  py::object print_data = handlers::field_or(request, "print_data", py::list());
  py::list items;
  for (py::handle element : py::iter(print_data)) {
    // hasattr and getattr with a default, as Python has them: only a missing attribute
    // takes the other branch or the default; any other error of a record leaves the route.
    if (support::has_attr(element, "model_dump")) {
      items.append(element.attr("model_dump")());
    } else if (PyDict_Check(element.ptr())) {
      items.append(element);
    } else {
      py::dict item;
      item["data"] = support::getattr_or(element, "data", py::str(""));
      item["level"] = support::getattr_or(element, "level", py::str("stdout"));
      items.append(item);
    }
  }
  py::object count = backlog(m).attr("upload_print_batch")("command_id"_a = id,
                                                           "print_data"_a = items);
  if (support::compare(count, py::int_(0), Py_EQ)) return not_found(id);
  py::dict data;
  data["count"] = count;
  return ok(data);
}


}  // namespace

SOLVARIN_MODULE(cmd_handler, m) {
  m.doc() = "The local server's /command/ paths, over the command backlog.";
  m.attr("time") = py::module_::import("time");
  support::import_names(m, "solvarin_client.com.local.command_backlog",
                        {"get_command_backlog", "COMMAND_CANCELLED", "COMMAND_COMPLETED",
                         "COMMAND_FAILED", "COMMAND_FINAL_STATUSES",
                         "COMMAND_HOST_CLIENT_STATUSES", "COMMAND_TIMEOUT"});
  support::import_names(m, "solvarin_client.com.local.command_backlog_config",
                        {"get_command_backlog_config"});
  m.attr("LOCAL_CREATE_UID") = kLocalCreateUid;

  handlers::def_handle(m, kRoutes,
                       "Answers one /command/ request: the route of the whole path, or a refusal "
                       "for a path without one.",
                       {/*ensure_schema=*/false, /*check_result=*/true});
  support::def(
      m, "_ok", [](py::object data, py::object msg) { return envelope("ok", data, msg); },
      "A success envelope.", py::arg("data") = py::none(), py::arg("msg") = "");
  support::def(
      m, "_fail", [](py::object msg, py::object data) { return envelope("failed", data, msg); },
      "A refusal envelope.", py::arg("msg"), py::arg("data") = py::none());
  support::def(m, "_req", &req, "The request fields of a body: its \"request\" dictionary.",
               py::arg("post_data"));
  support::def(m, "_parse_list_paging", &parse_list_paging,
               "(page, per_page) of a list request, from page/per_page or limit/offset.",
               py::arg("req"));
  support::def(
      m, "_wait_for_command_completion",
      [m](py::object command_id) { return wait_for_command_completion(m, command_id); },
      "Polls a command until it ends or the configured wait runs out.", py::arg("command_id"));
  support::def(
      m, "_format_sync_response",
      [m](py::object status_data) { return format_sync_response(m, status_data); },
      "The reply of a waited command's outcome.", py::arg("status_data"));

  handlers::def_module_route(m, "_submit", &submit, "Queues a command; with \"sync\", waits for its outcome.");
  handlers::def_module_route(m, "_status", &status, "One command's record.");
  handlers::def_module_route(m, "_print", &print, "A command's printed output after a time stamp.");
  handlers::def_module_route(m, "_list", &list, "A page of a device group's commands, newest first.");
  handlers::def_module_route(m, "_cancel", &cancel, "Withdraws a command that no host has taken.");
  handlers::def_module_route(m, "_poll", &poll, "A host's wait for its group's next command.");
  handlers::def_module_route(m, "_update_status", &update_status, "A host's status report of a command.");
  handlers::def_module_route(m, "_upload_print", &upload_print, "One printed line of a running command.");
  handlers::def_module_route(m, "_upload_print_batch", &upload_print_batch,
        "Several printed lines of a running command.");
  handlers::def_module_route(m, "_directline_status", &directline_status,
        "The device groups whose host is polling, with their identifiers.");
}
