// The command backlog of local mode: commands for the measurement host of a device group,
// submitted by the studio or SDK, polled by the host, reported, printed, listed, timed out
// and cleaned. This module holds the statuses, the in-memory client (one process), the
// factory that picks the back end once per process (SQLite unless VQ_COMMAND_BACKLOG is
// "memory") and the scheduler thread with its time-out scans.
//
// The in-memory client keeps its state in plain Python containers on the instance, guarded
// by one non-reentrant threading.Lock that no operation holds across another operation.
#include <solvarin/support.hpp>
#include <solvarin/support/calls.hpp>

#include "backlog_common.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
namespace backlog = solvarin::backlog;
using namespace pybind11::literals;

namespace {

constexpr const char *kMemoryDoc = "本地模式内存指令队列（单例）";
constexpr double kPollPause = 0.05;

using namespace support::literals;

py::object attr(const py::module_ &m, const char *name) { return m.attr(name); }

py::object attr(const py::module_ &m, py::handle name) { return support::module_get(m, name); }

double now(const py::module_ &m) {
  return support::call_method(attr(m, "time"_n), "time"_n).cast<double>();
}

py::str time_text(double t) { return py::repr(py::float_(t)); }

py::object config(const py::module_ &m) { return attr(m, "get_command_backlog_config")(); }

// Runs `body`; an Exception becomes `fallback` (the operations report failures through
// their results). Anything else passes.
template <typename F>
py::object or_else(py::object fallback, F &&body) {
  static_assert(support::owned_result<decltype(body())>);
  try {
    return body();
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception)) throw;
    return fallback;
  }
}

py::object json(const char *name) { return support::module_attr("json", name); }

py::object parse_json_or_empty(py::handle text) {
  try {
    return json("loads")(text);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(json("JSONDecodeError"))) throw;
    return py::dict();
  }
}

bool is_final(const py::module_ &m, py::handle status) {
  return support::contains(attr(m, "COMMAND_FINAL_STATUSES"), status);
}

// A record's time text as a float, `empty` for an empty text.
py::object time_of(py::handle text, py::object empty) {
  if (text.is_none() || py::len(text) == 0) return empty;
  return py::float_(py::reinterpret_borrow<py::object>(text));
}

// ---------------------------------------------------------------------------------------
// LocalMemoryQueueClient

struct Memory {
  py::object self;
  py::object lock() const { return support::get_attr(self, "_lock"_n); }
  py::dict field(const char *name) const { return self.attr(name); }
  py::dict field(py::handle name) const { return support::get_attr(self, name); }
};

void memory_init(py::object self) {
  self.attr("_lock") = support::module_attr("threading", "Lock")();
  for (const char *name : {"_commands", "_queues", "_running", "_indexes", "_prints",
                           "_group_last_poll_time", "_group_supported_command_types"}) {
    self.attr(name) = py::dict();
  }
}

py::str memory_submit(const py::module_ &m, py::object self, py::object group_name,
                      py::object command_type, py::object payload, py::object create_uid,
                      py::object sync) {
  backlog::text(group_name, "group_name");
  backlog::text(command_type, "command_type");
  support::require_exact(payload, &PyDict_Type, "payload");
  py::object uid = support::real_as_int(create_uid, "create_uid");
  const bool synchronous = support::truth(sync);
  Memory c{self};
  const double t = now(m);
  const double online =
      py::int_(backlog::get(config(m), "command_group_online_timeout", py::int_(10))).cast<double>();
  {
    support::HeldLock held(c.lock());
    py::dict polls = c.field("_group_last_poll_time");
    const double last = polls.attr("get")(group_name, 0).cast<double>();
    if (last == 0 || t - last > online) {
      support::raise(PyExc_RuntimeError, py::str("设备组 '{}' 离线").format(group_name));
    }
    py::dict announced_all = c.field("_group_supported_command_types");
    py::object types = announced_all.attr("get")(group_name);
    if (types.is_none()) types = py::dict();
    if (support::contains(types, command_type)) {
      if (t - types[command_type].cast<double>() > online) {
        types.attr("__delitem__")(command_type);
        if (py::len(types) == 0 && support::contains(announced_all, group_name)) {
          announced_all.attr("__delitem__")(group_name);
        }
        support::raise(PyExc_RuntimeError,
                       py::str("指令类型 '{}' 已过期，不再支持提交").format(command_type));
      }
    } else {
      support::raise(PyExc_RuntimeError,
                     py::str("指令类型 '{}' 不支持，当前设备组未支持该类型").format(command_type));
    }
  }
  py::str id(support::module_attr("uuid", "uuid4")());
  py::str stamp = time_text(t);
  py::dict record;
  record["command_id"] = id;
  record["group_name"] = group_name;
  record["command_type"] = command_type;
  record["payload"] = json("dumps")(payload, "ensure_ascii"_a = false);
  record["status"] = attr(m, "COMMAND_PENDING");
  record["create_time"] = stamp;
  record["queue_added_time"] = stamp;
  record["create_uid"] = py::str(uid);
  record["start_time"] = "";
  record["end_time"] = "";
  record["result"] = "";
  record["error"] = "";
  record["last_message_time"] = stamp;
  record["status_change_time"] = "0";
  record["sync"] = synchronous ? "true" : "false";
  {
    support::HeldLock held(c.lock());
    c.field("_commands")[id] = record;
    py::object queue = c.field("_queues").attr("setdefault")(
        group_name, support::module_attr("collections", "deque")());
    queue.attr("appendleft")(id);
    py::object index = c.field("_indexes").attr("setdefault")(group_name, py::list());
    index.attr("append")(py::make_tuple(t, id));
    index.attr("sort")("key"_a = support::module_attr("operator", "itemgetter")(0));
  }
  return id;
}

// One look at the group's queue under the lock: the oldest pending command of a listed type
// is claimed; ids of missing or no longer pending commands leave the queue.
py::object memory_look(const py::module_ &m, const Memory &c, py::handle group_name,
                       py::handle listed) {
  support::HeldLock held(c.lock());
  py::object queue = c.field("_queues").attr("get")(group_name);
  if (queue.is_none() || py::len(queue) == 0) return py::none();
  py::dict commands = c.field("_commands");
  py::object remaining = support::module_attr("collections", "deque")();
  py::object picked = py::none();
  while (py::len(queue) > 0) {
    py::object id = queue.attr("pop")();
    if (!picked.is_none()) {
      remaining.attr("appendleft")(id);
      continue;
    }
    py::object record = commands.attr("get")(id);
    if (record.is_none()) continue;
    if (!backlog::get(record, "status", py::none()).equal(attr(m, "COMMAND_PENDING"))) continue;
    if (support::contains(listed, backlog::get(record, "command_type", py::none()))) {
      picked = id;
    } else {
      remaining.attr("appendleft")(id);
    }
  }
  c.field("_queues")[group_name] = remaining;
  if (picked.is_none()) return py::none();

  py::str claim = time_text(now(m));
  py::dict record = support::copy_dict(commands[picked]);
  record["status"] = attr(m, "COMMAND_RUNNING");
  record["last_message_time"] = claim;
  record["status_change_time"] = claim;
  record["start_time"] = claim;
  commands[picked] = record;
  c.field("_running").attr("setdefault")(group_name, py::set()).attr("add")(picked);
  py::dict result;
  result["command_id"] = picked;
  result["command_type"] = record["command_type"];
  result["payload"] = parse_json_or_empty(record["payload"]);
  result["create_time"] = py::float_(record["create_time"]);
  result["create_uid"] = py::int_(record["create_uid"]);
  return result;
}

py::object memory_poll(const py::module_ &m, py::object self, py::object group_name,
                       py::object command_type_list) {
  backlog::text(group_name, "group_name");
  support::require_exact_or_none(command_type_list, &PyList_Type, "command_type_list");
  const double block =
      py::float_(backlog::get(config(m), "poll_block_timeout", py::int_(5))).cast<double>();
  if (command_type_list.is_none() || py::len(command_type_list) == 0) {
    support::raise(PyExc_RuntimeError, "command_type_list不能为空");
  }
  Memory c{self};
  return or_else(py::none(), [&]() -> py::object {
    const double start = now(m);
    const double deadline = start + block;
    {
      support::HeldLock held(c.lock());
      c.field("_group_last_poll_time")[group_name] = start;
      py::object types =
          c.field("_group_supported_command_types").attr("setdefault")(group_name, py::dict());
      for (py::handle type : command_type_list) {
        if (!type.is_none() && !PyUnicode_Check(type.ptr())) return py::none();
        types[type] = start;
      }
    }
    py::object listed = py::set(command_type_list);
    while (now(m) < deadline) {
      py::object result = memory_look(m, c, group_name, listed);
      if (!result.is_none()) return result;
      attr(m, "time").attr("sleep")(kPollPause);
    }
    return py::none();
  });
}

py::object memory_status(const py::module_ &m, py::object self, py::object command_id) {
  backlog::text(command_id, "command_id");
  Memory c{self};
  return or_else(py::none(), [&]() -> py::object {
    support::HeldLock held(c.lock());
    py::object record = c.field("_commands").attr("get")(command_id);
    if (record.is_none() || !support::truth(record)) return py::none();
    py::dict view;
    view["command_id"] = command_id;
    view["group_name"] = backlog::get(record, "group_name", py::none());
    view["status"] = backlog::get(record, "status", attr(m, "COMMAND_PENDING"));
    view["create_time"] = time_of(backlog::get(record, "create_time", py::str("")), py::int_(0));
    view["start_time"] = time_of(backlog::get(record, "start_time", py::str("")), py::none());
    view["end_time"] = time_of(backlog::get(record, "end_time", py::str("")), py::none());
    view["result"] = py::none();
    py::object error = backlog::get(record, "error", py::str(""));
    view["error"] = support::truth(error) ? error : py::object(py::none());
    py::object stored = backlog::get(record, "result", py::str(""));
    if (support::truth(stored)) {
      try {
        view["result"] = json("loads")(stored);
      } catch (py::error_already_set &caught) {
        if (!caught.matches(PyExc_ValueError)) throw;
      }
    }
    return view;
  });
}

bool admitted(const py::module_ &m, py::handle status) {
  return support::contains(attr(m, "COMMAND_HOST_CLIENT_STATUSES"), status) ||
         py::reinterpret_borrow<py::object>(status).equal(attr(m, "COMMAND_TIMEOUT"));
}

bool memory_update(const py::module_ &m, py::object self, py::object command_id,
                   py::object status, py::object result, py::object error) {
  backlog::text(command_id, "command_id");
  backlog::text(status, "status");
  backlog::dict_or_none(result, "result");
  backlog::text_or_none(error, "error");
  Memory c{self};
  return support::truth(or_else(py::bool_(false), [&]() -> py::object {
    support::HeldLock held(c.lock());
    py::object record = c.field("_commands").attr("get")(command_id);
    if (record.is_none()) return py::bool_(false);
    if (!admitted(m, status)) return py::bool_(false);
    py::object current = backlog::get(record, "status", attr(m, "COMMAND_PENDING"));
    py::object running = attr(m, "COMMAND_RUNNING");
    if (is_final(m, current)) return py::bool_(false);
    if (current.equal(running) && status.equal(running)) return py::bool_(true);
    if (!current.equal(running) &&
        (status.equal(attr(m, "COMMAND_COMPLETED")) || status.equal(attr(m, "COMMAND_FAILED")))) {
      return py::bool_(false);
    }
    // The result is encoded before anything is written: a result without a JSON form
    // leaves the record as it was.
    py::object result_text =
        result.is_none() ? py::object(py::none()) : json("dumps")(result, "ensure_ascii"_a = false);
    py::str stamp = time_text(now(m));
    record["status"] = status;
    record["status_change_time"] = stamp;
    record["last_message_time"] = stamp;
    py::object group = backlog::get(record, "group_name", py::str(""));
    py::dict running_sets = c.field("_running");
    if (status.equal(running)) {
      py::object started = backlog::get(record, "start_time", py::str(""));
      if (started.is_none() || !support::truth(started)) record["start_time"] = stamp;
      if (support::truth(group)) {
        running_sets.attr("setdefault")(group, py::set()).attr("add")(command_id);
      }
    } else {
      record["end_time"] = stamp;
      if (!result_text.is_none()) record["result"] = result_text;
      if (!error.is_none()) record["error"] = error;
      if (support::truth(group) && support::contains(running_sets, group)) {
        running_sets[group].attr("discard")(command_id);
      }
    }
    return py::bool_(true);
  }));
}

py::object memory_print(py::object self, py::object command_id, py::object last_timestamp,
                        py::object limit) {
  backlog::text(command_id, "command_id");
  py::object after = backlog::seconds_or_none(last_timestamp, "last_timestamp");
  py::int_ count(support::real_as_int(limit, "limit"));
  Memory c{self};
  return or_else(backlog::deleted_print_answer(command_id), [&]() -> py::object {
    support::HeldLock held(c.lock());
    py::object record = c.field("_commands").attr("get")(command_id);
    if (record.is_none()) return backlog::deleted_print_answer(command_id);
    py::object items = c.field("_prints").attr("get")(command_id, py::list());
    py::list kept;
    for (py::handle item : items) {
      if (!after.is_none() && !(backlog::get(item, "timestamp", py::int_(0)) > after)) continue;
      kept.append(support::copy_dict(item));
    }
    auto [page, more] = backlog::print_page(kept, count);
    return backlog::print_answer(command_id, backlog::get(record, "group_name", py::none()),
                                 page, more);
  });
}

// The command exists and runs: the check of both uploads.
bool accepts_output(const py::module_ &m, const Memory &c, py::handle command_id) {
  py::object record = c.field("_commands").attr("get")(command_id);
  if (record.is_none()) return false;
  return backlog::get(record, "status", py::none()).equal(attr(m, "COMMAND_RUNNING"));
}

py::dict print_item(py::handle data, py::handle level, py::handle timestamp) {
  py::dict item;
  item["data"] = data;
  item["level"] = level;
  item["timestamp"] = timestamp;
  return item;
}

bool memory_upload_print(const py::module_ &m, py::object self, py::object command_id,
                         py::object data, py::object level) {
  backlog::text(command_id, "command_id");
  backlog::text(data, "data");
  backlog::text(level, "level");
  Memory c{self};
  return support::truth(or_else(py::bool_(false), [&]() -> py::object {
    support::HeldLock held(c.lock());
    if (!accepts_output(m, c, command_id)) return py::bool_(false);
    c.field("_prints").attr("setdefault")(command_id, py::list()).attr("append")(
        print_item(data, level, py::float_(now(m))));
    return py::bool_(true);
  }));
}

// A batch element's time stamp: absent gives `fallback`, a number stays as it is, a text
// that float() reads becomes that float; anything else refuses the batch (empty result).
std::optional<py::object> batch_timestamp(py::handle element, py::handle fallback) {
  if (!support::contains(element, py::str("timestamp"))) {
    return py::reinterpret_borrow<py::object>(fallback);
  }
  py::object value = element["timestamp"];
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return value;
  if (PyUnicode_Check(value.ptr())) {
    try {
      return py::object(py::float_(value));
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_ValueError)) throw;
    }
  }
  return std::nullopt;
}

py::int_ memory_upload_batch(const py::module_ &m, py::object self, py::object command_id,
                             py::object print_data) {
  backlog::text(command_id, "command_id");
  support::require_exact(print_data, &PyList_Type, "print_data");
  Memory c{self};
  return py::int_(or_else(py::int_(0), [&]() -> py::object {
    support::HeldLock held(c.lock());
    if (!accepts_output(m, c, command_id)) return py::int_(0);
    py::float_ stamp(now(m));
    py::list items;
    for (py::handle element : print_data) {
      if (!PyDict_Check(element.ptr())) return py::int_(0);
      std::optional<py::object> timestamp = batch_timestamp(element, stamp);
      if (!timestamp) return py::int_(0);
      items.append(print_item(backlog::get(element, "data", py::str("")),
                              backlog::get(element, "level", py::str("stdout")), *timestamp));
    }
    py::object stored = c.field("_prints").attr("setdefault")(command_id, py::list());
    stored.attr("extend")(items);
    return py::int_(py::len(items));
  }));
}

bool memory_cancel(const py::module_ &m, py::object self, py::object command_id) {
  backlog::text(command_id, "command_id");
  Memory c{self};
  return support::truth(or_else(py::bool_(false), [&]() -> py::object {
    support::HeldLock held(c.lock());
    py::object record = c.field("_commands").attr("get")(command_id);
    if (record.is_none()) return py::bool_(false);
    py::object pending = attr(m, "COMMAND_PENDING");
    if (!backlog::get(record, "status", pending).equal(pending)) return py::bool_(false);
    py::str stamp = time_text(now(m));
    record["status"] = attr(m, "COMMAND_CANCELLED");
    record["status_change_time"] = stamp;
    record["end_time"] = stamp;
    c.field("_commands")[command_id] = record;
    py::object group = backlog::get(record, "group_name", py::str(""));
    if (support::truth(group)) {
      py::object queue = c.field("_queues").attr("get")(group);
      if (!queue.is_none() && support::contains(queue, command_id)) {
        queue.attr("remove")(command_id);
      }
    }
    return py::bool_(true);
  }));
}

py::dict memory_summary(const py::module_ &m, py::handle id, py::handle record) {
  py::dict summary;
  summary["command_id"] = id;
  summary["command_type"] = backlog::get(record, "command_type", py::none());
  summary["status"] = backlog::get(record, "status", attr(m, "COMMAND_PENDING"));
  summary["create_time"] = time_of(backlog::get(record, "create_time", py::str("")), py::int_(0));
  summary["start_time"] = time_of(backlog::get(record, "start_time", py::str("")), py::none());
  summary["end_time"] = time_of(backlog::get(record, "end_time", py::str("")), py::none());
  py::object payload = backlog::get(record, "payload", py::str("{}"));
  try {
    summary["payload"] = json("loads")(payload);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception)) throw;
    summary["payload"] = py::dict();
  }
  summary["create_uid"] = py::int_(backlog::get(record, "create_uid", py::int_(0)));
  return summary;
}

py::object memory_list(const py::module_ &m, py::object self, py::object group_name,
                     py::object status, py::object page, py::object per_page) {
  backlog::text(group_name, "group_name");
  backlog::text_or_none(status, "status");
  py::object page_no = support::real_as_int(page, "page");
  py::object size = support::real_as_int(per_page, "per_page");
  Memory c{self};
  return or_else(backlog::listing(py::list(), 0), [&]() -> py::object {
    support::HeldLock held(c.lock());
    py::object index = c.field("_indexes").attr("get")(group_name);
    if (index.is_none()) return backlog::listing(py::list(), 0);
    py::dict commands = c.field("_commands");
    py::object pending = attr(m, "COMMAND_PENDING");
    py::list kept;
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(index));
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
      py::object id = index[py::int_(i)][py::int_(1)];
      py::object record = commands.attr("get")(id);
      if (record.is_none()) continue;
      if (!status.is_none() && !backlog::get(record, "status", pending).equal(status)) continue;
      kept.append(py::make_tuple(id, record));
    }
    py::list summaries;
    for (py::handle pair : backlog::listing_page(kept, page_no, size)) {
      summaries.append(memory_summary(m, pair[py::int_(0)], pair[py::int_(1)]));
    }
    return backlog::listing(summaries, py::len(kept));
  });
}

py::list memory_all_groups(py::object self) {
  Memory c{self};
  support::HeldLock held(c.lock());
  return py::list(c.field("_queues").attr("keys")());
}

py::list memory_ids(py::object self, const char *field, py::object group_name) {
  backlog::text(group_name, "group_name");
  Memory c{self};
  support::HeldLock held(c.lock());
  py::object ids = c.field(field).attr("get")(group_name);
  return ids.is_none() ? py::list() : support::copy_list(ids);
}

py::list memory_index_ids(py::object self, py::object group_name) {
  backlog::text(group_name, "group_name");
  Memory c{self};
  support::HeldLock held(c.lock());
  py::list ids;
  py::object index = c.field("_indexes").attr("get")(group_name);
  if (index.is_none()) return ids;
  for (py::handle pair : index) ids.append(pair[py::int_(1)]);
  return ids;
}

void memory_cleanup(const py::module_ &m, py::object self) {
  py::object storage = py::int_(backlog::get(config(m), "command_max_storage_time", py::int_(3600)));
  const double t = now(m);
  Memory c{self};
  for (py::handle group : self.attr("get_all_groups")()) {
    for (py::handle id : self.attr("get_index_command_ids")(group)) {
      try {
        py::object view = self.attr("get_command_status")(id);
        if (view.is_none()) continue;
        py::object end = view["end_time"];
        if (!is_final(m, view["status"]) || end.is_none() || !support::truth(end)) continue;
        if (!(py::float_(t) - end > storage)) continue;
        support::HeldLock held(c.lock());
        py::dict commands = c.field("_commands");
        if (support::contains(commands, id)) commands.attr("__delitem__")(id);
        py::dict prints = c.field("_prints");
        if (support::contains(prints, id)) prints.attr("__delitem__")(id);
        py::dict indexes = c.field("_indexes");
        if (support::contains(indexes, group)) {
          py::list rest;
          for (py::handle pair : indexes[group]) {
            if (!py::object(pair[py::int_(1)]).equal(py::reinterpret_borrow<py::object>(id))) {
              rest.append(pair);
            }
          }
          indexes[group] = rest;
        }
      } catch (py::error_already_set &caught) {
        if (!caught.matches(PyExc_Exception)) throw;
      }
    }
  }
}

py::list memory_online(const py::module_ &m, py::object self) {
  const double t = now(m);
  const double online = py::float_(
      backlog::get(config(m), "command_group_online_timeout", py::int_(10))).cast<double>();
  Memory c{self};
  support::HeldLock held(c.lock());
  py::list hosts;
  for (auto item : c.field("_group_last_poll_time")) {
    const double last = item.second.cast<double>();
    if (last > 0 && t - last <= online) {
      py::dict host;
      host["group_name"] = item.first;
      host["last_poll_time"] = item.second;
      hosts.append(host);
    }
  }
  return hosts;
}

void memory_touch(const py::module_ &m, py::object self, py::object group_name) {
  backlog::text(group_name, "group_name");
  if (py::len(group_name) == 0) return;
  Memory c{self};
  support::HeldLock held(c.lock());
  py::dict polls = c.field("_group_last_poll_time"_n);
  support::set_item(polls, group_name, py::float_(now(m)));
}

py::object memory_heartbeat(const py::module_ &m, py::object self, py::object group_name) {
  backlog::text(group_name, "group_name");
  const double t = now(m);
  Memory c{self};
  double last;
  {
    support::HeldLock held(c.lock());
    last = c.field("_group_last_poll_time").attr("get")(group_name, 0).cast<double>();
  }
  if (last <= 0) return py::none();
  const double online = py::float_(
      backlog::get(config(m), "command_group_online_timeout", py::int_(10))).cast<double>();
  if (t - last > online) return py::none();
  return py::int_(py::float_(last));
}

void define_memory_client(py::module_ &m) {
  support::ClassBuilder(m, "LocalMemoryQueueClient")
      .doc(kMemoryDoc)
      .def("__init__", &memory_init)
      .def(
          "submit_command",
          [m](py::object self, py::object group, py::object type, py::object payload,
              py::object uid, py::object sync) {
            return memory_submit(m, self, group, type, payload, uid, sync);
          },
          "Queues a command for the group's host; refuses an offline group and a command type "
          "the host has not announced recently (RuntimeError).",
          py::arg("group_name"), py::arg("command_type"), py::arg("payload"),
          py::arg("create_uid"), py::arg("sync") = false)
      .def(
          "poll_command",
          [m](py::object self, py::object group, py::object types) {
            return memory_poll(m, self, group, types);
          },
          "Hands out the group's oldest pending command of a listed type, waiting up to "
          "poll_block_timeout; None when none came.",
          py::arg("group_name"), py::arg("command_type_list") = py::none())
      .def(
          "get_command_status",
          [m](py::object self, py::object id) { return memory_status(m, self, id); },
          "The status view of a command, or None.", py::arg("command_id"))
      .def(
          "update_command_status",
          [m](py::object self, py::object id, py::object status, py::object result,
              py::object error) { return memory_update(m, self, id, status, result, error); },
          "Applies a reported status; False when refused.", py::arg("command_id"),
          py::arg("status"), py::arg("result") = py::none(), py::arg("error") = py::none())
      .def(
          "get_command_print",
          [](py::object self, py::object id, py::object after, py::object limit) {
            return memory_print(self, id, after, limit);
          },
          "A page of the command's printed output after `last_timestamp`.",
          py::arg("command_id"), py::arg("last_timestamp") = py::none(),
          py::arg("limit") = 100)
      .def(
          "upload_print",
          [m](py::object self, py::object id, py::object data, py::object level) {
            return memory_upload_print(m, self, id, data, level);
          },
          "Appends one piece of output of a running command.", py::arg("command_id"),
          py::arg("data"), py::arg("level") = "stdout")
      .def(
          "upload_print_batch",
          [m](py::object self, py::object id, py::object items) {
            return memory_upload_batch(m, self, id, items);
          },
          "Appends a batch of output of a running command, whole or not at all; the count.",
          py::arg("command_id"), py::arg("print_data"))
      .def(
          "cancel_command",
          [m](py::object self, py::object id) { return memory_cancel(m, self, id); },
          "Cancels a pending command.", py::arg("command_id"))
      .def(
          "list_commands",
          [m](py::object self, py::object group, py::object status, py::object page,
              py::object per_page) { return memory_list(m, self, group, status, page, per_page); },
          "One page of the group's commands, newest first: {\"list\", \"total\"}.",
          py::arg("group_name"), py::arg("status") = py::none(), py::arg("page") = 1,
          py::arg("per_page") = 10)
      .def("get_all_groups", &memory_all_groups, "The groups that had a command queued.")
      .def(
          "get_queue_command_ids",
          [](py::object self, py::object group) { return memory_ids(self, "_queues", group); },
          "The group's pending queue, newest first.", py::arg("group_name"))
      .def(
          "get_running_command_ids",
          [](py::object self, py::object group) { return memory_ids(self, "_running", group); },
          "The group's running commands.", py::arg("group_name"))
      .def("get_index_command_ids", &memory_index_ids,
           "The ids of the group's stored commands, oldest first.", py::arg("group_name"))
      .def(
          "cleanup_old_commands_storage", [m](py::object self) { memory_cleanup(m, self); },
          "Drops commands that ended longer ago than command_max_storage_time.")
      .def(
          "get_online_host_clients", [m](py::object self) { return memory_online(m, self); },
          "The groups whose host polled within command_group_online_timeout.")
      .def(
          "touch_group_activity",
          [m](py::object self, py::object group) { memory_touch(m, self, group); },
          "Records that the group's host is active now.", py::arg("group_name"))
      .def(
          "get_latest_heartbeat_for_ui",
          [m](py::object self, py::object group) { return memory_heartbeat(m, self, group); },
          "The group's last activity in whole seconds while it is online, else None.",
          py::arg("group_name"))
      .finish();
}

// ---------------------------------------------------------------------------------------
// Scheduler, scans and clean-up

int setting_int(py::handle cfg, const char *key, int fallback) {
  return py::int_(backlog::get(cfg, key, py::int_(fallback))).cast<int>();
}

// Walks every group's `ids_method` list and times out the commands in `state` whose `stamp`
// lies more than the limit in the past.
void scan(const py::module_ &m, const char *ids_method, const char *state, const char *stamp,
          const char *limit_key, int fallback) {
  try {
    py::object client = attr(m, "get_command_backlog")();
    py::object limit = py::int_(backlog::get(config(m), limit_key, py::int_(fallback)));
    py::float_ current(now(m));
    for (py::handle group : client.attr("get_all_groups")()) {
      for (py::handle id : client.attr(ids_method)(group)) {
        try {
          py::object view = client.attr("get_command_status")(id);
          if (view.is_none() || !support::truth(view)) continue;
          if (!backlog::get(view, "status", py::none()).equal(py::str(state))) continue;
          py::object at = backlog::get(view, stamp, py::none());
          if (at.is_none() || !support::truth(at)) continue;
          if (!(at > py::int_(0))) continue;
          if (current - at > limit) client.attr("update_command_status")(id, attr(m, "COMMAND_TIMEOUT"));
        } catch (py::error_already_set &caught) {
          if (!caught.matches(PyExc_Exception)) throw;
        }
      }
    }
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception)) throw;
  }
}

void scan_pending_timeout(const py::module_ &m) {
  scan(m, "get_queue_command_ids", "pending", "create_time", "command_pending_wait_timeout", 10);
}

void scan_execution_timeout(const py::module_ &m) {
  scan(m, "get_running_command_ids", "running", "start_time", "command_execution_timeout", 60);
}

void cleanup_old_commands(const py::module_ &m) {
  try {
    attr(m, "get_command_backlog")().attr("cleanup_old_commands_storage")();
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception)) throw;
  }
}

// The interpreter's exit must never meet the scheduler inside a tick: Python ends a daemon
// thread at exit by unwinding its stack, which would run the destructors of the tick's C++
// frames without the GIL. In its pause the thread parks safely instead; so at exit (atexit,
// while threads still run) the scheduler is asked to end, and waited for when it is inside a
// tick. Both flags are read and written with the GIL held.
bool scheduler_pausing = false;
bool scheduler_exit_requested = false;

void scheduler_loop(const py::module_ &m) {
  double last_scan = 0.0;
  double last_cleanup = 0.0;
  for (;;) {
    py::object sleep = attr(m, "time").attr("sleep");
    py::tuple pause = py::make_tuple(1.0);
    scheduler_pausing = true;
    support::call_parking_at_exit(sleep, pause);
    scheduler_pausing = false;
    if (scheduler_exit_requested) return;
    try {
      py::object cfg = config(m);
      const double t = now(m);
      const int scan_every = std::max(1, setting_int(cfg, "command_timeout_scan_interval", 10));
      const int clean_every = std::max(1, setting_int(cfg, "command_cleanup_interval", 300));
      if (t - last_scan >= scan_every) {
        last_scan = t;
        attr(m, "scan_timeout_commands")();
      }
      if (t - last_cleanup >= clean_every) {
        last_cleanup = t;
        attr(m, "cleanup_old_commands")();
      }
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_Exception)) throw;
    }
  }
}

py::object get_command_backlog(py::module_ m) {
  py::object lock = attr(m, "_queue_boot_lock"_n);
  support::HeldLock held(lock);
  if (attr(m, "_local_queue_instance"_n).is_none()) {
    py::object choice = support::module_attr("os", "environ").attr("get")("VQ_COMMAND_BACKLOG", "");
    py::object instance;
    if (py::str(choice).attr("lower")().equal(py::str("memory"))) {
      instance = attr(m, "LocalMemoryQueueClient")();
    } else {
      instance = support::module_attr("importlib", "import_module")(
                     "solvarin_client.com.local.command_backlog_sqlite")
                     .attr("LocalSqliteQueueClient")();
    }
    m.attr("_local_queue_instance") = instance;
  }
  if (!support::truth(attr(m, "_scheduler_started"_n))) {
    m.attr("_scheduler_started") = true;
    py::object thread = support::start_thread(
        [m]() { attr(m, "_local_command_scheduler_loop")(); }, "local-command-scheduler", true);
    support::module_attr("atexit", "register")(support::make_function(
        {"_stop_scheduler", "get_command_backlog.<locals>._stop_scheduler",
         "solvarin_client.com.local.command_backlog"},
        [thread]() {
          scheduler_exit_requested = true;
          if (!scheduler_pausing) thread.attr("join")(5.0);
        }));
  }
  return attr(m, "_local_queue_instance"_n);
}

}  // namespace

SOLVARIN_MODULE(command_backlog, m) {
  m.doc() =
      "Command backlog of local mode: in SQLite by default (local.db, shared by every process); "
      "a single in-memory object of the process when VQ_COMMAND_BACKLOG is \"memory\".";
  m.attr("time") = py::module_::import("time");
  support::import_names(m, "solvarin_client.com.local.command_backlog_config",
                        {"DEFAULT_COMMAND_CONFIG", "get_command_backlog_config"});
  py::object defaults = m.attr("DEFAULT_COMMAND_CONFIG");
  m.attr("COMMAND_GROUP_ONLINE_TIMEOUT") = py::int_(defaults["command_group_online_timeout"]);
  m.attr("POLL_BLOCK_TIMEOUT") = py::int_(defaults["poll_block_timeout"]);
  m.attr("COMMAND_PENDING") = "pending";
  m.attr("COMMAND_RUNNING") = "running";
  m.attr("COMMAND_COMPLETED") = "completed";
  m.attr("COMMAND_FAILED") = "failed";
  m.attr("COMMAND_TIMEOUT") = "timeout";
  m.attr("COMMAND_CANCELLED") = "cancelled";
  py::list final_statuses;
  for (const char *s : {"completed", "failed", "timeout", "cancelled"}) final_statuses.append(s);
  m.attr("COMMAND_FINAL_STATUSES") = final_statuses;
  py::list host_statuses;
  for (const char *s : {"running", "completed", "failed"}) host_statuses.append(s);
  m.attr("COMMAND_HOST_CLIENT_STATUSES") = host_statuses;
  define_memory_client(m);
  m.attr("_local_queue_instance") = py::none();
  m.attr("_queue_boot_lock") = support::process_lock();  // held across the queue's making
  m.attr("_scheduler_started") = false;

  support::def(
      m, "scan_pending_timeout", [m]() { scan_pending_timeout(m); },
      "Times out pending commands older than command_pending_wait_timeout.");
  support::def(
      m, "scan_execution_timeout", [m]() { scan_execution_timeout(m); },
      "Times out running commands older than command_execution_timeout.");
  support::def(
      m, "scan_timeout_commands",
      [m]() {
        attr(m, "scan_pending_timeout")();
        attr(m, "scan_execution_timeout")();
      },
      "Both time-out scans.");
  support::def(
      m, "cleanup_old_commands", [m]() { cleanup_old_commands(m); },
      "The storage clean-up of the process's backlog; errors are dropped.");
  support::def(
      m, "_local_command_scheduler_loop", [m]() { scheduler_loop(m); },
      "The body of the scheduler thread: a one-second tick running the scans and the clean-up "
      "at their intervals.");
  support::def_fast(
      m, "get_command_backlog", {}, 0, [m](const py::handle *) { return get_command_backlog(m); },
      py::str("The process's one command-backlog client; starts the scheduler thread once."));
}
