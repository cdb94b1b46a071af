// The local store's quiet at fork(), and a forked child's verdict on it.
//
// A child can use SQLite only where, at the fork, no thread of the parent was inside SQLite
// (holding one of its global mutexes, or a file's mutex) nor inside a transaction (whose lock
// records the child inherits, with no thread left to release them). So:
//   - Python's hook before the fork holds new store work of other threads back (for
//     kForkHoldBound at most; the forking thread's own work always passes) and waits, without
//     the GIL and for kQuietWait at most, while a thread is inside store work of ours or the
//     kernel answers that this process holds a transaction's lock on a store file. An idle
//     store is found quiet at the first look: no wait. A thread asleep in SQLite (its busy
//     handler's wait for a lock) is out of the count for its sleep, and held back after it.
//   - The fork's own step (a pthread_atfork handler: the last step before the fork, the GIL
//     held, so no Python code runs meanwhile) looks once: no store work, every global mutex
//     of SQLite taken (a try each; released again on both sides of the fork), no such lock.
//     Whatever fails, or cannot be told, counts as not quiet. It makes no Python call, never
//     waits and allocates nothing.
//   - The child's step takes the locks its inherited SQLite records stand for (below) and
//     gives the parent its word; a child forked without quiet, or that could not take them,
//     refuses the store at its first request and closes the store's descriptors. The parent's
//     fork does not wait for that word: the parent's next store work of ours does (without
//     the GIL, kChildWordWait at most), before any close of ours could remove a file under
//     the child. A close the store does not count (a caller's own close, a thread's end) may
//     come first: the child then finds the shared memory removed and refuses the store, or
//     its lock already taken first.
//
// What this process holds on the store's files is asked of the kernel about those files
// alone, through a descriptor the store keeps open on each (store_locks.hpp: which layer asks
// what of which platform): a query costs what the locks on that one file cost, whatever the
// machine's lock table or the number of descriptors, and names owners in this process's own
// pid namespace, whatever /proc is mounted. Where another process's shared lock on the same
// bytes hides ours, the answer counts as ours (a reader mark: not quiet; the in-use locks:
// taken again by the child, which then keeps that file's WAL from being removed while it
// lives).
//
// The child inherits SQLite's record of each open file (one per inode, shared by every
// connection of the process): the database's "SHARED" lock and the shared memory's "in use"
// byte, which the parent's idle connections hold. The record survives in the child (its
// connections are forgotten, never closed) and the child's new connections join it without
// asking the kernel again; but the kernel's POSIX locks belong to the parent. Left so, the
// parent's last connection closing would find the database unused, checkpoint it and delete
// the WAL under the child's open transaction, whose commit then returns normally and is lost.
// So the child takes the locks the fork's step found this process holding through the kept
// descriptors it inherited, and keeps them for its life (closing one would drop every lock of
// the process on its file). A shared memory file that the parent's last close removed
// meanwhile makes the child refuse the store.
//
// The store's files are those its connections were opened on (local::note_store_file, at
// each open): nothing is walked at the fork. A kept descriptor of a file gone from its path
// (a removed store, a replaced file) is closed at the next fork, once no process holds a lock
// on that file; a child closes those it inherited at once.
#include "store_fork.hpp"
#include "store_locks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <utility>

namespace solvarin::local::fork {

namespace {

using namespace pybind11::literals;
using Clock = std::chrono::steady_clock;

constexpr auto kQuietWait = kForkHoldBound;
constexpr auto kQuietPoll = std::chrono::microseconds(500);
constexpr auto kChildWordWait = std::chrono::seconds(2);

// ---------------------------------------------------------------------------------------
// One fork's state

// A descriptor the store keeps open on one of its files, for the kernel's lock queries and a
// child's locks: never closed while it could hold a lock of this process's, since closing
// any descriptor of a file drops every lock of the process on it.
struct KeptFile {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  platform::OpenDescriptors open;  // of a shared memory file: all of this process's on it
};

// A database of the store as the hook before the fork found it: the kept descriptors of the
// database and of its shared memory file (-1 where the file is absent).
struct StoreFile {
  int db_fd = -1;
  int shm_fd = -1;
  size_t shm_slot = 0;  // the shared memory file's entry in ForkState::kept
};

// Where the child takes a lock: through the kept descriptor it inherited.
struct ChildLock {
  int fd;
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
  bool unprobed = false;             // a store file that exists could not be opened
  platform::SqliteMutexes sqlite;
  void *held[platform::kStaticMutexes] = {};
  int held_count = 0;
  std::vector<KeptFile> kept;            // the store's files' descriptors (the GIL held)
  std::vector<int> retired;              // kept ones of files gone from their path, locked
  std::vector<StoreFile> files;          // the store's databases that exist, before the fork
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
  platform::release_sqlite_mutexes(state.sqlite, state.held, state.held_count);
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

platform::FileLocks shared_memory_locks(ForkState &state, const StoreFile &file) noexcept {
  return platform::shared_memory_locks(file.shm_fd, state.kept[file.shm_slot].open);
}

// Whether a lock of this process on one of the store's files is a transaction's (or cannot
// be told from one).
bool store_locks_at_work(ForkState &state) noexcept {
  for (const StoreFile &file : state.files) {
    if (file.db_fd >= 0 && platform::database_locks(file.db_fd).work) return true;
    if (file.shm_fd >= 0 && shared_memory_locks(state, file).work) return true;
  }
  return false;
}

// The store is quiet for a fork now: no store work, SQLite's global mutexes all taken (held
// on success), none of the store's transaction locks, the pipe for the child's word made.
bool quiet_now(ForkState &state, const StoreActivity &activity) noexcept {
  if (activity.busy.load() != 0 || activity.files.size() != state.files_known) return false;
  if (state.unprobed) return false;
  if (!platform::take_sqlite_mutexes(state.sqlite, state.held, state.held_count)) return false;
  bool quiet = true;
  // The child's locks: each database's before its shared memory's (a parent's last close
  // decides at the database's lock whether to remove the shared memory, and removes it
  // before it lets that lock go).
  state.child_lock_count = 0;
  for (const StoreFile &file : state.files) {
    if (file.db_fd < 0) continue;
    const platform::FileLocks locks = platform::database_locks(file.db_fd);
    if (locks.work) {
      quiet = false;
      break;
    }
    if (locks.held) {
      state.child_locks[state.child_lock_count++] = {file.db_fd, platform::kDbSharedFirst,
                                                     platform::kDbSharedSize, false};
    }
  }
  for (size_t i = 0; quiet && i < state.files.size(); ++i) {
    const StoreFile &file = state.files[i];
    if (file.shm_fd < 0) continue;
    const platform::FileLocks locks = shared_memory_locks(state, file);
    if (locks.work) {
      quiet = false;
    } else if (locks.held) {
      state.child_locks[state.child_lock_count++] = {file.shm_fd, platform::kShmInUse, 1, true};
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

// `lock` taken through the descriptor the child inherited (and, where `lock.linked` asks, the
// file still linked once it is held). The descriptor is the store's: a child that refuses the
// store closes them all (forget_kept_files).
bool lock_for_child(const ChildLock &lock) noexcept {
  if (!platform::take_read_lock(lock.fd, lock.start, lock.length)) return false;
  struct stat info {};
  return !lock.linked || (::fstat(lock.fd, &info) == 0 && info.st_nlink > 0);
}

// In the child: the locks SQLite's inherited records say this process holds.
bool take_inherited_locks(const ForkState &state) noexcept {
  for (size_t i = 0; i < state.child_lock_count; ++i) {
    if (!lock_for_child(state.child_locks[i])) return false;
  }
  return true;
}

// In a child: the descriptors of files gone from their path, which it takes no lock through.
void close_retired(ForkState &state) noexcept {
  for (int fd : state.retired) ::close(fd);
  state.retired.clear();
}

// In a child that refuses the store: the store's descriptors closed (with any lock it took
// through them), none left open for the child's life.
void forget_kept_files(ForkState &state) noexcept {
  for (KeptFile &kept : state.kept) {
    if (kept.fd >= 0) ::close(kept.fd);
    kept.fd = -1;
  }
  for (StoreFile &file : state.files) file.db_fd = file.shm_fd = -1;
  state.child_lock_count = 0;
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
    if (!usable) {
      activity.refused.store(true);
      forget_kept_files(state);
    }
    close_retired(state);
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

// A kept descriptor of a file no longer at its path (removed, or replaced by another file):
// closed where no process holds a lock on that file, else kept aside (closing it would drop
// this process's locks on it) until a later fork finds the file unlocked.
void let_go(ForkState &state, int fd) {
  if (platform::unlocked_by_all(fd)) {
    ::close(fd);
  } else {
    state.retired.push_back(fd);
  }
}

// Before the store's files are listed: the descriptors of files gone from their path let go
// of, so that a removed store (a folder of a test, a user's old data folder) is not held
// open, with its disk space, for the process's life.
void let_go_of_gone_files(ForkState &state) {
  std::erase_if(state.retired, [](int fd) {
    if (!platform::unlocked_by_all(fd)) return false;
    ::close(fd);
    return true;
  });
  std::erase_if(state.kept, [&state](const KeptFile &kept) {
    struct stat info {};
    if (kept.fd >= 0 && ::stat(kept.path.c_str(), &info) == 0 && info.st_dev == kept.dev &&
        info.st_ino == kept.ino) {
      return false;
    }
    if (kept.fd >= 0) let_go(state, kept.fd);
    return true;
  });
}

// The descriptor the store keeps on the file at `path`, opened on first use and again where
// the path names another file now (the descriptor of the file it named let go of); -1 where
// there is no such file. -2, and `unprobed` set, where the file exists but cannot be opened.
int kept_descriptor(ForkState &state, const std::string &path, size_t &index) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  KeptFile *slot = nullptr;
  for (index = 0; index < state.kept.size(); ++index) {
    KeptFile &kept = state.kept[index];
    if (kept.path != path) continue;
    if (kept.fd >= 0 && kept.dev == info.st_dev && kept.ino == info.st_ino) return kept.fd;
    if (kept.fd >= 0) let_go(state, kept.fd);
    kept = KeptFile{path};
    slot = &kept;
    break;
  }
  if (!slot) slot = &state.kept.emplace_back(KeptFile{path});  // at `index`
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    // The fstat of an open descriptor does not fail; were it to, closing drops at worst
    // locks on a file the fork then refuses its child for.
    if (fd >= 0) ::close(fd);
    state.unprobed = true;
    return -2;
  }
  slot->fd = fd;
  slot->dev = info.st_dev;
  slot->ino = info.st_ino;
  return fd;
}

// The files the store knows of, those that exist (the rest can have no record a child
// could join: a new connection would make a new file), with their kept descriptors.
void list_store_files(ForkState &state, StoreActivity &activity) {
  let_go_of_gone_files(state);
  state.files.clear();
  state.unprobed = false;
  std::vector<std::string> &known = activity.files;
  size_t kept = 0;
  for (std::string &db : known) {
    size_t slot = 0;
    const int db_fd = kept_descriptor(state, db, slot);
    if (db_fd == -1) continue;  // noted again at its next open
    if (db_fd >= 0) {
      const int shm_fd = kept_descriptor(state, db + "-shm", slot);
      state.files.push_back({db_fd, std::max(-1, shm_fd), slot});
    }
    if (&known[kept] != &db) known[kept] = std::move(db);
    ++kept;
  }
  known.resize(kept);
  state.files_known = known.size();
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

// ---------------------------------------------------------------------------------------
// SQLite's sleeps inside store work
//
// A thread inside store work that sleeps in SQLite (its busy handler between tries for a
// database's lock, a WAL read between retries) holds none of SQLite's global mutexes and no
// lock of a WAL database meanwhile: it steps out of the count for the sleep, so that a fork
// waits for the one transaction that holds the write lock, not for the queue of threads
// behind it (each of which, counted, kept the fork waiting for its own turn and commit). A
// lock such a sleeper does hold (a rollback journal's, a checkpoint's) is seen by the fork's
// own look at the store's files (the fork waits for it, the sleeper for the hold: the quiet
// wait runs out and the child refuses the store, as it would beside any transaction held
// through the wait). Back from the sleep the thread counts itself in again,
// without the GIL, then looks at the hold: while a fork holds new work back it steps out
// again and waits for the hold's end. The hold sets its mark before it looks at the count,
// so one of the two sees the other. Work that must count through its sleeps says so
// (local::StoreWorkThroughSleeps).

StoreActivity *sleeping_activity = nullptr;  // the process's, set at install
thread_local bool stepped_out = false;       // this thread's sleep left the count

void sleep_begins() noexcept {
  StoreActivity &activity = *sleeping_activity;
  if (activity.depth() == 0 || activity.pins() > 0) return;
  stepped_out = true;
  activity.busy.fetch_sub(1);
}

void sleep_ends() noexcept {
  if (!stepped_out) return;
  stepped_out = false;
  StoreActivity &activity = *sleeping_activity;
  while (true) {
    activity.busy.fetch_add(1);
    if (!detail::held_back(activity)) return;
    activity.busy.fetch_sub(1);
    while (detail::held_back(activity)) std::this_thread::sleep_for(kQuietPoll);
  }
}

}  // namespace

void install() {
  static bool installed = false;  // a module loaded again keeps the handlers it registered
  if (installed) return;
  fork_state().sqlite = platform::find_sqlite_mutexes();
  sleeping_activity = &store_activity();
  platform::watch_sqlite_sleeps(&sleep_begins, &sleep_ends);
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
  activity.attention.fetch_or(StoreActivity::kHolding);  // before the count is looked at
  state.pending = true;
  if (state.forker_busy) return;  // the forking thread's own work is open: no quiet to wait for
  auto settled = [&]() { return activity.busy.load() == 0 && !store_locks_at_work(state); };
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
      m, "_fork_own_lock",
      [](int fd, bool write_probe, long long start, long long length) {
        switch (platform::own_lock(fd, write_probe ? F_WRLCK : F_RDLCK, start, length)) {
          case platform::Owned::kNo: return "no";
          case platform::Owned::kYes: return "yes";
          case platform::Owned::kMaybe: break;
        }
        return "maybe";
      },
      "Whether this process holds a lock on [start, start + length) of the file open as `fd` "
      "that a write lock (`write_probe`) or a read lock would conflict with: 'no', 'yes' or "
      "'maybe' (another process's shared lock met first).");
  support::def(
      m, "_fork_file_locks",
      [](int fd, bool shared_memory) {
        if (!shared_memory) {
          const platform::FileLocks locks = platform::database_locks(fd);
          return py::make_tuple(locks.work, locks.held);
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) support::raise(PyExc_OSError, "not an open descriptor");
        platform::OpenDescriptors open;
        const platform::FileLocks locks = platform::shared_memory_locks(fd, open);
        return py::make_tuple(locks.work, locks.held);
      },
      "What the fork's step finds this process holding on a database file (or, with "
      "`shared_memory`, its shared memory file) open as `fd`: (a transaction's lock, the lock every open connection holds).");
  support::def(
      m, "_fork_kept_files",
      []() {
        py::list found;
        for (const KeptFile &kept : fork_state().kept) {
          if (kept.fd >= 0) found.append(py::make_tuple(kept.path, kept.fd));
        }
        return found;
      },
      "The descriptors the store keeps open on its files for the fork: (path, fd) pairs.");
  support::def(
      m, "_fork_lock_layout",
      []() {
        return py::dict("db_shared"_a = py::make_tuple(platform::kDbSharedFirst, platform::kDbSharedSize),
                        "db_pending"_a = platform::kDbPendingByte,
                        "shm_transaction"_a =
                            py::make_tuple(platform::kShmTransactionFirst,
                                           platform::kShmTransactionLast),
                        "shm_in_use"_a = platform::kShmInUse);
      },
      "SQLite's lock bytes as the fork's steps take and look for them.");
  support::def(
      m, "_fork_sqlite_mutexes", []() { return fork_state().sqlite.count; },
      "How many of SQLite's global mutexes the fork's step takes.");
}

}  // namespace solvarin::local::fork
