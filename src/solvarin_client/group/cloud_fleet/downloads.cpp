// The threaded download of result chunk files: one worker thread per chunk address, each
// draining a shared queue of addresses into "chunk_<id>.vqres" files of the experiment's
// result cache directory, the result-chunk cache first and object storage as the fallback.
#include "fleet.hpp"

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

constexpr int kAttempts = 20;
constexpr double kWaitSlice = 0.05;  // seconds between two looks at the workers

// One attempt: the chunk cache when the experiment is known, object storage otherwise or
// when the cache cannot serve the chunk.
py::object fetch_chunk(py::handle minio, py::handle address, py::handle chunk_id,
                       py::handle exp_id) {
  if (exp_id.is_none()) return minio.attr("download")(address);
  try {
    return global("download_result_chunk_from_cache")(exp_id, chunk_id);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::print(py::str("Cache not available for chunk {}, falling back to MinIO: {}")
                       .format(chunk_id, error_text(caught)));
  }
  return minio.attr("download")(address);
}

}  // namespace

// Arguments: uri_queue, filename_queue, minio, cache_dir, exp_id. Runs as the body of one
// worker; an address is marked done only once its file is complete.
py::object download_to_file(py::handle, py::object *a) {
  py::object empty = support::module_attr("queue", "Empty");
  while (true) {
    py::object address;
    try {
      address = a[0].attr("get_nowait")();
    } catch (py::error_already_set &caught) {
      if (support::is_instance(support::exception_value(caught), empty)) return py::none();
      throw;
    }
    py::object chunk_id = address["chunk_id"];
    py::object path = a[3] + py::str("/chunk_") + py::str(chunk_id) + py::str(".vqres");
    if (!path_exists(path)) {
      py::object data = py::none();
      for (int remaining = kAttempts; remaining > 0;) {
        try {
          data = fetch_chunk(a[2], address, chunk_id, a[4]);
          break;
        } catch (py::error_already_set &caught) {
          if (!support::matches(caught, PyExc_Exception)) throw;
          if (--remaining == 0) {
            support::raise_in_handler(
                PyExc_RuntimeError,
                py::str("Download result file failed: {}").format(error_text(caught)), caught);
          }
          support::print(py::str("Download result file failed: {}\nLeft retry times: {}.")
                             .format(error_text(caught), remaining));
        }
        pause(py::float_(1.0));
      }
      if (data.is_none()) support::raise(PyExc_RuntimeError, "Download result file failed.");
      write_file_atomically(path, data);
    }
    a[1].attr("put")(path);
    a[0].attr("task_done")();
  }
}

// Arguments: exp_id, uri_list.
py::object download_result(py::handle self, py::object *a) {
  py::object client = storage_client(self);
  py::object queue = global("queue");
  py::object addresses = queue.attr("Queue")();
  py::object files = queue.attr("Queue")();
  for (py::handle address : a[1]) {
    support::check_declared_result(support::Declared::Dict, address);
    if (address.is_none()) support::raise(PyExc_TypeError, "Expected dict, got NoneType");
    addresses.attr("put")(address);
  }
  py::object record = global("get_job_run_detail")("job_run_id"_a = a[0]);
  py::object cache_dir = self.attr("create_result_cache_dir")(record["create_time"], a[0]);
  // Once a pull, as pull_result does: the chunk writes then leave the folder to the
  // first-write rule instead of listing it again for every chunk.
  clear_dead_temporaries(cache_dir);

  py::object body = self.attr("download_to_file");
  py::list threads;
  py::list failures;  // what the workers ended with, in the order they ended
  for (size_t i = 0; i < py::len(a[1]); ++i) {
    py::object exp_id = a[0];
    threads.append(support::start_thread(
        [body, addresses, files, client, cache_dir, exp_id, failures]() mutable {
          try {
            body(addresses, files, client, cache_dir, exp_id);
          } catch (py::error_already_set &caught) {
            failures.append(support::exception_value(caught));
            throw;
          }
        },
        "download_to_file", false));
  }

  // Wait for every address to be done, watching the workers: once none is left alive with
  // addresses unfinished, those can no longer come.
  py::object done = addresses.attr("all_tasks_done");
  while (py::object(addresses.attr("unfinished_tasks")).cast<long long>() > 0) {
    bool alive = false;
    for (py::handle thread : threads) alive = alive || support::truth(thread.attr("is_alive")());
    if (!alive) {
      if (py::object(addresses.attr("unfinished_tasks")).cast<long long>() == 0) break;
      if (py::len(failures) > 0) support::reraise(failures[0]);
      support::raise(PyExc_RuntimeError, "Download result file failed.");
    }
    done.attr("acquire")();
    try {
      if (py::object(addresses.attr("unfinished_tasks")).cast<long long>() > 0) {
        done.attr("wait")(kWaitSlice);
      }
    } catch (py::error_already_set &) {
      done.attr("release")();
      throw;
    }
    done.attr("release")();
  }
  py::list paths;
  while (!support::truth(files.attr("empty")())) paths.append(files.attr("get_nowait")());
  return paths;
}

}  // namespace solvarin::cloud_fleet
