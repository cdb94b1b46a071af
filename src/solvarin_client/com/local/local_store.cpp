// Where the local server keeps `local.db` and how it connects to it: every connection gets
// the same PRAGMAs (WAL journal, foreign keys, 30-second lock waits), rows readable by name
// and position, and Python's default transaction handling. Three ways to hold one: a fresh
// connection the caller closes, one reused connection per thread, and a session on the
// thread's connection that commits or rolls back. A forked child forgets the thread
// connections of its parent and opens its own.
//
// Collaborators and settings are module attributes read at every call.
#include <solvarin/support.hpp>

#include "local_sql.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace local = solvarin::local;
using namespace pybind11::literals;

namespace {

// PRAGMA journal_mode = WAL on a brand-new file answers "database is locked" at once (no
// busy wait) while another process converts the same file; these bound the retries.
constexpr int kPragmaAttempts = 50;
constexpr double kPragmaPause = 0.02;

using namespace support::literals;

py::object attr(const py::module_ &m, const char *name) { return m.attr(name); }

// `m.name()` for a module function (a fast function's body run in place).
py::object call_module_function(const py::module_ &m, py::handle name) {
  return support::call_fast(support::module_get(m, name), nullptr, 0);
}

py::object get_local_data_dir(const py::module_ &m) {
  py::object path_type = support::module_get(m, "Path"_n);
  py::object base = support::call(path_type, call_module_function(m, "get_local_store_dir"_n));
  return support::call_method(base, "joinpath"_n, support::module_get(m, "_LOCAL_DATA_SUBDIR"_n));
}

py::object get_local_db_path(const py::module_ &m) {
  return support::call_method(call_module_function(m, "_get_local_data_dir"_n), "joinpath"_n,
                              "local.db"_n);
}

// One PRAGMA, retried while SQLite answers a locked error without waiting.
void run_pragma(const py::module_ &m, py::handle conn, py::handle statement) {
  for (int attempt = 0;; ++attempt) {
    try {
      support::call_method(conn, "execute"_n, statement);
      return;
    } catch (py::error_already_set &caught) {
      if (attempt + 1 >= kPragmaAttempts || !local::is_locked_error(caught)) throw;
    }
    attr(m, "time").attr("sleep")(kPragmaPause * (1 + attempt % 5));
  }
}

// The busy-timeout PRAGMA for the module's `_SQLITE_BUSY_TIMEOUT_MS`: its text is made again
// unless the setting is the same int object as at the last call.
py::object busy_statement(py::handle setting) {
  static PyObject *last_setting = nullptr;
  static PyObject *last_statement = nullptr;
  if (last_setting == setting.ptr() && PyLong_CheckExact(setting.ptr())) {
    return py::reinterpret_borrow<py::object>(last_statement);
  }
  py::str statement("PRAGMA busy_timeout = " + py::str(setting).cast<std::string>());
  if (PyLong_CheckExact(setting.ptr())) {
    Py_XDECREF(last_setting);
    Py_XDECREF(last_statement);
    last_setting = Py_NewRef(setting.ptr());
    last_statement = Py_NewRef(statement.ptr());
  }
  return statement;
}

// Memory-mapped I/O stays off: with several processes committing and checkpointing one WAL
// file, the SQLite of this platform (3.40, inside the range of the WAL-reset race fixed in
// 3.51.3) then hands a claimed command out twice, loses commits or damages the file, silently
// to integrity_check more often than not. Reads go through the page cache instead.
void configure_sqlite_connection(const py::module_ &m, py::handle conn) {
  py::object busy = busy_statement(support::module_get(m, "_SQLITE_BUSY_TIMEOUT_MS"_n));
  const py::handle statements[] = {
      "PRAGMA foreign_keys = ON"_n,   "PRAGMA journal_mode = WAL"_n,
      busy,                           "PRAGMA synchronous = NORMAL"_n,
      "PRAGMA temp_store = MEMORY"_n, "PRAGMA cache_size = -65536"_n,
      "PRAGMA mmap_size = 0"_n,       "PRAGMA wal_autocheckpoint = 2000"_n,
  };
  for (py::handle statement : statements) run_pragma(m, conn, statement);
}

py::object open_sqlite_connection(const py::module_ &m) {
  py::object path = call_module_function(m, "get_local_db_path"_n);
  return local::open_connection(path, support::module_get(m, "_SQLITE_LOCK_TIMEOUT_SEC"_n),
                                support::module_get(m, "configure_sqlite_connection"_n),
                                [](py::handle) {});
}

// ---------------------------------------------------------------------------------------
// Connections across fork()
//
// A connection belongs to the process that opened it: SQLite's locks are the process's own,
// so a forked child that used (or closed) its parent's connection would work on the file
// behind the parent's back; once the parent closes its own, SQLite removes the WAL and the
// child's commits return normally and are lost. In the child every connection of the thread
// slots is therefore forgotten, neither used nor closed: it is kept referenced for the
// child's life (so SQLite's close never runs there), the slot of the thread that forked is
// emptied, and that thread's next request opens a connection of its own.
//
// The interpreter drops the other threads' slots in the child before any fork hook runs,
// which would close their connections; so each thread's state dict holds a keeper of the
// connection the thread slot got, and the hook before the fork takes a reference to every
// kept connection, which the child keeps and the parent releases.

constexpr const char *kKeeperCapsule = "solvarin_client.com.local.local_store._keeper";

struct Keeper {
  PyObject *conn = nullptr;  // the connection this thread's slot got last (a reference)
};

struct ForkState {
  std::unordered_set<Keeper *> keepers;  // of the living thread states
  std::vector<PyObject *> at_fork;       // references taken before a fork
  std::vector<PyObject *> forgotten;     // a child's parent connections, never released
};

ForkState &fork_state() {
  static auto *state = new ForkState();  // kept for the process
  return *state;
}

void drop_keeper(PyObject *capsule) {
  auto *keeper = static_cast<Keeper *>(PyCapsule_GetPointer(capsule, kKeeperCapsule));
  if (!keeper) {
    PyErr_Clear();
    return;
  }
  fork_state().keepers.erase(keeper);
  PyObject *conn = keeper->conn;
  delete keeper;
  Py_XDECREF(conn);
}

PyObject *keeper_key() {
  static PyObject *key = support::intern(kKeeperCapsule);
  return key;
}

// The keeper in the calling thread's state dict, or null (with no error) where there is none.
Keeper *found_keeper(PyObject *dict) {
  PyObject *found = PyDict_GetItemWithError(dict, keeper_key());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  if (!found || !PyCapsule_IsValid(found, kKeeperCapsule)) return nullptr;
  return static_cast<Keeper *>(PyCapsule_GetPointer(found, kKeeperCapsule));
}

// The calling thread's keeper, made on first use; null when the thread has no state dict.
Keeper *thread_keeper() {
  PyObject *dict = PyThreadState_GetDict();
  if (!dict) return nullptr;
  if (Keeper *keeper = found_keeper(dict)) return keeper;
  auto *keeper = new Keeper();
  PyObject *capsule = PyCapsule_New(keeper, kKeeperCapsule, &drop_keeper);
  if (!capsule) {
    delete keeper;
    throw py::error_already_set();
  }
  fork_state().keepers.insert(keeper);
  const int stored = PyDict_SetItem(dict, keeper_key(), capsule);
  Py_DECREF(capsule);  // the dict's reference is the keeper's life
  if (stored < 0) throw py::error_already_set();
  return keeper;
}

void keep_for_fork(py::handle conn) {
  if (Keeper *keeper = thread_keeper()) Py_XSETREF(keeper->conn, Py_NewRef(conn.ptr()));
}

void release_for_fork(py::handle conn) {
  PyObject *dict = PyThreadState_GetDict();
  Keeper *keeper = dict ? found_keeper(dict) : nullptr;
  if (keeper && keeper->conn == conn.ptr()) Py_CLEAR(keeper->conn);
}

// ---------------------------------------------------------------------------------------
// Quiet at fork()
//
// A child can use SQLite only where, at the fork, no thread of the parent was inside SQLite
// (holding one of its global mutexes, or a file's mutex) nor inside a transaction (whose lock
// records the child inherits, with no thread left to release them): the child's first call
// would wait for ever, or its writes for the busy timeout. The hook before the fork therefore
// holds new store work back (local::begin_store_work) and waits, for a second at most and
// without the GIL, until
//   - no thread is inside store work of ours (local::StoreActivity::busy), and
//   - the kernel shows no lock of this process on a store database's transaction bytes (its
//     shared memory's write, checkpoint, recovery and reader locks, a write lock on the
//     file): what any other user of those files in this process holds, counted or not;
// and at the fork itself (a pthread_atfork handler, the last step before the fork, so that
// no Python code runs meanwhile) it takes every global mutex of SQLite, released again on
// both sides of the fork, so that no thread of another library is inside SQLite's memory or
// file tables either. A child forked without that quiet refuses the store at its first
// request (local::refuse_in_unquiet_child), before any SQLite call.
//
// The child also inherits SQLite's record of each open file (one per inode, shared by every
// connection of the process): the database's "SHARED" lock and the shared memory's "in use"
// byte, which the parent's idle connections hold. The record survives in the child (its
// connections are forgotten, never closed), and the child's new connections join it without
// asking the kernel again; but the kernel's POSIX locks belong to the parent and are not
// inherited. Left so, the parent's last connection closing would find the database unused,
// checkpoint it and delete the WAL under the child's open transaction, whose commit then
// returns normally and is lost. So the child takes those locks itself, through the inherited
// descriptors, before the parent's fork returns (the parent waits for the child's word, a
// bounded time); a child that cannot take them, or finds the shared memory already removed,
// refuses the store.

constexpr auto kQuietWait = std::chrono::seconds(1);
constexpr auto kQuietPoll = std::chrono::microseconds(500);

// SQLite's mutex calls, from the library the process already loaded (Python's sqlite3 uses
// the system's shared one); all null where it is not loaded.
struct SqliteMutexes {
  void *(*alloc)(int) = nullptr;
  int (*attempt)(void *) = nullptr;
  void (*leave)(void *) = nullptr;
};

SqliteMutexes loaded_sqlite() {
  SqliteMutexes found;
  void *library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (!library) return found;
  found.alloc = reinterpret_cast<void *(*)(int)>(::dlsym(library, "sqlite3_mutex_alloc"));
  found.attempt = reinterpret_cast<int (*)(void *)>(::dlsym(library, "sqlite3_mutex_try"));
  found.leave = reinterpret_cast<void (*)(void *)>(::dlsym(library, "sqlite3_mutex_leave"));
  if (!found.alloc || !found.attempt || !found.leave) found = SqliteMutexes();
  ::dlclose(library);  // the process keeps it loaded: NOLOAD took only a reference
  return found;
}

// SQLITE_MUTEX_STATIC_MAIN (2) to SQLITE_MUTEX_STATIC_VFS3 (13).
constexpr int kFirstStaticMutex = 2;
constexpr int kLastStaticMutex = 13;

struct ForkQuiet {
  std::atomic<bool> forking{false};  // one fork at a time goes through the hooks
  bool pending = false;              // the hook before the fork ran; the fork is to come
  bool quiet = false;                // what it found (then the fork's own step)
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::string> databases;
  SqliteMutexes sqlite;
  std::vector<void *> held;  // SQLite's global mutexes held over the fork
  local::StoreActivity *activity = nullptr;
  std::vector<std::pair<dev_t, ino_t>> db_files, shared_files;  // open at the fork
  int handshake[2] = {-1, -1};  // the child's word that it holds the inherited locks
};

ForkQuiet &fork_quiet() {
  static auto *quiet = new ForkQuiet();  // kept for the process
  return *quiet;
}

// The inode of `path`, or 0.
ino_t inode_of(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Whether /proc/locks shows a lock of this process on a transaction byte of one of the
// databases: bytes 120 to 127 of its "-shm" file (WAL write, checkpoint, recovery, readers;
// an idle connection holds only byte 128 there), or a write lock on the file itself. No
// answer to be had (no /proc) counts as none. Makes no Python call.
bool holds_store_locks(const std::vector<std::string> &databases) {
  std::vector<ino_t> files, shared;
  for (const std::string &db : databases) {
    if (ino_t file = inode_of(db)) files.push_back(file);
    if (ino_t memory = inode_of(db + "-shm")) shared.push_back(memory);
  }
  if (files.empty() && shared.empty()) return false;
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  const std::string self = std::to_string(::getpid());
  auto contains = [](const std::vector<ino_t> &list, ino_t inode) {
    for (ino_t item : list) {
      if (item == inode) return true;
    }
    return false;
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // "1: POSIX  ADVISORY  WRITE 4242 fe:00:1234567 120 120" (a waiter's has "->").
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size() && fields.size() < 8) {
      const size_t first = line.find_first_not_of(' ', at);
      if (first == std::string_view::npos) break;
      size_t last = line.find(' ', first);
      if (last == std::string_view::npos) last = line.size();
      fields.push_back(line.substr(first, last - first));
      at = last;
    }
    if (fields.size() < 8 || fields[1] != "POSIX" || fields[4] != self) continue;
    const size_t colon = fields[5].rfind(':');
    if (colon == std::string_view::npos) continue;
    const ino_t inode =
        std::strtoull(std::string(fields[5].substr(colon + 1)).c_str(), nullptr, 10);
    const unsigned long long from = std::strtoull(std::string(fields[6]).c_str(), nullptr, 10);
    const unsigned long long to =
        fields[7] == "EOF" ? ~0ull : std::strtoull(std::string(fields[7]).c_str(), nullptr, 10);
    if (contains(shared, inode) && from <= 127 && to >= 120) return true;
    if (contains(files, inode) && fields[3] == "WRITE") return true;
  }
  return false;
}

void release_sqlite_mutexes(ForkQuiet &quiet) {
  for (auto it = quiet.held.rbegin(); it != quiet.held.rend(); ++it) quiet.sqlite.leave(*it);
  quiet.held.clear();
}

// Takes every global mutex of SQLite or none (a try each, so no order can deadlock).
bool take_sqlite_mutexes(ForkQuiet &quiet) {
  if (!quiet.sqlite.alloc) return true;
  for (int id = kFirstStaticMutex; id <= kLastStaticMutex; ++id) {
    void *mutex = quiet.sqlite.alloc(id);
    if (!mutex) continue;
    if (quiet.sqlite.attempt(mutex) != 0) {
      release_sqlite_mutexes(quiet);
      return false;
    }
    quiet.held.push_back(mutex);
  }
  return true;
}

// SQLite's lock bytes (os_unix.c): a reader's range on the database file, and the byte of
// the shared memory that each process using it holds while it has it open.
constexpr off_t kSharedFirst = 0x40000000 + 2;
constexpr off_t kSharedSize = 510;
constexpr off_t kShmInUse = 120 + 8;

// Before the fork: the store's files now open here, and the pipe the child answers on.
void note_inherited_files(ForkQuiet &quiet) {
  quiet.db_files.clear();
  quiet.shared_files.clear();
  for (const std::string &db : quiet.databases) {
    struct stat info {};
    if (::stat(db.c_str(), &info) == 0) quiet.db_files.emplace_back(info.st_dev, info.st_ino);
    if (::stat((db + "-shm").c_str(), &info) == 0)
      quiet.shared_files.emplace_back(info.st_dev, info.st_ino);
  }
  if (quiet.db_files.empty() && quiet.shared_files.empty()) return;
  if (::pipe2(quiet.handshake, O_CLOEXEC) != 0) quiet.handshake[0] = quiet.handshake[1] = -1;
}

void close_handshake(ForkQuiet &quiet) {
  for (int &fd : quiet.handshake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool read_lock(int fd, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// In the child: the locks SQLite's inherited records say this process holds, taken through
// the inherited descriptors of those files. False where one could not be taken, or the
// shared memory was removed meanwhile (the parent closed its last connection).
bool take_inherited_locks(const ForkQuiet &quiet) {
  auto listed = [](const std::vector<std::pair<dev_t, ino_t>> &files, const struct stat &info) {
    for (const auto &file : files) {
      if (file.first == info.st_dev && file.second == info.st_ino) return true;
    }
    return false;
  };
  if (quiet.db_files.empty() && quiet.shared_files.empty()) return true;
  DIR *dir = ::opendir("/proc/self/fd");
  if (!dir) return quiet.db_files.empty() && quiet.shared_files.empty();
  const int own = ::dirfd(dir);
  bool held = true;
  while (struct dirent *entry = ::readdir(dir)) {
    char *end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat info {};
    if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (listed(quiet.db_files, info)) {
      held = read_lock(static_cast<int>(fd), kSharedFirst, kSharedSize) && held;
    } else if (listed(quiet.shared_files, info)) {
      held = read_lock(static_cast<int>(fd), kShmInUse, 1) && held;
      held = held && info.st_nlink > 0;
    }
  }
  ::closedir(dir);
  return held;
}

// The fork's own step (pthread_atfork, after every Python hook, the GIL held by the forking
// thread): SQLite's mutexes taken, the locks looked at once more, until the deadline.
void prepare_fork() {
  ForkQuiet &quiet = fork_quiet();
  if (!quiet.pending || !quiet.quiet) return;
  quiet.sqlite = loaded_sqlite();
  while (true) {
    if (take_sqlite_mutexes(quiet)) {
      if (!holds_store_locks(quiet.databases)) {
        note_inherited_files(quiet);
        return;
      }
      release_sqlite_mutexes(quiet);
    }
    if (std::chrono::steady_clock::now() >= quiet.deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  quiet.quiet = false;
}

// The parent's connections close only once the child holds the locks (or a while passed:
// the child then finds the shared memory removed and refuses the store).
void forked_parent() {
  ForkQuiet &quiet = fork_quiet();
  release_sqlite_mutexes(quiet);
  if (quiet.handshake[0] >= 0) {
    ::close(quiet.handshake[1]);
    quiet.handshake[1] = -1;
    struct pollfd wait {quiet.handshake[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      if (ready >= 0 || errno != EINTR) break;
    }
  }
  close_handshake(quiet);
}

void forked_child() {
  ForkQuiet &quiet = fork_quiet();
  release_sqlite_mutexes(quiet);
  bool usable = !quiet.pending || quiet.quiet;
  if (usable && quiet.pending && !take_inherited_locks(quiet)) usable = false;
  if (!usable && quiet.activity) quiet.activity->refused.store(true);
  if (quiet.handshake[1] >= 0) {
    const char word = 'x';
    while (::write(quiet.handshake[1], &word, 1) < 0 && errno == EINTR) {
    }
  }
  close_handshake(quiet);
}

void hold_store_for_fork() {
  ForkQuiet &quiet = fork_quiet();
  local::StoreActivity &activity = local::store_activity();
  quiet.activity = &activity;
  {
    py::gil_scoped_release unlocked;  // another thread's fork passes first
    while (quiet.forking.exchange(true)) std::this_thread::sleep_for(kQuietPoll);
  }
  activity.holding.store(true);
  quiet.pending = true;
  quiet.quiet = false;
  quiet.deadline = std::chrono::steady_clock::now() + kQuietWait;
  quiet.databases.assign(activity.databases.begin(), activity.databases.end());
  if (activity.depth() > 0) return;  // the forking thread's own work is open: no quiet
  py::gil_scoped_release unlocked;  // the threads at work finish it
  while (true) {
    if (activity.busy.load() == 0 && !holds_store_locks(quiet.databases)) {
      quiet.quiet = true;
      return;
    }
    if (std::chrono::steady_clock::now() >= quiet.deadline) return;
    std::this_thread::sleep_for(kQuietPoll);
  }
}

// After the fork, on either side: new store work goes on; in the child no other thread is
// at work.
void release_store_after_fork(bool child) {
  ForkQuiet &quiet = fork_quiet();
  release_sqlite_mutexes(quiet);
  local::StoreActivity &activity = local::store_activity();
  if (child) activity.busy.store(activity.depth() > 0 ? 1 : 0);
  quiet.pending = false;
  activity.holding.store(false);
  quiet.forking.store(false);
}

void before_fork() {
  ForkState &state = fork_state();
  for (Keeper *keeper : state.keepers) {
    if (keeper->conn) state.at_fork.push_back(Py_NewRef(keeper->conn));
  }
  hold_store_for_fork();
}

void after_fork_in_parent() {
  release_store_after_fork(false);
  std::vector<PyObject *> taken;
  taken.swap(fork_state().at_fork);
  for (PyObject *conn : taken) Py_DECREF(conn);
}

void after_fork_in_child(const py::module_ &m) {
  release_store_after_fork(true);
  ForkState &state = fork_state();
  state.forgotten.insert(state.forgotten.end(), state.at_fork.begin(), state.at_fork.end());
  state.at_fork.clear();
  for (Keeper *keeper : state.keepers) {
    if (keeper->conn) state.forgotten.push_back(std::exchange(keeper->conn, nullptr));
  }
  // The forking thread's slot, as the module holds it now.
  py::object slot = support::module_get(m, "_thread_local"_n);
  py::object conn = support::getattr_or(slot, "conn"_n, Py_None);
  if (conn.is_none()) return;
  state.forgotten.push_back(conn.release().ptr());
  support::set_attr(slot, "conn"_n, Py_None);
}

void register_fork_hooks(const py::module_ &m) {
  const char *module_name = "solvarin_client.com.local.local_store";
  static bool registered = false;  // a module loaded again registers its Python hooks only
  if (!registered) {
    ::pthread_atfork(&prepare_fork, &forked_parent, &forked_child);
    registered = true;
  }
  support::module_attr("os", "register_at_fork")(
      "before"_a = support::make_function({"_keep_connections_before_fork",
                                           "_keep_connections_before_fork", module_name},
                                          []() { before_fork(); }),
      "after_in_parent"_a =
          support::make_function({"_release_connections_after_fork",
                                  "_release_connections_after_fork", module_name},
                                 []() { after_fork_in_parent(); }),
      "after_in_child"_a = support::make_function(
          {"_forget_connections_in_child", "_forget_connections_in_child", module_name},
          [m]() { after_fork_in_child(m); }));
}

// ---------------------------------------------------------------------------------------
// The thread slot

// `getattr(_thread_local, "conn", None)`, the slot read from the module at the call.
py::object thread_connection(const py::module_ &m) {
  return support::getattr_or(support::module_get(m, "_thread_local"_n), "conn"_n, Py_None);
}

py::object get_connection(const py::module_ &m) {
  py::object conn = thread_connection(m);
  if (!conn.is_none()) return conn;
  conn = call_module_function(m, "_open_sqlite_connection"_n);
  support::set_attr(support::module_get(m, "_thread_local"_n), "conn"_n, conn);
  keep_for_fork(conn);
  return conn;
}

void close_thread_connection(const py::module_ &m) {
  py::object conn = thread_connection(m);
  if (conn.is_none()) return;
  release_for_fork(conn);
  local::StoreWork work;
  try {
    conn.attr("close")();
  } catch (...) {
    attr(m, "_thread_local").attr("conn") = py::none();
    throw;
  }
  attr(m, "_thread_local").attr("conn") = py::none();
}

// ---------------------------------------------------------------------------------------
// The session: the thread's connection, committed when the block ends normally, rolled back
// when it (or the commit) raises an Exception; anything else passes untouched.

// The session's work counts from its entry to its exit (local::begin_store_work).
py::object session_enter(py::object self) {
  local::begin_store_work();
  try {
    py::object conn = self.attr("_get_connection")();
    self.attr("_conn") = conn;
    return conn;
  } catch (...) {
    local::end_store_work();
    throw;
  }
}

bool session_exit(py::object self, py::object exc_type, py::object, py::object) {
  try {
    local::end_session(self.attr("_conn"), exc_type);
  } catch (...) {
    local::end_store_work();
    throw;
  }
  local::end_store_work();
  return false;
}

py::object define_session(py::module_ &m) {
  return support::ClassBuilder(m, "_LocalSession")
      .doc("A session on the calling thread's connection; commits or rolls back on exit.")
      .def(
          "__init__",
          [m](py::object self) { self.attr("_get_connection") = m.attr("get_connection"); })
      .def("__enter__", &session_enter)
      .def("__exit__", &session_exit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"))
      .finish();
}

// Publishes the session as made (local::OwnSession) for the handlers' shortcut.
void publish_session(const py::module_ &m, py::handle get_session, py::handle cls) {
  auto *own = new local::OwnSession{Py_NewRef(get_session.ptr()), Py_NewRef(m.ptr()),
                                    Py_NewRef(cls.ptr()), Py_TYPE(cls.ptr()), {}, {}};
  Py_INCREF(own->metatype);
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  for (size_t i = 0; i < local::kSessionMemberCount; ++i) {
    own->names[i] = support::intern(local::kSessionMembers[i]);
    own->members[i] = _PyType_Lookup(type, own->names[i]);
    Py_XINCREF(own->members[i]);
  }
  py::set_shared_data(local::kOwnSession, own);
}

}  // namespace

SOLVARIN_MODULE(local_store, m) {
  m.doc() = "Location and connections of the local server's database local.db.";
  m.attr("sqlite3") = py::module_::import("sqlite3");
  m.attr("threading") = py::module_::import("threading");
  m.attr("time") = py::module_::import("time");
  support::import_names(m, "pathlib", {"Path"});
  support::import_names(m, "solvarin_client.utils.local", {"get_local_store_dir"});

  m.attr("_SQLITE_LOCK_TIMEOUT_SEC") = 30.0;
  m.attr("_SQLITE_BUSY_TIMEOUT_MS") = 30000;
  m.attr("_LOCAL_DATA_SUBDIR") = "solvarin_local";
  m.attr("_thread_local") = m.attr("threading").attr("local")();

  support::def_fast(
      m, "_get_local_data_dir", {}, 0, [m](const py::handle *) { return get_local_data_dir(m); },
      py::str("The local data directory inside the local storage directory; creates nothing."));
  support::def_fast(
      m, "get_local_db_path", {}, 0, [m](const py::handle *) { return get_local_db_path(m); },
      py::str("The path of local.db (a pathlib.Path); creates nothing."));
  support::def_fast(
      m, "configure_sqlite_connection", {"conn"}, 1,
      [m](const py::handle *bound) {
        configure_sqlite_connection(m, bound[0]);
        return py::object(py::none());
      },
      py::str("Applies the eight PRAGMAs of every local.db connection."));
  support::def_fast(
      m, "_open_sqlite_connection", {}, 0,
      [m](const py::handle *) { return open_sqlite_connection(m); },
      py::str("Opens and configures a new connection to local.db."));
  support::def(
      m, "create_connection", [m]() { return m.attr("_open_sqlite_connection")(); },
      "A new connection that the caller closes.");
  support::def_fast(
      m, "get_connection", {}, 0, [m](const py::handle *) { return get_connection(m); },
      py::str("The calling thread's connection, opened on first use."));
  support::def(
      m, "close_thread_connection", [m]() { close_thread_connection(m); },
      "Closes the calling thread's connection, if any.");
  py::object session_class = define_session(m);
  py::object get_session = support::def(
      m, "get_session", [m]() { return m.attr("_LocalSession")(); },
      "A session on the calling thread's connection: `with get_session() as conn:` commits "
      "when the block ends normally and rolls back when it raises.");
  publish_session(m, get_session, session_class);
  register_fork_hooks(m);
}
