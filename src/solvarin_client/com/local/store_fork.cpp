// The local store's quiet at fork(), and a forked child's verdict on it.
//
// A child can use SQLite only where, at the fork, no thread of the parent was inside SQLite
// (holding one of its global mutexes, or a file's mutex) nor inside a transaction (whose lock
// records the child inherits, with no thread left to release them). So:
//   - Python's hook before the fork holds new store work of other threads back (for
//     kForkHoldBound at most; the forking thread's own work always passes) and waits, without
//     the GIL and for kQuietWait at most, while a thread is inside store work of ours or the
//     kernel shows a lock of this process on a store database's transaction bytes. An idle
//     store is found quiet at the first look: no wait.
//   - The fork's own step (a pthread_atfork handler: the last step before the fork, the GIL
//     held, so no Python code runs meanwhile) looks once: no store work, every global mutex
//     of SQLite taken (a try each; released again on both sides of the fork), no such lock in
//     /proc/locks. Whatever fails, or cannot be looked at, counts as not quiet. It makes no
//     Python call, never waits and allocates nothing.
//   - The child's step takes the locks its inherited SQLite records stand for (below) and
//     gives the parent its word; a child forked without quiet, or that could not take them,
//     refuses the store at its first request. The parent's fork does not wait for that word:
//     the parent's next store work of ours does (without the GIL, kChildWordWait at most),
//     before any close of ours could remove a file under the child. A close the store does
//     not count (a caller's own close, a thread's end) may come first: the child then finds
//     the shared memory removed and refuses the store, or its lock already taken first.
//
// The child inherits SQLite's record of each open file (one per inode, shared by every
// connection of the process): the database's "SHARED" lock and the shared memory's "in use"
// byte, which the parent's idle connections hold. The record survives in the child (its
// connections are forgotten, never closed) and the child's new connections join it without
// asking the kernel again; but the kernel's POSIX locks belong to the parent. Left so, the
// parent's last connection closing would find the database unused, checkpoint it and delete
// the WAL under the child's open transaction, whose commit then returns normally and is lost.
// So the child opens each store file the fork's step found this process holding a lock on
// (by its path, checked to be the same device and inode), takes those locks through it, and
// keeps the descriptor for its life (closing it would drop every lock of the process on the
// file). A shared memory file
// that the parent's last close removed meanwhile makes the child refuse the store.
//
// The store's files are those its connections were opened on (local::note_store_file, at
// each open): nothing is walked at the fork.
#include "store_fork.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace solvarin::local::fork {

namespace {

using namespace pybind11::literals;
using Clock = std::chrono::steady_clock;

constexpr auto kQuietWait = kForkHoldBound;
constexpr auto kQuietPoll = std::chrono::microseconds(500);
constexpr auto kChildWordWait = std::chrono::seconds(2);

// ---------------------------------------------------------------------------------------
// SQLite's lock bytes (os_unix.c, as the kernel shows them)

// The database file: a reader's range (SHARED_FIRST, SHARED_SIZE); any write lock on the
// file is a transaction's.
constexpr off_t kDbSharedFirst = 0x40000000 + 2;
constexpr off_t kDbSharedSize = 510;
// The shared memory file: the WAL's write, checkpoint, recovery and reader locks (bytes 120
// to 127), and the byte every process using the file holds while it has it open.
constexpr off_t kShmTransactionFirst = 120;
constexpr off_t kShmTransactionLast = 127;
constexpr off_t kShmInUse = 128;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Files looked for in the lock table, and where given, a mark for each that this process
// holds any lock on.
struct FileIds {
  const FileId *ids = nullptr;
  size_t count = 0;
  char *held = nullptr;

  // The index of the file, or -1.
  long find(unsigned major_number, unsigned minor_number, unsigned long long inode) const {
    for (size_t i = 0; i < count; ++i) {
      if (major(ids[i].dev) == major_number && minor(ids[i].dev) == minor_number &&
          ids[i].ino == inode) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }
};

// ---------------------------------------------------------------------------------------
// The kernel's lock table (/proc/locks)

// A number of `text` in `base`; false where it is empty, has another character or overflows.
bool parse_number(std::string_view text, int base, unsigned long long &value) noexcept {
  if (text.empty()) return false;
  unsigned long long result = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    if (digit >= static_cast<unsigned>(base)) return false;
    if (result > (~0ull - digit) / static_cast<unsigned>(base)) return false;
    result = result * static_cast<unsigned>(base) + digit;
  }
  value = result;
  return true;
}

enum class LineVerdict { kNone, kWork, kUnreadable };

// One line of /proc/locks:
//   "1: POSIX  ADVISORY  WRITE 4242 fe:00:1234567 120 120"
// (a waiter's has "->" after the number, and holds nothing). kWork for a lock held by `pid`
// on a transaction byte of a store file: bytes 120 to 127 of a shared memory file, or a
// write lock on a database file; any other lock of `pid` on one marks the file held. Device
// and inode compared, the device's numbers in hex.
LineVerdict judge_lock_line(std::string_view line, long pid, const FileIds &db,
                            const FileIds &shm) noexcept {
  std::string_view fields[8];
  int count = 0;
  size_t at = 0;
  while (count < 8) {
    const size_t first = line.find_first_not_of(' ', at);
    if (first == std::string_view::npos) break;
    size_t last = line.find(' ', first);
    if (last == std::string_view::npos) last = line.size();
    fields[count++] = line.substr(first, last - first);
    at = last;
  }
  if (count == 0) return LineVerdict::kNone;
  if (count < 8) return fields[1] == "->" ? LineVerdict::kNone : LineVerdict::kUnreadable;
  if (fields[1] != "POSIX") return LineVerdict::kNone;
  unsigned long long owner = 0;
  if (!parse_number(fields[4], 10, owner)) return LineVerdict::kUnreadable;
  if (owner != static_cast<unsigned long long>(pid)) return LineVerdict::kNone;
  // MAJOR:MINOR:INODE
  const std::string_view file = fields[5];
  const size_t one = file.find(':');
  const size_t two = one == std::string_view::npos ? one : file.find(':', one + 1);
  unsigned long long major_number = 0, minor_number = 0, inode = 0;
  if (two == std::string_view::npos || !parse_number(file.substr(0, one), 16, major_number) ||
      !parse_number(file.substr(one + 1, two - one - 1), 16, minor_number) ||
      !parse_number(file.substr(two + 1), 10, inode)) {
    return LineVerdict::kUnreadable;
  }
  unsigned long long from = 0, to = 0;
  if (!parse_number(fields[6], 10, from)) return LineVerdict::kUnreadable;
  if (fields[7] == "EOF") {
    to = ~0ull;
  } else if (!parse_number(fields[7], 10, to)) {
    return LineVerdict::kUnreadable;
  }
  const auto maj = static_cast<unsigned>(major_number);
  const auto min = static_cast<unsigned>(minor_number);
  if (const long at = shm.find(maj, min, inode); at >= 0) {
    if (from <= static_cast<unsigned long long>(kShmTransactionLast) &&
        to >= static_cast<unsigned long long>(kShmTransactionFirst)) {
      return LineVerdict::kWork;
    }
    if (shm.held) shm.held[at] = 1;
  }
  if (const long at = db.find(maj, min, inode); at >= 0) {
    if (fields[3] == "WRITE") return LineVerdict::kWork;
    if (db.held) db.held[at] = 1;
  }
  return LineVerdict::kNone;
}

enum class LocksSeen { kNone, kWork, kUnreadable };

// The lock table read from `fd` to its end, line by line through a buffer on the stack (no
// allocation): kWork at the first line that shows store work, kUnreadable where the text
// cannot be read or has a line this reader does not understand.
LocksSeen scan_lock_table(int fd, long pid, const FileIds &db, const FileIds &shm) noexcept {
  char buffer[8192];
  size_t kept = 0;  // the start of a line carried over from the last read
  bool seen_end = false;
  while (!seen_end) {
    const ssize_t got = ::read(fd, buffer + kept, sizeof buffer - kept);
    if (got < 0) {
      if (errno == EINTR) continue;
      return LocksSeen::kUnreadable;
    }
    seen_end = got == 0;
    const size_t filled = kept + static_cast<size_t>(got);
    size_t start = 0;
    while (start < filled) {
      const void *newline = std::memchr(buffer + start, '\n', filled - start);
      if (!newline && !seen_end) break;
      const size_t end = newline ? static_cast<size_t>(static_cast<const char *>(newline) - buffer)
                                 : filled;
      switch (judge_lock_line(std::string_view(buffer + start, end - start), pid, db, shm)) {
        case LineVerdict::kWork: return LocksSeen::kWork;
        case LineVerdict::kUnreadable: return LocksSeen::kUnreadable;
        case LineVerdict::kNone: break;
      }
      start = end + 1;
    }
    kept = start < filled ? filled - start : 0;
    if (kept == sizeof buffer) return LocksSeen::kUnreadable;  // a line longer than the buffer
    if (kept > 0) std::memmove(buffer, buffer + start, kept);
  }
  return LocksSeen::kNone;
}

LocksSeen kernel_locks(long pid, const FileIds &db, const FileIds &shm) noexcept {
  if (db.count == 0 && shm.count == 0) return LocksSeen::kNone;
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LocksSeen::kUnreadable;
  const LocksSeen seen = scan_lock_table(fd, pid, db, shm);
  ::close(fd);
  return seen;
}

// ---------------------------------------------------------------------------------------
// SQLite's global mutexes, from the library the process loaded (Python's sqlite3 uses the
// system's shared one). SQLITE_MUTEX_STATIC_MAIN (2) to SQLITE_MUTEX_STATIC_VFS3 (13): static
// objects, found once.

constexpr int kFirstStaticMutex = 2;
constexpr int kLastStaticMutex = 13;
constexpr int kStaticMutexes = kLastStaticMutex - kFirstStaticMutex + 1;

struct SqliteMutexes {
  int (*attempt)(void *) = nullptr;
  void (*leave)(void *) = nullptr;
  void *mutexes[kStaticMutexes] = {};
  int count = 0;
};

SqliteMutexes find_sqlite_mutexes() {
  SqliteMutexes found;
  void *library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (!library) return found;
  auto alloc = reinterpret_cast<void *(*)(int)>(::dlsym(library, "sqlite3_mutex_alloc"));
  found.attempt = reinterpret_cast<int (*)(void *)>(::dlsym(library, "sqlite3_mutex_try"));
  found.leave = reinterpret_cast<void (*)(void *)>(::dlsym(library, "sqlite3_mutex_leave"));
  if (alloc && found.attempt && found.leave) {
    for (int id = kFirstStaticMutex; id <= kLastStaticMutex; ++id) {
      if (void *mutex = alloc(id)) found.mutexes[found.count++] = mutex;
    }
  } else {
    found = SqliteMutexes();
  }
  ::dlclose(library);  // the process keeps it loaded: NOLOAD took only a reference
  return found;
}

// ---------------------------------------------------------------------------------------
// One fork's state

struct StoreFile {
  std::string db_path, shm_path;
};

// Where the child takes a lock: a file (database or shared memory) by path and identity.
struct ChildLock {
  const char *path;
  FileId id;
  off_t start, length;
  bool linked;  // still linked once the lock is held
};

struct ForkState {
  std::atomic<bool> forking{false};  // one fork at a time holds the store
  bool pending = false;              // the hook before the fork ran on `forker`
  int nested = 0;                    // forks made inside the hooks of the forker's own
  std::atomic<int> unguarded{0};     // forks under way that went without the hold
  bool forker_busy = false;          // the forking thread's own work was open then
  bool quiet = false;                // what the fork's step found
  SqliteMutexes sqlite;
  void *held[kStaticMutexes] = {};
  int held_count = 0;
  std::vector<StoreFile> files;          // the store's databases that exist, before the fork
  std::vector<FileId> db_ids, shm_ids;   // their files' identities (none where absent)...
  std::vector<char> db_held, shm_held;   // ... and which of them this process holds locks on
  std::vector<ChildLock> child_locks;    // room for the child's locks...
  size_t child_lock_count = 0;           // ... and how many the fork's step found
  size_t files_known = 0;                // how many files the store knew before the fork
  int handshake[2] = {-1, -1};   // the child's word that it holds the inherited locks
  // The read ends of the children's words still to come (the GIL held).
  static constexpr size_t kMaxPending = 8;
  int pending_words[kMaxPending];
  size_t pending_count = 0;
};

ForkState &fork_state() {
  static auto *state = new ForkState();  // kept for the process
  return *state;
}

void release_sqlite_mutexes(ForkState &state) noexcept {
  while (state.held_count > 0) state.sqlite.leave(state.held[--state.held_count]);
}

// Every global mutex of SQLite or none (a try each, so no order can deadlock).
bool take_sqlite_mutexes(ForkState &state) noexcept {
  for (int i = 0; i < state.sqlite.count; ++i) {
    if (state.sqlite.attempt(state.sqlite.mutexes[i]) != 0) {
      release_sqlite_mutexes(state);
      return false;
    }
    state.held[state.held_count++] = state.sqlite.mutexes[i];
  }
  return true;
}

FileIds watched_db(ForkState &state, bool mark) noexcept {
  return {state.db_ids.data(), state.db_ids.size(), mark ? state.db_held.data() : nullptr};
}

FileIds watched_shm(ForkState &state, bool mark) noexcept {
  return {state.shm_ids.data(), state.shm_ids.size(), mark ? state.shm_held.data() : nullptr};
}

void close_handshake(ForkState &state) noexcept {
  for (int &fd : state.handshake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool is_forker(const ForkState &state, const StoreActivity &activity) noexcept {
  return state.pending && pthread_equal(activity.forker.load(), pthread_self());
}

// The store is quiet for a fork now: no store work, SQLite's global mutexes all taken (held
// on success), none of the store's transaction locks, the pipe for the child's word made.
bool quiet_now(ForkState &state, const StoreActivity &activity) noexcept {
  if (activity.busy.load() != 0 || activity.files.size() != state.files_known) return false;
  if (!take_sqlite_mutexes(state)) return false;
  std::fill(state.db_held.begin(), state.db_held.end(), 0);
  std::fill(state.shm_held.begin(), state.shm_held.end(), 0);
  bool quiet = kernel_locks(::getpid(), watched_db(state, true), watched_shm(state, true)) ==
               LocksSeen::kNone;
  // The child's locks: each database's before its shared memory's (a parent's last close
  // decides at the database's lock whether to remove the shared memory, and removes it
  // before it lets that lock go).
  state.child_lock_count = 0;
  for (size_t i = 0; quiet && i < state.files.size(); ++i) {
    if (state.db_held[i]) {
      state.child_locks[state.child_lock_count++] = {state.files[i].db_path.c_str(),
                                                     state.db_ids[i], kDbSharedFirst,
                                                     kDbSharedSize, false};
    }
  }
  for (size_t i = 0; quiet && i < state.files.size(); ++i) {
    if (state.shm_held[i]) {
      state.child_locks[state.child_lock_count++] = {state.files[i].shm_path.c_str(),
                                                     state.shm_ids[i], kShmInUse, 1, true};
    }
  }
  if (quiet && state.child_lock_count > 0) {
    quiet = ::pipe2(state.handshake, O_CLOEXEC) == 0;
    if (!quiet) state.handshake[0] = state.handshake[1] = -1;
  }
  if (!quiet) release_sqlite_mutexes(state);
  return quiet;
}

// ---------------------------------------------------------------------------------------
// The child's locks

bool same_file(int fd, const FileId &id, struct stat &info) noexcept {
  return ::fstat(fd, &info) == 0 && info.st_dev == id.dev && info.st_ino == id.ino;
}

bool read_lock(int fd, off_t start, off_t length) noexcept {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  int result;
  while ((result = ::fcntl(fd, F_SETLK, &lock)) != 0 && errno == EINTR) {
  }
  return result == 0;
}

// `lock`'s file opened by its path for the child's life and the lock taken on it, where it
// is still the file `lock.id` (and, where `lock.linked` asks, still linked once it is held).
bool lock_for_child(const ChildLock &lock) noexcept {
  const int fd = ::open(lock.path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  if (!same_file(fd, lock.id, info) || !read_lock(fd, lock.start, lock.length)) {
    ::close(fd);  // no lock of ours on it: closing drops none
    return false;
  }
  if (lock.linked && (::fstat(fd, &info) != 0 || info.st_nlink == 0)) return false;
  return true;  // the descriptor stays open: the lock is the process's while it is
}

// In the child: the locks SQLite's inherited records say this process holds.
bool take_inherited_locks(const ForkState &state) noexcept {
  for (size_t i = 0; i < state.child_lock_count; ++i) {
    if (!lock_for_child(state.child_locks[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The fork's own steps (pthread_atfork)

void prepare_fork() noexcept {
  ForkState &state = fork_state();
  StoreActivity &activity = store_activity();
  if (!is_forker(state, activity) || state.nested > 0) return;
  state.quiet = quiet_now(state, activity);
}

void forked_parent() noexcept {
  ForkState &state = fork_state();
  release_sqlite_mutexes(state);
  if (state.handshake[1] >= 0 && state.nested == 0 && is_forker(state, store_activity())) {
    ::close(state.handshake[1]);
    state.handshake[1] = -1;
  }
}

void forked_child() noexcept {
  ForkState &state = fork_state();
  StoreActivity &activity = store_activity();
  release_sqlite_mutexes(state);
  const bool unguarded = state.unguarded.load() > 0;
  if (state.pending || unguarded) {  // a Python fork: held by this thread, or not
    const bool own = is_forker(state, activity) && state.nested == 0 && !unguarded;
    const bool usable = own && state.quiet && take_inherited_locks(state);
    if (!usable) activity.refused.store(true);
    if (own && state.handshake[1] >= 0) {
      const char word = usable ? 'y' : 'n';
      while (::write(state.handshake[1], &word, 1) < 0 && errno == EINTR) {
      }
    }
    activity.busy.store(own && state.forker_busy ? 1 : 0);
  }
  close_handshake(state);
  for (size_t i = 0; i < state.pending_count; ++i) ::close(state.pending_words[i]);
  state.pending_count = 0;
  state.pending = false;
  state.nested = 0;
  state.unguarded.store(0);
  activity.attention.store(0);
  activity.forker.store(pthread_t());
  state.forking.store(false);
}

// The files the store knows of, those that exist (the rest can have no record a child
// could join: a new connection would make a new file).
void list_store_files(ForkState &state, StoreActivity &activity) {
  state.files.clear();
  state.db_ids.clear();
  state.shm_ids.clear();
  std::vector<std::string> &known = activity.files;
  size_t kept = 0;
  for (std::string &db : known) {
    struct stat info {};
    if (::stat(db.c_str(), &info) != 0) continue;  // noted again at its next open
    state.files.push_back({db, db + "-shm"});
    state.db_ids.push_back({info.st_dev, info.st_ino});
    const bool shared = ::stat(state.files.back().shm_path.c_str(), &info) == 0;
    state.shm_ids.push_back(shared ? FileId{info.st_dev, info.st_ino} : FileId{});
    if (&known[kept] != &db) known[kept] = std::move(db);
    ++kept;
  }
  known.resize(kept);
  state.files_known = known.size();
  state.db_held.assign(state.files.size(), 0);
  state.shm_held.assign(state.files.size(), 0);
  state.child_locks.resize(2 * state.files.size());
  state.child_lock_count = 0;
}

// This thread's fork goes without the hold (Python's hooks, not the fork's steps, read it).
thread_local bool fork_unguarded = false;


// Waits, a bounded time and without the GIL, until each of `fds` (the read ends of
// children's words) has the word or its end; closes them.
void await_words(const int *fds, size_t count) {
  {
    py::gil_scoped_release unlocked;
    const auto until = Clock::now() + kChildWordWait;
    for (size_t i = 0; i < count; ++i) {
      struct pollfd wait {fds[i], POLLIN, 0};
      while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        const int ready = ::poll(&wait, 1, left > 0 ? static_cast<int>(left) + 1 : 0);
        if (ready >= 0 || errno != EINTR) break;
      }
    }
  }
  for (size_t i = 0; i < count; ++i) ::close(fds[i]);
}

// The store's work waits for the words of the children forked since the last (the GIL held):
// before it, this process's last connection to a file could close, and remove the file's
// WAL, under a child that has not yet locked it (the child would then refuse the store).
void await_children() {
  ForkState &state = fork_state();
  StoreActivity &activity = store_activity();
  int fds[ForkState::kMaxPending];
  const size_t count = state.pending_count;
  std::copy(state.pending_words, state.pending_words + count, fds);
  state.pending_count = 0;  // this thread waits for them; another's work no longer
  activity.attention.fetch_and(~StoreActivity::kChildWord, std::memory_order_release);
  await_words(fds, count);
}

}  // namespace

void install() {
  static bool installed = false;  // a module loaded again keeps the handlers it registered
  if (installed) return;
  fork_state().sqlite = find_sqlite_mutexes();
  store_activity().await_children = &await_children;
  ::pthread_atfork(&prepare_fork, &forked_parent, &forked_child);
  installed = true;
}

void hold_before_fork() {
  ForkState &state = fork_state();
  StoreActivity &activity = store_activity();
  fork_unguarded = false;
  if (is_forker(state, activity)) {
    ++state.nested;  // a fork inside the hooks of this thread's own: its child refuses
    return;
  }
  if (state.forking.exchange(true)) {
    // Another thread's fork holds the store: this one waits for it a bounded time, else it
    // goes without the hold (its child refuses the store).
    bool taken = false;
    {
      py::gil_scoped_release unlocked;
      const auto until = Clock::now() + kQuietWait;
      while (!(taken = !state.forking.exchange(true)) && Clock::now() < until) {
        std::this_thread::sleep_for(kQuietPoll);
      }
    }
    if (!taken) {
      fork_unguarded = true;
      ++state.unguarded;
      return;
    }
  }
  const auto deadline = Clock::now() + kQuietWait;
  state.forker_busy = activity.depth() > 0;
  state.quiet = false;
  try {
    list_store_files(state, activity);
  } catch (...) {
    state.forking.store(false);  // no hold: this fork goes without it, its child refuses
    fork_unguarded = true;
    ++state.unguarded;
    throw;
  }
  activity.forker.store(pthread_self());
  activity.hold_until.store(detail::steady_ns(deadline));
  activity.attention.fetch_or(StoreActivity::kHolding, std::memory_order_release);
  state.pending = true;
  if (state.forker_busy) return;  // the forking thread's own work is open: no quiet to wait for
  auto settled = [&]() {
    if (activity.busy.load() != 0) return false;
    return kernel_locks(::getpid(), watched_db(state, false), watched_shm(state, false)) !=
           LocksSeen::kWork;
  };
  if (settled()) return;
  py::gil_scoped_release unlocked;  // the threads at work finish it
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(kQuietPoll);
    if (settled()) return;
  }
}

void release_after_fork_in_parent() {
  ForkState &state = fork_state();
  StoreActivity &activity = store_activity();
  if (fork_unguarded) {
    fork_unguarded = false;
    --state.unguarded;
    return;
  }
  if (!is_forker(state, activity)) return;
  if (state.nested > 0) {
    --state.nested;
    return;
  }
  if (state.handshake[0] >= 0) {
    if (state.pending_count == ForkState::kMaxPending) await_children();
    state.pending_words[state.pending_count++] = std::exchange(state.handshake[0], -1);
    activity.attention.fetch_or(StoreActivity::kChildWord, std::memory_order_release);
  }
  close_handshake(state);
  state.pending = false;
  activity.attention.fetch_and(~StoreActivity::kHolding, std::memory_order_release);
  activity.forker.store(pthread_t());
  state.forking.store(false);
}

void define_probes(py::module_ &m) {
  support::def(
      m, "_fork_lock_table",
      [](const std::string &path, long pid, const py::iterable &db, const py::iterable &shm) {
        auto ids_of = [](const py::iterable &files) {
          std::vector<FileId> ids;
          for (py::handle file : files) {
            auto pair = file.cast<std::pair<unsigned long long, unsigned long long>>();
            ids.push_back({static_cast<dev_t>(pair.first), static_cast<ino_t>(pair.second)});
          }
          return ids;
        };
        const std::vector<FileId> db_ids = ids_of(db), shm_ids = ids_of(shm);
        std::vector<char> db_held(db_ids.size()), shm_held(shm_ids.size());
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) support::raise(PyExc_OSError, "cannot open the lock table");
        const LocksSeen seen =
            scan_lock_table(fd, pid, {db_ids.data(), db_ids.size(), db_held.data()},
                            {shm_ids.data(), shm_ids.size(), shm_held.data()});
        ::close(fd);
        const char *verdict =
            seen == LocksSeen::kWork ? "work" : seen == LocksSeen::kNone ? "none" : "unreadable";
        py::list held_db, held_shm;
        for (size_t i = 0; i < db_held.size(); ++i) {
          if (db_held[i]) held_db.append(i);
        }
        for (size_t i = 0; i < shm_held.size(); ++i) {
          if (shm_held[i]) held_shm.append(i);
        }
        return py::make_tuple(verdict, held_db, held_shm);
      },
      "What the fork's step finds in a lock table (a file of /proc/locks' form) for process "
      "`pid` and the store's (st_dev, st_ino) of database and shared memory files: 'work', "
      "'none' or 'unreadable', and the indices of the files of each list it holds a lock on.");
  support::def(
      m, "_fork_lock_layout",
      []() {
        return py::dict("db_shared"_a = py::make_tuple(kDbSharedFirst, kDbSharedSize),
                        "shm_transaction"_a =
                            py::make_tuple(kShmTransactionFirst, kShmTransactionLast),
                        "shm_in_use"_a = kShmInUse);
      },
      "SQLite's lock bytes as the fork's steps take and look for them.");
  support::def(
      m, "_fork_sqlite_mutexes", []() { return fork_state().sqlite.count; },
      "How many of SQLite's global mutexes the fork's step takes.");
}

}  // namespace solvarin::local::fork
