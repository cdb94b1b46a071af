// Result chunks of a running experiment: one chunk from the service's result-chunk cache,
// the same with retries, and the incremental consumption that appends the chunks that
// continue the accumulated result.
#include "fleet.hpp"

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

bool order_error(py::handle text) {
  for (const char *marker : {"exp_res_order_wrong", "下一步应开始于", "当前结果对象结束于"}) {
    if (support::contains(text, py::str(marker))) return true;
  }
  return false;
}

}  // namespace

// The bytes of a result file, loaded through a named temporary file that is removed
// whatever the load does. While the module's `Result` is the result module's own class with
// its own `load_from_file`, the bytes are loaded from memory instead: the same decoder, the
// same result and the same errors, without the file's write, read and removal.
py::object load_chunk_bytes(py::handle data) {
  if (PyBytes_CheckExact(data.ptr())) {
    py::object cls = global("Result");
    if (const result_file_bytes::Loader *loader = result_file_bytes::own_loader(cls)) {
      return py::reinterpret_borrow<py::object>(loader->load)(cls, data);
    }
  }
  py::object file = global("tempfile").attr("NamedTemporaryFile")("suffix"_a = ".vqres",
                                                                  "delete"_a = false);
  py::object path = file.attr("name");
  try {
    file.attr("write")(data);
  } catch (py::error_already_set &) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  auto remove = [&] {
    try {
      global("os").attr("remove")(path);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
    }
  };
  py::object loaded;
  try {
    loaded = global("Result").attr("load_from_file")(path);
  } catch (py::error_already_set &) {
    remove();
    throw;
  }
  remove();
  return loaded;
}

// Arguments: exp_id, piece_id.
py::object download_chunk(py::handle, py::object *a) {
  return load_chunk_bytes(global("download_result_chunk_from_cache")(a[0], a[1]));
}

// Arguments: exp_id, piece_id, max_retry, sleep_s.
py::object download_chunk_from_cache_with_retry(py::handle self, py::object *a) {
  long long remaining = a[2].cast<long long>();
  long long failures = 0;
  while (remaining > 0) {
    try {
      return self.attr("_download_chunk")(a[0], a[1]);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      if (++failures == 1) {
        support::print(py::str("Failed to download chunk {} (exp_id={}): {}. Will retry up to {} "
                               "more times.")
                           .format(a[1], a[0], error_text(caught), a[2] - py::int_(1)));
      }
      if (--remaining == 0) {
        support::print(py::str("Give up downloading chunk {} (exp_id={}) after {} attempts: {}")
                           .format(a[1], a[0], a[2], error_text(caught)));
        support::raise_in_handler(
            PyExc_RuntimeError,
            py::str("Failed to download chunk {}: {}\nRetrying...").format(a[1], error_text(caught)),
            caught);
      }
    }
    pause(a[3]);
  }
  return py::none();
}

thread_local PullWriting *t_pull_writing = nullptr;

namespace {

// The rows a result continued by `chunk` is expected to end with: as many more chunks like
// it as records are left; 0 when either is not of the result module's own class.
py::ssize_t rows_expected(py::handle result, py::handle chunk, py::ssize_t records_left) {
  const result_file_bytes::Loader *loader = result_file_bytes::own_loader(global("Result"));
  if (!loader || reinterpret_cast<PyObject *>(Py_TYPE(result.ptr())) != loader->result_class ||
      reinterpret_cast<PyObject *>(Py_TYPE(chunk.ptr())) != loader->result_class) {
    return 0;
  }
  const py::ssize_t held = PyObject_Length(result.ptr());
  const py::ssize_t each = PyObject_Length(chunk.ptr());
  if (held < 0 || each < 0) throw py::error_already_set();
  py::ssize_t more = 0, total = 0;
  if (__builtin_mul_overflow(each, records_left, &more) ||
      __builtin_add_overflow(held, more, &total)) {
    return 0;
  }
  return total;
}

// The "resource_id" a piece record names: None when it names none or has no such key.
py::object resource_of(py::handle record) {
  using namespace support::literals;
  if (!PyDict_Check(record.ptr())) return py::none();
  PyObject *found = PyDict_GetItemWithError(record.ptr(), "resource_id"_n.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(found ? found : Py_None);
}

// The resource that the piece's row names at this moment (one read of its record), or None
// when it names none or the record cannot be read.
py::object resource_named_now(py::handle self, py::handle exp_id, py::handle piece_id) {
  try {
    py::object records = self.attr("_get_results_with_retry")(
        exp_id, py::reinterpret_borrow<py::object>(piece_id) - py::int_(1), py::int_(1));
    if (records.is_none()) return py::none();
    for (py::handle record : records) {
      if (py::object(record["piece_id"]).equal(piece_id)) return resource_of(record);
    }
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
  }
  return py::none();
}

// One piece of a pull: its chunk from the result-chunk cache, or, when the cache cannot give
// it and the piece's row names a stored result, that result (`stored` is then its resource
// id). The rows are the truth and the cache a copy: a merged run's cache goes once every row
// names the merged result, so a chunk that is gone while its row names a resource is read
// from there at once. A piece whose row names nothing yet, or whose stored result cannot be
// read, is retried from the cache as always, and its row asked again once those attempts
// have failed.
py::object fetch_piece(py::handle self, py::handle exp_id, py::handle record, py::handle piece_id,
                       py::object &stored) {
  try {
    return self.attr("_download_chunk")(exp_id, piece_id);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
  }
  py::object tried = py::none();
  auto from_store = [&](py::object resource) -> py::object {
    if (resource.is_none() || (!tried.is_none() && resource.equal(tried))) return py::object();
    tried = resource;
    try {
      py::object result = read_stored_result(self, resource);
      stored = resource;
      return result;
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      support::print(py::str("Warning: Stored result {} of chunk {} could not be read: {}")
                         .format(resource, piece_id, error_text(caught)));
      return py::object();
    }
  };
  py::object named = resource_of(record);
  if (named.is_none()) named = resource_named_now(self, exp_id, piece_id);
  if (py::object result = from_store(named)) return result;
  try {
    return self.attr("_download_chunk_from_cache_with_retry")(exp_id, piece_id);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    if (py::object result = from_store(resource_named_now(self, exp_id, piece_id))) return result;
    throw;
  }
}

// Whether a stored result that does not continue `result` holds it and more: a merged
// result from the first item on, ending where `result` ends or later.
bool holds_and_extends(py::handle stored, py::handle result) {
  py::object start = stored.attr("item_id_start");
  if (!start.equal(py::int_(0))) return false;
  py::object end = stored.attr("item_id_end");
  py::object held = result.attr("item_id_end");
  const int later = PyObject_RichCompareBool(end.ptr(), held.ptr(), Py_GE);
  if (later < 0) throw py::error_already_set();
  return later == 1;
}

}  // namespace

// Arguments: exp_id, chunk_list, result_obj, processed_piece_ids_global.
py::object consume_chunk_list_incremental(py::handle self, py::object *a) {
  py::list processed;
  py::object result = a[2];
  py::object seen = a[3];
  PullWriting *writing = t_pull_writing;
  if (writing && (!writing->result.is(result) || !PyList_CheckExact(a[1].ptr()))) writing = nullptr;
  const py::ssize_t records = writing ? PyList_GET_SIZE(a[1].ptr()) : 0;
  py::ssize_t position = 0, expected_rows = -1;
  py::set taken;  // stored results appended: the other pieces that name them came with them
  for (py::handle record : a[1]) {
    ++position;
    py::object piece_id = record["piece_id"];
    if (support::contains(seen, piece_id)) continue;
    if (py::len(taken) > 0) {
      py::object named = resource_of(record);
      if (!named.is_none() && support::contains(taken, named)) {
        processed.append(record);
        seen.attr("add")(piece_id);
        continue;
      }
    }
    py::object stored = py::none();
    py::object chunk = fetch_piece(self, a[0], record, piece_id, stored);
    if (chunk.is_none()) continue;
    try {
      py::object expected = py::object(result.attr("item_id_end")) + py::int_(1);
      py::object start = chunk.attr("item_id_start");
      if (!stored.is_none() && !start.equal(expected) && holds_and_extends(chunk, result)) {
        // The merged result of the pieces appended so far and of this one: it stands in for
        // the result, whose rows the writer no longer follows.
        result = chunk;
        writing = nullptr;
        processed.append(record);
        seen.attr("add")(piece_id);
        taken.add(stored);
      } else if (start.equal(expected)) {
        result.attr("concatenate")(chunk);
        processed.append(record);
        seen.attr("add")(piece_id);
        if (!stored.is_none()) {
          taken.add(stored);
          writing = nullptr;
        }
        if (writing) {
          if (expected_rows < 0) {
            try {
              expected_rows = rows_expected(result, chunk, records - position);
            } catch (py::error_already_set &missed) {
              if (!support::matches(missed, PyExc_Exception)) throw;
              expected_rows = 0;  // nothing written ahead; the save writes everything
            }
          }
          if (expected_rows > 0) writing->writer->feed(result, expected_rows);
        }
      } else {
        support::print(py::str("Warning: Chunk {} item_id not continuous: start={}, expected={}. "
                               "Skipping...")
                           .format(piece_id, start, expected));
      }
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      py::str text = error_text(caught);
      if (support::matches(caught, PyExc_RuntimeError)) {
        if (order_error(text)) {
          support::print(py::str("Warning: Chunk {} concatenate failed (item_id not continuous). "
                                 "Skipping...")
                             .format(piece_id));
        } else {
          support::print(
              py::str("Warning: Chunk {} concatenate failed: {}. Skipping...").format(piece_id, text));
        }
      } else {
        support::print(py::str("Failed to concatenate chunk {}: {}").format(piece_id, text));
      }
    }
  }
  py::object last = py::int_(-1);
  if (py::len(processed) > 0) {
    last = processed[py::len(processed) - 1]["piece_id"];
  } else if (py::len(a[1]) > 0) {
    py::list ids;
    for (py::handle record : a[1]) ids.append(record["piece_id"]);
    last = support::module_attr("builtins", "max")(ids);
  }
  return py::make_tuple(result, processed, last);
}

// Arguments: exp_id, chunk_list, result_obj, processed_piece_ids_global.
py::object maybe_reset_result_on_new_chunk_batch(py::handle self, py::object *a) {
  if (py::len(a[1]) == 0) return a[2];
  py::object probe;
  for (py::handle record : a[1]) {
    if (!support::contains(a[3], record["piece_id"])) {
      probe = py::reinterpret_borrow<py::object>(record);
      break;
    }
  }
  if (!probe) probe = a[1][py::int_(0)];
  py::object piece_id = probe["piece_id"];
  py::object chosen = a[2];
  try {
    py::object chunk = self.attr("_download_chunk")(a[0], piece_id);
    if (py::object(chunk.attr("item_id_start")).equal(py::int_(0))) {
      py::object end = a[2].attr("item_id_end");
      const int at_least_zero = PyObject_RichCompareBool(end.ptr(), py::int_(0).ptr(), Py_GE);
      if (at_least_zero < 0) throw py::error_already_set();
      if (at_least_zero && holds_data(a[2])) {
        support::print(py::str("Warning: result_obj has data (item_id_end={}), but new chunks start "
                               "from 0. Resetting result_obj.")
                           .format(end));
        chosen = global("Result")(false, false);
      }
    }
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
  }
  return chosen;
}

}  // namespace solvarin::cloud_fleet
