// The local result-chunk cache behind the "/result_cache/" paths: each piece a host uploads
// is one file result_cache/<job run>/<piece> beside local.db. The upload checks every field
// first, writes the piece to a temporary sibling of the writer's own, records the piece in
// `job_run_result` and moves the job run's status and progress on in one transaction, and
// only once that is committed renames the temporary over the stored piece: a piece file and
// its row change together, and a failed row write leaves the stored piece as it was. A piece
// that ends the results has the cached pieces merged after the commit. A process's first
// piece first removes the run folders that mergers which ended left (result_cache_merger).
#include "handler.hpp"
#include "file_io.hpp"
#include "job_run_handler/holder.hpp"

#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;
using namespace pybind11::literals;

namespace {

using handlers::error;
using handlers::field;
using handlers::ok;
using handlers::wrap;

py::object result_cache_dir(const py::module_ &m) {
  return m.attr("get_local_db_path")().attr("parent").attr("joinpath")("result_cache");
}

py::object chunk_path(const py::module_ &m, py::object job_run_id, py::object piece_id) {
  py::object run = support::real_as_int(job_run_id, "job_run_id");
  py::object piece = support::real_as_int(piece_id, "piece_id");
  return m.attr("_get_result_cache_dir")().attr("joinpath")(py::str(run), py::str(piece));
}

// An id or a range bound beyond what an INTEGER column holds: the refusal, or a null
// object for one inside. Tested before the id names a file, so nothing is left on disk
// for a piece that the database then could not record.
py::object out_of_range(py::handle number, const char *name) {
  if (handlers::int_beyond_range(number) == 0) return py::object();
  return error(support::concat("invalid id: ", name,
                               " lies outside the integer range (-2**63 to 2**63-1)"));
}

py::object download(const py::module_ &m, py::dict post_data, bool as_bytes) {
  py::dict fields = wrap(post_data, "download_data");
  py::object job_run_id = field(fields, "job_run_id");
  py::object piece_id = field(fields, "piece_id");
  if (job_run_id.is_none() || piece_id.is_none()) return error("job_run_id 和 piece_id 不能为空");
  // A float infinity names no piece, as an unknown id does.
  const std::optional<py::object> run = handlers::whole_id(job_run_id, "job_run_id");
  const std::optional<py::object> piece = handlers::whole_id(piece_id, "piece_id");
  if (!run || !piece) return error("Chunk not found in cache");
  for (auto [number, name] : {std::pair{*run, "job_run_id"}, std::pair{*piece, "piece_id"}}) {
    if (py::object refusal = out_of_range(number, name)) return refusal;
  }
  std::string path = support::fspath(m.attr("_get_chunk_path")(*run, *piece));
  if (handlers::path_kind(path) == 0) return error("Chunk not found in cache");
  py::bytes content = handlers::read_file_bytes(path);
  py::dict data;
  if (as_bytes) {
    data["data_bytes"] = content;
  } else {
    data["data_base64"] = support::base64_text(content);
  }
  return ok(data);
}

// The words are compared as texts, so any text (one holding a lone surrogate too) that is
// none of them gives the fallback.
py::object coerce_bool(py::object value, py::object fallback) {
  if (PyBool_Check(value.ptr())) return value;
  if (value.is_none()) return fallback;
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
    return py::bool_(support::truth(value));
  }
  py::object text = py::str(value).attr("strip")().attr("lower")();
  auto is_one_of = [&text](std::initializer_list<const char *> words) {
    for (const char *word : words) {
      if (PyUnicode_CompareWithASCIIString(text.ptr(), word) == 0) return true;
    }
    return false;
  };
  if (is_one_of({"1", "true", "yes", "on"})) return py::bool_(true);
  if (is_one_of({"0", "false", "no", "off", ""})) return py::bool_(false);
  return fallback;
}

// A piece written beside its chunk file, not yet in its place: `commit` renames it over the
// chunk file, `discard` removes it (and the job run's folder when this write made it and it
// is empty again).
struct StagedChunk {
  std::string target;
  std::string temporary;
  std::string run_dir;
  bool made_run_dir = false;

  void commit() const { handlers::replace_with(target, temporary); }

  void discard() const {
    handlers::remove_quietly(temporary);
    discard_run_dir();
  }

  void discard_run_dir() const {
    if (!made_run_dir) return;
    py::gil_scoped_release unlocked;
    ::rmdir(run_dir.c_str());  // fails while another piece lies there, as it should
  }
};

// Writes the piece to a temporary sibling of its chunk file of this writer's own, first
// removing the leftovers of that piece that older writers left. A failure raises the
// OSError and leaves neither the temporary nor a job-run folder this write made.
StagedChunk stage_chunk(const py::module_ &m, py::object job_run_id, py::object piece_id,
                        py::object data) {
  using namespace support::literals;
  if (!PyBytes_Check(data.ptr())) support::require_exact(data, &PyBytes_Type, "data");
  py::object path = m.attr("_get_chunk_path")(job_run_id, piece_id);
  py::object directory = path.attr("parent");
  StagedChunk staged;
  staged.target = support::fspath(path);
  staged.run_dir = support::fspath(directory);
  staged.made_run_dir = !support::truth(directory.attr("is_dir")());
  // The folders that mergers which ended left go at this process's first piece.
  m.attr("_remove_ended_merge_folders")(directory.attr("parent"));
  try {
    directory.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    const std::string stem = py::str(path.attr("name")).cast<std::string>();
    handlers::remove_abandoned_temporaries(staged.run_dir, stem);
    staged.temporary = handlers::write_temporary_beside(staged.target, handlers::bytes_view(data));
  } catch (py::error_already_set &) {
    staged.discard_run_dir();
    throw;
  }
  return staged;
}

void write_chunk_file(const py::module_ &m, py::object job_run_id, py::object piece_id,
                      py::object data) {
  StagedChunk staged = stage_chunk(m, job_run_id, piece_id, data);
  try {
    staged.commit();
  } catch (py::error_already_set &) {
    staged.discard_run_dir();
    throw;
  }
}

bool empty_value(py::handle value) { return !support::truth(value); }

// int(value) for an id or a range bound; None after the conversion error's answer.
py::object as_int(py::handle value, const char *name, py::object &refusal) {
  PyObject *converted = PyNumber_Long(value.ptr());
  if (converted) {
    py::object number = py::reinterpret_steal<py::object>(converted);
    refusal = out_of_range(number, name);
    return refusal ? py::object() : number;  // a null object: `refusal` holds the answer
  }
  py::error_already_set caught;
  if (!caught.matches(PyExc_ValueError) && !caught.matches(PyExc_TypeError) &&
      !caught.matches(PyExc_OverflowError)) {
    throw caught;
  }
  refusal = error(py::str("invalid id: ") + py::str(support::exception_value(caught)));
  return py::object();
}

// A status as the merge rule takes it: "" for none, a text as it is, str() of anything else.
py::str status_text(py::handle status) {
  if (status.is_none()) return py::str("");
  return py::str(status);
}

py::object upload_chunk_core(const py::module_ &m, py::object job_run_id, py::object piece_id,
                             py::object data, py::object progress, py::object piece_start,
                             py::object piece_end, py::object piece_status,
                             py::object final_piece, py::object attempt) {
  if (job_run_id.is_none() || piece_id.is_none()) return error("job_run_id 和 piece_id 不能为空");
  py::object refusal;
  py::object run = as_int(job_run_id, "job_run_id", refusal);
  if (!run) return refusal;
  py::object piece = as_int(piece_id, "piece_id", refusal);
  if (!piece) return refusal;
  py::object start =
      as_int(empty_value(piece_start) ? py::int_(0) : piece_start, "piece_start", refusal);
  if (!start) return refusal;
  py::object end = as_int(empty_value(piece_end) ? py::int_(0) : piece_end, "piece_end", refusal);
  if (!end) return refusal;
  bool final_flag = support::truth(m.attr("_coerce_bool")(final_piece, false));
  if (empty_value(progress)) progress = py::str("");
  if (empty_value(piece_status)) piece_status = py::str("");
  // Both are stored as they come: a value the database cannot hold is refused before the
  // piece touches the disk.
  progress = handlers::scalar_value(progress, "progress");
  piece_status = handlers::scalar_value(piece_status, "piece_status");

  // The piece waits in a temporary file until its row is committed: a stored piece and its
  // row change together or not at all, and no piece file lies there without a row.
  std::optional<StagedChunk> staged;
  try {
    staged = stage_chunk(m, run, piece, data);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_OSError)) throw;
    return error(py::str("chunk 写入失败: ") + py::str(support::exception_value(caught)));
  }

  py::object current_status, organization_id, group_name, new_status;
  py::object answer;
  try {
    answer = handlers::in_session(m, [&](py::object conn) -> py::object {
      handlers::begin_immediate(conn);
      py::object row =
          conn.attr("execute")(
                  std::string("SELECT status, organization_id, device_group_name, ") +
                      solvarin::job_run::kHolderColumns + " FROM job_run WHERE job_run_id = ?",
                  py::make_tuple(run))
              .attr("fetchone")();
      if (row.is_none()) return error("Job run not found");
      // A piece of a host that does not hold the run is not stored (holder.hpp).
      if (std::optional<py::str> refusal = solvarin::job_run::holder_refusal(
              run, solvarin::job_run::holding_of(row, 3), row[py::int_(0)], attempt, false)) {
        return error(*refusal);
      }
      current_status = row[py::int_(0)];
      organization_id = row[py::int_(1)];
      group_name = row[py::int_(2)];
      py::object now = handlers::now_seconds(m);
      solvarin::job_run::renew_lease(conn, run, now);
      conn.attr("execute")(
          "INSERT INTO job_run_result (job_run_id, upload_timestamp, resource_id, progress, "
          "piece_id, piece_start, piece_end, piece_status, final_piece) VALUES "
          "(?, ?, ?, ?, ?, ?, ?, ?, ?)",
          py::make_tuple(run, now, py::none(), progress, piece, start, end, piece_status,
                         final_flag ? 1 : 0));
      new_status = support::truth(piece_status) ? piece_status : current_status;
      // A run whose termination was asked for keeps that status until a piece ends it.
      if (!current_status.is_none() && current_status.equal(m.attr("CANCELING")) &&
          support::truth(piece_status)) {
        bool ends = false;
        for (const char *name : {"COMPLETE", "ERROR", "CANCELED", "TIMEOUT"}) {
          if (piece_status.equal(m.attr(name))) ends = true;
        }
        if (!ends) new_status = current_status;
      }
      conn.attr("execute")("UPDATE job_run SET status = ?, progress = ? WHERE job_run_id = ?",
                           py::make_tuple(new_status, progress, run));
      return py::object();
    });
  } catch (py::error_already_set &) {
    staged->discard();  // the row was not written: the stored piece stays as it was
    throw;
  }
  if (answer) {
    // The piece belongs to no job run: nothing of this upload stays on disk.
    staged->discard();
    return answer;
  }
  try {
    staged->commit();
  } catch (py::error_already_set &caught) {
    staged->discard_run_dir();
    if (!caught.matches(PyExc_OSError)) throw;
    return error(py::str("chunk 写入失败: ") + py::str(support::exception_value(caught)));
  }
  bool merge = support::truth(m.attr("should_merge_cached_results_on_upload")(
      status_text(current_status), status_text(piece_status), py::bool_(final_flag),
      status_text(new_status)));
  if (merge && support::truth(organization_id) && support::truth(group_name)) {
    m.attr("upload_cached_results_to_minio_local")(run);
  }
  py::dict reply;
  reply["success"] = true;
  return ok(reply);
}

py::object upload_chunk(const py::module_ &m, py::dict post_data) {
  py::dict fields = wrap(post_data, "upload_data");
  py::object data;
  try {
    data = support::decode_base64(field(fields, "data_base64", py::str("")));
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception)) throw;
    return error(py::str("base64 解码失败: ") + py::str(support::exception_value(caught)));
  }
  return m.attr("_upload_chunk_core")(
      field(fields, "job_run_id"), field(fields, "piece_id"), data,
      field(fields, "progress", py::str("")), field(fields, "piece_start", py::int_(0)),
      field(fields, "piece_end", py::int_(0)), field(fields, "piece_status", py::str("")),
      field(fields, "final_piece", py::bool_(false)), field(fields, "attempt"));
}

py::object upload_chunk_bin(const py::module_ &m, py::dict post_data) {
  py::object payload = handlers::uploaded_bytes(post_data);
  if (!payload) return error("binary file is required");
  return m.attr("_upload_chunk_core")(
      field(post_data, "job_run_id"), field(post_data, "piece_id"), payload,
      field(post_data, "progress", py::str("")), field(post_data, "piece_start", py::int_(0)),
      field(post_data, "piece_end", py::int_(0)), field(post_data, "piece_status", py::str("")),
      field(post_data, "final_piece", py::bool_(false)), field(post_data, "attempt"));
}

}  // namespace

SOLVARIN_MODULE(chunk_cache_handler, m) {
  m.attr("os") = py::module_::import("os");
  m.attr("time") = py::module_::import("time");
  support::import_names(m, "solvarin_client.com.local.local_db_schema", {"ensure_schema"});
  support::import_names(m, "solvarin_client.com.local.local_store",
                        {"get_local_db_path", "get_session"});
  support::import_names(m, "solvarin_client.com.local.result_cache_merger",
                        {"should_merge_cached_results_on_upload",
                         "upload_cached_results_to_minio_local", "_remove_ended_merge_folders"});
  support::import_names(m, "solvarin_client.com.job_run_status",
                        {"CANCELED", "CANCELING", "COMPLETE", "ERROR", "TIMEOUT"});

  support::def(
      m, "_get_result_cache_dir", [m]() { return result_cache_dir(m); },
      "The chunk cache root: result_cache beside local.db.");
  support::def(
      m, "_get_chunk_path",
      [m](py::object job_run_id, py::object piece_id) { return chunk_path(m, job_run_id, piece_id); },
      "The chunk file of a piece: <cache root>/<job run>/<piece>.", py::arg("job_run_id"),
      py::arg("piece_id"));
  support::def(m, "_coerce_bool", &coerce_bool, "A flag from a form field.", py::arg("value"),
               py::arg("default") = false);
  support::def(
      m, "_write_chunk_file",
      [m](py::object job_run_id, py::object piece_id, py::object data) {
        write_chunk_file(m, job_run_id, piece_id, data);
      },
      "Writes one chunk file through a temporary sibling.", py::arg("job_run_id"),
      py::arg("piece_id"), py::arg("data"));
  support::def(
      m, "_upload_chunk_core",
      [m](py::object job_run_id, py::object piece_id, py::object data, py::object progress,
          py::object piece_start, py::object piece_end, py::object piece_status,
          py::object final_piece, py::object attempt) {
        return handlers::refusing([&] {
          return upload_chunk_core(m, job_run_id, piece_id, data, progress, piece_start,
                                   piece_end, piece_status, final_piece, attempt);
        });
      },
      "Stores one uploaded piece and moves its job run on; `attempt` names the take of the "
      "run that sends it (None: none).",
      py::arg("job_run_id"), py::arg("piece_id"), py::arg("data"), py::arg("progress"),
      py::arg("piece_start"), py::arg("piece_end"), py::arg("piece_status"),
      py::arg("final_piece"), py::arg("attempt") = py::none());

  handlers::def_route(m, "_upload_chunk", handlers::refusing_route([m](py::dict body) { return upload_chunk(m, body); }),
                      "Takes a piece sent as base64.");
  handlers::def_route(m, "_upload_chunk_bin",
                      handlers::refusing_route([m](py::dict body) { return upload_chunk_bin(m, body); }),
                      "Takes a piece sent as bytes.");
  handlers::def_route(m, "_download_chunk", handlers::refusing_route([m](py::dict body) { return download(m, body, false); }),
                      "Answers a piece as base64.");
  handlers::def_route(m, "_download_chunk_bin",
                      handlers::refusing_route([m](py::dict body) { return download(m, body, true); }),
                      "Answers a piece as bytes.");
  handlers::def_handle(m,
                       {{"/result_cache/upload_chunk", "_upload_chunk"},
                        {"/result_cache/upload_chunk_bin", "_upload_chunk_bin"},
                        {"/result_cache/download_chunk", "_download_chunk"},
                        {"/result_cache/download_chunk_bin", "_download_chunk_bin"}},
                       "Answers one \"/result_cache/\" request from the local chunk cache.",
                       {/*ensure_schema=*/true, /*check_result=*/false});
}
