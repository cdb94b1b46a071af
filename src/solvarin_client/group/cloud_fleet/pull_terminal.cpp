// The roads of an experiment that has ended: the merged result file, the older layout of
// one resource per chunk, the wait for the service's merge, an empty result; and the removal
// of the temporary chunk files left beside the complete result file.
#include "fleet.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "../../experiment/result/file_bytes.hpp"

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

struct Status {
  bool terminal, all_same, has_none;
  py::list resource_ids;
};

Status status_of(py::handle self, py::handle results, py::handle detail) {
  py::tuple answer = self.attr("_check_result_status")(results, detail);
  return {support::truth(answer[0]), support::truth(answer[1]), support::truth(answer[2]),
          py::reinterpret_borrow<py::list>(answer[3])};
}

// The final callback of a road that ends with a result taken from storage.
void report_final(py::handle self, py::handle callback, py::handle exp_id, py::handle result) {
  if (callback.is_none()) return;
  py::tuple triple = self.attr("get_experiment_detail")(exp_id, false);
  py::object detail = triple[1];
  give_job_run_id(detail, exp_id);
  notify(callback, result, py::bool_(true), detail);
}

// The chunks of an ended experiment joined while they download. While the module's
// `Result` is the result module's own class with its own loader, each chunk is loaded from
// its bytes as it arrives and appended to a result of that class made room for all of them,
// whose rows are written into the complete result file meanwhile. The loading and joining
// run on a thread of their own, while the pulling thread waits for the next download.
// Once every chunk is there, the merged result (made as before, and of that class with its
// own methods) takes those rows, which is what concatenating the chunks one by one gives
// it, and its save writes what is left of the file. Any chunk that cannot be joined so
// (other bytes, a load that fails, a chunk out of order) stops the joining: the chunks, all
// kept as downloaded, are then loaded and concatenated one by one after the downloads, as
// always.
class Joining {
 public:
  Joining(size_t expected_chunks, py::handle complete_filename)
      : state_(std::make_shared<State>()) {
    State &s = *state_;
    s.expected_chunks = static_cast<py::ssize_t>(expected_chunks);
    s.cls = global("Result");
    s.loader = result_file_bytes::own_loader(s.cls);
    if (!s.loader) return;
    s.acc = s.loader->new_result();
    s.writer = s.loader->make_writer(complete_filename);
    if (expected_chunks < 2) return;  // nothing to overlap
    try {
      std::shared_ptr<State> shared = state_;
      s.running = true;
      thread_ = support::start_thread(
          [shared]() mutable {
            shared->work();
            shared.reset();  // with the GIL, which the state's Python objects need
          },
          "result-chunk-join", true);
    } catch (py::error_already_set &caught) {
      s.running = false;  // joined on the pulling thread instead
      if (!support::matches(caught, PyExc_Exception)) throw;
    }
  }

  ~Joining() { stop_worker(/*answer_signals=*/false); }

  void add(py::handle data) {
    State &s = *state_;
    if (!s.loader) return;
    if (!s.running) return s.process(data);
    PyObject *item = py::reinterpret_borrow<py::object>(data).release().ptr();
    {
      // Taken with the GIL held: the joining thread holds the mutex only without the GIL
      // and never waits for it meanwhile, so this cannot block on the GIL; letting the GIL
      // go here would hand it to the joining thread and wait for its whole chunk.
      std::lock_guard<std::mutex> lock(s.mutex);
      s.queue.push_back(item);
    }
    s.changed.notify_all();
  }

  // Whether `merged` got every chunk's rows and was saved as `complete_filename`.
  bool finish(py::handle merged, size_t chunks, py::handle complete_filename) {
    stop_worker(/*answer_signals=*/true);
    State &s = *state_;
    if (!s.loader || s.joined != static_cast<py::ssize_t>(chunks)) return false;
    if (result_file_bytes::own_loader(global("Result")) != s.loader ||
        !result_file_bytes::joinable(*s.loader, merged)) {
      return false;
    }
    s.loader->adopt(merged, s.acc);
    s.writer->save(merged, complete_filename);
    return true;
  }

  void drop() {
    stop_worker(/*answer_signals=*/false);
    state_->drop();
  }

 private:
  // What the pulling thread and the joining thread share: the queue under the mutex, the
  // rest used with the GIL only.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<PyObject *> queue;  // chunks' bytes, new references
    bool closing = false;
    std::atomic<bool> running{false};  // the joining thread has not ended

    py::ssize_t expected_chunks = 0;
    py::object cls;
    const result_file_bytes::Loader *loader = nullptr;
    py::object acc;
    std::unique_ptr<result_file_bytes::RowsWriter> writer;
    py::ssize_t joined = 0, expected_rows = 0;

    void process(py::handle data) {
      if (!loader) return;
      if (!PyBytes_CheckExact(data.ptr())) return drop();
      try {
        py::object chunk = py::reinterpret_borrow<py::object>(loader->load)(cls, data);
        const py::ssize_t rows = loader->join(acc, chunk, expected_chunks);
        if (rows < 0) return drop();
        if (expected_rows == 0) expected_rows = rows;
        ++joined;
        writer->feed(acc, expected_rows);
      } catch (py::error_already_set &) {
        // The one-by-one loading after the downloads meets the same failure and reports it.
        drop();
      } catch (std::exception &) {  // no room for the rows expected, say
        drop();
      }
    }

    void drop() {
      loader = nullptr;
      writer.reset();
      acc = py::object();
    }

    // The joining thread's body, with the GIL: the chunks in the order they came, each
    // followed by a pause that lets the pulling thread take the GIL back at once.
    void work() {
      try {
        work_through_queue();
      } catch (py::error_already_set &) {
        drop();  // the pulling thread learns that the thread ended whatever happened
      } catch (std::exception &) {
        drop();
      }
      std::deque<PyObject *> left;
      {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex);
        left.swap(queue);
        running = false;
      }
      changed.notify_all();
      for (PyObject *item : left) Py_DECREF(item);
    }

    void work_through_queue() {
      while (true) {
        support::wait_until(changed, mutex, [this] { return closing || !queue.empty(); },
                            std::nullopt);
        PyObject *item = nullptr;
        bool ended = false;
        {
          py::gil_scoped_release release;
          std::lock_guard<std::mutex> lock(mutex);
          if (!queue.empty()) {
            item = queue.front();
            queue.pop_front();
          } else {
            ended = closing;
          }
        }
        if (ended) break;
        if (!item) continue;
        process(py::reinterpret_steal<py::object>(item));
        {
          py::gil_scoped_release release;
          std::this_thread::yield();
        }
      }
    }
  };

  // Ends the joining thread once it has joined every chunk queued; chunks queued after it
  // ended are let go.
  void stop_worker(bool answer_signals) {
    State &s = *state_;
    if (!s.running) return release_left();
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(s.mutex);
      s.closing = true;
    }
    s.changed.notify_all();
    if (answer_signals) {
      support::wait_until(s.changed, s.mutex, [&s] { return !s.running; }, std::nullopt);
      if (thread_) thread_.attr("join")();  // gone from threading.enumerate() too
    } else {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(s.mutex);
      s.changed.wait(lock, [&s] { return !s.running; });
    }
    release_left();
  }

  void release_left() {
    State &s = *state_;
    std::deque<PyObject *> left;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(s.mutex);
      left.swap(s.queue);
    }
    for (PyObject *item : left) Py_DECREF(item);
  }

  std::shared_ptr<State> state_;
  py::object thread_;
};

}  // namespace

// Arguments: files_or_dir. A directory gives its "chunk_*.vqres" files (its name matched
// literally, whatever characters it holds); anything else is the list of files itself.
py::object remove_chunk_files(py::handle, py::object *a) {
  py::object paths = a[0];
  if (PyUnicode_Check(a[0].ptr())) {
    py::object glob = global("glob");
    paths = glob.attr("glob")(glob.attr("escape")(a[0]) + py::str("/chunk_*.vqres"));
  }
  py::object remove = global("os").attr("remove");
  for (py::handle path : py::iter(paths)) {
    for (int attempt = 1;; ++attempt) {
      try {
        remove(path);
        break;
      } catch (py::error_already_set &caught) {
        if (!support::matches(caught, PyExc_OSError)) throw;
        if (attempt == 3) {
          support::print(py::str("Warning: Failed to remove chunk file {} after {} retries: {}")
                             .format(path, attempt, error_text(caught)));
          break;
        }
      }
      pause(py::float_(0.1));
    }
  }
  return py::none();
}

py::object stored_result_address(py::handle resource_id) {
  py::list ids;
  ids.append(resource_id);
  py::object info = global("get_resource_info")(ids);
  if (py::object(info["total"]).equal(py::int_(0))) {
    support::raise(PyExc_RuntimeError, py::str("Resource {} not found").format(resource_id));
  }
  return global("json").attr("loads")(info["list"][py::int_(0)]["uri"]);
}

py::object read_stored_result(py::handle self, py::handle resource_id) {
  return load_chunk_bytes(storage_client(self).attr("download")(stored_result_address(resource_id)));
}

// Arguments: exp_id, merged_resource_id, complete_filename, cache_dir, update_callback.
py::object download_merged_result(py::handle self, py::object *a) {
  py::object address = stored_result_address(a[1]);
  if (!path_exists(a[2])) {
    py::object data = storage_client(self).attr("download")(address);
    write_file_atomically(a[2], data);
  }
  self.attr("_remove_chunk_files")(a[3]);
  py::object result = global("Result").attr("load_from_file")(a[2]);
  report_final(self, a[4], a[0], result);
  return result;
}

// Arguments: exp_id, results, complete_filename, cache_dir, update_callback. Every chunk
// with a resource must come: a result with a hole is not passed off as the whole one.
py::object download_old_result_chunks(py::handle self, py::object *a) {
  py::object client = storage_client(self);
  py::list ordered = support::copy_list(a[1]);  // a new list: `results` stays as it is
  sort_by_piece(ordered);
  py::list ids;
  for (py::handle record : ordered) {
    py::object resource_id = record["resource_id"];
    if (!resource_id.is_none()) ids.append(resource_id);
  }
  if (py::len(ids) == 0) {
    support::raise(PyExc_RuntimeError,
                   py::str("No valid resource_id found for experiment {}").format(a[0]));
  }
  py::object info = global("get_resource_info")(ids);
  if (py::object(info["total"]).equal(py::int_(0))) {
    support::raise(PyExc_RuntimeError, py::str("No resources found for experiment {}").format(a[0]));
  }
  py::dict addresses;
  for (py::handle resource : info["list"]) {
    py::object uri = resource["uri"];
    addresses[resource["resource_id"]] =
        PyUnicode_Check(uri.ptr()) ? global("json").attr("loads")(uri) : uri;
  }
  py::list chunks;
  py::list skipped;
  Joining joining(py::len(ids), a[2]);
  for (py::handle record : ordered) {
    py::object resource_id = record["resource_id"];
    if (resource_id.is_none()) continue;
    py::object piece_id = record["piece_id"];
    py::object address = addresses.attr("get")(resource_id);
    if (address.is_none()) {
      support::print(py::str("Warning: Resource {} not found, skipping chunk {}")
                         .format(resource_id, piece_id));
      skipped.append(piece_id);
      continue;
    }
    try {
      chunks.append(client.attr("download")(address));
      joining.add(chunks[py::len(chunks) - 1]);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      support::print(py::str("Warning: Failed to download chunk {} (resource_id={}): {}")
                         .format(piece_id, resource_id, error_text(caught)));
      skipped.append(piece_id);
    }
  }
  if (py::len(chunks) == 0) {
    support::raise(PyExc_RuntimeError,
                   py::str("No chunks downloaded for experiment {}").format(a[0]));
  }
  if (py::len(skipped) > 0) {
    support::raise(PyExc_RuntimeError,
                   py::str("Chunks {} of experiment {} could not be downloaded")
                       .format(py::repr(skipped), a[0]));
  }
  py::object merged = global("Result")(false, false);
  if (!joining.finish(merged, py::len(chunks), a[2])) {
    joining.drop();
    for (py::handle data : chunks) merged.attr("concatenate")(load_chunk_bytes(data));
    merged.attr("save_to_file")(a[2]);
  }
  self.attr("_remove_chunk_files")(a[3]);
  report_final(self, a[4], a[0], merged);
  return merged;
}

// Arguments: exp_id, complete_filename, cache_dir, exp_detail, update_callback,
// max_wait_time, wait_interval. The wait counts nominal intervals only.
py::object wait_for_server_merge(py::handle self, py::object *a) {
  py::object waited = py::int_(0);
  while (true) {
    const int below = PyObject_RichCompareBool(waited.ptr(), a[5].ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (!below) break;
    py::object results = self.attr("_get_results_with_retry")(a[0], -1);
    if (!results.is_none() && support::truth(results)) {
      Status status = status_of(self, results, a[3]);
      if (status.all_same && !status.has_none) {
        return self.attr("_download_merged_result")(a[0], status.resource_ids[0], a[1], a[2], a[4]);
      }
      if (!status.all_same && !status.has_none) {
        return self.attr("_download_old_result_chunks")(a[0], results, a[1], a[2], a[4]);
      }
    }
    pause(a[6]);
    waited = waited + a[6];
  }
  support::raise(PyExc_RuntimeError,
                 py::str("Experiment {} finished but server did not merge results within {} seconds")
                     .format(a[0], a[5]));
}

// Arguments: exp_id, results, status_detail, complete_filename, cache_dir, update_callback;
// keyword-only: merge_max_wait, merge_interval, wait_merge_detail,
// empty_resource_return_incomplete, result_obj_for_incomplete,
// update_callback_for_incomplete, fresh_detail_for_empty_terminal_callback.
py::object try_resolve_terminal_from_results(py::handle self, py::object *a) {
  Status status = status_of(self, a[1], a[2]);
  if (!status.terminal) return py::none();
  if (status.all_same && !status.has_none) {
    if (py::len(status.resource_ids) > 0) {
      return self.attr("_download_merged_result")(a[0], status.resource_ids[0], a[3], a[4], a[5]);
    }
    if (support::truth(a[9]) && !a[10].is_none()) {
      py::object callback = a[11].is_none() ? a[5] : a[11];
      return self.attr("_return_incomplete_result")(a[0], a[10], a[1], callback, false, a[3], a[4]);
    }
    py::object empty = global("Result")(true, true);
    if (!a[5].is_none()) {
      py::object detail = support::truth(a[12])
                              ? self.attr("_get_experiment_detail_with_retry")(
                                    a[0], "allow_empty"_a = true)
                              : a[2];
      give_job_run_id(detail, a[0]);
      notify(a[5], empty, py::bool_(true), detail);
    }
    return empty;
  }
  if (!status.all_same && !status.has_none) {
    return self.attr("_download_old_result_chunks")(a[0], a[1], a[3], a[4], a[5]);
  }
  py::object detail = a[8].is_none() ? a[2] : a[8];
  return self.attr("_wait_for_server_merge")(a[0], a[3], a[4], detail, a[5],
                                             "max_wait_time"_a = a[6], "wait_interval"_a = a[7]);
}

}  // namespace solvarin::cloud_fleet
