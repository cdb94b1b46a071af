// DirectLineServer: the HTTP service that a measurement host runs for its own device group.
//
// SDK clients upload experiments and poll their results; the host's stages take experiments
// and cancellations, upload results, register, and report their status and data. The web
// application is built in the server thread: its routes are function-like callables made
// per application, closures over the server and its experiment store, whose __signature__
// tells FastAPI their parameters. They are plain callables, so FastAPI runs them on its
// thread pool. The worker table and the stage status cache live on the server, guarded by
// `status_lock`, a plain lock that no holder takes twice.
#include <solvarin/support.hpp>

#include "../plain_pickle.hpp"
#include "logging_locks.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace plain_pickle = solvarin::host::plain_pickle;
using namespace py::literals;
using namespace solvarin::support::literals;

namespace {

constexpr const char *kModule = "solvarin_host_client.server.direct_line";
constexpr const char *kGroupDescription = "Device group name，须与当前服务一致";
constexpr const char *kLocals = "DirectLineServer._run_uvicorn_server.<locals>.";

// A name of this module (an import of its own, or one of its classes), read at every call.
py::object mod(const char *name) {
  return support::module_attr(kModule, name);
}

py::object now() {
  return mod("time").attr("time")();
}

std::uint64_t payload_ceiling();

using support::concat;

void log_error(py::handle detail) {
  support::print(concat("[DirectLineServer] ERROR: ", detail));
}

// Raises fastapi.HTTPException(status, detail).
[[noreturn]] void http_error(int status, py::handle detail) {
  support::reraise(mod("HTTPException")(status, detail));
}

bool is_http_error(const py::error_already_set &caught) {
  return support::matches(caught, mod("HTTPException"));
}

// What a guarded block does with a failure that is not an HTTP answer: the route's 500,
// its detail the prefix and the failure's text, with the error line and the trace as the
// route asks. Runs as an `except` block would (the trace is the caught failure's).
struct Failure {
  bool log = true;
  bool trace = true;
};
[[noreturn]] void answer_500(const py::error_already_set &caught, py::handle detail,
                             Failure failure = {}) {
  support::HandlingScope scope(caught);
  if (failure.log) log_error(detail);
  if (failure.trace) support::print_exc(mod("traceback"));
  http_error(500, detail);
}

// Runs `body`; HTTP answers and what is not an Exception pass unchanged, anything else goes
// to `on_failure`, which raises.
template <typename Body, typename OnFailure>
py::object guarded(Body &&body, OnFailure &&on_failure) {
  static_assert(support::owned_result<decltype(body())>);
  try {
    return body();
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception) || is_http_error(caught)) throw;
    on_failure(caught);
    throw;  // on_failure raises; not reached
  }
}

py::str error_text(const py::error_already_set &caught) {
  return py::str(caught.value());
}

// "<what> (direct_exp_id=<id>): <the failure's text>", the detail of a failure about one
// experiment.
py::str about_experiment(const char *what, py::handle id, const py::error_already_set &caught) {
  return concat(what, " (direct_exp_id=", id, "): ", error_text(caught));
}

// --- the application's shared state -----------------------------------------------------

struct App {
  py::object server;   // the DirectLineServer
  py::object manager;  // manager_instance: the experiment store, or None
};
using AppRef = std::shared_ptr<App>;

// The group check of every route but the two pages: the request must name this server's
// group. A name that is neither str nor None is a TypeError, before any comparison.
void check_group_name(const App &app, py::handle group_name) {
  py::object own = app.server.attr("group_name");
  if (!group_name.is_none()) {
    support::require_exact(group_name, &PyUnicode_Type, "group_name");
    if (group_name.equal(own)) return;
  }
  http_error(403, py::str("group_name mismatch (current service group: {})").format(own));
}

void require_manager(const App &app) {
  if (!app.manager.is_none()) return;
  py::str detail("Server not initialized");
  log_error(detail);
  http_error(500, detail);
}

py::object status_lock(const App &app) {
  return app.server.attr("status_lock");
}
py::dict status_cache(const App &app) {
  return app.server.attr("worker_status_cache");
}
py::dict worker_table(const App &app) {
  return app.server.attr("worker_monitors");
}

py::dict message_reply(py::handle message) {
  py::dict reply;
  reply["status"] = "success";
  reply["message"] = message;
  return reply;
}

// --- endpoints ---------------------------------------------------------------------------

using Param = support::RouteParam;

py::object str_type() {
  return py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type);
}
py::object int_type() {
  return py::reinterpret_borrow<py::object>((PyObject *)&PyLong_Type);
}
py::object dict_type() {
  return py::reinterpret_borrow<py::object>((PyObject *)&PyDict_Type);
}

// The required query parameter `group_name` of the routes that take no JSON body.
Param group_param() {
  return {"group_name", str_type(),
          mod("Query")(py::ellipsis(), "description"_a = kGroupDescription)};
}

py::object endpoint(const char *name, const char *doc, const std::vector<Param> &params,
                    std::function<py::object(py::dict)> body) {
  return support::route_handler({name, std::string(kLocals) + name, kModule}, doc, params, std::move(body));
}

void add_route(py::handle app, const char *method, const char *path, py::object fn,
               py::object response_model = py::object()) {
  py::list methods;
  methods.append(method);
  if (response_model) {
    app.attr("add_api_route")(path, fn, "methods"_a = methods, "response_model"_a = response_model);
  } else {
    app.attr("add_api_route")(path, fn, "methods"_a = methods);
  }
}

// --- experiment routes -------------------------------------------------------------------

py::object upload_exp(const App &app, py::dict kw) {
  py::object request = kw["request"];
  check_group_name(app, request.attr("group_name"));
  require_manager(app);
  return guarded(
      [&] {
        py::dict config;
        for (const char *field :
             {"group_name", "space_name", "title", "description", "exp_obj", "exp_id"}) {
          config[field] = request.attr(field);
        }
        py::object group = config["group_name"];
        support::print(concat("[DirectLineServer] Upload exp request: group_name=", group,
                           ", space_name=", config["space_name"], ", title=", config["title"]));
        py::object id = app.manager.attr("add_exp")(config);
        if (id.is_none()) {
          py::str detail("add_exp returned None");
          log_error(detail);
          http_error(500, detail);
        }
        support::print(
            concat("[DirectLineServer] Experiment added: direct_exp_id=", id, ", group_name=", group));
        return mod("UploadExpResponse")("direct_exp_id"_a = id);
      },
      [&](const py::error_already_set &caught) {
        answer_500(caught, concat("Error processing upload request: ", error_text(caught)));
      });
}

py::object get_exp(const App &app, py::dict kw) {
  check_group_name(app, kw["group_name"]);
  require_manager(app);
  return guarded(
      [&] {
        py::object next = app.manager.attr("get_next_direct_exp")();
        py::object exp = next.attr("get")("exp");
        py::object terminated = next.attr("get")("terminated_list", py::list());
        if (support::truth(exp) || support::truth(terminated)) return next;
        py::dict empty;
        empty["exp"] = py::none();
        empty["terminated_list"] = py::list();
        return py::object(empty);
      },
      [&](const py::error_already_set &caught) {
        answer_500(caught, concat("Error getting experiment config: ", error_text(caught)));
      });
}

// The run statuses of these names, as this module imported them (read at each call).
py::list statuses(std::initializer_list<const char *> names) {
  py::list found;
  for (const char *name : names) found.append(mod(name));
  return found;
}

py::object upload_result(const App &app, py::dict kw) {
  py::object request = kw["request"];
  check_group_name(app, request.attr("group_name"));
  require_manager(app);
  py::object id = request.attr("direct_exp_id");
  py::object status = request.attr("status");
  py::list valid = statuses({"RUNNING", "COMPLETE", "CANCELED", "ERROR"});
  if (!support::contains(valid, status)) {
    py::str detail = concat("Invalid status value: ", status, ", must be one of ",
                         py::str(", ").attr("join")(valid));
    support::print(concat("[DirectLineServer] ERROR: ", detail, " (direct_exp_id=", id, ")"));
    http_error(400, detail);
  }
  return guarded(
      [&] {
        py::object message = request.attr("message");
        if (!support::truth(message)) message = py::str("");
        py::object encoded = request.attr("result");
        if (support::truth(encoded)) {
          py::object result;
          try {
            result = plain_pickle::decode(encoded, payload_ceiling());
          } catch (py::error_already_set &caught) {
            if (!support::matches(caught, PyExc_Exception)) throw;
            support::HandlingScope scope(caught);
            py::str detail = about_experiment("Failed to deserialize result data", id, caught);
            log_error(detail);
            http_error(400, detail);
          }
          try {
            app.manager.attr("add_result")(id, result, status, message);
          } catch (py::error_already_set &caught) {
            if (!support::matches(caught, PyExc_Exception)) throw;
            answer_500(caught, about_experiment("Failed to add result", id, caught));
          }
        } else {
          try {
            app.manager.attr("set_status")(id, status, message);
          } catch (py::error_already_set &caught) {
            if (!support::matches(caught, PyExc_Exception)) throw;
            answer_500(caught, about_experiment("Failed to set status", id, caught));
          }
        }
        return mod("UploadResultResponse")("status"_a = "success");
      },
      [&](const py::error_already_set &caught) {
        answer_500(caught,
                   about_experiment("Unknown error processing upload result request", id, caught));
      });
}

py::object get_result(const App &app, py::dict kw) {
  py::object id = kw["direct_exp_id"];
  check_group_name(app, kw["group_name"]);
  require_manager(app);
  return guarded(
      [&]() -> py::object {
        py::object record = app.manager.attr("get_result")(id);
        if (record.is_none()) return mod("Response")("status_code"_a = 204);
        if (record.ptr() == Py_False) {
          py::str detail = concat("Result not found or expired: direct_exp_id=", id);
          log_error(detail);
          http_error(404, detail);
        }
        return guarded(
            [&] {
              record["result"] = plain_pickle::encode(record["result"]);
              py::object status = record["status"];
              if (support::contains(statuses({"COMPLETE", "ERROR", "CANCELED"}), status)) {
                support::print(concat("[DirectLineServer] Returning result: direct_exp_id=", id,
                                   ", status=", status));
              }
              py::dict fields;
              for (const char *key : {"result", "created_at", "expires_at", "status", "message"}) {
                fields[key] = record[key];
              }
              return mod("GetResultResponse")(**fields);
            },
            [&](const py::error_already_set &caught) {
              answer_500(caught, about_experiment("Failed to serialize result data", id, caught));
            });
      },
      [&](const py::error_already_set &caught) {
        answer_500(caught, about_experiment("Error processing get result request", id, caught));
      });
}

py::object terminate_direct_exp(const App &app, py::dict kw) {
  py::object id = kw["direct_exp_id"];
  check_group_name(app, kw["group_name"]);
  require_manager(app);
  return guarded(
      [&] {
        py::object answer = app.manager.attr("terminate_direct_exp")(id);
        if (!support::truth(answer)) {
          py::str detail = concat("Experiment not found: direct_exp_id=", id);
          log_error(detail);
          http_error(404, detail);
        }
        return answer;
      },
      [&](const py::error_already_set &caught) {
        answer_500(caught, about_experiment("Error processing terminate request", id, caught));
      });
}

// A status report: the cache entry under `key` is replaced whole by {"status": body,
// "last_update": now[, "worker_type"]} (any data kept in it goes with it); then, with the lock
// released (it is not re-entrant), the worker table is updated.
void record_status(const App &app, py::handle key, py::handle body, const char *worker_type) {
  {
    support::HeldLock held(status_lock(app));
    py::dict entry;
    entry["status"] = body;
    entry["last_update"] = now();
    if (worker_type) entry["worker_type"] = worker_type;
    status_cache(app)[key] = entry;
  }
  app.server.attr("update_worker_status")(key, body);
}

py::object body_group(py::handle body) {
  return body.attr("get")("group_name");
}

py::object report_worker_status(const App &app, py::dict kw) {
  py::object body = kw["worker_status"];
  return guarded(
      [&] {
        check_group_name(app, body_group(body));
        py::object name = body.attr("get")("worker_name");
        if (!support::truth(name)) http_error(400, py::str("worker_name is required"));
        support::require_exact(name, &PyUnicode_Type, "worker_name");
        record_status(app, name, body, nullptr);
        return py::object(message_reply(concat("Status updated for ", name)));
      },
      [&](const py::error_already_set &caught) {
        answer_500(caught, concat("Error updating worker status: ", error_text(caught)),
                   {false, false});
      });
}

py::object set_experiment_info(const App &app, py::dict kw) {
  py::object info = kw["experiment_info"];
  return guarded(
      [&] {
        check_group_name(app, body_group(info));
        py::object exp_id = info.attr("get")("exp_id");
        py::object direct_exp_id = info.attr("get")("direct_exp_id");
        if (!support::truth(exp_id) && !support::truth(direct_exp_id)) {
          http_error(400, py::str("exp_id or direct_exp_id is required"));
        }
        return py::object(message_reply(concat("Experiment info set for ", exp_id)));
      },
      [&](const py::error_already_set &caught) {
        support::HandlingScope scope(caught);
        py::str detail = concat("Error setting experiment info: ", error_text(caught));
        support::print(detail);
        http_error(500, detail);
      });
}

// --- stage reports -----------------------------------------------------------------------

struct Stage {
  const char *key;
  const char *worker_type;
  const char *status_handler, *status_body, *status_path, *status_message, *status_error,
      *status_description;
  const char *data_handler, *data_body, *data_path, *data_message, *data_error, *data_description;
  const char *reader, *reader_description;
};

const Stage kStages[] = {
    {"puller", "PullerWorker", "report_puller_status", "puller_status", "/worker/puller/status",
     "Puller status updated", "Error updating puller status: ", "Puller Worker状态报告接口",
     "report_puller_data", "puller_data", "/worker/puller/data", "Puller data received",
     "Error processing puller data: ", "Puller Worker数据传输接口", "get_puller_data",
     "获取Puller Worker数据"},
    {"compiler", "CompilerWorker", "report_compiler_status", "compiler_status",
     "/worker/compiler/status", "Compiler status updated",
     "Error updating compiler status: ", "Compiler Worker状态报告接口", "report_compiler_data",
     "compiler_data", "/worker/compiler/data", "Compiler data received",
     "Error processing compiler data: ", "Compiler Worker数据传输接口", "get_compiler_data",
     "获取Compiler Worker数据"},
    {"qhal", "QHALWorker", "report_qhal_status", "qhal_status", "/worker/qhal/status",
     "QHAL status updated", "Error updating QHAL status: ", "QHAL Worker状态报告接口",
     "report_qhal_data", "qhal_data", "/worker/qhal/data", "QHAL data received",
     "Error processing QHAL data: ", "QHAL Worker数据传输接口", "get_qhal_data",
     "获取QHAL Worker数据"},
    {"post_stage", "PostStageWorker", "report_post_stage_status", "post_stage_status",
     "/worker/post_stage/status", "Post Stage status updated", "Error updating post stage status: ",
     "Post Stage Worker状态报告接口", "report_post_stage_data", "post_stage_data",
     "/worker/post_stage/data", "Post Stage data received", "Error processing post stage data: ",
     "Post Stage Worker数据传输接口", "get_post_stage_data", "获取Post Stage Worker数据"},
    {"pusher", "PusherWorker", "report_pusher_status", "pusher_status", "/worker/pusher/status",
     "Pusher status updated", "Error updating pusher status: ", "Pusher Worker状态报告接口",
     "report_pusher_data", "pusher_data", "/worker/pusher/data", "Pusher data received",
     "Error processing pusher data: ", "Pusher Worker数据传输接口", "get_pusher_data",
     "获取Pusher Worker数据"},
};

py::object report_stage_status(const App &app, const Stage &stage, py::dict kw) {
  py::object body = kw[stage.status_body];
  return guarded(
      [&] {
        check_group_name(app, body_group(body));
        record_status(app, py::str(stage.key), body, stage.worker_type);
        return py::object(message_reply(py::str(stage.status_message)));
      },
      [&](const py::error_already_set &caught) {
        answer_500(caught, concat(stage.status_error, error_text(caught)), {false, false});
      });
}

// The stage's data report is kept in its cache entry, when the stage has one.
py::object report_stage_data(const App &app, const Stage &stage, py::dict kw) {
  py::object body = kw[stage.data_body];
  return guarded(
      [&] {
        check_group_name(app, body_group(body));
        {
          support::HeldLock held(status_lock(app));
          py::dict cache = status_cache(app);
          if (support::contains(cache, py::str(stage.key))) {
            py::object entry = cache[stage.key];
            entry[stage.data_body] = body;
            entry["last_update"] = now();
          }
        }
        return py::object(message_reply(py::str(stage.data_message)));
      },
      [&](const py::error_already_set &caught) {
        const bool compiler = std::string_view(stage.key) == "compiler";
        if (compiler) {
          support::HandlingScope scope(caught);
          support::print(concat("[DirectLineServer] ERROR processing compiler data (exp_id=",
                             body.attr("get")("exp_id"), "): ", error_text(caught)));
        }
        answer_500(caught, concat(stage.data_error, error_text(caught)), {false, compiler});
      });
}

py::object read_stage_data(const App &app, const Stage &stage, py::dict kw) {
  check_group_name(app, kw["group_name"]);
  support::HeldLock held(status_lock(app));
  py::object entry = status_cache(app).attr("get")(stage.key);
  if (entry.is_none()) return py::dict();
  return entry.attr("get")(stage.data_body, py::dict());
}

// --- registration and monitoring ---------------------------------------------------------

py::object register_worker(const App &app, py::dict kw) {
  py::object name = kw["worker_name"];
  check_group_name(app, kw["group_name"]);
  py::dict record;
  record["name"] = name;
  record["port"] = kw["monitor_port"];
  record["last_seen"] = now();
  record["status"] = "active";
  {
    support::HeldLock held(status_lock(app));
    worker_table(app)[name] = record;
  }
  py::dict reply;
  reply["status"] = "registered";
  reply["worker_name"] = name;
  return reply;
}

py::object unregister_worker(const App &app, py::dict kw) {
  py::object name = kw["worker_name"];
  check_group_name(app, kw["group_name"]);
  {
    support::HeldLock held(status_lock(app));
    worker_table(app).attr("pop")(name, py::none());
  }
  py::dict reply;
  reply["status"] = "unregistered";
  reply["worker_name"] = name;
  return reply;
}

// --- the two pages -----------------------------------------------------------------------

py::object cloud_fleet(const App &app) {
  return support::import_name("solvarin_client.group.cloud_fleet",
                              "CloudFleet")(app.server.attr("group_name"));
}

// {space_id, space_name} of each space on the first page of 100.
py::list space_summaries(py::handle fleet) {
  py::object page = fleet.attr("list_spaces")("page"_a = 1, "per_page"_a = 100);
  py::object records = page.attr("get")("list");
  py::list summaries;
  if (records.is_none()) return summaries;
  for (py::handle record : records) {
    py::dict summary;
    summary["space_id"] = record.attr("get")("space_id");
    summary["space_name"] = record.attr("get")("space_name");
    summaries.append(summary);
  }
  return summaries;
}

// The "/basic/entities" parameter of the first space as a list; None when the first space
// has no name or the parameter no value. A list stays as it is, text and numbers give an
// empty list, any other iterable its elements.
py::object first_space_entities(py::handle fleet, py::list summaries) {
  py::object name = summaries[0]["space_name"];
  if (!support::truth(name)) return py::none();
  fleet.attr("set_space")(name);
  py::object value = fleet.attr("get_space_parameter")("/basic/entities", "default"_a = py::none());
  if (value.is_none()) return value;
  if (py::isinstance<py::list>(value)) return value;
  py::object scalar = py::make_tuple(str_type(), py::type::of(py::bytes()),
                                     support::module_attr("numbers", "Number"));
  if (support::is_instance(value, scalar)) return py::list();
  return py::list(value);
}

bool ignore_failure(const std::function<void()> &body) {
  try {
    body();
    return true;
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    return false;
  }
}

py::object get_group_info(const App &app, py::dict) {
  py::dict info;
  info["group_name"] = app.server.attr("group_name");
  info["spaces"] = py::list();
  info["entities"] = py::list();
  info["group_detail"] = py::none();
  info["error"] = py::none();
  try {
    py::object fleet = cloud_fleet(app);
    info["group_detail"] = fleet.attr("get_group_detail")();
    try {
      info["spaces"] = space_summaries(fleet);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      info["error"] = error_text(caught);
    }
    py::list spaces = info["spaces"];
    if (py::len(spaces) > 0) {
      ignore_failure([&] {
        py::object entities = first_space_entities(fleet, spaces);
        if (!entities.is_none()) info["entities"] = entities;
      });
    }
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    info["error"] = error_text(caught);
  }
  return info;
}

std::string escaped(py::handle text) {
  return py::str(mod("html").attr("escape")(py::str(text), "quote"_a = true)).cast<std::string>();
}

std::string page(const std::string &title, const std::string &group_line,
                 const std::string &err_html, const std::string &spaces_html,
                 const std::string &entities_html, const std::string &base,
                 const std::string &group) {
  std::string html;
  html += R"(<!DOCTYPE html>
<html lang="zh">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Direct Line Server - )" +
          title + R"(</title>
<style>
body { background: #1b1d23; color: #d8dae0; font-family: system-ui, sans-serif; margin: 2em auto; max-width: 60em; padding: 0 1em; line-height: 1.5; }
h1, h2, h3 { color: #f2f3f5; }
code { color: #8fc8ff; }
.section { background: #23262e; border: 1px solid #363a45; border-radius: 8px; padding: 0.5em 1.5em 1em; margin: 1.5em 0; }
.err { color: #ff7b72; }
.api-pre { background: #14161a; color: #d8dae0; padding: 1em; border-radius: 6px; overflow-x: auto; }
</style>
</head>
<body>
<h1>Direct Line Server</h1>
<p>提交实验请使用 API：<code>/upload_exp</code>、<code>/get_exp</code>、<code>/upload_result</code>、<code>/get_result</code>。</p>
<div class="section">
<h2>当前 Device Group / 设备信息</h2>
)" + group_line +
          "\n" + err_html + "\n" + spaces_html + "\n" + entities_html + R"(
</div>
<div class="section">
<h2>API 调用示例</h2>
<p>通过客户端模块 <code>solvarin_host_client.direct_fleet</code> 中的 <code>DirectFleet</code> 类使用本服务。</p>
<p>当前服务地址: <code>)" +
          base + R"(</code> &nbsp; Device Group: <code>)" + group + R"(</code></p>
<h3>1. DirectFleet — 提交实验并等待结果（客户端常用）</h3>
<pre class="api-pre">from solvarin_host_client.direct_fleet import DirectFleet
from solvarin_client.experiment.experiment import Experiment

fleet = DirectFleet(
    ")" + group +
          R"(",
    "origin",
    direct_server=")" +
          base + R"(",
)
exp = Experiment("my experiment", "description")
direct_exp_id = fleet.submit_direct_exp(exp)
result = fleet.pull_direct_result(direct_exp_id, waiting_for_finished=True, timeout=300)
print(result.final)</pre>
<h3>2. DirectFleet — 终止实验</h3>
<pre class="api-pre">fleet.terminate_direct_exp(direct_exp_id)
# 不带参数时终止当前实验 (fleet.current_direct_exp_id)
fleet.terminate_direct_exp()</pre>
<h3>3. DirectFleet — Worker 端拉取任务并上报结果</h3>
<pre class="api-pre">fleet = DirectFleet(")" +
          group + R"(", "origin", direct_server=")" + base + R"(")
exp_data, terminated_ids = fleet.get_next_exp()
direct_exp_id = exp_data["config"]["direct_exp_id"]
fleet.upload_result(direct_exp_id, result=result, status="COMPLETE", message="")</pre>
<h3>4. DirectFleet — 按 direct_exp_id 获取结果</h3>
<pre class="api-pre">result = fleet.get_result(direct_exp_id)
# 或等待实验结束
result = fleet.pull_direct_result(direct_exp_id, waiting_for_finished=True, timeout=300)</pre>
<h3>5. DirectFleet — 仅上传实验配置（高级）</h3>
<pre class="api-pre">answer = fleet.upload_exp(exp, space_name=None, exp_id=None)
print(answer["direct_exp_id"])</pre>
<h3>6. 实验信息与进度（HTTP 接口，可按需用 requests 调用）</h3>
<p>GET <code>/experiment-progress</code>、<code>/experiment-progress/{exp_id}</code>、<code>/current-experiments</code>、<code>/experiment-history</code>、<code>/worker-status</code>、<code>/api/group-info</code>，参数与返回值见本服务的路由定义。</p>
</div>
</body>
</html>
)";
  return html;
}

py::object root(const App &app, py::dict) {
  py::object group = app.server.attr("group_name");
  py::object group_value = py::str("");
  if (support::truth(group)) group_value = group;
  std::string spaces_html, entities_html, err_html;
  try {
    py::object fleet = cloud_fleet(app);
    py::list spaces = space_summaries(fleet);
    if (py::len(spaces) > 0) {
      spaces_html = "<p><strong>空间 (Spaces)</strong>:</p><ul>";
      for (py::handle space : spaces) {
        py::object name = space["space_name"];
        py::object id = space["space_id"];
        py::object shown = py::str("");
        if (support::truth(name))
          shown = name;
        else if (support::truth(id))
          shown = id;
        spaces_html += "<li>" + escaped(shown) + "</li>";
      }
      spaces_html += "</ul>";
      ignore_failure([&] {
        py::object entities = first_space_entities(fleet, spaces);
        if (entities.is_none() || py::len(entities) == 0) return;
        py::list texts;
        for (py::handle entity : entities) texts.append(py::str(entity));
        entities_html = "<p><strong>设备/比特 (Entities)</strong>: " +
                        escaped(py::str(", ").attr("join")(texts)) + "</p>";
      });
    }
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    err_html =
        "<p class=\"err\">Failed to get space/device details: " + escaped(error_text(caught)) +
        "</p>";
  }
  const bool named = py::len(py::str(group_value)) > 0;
  const std::string group_text = named ? escaped(group_value) : "";
  const std::string group_line =
      "<p><strong>Device Group</strong>: " + (named ? group_text : std::string("—")) + "</p>";
  py::str base =
      concat("http://", app.server.attr("server_host"), ":", app.server.attr("server_port"));
  const std::string text =
      page(named ? group_text : "unknown", group_line, err_html, spaces_html, entities_html,
           escaped(base), named ? group_text : std::string("my_group"));
  return mod("HTMLResponse")(py::str(text));
}

// --- the application -----------------------------------------------------------------------

using Route = py::object (*)(const App &, py::dict);

py::object route(const AppRef &app, const char *name, const char *doc,
                 const std::vector<Param> &params, Route body) {
  return endpoint(name, doc, params, [app, body](py::dict kw) { return body(*app, kw); });
}

// A monitoring route: the group check, then the value of a method of the server (which a
// subclass may override), or a new empty dict when it names none.
struct ReadRoute {
  const char *path;
  const char *name;
  const char *doc;
  bool takes_exp_id;
  const char *server_method;  // null: {}
};

const ReadRoute kExperimentInfo{"/experiment/info/{exp_id}", "get_experiment_info",
                                "Information of an experiment (none is kept).", true, nullptr};
const ReadRoute kProgressRoutes[] = {
    {"/experiment-progress", "get_experiment_progress", "Progress of all experiments.", false,
     "get_all_experiment_progress"},
    {"/experiment-progress/{exp_id}", "get_experiment_progress_by_id",
     "Progress of one experiment.", true, nullptr},
    {"/current-experiments", "get_current_experiments", "The experiments running now.", false,
     "get_current_experiments"},
    {"/experiment-history", "get_experiment_history", "The experiments run so far.", false,
     "get_experiment_history"},
    {"/worker-status", "get_worker_status", "The worker table and the server's time.", false,
     "get_worker_status"},
};

py::object read_route(const AppRef &state, const ReadRoute &read, const Param &group,
                      const Param &exp_id) {
  std::vector<Param> params;
  if (read.takes_exp_id) params.push_back(exp_id);
  params.push_back(group);
  return endpoint(read.name, read.doc, params, [state, &read](py::dict kw) -> py::object {
    check_group_name(*state, kw["group_name"]);
    if (!read.server_method) return py::dict();
    return state->server.attr(read.server_method)();
  });
}

py::object build_app(py::object self) {
  py::object app = mod("FastAPI")("title"_a = "Direct Line Server", "version"_a = "1.0.0");
  auto state = std::make_shared<App>();
  state->server = self;
  state->manager = mod("DirectLineManager")(self.attr("group_name"));
  py::list everything;
  everything.append("*");
  // Inside the cross-origin layer, so that its 413 answers carry the same headers.
  app.attr("add_middleware")(mod("_limit_request_body"));
  app.attr("add_exception_handler")(support::module_attr("starlette.exceptions", "HTTPException"),
                                    mod("_answer_http_error"));
  app.attr("add_exception_handler")(
      support::module_attr("fastapi.exceptions", "RequestValidationError"),
      mod("_answer_validation_error"));
  app.attr("add_middleware")(mod("CORSMiddleware"), "allow_origins"_a = everything,
                             "allow_credentials"_a = true, "allow_methods"_a = everything,
                             "allow_headers"_a = everything);

  const Param group = group_param();
  const Param direct_exp_id{"direct_exp_id", int_type(), py::object()};
  const Param exp_id{"exp_id", int_type(), py::object()};
  auto body = [](const char *name, py::object type) { return Param{name, type, py::object()}; };

  add_route(app, "POST", "/upload_exp",
            route(state, "upload_exp", "Queues an experiment and answers its direct_exp_id.",
                  {body("request", mod("UploadExpRequest"))}, &upload_exp),
            mod("UploadExpResponse"));
  add_route(app, "GET", "/get_exp",
            route(state, "get_exp", "The next queued experiment and the ids terminated since.",
                  {group}, &get_exp));
  add_route(app, "POST", "/upload_result",
            route(state, "upload_result", "Stores a status, with or without a new result.",
                  {body("request", mod("UploadResultRequest"))}, &upload_result),
            mod("UploadResultResponse"));
  add_route(app, "GET", "/get_result",
            route(state, "get_result", "The latest result and status of an experiment.",
                  {direct_exp_id, group}, &get_result));
  add_route(app, "GET", "/terminate_direct_exp",
            route(state, "terminate_direct_exp", "Terminates an experiment.",
                  {direct_exp_id, group}, &terminate_direct_exp));
  add_route(app, "POST", "/worker/status",
            route(state, "report_worker_status", "Status report of one worker.",
                  {body("worker_status", dict_type())}, &report_worker_status));
  for (const Stage &stage : kStages) {
    add_route(app, "POST", stage.status_path,
              endpoint(stage.status_handler, stage.status_description,
                       {body(stage.status_body, dict_type())}, [state, &stage](py::dict kw) {
                         return report_stage_status(*state, stage, kw);
                       }));
  }
  add_route(app, "POST", "/experiment/info",
            route(state, "set_experiment_info", "Acknowledges the information of an experiment.",
                  {body("experiment_info", dict_type())}, &set_experiment_info));
  add_route(app, "GET", "/experiment/info/{exp_id}",
            read_route(state, kExperimentInfo, group, exp_id));
  for (const Stage &stage : kStages) {
    add_route(
        app, "POST", stage.data_path,
        endpoint(stage.data_handler, stage.data_description, {body(stage.data_body, dict_type())},
                 [state, &stage](py::dict kw) { return report_stage_data(*state, stage, kw); }));
  }
  for (const Stage &stage : kStages) {
    add_route(
        app, "GET", stage.data_path,
        endpoint(stage.reader, stage.reader_description, {group},
                 [state, &stage](py::dict kw) { return read_stage_data(*state, stage, kw); }));
  }
  for (const ReadRoute &read : kProgressRoutes) {
    add_route(app, "GET", read.path, read_route(state, read, group, exp_id));
  }
  add_route(app, "GET", "/experiment-progress-debug",
            route(state, "get_experiment_progress_debug", "Progress and worker status together.",
                  {group}, [](const App &app, py::dict kw) -> py::object {
                    check_group_name(app, kw["group_name"]);
                    py::dict reply;
                    reply["experiment_progress"] = app.server.attr("get_all_experiment_progress")();
                    reply["worker_status"] = app.server.attr("get_worker_status")();
                    return reply;
                  }));
  add_route(app, "POST", "/register_worker",
            route(state, "register_worker", "Registers a worker of the host.",
                  {body("worker_name", str_type()), body("worker_type", str_type()), group,
                   Param{"monitor_port", int_type(), py::int_(0)}},
                  &register_worker));
  add_route(app, "DELETE", "/unregister_worker",
            route(state, "unregister_worker", "Removes a worker of the host.",
                  {body("worker_name", str_type()), group}, &unregister_worker));
  add_route(app, "GET", "/api/group-info",
            route(state, "get_group_info", "The device group: its record, spaces and entities.", {},
                  &get_group_info));
  add_route(app, "GET", "/", route(state, "root", "The help page of this server.", {}, &root));
  return app;
}

// --- the size of a request body -------------------------------------------------------------

// The body limit of every route: a request that declares a longer body is answered 413 before
// any of it is read; one sent in chunks is answered 413 once what was read passes the limit.
// The coroutines are short shells compiled into this module at load; the decisions are the
// helpers below, which read MAX_REQUEST_BODY_BYTES at every request.
constexpr long long kMaxRequestBodyBytes = 1LL << 30;

const char *const kBodyShells = R"PY(
async def _bounded_body(app, scope, receive, send):
    refusal = _oversized_request(scope)
    if refusal is None:
        await app(scope, _counted_receive(scope, receive), send)
    else:
        await refusal(scope, receive, send)


async def _count_received(receive, counted):
    message = await receive()
    _count_body(counted, message)
    return message


async def _notify_serving(mark):
    mark()


async def _answer_http_error(request, exc):
    _release_frames(exc)
    from fastapi.exception_handlers import http_exception_handler
    return await http_exception_handler(request, exc)


async def _answer_validation_error(request, exc):
    _release_frames(exc)
    from fastapi.exception_handlers import request_validation_exception_handler
    return await request_validation_exception_handler(request, exc)
)PY";

// A refused request leaves nothing behind. FastAPI's AsyncExitStackMiddleware keeps the
// exception that passes through it in a local of its own frame, and that frame is in the
// exception's traceback: a cycle, which keeps every frame the exception left and what they
// hold (the chunks of a body read before its 413, the body and its text before a 400 or a
// 422) until the cyclic collector runs. The error answers are made by handlers of this
// module that first drop the tracebacks of the exception and of its causes and contexts:
// the frames go at once, the exception with the reply.
void release_frames(py::handle exc) {
  std::vector<py::object> pending{support::borrow(exc)};
  std::unordered_set<PyObject *> seen;
  while (!pending.empty()) {
    py::object link = std::move(pending.back());
    pending.pop_back();
    if (!PyExceptionInstance_Check(link.ptr()) || !seen.insert(link.ptr()).second) continue;
    PyException_SetTraceback(link.ptr(), Py_None);
    for (PyObject *next : {PyException_GetCause(link.ptr()), PyException_GetContext(link.ptr())}) {
      if (next) pending.push_back(py::reinterpret_steal<py::object>(next));  // new references
    }
  }
}

// The ceiling of every payload's budget (PAYLOAD_BUDGET_CEILING, read at every request).
std::uint64_t payload_ceiling() {
  py::int_ ceiling = support::steal(PyNumber_Index(mod("PAYLOAD_BUDGET_CEILING").ptr()));
  if (support::compare(ceiling, py::int_(0), Py_LT)) return 0;
  return support::compare(ceiling, py::int_(std::numeric_limits<std::uint64_t>::max()), Py_GT)
             ? std::numeric_limits<std::uint64_t>::max()
             : ceiling.cast<std::uint64_t>();
}

// The body limit: MAX_REQUEST_BODY_BYTES, and no more than a body whose payload any budget
// can hold. A body's Base64 decodes to three quarters of its length, and reading the arrays
// of a real result holds about their decoded length again: a body past two thirds of the
// ceiling could never be read within it.
py::int_ body_limit() {
  py::int_ stated = support::steal(PyNumber_Index(mod("MAX_REQUEST_BODY_BYTES").ptr()));
  py::int_ readable(payload_ceiling() / 3 * 2);
  return support::compare(readable, stated, Py_LT) ? readable : stated;
}

py::str too_large(const py::int_ &limit) {
  return concat("Request body larger than ", limit, " bytes");
}

bool is_http(py::handle scope) {
  return scope.attr("get")("type").equal(py::str("http"));
}

// The Content-Length of an HTTP request as a Python int, None when it declares none (the
// server reads such a body in chunks).
py::object declared_length(py::handle scope) {
  for (py::handle header : scope.attr("get")("headers", py::list())) {
    py::object name = header[py::int_(0)];
    if (!PyBytes_Check(name.ptr()) || !name.equal(py::bytes("content-length"))) continue;
    py::object value = header[py::int_(1)];
    if (!PyBytes_Check(value.ptr())) return py::none();
    const std::string text = py::reinterpret_borrow<py::bytes>(value);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return py::none();  // the HTTP server refuses a malformed length itself
    }
    return support::steal(PyLong_FromString(text.c_str(), nullptr, 10));
  }
  return py::none();
}

py::object oversized_request(py::object scope) {
  if (!is_http(scope)) return py::none();
  py::object length = declared_length(scope);
  py::int_ limit = body_limit();
  if (length.is_none() || !support::compare(length, limit, Py_GT)) return py::none();
  py::str detail = too_large(limit);
  log_error(detail);
  py::dict content;
  content["detail"] = detail;
  return mod("JSONResponse")(content, "status_code"_a = 413);
}

py::object counted_receive(py::object scope, py::object receive) {
  if (!is_http(scope) || !declared_length(scope).is_none()) return receive;
  py::list counted;
  counted.append(py::int_(0));
  return support::module_attr("functools", "partial")(mod("_count_received"), receive, counted);
}

void count_body(py::object counted, py::object message) {
  if (!message.attr("get")("type").equal(py::str("http.request"))) return;
  py::object total = py::object(counted[py::int_(0)]) +
                     py::int_(py::len(message.attr("get")("body", py::bytes())));
  counted[py::int_(0)] = total;
  py::int_ limit = body_limit();
  if (!support::compare(total, limit, Py_GT)) return;
  py::str detail = too_large(limit);
  log_error(detail);
  http_error(413, detail);
}

void bind_body_limit(py::module_ &m) {
  m.attr("MAX_REQUEST_BODY_BYTES") = py::int_(kMaxRequestBodyBytes);
  m.attr("PAYLOAD_BUDGET_CEILING") = py::int_(plain_pickle::kBudgetCeiling);
  support::def(m, "_oversized_request", &oversized_request,
               "The 413 answer of a request that declares a body over the limit, else None.",
               py::arg("scope"));
  support::def(m, "_counted_receive", &counted_receive,
               "`receive`, counting the body of a request sent in chunks.", py::arg("scope"),
               py::arg("receive"));
  support::def(m, "_count_body", &count_body,
               "Adds a received body part to the count; 413 once it passes the limit.",
               py::arg("counted"), py::arg("message"));
  support::def(m, "_release_frames", &release_frames,
               "Drops the tracebacks of an answered exception and of its causes.",
               py::arg("exc"));
  support::def(
      m, "_limit_request_body",
      [](py::object app) {
        return support::module_attr("functools", "partial")(mod("_bounded_body"), app);
      },
      "The application behind the body limit (the middleware of every route).", py::arg("app"));
  py::object code = support::module_attr("builtins", "compile")(
      kBodyShells, std::string("<") + kModule + ">", "exec");
  support::module_attr("builtins", "exec")(code, m.attr("__dict__"));
}

// --- DirectLineServer ----------------------------------------------------------------------

void init(const std::shared_ptr<py::object> &cls, py::object self, py::object name,
          py::object group_name, py::object in_chl, py::object out_chl, py::object dl_server,
          py::object dl_port) {
  support::require_exact(name, &PyUnicode_Type, "name");
  support::require_exact(group_name, &PyUnicode_Type, "group_name");
  support::require_exact(dl_server, &PyUnicode_Type, "dl_server");
  support::require_exact(dl_port, &PyLong_Type, "dl_port");
  support::module_attr("builtins", "super")(*cls, self)
      .attr("__init__")(name, group_name, in_chl, out_chl, "interval"_a = 10.0);
  self.attr("server_host") = dl_server;
  self.attr("server_port") = dl_port;
  self.attr("group_name") = group_name;
  self.attr("sock") = py::none();
  self.attr("dev_mgr") = py::none();
  self.attr("token") = mod("get_user_temp_token")();
  self.attr("server_thread") = py::none();
  mod("atexit").attr("register")(self.attr("cleanup"));
  self.attr("worker_status_cache") = py::dict();
  self.attr("status_lock") = py::none();
  self.attr("worker_monitors") = py::dict();
}

// Server starts and the exit.
//
// uvicorn sets up logging as it makes its Config (logging.config.dictConfig of its own
// table): dictConfig holds logging's module lock while it takes each handler's lock to close
// the handlers it replaces, and logging.shutdown, at exit, holds a handler's lock while it
// takes the module lock. A server thread still setting up when the process ends would hold
// the lock the exit waits for, and the exit would never end. So a server's set-up takes
// those locks itself first, each waited for a moment and all let go to try again
// (LoggingLocks), and the exit hook (registered after logging's own, so run before it)
// closes the starts: from then on a server is refused at once, with its one line. The
// servers that finished_starting started before are given a bounded time to end their
// start (serving, or failed and reported), so that a script that ends at once still sees
// its servers' failures; a set-up that begins after that time is refused too.
struct Starts {
  std::mutex mutex;
  std::condition_variable changed;
  // Servers started by finished_starting whose start has not ended. Atomic: a start may end
  // in a destructor run as the interpreter is torn down, which must not touch the GIL (a
  // notify it makes outside the mutex can be missed; the waiter looks again within 50 ms).
  std::atomic<int> starting{0};
  int setting_up = 0;    // set-ups of logging in progress
  bool closing = false;  // the process is exiting: no new server starts
  bool closed = false;   // and the starts' time is up: no set-up begins
};
constexpr double kStartsExitWait = 3.0;  // for the servers still starting
constexpr double kSetupExitWait = 1.0;   // then, at most, for a set-up in progress
// The longest a set-up waits for logging's locks (another server's set-up holds them, a
// handler is writing to a stream nobody reads).
constexpr double kLoggingLocksWait = 10.0;

Starts &starts() {
  static Starts *kept = new Starts;  // kept: daemon threads may use it at exit
  return *kept;
}

// Changes the state under the mutex, taken without the GIL, and wakes the waiters; returns
// what `change` returns.
template <typename Change>
auto change_starts(Change &&change) {
  Starts &s = starts();
  auto result = [&] {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(s.mutex);
    return change(s);
  }();
  s.changed.notify_all();
  return result;
}

// The line of a server that does not start because the process is exiting.
void say_refused(py::handle self) {
  support::print(concat("Direct Line Server ", support::getattr_or(self, "name", py::none()),
                        " not started: the process is exiting"));
}

// One server's start, counted from finished_starting until it ends (once).
class Start {
 public:
  Start() { starts().starting.fetch_add(1); }
  ~Start() { end(); }
  Start(const Start &) = delete;
  Start &operator=(const Start &) = delete;
  void end() {
    if (ended_.exchange(true)) return;
    starts().starting.fetch_sub(1);
    starts().changed.notify_all();
  }

 private:
  std::atomic<bool> ended_{false};
};

// The start of the server this thread runs, while finished_starting's thread runs it.
thread_local std::shared_ptr<Start> current_start;

// uvicorn's own logging set-up for a server; false (nothing done) once the process exits:
// a start that finished_starting counted may still set up until the starts' time is up,
// any other only while the process is not exiting.
bool set_up_logging(bool counted) {
  if (!change_starts([&](Starts &s) {
        if (s.closed || (s.closing && !counted)) return false;
        ++s.setting_up;
        return true;
      })) {
    return false;
  }
  struct Done {
    ~Done() { change_starts([](Starts &s) { return --s.setting_up; }); }
  } done;
  solvarin::host::LoggingLocks locks(kLoggingLocksWait);
  if (!locks.held()) {
    if (change_starts([](Starts &state) { return state.closing; })) return false;
    support::raise(PyExc_RuntimeError,
                   "Direct Line Server not started: logging's locks stayed busy for 10 s");
  }
  mod("_logging_config").attr("dictConfig")(mod("_uvicorn_config").attr("LOGGING_CONFIG"));
  return true;
}

void close_server_starts() {
  Starts &s = starts();
  change_starts([](Starts &state) { return state.closing = true; });
  const auto starts_end = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(kStartsExitWait);
  support::wait_until(s.changed, s.mutex, [&] {
    if (s.starting == 0 || std::chrono::steady_clock::now() >= starts_end) s.closed = true;
    return s.closed;
  }, kStartsExitWait + 0.1);
  change_starts([](Starts &state) { return state.closed = true; });
  // The set-ups in progress hold logging's locks, which logging.shutdown takes next; they
  // wait for none of its locks without a bound, but they are given a moment to end.
  support::wait_until(s.changed, s.mutex, [&] { return s.setting_up == 0; }, kSetupExitWait);
}

void finished_starting(py::object self) {
  if (change_starts([](Starts &s) { return s.closing; })) {
    say_refused(self);
    return;
  }
  auto start = std::make_shared<Start>();
  py::cpp_function body(
      [self, start]() {
        current_start = start;
        struct Ended {
          ~Ended() {
            current_start->end();
            current_start.reset();
          }
        } ended;
        self.attr("start_server")();
      },
      py::name("start_server"));
  py::object thread = mod("threading").attr("Thread")(
      "target"_a = support::thread_target(body), "daemon"_a = true);
  self.attr("server_thread") = thread;
  thread.attr("start")();
  support::print(
      concat("Direct Line Server started as thread (Thread ID: ", thread.attr("ident"), ")"));
}

void start_server(py::object self) {
  if (self.attr("status_lock").is_none())
    self.attr("status_lock") = mod("threading").attr("Lock")();
  self.attr("_run_uvicorn_server")();
}

void run_uvicorn_server(py::object self) {
  std::shared_ptr<Start> start = current_start;  // none when start_server is called directly
  if (!set_up_logging(start != nullptr)) {
    say_refused(self);
    return;
  }
  py::object app = build_app(self);
  py::object host = self.attr("server_host");
  py::object port = self.attr("server_port");
  py::str base = concat("http://", host, ":", port);
  support::print(concat("Direct Line Server thread starting on ", base));
  support::print(concat("Submit Direct Line Experiment via ", base));
  py::tuple args = py::make_tuple(app);
  py::dict kwargs("host"_a = host, "port"_a = port, "log_level"_a = "error",
                  "log_config"_a = py::none());
  if (start) {
    // uvicorn calls it on its first tick once it serves (and every half minute after).
    kwargs["callback_notify"] = support::module_attr("functools", "partial")(
        mod("_notify_serving"), py::cpp_function([start]() { start->end(); }));
  }
  py::object run = mod("uvicorn").attr("run");
  support::call_parking_at_exit(run, args, kwargs);
}

// The status lock, or an error when the server thread has not made it yet.
py::object started_lock(py::handle self) {
  py::object lock = self.attr("status_lock");
  if (lock.is_none()) {
    support::raise(PyExc_RuntimeError,
                   "status_lock is None: the Direct Line Server thread has not started");
  }
  return lock;
}

py::dict get_worker_status(py::object self) {
  support::HeldLock held(started_lock(self));
  py::dict workers;
  for (auto item : support::copy_dict(self.attr("worker_monitors"))) {
    workers[item.first] = support::copy_dict(item.second);
  }
  py::dict snapshot;
  snapshot["workers"] = workers;
  snapshot["last_update"] = now();
  return snapshot;
}

void update_worker_status(py::object self, py::object worker_name, py::object status_data) {
  support::require_exact(worker_name, &PyUnicode_Type, "worker_name");
  support::require_exact(status_data, &PyDict_Type, "status_data");
  support::HeldLock held(started_lock(self));
  py::dict table = self.attr("worker_monitors");
  py::object record = table.attr("get")(worker_name);
  if (record.is_none()) {
    py::dict fresh;
    fresh["name"] = worker_name;
    fresh["port"] = 0;
    fresh["last_seen"] = now();
    table[worker_name] = fresh;
    record = fresh;
  }
  record["last_seen"] = now();
  record["status"] = status_data;
}

void cleanup(py::object self) {
  py::object thread = support::getattr_or(self, "server_thread", py::none());
  if (thread.is_none() || !support::truth(thread.attr("is_alive")())) return;
  support::print("Waiting for Direct Line Server thread to finish...");
  support::print("Direct Line Server thread will be terminated with main process.");
}

void finalize(py::object self) {
  try {
    self.attr("cleanup")();
  } catch (py::error_already_set &) {
    // A finaliser never raises, also while the interpreter shuts down.
  }
}

py::object optional_of(py::object type) {
  return py::module_::import("typing").attr("Optional")[type];
}

void define_models(py::module_ &m) {
  py::object create = m.attr("create_model");
  py::object field = m.attr("Field");
  auto required = [](py::object type) { return py::make_tuple(type, py::ellipsis()); };
  py::object float_type = py::reinterpret_borrow<py::object>((PyObject *)&PyFloat_Type);
  m.attr("UploadExpRequest") =
      create("UploadExpRequest", "__module__"_a = kModule, "group_name"_a = required(str_type()),
             "space_name"_a = required(str_type()), "title"_a = required(str_type()),
             "description"_a = required(str_type()), "exp_obj"_a = required(dict_type()),
             "exp_id"_a = py::make_tuple(optional_of(int_type()), py::none()));
  m.attr("UploadExpResponse") = create("UploadExpResponse", "__module__"_a = kModule,
                                       "direct_exp_id"_a = required(int_type()));
  m.attr("UploadResultRequest") =
      create("UploadResultRequest", "__module__"_a = kModule, "group_name"_a = required(str_type()),
             "direct_exp_id"_a = required(int_type()),
             "result"_a = py::make_tuple(optional_of(str_type()), field(py::ellipsis())),
             "status"_a = py::make_tuple(str_type(), "RUNNING"),
             "message"_a = py::make_tuple(optional_of(str_type()), ""));
  m.attr("UploadResultResponse") =
      create("UploadResultResponse", "__module__"_a = kModule, "status"_a = required(str_type()));
  m.attr("GetResultResponse") =
      create("GetResultResponse", "__module__"_a = kModule, "result"_a = required(str_type()),
             "created_at"_a = required(float_type), "expires_at"_a = required(float_type),
             "status"_a = required(str_type()), "message"_a = required(str_type()));
}

}  // namespace

SOLVARIN_MODULE(direct_line, m) {
  for (const char *name : {"atexit", "html", "threading", "time", "traceback", "uvicorn"}) {
    m.attr(name) = py::module_::import(name);
  }
  support::import_names(m, "fastapi", {"FastAPI", "HTTPException", "Query", "Response"});
  support::import_names(m, "fastapi.middleware.cors", {"CORSMiddleware"});
  support::import_names(m, "fastapi.responses", {"HTMLResponse", "JSONResponse"});
  support::import_names(m, "pydantic", {"Field", "create_model"});
  support::import_names(m, "solvarin_client.utils.run_status",
                        {"RUNNING", "COMPLETE", "CANCELED", "ERROR"});
  support::import_names(m, "solvarin_host_client.base.server", {"Server"});
  support::import_names(m, "solvarin_host_client.base.channel", {"Channel"});
  support::import_names(m, "solvarin_host_client.utils.direct_line", {"DirectLineManager"});
  support::import_names(m, "solvarin_client.utils.local", {"get_user_temp_token"});
  m.attr("_logging_config") = py::module_::import("logging.config");
  m.attr("_uvicorn_config") = py::module_::import("uvicorn.config");
  // After `import logging` (uvicorn's), so the hook runs before logging.shutdown.
  m.attr("atexit").attr("register")(py::cpp_function(&close_server_starts));
  define_models(m);
  bind_body_limit(m);

  auto cls = std::make_shared<py::object>();
  support::ClassBuilder builder(m, "DirectLineServer", py::make_tuple(m.attr("Server")));
  builder
      .doc(
          "The direct-line HTTP server of a measurement host for one device group, run in a "
          "daemon thread once the host calls finished_starting().")
      .def(
          "__init__",
          [cls](py::object self, py::object name, py::object group_name, py::object in_chl,
                py::object out_chl, py::object dl_server, py::object dl_port) {
            init(cls, self, name, group_name, in_chl, out_chl, dl_server, dl_port);
          },
          py::arg("name"), py::arg("group_name"), py::arg("in_chl") = py::none(),
          py::arg("out_chl") = py::none(), py::arg("dl_server") = "0.0.0.0",
          py::arg("dl_port") = 6887)
      .def("finished_starting", &finished_starting,
           "Starts the server in a daemon thread and returns at once.")
      .def("start_server", &start_server,
           "Body of the server thread: makes status_lock, then serves until the process ends.")
      .def(
          "get_all_experiment_progress", [](py::object) { return py::dict(); },
          "Progress of all experiments; the server records none: a new empty dict.")
      .def(
          "get_current_experiments", [](py::object) { return py::dict(); },
          "The experiments running now; the server records none: a new empty dict.")
      .def(
          "get_experiment_history", [](py::object) { return py::list(); },
          "The experiments run so far; the server records none: a new empty list.")
      .def("get_worker_status", &get_worker_status,
           "{\"workers\": a copy of the worker table, \"last_update\": now}.")
      .def("update_worker_status", &update_worker_status,
           "Records a status report of a worker in the worker table.", py::arg("worker_name"),
           py::arg("status_data"))
      .def("_run_uvicorn_server", &run_uvicorn_server,
           "Builds the web application and serves it on server_host:server_port.")
      .def("cleanup", &cleanup,
           "Says that a running server thread ends with the process; safe at any time.")
      .def(
          "stop", [](py::object self) { self.attr("cleanup")(); },
          "The stage's stop hook: cleanup(); the server keeps running until the process ends.")
      .def("__del__", &finalize);
  *cls = builder.finish();
}
