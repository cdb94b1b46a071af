// The merge of an experiment's cached result pieces (result_cache/<job_run_id>/<piece_id>
// beside local.db) into one result file, stored through the object-store client, registered
// as a resource and written into the rows of the pieces it holds; and the rule that decides,
// for an uploaded piece, whether the result is complete.
//
// The store clients, the sessions and the scheduling of the folder's deletion are module
// attributes read at every call.
//
// A merged run's folder goes 60 s after the merge, on the merging process's clean-up thread,
// or at that process's exit if it ends sooner. The folder carries its merger's mark,
// ".merged-<pid>.<pid namespace>.<boot>" (the temporaries' owner rule), so the folders of a
// process that ended without its clean-up (killed, or its exit cut short) are removed by
// the next process that writes a piece or merges into the cache.
#include <solvarin/support.hpp>
#include <solvarin/support/temporaries.hpp>

#include "local_sql.hpp"
#include "resource_rows.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace local = solvarin::local;
using namespace pybind11::literals;

namespace {

constexpr const char *kLoggerName = "solvarin_client.com.local.result_cache_merger";

py::object attr(const py::module_ &m, const char *name) { return m.attr(name); }

// ---------------------------------------------------------------------------------------
// The merge rule

bool is_terminal(py::handle status_module, py::handle status) {
  if (py::len(status) == 0) return false;
  for (const char *name : {"COMPLETE", "ERROR", "CANCELED", "TIMEOUT"}) {
    if (py::reinterpret_borrow<py::object>(status).equal(status_module.attr(name))) return true;
  }
  return false;
}

bool should_merge(py::object current_status, py::object piece_status, py::object final_piece,
                  py::object new_status) {
  support::require_exact(current_status, &PyUnicode_Type, "current_status");
  support::require_exact(piece_status, &PyUnicode_Type, "piece_status");
  support::require_exact(new_status, &PyUnicode_Type, "new_status");
  py::object statuses = py::module_::import("solvarin_client.com.job_run_status");
  if (is_terminal(statuses, piece_status)) return true;
  if (support::truth(final_piece)) {
    py::object after = py::len(new_status) ? new_status : piece_status;
    if (is_terminal(statuses, after)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Piece merge

void remove_quietly(py::handle path) {
  try {
    support::module_attr("os", "remove")(path);
  } catch (py::error_already_set &) {
    // a temporary file that cannot go is left to the system's clean-up
  }
}

py::object named_temporary_file() {
  return support::module_attr("tempfile", "NamedTemporaryFile")("suffix"_a = ".vqres",
                                                                 "delete"_a = false);
}

py::bytes merge_result_chunks(const py::module_ &m, py::object chunk_data_list) {
  support::require_exact(chunk_data_list, &PyList_Type, "chunk_data_list");
  if (py::len(chunk_data_list) == 0) support::raise(PyExc_RuntimeError, "No chunks to merge");
  py::object result_type = attr(m, "Result");
  std::vector<py::object> temporary;
  py::object merged_path = py::none();
  auto clean_up = [&] {
    for (const auto &path : temporary) remove_quietly(path);
    if (!merged_path.is_none()) remove_quietly(merged_path);
  };
  try {
    py::list loaded;
    for (py::handle chunk : chunk_data_list) {
      py::object file = named_temporary_file();
      temporary.push_back(file.attr("name"));
      try {
        file.attr("write")(chunk);
      } catch (...) {
        file.attr("close")();
        throw;
      }
      file.attr("close")();
      loaded.append(result_type.attr("load_from_file")(temporary.back()));
    }
    py::object merged = result_type(false, false);
    merged.attr("merge_from_objs")(loaded);
    py::object file = named_temporary_file();
    merged_path = file.attr("name");
    file.attr("close")();
    merged.attr("save_to_file")(merged_path);
    py::bytes data = support::module_attr("pathlib", "Path")(merged_path).attr("read_bytes")();
    clean_up();
    return data;
  } catch (...) {
    clean_up();
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// Cache folders

py::object result_cache_root(const py::module_ &m) {
  return attr(m, "get_local_db_path")().attr("parent").attr("joinpath")("result_cache");
}

py::object experiment_folder(const py::module_ &m, py::handle job_run_id) {
  return attr(m, "_result_cache_root")().attr("joinpath")(py::str(job_run_id));
}

bool all_digits(const std::string &name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The pieces of a folder in piece order (1, 2, 10), each read whole; their ids go to `ids`.
py::list read_pieces(py::handle folder, py::list &ids) {
  std::vector<std::pair<py::object, py::object>> pieces;  // (id, path)
  for (py::handle entry : folder.attr("iterdir")()) {
    const std::string name = py::str(entry.attr("name")).cast<std::string>();
    if (!all_digits(name) || !support::truth(entry.attr("is_file")())) continue;
    pieces.emplace_back(py::int_(py::str(name)), py::reinterpret_borrow<py::object>(entry));
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto &a, const auto &b) {
    return a.first < b.first;
  });
  py::list data;
  for (const auto &piece : pieces) {
    data.append(folder.attr("joinpath")(py::str(piece.first)).attr("read_bytes")());
    ids.append(piece.first);
  }
  return data;
}

// Whether an entry of a folder, judged by its writer's `owner`, is of a writer that runs:
// this process's, a running process's, or one of another pid namespace younger than a day.
bool of_running_writer(support::TemporaryOwner owner, DIR *listing, const char *name,
                       const struct timespec &now) {
  if (owner == support::TemporaryOwner::this_process || owner == support::TemporaryOwner::alive)
    return true;
  if (owner != support::TemporaryOwner::foreign) return false;
  struct stat info {};
  return ::fstatat(::dirfd(listing), name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
         !support::older_than_foreign_age(info, now);
}

// Whether `folder` holds a piece on its way in: a temporary of a writer that runs (its row
// may not be written yet). Without the GIL.
bool holds_incoming_piece(const std::string &folder) {
  DIR *listing = ::opendir(folder.c_str());
  if (!listing) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  bool incoming = false;
  while (!incoming) {
    const struct dirent *entry = ::readdir(listing);
    if (!entry) break;
    incoming = of_running_writer(support::temporary_owner(entry->d_name), listing,
                                 entry->d_name, now);
  }
  ::closedir(listing);
  return incoming;
}

// The timer's work: the folder goes only while every piece row names a resource and no
// piece is on its way in; a piece recorded after the merge keeps being served from the
// cache (and merges into the result when it ends the run). The clean-up thread closes its
// connection after each look (`close_connection`); any other thread keeps its own.
void delete_cache_folder(const py::module_ &m, py::object job_run_id, bool close_connection) {
  try {
    py::object folder = experiment_folder(m, job_run_id);
    if (!support::truth(folder.attr("is_dir")())) return;
    py::object unmerged;
    try {
      unmerged = local::in_session(attr(m, "get_session")(), [&](py::object conn) {
        return conn
            .attr("execute")(
                "SELECT 1 FROM job_run_result WHERE job_run_id = ? AND resource_id IS NULL "
                "LIMIT 1",
                py::make_tuple(job_run_id))
            .attr("fetchone")();
      });
    } catch (...) {
      if (close_connection) attr(m, "close_thread_connection")();
      throw;
    }
    if (close_connection) attr(m, "close_thread_connection")();
    if (!unmerged.is_none()) return;
    const std::string path = support::fspath(folder);
    bool incoming;
    {
      py::gil_scoped_release unlocked;
      incoming = holds_incoming_piece(path);
    }
    if (incoming) return;
    support::module_attr("shutil", "rmtree")(folder, "ignore_errors"_a = true);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
  }
}

// ---------------------------------------------------------------------------------------
// The merger's mark

constexpr std::string_view kMergedMark = ".merged-";

// Marks `folder` as this process's to remove: its mark replaces any other's (a late merge by
// another process takes the folder over). Best effort, without the GIL.
void mark_merged(const std::string &folder) {
  const std::string mine = std::string(kMergedMark) + support::temporary_owner_tag();
  const int fd = ::open((folder + "/" + mine).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::close(fd);
  if (DIR *listing = ::opendir(folder.c_str())) {
    while (const struct dirent *entry = ::readdir(listing)) {
      const std::string_view name(entry->d_name);
      if (name.substr(0, kMergedMark.size()) == kMergedMark && name != mine)
        ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
  }
}

// Whether `folder` was marked by a merger that ended: a mark of a process that no longer
// runs, or of another pid namespace and a day old, and nothing in it of a writer that runs
// (no mark of a live merger, no temporary of a piece on its way in). Without the GIL.
bool left_by_ended_merger(const std::string &folder, const struct timespec &now) {
  DIR *listing = ::opendir(folder.c_str());
  if (!listing) return false;
  bool ended = false, live = false;
  while (!live) {
    const struct dirent *entry = ::readdir(listing);
    if (!entry) break;
    const std::string_view name(entry->d_name);
    const bool mark = name.substr(0, kMergedMark.size()) == kMergedMark;
    const support::TemporaryOwner owner =
        mark ? support::owner_of_tag(name.substr(kMergedMark.size()))
             : support::temporary_owner(name);
    // Neither a mark of ours nor a temporary, or a dead writer's temporary: no say.
    if (owner == support::TemporaryOwner::none) continue;
    if (!mark && owner == support::TemporaryOwner::dead) continue;
    if (of_running_writer(owner, listing, entry->d_name, now)) live = true;
    else if (mark) ended = true;  // a mark of a merger that no longer runs, or a day-old foreign one
  }
  ::closedir(listing);
  return ended && !live;
}

// The cache roots this process has looked through (a forked child looks again).
struct Looked {
  pid_t owner = 0;
  std::set<std::string> roots;  // under the GIL
};
Looked *looked = new Looked();

// Once a process for each cache root: the run folders there that a merger which ended left
// go (each while every piece row of its run names a resource, as the clean-up thread's).
void remove_ended_merge_folders(const py::module_ &m, py::object root) {
  if (root.is_none()) root = attr(m, "_result_cache_root")();
  const std::string path = support::fspath(root);
  if (looked->owner != ::getpid()) *looked = Looked{::getpid(), {}};
  if (!looked->roots.insert(path).second) return;
  std::vector<std::string> ended;
  {
    py::gil_scoped_release unlocked;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (DIR *listing = ::opendir(path.c_str())) {
      while (const struct dirent *entry = ::readdir(listing)) {
        const std::string name(entry->d_name);
        if (all_digits(name) && name.size() <= 18 && left_by_ended_merger(path + "/" + name, now))
          ended.push_back(name);
      }
      ::closedir(listing);
    }
  }
  for (const std::string &name : ended) delete_cache_folder(m, py::int_(std::stoll(name)), false);
}

// The process's clean-up thread: one daemon thread, started by the first scheduled
// deletion, that removes each experiment's folder at its due time, earliest first.
//
// The due times and their sequence numbers are plain C++ data under `mutex`, which is only
// ever taken without the GIL (the toolkit's waiting rule); the job-run ids they stand for
// are Python objects in `ids`, touched only with the GIL held. The state is made once and
// never destroyed, so nothing of it is torn down beside a thread still waiting at exit; a
// forked child makes its own at its first use there (with the GIL held), since the thread
// did not come along and may have held the mutex at the fork.
using Clock = std::chrono::steady_clock;

struct CleanupState {
  unsigned long forks = support::fork_generation();  // the fork the state was made in
  std::mutex mutex;
  std::condition_variable wake;
  std::multimap<Clock::time_point, std::uint64_t> due;  // under `mutex`
  std::map<std::uint64_t, py::object> ids;             // under the GIL
  std::uint64_t next = 0;                               // under the GIL
  bool running = false;                                 // under the GIL
};

CleanupState *cleanup = new CleanupState();

// The process's state; the parent's, found in a forked child, stays unused there.
CleanupState *cleanup_of_this_process() {
  if (cleanup->forks != support::fork_generation()) [[unlikely]] cleanup = new CleanupState();
  return cleanup;
}

// The due time `delay` whole seconds from now (a delay not above zero: now); the latest
// time a steady clock can hold stands for any delay beyond about 31 years.
Clock::time_point due_after(py::handle delay) {
  const auto start = Clock::now();
  const py::object seconds = py::reinterpret_borrow<py::object>(delay);
  if (seconds > py::int_(1000000000)) return Clock::time_point::max();
  if (seconds <= py::int_(0)) return start;
  return start + std::chrono::seconds(seconds.cast<long long>());
}

void cleanup_loop(const py::module_ &m, CleanupState *state) {
  try {
    for (;;) {
      std::vector<std::uint64_t> fired;
      support::wait_until(
          state->wake, state->mutex,
          [&] {
            const auto now = Clock::now();
            while (!state->due.empty() && state->due.begin()->first <= now) {
              fired.push_back(state->due.begin()->second);
              state->due.erase(state->due.begin());
            }
            return !fired.empty();
          },
          std::nullopt);
      for (std::uint64_t number : fired) {
        auto entry = state->ids.find(number);
        if (entry == state->ids.end()) continue;
        py::object id = std::move(entry->second);
        state->ids.erase(entry);
        delete_cache_folder(m, id, true);
      }
    }
  } catch (...) {
    // Only a non-Exception error ends the loop; the next scheduled deletion starts a new
    // thread, which also serves what is still due.
    if (state == cleanup) state->running = false;
    throw;
  }
}

// At exit, the deletions still due run at once: a process that ends within the 60 s leaves
// no merged folder behind. Registered once (a forked child inherits it, and runs its own).
void delete_due_now(const py::module_ &m) {
  CleanupState *state = cleanup_of_this_process();
  std::map<std::uint64_t, py::object> ids;
  ids.swap(state->ids);
  for (auto &entry : ids) delete_cache_folder(m, entry.second, false);
}

bool exit_hook = false;  // inherited by a forked child with the registration itself

void schedule_delete(const py::module_ &m, py::object job_run_id, py::object delay_seconds) {
  py::object id = support::real_as_int(job_run_id, "job_run_id");
  py::object delay = support::real_as_int(delay_seconds, "delay_seconds");
  const Clock::time_point at = due_after(delay);
  {
    const std::string folder = support::fspath(experiment_folder(m, id));
    py::gil_scoped_release unlocked;
    mark_merged(folder);
  }
  if (!exit_hook) {
    support::module_attr("atexit", "register")(support::make_function(
        {"_delete_due_now", "_delete_due_now", "solvarin_client.com.local.result_cache_merger"},
        [m]() { delete_due_now(m); }));
    exit_hook = true;
  }
  CleanupState *state = cleanup_of_this_process();
  const std::uint64_t number = state->next++;
  state->ids.emplace(number, id);
  {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->due.emplace(at, number);
  }
  state->wake.notify_one();
  if (state->running) return;
  // A thread that cannot start leaves the deletion queued: the next call starts the thread,
  // and it serves what is overdue at once.
  support::start_thread([m, state]() { cleanup_loop(m, state); }, "result-cache-cleanup", true);
  state->running = true;
}

// ---------------------------------------------------------------------------------------
// Merge and upload
//
// A merge reads the run's rows and cached pieces, stores and registers one result of them
// and then, in one write transaction, checks the rows again and names exactly the pieces it
// merged, by their piece ids. Two merges of one run may overlap (a cancel's report merges
// what is cached while the host still sends its last piece, which merges again): the one
// that finds a row naming a result of a piece it does not hold, stored since it read the
// rows, has lost. It removes its own stored result and starts over from the rows as they
// are now, as a merge after the winner's. A result that no row names once the rows are
// written is removed by the merge that renamed its rows.

// Rounds of one call: each lost round means that another merge ended meanwhile.
constexpr int kMergeRounds = 8;

enum class Outcome { nothing, merged, lost };

struct Experiment {
  py::object organization_id;
  py::object device_group_id;
  py::dict named;  // job_run_result_id -> resource_id of each row that named one, as read
  // A merge after an earlier one: the stored result that the run's rows named last, its
  // stored address, the pieces whose rows name it and the piece ids without a resource.
  py::object base = py::none();
  py::object base_uri = py::none();
  py::list base_pieces;
  py::list late_pieces;
};

py::object sorted_list(py::handle items) { return support::module_attr("builtins", "sorted")(items); }

// The run's group and rows, in one session; nothing when there is nothing to merge (no
// run; or rows that all name a result already, or a last named result without an address).
std::optional<Experiment> read_experiment(const py::module_ &m, py::handle id) {
  return local::in_session(attr(m, "get_session")(), [&](py::object conn) {
    std::optional<Experiment> found;
    py::object row =
        conn.attr("execute")(
                "SELECT organization_id, device_group_name FROM job_run WHERE job_run_id = ?",
                py::make_tuple(id))
            .attr("fetchone")();
    if (row.is_none()) return found;
    Experiment experiment;
    experiment.organization_id = row[py::int_(0)];
    py::object rows = conn.attr("execute")(
                              "SELECT job_run_result_id, piece_id, resource_id FROM "
                              "job_run_result WHERE job_run_id = ? ORDER BY job_run_result_id",
                              py::make_tuple(id))
                          .attr("fetchall")();
    py::set unnamed;
    for (py::handle piece : rows) {
      py::object resource = piece[py::int_(2)];
      if (resource.is_none()) {
        unnamed.add(piece[py::int_(1)]);
        continue;
      }
      experiment.named[piece[py::int_(0)]] = resource;
      experiment.base = resource;
    }
    if (!experiment.base.is_none()) {
      if (py::len(unnamed) == 0) return found;
      experiment.late_pieces = sorted_list(unnamed);
      for (py::handle piece : rows) {
        if (experiment.base.equal(piece[py::int_(2)])) experiment.base_pieces.append(piece[py::int_(1)]);
      }
      py::object stored =
          conn.attr("execute")("SELECT uri FROM resource WHERE resource_id = ?",
                               py::make_tuple(experiment.base))
              .attr("fetchone")();
      if (stored.is_none() || stored[py::int_(0)].is_none()) return found;
      experiment.base_uri = stored[py::int_(0)];
    }
    py::object group =
        conn.attr("execute")("SELECT device_group_id FROM device_group WHERE device_group_name = ?",
                             py::make_tuple(row[py::int_(1)]))
            .attr("fetchone")();
    experiment.device_group_id =
        group.is_none() ? py::object(py::none()) : py::object(group[py::int_(0)]);
    found = experiment;
    return found;
  });
}

py::object storage_client(const py::module_ &m, const Experiment &experiment) {
  return attr(m, "get_minio_client")("is_global"_a = false,
                                     "organization_id"_a = experiment.organization_id);
}

// Whether a row of the run names `resource`, read on `conn`.
bool named_by_a_row(py::handle conn, py::handle id, py::handle resource) {
  return !conn.attr("execute")(
                  "SELECT 1 FROM job_run_result WHERE job_run_id = ? AND resource_id = ? LIMIT 1",
                  py::make_tuple(id, resource))
              .attr("fetchone")()
              .is_none();
}

bool still_named(const py::module_ &m, py::handle id, py::handle resource) {
  return local::in_session(attr(m, "get_session")(),
                           [&](py::object conn) { return named_by_a_row(conn, id, resource); });
}

// The result stored by the earlier merge followed by the late pieces that are cached, their
// piece ids (the earlier result's and the late ones read) in `merged_ids`; nothing when the
// earlier result cannot be read because a merge that ended meanwhile replaced it.
std::optional<py::list> late_chunks(const py::module_ &m, py::handle id,
                                    const Experiment &experiment, py::handle folder,
                                    py::handle client, py::list &merged_ids) {
  py::list chunks;
  for (py::handle piece : experiment.base_pieces) merged_ids.append(piece);
  for (py::handle piece : experiment.late_pieces) {
    py::object file = folder.attr("joinpath")(py::str(piece));
    if (!support::truth(file.attr("is_file")())) continue;
    chunks.append(file.attr("read_bytes")());
    merged_ids.append(piece);
  }
  if (py::len(chunks) == 0) return chunks;
  py::object address = support::module_attr("json", "loads")(experiment.base_uri);
  try {
    chunks.insert(0, client.attr("download")(address));
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    if (still_named(m, id, experiment.base)) throw;
    return std::nullopt;
  }
  return chunks;
}

// Removes the stored object at `address` (a result that no row names), best effort.
void remove_stored_object(const py::module_ &m, py::handle address) {
  try {
    remove_quietly(attr(m, "get_local_object_path")(address["bucket_name"], address["object_key"]));
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
  }
}

// The write of a merge, in one transaction that holds the write lock from its check on: the
// registration of the result stored at `address`, then the check. The check: every row that names a stored result either named that one when the merge
// read the rows or is of a piece the merge holds. Passed, the rows of the merged pieces
// name `resource_id` and the results that no row names any more are unregistered (their
// addresses go to `replaced`); failed (lost), or with no row of a merged piece left
// (nothing), the merge's own registration goes again.
Outcome name_pieces(const py::module_ &m, py::handle id, const Experiment &experiment,
                    const py::list &merged_ids, py::handle address, py::list &replaced) {
  return local::in_session(attr(m, "get_session")(), [&](py::object conn) {
    if (!support::truth(conn.attr("in_transaction"))) conn.attr("execute")("BEGIN IMMEDIATE");
    // The result is registered in the transaction that names its pieces: both stay, or
    // neither does.
    py::object resource_id = local::insert_resource(
        conn, experiment.organization_id, experiment.device_group_id, py::str(""), py::str("vqres"),
        support::module_attr("json", "dumps")(address),
        py::int_(support::module_attr("time", "time")()), py::str("result"), py::str("SDK"));
    py::set held(merged_ids), renamed;
    bool lost = false, any = false;
    for (py::handle row : conn.attr("execute")(
                                 "SELECT job_run_result_id, piece_id, resource_id FROM "
                                 "job_run_result WHERE job_run_id = ?",
                                 py::make_tuple(id))
                              .attr("fetchall")()) {
      py::object resource = row[py::int_(2)];
      const bool mine = held.contains(row[py::int_(1)]);
      any = any || mine;
      if (resource.is_none()) continue;
      if (mine) {
        renamed.add(resource);
      } else {
        py::object key = row[py::int_(0)];
        if (!experiment.named.contains(key) || !resource.equal(experiment.named[key])) lost = true;
      }
    }
    if (lost || !any) {
      conn.attr("execute")("DELETE FROM resource WHERE resource_id = ?",
                           py::make_tuple(resource_id));
      return lost ? Outcome::lost : Outcome::nothing;
    }
    conn.attr("execute")(
        "UPDATE job_run_result SET resource_id = ? WHERE job_run_id = ? AND piece_id IN "
        "(SELECT value FROM json_each(?))",
        py::make_tuple(resource_id, id, support::module_attr("json", "dumps")(merged_ids)));
    for (py::handle resource : renamed) {
      if (py::reinterpret_borrow<py::object>(resource).equal(resource_id) ||
          named_by_a_row(conn, id, resource))
        continue;
      py::object stored = conn.attr("execute")("SELECT uri FROM resource WHERE resource_id = ?",
                                               py::make_tuple(resource))
                              .attr("fetchone")();
      conn.attr("execute")("DELETE FROM resource WHERE resource_id = ?", py::make_tuple(resource));
      if (!stored.is_none() && !stored[py::int_(0)].is_none()) replaced.append(stored[py::int_(0)]);
    }
    return Outcome::merged;
  });
}

Outcome merge_once(const py::module_ &m, py::handle id) {
  std::optional<Experiment> experiment = read_experiment(m, id);
  if (!experiment) return Outcome::nothing;
  py::object folder = experiment_folder(m, id);
  if (!support::truth(folder.attr("is_dir")())) return Outcome::nothing;
  const bool late = !experiment->base.is_none();
  py::object client = late ? storage_client(m, *experiment) : py::object(py::none());
  py::list merged_ids;
  py::list pieces;
  if (late) {
    std::optional<py::list> chunks = late_chunks(m, id, *experiment, folder, client, merged_ids);
    if (!chunks) return Outcome::lost;
    pieces = *chunks;
  } else {
    pieces = read_pieces(folder, merged_ids);
  }
  if (py::len(pieces) == 0) return Outcome::nothing;
  py::object merged = attr(m, "merge_result_chunks")(pieces);

  if (!late) client = storage_client(m, *experiment);
  py::object address = client.attr("upload")("indicator"_a = "res", "data"_a = merged,
                                             "file_cate"_a = "result", "file_format"_a = "vqres");
  py::list replaced;
  Outcome outcome;
  try {
    outcome = name_pieces(m, id, *experiment, merged_ids, address, replaced);
  } catch (py::error_already_set &) {
    // Rolled back with its registration: the stored object goes too.
    remove_stored_object(m, address);
    throw;
  }
  if (outcome != Outcome::merged) {
    remove_stored_object(m, address);
    return outcome;
  }
  for (py::handle uri : replaced) {
    py::object address;
    try {
      address = support::module_attr("json", "loads")(uri);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      continue;  // an address that does not read names no object to remove
    }
    remove_stored_object(m, address);
  }
  // The result is stored and named by its pieces: a clean-up that cannot be scheduled
  // leaves the folder behind, and the merge has still succeeded.
  try {
    attr(m, "_schedule_local_result_cache_delete")(id, 60);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
  }
  return Outcome::merged;
}

bool merge_and_upload(const py::module_ &m, py::object id) {
  remove_ended_merge_folders(m, py::none());
  for (int round = 0; round < kMergeRounds; ++round) {
    const Outcome outcome = merge_once(m, id);
    if (outcome != Outcome::lost) return outcome == Outcome::merged;
  }
  return false;
}

bool upload_cached_results(const py::module_ &m, py::object job_run_id) {
  py::object id = support::real_as_int(job_run_id, "job_run_id");
  try {
    return merge_and_upload(m, id);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    py::object error = support::exception_value(caught);
    py::object logger = attr(m, "logger");
    logger.attr("warning")("Failed to merge and upload cached results to MinIO for job_run %s: %s",
                           id, py::str(error));
    py::object lines = support::module_attr("traceback", "format_exception")(
        py::type::of(error), error, error.attr("__traceback__"));
    logger.attr("debug")("%s", py::str("").attr("join")(lines));
    return false;
  }
}

}  // namespace

SOLVARIN_MODULE(result_cache_merger, m) {
  m.doc() = "Merge of an experiment's cached result pieces into one stored, registered result.";
  m.attr("logger") = support::module_attr("logging", "getLogger")(kLoggerName);
  support::import_names(m, "solvarin_client.com.local.local_store",
                        {"get_session", "get_local_db_path", "close_thread_connection"});
  support::import_names(m, "solvarin_client.experiment.result", {"Result"});
  support::import_names(m, "solvarin_client.com.minio", {"get_minio_client"});
  support::import_names(m, "solvarin_client.com.local.handlers.object_store_handler",
                        {"get_local_object_path"});

  support::def(m, "should_merge_cached_results_on_upload", &should_merge,
               "Whether this piece upload completes the experiment's result: a terminal piece "
               "status, or a final piece whose status after the upload is terminal.",
               py::arg("current_status"), py::arg("piece_status"), py::arg("final_piece"),
               py::arg("new_status"));
  support::def(
      m, "merge_result_chunks",
      [m](py::object chunks) { return merge_result_chunks(m, chunks); },
      "The bytes of one result file merged from the result chunks, in list order.",
      py::arg("chunk_data_list"));
  support::def(
      m, "_result_cache_root", [m]() { return result_cache_root(m); },
      "The folder of cached result pieces beside local.db.");
  support::def(
      m, "_schedule_local_result_cache_delete",
      [m](py::object id, py::object delay) { schedule_delete(m, id, delay); },
      "Removes the experiment's cache folder after `delay_seconds`, unless a piece row still "
      "names no resource; returns at once. The process's one clean-up thread (a daemon, "
      "started by the first call) runs the deletions at their due times.",
      py::arg("job_run_id"), py::arg("delay_seconds") = 60);
  support::def(
      m, "_remove_ended_merge_folders",
      [m](py::object root) { remove_ended_merge_folders(m, root); },
      "Once a process for each cache root (None: the one beside local.db): removes the run "
      "folders whose merger's mark names a process that ended (of another pid namespace: a "
      "mark a day old) and that hold nothing of a writer that runs, each while every piece "
      "row of its run names a resource.",
      py::arg("root") = py::none());
  support::def(
      m, "upload_cached_results_to_minio_local",
      [m](py::object id) { return upload_cached_results(m, id); },
      "Merges the experiment's cached pieces, stores and registers the result and writes it "
      "into the rows of exactly the pieces merged, once the same transaction has found that "
      "no merge which ended meanwhile holds a piece this one lacks (one that does: this "
      "merge's result goes and it starts over). Pieces recorded after an earlier merge join "
      "that merge's result, which then goes. False when nothing was merged or anything "
      "failed.",
      py::arg("job_run_id"));
}
