// The local cache of one parameter space of a device group: one SQLite file per group and
// space under the cache directory, so that a cloud fleet downloads only the changes since
// its last download and reads and searches parameters without the service.
//
// The store works through one Python sqlite3 connection shared by every thread; a lock of
// the store's own serialises every use of it (a transaction left open by one thread would
// otherwise be committed by another thread's statements). Both belong to the process that
// made them: in a forked child each store's connection is forgotten (kept referenced, never
// used or closed there, since SQLite's locks are the parent's) and its lock replaced (a
// thread of the parent may have held it), and the store's next operation in the child
// opens a connection of its own.
//
// SQLite keeps one record per database file and process of the locks its connections hold;
// a child inherits the record as it was at the fork, with none of the parent's kernel locks
// and none of the threads that would release them. A record that shows a lock of a parent's
// connection keeps the child's writes to that file from ever committing (its busy handler
// waits the connection's 5 s time-out, holding the file's pending lock, which keeps every
// other process's readers out meanwhile), and one caught in a commit keeps its reads out
// too. So a fork first waits, a bounded time and without the GIL, until no thread is inside
// an operation of a store, and holds every store's lock through the fork; a child forked
// while one still was refuses, at once and before any SQLite call, the operations its
// record of that file rules out. A store made during the fork has a lock the fork did not
// take: each operation also counts as the local store's work, once its lock is had, so the
// local store's hold keeps it back until the fork is made (SQLite is one library for the
// process: a thread inside it at the fork, on whatever file, leaves the child its global
// mutexes taken).
#include <solvarin/support.hpp>

#include "../com/local/store_fork.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.utils.space_store";
constexpr const char *kFilenameAttr = "_SpaceStore__db_filename";
constexpr const char *kForkRefusal =
    "forked while another thread was using the experiment space parameter local cache; start "
    "the process with the 'spawn' or 'forkserver' method";
// How long a fork waits at most for the stores' operations in progress to end.
constexpr auto kForkQuietBound = std::chrono::seconds(1);

constexpr const char *kCreateGroupsTableSql =
    "CREATE TABLE IF NOT EXISTS group_table (group_name TEXT PRIMARY KEY, space_id INT NOT NULL, "
    "last_updated INT);";
constexpr const char *kCreateParametersTableSql =
    "CREATE TABLE IF NOT EXISTS parameters (key VARCHAR(230) NOT NULL PRIMARY KEY UNIQUE, value "
    "TEXT, dtype TEXT, create_uid TEXT, description VARCHAR(512));";
constexpr const char *kUpsertSql =
    "INSERT INTO parameters (key, value, dtype, create_uid) VALUES (?, ?, ?, ?) ON CONFLICT(key) "
    "DO UPDATE SET value = excluded.value, dtype = excluded.dtype, create_uid = "
    "excluded.create_uid";
constexpr const char *kUpsertWithDescriptionSql =
    "INSERT INTO parameters (key, value, dtype, create_uid, description) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, dtype = excluded.dtype, create_uid = "
    "excluded.create_uid, description = excluded.description";
constexpr const char *kExistingTablesSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('group_table', "
    "'parameters')";
constexpr const char *kTouchSql = "UPDATE group_table SET last_updated = ?";
// A download's new mark, set only while the mark is still at least the one the download
// started from (see `write_change_log`).
constexpr const char *kAdvanceSql =
    "UPDATE group_table SET last_updated = ? WHERE last_updated >= ?";
// The file's layout version (SQLite's user_version): 0 for a file of an older build, whose
// mark may lie above changes it never received (its downloads took their mark on a clock
// that writes in progress could still fall behind). Such a file's mark is moved back to 1,
// the start of the change log, once: its next download reads the whole log and brings in
// whatever it lacks, keeping every row it has. The move is made under the write lock and
// only while the file is still of the old version, so a second opener does not make it again.
constexpr int kFileVersion = 1;
constexpr const char *kCatchUpSql =
    "UPDATE group_table SET last_updated = 1 WHERE last_updated > 1 AND (SELECT user_version "
    "FROM pragma_user_version) < 1";
constexpr const char *kSetVersionSql = "PRAGMA user_version = 1";
constexpr const char *kDeleteSql = "DELETE FROM parameters WHERE key=?";
constexpr const char *kReadAllSql = "SELECT key, value, dtype, create_uid FROM parameters";
constexpr const char *kReadAllWithDescriptionSql =
    "SELECT key, value, dtype, create_uid, description FROM parameters";
constexpr const char *kReadByKeysSql =
    "SELECT key, value, dtype, create_uid FROM parameters WHERE key IN (";
constexpr const char *kReadByKeysWithDescriptionSql =
    "SELECT key, value, dtype, create_uid, description FROM parameters WHERE key IN (";
constexpr const char *kTermCondition =
    "(LENGTH(key) - LENGTH(REPLACE(key, ?, ''))) / LENGTH(?) >= ?";

// The message of `key` from this module's `lang`, read at call time.
py::str message(const char *key, py::handle value = py::handle()) {
  py::object text = support::module_attr(kModule, "lang").attr("msg")(key);
  if (!value) return py::str(text);
  return py::str(text.attr("format")(py::str(value)));
}

bool is_sqlite_error(const py::error_already_set &caught) {
  return support::matches(caught, support::module_attr("sqlite3", "Error"));
}

// ---------------------------------------------------------------------------------------
// The store lock

// Taken only with the GIL released, and the GIL is taken back only after the lock is held
// or a try timed out, so a thread that holds the lock and waits for the GIL never waits on
// a thread that holds the GIL and waits for the lock. Recursive: a sqlite3 adapter may call
// back into the store.
struct StoreLock {
  std::recursive_timed_mutex mutex;
  // Changed with the mutex and the GIL held, read by a forked child in its copy of the
  // parent's memory as the fork left it: an operation in progress, and one inside a write
  // statement or a commit (where SQLite may take the file's pending or exclusive lock).
  std::atomic<int> active{0};
  std::atomic<bool> writing{false};
};

// Each store's lock, kept beside the store rather than in its attributes (which callers
// list and copy). An entry goes when its store does, through a weak reference's callback.
// Guarded by the GIL.
struct LockEntry {
  std::shared_ptr<StoreLock> lock;
  py::object watch;     // the weak reference whose callback drops the entry
  bool reopen = false;  // in a forked child: the parent's connection was forgotten
};

std::unordered_map<PyObject *, LockEntry> &store_locks() {
  static auto *locks = new std::unordered_map<PyObject *, LockEntry>();
  return *locks;
}

void register_fork_hold();

std::shared_ptr<StoreLock> store_lock(py::handle self) {
  auto &locks = store_locks();
  PyObject *key = self.ptr();
  if (auto found = locks.find(key); found != locks.end()) return found->second.lock;
  register_fork_hold();
  // Run by whichever thread drops the store, perhaps a daemon thread meeting the exit.
  py::cpp_function forget([key](py::handle) {
    support::park_thread_at_exit();
    store_locks().erase(key);
  });
  py::object watch = support::steal(PyWeakref_NewRef(key, forget.ptr()));
  auto lock = std::make_shared<StoreLock>();
  locks.emplace(key, LockEntry{lock, std::move(watch)});
  return lock;
}

// The store's lock, then the local store's count of work (members made in that order: a fork
// holds the locks it took through the fork, and a thread counted in while it waits for one
// would keep the local store from ever being quiet for that fork). The count waits, bounded,
// while a fork holds the store.
class Locked {
 public:
  explicit Locked(py::handle self) : lock_(store_lock(self)), held_(*lock_) {
    lock_->active.fetch_add(1, std::memory_order_relaxed);
  }
  ~Locked() { lock_->active.fetch_sub(1, std::memory_order_relaxed); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

  StoreLock &lock() const { return *lock_; }

 private:
  // The store's mutex for the life of the object.
  class Held {
   public:
    explicit Held(StoreLock &lock) : mutex_(lock.mutex) {
      if (mutex_.try_lock()) return;
      // Waited for in slices so that Ctrl+C reaches a thread kept waiting by a long write.
      for (;;) {
        bool held = false;
        {
          py::gil_scoped_release release;
          held = mutex_.try_lock_for(std::chrono::milliseconds(20));
        }
        if (held) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      }
    }
    ~Held() { mutex_.unlock(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

   private:
    std::recursive_timed_mutex &mutex_;
  };

  std::shared_ptr<StoreLock> lock_;  // outlives the store should it go meanwhile
  Held held_;
  solvarin::local::StoreWork work_;
  // A store made during a fork has a lock the fork did not take: only the local store's
  // wait for this work keeps its child from inheriting it under way, busy waits included.
  solvarin::local::StoreWorkThroughSleeps through_sleeps_;
};

// A write statement or a commit in progress, for the life of the object (nested ones too).
class WriteStep {
 public:
  explicit WriteStep(const Locked &locked)
      : lock_(locked.lock()), outer_(lock_.writing.exchange(true, std::memory_order_relaxed)) {}
  ~WriteStep() { lock_.writing.store(outer_, std::memory_order_relaxed); }
  WriteStep(const WriteStep &) = delete;
  WriteStep &operator=(const WriteStep &) = delete;

 private:
  StoreLock &lock_;
  bool outer_;
};

// The store's connection; in a forked child whose store's parent connection was forgotten,
// a new one from `create_connection` at the first use (while `conn` is still None then).
py::object connection(py::handle self) {
  py::object conn = self.attr("conn");
  if (!conn.is_none()) return conn;
  auto found = store_locks().find(self.ptr());
  if (found == store_locks().end() || !found->second.reopen) return conn;
  conn = self.attr("create_connection")();
  self.attr("conn") = conn;
  found->second.reopen = false;
  return conn;
}

// ---------------------------------------------------------------------------------------
// Across fork()

// The locks a fork in progress holds, taken by the hook before it (GIL held).
std::vector<std::shared_ptr<StoreLock>> &locks_held_for_fork() {
  static auto *held = new std::vector<std::shared_ptr<StoreLock>>();
  return *held;
}

// Before a fork (GIL held): every store's lock, each waited for without the GIL until one
// deadline for all, so that no thread is inside an operation at the fork. A lock not had
// by then stays with its thread; the child looks at what that thread was doing.
void hold_stores_before_fork() {
  std::vector<std::shared_ptr<StoreLock>> locks;
  for (const auto &item : store_locks()) locks.push_back(item.second.lock);
  auto &held = locks_held_for_fork();
  const auto deadline = std::chrono::steady_clock::now() + kForkQuietBound;
  for (auto &lock : locks) {
    bool taken = lock->mutex.try_lock();
    if (!taken) {
      py::gil_scoped_release release;
      taken = lock->mutex.try_lock_until(deadline);
    }
    if (taken) held.push_back(std::move(lock));
  }
}

void release_stores_after_fork_in_parent() {
  auto &held = locks_held_for_fork();
  for (auto &lock : held) lock->mutex.unlock();
  held.clear();
}

// The hold's hooks, registered as the first store is used rather than at import: Python runs
// the hooks before a fork in the reverse order of their registration, and the local store,
// which holds its own work back for a bounded time, is loaded by then wherever a fleet uses
// it (a fleet asks for its group before it opens a store). This wait then comes before that
// hold instead of using up its time.
void register_fork_hold() {
  static bool registered = false;
  if (registered) return;
  registered = true;  // tried once: a store works without the hold, as before a first use
  try {
    support::module_attr("os", "register_at_fork")(
        "before"_a = support::make_function(
            {"_hold_stores_before_fork", "_hold_stores_before_fork", kModule},
            []() { hold_stores_before_fork(); }),
        "after_in_parent"_a = support::make_function(
            {"_release_stores_after_fork", "_release_stores_after_fork", kModule},
            []() { release_stores_after_fork_in_parent(); }));
  } catch (py::error_already_set &caught) {
    caught.discard_as_unraisable(support::module_attr("os", "register_at_fork"));
  }
}

// A database file as the kernel names it (device, inode); nullopt when it cannot be looked
// at (then no record of it was inherited: a store's file exists once it was opened).
std::optional<std::pair<unsigned long long, unsigned long long>> file_identity(py::handle path) {
  if (path.is_none()) return std::nullopt;
  py::object encoded = support::module_attr("os", "fsencode")(path);
  struct stat info {};
  if (::stat(PyBytes_AS_STRING(encoded.ptr()), &info) != 0) return std::nullopt;
  return std::make_pair(static_cast<unsigned long long>(info.st_dev),
                        static_cast<unsigned long long>(info.st_ino));
}

// The files whose inherited record shows a lock of a parent's connection: writes to them
// are refused in this process, and reads too where the parent was inside a write
// statement or a commit. Kept for the process's life (its own children inherit the same
// records). Guarded by the GIL.
struct InheritedLock {
  std::pair<unsigned long long, unsigned long long> file;
  bool reads_too = false;
};

std::vector<InheritedLock> &inherited_locks() {
  static auto *files = new std::vector<InheritedLock>();
  return *files;
}

void note_inherited_lock(py::handle store, bool reads_too) {
  std::optional<std::pair<unsigned long long, unsigned long long>> file;
  try {
    file = file_identity(support::getattr_or(store, kFilenameAttr, py::none()));
  } catch (py::error_already_set &caught) {
    caught.discard_as_unraisable(py::reinterpret_borrow<py::object>(store));
    return;
  }
  if (!file) return;
  for (InheritedLock &known : inherited_locks()) {
    if (known.file == *file) {
      known.reads_too = known.reads_too || reads_too;
      return;
    }
  }
  inherited_locks().push_back(InheritedLock{*file, reads_too});
}

// RuntimeError(kForkRefusal) before an operation that this process's inherited record of
// the store's file rules out; nothing to look at in a process that inherited no such record.
void refuse_what_the_fork_rules_out(py::handle self, bool writes) {
  const std::vector<InheritedLock> &files = inherited_locks();
  if (files.empty()) return;
  std::optional<std::pair<unsigned long long, unsigned long long>> file =
      file_identity(self.attr(kFilenameAttr));
  if (!file) return;
  for (const InheritedLock &known : files) {
    if (known.file == *file && (writes || known.reads_too)) {
      support::raise(PyExc_RuntimeError, kForkRefusal);
    }
  }
}

// In a forked child: the files of the stores that were inside an operation at the fork
// noted, every store's connection forgotten (`conn` set to None) and its lock new.
void forget_connections_in_child() {
  static auto *forgotten = new std::vector<py::object>();                 // never released
  static auto *abandoned = new std::vector<std::shared_ptr<StoreLock>>();  // never destroyed
  for (auto &lock : locks_held_for_fork()) abandoned->push_back(std::move(lock));
  locks_held_for_fork().clear();
  auto &locks = store_locks();
  std::vector<PyObject *> stores;
  for (const auto &item : locks) stores.push_back(item.first);
  for (PyObject *key : stores) {
    auto found = locks.find(key);
    if (found == locks.end()) continue;  // gone meanwhile
    const StoreLock &parent = *found->second.lock;
    const bool busy = parent.active.load(std::memory_order_relaxed) > 0;
    const bool writing = parent.writing.load(std::memory_order_relaxed);
    abandoned->push_back(std::move(found->second.lock));
    found->second.lock = std::make_shared<StoreLock>();
    py::handle store(key);
    if (busy) note_inherited_lock(store, writing);
    try {
      py::object conn = support::getattr_or(store, "conn", py::none());
      if (conn.is_none()) continue;
      forgotten->push_back(conn);
      store.attr("conn") = py::none();
      found = locks.find(key);
      if (found != locks.end()) found->second.reopen = true;
    } catch (py::error_already_set &caught) {
      caught.discard_as_unraisable(py::reinterpret_borrow<py::object>(store));
    }
  }
}

// Undoes what a failed write left open, so that no later commit carries half of it. Only
// once one of the write's statements went through: before that the transaction holds the
// caller's own work at most (`conn` is public), which is not ours to throw away. The error
// being handled is what the caller reports; a failing rollback adds nothing to it.
void roll_back(const Locked &locked, py::handle self, bool wrote) {
  if (!wrote) return;
  WriteStep step(locked);
  try {
    connection(self).attr("rollback")();
  } catch (py::error_already_set &) {
  }
}

// ---------------------------------------------------------------------------------------
// File, connection and schema

void init(py::object self, py::object group_name, py::object space_id) {
  py::int_ id = support::number_as_int(space_id, "space_id");
  support::require_exact(group_name, &PyUnicode_Type, "group_name");
  self.attr(kFilenameAttr) = py::none();
  self.attr("group_name") = group_name;
  self.attr("space_id") = id;
  self.attr("conn") = self.attr("create_connection")();
  self.attr("create_tables")();
}

py::object create_cache_dir(py::object self) {
  py::object group_name = self.attr("group_name");
  support::require_directory_name(group_name);
  py::object cache_dir = support::module_attr(kModule, "get_cache_dir")();
  py::object path = cache_dir + py::str("/") + group_name;
  if (!support::truth(support::module_attr("os.path", "exists")(path))) {
    // Another maker of a store of the group may make the folder first.
    support::module_attr("os", "makedirs")(path, "exist_ok"_a = true);
  }
  return path;
}

py::object create_connection(py::object self) {
  Locked locked(self);  // a fork waits for the connection's opening too
  py::object space_id = self.attr("space_id");
  if (space_id.is_none()) support::raise(PyExc_RuntimeError, message("group_space_id_not_set"));
  py::object directory = self.attr("create_cache_dir")();
  py::object path = directory + py::str("/sp") + py::str(space_id) + py::str(".db");
  py::object conn;
  try {
    conn = support::module_attr("sqlite3", "connect")(path, "check_same_thread"_a = false);
  } catch (py::error_already_set &caught) {
    if (!is_sqlite_error(caught)) throw;
    support::raise_in_handler(
        PyExc_RuntimeError,
        message("group_failed_to_connect_cache", support::exception_value(caught)), caught);
  }
  self.attr(kFilenameAttr) = path;
  return conn;
}

// True when both tables and the group's row are there, in a file of this build's layout:
// a store opened on an existing group and space reads, and writes nothing.
bool tables_and_row_exist(py::handle cursor) {
  cursor.attr("execute")(kExistingTablesSql);
  py::object count = cursor.attr("fetchone")()[py::int_(0)];
  if (!count.equal(py::int_(2))) return false;
  cursor.attr("execute")("SELECT EXISTS (SELECT 1 FROM group_table)");
  if (!support::truth(cursor.attr("fetchone")()[py::int_(0)])) return false;
  cursor.attr("execute")("PRAGMA user_version");
  return support::compare(cursor.attr("fetchone")()[py::int_(0)], py::int_(kFileVersion), Py_GE);
}

void create_tables(py::object self) {
  Locked locked(self);
  bool wrote = false;
  try {
    refuse_what_the_fork_rules_out(self, false);
    py::object conn = connection(self);
    py::object cursor = conn.attr("cursor")();
    if (tables_and_row_exist(cursor)) return;
    refuse_what_the_fork_rules_out(self, true);
    WriteStep step(locked);
    cursor.attr("execute")(kCreateGroupsTableSql);
    cursor.attr("execute")(kCreateParametersTableSql);
    conn.attr("commit")();
    // The row is made by the first maker only: the insert reads and writes under the
    // file's write lock, so a maker that comes second, in this process or another, keeps
    // the first one's row.
    wrote = true;
    cursor.attr("execute")(
        "INSERT INTO group_table(group_name, space_id, last_updated) "
        "SELECT ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM group_table)",
        py::make_tuple(self.attr("group_name"), self.attr("space_id"), 0));
    cursor.attr("execute")(kCatchUpSql);
    cursor.attr("execute")(kSetVersionSql);  // inside the insert's transaction
    conn.attr("commit")();
  } catch (py::error_already_set &caught) {
    roll_back(locked, self, wrote);
    if (!is_sqlite_error(caught)) throw;
    support::raise_in_handler(
        PyExc_RuntimeError,
        message("group_failed_to_connect_cache", support::exception_value(caught)), caught);
  }
}

// Runs a read; SQLite errors become the read-failure RuntimeError.
template <typename Read>
auto guarded_read(py::handle self, Read &&read) {
  Locked locked(self);
  try {
    refuse_what_the_fork_rules_out(self, false);
    return read(connection(self).attr("cursor")());
  } catch (py::error_already_set &caught) {
    if (!is_sqlite_error(caught)) throw;
    support::raise_in_handler(PyExc_RuntimeError,
                              message("group_failed_read_cache", support::exception_value(caught)),
                              caught);
  }
}

py::dict get_cache_info(py::object self) {
  py::object row = guarded_read(self, [](py::object cursor) {
    cursor.attr("execute")("SELECT group_name, space_id, last_updated FROM group_table WHERE TRUE");
    return cursor.attr("fetchone")();
  });
  py::dict info;
  info["group_name"] = row[py::int_(0)];
  info["space_id"] = row[py::int_(1)];
  info["last_updated"] = row[py::int_(2)];
  return info;
}

// ---------------------------------------------------------------------------------------
// Parameters

void remove_key(py::object self, py::object key, py::object timestamp) {
  support::require_exact(key, &PyUnicode_Type, "key");
  Locked locked(self);
  bool wrote = false;
  try {
    refuse_what_the_fork_rules_out(self, true);
    py::object conn = connection(self);
    py::object cursor = conn.attr("cursor")();
    WriteStep step(locked);
    cursor.attr("execute")(kDeleteSql, py::make_tuple(key));
    wrote = true;
    cursor.attr("execute")(kTouchSql, py::make_tuple(timestamp));
    conn.attr("commit")();
  } catch (py::error_already_set &) {
    roll_back(locked, self, wrote);
    throw;  // SQLite errors reach the caller as that layer raised them
  }
}

// One upsert per position of the five sequences, up to the end of the shortest.
// `wrote` turns true once the first of them went through.
void write_parameters(const Locked &locked, py::handle cursor, py::handle keys,
                      py::handle values, py::handle dtypes, py::handle create_uids,
                      py::handle descriptions, bool &wrote) {
  py::object zipped =
      support::module_attr("builtins", "zip")(keys, values, dtypes, create_uids, descriptions);
  py::object execute = cursor.attr("execute");
  py::str upsert(kUpsertSql);
  py::str upsert_with_description(kUpsertWithDescriptionSql);
  for (py::handle item : zipped) {
    // A 5-tuple from zip; anything else (`zip` is looked up per call) is unpacked as five.
    py::object held = py::reinterpret_borrow<py::object>(item);
    if (!PyTuple_CheckExact(held.ptr()) || PyTuple_GET_SIZE(held.ptr()) != 5) {
      held = support::steal(PySequence_Tuple(held.ptr()));
      const Py_ssize_t size = PyTuple_GET_SIZE(held.ptr());
      if (size != 5) {
        support::raise(PyExc_ValueError,
                       size > 5 ? std::string("too many values to unpack (expected 5)")
                                : "not enough values to unpack (expected 5, got " +
                                      std::to_string(size) + ")");
      }
    }
    PyObject *row = held.ptr();
    const bool has_description = PyTuple_GET_ITEM(row, 4) != Py_None;
    py::object parameters = has_description
                                ? py::reinterpret_borrow<py::object>(row)
                                : py::reinterpret_steal<py::object>(PyTuple_GetSlice(row, 0, 4));
    if (!parameters) throw py::error_already_set();
    PyObject *call[] = {(has_description ? upsert_with_description : upsert).ptr(),
                        parameters.ptr()};
    PyObject *result = nullptr;
    {
      // The next row is taken between statements, outside the step.
      WriteStep step(locked);
      result = PyObject_Vectorcall(execute.ptr(), call, 2, nullptr);
    }
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
    wrote = true;
  }
}

// Runs a write of parameters: `write(locked, cursor, wrote)` runs its statements, the last
// of them setting the mark, and the transaction is committed; anything it left open on a
// failure is rolled back, and SQLite errors become the update-failure RuntimeError.
template <typename Write>
void guarded_write(py::handle self, Write &&write) {
  Locked locked(self);
  bool wrote = false;
  try {
    refuse_what_the_fork_rules_out(self, true);
    py::object conn = connection(self);
    write(locked, conn.attr("cursor")(), wrote);
    WriteStep step(locked);
    conn.attr("commit")();
  } catch (py::error_already_set &caught) {
    roll_back(locked, self, wrote);
    if (!is_sqlite_error(caught)) throw;
    support::raise_in_handler(
        PyExc_RuntimeError, message("group_failed_update_cache", support::exception_value(caught)),
        caught);
  }
}

void update_cache(py::object self, py::object keys, py::object values, py::object dtypes,
                  py::object create_uids, py::object descriptions, py::object timestamp) {
  if (py::len(keys) == 0) return;
  guarded_write(self, [&](const Locked &locked, py::object cursor, bool &wrote) {
    write_parameters(locked, cursor, keys, values, dtypes, create_uids, descriptions, wrote);
    WriteStep step(locked);
    cursor.attr("execute")(kTouchSql, py::make_tuple(timestamp));
    wrote = true;
  });
}

// What a download brings, in one transaction: the removals, then the upserts of the five
// sequences as `update_cache` writes them, then the mark `timestamp`, set only while the mark
// is still at least `since`, the one the download began from. Other processes may write the
// same file between a download's start and its write, a slower one what it read earlier: a
// mark that fell below `since` meanwhile holds for rows this download did not read (its log
// began at `since`), and stays; otherwise this download's rows, perhaps older than what a
// quicker one brought, hold up to `timestamp` and no further.
void write_change_log(py::object self, py::object removals, py::object keys, py::object values,
                      py::object dtypes, py::object create_uids, py::object descriptions,
                      py::object since, py::object timestamp) {
  guarded_write(self, [&](const Locked &locked, py::object cursor, bool &wrote) {
    py::str remove(kDeleteSql);
    for (py::handle key : removals) {
      WriteStep step(locked);
      cursor.attr("execute")(remove, py::make_tuple(key));
      wrote = true;
    }
    write_parameters(locked, cursor, keys, values, dtypes, create_uids, descriptions, wrote);
    WriteStep step(locked);
    cursor.attr("execute")(kAdvanceSql, py::make_tuple(timestamp, since));
    wrote = true;
  });
}

// `rows` is the store's own list (a copy of what fetchall gave), so nothing a row runs can
// change its length under the walk.
py::list column_of(const py::list &rows, Py_ssize_t position) {
  const Py_ssize_t count = PyList_GET_SIZE(rows.ptr());
  py::list column(count);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *row = PyList_GET_ITEM(rows.ptr(), i);
    // A row factory may give shorter tuples, or other sequences.
    PyObject *value = PyTuple_Check(row) && position < PyTuple_GET_SIZE(row)
                          ? PyTuple_GET_ITEM(row, position)
                          : nullptr;
    if (value) {
      Py_INCREF(value);
    } else {
      value = PySequence_GetItem(row, position);
      if (!value) throw py::error_already_set();
    }
    PyList_SET_ITEM(column.ptr(), i, value);
  }
  return column;
}

py::dict read_all(py::object self, py::object return_desc) {
  const bool with_description = support::truth(return_desc);
  py::list rows = guarded_read(self, [&](py::object cursor) {
    cursor.attr("execute")(with_description ? kReadAllWithDescriptionSql : kReadAllSql);
    return support::copy_list(cursor.attr("fetchall")());
  });
  py::dict dump;
  dump["keys"] = column_of(rows, 0);
  dump["values"] = column_of(rows, 1);
  dump["types"] = column_of(rows, 2);
  dump["create_uids"] = column_of(rows, 3);
  if (with_description) dump["descriptions"] = column_of(rows, 4);
  return dump;
}

// The record keys, made once: the records are built per row.
const std::array<py::handle, 5> &record_keys() {
  static const auto *keys = new std::array<py::handle, 5>{
      support::intern("key"), support::intern("value"), support::intern("type"),
      support::intern("create_uid"), support::intern("description")};
  return *keys;
}

py::object parameter_record(py::handle row, bool with_description) {
  py::object record = py::reinterpret_steal<py::object>(PyDict_New());
  if (!record) throw py::error_already_set();
  const Py_ssize_t fields = with_description ? 5 : 4;
  for (Py_ssize_t i = 0; i < fields; ++i) {
    py::object value = py::reinterpret_steal<py::object>(PySequence_GetItem(row.ptr(), i));
    if (!value || PyDict_SetItem(record.ptr(), record_keys()[i].ptr(), value.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return record;
}

std::string placeholders(size_t count) {
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

py::list read_by_keys(py::object self, py::object keys, py::object return_desc) {
  support::require_exact(keys, &PyList_Type, "keys");
  py::list requested = py::reinterpret_borrow<py::list>(keys);
  if (py::len(requested) == 0) return py::list();
  const bool with_description = support::truth(return_desc);
  std::string sql = with_description ? kReadByKeysWithDescriptionSql : kReadByKeysSql;
  sql += placeholders(py::len(requested)) + ")";
  py::list rows = guarded_read(self, [&](py::object cursor) {
    cursor.attr("execute")(sql, requested);
    return support::copy_list(cursor.attr("fetchall")());
  });
  py::dict by_key;
  for (py::handle row : rows) {
    py::object key = py::reinterpret_steal<py::object>(PySequence_GetItem(row.ptr(), 0));
    if (!key) throw py::error_already_set();
    if (PyDict_SetItem(by_key.ptr(), key.ptr(), parameter_record(row, with_description).ptr()) !=
        0) {
      throw py::error_already_set();
    }
  }
  py::list result;
  for (py::handle key : requested) {
    if (!key.is_none() && !PyUnicode_Check(key.ptr())) {
      PyErr_Format(PyExc_TypeError,
                   "Argument 'keys' has incorrect type (expected a list of str, got an item of "
                   "type %.200s)",
                   Py_TYPE(key.ptr())->tp_name);
      throw py::error_already_set();
    }
    PyObject *record = key.is_none() ? nullptr : PyDict_GetItemWithError(by_key.ptr(), key.ptr());
    if (!record && PyErr_Occurred()) throw py::error_already_set();
    result.append(record ? support::borrow(record) : py::none());
  }
  return result;
}

py::list fuzzy_query(py::object self, py::object search_query) {
  support::require_exact(search_query, &PyUnicode_Type, "search_query");
  py::list terms = search_query.attr("split")();
  if (py::len(terms) == 0) return py::list();
  py::dict term_counts;  // first-occurrence order
  for (py::handle term : terms) {
    long count = term_counts.contains(term) ? term_counts[term].cast<long>() : 0;
    term_counts[term] = py::int_(count + 1);
  }
  std::string sql = "SELECT key FROM parameters WHERE ";
  py::list parameters;
  bool first = true;
  for (auto item : term_counts) {
    if (!first) sql += " AND ";
    first = false;
    sql += kTermCondition;
    parameters.append(item.first);
    parameters.append(item.first);
    parameters.append(item.second);
  }
  py::list rows = guarded_read(self, [&](py::object cursor) {
    cursor.attr("execute")(sql, parameters);
    return support::copy_list(cursor.attr("fetchall")());
  });
  return column_of(rows, 0);
}

}  // namespace

SOLVARIN_MODULE(space_store, m) {
  m.attr("lang") = py::module_::import("solvarin_client.languages").attr("lang");
  m.attr("get_cache_dir") =
      py::module_::import("solvarin_client.utils.local").attr("get_cache_dir");

  support::module_attr("os", "register_at_fork")(
      "after_in_child"_a = support::make_function(
          {"_forget_connections_in_child", "_forget_connections_in_child", kModule},
          []() { forget_connections_in_child(); }));

  support::ClassBuilder(m, "SpaceStore")
      .doc(
          "The local cache of the parameters of one parameter space of a device group: one "
          "SQLite file, sp<space_id>.db in the group's directory under the cache directory.")
      .def("__init__", &init, py::arg("group_name"), py::arg("space_id"))
      .def_property_readonly(
          "db_filename", [](py::object self) -> py::object { return self.attr(kFilenameAttr); },
          "The path of the database file.")
      .def("create_cache_dir", &create_cache_dir,
           "Make the group's cache directory when missing and return its path.")
      .def("create_connection", &create_connection,
           "Open a new connection to the space's database file and return it.")
      .def("create_tables", &create_tables,
           "Create the tables when missing, and the group row when the group table is empty.")
      .def("get_cache_info", &get_cache_info,
           "The group name, space id and time stamp of the last change of the cache.")
      .def("remove_key", &remove_key, "Delete one parameter and set the time stamp.",
           py::arg("key"), py::arg("timestamp"))
      .def("update_cache", &update_cache,
           "Write (insert or update) parameters from parallel sequences and set the time stamp.",
           py::arg("keys"), py::arg("values"), py::arg("dtypes"), py::arg("create_uids"),
           py::arg("descriptions"), py::arg("timestamp"))
      .def("_write_change_log", &write_change_log,
           "Write what a download brings (removals, then parameters as update_cache writes "
           "them) and move the time stamp to `timestamp` while it is still at least `since`, "
           "in one transaction.",
           py::arg("removals"), py::arg("keys"), py::arg("values"), py::arg("dtypes"),
           py::arg("create_uids"), py::arg("descriptions"), py::arg("since"),
           py::arg("timestamp"))
      .def("read_all", &read_all, "Every parameter, as parallel lists.",
           py::arg("return_desc") = false)
      .def("read_by_keys", &read_by_keys,
           "The record of each requested key, None for a key that is not stored.", py::arg("keys"),
           py::arg("return_desc") = false)
      .def("fuzzy_query", &fuzzy_query,
           "The keys that hold every term of the query (as often as the query repeats it).",
           py::arg("search_query"))
      .finish();
}
