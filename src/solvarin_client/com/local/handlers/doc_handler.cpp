// The local server's /file/ paths: a thin adapter over the script shelf (imported as
// `storage`, read at every call). It unwraps the fields, turns base64 text into bytes and
// back, calls one shelf operation and answers its result; the shelf's own refusals become
// error replies with their text, every other failure is raised.
#include <solvarin/support.hpp>

#include "handler.hpp"
#include "paging.hpp"

#include <functional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;
using handlers::error;
using handlers::field;
using handlers::ok;

namespace {

const std::vector<handlers::Route> kRoutes = {
    {"/file/create_directory", "_create_directory"},
    {"/file/get_directory_content", "_get_directory_content"},
    {"/file/move_directory", "_move_directory"},
    {"/file/delete_directory", "_delete_directory"},
    {"/file/create_file", "_create_file"},
    {"/file/upload_file_version", "_upload_file_version"},
    {"/file/get_file_versions", "_get_file_versions"},
    {"/file/get_file_version_info", "_get_file_version_info"},
    {"/file/copy_file", "_copy_file"},
    {"/file/move_file", "_move_file"},
    {"/file/delete_file", "_delete_file"},
    {"/file/get_file_info", "_get_file_info"},
    {"/file/get_file_by_path", "_get_file_by_path"},
    {"/file/write_uploaded_file", "_write_uploaded_file"},
    {"/file/write_file_version_content", "_write_file_version_content"},
    {"/file/read_file_bytes", "_read_file_bytes"},
};

enum class Fallback { empty, body };

// The route's fields: the wrap key's value, or the fallback when it is absent or false; a
// true value that is no dictionary is refused by the handlers' wrap rule (TypeError).
py::object fields_of(const py::dict &post_data, const char *key, Fallback fallback) {
  if (fallback == Fallback::body && !support::truth(handlers::get(post_data, key, py::none()))) {
    return post_data;
  }
  return handlers::wrap(post_data, key);
}

py::object get(py::handle fields, const char *name, py::object fallback = py::none()) {
  return handlers::get(fields, name, fallback);
}

py::object get_or(py::handle fields, const char *name, py::object fallback) {
  py::object value = get(fields, name);
  return support::truth(value) ? value : fallback;
}

// An id field, handed on as the shelf reads ids (a float infinity names no row).
py::object id_arg(py::handle fields, const char *name, py::object fallback = py::none()) {
  return handlers::finite_id(get(fields, name, std::move(fallback)));
}

// A number that may be None: inf refused as a value of no number is, NaN by int().
py::object page_number_or_none(py::object value, const char *name) {
  if (value.is_none()) return value;
  return handlers::page_number(value, name);
}

// A paging number, inf refused as a value of no number is, NaN by int().
py::object page_arg(py::handle fields, const char *name, long fallback) {
  return page_number_or_none(get(fields, name, py::int_(fallback)), name);
}

py::object storage(const py::module_ &m) { return m.attr("storage"); }

// Calls a shelf operation: its result as "ok", its refusals as "error" with their text.
py::dict run(const py::module_ &m, const std::function<py::object()> &operation) {
  try {
    return ok(operation());
  } catch (py::error_already_set &caught) {
    py::object shelf = storage(m);
    if (support::matches(caught, shelf.attr("ScriptShelfValueError")) ||
        support::matches(caught, shelf.attr("ScriptShelfError"))) {
      return error(py::str(support::exception_value(caught)));
    }
    throw;
  }
}

// The bytes of "content_base64" (lenient base64), or the error text of a failed decode.
bool decode_content(const py::module_ &m, py::handle fields, py::object &content,
                    py::object &failure) {
  py::object text = get_or(fields, "content_base64", py::str(""));
  if (!PyUnicode_Check(text.ptr())) {
    failure = error(py::str("content_base64 无效: argument should be a str, not '") +
                    py::str(Py_TYPE(text.ptr())->tp_name) + py::str("'"));
    return false;
  }
  try {
    content = m.attr("base64").attr("b64decode")(text);
    return true;
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_ValueError)) throw;  // binascii.Error is a ValueError
    failure = error(py::str("content_base64 无效: ") + py::str(support::exception_value(caught)));
    return false;
  }
}

// A route calling shelf operation `operation` with the fields read by `arguments`.
py::dict call(const py::module_ &m, const char *operation, py::tuple arguments) {
  return run(m, [&] { return storage(m).attr(operation)(*arguments); });
}


}  // namespace

SOLVARIN_MODULE(doc_handler, m) {
  m.doc() = "The local server's /file/ paths, over the script shelf.";
  m.attr("base64") = py::module_::import("base64");
  m.attr("storage") = py::module_::import("solvarin_client.com.local.script_shelf");

  handlers::def_handle(m, kRoutes,
                       "Answers one /file/ request: the route of the whole path, or a refusal "
                       "for a path without one.",
                       {/*ensure_schema=*/false, /*check_result=*/true});
  support::def(m, "_ok", [](py::object data) { return ok(data); },
               "{\"status\": \"ok\", \"data\": data}", py::arg("data"));
  support::def(
      m, "_run",
      [m](py::object operation) { return run(m, [&] { return operation(); }); },
      "Calls a script-shelf operation; its refusals become error replies.", py::arg("operation"));

  handlers::def_module_route(
      m, "_create_directory",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "dir_data", Fallback::empty);
        return call(m, "create_directory",
                    py::make_tuple(id_arg(f, "organization_id", py::int_(1)), id_arg(f, "parent_dir_id"),
                                   handlers::entry_name(get(f, "dir_name"), "dir_name"), get(f, "description")));
      }),
      "Creates a directory.");
  handlers::def_module_route(
      m, "_get_directory_content",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "content_query", Fallback::empty);
        return call(m, "get_directory_content",
                    py::make_tuple(id_arg(f, "organization_id", py::int_(1)), id_arg(f, "parent_dir_id")));
      }),
      "The content of a directory.");
  handlers::def_module_route(
      m, "_move_directory",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "move_data", Fallback::empty);
        return call(m, "move_directory",
                    py::make_tuple(id_arg(f, "dir_id"), id_arg(f, "new_parent_dir_id")));
      }),
      "Moves a directory.");
  handlers::def_module_route(
      m, "_delete_directory",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "delete_data", Fallback::body);
        return call(m, "delete_directory", py::make_tuple(id_arg(f, "dir_id")));
      }),
      "Deletes a directory.");
  handlers::def_module_route(
      m, "_create_file",
      handlers::refusing_route([](const py::module_ &, const py::dict &) {
        return error("本地模式请使用 /file/write_uploaded_file 上传文件内容");
      }),
      "Refused: in local mode a file is created by uploading its content.");
  handlers::def_module_route(
      m, "_upload_file_version",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "version_data", Fallback::empty);
        return call(m, "upload_file_version",
                    py::make_tuple(id_arg(f, "file_id"), page_number_or_none(get_or(f, "file_size", py::int_(0)), "file_size"),
                                   get(f, "version_name"), get(f, "change_log")));
      }),
      "Records a file's version.");
  handlers::def_module_route(
      m, "_get_file_versions",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "version_query", Fallback::body);
        return call(m, "get_file_versions",
                    py::make_tuple(id_arg(f, "file_id"), page_arg(f, "page", 1),
                                   page_arg(f, "per_page", 10)));
      }),
      "A file's versions.");
  handlers::def_module_route(
      m, "_get_file_version_info",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "version_query", Fallback::empty);
        return call(m, "get_file_version_info",
                    py::make_tuple(id_arg(f, "version_id"), id_arg(f, "file_id")));
      }),
      "One version of a file.");
  handlers::def_module_route(
      m, "_copy_file",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "copy_data", Fallback::body);
        return call(m, "copy_file",
                    py::make_tuple(id_arg(f, "file_id"), id_arg(f, "target_dir_id"), handlers::entry_name(get(f, "new_name"), "new_name")));
      }),
      "Copies a file.");
  handlers::def_module_route(
      m, "_move_file",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "move_data", Fallback::body);
        return call(m, "move_file",
                    py::make_tuple(id_arg(f, "file_id"), id_arg(f, "target_dir_id"), handlers::entry_name(get(f, "new_name"), "new_name")));
      }),
      "Moves or renames a file.");
  handlers::def_module_route(
      m, "_delete_file",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "delete_data", Fallback::body);
        return call(m, "delete_file", py::make_tuple(id_arg(f, "file_id")));
      }),
      "Deletes a file.");
  handlers::def_module_route(
      m, "_get_file_info",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "file_query", Fallback::empty);
        return call(m, "get_file_info", py::make_tuple(id_arg(f, "file_id")));
      }),
      "A file's metadata.");
  handlers::def_module_route(
      m, "_get_file_by_path",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "file_path_query", Fallback::empty);
        return call(m, "get_file_by_path", py::make_tuple(get(f, "file_path", py::str(""))));
      }),
      "A file's metadata by its path.");
  handlers::def_module_route(
      m, "_write_uploaded_file",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) -> py::dict {
        py::object f = fields_of(body, "write_data", Fallback::empty);
        py::object content, failure;
        if (!decode_content(m, f, content, failure)) return failure;
        return call(m, "write_uploaded_file",
                    py::make_tuple(id_arg(f, "organization_id", py::int_(1)), id_arg(f, "dir_id"),
                                   handlers::entry_name(get(f, "file_name"), "file_name"), content, get(f, "description"),
                                   get_or(f, "tags", py::list())));
      }),
      "Stores a new file from base64 content.");
  handlers::def_module_route(
      m, "_write_file_version_content",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) -> py::dict {
        py::object f = fields_of(body, "write_data", Fallback::empty);
        py::object content, failure;
        if (!decode_content(m, f, content, failure)) return failure;
        return call(m, "write_file_version_content",
                    py::make_tuple(id_arg(f, "file_id"), content, get(f, "version_name"),
                                   get(f, "change_log")));
      }),
      "Replaces a file's content from base64 text.");
  handlers::def_module_route(
      m, "_read_file_bytes",
      handlers::refusing_route([](const py::module_ &m, const py::dict &body) {
        py::object f = fields_of(body, "file_query", Fallback::empty);
        return run(m, [&]() -> py::object {
          py::tuple found =
              storage(m).attr("read_file_bytes")(id_arg(f, "file_id"), id_arg(f, "version_id"));
          py::dict data;
          data["content_base64"] =
              m.attr("base64").attr("b64encode")(found[0]).attr("decode")("ascii");
          data["file_name"] = found[1];
          data["mime_type"] = found[2];
          return data;
        });
      }),
      "A file's content as base64 text.");
}
